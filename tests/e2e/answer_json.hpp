// Reading the JSON answers of the real binary in end-to-end tests: the
// parsed body, a value at a dotted path as compact JSON, and the service's
// error body to compare whole answers with.
#pragma once

#include "support/http.hpp"

#include "json/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace e2e {

// The answer's body parsed (a failure is reported; null then).
inline json::Value Parsed(const testhttp::Response& r) {
  auto p = json::Parse(r.body);
  EXPECT_TRUE(p.ok) << r.body;
  return p.ok ? p.value : json::Value();
}

// The value at a dotted path ("user.login", "0.id": a number steps into a
// list) as compact JSON; "null" when the path leads nowhere.
inline std::string At(const json::Value& v, const std::string& path) {
  const json::Value* cur = &v;
  size_t start = 0;
  while (cur && start <= path.size()) {
    const size_t dot = std::min(path.find('.', start), path.size());
    const std::string step = path.substr(start, dot - start);
    if (const auto* o = cur->if_object()) {
      cur = o->if_contains(step);
    } else if (const auto* a = cur->if_array();
               a && !step.empty() && std::all_of(step.begin(), step.end(), [](unsigned char ch) { return std::isdigit(ch); })) {
      const size_t i = std::stoul(step);
      cur = i < a->size() ? &(*a)[i] : nullptr;
    } else {
      cur = nullptr;
    }
    start = dot + 1;
  }
  return cur ? json::ToString(*cur) : "null";
}

// The error body {"documentation_url", "message", "status"} as written.
inline std::string Envelope(const std::string& docs, const std::string& message, int status) {
  return R"({"documentation_url":")" + docs + R"(","message":")" + message + R"(","status":")" +
         std::to_string(status) + "\"}\n";
}

}  // namespace e2e
