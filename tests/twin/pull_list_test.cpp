// GET /repos/{owner}/{repo}/pulls through the twin's own request road on
// small worlds: parameters and their refusals, filtering, ordering, pages
// and links, and the list form of each pull request.
#include "runtime/http_util.hpp"
#include "runtime/values.hpp"
#include "twin/pulls_world.hpp"
#include "twin/registers.hpp"
#include "twin/rest/paging.hpp"
#include "twin/rest/pulls/wire.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

using namespace pulls_test;

namespace {

// The list has its own documentation anchor, so its refusals differ from those of the single pull
// request.
const std::string kDocs = "https://docs.example.com/rest/pulls/pulls#list-pull-requests";
// Link targets start with this absolute address, and the query follows the question mark directly.
const std::string kList = "https://api.example.com/repos/tb-owner/tb-repo/pulls?";

// Adds the quotes that encoded JSON puts around a string; nothing is escaped, so it suits plain
// text only.
std::string q(const std::string& s) { return "\"" + s + "\""; }

// One public repository with carol as a text collaborator and zed as an object one. Neither has an
// id in the register, which the row checks below depend on. Tests that need a private or an odd
// repository add it themselves.
class PullList : public PullsWorld {
 protected:
  PullList() : PullsWorld({.preserveServiceURLs = true}) {}

  void SetUp() override {
    PullsWorld::SetUp();
    Put(twin::kRegUser, "member", R"({"login":"tb-owner"})");
    Put(twin::kRegUser, "tb-owner", R"({"login":"tb-owner","id":1038})");
    Put(twin::kRegUser, "carol", R"({"login":"carol","name":"Carol"})");
    Put(twin::kRegUser, "zed", R"({"login":"zed"})");
    Put(twin::kRegRepository, "tb-owner/tb-repo",
        R"({"full_name":"tb-owner/tb-repo","owner":{"login":"tb-owner"},"default_branch":"main",)"
        R"("collaborators":["carol",{"login":"zed"}]})");
  }
  void Pull(const std::string& key, const std::string& doc) { Put(twin::kRegPullRequest, key, doc); }
  // Three open pull requests and a closed one.
  void Queue() {
    // The dates are picked so that the orders differ. By creation the sequence is 1, then 2 and 4
    // at the same time, then 3. By update it is 2, 3, 1, 4. The tie needs the number to settle it,
    // and the closed number 3 is the newest, so a state filter that fails shows at the front.
    Pull("tb-owner/tb-repo#1",
         R"({"number":1,"state":"open","created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-05T00:00:00Z"})");
    Pull("tb-owner/tb-repo#2",
         R"({"number":2,"state":"open","created_at":"2026-01-02T00:00:00Z","updated_at":"2026-01-03T00:00:00Z"})");
    Pull("tb-owner/tb-repo#3",
         R"({"number":3,"state":"closed","created_at":"2026-01-03T00:00:00Z","updated_at":"2026-01-04T00:00:00Z"})");
    Pull("tb-owner/tb-repo#4",
         R"({"number":4,"state":"open","created_at":"2026-01-02T00:00:00Z","updated_at":"2026-01-06T00:00:00Z"})");
  }
  // The query is passed with its question mark and already encoded. An empty actor sends no actor
  // header.
  Answer List(const std::string& query = "", const std::string& actor = "") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!actor.empty()) headers.push_back({"X-Velmor-Actor", actor});
    return Get("/repos/tb-owner/tb-repo/pulls" + query, headers);
  }
  // Turns a page into text such as "[4,2,1]", so one comparison covers membership, order and
  // length. The numbers are encoded JSON, so a number answered as a string would show its quotes.
  static std::string Numbers(const Answer& a) {
    std::string out;
    for (const json::Value& row : a.array()) out += (out.empty() ? "" : ",") + Enc(Dig(row, "number"));
    return "[" + out + "]";
  }
};

// A bad value gives a 422 that names the field and repeats the decoded value. Parameters are
// checked in a fixed order, state before page and sort before direction, and the first failure
// ends the check.
TEST_F(PullList, RefusedParameters) {
  Queue();
  struct Case {
    // The paging values test strict reading: a leading space, a minus sign even before zero, a
    // fraction and a number too large for 64 bits are all refused. The last case shows that <b>&
    // comes back as it is, without HTML escaping.
    std::string query, field, value;
  } cases[] = {
      {"?state=OPEN", "state", "OPEN"},
      {"?state=OPEN&page=0", "state", "OPEN"},  // only the first refusal is told
      {"?sort=comments", "sort", "comments"},
      {"?direction=up", "direction", "up"},
      {"?sort=bad&direction=up", "sort", "bad"},
      {"?per_page=0", "per_page", "0"},
      {"?per_page=ten", "per_page", "ten"},
      {"?per_page=%205", "per_page", " 5"},
      {"?per_page=-0", "per_page", "-0"},
      {"?per_page=99999999999999999999", "per_page", "99999999999999999999"},
      {"?page=0", "page", "0"},
      {"?page=-1", "page", "-1"},
      {"?page=1.5", "page", "1.5"},
      {"?page=%3Cb%3E%26", "page", "<b>&"},
  };
  const runtime::Instant start = Clock();
  for (const auto& c : cases) {
    const Answer a = List(c.query);
    EXPECT_EQ(a.status, 422) << c.query;
    EXPECT_EQ(a.body, R"({"documentation_url":")" + kDocs + R"(","errors":[{"code":"invalid","field":")" + c.field +
                          R"(","message":"Invalid value for )" + c.field + ": " + c.value +
                          R"(","resource":"PullRequest","value":")" + c.value + R"("}],"message":"Validation Failed"})"
                          "\n")
        << c.query;
  }
  EXPECT_EQ(Clock(), start);  // refusals never read the clock
  // Empty values count as absent.
  EXPECT_EQ(Numbers(List("?state=&sort=&direction=&per_page=&page=")), "[4,2,1]");
}

