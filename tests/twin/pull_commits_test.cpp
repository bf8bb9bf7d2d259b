// GET /repos/{owner}/{repo}/pulls/{pull_number}/commits through the twin's
// own request road on small worlds of commit rows: the walk past the base,
// the order, the cap of 250, paging and links, the list form of a commit,
// and the not-found and refusal bodies.
#include "twin/git_facts.hpp"
#include "twin/pulls_world.hpp"
#include "twin/registers.hpp"

#include <gtest/gtest.h>

#include <cstdio>

using namespace pulls_test;

namespace {

// Expected in both the 404 and the 422 bodies, which are compared byte for byte, so a changed link
// breaks both groups of tests.
const std::string kDocs = "https://docs.example.com/rest/pulls/pulls#list-commits-on-a-pull-request";

// Adds quotes but escapes nothing, so it suits only text without quotes or backslashes, such as
// the URLs here.
std::string q(const std::string& s) { return "\"" + s + "\""; }

// "c0042" for 42.
std::string chainSha(int i) {
  // The width of four is a minimum: 42 gives "c0042" and 20000 gives "c20000", which still fits
  // the buffer. Up to 9999 the padding makes text order the same as number order.
  char buf[16];
  std::snprintf(buf, sizeof buf, "c%04d", i);
  return buf;
}

// Builds a small world in which commit rows and pull request 1 of o/r are written straight to the
// store and read back over the route. Row and PullRange replace what an earlier call wrote under
// the same key, so a test can change the history or the range between two requests. Chain combines
// both for a straight line of commits.
class PullCommits : public PullsWorld {
 protected:
  PullCommits() : PullsWorld({.preserveServiceURLs = true}) {}

