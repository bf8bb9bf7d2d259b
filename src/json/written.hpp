// The written size of a text or a value: what json::Write (json.hpp) writes
// for it, measured without writing it, for callers that bound an answer or a
// stored value before they make or keep it.
//
// Thread-safety: pure.
#pragma once

#include "json/json.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace json {

// How many bytes the writer writes for a text, quotes excluded (escapes
// counted at their written size), found in one pass without writing it.
size_t WrittenLength(std::string_view s, bool escapeHTML = false);

// How many characters (code points) Write writes for the value with the
// default options, an escape counting its own characters: the count when it
// is at most stopAfter, else a number above it (counting stops there, and a
// text too long to fit is not read). Walks without recursion and copies
// nothing, so a huge or deep value costs only the part that is counted.
size_t WrittenCharacters(const Value& v, size_t stopAfter = SIZE_MAX);

// How many bytes Write appends for the value with these options (its text
// rewriting and HTML escapes included): the count when it is at most
// stopAfter, else a number above it, found as WrittenCharacters finds its
// count. One walk with the writer's own, so the two cannot disagree.
size_t WrittenBytes(const Value& v, const WriteOptions& opts, size_t stopAfter = SIZE_MAX);

}  // namespace json
