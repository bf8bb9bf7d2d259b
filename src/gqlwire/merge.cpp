// Fields merged under one response key: which may be, and the error for
// those that may not. Also the small helpers the engine's sources share.
//
// The rule is the one the service's engine applies pair by pair: two fields
// under one key that can both apply to one object (on one type, or where an
// interface or a union lets both apply) must be the same field with the
// same arguments and answer values of the same shape, and their selections
// merged must merge. Two fields selected on two different object types can
// never both apply, so they may differ in name, arguments and type, and so
// may everything under them (graphql-js asks the same shape of them too;
// the service does not, and the official command-line client relies on
// that: `state` on Issue and on PullRequest under one key).
//
// It is checked key by key: every field under a key is compared with one
// representative it can meet, and the selections of the fields that can
// meet are merged into one set that is checked once. That finds the same
// conflicts without comparing every pair, so a document that repeats one
// key thousands of times costs what its fields cost.
#include "gqlwire/internal.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace gqlwire::internal {

void ValueText(const Value& v, bool sortedObjects, std::string& out) {
  switch (v.Kind) {
    case ValueKind::Null: out += "null"; return;
    case ValueKind::Variable: out += '$'; out += v.Str; return;
    case ValueKind::Int: out += 'i'; out += v.Str; return;
    case ValueKind::Float: out += 'f'; out += v.Str; return;
    case ValueKind::String: out += json::StringLiteral(v.Str); return;
    case ValueKind::Boolean: out += v.Bool ? "true" : "false"; return;
    case ValueKind::Enum: out += 'e'; out += v.Str; return;
    case ValueKind::List:
      out += '[';
      for (const auto& e : v.List) {
        ValueText(e, sortedObjects, out);
        out += ',';
      }
      out += ']';
      return;
    case ValueKind::Object: {
      std::vector<const Arg*> entries;
      entries.reserve(v.Obj.size());
      for (const auto& a : v.Obj) entries.push_back(&a);
      if (sortedObjects) {
        std::stable_sort(entries.begin(), entries.end(), [](const Arg* a, const Arg* b) { return a->Name < b->Name; });
      }
      out += '{';
      for (const Arg* a : entries) {
        out += a->Name;
        out += ':';
        ValueText(a->Value, sortedObjects, out);
        out += ',';
      }
      out += '}';
      return;
    }
  }
}

size_t ErrorWeight(const Error& e) {
  constexpr size_t kFrame = 64;
  size_t n = kFrame + e.Text().size();
  if (e.Path) {
    for (const auto& p : *e.Path) {
      if (const auto* s = p.if_string()) n += s->size() + 3;
      else n += 8;
    }
  }
  return n;
}

size_t ErrorHeld(const Error& e) { return sizeof(Error) + 64 + ErrorWeight(e); }

void ValidationErrors::Add(ErrorPtr e) {
  if (Full()) return;
  if (scale_) {
    held_ += ErrorHeld(*e);
    // The scale is asked as the list grows by a few pages, not at each error.
    constexpr size_t kStep = 64 << 10;
    if (held_ >= told_ + kStep || told_ == 0) {
      told_ = held_;
      if (!scale_->Hold(held_)) {
        overweight_ = true;
        errors_.clear();
        return;
      }
    }
  }
  const size_t w = ErrorWeight(*e);
  if (bytes_ + w > kMaxErrorBytes) {
    full_ = true;
    auto stop = NewError(CodeTooManyErrors);
    stop->Message = std::string(kTooManyErrorsMessage);
    errors_.push_back(std::move(stop));
    return;
  }
  bytes_ += w;
  errors_.push_back(std::move(e));
}

ErrorPtr Located(std::string_view code, json::Array path, Pos pos) {
  auto e = NewError(code);
  e->Path = std::move(path);
  e->Locations.push_back(pos);
  return e;
}

