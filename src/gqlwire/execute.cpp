// Choosing, checking and executing one operation of a document (validate.cpp
// validates it).
#include "gqlwire/gqlwire.hpp"
#include "gqlwire/internal.hpp"
#include "json/walk.hpp"
#include "json/written.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

namespace gqlwire {

using internal::Located;

namespace {

using SelList = std::vector<Selection>;

// ---- literals and directives ------------------------------------------------------

Any literal(const std::shared_ptr<json::Object>& vars, const Value& v) {
  switch (v.Kind) {
    case ValueKind::Null: return Any();
    case ValueKind::Variable: {
      if (!vars) return Any();
      const json::Value* e = vars->if_contains(v.Str);
      if (!e) return Any();
      return Any::Ref(std::shared_ptr<const json::Value>(vars, e));
    }
    case ValueKind::Int: {
      int64_t i = 0;
      auto r = std::from_chars(v.Str.data(), v.Str.data() + v.Str.size(), i);
      if (r.ec == std::errc() && r.ptr == v.Str.data() + v.Str.size()) return i;
      return v.Str;
    }
    case ValueKind::Float: {
      double d = 0;
      auto r = std::from_chars(v.Str.data(), v.Str.data() + v.Str.size(), d);
      if (r.ec == std::errc() && r.ptr == v.Str.data() + v.Str.size() && std::isfinite(d)) return d;
      return v.Str;
    }
    case ValueKind::String:
    case ValueKind::Enum: return v.Str;
    case ValueKind::Boolean: return v.Bool;
    case ValueKind::List: {
      List l;
      l.reserve(v.List.size());
      for (const auto& e : v.List) l.push_back(literal(vars, e));
      return l;
    }
    case ValueKind::Object: {
      Map m;
      for (const auto& a : v.Obj) m.insert_or_assign(a.Name, literal(vars, a.Value));
      return m;
    }
  }
  return Any();
}

Args evalArgs(const std::shared_ptr<json::Object>& vars, const std::vector<Arg>& args) {
  Args out;
  for (const auto& a : args) out.Values.insert_or_assign(a.Name, literal(vars, a.Value));
  return out;
}

// What a field's arguments weigh: the bytes of their texts and a few for
// every entry of a list or object, counted no further than `cap`. A text
// argument is copied for every call, and a mutation stores what it is
// given, so a document that hands one large variable to many fields pays
// for every use of it. What the answer holds is weighed alike, its texts
// and keys as they will be written (an escaped '<' is six bytes).
constexpr size_t kEntryWeight = 8;

struct Weigher {
  size_t cap;
  // Texts weigh what the answer's writer makes of them (<, > and & escaped).
  bool written = false;
  size_t total = 0;
  bool full() const { return total > cap; }
  size_t text(std::string_view s) const { return written ? json::WrittenLength(s, true) : s.size(); }
  // JSON is walked without recursion (a variable may nest as deep as the
  // reader allows), and no further than the cap.
  bool Leaf(const json::Value& v) {
    if (full()) return false;
    if (const auto* str = v.if_string()) total += text(std::string_view(str->data(), str->size()));
    return true;
  }
  bool Begin(const json::Value&) { return !full(); }
  bool Member(std::string_view key, bool) {
    if (full()) return false;
    total += kEntryWeight + text(key);
    return true;
  }
  bool Element(bool) {
    if (full()) return false;
    total += kEntryWeight;
    return true;
  }
  void End(const json::Value&) {}
  void inJson(const json::Value& v) { json::Walk(v, *this); }
  void entries(const json::Array& a) {
    for (const auto& e : a) {
      if (!Element(true)) return;
      inJson(e);
    }
  }
  void fields(const json::Object& o) {
    for (const auto& kv : o) {
      if (!Member(std::string_view(kv.key().data(), kv.key().size()), true)) return;
      inJson(kv.value());
    }
  }
  void any(const Any& v) {
    if (full()) return;
    if (const std::string* str = v.IfString()) {
      total += text(*str);
    } else if (const List* l = v.IfList()) {
      for (const Any& e : *l) {
        total += kEntryWeight;
        any(e);
        if (full()) return;
      }
    } else if (const Map* m = v.IfMap()) {
      for (const auto& [k, e] : *m) {
        total += kEntryWeight + text(k);
        any(e);
        if (full()) return;
      }
    } else if (const json::Array* a = v.IfJsonArray()) {
      entries(*a);
    } else if (const json::Object* o = v.IfRecord()) {
      fields(*o);
    } else if (const Object* tagged = v.IfObject()) {
      any(tagged->Value);
    }
  }
};

bool skipped(const std::shared_ptr<json::Object>& vars, const std::vector<Directive>& ds) {
  for (const auto& d : ds) {
    const bool skip = d.Name == "skip";
    if (!skip && d.Name != "include") continue;
    bool cond = false;
    for (const auto& a : d.Args) {
      if (a.Name != "if") continue;
      // Only a boolean counts: the value is read where it is, never copied
      // (a variable may hold megabytes of text, read once a selection).
      if (a.Value.Kind == ValueKind::Boolean) {
        cond = a.Value.Bool;
      } else if (a.Value.Kind == ValueKind::Variable && vars) {
        const json::Value* e = vars->if_contains(a.Value.Str);
        cond = e && e->is_bool() && e->get_bool();
      } else {
        cond = false;
      }
    }
    if (skip == cond) return true;
  }
  return false;
}

// ---- canonical texts ------------------------------------------------------------------

void argsText(const std::vector<Arg>& args, std::string& out) {
  out += '(';
  for (const auto& a : args) {
    out += a.Name;
    out += ':';
    internal::ValueText(a.Value, false, out);
    out += ',';
  }
  out += ')';
}

void directivesText(const std::vector<Directive>& ds, std::string& out) {
  for (const auto& d : ds) {
    out += '@';
    out += d.Name;
    argsText(d.Args, out);
  }
}

// Numbers for selection lists and field occurrences that read the same:
// two with the same number select the same fields with the same arguments,
// directives and sub-selections, whatever their places in the document.
class Signatures {
 public:
  int OfList(const SelList& sel) {
    if (auto it = lists_.find(&sel); it != lists_.end()) return it->second;
    std::string text;
    for (const auto& s : sel) {
      if (s.Field) {
        text += 'F';
        text += s.Field->Alias;
        text += ':';
        text += s.Field->Name;
        argsText(s.Field->Args, text);
        text += '#';
        text += std::to_string(OfList(s.Field->Sel));
      } else if (s.Inline) {
        text += "I";
        text += s.Inline->On;
        text += '#';
        text += std::to_string(OfList(s.Inline->Sel));
      } else {
        text += 'S';
        text += s.Spread;
      }
      directivesText(s.Directives, text);
      text += ';';
    }
    const int id = intern(std::move(text));
    lists_.emplace(&sel, id);
    return id;
  }

