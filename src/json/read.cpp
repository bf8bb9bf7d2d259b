// The reader: documents to values (or to a verdict only, Check), at any depth
// the limits admit, weighed by what they hold as they are built.
#include "json/bulk_storage.hpp"
#include "json/flat_reader.hpp"
#include "json/heap_model.hpp"
#include "json/json.hpp"
#include "json/limits.hpp"
#include "json/read_errors.hpp"
#include "json/validate.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <new>
#include <optional>
#include <type_traits>
#include <vector>

namespace json {

namespace {

// ---- what values hold ------------------------------------------------------------
//
// A decode is weighed by the memory it holds: the values it has made, each
// allocation Boost.JSON makes for them as the heap gives it, and the parser's
// room for values not yet placed. The values are built in the storage their
// receivers build their own in (moving a value into one of another storage
// copies it), so what they hold is counted from what each is made of, as it
// is made.

using heap::arrayBytes;
using heap::keyBytes;
using heap::objectBytes;
using heap::textBytes;

// The room Boost.JSON gives a text made in one go: at least twice what a
// value holds inside.
size_t builtCapacity(size_t length) {
  return length <= heap::kTextInPlace ? length : std::max(length, 2 * (heap::kTextInPlace + 1));
}

// What one decode holds, told to its scale as it grows.
struct Tally {
  Scale* scale = nullptr;
  size_t held = 0;  // everything, the parser's room included
  size_t room = 0;  // the parser's room for values not yet placed
  size_t told = 0;  // what the scale was last told
  bool refused = false;
  // The values are made in storage that does not use freed room again
  // (ParseOptions::keepsFreed): what a value let go of stays held.
  bool keepsFreed = false;

  // False once the scale has refused what the decode holds.
  bool add(size_t n) {
    held += n;
    if (scale && !refused && held >= told + kWeighStep) {
      told = held;
      refused = !scale->Hold(held);
    }
    return !refused;
  }
  void sub(size_t n) { held -= std::min(held, n); }
  // A value's block let go of.
  void let(size_t n) {
    if (!keepsFreed) sub(n);
  }
  // What the values built hold.
  size_t values() const { return held - std::min(held, room); }
};

// The parser's room for values not yet placed: a stack that doubles as it
// grows (the old and the new one held at once while it is copied), counted
// as it is taken and given back. Only that room comes from here; the values
// themselves are made in their own storage.
class CountedRoom final : public boost::json::memory_resource {
 public:
  explicit CountedRoom(Tally& t) : tally_(t) {}

 private:
  static bool plain(size_t align) { return align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__; }
  void* do_allocate(size_t n, size_t align) override {
    void* p = plain(align) ? ::operator new(n) : ::operator new(n, std::align_val_t(align));
    tally_.room += heap::block(n);
    tally_.add(heap::block(n));  // a refusal stops the parse at its next event
    return p;
  }
  void do_deallocate(void* p, size_t n, size_t align) override {
    tally_.room -= std::min(tally_.room, heap::block(n));
    tally_.sub(heap::block(n));
    if (plain(align)) {
      ::operator delete(p);
    } else {
      ::operator delete(p, std::align_val_t(align));
    }
  }
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override { return this == &other; }

  Tally& tally_;
};

// ---- handlers --------------------------------------------------------------------
//
// Values are built as Boost.JSON's own parser builds them, except for
// floating-point numbers: those are read from their literal text with a
// correctly rounded conversion, so a number reads back to the value its
// digits name (and writes back to the same digits).

// What every parser handler shares: the limits Boost.JSON asks of a handler,
// and the text of the number being read, for the one failure the grammar does
// not catch (a literal too large for a double).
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

// What both value builders share: the exact-number mode, the storage of the
// values built and the tally of what they hold.
struct Building : NumberTrack {
  NumberReader reader = nullptr;     // the exact-number mode, when set
  boost::json::storage_ptr storage;  // of the values built
  Tally tally;

