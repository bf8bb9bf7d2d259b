// Validating one operation of a document against the schema: fragment
// cycles, the size of the operation with its fragments expanded, and the
// fields, types and fragments it names.
#include "gqlwire/gqlwire.hpp"
#include "gqlwire/internal.hpp"

#include <algorithm>
#include <unordered_map>

namespace gqlwire {

using internal::Located;

namespace {

using SelList = std::vector<Selection>;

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

ErrorPtr cycleError(const std::string& name, Pos pos) {
  json::Array path;
  path.emplace_back("fragment " + Shown(name));
  auto e = Located(CodeFragmentCycle, std::move(path), pos);
  e->FragmentName = Shown(name);
  return e;
}

// One error for every fragment that reaches a spread of itself, in the order
// of the definitions (a document built for one operation knows them already).
std::vector<ErrorPtr> fragmentCycles(const Document& doc) {
  std::vector<ErrorPtr> errs;
  if (doc.Cyclic) {
    for (const FragmentAt& f : *doc.Cyclic) errs.push_back(cycleError(f.Name, f.Pos));
    return errs;
  }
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
  const std::vector<bool> cyclic = internal::OnCycles(edges);
  for (size_t i = 0; i < n; ++i) {
    if (cyclic[i]) errs.push_back(cycleError(frags[i]->Name, frags[i]->Pos));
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
  // Its reading found it past these limits already, and built none of it.
  if (op.TooLarge) return false;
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
  internal::ValidationErrors errs;

  void add(ErrorPtr e) { errs.Add(std::move(e)); }

  void run(const Type* type, const SelList& sel, json::Array& path) {
    for (const auto& s : sel) {
      if (errs.Full()) return;
      if (s.Field) {
        field(type, *s.Field, path);
      } else if (s.Inline) {
        const Type* t = type;
        if (!s.Inline->On.empty()) {
          t = schema.Lookup(s.Inline->On);
          if (!t) {
            auto e = Located(CodeUndefinedType, path, s.Pos);
            e->TypeName = Shown(s.Inline->On);
            add(e);
            continue;
          }
        }
        run(t, s.Inline->Sel, path);
      } else {
        auto it = doc.Fragments.find(s.Spread);
        if (it == doc.Fragments.end()) {
          auto e = Located(CodeUndefinedFragment, path, s.Pos);
          e->FragmentName = Shown(s.Spread);
          add(e);
          continue;
        }
        const Type* t = schema.Lookup(it->second->On);
        if (!t) {
          auto e = Located(CodeUndefinedType, path, s.Pos);
          e->TypeName = Shown(it->second->On);
          add(e);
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
    path.emplace_back(Shown(f.Key()));
    if (!found) {
      auto e = Located(CodeUndefinedField, path, f.Pos);
      e->TypeName = type->Name;
      e->FieldName = Shown(f.Name);
      add(e);
    } else if (const Type* rt = schema.Lookup(returns)) {
      if (rt->Kind == "SCALAR" || rt->Kind == "ENUM") {
        if (!f.Sel.empty()) {
          auto e = Located(CodeSelectionOnLeaf, path, f.Pos);
          e->TypeName = rt->Name;
          e->FieldName = Shown(f.Name);
          for (const auto& s : f.Sel)
            if (s.Field) e->Selections.push_back(Shown(s.Field->Name));
          add(e);
        }
      } else if (!f.Sel.empty()) {
        run(rt, f.Sel, path);
      } else {
        auto e = Located(CodeMissingSelection, path, f.Pos);
        e->TypeName = rt->Name;
        e->FieldName = Shown(f.Name);
        add(e);
      }
    }
    path.pop_back();
  }
};

std::string label(const Operation& op) { return op.Name.empty() ? op.Kind : op.Kind + " " + op.Name; }

}  // namespace

// The nodes of a strongly connected component with an edge inside it: one
// iterative pass of Tarjan's algorithm finds them all.
std::vector<bool> internal::OnCycles(const std::vector<std::vector<size_t>>& edges) {
  const size_t n = edges.size();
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
  return cyclic;
}

std::vector<ErrorPtr> Schema::Validate(const Document& doc, const Operation& op, json::Scale* scale,
                                       bool* overweight) const {
  // A schema has roots for queries and mutations alone: a subscription has
  // nothing to run on.
  const Type* root = op.Kind == "subscription" ? nullptr : Lookup(op.Kind == "mutation" ? Mutation : Query);
  if (!root) {
    auto e = NewError(CodeUnsupportedOperation);
    e->OperationKind = op.Kind;
    return {e};
  }
  auto taken = [&](internal::ValidationErrors& errs) {
    if (overweight) *overweight = errs.Overweight();
    return errs.Take();
  };
  if (auto cycles = fragmentCycles(doc); !cycles.empty()) {
    internal::ValidationErrors errs(scale);
    for (auto& e : cycles) errs.Add(std::move(e));
    return taken(errs);
  }
  if (!withinSize(doc, op)) {
    auto e = NewError(CodeTooLarge);
    e->Message = std::string(kTooLargeMessage);
    return {e};
  }
  Validator val{*this, doc, internal::ValidationErrors(scale)};
  json::Array path;
  path.emplace_back(Shown(label(op)));
  val.run(root, op.Sel, path);
  if (!val.errs.Empty() || val.errs.Overweight()) return taken(val.errs);
  std::vector<ErrorPtr> conflicts = internal::FieldConflicts(*this, doc, op, *root, val.errs);
  if (val.errs.Overweight()) {
    if (overweight) *overweight = true;
    return {};
  }
  return conflicts;
}


}  // namespace gqlwire