  // The base set-up comes first because the rows go into the world it prepares.
  // FindingThePullRequest calls this again to start over between its cases. The user zed has a row
  // but does not own the repository, which the private repository test relies on.
  void SetUp() override {
    PullsWorld::SetUp();
    Put(twin::kRegUser, "member", R"({"login":"tb-owner"})");
    Put(twin::kRegUser, "tb-owner", R"({"login":"tb-owner"})");
    Put(twin::kRegUser, "zed", R"({"login":"zed"})");
    Put(twin::kRegRepository, "o/r", R"({"full_name":"o/r","owner":{"login":"tb-owner"}})");
  }
  // A commit row with parents given by SHA and a committer date.
  void Row(const std::string& sha, const std::vector<std::string>& parents,
           const std::string& date = "2026-01-01T00:00:00Z") {
    // Parents are written here as objects with a sha; other tests write them as plain strings, and
    // the walk follows both forms.
    json::Array ps;
    for (const auto& p : parents) ps.push_back(json::Object{{"sha", p}});
    // The date is pasted into the JSON text unescaped, so it must hold no quotes. No author date
    // is written, which leaves the committer date as the row's only time.
    json::Object row =
        Obj(R"({"commit":{"message":"m","committer":{"name":"c","email":"e","date":")" + date + R"("}}})");
    row["sha"] = sha;
    row["parents"] = std::move(ps);
    Put(twin::kRegCommit, sha, std::move(row));
  }
  // The key is always o/r#1, so each call replaces the previous range. Empty strings are stored as
  // empty SHAs, which is how the tests express a missing head or base.
  void PullRange(const std::string& head, const std::string& base) {
    json::Object pull = Obj(R"({"number":1})");
    pull["head"] = json::Object{{"sha", head}};
    pull["base"] = json::Object{{"sha", base}};
    Put(twin::kRegPullRequest, "o/r#1", std::move(pull));
  }
  // A line of commits c0001 (parent: base) .. c<n>, the pull request from c<n> to base.
  void Chain(int n, const std::string& base = "b0") {
    // Chain(3) stores b0, then c0001 on b0, c0002 on c0001 and c0003 on c0002, and sets head c0003
    // and base b0. The rows share one date, so their order in an answer comes from parentage and
    // not from time. A second, longer Chain in the same test rewrites the same rows and moves the
    // head.
    Row(base, {});
    for (int i = 1; i <= n; ++i) Row(chainSha(i), {i == 1 ? base : chainSha(i - 1)});
    PullRange(chainSha(n), base);
  }
  // The query must bring its own question mark. The number is text, so that values which are not
  // plain numbers can be sent as well.
  Answer Commits(const std::string& query = "", const std::string& number = "1") {
    return Get("/repos/o/r/pulls/" + number + "/commits" + query);
  }
  // Joins the SHAs in answer order, so one comparison checks both which commits are listed and how
  // they are sorted. An empty list gives an empty string.
  static std::string Shas(const Answer& a) {
    std::string out;
    for (size_t i = 0; i < a.array().size(); ++i)
      out += (i ? "," : "") + runtime::AsString(Dig(a.array()[i], "sha"));
    return out;
  }
};

TEST_F(PullCommits, NotFoundCarriesTheRequestURL) {
  // Pull request 1 exists, so a 404 below comes from the number or the repository in the path and
  // not from an empty world.
  Chain(1);
  struct Case {
    std::string target, url;
  } cases[] = {
      {"/repos/o/r/pulls/abc/commits", "o/r/pulls/abc"},
      {"/repos/o/r/pulls/0/commits", "o/r/pulls/0"},
      {"/repos/o/r/pulls/-3/commits", "o/r/pulls/-3"},
      {"/repos/o/r/pulls/1.0/commits", "o/r/pulls/1.0"},
      {"/repos/o/r/pulls/2/commits", "o/r/pulls/2"},
      {"/repos/O/none/pulls/1/commits", "O/none/pulls/1"},
      {"/repos/o/r/pulls/99999999999999999999/commits", "o/r/pulls/99999999999999999999"},
  };
  // The url in the body repeats the path as it was sent: "O/none" keeps its capital, and the
  // twenty-digit number comes back whole although it fits no 64-bit integer. The closing newline
  // is part of the expected body.
  for (const auto& c : cases) {
    const Answer a = Get(c.target);
    EXPECT_EQ(a.status, 404) << c.target;
    EXPECT_EQ(a.body, R"({"documentation_url":")" + kDocs + R"(","message":"Not Found","status":"404",)"
                      R"("url":"https://api.example.com/repos/)" + c.url + R"(/commits"})" "\n")
        << c.target;
  }
  // The segment decodes to " 1 ", which is trimmed to find pull request 1, and O/R finds o/r
  // because case is ignored.
  EXPECT_EQ(Get("/repos/O/R/pulls/%201%20/commits").status, 200);
}

TEST_F(PullCommits, RefusedPaging) {
  Chain(12);
  // With both values bad, as in "?page=0&per_page=0", the error names page alone, so page is
  // checked first. "1e3" is refused because exponent notation does not count as a whole number
  // here.
  struct Case {
    std::string query, field;
  } cases[] = {{"?page=0", "page"},       {"?page=0&per_page=0", "page"}, {"?per_page=0", "per_page"},
               {"?per_page=x", "per_page"}, {"?page=1e3", "page"},        {"?page=-2", "page"}};
  for (const auto& c : cases) {
    const Answer a = Commits(c.query);
    EXPECT_EQ(a.status, 422) << c.query;
    EXPECT_EQ(a.body, R"({"documentation_url":")" + kDocs + R"(","errors":[{"code":"invalid","field":")" + c.field +
                          R"(","resource":"PullRequest"}],"message":"Validation Failed"})" "\n")
        << c.query;
  }
  // Blanks around a value are trimmed; an empty value is absent.
  EXPECT_EQ(Commits("?per_page=%2010%20").array().size(), 10u);
  // With both values absent the default page size of 30 applies, so all 12 commits fit.
  EXPECT_EQ(Commits("?per_page=&page=").array().size(), 12u);
  // %2B is an encoded plus sign, so the values arrive as "+5" and "+1" and are read as 5 and 1.
  EXPECT_EQ(Commits("?per_page=%2B5&page=%2B1").array().size(), 5u);
}