  bool refused() const { return tally.refused; }
  // Whether reading goes on: false, with ec set, once the scale refused.
  bool going(boost::system::error_code& ec) const {
    if (!tally.refused) return true;
    ec = boost::json::error::exception;
    return false;
  }
  // The scalar the exact-number mode makes of the literal whose last part
  // is s.
  Value exactScalar(boost::json::string_view s) {
    number.append(s.data(), s.size());
    Value v = reader(number);
    number.clear();
    return v;
  }
};

// Builds values on Boost.JSON's value stack, for documents its parser reads.
struct ValueHandler : Building {
  CountedRoom room{tally};
  boost::json::value_stack st{boost::json::storage_ptr(&room)};

  bool exact(boost::json::string_view s, boost::system::error_code& ec) {
    const Value v = exactScalar(s);
    switch (v.kind()) {
      case boost::json::kind::bool_: st.push_bool(v.get_bool()); break;
      case boost::json::kind::int64: st.push_int64(v.get_int64()); break;
      case boost::json::kind::uint64: st.push_uint64(v.get_uint64()); break;
      case boost::json::kind::double_: st.push_double(v.get_double()); break;
      case boost::json::kind::string:
        st.push_string(v.get_string());
        tally.add(textBytes(builtCapacity(v.get_string().size())));
        break;
      default: st.push_null(); break;
    }
    return going(ec);
  }

  Value take() { return st.release(); }

  bool on_document_begin(boost::system::error_code& ec) {
    st.reset(storage);
    return going(ec);
  }
  bool on_document_end(boost::system::error_code& ec) { return going(ec); }
  bool on_array_begin(boost::system::error_code& ec) { return going(ec); }
  bool on_array_end(std::size_t n, boost::system::error_code& ec) {
    st.push_array(n);
    tally.add(arrayBytes(n));
    return going(ec);
  }
  bool on_object_begin(boost::system::error_code& ec) { return going(ec); }
  bool on_object_end(std::size_t n, boost::system::error_code& ec) {
    st.push_object(n);
    tally.add(objectBytes(n));
    return going(ec);
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    st.push_chars(s);
    return going(ec);
  }
  bool on_string(boost::json::string_view s, std::size_t n, boost::system::error_code& ec) {
    st.push_string(s);
    tally.add(textBytes(builtCapacity(n)));
    return going(ec);
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    st.push_chars(s);
    return going(ec);
  }
  bool on_key(boost::json::string_view s, std::size_t n, boost::system::error_code& ec) {
    st.push_key(s);
    tally.add(keyBytes(n));
    return going(ec);
  }
  bool on_number_part(boost::json::string_view s, boost::system::error_code& ec) {
    number.append(s.data(), s.size());
    return going(ec);
  }
  bool on_int64(std::int64_t i, boost::json::string_view s, boost::system::error_code& ec) {
    if (reader) return exact(s, ec);
    number.clear();
    st.push_int64(i);
    return going(ec);
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view s, boost::system::error_code& ec) {
    if (reader) return exact(s, ec);
    number.clear();
    st.push_uint64(u);
    return going(ec);
  }
  bool on_double(double, boost::json::string_view s, boost::system::error_code& ec) {
    if (reader) return exact(s, ec);
    st.push_double(finishDouble(s));
    return going(ec);
  }
  bool on_bool(bool b, boost::system::error_code& ec) {
    st.push_bool(b);
    return going(ec);
  }
  bool on_null(boost::system::error_code& ec) {
    st.push_null();
    return going(ec);
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code& ec) { return going(ec); }
  bool on_comment(boost::json::string_view, boost::system::error_code& ec) { return going(ec); }
};

// Builds what ValueHandler builds, for the flat reader of deep documents:
// its open containers are values of its own, so that whatever it holds when
// reading stops (a fault, no memory, a refusal) is disposed of without
// recursion. A key given twice keeps its first place and its last value, as
// Boost.JSON's own objects do.
struct FlatBuilder : Building {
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

