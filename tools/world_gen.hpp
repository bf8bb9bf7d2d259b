// The canonical world `quayside_open_queue`, built from its git history.
//
// The world's repository content (blob texts, trees, commits) is authored
// here; every id, patch, count, commit row, file row, ref and merge id in the
// world is computed from it with the twin's own git model, so that the
// checked-in scenario file cannot drift from what the twin derives at run
// time. The build checks the result before anything is written: the object
// census, the line counts of every pull request, that each pull request's
// comment counts are the comments seeded for it, and that no record lacks a
// field the register manifest requires.
//
// Thread-safety: pure; builds its own scratch world.
#pragma once

#include <string>
#include <vector>

namespace worldgen {

inline constexpr const char* kWorldFile = "src/twin/scenarios/quayside_open_queue.json";

struct Built {
  std::string document;               // the scenario file, byte for byte
  std::vector<std::string> problems;  // consistency checks that failed (then document is empty)
};

Built BuildCanonicalWorld();

}  // namespace worldgen
