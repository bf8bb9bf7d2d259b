// GET /repos/{owner}/{repo}/pulls/{pull_number} through the twin's own
// request road on small worlds: the full object's defaults, lookups, the
// Accept check, user completion, refs, merge fields, author association,
// the clock and private repositories.
#include "twin/pulls_world.hpp"
#include "twin/registers.hpp"
#include "twin/rest/pulls/wire.hpp"

#include <gtest/gtest.h>

using namespace pulls_test;
using twin::ghSyntheticID;
using twin::ghSyntheticSHA;
using twin::legacyNodeID;

namespace {

// The 404 and 406 answers both carry this link, and the tests compare those bodies byte for byte,
// so it has to match the handler's text exactly.
const std::string kDocs = "https://docs.example.com/rest/pulls/pulls#get-a-pull-request";
// The whole 404 body, with keys in alphabetical order, the status as a string and a newline at the
// end. One constant serves for a missing repository, a missing pull request and a private
// repository closed to the caller, which pins all three to the same bytes.
const std::string kNotFound =
    R"({"documentation_url":")" + kDocs + R"(","message":"Not Found","status":"404"})" "\n";

// Expected values are written as encoded JSON, so a string needs its quotes: q("41") is text,
// while a bare 41 is a number. Nothing is escaped here, so pass no text that holds quotes or
// backslashes.
std::string q(const std::string& s) { return "\"" + s + "\""; }

// A small world of one public repository and a few users; the tests add the pull requests. The
// users differ on purpose: carol has no id, dave's id is text, and erin is a collaborator in
// object form. Several expected values below hang on these details, so change a record here only
// together with them.
class PullGet : public PullsWorld {
 protected:
  PullGet() : PullsWorld({.preserveServiceURLs = true}) {}

  void SetUp() override {
    PullsWorld::SetUp();
    // Key and login differ in this record: the key "member" stands for the login tb-owner. The
    // count test sends that key as the actor and gets the owner's view.
    Put(twin::kRegUser, "member", R"({"login":"tb-owner"})");
    Put(twin::kRegUser, "tb-owner", R"({"login":"tb-owner","id":1038,"name":"Owner"})");
    Put(twin::kRegUser, "carol", R"({"login":"carol"})");
    // The id is a string here. An answer gives it back as "77" with its quotes, yet the node id is
    // built from the number 77.
    Put(twin::kRegUser, "dave", R"({"login":"dave","id":"77"})");
    Put(twin::kRegUser, "erin", R"({"login":"erin","id":5})");
    Put(twin::kRegUser, "zed", R"({"login":"zed","id":6})");
    // One collaborator is plain text and the other an object. Only the text form gives standing,
    // so carol comes out as COLLABORATOR and erin as NONE.
    Put(twin::kRegRepository, "tb-owner/tb-repo",
        R"({"full_name":"tb-owner/tb-repo","name":"tb-repo","owner":{"login":"tb-owner"},)"
        R"("default_branch":"main","collaborators":["carol",{"login":"erin"}]})");
  }
  // The key is the register key, normally "owner/repo#number", though the lookup test also uses
  // free ones. Loops that call this again under one key rely on the new document replacing the
  // former.
  void Pull(const std::string& key, const std::string& doc) { Put(twin::kRegPullRequest, key, doc); }
  Answer Pull41() { return Get("/repos/tb-owner/tb-repo/pulls/41"); }
};

// With just a number and a title stored, the rest of the answer must come from defaults, which
// makes this test the reference for what each default is.
TEST_F(PullGet, MinimalRecordTakesEveryDefault) {
  Pull("tb-owner/tb-repo#41", R"({"number":41,"title":"Fix it"})");
  const Answer a = Pull41();
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.header("Content-Type"), "application/json");
  // The count closes the set: the table below names 45 plain keys, and head, base and user bring
  // it to 48. A key added to the answer fails here even if no path below looks at it.
  EXPECT_EQ(a.object().size(), 48u);

  // The made-up head sha depends on the repository and the pull request number, while the base sha
  // depends on the repository and the branch name. The base is therefore tied to "main" and not to
  // number 41.
  const std::string headSha = ghSyntheticSHA({"head", "tb-owner/tb-repo", "41"});
  const std::string baseSha = ghSyntheticSHA({"base", "tb-owner/tb-repo", "main"});
  // A made-up id is derived from the register name, a colon and the record's key, so it stays the
  // same from one request to the next.
  const int64_t id = ghSyntheticID("state_pull_request:tb-owner/tb-repo#41");
  const std::string A = "https://api.example.com/repos/tb-owner/tb-repo";
  const std::string W = "https://example.com/tb-owner/tb-repo";
  const std::string U = "https://api.example.com/users/tb-owner";
  // Each pair is a dotted path into the answer and the encoded JSON expected there, so the table
  // checks types as well as values: 41 and "41" would not match.
  CheckAll(a.json, {
      {"url", q(A + "/pulls/41")},
      {"id", std::to_string(id)},
      {"node_id", q(legacyNodeID("PullRequest", id))},
      {"number", "41"},
      {"html_url", q(W + "/pull/41")},
      {"diff_url", q(W + "/pull/41.diff")},
      {"patch_url", q(W + "/pull/41.patch")},
      {"issue_url", q(A + "/issues/41")},
      {"commits_url", q(A + "/pulls/41/commits")},
      {"review_comments_url", q(A + "/pulls/41/comments")},
      {"review_comment_url", q(A + "/pulls/comments{/number}")},
      {"comments_url", q(A + "/issues/41/comments")},
      {"statuses_url", q(A + "/statuses/" + headSha)},
      {"_links", R"({"comments":{"href":")" + A + R"(/issues/41/comments"},"commits":{"href":")" + A +
                     R"(/pulls/41/commits"},"html":{"href":")" + W + R"(/pull/41"},"issue":{"href":")" + A +
                     R"(/issues/41"},"review_comment":{"href":")" + A +
                     R"(/pulls/comments{/number}"},"review_comments":{"href":")" + A +
                     R"(/pulls/41/comments"},"self":{"href":")" + A + R"(/pulls/41"},"statuses":{"href":")" + A +
                     "/statuses/" + headSha + R"("}})"},
      {"state", q("open")},
      {"locked", "false"},
      {"title", q("Fix it")},
      {"body", "null"},
      {"labels", "[]"},
      {"milestone", "null"},
      {"active_lock_reason", "null"},
      {"draft", "false"},
      {"auto_merge", "null"},
      {"assignee", "null"},
      {"assignees", "[]"},
      {"requested_reviewers", "[]"},
      {"requested_teams", "[]"},
      {"author_association", q("OWNER")},
      {"merged_by", "null"},
      // The first read of the request: the built-in epoch plus one step, in whole seconds.
      {"created_at", q("2026-01-01T00:00:00Z")},
      {"updated_at", q("2026-01-01T00:00:00Z")},
      {"closed_at", "null"},
      {"merged_at", "null"},
      {"merged", "false"},
      {"mergeable", "null"},
      {"rebaseable", "null"},
      {"mergeable_state", q("unknown")},
      {"merge_commit_sha", q(ghSyntheticSHA({"merge", "tb-owner/tb-repo", "41"}))},
      {"maintainer_can_modify", "true"},
      {"comments", "0"},
      {"review_comments", "0"},
      {"commits", "1"},
      {"additions", "0"},
      {"deletions", "0"},
      {"changed_files", "0"},
      {"head.label", q("tb-owner:main")},
      {"head.ref", q("main")},
      {"head.sha", q(headSha)},
      {"base.label", q("tb-owner:main")},
      {"base.ref", q("main")},
      {"base.sha", q(baseSha)},
      // The repository record, completed with a synthetic id.
      {"base.repo", R"({"collaborators":["carol",{"login":"erin"}],"default_branch":"main",)"
                    R"("full_name":"tb-owner/tb-repo","id":)" +
                        std::to_string(ghSyntheticID("state_repository:tb-owner/tb-repo")) +
                        R"(,"name":"tb-repo","owner":{"login":"tb-owner"}})"},
      // The owner as a user: the register's keys, then the 19 defaults.
      {"user", R"({"avatar_url":"https://avatars.example.com/u/1038?v=4","events_url":")" + U +
                   R"(/events{/privacy}","followers_url":")" + U + R"(/followers","following_url":")" + U +
                   R"(/following{/other_user}","gists_url":")" + U +
                   R"(/gists{/gist_id}","gravatar_id":"","html_url":"https://example.com/tb-owner","id":1038,)"
                   R"("login":"tb-owner","name":"Owner","node_id":")" +
                   legacyNodeID("User", 1038) + R"(","organizations_url":")" + U + R"(/orgs","received_events_url":")" +
                   U + R"(/received_events","repos_url":")" + U + R"(/repos","site_admin":false,"starred_url":")" + U +
                   R"(/starred{/owner}{/repo}","subscriptions_url":")" + U +
                   R"(/subscriptions","type":"User","url":")" + U + R"(","user_view_type":"public"})"},
  });
  // The record names no user, neither at the top nor in head, so both fall back to the repository
  // owner and must be completed in the same way.
  EXPECT_EQ(Enc(Dig(a.json, "head.user")), Enc(Dig(a.json, "user")));
  EXPECT_EQ(Enc(Dig(a.json, "head.repo")), Enc(Dig(a.json, "base.repo")));
  // The five keys are label, ref, repo, sha and user.
  EXPECT_EQ(Dig(a.json, "head").get_object().size(), 5u);
}

