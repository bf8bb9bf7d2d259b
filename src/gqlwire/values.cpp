// Resolver values: construction, reading, their JSON and their text form.
#include "gqlwire/gqlwire.hpp"
#include "json/walk.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

namespace gqlwire {

// A deferred value: the function until it runs, then what it made. Request
// values belong to one thread, so no lock is needed.
struct Any::Deferred {
  std::function<Any()> make;
  Any value;
  bool running = false;
  std::exception_ptr failed;  // what making it threw, thrown to every reader
};

Any Any::Lazy(std::function<Any()> make) {
  Any a;
  if (make) a.v_ = std::make_shared<Deferred>(Deferred{std::move(make), Any(), false, nullptr});
  return a;
}

const Any& Any::deferred() const {
  Deferred& d = *std::get<std::shared_ptr<Deferred>>(v_);
  if (d.failed) std::rethrow_exception(d.failed);
  if (d.make && !d.running) {
    // Taken out first: a value that reads itself while being made reads
    // null rather than looping.
    std::function<Any()> make = std::move(d.make);
    d.make = nullptr;
    d.running = true;
    struct Done {
      Deferred& d;
      ~Done() { d.running = false; }
    } done{d};
    try {
      d.value = make();
    } catch (...) {
      // Every copy shares the value: each reader after this one fails as
      // this one does, rather than reading a null nothing explains.
      d.failed = std::current_exception();
      throw;
    }
  }
  return d.value.made();
}

Any::Variant Any::copied(const Variant& v) {
  return std::visit(
      [](const auto& x) { return Variant(std::in_place_type<std::decay_t<decltype(x)>>, x); }, v);
}

const void* Any::Identity() const {
  const Any& m = made();
  return std::visit(
      [](const auto& x) -> const void* {
        if constexpr (requires { x.get(); }) {
          return x.get();
        } else {
          return nullptr;
        }
      },
      m.v_);
}

Any::Weak Any::Hold() const {
  Weak w;
  std::visit(
      [&](const auto& x) {
        if constexpr (requires { x.get(); }) {
          w.index_ = v_.index();
          w.shared_ = x;
        } else {
          w.scalar_ = *this;
        }
      },
      v_);
  return w;
}

std::optional<Any> Any::Weak::Get() const {
  if (index_ == 0) return scalar_;
  const std::shared_ptr<const void> held = shared_.lock();
  if (!held) return std::nullopt;
  // The same pointer, typed as the alternative it was taken from.
  std::optional<Any> out;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          using Alternative = std::variant_alternative_t<I, Variant>;
          if constexpr (requires { typename Alternative::element_type; }) {
            using T = typename Alternative::element_type;
            if (I != index_) return;
            Any a;
            a.v_.template emplace<I>(std::const_pointer_cast<T>(std::static_pointer_cast<const T>(held)));
            out = std::move(a);
          }
        }(),
        ...);
  }(std::make_index_sequence<std::variant_size_v<Variant>>{});
  return out;
}

namespace {
// The entries of the lists, maps and tagged objects this thread has made.
thread_local int64_t valuesMade = 0;
}  // namespace

int64_t ValuesMade() { return valuesMade; }
void CountValuesMade(int64_t n) { valuesMade += n; }

// A list made by position: the items asked for so far, and the whole list
// once something asks for it as one.
struct Any::Positional {
  size_t count = 0;
  std::function<Any(size_t)> item;
  std::unordered_map<size_t, Any> made;
  std::shared_ptr<const gqlwire::List> whole;

  Any at(size_t i) {
    if (auto it = made.find(i); it != made.end()) return it->second;
    Any lazy = Lazy([item = item, i] { return item(i); });
    made.emplace(i, lazy);
    return lazy;
  }
};

Any Any::Items(size_t count, std::function<Any(size_t)> item) {
  Any a;
  auto p = std::make_shared<Positional>();
  p->count = count;
  p->item = std::move(item);
  a.v_ = std::move(p);
  valuesMade += 1 + static_cast<int64_t>(count);
  return a;
}


Any::Any(gqlwire::List l) : v_(std::make_shared<const gqlwire::List>(std::move(l))) {
  valuesMade += 1 + static_cast<int64_t>(std::get<std::shared_ptr<const gqlwire::List>>(v_)->size());
}
Any::Any(gqlwire::Map m) : v_(std::make_shared<const gqlwire::Map>(std::move(m))) {
  valuesMade += 1 + static_cast<int64_t>(std::get<std::shared_ptr<const gqlwire::Map>>(v_)->size());
}
Any::Any(gqlwire::Object o) : v_(std::make_shared<const gqlwire::Object>(std::move(o))) { ++valuesMade; }

