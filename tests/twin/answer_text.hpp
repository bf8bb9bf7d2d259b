// A request served through a twin's front door in-process, and its answer as
// a client gets it: status, headers and body in one text, for tests that
// compare answers byte for byte.
#pragma once

#include "json/json.hpp"
#include "runtime/server.hpp"

#include <string>
#include <utility>
#include <vector>

namespace twin_test {

struct Answer {
  int status = 0;
  std::string text;  // status, headers and body as the client gets them
  json::Value json;  // the body, when it is JSON
};

inline Answer AnswerOf(const runtime::HttpResponse& resp) {
  Answer a;
  a.status = resp.status;
  a.text = std::to_string(resp.status) + "\n";
  for (const auto& [k, vs] : resp.headers)
    for (const auto& v : vs) a.text += k + ": " + v + "\n";
  a.text += "\n" + resp.body;
  if (auto parsed = json::Parse(resp.body); parsed.ok) a.json = std::move(parsed.value);
  return a;
}

// A request with the given headers (each one value) on Host twin.test
// unless another is given.
inline runtime::HttpRequest Request(std::string method, std::string target,
                                    const std::vector<std::pair<std::string, std::string>>& headers = {},
                                    std::string body = "", std::string host = "twin.test") {
  runtime::HttpRequest req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.host = std::move(host);
  req.body = std::move(body);
  for (const auto& [k, v] : headers) req.headers[k].push_back(v);
  return req;
}

inline Answer Serve(runtime::Server& server, runtime::HttpRequest req) {
  runtime::HttpResponse resp;
  server.ServeHTTP(std::move(req), resp);
  return AnswerOf(resp);
}

}  // namespace twin_test
