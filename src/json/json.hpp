// The one JSON writer and reader of the program.
//
// Values are boost::json values; nothing else in the program serialises JSON.
// The writer reproduces the wire form clients of the emulated service see:
// compact output, keys of plain objects sorted in byte order (or kept in
// insertion order for struct-shaped outputs), numbers printed the way a
// 64-bit float prints on that service, U+2028/U+2029 escaped, invalid UTF-8
// written as \ufffd, and HTML characters escaped only on request.
//
// Thread-safety: every function here is pure and may be called from any thread.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;

enum class Order {
  Sorted,     // keys of every object in byte order (records, maps)
  Insertion,  // keys as inserted (struct-shaped outputs, GraphQL responses)
};

// Changes text values (never object keys) as the writer writes them, so an
// answer that needs a few texts changed is not copied or encoded twice.
class TextRewriter {
 public:
  virtual ~TextRewriter() = default;
  // Sets *replacement (handed in empty) and returns true to write that
  // text instead of the given one; returns false to keep the text.
  virtual bool Rewrite(std::string_view text, std::string& replacement) const = 0;
};

struct WriteOptions {
  WriteOptions(Order o = Order::Sorted, bool html = false) : order(o), escapeHTML(html) {}

  Order order = Order::Sorted;
  bool escapeHTML = false;  // write <, > and & as \u003c, \u003e, \u0026
  // Offered every text value when set. Shared, because an answer may be
  // encoded after the code that chose the rewriting has returned.
  std::shared_ptr<const TextRewriter> rewrite;
  // When set, Write may stop soon after it has written this many bytes:
  // what it leaves is the start of the encoding (all of it when it is no
  // longer), exact for at least this many bytes and one more. For showing
  // part of a large value without writing all of it.
  size_t stopAfter = SIZE_MAX;
};

// Appends the compact encoding of v to out. A non-finite number cannot be
// encoded: the function then returns false, sets *err (when given) to the
// encoder's message ("json: unsupported value: NaN") and leaves out as it was.
bool Write(const Value& v, std::string& out, const WriteOptions& opts = {},
           std::string* err = nullptr);

// The compact encoding of v, or "null" for a value that cannot be encoded.
// For logs and tests; answers use Write and handle the failure.
std::string ToString(const Value& v, const WriteOptions& opts = {});

// The JSON string literal of a text, quotes included.
std::string StringLiteral(std::string_view s, bool escapeHTML = false);

// A number as the wire writes a 64-bit float (shortest round trip; exponent
// form only below 1e-6 or from 1e21 on). Non-finite values are the caller's
// concern.
std::string FormatDouble(double d);

// The characters of a text as the writer shows them: its code points, each
// byte that begins no valid UTF-8 sequence counted as one (it is written as
// one U+FFFD). Counting stops once it passes stopAfter.
size_t CountCharacters(std::string_view s, size_t stopAfter = SIZE_MAX);

// The value as "%q" quotes it: a double-quoted text with backslash escapes,
// printable Unicode kept, invalid bytes as \x.. escapes.
std::string Quote(std::string_view s);

// What an error shows of what the caller sent (a text, a name, the quote or
// the encoding of a value): all of it when the writer writes it in at most
// kMaxShown bytes (escapes at their size, <, > and & escaped too), else its
// longest start of whole characters that does, marked "...". So one large
// value named by an error, or by many, does not fill the answer. Every
// error that quotes the caller goes through this one rule.
inline constexpr size_t kMaxShown = 4096;
std::string Shown(std::string_view text);
// Shown(Quote(text)), quoting only as much of the text as it shows.
std::string ShownQuote(std::string_view text);

// Standard Base64 with "=" padding. Decoding is strict: the length must be a
// multiple of four, padding only at the end, no stray bits; else nullopt.
std::string Base64Encode(std::string_view data);
std::optional<std::string> Base64Decode(std::string_view text);

// Unicode text helpers: simple lower-case mapping, equality under simple case
// folding, and trimming of Unicode white space. Invalid UTF-8 bytes are kept
// as they are and compare byte for byte.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// The simple case fold: two texts are EqualFold exactly when their folds are
// equal, so a fold can key a map.
std::string FoldCase(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
std::string_view TrimSpace(std::string_view s);
// The parts of s between runs of Unicode white space (none for a blank s);
// a byte that is not UTF-8 is no white space.
std::vector<std::string_view> SplitSpace(std::string_view s);

struct ParseResult {
  Value value;
  bool ok = false;
  std::string error;  // a decoder message such as "unexpected end of JSON input"
};

// Parses one JSON document (surrounding white space allowed, nothing else
// after it). Nesting is limited to 10000 levels, invalid UTF-8 inside strings
// is kept (the writer turns it into \ufffd), a byte-order mark is a syntax
// error, a number too large for a 64-bit float is an error, duplicate keys
// keep the last value. Throws only std::bad_alloc (no memory to hold it).
ParseResult Parse(std::string_view text);

// The exact-number mode: every number literal is handed to `number` by its
// text as written, and the scalar it returns (null, boolean, integer, float or
// text) is stored in its place. A literal too large for a float is no error in
// this mode: the function decides what it becomes. Otherwise as Parse.
using NumberReader = Value (*)(std::string_view literal);
ParseResult Parse(std::string_view text, NumberReader number);

// Parses and requires an object; nullopt (with *err set) otherwise.
std::optional<Object> ParseObject(std::string_view text, std::string* err = nullptr);

}  // namespace json
