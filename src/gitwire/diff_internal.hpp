// The inner parts of the line diff, exposed for gitwire's tests and fuzz targets.
//
// Callers: gitwire's own sources, tests and fuzz targets only.
// Thread-safety: pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gitwire {

// A text split into lines (without their "\n"; a "\r" stays in its line) and
// whether its last line has no final newline.
struct LineList {
  std::vector<std::string_view> lines;
  bool noFinalNewline = false;
};

// One entry of an edit script: "=" when old lines [i1, i2) equal new lines
// [j1, j2) one by one, "~" when the old range is replaced by the new one
// (either may be empty).
struct Opcode {
  char tag = '=';
  int64_t i1 = 0, i2 = 0, j1 = 0, j2 = 0;

  bool operator==(const Opcode&) const = default;
};

using Script = std::vector<Opcode>;

LineList splitText(std::string_view text);

// The normalised edit script between the two line lists.
Script opcodes(const LineList& a, const LineList& b);

// The script cut into hunks with `context` lines of context around changes.
std::vector<Script> grouped(const Script& script, int64_t context);

// A hunk range as the header writes it ("5", "5,3", "4,0").
std::string rangeOf(int64_t start, int64_t end);

// The function context of a hunk that starts at old line `first`: " " and the
// nearest earlier line that starts with a letter, "_" or "$", cut to 80 bytes
// and right-trimmed; empty when there is none.
std::string funcContext(const LineList& a, int64_t first);

}  // namespace gitwire
