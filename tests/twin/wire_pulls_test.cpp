// The shared pull request wire objects and helpers that need no world: ids, path
// escaping, paging arithmetic and the Link format, labels and file entries.
#include "runtime/values.hpp"
#include "twin/rest/paging.hpp"
#include "twin/rest/pulls/wire.hpp"
#include "twin/pulls_world.hpp"
#include "twin/rgit_support.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace twin;
using pulls_test::Enc;
using pulls_test::Obj;

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// A legacy node id is the base64 of a literal 0, the length of the type name, a colon, the name
// and the number. User has four letters, so User 1038 encodes 04:User1038; the length is not
// padded, so Repository gives 010.
TEST(WirePulls, Ids) {
  EXPECT_EQ(legacyNodeID("PullRequest", 2000041), "MDExOlB1bGxSZXF1ZXN0MjAwMDA0MQ==");
  EXPECT_EQ(runtime::Base64Decode(legacyNodeID("User", 1038)).value_or(""), "04:User1038");
  EXPECT_EQ(runtime::Base64Decode(legacyNodeID("X", 0)).value_or(""), "01:X0");
  EXPECT_EQ(runtime::Base64Decode(legacyNodeID("Repository", -5)).value_or(""), "010:Repository-5");

  // The first six digest bytes of "abc" are a9993e364706.
  EXPECT_EQ(ghSyntheticID("abc"), 186475638834950);
  // The same number in hex shows the byte order: the first digest byte, a9, is the most
  // significant.
  EXPECT_EQ(ghSyntheticID("abc"), 0xa9993e364706);
  const int64_t id = ghSyntheticID("state_user:tb-owner");
  EXPECT_GT(id, 0);
  // Six digest bytes are 48 bits, so a synthetic id stays below 2^48 and is never negative.
  EXPECT_LT(id, int64_t{1} << 48);

  // The parts are joined by NUL bytes before hashing. The expected string passes its length, 4 + 1
  // + 16 + 1 + 2 = 24, because a plain literal would end at the first NUL, and it is split before
  // 41 because \041 would be read as one octal escape.
  EXPECT_EQ(ghSyntheticSHA({"head", "tb-owner/tb-repo", "41"}),
            runtime::Sha1Hex(std::string("head\0tb-owner/tb-repo\0" "41", 24)));
  EXPECT_EQ(ghSyntheticSHA({"x"}), runtime::Sha1Hex("x"));
}

// Escaping works byte by byte with upper-case hex digits, so a two-byte UTF-8 letter becomes two
// escapes. The NUL case gives its length of 5 so that the x after the NUL belongs to the input.
TEST(WirePulls, PathSegmentEscape) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"bug", "bug"},
      {"good first issue", "good%20first%20issue"},
      {"a/b?c;d,e", "a%2Fb%3Fc%3Bd%2Ce"},
      {"keep-_.~$&+:=@", "keep-_.~$&+:=@"},
      {"100%", "100%25"},
      {"\xc3\xa9t\xc3\xa9", "%C3%A9t%C3%A9"},
      {std::string("nul\0x", 5), "nul%00x"},
  };
  for (const auto& c : cases) EXPECT_EQ(ghPathSegmentEscape(c.in), c.out) << c.in;
}

