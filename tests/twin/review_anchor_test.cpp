// Placing review comments in a unified patch: hunk headers, anchoring by
// position and by line on each side, and the hunk a comment carries.
#include "json/json.hpp"
#include "twin/rest/reviews/anchor.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

json::Object entry(const std::string& doc) {
  auto r = json::Parse(doc);
  EXPECT_TRUE(r.ok && r.value.is_object()) << doc;
  return r.ok && r.value.is_object() ? r.value.get_object() : json::Object{};
}

// A header, a context line, an added line and a context line.
const std::string kFour = "@@ -1,2 +1,3 @@\n a\n+b\n c";
const std::string kTwoHunks = "@@ -1,2 +1,2 @@ first\n a\n-b\n+B\n@@ -10,3 +10,4 @@ second\n x\n+y\n z\n w\n";

TEST(ReviewAnchor, HunkHeaders) {
  struct Case {
    std::string line;
    bool header;
    int64_t oldStart, oldCount, newStart, newCount;
  } cases[] = {
      {"@@ -8,7 +8,15 @@ func Decode() {", true, 8, 7, 8, 15},
      {"@@ -3 +3,0 @@", true, 3, 1, 3, 0},
      {"@@ a b @@", true, 0, 1, 0, 1},           // fields that are no numbers read as 0
      {"@@  -1,2   +4,5  extra @@ tail", true, 1, 2, 4, 5},
      {"@@ -1,2 @@", false, 0, 0, 0, 0},         // one field
      {"@@ -1,2 +1,2", false, 0, 0, 0, 0},       // no closing marker
      {"@@@", false, 0, 0, 0, 0},
      {" @@ -1 +1 @@", false, 0, 0, 0, 0},       // must start the line
      {"@@ --9223372036854775808,1 +9223372036854775807,9223372036854775807 @@", true,
       INT64_MIN, 1, INT64_MAX, INT64_MAX},
      {"@@ -99999999999999999999 +1 @@", true, 0, 1, 1, 1},  // out of range reads as 0
  };
  for (const Case& k : cases) {
    const auto h = twin::reviewParseHunkHeader(k.line);
    ASSERT_EQ(h.has_value(), k.header) << k.line;
    if (!h) continue;
    EXPECT_EQ(h->oldStart, k.oldStart) << k.line;
    EXPECT_EQ(h->oldCount, k.oldCount) << k.line;
    EXPECT_EQ(h->newStart, k.newStart) << k.line;
    EXPECT_EQ(h->newCount, k.newCount) << k.line;
  }
}

TEST(ReviewAnchor, AnchoredOrNot) {
  struct Case {
    std::string patch, entry;
    bool ok;
  } cases[] = {
      // By position: the lines after the first header.
      {kFour, R"({"position":1})", true},
      {kFour, R"({"position":3})", true},
      {kFour, R"({"position":0})", false},
      {kFour, R"({"position":4})", false},
      {kFour, R"({"position":-1})", false},
      {kFour + "\n", R"({"position":4})", true},  // the final empty line counts
      {kFour, R"({"position":1,"line":99})", true},  // line is not looked at then
      {kFour, R"({"position":null,"line":3})", true},
      // By line on its side, then the start line on its own side.
      {kFour, R"({"line":3})", true},
      {kFour, R"({"line":3,"side":"RIGHT"})", true},
      {kFour, R"({"line":3,"side":"LEFT"})", false},
      {kFour, R"({"line":4})", false},
      {kFour, R"({"line":2,"start_line":3,"start_side":"LEFT"})", false},
      {kFour, R"({"line":2,"start_line":1})", true},
      {kFour, R"({"line":2,"side":"LEFT","start_line":3})", false},  // start side follows side
      {kFour, R"({"line":0,"start_line":99})", true},
      {kFour, R"({})", true},
      // Two hunks: lines 1-2 and 10-13 on the new side.
      {kTwoHunks, R"({"line":11})", true},
      {kTwoHunks, R"({"line":5})", false},
      {kTwoHunks, R"({"line":11,"start_line":2})", true},  // in different hunks
      {kTwoHunks, R"({"position":8})", true},
      {kTwoHunks, R"({"position":10})", false},
      // A count of 0 holds nothing.
      {"@@ -3 +3,0 @@\n-x", R"({"line":3})", false},
      {"@@ -3 +3,0 @@\n-x", R"({"line":3,"side":"LEFT"})", true},
      // Without hunks: positions and lines are refused, the rest accepted.
      {"just text\nmore", R"({"position":1})", false},
      {"just text\nmore", R"({"line":1})", false},
      {"just text\nmore", R"({})", true},
      // A blank patch accepts everything.
      {"", R"({"position":-5,"line":7})", true},
      {" \n\t", R"({"line":7})", true},
      // Ranges at the ends of the number line do not overflow.
      {"@@ -1 +9223372036854775807,9223372036854775807 @@", R"({"line":9223372036854775807})", true},
      {"@@ -1 +-9223372036854775808,2 @@", R"({"line":-9223372036854775807})", true},
  };
  for (const Case& k : cases)
    EXPECT_EQ(twin::reviewAnchorOK(k.patch, entry(k.entry)), k.ok) << k.patch << " / " << k.entry;
}

TEST(ReviewAnchor, DiffHunks) {
  const std::string first = "@@ -1,2 +1,2 @@ first\n a\n-b\n+B";
  const std::string second = "@@ -10,3 +10,4 @@ second\n x\n+y\n z\n w\n";  // the patch's final line feed stays
  struct Case {
    std::string patch, entry, hunk;
  } cases[] = {
      {kTwoHunks, R"({"line":11})", second},
      {kTwoHunks, R"({"line":2})", first},
      {kTwoHunks, R"({})", first},
      {kTwoHunks, R"({"position":8})", first},        // position plays no part
      {kTwoHunks, R"({"line":11,"side":"LEFT"})", second},  // old 10-12
      {kTwoHunks, R"({"line":13,"side":"LEFT"})", first},   // held by none: the first
      {kFour, R"({"line":3})", kFour},
      {"preamble\n" + kFour, R"({})", kFour},
      {"no hunks at all", R"({})", ""},
      {"   ", R"({"line":1})", ""},
  };
  for (const Case& k : cases) EXPECT_EQ(twin::reviewDiffHunk(k.patch, entry(k.entry)), k.hunk) << k.entry;
}

}  // namespace