  // A field and the sub-selections of every occurrence of its response key.
  int OfField(const Field& f, const std::vector<const SelList*>& sub) {
    std::string text = f.Name;
    text += '@';
    text += std::to_string(argsOf(f));
    for (const SelList* s : sub) {
      text += '#';
      text += std::to_string(OfList(*s));
    }
    return intern(std::move(text));
  }

 private:
  int intern(std::string text) {
    auto [it, fresh] = ids_.try_emplace(std::move(text), static_cast<int>(ids_.size()));
    return it->second;
  }

  // A field's arguments, read once however many groups it heads (their
  // text may be as long as the document).
  int argsOf(const Field& f) {
    if (auto it = args_.find(&f); it != args_.end()) return it->second;
    std::string text = "A";
    argsText(f.Args, text);
    const int id = intern(std::move(text));
    args_.emplace(&f, id);
    return id;
  }

  std::unordered_map<const SelList*, int> lists_;
  std::unordered_map<const Field*, int> args_;
  std::unordered_map<std::string, int> ids_;
};

// A copy of a JSON value in the given storage, counting its values.
json::Value countedCopy(const json::Value& v, const boost::json::storage_ptr& sp, int64_t& count) {
  count += json::CountValues(v);
  return json::Copy(v, sp);
}

// ---- execution --------------------------------------------------------------------

// The fields of one response key: the first decides the field, its
// arguments and its place; every occurrence adds its sub-selection
// (validation made sure they agree).
struct Group {
  const Field* field;
  std::vector<const SelList*> sub;
  // What a read field with a resolver reads (-1: none): the same number on
  // the same parent gives the same answer.
  int signature = -1;
  // Another group of the same selection reads the same: their answers are
  // made once.
  bool repeated = false;
};

// One step down the path of the answer, taken back however the step ends.
class PathStep {
 public:
  PathStep(json::Array& path, json::Value key) : path_(path) { path_.push_back(std::move(key)); }
  ~PathStep() { path_.pop_back(); }
  PathStep(const PathStep&) = delete;
  PathStep& operator=(const PathStep&) = delete;

