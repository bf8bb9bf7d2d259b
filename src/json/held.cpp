#include "json/held.hpp"

#include <utility>
#include <vector>

namespace json {

namespace {

static_assert(sizeof(void*) == 8, "the block sizes below are those of a 64-bit build");

// The headers Boost.JSON puts in front of what its blocks hold: an array's
// size and room, an object's size, room and hash salt, a long text's size
// and room.
constexpr size_t kArrayHeader = 8;
constexpr size_t kObjectHeader = 16;
constexpr size_t kTextHeader = 8;
// Texts of up to this many bytes live in their value's slot.
constexpr size_t kTextInPlace = 14;
// Objects with more room than this also keep a hash bucket per member.
constexpr size_t kSmallObject = 18;

// What the system allocator takes for a request of n bytes: its 8-byte
// header, rounded up to 16, and never less than 32.
constexpr size_t block(size_t n) {
  const size_t chunk = (n + 8 + 15) & ~size_t{15};
  return chunk < 32 ? 32 : chunk;
}

}  // namespace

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
      case boost::json::kind::string: {
        const size_t room = v.get_string().capacity();
        return room <= kTextInPlace || add(block(kTextHeader + room + 1));
      }
      case boost::json::kind::array: {
        const Array& a = v.get_array();
        if (a.capacity() != 0 && !add(block(kArrayHeader + a.capacity() * sizeof(Value)))) return false;
        if (!a.empty()) open.emplace_back(&v, 0);
        return true;
      }
      case boost::json::kind::object: {
        const Object& o = v.get_object();
        const size_t room = o.capacity();
        const size_t each = sizeof(boost::json::key_value_pair) + (room > kSmallObject ? sizeof(uint32_t) : 0);
        if (room != 0 && !add(block(kObjectHeader + room * each))) return false;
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
      if (!add(block(member.key().size() + 1))) return held;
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

}  // namespace json
