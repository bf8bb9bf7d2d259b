// Base64 and the Unicode text helpers: small formats every library shares.
#include "json/json.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace json {

// Converts between bytes and Base64, and does case mapping, case folding, splitting and trimming
// on UTF-8 text. The case functions share one helper that decodes a code point, maps it and
// encodes the result; only lowercasing has a shortcut for pure ASCII. Ill-formed UTF-8 is never an
// error here: it is copied through unchanged and never counts as whitespace. Splitting and
// trimming return views into the caller's bytes, which must outlive the result.
std::string Base64Encode(std::string_view data) {
  static const char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  while (i + 3 <= data.size()) {
    const uint32_t n = (static_cast<unsigned char>(data[i]) << 16) |
                       (static_cast<unsigned char>(data[i + 1]) << 8) | static_cast<unsigned char>(data[i + 2]);
    out += tbl[(n >> 18) & 63];
    out += tbl[(n >> 12) & 63];
    out += tbl[(n >> 6) & 63];
    out += tbl[n & 63];
    i += 3;
  }
  const size_t rest = data.size() - i;
  if (rest == 1) {
    // The byte sits at the top of the 24-bit group, so the missing bits read as zero: "M" (0x4D)
    // gives indexes 19 and 16, hence "TQ==".
    const uint32_t n = static_cast<unsigned char>(data[i]) << 16;
    out += tbl[(n >> 18) & 63];
    out += tbl[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const uint32_t n = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8);
    out += tbl[(n >> 18) & 63];
    out += tbl[(n >> 12) & 63];
    out += tbl[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Refuses the whole text on any fault, line breaks included; an empty text decodes to an empty
// string.
std::optional<std::string> Base64Decode(std::string_view text) {
  // Standard alphabet with padding; the length must be a multiple of four.
  if (text.size() % 4 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=') {
        // Padding may stand only in the last two places of the last group.
        if (i + 4 != text.size() || k < 2) return std::nullopt;
        v[k] = 0;
        ++pad;
      } else {
        // Nothing but padding may follow padding, so "TQ=A" is refused.
        if (pad) return std::nullopt;
        v[k] = val(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    const uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 0xFF);
    // Each padding character takes one byte off the group's three.
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
    // Non-canonical trailing bits are refused, as a strict decoder does.
    if (pad == 2 && (v[1] & 0xF)) return std::nullopt;
    // With one pad the third character's low two bits belong to no byte: "TWE=" passes, but "TWF="
    // has F = 5, and 5 & 3 is not zero.
    if (pad == 1 && (v[2] & 0x3)) return std::nullopt;
  }
  return out;
}


namespace {

// Maps one code point to one code point, though the byte length may change, so the reserve is only
// a first estimate.
template <typename F>
std::string mapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  int32_t i = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // U8_NEXT reports an ill-formed sequence as a negative value and has already moved i past it,
    // so the loop still advances.
    if (c < 0) {
      out.append(s.data() + start, static_cast<size_t>(i - start));
      continue;
    }
    const UChar32 m = f(c);
    uint8_t buf[4];
    int32_t len = 0;
    UBool err = false;
    U8_APPEND(buf, len, 4, m, err);
    if (err) {
      out.append(s.data() + start, static_cast<size_t>(i - start));
    } else {
      out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
    }
  }
  return out;
}

}  // namespace

std::string ToLower(std::string_view s) {
  // ASCII fast path: most names are plain ASCII.
  bool ascii = true;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) {
    std::string out(s);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  return mapRunes(s, [](UChar32 c) { return u_tolower(c); });
}

// A one-to-one mapping cannot lengthen the text in code points: "ß" stays as it is and does not
// become "SS".
std::string ToUpper(std::string_view s) {
  return mapRunes(s, [](UChar32 c) { return u_toupper(c); });
}

std::string FoldCase(std::string_view s) {
  return mapRunes(s, [](UChar32 c) { return u_foldCase(c, U_FOLD_CASE_DEFAULT); });
}

// Equal bytes skip both foldings and their allocations. Folding is one to one, so "ß" does not
// equal "ss".
bool EqualFold(std::string_view a, std::string_view b) { return a == b || FoldCase(a) == FoldCase(b); }

std::vector<std::string_view> SplitSpace(std::string_view s) {
  std::vector<std::string_view> out;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(std::min<size_t>(s.size(), INT32_MAX));
  // A start of -1 means no field is open, which is why runs of whitespace and whitespace at either
  // end yield no empty fields.
  int32_t i = 0, start = -1;
  while (i < n) {
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      if (start >= 0) out.push_back(s.substr(static_cast<size_t>(start), static_cast<size_t>(at - start)));
      start = -1;
    } else if (start < 0) {
      start = at;
    }
  }
  if (start >= 0) out.push_back(s.substr(static_cast<size_t>(start), static_cast<size_t>(n - start)));
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  // Decodes the code point at i and also reports its width in bytes, which both trimming loops
  // need.
  auto isSpaceAt = [&](size_t i, size_t& width) {
    int32_t k = static_cast<int32_t>(i);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), k, static_cast<int32_t>(s.size()), c);
    width = static_cast<size_t>(k) - i;
    return c >= 0 && u_isUWhiteSpace(c);
  };
  size_t b = 0;
  while (b < s.size()) {
    size_t w;
    if (!isSpaceAt(b, w)) break;
    b += w;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last code point.
    size_t st = e - 1;
    while (st > b && (static_cast<unsigned char>(s[st]) & 0xC0) == 0x80 && e - st < 4) --st;
    size_t w;
    // The decoded code point must end exactly at e; a whitespace character followed by a stray
    // continuation byte stops the trimming.
    if (!isSpaceAt(st, w) || st + w != e) break;
    e = st;
  }
  return s.substr(b, e - b);
}

}  // namespace json