 private:
  json::Array& path_;
};

struct Executor {
  Executor(Request& r, const Schema& s) : req(r), schema(s) {}

  Request& req;
  const Schema& schema;
  // Where the answer's values are made.
  boost::json::storage_ptr sp;
  // Whether a field may be answered again from an identical one: in a query
  // nothing changes the data while it runs, so a read field with the same
  // arguments and selections on the same parent gives the same answer.
  bool reuse = false;
  bool mutationOp = false;
  // The fields collected for a type and a set of selection lists: every item
  // of a list has the same ones, so they are collected once. Directives
  // depend only on the variables, which do not change during a run.
  std::map<std::pair<const Type*, std::vector<const SelList*>>, std::vector<Group>> collected;
  Signatures signatures;

  // What a field answered, kept for the identical fields after it: its
  // value, the errors it raised at itself, and the parent it was read on,
  // kept alive so that its address names no other value. (An answer with
  // errors further down is not kept: they name places in its own
  // sub-selection.)
  struct Kept {
    json::Value value;
    std::vector<ErrorPtr> errors;
    Any parent;
    size_t bytes;  // what the value added to the answer
  };
  struct KeptKey {
    const Type* type;
    int signature;
    const void* parent;
    bool operator==(const KeptKey&) const = default;
  };
  struct KeptHash {
    size_t operator()(const KeptKey& k) const {
      size_t h = std::hash<const void*>()(k.type);
      h = h * 31 + std::hash<int>()(k.signature);
      return h * 31 + std::hash<const void*>()(k.parent);
    }
  };
  std::unordered_map<KeptKey, Kept, KeptHash> kept;
  // Fields answered once on a parent and not kept. One asked again on the
  // same value is kept then and copied after that, so a query that reaches
  // a value by many paths (a chain of lists through their rows' parents)
  // answers each of its fields at most twice, and one that never asks again
  // copies nothing. An address may name another value later: that value's
  // field is only kept sooner. Forgotten past kMaxSightings entries.
  std::unordered_set<KeptKey, KeptHash> seen;
  static constexpr size_t kMaxSightings = size_t{1} << 16;

  // Whether the field was answered on this parent before (and not kept).
  bool seenBefore(const KeptKey& key) {
    if (seen.size() >= kMaxSightings) seen.clear();
    return !seen.insert(key).second;
  }

  // The budget.
  int64_t meter = 0;
  int64_t made = 0;
  // What the answer's data holds so far (kMaxAnswerBytes), and the units
  // charged for it.
  size_t answerBytes = 0;
  int64_t answerUnits = 0;
  bool stopped = false;
  // The host's answer room (bytes of text), and whether the data passed it.
  // An entry counts kEntryWeight where it writes one byte at least, and a
  // text what it writes, so a count (answerBytes) past kEntryWeight times
  // the room is data longer than the room; so are leaf texts (`texts`, as
  // long as they are, never longer than they are written) longer than it.
  size_t room = SIZE_MAX;
  size_t countRoom = SIZE_MAX;
  size_t texts = 0;
  bool outgrown = false;
  void outgrow() {
    outgrown = true;
    stopped = true;
  }
  // A mutation that ran is answered whole: the budget stops the next one,
  // never the payload of one whose change is made.
  bool answeringMutation = false;
  size_t errorBytes = 0;
  std::vector<std::string> failures;

  int64_t readMeter() const { return schema.Meter ? schema.Meter(req) : 0; }

  // Ends the execution at a field: it answers null with the resource-limits
  // error, and every field after it answers null.
  void stopAt(const json::Array& path, Pos pos) {
    stopped = true;
    auto e = Located(CodeResourceLimits, path, pos);
    e->Message = std::string(kResourceLimitsMessage);
    req.Errors.push_back(std::move(e));
  }

