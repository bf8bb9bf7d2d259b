// The bounds of every value a caller stores, and the refusals of a value
// past its bound. Whatever its JSON type, a stored value is bounded:
//
// - a text in a field the service gives a length keeps that length: a title
//   256 characters; the body of an issue, a pull request, a comment or a
//   review 65,536; a check run's output summary and text 65,535 each; an
//   annotation's title 255 characters, its message and raw details 64 KB
//   (65,536 bytes of UTF-8). Characters are code points
//   (json::CountCharacters), not bytes;
// - any other stored field, and any value that is not text where text is
//   expected, is held to 65,536 characters of its written JSON: as the one
//   writer writes it (a text's quotes and escapes included), counted only
//   until it passes (json::WrittenCharacters), so that a huge value is
//   never copied to be measured.
//
// A value within its bound is kept as it came, whatever its type. Without
// the bounds one caller could store a value of any size, which every later
// read, list and search of it then copies and scans.
//
// Thread-safety: pure functions.
#pragma once

#include "json/json.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace twin {

// How a text of a field with a length of its own is counted.
enum class TextUnit { Characters, Bytes };

struct TextLength {
  size_t max;
  TextUnit unit = TextUnit::Characters;
};

inline constexpr TextLength kTitleLength{256};
inline constexpr TextLength kBodyLength{65536};
inline constexpr TextLength kCheckOutputLength{65535};
inline constexpr TextLength kAnnotationTitleLength{255};
inline constexpr TextLength kAnnotationDetailsLength{65536, TextUnit::Bytes};
// Characters of written JSON: any other stored field, and a value that is
// not text where text is expected.
inline constexpr size_t kValueMaxCharacters = 65536;

// Whether a value of a field with a length of its own is past its bound (a
// text past the length, any other value past kValueMaxCharacters characters
// of its written JSON). An absent value (a null pointer) is within.
bool textTooLong(const json::Value* value, TextLength length);
// Whether a value of any other stored field is past kValueMaxCharacters
// characters of its written JSON. An absent value is within.
bool valueTooLong(const json::Value* value);

// The "errors" items refusing an issue's or pull request's title and body
// (both are the service's Issue), in that order; empty when both fit:
// {"resource": "Issue", "code": "custom", "field", "message": "<field> is too
// long (maximum is N characters)"}.
json::Array issueTextRefusals(const json::Value* title, const json::Value* body);

// "<field> is too long (maximum is N characters)" when the value is past
// its bound, N the bound it is held to (the field's length for a text, else
// kValueMaxCharacters); "" when it fits.
std::string tooLongMessage(std::string_view field, const json::Value* value,
                           std::optional<TextLength> length = std::nullopt);
// The item of that message for any other field of a resource (the form of
// the items above); nullopt when the value fits.
std::optional<json::Object> tooLongItem(std::string_view resource, std::string_view field,
                                        const json::Value* value,
                                        std::optional<TextLength> length = std::nullopt);

// The "errors" item refusing the body of a comment or a review, with the
// resource that stores it: {"resource", "code": "unprocessable", "field":
// "data", "message": "Body is too long (maximum is 65536 characters)"}.
json::Object bodyTooLongItem(std::string_view resource);

// The sentence refusing a check run's value past its bound: "Only 65535
// characters are allowed; N were supplied." with the bound and the value's
// whole measure (a text of a length in bytes says "bytes"); "" when the
// value fits. Without a length, as valueTooLong.
std::string checkRunRefusal(const json::Value* value, std::optional<TextLength> length = std::nullopt);

// The message of the first "errors" item of an answer that refuses a text
// for its length (one of the items above), else "": what a mutation that
// stores through that answer's operation names in its error.
std::string textTooLongMessage(const json::Object* answer);

}  // namespace twin
