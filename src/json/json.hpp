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

#include "json/limits.hpp"

#include <boost/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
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

// Writes what Write appends for v into `out`, which has room for exactly
// `size` bytes: WrittenBytes(v, opts) (written.hpp). True when it fills the
// room whole; never writes past it. False when v cannot be encoded (*err set
// as Write sets it) or its encoding is not `size` bytes long.
bool WriteTo(const Value& v, char* out, size_t size, const WriteOptions& opts = {}, std::string* err = nullptr);

// The compact encoding of v, or "null" for a value that cannot be encoded.
// For logs and tests; answers use Write and handle the failure.
std::string ToString(const Value& v, const WriteOptions& opts = {});

// The JSON string literal of a text, quotes included.
std::string StringLiteral(std::string_view s, bool escapeHTML = false);

// A number as the wire writes a 64-bit float (shortest round trip; exponent
// form only below 1e-6 or from 1e21 on). Non-finite values are the caller's
// concern.
std::string FormatDouble(double d);

// Decodes the code point at s[i] and returns the bytes it takes; a byte
// that begins no valid UTF-8 sequence (a truncated one, an overlong form, a
// surrogate) takes one and gives cp = -1.
size_t DecodeRune(std::string_view s, size_t i, int32_t& cp);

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

// ---- deep values -------------------------------------------------------------
//
// A value may nest as deep as the reader allows (kMaxDepth levels). Boost.JSON's
// own copy and destructor recurse once a level, and at that depth they need
// more than a connection thread's stack. Values that come from outside, and
// whatever holds them, are copied and destroyed through these instead: they
// walk the tree with no recursion at all.

// A copy of v, every member and element included, in the given storage (by
// default the default storage, where handlers build their values, so that
// moving the copy into one of them copies nothing again); the same value
// Boost.JSON's copy constructor makes. Throws only std::bad_alloc (and then
// leaves nothing behind).
Value Copy(const Value& v, boost::json::storage_ptr sp = {});
Object Copy(const Object& o, boost::json::storage_ptr sp = {});
Array Copy(const Array& a, boost::json::storage_ptr sp = {});
// A copy whose objects hold their members in byte order of their keys (for
// outputs written in insertion order), in the given storage as Copy's.
Value SortedCopy(const Value& v, boost::json::storage_ptr sp = {});
Object SortedCopy(const Object& o, boost::json::storage_ptr sp = {});
// How many values v is: itself and everything in it.
int64_t CountValues(const Value& v);

// Destroys what v holds and leaves it null (an object or array: empty). Needs
// no memory and never throws, so it may run in destructors and undo steps.
void Dispose(Value& v) noexcept;
void Dispose(Object& o) noexcept;
void Dispose(Array& a) noexcept;

// A value, object or array disposed of when it goes: for one held where its
// end is no single line of code (a capture of a callback, a member). A copy
// is a deep copy, made by Copy in the same storage.
template <class T>
class Held {
 public:
  Held() = default;
  explicit Held(T v) noexcept : v_(std::move(v)) {}
  Held(const Held& o) : v_(Copy(o.v_, o.v_.storage())) {}
  Held(Held&& o) noexcept = default;
  Held& operator=(const Held&) = delete;
  Held& operator=(Held&&) = delete;
  ~Held() { Dispose(v_); }
  T& get() noexcept { return v_; }
  const T& get() const noexcept { return v_; }

 private:
  T v_;
};