// The window is the half-open range [begin, end) of zero-based indexes for a one-based page: page
// 3 of 100 over 250 items is 200 to 250. A page past the end, or a page or size below 1, gives the
// empty window at total. Rows such as {kMax, 100, 3} would overflow if the page were simply
// multiplied by the size.
TEST(Paging, Window) {
  struct Case {
    int64_t page, perPage;
    size_t total, begin, end;
  } cases[] = {
      {1, 30, 0, 0, 0},      {1, 2, 3, 0, 2},         {2, 2, 3, 2, 3},        {3, 2, 3, 3, 3},
      {9, 2, 3, 3, 3},       {1, 100, 250, 0, 100},   {3, 100, 250, 200, 250}, {kMax, 100, 3, 3, 3},
      {kMax, 1, 3, 3, 3},    {kMax / 2, 100, 7, 7, 7}, {0, 10, 5, 5, 5},       {1, 0, 5, 5, 5},
      {-4, 10, 5, 5, 5},
  };
  for (const auto& c : cases) {
    auto [b, e] = pagingWindow(c.page, c.perPage, c.total);
    EXPECT_EQ(b, c.begin) << c.page << " " << c.perPage << " " << c.total;
    EXPECT_EQ(e, c.end) << c.page << " " << c.perPage << " " << c.total;
  }
  // The page count rounds up, so 5 items by 2 make 3 pages, and an empty list has 0 pages rather
  // than 1.
  EXPECT_EQ(pagingPageCount(0, 30), 0);
  EXPECT_EQ(pagingPageCount(5, 2), 3);
  EXPECT_EQ(pagingPageCount(4, 2), 2);
  EXPECT_EQ(pagingPageCount(250, 100), 3);
}

// The relations come in the order prev, next, last, first. A page beyond the end still points prev
// at the page before it, so page 9 of 2 names 8 and is not pulled back to 2.
TEST(Paging, LinkHeader) {
  auto url = [](int64_t p) { return "u?page=" + std::to_string(p); };
  struct Case {
    int64_t page, last;
    std::string want;
  } cases[] = {
      {1, 1, ""},
      {1, 3, R"(<u?page=2>; rel="next", <u?page=3>; rel="last")"},
      {2, 3, R"(<u?page=1>; rel="prev", <u?page=3>; rel="next", <u?page=3>; rel="last", <u?page=1>; rel="first")"},
      {3, 3, R"(<u?page=2>; rel="prev", <u?page=1>; rel="first")"},
      {9, 2, R"(<u?page=8>; rel="prev", <u?page=1>; rel="first")"},
      {kMax, 1, "<u?page=" + std::to_string(kMax - 1) + R"(>; rel="prev", <u?page=1>; rel="first")"},
  };
  for (const auto& c : cases) EXPECT_EQ(pagingLinkHeader(c.page, c.last, url), c.want) << c.page;
}

// A stored label is a bare name or an object whose own values win over the defaults. A name that
// is not a string is kept but adds nothing to the url, which then ends in labels/.
TEST(WirePulls, Label) {
  const std::string api = "https://api.example.com/repos/o/r/labels/";
  struct Case {
    std::string stored;  // JSON
    std::string want;    // JSON, or "" for no label
  } cases[] = {
      {R"("good first issue")",
       R"({"color":"ededed","default":false,"description":null,"name":"good first issue","url":")" + api +
           R"(good%20first%20issue"})"},
      {R"({"name":"bug","color":"d73a4a","id":7,"url":"stored"})",
       R"({"color":"d73a4a","default":false,"description":null,"id":7,"name":"bug","url":"stored"})"},
      {R"({})", R"({"color":"ededed","default":false,"description":null,"url":")" + api + R"("})"},
      {R"({"name":5})", R"({"color":"ededed","default":false,"description":null,"name":5,"url":")" + api + R"("})"},
      {R"("")", ""},
      {R"(null)", ""},
      {R"(3)", ""},
      {R"(["bug"])", ""},
  };
  for (const auto& c : cases) {
    const auto parsed = json::Parse(c.stored);
    ASSERT_TRUE(parsed.ok) << c.stored;
    auto label = ghLabel(parsed.value, "o/r");
    EXPECT_EQ(label ? Enc(*label) : "", c.want) << c.stored;
  }
}