TEST_F(PullCommits, ParentsBeforeChildrenThenTimeThenSha) {
  Row("b0", {});
  Row("a1", {"b0"}, "2026-01-03T00:00:00Z");
  Row("a2", {"a1"}, "2026-01-02T00:00:00Z");
  Row("c1", {"b0"}, "2026-01-01T00:00:00Z");
  Row("m", {"a2", "c1"}, "2025-01-01T00:00:00Z");  // older than its parents, yet after both
  PullRange("m", "b0");
  // c1 and a1 both sit directly on b0, and c1 has the earlier date. a2 is dated before a1 but is
  // its child, so it has to follow it.
  EXPECT_EQ(Shas(Commits()), "c1,a1,a2,m");

  // Equal depth and time: SHA order. No committer date: the author date; neither: time 0.
  Row("z", {"b0"});
  Row("y", {"b0"});
  // These two rows bypass Row because they need a commit without a committer date: x falls back to
  // its author date in 2020, and w has no usable date at all.
  Put(twin::kRegCommit, "x", R"({"sha":"x","parents":["b0"],"commit":{"author":{"date":"2020-01-01T00:00:00Z"}}})");
  Put(twin::kRegCommit, "w", R"({"sha":"w","parents":["b0"],"commit":"not an object"})");
  // The parents are listed in the reverse of the expected order, so a walk that merely kept the
  // parent list's order would fail.
  Row("top", {"z", "y", "x", "w"});
  PullRange("top", "b0");
  // w comes first with time 0, then x from 2020. y and z share the 2026 date and are told apart by
  // SHA, and top follows all its parents.
  EXPECT_EQ(Shas(Commits()), "w,x,y,z,top");
}

TEST_F(PullCommits, WalkBoundaries) {
  Row("b0", {});
  Row("h1", {"b0"});
  Row("h2", {"h1", "gone"});  // a parent without a row ends the walk there
  // A base without a row excludes nothing, just like an empty base, so b0 itself appears in the
  // list for "missing". A head already reachable from the base leaves an empty list with status
  // 200, not an error.
  struct Case {
    std::string head, base, shas;
  } cases[] = {
      {"h2", "h2", ""},           // head equals base
      {"nothing", "b0", ""},      // head without a row
      {"", "b0", ""},
      {"h2", "", "b0,h1,h2"},     // no base: everything reachable from the head
      {"h2", "missing", "b0,h1,h2"},
      {"h1", "h2", ""},           // head inside the base's ancestry
      {" H2 ", "B0", "h1,h2"},    // trimmed and lower-cased
  };
  for (const auto& c : cases) {
    PullRange(c.head, c.base);
    const Answer a = Commits();
    EXPECT_EQ(a.status, 200) << c.head << " " << c.base;
    EXPECT_EQ(Shas(a), c.shas) << c.head << " " << c.base;
    EXPECT_FALSE(a.has("Link"));
  }
}

TEST_F(PullCommits, RowsFoundIgnoringCase) {
  Row("b0", {});
  // The child below names this row as "abc", so the parent lookup must ignore case, while the
  // answer keeps the stored spelling "ABC".
  Put(twin::kRegCommit, "ABC", R"({"sha":"ABC","parents":[{"sha":"b0"}]})");
  // The key k1 has nothing to do with the SHA: the head "def" can be found only through the row's
  // sha field.
  Put(twin::kRegCommit, "k1", R"({"sha":"DEF","parents":["abc"]})");
  PullRange("def", "b0");
  EXPECT_EQ(Shas(Commits()), "ABC,DEF");
}