  // Puts a whole value in its place. Its place is made first, holding
  // null, and the value moved into it after (which needs no memory): a
  // container that made room for a value it was handed would destroy it,
  // once a level, were the room not there. A failure to make the place (no
  // memory) disposes of the value, as deep as it may be, before it goes on.
  void place(Value v) {
    try {
      if (open.empty()) {
        root.emplace(std::move(v));
        return;
      }
      Open& top = open.back();
      Value* slot = nullptr;
      if (Array* a = top.container.if_array()) {
        const size_t before = a->capacity();
        slot = &a->emplace_back(nullptr);
        if (a->capacity() != before) {
          // While it grows, an array holds its old table and its new one.
          tally.add(arrayBytes(a->capacity()));
          tally.let(arrayBytes(before));
        }
      } else {
        Object& o = top.container.get_object();
        slot = o.if_contains(top.key);
        if (slot) {
          Dispose(*slot);
        } else {
          const size_t before = o.capacity();
          slot = &o.emplace(top.key, nullptr).first->value();
          tally.add(keyBytes(top.key.size()));
          if (o.capacity() != before) {
            tally.add(objectBytes(o.capacity()));
            tally.let(objectBytes(before));
          }
        }
      }
      *slot = std::move(v);
    } catch (...) {
      Dispose(v);
      throw;
    }
  }
  bool begin(bool object, boost::system::error_code& ec) {
    Value c(storage);
    if (object) {
      c.emplace_object();
    } else {
      c.emplace_array();
    }
    open.push_back({std::move(c), {}});
    return going(ec);
  }
  bool end(boost::system::error_code& ec) {
    Value v(std::move(open.back().container));
    open.pop_back();
    place(std::move(v));
    return going(ec);
  }
  bool scalar(Value v, boost::system::error_code& ec) {
    if (const boost::json::string* s = v.if_string()) tally.add(textBytes(s->capacity()));
    place(std::move(v));
    return going(ec);
  }
  bool exact(boost::json::string_view s, boost::system::error_code& ec) {
    const Value v = exactScalar(s);
    return scalar(Value(v, storage), ec);
  }

