// The patch walk and placement of new review comments: the positions,
// sides and line numbers of a patch with one and two hunks, the placement
// rules by position, line, range and file, and the walk and placement on
// arbitrary text (seeded, repeatable), which must never fail and must keep
// their own invariants.
#include "twin/rest/review_comments/patch.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using twin::ReviewCommentAnchorAsk;
using twin::ReviewCommentPlacement;

// One hunk: three context lines, four removed, twelve added; no final line feed.
std::string onePatch() {
  std::string p = "@@ -8,7 +8,15 @@ func x() {\n c1\n c2\n c3";
  for (int i = 0; i < 4; ++i) p += "\n-r" + std::to_string(i);
  for (int i = 0; i < 12; ++i) p += "\n+a" + std::to_string(i);
  return p;
}

ReviewCommentAnchorAsk ask(std::optional<int64_t> position, std::optional<int64_t> line, std::string side = "RIGHT",
                           std::optional<int64_t> startLine = std::nullopt,
                           std::optional<std::string> startSide = std::nullopt) {
  ReviewCommentAnchorAsk a;
  a.position = position;
  a.line = line;
  a.side = std::move(side);
  a.startLine = startLine;
  a.startSide = std::move(startSide);
  return a;
}

std::string show(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "null"; }

TEST(ReviewCommentPatch, PlacementTable) {
  const std::string p = onePatch();
  struct Case {
    ReviewCommentAnchorAsk ask;
    std::string want;  // invalid field, or "position line side start_line start_side"
  } cases[] = {
      {ask(1, {}), "1 8 RIGHT null -"},
      {ask(4, {}, "RIGHT"), "4 11 LEFT null -"},
      {ask(8, {}), "8 11 RIGHT null -"},
      {ask(19, {}), "19 22 RIGHT null -"},
      {ask(20, {}), "position"},
      {ask(0, {}), "position"},
      {ask({}, 11, "LEFT"), "4 11 LEFT null -"},
      {ask({}, 11, "RIGHT"), "8 11 RIGHT null -"},
      {ask({}, 8, "LEFT"), "1 8 LEFT null -"},
      {ask({}, 8, "RIGHT"), "1 8 RIGHT null -"},
      {ask({}, 30, "RIGHT"), "line"},
      {ask({}, 30, "LEFT"), "line"},
      {ask({}, 0), "line"},
      {ask({}, {}), "line"},
      // The line decides when both are given.
      {ask(19, 8), "1 8 RIGHT null -"},
      // Ranges: start_line below line, found on the start side (RIGHT unless given).
      {ask({}, 12, "RIGHT", 8), "9 12 RIGHT 8 RIGHT"},
      {ask({}, 12, "RIGHT", 9, "LEFT"), "9 12 RIGHT 9 LEFT"},
      {ask({}, 12, "RIGHT", 12), "start_line"},
      {ask({}, 12, "RIGHT", 0), "start_line"},
      {ask({}, 12, "RIGHT", {}, "RIGHT"), "start_side"},
      {ask({}, 12, "LEFT", 8), "5 12 LEFT 8 RIGHT"},
      {ask({}, 20, "RIGHT", 15, "LEFT"), "start_line"},
  };
  for (const auto& c : cases) {
    const ReviewCommentPlacement got = twin::reviewCommentPlace(p, c.ask);
    const std::string text = got.invalidField.empty()
                                 ? show(got.position) + " " + show(got.line) + " " + got.side + " " +
                                       show(got.startLine) + " " + got.startSide.value_or("-")
                                 : got.invalidField;
    EXPECT_EQ(text, c.want) << "position " << show(c.ask.position) << " line " << show(c.ask.line);
  }
  // The hunk of position 4 is the header and the four lines up to it.
  EXPECT_EQ(twin::reviewCommentPlace(p, ask(4, {})).diffHunk, "@@ -8,7 +8,15 @@ func x() {\n c1\n c2\n c3\n-r0");
}

