// A twin served in-process for the pull request read tests: the real route
// table and request road, on an empty world that each test fills with the
// records it needs (or on the canonical world), with requests and answers
// as plain values.
#pragma once

#include "json/json.hpp"
#include "runtime/server.hpp"
#include "twin/registers.hpp"
#include "twin/twin_spec.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pulls_test {

inline json::Object Obj(const std::string& doc) {
  auto r = json::Parse(doc);
  EXPECT_TRUE(r.ok && r.value.is_object()) << doc;
  return r.ok && r.value.is_object() ? r.value.get_object() : json::Object{};
}

struct Answer {
  int status = 0;
  std::string body;
  json::Value json;  // the parsed body (null when it is none)
  runtime::HeaderMap headers;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() || it->second.empty() ? std::string() : it->second.front();
  }
  bool has(const std::string& name) const { return headers.count(name) > 0; }
  const json::Object& object() const {
    static const json::Object empty;
    return json.is_object() ? json.get_object() : empty;
  }
  const json::Array& array() const {
    static const json::Array empty;
    return json.is_array() ? json.get_array() : empty;
  }
};

class PullsWorld : public ::testing::Test {
 protected:
  // A fixture that compares answers with the service's own bytes asks for
  // the API's URLs kept as the service writes them; their rewriting to the
  // twin's origin is tested end to end.
  explicit PullsWorld(twin::TwinOptions options = {}) : options_(options) {}

  void SetUp() override {
    server = twin::newTwin(options_);
    server->store().Clear();
  }

  // The canonical world instead of the empty one.
  void Canonical() {
    std::string err;
    ASSERT_TRUE(server->ApplyBootWorld("", &err)) << err;
  }

  // The canonical repository made public (after Canonical), so that a
  // caller without standing in it reaches an operation's own refusals.
  void CanonicalPublic() {
    const runtime::Record repo = runtime::CopyRecord(server->store().Get(twin::kRegRepository, "tb-owner/tb-repo"));
    (*repo)["private"] = false;
    server->store().Put(twin::kRegRepository, "tb-owner/tb-repo", repo);
  }

  void Put(std::string_view reg, const std::string& key, const std::string& doc) {
    server->store().Put(reg, key, runtime::MakeRecord(Obj(doc)));
  }
  void Put(std::string_view reg, const std::string& key, json::Object o) {
    server->store().Put(reg, key, runtime::MakeRecord(std::move(o)));
  }

  Answer Get(const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return Send("GET", target, "", headers);
  }

  Answer Send(const std::string& method, const std::string& target, const std::string& body,
              const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    runtime::HttpRequest req;
    req.method = method;
    req.target = target;
    req.body = body;
    for (const auto& [k, v] : headers) req.headers[k].push_back(v);
    runtime::HttpResponse resp;
    server->ServeHTTP(req, resp);
    resp.Finish();
    Answer a;
    a.status = resp.status;
    a.body = resp.body;
    a.headers = resp.headers;
    if (!a.body.empty()) {
      auto parsed = json::Parse(a.body);
      if (parsed.ok) a.json = std::move(parsed.value);
    }
    return a;
  }

  runtime::Instant Clock() { return server->regs().Now(); }

  std::unique_ptr<runtime::Server> server;

 private:
  twin::TwinOptions options_;
};

// The compact encoding of a value, keys sorted, as answers are written.
inline std::string Enc(const json::Value& v) { return json::ToString(v); }

// A field of an object (null when absent).
inline json::Value At(const json::Object& o, std::string_view key) {
  const json::Value* v = o.if_contains(key);
  return v ? *v : json::Value(nullptr);
}

// The value at a dotted path ("head.repo.id", "0.number"; a number steps
// into a list); null when the path leads nowhere.
inline json::Value Dig(const json::Value& v, const std::string& path) {
  const json::Value* at = &v;
  size_t start = 0;
  while (at && start <= path.size()) {
    size_t dot = path.find('.', start);
    if (dot == std::string::npos) dot = path.size();
    const std::string step = path.substr(start, dot - start);
    if (const auto* o = at->if_object()) {
      at = o->if_contains(step);
    } else if (const auto* a = at->if_array()) {
      const size_t i = static_cast<size_t>(std::stoul(step));
      at = i < a->size() ? &(*a)[i] : nullptr;
    } else {
      at = nullptr;
    }
    start = dot + 1;
  }
  return at ? *at : json::Value(nullptr);
}

// A table of (path, expected JSON) checked against a value.
struct Expect {
  std::string path;
  std::string json;
};
inline void CheckAll(const json::Value& v, const std::vector<Expect>& table, const std::string& what = "") {
  for (const auto& e : table) EXPECT_EQ(Enc(Dig(v, e.path)), e.json) << what << " " << e.path;
}

}  // namespace pulls_test