TEST_F(PullCommits, CyclesEndAndLongChainsFit) {
  // p and q are each other's parent, and q is its own parent too. The walk must remember what it
  // has visited, or it would never end.
  Put(twin::kRegCommit, "p", R"({"sha":"p","parents":["q"]})");
  Put(twin::kRegCommit, "q", R"({"sha":"q","parents":["p","q"]})");
  PullRange("p", "");
  // The empty base excludes nothing, so both commits are listed, once each, with the head p last.
  EXPECT_EQ(Shas(Commits()), "q,p");

  // Twenty thousand commits in a line: walked and ordered without deep recursion.
  Chain(20000);
  // The cap of 250 keeps the commits nearest the base, c0001 to c0250, and not the newest ones.
  // Page 3 of 100 therefore starts at c0201 and holds the last 50.
  const Answer a = Commits("?per_page=100&page=3");
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(a.array().size(), 50u);
  EXPECT_EQ(runtime::AsString(Dig(a.json, "0.sha")), chainSha(201));
  EXPECT_EQ(runtime::AsString(Dig(a.json, "49.sha")), chainSha(250));
}

TEST_F(PullCommits, CapAndLinks) {
  Chain(300);
  const std::string base = "https://api.example.com/repos/o/r/pulls/1/commits?page=";
  // Page counts come from the capped 250 and not from the 300 stored: at 30 a page that makes 9
  // pages, at 100 it makes 3. A per_page of 500 is lowered to 100, also in the links, and the
  // unrelated x=1 is dropped from them. The largest 64-bit page number must give an empty list and
  // a correct previous page, so computing its offset must not overflow.
  struct Case {
    std::string query;
    size_t count;
    std::string first, link;
  } cases[] = {
      {"", 30, chainSha(1), "<" + base + R"(2&per_page=30>; rel="next", <)" + base + R"(9&per_page=30>; rel="last")"},
      {"?per_page=100", 100, chainSha(1),
       "<" + base + R"(2&per_page=100>; rel="next", <)" + base + R"(3&per_page=100>; rel="last")"},
      {"?per_page=100&page=3", 50, chainSha(201),
       "<" + base + R"(2&per_page=100>; rel="prev", <)" + base + R"(1&per_page=100>; rel="first")"},
      {"?per_page=500&page=4&x=1", 0, "",
       "<" + base + R"(3&per_page=100>; rel="prev", <)" + base + R"(1&per_page=100>; rel="first")"},
      {"?page=9223372036854775807&per_page=100", 0, "",
       "<" + base + R"(9223372036854775806&per_page=100>; rel="prev", <)" + base + R"(1&per_page=100>; rel="first")"},
  };
  for (const auto& c : cases) {
    const Answer a = Commits(c.query);
    ASSERT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(a.array().size(), c.count) << c.query;
    // An empty page has no first element to compare.
    if (c.count) {
      EXPECT_EQ(runtime::AsString(Dig(a.json, "0.sha")), c.first) << c.query;
    }
    EXPECT_EQ(a.header("Link"), c.link) << c.query;
  }
}

