#include "json/json.hpp"
#include "json/bulk_storage.hpp"
#include "json/validate.hpp"
#include "json/flat_reader.hpp"
#include "json/written.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <sys/mman.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

namespace json {

namespace {

// ---- UTF-8 -----------------------------------------------------------------

// Decodes one code point at s[i]. Returns the width consumed; an invalid or
// truncated sequence consumes one byte and reports cp = -1, so every bad byte
// is handled on its own, as the wire form requires.
size_t decodeRune(std::string_view s, size_t i, int32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  auto cont = [&](size_t k, unsigned char lo, unsigned char hi) {
    if (i + k >= s.size()) return false;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return b >= lo && b <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1, 0x80, 0xBF)) {
      cp = ((b0 & 0x1F) << 6) | (s[i + 1] & 0x3F);
      return 2;
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
    if (cont(1, lo, hi) && cont(2, 0x80, 0xBF)) {
      cp = ((b0 & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      return 3;
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
    if (cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF)) {
      cp = ((b0 & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) |
           (s[i + 3] & 0x3F);
      return 4;
    }
  }
  cp = -1;
  return 1;
}

constexpr char kHex[] = "0123456789abcdef";

void appendU4(std::string& out, unsigned v) {
  out += "\\u";
  out += kHex[(v >> 12) & 0xF];
  out += kHex[(v >> 8) & 0xF];
  out += kHex[(v >> 4) & 0xF];
  out += kHex[v & 0xF];
}

// Bytes a plain run ends at: controls, '"', '\\', every non-ASCII byte, and
// with HTML escaping '<', '>' and '&'. One table look-up a byte: this loop
// writes every string of every answer.
struct PlainTable {
  bool stop[2][256] = {};
  constexpr PlainTable() {
    for (int html = 0; html < 2; ++html) {
      for (int b = 0; b < 256; ++b) stop[html][b] = b < 0x20 || b >= 0x80 || b == '"' || b == '\\';
      if (html) stop[html][int{'<'}] = stop[html][int{'>'}] = stop[html][int{'&'}] = true;
    }
  }
};
constexpr PlainTable kPlain;

// The written form of a text, between its quotes, handed piece by piece to
// a sink: run(p, n) for bytes written as they are, text(t) for a fixed
// escape, u4(v) for a \uXXXX escape. The writer and the measure of written
// lengths both walk texts with this one function, so they cannot disagree.
template <class Sink>
inline void walkString(std::string_view s, bool escapeHTML, Sink& sink) {
  const bool* stop = kPlain.stop[escapeHTML ? 1 : 0];
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Fast path for the common run of plain ASCII.
      if (!stop[c]) {
        size_t j = i + 1;
        while (j < s.size() && !stop[static_cast<unsigned char>(s[j])]) ++j;
        sink.run(s.data() + i, j - i);
        i = j;
        continue;
      }
      switch (c) {
        case '"': sink.text("\\\""); break;
        case '\\': sink.text("\\\\"); break;
        case '\b': sink.text("\\b"); break;
        case '\f': sink.text("\\f"); break;
        case '\n': sink.text("\\n"); break;
        case '\r': sink.text("\\r"); break;
        case '\t': sink.text("\\t"); break;
        default: sink.u4(c); break;  // other controls and <, >, &
      }
      ++i;
      continue;
    }
    int32_t cp;
    const size_t w = decodeRune(s, i, cp);
    if (cp < 0) {
      sink.text("\\ufffd");
    } else if (cp == 0x2028 || cp == 0x2029) {
      sink.u4(static_cast<unsigned>(cp));
    } else {
      sink.run(s.data() + i, w);
    }
    i += w;
  }
}

struct AppendSink {
  std::string& out;
  void run(const char* p, size_t n) { out.append(p, n); }
  void text(std::string_view t) { out += t; }
  void u4(unsigned v) { appendU4(out, v); }
};

struct CountSink {
  size_t n = 0;
  void run(const char*, size_t k) { n += k; }
  void text(std::string_view t) { n += t.size(); }
  void u4(unsigned) { n += 6; }  // appendU4: "\\u" and four digits
};

void appendString(std::string& out, std::string_view s, bool escapeHTML) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  AppendSink sink{out};
  walkString(s, escapeHTML, sink);
  out += '"';
}

bool isGoPrint(int32_t cp) {
  if (cp == 0x20) return true;
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  switch (u_charType(cp)) {
    case U_UNASSIGNED:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// ---- writer ----------------------------------------------------------------

// Where the writer puts what it writes. StringOut appends the bytes to a
// text (and may stop soon after a given size); CountOut only counts the
// characters they make, and stops once they pass a bound. One walk serves
// both, so a measure and the written form cannot disagree.
struct StringOut {
  static constexpr bool kSorts = true;  // sorted keys change what is written
  std::string& s;
  size_t stop = SIZE_MAX;  // the size past which the writer may stop

  void put(char c) { s += c; }
  void put(std::string_view t) { s += t; }
  void text(std::string_view t, bool escapeHTML) {
    // Of a text that would run far past the stop only the start is written:
    // each of its bytes writes at least one, and a character is read from at
    // most four bytes, so what is written stays exact past the stop.
    if (stop != SIZE_MAX) {
      const size_t room = stop > s.size() ? stop - s.size() : 0;
      if (t.size() > room + 8) t = t.substr(0, room + 8);
    }
    appendString(s, t, escapeHTML);
  }
  bool full() const { return s.size() > stop; }
};

// The characters (code points) of written text: an escape counts its own
// characters, a run of text the characters it holds.
struct CharacterSink {
  size_t n = 0;
  void run(const char* p, size_t k) {
    for (size_t i = 0; i < k; ++i) n += (static_cast<unsigned char>(p[i]) & 0xC0) != 0x80;
  }
  void text(std::string_view t) { n += t.size(); }
  void u4(unsigned) { n += 6; }
};

struct CountOut {
  static constexpr bool kSorts = false;  // the order of keys changes no count
  size_t n = 0;
  size_t stopAfter = SIZE_MAX;

  void put(char) { ++n; }
  void put(std::string_view t) { n += t.size(); }  // punctuation and numbers: ASCII
  void text(std::string_view t, bool escapeHTML) {
    if (full()) return;
    // A character takes at most four bytes and writes at least one: a text
    // of more than four bytes a character left is past the bound unread.
    if (t.size() / 4 > stopAfter - n) {
      n = stopAfter + 1;
      return;
    }
    CharacterSink sink;
    walkString(t, escapeHTML, sink);
    n += sink.n + 2;
  }
  bool full() const { return n > stopAfter; }
};

// The bytes of written text, counted as they would be appended.
struct ByteCountOut {
  static constexpr bool kSorts = false;  // the order of keys changes no count
  size_t n = 0;
  size_t stopAfter = SIZE_MAX;

  void put(char) { ++n; }
  void put(std::string_view t) { n += t.size(); }
  void text(std::string_view t, bool escapeHTML) {
    if (full()) return;
    // Each byte of a text writes at least one: a text longer than the room
    // left is past the bound unread.
    if (t.size() > stopAfter - n) {
      n = stopAfter + 1;
      return;
    }
    CountSink sink;
    walkString(t, escapeHTML, sink);
    n += sink.n + 2;
  }
  bool full() const { return n > stopAfter; }
};

// Writes without recursion: nesting depth comes from outside input (a
// stored body may be as deep as the reader allows), so an explicit stack
// keeps deep values from exhausting the thread's stack. Stops early, with
// what it wrote so far, once its output is full.
template <class Out>
struct Writer {
  Out& out;
  const WriteOptions& opts;
  std::string err;
  std::string replacement;  // the rewriter's text, its room reused

  struct Frame {
    const Value* container;
    // An object's members in byte order of their keys when they are written
    // sorted; empty when they are written in place.
    std::vector<const boost::json::key_value_pair*> members;
    size_t next = 0;
  };

  bool scalar(const Value& v) {
    switch (v.kind()) {
      case boost::json::kind::null: out.put("null"); return true;
      case boost::json::kind::bool_: out.put(v.get_bool() ? "true" : "false"); return true;
      case boost::json::kind::int64: {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
        out.put(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
        return true;
      }
      case boost::json::kind::uint64: {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
        out.put(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
        return true;
      }
      case boost::json::kind::double_: {
        const double d = v.get_double();
        if (!std::isfinite(d)) {
          err = std::string("json: unsupported value: ") +
                (std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
          return false;
        }
        out.put(FormatDouble(d));
        return true;
      }
      case boost::json::kind::string: {
        const auto& s = v.get_string();
        std::string_view text(s.data(), s.size());
        if (opts.rewrite) {
          replacement.clear();
          if (opts.rewrite->Rewrite(text, replacement)) text = replacement;
        }
        out.text(text, opts.escapeHTML);
        return true;
      }
      default: return true;
    }
  }

  // Opens a container: writes its bracket and pushes a frame.
  void open(const Value& v, std::vector<Frame>& stack) {
    Frame f{&v, {}, 0};
    if (v.is_object()) {
      out.put('{');
      const auto& o = v.get_object();
      if (Out::kSorts && opts.order == Order::Sorted && o.size() > 1) {
        f.members.reserve(o.size());
        for (const auto& kv : o) f.members.push_back(&kv);
        std::stable_sort(f.members.begin(), f.members.end(), [](auto* a, auto* b) {
          return std::string_view(a->key().data(), a->key().size()) <
                 std::string_view(b->key().data(), b->key().size());
        });
      }
    } else {
      out.put('[');
    }
    stack.push_back(std::move(f));
  }

  bool value(const Value& root) {
    if (!root.is_object() && !root.is_array()) return scalar(root);
    std::vector<Frame> stack;
    open(root, stack);
    while (!stack.empty() && !out.full()) {
      Frame& f = stack.back();
      const Value* child = nullptr;
      if (const auto* o = f.container->if_object()) {
        if (f.next == o->size()) {
          out.put('}');
          stack.pop_back();
          continue;
        }
        const auto* kv = f.members.empty() ? o->begin() + f.next : f.members[f.next];
        if (f.next++ > 0) out.put(',');
        out.text(std::string_view(kv->key().data(), kv->key().size()), opts.escapeHTML);
        out.put(':');
        child = &kv->value();
      } else {
        const auto& a = f.container->get_array();
        if (f.next == a.size()) {
          out.put(']');
          stack.pop_back();
          continue;
        }
        if (f.next > 0) out.put(',');
        child = &a[f.next++];
      }
      if (child->is_object() || child->is_array()) {
        open(*child, stack);  // may reallocate: f is not used after this
      } else if (!scalar(*child)) {
        return false;
      }
    }
    return true;
  }
};

// ---- syntax error messages ---------------------------------------------------
//
// Boost.JSON reports an error code; clients of the emulated service see the
// decoder's own words. This small scanner walks the same grammar and names the
// first fault the way that decoder does. It runs only after a parse failed.

std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  // The byte is taken as the code point of the same value.
  std::string utf8;
  if (c < 0x80) {
    utf8 = std::string(1, static_cast<char>(c));
  } else {
    utf8 += static_cast<char>(0xC0 | (c >> 6));
    utf8 += static_cast<char>(0x80 | (c & 0x3F));
  }
  std::string q = Quote(utf8);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

std::string syntaxError(std::string_view s) {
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
      if (stack.size() >= 10000) return "exceeded max depth";
      stack.push_back(c == '{' ? kObjKey : kArr);
      ++i;
      while (i < s.size() && isWS(s[i])) ++i;
      if (i >= s.size()) return eof;
      c = s[i];
      if ((stack.back() == kObjKey && c == '}') || (stack.back() == kArr && c == ']')) {
        ++i;
        stack.pop_back();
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

}  // namespace

std::string FormatDouble(double d) {
  char buf[64];
  const double a = std::fabs(d);
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, d,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    // Two-digit negative exponents lose their leading zero: 1e-07 -> 1e-7.
    const size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s.erase(n - 2, 1);
    }
  }
  return s;
}

bool Write(const Value& v, std::string& out, const WriteOptions& opts, std::string* err) {
  const size_t mark = out.size();
  StringOut sink{out, opts.stopAfter < SIZE_MAX - mark ? mark + opts.stopAfter : SIZE_MAX};
  Writer<StringOut> w{sink, opts, {}, {}};
  if (!w.value(v)) {
    out.resize(mark);
    if (err) *err = w.err;
    return false;
  }
  return true;
}

std::string ToString(const Value& v, const WriteOptions& opts) {
  std::string out;
  if (!Write(v, out, opts)) return "null";
  return out;
}

std::string StringLiteral(std::string_view s, bool escapeHTML) {
  std::string out;
  out.reserve(s.size() + 2);
  appendString(out, s, escapeHTML);
  return out;
}

size_t WrittenLength(std::string_view s, bool escapeHTML) {
  CountSink sink;
  walkString(s, escapeHTML, sink);
  return sink.n;
}

size_t WrittenCharacters(const Value& v, size_t stopAfter) {
  CountOut count{0, stopAfter};
  const WriteOptions opts;
  Writer<CountOut> w{count, opts, {}, {}};
  w.value(v);  // a number that cannot be written counts as far as it came
  return count.n;
}

size_t WrittenBytes(const Value& v, const WriteOptions& opts, size_t stopAfter) {
  ByteCountOut count{0, stopAfter};
  Writer<ByteCountOut> w{count, opts, {}, {}};
  w.value(v);  // a number that cannot be written counts as far as it came
  return count.n;
}

std::string Shown(std::string_view text) {
  // No byte writes more than six ("\u003c", "\ufffd"): a short text fits.
  if (text.size() <= kMaxShown / 6) return std::string(text);
  size_t written = 0;
  for (size_t i = 0; i < text.size();) {
    int32_t cp;
    const size_t w = decodeRune(text, i, cp);
    written += WrittenLength(text.substr(i, w), true);
    if (written > kMaxShown) return std::string(text.substr(0, i)) + "...";
    i += w;
  }
  return std::string(text);
}

std::string ShownQuote(std::string_view text) {
  // Each byte of the text quotes to at least one, and the quoting of a
  // character reads at most four bytes: the quote of this much of the text
  // begins as the quote of all of it for more than Shown keeps.
  return Shown(Quote(text.substr(0, std::min(text.size(), kMaxShown + 8))));
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    int32_t cp;
    const size_t w = decodeRune(s, i, cp);
    if (cp < 0) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (isGoPrint(cp)) {
      out.append(s.data() + i, w);
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < ' ' || cp == 0x7F) {
            out += "\\x";
            out += kHex[(cp >> 4) & 0xF];
            out += kHex[cp & 0xF];
          } else if (cp > 0xFFFF) {
            out += "\\U";
            for (int k = 28; k >= 0; k -= 4) out += kHex[(cp >> k) & 0xF];
          } else {
            appendU4(out, static_cast<unsigned>(cp));
          }
      }
    }
    i += w;
  }
  out += '"';
  return out;
}

size_t CountCharacters(std::string_view s, size_t stopAfter) {
  size_t n = 0;
  for (size_t i = 0; i < s.size() && n <= stopAfter; ++n) {
    int32_t cp;
    i += decodeRune(s, i, cp);
  }
  return n;
}

namespace {

// Builds values as Boost.JSON's own parser does, except for floating-point
// numbers: those are read from their literal text with a correctly rounded
// conversion, so a number reads back to the value its digits name (and
// writes back to the same digits).
// What both parser handlers share: the limits Boost.JSON asks of a handler,
// and the text of the number being read, for the one failure the grammar
// does not catch (a literal too large for a double).
struct NumberTrack {
  constexpr static std::size_t max_object_size = boost::json::object::max_size();
  constexpr static std::size_t max_array_size = boost::json::array::max_size();
  constexpr static std::size_t max_key_size = boost::json::string::max_size();
  constexpr static std::size_t max_string_size = boost::json::string::max_size();

  std::string number;    // the literal of the number being read
  std::string overflow;  // the first literal too large for a double

  // The double of the literal whose last part is s; the first literal that
  // overflows is kept for the error.
  double finishDouble(boost::json::string_view s) {
    number.append(s.data(), s.size());
    double d = 0;
    auto r = std::from_chars(number.data(), number.data() + number.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
      d = std::strtod(number.c_str(), nullptr);  // infinity or zero, by the exponent's sign
    }
    if (!std::isfinite(d) && overflow.empty()) overflow = number;
    number.clear();
    return d;
  }
};

struct ValueHandler : NumberTrack {
  boost::json::value_stack st;
  NumberReader reader = nullptr;  // the exact-number mode, when set
  boost::json::storage_ptr storage;  // of the values built

  // In the exact-number mode the literal's whole text decides the value.
  bool exact(boost::json::string_view s) {
    number.append(s.data(), s.size());
    const Value v = reader(number);
    number.clear();
    switch (v.kind()) {
      case boost::json::kind::bool_: st.push_bool(v.get_bool()); break;
      case boost::json::kind::int64: st.push_int64(v.get_int64()); break;
      case boost::json::kind::uint64: st.push_uint64(v.get_uint64()); break;
      case boost::json::kind::double_: st.push_double(v.get_double()); break;
      case boost::json::kind::string: st.push_string(v.get_string()); break;
      default: st.push_null(); break;
    }
    return true;
  }

  Value take() { return st.release(); }

  bool on_document_begin(boost::system::error_code&) {
    st.reset(storage);
    return true;
  }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t n, boost::system::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_object_begin(boost::system::error_code&) { return true; }
  bool on_object_end(std::size_t n, boost::system::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, boost::json::string_view s, boost::system::error_code&) {
    if (reader) return exact(s);
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view s, boost::system::error_code&) {
    if (reader) return exact(s);
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double, boost::json::string_view s, boost::system::error_code&) {
    if (reader) return exact(s);
    st.push_double(finishDouble(s));
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }
};

// Builds what ValueHandler builds, for the flat reader of deep documents:
// its open containers are values of its own, so that whatever it holds when
// reading stops (a fault, no memory) is disposed of without recursion. A
// key given twice keeps its first place and its last value, as Boost.JSON's
// own objects do.
struct FlatBuilder : NumberTrack {
  NumberReader reader = nullptr;
  boost::json::storage_ptr storage;

  struct Open {
    Value container;
    std::string key;  // an object's key whose value comes next
  };
  std::vector<Open> open;
  std::optional<Value> root;

  FlatBuilder() = default;
  FlatBuilder(const FlatBuilder&) = delete;
  FlatBuilder& operator=(const FlatBuilder&) = delete;
  ~FlatBuilder() {
    for (Open& o : open) Dispose(o.container);
    if (root) Dispose(*root);
  }

  Value take() {
    Value v(std::move(*root));
    root.reset();
    return v;
  }

  void place(Value v) {
    if (open.empty()) {
      root.emplace(std::move(v));
      return;
    }
    Open& top = open.back();
    if (Array* a = top.container.if_array()) {
      a->push_back(std::move(v));
      return;
    }
    Object& o = top.container.get_object();
    if (Value* old = o.if_contains(top.key)) {
      Dispose(*old);
      *old = std::move(v);
    } else {
      o.emplace(top.key, std::move(v));
    }
  }
  bool begin(bool object) {
    Value c(storage);
    if (object) {
      c.emplace_object();
    } else {
      c.emplace_array();
    }
    open.push_back({std::move(c), {}});
    return true;
  }
  bool end() {
    Value v(std::move(open.back().container));
    open.pop_back();
    place(std::move(v));
    return true;
  }
  bool exact(boost::json::string_view s) {
    number.append(s.data(), s.size());
    const Value v = reader(number);
    number.clear();
    place(Value(v, storage));
    return true;
  }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return begin(false); }
  bool on_array_end(std::size_t, boost::system::error_code&) { return end(); }
  bool on_object_begin(boost::system::error_code&) { return begin(true); }
  bool on_object_end(std::size_t, boost::system::error_code&) { return end(); }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    Value v(storage);
    v.emplace_string().assign(s);
    place(std::move(v));
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    open.back().key.assign(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, boost::json::string_view s, boost::system::error_code&) {
    if (reader) return exact(s);
    place(Value(i, storage));
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view s, boost::system::error_code&) {
    if (reader) return exact(s);
    place(Value(u, storage));
    return true;
  }
  bool on_double(double, boost::json::string_view s, boost::system::error_code&) {
    if (reader) return exact(s);
    place(Value(finishDouble(s), storage));
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    place(Value(b, storage));
    return true;
  }
  bool on_null(boost::system::error_code&) {
    place(Value(storage));
    return true;
  }
};

}  // namespace

namespace {

// Reads what ValueHandler reads and builds nothing: only the numbers are
// looked at, for the one failure the grammar does not catch.
struct CheckHandler : NumberTrack {

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { return true; }
  bool on_object_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_string_part(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_key_part(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_key(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, boost::json::string_view, boost::system::error_code&) {
    number.clear();
    return true;
  }
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::system::error_code&) {
    number.clear();
    return true;
  }
  bool on_double(double, boost::json::string_view s, boost::system::error_code&) {
    finishDouble(s);
    return true;
  }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }
};

// The most levels a document may nest.
constexpr std::size_t kMaxDepth = 10000;

// Feeds the whole text to a parser with the reader's settings, after
// prepare(handler), and runs done(handler) when it parsed; the decoder's
// message when it did not. Boost.JSON's parser reads documents up to
// flat::kRecursiveDepth levels; a deeper one is read again, with no
// recursion, by the flat reader into a FlatHandler.
template <class Handler, class FlatHandler, class Prepare, class Done>
std::optional<std::string> parseWith(std::string_view text, Prepare&& prepare, Done&& done) {
  boost::json::parse_options po;
  po.max_depth = flat::kRecursiveDepth;
  po.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  auto finish = [&](auto& h) -> std::optional<std::string> {
    if (!h.overflow.empty()) return "json: cannot unmarshal number " + h.overflow + " into Go value of type float64";
    done(h);
    return std::nullopt;
  };
  try {
    bool deep = false;
    {
      boost::json::basic_parser<Handler> p(po);
      prepare(p.handler());
      const size_t n = p.write_some(false, text.data(), text.size(), ec);
      if (!ec && n < text.size()) ec = boost::json::error::extra_data;
      if (!ec) return finish(p.handler());
      deep = ec == boost::json::error::too_deep;
    }
    if (deep) {
      ec = {};
      FlatHandler h;
      prepare(h);
      if (flat::ReadFlat(text, h, kMaxDepth, ec)) return finish(h);
    }
  } catch (const std::bad_alloc&) {
    // No memory to hold the document: the text may be perfectly good, and
    // calling it malformed would blame the sender.
    throw;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  std::string error = syntaxError(text);
  if (error.empty()) error = "invalid JSON: " + ec.message();
  return error;
}

}  // namespace

CheckResult Check(std::string_view text) {
  CheckResult res;
  std::optional<std::string> error =
      parseWith<CheckHandler, CheckHandler>(text, [](CheckHandler&) {}, [](CheckHandler&) {});
  res.ok = !error;
  if (error) res.error = std::move(*error);
  return res;
}

namespace {

ParseResult parse(std::string_view text, NumberReader reader, boost::json::storage_ptr storage = {}) {
  std::optional<Value> value;
  std::optional<std::string> error = parseWith<ValueHandler, FlatBuilder>(
      text,
      [&](auto& h) {
        h.reader = reader;
        h.storage = storage;
      },
      [&](auto& h) { value.emplace(h.take()); });
  if (error) return ParseResult{nullptr, false, std::move(*error)};
  // Constructed, never assigned: assigning a value to one of another storage
  // copies it into that storage.
  return ParseResult{std::move(*value), true, {}};
}

}  // namespace

ParseResult Parse(std::string_view text) { return parse(text, nullptr); }

ParseResult Parse(std::string_view text, NumberReader number) { return parse(text, number); }

ParseResult ParseInto(std::string_view text, boost::json::storage_ptr storage) {
  return parse(text, nullptr, std::move(storage));
}

ParseResult ParseLarge(std::string_view text) {
  if (text.size() <= kBulkTextBytes) return Parse(text);
  BulkStorage storage;
  ParseResult r = ParseInto(text, storage.Storage());
  storage.Seal();
  return r;
}

// ---- bulk storage ----------------------------------------------------------

namespace {

// Blocks are whole huge pages: a block that is not aligned to one cannot be
// backed by them.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kBulkBlock = std::size_t{32} << 20;

bool defaultAligned(std::size_t align) { return align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__; }

}  // namespace

struct BulkStorage::Blocks {
  struct Block {
    char* begin;
    std::size_t size;
  };
  std::vector<Block> blocks;  // changed only while filling
  char* next = nullptr;       // the free room of the current block
  char* end = nullptr;
  std::atomic<bool> sealed{false};