// Without a direction, sorting by creation runs newest first, and the other sorts run oldest
// first. Equal times are settled by number in the same direction, so 4 comes before 2 when
// descending and after it when ascending.
TEST_F(PullList, FilterAndOrder) {
  Queue();
  struct Case {
    std::string query, numbers;
  } cases[] = {
      {"", "[4,2,1]"},                     // open, newest first, equal times by number
      {"?sort=created", "[4,2,1]"},
      {"?state=all", "[3,4,2,1]"},
      {"?state=closed", "[3]"},
      {"?direction=asc", "[1,2,4]"},
      {"?sort=popularity", "[1,2,4]"},     // by creation, oldest first
      {"?sort=long-running", "[1,2,4]"},
      {"?sort=long-running&direction=desc", "[4,2,1]"},
      {"?sort=updated", "[2,1,4]"},
      {"?sort=updated&direction=desc&state=all", "[4,1,3,2]"},
  };
  for (const auto& c : cases) {
    const Answer a = List(c.query);
    EXPECT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(Numbers(a), c.numbers) << c.query;
    // Four records at most fit on the default page of 30, so no case here has another page to link
    // to.
    EXPECT_FALSE(a.has("Link")) << c.query;
  }
}

// A page with rows after it links to next and last, and a page after the first links to prev and
// first. The three open records make two pages of two, so each of the first two cases shows one of
// these pairs.
TEST_F(PullList, PagesAndLinks) {
  Queue();
  // The largest signed 64-bit number is a valid page. Multiplying it by the page size would
  // overflow, so the window must come out empty by other means, and prev must still be exactly one
  // less.
  const std::string max = "9223372036854775807";
  struct Case {
    // Page 9 links back to page 8, although there is only one page of rows: prev is not pulled
    // back to the last real page. When a parameter is repeated, the first value counts, so
    // page=3&page=1 shows page 3 and links to 2. The encoded plus sign is accepted, and the links
    // carry the plain number.
    std::string query, numbers, link;
  } cases[] = {
      {"?per_page=2", "[4,2]",
       "<" + kList + R"(page=2&per_page=2>; rel="next", <)" + kList + R"(page=2&per_page=2>; rel="last")"},
      {"?per_page=2&page=2", "[1]",
       "<" + kList + R"(page=1&per_page=2>; rel="prev", <)" + kList + R"(page=1&per_page=2>; rel="first")"},
      {"?page=9", "[]",
       "<" + kList + R"(page=8&per_page=30>; rel="prev", <)" + kList + R"(page=1&per_page=30>; rel="first")"},
      {"?page=" + max, "[]",
       "<" + kList + "page=9223372036854775806&per_page=30>; rel=\"prev\", <" + kList +
           R"(page=1&per_page=30>; rel="first")"},
      {"?page=" + max + "&per_page=100", "[]",
       "<" + kList + "page=9223372036854775806&per_page=100>; rel=\"prev\", <" + kList +
           R"(page=1&per_page=100>; rel="first")"},
      {"?page=1", "[4,2,1]", ""},
      {"?per_page=%2B2&page=%2B1", "[4,2]",
       "<" + kList + R"(page=2&per_page=2>; rel="next", <)" + kList + R"(page=2&per_page=2>; rel="last")"},
      // Other parameters are kept, by name, all values in order, form-encoded.
      {"?state=all&x=a%20b&per_page=1", "[3]",
       "<" + kList + R"(page=2&per_page=1&state=all&x=a+b>; rel="next", <)" + kList +
           R"(page=4&per_page=1&state=all&x=a+b>; rel="last")"},
      {"?per_page=1&page=3&page=1&label=b&label=a&%C3%A9=%26", "[1]",
       "<" + kList + R"(label=b&label=a&page=2&per_page=1&%C3%A9=%26>; rel="prev", <)" + kList +
           R"(label=b&label=a&page=1&per_page=1&%C3%A9=%26>; rel="first")"},
  };
  for (const auto& c : cases) {
    const Answer a = List(c.query);
    EXPECT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(Numbers(a), c.numbers) << c.query;
    EXPECT_EQ(a.header("Link"), c.link) << c.query;
    // The text comparison above would also accept an empty Link header, so this makes sure the
    // header is absent when there is nothing to link to.
    EXPECT_EQ(a.has("Link"), !c.link.empty()) << c.query;
  }
}