// A missing status becomes modified. An empty stored patch keeps its key, while an empty
// previous_filename is left out, as the third row shows.
TEST(WirePulls, DiffEntry) {
  const std::string head = "0123456789012345678901234567890123456789";
  struct Case {
    std::string row;
    std::string want;  // the expected keys that matter, as a JSON object
  } cases[] = {
      // A stored sha wins; counts, status and URLs as stored.
      {R"({"filename":"a.go","status":"added","sha":"abc","additions":3,"deletions":2,"changes":9,"patch":"@@",)"
       R"("blob_url":"b","raw_url":"r","contents_url":"c","previous_filename":"old.go"})",
       R"({"additions":3,"blob_url":"b","changes":9,"contents_url":"c","deletions":2,"filename":"a.go",)"
       R"("patch":"@@","previous_filename":"old.go","raw_url":"r","sha":"abc","status":"added"})"},
      // No changes, or null: additions plus deletions. No patch key without a stored text.
      {R"({"filename":"a.go","additions":3,"deletions":2,"sha":"s"})",
       R"({"additions":3,"blob_url":"https://example.com/O/R/blob/)" + head +
           R"(/a.go","changes":5,"contents_url":"https://api.example.com/repos/O/R/contents/a.go?ref=)" + head +
           R"(","deletions":2,"filename":"a.go","raw_url":"https://example.com/O/R/raw/)" + head +
           R"(/a.go","sha":"s","status":"modified"})"},
      // A stored null sha, and a removed file without one, show null.
      {R"({"filename":"a","sha":null,"status":"added","changes":null,"additions":1,"deletions":1,"blob_url":"b",)"
       R"("raw_url":"r","contents_url":"c","patch":"","previous_filename":""})",
       R"({"additions":1,"blob_url":"b","changes":2,"contents_url":"c","deletions":1,"filename":"a","patch":"",)"
       R"("raw_url":"r","sha":null,"status":"added"})"},
      {R"({"filename":"a","status":"removed","blob_url":"b","raw_url":"r","contents_url":"c"})",
       R"({"additions":0,"blob_url":"b","changes":0,"contents_url":"c","deletions":0,"filename":"a",)"
       R"("raw_url":"r","sha":null,"status":"removed"})"},
      // Counts at the bounds never overflow.
      {R"({"filename":"a","sha":"s","additions":9223372036854775807,"deletions":5,"blob_url":"b","raw_url":"r",)"
       R"("contents_url":"c"})",
       R"({"additions":9223372036854775807,"blob_url":"b","changes":9223372036854775807,"contents_url":"c",)"
       R"("deletions":5,"filename":"a","raw_url":"r","sha":"s","status":"modified"})"},
  };
  // The whole encoded entry is compared, so an extra key fails too. The pull number 7 does not
  // show in these results: each row has a stored sha or ends up with null, so no blob id is
  // computed.
  for (const auto& c : cases) EXPECT_EQ(Enc(ghDiffEntry(Obj(c.row), 7, "O/R", head)), c.want) << c.row;
}

// The hashed text is the number, the file name and the patch, joined by newlines. An empty or
// non-string sha counts as missing, and a patch that is not a string counts as empty.
TEST(WirePulls, DiffEntryBlobIdIsTheGitBlobIdOfNumberNameAndPatch) {
  rgit_test::TempDir dir;
  struct Case {
    std::string row;
    std::string text;  // what git hashes
  } cases[] = {
      {R"({"filename":"pkg/a.go","patch":"@@ -1 +1 @@\n-a\n+b"})", "7\npkg/a.go\n@@ -1 +1 @@\n-a\n+b"},
      {R"({"filename":"x","sha":""})", "7\nx\n"},
      {R"({"filename":"x","sha":5,"patch":7})", "7\nx\n"},
      {R"({"sha":"","status":""})", "7\n\n"},
  };
  for (const auto& c : cases) {
    // Git itself supplies the expected id, so the test needs a git program; hash-object without -w
    // computes the id and stores nothing.
    const std::string want = rgit_test::GitOk(dir.path(), {"hash-object", "--stdin"}, c.text);
    const json::Object entry = ghDiffEntry(Obj(c.row), 7, "o/r", "h");
    EXPECT_EQ(Enc(entry.at("sha")), "\"" + want + "\"") << c.row;
  }
}

}  // namespace