  bool on_document_begin(boost::system::error_code& ec) { return going(ec); }
  bool on_document_end(boost::system::error_code& ec) { return going(ec); }
  bool on_array_begin(boost::system::error_code& ec) { return begin(false, ec); }
  bool on_array_end(std::size_t, boost::system::error_code& ec) { return end(ec); }
  bool on_object_begin(boost::system::error_code& ec) { return begin(true, ec); }
  bool on_object_end(std::size_t, boost::system::error_code& ec) { return end(ec); }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    Value v(storage);
    v.emplace_string().assign(s);
    return scalar(std::move(v), ec);
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    open.back().key.assign(s.data(), s.size());
    return going(ec);
  }
  bool on_int64(std::int64_t i, boost::json::string_view s, boost::system::error_code& ec) {
    if (reader) return exact(s, ec);
    return scalar(Value(i, storage), ec);
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view s, boost::system::error_code& ec) {
    if (reader) return exact(s, ec);
    return scalar(Value(u, storage), ec);
  }
  bool on_double(double, boost::json::string_view s, boost::system::error_code& ec) {
    if (reader) return exact(s, ec);
    return scalar(Value(finishDouble(s), storage), ec);
  }
  bool on_bool(bool b, boost::system::error_code& ec) { return scalar(Value(b, storage), ec); }
  bool on_null(boost::system::error_code& ec) { return scalar(Value(storage), ec); }
};

// Reads what ValueHandler reads and builds nothing: only the numbers are
// looked at, for the one failure the grammar does not catch.
struct CheckHandler : NumberTrack {
  bool refused() const { return false; }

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

// ---- reading -----------------------------------------------------------------------

// How a reading ended: read (ok), refused by its scale, or not JSON (error).
struct Outcome {
  bool ok = false;
  bool refused = false;
  std::string error;
};

// Feeds the whole text to a parser with the reader's settings, after
// prepare(handler), and runs done(handler) when it parsed. Boost.JSON's
// parser reads documents up to kRecursiveDepth levels; a deeper one is read
// again, with no recursion, by the flat reader into a FlatHandler.
template <class Handler, class FlatHandler, class Prepare, class Done>
Outcome parseWith(std::string_view text, Prepare&& prepare, Done&& done) {
  boost::json::parse_options po;
  po.max_depth = kRecursiveDepth;
  po.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  auto finish = [&](auto& h) -> Outcome {
    if (!h.overflow.empty())
      return {false, false, "json: cannot unmarshal number " + h.overflow + " into Go value of type float64"};
    done(h);
    return {true, false, {}};
  };
  try {
    bool deep = false;
    // What the first reading's values still hold once it gave up: nothing,
    // but in storage that keeps freed room.
    size_t kept = 0;
    {
      boost::json::basic_parser<Handler> p(po);
      prepare(p.handler());
      const size_t n = p.write_some(false, text.data(), text.size(), ec);
      if (p.handler().refused()) return {false, true, {}};
      if (!ec && n < text.size()) ec = boost::json::error::extra_data;
      if (!ec) return finish(p.handler());
      deep = ec == boost::json::error::too_deep;
      if constexpr (std::is_base_of_v<Building, Handler>) {
        if (p.handler().tally.keepsFreed) kept = p.handler().tally.values();
      }
    }
    if (deep) {
      ec = {};
      FlatHandler h;
      prepare(h);
      if constexpr (std::is_base_of_v<Building, FlatHandler>) {
        if (kept && !h.tally.add(kept)) return {false, true, {}};
      }
      const bool read = flat::ReadFlat(text, h, kMaxDepth, ec);
      if (h.refused()) return {false, true, {}};
      if (read) return finish(h);
    }
  } catch (const std::bad_alloc&) {
    // No memory to hold the document: the text may be perfectly good, and
    // calling it malformed would blame the sender.
    throw;
  } catch (const std::exception& e) {
    return {false, false, e.what()};
  }
  std::string error = syntaxError(text);
  if (error.empty()) error = "invalid JSON: " + ec.message();
  return {false, false, std::move(error)};
}

ParseResult parse(std::string_view text, const ParseOptions& opts) {
  const boost::json::storage_ptr& storage = opts.storage;
  std::optional<Value> value;
  size_t held = 0;
  const Outcome read = parseWith<ValueHandler, FlatBuilder>(
      text,
      [&](auto& h) {
        h.reader = opts.number;
        h.storage = storage;
        h.tally.scale = opts.scale;
        h.tally.keepsFreed = opts.keepsFreed;
      },
      [&](auto& h) {
        held = h.tally.values();
        value.emplace(h.take());
      });
  ParseResult r;
  if (!read.ok) {
    r.error = read.error;
    r.refused = read.refused;
    return r;
  }
  // Constructed, never assigned: assigning a value to one of another storage
  // copies it into that storage.
  ParseResult out{std::move(*value), true, {}};
  out.held = held;
  return out;
}

}  // namespace

CheckResult Check(std::string_view text) {
  const Outcome read = parseWith<CheckHandler, CheckHandler>(text, [](CheckHandler&) {}, [](CheckHandler&) {});
  CheckResult res;
  res.ok = read.ok;
  res.error = read.error;
  return res;
}

ParseResult Parse(std::string_view text) { return parse(text, {}); }

ParseResult Parse(std::string_view text, NumberReader number) { return parse(text, ParseOptions(number)); }

ParseResult Parse(std::string_view text, const ParseOptions& opts) { return parse(text, opts); }

ParseResult ParseInto(std::string_view text, boost::json::storage_ptr storage) {
  ParseOptions opts;
  opts.storage = std::move(storage);
  return parse(text, opts);
}

ParseResult ParseLarge(std::string_view text) {
  if (text.size() <= kBulkTextBytes) return Parse(text);
  BulkStorage storage;
  ParseOptions opts;
  storage.Use(opts);
  ParseResult r = parse(text, opts);
  storage.Seal();
  return r;
}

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
