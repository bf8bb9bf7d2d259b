// Service-host URL rewriting: when a twin names the hosts of the service it
// stands in for, URLs on those hosts in its JSON answers and in the Location,
// Content-Location and Link headers point back at the twin's own origin.
//
// Thread-safety: pure functions over values owned by the request.
#pragma once

#include "json/json.hpp"
#include "runtime/http_util.hpp"

#include <string>
#include <vector>

namespace runtime {

struct HttpRequest;

// "https" when the request came over TLS or X-Forwarded-Proto says https,
// else "http"; then "://" and the Host header ("localhost" when empty).
std::string requestOrigin(bool tls, const HeaderMap& headers, const std::string& host);

bool onServiceHost(const std::string& url, const std::vector<std::string>& hosts);
std::string rewriteServiceURL(const std::string& text, const std::vector<std::string>& hosts,
                              const std::string& origin);
void rewriteValue(json::Value& v, const std::vector<std::string>& hosts, const std::string& origin);
// The body rewriting; the value is returned unchanged when nothing applies.
json::Value rewriteServiceURLs(json::Value v, const std::vector<std::string>& hosts, const std::string& origin);
std::string rewriteServiceHeader(const std::string& name, const std::string& value,
                                 const std::vector<std::string>& hosts, const std::string& origin);
std::string rewriteServiceLinks(const std::string& value, const std::vector<std::string>& hosts,
                                const std::string& origin);

}  // namespace runtime
