// Choosing, checking, validating and executing one operation of a document.
#include "gqlwire/gqlwire.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <unordered_map>

namespace gqlwire {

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

bool skipped(const std::shared_ptr<json::Object>& vars, const std::vector<Directive>& ds) {
  for (const auto& d : ds) {
    const bool skip = d.Name == "skip";
    if (!skip && d.Name != "include") continue;
    bool cond = false;
    for (const auto& a : d.Args) {
      if (a.Name != "if") continue;
      const Any v = literal(vars, a.Value);
      cond = v.IfBool() ? *v.IfBool() : false;
    }
    if (skip == cond) return true;
  }
  return false;
}

ErrorPtr located(std::string_view code, json::Array path, Pos pos) {
  auto e = NewError(code);
  e->Path = std::move(path);
  e->Locations.push_back(pos);
  return e;
}

// ---- fragment cycles ----------------------------------------------------------------

// The fragments each fragment spreads, among those defined, in document order.
void spreadsOf(const SelList& sel, const std::unordered_map<std::string_view, size_t>& index,
               std::vector<size_t>& out) {
  for (const auto& s : sel) {
    if (s.Field) {
      spreadsOf(s.Field->Sel, index, out);
    } else if (s.Inline) {
      spreadsOf(s.Inline->Sel, index, out);
    } else if (auto it = index.find(s.Spread); it != index.end()) {
      out.push_back(it->second);
    }
  }
}

// One error for every fragment that reaches a spread of itself, in the order
// of the definitions. Those are the fragments of a strongly connected
// component of the spread graph that has an edge inside it; one iterative
// pass of Tarjan's algorithm finds them all.
std::vector<ErrorPtr> fragmentCycles(const Document& doc) {
  std::vector<const Fragment*> frags;
  frags.reserve(doc.Fragments.size());
  for (const auto& [name, f] : doc.Fragments) frags.push_back(f.get());
  std::stable_sort(frags.begin(), frags.end(), [](const Fragment* a, const Fragment* b) {
    return a->Pos.Line != b->Pos.Line ? a->Pos.Line < b->Pos.Line : a->Pos.Column < b->Pos.Column;
  });
  const size_t n = frags.size();
  std::unordered_map<std::string_view, size_t> index;
  index.reserve(n);
  for (size_t i = 0; i < n; ++i) index.emplace(frags[i]->Name, i);
  std::vector<std::vector<size_t>> edges(n);
  for (size_t i = 0; i < n; ++i) spreadsOf(frags[i]->Sel, index, edges[i]);

  constexpr size_t kUnseen = SIZE_MAX;
  std::vector<size_t> order(n, kUnseen), low(n, 0), comp(n, kUnseen);
  std::vector<bool> onStack(n, false), cyclic(n, false);
  std::vector<size_t> stack, members;
  struct Frame {
    size_t node;
    size_t edge;
  };
  std::vector<Frame> work;
  size_t counter = 0;
  for (size_t root = 0; root < n; ++root) {
    if (order[root] != kUnseen) continue;
    work.push_back({root, 0});
    order[root] = low[root] = counter++;
    stack.push_back(root);
    onStack[root] = true;
    while (!work.empty()) {
      Frame& f = work.back();
      const size_t v = f.node;
      if (f.edge < edges[v].size()) {
        const size_t w = edges[v][f.edge++];
        if (w == v) cyclic[v] = true;
        if (order[w] == kUnseen) {
          order[w] = low[w] = counter++;
          stack.push_back(w);
          onStack[w] = true;
          work.push_back({w, 0});
        } else if (onStack[w]) {
          low[v] = std::min(low[v], order[w]);
        }
        continue;
      }
      if (low[v] == order[v]) {
        size_t size = 0;
        members.clear();
        for (;;) {
          const size_t w = stack.back();
          stack.pop_back();
          onStack[w] = false;
          comp[w] = v;
          members.push_back(w);
          ++size;
          if (w == v) break;
        }
        if (size > 1) {
          for (size_t w : members) cyclic[w] = true;
        }
      }
      work.pop_back();
      if (!work.empty()) {
        const size_t parent = work.back().node;
        low[parent] = std::min(low[parent], low[v]);
      }
    }
  }
  std::vector<ErrorPtr> errs;
  for (size_t i = 0; i < n; ++i) {
    if (!cyclic[i]) continue;
    json::Array path;
    path.emplace_back("fragment " + frags[i]->Name);
    auto e = located(CodeFragmentCycle, std::move(path), frags[i]->Pos);
    e->FragmentName = frags[i]->Name;
    errs.push_back(e);
  }
  return errs;
}

// ---- size of the expanded operation ------------------------------------------------

// Walks the operation with every spread replaced by its fragment, without
// recursion, and stops as soon as it passes 50,000 selections or 256 levels,
// or its response keys add up to more than a request body may hold (one long
// alias in a fragment spread thousands of times would otherwise be copied
// into the answer, or into an error, each time).
bool withinSize(const Document& doc, const Operation& op) {
  struct Frame {
    const SelList* sel;
    size_t next;
    int level;
  };
  std::vector<Frame> work{{&op.Sel, 0, 1}};
  int count = 0;
  size_t keyBytes = 0;
  while (!work.empty()) {
    Frame& f = work.back();
    if (f.next == f.sel->size()) {
      work.pop_back();
      continue;
    }
    const Selection& s = (*f.sel)[f.next++];
    if (++count > kMaxExpandedSelections) return false;
    const SelList* inner = nullptr;
    if (s.Field) {
      keyBytes += s.Field->Key().size() + s.Field->Name.size();
      if (keyBytes > kMaxBodyBytes) return false;
      if (!s.Field->Sel.empty()) inner = &s.Field->Sel;
    } else if (s.Inline) {
      inner = &s.Inline->Sel;
    } else if (auto it = doc.Fragments.find(s.Spread); it != doc.Fragments.end()) {
      inner = &it->second->Sel;
    }
    if (!inner) continue;
    const int level = f.level + 1;
    if (level > kMaxNesting) return false;
    work.push_back({inner, 0, level});
  }
  return true;
}

// ---- validation -------------------------------------------------------------------

struct Validator {
  const Schema& schema;
  const Document& doc;
  std::vector<ErrorPtr> errs;