Any Any::Ref(std::shared_ptr<const json::Value> v) {
  Any a;
  if (!v) return a;
  switch (v->kind()) {
    case boost::json::kind::bool_: a.v_ = v->get_bool(); break;
    case boost::json::kind::int64: a.v_ = v->get_int64(); break;
    case boost::json::kind::uint64: a = Any(v->get_uint64()); break;
    case boost::json::kind::double_: a.v_ = v->get_double(); break;
    case boost::json::kind::string: a.v_ = std::string(v->get_string()); break;
    case boost::json::kind::array:
      a.v_ = std::shared_ptr<const json::Array>(v, &v->get_array());
      break;
    case boost::json::kind::object:
      a.v_ = std::shared_ptr<const json::Object>(v, &v->get_object());
      break;
    default: break;
  }
  return a;
}

Any Any::Ref(std::shared_ptr<const json::Object> record) {
  Any a;
  if (record) a.v_ = std::move(record);
  return a;
}

Any Any::FromJson(json::Value v) { return Ref(std::make_shared<const json::Value>(std::move(v))); }

const List* Any::IfList() const {
  const Any& m = made();
  if (auto p = std::get_if<std::shared_ptr<const gqlwire::List>>(&m.v_)) return p->get();
  if (auto p = std::get_if<std::shared_ptr<Positional>>(&m.v_)) {
    Positional& pos = **p;
    if (!pos.whole) {
      gqlwire::List all;
      all.reserve(pos.count);
      for (size_t i = 0; i < pos.count; ++i) all.push_back(pos.at(i));
      pos.whole = std::make_shared<const gqlwire::List>(std::move(all));
    }
    return pos.whole.get();
  }
  return nullptr;
}
const Map* Any::IfMap() const {
  auto p = std::get_if<std::shared_ptr<const gqlwire::Map>>(&made().v_);
  return p ? p->get() : nullptr;
}
const Object* Any::IfObject() const {
  auto p = std::get_if<std::shared_ptr<const gqlwire::Object>>(&made().v_);
  return p ? p->get() : nullptr;
}
const json::Array* Any::IfJsonArray() const {
  auto p = std::get_if<std::shared_ptr<const json::Array>>(&made().v_);
  return p ? p->get() : nullptr;
}
const json::Object* Any::IfRecord() const {
  auto p = std::get_if<std::shared_ptr<const json::Object>>(&made().v_);
  return p ? p->get() : nullptr;
}

size_t Any::ListSize() const {
  if (auto p = std::get_if<std::shared_ptr<Positional>>(&made().v_)) return (*p)->count;
  if (auto l = IfList()) return l->size();
  if (auto a = IfJsonArray()) return a->size();
  return 0;
}

Any Any::Item(size_t i) const {
  if (auto p = std::get_if<std::shared_ptr<Positional>>(&made().v_)) return i < (*p)->count ? (*p)->at(i) : Any();
  if (auto l = IfList()) return i < l->size() ? (*l)[i] : Any();
  if (auto a = std::get_if<std::shared_ptr<const json::Array>>(&made().v_)) {
    if (i >= (*a)->size()) return Any();
    return Ref(std::shared_ptr<const json::Value>(*a, &(**a)[i]));
  }
  return Any();
}

Any Any::Member(std::string_view key) const {
  if (auto m = IfMap()) {
    auto it = m->find(key);
    return it == m->end() ? Any() : it->second;
  }
  if (auto r = std::get_if<std::shared_ptr<const json::Object>>(&made().v_)) {
    const json::Value* v = (*r)->if_contains(boost::json::string_view(key.data(), key.size()));
    if (!v) return Any();
    return Ref(std::shared_ptr<const json::Value>(*r, v));
  }
  return Any();
}

// A copy of a JSON value whose objects list their keys in byte order, as the
// response is written in insertion order.
json::Value ToJson(const json::Value& v, boost::json::storage_ptr sp) { return json::SortedCopy(v, std::move(sp)); }

json::Value ToJson(const Any& v, boost::json::storage_ptr sp) {
  switch (v.kind()) {
    case Any::Kind::Null: return json::Value(std::move(sp));
    case Any::Kind::Bool: return json::Value(*v.IfBool(), std::move(sp));
    case Any::Kind::Int: return json::Value(*v.IfInt(), std::move(sp));
    case Any::Kind::Float: return json::Value(*v.IfFloat(), std::move(sp));
    case Any::Kind::String: return json::Value(*v.IfString(), std::move(sp));
    case Any::Kind::List: {
      json::Array a(std::move(sp));
      a.reserve(v.IfList()->size());
      for (const auto& e : *v.IfList()) a.push_back(ToJson(e, a.storage()));
      return a;
    }
    case Any::Kind::Map: {
      json::Object o(std::move(sp));
      o.reserve(v.IfMap()->size());
      for (const auto& [k, e] : *v.IfMap()) o.emplace(k, ToJson(e, o.storage()));
      return o;
    }
    case Any::Kind::Object: return ToJson(v.IfObject()->Value, std::move(sp));
    case Any::Kind::JsonArray: {
      json::Array a(std::move(sp));
      a.reserve(v.IfJsonArray()->size());
      for (const auto& e : *v.IfJsonArray()) a.push_back(json::SortedCopy(e, a.storage()));
      return a;
    }
    case Any::Kind::Record: return json::SortedCopy(*v.IfRecord(), std::move(sp));
  }
  return json::Value(std::move(sp));
}