TEST_F(PullList, PageSizeIsCappedAtOneHundred) {
  // One record more than the cap, so a second page exists and the Link header has something to
  // say.
  for (int n = 1; n <= 101; ++n)
    Pull("tb-owner/tb-repo#" + std::to_string(n), R"({"number":)" + std::to_string(n) + "}");
  const Answer a = List("?per_page=500");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.array().size(), 100u);
  // A page size above the cap is lowered, not refused, and the links carry the lowered 100 instead
  // of the 500 that was asked for.
  EXPECT_EQ(a.header("Link"),
            "<" + kList + R"(page=2&per_page=100>; rel="next", <)" + kList + R"(page=2&per_page=100>; rel="last")");
  EXPECT_EQ(List().array().size(), 30u);
}

// A head filter with a colon is compared with the whole label, one without a colon with the ref;
// both ignore case. That is why "carol" finds nothing and "tb-owner:" does not work as a prefix.
TEST_F(PullList, HeadAndBaseFilters) {
  // Number 1 takes its label from the repository owner and number 2 from its own head user. Number
  // 3 stores a label that does not fit its ref and is found by that label. It has no base, so the
  // default branch makes it match base=main.
  Pull("tb-owner/tb-repo#1", R"({"number":1,"head":{"ref":"feature"},"base":{"ref":"main"}})");
  Pull("tb-owner/tb-repo#2", R"({"number":2,"head":{"ref":"bugfix","user":"carol"},"base":{"ref":"release"}})");
  Pull("tb-owner/tb-repo#3", R"({"number":3,"head":{"ref":"x","label":"Someone:Else"}})");
  struct Case {
    std::string query, numbers;
  } cases[] = {
      {"?head=FEATURE", "[1]"},         {"?head=TB-OWNER:feature", "[1]"}, {"?head=carol:BUGFIX", "[2]"},
      {"?head=carol", "[]"},            {"?head=someone:else", "[3]"},     {"?head=tb-owner:", "[]"},
      {"?base=RELEASE", "[2]"},         {"?base=main", "[3,1]"},           {"?base=nothing", "[]"},
      {"?head=feature&base=release", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Numbers(List(c.query)), c.numbers) << c.query;
}

TEST_F(PullList, MinimalRowInFull) {
  // The branch row supplies the base sha. The head has no ref and so no sha, and the statuses URL
  // then uses the base sha ma1n.
  Put(twin::kRegBranch, "tb-owner/tb-repo#main", R"({"name":"main","commit":{"sha":"ma1n"}})");
  // No number is stored, so 7 comes from the key after the "#", and the id and the node id follow
  // from it.
  Pull("tb-owner/tb-repo#7", R"({"title":"only a title"})");
  const Answer a = List();
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.array().size(), 1u);
  const std::string A = "https://api.example.com/repos/tb-owner/tb-repo";
  const std::string W = "https://example.com/tb-owner/tb-repo";
  const std::string U = "https://api.example.com/users/tb-owner";
  // The owner in list form differs from the user in the full object: the avatar address uses the
  // login and not the id, and there is no node_id.
  const std::string owner =
      R"({"avatar_url":"https://avatars.example.com/u/tb-owner","events_url":")" + U +
      R"(/events{/privacy}","followers_url":")" + U + R"(/followers","following_url":")" + U +
      R"(/following{/other_user}","gists_url":")" + U +
      R"(/gists{/gist_id}","gravatar_id":"","html_url":"https://example.com/tb-owner","id":1038,"login":"tb-owner",)"
      R"("organizations_url":")" + U + R"(/orgs","received_events_url":")" + U + R"(/received_events","repos_url":")" +
      U + R"(/repos","site_admin":false,"starred_url":")" + U + R"(/starred{/owner}{/repo}","subscriptions_url":")" +
      U + R"(/subscriptions","type":"User","url":")" + U + R"(","user_view_type":"public"})";
  // The repository record gains name, html_url, url and private, and its owner is completed as
  // well. The same object appears under head and base.
  const std::string repo = R"({"collaborators":["carol",{"login":"zed"}],"default_branch":"main",)"
                           R"("full_name":"tb-owner/tb-repo","html_url":")" + W + R"(","name":"tb-repo","owner":)" +
                           owner + R"(,"private":false,"url":")" + A + R"("})";
  // The row is compared as one string, so a missing key, an extra key or a changed default fails
  // the test. Here a missing user stays null and gives the association NONE, while the full object
  // puts the owner in its place.
  const std::string want =
      R"({"_links":{"comments":{"href":")" + A + R"(/issues/7/comments"},"commits":{"href":")" + A +
      R"(/pulls/7/commits"},"html":{"href":")" + W + R"(/pull/7"},"issue":{"href":")" + A +
      R"(/issues/7"},"review_comment":{"href":")" + A + R"(/pulls/comments{/number}"},"review_comments":{"href":")" +
      A + R"(/pulls/7/comments"},"self":{"href":")" + A + R"(/pulls/7"},"statuses":{"href":")" + A +
      R"(/statuses/ma1n"}},"active_lock_reason":null,"assignee":null,"assignees":[],"author_association":"NONE",)"
      R"("auto_merge":null,"base":{"label":"tb-owner:main","ref":"main","repo":)" + repo +
      R"(,"sha":"ma1n","user":)" + owner + R"(},"body":null,"closed_at":null,"comments_url":")" + A +
      R"(/issues/7/comments","commits_url":")" + A +
      R"(/pulls/7/commits","created_at":"2026-01-01T00:00:00Z","diff_url":")" + W +
      R"(/pull/7.diff","draft":false,"head":{"label":"tb-owner:","ref":"","repo":)" + repo +
      R"(,"sha":"","user":)" + owner + R"(},"html_url":")" + W + R"(/pull/7","id":7,"issue_url":")" + A +
      R"(/issues/7","labels":[],"locked":false,"merge_commit_sha":null,"merged_at":null,"milestone":null,)"
      R"("node_id":"PR_kwDO7","number":7,"patch_url":")" + W + R"(/pull/7.patch","requested_reviewers":[],)"
      R"("requested_teams":[],"review_comment_url":")" + A + R"(/pulls/comments{/number}","review_comments_url":")" +
      A + R"(/pulls/7/comments","state":"open","statuses_url":")" + A +
      R"(/statuses/ma1n","title":"only a title","updated_at":"2026-01-01T00:00:00Z","url":")" + A +
      R"(/pulls/7","user":null})";
  EXPECT_EQ(Enc(a.array()[0]), want);
}