// Stored fields replace defaults, but URLs and _links are computed from the repository, the number
// and the head sha even when the record holds its own. Unknown keys are dropped, at the top level
// and inside head.
TEST_F(PullGet, StoredValuesWinButLinksAreAlwaysBuilt) {
  // The odd values each probe one rule. The count 2.9 is cut to 2 and "x" reads as 0. With no
  // updated_at stored, the stored created_at stands in for it. In head, a stored null for repo or
  // user is kept and not replaced by a default. The base label is built from the repository owner,
  // giving tb-owner:release, although base.user is dave.
  Pull("tb-owner/tb-repo#41",
       R"({"number":41,"id":2000041,"node_id":"stored-node","title":"T","state":"open","locked":true,)"
       R"("url":"https://elsewhere.test/x","html_url":"https://elsewhere.test/y","statuses_url":"z",)"
       R"("_links":{"self":{"href":"w"}},"body":"text","labels":[{"name":"bug"}],"draft":true,)"
       R"("created_at":"2026-01-06T09:30:00Z","comments":"3","commits":2.9,"additions":"x","extra":1,)"
       R"("head":{"ref":"feature","sha":"aaa","label":"someone:feature","repo":null,"user":null,"x":1},)"
       R"("base":{"ref":"release","sha":"bbb","user":{"login":"dave"}}})");
  const Answer a = Pull41();
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.object().size(), 48u);
  // The full object has a fixed set of keys. The list form behaves differently and lets a stored
  // custom key through.
  EXPECT_EQ(a.object().if_contains("extra"), nullptr);
  CheckAll(a.json, {
      {"id", "2000041"},
      {"node_id", q("stored-node")},
      {"url", q("https://api.example.com/repos/tb-owner/tb-repo/pulls/41")},
      {"html_url", q("https://example.com/tb-owner/tb-repo/pull/41")},
      {"statuses_url", q("https://api.example.com/repos/tb-owner/tb-repo/statuses/aaa")},
      {"_links.self.href", q("https://api.example.com/repos/tb-owner/tb-repo/pulls/41")},
      {"_links.statuses.href", q("https://api.example.com/repos/tb-owner/tb-repo/statuses/aaa")},
      {"locked", "true"},
      {"draft", "true"},
      {"body", q("text")},
      {"labels", R"([{"name":"bug"}])"},
      {"created_at", q("2026-01-06T09:30:00Z")},
      {"updated_at", q("2026-01-06T09:30:00Z")},
      {"comments", "0"},  // what its list holds, not the stored "3"
      {"commits", "2"},
      {"additions", "0"},
      {"head", R"({"label":"someone:feature","ref":"feature","repo":null,"sha":"aaa","user":null})"},
      {"base.label", q("tb-owner:release")},
      {"base.ref", q("release")},
      {"base.sha", q("bbb")},
      // A stored id that reads as a number keeps its stored form.
      {"base.user.id", q("77")},
      {"base.user.node_id", q(legacyNodeID("User", 77))},
  });
}