  // Charges work; false (and the execution stopped at the field) once the
  // budget is spent.
  bool charge(int64_t units, const json::Array& path, Pos pos) {
    const int64_t m = readMeter();
    const int64_t v = ValuesMade();
    const auto a = static_cast<int64_t>(answerBytes / static_cast<size_t>(kAnswerBytesPerUnit));
    req.Charge(m - meter);
    req.Charge((v - made) * kValueCost);
    req.Charge(a - answerUnits);
    req.Charge(units);
    meter = m;
    made = v;
    answerUnits = a;
    if (req.Spent <= schema.WorkBudget || answeringMutation) return true;
    stopAt(path, pos);
    return false;
  }

  // Charges what was counted since the last charge, without stopping: the
  // work the execution did, as its answer reports it.
  void settle() {
    const bool was = answeringMutation;
    answeringMutation = true;
    charge(0, {}, Pos{});
    answeringMutation = was;
  }

  // Large arguments cost bytesPerUnit bytes a unit; the weighing stops
  // where the budget would be spent, so it costs no more than that.
  bool chargeArguments(const Args& args, int64_t bytesPerUnit, const json::Array& path, Pos pos) {
    if (args.Values.empty()) return true;
    const int64_t left = std::max<int64_t>(0, schema.WorkBudget - req.Spent);
    Weigher w{static_cast<size_t>(std::min<int64_t>(left, int64_t{1} << 40)) * static_cast<size_t>(bytesPerUnit)};
    for (const auto& [name, v] : args.Values) {
      w.any(v);
      if (w.full()) break;
    }
    const auto units = static_cast<int64_t>(w.total / static_cast<size_t>(bytesPerUnit));
    return units == 0 || charge(units, path, pos);
  }

  // Counts what the answer's data gains, and charges it with `units` more;
  // false, with the execution stopped, once the data passes
  // kMaxAnswerBytes or the budget is spent. Charged before the bytes are
  // copied.
  bool grow(size_t bytes, const json::Array& path, Pos pos, int64_t units = 0) {
    answerBytes += bytes;
    if (answerBytes > countRoom) {
      // Of no use to the host: nothing more of it is made.
      outgrow();
      return false;
    }
    if (answerBytes <= kMaxAnswerBytes) return charge(units, path, pos);
    if (!stopped) stopAt(path, pos);
    return false;
  }
  // What a leaf adds to the answer, weighed no further than the bound.
  template <class V>
  bool growBy(const V& v, const json::Array& path, Pos pos) {
    if (room != SIZE_MAX) {
      // A text past the room is not weighed: the answer is of no use.
      size_t raw = 0;
      if constexpr (std::is_same_v<V, Any>) {
        if (const std::string* t = v.IfString()) raw = t->size();
      } else if (const auto* t = v.if_string()) {
        raw = t->size();
      }
      texts += raw;
      if (texts > room) {
        outgrow();
        return false;
      }
    }
    Weigher w{kMaxAnswerBytes - std::min(answerBytes, kMaxAnswerBytes), true};
    if constexpr (std::is_same_v<V, Any>) {
      w.any(v);
    } else {
      w.inJson(v);
    }
    return grow(w.total, path, pos);
  }

  // Adds an error of the field at the path, unless the error list is full:
  // then the execution stops there.
  void addError(ErrorPtr e, const json::Array& path, Pos pos) {
    const size_t w = internal::ErrorWeight(*e);
    if (errorBytes + w > kMaxErrorBytes) {
      if (!stopped) stopAt(path, pos);
      return;
    }
    errorBytes += w;
    req.Errors.push_back(std::move(e));
  }

  // Scalars, enums and undeclared types: values pass through unchanged.
  bool isLeaf(std::string_view typeName) const {
    const Type* t = schema.Lookup(typeName);
    return !t || t->Kind == "SCALAR" || t->Kind == "ENUM";
  }

  bool applies(const Type& type, const std::string& cond) const {
    if (cond.empty() || cond == type.Name) return true;
    if (std::find(type.Interfaces.begin(), type.Interfaces.end(), cond) != type.Interfaces.end()) return true;
    const Type* u = schema.Lookup(cond);
    return u && u->Kind == "UNION" && std::find(u->Possible.begin(), u->Possible.end(), type.Name) != u->Possible.end();
  }

