// Service-host URL rewriting: when a twin names the hosts of the service it
// stands in for, URLs on those hosts in its JSON answers and in the Location,
// Content-Location and Link headers point back at the twin's own origin.
//
// The JSON answers are rewritten by the writer as it writes each text (a
// json::TextRewriter), never by copying the answer or encoding it twice.
//
// Thread-safety: pure functions and immutable objects over values owned by
// the request.
#pragma once

#include "json/json.hpp"
#include "runtime/http_util.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace runtime {

// "https" when the request came over TLS or X-Forwarded-Proto says https,
// else "http"; then "://" and the Host header ("localhost" when empty).
std::string requestOrigin(bool tls, const HeaderMap& headers, const std::string& host);

// Rewrites URLs on the service hosts (or their subdomains) to one origin.
class ServiceURLRewriter final : public json::TextRewriter {
 public:
  // Null when nothing is to be rewritten: no service hosts, or an origin that
  // is not a scheme, "://" and a plain host name or address with an optional
  // port. A Host header carrying anything else (a comma, a quote, a path, an
  // at sign) would otherwise be copied into every link of the answer, so such
  // a request gets the service's URLs as they are.
  static std::shared_ptr<const ServiceURLRewriter> For(const std::vector<std::string>& hosts,
                                                       std::string_view origin);

  // A text that begins with "http://" or "https://", holds no white space,
  // control character, angle bracket, double quote or backslash, and names a
  // service host: its scheme and host (with port) become the origin's, the
  // path, query and fragment are kept.
  bool Rewrite(std::string_view text, std::string& replacement) const override;
  std::string URL(std::string_view text) const;
  // A Link header value: only the targets in angle brackets at the start of
  // each comma-separated element; quoted parameters are left as they are.
  std::string Links(std::string_view value) const;

 private:
  ServiceURLRewriter() = default;
  bool onServiceHost(std::string_view host) const;

  std::vector<std::string> hosts_;  // in lower case
  std::string origin_;              // scheme "://" host[:port]
};

// A header a handler passes with its answer: Location and Content-Location
// as one URL, Link as links, every other header unchanged.
std::string rewriteServiceHeader(const std::string& name, const std::string& value,
                                 const std::vector<std::string>& hosts, const std::string& origin);

}  // namespace runtime