TEST_F(PullGet, HeadThatIsNotAnObjectIsTheDefaultHead) {
  // The text "feature" is not taken as a branch name. Both sides are treated as absent, so their
  // refs come from the repository's default branch and their shas are made up.
  Pull("tb-owner/tb-repo#41", R"({"number":41,"head":"feature","base":[1]})");
  const Answer a = Pull41();
  ASSERT_EQ(a.status, 200);
  CheckAll(a.json, {
      {"head.ref", q("main")},
      {"head.sha", q(ghSyntheticSHA({"head", "tb-owner/tb-repo", "41"}))},
      {"base.sha", q(ghSyntheticSHA({"base", "tb-owner/tb-repo", "main"}))},
  });
}

// A pull request counts as finished when its state is closed, when merged is the boolean true, or
// when merged_at is text that is not empty. Any one of these hides the three merge fields,
// whatever the record stores for them, but leaves merge_commit_sha alone.
TEST_F(PullGet, FinishedPullRequestsHaveNothingToMerge) {
  struct Case {
    std::string fields;
    std::string mergeable, rebaseable, state, mergeSha;
  } cases[] = {
      {R"("state":"closed")", "null", "null", q("unknown"), q("stored-merge")},
      {R"("merged":true)", "null", "null", q("unknown"), q("stored-merge")},
      {R"("merged_at":"2026-01-02T00:00:00Z")", "null", "null", q("unknown"), q("stored-merge")},
      {R"("merged":"true")", "true", "true", q("clean"), q("stored-merge")},  // only a boolean counts
      {R"("merged_at":"")", "true", "true", q("clean"), q("stored-merge")},
  };
  for (const auto& c : cases) {
    // The record always stores a mergeable, clean pull request, and the case's field comes last. A
    // null in the answer can therefore only come from the rule under test, not from a missing
    // value.
    Pull("tb-owner/tb-repo#41", R"({"number":41,"mergeable":true,"rebaseable":true,"mergeable_state":"clean",)"
                                R"("merge_commit_sha":"stored-merge",)" +
                                    c.fields + "}");
    const Answer a = Pull41();
    ASSERT_EQ(a.status, 200) << c.fields;
    CheckAll(a.json,
             {{"mergeable", c.mergeable},
              {"rebaseable", c.rebaseable},
              {"mergeable_state", c.state},
              {"merge_commit_sha", c.mergeSha}},
             c.fields);
  }
  // An empty mergeable_state is unknown even while open; an empty state stays.
  Pull("tb-owner/tb-repo#41", R"({"number":41,"mergeable_state":"","state":"","merge_commit_sha":null})");
  // A stored null for merge_commit_sha stays null; the made-up sha is for records that lack the
  // key, as in the minimal one.
  CheckAll(Pull41().json, {{"mergeable_state", q("unknown")}, {"state", q("")}, {"merge_commit_sha", "null"}});
}

