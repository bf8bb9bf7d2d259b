// Copying and destroying values with no recursion (see json.hpp).
#include "json/json.hpp"
#include "json/walk.hpp"

#include <algorithm>
#include <vector>

namespace json {

namespace {

bool hasChildren(const Value& v) {
  if (const Object* o = v.if_object()) return !o->empty();
  if (const Array* a = v.if_array()) return !a->empty();
  return false;
}

// The last member's value or the last element of a container with children.
Value& lastChild(Value& v) {
  if (Object* o = v.if_object()) return (o->end() - 1)->value();
  return v.get_array().back();
}

void dropLast(Value& v) noexcept {
  if (Object* o = v.if_object()) {
    o->erase(o->end() - 1);
  } else {
    v.get_array().pop_back();
  }
}

// An empty container of v's kind in the given storage.
Value emptyLike(const Value& v, const boost::json::storage_ptr& sp) {
  Value out(sp);
  if (v.is_object()) {
    out.emplace_object();
  } else {
    out.emplace_array();
  }
  return out;
}

}  // namespace

// Every value of one tree shares the tree's storage, so the moves below only
// move pointers: nothing is allocated, nothing can fail.
//
// The containers still to be destroyed form a stack that is threaded through
// the containers themselves: a container put aside to destroy a child first
// holds, in that child's old place (its last slot), the container put aside
// before it.
void Dispose(Value& root) noexcept {
  if (!hasChildren(root)) {
    root.emplace_null();
    return;
  }
  Value cur(std::move(root));
  Value stack(cur.storage());
  for (;;) {
    while (hasChildren(cur)) {
      Value& last = lastChild(cur);
      if (!hasChildren(last)) {
        dropLast(cur);
        continue;
      }
      Value child(std::move(last));
      last = std::move(stack);
      stack = std::move(cur);
      cur = std::move(child);
    }
    cur.emplace_null();
    if (stack.is_null()) break;
    cur = std::move(stack);
    stack = std::move(lastChild(cur));
    dropLast(cur);
  }
  root.emplace_null();
}

void Dispose(Object& o) noexcept {
  Value v(std::move(o));
  Dispose(v);
}

void Dispose(Array& a) noexcept {
  Value v(std::move(a));
  Dispose(v);
}

Value Copy(const Value& src, boost::json::storage_ptr sp) {
  if (!hasChildren(src)) return Value(src, std::move(sp));
  Value root = emptyLike(src, sp);
  try {
    // Each container to fill: where its members come from and go to. The
    // room of every container is reserved before its first member goes in,
    // so the addresses kept here stay valid.
    struct Fill {
      const Value* from;
      Value* to;
    };
    std::vector<Fill> todo{{&src, &root}};
    while (!todo.empty()) {
      const Fill f = todo.back();
      todo.pop_back();
      if (const Object* from = f.from->if_object()) {
        Object& to = f.to->get_object();
        to.reserve(from->size());
        for (const auto& kv : *from) {
          if (!hasChildren(kv.value())) {
            to.emplace(kv.key(), kv.value());
            continue;
          }
          auto placed = to.emplace(kv.key(), emptyLike(kv.value(), to.storage()));
          todo.push_back({&kv.value(), &placed.first->value()});
        }
      } else {
        const Array& elements = f.from->get_array();
        Array& to = f.to->get_array();
        to.reserve(elements.size());
        for (const Value& e : elements) {
          if (!hasChildren(e)) {
            to.emplace_back(e);
            continue;
          }
          todo.push_back({&e, &to.emplace_back(emptyLike(e, to.storage()))});
        }
      }
    }
  } catch (...) {
    Dispose(root);
    throw;
  }
  return root;
}

Object Copy(const Object& o, boost::json::storage_ptr sp) {
  Object out(sp);
  out.reserve(o.size());
  try {
    for (const auto& kv : o) out.emplace(kv.key(), Copy(kv.value(), out.storage()));
  } catch (...) {
    Dispose(out);
    throw;
  }
  return out;
}

Array Copy(const Array& a, boost::json::storage_ptr sp) {
  Array out(sp);
  out.reserve(a.size());
  try {
    for (const Value& e : a) out.push_back(Copy(e, out.storage()));
  } catch (...) {
    Dispose(out);
    throw;
  }
  return out;
}

namespace {

// Builds the copy as the walk goes: the containers being filled, innermost
// last. Only the innermost one grows while it is filled, so the addresses
// of those around it stay valid.
struct CopyBuilder {
  explicit CopyBuilder(boost::json::storage_ptr sp) : root(std::move(sp)) {}
  Value root;
  std::vector<Value*> open;
  std::string_view key;

  Value& place(Value v) {
    if (open.empty()) {
      root = std::move(v);
      return root;
    }
    Value& top = *open.back();
    if (Array* a = top.if_array()) return a->emplace_back(std::move(v));
    return top.get_object().insert_or_assign(key, std::move(v)).first->value();
  }
  bool Leaf(const Value& v) {
    place(Value(v, root.storage()));
    return true;
  }
  bool Begin(const Value& c) {
    Value empty = emptyLike(c, root.storage());
    Value& placed = place(std::move(empty));
    if (Object* o = placed.if_object()) o->reserve(c.get_object().size());
    if (Array* a = placed.if_array()) a->reserve(c.get_array().size());
    open.push_back(&placed);
    return true;
  }
  bool Member(std::string_view k, bool) {
    key = k;
    return true;
  }
  bool Element(bool) { return true; }
  void End(const Value&) { open.pop_back(); }
};

}  // namespace

Value SortedCopy(const Value& v, boost::json::storage_ptr sp) {
  CopyBuilder b(std::move(sp));
  try {
    Walk(v, b, Order::Sorted);
  } catch (...) {
    Dispose(b.root);
    throw;
  }
  return std::move(b.root);
}

int64_t CountValues(const Value& v) {
  struct Counter {
    int64_t n = 0;
    bool Leaf(const Value&) { return ++n, true; }
    bool Begin(const Value&) { return ++n, true; }
    bool Member(std::string_view, bool) { return true; }
    bool Element(bool) { return true; }
    void End(const Value&) {}
  } counter;
  Walk(v, counter);
  return counter.n;
}

Object SortedCopy(const Object& o, boost::json::storage_ptr sp) {
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(o.size());
  for (const auto& kv : o) members.push_back(&kv);
  std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  Object out(std::move(sp));
  out.reserve(members.size());
  try {
    for (const auto* kv : members) out.emplace(kv->key(), SortedCopy(kv->value(), out.storage()));
  } catch (...) {
    Dispose(out);
    throw;
  }
  return out;
}

}  // namespace json
