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

}  // namespace json
