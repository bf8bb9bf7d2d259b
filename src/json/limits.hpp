// What the reader admits and how it reads within a thread's stack: the one
// place these numbers are written.
#pragma once

#include <cstddef>

namespace json {

// The most levels a document may nest, its own brackets included. One level
// more is a syntax error ("exceeded max depth"), by every reader and checker.
inline constexpr std::size_t kMaxDepth = 10000;

// Levels Boost.JSON's parser, which descends once a level on the thread's
// stack, is trusted with on a connection thread; a deeper document is read
// again, with no recursion, by the flat reader (flat_reader.hpp).
inline constexpr std::size_t kRecursiveDepth = 512;

// A decode tells its Scale (json.hpp) what it holds each time that has grown
// by this much: a small document is never weighed, a large one about once a
// page of its values.
inline constexpr std::size_t kWeighStep = std::size_t{64} << 10;

}  // namespace json