  void collectFields(const Type& type, const SelList& sel, std::vector<Group>& groups,
                     std::unordered_map<std::string_view, size_t>& byKey) {
    for (const auto& s : sel) {
      if (skipped(req.Vars, s.Directives)) continue;
      if (s.Field) {
        const Field& f = *s.Field;
        auto [it, fresh] = byKey.emplace(f.Key(), groups.size());
        if (fresh) groups.push_back(Group{&f, {}});
        if (!f.Sel.empty()) groups[it->second].sub.push_back(&f.Sel);
      } else if (s.Inline) {
        if (applies(type, s.Inline->On)) collectFields(type, s.Inline->Sel, groups, byKey);
      } else if (auto it = req.Doc->Fragments.find(s.Spread); it != req.Doc->Fragments.end()) {
        if (applies(type, it->second->On)) collectFields(type, it->second->Sel, groups, byKey);
      }
    }
  }

  const FieldDef* fieldDef(const Type& type, const Field& f) const {
    auto it = type.Fields.find(f.Name);
    return it == type.Fields.end() ? nullptr : it->second.get();
  }

  std::vector<Group>& groupsOf(const Type& type, const std::vector<const SelList*>& sels) {
    auto [it, fresh] = collected.try_emplace({&type, sels});
    std::vector<Group>& groups = it->second;
    if (!fresh) return groups;
    std::unordered_map<std::string_view, size_t> byKey;
    for (const SelList* sel : sels) collectFields(type, *sel, groups, byKey);
    if (!reuse) return groups;
    // Only read fields with resolvers are worth answering once.
    std::unordered_map<int, size_t> count;
    for (auto& g : groups) {
      const FieldDef* def = fieldDef(type, *g.field);
      if (!def || !def->Resolve) continue;
      g.signature = signatures.OfField(*g.field, g.sub);
      ++count[g.signature];
    }
    for (auto& g : groups) g.repeated = g.signature >= 0 && count[g.signature] > 1;
    return groups;
  }

  json::Object collect(const Type& type, const Any& parent, const std::vector<const SelList*>& sels,
                       json::Array& path) {
    std::vector<Group>& groups = groupsOf(type, sels);
    json::Object out(sp);
    out.reserve(groups.size());
    for (const auto& g : groups) {
      const std::string& key = g.field->Key();
      PathStep step(path, json::Value(key));
      out.emplace(key, field(type, parent, g, path));
    }
    return out;
  }

