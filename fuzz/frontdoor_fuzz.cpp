// Arbitrary HTTP requests through the twin's own front door: the request
// line, headers and body come from the input, and the twin answers them
// against its canonical world. Nothing may crash, hang or throw: the front
// door answers an exception that escaped a handler with a 500, so that
// answer is a finding too, and so is the log line of a fault a handler
// caught and answered anyway (an exception inside a GraphQL resolver).
//
// Each request is first tried from its head alone, as the front door tries
// one whose body is large or chunked before reading it: when that answers,
// the request served with its body must answer the same bytes.
#include "json/json.hpp"
#include "runtime/server.hpp"
#include "twin/twin_spec.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

// The process log line of a handler's fault: "velmor: METHOD route:
// internal error: ...".
bool faultLine(std::string_view line) { return line.find(": internal error") != std::string_view::npos; }

runtime::Server& twinServer() {
  static runtime::Server* s = [] {
    ::setenv("VELMOR_EVENTS", "off", 1);
    auto server = twin::newTwin().release();
    server->SetLogSink([](std::string_view line) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
      if (faultLine(line)) std::abort();
    });
    std::string err;
    if (!server->ApplyBootWorld("", &err)) std::abort();
    return server;
  }();
  return *s;
}

// The server's answer to an exception: a 500 whose message is
// "internal error" or "internal error: " and the exception's text. Other
// 500s (a reset that could not rebuild the world, an answer that could not
// be encoded) carry messages of their own and are the twin's choice.
bool escapedException(const runtime::HttpResponse& resp) {
  if (resp.status != 500) return false;
  const std::optional<json::Object> body = json::ParseObject(resp.body);
  const json::Value* message = body ? body->if_contains("message") : nullptr;
  if (!message || !message->is_string()) return false;
  const std::string_view text = message->get_string();
  return text == "internal error" || text.rfind("internal error: ", 0) == 0;
}

// An answer as the client gets it: status, headers and body.
std::string wire(const runtime::HttpResponse& resp) {
  std::string out = std::to_string(resp.status) + "\n";
  for (const auto& [name, values] : resp.headers)
    for (const auto& v : values) out += name + ": " + v + "\n";
  return out + "\n" + resp.body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Request line up to the first newline, then "Name: value" lines up to an
  // empty line, then the body.
  runtime::HttpRequest req;
  size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  const size_t sp = line.find(' ');
  req.method = std::string(line.substr(0, sp));
  req.target = sp == std::string_view::npos ? "/" : std::string(line.substr(sp + 1));
  if (req.target.empty() || req.target[0] != '/') req.target = "/" + req.target;
  size_t pos = nl == std::string_view::npos ? in.size() : nl + 1;
  while (pos < in.size()) {
    size_t e = in.find('\n', pos);
    if (e == std::string_view::npos) e = in.size();
    std::string_view h = in.substr(pos, e - pos);
    pos = e + 1;
    if (h.empty()) break;
    const size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers[runtime::CanonicalHeaderKey(h.substr(0, colon))].emplace_back(h.substr(colon + 1));
  }
  if (pos < in.size()) req.body = std::string(in.substr(pos));
  req.host = "fuzz";
  // Keep the world from growing without bound across runs.
  if (req.target.rfind("/_velmor/", 0) == 0 && req.method == "POST" && req.target != "/_velmor/reset") {
    req.method = "GET";
  }
  runtime::Server& server = twinServer();
  // The head alone, after what the front door decides before any body.
  std::optional<std::string> early;
  runtime::HttpRequest head = req;
  head.body.clear();
  head.bodyComplete = false;
  runtime::HttpResponse refusal, first;
  if (server.Admit(head, refusal) && server.AnswerBeforeBody(head, first)) {
    if (escapedException(first)) {
      std::fprintf(stderr, "%s %s threw before its body: %s\n", req.method.c_str(), req.target.c_str(),
                   first.body.c_str());
      std::abort();
    }
    early = wire(first);
  }

  runtime::HttpResponse resp;
  server.ServeHTTP(req, resp);
  resp.Finish();
  if (escapedException(resp)) {
    std::fprintf(stderr, "%s %s threw: %s\n", req.method.c_str(), req.target.c_str(), resp.body.c_str());
    std::abort();
  }
  if (early && *early != wire(resp)) {
    std::fprintf(stderr, "%s %s answered from its head:\n%s\nand with its body:\n%s\n", req.method.c_str(),
                 req.target.c_str(), early->c_str(), wire(resp).c_str());
    std::abort();
  }
  return 0;
}
