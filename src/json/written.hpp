// The written size of a text: what json::Write (json.hpp) writes for it,
// measured without writing it, for callers that bound an answer before
// they make it.
//
// Thread-safety: pure.
#pragma once

#include <cstddef>
#include <string_view>

namespace json {

// How many bytes the writer writes for a text, quotes excluded (escapes
// counted at their written size), found in one pass without writing it.
size_t WrittenLength(std::string_view s, bool escapeHTML = false);

}  // namespace json