  json::Value field(const Type& type, const Any& parent, const Group& g, json::Array& path) {
    if (stopped) return nullptr;
    const Field& f = *g.field;
    if (!grow(kEntryWeight + f.Key().size(), path, f.Pos, 1)) return nullptr;
    try {
      if (f.Name == "__typename") {
        if (!grow(type.Name.size(), path, f.Pos)) return nullptr;
        return json::Value(type.Name, sp);
      }
      if (f.Name == "__type" && type.Name == schema.Query) {
        // Its arguments are copied like any resolver's, and charged alike.
        const Args args = evalArgs(req.Vars, f.Args);
        if (!chargeArguments(args, kArgumentBytesPerUnit, path, f.Pos)) return nullptr;
        const Any* name = args.Get("name");
        const std::string* text = name ? name->IfString() : nullptr;
        const Type* t = text ? schema.Lookup(*text) : schema.Lookup(args.String("name"));
        if (!t) return nullptr;
        return complete("__Type", false, Map{{"name", t->Name}, {"kind", t->Kind}}, g, path);
      }
      const FieldDef* def = fieldDef(type, f);
      if (!def) return nullptr;
      if (!def->Resolve) {
        // A leaf read straight from a record is copied as it is stored, the
        // way completion would copy it, without an intermediate value.
        const json::Object* rec = parent.IfRecord();
        if (rec && !def->List && isLeaf(def->Returns)) {
          const json::Value* v = rec->if_contains(f.Name);
          if (!v) return nullptr;
          if (!growBy(*v, path, f.Pos)) return nullptr;
          return ToJson(*v, sp);
        }
        return complete(def->Returns, def->List, parent.Member(f.Name), g, path);
      }
      const bool mutation = mutationOp && type.Name == schema.Mutation;
      if (!charge(mutation ? kMutationCost : kResolverCost, path, f.Pos)) return nullptr;
      if (mutation) {
        // What it stores is charged before it runs.
        const Args args = evalArgs(req.Vars, f.Args);
        if (!chargeArguments(args, kStoredBytesPerUnit, path, f.Pos)) return nullptr;
        answeringMutation = true;
        req.Bounded = false;
        struct Done {
          Executor& ex;
          ~Done() {
            ex.answeringMutation = false;
            ex.req.Bounded = true;
          }
        } done{*this};
        if (schema.AroundMutation)
          return schema.AroundMutation(req, [&] { return resolve(*def, parent, g, path, args); });
        return resolve(*def, parent, g, path, args);
      }
      // A parent with no identity of its own (a scalar) can only be told
      // apart from another at the root, where there is one.
      const void* identity = g.signature >= 0 ? parent.Identity() : nullptr;
      if (g.signature >= 0 && (identity || (g.repeated && path.size() == 1))) {
        const KeptKey key{&type, g.signature, identity};
        if (auto it = kept.find(key); it != kept.end()) return again(it->second, path, f.Pos);
        if (!g.repeated && !seenBefore(key)) return resolveRead(*def, parent, g, path);
        const size_t errorsBefore = req.Errors.size();
        const size_t failuresBefore = failures.size();
        const size_t bytesBefore = answerBytes;
        json::Value v = resolveRead(*def, parent, g, path);
        bool keep = !stopped && failures.size() == failuresBefore;
        for (size_t i = errorsBefore; keep && i < req.Errors.size(); ++i) {
          const Error& e = *req.Errors[i];
          keep = e.Path && e.Path->size() == path.size() && e.Locations.size() == 1 && e.Locations[0] == f.Pos;
        }
        if (keep) {
          Kept k{v, {}, parent, answerBytes - bytesBefore};
          k.errors.assign(req.Errors.begin() + static_cast<std::ptrdiff_t>(errorsBefore), req.Errors.end());
          kept.emplace(key, std::move(k));
        }
        return v;
      }
      return resolveRead(*def, parent, g, path);
    } catch (const std::exception& e) {
      return failed(e.what(), path, f.Pos);
    } catch (...) {
      return failed("resolver failed", path, f.Pos);
    }
  }

  // A field answered again from an identical earlier one: a copy of its
  // value, and its errors at this field.
  json::Value again(const Kept& k, json::Array& path, Pos pos) {
    if (!grow(k.bytes, path, pos)) return nullptr;
    int64_t count = 0;
    json::Value v = countedCopy(k.value, sp, count);
    if (!charge(count, path, pos)) return nullptr;
    for (const ErrorPtr& e : k.errors) {
      auto copy = std::make_shared<Error>(*e);
      copy->Path = path;
      copy->Locations = {pos};
      // Each copy is made and written: its path's entries and its text.
      const auto units = static_cast<int64_t>(path.size() + 1) * kValueCost +
                         static_cast<int64_t>(internal::ErrorWeight(*copy) / static_cast<size_t>(kAnswerBytesPerUnit));
      if (!charge(units, path, pos)) return nullptr;
      addError(std::move(copy), path, pos);
      if (stopped) return nullptr;
    }
    return v;
  }

  // An exception thrown while a field was answered: a fault of the host. The
  // field answers null with a resolver error saying "internal error" (what
  // the exception said is for the host's log, not for the client), and the
  // host hears of it.
  json::Value failed(std::string what, const json::Array& path, Pos pos) {
    failures.push_back(std::move(what));
    auto e = Fail("internal error");
    e->Path = path;
    e->Locations.push_back(pos);
    addError(std::move(e), path, pos);
    return nullptr;
  }

  json::Value resolveRead(const FieldDef& def, const Any& parent, const Group& g, json::Array& path) {
    const Args args = evalArgs(req.Vars, g.field->Args);
    if (!chargeArguments(args, kArgumentBytesPerUnit, path, g.field->Pos)) return nullptr;
    return resolve(def, parent, g, path, args);
  }

  json::Value resolve(const FieldDef& def, const Any& parent, const Group& g, json::Array& path, const Args& args) {
    const Field& f = *g.field;
    Result r = def.Resolve(req, parent, args);
    if (r.Err) {
      // A copy: the resolver may hand out an error it keeps or shares.
      auto e = std::make_shared<Error>(*r.Err);
      e->Path = path;
      if (e->Locations.empty()) e->Locations.push_back(f.Pos);
      addError(std::move(e), path, f.Pos);
      return nullptr;
    }
    // The resolver's own work counts before its value is completed.
    if (!charge(0, path, f.Pos)) return nullptr;
    return complete(def.Returns, def.List, r.Value, g, path);
  }

