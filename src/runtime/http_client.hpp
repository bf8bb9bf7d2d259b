// A small HTTP/1.1 client for the usage reports: one POST with a deadline for
// the whole exchange, over plain TCP or TLS (certificates verified against
// the system's store). No redirects are followed.
//
// Thread-safety: each call is independent; safe from any thread.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace runtime {

struct ClientResponse {
  int status = 0;
  std::string body;
};

// POSTs body to url with the given headers. nullopt (with *err set) on a bad
// URL, a transport failure or the deadline passing.
std::optional<ClientResponse> HttpPost(const std::string& url, const std::string& body,
                                       const std::map<std::string, std::string>& headers,
                                       std::chrono::milliseconds deadline, std::string* err = nullptr);

}  // namespace runtime
