// The issue operations through the twin's own request road: the list with
// its filters, order and pages (and the same answer as rendering every row
// and filtering the rendered rows), one issue, opening issues and changing
// them, who may do what, and the in-process runs GraphQL mutations make.
#include "twin/hosts.hpp"
#include "twin/pulls_world.hpp"
#include "twin/registers.hpp"
#include "twin/routes.hpp"

#include "runtime/values.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace pulls_test;

namespace {

// Requests address the repository as /repos/o/r, while the stored records carry its name inside
// their keys, as in "o/r#1". The fixtures spell both in mixed case on purpose, since lookups have
// to match them without regard to case.
constexpr const char* kRepo = "/repos/o/r";

// Base fixture: a world with known users and one public repository o/r, and short helpers for the
// requests. The derived fixtures call its SetUp first and then add their own records, so an edit
// here reaches every test below.
class Issues : public PullsWorld {
 protected:
  Issues() : PullsWorld({.preserveServiceURLs = true}) {}

  void SetUp() override {
    PullsWorld::SetUp();
    // The clock is set later than the January dates stored by the tests. A record without times
    // shows the time of the request, so it sorts as the newest and passes the since filters; an
    // earlier clock would change the expected orders.
    server->regs().SetClock(runtime::Instant::FromUnix(1769904000));  // 2026-02-01T00:00:00Z
    for (const char* login : {"owner", "writer", "reader", "stranger", "author", "bob"})
      Put(twin::kRegUser, login, std::string(R"({"login":")") + login + R"("})");
    // Two keys hold the login "owner", both with id 7, and the second of these lines replaces the
    // plain record put by the loop. The id matters later: a new issue's user.node_id and the
    // stored closed_by are both expected to carry 7.
    Put(twin::kRegUser, "member", R"({"login":"owner","id":7})");
    Put(twin::kRegUser, "owner", R"({"login":"owner","id":7})");
    // The key differs from the login. An issue that stores "octo-key" as its user must be shown,
    // and filtered by creator, as "Octo", which proves that the reference is resolved through the
    // user record.
    Put(twin::kRegUser, "octo-key", R"({"login":"Octo","id":12,"name":"Octo Cat"})");
    // Collaborators come in two forms: a bare login, which counts as one who may push, and an
    // object, whose permission decides. WhoMay depends on the difference between "writer" and
    // "reader".
    Put(twin::kRegRepository, "o/r",
        R"({"full_name":"o/r","owner":{"login":"owner"},"collaborators":["writer",)"
        R"({"login":"reader","permission":"read"}]})");
  }

  // The world's clock as the answers print it. The offset is set to zero so that the text is in
  // UTC and can be compared directly with created_at or closed_at.
  std::string now() {
    runtime::Instant t = Clock();
    t.offset = 0;
    return runtime::FormatRFC3339(t);
  }

  // The numbers of a list answer, in order.
  static std::vector<int64_t> numbers(const Answer& a) {
    std::vector<int64_t> out;
    for (const json::Value& row : a.array()) out.push_back(runtime::AsInt64(Dig(row, "number")));
    return out;
  }

  // Opens an issue in o/r. Without an actor no header is sent and the request counts as the
  // owner's, as the user.login of the created issue shows.
  Answer post(const std::string& body, const std::string& actor = "") {
    std::vector<std::pair<std::string, std::string>> h;
    if (!actor.empty()) h.emplace_back("X-Velmor-Actor", actor);
    return Send("POST", std::string(kRepo) + "/issues", body, h);
  }
  // The number is passed as text so that a test can also send something that is no number, such as
  // "x".
  Answer patch(const std::string& n, const std::string& body, const std::string& actor = "") {
    std::vector<std::pair<std::string, std::string>> h;
    if (!actor.empty()) h.emplace_back("X-Velmor-Actor", actor);
    return Send("PATCH", std::string(kRepo) + "/issues/" + n, body, h);
  }
};

// ---- the list ---------------------------------------------------------------------

class IssueList : public Issues {
 protected:
  // Adds issues 1, 2, 3 and 5 and pull requests 4 to 7. Each record is odd in its own way, in its
  // key, its types or its missing fields, and the expected lists below depend on these details.
  void SetUp() override {
    Issues::SetUp();
    // Labels are given once as a string and once as an object, and the label filter must read both
    // forms.
    Put(twin::kRegIssue, "o/r#1",
        R"({"number":1,"title":"Crash on boot","state":"open","body":"ping @Alice please",)"
        R"("user":"octo-key","labels":["bug",{"name":"Backend"}],"assignees":[{"login":"Octo"}],)"
        R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-05T00:00:00Z","extra":5})");
    // There is no number field, so 2 has to come from the key. The labels are a plain string,
    // which counts as having no labels.
    Put(twin::kRegIssue, "o/r#2",
        R"({"title":"Docs","state":"closed","user":{"login":"author","id":3},"labels":"bug",)"
        R"("created_at":"2026-01-02T00:00:00Z","updated_at":"2026-01-03T00:00:00Z","pull_request":{"x":1}})");
    // No times, no state, a bare login nobody has.
    Put(twin::kRegIssue, "O/R#3", R"({"number":3,"user":"ghost","assignee":{"login":"bob"}})");
    // An issue record hides the pull request of its number, even when filtered out.
    Put(twin::kRegIssue, "o/r#5", R"({"number":5,"state":"closed","created_at":"2026-01-04T00:00:00Z"})");
    Put(twin::kRegPullRequest, "o/r#5", R"({"number":5,"state":"open","title":"hidden"})");
    // The body holds "@alicebob", which the mentioned filter takes as a mention of alice because
    // it looks for the text "@alice" anywhere. The head field must not show up in an issue answer.
    Put(twin::kRegPullRequest, "o/r#4",
        R"({"number":4,"id":99,"state":"open","title":"PR","user":{"login":"owner"},"head":{"ref":"x"},)"
        R"("body":"cc @alicebob","created_at":"2026-01-03T00:00:00Z","updated_at":"2026-01-03T00:00:00Z",)"
        R"("merged_at":null,"html_url":"https://example.com/o/r/pull/4"})");
    // Another repository's key, but its base names this one.
    Put(twin::kRegPullRequest, "elsewhere#6",
        R"({"number":6,"issue_id":777,"state":"open","base":{"repo":{"full_name":"O/R"}},)"
        R"("created_at":"2026-01-02T12:00:00Z"})");
    // Neither the key nor a base ties this pull request to o/r, so it must stay out of every list
    // below.
    Put(twin::kRegPullRequest, "x/y#7", R"({"number":7,"state":"open"})");
    // Comments are tied to an issue by the end of their issue_url. The list counts c1 and c2 for
    // #1 in spite of the different case and the query, c4 for #4, and c3 for nothing because "abc"
    // is no number.
    Put(twin::kRegIssueComment, "c1", R"({"issue_url":"https://api.example.com/repos/o/r/issues/1"})");
    Put(twin::kRegIssueComment, "c2", R"({"issue_url":"https://api.example.com/repos/O/R/issues/1?x"})");
    Put(twin::kRegIssueComment, "c3", R"({"issue_url":"https://api.example.com/repos/o/r/issues/abc"})");
    Put(twin::kRegIssueComment, "c4", R"({"issue_url":"https://api.example.com/repos/o/r/issues/4"})");
  }
};

// Runs each query against the same records and compares just the numbers in order. In the default
// order #3 has no created_at and shows the request's time, then come #4 of 3 January, #6 of 2
// January at noon and #1 of 1 January, giving 3, 4, 6, 1.
TEST_F(IssueList, FiltersAndOrder) {
  // Ties follow the direction. By comments ascending, 2, 3, 5 and 6 have none and stand in rising
  // order, then #4 with one and #1 with two. By updated descending, 6, 5 and 3 share the request's
  // time and stand in falling order, then #1, then #4 before #2, which share 3 January.
  struct Case {
    // Values are matched without case and a blank label between commas is skipped. What cannot be
    // read is ignored instead of refused: "yesterday" filters nothing, and per_page=x with page=0
    // gives the normal first page. The number 1767398400 is 2026-01-03T00:00:00Z, exactly the
    // updated_at of #4, which therefore stays in.
    std::string query;
    std::vector<int64_t> want;
  } cases[] = {
      {"", {3, 4, 6, 1}},  // open, newest first; #3 shows the request's time
      {"?state=%20OPEN%20", {3, 4, 6, 1}},
      {"?state=all", {3, 5, 4, 6, 2, 1}},
      {"?state=closed", {5, 2}},
      {"?state=all&direction=asc", {1, 2, 6, 4, 5, 3}},
      {"?state=all&sort=comments&direction=asc", {2, 3, 5, 6, 4, 1}},
      {"?state=all&sort=updated", {6, 5, 3, 1, 4, 2}},  // no updated_at: the request's time
      {"?labels=backend,%20,BUG", {1}},
      {"?state=all&labels=bug", {1}},  // #2's labels are no list
      {"?assignee=none", {4, 6}},
      {"?assignee=*", {3, 1}},
      {"?assignee=octo", {1}},
      {"?assignee=BOB", {3}},
      {"?creator=octo", {1}},
      {"?creator=GHOST", {3}},
      {"?mentioned=alice", {4, 1}},
      {"?since=2026-01-04T00:00:00Z", {3, 6, 1}},
      {"?since=1767398400", {3, 4, 6, 1}},  // equal passes
      {"?since=yesterday", {3, 4, 6, 1}},
      {"?filter=assigned", {3, 4, 6, 1}},
      {"?per_page=2&page=2", {6, 1}},
      {"?per_page=x&page=0", {3, 4, 6, 1}},
  };
  for (const auto& c : cases) {
    const Answer a = Get(std::string(kRepo) + "/issues" + c.query);
    EXPECT_EQ(a.status, 200) << c.query << " " << a.body;
    EXPECT_EQ(numbers(a), c.want) << c.query;
  }
}

TEST_F(IssueList, Refusals) {
  // Builds the expected errors text for one bad query value, with the keys in alphabetical order.
  // The value is the cleaned one: "%20Popularity" comes back as "popularity", trimmed and in lower
  // case.
  auto item = [](const std::string& field, const std::string& value) {
    return R"([{"code":"invalid","field":")" + field + R"(","message":"Invalid value for )" + field + ": " + value +
           R"(","resource":"Issue","value":")" + value + R"("}])";
  };
  // The cases also fix the order of the checks. An unknown repository gives 404 before its bad
  // state is looked at, and of a bad state and a bad sort only the state is reported.
  struct Case {
    std::string target;
    int status;
    std::string message, errors;
  } cases[] = {
      {"/repos/o/none/issues?state=bad", 404, "Not Found", "null"},
      {"/repos/o/r/issues?state=merged&sort=bad", 422, "Validation Failed", item("state", "merged")},
      {"/repos/o/r/issues?sort=%20Popularity", 422, "Validation Failed", item("sort", "popularity")},
      {"/repos/o/r/issues?direction=up", 422, "Validation Failed", item("direction", "up")},
      {"/repos/o/r/issues?filter=bogus", 422, "Validation Failed", item("filter", "bogus")},
  };
  for (const auto& c : cases) {
    const Answer a = Get(c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    CheckAll(a.json, {{"message", "\"" + c.message + "\""},
                      {"errors", c.errors},
                      {"status", "\"" + std::to_string(c.status) + "\""},
                      {"documentation_url", R"("https://docs.example.com/rest/issues/issues#list-repository-issues")"}},
             c.target);
  }
  // With issues turned off the answer is 410 even though the state is invalid too, so this check
  // comes before the ones on the query.
  Put(twin::kRegRepository, "o/r", R"({"full_name":"o/r","has_issues":false})");
  EXPECT_EQ(Get("/repos/o/r/issues?state=merged").status, 410);
  // Only the boolean false turns issues off; the text "false" leaves them on.
  Put(twin::kRegRepository, "o/r", R"({"full_name":"o/r","has_issues":"false"})");
  EXPECT_EQ(Get("/repos/o/r/issues").status, 200);
}

TEST_F(IssueList, IssueAndPullRequestObjects) {
  // Ascending by creation the rows are 1, 2, 6, 4, 5, 3. The indexes used below rest on that
  // order, so a new record in SetUp can shift them.
  const Answer a = Get(std::string(kRepo) + "/issues?state=all&direction=asc");
  ASSERT_EQ(a.status, 200);
  const json::Value& one = a.array()[0];
  // The record has no id, so the list makes one from 4000000 plus the number, and node_id is built
  // from that id. Unknown stored fields such as "extra" are passed on.
  CheckAll(one, {
                    {"id", "4000001"},
                    {"node_id", R"("I_kw4000001")"},
                    {"extra", "5"},
                    {"comments", "2"},
                    {"url", R"("https://api.example.com/repos/o/r/issues/1")"},
                    {"html_url", R"("https://example.com/o/r/issues/1")"},
                    {"labels_url", R"("https://api.example.com/repos/o/r/issues/1/labels{/name}")"},
                    {"user.login", R"("Octo")"},
                    {"user.name", R"("Octo Cat")"},
                    {"user.avatar_url", R"("https://avatars.example.com/u/12?v=4")"},
                    {"user.starred_url", R"("https://api.example.com/users/Octo/starred{/owner}{/repo}")"},
                    {"assignee", "null"},
                    {"closed_by", "null"},
                    {"state_reason", "null"},
                    {"reactions.url", R"("https://api.example.com/repos/o/r/issues/1/reactions")"},
                    {"reactions.+1", "0"},
                    {"sub_issues_summary", R"({"completed":0,"percent_completed":0,"total":0})"},
                    {"pinned_comment", "null"},
                });
  // A stored pull_request key of an issue never travels; #2 has no number of its own.
  const json::Value& two = a.array()[1];
  // A path that is missing also reads as null here, so the line after it has to ask for the key
  // itself to tell a missing pull_request from one that is null.
  CheckAll(two, {{"number", "2"}, {"pull_request", "null"}, {"user.avatar_url", R"("https://avatars.example.com/u/3?v=4")"}});
  EXPECT_FALSE(two.get_object().contains("pull_request"));

  const json::Value& six = a.array()[2];
  // The stored issue_id 777 becomes the id of the pull request in its issue form. Its html_url
  // points to the pull page, and the missing title is shown as an empty text.
  CheckAll(six, {
                    {"id", "777"},
                    {"node_id", R"("I_kw777")"},
                    {"html_url", R"("https://example.com/o/r/pull/6")"},
                    {"pull_request.url", R"("https://api.example.com/repos/o/r/pulls/6")"},
                    {"pull_request.diff_url", R"("https://example.com/o/r/pull/6.diff")"},
                    {"pull_request.merged_at", "null"},
                    {"title", R"("")"},
                    {"author_association", R"("NONE")"},
                });
  // The count guards against stray or lost fields. OneIssue expects 33 for a pull request as well
  // and 32 for a plain issue, the difference being pull_request.
  EXPECT_EQ(six.get_object().size(), 33u) << Enc(six);
  const json::Value& four = a.array()[3];
  // The stored id 99 is the pull request's own and must not appear as the issue's id; without an
  // issue_id the made-up 4000000 + 4 is used.
  CheckAll(four, {{"id", "4000004"}, {"comments", "1"}, {"closed_by", "null"}});
  EXPECT_FALSE(four.get_object().contains("head"));

  // A bare login nobody has: a user with no id and the ".png" avatar.
  const json::Value& three = a.array()[5];
  // The user is compared as a whole object, which also proves that no id or node_id is present.
  // Users with an id get an avatar address built from it instead.
  CheckAll(three, {{"user", R"({"avatar_url":"https://example.com/ghost.png","events_url":)"
                            R"("https://api.example.com/users/ghost/events{/privacy}","followers_url":)"
                            R"("https://api.example.com/users/ghost/followers","following_url":)"
                            R"("https://api.example.com/users/ghost/following{/other_user}","gists_url":)"
                            R"("https://api.example.com/users/ghost/gists{/gist_id}","gravatar_id":"",)"
                            R"("html_url":"https://example.com/ghost","login":"ghost","organizations_url":)"
                            R"("https://api.example.com/users/ghost/orgs","received_events_url":)"
                            R"("https://api.example.com/users/ghost/received_events","repos_url":)"
                            R"("https://api.example.com/users/ghost/repos","site_admin":false,"starred_url":)"
                            R"("https://api.example.com/users/ghost/starred{/owner}{/repo}","subscriptions_url":)"
                            R"("https://api.example.com/users/ghost/subscriptions","type":"User","url":)"
                            R"("https://api.example.com/users/ghost","user_view_type":"public"})"},
                   {"created_at", "\"" + now() + "\""},
                   {"state", R"("open")"}});
}

// What the filters keep, written against the rendered objects: the list
// must give what rendering every row and filtering those would give.
TEST_F(IssueList, SameAsFilteringRenderedRows) {
  auto lower = [](std::string_view s) { return runtime::ToLower(s); };
  // Gives the text at a path, or an empty one when it is missing or no string. Row #5 has a null
  // user, so the predicates below must be able to ask for user.login without failing.
  auto text = [](const json::Value& v, const char* path) {
    const json::Value x = Dig(v, path);
    return x.is_string() ? std::string(x.get_string()) : std::string();
  };
  // Each predicate states a filter's rule on the finished JSON, so the expected rows are worked
  // out from the full list and not written by hand.
  struct Case {
    std::string query;
    std::function<bool(const json::Value&)> keep;
  } cases[] = {
      {"state=open", [&](const json::Value& v) { return lower(text(v, "state")) == "open"; }},
      {"state=all&creator=OCTO", [&](const json::Value& v) { return lower(text(v, "user.login")) == "octo"; }},
      {"state=all&mentioned=alice",
       [&](const json::Value& v) { return lower(text(v, "body")).find("@alice") != std::string::npos; }},
      {"state=all&assignee=*",
       [&](const json::Value& v) { return !Dig(v, "assignees").get_array().empty() || Dig(v, "assignee").is_object(); }},
      {"state=all&since=2026-01-04T00:00:00Z", [&](const json::Value& v) {
         // 1767484800 is 2026-01-04T00:00:00Z, the same moment as in the query. A time that cannot
         // be read counts as 0 and drops the row.
         return runtime::ParseUnixSeconds(Dig(v, "updated_at")).value_or(0) >= 1767484800;
       }},
  };
  for (const auto& c : cases) {
    // Both requests ask for 100 rows so that paging cannot cut either list; they share the default
    // order, so the kept rows can be compared one by one.
    const Answer all = Get(std::string(kRepo) + "/issues?state=all&per_page=100");
    // The time is read right after each request, because rows without times carry the time of the
    // request that rendered them and the two may differ.
    const std::string allNow = now();
    const Answer some = Get(std::string(kRepo) + "/issues?per_page=100&" + c.query);
    const std::string someNow = now();
    std::vector<std::string> want, got;
    for (const json::Value& row : all.array())
      if (c.keep(row)) want.push_back(Enc(row));
    // Whole encoded rows are compared, not only numbers. The loop below swaps each request time
    // for "NOW" and searches again from the start; it ends because "NOW" does not contain a
    // timestamp.
    for (const json::Value& row : some.array()) got.push_back(Enc(row));
    // Rows without times show their own request's time.
    for (auto* list : {&want, &got})
      for (std::string& row : *list)
        for (const std::string& t : {allNow, someNow})
          for (size_t at; (at = row.find(t)) != std::string::npos;) row.replace(at, t.size(), "NOW");
    EXPECT_EQ(got, want) << c.query;
  }
}

TEST_F(IssueList, PagesAndLinks) {
  // Starts from an empty store so that exactly 45 issues exist. The repository's full_name is
  // "O/R" although the requests say o/r, and the links must use the stored spelling.
  server->store().Clear();
  Put(twin::kRegRepository, "o/r", R"({"full_name":"O/R"})");
  for (int i = 1; i <= 45; ++i)
    Put(twin::kRegIssue, "o/r#" + std::to_string(i),
        R"({"state":"open","created_at":"2026-01-01T00:00:00Z","title":"t"})");
  const std::string base = "https://api.example.com/repos/O/R/issues?";
  // 45 rows at 20 a page make 3 pages, so page 2 links to next, last, first and prev, in that
  // order and with sorted parameters. At the default of 30 there are 2 pages. The largest 64-bit
  // page number gives no rows and no next link, and its prev is one less, so the arithmetic on
  // pages must not overflow.
  struct Case {
    std::string query;
    size_t rows;
    std::string link;
  } cases[] = {
      {"per_page=20&page=2&state=open", 20,
       "<" + base + R"(page=3&per_page=20&state=open>; rel="next", <)" + base +
           R"(page=3&per_page=20&state=open>; rel="last", <)" + base +
           R"(page=1&per_page=20&state=open>; rel="first", <)" + base + R"(page=1&per_page=20&state=open>; rel="prev")"},
      {"per_page=500", 45, ""},
      {"", 30, "<" + base + R"(page=2&per_page=30>; rel="next", <)" + base + R"(page=2&per_page=30>; rel="last")"},
      {"page=9223372036854775807&per_page=20", 0,
       "<" + base + R"(page=1&per_page=20>; rel="first", <)" + base + R"(page=9223372036854775806&per_page=20>; rel="prev")"},
  };
  for (const auto& c : cases) {
    const Answer a = Get(std::string(kRepo) + "/issues?" + c.query);
    EXPECT_EQ(a.array().size(), c.rows) << c.query;
    EXPECT_EQ(a.header("Link"), c.link) << c.query;
  }
  // Equal times keep the numbers in the order asked for.
  EXPECT_EQ(numbers(Get(std::string(kRepo) + "/issues?per_page=3&direction=asc")), (std::vector<int64_t>{1, 2, 3}));
  server->store().Clear();
  Put(twin::kRegRepository, "o/r", R"({})");
  // The repository record has no fields at all here, and the list must still answer with an empty
  // array.
  const Answer empty = Get(std::string(kRepo) + "/issues");
  EXPECT_EQ(empty.body, "[]\n");
  // A missing header reads as an empty text through header(), so has() is needed to show that no
  // Link was sent at all.
  EXPECT_FALSE(empty.has("Link"));
}

// ---- one issue -------------------------------------------------------------------------

TEST_F(IssueList, OneIssue) {
  // Fields of the wrong type fall back to defaults: title 5 becomes empty, the empty state becomes
  // open, "yes" for locked becomes false and the labels an empty list. The stored comments value 9
  // loses to the counted one, and the empty association is worked out anew from the collaborators.
  Put(twin::kRegIssue, "o/r#7",
      R"({"title":5,"state":"","locked":"yes","labels":"x","user":{"login":"writer","id":4},"repository":{},)"
      R"("comments":9,"author_association":""})");
  // Two comments point at #7, one of them with a trailing slash, and the answer is expected to
  // count one.
  Put(twin::kRegIssueComment, "c5", R"({"issue_url":"https://api.example.com/repos/o/r/issues/7"})");
  Put(twin::kRegIssueComment, "c6", R"({"issue_url":"https://api.example.com/repos/o/r/issues/7/"})");
  // The path decodes to " 07 ", so the number is trimmed and a leading zero is allowed.
  Answer a = Get(std::string(kRepo) + "/issues/%2007%20");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.object().size(), 32u) << a.body;
  // This route differs from the list: an issue without a stored id shows 0 and an empty node_id,
  // where the list would make up 4000007.
  CheckAll(a.json, {
                       {"id", "0"},
                       {"node_id", R"("")"},
                       {"number", "7"},
                       {"url", R"("https://api.example.com/repos/o/r/issues/7")"},
                       {"title", R"("")"},
                       {"state", R"("open")"},
                       {"locked", "false"},
                       {"labels", "[]"},
                       {"comments", "1"},
                       {"author_association", R"("COLLABORATOR")"},
                       {"user.avatar_url", R"("https://avatars.example.com/u/4?v=4")"},
                       {"created_at", "\"" + now() + "\""},
                   });
  EXPECT_FALSE(a.object().contains("repository"));

  a = Get(std::string(kRepo) + "/issues/6");  // found by its base
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.object().size(), 33u);
  CheckAll(a.json, {{"id", "777"}, {"html_url", R"("https://example.com/o/r/pull/6")"},
                    {"pull_request.html_url", R"("https://example.com/o/r/pull/6")"}});
  a = Get(std::string(kRepo) + "/issues/5");  // the issue wins over the pull request
  EXPECT_FALSE(a.object().contains("pull_request"));
  CheckAll(a.json, {{"state", R"("closed")"}, {"author_association", R"("NONE")"}, {"user", "null"}});
  a = Get(std::string(kRepo) + "/issues/1");
  // The list counts two comments for #1 but this route counts one: c2, with its upper-case name
  // and query, does not match here. The two counts follow different rules and must not be merged
  // without changing an answer.
  CheckAll(a.json, {{"comments", "1"}, {"user.login", R"("Octo")"}});

  // With issues turned off, the pull request 4 is still served, while anything else gives 410,
  // even a missing number or "abc". With issues on, those two give 404.
  struct Case {
    std::string n;
    bool disabled;
    int status;
  } cases[] = {{"99", false, 404}, {"abc", false, 404}, {"0", false, 404}, {"99", true, 410},
               {"abc", true, 410}, {"4", true, 200},    {"7", true, 410}};
  for (const auto& c : cases) {
    Put(twin::kRegRepository, "o/r",
        std::string(R"({"full_name":"o/r","owner":{"login":"owner"},"has_issues":)") + (c.disabled ? "false" : "true") +
            "}");
    EXPECT_EQ(Get(std::string(kRepo) + "/issues/" + c.n).status, c.status) << c.n << " " << c.disabled;
  }
}

// A private repository must not reveal that it exists. A stranger gets 404 although issues are
// also turned off, and only those who can see the repository learn that with 410.
TEST_F(Issues, PrivateRepositoryIsNotFoundForStrangers) {
  Put(twin::kRegRepository, "o/r",
      R"({"full_name":"o/r","private":true,"has_issues":false,"owner":{"login":"owner"},)"
      R"("collaborators":[{"login":"reader","permission":"read"}]})");
  // The stranger opened this issue, yet is refused below: being its author does not open a private
  // repository.
  Put(twin::kRegIssue, "o/r#1", R"({"number":1,"user":{"login":"stranger"}})");
  // The actor "nobody" has no user record. Reading treats that as one who cannot see the
  // repository, 404, while opening an issue asks for a known user first and answers 401.
  struct Case {
    std::string method, path, actor;
    int status;
  } cases[] = {
      {"GET", "/issues", "stranger", 404},   {"GET", "/issues", "nobody", 404},  {"GET", "/issues", "reader", 410},
      {"GET", "/issues/1", "stranger", 404}, {"GET", "/issues/1", "reader", 410},
      {"POST", "/issues", "stranger", 404},  {"POST", "/issues", "nobody", 401}, {"POST", "/issues", "reader", 410},
      {"PATCH", "/issues/1", "stranger", 404}, {"PATCH", "/issues/1", "owner", 410},
  };
  for (const auto& c : cases) {
    const Answer a =
        Send(c.method, std::string(kRepo) + c.path, R"({"title":"t"})", {{"X-Velmor-Actor", c.actor}});
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.actor << " " << a.body;
  }
}

// ---- opening an issue ----------------------------------------------------------------

TEST_F(Issues, CreateNumbersAfterIssuesAndPullRequests) {
  // The next number is one more than the highest among both issues and pull requests of o/r. The
  // pull request 30 counts through its base although its key names another place, the issue 50
  // belongs to z/z, and so the new issue is 31.
  Put(twin::kRegPullRequest, "o/r#8", R"({"number":8})");
  Put(twin::kRegPullRequest, "other#30", R"({"number":30,"base":{"repo":{"full_name":"O/R"}}})");
  Put(twin::kRegIssue, "o/r#x9", R"({"number":2})");
  Put(twin::kRegIssue, "z/z#50", R"({"number":50})");
  Put(twin::kRegIssue, "o/r#12", R"({"number":12,"repository_url":"https://api.example.com/repos/z/z"})");

  Answer a = post(R"({"title":"First","body":7,"labels":["x"],"assignees":["writer"],"milestone":1})");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.object().size(), 32u);
  // Ids are 4100000 plus a counter. The node ids are Base64 of the length of the type's name, the
  // name and the id, as in "05:Issue4100001" and "04:User7". Labels, assignees and milestone from
  // the request are not taken over, while the body keeps its JSON type.
  CheckAll(a.json, {
                       {"number", "31"},
                       {"id", "4100001"},
                       {"node_id", "\"" + runtime::Base64Encode("05:Issue4100001") + "\""},
                       {"body", "7"},
                       {"labels", "[]"},
                       {"assignees", "[]"},
                       {"milestone", "null"},
                       {"author_association", R"("OWNER")"},
                       {"user.login", R"("owner")"},
                       {"user.node_id", "\"" + runtime::Base64Encode("04:User7") + "\""},
                       {"user.avatar_url", R"("https://avatars.example.com/u/7?v=4")"},
                       {"html_url", R"("https://example.com/o/r/issues/31")"},
                   });
  EXPECT_EQ(a.header("Location"), "https://api.example.com/repos/o/r/issues/31");
  EXPECT_EQ(Enc(Dig(a.json, "created_at")), Enc(Dig(a.json, "updated_at")));
  runtime::ConstRecord stored = server->store().Get(twin::kRegIssue, "o/r#31");
  ASSERT_TRUE(stored);
  // The stored record has 29 fields against the 32 of the answer, so the two shapes must not be
  // taken for the same.
  EXPECT_EQ(stored->size(), 29u);

  // The actor is matched without case and shown as stored. The number 32 follows the issue just
  // created, so a new issue counts at once.
  a = post(R"({"title":"Second"})", "WRITER");
  CheckAll(a.json, {{"number", "32"}, {"id", "4100002"}, {"author_association", R"("COLLABORATOR")"},
                    {"user.login", R"("writer")"}, {"body", "null"}});
  // An entry of the collaborators that is an object counts for nothing here.
  a = post(R"({"title":"Third"})", "reader");
  CheckAll(a.json, {{"number", "33"}, {"author_association", R"("NONE")"}});
}

// The refusals are checked in order: the actor, then the JSON, then its shape, then the title. An
// empty body is treated like "{}". A missing title and a title that is empty or no text get
// different messages.
TEST_F(Issues, CreateRefusalsDrawNoId) {
  struct Case {
    std::string body, actor;
    int status;
    std::string message;
  } cases[] = {
      {R"({"title":"t"})", "nobody", 401, "Bad credentials"},
      {"{", "", 400, "Problems parsing JSON"},
      {"[1]", "", 400, "Body should be a JSON object"},
      {"", "", 422, "Invalid request.\n\n\"title\" wasn't supplied."},
      {"{}", "", 422, "Invalid request.\n\n\"title\" wasn't supplied."},
      {R"({"title":""})", "", 422, "Validation Failed"},
      {R"({"title":null})", "", 422, "Validation Failed"},
      {R"({"title":5})", "", 422, "Validation Failed"},
  };
  for (const auto& c : cases) {
    const Answer a = post(c.body, c.actor);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(runtime::StringField(a.object(), "message"), c.message) << c.body;
  }
  EXPECT_EQ(Enc(Dig(post(R"({"title":""})").json, "errors")),
            R"([{"code":"missing_field","field":"title","resource":"Issue"}])");
  // The first issue that succeeds still gets 4100001, which shows that none of the refused
  // requests above used up an id.
  EXPECT_EQ(Enc(Dig(post(R"({"title":"ok"})").json, "id")), "4100001");
  // The body is broken JSON in this and the last request, yet the answers are 404 and 410, so the
  // repository is checked before the body is parsed.
  EXPECT_EQ(Send("POST", "/repos/o/none/issues", "{").status, 404);
  Put(twin::kRegRepository, "o/r", R"({"has_issues":false})");
  EXPECT_EQ(post("{").status, 410);
}

// 9223372036854775807 is the largest signed 64-bit number, so there is no next one. The request
// must be refused rather than wrap to a negative number, and it must leave no record and not move
// the id counter.
TEST_F(Issues, CreateAtTheTopOfTheNumbers) {
  Put(twin::kRegIssue, "o/r#9223372036854775807", R"({"title":"last"})");
  const Answer a = post(R"({"title":"one more"})");
  EXPECT_EQ(a.status, 422) << a.body;
  EXPECT_EQ(Enc(Dig(a.json, "errors")), R"([{"code":"invalid","field":"number","resource":"Issue"}])");
  EXPECT_EQ(server->store().Count(twin::kRegIssue), 1u);
  EXPECT_EQ(server->regs().Counter("issue:id"), 0);
}

// ---- changing an issue ---------------------------------------------------------------

class IssueUpdate : public Issues {
 protected:
  void SetUp() override {
    Issues::SetUp();
    Put(twin::kRegIssue, "o/r#1", R"({"number":1,"title":"T","state":"open","user":{"login":"author"},"x":1})");
    // The key is in upper case while requests use o/r. The update has to find the record under
    // this spelling and write it back there.
    Put(twin::kRegPullRequest, "O/R#2",
        R"({"number":2,"id":2000002,"state":"open","merged":false,"user":{"login":"author"},"head":{"ref":"h"}})");
    Put(twin::kRegPullRequest, "z#3",
        R"({"number":3,"state":"closed","merged":true,"base":{"repo":{"full_name":"o/r"}}})");
  }
  // Returns a copy, so the result keeps its values through later requests. A missing record gives
  // an empty object.
  json::Object stored(std::string_view reg, const std::string& key) {
    runtime::ConstRecord r = server->store().Get(reg, key);
    return r ? *r : json::Object{};
  }
};

TEST_F(IssueUpdate, ClosesAndReopensAnIssue) {
  // A title that is a number is accepted and stored as text, "42", unlike in opening an issue,
  // where title 5 is refused.
  Answer a = patch("1", R"({"state":"closed","state_reason":"not_planned","title":42})");
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string t = now();
  // The update has its own way of filling gaps: without a stored id the issue number serves as id
  // and "I_1" as node_id, and the avatar of closed_by is built from the login although the owner
  // has an id.
  CheckAll(a.json, {
                       {"state", R"("closed")"},
                       {"state_reason", R"("not_planned")"},
                       {"title", R"("42")"},
                       {"closed_at", "\"" + t + "\""},
                       {"closed_by.login", R"("owner")"},
                       {"closed_by.avatar_url", R"("https://avatars.example.com/u/owner")"},
                       {"id", "1"},
                       {"node_id", R"("I_1")"},
                       {"x", "1"},
                       {"author_association", R"("NONE")"},
                       {"created_at", "\"" + t + "\""},
                       {"html_url", R"("https://example.com/o/r/issues/1")"},
                   });
  const json::Object rec = stored(twin::kRegIssue, "o/r#1");
  // The store keeps just the id and login of who closed the issue; the other user fields in the
  // answer are added when it is rendered.
  EXPECT_EQ(Enc(rec.at("closed_by")), R"({"id":7,"login":"owner"})");

  // Closing what is closed changes nothing but the time; a reason alone is not stored.
  a = patch("1", R"({"state":"closed","state_reason":"duplicate"})");
  CheckAll(a.json, {{"state_reason", R"("not_planned")"}, {"closed_at", "\"" + t + "\""}});
  // Reopening sets the reason to "reopened" by itself and clears both closed_at and closed_by. It
  // runs as the author, who may change the issue without push access.
  a = patch("1", R"({"state":"open"})", "author");
  CheckAll(a.json, {{"state", R"("open")"}, {"state_reason", R"("reopened")"}, {"closed_at", "null"},
                    {"closed_by", "null"}});
  // An explicit null reason is kept as null, and a null body is accepted. The title from the first
  // change must survive because it is not in the request.
  a = patch("1", R"({"state":"closed","state_reason":null,"body":null})");
  CheckAll(a.json, {{"state_reason", "null"}, {"body", "null"}, {"title", R"("42")"}});
  // A body that cannot be parsed counts as no change and gives 200, whereas opening an issue
  // answers 400 to the same.
  a = patch("1", "not json");
  EXPECT_EQ(a.status, 200);
}

TEST_F(IssueUpdate, PullRequestsByNumber) {
  Answer a = patch("2", R"({"state":"closed"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.object().size(), 33u) << a.body;
  // A pull request changed through this route shows an html_url under issues/2, not pull/2 as the
  // reading routes do; the pull page is found in pull_request.
  CheckAll(a.json, {
                       {"id", "2000002"},
                       {"node_id", R"("PR_2")"},
                       {"state", R"("closed")"},
                       {"html_url", R"("https://example.com/o/r/issues/2")"},
                       {"pull_request.html_url", R"("https://example.com/o/r/pull/2")"},
                       {"closed_by", "null"},
                       {"user.url", R"("https://api.example.com/users/author")"},
                   });
  // The change must land under the stored key "O/R#2". A second record under "o/r#2" would leave
  // two versions of one pull request.
  EXPECT_EQ(runtime::StringField(stored(twin::kRegPullRequest, "O/R#2"), "state"), "closed");
  EXPECT_FALSE(server->store().Get(twin::kRegPullRequest, "o/r#2"));
  EXPECT_TRUE(stored(twin::kRegPullRequest, "O/R#2").if_contains("closed_by") == nullptr);

  // The merged pull request 3 cannot be reopened, but its title can still be changed, so the
  // refusal depends on the state in the request and not on the record alone.
  a = patch("3", R"({"state":"open"})");
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(Enc(Dig(a.json, "errors")),
            R"([{"code":"custom","field":"state","message":"state cannot be changed. The pull request cannot be )"
            R"(reopened.","resource":"PullRequest"}])");
  a = patch("3", R"({"title":"x"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(runtime::StringField(stored(twin::kRegPullRequest, "z#3"), "title"), "x");
}

// State is compared exactly here, so "OPEN" is refused although the list filter accepts it. A null
// state is refused, a null reason is not, and an empty reason has its own message. When both have
// the wrong type, both problems appear in one message, state first.
TEST_F(IssueUpdate, Refusals) {
  struct Case {
    std::string n, body;
    int status;
    std::string message;
  } cases[] = {
      {"99", "{}", 404, "Not Found"},
      {"x", "{}", 404, "Not Found"},
      {"1", R"({"state":"OPEN"})", 422, "Invalid request.\n\nFor 'properties/state', \"OPEN\" is not a member of [\"open\", \"closed\"]."},
      {"1", R"({"state":null})", 422, "Invalid request.\n\nFor 'properties/state', nil is not a string."},
      {"1", R"({"state_reason":""})", 422, "Please specify a valid state reason."},
      {"1", R"({"state":5,"state_reason":true})", 422,
       "Invalid request.\n\nFor 'properties/state', 5 is not a string.\nFor 'properties/state_reason', true is not a "
       "string or null."},
      {"2", R"({"state_reason":5})", 422, "Invalid request.\n\nFor 'properties/state_reason', 5 is not a string or null."},
  };
  // The encoded record is kept to prove that a refused change writes nothing, not even a new time.
  const std::string before = Enc(json::Value(stored(twin::kRegIssue, "o/r#1")));
  for (const auto& c : cases) {
    const Answer a = patch(c.n, c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(runtime::StringField(a.object(), "message"), c.message) << c.body;
  }
  EXPECT_EQ(Enc(json::Value(stored(twin::kRegIssue, "o/r#1"))), before);
  Put(twin::kRegRepository, "o/r", R"({"full_name":"o/r","owner":{"login":"owner"},"has_issues":false})");
  // With issues turned off, the issue and the path that is no number both give 410, but the pull
  // request can still be changed.
  EXPECT_EQ(patch("1", "{}").status, 410);
  EXPECT_EQ(patch("x", "{}").status, 410);
  EXPECT_EQ(patch("2", "{}").status, 200);
}

// Who may open and change issues of a public repository, run the way
// GraphQL mutations run the handlers: in-process, with a decoded body.
TEST_F(IssueUpdate, WhoMay) {
  // The context is filled by hand because no request passes through the server here. The handlers
  // work on the same store and registers, so their changes build up over the cases.
  runtime::Ctx c;
  c.Store = &server->store();
  c.Regs = &server->regs();
  c.identityFamily = twin::kRegUser;
  c.step = std::make_shared<runtime::StepState>();
  const runtime::Handler create = twin::Handle_iv_op_post_repos_owner_repo_issues;
  const runtime::Handler update = twin::Handle_iv_op_patch_repos_owner_repo_issues_issue_number;
  // Runs one handler as the given actor and returns the status with the answer object. Each run
  // takes a copy of the context and a fresh step state; the copy alone would still share the state
  // through its pointer.
  auto run = [&](const runtime::Handler& h, const std::string& actor, const std::string& n, const char* body) {
    runtime::Ctx x = c;
    x.Headers["X-Velmor-Actor"] = {actor};
    x.PathParams = {{"owner", "o"}, {"repo", "r"}, {"issue_number", n}};
    x.step = std::make_shared<runtime::StepState>();
    return x.WithBody(Obj(body)).Capture(h);
  };
  // The author may change the issue and the pull request even when push is false, but that setting
  // takes the right from the writer and the owner. For an object entry, "write" is enough while
  // "read" and "triage" are not. Any known user may open an issue; "nobody" gets 401 there but 403
  // on changes.
  struct Case {
    std::string actor;
    bool pushFalse;
    std::string readerLevel;  // the permission of reader's collaborator entry
    int create, updateIssue, updatePull;
  } cases[] = {
      {"author", false, "read", 201, 200, 200},   {"writer", false, "read", 201, 200, 200},
      {"owner", false, "read", 201, 200, 200},    {"reader", false, "read", 201, 403, 403},
      {"stranger", false, "read", 201, 403, 403}, {"nobody", false, "read", 401, 403, 403},
      {"author", true, "read", 201, 200, 200},    {"writer", true, "read", 201, 403, 403},
      {"owner", true, "read", 201, 403, 403},     {"reader", false, "write", 201, 200, 200},
      {"reader", false, "triage", 201, 403, 403},
  };
  for (const auto& k : cases) {
    // The repository is written anew for each case, while the issues and pull requests stay.
    Put(twin::kRegRepository, "o/r",
        std::string("{") + (k.pushFalse ? R"("permissions":{"push":false},)" : "") +
            R"("full_name":"o/r","owner":{"login":"owner"},"collaborators":["writer",{"login":"reader","permission":")" +
            k.readerLevel + R"("}]})");
    auto [created, issue] = run(create, k.actor, "", R"({"title":"t"})");
    const std::string what = k.actor + (k.pushFalse ? " push false " : " ") + k.readerLevel;
    EXPECT_EQ(created, k.create) << what;
    if (k.create == 201) {
      ASSERT_TRUE(issue);
      EXPECT_EQ(runtime::StringField(issue, "title"), "t");
    }
    auto [onIssue, changed] = run(update, k.actor, "1", R"({"title":"changed"})");
    EXPECT_EQ(onIssue, k.updateIssue) << what;
    if (onIssue == 403) {
      EXPECT_EQ(runtime::StringField(changed, "message"), "Forbidden");
    }
    // The first case already closes the pull request and it stays closed, so the later permitted
    // runs close it again and must still answer 200.
    EXPECT_EQ(run(update, k.actor, "2", R"({"state":"closed"})").first, k.updatePull) << what;
  }
}

}  // namespace