// A value that may be absent, disposed of when it goes or is replaced.
class OptionalValue {
 public:
  OptionalValue() = default;
  OptionalValue(const OptionalValue& o) {
    if (o.v_) v_.emplace(Copy(*o.v_, o.v_->storage()));
  }
  OptionalValue(OptionalValue&& o) noexcept : v_(std::move(o.v_)) { o.v_.reset(); }
  OptionalValue& operator=(const OptionalValue& o) {
    if (this != &o) *this = OptionalValue(o);
    return *this;
  }
  OptionalValue& operator=(OptionalValue&& o) noexcept {
    if (this != &o) {
      reset();
      v_ = std::move(o.v_);
      o.v_.reset();
    }
    return *this;
  }
  OptionalValue& operator=(Value v) noexcept {
    reset();
    v_.emplace(std::move(v));
    return *this;
  }
  ~OptionalValue() { reset(); }
  void reset() noexcept {
    if (v_) Dispose(*v_);
    v_.reset();
  }
  explicit operator bool() const noexcept { return v_.has_value(); }
  Value& operator*() noexcept { return *v_; }
  const Value& operator*() const noexcept { return *v_; }
  Value* operator->() noexcept { return &*v_; }
  const Value* operator->() const noexcept { return &*v_; }

 private:
  std::optional<Value> v_;
};

// An allocator for std::allocate_shared whose objects are destroyed by
// Dispose: a shared object goes with its last holder, wherever that is.
template <class T>
struct DisposingAllocator {
  using value_type = T;
  DisposingAllocator() = default;
  template <class U>
  DisposingAllocator(const DisposingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  void destroy(U* p) noexcept {
    if constexpr (std::is_same_v<U, Object> || std::is_same_v<U, Value> || std::is_same_v<U, Array>) Dispose(*p);
    p->~U();
  }
  template <class U>
  bool operator==(const DisposingAllocator<U>&) const noexcept { return true; }
};

// A shared object that is disposed of when its last holder lets it go.
inline std::shared_ptr<Object> MakeShared(Object&& o) {
  return std::allocate_shared<Object>(DisposingAllocator<Object>(), std::move(o));
}

// ---- reader --------------------------------------------------------------------

// What the reader made of a text. It disposes of its value when it goes, and
// is moved, never copied (a copy of a deep value must be asked for).
struct ParseResult {
  Value value;
  bool ok = false;
  std::string error;  // a decoder message such as "unexpected end of JSON input"
  // The reader's scale refused what the value would hold: nothing was kept,
  // and the text was not judged (error is empty).
  bool refused = false;
  // What the value holds in memory, as weighed while it was built.
  size_t held = 0;

  ParseResult() = default;
  ParseResult(Value v, bool o, std::string e) : value(std::move(v)), ok(o), error(std::move(e)) {}
  ParseResult(ParseResult&&) noexcept = default;
  ParseResult& operator=(ParseResult&&) noexcept = default;
  ParseResult(const ParseResult&) = delete;
  ParseResult& operator=(const ParseResult&) = delete;
  ~ParseResult() { Dispose(value); }
};

// Parses one JSON document (surrounding white space allowed, nothing else
// after it). Nesting is limited to kMaxDepth levels, invalid UTF-8 inside strings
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

// Weighs what a decode holds as it is built, so that a document is stopped
// before it holds more than its caller may give it rather than after: the
// values made so far (each allocation as the heap gives it) and the reader's
// room for those not yet placed; its text is the caller's to count.
class Scale {
 public:
  virtual ~Scale() = default;
  // The decode holds `bytes` now: told each time that has grown by
  // kWeighStep since it was last told. False stops the decode; it lets go
  // of what it built and its result is refused.
  virtual bool Hold(size_t bytes) = 0;
};

struct ParseOptions {
  ParseOptions(NumberReader n = nullptr, Scale* s = nullptr, boost::json::storage_ptr sp = {})
      : number(n), scale(s), storage(std::move(sp)) {}

  NumberReader number = nullptr;  // the exact-number mode, when set
  Scale* scale = nullptr;         // weighs the decode, when set
  // Where the values are made (the default storage when none): a value is
  // moved into one of another storage only by copying it.
  boost::json::storage_ptr storage;
  // The storage does not use a freed value's room again while the values
  // are built (BulkStorage): what a value let go of is weighed as held.
  bool keepsFreed = false;
};
ParseResult Parse(std::string_view text, const ParseOptions& opts);

// Parses and requires an object; nullopt (with *err set) otherwise.
std::optional<Object> ParseObject(std::string_view text, std::string* err = nullptr);

}  // namespace json