TEST_F(PullList, StoredKeysPassThroughButDetailsAndLinksDoNot) {
  // The record stores the fields that belong to the full object alone, its own URLs and an unknown
  // key. The first are removed, the URLs are rebuilt and the unknown key is kept.
  Pull("tb-owner/tb-repo#5",
       R"({"number":5,"id":"x9","mergeable":true,"mergeable_state":"clean","rebaseable":true,"commits":3,)"
       R"("additions":1,"deletions":1,"changed_files":1,"merged_by":null,"maintainer_can_modify":true,"comments":2,)"
       R"("review_comments":1,"merged":false,"repository_full_name":"tb-owner/tb-repo","repository":{},)"
       R"("url":"https://elsewhere.test/5","_links":{"self":{"href":"x"}},"custom":{"kept":true},)"
       R"("merge_commit_sha":"stored","state":"open","milestone":{"title":"m"}})");
  const Answer a = List();
  ASSERT_EQ(a.array().size(), 1u);
  const json::Object& row = a.array()[0].get_object();
  // Absence is checked on the row itself: a path check reads an absent key as null, and merged_by
  // is stored as null here, so it could not tell the two apart.
  for (const char* k : {"mergeable", "mergeable_state", "rebaseable", "commits", "additions", "deletions",
                        "changed_files", "merged_by", "maintainer_can_modify", "comments", "review_comments", "merged",
                        "repository_full_name", "repository"})
    EXPECT_EQ(row.if_contains(k), nullptr) << k;
  CheckAll(a.array()[0], {
      {"custom", R"({"kept":true})"},
      {"url", q("https://api.example.com/repos/tb-owner/tb-repo/pulls/5")},
      {"_links.self.href", q("https://api.example.com/repos/tb-owner/tb-repo/pulls/5")},
      {"id", q("x9")},
      {"node_id", q("PR_kwDO0")},  // a text id reads as 0
      {"milestone", R"({"title":"m"})"},
      {"merge_commit_sha", q("stored")},
  });
}

