/*
 * Turns a unified patch into numbered lines and resolves a comment request against them. Placement
 * walks the whole patch on each call, seeding the old and new counters from every hunk header that
 * parses, then searches the result by side and line number or by position. The hunk text is cut
 * last, from offsets recorded during the walk, so the same patch text must be used for both. No
 * state survives between calls.
 */
#include "twin/rest/review_comments/patch.hpp"

#include "runtime/values.hpp"
#include "twin/resource_ids.hpp"

namespace twin {

namespace {

// A range field's start: the sign dropped, cut at the first ",", trimmed, a
// decimal integer (which may carry a sign of its own).
std::optional<int64_t> rangeStart(std::string_view field, char sign) {
  if (!field.empty() && field.front() == sign) field.remove_prefix(1);
  field = field.substr(0, field.find(','));
  return runtime::ParseDecimalInt64(runtime::TrimSpace(field));
}

// Context lines match on either side, and any side other than "LEFT" is searched as the right. The
// pointer refers into `lines`, so it lasts only as long as that vector.
const ReviewCommentDiffLine* lineOnSide(const std::vector<ReviewCommentDiffLine>& lines, std::string_view side,
                                        int64_t n) {
  const bool left = side == "LEFT";
  for (const ReviewCommentDiffLine& l : lines) {
    if (left ? (l.side != "RIGHT" && l.oldLn == n) : (l.side != "LEFT" && l.newLn == n)) return &l;
  }
  return nullptr;
}

}  // namespace

std::optional<ReviewCommentHunkStart> reviewCommentParseHunkHeader(std::string_view piece) {
  if (!piece.starts_with("@@")) return std::nullopt;
  piece.remove_prefix(2);
  // The first "@@" after the opening one closes the ranges, so heading text behind it is ignored.
  const size_t close = piece.find("@@");
  if (close == std::string_view::npos) return std::nullopt;
  const std::vector<std::string_view> fields = runtime::SplitSpace(runtime::TrimSpace(piece.substr(0, close)));
  if (fields.size() < 2) return std::nullopt;
  const std::optional<int64_t> oldStart = rangeStart(fields[0], '-');
  const std::optional<int64_t> newStart = rangeStart(fields[1], '+');
  if (!oldStart || !newStart) return std::nullopt;
  return ReviewCommentHunkStart{*oldStart, *newStart};
}

std::vector<ReviewCommentDiffLine> reviewCommentWalkPatch(std::string_view patch) {
  std::vector<ReviewCommentDiffLine> lines;
  if (patch.empty()) return lines;
  int64_t position = 0, oldLn = 0, newLn = 0;
  bool inHunk = false;
  size_t hunkBegin = 0;
  for (size_t start = 0;;) {
    const size_t nl = patch.find('\n', start);
    const size_t end = nl == std::string_view::npos ? patch.size() : nl;
    const std::string_view piece = patch.substr(start, end - start);
    if (piece.starts_with("@@")) {
      if (const auto header = reviewCommentParseHunkHeader(piece)) {
        // The first header takes no position: after "@@ -1,2 +1,2 @@", the pieces " a", "-b", "+c"
        // get positions 1, 2, 3 with old/new numbers 1/1, 2/0, 0/2.
        if (inHunk) ++position;
        inHunk = true;
        hunkBegin = start;
        oldLn = header->oldStart;
        newLn = header->newStart;
      }
    } else if (inHunk) {
      ++position;
      // A backslash piece has used up a position by now but advances neither line counter.
      if (!piece.starts_with('\\')) {
        ReviewCommentDiffLine l{position, oldLn, newLn, "BOTH", hunkBegin, end};
        if (piece.starts_with('+')) {
          l.side = "RIGHT";
          l.oldLn = 0;
          // Header numbers are arbitrary input, so a start near the int64 maximum must not
          // overflow here.
          newLn = saturatingAdd(newLn, 1);
        } else if (piece.starts_with('-')) {
          l.side = "LEFT";
          l.newLn = 0;
          oldLn = saturatingAdd(oldLn, 1);
        } else {
          oldLn = saturatingAdd(oldLn, 1);
          newLn = saturatingAdd(newLn, 1);
        }
        lines.push_back(l);
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

ReviewCommentPlacement reviewCommentPlace(std::string_view patch, const ReviewCommentAnchorAsk& ask) {
  const std::vector<ReviewCommentDiffLine> lines = reviewCommentWalkPatch(patch);
  ReviewCommentPlacement out;
  out.side = ask.side;
  // A refusal may leave other fields filled, such as `position`, so `invalidField` has to be
  // checked first.
  auto refuse = [&](std::string field) {
    out.invalidField = std::move(field);
    return out;
  };

  if (ask.subjectType == "file") {
    if (!lines.empty()) out.diffHunk = std::string(reviewCommentHunkText(patch, lines.front()));
    return out;
  }
  if (ask.line) {
    const int64_t l = *ask.line;
    if (l < 1) return refuse("line");
    if (ask.startSide || ask.startLine) {
      if (!ask.startLine) return refuse("start_side");
      if (*ask.startLine < 1 || *ask.startLine >= l) return refuse("start_line");
    }
    const std::string startSide = ask.startSide.value_or("RIGHT");
    // Also true for a non-empty patch without a readable hunk; the line number then doubles as the
    // position.
    if (lines.empty()) {
      out.position = l;
    } else {
      const ReviewCommentDiffLine* at = lineOnSide(lines, ask.side, l);
      if (!at) return refuse("line");
      // Both ends may lie in different hunks; the stored hunk text is that of the end line.
      if (ask.startLine && !lineOnSide(lines, startSide, *ask.startLine)) return refuse("start_line");
      out.position = at->position;
      out.diffHunk = std::string(reviewCommentHunkText(patch, *at));
    }
    out.line = l;
    if (ask.startLine) {
      out.startLine = ask.startLine;
      out.startSide = startSide;
    }
    return out;
  }
  if (!ask.position) return refuse("line");
  const int64_t p = *ask.position;
  if (p < 1) return refuse("position");
  out.position = p;
  if (lines.empty()) return out;
  const ReviewCommentDiffLine* at = nullptr;
  // Positions have gaps at later headers and backslash pieces, so they cannot serve as indexes.
  for (const ReviewCommentDiffLine& l : lines) {
    if (l.position == p) {
      at = &l;
      break;
    }
  }
  if (!at) return refuse("position");
  const bool left = at->side == "LEFT";
  // Replaces the requested side; a context line counts as "RIGHT" with its new number.
  out.side = left ? "LEFT" : "RIGHT";
  out.line = left ? at->oldLn : at->newLn;
  out.diffHunk = std::string(reviewCommentHunkText(patch, *at));
  return out;
}

}  // namespace twin