// The rows a pull request's walk finds are a fact of its head and base while
// the commit rows stay as they are: every later page, and another pull
// request of the same range, reads it; a change to the rows makes it anew.
TEST_F(PullCommits, ARangeIsWalkedOnceUntilItsRowsChange) {
  Chain(300);
  // Reads four pages and ends each with a semicolon, so page boundaries show in the result. The
  // cap leaves the fourth page empty, which adds a bare semicolon.
  auto pages = [&](const std::string& number) {
    std::string shas;
    for (const std::string page : {"1", "2", "3", "4"})
      shas += Shas(Commits("?per_page=100&page=" + page, number)) + ";";
    return shas;
  };
  std::string expected;
  // The pages end after c0100, c0200 and c0250; the semicolon added below stands for the empty
  // fourth page.
  for (int i = 1; i <= 250; ++i) expected += chainSha(i) + (i % 100 == 0 || i == 250 ? ";" : ",");
  expected += ";";
  // The counter is compared by difference, so walks made before this point do not matter.
  const uint64_t walks = twin::rgitRangeWalks();
  EXPECT_EQ(pages("1"), expected);
  // A second pull request with the same head and base. Writing its row must not discard the kept
  // range, since no commit row changed.
  Put(twin::kRegPullRequest, "o/r#2", R"({"number":2,"head":{"sha":"c0300"},"base":{"sha":"b0"}})");
  EXPECT_EQ(pages("2"), expected);
  // One walk serves all eight requests, four pages for each pull request.
  EXPECT_EQ(twin::rgitRangeWalks() - walks, 1u);
  // A row's parent moved to the base: the range is what the rows now say.
  Row(chainSha(100), {"b0"});
  expected.clear();
  // c0100 now sits on b0, so c0001 to c0099 drop out and 201 commits remain, below the cap. The
  // pages end at c0199, c0299 and c0300, and the doubled semicolon covers the empty fourth page.
  for (int i = 100; i <= 300; ++i) expected += chainSha(i) + (i == 199 || i == 299 ? ";" : i == 300 ? ";;" : ",");
  EXPECT_EQ(pages("1"), expected);
  EXPECT_EQ(twin::rgitRangeWalks() - walks, 2u);
}

