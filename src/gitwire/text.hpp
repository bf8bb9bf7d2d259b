// Small text and hashing helpers shared by the files of the git object
// library: hexadecimal, SHA-1, the backslash-escaped quoting used in error
// messages, decimal parsing with the error texts callers expect, and white
// space splitting.
//
// Callers: gitwire's own sources and tests only. Thread-safety: pure.
#pragma once

#include <array>
#include <initializer_list>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gitwire::text {

// 40 lower-case hexadecimal digits of 20 raw bytes (or 2n digits of n bytes).
std::string HexLower(std::string_view raw);

// Decodes hexadecimal of either case into raw bytes. False for an odd length
// or a character that is not a hexadecimal digit.
bool DecodeHex(std::string_view hex, std::string& raw);

// Whether s is exactly 40 hexadecimal digits of either case.
bool IsHexId(std::string_view s);

using Digest = std::array<unsigned char, 20>;

// SHA-1 of the concatenation of the parts.
Digest Sha1(std::initializer_list<std::string_view> parts);

// A double-quoted text with backslash escapes: \" \\ \a \b \f \n \r \t \v,
// \xNN for other control bytes and bytes that are not valid UTF-8, \uNNNN for
// non-printing characters such as U+00A0, U+2028 or U+FEFF; printable UTF-8
// kept as it is.
std::string Quote(std::string_view s);

// Parses a signed decimal 64-bit integer: an optional "+" or "-", then one or
// more ASCII digits, nothing else. On failure *err is set to
//   strconv.ParseInt: parsing "<s>": invalid syntax   (or value out of range)
bool ParseInt64(std::string_view s, int64_t& out, std::string* err);

// The fields of s separated by runs of Unicode white space (the ASCII blanks
// plus U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000); leading and trailing white space ignored.
std::vector<std::string_view> Fields(std::string_view s);

}  // namespace gitwire::text