TEST_F(PullList, UsersTeamsAndLabels) {
  // The register holds the team "core" but no "docs", so one team is completed from its record and
  // the other from its slug alone.
  Put(twin::kRegTeam, "core", R"({"slug":"core","name":"Core Team","id":9})");
  // Each list mixes good entries with null, empty text, numbers and empty objects. Null, numbers
  // and empty text are dropped, and empty objects stay. A list field that holds text becomes an
  // empty list, and an assignee given as text becomes null, although a user given as text is
  // accepted.
  Pull("tb-owner/tb-repo#1",
       R"({"number":1,"user":"CAROL","assignee":"carol","assignees":["zed",null,"",3,{},{"login":"x y"}],)"
       R"("requested_reviewers":"carol","requested_teams":["core","docs",{"slug":"CORE"},{},5],)"
       R"("labels":["good first issue",{"name":"bug","color":"d73a4a"},{},"",7]})");
  const Answer a = List();
  ASSERT_EQ(a.array().size(), 1u);
  const json::Value& row = a.array()[0];
  CheckAll(row, {
      // A login text in another case: the register's other keys, URLs from the text, no id.
      {"user.login", q("CAROL")},
      {"user.name", q("Carol")},
      {"user.url", q("https://api.example.com/users/CAROL")},
      {"user.followers_url", q("https://api.example.com/users/CAROL/followers")},
      {"user.avatar_url", q("https://avatars.example.com/u/CAROL")},
      {"user.id", "null"},
      {"assignee", "null"},
      {"assignees.0.login", q("zed")},
      {"assignees.1", "{}"},
      {"assignees.2.avatar_url", q("https://avatars.example.com/u/x%20y")},
      {"assignees.3", "null"},
      {"requested_reviewers", "[]"},
      {"requested_teams.0", R"({"description":null,"id":9,"name":"Core Team","permission":"pull","slug":"core",)"
                            R"("type":"organization"})"},
      {"requested_teams.1", R"({"description":null,"name":"docs","permission":"pull","slug":"docs",)"
                            R"("type":"organization"})"},
      {"requested_teams.2.name", q("Core Team")},
      {"requested_teams.2.slug", q("CORE")},
      {"requested_teams.3", "{}"},
      {"requested_teams.4", "null"},
      {"labels.0", R"({"color":"ededed","default":false,"description":null,"name":"good first issue",)"
                   R"("url":"https://api.example.com/repos/tb-owner/tb-repo/labels/good%20first%20issue"})"},
      {"labels.1.color", q("d73a4a")},
      {"labels.2.url", q("https://api.example.com/repos/tb-owner/tb-repo/labels/")},
      {"labels.3", "null"},
      {"author_association", q("COLLABORATOR")},
  });
  // An index past the end also reads as null, so the lengths are needed to prove that the bad
  // entries were dropped. Of the six assignees stored, zed, the empty object and "x y" remain.
  EXPECT_EQ(Dig(row, "assignees").get_array().size(), 3u);
  EXPECT_EQ(Dig(row, "requested_teams").get_array().size(), 4u);
  EXPECT_EQ(Dig(row, "labels").get_array().size(), 3u);
}

// The rules differ from those of the full object. A user given as text has standing, an empty
// stored association is ignored, a user without any standing is CONTRIBUTOR, and a missing user is
// NONE.
TEST_F(PullList, AuthorAssociation) {
  struct Case {
    std::string fields, want;
  } cases[] = {
      {R"("user":"TB-OWNER")", "OWNER"},
      {R"("user":{"login":"carol"})", "COLLABORATOR"},
      {R"("user":"zed")", "CONTRIBUTOR"},  // object collaborators are not looked at
      {R"("user":"someone")", "CONTRIBUTOR"},
      {R"("title":"no user")", "NONE"},
      {R"("user":"zed","author_association":"MEMBER")", "MEMBER"},
      {R"("user":"zed","author_association":"")", "CONTRIBUTOR"},
  };
  for (const auto& c : cases) {
    Pull("tb-owner/tb-repo#1", R"({"number":1,)" + c.fields + "}");
    EXPECT_EQ(Enc(Dig(List().array()[0], "author_association")), q(c.want)) << c.fields;
  }
}

TEST_F(PullList, HeadAndBaseFromBranchRows) {
  // The same branch name in another repository. If only the name were matched, the head could take
  // the sha "wrong".
  Put(twin::kRegBranch, "other/repo#feature", R"({"name":"feature","sha":"wrong"})");
  // The key and the name differ from "feature" in case, and the sha sits inside commit, so the
  // match has to ignore case and look in both places for the sha.
  Put(twin::kRegBranch, "tb-owner/tb-repo#Feature", R"({"name":"FEATURE","commit":{"sha":"c0ffee"}})");
  // The key says nothing about the repository; the row belongs through repo.full_name and keeps
  // its sha at the top level.
  Put(twin::kRegBranch, "zz", R"({"name":"release","repo":{"full_name":"TB-Owner/TB-Repo"},"sha":"re1"})");
  Put(twin::kRegRepository, "tb-owner/bare", R"({"full_name":"tb-owner/bare","owner":{"login":"tb-owner"}})");
  // The base names another repository, but the key places the record in tb-owner/bare, and that is
  // enough for it to be listed there.
  Put(twin::kRegPullRequest, "tb-owner/bare#1", R"({"number":1,"base":{"repo":{"full_name":"nobody/else"}}})");
  // The two nulls in head are treated differently: the user is filled in with the owner, while the
  // repo stays null. The empty base sha counts as missing and is looked up. The base repository is
  // completed from its own full_name, and an owner that is plain text is left as it is.
  Pull("tb-owner/tb-repo#1",
       R"({"number":1,"head":{"ref":"feature","extra":1,"user":null,"repo":null},)"
       R"("base":{"ref":"release","sha":"","repo":{"full_name":"other/fork","owner":"text"}}})");
  CheckAll(List().array()[0], {
      {"head.sha", q("c0ffee")},
      {"head.extra", "1"},
      {"head.user.login", q("tb-owner")},
      {"head.label", q("tb-owner:feature")},
      {"head.repo", "null"},
      {"base.sha", q("re1")},
      {"base.repo", R"({"full_name":"other/fork","html_url":"https://example.com/other/fork","name":"fork",)"
                    R"("owner":"text","private":false,"url":"https://api.example.com/repos/other/fork"})"},
      {"statuses_url", q("https://api.example.com/repos/tb-owner/tb-repo/statuses/c0ffee")},
  });
  // Without a default branch the base has an empty ref; the label is the login and ":".
  const Answer bare = Get("/repos/tb-owner/bare/pulls");
  ASSERT_EQ(bare.array().size(), 1u);
  CheckAll(bare.array()[0], {{"base.ref", q("")}, {"base.label", q("tb-owner:")}, {"base.sha", q("")}});
}

// A record belongs through the start of its key, its base repository, repository_full_name or
// repository.full_name, all without regard to case. The key must match up to the "#", or
// tb-repo-two would be listed under tb-repo.
TEST_F(PullList, WhichPullRequestsBelong) {
  Pull("TB-Owner/TB-Repo#1", R"({"number":1})");
  Pull("x-2", R"({"number":2,"base":{"repo":{"full_name":"TB-OWNER/tb-repo"}}})");
  Pull("x-3", R"({"number":3,"repository_full_name":"tb-owner/TB-repo"})");
  Pull("x-4", R"({"number":4,"repository":{"full_name":"tb-owner/tb-repo"}})");
  Pull("x-5", R"({"number":5,"base":{"repo":{"full_name":"other/repo"}}})");
  Pull("tb-owner/tb-repo-two#6", R"({"number":6})");
  // The number is stored as text, yet the row gives it as a number: the expected list shows 8
  // without quotes.
  Pull("tb-owner/tb-repo#8", R"({"number":"8"})");
  // None of the records has a time, so they all share the request's time and the number alone
  // decides the order.
  EXPECT_EQ(Numbers(List("?direction=asc")), "[1,2,3,4,8]");
}

TEST_F(PullList, RequestTimeIsTheDefaultAndTakesPartInSorting) {
  Pull("tb-owner/tb-repo#1", R"({"number":1,"created_at":"2025-06-01T00:00:00Z"})");
  Pull("tb-owner/tb-repo#2", R"({"number":2})");
  Pull("tb-owner/tb-repo#3", R"({"number":3,"created_at":"not a time"})");
  const runtime::Instant start = Clock();
  const Answer a = List();
  // Number 2 has no time and sorts with the request's time, in 2026, ahead of number 1 from 2025.
  // The text that is no time sorts as zero, so number 3 comes last instead of taking the request's
  // time.
  EXPECT_EQ(Numbers(a), "[2,1,3]");
  EXPECT_EQ(Enc(Dig(a.json, "0.created_at")), q("2026-01-01T00:00:00Z"));
  // One step for three rows: the time is read once per request and shared by the rows, so they
  // cannot differ among themselves.
  EXPECT_EQ(Clock(), start.AddMillis(1));
  // A repository without pull requests still reads the clock once, and sends no Link.
  Put(twin::kRegRepository, "tb-owner/empty", R"({"full_name":"tb-owner/empty"})");
  const Answer empty = Get("/repos/tb-owner/empty/pulls?page=1");
  EXPECT_EQ(empty.body, "[]\n");
  EXPECT_FALSE(empty.has("Link"));
  EXPECT_EQ(Clock(), start.AddMillis(2));
}

TEST_F(PullList, RepositoryLookupAndStanding) {
  // The register key does not match the path, so the repository has to be found by its full_name,
  // without regard to case.
  Put(twin::kRegRepository, "odd-key", R"({"full_name":"Other/Named","owner":{"login":"tb-owner"}})");
  Pull("other/named#1", R"({"number":1})");
  EXPECT_EQ(Numbers(Get("/repos/other/NAMED/pulls")), "[1]");

  Put(twin::kRegRepository, "tb-owner/secret",
      R"({"full_name":"tb-owner/secret","owner":{"login":"tb-owner"},"private":true,"collaborators":["carol"]})");
  Pull("tb-owner/secret#1", R"({"number":1})");
  const std::string notFound =
      R"({"documentation_url":")" + kDocs + R"(","message":"Not Found","status":"404"})" "\n";
  const runtime::Instant start = Clock();
  // The second target also has a bad state. The 404 must win over the 422, or the refusal would
  // tell an outsider that the private repository exists.
  for (const char* target : {"/repos/nobody/nothing/pulls", "/repos/tb-owner/secret/pulls?state=bad"}) {
    const Answer a = Get(target, {{"X-Velmor-Actor", "zed"}});
    EXPECT_EQ(a.status, 404) << target;
    EXPECT_EQ(a.body, notFound) << target;
  }
  EXPECT_EQ(Get("/repos/tb-owner/secret/pulls", {{"X-Velmor-Actor", "ghost"}}).status, 404);
  EXPECT_EQ(Clock(), start);
  EXPECT_EQ(Numbers(Get("/repos/tb-owner/secret/pulls", {{"X-Velmor-Actor", "carol"}})), "[1]");
  // A request without an actor header is let in to the private repository, as it is for a single
  // pull request.
  EXPECT_EQ(Numbers(Get("/repos/tb-owner/secret/pulls")), "[1]");
}

// ---- the page rendered alone against every row rendered --------------------------------

// The list the slow way, as a measure for the handler that renders only its
// page: every pull request of the repository rendered, the rendered rows
// filtered and sorted, then the page cut, and the Link for that many rows.
struct RenderAll {
  // The exact body bytes, with their final newline, and the Link text, which is empty when the
  // rows fit on one page.
  std::string body, link;
};
// Works on the server's own store, so it sees the same records as the request it is compared with.
// It does not validate: a query that the handler would refuse, such as per_page=ten, would make
// std::stoll throw.
RenderAll renderAllThenPage(runtime::Server& server, const runtime::QueryMap& query) {
  // An empty value counts as absent, the same rule that the handler follows.
  auto get = [&](const char* name, std::string fallback) {
    const std::string v = runtime::QueryGet(query, name);
    return v.empty() ? fallback : v;
  };
  const std::string state = get("state", "open"), sort = get("sort", "created");
  // The default direction depends on the sort, so the sort has to be read first.
  const std::string direction = get("direction", sort == "created" ? "desc" : "asc");
  const int64_t perPage = std::min<int64_t>(std::stoll(get("per_page", "30")), 100);
  const int64_t page = std::stoll(get("page", "1"));
  const std::string head = get("head", ""), base = get("base", "");

  runtime::Ctx c;
  c.Store = &server.store();
  c.Regs = &server.regs();
  const std::string full = "tb-owner/tb-repo";
  const runtime::ConstRecord repo = server.store().Get("state_repository", full);
  // The repository part is prepared once and shared by the rows rendered below.
  const twin::ghPullListRepo r = twin::ghPullListRepoOf(c, repo.get(), "tb-owner", "tb-repo");

  struct Row {
    json::Object value;
    int64_t time, number;
  };
  std::vector<Row> rows;
  server.store().ForEach("state_pull_request", [&](const std::string& key, const runtime::Record& pull) {
    // Gives encoded JSON in lower case, quotes included, which is why the results are compared
    // with q(full). This works because the name in full is already in lower case.
    auto lowerAt = [&](const char* path) { return runtime::ToLower(Enc(Dig(json::Value(*pull), path))); };
    const bool belongs = runtime::ToLower(key).rfind(full + "#", 0) == 0 ||
                         lowerAt("base.repo.full_name") == q(full) || lowerAt("repository_full_name") == q(full) ||
                         lowerAt("repository.full_name") == q(full);
    if (!belongs) return;
    // Rendering comes before filtering, so the filters see defaults too: a record without a base
    // matches base=main because its row has that ref.
    json::Object row = twin::ghPullRequestSimple(c, key, *pull, r);
    const json::Value* st = row.if_contains("state");
    // A state in the row that is not a string matches nothing but "all".
    if (state != "all" && !(st && st->is_string() && st->get_string() == state)) return;
    auto text = [&](const char* path) {
      const json::Value v = Dig(json::Value(row), path);
      return v.is_string() ? std::string(v.get_string()) : std::string();
    };
    if (!head.empty() &&
        !runtime::EqualFold(text(head.find(':') != std::string::npos ? "head.label" : "head.ref"), head))
      return;
    if (!base.empty() && !runtime::EqualFold(text("base.ref"), base)) return;
    // Time and number are taken out before the row is moved into the list below. A time that
    // cannot be read counts as zero, that is, as the oldest.
    const int64_t time = runtime::ParseUnixSeconds(row.if_contains(sort == "updated" ? "updated_at" : "created_at"))
                             .value_or(0);
    const int64_t number = runtime::AsInt64(row.if_contains("number"));
    rows.push_back({std::move(row), time, number});
  });
  const bool desc = direction == "desc";
  // The sort is stable because two rows can agree in both time and number: they then keep the
  // order in which the store gives them. The handler must break such ties in the same way for the
  // bodies to match.
  std::stable_sort(rows.begin(), rows.end(), [desc](const Row& a, const Row& b) {
    if (a.time != b.time) return desc ? a.time > b.time : a.time < b.time;
    return desc ? a.number > b.number : a.number < b.number;
  });
  json::Array out;
  // The window is half open, from begin up to but not including end, and is empty for a page past
  // the last row.
  const auto [begin, end] = twin::pagingWindow(page, perPage, rows.size());
  for (size_t i = begin; i < end; ++i) out.push_back(rows[i].value);

  // The old paging values are removed and written anew, so the links carry the capped page size
  // and a single page number while the other parameters keep all their values.
  runtime::QueryMap kept;
  for (const auto& [name, values] : query)
    if (name != "page" && name != "per_page") kept[name] = values;
  kept["per_page"] = {std::to_string(perPage)};
  // With no rows there is still one page, so the last page is never 0.
  const int64_t last = std::max<int64_t>(1, twin::pagingPageCount(rows.size(), perPage));
  // The callback overwrites the page in the shared map for each target it is asked for and encodes
  // the result at once, so one address does not affect the next.
  const std::string link = twin::pagingLinkHeader(page, last, [&](int64_t target) {
    kept["page"] = {std::to_string(target)};
    return kList + runtime::EncodeQuery(kept);
  });
  return {Enc(json::Value(std::move(out))) + "\n", link};
}

TEST_F(PullList, PageAloneMatchesEveryRowRendered) {
  // The login is stored as "Carol" while some records below say "carol", so user lookups meet a
  // difference in case.
  Put("state_user", "Carol", R"({"login":"Carol","id":77})");
  Put("state_branch", "tb-owner/tb-repo#feature", R"({"name":"feature","sha":"fea7"})");
  // Missing and odd fields: no state, no number, no times, times that do not
  // read as times, ties, sides that are not objects, users without logins,
  // records that belong by base, by repository_full_name and by repository,
  // and one of another repository.
  Pull("tb-owner/tb-repo#1",
       R"({"number":1,"state":"open","created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-05T00:00:00Z",)"
       R"("head":{"ref":"feature","user":"carol"},"base":{"ref":"main"},"user":"carol"})");
  Pull("tb-owner/tb-repo#2", R"({"number":2,"head":{"label":"Zed:Thing","ref":"thing"},"labels":["x"]})");
  Pull("TB-Owner/TB-Repo#3",
       R"({"number":3,"state":"closed","created_at":"yesterday","updated_at":5,"head":{"user":{"login":"Carol"}}})");
  // The key ends in "04" and no number is stored, so the number has to come from the key's text;
  // the head label is empty text.
  Pull("tb-owner/tb-repo#04", R"({"created_at":"2026-01-01T00:00:00Z","head":{"ref":"feature","label":""}})");
  Pull("other/key#5", R"({"number":"5","base":{"repo":{"full_name":"TB-OWNER/tb-repo"},"ref":"Main"}})");
  Pull("x#6", R"({"number":6,"state":null,"repository_full_name":"tb-owner/tb-repo","head":{"user":null}})");
  Pull("y#7", R"({"number":7,"state":7,"repository":{"full_name":"tb-owner/tb-repo"},"head":"feature",)"
              R"("base":{"ref":""},"created_at":null})");
  // With its offset, this creation time is 22:00 UTC on January 2. Comparing the texts instead of
  // the instants could place it wrongly.
  Pull("tb-owner/tb-repo#8", R"({"number":8,"state":"open","head":{"ref":12,"user":{"name":"no login"}},)"
                             R"("created_at":"2026-01-03T00:00:00+02:00","updated_at":"2026-01-05T00:00:00Z"})");
  Pull("tb-owner/tb-repo#9", R"({"number":9,"head":{"ref":"feature","user":{"login":5}},"base":"main"})");
  // Shares the number 1 and the creation time with the first record, which gives the sort by
  // creation a full tie.
  Pull("tb-owner/tb-repo#10", R"({"number":1,"state":"open","created_at":"2026-01-01T00:00:00Z",)"
                              R"("head":{"ref":"dev","user":"zed","label":null},"merged":true})");
  Pull("other/repo#11", R"({"number":11})");
  // The stored state is itself "all". It must appear when all states are asked for and must not
  // match open or closed.
  Pull("tb-owner/tb-repo#12", R"({"number":12,"state":"all","head":{"user":""}})");

  // Empty values test the defaults. Eleven records belong to the repository, so 4 per page gives
  // three pages at most and page 9 lies past the end.
  struct Paging {
    const char *perPage, *page;
  } pagings[] = {{"", ""}, {"2", "2"}, {"3", "1"}, {"1", "5"}, {"100", "1"}, {"4", "9"}};
  std::vector<std::string> queries;
  // Four states, four sorts, three directions and six pagings give 288 queries; the head and base
  // filters below add 32 and 3, which makes 323.
  for (const char* state : {"", "open", "closed", "all"})
    for (const char* sort : {"", "created", "updated", "popularity"})
      for (const char* direction : {"", "asc", "desc"})
        for (const Paging& pg : pagings)
          queries.push_back(std::string("state=") + state + "&sort=" + sort + "&direction=" + direction +
                            "&per_page=" + pg.perPage + "&page=" + pg.page);
  // The heads cover refs, whole labels, differences in case and labels that end in a colon. A lone
  // ":" contains a colon and is therefore compared with labels.
  for (const char* head : {"feature", "FEATURE", "carol:feature", "Carol:", "tb-owner:", "zed:thing", ":", "dev"})
    for (const char* rest : {"", "&state=all", "&sort=updated&base=main", "&base=MAIN&state=all&per_page=2"})
      queries.push_back(std::string("head=") + head + rest);
  for (const char* base : {"main", "Main", "nothing"}) queries.push_back(std::string("state=all&base=") + base);

  for (const std::string& query : queries) {
    // Whole seconds: the request's time text is the same on both paths.
    server->regs().SetClock(*runtime::ParseRFC3339("2026-01-01T00:00:00Z"));
    const Answer a = List("?" + query);
    ASSERT_EQ(a.status, 200) << query << a.body;
    // The measure runs after the request, on the same store and the same query text, so a
    // difference points to the handler's shortcut of rendering only its page.
    const RenderAll want = renderAllThenPage(*server, runtime::ParseQuery(query));
    EXPECT_EQ(a.body, want.body) << query;
    EXPECT_EQ(a.header("Link"), want.link) << query;
  }
}

}  // namespace