  Blocks() = default;
  Blocks(const Blocks&) = delete;
  Blocks& operator=(const Blocks&) = delete;
  ~Blocks() {
    for (const Block& b : blocks) munmap(b.begin, b.size);
  }

  void* newBlock(std::size_t size) {
    size = (size + kHugePage - 1) & ~(kHugePage - 1);
    blocks.reserve(blocks.size() + 1);  // before the mapping: nothing to undo if it throws
    void* mapped = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    // Keep the aligned middle of the mapping, hand back its two ends.
    char* const raw = static_cast<char*>(mapped);
    char* const begin =
        reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(raw) + kHugePage - 1) & ~(kHugePage - 1));
    if (begin > raw) munmap(raw, static_cast<std::size_t>(begin - raw));
    if (const auto tail = static_cast<std::size_t>(raw + size + kHugePage - (begin + size))) munmap(begin + size, tail);
    madvise(begin, size, MADV_HUGEPAGE);  // a hint: refused quietly where not supported
    blocks.push_back({begin, size});
    return begin;
  }

  bool holds(const void* p) const {
    const char* c = static_cast<const char*>(p);
    for (const Block& b : blocks)
      if (c >= b.begin && c < b.begin + b.size) return true;
    return false;
  }

  void* allocate(std::size_t n, std::size_t align) {
    if (sealed.load(std::memory_order_acquire))
      return defaultAligned(align) ? ::operator new(n) : ::operator new(n, std::align_val_t(align));
    const uintptr_t at = (reinterpret_cast<uintptr_t>(next) + align - 1) & ~(uintptr_t{align} - 1);
    if (next && at + n <= reinterpret_cast<uintptr_t>(end)) {
      next = reinterpret_cast<char*>(at + n);
      return reinterpret_cast<void*>(at);
    }
    // A large value gets a block of its own; the current block keeps its room.
    if (n > kBulkBlock / 4) return newBlock(n);
    char* const b = static_cast<char*>(newBlock(kBulkBlock));
    next = b + n;
    end = b + kBulkBlock;
    return b;
  }

