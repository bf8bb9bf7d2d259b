/*
 * Decides whether a review comment's position or line falls inside a file's patch, and cuts out
 * the hunk to show with it. Both jobs split the patch into views of its lines, which need the
 * patch text to stay alive, and find hunks by their leading "@@". Line numbers are tested against
 * the ranges that reviewParseHunkHeader reads. reviewDiffHunk falls back to the first hunk instead
 * of refusing, so a caller that must reject misplaced entries asks reviewAnchorOK first.
 */
#include "twin/rest/reviews/anchor.hpp"

#include "runtime/values.hpp"

#include <tuple>
#include <utility>
#include <vector>

namespace twin {

namespace {

// The pieces between line feeds; a patch ending in a line feed has a last,
// empty piece.
std::vector<std::string_view> splitLines(std::string_view patch) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    const size_t nl = patch.find('\n', start);
    if (nl == std::string_view::npos) break;
    lines.push_back(patch.substr(start, nl - start));
    start = nl + 1;
  }
  lines.push_back(patch.substr(start));
  return lines;
}

bool opensHunk(std::string_view line) { return line.starts_with("@@"); }

int64_t parseNum(std::string_view text) {
  return runtime::ParseDecimalInt64(runtime::TrimSpace(text)).value_or(0);
}

// "12,5" gives {12, 5}, "12" gives {12, 1}, and "12,x" gives {12, 0}, a range that holds nothing.
std::pair<int64_t, int64_t> parseRange(std::string_view text) {
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos) return {parseNum(text), 1};
  return {parseNum(text.substr(0, comma)), parseNum(text.substr(comma + 1))};
}

// start .. start + count - 1, worked out without overflow.
bool holds(int64_t start, int64_t count, int64_t x) {
  // Start 10 and count 3 hold 10 to 12.
  return count > 0 && start <= x && static_cast<__int128>(x) <= static_cast<__int128>(start) + count - 1;
}

bool leftSide(std::string_view side) { return side == "LEFT"; }

std::string sideOf(const json::Object& entry, std::string_view key, std::string fallback) {
  std::string side = runtime::AsString(entry.if_contains(key));
  return side.empty() ? fallback : side;
}

// Whether some hunk header of the lines holds x on the side.
bool placed(const std::vector<std::string_view>& lines, int64_t x, bool left) {
  for (std::string_view line : lines) {
    const auto h = reviewParseHunkHeader(line);
    if (h && (left ? holds(h->oldStart, h->oldCount, x) : holds(h->newStart, h->newCount, x))) return true;
  }
  return false;
}

}  // namespace

std::optional<ReviewHunkHeader> reviewParseHunkHeader(std::string_view line) {
  if (!opensHunk(line)) return std::nullopt;
  const std::string_view rest = line.substr(2);
  const size_t close = rest.find("@@");
  if (close == std::string_view::npos) return std::nullopt;
  // Only the text between the two "@@" is split, so a heading after the second is ignored: "@@
  // -10,3 +12,4 @@ f" reads as 10, 3, 12, 4.
  const std::vector<std::string_view> fields = runtime::SplitSpace(rest.substr(0, close));
  if (fields.size() < 2) return std::nullopt;
  std::string_view oldField = fields[0], newField = fields[1];
  if (oldField.starts_with('-')) oldField.remove_prefix(1);
  if (newField.starts_with('+')) newField.remove_prefix(1);
  ReviewHunkHeader h;
  std::tie(h.oldStart, h.oldCount) = parseRange(oldField);
  std::tie(h.newStart, h.newCount) = parseRange(newField);
  return h;
}

bool reviewAnchorOK(std::string_view patch, const json::Object& entry) {
  if (runtime::TrimSpace(patch).empty()) return true;
  const std::vector<std::string_view> lines = splitLines(patch);
  // A position that is not null decides alone; "line" is then not looked at.
  if (const json::Value* position = entry.if_contains("position"); position && !position->is_null()) {
    const int64_t p = runtime::AsInt64(position);
    for (size_t j = 0; j < lines.size(); ++j) {
      if (!opensHunk(lines[j])) continue;
      // Returns at the first header. With it at index 0 of 5 lines, positions 1 to 4 pass. p > 0
      // is tested before the cast, which would turn a negative into a huge number.
      return p > 0 && static_cast<uint64_t>(p) <= lines.size() - j - 1;
    }
    return false;
  }
  const int64_t line = runtime::AsInt64(entry.if_contains("line"));
  if (line == 0) return true;
  const std::string side = sideOf(entry, "side", "RIGHT");
  if (!placed(lines, line, leftSide(side))) return false;
  const int64_t startLine = runtime::AsInt64(entry.if_contains("start_line"));
  if (startLine == 0) return true;
  // Without a "start_side" the entry's own side applies. The start line may lie in another hunk
  // than "line" and is not compared with it.
  return placed(lines, startLine, leftSide(sideOf(entry, "start_side", side)));
}

std::string reviewDiffHunk(std::string_view patch, const json::Object& entry) {
  if (runtime::TrimSpace(patch).empty()) return "";
  const std::vector<std::string_view> lines = splitLines(patch);
  std::vector<size_t> starts;
  for (size_t i = 0; i < lines.size(); ++i)
    if (opensHunk(lines[i])) starts.push_back(i);
  if (starts.empty()) return "";
  // Stays at the first hunk when there is no "line" or no range holds it; "position" plays no part
  // here.
  size_t chosen = 0;
  const int64_t line = runtime::AsInt64(entry.if_contains("line"));
  if (line != 0) {
    const bool left = leftSide(sideOf(entry, "side", "RIGHT"));
    for (size_t k = 0; k < starts.size(); ++k) {
      const auto h = reviewParseHunkHeader(lines[starts[k]]);
      if (h && (left ? holds(h->oldStart, h->oldCount, line) : holds(h->newStart, h->newCount, line))) {
        chosen = k;
        break;
      }
    }
  }
  const size_t end = chosen + 1 < starts.size() ? starts[chosen + 1] : lines.size();
  std::string out;
  for (size_t i = starts[chosen]; i < end; ++i) {
    if (i > starts[chosen]) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace twin
