// The decoder's own words for a text that is not JSON (internal to the json
// library).
//
// Boost.JSON reports an error code; clients of the emulated service see the
// decoder's own words. This small scanner walks the same grammar and names the
// first fault the way that decoder does. It runs only after a parse failed.
//
// Thread-safety: pure.
#pragma once

#include <string>
#include <string_view>

namespace json {

// The message of the first fault of a text, or "" when the scanner finds
// none (the parser then failed on something the grammar allows).
std::string syntaxError(std::string_view s);

}  // namespace json