  void deallocate(void* p, std::size_t align) {
    if (holds(p)) return;  // a block's room is never reused
    if (defaultAligned(align)) ::operator delete(p);
    else ::operator delete(p, std::align_val_t(align));
  }
};

namespace {

// The memory resource the values see; the blocks live as long as it or the
// handle that seals them.
class BlocksResource final : public boost::json::memory_resource {
 public:
  explicit BlocksResource(std::shared_ptr<BulkStorage::Blocks> blocks) : blocks_(std::move(blocks)) {}

 private:
  void* do_allocate(std::size_t n, std::size_t align) override { return blocks_->allocate(n, align); }
  void do_deallocate(void* p, std::size_t, std::size_t align) override { blocks_->deallocate(p, align); }
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override { return this == &other; }

  std::shared_ptr<BulkStorage::Blocks> blocks_;
};

}  // namespace

BulkStorage::BulkStorage()
    : blocks_(std::make_shared<Blocks>()), storage_(boost::json::make_shared_resource<BlocksResource>(blocks_)) {}

void BulkStorage::Seal() { blocks_->sealed.store(true, std::memory_order_release); }

std::optional<Object> ParseObject(std::string_view text, std::string* err) {
  ParseResult r = Parse(text);
  if (!r.ok) {
    if (err) *err = r.error;
    return std::nullopt;
  }
  if (!r.value.is_object()) {
    if (err) *err = "not an object";
    return std::nullopt;
  }
  return std::move(r.value.get_object());
}

}  // namespace json