namespace {

using SelList = std::vector<Selection>;

// A check that could be made to compare far more than the document holds
// (abstract and object types mixed under one key at every level) stops here
// and refuses the document as too large.
constexpr int64_t kMaxSteps = 2'000'000;

// A field as selected somewhere: the type it is selected on, and the field
// whose sub-selection holds it (null at the top).
struct Occurrence {
  const Type* parent;
  const Field* field;
  const Field* outer;
};

// The shape of a field's value: its type's name, whether it is a list,
// whether it is a leaf. Two shapes conflict when one is a list and the
// other not, or when either is a leaf of another type. (The schema model
// declares no non-null types.)
struct Shape {
  std::string name;
  bool list = false;
  bool leaf = false;
  bool known = false;

  std::string Text() const { return list ? "[" + name + "]" : name; }
  bool ConflictsWith(const Shape& o) const {
    if (!known || !o.known) return false;
    if (list != o.list) return true;
    return (leaf || o.leaf) && name != o.name;
  }
};

// Why two fields under one key cannot merge, and the fields on each side
// (the two fields, then those of the conflict inside them).
struct Conflict {
  std::string key;
  std::string kind;                     // "field", "argument" or "return_type"
  std::vector<std::string> sides;       // what differs, on each side
  std::string reason;                   // when the fields themselves differ
  std::shared_ptr<const Conflict> sub;  // when their sub-selections do
  std::vector<const Field*> fields1, fields2;
  const Field* outer1 = nullptr;  // the fields holding the two sides
  const Field* outer2 = nullptr;
};

// A value as written: a scalar as its JSON text, anything else in the
// document's own syntax.
void writtenText(const Value& v, std::string& out) {
  switch (v.Kind) {
    case ValueKind::Null: out += "null"; return;
    case ValueKind::Variable: out += '$'; out += v.Str; return;
    case ValueKind::Int:
    case ValueKind::Float:
    case ValueKind::Enum: out += v.Str; return;
    case ValueKind::String: out += json::StringLiteral(v.Str); return;
    case ValueKind::Boolean: out += v.Bool ? "true" : "false"; return;
    case ValueKind::List:
      out += '[';
      for (size_t i = 0; i < v.List.size(); ++i) {
        if (i) out += ", ";
        writtenText(v.List[i], out);
      }
      out += ']';
      return;
    case ValueKind::Object:
      out += '{';
      for (size_t i = 0; i < v.Obj.size(); ++i) {
        if (i) out += ", ";
        out += v.Obj[i].Name;
        out += ": ";
        writtenText(v.Obj[i].Value, out);
      }
      out += '}';
      return;
  }
}

// A field's arguments as a conflict names them: {name:"value",...}.
std::string argumentsText(const Field& f) {
  std::string out = "{";
  for (size_t i = 0; i < f.Args.size(); ++i) {
    if (i) out += ',';
    out += f.Args[i].Name;
    out += ':';
    std::string text;
    writtenText(f.Args[i].Value, text);
    out += json::StringLiteral(text);
  }
  out += '}';
  return out;
}

const Conflict& innermost(const Conflict& c) { return c.sub ? innermost(*c.sub) : c; }

std::string reasonText(const Conflict& c) {
  if (!c.sub) return c.reason;
  return "subfields \"" + Shown(c.sub->key) + "\" conflict because " + reasonText(*c.sub);
}

class Checker {
 public:
  Checker(const Schema& schema, const Document& doc, ValidationErrors& errors)
      : schema_(schema), doc_(doc), errors_(errors) {}

  void Run(const Operation& op, const Type& root) { merge({{&root, &op.Sel, nullptr}}); }

 private:
  struct Set {
    const Type* type;
    const SelList* sel;
    const Field* outer;
  };

  // The shape of a declared field; the introspection fields have none to
  // compare (as in graphql-js, which finds no definition for them there).
  Shape shapeOf(const Occurrence& o) const {
    Shape s;
    if (auto it = o.parent->Fields.find(o.field->Name); it != o.parent->Fields.end()) {
      const Type* t = schema_.Lookup(it->second->Returns);
      s = {it->second->Returns, it->second->List, !t || t->Kind == "SCALAR" || t->Kind == "ENUM", true};
    }
    return s;
  }

