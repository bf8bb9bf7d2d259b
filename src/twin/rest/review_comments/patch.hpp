// A new review comment's place in a file's unified patch: the walk of the
// patch into commentable lines with their diff positions, and the placement
// of a comment by position, by line (optionally a range from a start line)
// or on the file as a whole.
//
// Terms: the patch's pieces are the texts between line feeds (a final line
// feed leaves a last, empty piece). A piece that begins with "@@" and reads
// as "@@ -<old start>[,n] +<new start>[,n] @@ ..." opens a hunk. Positions
// count the pieces after the first hunk header: every later header and
// every piece inside a hunk takes the next one. A piece beginning with a
// backslash takes a position but cannot be commented on.
//
// A line keeps offsets into the patch rather than its hunk's text, so a
// walk costs the patch's size; the hunk text is cut for the placed line
// alone. Anything can be given as a patch: nothing here fails or throws.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace twin {

struct ReviewCommentDiffLine {
  int64_t position = 0;
  int64_t oldLn = 0;         // 0 for an added line
  int64_t newLn = 0;         // 0 for a removed line
  std::string_view side;     // "RIGHT" added, "LEFT" removed, "BOTH" context
  size_t hunkBegin = 0;      // where the line's hunk header starts in the patch
  size_t end = 0;            // where the line ends (its line feed, or the patch's end)
};

struct ReviewCommentHunkStart {
  int64_t oldStart = 0, newStart = 0;
};

// The starts of a hunk header piece, or nothing when it does not read.
std::optional<ReviewCommentHunkStart> reviewCommentParseHunkHeader(std::string_view piece);

// The commentable lines of the patch in walk order (positions ascending).
std::vector<ReviewCommentDiffLine> reviewCommentWalkPatch(std::string_view patch);

// The line's hunk: its header through the line, as in the patch.
inline std::string_view reviewCommentHunkText(std::string_view patch, const ReviewCommentDiffLine& line) {
  return patch.substr(line.hunkBegin, line.end - line.hunkBegin);
}

// What a comment asks for; each optional is "given" (present and not null).
struct ReviewCommentAnchorAsk {
  std::string subjectType = "line";
  std::string side = "RIGHT";
  std::optional<std::string> startSide;  // "side" already replaced by side
  std::optional<int64_t> position, line, startLine;
};

// Where it lands, or the field a failed rule names ("position", "line",
// "start_side" or "start_line").
struct ReviewCommentPlacement {
  std::string invalidField;
  std::optional<int64_t> position, line, startLine;
  std::string side;
  std::optional<std::string> startSide;
  std::string diffHunk;
};

// Places the comment: subject_type "file" on the file (the first line's
// hunk); else a given line by the line rule (a range needs 1 <= start_line <
// line, both found on their sides), else a given position by the position
// rule (its line and side are the entry's). An empty patch accepts any
// position or line of 1 or more, with no hunk.
ReviewCommentPlacement reviewCommentPlace(std::string_view patch, const ReviewCommentAnchorAsk& ask);

}  // namespace twin