// The kept range stands while the rows change elsewhere, and is walked again
// once a row it read changes or goes, or a row comes under (or naming) a
// SHA it looked for and did not find, in any letter case.
TEST_F(PullCommits, AKeptRangeStandsUntilARowItReadOrLookedForChanges) {
  Chain(20);
  Row(chainSha(20), {chainSha(19), "m1"});  // a parent without a row
  auto count = [&] { return Commits("?per_page=100").array().size(); };
  // This first request makes the kept range; without it the first step's expected zero walks would
  // not hold.
  EXPECT_EQ(count(), 20u);
  // The steps build on each other and must stay in this order. The row for M1 raises 20 to 21.
  // Moving c0010 to the base drops c0001 to c0009, leaving 12. Deleting c0015 cuts the chain
  // there, leaving c0016 to c0020 and M1, which makes 6.
  struct Step {
    const char* what;
    std::function<void()> run;
    size_t count;
    uint64_t walked;
  } steps[] = {
      {"nothing", [] {}, 20, 0},
      {"a row of another commit", [&] { Row("zz", {"b0"}); }, 20, 0},
      {"a row naming the missing parent in capitals",
       [&] { Put(twin::kRegCommit, "other-key", R"({"sha":"M1","parents":[{"sha":"b0"}]})"); }, 21, 1},
      {"a row it read, with a parent moved to the base", [&] { Row(chainSha(10), {"b0"}); }, 12, 1},
      {"a row it read, gone", [&] { server->store().Delete(twin::kRegCommit, chainSha(15)); }, 6, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.run();
    // Read after the change and before the request, so the difference counts just the walks this
    // one request causes.
    const uint64_t before = twin::rgitRangeWalks();
    EXPECT_EQ(count(), step.count);
    EXPECT_EQ(twin::rgitRangeWalks() - before, step.walked);
  }
}

TEST_F(PullCommits, NoLinkWhileEverythingFitsOnOnePage) {
  Chain(10);
  // Ten commits fill one page, so asking for a later page gives an empty list without links, even
  // at the largest page number.
  for (const char* query : {"", "?page=2", "?page=9223372036854775807"}) {
    const Answer a = Commits(query);
    EXPECT_EQ(a.array().size(), std::string(query).empty() ? 10u : 0u) << query;
    EXPECT_FALSE(a.has("Link")) << query;
  }
  // 120 commits at 50 a page make three pages. Page 5 lies past the end, and its previous link
  // names page 4, not the last page that has rows.
  Chain(120);
  const Answer a = Commits("?per_page=50&page=5");
  EXPECT_EQ(a.body, "[]\n");
  EXPECT_EQ(a.header("Link"),
            "<https://api.example.com/repos/o/r/pulls/1/commits?page=4&per_page=50>; rel=\"prev\", "
            "<https://api.example.com/repos/o/r/pulls/1/commits?page=1&per_page=50>; rel=\"first\"");
  // The path's values as sent, the number untrimmed.
  EXPECT_EQ(Get("/repos/O/R/pulls/%201/commits?per_page=100").header("Link"),
            "<https://api.example.com/repos/O/R/pulls/ 1/commits?page=2&per_page=100>; rel=\"next\", "
            "<https://api.example.com/repos/O/R/pulls/ 1/commits?page=2&per_page=100>; rel=\"last\"");
}

TEST_F(PullCommits, ListFormOfACommit) {
  Row("b0", {});
  // The stats and files given here must not show up in the list form.
  Put(twin::kRegCommit, "bare", R"({"sha":"bare","parents":["b0"],"stats":{"total":1},"files":[]})");
  // Mixes usable fields with wrongly typed ones: a count as text, a number as email, a text as
  // committer, and parents that are an object, a string, a number and an object with a numeric
  // sha.
  Put(twin::kRegCommit, "full",
      R"({"sha":"full","node_id":"N","url":"U","html_url":"H","comments_url":"C","author":{"login":"a"},)"
      R"("committer":"text","parents":[{"sha":"bare","url":"own"},"b0",7,{"sha":5}],)"
      R"("commit":{"message":"msg","url":"CU","comment_count":"2","tree":{"sha":"t1"},)"
      R"("author":{"name":"A","email":5,"date":"2026-01-01T00:00:00Z","x":1},"committer":"text",)"
      R"("verification":{"verified":true,"reason":"","signature":"sig","payload":7}}})");
  PullRange("full", "b0");
  const Answer a = Commits();
  ASSERT_EQ(a.array().size(), 2u);
  const std::string api = "https://api.example.com/repos/o/r";
  // Nearly everything here is filled in from the SHA and the repository: the tree takes the
  // commit's own SHA, the node id is "C_" plus the SHA, and the missing verification reads as
  // unsigned.
  EXPECT_EQ(Enc(a.array()[0]),
            R"({"author":null,"comments_url":")" + api + R"(/commits/bare/comments","commit":{"author":null,)"
            R"("comment_count":0,"committer":null,"message":"","tree":{"sha":"bare","url":")" + api +
            R"(/git/trees/bare"},"url":")" + api + R"(/git/commits/bare","verification":{"payload":null,)"
            R"("reason":"unsigned","signature":null,"verified":false,"verified_at":null}},"committer":null,)"
            R"("html_url":"https://example.com/o/r/commit/bare","node_id":"C_bare","parents":[{"html_url":)"
            R"("https://example.com/o/r/commit/b0","sha":"b0","url":")" + api + R"(/commits/b0"}],"sha":"bare",)"
            R"("url":")" + api + R"(/commits/bare"})");
  // Stored values win where usable. The count "2" becomes the number 2, the numeric email becomes
  // empty, and the empty reason becomes "unsigned". The text committer passes through at the top
  // level but turns to null inside commit. Parents without a readable SHA stay in the list with an
  // empty one.
  EXPECT_EQ(Enc(a.array()[1]),
            R"({"author":{"login":"a"},"comments_url":"C","commit":{"author":{"date":"2026-01-01T00:00:00Z",)"
            R"("email":"","name":"A"},"comment_count":2,"committer":null,"message":"msg","tree":{"sha":"t1",)"
            R"("url":")" + api + R"(/git/trees/t1"},"url":"CU","verification":{"payload":7,"reason":"unsigned",)"
            R"("signature":"sig","verified":true,"verified_at":null}},"committer":"text","html_url":"H",)"
            R"("node_id":"N","parents":[{"html_url":"https://example.com/o/r/commit/bare","sha":"bare","url":"own"},)"
            R"({"html_url":"https://example.com/o/r/commit/b0","sha":"b0","url":")" + api + R"(/commits/b0"},)"
            R"({"html_url":"https://example.com/o/r/commit/","sha":"","url":")" + api + R"(/commits/"},)"
            R"({"html_url":"https://example.com/o/r/commit/","sha":"","url":")" + api + R"(/commits/"}],)"
            R"("sha":"full","url":"U"})");
}

