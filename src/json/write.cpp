// The writer: the one encoding of values and texts the program answers with,
// and the measures and quotes that must agree with it.
#include "json/json.hpp"
#include "json/written.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace json {

// ---- UTF-8 -----------------------------------------------------------------

// Decodes one code point at s[i]. Returns the width consumed; an invalid or
// truncated sequence consumes one byte and reports cp = -1, so every bad byte
// is handled on its own, as the wire form requires.
size_t DecodeRune(std::string_view s, size_t i, int32_t& cp) {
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

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The six characters of a \\uXXXX escape.
std::array<char, 6> escapeU4(unsigned v) {
  return {'\\', 'u', kHex[(v >> 12) & 0xF], kHex[(v >> 8) & 0xF], kHex[(v >> 4) & 0xF], kHex[v & 0xF]};
}

void appendU4(std::string& out, unsigned v) {
  const std::array<char, 6> e = escapeU4(v);
  out.append(e.data(), e.size());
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
    const size_t w = DecodeRune(s, i, cp);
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
// text (and may stop soon after a given size); CountOut and ByteCountOut
// only count the characters or bytes they make, and stop once they pass a
// bound. One walk serves all, so a measure and the written form cannot
// disagree.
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

// Writes into room of a size known beforehand (what ByteCountOut counts),
// never past it: output that would run past it stops the writer (full).
struct BufferOut {
  static constexpr bool kSorts = true;
  char* out;
  size_t size;
  size_t n = 0;
  bool over = false;

  void put(char c) { put(std::string_view(&c, 1)); }
  void put(std::string_view t) {
    if (t.size() > size - n) {
      over = true;
      return;
    }
    std::memcpy(out + n, t.data(), t.size());
    n += t.size();
  }
  void text(std::string_view t, bool escapeHTML) {
    struct Sink {
      BufferOut& to;
      void run(const char* p, size_t k) { to.put(std::string_view(p, k)); }
      void text(std::string_view t) { to.put(t); }
      void u4(unsigned v) {
        const std::array<char, 6> e = escapeU4(v);
        to.put(std::string_view(e.data(), e.size()));
      }
    } sink{*this};
    put('"');
    walkString(t, escapeHTML, sink);
    put('"');
  }
  bool full() const { return over; }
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

// Counts written text without making it, in the units of Sink (characters
// or bytes); a text of more than kMostBytes bytes a unit left is past the
// bound unread, since each unit takes at most that many and writes at least
// one.
template <class Sink, size_t kMostBytes>
struct CountingOut {
  static constexpr bool kSorts = false;  // the order of keys changes no count
  size_t n = 0;
  size_t stopAfter = SIZE_MAX;

  void put(char) { ++n; }
  void put(std::string_view t) { n += t.size(); }  // punctuation and numbers: ASCII
  void text(std::string_view t, bool escapeHTML) {
    if (full()) return;
    if (t.size() / kMostBytes > stopAfter - n) {
      n = stopAfter + 1;
      return;
    }
    Sink sink;
    walkString(t, escapeHTML, sink);
    n += sink.n + 2;
  }
  bool full() const { return n > stopAfter; }
};
using CountOut = CountingOut<CharacterSink, 4>;
using ByteCountOut = CountingOut<CountSink, 1>;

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

bool WriteTo(const Value& v, char* out, size_t size, const WriteOptions& opts, std::string* err) {
  BufferOut sink{out, size};
  Writer<BufferOut> w{sink, opts, {}, {}};
  if (!w.value(v)) {
    if (err) *err = w.err;
    return false;
  }
  return !sink.over && sink.n == size;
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
    const size_t w = DecodeRune(text, i, cp);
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
    const size_t w = DecodeRune(s, i, cp);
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
    i += DecodeRune(s, i, cp);
  }
  return n;
}

}  // namespace json