  json::Value complete(std::string_view typeName, bool list, const Any& value, const Group& g, json::Array& path) {
    if (list) {
      if (value.IsNull()) return nullptr;
      json::Array out(sp);
      if (value.IsList()) {
        const size_t n = value.ListSize();
        out.reserve(n);
        for (size_t i = 0; i < n; ++i) {
          PathStep step(path, json::Value(static_cast<int64_t>(i)));
          if (stopped || !grow(kEntryWeight, path, g.field->Pos, 1)) {
            out.push_back(nullptr);
            continue;
          }
          out.push_back(complete(typeName, false, value.Item(i), g, path));
        }
      } else {
        PathStep step(path, json::Value(0));
        out.push_back(complete(typeName, false, value, g, path));
      }
      return out;
    }
    if (value.IsNull()) return nullptr;
    const Type* type = schema.Lookup(typeName);
    if (type && type->Kind != "SCALAR" && type->Kind != "ENUM") {
      const Any* inner = &value;
      if (const Object* tagged = value.IfObject()) {
        if (const Type* t = schema.Lookup(tagged->Type)) type = t;
        inner = &tagged->Value;
      }
      if (type->Kind != "OBJECT") return nullptr;
      return collect(*type, *inner, g.sub, path);
    }
    if (!growBy(value, path, g.field->Pos)) return nullptr;
    return ToJson(value, sp);
  }