  const Type* returnType(const Occurrence& o) const {
    if (o.field->Name == "__type") return schema_.Lookup("__Type");
    auto it = o.parent->Fields.find(o.field->Name);
    return it == o.parent->Fields.end() ? nullptr : schema_.Lookup(it->second->Returns);
  }

  // A number per distinct set of arguments, worked out once per field: the
  // same fields are compared again at every level that merges them.
  int argsID(const Field& f) {
    if (auto it = argsIDs_.find(&f); it != argsIDs_.end()) return it->second;
    const int id = argsTexts_.try_emplace(argsKey(f), static_cast<int>(argsTexts_.size())).first->second;
    argsIDs_.emplace(&f, id);
    return id;
  }

  static std::string argsKey(const Field& f) {
    std::vector<const Arg*> args;
    for (const auto& a : f.Args) args.push_back(&a);
    std::stable_sort(args.begin(), args.end(), [](const Arg* a, const Arg* b) { return a->Name < b->Name; });
    std::string out;
    for (const Arg* a : args) {
      out += a->Name;
      out += ':';
      ValueText(a->Value, true, out);
      out += ',';
    }
    return out;
  }

  // The fields of selection lists, fragments and inline fragments in place,
  // each field node once.
  void gather(const Type* type, const SelList& sel, const Field* outer, std::vector<Occurrence>& out,
              std::unordered_set<const Field*>& seen) {
    for (const auto& s : sel) {
      if (++steps_ > kMaxSteps) return;
      if (s.Field) {
        if (seen.insert(s.Field.get()).second) out.push_back({type, s.Field.get(), outer});
      } else if (s.Inline) {
        const Type* t = s.Inline->On.empty() ? type : schema_.Lookup(s.Inline->On);
        if (t) gather(t, s.Inline->Sel, outer, out, seen);
      } else if (auto it = doc_.Fragments.find(s.Spread); it != doc_.Fragments.end()) {
        if (const Type* t = schema_.Lookup(it->second->On)) gather(t, it->second->Sel, outer, out, seen);
      }
    }
  }

  Conflict between(const std::string& key, const Occurrence& a, const Occurrence& b, std::string reason,
                   std::string kind = {}, std::vector<std::string> sides = {}) const {
    Conflict c;
    c.key = key;
    c.kind = std::move(kind);
    c.sides = std::move(sides);
    c.reason = std::move(reason);
    c.fields1 = {a.field};
    c.fields2 = {b.field};
    c.outer1 = a.outer;
    c.outer2 = b.outer;
    return c;
  }

  // A conflict between two fields of one selection is reported; one
  // between fields of two selections belongs to the fields holding them,
  // and goes back to the caller.
  void settle(Conflict c, std::vector<Conflict>& escaping) {
    if (c.outer1 != c.outer2) {
      escaping.push_back(std::move(c));
      return;
    }
    report(c);
  }

  void report(const Conflict& c) {
    // A selection merged into several sets shows its own conflict once.
    if (errors_.Full() || !reported_.insert({c.fields1.front(), c.fields2.front()}).second) return;
    auto e = NewError(CodeFieldConflict);
    e->FieldName = Shown(c.key);
    e->Message = "Fields \"" + e->FieldName + "\" conflict because " + reasonText(c) +
                 ". Use different aliases on the fields to fetch both if this was intentional.";
    const Conflict& in = innermost(c);
    e->ConflictKey = Shown(in.key);
    e->ConflictKind = in.kind;
    for (const std::string& side : in.sides) e->ConflictSides.push_back(Shown(side));
    e->Path = json::Array{};
    for (const Field* f : c.fields1) e->Locations.push_back(f->Pos);
    for (const Field* f : c.fields2) e->Locations.push_back(f->Pos);
    errors_.Add(std::move(e));
  }

  // The check runs with no recursion: selections nest as deep as a
  // document admits, and what each level of the check keeps (the fields it
  // gathered, the sets it merges next) is far more than a thread's stack
  // should hold that many times over. Each level of the walk is a frame of
  // an explicit stack: a merge of sets (what `merge` was), or a key whose
  // fields' selections are merged one set at a time (what `mergeKey` was).

