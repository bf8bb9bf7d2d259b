#include "json/held.hpp"

#include "json/heap_model.hpp"

#include <utility>
#include <vector>

namespace json {

size_t HeldBytes(const Value& root, size_t stopAfter) {
  size_t held = sizeof(Value);
  // Adds n; false once the count is past stopAfter.
  auto add = [&](size_t n) {
    held = n > SIZE_MAX - held ? SIZE_MAX : held + n;
    return held <= stopAfter;
  };
  // The containers open on the way down, each with its next member.
  std::vector<std::pair<const Value*, size_t>> open;
  // Counts the blocks of v itself (not of what it holds) and opens it when
  // it holds anything; false once the count is past stopAfter.
  auto own = [&](const Value& v) {
    switch (v.kind()) {
      case boost::json::kind::string:
        return add(heap::textBytes(v.get_string().capacity()));
      case boost::json::kind::array: {
        const Array& a = v.get_array();
        if (!add(heap::arrayBytes(a.capacity()))) return false;
        if (!a.empty()) open.emplace_back(&v, 0);
        return true;
      }
      case boost::json::kind::object: {
        const Object& o = v.get_object();
        if (!add(heap::objectBytes(o.capacity()))) return false;
        if (!o.empty()) open.emplace_back(&v, 0);
        return true;
      }
      default:
        return true;  // a number, a boolean or null: its slot alone
    }
  };
  if (!own(root)) return held;
  while (!open.empty()) {
    auto& [container, next] = open.back();
    const Value* child;
    if (const Object* o = container->if_object()) {
      if (next == o->size()) {
        open.pop_back();
        continue;
      }
      const boost::json::key_value_pair& member = o->begin()[next++];
      // Every key has a block of its own, its terminating zero included.
      if (!add(heap::keyBytes(member.key().size()))) return held;
      child = &member.value();
    } else {
      const Array& a = container->get_array();
      if (next == a.size()) {
        open.pop_back();
        continue;
      }
      child = &a[next++];
    }
    // container and next are not used past here: opening may move them.
    if (!own(*child)) return held;
  }
  return held;
}

size_t HeldBytes(const Object& o, size_t stopAfter) {
  size_t held = heap::objectBytes(o.capacity());
  for (const auto& member : o) {
    if (held > stopAfter) break;
    // The value's slot is in the table, counted above.
    held += heap::keyBytes(member.key().size()) + HeldBytes(member.value(), stopAfter - held) - sizeof(Value);
  }
  return held;
}

size_t AllocatedBytes(size_t n) { return heap::block(n); }

}  // namespace json