  void run(const Type* type, const SelList& sel, json::Array& path) {
    for (const auto& s : sel) {
      if (s.Field) {
        field(type, *s.Field, path);
      } else if (s.Inline) {
        const Type* t = type;
        if (!s.Inline->On.empty()) {
          t = schema.Lookup(s.Inline->On);
          if (!t) {
            auto e = located(CodeUndefinedType, path, s.Pos);
            e->TypeName = s.Inline->On;
            errs.push_back(e);
            continue;
          }
        }
        run(t, s.Inline->Sel, path);
      } else {
        auto it = doc.Fragments.find(s.Spread);
        if (it == doc.Fragments.end()) {
          auto e = located(CodeUndefinedFragment, path, s.Pos);
          e->FragmentName = s.Spread;
          errs.push_back(e);
          continue;
        }
        const Type* t = schema.Lookup(it->second->On);
        if (!t) {
          auto e = located(CodeUndefinedType, path, s.Pos);
          e->TypeName = it->second->On;
          errs.push_back(e);
          continue;
        }
        run(t, it->second->Sel, path);
      }
    }
  }

  void field(const Type* type, const Field& f, json::Array& path) {
    if (f.Name == "__typename") return;
    std::string_view returns;
    bool found = false;
    if (f.Name == "__type" && type->Name == schema.Query) {
      returns = "__Type";
      found = true;
    } else if (auto it = type->Fields.find(f.Name); it != type->Fields.end()) {
      returns = it->second->Returns;
      found = true;
    }
    path.emplace_back(f.Key());
    if (!found) {
      auto e = located(CodeUndefinedField, path, f.Pos);
      e->TypeName = type->Name;
      e->FieldName = f.Name;
      errs.push_back(e);
    } else if (const Type* rt = schema.Lookup(returns)) {
      if (rt->Kind == "SCALAR" || rt->Kind == "ENUM") {
        if (!f.Sel.empty()) {
          auto e = located(CodeSelectionOnLeaf, path, f.Pos);
          e->TypeName = rt->Name;
          e->FieldName = f.Name;
          for (const auto& s : f.Sel)
            if (s.Field) e->Selections.push_back(s.Field->Name);
          errs.push_back(e);
        }
      } else if (!f.Sel.empty()) {
        run(rt, f.Sel, path);
      } else {
        auto e = located(CodeMissingSelection, path, f.Pos);
        e->TypeName = rt->Name;
        e->FieldName = f.Name;
        errs.push_back(e);
      }
    }
    path.pop_back();
  }
};

// ---- execution --------------------------------------------------------------------

// The fields of one response key: the first decides the field, its
// arguments and its place; every occurrence adds its sub-selection.
struct Group {
  const Field* field;
  std::vector<const SelList*> sub;
};

struct Executor {
  Request& req;
  const Schema& schema;
  // The fields collected for a type and a set of selection lists: every item
  // of a list has the same ones, so they are collected once. Directives
  // depend only on the variables, which do not change during a run.
  std::map<std::pair<const Type*, std::vector<const SelList*>>, std::vector<Group>> collected;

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

  json::Object collect(const Type& type, const Any& parent, const std::vector<const SelList*>& sels,
                       json::Array& path) {
    auto [it, fresh] = collected.try_emplace({&type, sels});
    std::vector<Group>& groups = it->second;
    if (fresh) {
      std::unordered_map<std::string_view, size_t> byKey;
      for (const SelList* sel : sels) collectFields(type, *sel, groups, byKey);
    }
    json::Object out;
    out.reserve(groups.size());
    for (const auto& g : groups) {
      const std::string& key = g.field->Key();
      path.emplace_back(key);
      json::Value v = field(type, parent, g, path);
      path.pop_back();
      out.emplace(key, std::move(v));
    }
    return out;
  }