TEST_F(PullCommits, FindingThePullRequest) {
  // The repository named inside the record outranks the one in its key: "o/r#1" with a base in x/y
  // is not found under o/r. If the record names none, the key decides, and "#1", with nothing
  // before the sign, matches under o/r.
  struct Case {
    std::string key, doc, target;
    int status;
  } cases[] = {
      // A bare number key naming no repository belongs to every repository.
      {"1", R"({"number":1,"head":{"sha":"h"},"base":{"sha":"b0"}})", "/repos/x/y/pulls/1/commits", 200},
      // A record naming its repository by owner and name.
      {"k", R"({"number":1,"head":{"sha":"h"},"base":{"repo":{"owner":{"login":"X"},"name":"Y"}}})",
       "/repos/x/y/pulls/1/commits", 200},
      {"k", R"({"number":1,"head":{"sha":"h","repo":{"full_name":"o/r"}}})", "/repos/x/y/pulls/1/commits", 404},
      {"o/r#1", R"({"number":1,"base":{"repo":{"full_name":"x/y"}}})", "/repos/o/r/pulls/1/commits", 404},
      {"x/y#5", R"({"number":1})", "/repos/o/r/pulls/1/commits", 404},
      {"#1", R"({"number":1})", "/repos/o/r/pulls/1/commits", 200},
  };
  for (const auto& c : cases) {
    SetUp();  // a fresh world for each record
    Row("b0", {});
    Row("h", {"b0"});
    // Gives x/y a repository row, so a 404 under x/y is about the pull request and not about a
    // missing repository.
    Put(twin::kRegRepository, "x/y", R"({"full_name":"x/y"})");
    Put(twin::kRegPullRequest, c.key, c.doc);
    EXPECT_EQ(Get(c.target).status, c.status) << c.key << " " << c.doc;
  }
}

TEST_F(PullCommits, NeverReadsTheClockAndKeepsPrivateRepositoriesHidden) {
  Chain(3);
  Put(twin::kRegRepository, "o/secret", R"({"full_name":"o/secret","owner":{"login":"tb-owner"},"private":true})");
  // Uses the same commit rows as the public pull request, so the two answers differ by access
  // alone.
  Put(twin::kRegPullRequest, "o/secret#1", R"({"number":1,"head":{"sha":"c0003"},"base":{"sha":"b0"}})");
  const runtime::Instant start = Clock();
  EXPECT_EQ(Commits().array().size(), 3u);
  EXPECT_EQ(Commits("?page=0").status, 422);
  EXPECT_EQ(Get("/repos/o/secret/pulls/1/commits").array().size(), 3u);
  // zed has a user row and ghost has none, yet both get the ordinary not-found body, which does
  // not reveal that the repository exists.
  for (const char* actor : {"zed", "ghost"}) {
    const Answer a = Get("/repos/o/secret/pulls/1/commits", {{"X-Velmor-Actor", actor}});
    EXPECT_EQ(a.status, 404) << actor;
    EXPECT_EQ(Enc(Dig(a.json, "url")), q("https://api.example.com/repos/o/secret/pulls/1/commits"));
  }
  // Covers the successful, refused and hidden requests above together: none of them may leave the
  // clock at another value.
  EXPECT_EQ(Clock(), start);
}

}  // namespace
