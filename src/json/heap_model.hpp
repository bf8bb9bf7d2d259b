// What the values Boost.JSON builds take from the system allocator (internal
// to the json library), written once so that what a decode is weighed at and
// what a kept value is found to hold cannot disagree.
#pragma once

#include "json/json.hpp"

#include <cstddef>
#include <cstdint>

namespace json::heap {

static_assert(sizeof(void*) == 8, "the block sizes below are those of a 64-bit build");

// What the system allocator takes for a request of n bytes: its 8-byte
// header, rounded up to 16, and never less than 32.
constexpr size_t block(size_t n) {
  const size_t chunk = (n + 8 + 15) & ~size_t{15};
  return chunk < 32 ? 32 : chunk;
}

// Texts of up to this many bytes live in their value's slot.
inline const size_t kTextInPlace = boost::json::string().capacity();
// Objects with more room than this also keep an index of four bytes a member
// (fewer are searched in a line).
constexpr size_t kLinearMembers = 18;

// An array's table: its size and room, then its values.
inline size_t arrayBytes(size_t capacity) { return capacity == 0 ? 0 : block(8 + capacity * sizeof(Value)); }
// An object's table: its size, room and hash salt, then its members (and
// their index once it is large).
inline size_t objectBytes(size_t capacity) {
  const size_t index = capacity > kLinearMembers ? sizeof(uint32_t) : 0;
  return capacity == 0 ? 0 : block(16 + capacity * (sizeof(boost::json::key_value_pair) + index));
}
// A key: its characters and a terminator.
inline size_t keyBytes(size_t length) { return block(length + 1); }
// A text with room for more than its slot holds: its size and room, then
// the room and a terminator.
inline size_t textBytes(size_t capacity) { return capacity <= kTextInPlace ? 0 : block(8 + capacity + 1); }

}  // namespace json::heap