// A number in the path is normalised before the key lookup, so 041 and 41.0 both reach #41, while
// text that is no number is tried as it stands. If no key fits, a record is found by its stored
// number plus the repository it names, compared without regard to case.
TEST_F(PullGet, FindingThePullRequest) {
  Pull("tb-owner/tb-repo#41", R"({"number":41,"title":"by key"})");
  Pull("tb-owner/tb-repo#abc", R"({"title":"by raw text"})");
  Pull("stray-7", R"({"number":7,"title":"by base","base":{"repo":{"full_name":"TB-Owner/TB-Repo"}}})");
  Pull("stray-8", R"({"number":8,"title":"by repo_full_name","repo_full_name":"tb-owner/TB-REPO"})");
  // The number 9 matches the path, but the record belongs to other/repo, so the answer must be a
  // 404 and not this record.
  Pull("stray-9", R"({"number":9,"title":"elsewhere","base":{"repo":{"full_name":"other/repo"}}})");
  struct Case {
    std::string target;
    int status;
    std::string title;
  } cases[] = {
      {"/repos/tb-owner/tb-repo/pulls/41", 200, "by key"},
      {"/repos/TB-Owner/TB-Repo/pulls/41", 200, "by key"},
      {"/repos/tb-owner/tb-repo/pulls/041", 200, "by key"},
      {"/repos/tb-owner/tb-repo/pulls/41.0", 200, "by key"},
      {"/repos/tb-owner/tb-repo/pulls/abc", 200, "by raw text"},
      {"/repos/tb-owner/tb-repo/pulls/7", 200, "by base"},
      {"/repos/tb-owner/tb-repo/pulls/8", 200, "by repo_full_name"},
      {"/repos/tb-owner/tb-repo/pulls/9", 404, ""},
      {"/repos/tb-owner/tb-repo/pulls/42", 404, ""},
      {"/repos/tb-owner/tb-repo/pulls/abd", 404, ""},
      {"/repos/tb-owner/tb-repo/pulls/0", 404, ""},
      {"/repos/tb-owner/tb-repo/pulls/-41", 404, ""},
      {"/repos/tb-owner/tb-repo/pulls/99999999999999999999999", 404, ""},
      {"/repos/tb-owner/nothing/pulls/41", 404, ""},
  };
  for (const auto& c : cases) {
    const Answer a = Get(c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(Enc(Dig(a.json, "title")), q(c.title)) << c.target;
    } else {
      // Zero, negative and overflowing numbers end in the same 404 as an unknown one; the path is
      // not refused as malformed.
      EXPECT_EQ(a.body, kNotFound) << c.target;
    }
  }
  // The number answered is the stored one; the path's only when none is stored.
  EXPECT_EQ(Enc(Dig(Get("/repos/tb-owner/tb-repo/pulls/041").json, "number")), "41");
  // The record found by raw text stores no number, and "abc" from the path reads as 0.
  EXPECT_EQ(Enc(Dig(Get("/repos/tb-owner/tb-repo/pulls/abc").json, "number")), "0");
}