  // Merging sets: their fields by key, each key checked in turn.
  struct MergeFrame {
    std::vector<std::string_view> keys;
    std::unordered_map<std::string_view, std::vector<Occurrence>> byKey;
    size_t next = 0;  // the key checked next
    // Conflicts between fields of different sets' outer fields, for the
    // key that asked for this merge.
    std::vector<Conflict> escaping;
  };
  // One key's fields: the merges of their selections still to run.
  struct KeyFrame {
    std::string key;
    const std::vector<Occurrence>* group = nullptr;
    std::vector<std::vector<Set>> checks;  // each: a merge of these sets
    size_t next = 0;  // the check run next
    std::optional<Conflict> found;  // the first conflict, if any
  };
  struct Frame {
    std::unique_ptr<MergeFrame> merge;  // one of the two
    std::unique_ptr<KeyFrame> key;
  };

  // Checks that the fields of the sets can merge; conflicts between fields
  // of one selection are reported on the way.
  void merge(const std::vector<Set>& root) {
    std::vector<Frame> stack;
    stack.push_back(Frame{openMerge(root), nullptr});
    while (!stack.empty()) {
      if (MergeFrame* m = stack.back().merge.get()) {
        if (m->next < m->keys.size() && !errors_.Full() && steps_ <= kMaxSteps) {
          const std::string_view k = m->keys[m->next];
          auto key = std::make_unique<KeyFrame>();
          if (std::optional<Conflict> c = openKey(std::string(k), m->byKey[k], *key)) {
            settle(std::move(*c), m->escaping);
            ++m->next;
            continue;
          }
          stack.push_back(Frame{nullptr, std::move(key)});
          continue;
        }
        // The merge is done: what escapes it goes to the key that asked.
        std::vector<Conflict> escaping = std::move(m->escaping);
        stack.pop_back();
        if (!stack.empty()) closeCheck(*stack.back().key, escaping);
        continue;
      }
      KeyFrame& k = *stack.back().key;
      while (k.next < k.checks.size() && k.checks[k.next].empty()) ++k.next;
      if (k.next < k.checks.size()) {
        stack.push_back(Frame{openMerge(k.checks[k.next]), nullptr});
        continue;
      }
      // The key is done: its conflict belongs to the merge it is part of.
      std::optional<Conflict> found = std::move(k.found);
      stack.pop_back();
      MergeFrame& m = *stack.back().merge;
      if (found) settle(std::move(*found), m.escaping);
      ++m.next;
    }
  }

  // A merge of sets, their fields gathered and grouped by key.
  std::unique_ptr<MergeFrame> openMerge(const std::vector<Set>& sets) {
    auto m = std::make_unique<MergeFrame>();
    std::vector<Occurrence> all;
    std::unordered_set<const Field*> seen;
    for (const Set& s : sets) gather(s.type, *s.sel, s.outer, all, seen);
    if (steps_ > kMaxSteps) return m;
    for (const Occurrence& o : all) {
      auto [it, fresh] = m->byKey.try_emplace(o.field->Key());
      if (fresh) m->keys.push_back(it->first);
      it->second.push_back(o);
    }
    return m;
  }

