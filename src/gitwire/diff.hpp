// The line diff: compares two texts line by line and writes the differences
// as the hunks of a unified diff with three lines of context, the way git
// writes them (function-context line in the hunk header, git's placement of
// ambiguous changes without the indent heuristic, "\ No newline at end of
// file" markers).
//
// Callers: anyone (the repository model calls it for every changed text file
// between two trees). Thread-safety: pure; any thread may call it.
#pragma once

#include "gitwire/status.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace gitwire {

struct Patch {
  // The hunks only (no file header lines), lines separated by "\n", with no
  // newline after the last line; empty when the texts have the same lines.
  std::string patch;
  int64_t additions = 0;  // "+" lines of the patch
  int64_t deletions = 0;  // "-" lines of the patch
};

// Compares old_text with new_text. Memory is linear in the line counts; the
// search is bounded, so large and very different texts come out as one big
// change rather than taking quadratic time. Only when memory runs out does
// it fail ("diff: out of memory"), never with a patch that would read as no
// changes.
Result<Patch> UnifiedText(std::string_view old_text, std::string_view new_text);

}  // namespace gitwire
