// What a value holds in memory, as opposed to what its text takes: a deep or
// wide value holds many times its written length (an object nested 10,000
// levels in 60 KB of text holds about 1 MB), so a bound on what is kept of
// a caller's value weighs this, not only its text.
//
// Thread-safety: pure.
#pragma once

#include "json/json.hpp"

#include <cstddef>
#include <cstdint>

namespace json {

// The bytes the value holds: its own slot, and every block its objects
// (their tables, their keys), arrays (their tables) and texts too long to
// live in their slot take from the allocator, each counted as the system
// allocator hands it out (its header included, rounded up to its granule).
// Room counts, not use: an array with room for 32 values holds 32 slots.
// Counting stops once it passes stopAfter (the count is then above it).
// Walks without recursion and reads nothing but sizes, so a huge or deep
// value costs only the part that is counted.
size_t HeldBytes(const Value& v, size_t stopAfter = SIZE_MAX);

// What an object held in place (a member of a struct, not a value's slot)
// holds beyond itself: its table, its keys and what its values hold.
// Counting stops as HeldBytes's does.
size_t HeldBytes(const Object& o, size_t stopAfter = SIZE_MAX);

// What the system allocator takes for a request of n bytes, its header and
// rounding included: for weighing what other containers hold the same way.
size_t AllocatedBytes(size_t n);

}  // namespace json