  void expand(const SelList& sel, std::vector<ExpandedField>& out) {
    for (const auto& s : sel) {
      if (skipped(req.Vars, s.Directives)) continue;
      if (s.Field) {
        out.push_back(ExpandedField{s.Field.get(), {}});
        expand(s.Field->Sel, out.back().Sel);
      } else if (s.Inline) {
        expand(s.Inline->Sel, out);
      } else if (auto it = req.Doc->Fragments.find(s.Spread); it != req.Doc->Fragments.end()) {
        expand(it->second->Sel, out);
      }
    }
  }
};

}  // namespace

void Request::Charge(int64_t units) {
  if (units > 0) Spent = Spent > INT64_MAX - units ? INT64_MAX : Spent + units;
}

bool Request::Scan(size_t bytes) {
  constexpr auto perUnit = static_cast<uint64_t>(kScannedBytesPerUnit);
  const uint64_t before = scanned_ / perUnit;
  scanned_ = scanned_ > UINT64_MAX - bytes ? UINT64_MAX : scanned_ + bytes;
  Charge(static_cast<int64_t>(scanned_ / perUnit - before));
  return !Bounded || !schema || Spent <= schema->WorkBudget;
}

Args FieldArgs(const Request& req, const Field& f) { return evalArgs(req.Vars, f.Args); }

Args FieldNumbers(const Request& req, const Field& f, std::initializer_list<std::string_view> names) {
  Args out;
  for (const auto& a : f.Args) {
    if (std::find(names.begin(), names.end(), a.Name) == names.end()) continue;
    bool number = a.Value.Kind == ValueKind::Int || a.Value.Kind == ValueKind::Float;
    if (a.Value.Kind == ValueKind::Variable && req.Vars) {
      const json::Value* e = req.Vars->if_contains(a.Value.Str);
      number = e && e->is_number();
    }
    Any v = number ? literal(req.Vars, a.Value) : Any();
    if (v.IfInt() || v.IfFloat()) {
      out.Values.insert_or_assign(a.Name, std::move(v));
    } else {
      out.Values.erase(a.Name);
    }
  }
  return out;
}

Response Schema::respond(std::vector<ErrorPtr> errors) const {
  Response r;
  r.Errors = std::move(errors);
  r.dialect = Dialect;
  return r;
}

Schema::Plan Schema::plan(const Document& doc, std::string_view operationName,
                          std::shared_ptr<json::Object> variables, json::Scale* scale) const {
  Plan p;
  // Without a name, a request runs the document's only operation; with one,
  // the operation of that name.
  const size_t count = std::max(doc.OperationCount, doc.Operations.size());
  for (const auto& o : doc.Operations) {
    if (operationName.empty() ? count == 1 : o->Name == operationName) {
      p.op = o.get();
      break;
    }
  }
  if (!p.op) {
    if (!operationName.empty()) {
      auto e = NewError(CodeUnknownOperation);
      e->Operation = Shown(operationName);
      p.refusal.push_back(e);
    } else {
      p.refusal.push_back(NewError(count > 1 ? CodeOperationNameRequired : CodeNoOperation));
    }
    return p;
  }
  // Names that clash make the whole document invalid, whichever of its
  // operations was asked for: those of operations, then those of fragments.
  // A document is first refused for an operation it lacks (one named that
  // is not there, or none named where it has several), as the service
  // refuses it: its name clashes are looked at only once one was chosen.
  if (!doc.Clashes.empty() || !doc.FragmentClashes.empty()) {
    internal::ValidationErrors errs(scale);
    for (const NameClash& c : doc.Clashes) {
      auto e = NewError(c.Name.empty() ? CodeAnonymousOperation : CodeDuplicateOperationName);
      e->Operation = c.Name;
      e->Path = json::Array();
      e->Locations = c.At;
      errs.Add(std::move(e));
    }
    for (const NameClash& c : doc.FragmentClashes) {
      auto e = NewError(CodeDuplicateFragmentName);
      e->FragmentName = c.Name;
      e->Path = json::Array();
      e->Locations = c.At;
      errs.Add(std::move(e));
    }
    p.overweight = errs.Overweight();
    p.refusal = errs.Take();
    return p;
  }
  if (!variables) variables = json::MakeShared(json::Object());
  for (const auto& vd : p.op->Vars) {
    if (vd.HasDefault && !variables->contains(vd.Name)) {
      variables->insert_or_assign(vd.Name, ToJson(literal(nullptr, vd.Default)));
    }
  }
  p.vars = std::move(variables);
  if (auto errs = Validate(doc, *p.op, scale, &p.overweight); !errs.empty() || p.overweight) {
    p.refusal = std::move(errs);
    return p;
  }
  if (Check) {
    Request req;
    req.Doc = &doc;
    req.Op = p.op;
    req.Vars = p.vars;
    req.schema = this;
    Executor ex{req, *this};
    std::vector<ExpandedField> expanded;
    ex.expand(p.op->Sel, expanded);
    ErrorPtr e;
    // A check that throws (out of memory, say) is a fault of the host: it
    // reaches the host's caller, never the client as a message.
    e = Check(req, expanded);
    if (e) p.refusal.push_back(std::move(e));
  }
  return p;
}

Response Schema::run(const Document& doc, const Operation& op, std::shared_ptr<json::Object> vars,
                     std::any context) const {
  Request req;
  req.Ctx = std::move(context);
  req.Doc = &doc;
  req.Op = &op;
  req.Vars = std::move(vars);
  req.schema = this;
  const bool mutation = op.Kind == "mutation";
  const Type* root = Lookup(mutation ? Mutation : Query);

  Executor ex{req, *this};
  ex.mutationOp = mutation;
  ex.reuse = !mutation;
  ex.meter = ex.readMeter();
  ex.made = ValuesMade();
  if (AnswerStorage && !mutation) ex.sp = AnswerStorage();
  if (AnswerRoom && !mutation) {
    const size_t bytes = AnswerRoom();
    if (bytes != SIZE_MAX) {
      ex.room = bytes;
      ex.countRoom = bytes > SIZE_MAX / kEntryWeight ? SIZE_MAX : bytes * kEntryWeight;
    }
  }
  json::Array execPath;
  Response r;
  r.Data = ex.collect(*root, Any(), {&op.Sel}, execPath);
  r.Outgrown = ex.outgrown;
  ex.settle();
  r.Errors = std::move(req.Errors);
  r.Failures = std::move(ex.failures);
  r.Spent = req.Spent;
  r.dialect = Dialect;
  return r;
}

Response Schema::Execute(const Document& doc, std::string_view operationName, std::shared_ptr<json::Object> variables,
                         std::any context) const {
  Plan p = plan(doc, operationName, std::move(variables));
  if (!p.refusal.empty()) return respond(std::move(p.refusal));
  return run(doc, *p.op, std::move(p.vars), std::move(context));
}

}  // namespace gqlwire