// The header is split at commas, and one acceptable entry is enough whatever its q value.
// Parameters after a semicolon and letter case do not matter, and blank entries are skipped, so a
// wholly blank header counts as absent.
TEST_F(PullGet, AcceptHeader) {
  Pull("tb-owner/tb-repo#41", R"({"number":41})");
  // Unlike the 404 body, this one has no status key.
  const std::string unacceptable =
      R"({"documentation_url":")" + kDocs + R"(","message":"Unacceptable"})" "\n";
  // The near misses matter most: application/json-seq must not pass as a prefix match, and
  // ";application/json" has an empty type before its semicolon, which is not the same as an empty
  // entry.
  struct Case {
    std::string accept;
    int status;
  } cases[] = {
      {"text/html", 406},
      {"text/html, application/json;q=0.9", 200},
      {"APPLICATION/JSON", 200},
      {"", 200},
      {"   ", 200},
      {"application/vnd.github.diff", 200},
      {"application/vnd.github.v3+json; charset=utf-8", 200},
      {" , ,*/*", 200},
      {"application/*", 200},
      {"application/xml, text/*", 406},
      {"application/json-seq", 406},
      {";application/json", 406},
  };
  for (const auto& c : cases) {
    const Answer a = Get("/repos/tb-owner/tb-repo/pulls/41", {{"Accept", c.accept}});
    EXPECT_EQ(a.status, c.status) << c.accept;
    if (c.status == 406) {
      EXPECT_EQ(a.body, unacceptable) << c.accept;
    } else {
      // An accepted type does not change the form of the answer: the diff media type also gets the
      // full JSON object.
      EXPECT_EQ(a.object().size(), 48u) << c.accept;
    }
  }
  // The lookups come first: a missing pull request is a 404 whatever is accepted.
  const Answer missing = Get("/repos/tb-owner/tb-repo/pulls/42", {{"Accept", "text/html"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, kNotFound);
}

TEST_F(PullGet, UsersAreCompleted) {
  // The fields mix the shapes a person can take: an object with a login, bare text, an object
  // without a login, null, and an object where a list belongs. Only objects with a login are
  // completed; an object in place of the reviewer list gives an empty list.
  Pull("tb-owner/tb-repo#41",
       R"({"number":41,"user":{"login":"carol"},"assignee":"dave","merged_by":{"name":"no login"},)"
       R"("assignees":[{"login":"dave"},null,"x",{"login":"tb-owner","name":"Embedded","id":0}],)"
       R"("requested_reviewers":{"login":"erin"}})");
  const Answer a = Pull41();
  ASSERT_EQ(a.status, 200);
  // Neither the embedded user nor the register has an id for carol, so the id comes from her
  // register key.
  const int64_t carol = ghSyntheticID("state_user:carol");
  CheckAll(a.json, {
      // No id anywhere: the synthetic one, and node id and avatar built from it.
      {"user.id", std::to_string(carol)},
      {"user.node_id", q(legacyNodeID("User", carol))},
      {"user.avatar_url", q("https://avatars.example.com/u/" + std::to_string(carol) + "?v=4")},
      {"user.url", q("https://api.example.com/users/carol")},
      // Values that are not objects come back unchanged.
      {"assignee", q("dave")},
      {"assignees.1", "null"},
      {"assignees.2", q("x")},
      {"assignees.0.id", q("77")},
      // The embedded user wins over the register, but an id of 0 is made up.
      {"assignees.3.name", q("Embedded")},
      {"assignees.3.id", std::to_string(ghSyntheticID("state_user:tb-owner"))},
      // An object without a login is a plain copy.
      {"merged_by", R"({"name":"no login"})"},
      {"requested_reviewers", "[]"},
  });
  // Her register record adds nothing beyond the login, which leaves exactly the 19 standard keys.
  EXPECT_EQ(Dig(a.json, "user").get_object().size(), 19u);

  // An explicit null is not the same as a missing user: null stays null and gives NONE, while a
  // missing user becomes the owner and gives OWNER.
  Pull("tb-owner/tb-repo#41", R"({"number":41,"user":null})");
  CheckAll(Pull41().json, {{"user", "null"}, {"author_association", q("NONE")}});
}

// A stored text wins, even an empty one. Otherwise the login is compared with the owner without
// regard to case, then with the text collaborators. A user given as bare text has no login to
// compare, so "carol" gives NONE although she is a collaborator.
TEST_F(PullGet, AuthorAssociation) {
  struct Case {
    std::string fields, want;
  } cases[] = {
      {R"("author_association":"CONTRIBUTOR","user":{"login":"tb-owner"})", "CONTRIBUTOR"},
      {R"("author_association":"","user":{"login":"tb-owner"})", ""},
      {R"("user":{"login":"TB-OWNER"})", "OWNER"},
      {R"("title":"no user: the owner")", "OWNER"},
      {R"("user":{"login":"carol"})", "COLLABORATOR"},
      {R"("user":{"login":"erin"})", "NONE"},  // an object collaborator is not looked at
      {R"("user":{"login":"zed"})", "NONE"},
      {R"("user":"carol")", "NONE"},
  };
  for (const auto& c : cases) {
    Pull("tb-owner/tb-repo#41", R"({"number":41,)" + c.fields + "}");
    EXPECT_EQ(Enc(Dig(Pull41().json, "author_association")), q(c.want)) << c.fields;
  }
}

TEST_F(PullGet, CountsAreWhatTheListsHoldForTheCaller) {
  // The stored counts are never shown: an empty register counts nothing.
  Pull("tb-owner/tb-repo#41", R"({"number":41,"comments":7,"review_comments":5})");
  // Gives both counts as "comments/review_comments" as seen by one actor, so "2/1" means two issue
  // comments and one review comment.
  auto counts = [&](const std::string& actor) {
    const Answer a = Get("/repos/tb-owner/tb-repo/pulls/41", {{"X-Velmor-Actor", actor}});
    return Enc(Dig(a.json, "comments")) + "/" + Enc(Dig(a.json, "review_comments"));
  };
  EXPECT_EQ(counts("member"), "0/0");
  const std::string pulls = "https://api.example.com/repos/tb-owner/tb-repo/pulls/";
  const std::string issues = "https://api.example.com/repos/tb-owner/tb-repo/issues/";
  // Of the four review comments, 1 matches despite its trailing slash and 3 matches but hangs on a
  // review. Number 2 belongs to 42, and 4 checks that 410 is not taken for 41 by its prefix.
  Put(twin::kRegReviewComment, "1", R"({"pull_request_url":")" + pulls + R"(41/"})");
  Put(twin::kRegReviewComment, "2", R"({"pull_request_url":")" + pulls + R"(42"})");
  Put(twin::kRegReviewComment, "3", R"({"pull_request_url":")" + pulls + R"(41","pull_request_review_id":9})");
  Put(twin::kRegReviewComment, "4", R"({"pull_request_url":")" + pulls + R"(410"})");
  // A pending review hides its comments from everyone but its author, so comment 3 counts for
  // carol alone: 2 review comments for her, 1 for others.
  Put(twin::kRegReview, "9", R"({"id":9,"state":"PENDING","user":{"login":"carol"}})");
  Put(twin::kRegIssueComment, "1", R"({"issue_url":")" + issues + R"(41"})");
  // The repository in the URL is matched without regard to case, so issue comments 1 and 2 both
  // count and 3, on issue 42, does not.
  Put(twin::kRegIssueComment, "2", R"({"issue_url":"https://api.example.com/repos/TB-Owner/TB-Repo/issues/41"})");
  Put(twin::kRegIssueComment, "3", R"({"issue_url":")" + issues + R"(42"})");
  // carol's pending comment is hers alone, the owner included.
  EXPECT_EQ(counts("member"), "2/1");
  EXPECT_EQ(counts("carol"), "2/2");
  EXPECT_EQ(counts("CAROL"), "2/2");
}

// Each read moves the test clock by one millisecond, so the clock shows how often a request read
// it. Refusals must leave it still, and an answer must cost exactly one step, even when the stored
// created_at makes the time unnecessary.
TEST_F(PullGet, ReadsTheClockOnlyWhenItAnswers) {
  Pull("tb-owner/tb-repo#41", R"({"number":41,"created_at":"2020-01-01T00:00:00Z"})");
  const runtime::Instant start = Clock();
  EXPECT_EQ(Get("/repos/tb-owner/tb-repo/pulls/42").status, 404);
  EXPECT_EQ(Get("/repos/tb-owner/tb-repo/pulls/41", {{"Accept", "text/html"}}).status, 406);
  EXPECT_EQ(Clock(), start);
  EXPECT_EQ(Pull41().status, 200);  // a stored created_at, yet one step
  EXPECT_EQ(Clock(), start.AddMillis(1));
  EXPECT_EQ(Pull41().status, 200);
  EXPECT_EQ(Clock(), start.AddMillis(2));
}

TEST_F(PullGet, PrivateRepositoryIsThereOnlyForReaders) {
  // The owner and the text collaborator may read this repository. The user zed is known but has no
  // standing, and ghost is not in the user register at all; both get the same answer.
  Put(twin::kRegRepository, "tb-owner/secret",
      R"({"full_name":"tb-owner/secret","owner":{"login":"tb-owner"},"private":true,"collaborators":["carol"]})");
  Pull("tb-owner/secret#1", R"({"number":1})");
  struct Case {
    std::string actor;
    int status;
  } cases[] = {{"", 200}, {"tb-owner", 200}, {"carol", 200}, {"zed", 404}, {"ghost", 404}};
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty actor means that the header is left out, not sent empty. Such a request is let in.
    if (!c.actor.empty()) headers.push_back({"X-Velmor-Actor", c.actor});
    const runtime::Instant start = Clock();
    const Answer a = Get("/repos/tb-owner/secret/pulls/1", headers);
    EXPECT_EQ(a.status, c.status) << c.actor;
    if (c.status == 404) {
      // The body equals that of a missing repository, so the caller cannot tell that a private one
      // exists, and the clock has not moved either.
      EXPECT_EQ(a.body, kNotFound) << c.actor;
      EXPECT_EQ(Clock(), start) << c.actor;
    }
  }
  // A public repository ignores the caller.
  Pull("tb-owner/tb-repo#41", R"({"number":41})");
  EXPECT_EQ(Get("/repos/tb-owner/tb-repo/pulls/41", {{"X-Velmor-Actor", "ghost"}}).status, 200);
}

}  // namespace
