// The bounds of every value a caller stores, and the refusals of a value
// past its bound. Only what is stored is bounded, and as it is stored:
//
// - a text is bounded by its characters (code points, json::CountCharacters;
//   bytes of UTF-8 where the service counts bytes): a field the service
//   gives a length keeps that length (a title 256 characters; the body of
//   an issue, a pull request, a comment or a review 65,536; a check run's
//   output summary and text 65,535 each; an annotation's title 255
//   characters, its message and raw details 64 KB, 65,536 bytes), any other
//   stored text 65,536 characters;
// - a value that is not text, in a field that keeps whatever it is given
//   (an issue's body, a check run's actions), is bounded by its written form
//   and by what it holds: at most 65,536 characters as the one writer writes
//   it (json::WrittenCharacters) and at most 256 KiB of memory
//   (json::HeldBytes), four times what 65,536 one-byte characters of text
//   hold and all that any 65,536 characters can. Both count only until they
//   pass, so a huge or deep value is never copied or walked whole to be
//   measured. Its measure, where a refusal names one, is its written characters
//   when they pass the bound, else a quarter of the bytes it holds;
// - a value of another kind in a field that keeps only text (it stores "",
//   null, a default or a number's text instead, or refuses it) is not
//   bounded here: what is stored of it is small.
//
// A value within its bound is kept as it came. Without the bounds one caller
// could store a value of any size, which every later read, list and search
// of it then copies and scans.
//
// Thread-safety: pure functions.
#pragma once

#include "json/json.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace twin {

// How a text of a field is counted.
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
// Any other stored text.
inline constexpr TextLength kTextLength{65536};
// A stored value that is not text: characters of its written JSON, and the
// bytes it may hold (four a character).
inline constexpr size_t kValueMaxCharacters = 65536;
inline constexpr size_t kValueBytesPerCharacter = 4;
inline constexpr size_t kValueMaxBytes = kValueMaxCharacters * kValueBytesPerCharacter;

// What a field keeps of what it is given.
enum class Keeps {
  Text,      // a text as it came; a value of another kind is not kept as it is
  AnyValue,  // whatever it is given, as it came
};

// Whether a value is past its field's bound: a text past the length; a value
// that is not text, when the field keeps any value, past kValueMaxCharacters
// written or kValueMaxBytes held. An absent value (a null pointer) is within.
bool tooLong(const json::Value* value, TextLength length = kTextLength, Keeps keeps = Keeps::Text);

// The "errors" items refusing an issue's or pull request's title and body
// (both are the service's Issue), in that order; empty when both fit:
// {"resource": "Issue", "code": "custom", "field", "message": "<field> is too
// long (maximum is N characters)"}. A title is kept only as text; the body
// as `bodyKeeps` says (an issue keeps any value, a pull request only text).
json::Array issueTextRefusals(const json::Value* title, const json::Value* body, Keeps bodyKeeps);

// "<field> is too long (maximum is N characters)" when the value is past
// its bound, N the bound it is held to (the field's length for a text, else
// kValueMaxCharacters); "" when it fits.
std::string tooLongMessage(std::string_view field, const json::Value* value, TextLength length = kTextLength,
                           Keeps keeps = Keeps::Text);
// The item of that message for any other field of a resource (the form of
// the items above); nullopt when the value fits.
std::optional<json::Object> tooLongItem(std::string_view resource, std::string_view field, const json::Value* value,
                                        TextLength length = kTextLength, Keeps keeps = Keeps::Text);

// The "errors" item refusing the body of a comment or a review, with the
// resource that stores it: {"resource", "code": "unprocessable", "field":
// "data", "message": "Body is too long (maximum is 65536 characters)"}.
json::Object bodyTooLongItem(std::string_view resource);

// The sentence refusing a check run's value past its bound: "Only 65535
// characters are allowed; N were supplied." with the bound and the value's
// whole measure (a text of a length in bytes says "bytes"); "" when the
// value fits.
std::string checkRunRefusal(const json::Value* value, TextLength length = kTextLength, Keeps keeps = Keeps::Text);

// The message of the first "errors" item of an answer that refuses a text
// for its length (one of the items above), else "": what a mutation that
// stores through that answer's operation names in its error.
std::string textTooLongMessage(const json::Object* answer);

}  // namespace twin
