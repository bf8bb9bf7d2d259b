// The lengths of the texts a caller stores, and the refusals of a text past
// its length. Lengths count characters (json::CountCharacters), never bytes:
// a title holds 256, the body of an issue, a pull request, a comment or a
// review 65,536, a check run's output summary and text 65,535 each. A value
// that is not text is never too long here (each operation judges its type).
//
// Without them one caller could store text of any size, which every later
// read, list and search of it then copies and scans.
//
// Thread-safety: pure functions.
#pragma once

#include "json/json.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace twin {

inline constexpr size_t kTitleMaxCharacters = 256;
inline constexpr size_t kBodyMaxCharacters = 65536;
inline constexpr size_t kCheckOutputMaxCharacters = 65535;

// Whether the value is a text of more than `max` characters.
bool textTooLong(const json::Value* value, size_t max);

// The "errors" items refusing an issue's or pull request's title and body
// (both are the service's Issue), in that order; empty when both fit:
// {"resource": "Issue", "code": "custom", "field", "message": "<field> is too
// long (maximum is N characters)"}.
json::Array issueTextRefusals(const json::Value* title, const json::Value* body);

// The "errors" item refusing the body of a comment or a review, with the
// resource that stores it: {"resource", "code": "unprocessable", "field":
// "data", "message": "Body is too long (maximum is 65536 characters)"}.
json::Object bodyTooLongItem(std::string_view resource);

// The sentence refusing a check run's output text past its length: "Only
// 65535 characters are allowed; N were supplied."; "" when the value fits.
std::string checkOutputRefusal(const json::Value* value);

// The message of the first "errors" item of an answer that refuses a text
// for its length (one of the items above), else "": what a mutation that
// stores through that answer's operation names in its error.
std::string textTooLongMessage(const json::Object* answer);

}  // namespace twin