TEST(ReviewCommentPatch, LaterHunksBackslashesAndAFinalLineFeed) {
  const std::string p = "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+B\n@@ -10 +10 @@ tail\n x\n";
  const auto lines = twin::reviewCommentWalkPatch(p);
  // Positions: a 1, -b 2, backslash 3 (no line), +B 4, header 5, x 6, "" 7.
  std::string got;
  for (const auto& l : lines)
    got += std::to_string(l.position) + ":" + std::string(l.side) + ":" + std::to_string(l.oldLn) + "/" +
           std::to_string(l.newLn) + " ";
  EXPECT_EQ(got, "1:BOTH:1/1 2:LEFT:2/0 4:RIGHT:0/2 6:BOTH:10/10 7:BOTH:11/11 ");
  EXPECT_EQ(twin::reviewCommentPlace(p, ask(3, {})).invalidField, "position");
  EXPECT_EQ(twin::reviewCommentPlace(p, ask(6, {})).diffHunk, "@@ -10 +10 @@ tail\n x");
  EXPECT_EQ(twin::reviewCommentPlace(p, ask(7, {})).diffHunk, "@@ -10 +10 @@ tail\n x\n");

  // A header that does not read is skipped and counts nothing.
  EXPECT_EQ(twin::reviewCommentWalkPatch("@@ nonsense\n@@ -1 +1 @@\n a").front().position, 1);
  EXPECT_FALSE(twin::reviewCommentParseHunkHeader("@@ -x +1 @@"));
  EXPECT_FALSE(twin::reviewCommentParseHunkHeader("@@ -1 +1"));
  EXPECT_EQ(twin::reviewCommentParseHunkHeader("@@  -3,0   +4,2 @@")->newStart, 4);
}

TEST(ReviewCommentPatch, EmptyPatchAndFileComments) {
  ReviewCommentPlacement got = twin::reviewCommentPlace("", ask({}, 5));
  EXPECT_EQ(show(got.position) + " " + show(got.line) + " [" + got.diffHunk + "]", "5 5 []");
  got = twin::reviewCommentPlace("", ask(3, {}, "LEFT"));
  EXPECT_EQ(show(got.position) + " " + show(got.line) + " " + got.side, "3 null LEFT");
  EXPECT_EQ(twin::reviewCommentPlace("", ask(0, {})).invalidField, "position");

  ReviewCommentAnchorAsk file = ask(99, 99, "LEFT", 1, "RIGHT");
  file.subjectType = "file";
  got = twin::reviewCommentPlace(onePatch(), file);
  EXPECT_EQ(got.invalidField, "");
  EXPECT_EQ(show(got.position) + show(got.line) + show(got.startLine) + got.side, "nullnullnullLEFT");
  EXPECT_EQ(got.diffHunk, "@@ -8,7 +8,15 @@ func x() {\n c1");
}

// Arbitrary text: the walk keeps positions increasing and each line's hunk
// starting at a header and ending at the line; placing by any position or
// line either refuses with a field or lands on a line of the walk.
TEST(ReviewCommentPatch, ArbitraryPatchesNeverFailAndStayConsistent) {
  std::mt19937_64 rng(20260201);
  const std::string pieces[] = {"@@ -1,3 +1,4 @@", "@@ -9223372036854775807 +9223372036854775807 @@",
                                "@@ --5 ++-2 @@",  "@@@@",
                                "@@ -1",           " ctx",
                                "+add",            "-del",
                                "\\ nl",           "",
                                "x",               "@@ -0,0 +0,0 @@ \xff\xfe"};
  for (int round = 0; round < 3000; ++round) {
    std::string patch;
    const int n = static_cast<int>(rng() % 24);
    for (int i = 0; i < n; ++i) {
      if (i) patch += (rng() % 9 == 0) ? "\r\n" : "\n";
      patch += pieces[rng() % std::size(pieces)];
      if (rng() % 7 == 0) patch += static_cast<char>(rng() % 256);
    }
    const auto lines = twin::reviewCommentWalkPatch(patch);
    int64_t last = 0;
    for (const auto& l : lines) {
      ASSERT_GT(l.position, last) << patch;
      last = l.position;
      ASSERT_LE(l.hunkBegin, l.end);
      ASSERT_LE(l.end, patch.size());
      ASSERT_TRUE(patch.compare(l.hunkBegin, 2, "@@") == 0) << patch;
    }
    const int64_t probe = static_cast<int64_t>(rng() % 30) - 3;
    for (const auto& a : {ask(probe, {}), ask({}, probe, rng() % 2 ? "LEFT" : "RIGHT"),
                          ask({}, probe, "RIGHT", probe - 1)}) {
      const ReviewCommentPlacement got = twin::reviewCommentPlace(patch, a);
      if (!got.invalidField.empty() || lines.empty()) continue;
      bool found = false;
      for (const auto& l : lines) found = found || (got.position && l.position == *got.position);
      ASSERT_TRUE(found) << patch;
      ASSERT_TRUE(got.diffHunk.starts_with("@@")) << patch;
    }
  }
}

}  // namespace
