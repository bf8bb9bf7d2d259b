// Checking a JSON document without building it: the verdict and the error
// text of json::Parse (json.hpp) for the same bytes, at the cost of reading
// them. For callers that only need to know whether a large document parses
// (and then read its parts on their own), so that no tree of the whole is
// ever built.
//
// Thread-safety: pure.
#pragma once

#include <string>
#include <string_view>

namespace json {

struct CheckResult {
  bool ok = false;
  std::string error;  // as ParseResult::error
};

// ok exactly when json::Parse(text).ok, with the same error text otherwise.
CheckResult Check(std::string_view text);

}  // namespace json