  // The fields of one key: the first conflict among the fields themselves,
  // or none and the merges of their selections still to run (in k).
  std::optional<Conflict> openKey(const std::string& key, const std::vector<Occurrence>& group, KeyFrame& k) {
    k.key = key;
    k.group = &group;
    // A field selected on an abstract type meets every other field; a field
    // selected on an object type meets those on the same type, and never
    // one on another object type.
    std::vector<const Occurrence*> abstract;
    std::vector<std::pair<const Type*, std::vector<const Occurrence*>>> objects;
    for (const Occurrence& o : group) {
      if (o.parent->Kind != "OBJECT") {
        abstract.push_back(&o);
        continue;
      }
      auto it = std::find_if(objects.begin(), objects.end(), [&](const auto& b) { return b.first == o.parent; });
      if (it == objects.end()) {
        objects.push_back({o.parent, {}});
        it = objects.end() - 1;
      }
      it->second.push_back(&o);
    }
    // Each field against one it meets: the first abstract one, else the
    // first on its own type. Meeting is the same field with the same
    // arguments and a value of the same shape, so comparing with one
    // representative is comparing every pair that meets.
    auto refOf = [&](const Occurrence& o) -> const Occurrence* {
      if (!abstract.empty()) return abstract.front();
      for (const auto& b : objects)
        if (b.first == o.parent) return b.second.front();
      return nullptr;
    };
    for (const Occurrence& o : group) {
      const Occurrence* ref = refOf(o);
      if (!ref || ref == &o) continue;
      if (ref->field->Name != o.field->Name) {
        return between(key, *ref, o,
                       "\"" + Shown(ref->field->Name) + "\" and \"" + Shown(o.field->Name) + "\" are different fields",
                       "field", {ref->field->Name, o.field->Name});
      }
      if (argsID(*ref->field) != argsID(*o.field)) {
        return between(key, *ref, o, "they have differing arguments", "argument",
                       {argumentsText(*ref->field), argumentsText(*o.field)});
      }
    }
    for (const Occurrence& o : group) {
      const Occurrence* ref = refOf(o);
      if (!ref || ref == &o) continue;
      const Shape a = shapeOf(*ref), b = shapeOf(o);
      if (a.ConflictsWith(b)) {
        return between(key, *ref, o, "they return conflicting types \"" + a.Text() + "\" and \"" + b.Text() + "\"",
                       "return_type", {"`" + a.Text() + "`", "`" + b.Text() + "`"});
      }
    }

    // The sub-selections of the fields that meet must merge: those on
    // abstract types with those of each object type in turn.
    auto subsOf = [&](const std::vector<const Occurrence*>& occurrences, std::vector<Set>& out) {
      for (const Occurrence* o : occurrences) {
        if (o->field->Sel.empty()) continue;
        if (const Type* t = returnType(*o)) out.push_back({t, &o->field->Sel, o->field});
      }
    };
    if (objects.empty()) {
      k.checks.emplace_back();
      subsOf(abstract, k.checks.back());
    }
    for (const auto& b : objects) {
      k.checks.emplace_back();
      subsOf(abstract, k.checks.back());
      subsOf(b.second, k.checks.back());
    }
    return std::nullopt;
  }

  // A merge of a key's selections has run: the first conflict it let
  // escape, between two different fields of this key, is the key's own
  // (when it has none yet).
  void closeCheck(KeyFrame& k, const std::vector<Conflict>& inner) {
    ++k.next;
    if (k.found || inner.empty()) return;
    const Conflict& c = inner.front();
    const Occurrence* a = nullptr;
    const Occurrence* b = nullptr;
    for (const Occurrence& o : *k.group) {
      if (o.field == c.outer1) a = &o;
      if (o.field == c.outer2) b = &o;
    }
    if (!a || !b) return;
    Conflict outer = between(k.key, *a, *b, "");
    outer.sub = std::make_shared<const Conflict>(c);
    outer.fields1.insert(outer.fields1.end(), c.fields1.begin(), c.fields1.end());
    outer.fields2.insert(outer.fields2.end(), c.fields2.begin(), c.fields2.end());
    k.found = std::move(outer);
  }

 public:
  bool TooLarge() const { return steps_ > kMaxSteps; }

 private:
  const Schema& schema_;
  const Document& doc_;
  ValidationErrors& errors_;
  int64_t steps_ = 0;
  std::set<std::pair<const Field*, const Field*>> reported_;
  std::unordered_map<const Field*, int> argsIDs_;
  std::unordered_map<std::string, int> argsTexts_;
};

}  // namespace

std::vector<ErrorPtr> FieldConflicts(const Schema& schema, const Document& doc, const Operation& op, const Type& root,
                                     ValidationErrors& errors) {
  Checker checker(schema, doc, errors);
  checker.Run(op, root);
  if (checker.TooLarge()) {
    auto e = NewError(CodeTooLarge);
    e->Message = std::string(kTooLargeMessage);
    return {e};
  }
  return errors.Take();
}

}  // namespace gqlwire::internal