  json::Value field(const Type& type, const Any& parent, const Group& g, json::Array& path) {
    const Field& f = *g.field;
    if (f.Name == "__typename") return json::Value(type.Name);
    if (f.Name == "__type" && type.Name == schema.Query) {
      const Args args = evalArgs(req.Vars, f.Args);
      const Type* t = schema.Lookup(args.String("name"));
      if (!t) return nullptr;
      return complete("__Type", false, Map{{"name", t->Name}, {"kind", t->Kind}}, g, path);
    }
    auto it = type.Fields.find(f.Name);
    if (it == type.Fields.end()) return nullptr;
    const FieldDef& def = *it->second;
    Result r;
    if (def.Resolve) {
      const Args args = evalArgs(req.Vars, f.Args);
      try {
        r = def.Resolve(req, parent, args);
      } catch (const std::exception& e) {
        r = Result(Fail(e.what()));
      } catch (...) {
        r = Result(Fail("resolver failed"));
      }
    } else {
      // A leaf read straight from a record is copied as it is stored, the
      // way completion would copy it, without an intermediate value.
      const json::Object* rec = parent.IfRecord();
      if (rec && !def.List && isLeaf(def.Returns)) {
        const json::Value* v = rec->if_contains(f.Name);
        return v ? ToJson(*v) : json::Value(nullptr);
      }
      r.Value = parent.Member(f.Name);
    }
    if (r.Err) {
      // A copy: the resolver may hand out an error it keeps or shares.
      auto e = std::make_shared<Error>(*r.Err);
      e->Path = path;
      if (e->Locations.empty()) e->Locations.push_back(f.Pos);
      req.Errors.push_back(std::move(e));
      return nullptr;
    }
    return complete(def.Returns, def.List, r.Value, g, path);
  }

  json::Value complete(std::string_view typeName, bool list, const Any& value, const Group& g, json::Array& path) {
    if (list) {
      if (value.IsNull()) return nullptr;
      json::Array out;
      if (value.IsList()) {
        const size_t n = value.ListSize();
        out.reserve(n);
        for (size_t i = 0; i < n; ++i) {
          path.emplace_back(static_cast<int64_t>(i));
          out.push_back(complete(typeName, false, value.Item(i), g, path));
          path.pop_back();
        }
      } else {
        path.emplace_back(0);
        out.push_back(complete(typeName, false, value, g, path));
        path.pop_back();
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
    return ToJson(value);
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

std::string label(const Operation& op) { return op.Name.empty() ? op.Kind : op.Kind + " " + op.Name; }

}  // namespace

Args FieldArgs(const Request& req, const Field& f) { return evalArgs(req.Vars, f.Args); }

Response Schema::respond(std::vector<ErrorPtr> errors) const {
  Response r;
  r.Errors = std::move(errors);
  r.dialect = Dialect;
  return r;
}

std::vector<ErrorPtr> Schema::Validate(const Document& doc, const Operation& op) const {
  const Type* root = Lookup(op.Kind == "mutation" ? Mutation : Query);
  if (!root) {
    auto e = NewError(CodeUnsupportedOperation);
    e->OperationKind = op.Kind;
    return {e};
  }
  if (auto errs = fragmentCycles(doc); !errs.empty()) return errs;
  if (!withinSize(doc, op)) {
    auto e = NewError(CodeTooLarge);
    e->Message = std::string(kTooLargeMessage);
    return {e};
  }
  Validator val{*this, doc, {}};
  json::Array path;
  path.emplace_back(label(op));
  val.run(root, op.Sel, path);
  return std::move(val.errs);
}

Response Schema::Execute(const Document& doc, std::string_view operationName, std::shared_ptr<json::Object> variables,
                         std::any context) const {
  const Operation* op = nullptr;
  for (const auto& o : doc.Operations) {
    if (operationName.empty() || o->Name == operationName) {
      op = o.get();
      break;
    }
  }
  if (!op) {
    if (operationName.empty()) return respond({NewError(CodeNoOperation)});
    auto e = NewError(CodeUnknownOperation);
    e->Operation = std::string(operationName);
    return respond({e});
  }
  if (!variables) variables = std::make_shared<json::Object>();
  for (const auto& vd : op->Vars) {
    if (vd.HasDefault && !variables->contains(vd.Name)) {
      variables->insert_or_assign(vd.Name, ToJson(literal(nullptr, vd.Default)));
    }
  }
  Request req;
  req.Ctx = std::move(context);
  req.Doc = &doc;
  req.Op = op;
  req.Vars = std::move(variables);
  req.schema = this;

  if (auto errs = Validate(doc, *op); !errs.empty()) return respond(std::move(errs));
  const Type* root = Lookup(op->Kind == "mutation" ? Mutation : Query);

  Executor ex{req, *this, {}};
  if (Check) {
    std::vector<ExpandedField> expanded;
    ex.expand(op->Sel, expanded);
    ErrorPtr e;
    try {
      e = Check(req, expanded);
    } catch (const std::exception& x) {
      e = Fail(x.what());
    } catch (...) {
      e = Fail("check failed");
    }
    if (e) return respond({e});
  }
  json::Array execPath;
  Response r;
  r.Data = ex.collect(*root, Any(), {&op->Sel}, execPath);
  r.Errors = std::move(req.Errors);
  r.dialect = Dialect;
  return r;
}

}  // namespace gqlwire
