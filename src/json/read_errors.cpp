// The decoder's own words for a text that is not JSON (internal to the
// reader, read.cpp).
#include "json/read_errors.hpp"

#include "json/json.hpp"
#include "json/limits.hpp"

#include <cctype>
#include <cstring>
#include <vector>

namespace json {

namespace {

// Finds the first place where a text breaks the JSON grammar and words it as a message. The scan
// does not recurse: a stack records the state of each open container while one index moves forward
// through the bytes. The outer loop starts a value; the inner loop finishes one by closing
// containers or stepping on to the next key or element. An offending byte is shown in quotes, and
// running out of bytes gives one fixed message.
std::string quoteChar(unsigned char c) {
  // Both quote marks are answered before Quote is reached: inside single quotes the single one
  // needs a backslash and the double one needs none.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  // The byte is taken as the code point of the same value.
  std::string utf8;
  if (c < 0x80) {
    utf8 = std::string(1, static_cast<char>(c));
  } else {
    // Two bytes are enough because c is at most 0xFF: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29
    // = 0xA9.
    utf8 += static_cast<char>(0xC0 | (c >> 6));
    utf8 += static_cast<char>(0x80 | (c & 0x3F));
  }
  std::string q = Quote(utf8);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

}  // namespace

std::string syntaxError(std::string_view s) {
  // kObjKey holds until the colon after a key, kObjVal from there until the comma or closing
  // brace.
  enum Ctx { kObjKey, kObjVal, kArr };
  std::vector<Ctx> stack;
  size_t i = 0;
  auto isWS = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  auto bad = [](unsigned char c, const char* ctx) {
    return "invalid character " + quoteChar(c) + " " + ctx;
  };
  auto isDigit = [](unsigned char c) { return c >= '0' && c <= '9'; };
  const std::string eof = "unexpected end of JSON input";

  for (;;) {
    // Begin a value.
    while (i < s.size() && isWS(s[i])) ++i;
    if (i >= s.size()) return eof;
    unsigned char c = s[i];
    bool emptyContainer = false;
    if (c == '{' || c == '[') {
      // Tested before the push, so kMaxDepth containers may be open at once and one more fails.
      if (stack.size() >= kMaxDepth) return "exceeded max depth";
      stack.push_back(c == '{' ? kObjKey : kArr);
      ++i;
      while (i < s.size() && isWS(s[i])) ++i;
      if (i >= s.size()) return eof;
      c = s[i];
      if ((stack.back() == kObjKey && c == '}') || (stack.back() == kArr && c == ']')) {
        ++i;
        stack.pop_back();
        // A container closed at once is already a finished value, so the scan below must be
        // skipped.
        emptyContainer = true;
      } else if (stack.back() == kObjKey) {
        if (c != '"') return bad(c, "looking for beginning of object key string");
        // fall through to the string below
      } else {
        continue;  // begin the first element
      }
    }
    if (!emptyContainer) {
      c = s[i];
      if (c == '"') {
        ++i;
        for (;;) {
          if (i >= s.size()) return eof;
          unsigned char d = s[i++];
          if (d == '"') break;
          if (d < 0x20) return bad(d, "in string literal");
          if (d == '\\') {
            if (i >= s.size()) return eof;
            unsigned char e = s[i++];
            if (e == 'u') {
              for (int k = 0; k < 4; ++k) {
                if (i >= s.size()) return eof;
                unsigned char h = s[i++];
                if (!std::isxdigit(h)) return bad(h, "in \\u hexadecimal character escape");
              }
            } else if (!std::strchr("bfnrt\\/\"", e) || e == 0) {
              // strchr also matches the terminating NUL of its list, so a zero byte needs its own
              // test.
              return bad(e, "in string escape code");
            }
          }
        }
      } else if (c == '-' || isDigit(c)) {
        if (c == '-') {
          ++i;
          if (i >= s.size()) return eof;
          if (!isDigit(s[i])) return bad(s[i], "in numeric literal");
        }
        // A leading zero ends the integer part: in 01 the 1 is left over and reported as following
        // the value.
        if (s[i] == '0') {
          ++i;
        } else {
          while (i < s.size() && isDigit(s[i])) ++i;
        }
        if (i < s.size() && s[i] == '.') {
          ++i;
          if (i >= s.size()) return eof;
          if (!isDigit(s[i])) return bad(s[i], "after decimal point in numeric literal");
          while (i < s.size() && isDigit(s[i])) ++i;
        }
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
          ++i;
          if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
          if (i >= s.size()) return eof;
          if (!isDigit(s[i])) return bad(s[i], "in exponent of numeric literal");
          while (i < s.size() && isDigit(s[i])) ++i;
        }
      } else if (c == 't' || c == 'f' || c == 'n') {
        const char* word = c == 't' ? "true" : c == 'f' ? "false" : "null";
        ++i;
        // The first letter chose the word, so matching starts at the second: nulx reports 'x' with
        // 'l' expected.
        for (const char* p = word + 1; *p; ++p) {
          if (i >= s.size()) return eof;
          if (static_cast<unsigned char>(s[i]) != static_cast<unsigned char>(*p)) {
            std::string ctx = std::string("in literal ") + word + " (expecting '" + *p + "')";
            return bad(s[i], ctx.c_str());
          }
          ++i;
        }
      } else {
        return bad(c, "looking for beginning of value");
      }
    }
    // End of a value: close containers and find the next value.
    for (;;) {
      while (i < s.size() && isWS(s[i])) ++i;
      if (stack.empty()) {
        if (i < s.size()) return bad(s[i], "after top-level value");
        return "";  // valid
      }
      if (i >= s.size()) return eof;
      c = s[i];
      Ctx& top = stack.back();
      if (top == kObjKey) {
        if (c != ':') return bad(c, "after object key");
        ++i;
        top = kObjVal;
        break;  // begin the member's value
      }
      if (top == kObjVal) {
        if (c == ',') {
          ++i;
          top = kObjKey;
          while (i < s.size() && isWS(s[i])) ++i;
          if (i >= s.size()) return eof;
          // Checked here because the outer loop would accept any value as a key; {"a":1,}
          // therefore fails on the brace.
          if (s[i] != '"') return bad(s[i], "looking for beginning of object key string");
          break;  // the key string
        }
        if (c == '}') {
          ++i;
          stack.pop_back();
          continue;
        }
        return bad(c, "after object key:value pair");
      }
      if (c == ',') {
        ++i;
        // The outer loop demands a value next, so [1,] fails on the bracket as the beginning of a
        // value.
        break;
      }
      if (c == ']') {
        ++i;
        stack.pop_back();
        continue;
      }
      return bad(c, "after array element");
    }
  }
}


}  // namespace json
