// Issues of the boot world through the real binary: its pull requests
// listed and read as issues, opening issues numbered after them, and closing
// a pull request through its issue. Each test starts from a reset world.
#include "e2e/answer_json.hpp"
#include "e2e/shared_twin.hpp"
#include "support/http.hpp"

#include "json/json.hpp"

#include <gtest/gtest.h>

using namespace e2e;

namespace {

// The tests compare exact numbers and ids, which the server hands out in sequence, so they hold
// only from a reset world: a leftover issue or comment would shift values such as 45 or 6100001.
class IssuesE2E : public SharedTwin<IssuesE2E> {
 public:
  static constexpr bool kResetEachTest = true;

 protected:
  // Keeps each row's number as JSON text, in list order, so a test checks order and membership
  // together. A body that is not an array gives an empty vector, the same as an empty list, so the
  // status has to be checked beside it.
  static std::vector<std::string> numbers(const testhttp::Response& r) {
    std::vector<std::string> out;
    const json::Value v = Parsed(r);
    if (const auto* a = v.if_array())
      for (const json::Value& row : *a) out.push_back(At(row, "number"));
    return out;
  }
};

TEST_F(IssuesE2E, PullRequestsListedAsIssues) {
  auto r = send("GET", "/issues");
  ASSERT_EQ(r.status, 200) << r.body;
  // Four rows fit on one page, so there is no other page to link to.
  EXPECT_FALSE(r.has("link"));
  EXPECT_EQ(numbers(r), (std::vector<std::string>{"44", "43", "42", "41"}));
  const json::Value list = Parsed(r);
  // Rows come highest number first, so index 3 is #41. The expected values are JSON text: strings
  // keep their quotes, numbers have none.
  EXPECT_EQ(At(list, "3.id"), "4000041");
  EXPECT_EQ(At(list, "3.node_id"), R"("I_kw4000041")");
  EXPECT_EQ(At(list, "3.html_url"), R"("https://example.com/tb-owner/tb-repo/pull/41")");
  EXPECT_EQ(At(list, "3.pull_request.url"), R"("http://127.0.0.1/repos/tb-owner/tb-repo/pulls/41")");
  EXPECT_EQ(At(list, "3.comments"), "3");  // the boot world's conversation on #41

  // A filter that matches nothing is still a 200 with an empty list, while a state the list does
  // not know is refused with 422. "merged" is such a state here, although the rows are pull
  // requests.
  struct Case {
    std::string query;
    int status;
    std::vector<std::string> numbers;
  } cases[] = {
      {"?labels=bug", 200, {"41"}},
      {"?assignee=tb-maintainer", 200, {"41"}},
      {"?state=closed", 200, {}},
      {"?state=merged", 422, {}},
  };
  for (const auto& c : cases) {
    r = send("GET", "/issues" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    if (c.status == 200) {
      EXPECT_EQ(numbers(r), c.numbers) << c.query;
    }
  }
  EXPECT_EQ(At(Parsed(send("GET", "/issues?state=merged")), "errors.0.message"),
            R"("Invalid value for state: merged")");

  // Four open rows at two a page make two pages, so from page 1 both next and last point at page
  // 2. The links write the query names in alphabetical order, which puts the added page first.
  const std::string base = "http://127.0.0.1/repos/tb-owner/tb-repo/issues?";
  r = send("GET", "/issues?per_page=2&state=open");
  EXPECT_EQ(r.header("link"), "<" + base + R"(page=2&per_page=2&state=open>; rel="next", <)" + base +
                                  R"(page=2&per_page=2&state=open>; rel="last")");
  // The largest signed 64-bit page number must not overflow: the answer is an empty list whose
  // prev is exactly one less, with no next or last.
  r = send("GET", "/issues?per_page=2&state=open&page=9223372036854775807");
  EXPECT_EQ(r.body, "[]\n");
  EXPECT_EQ(r.header("link"), "<" + base + R"(page=1&per_page=2&state=open>; rel="first", <)" + base +
                                  R"(page=9223372036854775806&per_page=2&state=open>; rel="prev")");
}

TEST_F(IssuesE2E, OneIssue) {
  auto r = send("GET", "/issues/41");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value one = Parsed(r);
  // The exact member count makes an added or dropped member fail here, even one that no other
  // check names.
  EXPECT_EQ(one.get_object().size(), 33u);
  EXPECT_EQ(At(one, "user.login"), R"("tb-contributor")");
  EXPECT_EQ(At(one, "author_association"), R"("CONTRIBUTOR")");
  EXPECT_EQ(send("GET", "/issues/99").status, 404);
  // The refused actor is the author of #41, so authorship alone does not open the repository, and
  // the answer has the same status as for an issue that does not exist.
  EXPECT_EQ(send("GET", "/issues/41", "", "tb-contributor").status, 404);  // a private repository
}

TEST_F(IssuesE2E, OpenIssues) {
  auto r = send("POST", "/issues", R"({"title":"t"})");
  ASSERT_EQ(r.status, 201) << r.body;
  json::Value issue = Parsed(r);
  // Issues and pull requests share one number sequence: the highest pull request is 44, so the
  // first issue is 45. Ids count separately, from 4100001.
  EXPECT_EQ(At(issue, "number"), "45");
  EXPECT_EQ(At(issue, "id"), "4100001");
  EXPECT_EQ(At(issue, "node_id"), R"("MDU6SXNzdWU0MTAwMDAx")");
  EXPECT_EQ(At(issue, "author_association"), R"("OWNER")");
  // The header holds the bare URL while At gives JSON text, so quotes are added before comparing.
  EXPECT_EQ("\"" + r.header("location") + "\"", At(issue, "url"));

  // A missing and an empty title are both 422. An unknown actor gets 401, but a known one without
  // access gets 404.
  struct Case {
    std::string body, actor;
    int status;
  } refusals[] = {
      {"{}", "", 422},
      {R"({"title":""})", "", 422},
      {R"({"title":"t"})", "nobody-at-all", 401},
      {R"({"title":"t"})", "tb-contributor", 404},
  };
  for (const auto& c : refusals) EXPECT_EQ(send("POST", "/issues", c.body, c.actor).status, c.status) << c.body;

  // The next number and id follow directly on the first issue's, which shows that the four
  // refusals used up neither.
  issue = Parsed(send("POST", "/issues", R"({"title":"again"})"));
  EXPECT_EQ(At(issue, "number"), "46");
  EXPECT_EQ(At(issue, "id"), "4100002");
  EXPECT_EQ(At(Parsed(send("GET", "/issues/46")), "title"), R"("again")");
  EXPECT_EQ(numbers(send("GET", "/issues?per_page=3")), (std::vector<std::string>{"46", "45", "44"}));
}

TEST_F(IssuesE2E, CloseAPullRequestThroughItsIssue) {
  auto r = send("PATCH", "/issues/41", R"({"state":"closed"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value closed = Parsed(r);
  // The PATCH answer carries a different id and html_url from the list's row for #41 (4000041 and
  // a pull/41 address), so the two forms are not interchangeable.
  EXPECT_EQ(At(closed, "id"), "2000041");
  EXPECT_EQ(At(closed, "state"), R"("closed")");
  EXPECT_EQ(At(closed, "html_url"), R"("https://example.com/tb-owner/tb-repo/issues/41")");
  EXPECT_EQ(At(Parsed(send("GET", "/pulls/41")), "state"), R"("closed")");

  // #41 is the boot world's one mergeable pull request: merged, it cannot be reopened.
  ASSERT_EQ(testhttp::Do(port, "POST", "/_velmor/reset").status, 204);
  // The merge needs #41 open again, which the reset provides after the PATCH above closed it.
  ASSERT_EQ(send("PUT", "/pulls/41/merge", "{}").status, 200);
  // Kept whole so that the refused reopening can be shown to leave the body byte for byte the
  // same.
  const testhttp::Response before = send("GET", "/issues/41");
  // State names are case-sensitive, so "OPEN" is refused. The second case pairs a valid state with
  // a bad state_reason, and must fail as a whole rather than close #43 first.
  struct Case {
    std::string n, body, actor;
    int status;
  } refusals[] = {
      {"43", R"({"state":"OPEN"})", "", 422},
      {"43", R"({"state":"closed","state_reason":""})", "", 422},
      {"41", R"({"state":"open"})", "", 422},
      {"42", R"({"state":"closed"})", "tb-contributor", 404},
  };
  for (const auto& c : refusals)
    EXPECT_EQ(send("PATCH", "/issues/" + c.n, c.body, c.actor).status, c.status) << c.n << " " << c.body;
  EXPECT_EQ(send("GET", "/issues/41").body, before.body);
  // Both were open before the refusals, so a partly applied change would show here.
  for (const char* n : {"42", "43"}) EXPECT_EQ(At(Parsed(send("GET", std::string("/issues/") + n)), "state"), R"("open")");
}

}  // namespace

namespace {

// Comments on the boot world's pull request 41 through the issues path.
TEST_F(IssuesE2E, CommentOnAPullRequest) {
  auto r = send("POST", "/issues/41/comments", R"({"body":"hi"})");
  ASSERT_EQ(r.status, 201) << r.body;
  const json::Value c = Parsed(r);
  EXPECT_EQ(At(c, "id"), "6100001");
  EXPECT_EQ(At(c, "node_id"), R"("MDEyOklzc3VlQ29tbWVudDYxMDAwMDE=")");
  // The page address uses the pull form because #41 is a pull request, while issue_url stays on
  // the issues path.
  EXPECT_EQ(At(c, "html_url"), R"("https://example.com/tb-owner/tb-repo/pull/41#issuecomment-6100001")");
  EXPECT_EQ(At(c, "issue_url"), R"("http://127.0.0.1/repos/tb-owner/tb-repo/issues/41")");
  EXPECT_EQ("\"" + r.header("location") + "\"", At(c, "url"));
  EXPECT_EQ(At(c, "pin"), "null");
  EXPECT_EQ(At(c, "minimized"), "null");
  EXPECT_EQ(At(c, "author_association"), R"("OWNER")");
  EXPECT_EQ(At(Parsed(send("GET", "/issues/41")), "comments"), "4");  // after the boot world's three

  // Text that does not parse is 400; JSON that parses but has a missing, null or empty body is
  // 422.
  struct Case {
    std::string body, actor;
    int status;
  } refusals[] = {
      {"{}", "", 422},          {R"({"body":null})", "", 422},  {R"({"body":""})", "", 422},
      {"{", "", 400},           {R"({"body":"x"})", "nobody-at-all", 401},
      {R"({"body":"x"})", "tb-contributor", 404},
  };
  for (const auto& k : refusals)
    EXPECT_EQ(send("POST", "/issues/41/comments", k.body, k.actor).status, k.status) << k.body << " " << k.actor;
  // Refusals drew no id.
  EXPECT_EQ(At(Parsed(send("POST", "/issues/42/comments", R"({"body":"two"})")), "id"), "6100002");

  // A collaborator comments on the locked #44.
  EXPECT_EQ(send("POST", "/issues/44/comments", R"({"body":"x"})", "tb-reviewer-login").status, 201);
}

TEST_F(IssuesE2E, ReadEditAndDeleteComments) {
  // In this order #41 receives 6100001 and 6100003, and #42 receives 6100002. The page checks
  // below rely on that interleaving.
  for (const char* n : {"41", "42", "41"})
    ASSERT_EQ(send("POST", std::string("/issues/") + n + "/comments", R"({"body":"c"})").status, 201);
  const std::string api = "http://127.0.0.1/repos/tb-owner/tb-repo/issues/";

  // #41 holds the boot world's three comments first, then these two.
  auto r = send("GET", "/issues/41/comments?per_page=1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(At(Parsed(r), "0.id"), "6041001");
  // This list gives only next or prev, without first or last, and keeps the request's own order of
  // query names.
  EXPECT_EQ(r.header("link"), "<" + api + R"(41/comments?per_page=1&page=2>; rel="next")");
  r = send("GET", "/issues/41/comments?per_page=1&page=4");
  EXPECT_EQ(At(Parsed(r), "0.id"), "6100001");
  r = send("GET", "/issues/41/comments?per_page=1&page=5");
  EXPECT_EQ(At(Parsed(r), "0.id"), "6100003");
  // Page 5 is the last of #41's five comments, so only prev remains.
  EXPECT_EQ(r.header("link"), "<" + api + R"(41/comments?per_page=1&page=4>; rel="prev")");

  // Seven in all, the newest first.
  r = send("GET", "/issues/comments?sort=created&direction=desc&per_page=1&page=2");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(At(Parsed(r), "0.id"), "6100002");
  // The repository's list covers both pull requests: four boot comments and three new ones make
  // seven pages of one. Its links sort the query names and replace the request's page=2.
  const std::string q = api + "comments?direction=desc&page=";
  EXPECT_EQ(r.header("link"), "<" + q + R"(3&per_page=1&sort=created>; rel="next", <)" + q +
                                  R"(7&per_page=1&sort=created>; rel="last", <)" + q +
                                  R"(1&per_page=1&sort=created>; rel="first", <)" + q +
                                  R"(1&per_page=1&sort=created>; rel="prev")");

  EXPECT_EQ(At(Parsed(send("GET", "/issues/comments/6100001")), "body"), R"("c")");
  // The id exists, but a comment is found only under its own repository.
  EXPECT_EQ(testhttp::Do(port, "GET", "/repos/tb-owner/other/issues/comments/6100001").status, 404);

  r = send("PATCH", "/issues/comments/6100001", R"({"body":"x"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(At(Parsed(r), "body"), R"("x")");
  // The request's twin time: the twin clock moves by milliseconds, so within
  // one second of the comment's making the two texts may be equal.
  EXPECT_NE(At(Parsed(r), "updated_at"), "null");
  // This compares text, which follows time only while both stamps share one fixed-width format.
  EXPECT_GE(At(Parsed(r), "updated_at"), At(Parsed(r), "created_at"));
  // An unknown actor gets 404 when editing, not the 401 that posting a comment gives.
  EXPECT_EQ(send("PATCH", "/issues/comments/6100001", R"({"body":"y"})", "nobody-at-all").status, 404);

  EXPECT_EQ(send("DELETE", "/issues/comments/6100001").status, 204);
  // Five comments less the deleted one.
  EXPECT_EQ(At(Parsed(send("GET", "/issues/41")), "comments"), "4");
  EXPECT_EQ(send("DELETE", "/issues/comments/6100001").status, 404);
}

TEST_F(IssuesE2E, LockAndUnlock) {
  EXPECT_EQ(send("PUT", "/issues/43/lock", R"({"lock_reason":"resolved"})").status, 204);
  const json::Value issue = Parsed(send("GET", "/issues/43"));
  EXPECT_EQ(At(issue, "locked"), "true");
  EXPECT_EQ(At(issue, "active_lock_reason"), R"("resolved")");
  // Reasons match by exact case, so "Spam" is refused although "spam" is in the set.
  auto r = send("PUT", "/issues/43/lock", R"({"lock_reason":"Spam"})");
  EXPECT_EQ(r.status, 422);
  // The raw string spells out the backslashes because At returns the message still JSON-escaped.
  EXPECT_EQ(At(Parsed(r), "message"),
            R"("Invalid request.\n\nFor 'properties/lock_reason', \"Spam\" is not a member of )"
            R"([\"off-topic\", \"too heated\", \"resolved\", \"spam\"].")");
  EXPECT_EQ(send("PUT", "/issues/43/lock", "", "nobody-at-all").status, 404);
  // %20 decodes to a blank before 43. Locking refuses such a number, while unlocking accepts it
  // and really unlocks #43, as the last check shows.
  EXPECT_EQ(send("PUT", "/issues/%2043/lock").status, 404);
  EXPECT_EQ(send("DELETE", "/issues/%2043/lock").status, 204);
  EXPECT_EQ(At(Parsed(send("GET", "/issues/43")), "locked"), "false");
}

}  // namespace
