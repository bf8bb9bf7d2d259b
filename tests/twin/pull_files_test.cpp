// GET /repos/{owner}/{repo}/pulls/{pull_number}/files through the twin's
// own request road on small worlds of file rows: which rows belong, their
// order, the file entry's sha and URLs, paging that never refuses, links,
// the too-large refusal and the not-found body.
#include "gitwire/object.hpp"
#include "twin/pulls_world.hpp"
#include "twin/registers.hpp"

#include <gtest/gtest.h>

using namespace pulls_test;

namespace {

// Part of the not-found and too-large bodies, which are compared byte for byte.
const std::string kDocs = "https://docs.example.com/rest/pulls/pulls#list-pull-requests-files";

std::string q(const std::string& s) { return "\"" + s + "\""; }

// Sets up pull request 5 of o/r and lets each test add file rows under keys of its own choosing,
// because the form of the key helps decide which pull request a row belongs to.
class PullFiles : public PullsWorld {
 protected:
  PullFiles() : PullsWorld({.preserveServiceURLs = true}) {}

  void SetUp() override {
    PullsWorld::SetUp();
    Put(twin::kRegUser, "member", R"({"login":"tb-owner"})");
    Put(twin::kRegUser, "tb-owner", R"({"login":"tb-owner"})");
    Put(twin::kRegUser, "zed", R"({"login":"zed"})");
    // The stored full name keeps its case in every URL.
    Put(twin::kRegRepository, "o/r", R"({"full_name":"O/R","owner":{"login":"tb-owner"}})");
    // The changed_files count of 2 is independent of the file rows: tests store more or fewer, and
    // the list follows the rows.
    Put(twin::kRegPullRequest, "o/r#5",
        R"({"number":5,"changed_files":2,"head":{"sha":"hh"},"base":{"repo":{"full_name":"o/r"}}})");
  }
  void File(const std::string& key, const std::string& doc) { Put(twin::kRegPullRequestFile, key, doc); }
  Answer Files(const std::string& query = "", const std::string& number = "5") {
    return Get("/repos/o/r/pulls/" + number + "/files" + query);
  }
  // A filename that is not text adds an empty name, so such a row shows as a bare comma in the
  // joined result.
  static std::string Names(const Answer& a) {
    std::string out;
    for (size_t i = 0; i < a.array().size(); ++i)
      out += (i ? "," : "") + runtime::AsString(Dig(a.array()[i], "filename"));
    return out;
  }
};

TEST_F(PullFiles, NotFoundCarriesTheRequestURL) {
  struct Case {
    std::string target, url;
  } cases[] = {
      {"/repos/o/r/pulls/0/files", "o/r/pulls/0"},
      {"/repos/o/r/pulls/-1/files", "o/r/pulls/-1"},
      {"/repos/o/r/pulls/five/files", "o/r/pulls/five"},
      {"/repos/o/r/pulls/5.0/files", "o/r/pulls/5.0"},
      {"/repos/o/r/pulls/6/files", "o/r/pulls/6"},
      {"/repos/O/none/pulls/5/files", "O/none/pulls/5"},
  };
  // Pull request 5 exists, so "5.0" and "five" fail on the form of the number. The url keeps the
  // path as sent, including the capital in "O/none", and not the stored spelling.
  for (const auto& c : cases) {
    const Answer a = Get(c.target);
    EXPECT_EQ(a.status, 404) << c.target;
    EXPECT_EQ(a.body, R"({"documentation_url":")" + kDocs + R"(","message":"Not Found","status":"404",)"
                      R"("url":"https://api.example.com/repos/)" + c.url + R"(/files"})" "\n")
        << c.target;
  }
  EXPECT_EQ(Get("/repos/O/R/pulls/%205%20/files").status, 200);
}

TEST_F(PullFiles, TooManyChangedFiles) {
  const std::string tooLarge =
      R"({"documentation_url":")" + kDocs + R"(","errors":[{"code":"too_large","field":"diff","index":0,)"
      R"("message":"The diff could not be rendered as a file list.","resource":"PullRequest"}],)"
      R"("message":"Sorry, the diff exceeded the maximum number of files."})" "\n";
  // The count is read from a number and from a numeric string alike, and the largest 64-bit value
  // is refused in the same way.
  for (const char* changed : {"3001", "\"3001\"", "9223372036854775807"}) {
    Put(twin::kRegPullRequest, "o/r#5", std::string(R"({"number":5,"changed_files":)") + changed + "}");
    const Answer a = Files();
    EXPECT_EQ(a.status, 422) << changed;
    EXPECT_EQ(a.body, tooLarge) << changed;
  }
  File("o/r#5#a", R"({"filename":"a"})");
  // 3000 is the highest count accepted and 3001 the first refused. The single row is then listed
  // although the record claims 3000.
  Put(twin::kRegPullRequest, "o/r#5", R"({"number":5,"changed_files":3000})");
  EXPECT_EQ(Names(Files()), "a");
}

TEST_F(PullFiles, WhichRowsBelongAndTheirOrder) {
  File("o/r#5#b.go", R"({"filename":"b.go"})");
  File("5#a.go",
       R"({"filename":"a.go","pull_number":5,"contents_url":"https://api.example.com/repos/O/R/contents/a"})");
  // The key and number fit, but the contents_url names another repository, so the row is left out.
  File("5#c.go", R"({"filename":"c.go","pull_number":5,"contents_url":"https://api.example.com/repos/other/repo/c"})");
  // Neither the key nor the document names a repository, so the number alone is enough.
  File("5#d.go", R"({"filename":"d.go","pull_number":5})");
  File("5:e.go", R"({"filename":"e.go"})");
  File("5|e2.go", R"({"filename":"e2.go","contents_url":"https://x/repos/o/r"})");
  File("5/e3.go", R"({"filename":"e3.go","contents_url":"https://x/repos//r/c"})");
  // The number in the key must match as a whole: 50 starts with 5 but is another pull request.
  File("50#f.go", R"({"filename":"f.go"})");
  // Where the document's pull_number and the key disagree, the document decides. It excludes this
  // row and admits "o/r#6#i.go" below.
  File("5#wrong.go", R"({"filename":"wrong.go","pull_number":6})");
  // A matching pull_number does not help when the key names another repository.
  File("other/x#5#g.go", R"({"filename":"g.go","pull_number":5})");
  File("O/R#5#h.go", R"({"filename":"h.go"})");
  File("o/r#6#i.go", R"({"filename":"i.go","pull_number":5})");
  File("o/r#6#j.go", R"({"filename":"j.go"})");
  File("o/r#5#dup", R"({"filename":"a.go","sha":"second"})");
  // A row without a readable filename still belongs; its empty name sorts first and causes the
  // leading comma expected below.
  File("5#nameless", R"({"filename":7})");
  EXPECT_EQ(Names(Files()), ",a.go,a.go,b.go,d.go,e.go,e2.go,e3.go,h.go,i.go");
  // Index 2 is the second a.go, after the nameless row and the first a.go: the key "5#a.go" sorts
  // before "o/r#5#dup".
  EXPECT_EQ(Enc(Dig(Files().json, "2.sha")), q("second"));  // equal names keep key order
}

TEST_F(PullFiles, EntryShaAndHeadForTheURLs) {
  File("5#kept", R"({"filename":"kept","sha":"abc"})");
  // Has no sha field, so one is derived as a blob hash over the number, filename and patch, joined
  // by newlines. A sha that is present but null or empty, as in the next two rows, gives null
  // instead.
  File("5#mod", R"({"filename":"mod","patch":"@@ -1 +1 @@"})");
  File("5#null", R"({"filename":"null","sha":null})");
  File("5#removed", R"({"filename":"removed","status":"removed","sha":""})");
  // The commit used in the URLs is the head's SHA, then merge_commit_sha if that is empty, and
  // last a hash made from the text "head o/r#5". That text has the lower-case name although the
  // URLs show O/R.
  struct Case {
    std::string pull, head;
  } cases[] = {
      {R"({"number":5,"head":{"sha":"hh"},"merge_commit_sha":"mm"})", "hh"},
      {R"({"number":5,"head":{"sha":""},"merge_commit_sha":"mm"})", "mm"},
      {R"({"number":5,"head":"x"})", gitwire::Hash("commit", "head o/r#5")},
  };
  for (const auto& c : cases) {
    Put(twin::kRegPullRequest, "o/r#5", c.pull);
    const Answer a = Files();
    ASSERT_EQ(a.array().size(), 4u) << c.pull;
    // The rows sort by name as kept, mod, null, removed, which fixes the indexes used here. The
    // mod row stores no status and is answered as modified.
    CheckAll(a.json, {
        {"0.sha", q("abc")},
        {"1.sha", q(gitwire::Hash("blob", "5\nmod\n@@ -1 +1 @@"))},
        {"1.status", q("modified")},
        {"1.patch", q("@@ -1 +1 @@")},
        {"1.blob_url", q("https://example.com/O/R/blob/" + c.head + "/mod")},
        {"1.raw_url", q("https://example.com/O/R/raw/" + c.head + "/mod")},
        {"1.contents_url", q("https://api.example.com/repos/O/R/contents/mod?ref=" + c.head)},
        {"2.sha", "null"},
        {"3.sha", "null"},
    }, c.pull);
  }
  // A record without a repository of its own is found by its number under any repository.
  Put(twin::kRegRepository, "x/y", R"({"full_name":"x/y"})");
  Put(twin::kRegPullRequest, "stray", R"({"number":8,"head":{"sha":"s"}})");
  File("8#z", R"({"filename":"z"})");
  EXPECT_EQ(Names(Get("/repos/x/y/pulls/8/files")), "z");
  EXPECT_EQ(Names(Files("", "8")), "z");
}

TEST_F(PullFiles, PagingNeverRefusesAndLinksOnlyForSeveralPages) {
  for (const std::string name : {"f1", "f2", "f3", "f4", "f5"}) File("o/r#5#" + name, R"({"filename":")" + name + R"("})");
  const std::string base = "https://api.example.com/repos/O/R/pulls/5/files?page=";
  // The page size of 2 is built in, so this helper fits just the cases that ask for two per page.
  auto rel = [&](const std::string& page, const char* name) {
    return "<" + base + page + "&per_page=2>; rel=\"" + name + "\"";
  };
  // Five files at two a page make three pages. Zero, negative or unreadable values fall back to
  // the defaults instead of being refused. Page 7 links back to page 6 without being moved to the
  // last real page.
  struct Case {
    std::string query, names, link;
  } cases[] = {
      {"?per_page=2", "f1,f2", rel("2", "next") + ", " + rel("3", "last")},
      {"?per_page=2&page=3", "f5", rel("2", "prev") + ", " + rel("1", "first")},
      {"?per_page=2&page=7", "", rel("6", "prev") + ", " + rel("1", "first")},
      {"?per_page=2&page=2&x=y", "f3,f4",
       rel("1", "prev") + ", " + rel("3", "next") + ", " + rel("3", "last") + ", " + rel("1", "first")},
      {"?per_page=%202%20&page=%209223372036854775807", "",
       rel("9223372036854775806", "prev") + ", " + rel("1", "first")},
      {"?per_page=0", "f1,f2,f3,f4,f5", ""},
      {"?per_page=word&page=0", "f1,f2,f3,f4,f5", ""},
      {"?per_page=500&page=-4", "f1,f2,f3,f4,f5", ""},
      {"?page=2", "", ""},  // one page only: no links even past it
  };
  for (const auto& c : cases) {
    const Answer a = Files(c.query);
    ASSERT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(Names(a), c.names) << c.query;
    EXPECT_EQ(a.header("Link"), c.link) << c.query;
    // Checked apart from the text, so an empty Link header would not pass for an absent one.
    EXPECT_EQ(a.has("Link"), !c.link.empty()) << c.query;
  }
  // Brings the total to 106 rows, enough to show the page size limit of 100 and the default of 30.
  // Distinct keys keep the rows apart although all 101 share one filename.
  for (int i = 0; i < 101; ++i) File("o/r#5#g" + std::to_string(1000 + i), R"({"filename":"g"})");
  EXPECT_EQ(Files("?per_page=500").array().size(), 100u);
  EXPECT_EQ(Files().array().size(), 30u);
  // A pull request without file rows gives an empty array, not a 404.
  Put(twin::kRegPullRequest, "o/r#7", R"({"number":7})");
  const Answer none = Files("", "7");
  EXPECT_EQ(none.body, "[]\n");
  EXPECT_FALSE(none.has("Link"));
}

TEST_F(PullFiles, NeverReadsTheClockAndKeepsPrivateRepositoriesHidden) {
  File("o/r#5#a", R"({"filename":"a"})");
  Put(twin::kRegRepository, "o/secret", R"({"full_name":"o/secret","owner":{"login":"tb-owner"},"private":true})");
  Put(twin::kRegPullRequest, "o/secret#1", R"({"number":1})");
  const runtime::Instant start = Clock();
  EXPECT_EQ(Names(Files()), "a");
  EXPECT_EQ(Get("/repos/o/secret/pulls/1/files").status, 200);
  // A known user without access and an unknown one get the same 404 as for a repository that does
  // not exist.
  for (const char* actor : {"zed", "ghost"}) {
    const Answer a = Get("/repos/o/secret/pulls/1/files", {{"X-Velmor-Actor", actor}});
    EXPECT_EQ(a.status, 404) << actor;
    EXPECT_EQ(Enc(Dig(a.json, "url")), q("https://api.example.com/repos/o/secret/pulls/1/files"));
  }
  EXPECT_EQ(Clock(), start);
}

}  // namespace