namespace {

// A float as the default text form shows it: the shortest digits that read
// back, in exponent form (two exponent digits at least) when the decimal
// exponent is below -4 or from 6 on.
std::string floatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  const size_t e = sci.find('e');
  const int exp = std::atoi(sci.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return sci;
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Writes a text form, or only its first limit + 1 bytes or so (enough to
// show it cut: every piece is a prefix of the whole text, so a value shown
// in bounds costs what it shows, not what it holds).
struct TextOut {
  std::string& out;
  size_t limit;
  bool full() const { return out.size() > limit; }
  void add(std::string_view s) {
    if (full()) return;
    out.append(s.substr(0, std::min(s.size(), limit + 1 - out.size())));
  }
};

void textArray(const json::Array& a, TextOut& w);
void textObject(const json::Object& o, TextOut& w);

void text(const Any& v, TextOut& w, bool nested) {
  if (w.full()) return;
  switch (v.kind()) {
    case Any::Kind::Null: w.add(nested ? "<nil>" : ""); return;
    case Any::Kind::Bool: w.add(*v.IfBool() ? "true" : "false"); return;
    case Any::Kind::Int: w.add(std::to_string(*v.IfInt())); return;
    case Any::Kind::Float: w.add(floatText(*v.IfFloat())); return;
    case Any::Kind::String: w.add(*v.IfString()); return;
    case Any::Kind::List: {
      w.add("[");
      bool first = true;
      for (const auto& e : *v.IfList()) {
        if (w.full()) return;
        if (!first) w.add(" ");
        first = false;
        text(e, w, true);
      }
      w.add("]");
      return;
    }
    case Any::Kind::Map: {
      w.add("map[");
      bool first = true;
      for (const auto& [k, e] : *v.IfMap()) {
        if (w.full()) return;
        if (!first) w.add(" ");
        first = false;
        w.add(k);
        w.add(":");
        text(e, w, true);
      }
      w.add("]");
      return;
    }
    case Any::Kind::Object:
      w.add("{");
      w.add(v.IfObject()->Type);
      w.add(" ");
      text(v.IfObject()->Value, w, true);
      w.add("}");
      return;
    case Any::Kind::JsonArray: textArray(*v.IfJsonArray(), w); return;
    case Any::Kind::Record: textObject(*v.IfRecord(), w); return;
  }
}

// JSON as the text form shows it: arrays as [a b], objects as map[k:v]
// with their keys in byte order. Walked without recursion (a variable may
// nest as deep as the reader allows), and no further than the text shows.
struct JsonText {
  TextOut& w;
  bool Leaf(const json::Value& v) {
    switch (v.kind()) {
      case boost::json::kind::null: w.add("<nil>"); break;
      case boost::json::kind::bool_: w.add(v.get_bool() ? "true" : "false"); break;
      case boost::json::kind::int64: w.add(std::to_string(v.get_int64())); break;
      case boost::json::kind::uint64: w.add(std::to_string(v.get_uint64())); break;
      case boost::json::kind::double_: w.add(floatText(v.get_double())); break;
      case boost::json::kind::string: w.add(std::string_view(v.get_string())); break;
      default: break;
    }
    return !w.full();
  }
  bool Begin(const json::Value& c) {
    w.add(c.is_object() ? "map[" : "[");
    return !w.full();
  }
  bool Member(std::string_view key, bool first) {
    if (!first) w.add(" ");
    w.add(key);
    w.add(":");
    return !w.full();
  }
  bool Element(bool first) {
    if (!first) w.add(" ");
    return !w.full();
  }
  void End(const json::Value&) { w.add("]"); }
};

void textArray(const json::Array& a, TextOut& w) {
  if (w.full()) return;
  JsonText visit{w};
  w.add("[");
  for (size_t i = 0; i < a.size() && !w.full(); ++i) {
    if (!visit.Element(i == 0)) return;
    json::Walk(a[i], visit, json::Order::Sorted);
  }
  w.add("]");
}

void textObject(const json::Object& o, TextOut& w) {
  if (w.full()) return;
  std::vector<const boost::json::key_value_pair*> kvs;
  for (const auto& kv : o) kvs.push_back(&kv);
  std::sort(kvs.begin(), kvs.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  JsonText visit{w};
  w.add("map[");
  bool first = true;
  for (auto* kv : kvs) {
    if (w.full()) return;
    if (!visit.Member(std::string_view(kv->key()), first)) return;
    first = false;
    json::Walk(kv->value(), visit, json::Order::Sorted);
  }
  w.add("]");
}

}  // namespace

std::string TextForm(const Any& v) {
  std::string out;
  TextOut w{out, std::numeric_limits<size_t>::max() - 1};
  text(v, w, false);
  return out;
}

std::string ShownTextForm(const Any& v) {
  // Shown keeps at most kMaxShown bytes (each byte writes at least one) and
  // reads whole characters: the text's first kMaxShown + 1 bytes decide what
  // it shows.
  std::string out;
  TextOut w{out, kMaxShown};
  text(v, w, false);
  return Shown(out);
}

}  // namespace gqlwire
