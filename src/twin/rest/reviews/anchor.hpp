// Placing a comment of a new review on a line of a file's unified patch:
// whether the comment is anchored there, by "position" or by "line" and
// "start_line" on their sides, and the hunk it carries as its diff_hunk.
//
// Text work over one patch and one comment entry (a JSON object whose
// numbers and sides are already checked); no world, no state.
//
// Terms: the patch's lines are the pieces between line feeds, a final empty
// one included. A hunk header is a line "@@ <old> <new> @@ ..." whose ranges
// read as start[,count] (count 1 when left out; a field that does not read
// as a number reads as 0). A range holds the line numbers start to
// start + count - 1. "LEFT" is the old side, anything else the new one.
//
// Thread-safety: pure functions.
#pragma once

#include "json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace twin {

struct ReviewHunkHeader {
  int64_t oldStart = 0, oldCount = 0, newStart = 0, newCount = 0;
};

// The ranges of a hunk header line, or nothing for any other line.
std::optional<ReviewHunkHeader> reviewParseHunkHeader(std::string_view line);

// Whether the entry is anchored in the patch. A blank patch anchors every
// entry. A "position" counts the lines after the first line that starts
// with "@@" (later headers and a final empty line included) and must be
// 1 .. that count. Else a non-zero "line" must lie in some hunk's range on
// the entry's side, and a non-zero "start_line" in some hunk's range on its
// start side.
bool reviewAnchorOK(std::string_view patch, const json::Object& entry);

// The entry's hunk, header included, its lines joined by line feeds: the
// first hunk whose range on the entry's side holds its "line", else the
// first hunk; "" for a blank patch or one without hunks.
std::string reviewDiffHunk(std::string_view patch, const json::Object& entry);

}  // namespace twin
