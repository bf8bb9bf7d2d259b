/*
 * Checks the patch made from two texts, first against hunks written out by hand and then against
 * what git prints for the same texts. Diff unwraps the result for the tests, while Lines, Replace
 * and Source build the inputs. The splitting, range and function-context helpers are also called
 * directly through the internal header. A patch starts at its first @@ line and has no final
 * newline, so expected texts and git's output are trimmed to that form before they are compared.
 */
#include "gitwire/diff.hpp"
#include "gitwire/diff_internal.hpp"

#include "gitwire/git_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gitwire {
namespace {

using gitwire_test::TempDir;

std::string Lines(int from, int to, const std::string& prefix = "line ") {
  std::string s;
  for (int i = from; i <= to; ++i) s += prefix + std::to_string(i) + "\n";
  return s;
}

// The patch of two texts, which every test here expects to be made.
Patch Diff(std::string_view old_text, std::string_view new_text) {
  Result<Patch> p = UnifiedText(old_text, new_text);
  EXPECT_TRUE(p.ok()) << p.status().message();
  // EXPECT_TRUE does not end the test, so a failed result must not be unwrapped here; the caller
  // goes on with an empty patch.
  return p.ok() ? std::move(p).value() : Patch{};
}

// old with its 1-based line `n` replaced by `with` (a whole line or lines).
std::string Replace(const std::string& old, int n, const std::string& with) {
  std::istringstream in(old);
  std::string line, out;
  // getline strips the newline and each kept line gets it back, so an old text without a final
  // newline gains one. The replacement must bring its own newline, and an n beyond the last line
  // changes nothing.
  for (int i = 1; std::getline(in, line); ++i) out += i == n ? with : line + "\n";
  return out;
}

TEST(UnifiedText, EdgeCasesHoldByteForByte) {
  // Lines that start with a digit never give a function context.
  const std::string thirty = Lines(1, 30, "");
  struct Case {
    const char* what;
    std::string old, neu, patch;
    int64_t additions, deletions;
  } cases[] = {
      {"equal texts", "a\nb\n", "a\nb\n", "", 0, 0},
      {"two empty texts", "", "", "", 0, 0},
      {"into an empty text", "", "one\ntwo\n", "@@ -0,0 +1,2 @@\n+one\n+two", 2, 0},
      {"out to an empty text", "one\ntwo\n", "", "@@ -1,2 +0,0 @@\n-one\n-two", 0, 2},
      {"final newline dropped", "same\n", "same", "@@ -1 +1 @@\n-same\n+same\n\\ No newline at end of file", 1, 1},
      {"final newline added", "same", "same\n", "@@ -1 +1 @@\n-same\n\\ No newline at end of file\n+same", 1, 1},
      {"no final newline on both sides", "a\nb", "a\nc", "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n"
                                                         "\\ No newline at end of file", 1, 1},
      {"unchanged last line without newline", "a\nz", "b\nz", "@@ -1,2 +1,2 @@\n-a\n+b\n z\n"
                                                           "\\ No newline at end of file", 1, 1},
      {"line 10 of 30", thirty, Replace(thirty, 10, "ten\n"),
       "@@ -7,7 +7,7 @@\n 7\n 8\n 9\n-10\n+ten\n 11\n 12\n 13", 1, 1},
      {"changes 6 lines apart share a hunk", thirty, Replace(Replace(thirty, 10, "ten\n"), 17, "seventeen\n"),
       "@@ -7,14 +7,14 @@\n 7\n 8\n 9\n-10\n+ten\n 11\n 12\n 13\n 14\n 15\n 16\n-17\n+seventeen\n 18\n 19\n 20",
       2, 2},
      {"changes 7 lines apart do not", thirty, Replace(Replace(thirty, 10, "ten\n"), 18, "eighteen\n"),
       "@@ -7,7 +7,7 @@\n 7\n 8\n 9\n-10\n+ten\n 11\n 12\n 13\n"
       "@@ -15,7 +15,7 @@\n 15\n 16\n 17\n-18\n+eighteen\n 19\n 20\n 21", 2, 2},
      {"insertion slides as low as it can", "a\nb\nc\n", "a\nb\na\nb\nc\n",
       "@@ -1,3 +1,5 @@\n a\n b\n+a\n+b\n c", 2, 0},
      {"carriage returns stay in their lines", "a\r\nb\r\n", "a\r\nc\r\n", "@@ -1,2 +1,2 @@\n a\r\n-b\r\n+c\r", 1, 1},
  };
  for (const Case& c : cases) {
    const Patch p = Diff(c.old, c.neu);
    EXPECT_EQ(p.patch, c.patch) << c.what;
    EXPECT_EQ(p.additions, c.additions) << c.what;
    EXPECT_EQ(p.deletions, c.deletions) << c.what;
  }
}

TEST(UnifiedText, FunctionContextIsTheNearestLineStartingWithALetter) {
  // 4 + 90 + 6 = 100 characters, so that the cut to 80 in the header shows.
  const std::string longName = "int " + std::string(90, 'f') + "(void)";
  std::string old = "package main\n" + longName + " \t\n\tbody\n 1 indented\n12 digits\n\t tab\n\nx\ny\nz\nw\nv\n";
  const Patch p = Diff(old, Replace(old, 11, "W\n"));
  EXPECT_EQ(p.patch.substr(0, p.patch.find('\n')), "@@ -8,5 +8,5 @@ " + longName.substr(0, 80));

  const std::string trailing = "func   \t\n1\n2\n3\n4\n5\n";
  // The 21 characters include the newline right after func, which proves that the trailing blanks
  // are gone.
  EXPECT_EQ(Diff(trailing, Replace(trailing, 6, "five\n")).patch.substr(0, 21), "@@ -3,4 +3,4 @@ func\n");
  const std::string none = " a\n\tb\n9\n_\n$x\nq\n";
  EXPECT_EQ(Diff(none, Replace(none, 4, "u\n")).patch.substr(0, 16), "@@ -1,6 +1,6 @@\n");
  // The second argument is the number of lines above the hunk: with 5 the nearest candidate is the
  // fifth line, $x. An underscore or a dollar sign counts like a letter, and a context that is
  // found carries its own leading space.
  EXPECT_EQ(funcContext(splitText(none), 5), " $x");
  EXPECT_EQ(funcContext(splitText(none), 4), " _");
  EXPECT_EQ(funcContext(splitText(none), 3), "");
}

TEST(UnifiedText, LargeVeryDifferentTextsBecomeOneChange) {
  auto alternate = [](int n) {
    std::string old, neu;
    for (int i = 0; i < n; ++i) {
      old += "line " + std::to_string(i) + "\n";
      // Odd lines differ and even ones are equal, so half of the lines could be kept by an exact
      // comparison.
      neu += (i % 2 == 1 ? "changed " : "line ") + std::to_string(i) + "\n";
    }
    return std::make_pair(old, neu);
  };
  {
    const auto [old, neu] = alternate(6000);
    const Patch p = Diff(old, neu);
    EXPECT_EQ(p.additions, 5999);
    EXPECT_EQ(p.deletions, 5999);
    std::string want = "@@ -1,6000 +1,6000 @@\n line 0\n";
    for (int i = 1; i < 6000; ++i) want += "-line " + std::to_string(i) + "\n";
    for (int i = 1; i < 6000; ++i) want += "+" + std::string(i % 2 == 1 ? "changed " : "line ") + std::to_string(i) + "\n";
    // The loops end each line with a newline, but a patch has none at its end.
    want.pop_back();
    EXPECT_EQ(p.patch, want);
  }
  {
    const auto [old, neu] = alternate(2000);
    const Patch p = Diff(old, neu);
    EXPECT_EQ(p.additions, 1000);
    // At this size the even lines are still matched, leaving 1000 changed ones. Single equal lines
    // between changes are too few to split the hunk, so it covers all 2000 lines.
    EXPECT_EQ(p.deletions, 1000);
    std::string want = "@@ -1,2000 +1,2000 @@\n";
    for (int i = 0; i < 2000; ++i) {
      want += i % 2 == 0 ? " line " + std::to_string(i) + "\n"
                         : "-line " + std::to_string(i) + "\n+changed " + std::to_string(i) + "\n";
    }
    want.pop_back();
    EXPECT_EQ(p.patch, want);
  }
}

// Two adjacent lines that trade places can be written as a move of either
// line; both scripts are minimal. The middle-snake search settles it by
// inserting the second line before the first (git deletes the first line and
// adds it after the second instead).
TEST(UnifiedText, SwappedLinesInsertBeforeDeleting) {
  EXPECT_EQ(Diff("1\nA\nB\n2\n", "1\nB\nA\n2\n").patch, "@@ -1,4 +1,4 @@\n 1\n+B\n A\n-B\n 2");
}

TEST(UnifiedText, RangesAndSplitting) {
  // The arguments are a zero-based start and an end that is not included. One line prints as its
  // 1-based number alone, 4 to 7 as 5,3, and an empty range names the line before it with a count
  // of 0.
  EXPECT_EQ(rangeOf(4, 5), "5");
  EXPECT_EQ(rangeOf(4, 4), "4,0");
  EXPECT_EQ(rangeOf(0, 0), "0,0");
  EXPECT_EQ(rangeOf(4, 7), "5,3");
  // An empty text has no lines and does not count as lacking a final newline, whereas a lone
  // newline is one empty line.
  EXPECT_TRUE(splitText("").lines.empty());
  EXPECT_FALSE(splitText("").noFinalNewline);
  EXPECT_EQ(splitText("\n").lines, (std::vector<std::string_view>{""}));
  EXPECT_FALSE(splitText("\n").noFinalNewline);
  EXPECT_EQ(splitText("a\n\nb").lines, (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_TRUE(splitText("a\n\nb").noFinalNewline);
}

// git's hunks for a pair of texts: the output after the file header lines,
// without its final newline.
std::string GitHunks(const TempDir& dir, const std::string& old, const std::string& neu) {
  gitwire_test::WriteFile(dir.path() / "old", old);
  gitwire_test::WriteFile(dir.path() / "new", neu);
  // The indent heuristic, which git applies by default, moves hunks according to indentation; it
  // is turned off so that the positions can agree.
  const auto r = gitwire_test::Git(dir.path(), {"diff", "--no-index", "--no-indent-heuristic", "-U3", "old", "new"});
  // With --no-index git exits with 1 when the files differ, so only a higher status is an error.
  EXPECT_LE(r.status, 1) << r.err;
  const size_t at = r.out.find("\n@@ ");
  // Equal texts make git print nothing, which corresponds to an empty patch.
  if (at == std::string::npos) return "";
  std::string hunks = r.out.substr(at + 1);
  hunks.pop_back();
  return hunks;
}

std::string Source() {
  std::string s = "#include <stdio.h>\n\nstatic int counter;\n\n";
  // Eight functions that are almost the same repeat their braces, blank lines and returns, so an
  // edit can be aligned in many ways and the choice has to agree with git's.
  for (int f = 0; f < 8; ++f) {
    s += "int function_" + std::to_string(f) + "(int x)\n{\n";
    s += "\tint y = x * " + std::to_string(f) + ";\n";
    s += "\tif (y > 10) {\n\t\treturn y;\n\t}\n";
    s += "\treturn x + " + std::to_string(f) + ";\n}\n\n";
  }
  s += "int main(void)\n{\n\treturn function_0(1);\n}\n";
  return s;
}

TEST(UnifiedText, RealisticEditsMatchGitDiff) {
  TempDir dir;
  const std::string src = Source();
  auto replaceAll = [](std::string s, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text. Otherwise turning \n into \r\n would find its
    // own newline again and never end.
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
    return s;
  };
  auto insertAt = [](std::string s, const std::string& anchor, const std::string& text) {
    // The anchor must occur in the text: find would give npos otherwise, and insert throws on
    // that. The same holds for erase below.
    return s.insert(s.find(anchor), text);
  };
  auto erase = [](std::string s, const std::string& text) { return s.erase(s.find(text), text.size()); };
  // Must equal what Source writes for f = 3 byte for byte, because it is searched for there to be
  // deleted.
  const std::string fn3 = "int function_3(int x)\n{\n\tint y = x * 3;\n\tif (y > 10) {\n\t\treturn y;\n\t}\n"
                          "\treturn x + 3;\n}\n\n";
  const std::string newFn = "int helper(int x)\n{\n\tif (x > 10) {\n\t\treturn x;\n\t}\n\treturn 0;\n}\n\n";
  const std::vector<std::pair<const char*, std::string>> edits = {
      {"one line changed", replaceAll(src, "x * 5", "x * 50")},
      {"a line added at the top", "// header\n" + src},
      {"last lines changed", replaceAll(src, "\treturn function_0(1);\n}\n", "\treturn function_0(2);\n}\n/* end */\n")},
      {"a function deleted", erase(src, fn3)},
      {"a function inserted between similar ones", insertAt(src, "int function_4", newFn)},
      {"blank lines inserted", replaceAll(src, "\n\nint function_6", "\n\n\n\nint function_6")},
      {"a block duplicated", insertAt(src, "int function_2", fn3)},
      {"every return changed", replaceAll(src, "\treturn x", "\treturn (long)x")},
      {"braces moved", replaceAll(src, "(int x)\n{\n", "(int x) {\n")},
      {"final newline removed", src.substr(0, src.size() - 1)},
      {"rewritten middle", replaceAll(replaceAll(src, "function_4", "fn_four"), "y > 10", "y >= 10")},
      {"windows line endings", replaceAll(src, "\n", "\r\n")},
      {"closing braces of two functions", erase(erase(src, "\treturn x + 1;\n}\n"), "\treturn x + 6;\n}\n")},
  };
  for (const auto& [what, neu] : edits) {
    const Patch p = Diff(src, neu);
    EXPECT_EQ(p.patch, GitHunks(dir, src, neu)) << what;
    // Swapping the sides turns insertions into deletions, so ties between equally short scripts
    // are tested from both directions.
    EXPECT_EQ(Diff(neu, src).patch, GitHunks(dir, neu, src)) << what << " (reversed)";
  }
}

// A small deterministic stream of numbers.
class Lcg {
 public:
  explicit Lcg(uint64_t seed) : s_(seed) {}
  uint32_t Next(uint32_t bound) {
    // The product wraps modulo 2^64, as unsigned arithmetic does. The weak low bits are shifted
    // out before the remainder, which lies in 0 to bound - 1; bound must not be 0.
    s_ = s_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>((s_ >> 33) % bound);
  }

 private:
  uint64_t s_;
};

TEST(UnifiedText, RandomTextsCountLikeGitNumstat) {
  // So few different lines make repeats frequent, and "a" beside "a " shows that a trailing blank
  // counts as a difference.
  const char* alphabet[] = {"a", "b", "c", "d", "", "a ", "}"};
  // The fixed seed gives the same pairs on each run, so a reported pair number can be reproduced.
  Lcg rng(20240601);
  auto text = [&]() {
    std::string s;
    const uint32_t n = rng.Next(14);
    for (uint32_t i = 0; i < n; ++i) s += std::string(alphabet[rng.Next(7)]) + "\n";
    // One nonempty text in four loses its final newline; a text of one empty line becomes empty
    // that way.
    if (!s.empty() && rng.Next(4) == 0) s.pop_back();
    return s;
  };
  TempDir dir;
  constexpr int kPairs = 400;
  std::vector<Patch> ours;
  for (int i = 0; i < kPairs; ++i) {
    const std::string old = text();
    // Half the pairs are edits of the old text, half unrelated texts.
    std::string neu = text();
    if (i % 2 == 0) {
      std::string edited;
      std::istringstream in(old);
      for (std::string line; std::getline(in, line);) {
        // Of six equally likely values, 0 deletes the line, 1 puts a random line before it and the
        // others keep it.
        const uint32_t r = rng.Next(6);
        if (r == 0) continue;
        if (r == 1) edited += std::string(alphabet[rng.Next(7)]) + "\n";
        edited += line + "\n";
      }
      neu = edited;
    }
    gitwire_test::WriteFile(dir.path() / "old" / ("f" + std::to_string(i)), old);
    gitwire_test::WriteFile(dir.path() / "new" / ("f" + std::to_string(i)), neu);
    ours.push_back(Diff(old, neu));
  }
  // One run over both folders covers all pairs. Only the counts are compared, since equally short
  // scripts may place their lines differently.
  const auto r = gitwire_test::Git(dir.path(), {"diff", "--no-index", "--numstat", "old", "new"});
  ASSERT_LE(r.status, 1) << r.err;
  std::map<int, std::pair<int64_t, int64_t>> theirs;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) {
    std::istringstream fields(line);
    int64_t add = 0, del = 0;
    fields >> add >> del;
    const std::string path = line.substr(line.rfind('\t') + 1);
    const size_t f = path.rfind("/f");
    ASSERT_NE(f, std::string::npos) << line;
    // The number after the last /f is the pair, so a path ending in /f12 gives 12.
    theirs[std::atoi(path.c_str() + f + 2)] = {add, del};
  }
  for (int i = 0; i < kPairs; ++i) {
    // Pairs with equal texts do not appear in git's list and count as 0 and 0.
    const auto want = theirs.count(i) != 0 ? theirs[i] : std::make_pair<int64_t, int64_t>(0, 0);
    EXPECT_EQ(ours[i].additions, want.first) << "pair " << i;
    EXPECT_EQ(ours[i].deletions, want.second) << "pair " << i;
  }
}

}  // namespace
}  // namespace gitwire
