// Walking a value depth first with no recursion: values may nest as deep as
// the reader allows (kMaxDepth levels), deeper than a thread's stack can descend
// once a level.
#pragma once

#include "json/json.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace json {

// Visits root and everything in it, depth first, members of an object in the
// given order (Sorted: byte order of their keys). The visitor has:
//   bool Leaf(const Value& v)          a value that is no object or array
//   bool Begin(const Value& c)         an object or array, before its members
//   bool Member(std::string_view key, bool first)   an object's member is next
//   bool Element(bool first)           an array's element is next
//   void End(const Value& c)           after the last member or element
// Any of the bool ones returns false to stop the walk there (End is not
// called for the containers left open). Returns whether it walked to the end.
template <class Visitor>
bool Walk(const Value& root, Visitor& visit, Order order = Order::Insertion) {
  if (!root.is_object() && !root.is_array()) return visit.Leaf(root);
  struct Frame {
    const Value* container;
    std::vector<const boost::json::key_value_pair*> members;  // an object's, in the walk's order
    size_t next = 0;
  };
  std::vector<Frame> stack;
  auto open = [&](const Value& v) {
    if (!visit.Begin(v)) return false;
    Frame f{&v, {}, 0};
    if (const Object* o = v.if_object()) {
      f.members.reserve(o->size());
      for (const auto& kv : *o) f.members.push_back(&kv);
      if (order == Order::Sorted && f.members.size() > 1) {
        std::stable_sort(f.members.begin(), f.members.end(), [](auto* a, auto* b) {
          return std::string_view(a->key().data(), a->key().size()) <
                 std::string_view(b->key().data(), b->key().size());
        });
      }
    }
    stack.push_back(std::move(f));
    return true;
  };
  if (!open(root)) return false;
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Value* child = nullptr;
    if (f.container->is_object()) {
      if (f.next == f.members.size()) {
        const Value* done = f.container;
        stack.pop_back();
        visit.End(*done);
        continue;
      }
      const auto* kv = f.members[f.next];
      if (!visit.Member(std::string_view(kv->key().data(), kv->key().size()), f.next++ == 0)) return false;
      child = &kv->value();
    } else {
      const Array& a = f.container->get_array();
      if (f.next == a.size()) {
        const Value* done = f.container;
        stack.pop_back();
        visit.End(*done);
        continue;
      }
      if (!visit.Element(f.next == 0)) return false;
      child = &a[f.next++];
    }
    // f is not used past here: opening may move the stack.
    if (child->is_object() || child->is_array()) {
      if (!open(*child)) return false;
    } else if (!visit.Leaf(*child)) {
      return false;
    }
  }
  return true;
}

}  // namespace json
