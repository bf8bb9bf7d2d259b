// Opening and merging pull requests through the twin's own request road, for
// what the boot world cannot show: the id helpers, the creation policy,
// numbers past large and exhausted number spaces, a repository without git
// data (file rows from the head commit's row; the synthetic merge commit and
// branch row), every refusal of a merge with the world left as it was, a
// merge the git data refuses, a pull request stored under an odd key, and
// odd input to both operations.
#include "gitwire/object.hpp"
#include "twin/pulls_world.hpp"
#include "twin/registers.hpp"
#include "twin/resource_ids.hpp"
#include "twin/world_dump.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace pulls_test;

namespace {

constexpr const char* kMergeDocs = "https://docs.example.com/rest/pulls/pulls#merge-a-pull-request";
constexpr const char* kHead41 = "a764a92a780c462d2f9da21248a5bee287937d58";
constexpr const char* kBase = "3031748943e71a8d38e3f32d6db0b69fae8a069f";

std::string envelope(const std::string& message, int status) {
  return R"({"documentation_url":")" + std::string(kMergeDocs) + R"(","message":")" + message + R"(","status":")" +
         std::to_string(status) + "\"}\n";
}

TEST(ResourceIds, MintAddsTheKindsOffsetAndSaturates) {
  runtime::Registers regs;
  runtime::Ctx c;
  c.Regs = &regs;
  EXPECT_EQ(twin::idMint(c, twin::kIdPullRequest), 2100001);
  EXPECT_EQ(twin::idMint(c, twin::kIdPullRequest), 2100002);
  EXPECT_EQ(twin::idMint(c, twin::kIdReview), 9100001);
  EXPECT_EQ(twin::idMint(c, twin::kIdReviewComment), 8200001);
  regs.AdvanceSeqTo("pull_request:id", std::numeric_limits<int64_t>::max() - 5);
  EXPECT_EQ(twin::idMint(c, twin::kIdPullRequest), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(twin::legacyNodeID("PullRequestReview", 9100001), "MDE3OlB1bGxSZXF1ZXN0UmV2aWV3OTEwMDAwMQ==");
}

// A public repository without git data: o/r, owned by "owner", with a
// writer, a reader and a stranger; two branches whose commit rows carry
// files; pull request 1 from feature into main.
class NoGitWorld : public PullsWorld {
 protected:
  void SetUp() override {
    PullsWorld::SetUp();
    for (const char* login : {"owner", "writer", "reader", "stranger"})
      Put(twin::kRegUser, login, std::string(R"({"login":")") + login + R"(","email":")" + login + R"(@example.org"})");
    Put(twin::kRegUser, "member", R"({"login":"owner"})");
    Put(twin::kRegRepository, "o/r",
        R"({"full_name":"o/r","name":"r","owner":{"login":"owner"},"allow_squash_merge":false,)"
        R"("collaborators":["writer",{"login":"reader","permission":"read"}]})");
    Put(twin::kRegBranch, "o/r#main", R"({"name":"main","sha":"b1","commit":{"sha":"b1"}})");
    Put(twin::kRegBranch, "o/r#feature", R"({"name":"feature","commit":{"sha":"h1"}})");
    Put(twin::kRegCommit, "h1",
        R"({"sha":"h1","files":[{"filename":"a.txt","additions":3,"deletions":1,"patch":"@@"},)"
        R"({"filename":"b.txt","additions":2,"deletions":0},{"filename":""},"junk"]})");
    Put(twin::kRegPullRequest, "o/r#1", pull(1, ""));
  }

  using Headers = std::vector<std::pair<std::string, std::string>>;

  static std::string pull(int n, const std::string& extra) {
    return R"({"number":)" + std::to_string(n) + R"(,"state":"open","title":"One","mergeable":true,)" +
           R"("head":{"ref":"feature","label":"o:feature","sha":"h1"},)" +
           R"("base":{"ref":"main","sha":"b1","repo":{"full_name":"o/r"}})" + extra + "}";
  }
  Answer open(const std::string& body, const std::string& actor = "") {
    return Send("POST", "/repos/o/r/pulls", body, actor.empty() ? Headers{} : Headers{{"X-Velmor-Actor", actor}});
  }
  Answer merge(const std::string& number, const std::string& body, const std::string& actor = "") {
    return Send("PUT", "/repos/o/r/pulls/" + number + "/merge", body,
                actor.empty() ? Headers{} : Headers{{"X-Velmor-Actor", actor}});
  }
  // Pull request 1 closed, so that another one from feature into main is no
  // duplicate.
  void closeFirst() {
    (*server->store().Edit(twin::kRegPullRequest, "o/r#1"))["state"] = "closed";
  }
};

TEST_F(NoGitWorld, OpenTakesFilesFromTheHeadCommitRow) {
  closeFirst();
  const Answer a = open(R"({"title":"T","head":"writer:feature","base":"main","draft":true})", "writer");
  ASSERT_EQ(a.status, 201) << a.body;
  CheckAll(a.json, {{"number", "2"},
                    {"commits", "1"},
                    {"changed_files", "2"},
                    {"additions", "5"},
                    {"deletions", "1"},
                    {"merge_commit_sha", "null"},
                    {"draft", "true"},
                    {"head.label", R"("writer:feature")"},
                    {"head.sha", R"("h1")"},
                    {"head.user.login", R"("writer")"},  // the caller's own fork
                    {"base.user.login", R"("owner")"},
                    {"author_association", R"("COLLABORATOR")"}});
  const runtime::ConstRecord row = server->store().Get(twin::kRegPullRequestFile, "o/r#2#a.txt");
  ASSERT_TRUE(row);
  EXPECT_EQ(Enc(At(*row, "pull_number")), "2");
  EXPECT_EQ(Enc(At(*row, "patch")), R"("@@")");
  EXPECT_EQ(server->store().Count(twin::kRegPullRequestFile), 2u);
}

TEST_F(NoGitWorld, CreationPolicyAndNumbers) {
  closeFirst();
  // Only those who may push open pull requests when the repository says so.
  runtime::Record repo = server->store().Edit(twin::kRegRepository, "o/r");
  (*repo)["pull_request_creation_policy"] = "Collaborators_Only";
  const std::string body = R"({"title":"T","head":"feature","base":"main"})";
  const std::string before = twin_test::WorldDump(*server);
  for (const char* actor : {"reader", "stranger"}) {
    const Answer a = open(body, actor);
    EXPECT_EQ(a.status, 403) << actor;
    EXPECT_EQ(Enc(At(a.object(), "message")), R"("Must have write access to repository")");
  }
  EXPECT_EQ(twin_test::WorldDump(*server), before);

  // Numbers go past every pull request and issue of the repository, in one
  // step however far, and never back.
  struct Step {
    const char* reg;
    const char* key;
    std::string doc;
    std::string number;  // of the next pull request
  } steps[] = {
      {"", "", "", "2"},
      {twin::kRegIssue.data(), "o/r#7", R"({"number":7,"title":"From the issue"})", "8"},
      {twin::kRegPullRequest.data(), "zz", R"({"number":1000000000000,"state":"closed",)"
                                           R"("base":{"repo":{"full_name":"O/R"}}})", "1000000000001"},
      {twin::kRegIssue.data(), "someone/else#5000000000000", R"({"number":5000000000000})", "1000000000002"},
  };
  for (const auto& s : steps) {
    if (*s.reg) Put(s.reg, s.key, s.doc);
    server->store().Delete(twin::kRegPullRequest, "o/r#2");  // no duplicate in the way
    const Answer a = open(body, "writer");
    ASSERT_EQ(a.status, 201) << s.key << a.body;
    EXPECT_EQ(Enc(At(a.object(), "number")), s.number) << s.key;
    server->store().Delete(twin::kRegPullRequest, "o/r#" + s.number);
  }
  // An empty title takes the issue's.
  const Answer titled = open(R"({"title":" ","head":"feature","base":"main","issue":7})", "writer");
  EXPECT_EQ(Enc(At(titled.object(), "title")), R"("From the issue")") << titled.body;
  server->store().Delete(twin::kRegPullRequest, "o/r#1000000000003");

  // At the top of the number space nothing is left to hand out.
  Put(twin::kRegIssue, "o/r#top", R"({"number":9223372036854775807})");
  const std::string full = twin_test::WorldDump(*server);
  const Answer a = open(body, "writer");
  EXPECT_EQ(a.status, 422) << a.body;
  EXPECT_EQ(Enc(Dig(a.json, "errors.0.field")), R"("number")");
  EXPECT_EQ(twin_test::WorldDump(*server), full);
}

TEST_F(NoGitWorld, MergeRefusalsChangeNothing) {
  Put(twin::kRegPullRequest, "o/r#2", pull(2, R"(,"state":"closed")"));
  Put(twin::kRegPullRequest, "o/r#3", pull(3, R"(,"draft":true)"));
  Put(twin::kRegPullRequest, "o/r#4", pull(4, R"(,"merged":true)"));
  Put(twin::kRegPullRequest, "o/r#5", pull(5, R"(,"merged_at":"2026-01-01T00:00:00Z")"));
  Put(twin::kRegPullRequest, "o/r#6", pull(6, R"(,"mergeable":false)"));
  Put(twin::kRegPullRequest, "o/r#7", pull(7, R"(,"mergeable_state":"dirty")"));
  Put(twin::kRegPullRequest, "o/r#8", pull(8, R"(,"mergeable_state":"blocked")"));
  const std::string notMergeable =
      R"({"documentation_url":")" + std::string(kMergeDocs) + R"(","message":"Pull Request is not mergeable"})" "\n";
  const std::string invalid = R"(Invalid request.\n\n)";
  struct Case {
    const char* number;
    const char* body;
    const char* actor;
    int status;
    std::string answer;
  } cases[] = {
      {"1", "[]", "", 400,
       R"({"documentation_url":"https://docs.example.com/rest","message":"Body should be a JSON object",)"
       R"("status":"400"})" "\n"},
      {"x", "{}", "", 404, envelope("Not Found", 404)},
      {"99", "{}", "", 404, envelope("Not Found", 404)},
      {"1", "{}", "ghost", 401, envelope("Bad credentials", 401)},
      {"1", "{}", "reader", 403, envelope("Must have write access to repository.", 403)},
      {"1", "{}", "stranger", 403, envelope("Must have write access to repository.", 403)},
      {"1", R"({"merge_method":""})", "", 422,
       envelope(invalid + R"(\"merge_method\"  is not one of merge, squash, rebase.)", 422)},
      {"1", R"({"merge_method":5})", "", 422, envelope(invalid + R"(\"merge_method\" is not a string.)", 422)},
      {"1", R"({"commit_message":[],"sha":1})", "", 422,
       envelope(invalid + R"(\"commit_message\" is not a string.)", 422)},
      {"1", R"({"sha":1})", "", 422, envelope(invalid + R"(\"sha\" is not a string.)", 422)},
      {"1", R"({"merge_method":"squash"})", "", 405, notMergeable},  // switched off
      {"1", R"({"sha":"h2"})", "", 409, envelope("Head branch was modified. Review and try the merge again.", 409)},
      {"2", "{}", "", 405, notMergeable},
      {"3", "{}", "", 405, notMergeable},
      {"4", "{}", "", 405, notMergeable},
      {"5", "{}", "", 405, notMergeable},
      {"6", "{}", "", 405, notMergeable},
      {"7", "{}", "", 405, notMergeable},
      {"8", "{}", "", 405, notMergeable},
  };
  const std::string before = twin_test::WorldDump(*server);
  for (const auto& c : cases) {
    const Answer a = merge(c.number, c.body, c.actor);
    EXPECT_EQ(a.status, c.status) << c.number << " " << c.body << " " << c.actor;
    EXPECT_EQ(a.body, c.answer) << c.number << " " << c.body << " " << c.actor;
    const std::string after = twin_test::WorldDump(*server);
    EXPECT_TRUE(after == before) << c.body << "\n" << twin_test::FirstDifference(before, after);
  }
}

TEST_F(NoGitWorld, MergeWithoutGitDataWritesTheSyntheticCommit) {
  struct Case {
    const char* body;
    const char* method;
    size_t parents;
    std::string message;
  } cases[] = {
      // Null fields are absent; the sha is compared ignoring case.
      {R"({"sha":"H1","merge_method":null,"commit_title":null})", "merge", 2,
       "Merge pull request #1 from o/feature\n\nOne"},
      {R"({"merge_method":"rebase","commit_title":"Title"})", "rebase", 1, "Title"},
      {R"({"commit_title":"Title","commit_message":"Body"})", "merge", 2, "Title\n\nBody"},
  };
  for (const auto& c : cases) {
    SetUp();
    const Answer a = merge("1", c.body, "writer");
    ASSERT_EQ(a.status, 200) << c.body << a.body;
    const int64_t t = Clock().sec;
    const std::string s0 = gitwire::Hash("commit", "merge\no/r\n1\nb1\nh1\n" + std::string(c.method) + "\n" +
                                                       std::to_string(t) + "\n" + c.message);
    EXPECT_EQ(a.body, R"({"merged":true,"message":"Pull Request successfully merged","sha":")" + s0 + "\"}\n");
    const runtime::ConstRecord commit = server->store().Get(twin::kRegCommit, s0);
    ASSERT_TRUE(commit) << c.body;
    CheckAll(json::Value(*commit), {{"commit.message", Enc(json::Value(c.message))},
                                    {"commit.author.name", R"("writer")"},
                                    {"commit.author.email", R"("writer@example.org")"},
                                    {"commit.committer.name", R"("GitHub")"},
                                    {"parents.0.sha", R"("b1")"},
                                    {"author.login", R"("writer")"},
                                    {"committer", "null"}});
    EXPECT_EQ(Dig(json::Value(*commit), "parents").get_array().size(), c.parents);
    CheckAll(json::Value(*server->store().Get(twin::kRegBranch, "o/r#main")),
             {{"sha", "\"" + s0 + "\""}, {"commit.sha", "\"" + s0 + "\""}});
    CheckAll(json::Value(*server->store().Get(twin::kRegPullRequest, "o/r#1")),
             {{"state", R"("closed")"}, {"merged", "true"}, {"merge_commit_sha", "\"" + s0 + "\""},
              {"merged_by.login", R"("writer")"}});
    const auto [events, next] = server->egress().EventsSince(0);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().Effect, "eff_merge_notification");
    EXPECT_EQ(Enc(At(events.back().Payload, "action")), R"("closed")");
  }
}

class CanonicalMerge : public PullsWorld {
 protected:
  void SetUp() override {
    PullsWorld::SetUp();
    Canonical();
  }
};

TEST_F(CanonicalMerge, ARefusalOfTheGitDataChangesNothing) {
  // Nothing to rebase: the head is already the base's tip.
  runtime::Record pull = server->store().Edit(twin::kRegPullRequest, "tb-owner/tb-repo#41");
  (*pull)["head"].as_object()["sha"] = kBase;
  const std::string before = twin_test::WorldDump(*server);
  const Answer a = Send("PUT", "/repos/tb-owner/tb-repo/pulls/41/merge", R"({"merge_method":"rebase"})");
  EXPECT_EQ(a.status, 405) << a.body;
  EXPECT_EQ(Enc(At(a.object(), "message")), R"("Pull Request is not mergeable")");
  const std::string after = twin_test::WorldDump(*server);
  EXPECT_TRUE(after == before) << twin_test::FirstDifference(before, after);
}

TEST_F(CanonicalMerge, ThePullRequestStaysUnderTheKeyItWasFoundBy) {
  // Pull request 41 stored without a number of its own, and a record of no
  // repository first in key order: the git model's own key for the merged
  // record would be that one's.
  runtime::Record pull = server->store().Edit(twin::kRegPullRequest, "tb-owner/tb-repo#41");
  pull->erase("number");
  Put(twin::kRegPullRequest, "0-other", R"({"title":"Someone else's"})");
  const size_t count = server->store().Count(twin::kRegPullRequest);
  const Answer a = Send("PUT", "/repos/tb-owner/tb-repo/pulls/41/merge", "{}");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(server->store().Count(twin::kRegPullRequest), count);
  EXPECT_EQ(Enc(*server->store().Get(twin::kRegPullRequest, "0-other")), R"({"title":"Someone else's"})");
  const runtime::ConstRecord merged = server->store().Get(twin::kRegPullRequest, "tb-owner/tb-repo#41");
  ASSERT_TRUE(merged);
  EXPECT_EQ(Enc(At(*merged, "merge_commit_sha")), Enc(At(a.object(), "sha")));
  EXPECT_EQ(Enc(At(*merged, "state")), R"("closed")");
  EXPECT_NE(Enc(At(a.object(), "sha")), "\"" + std::string(kHead41) + "\"");
}

TEST_F(CanonicalMerge, OddInputGetsOrdinaryAnswers) {
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  struct Case {
    const char* method;
    std::string target;
    std::string body;
  } cases[] = {
      {"POST", "/repos/tb-owner/tb-repo/pulls", "\xff\xfe"},
      {"POST", "/repos/tb-owner/tb-repo/pulls", deep},
      {"POST", "/repos/tb-owner/tb-repo/pulls", R"({"issue":1e400,"head":"a","base":"b"})"},
      {"POST", "/repos/tb-owner/tb-repo/pulls", R"({"issue":-9223372036854775809,"head":"a","base":"b"})"},
      {"POST", "/repos/tb-owner/tb-repo/pulls", R"({"title":"\u0000","head":":","base":"tb-base-branch"})"},
      {"POST", "/repos/tb-owner/tb-repo/pulls", "{\"title\":\"\xff\",\"head\":\"tb-fix-pagination\r\n\",\"base\":\":\"}"},
      {"POST", "/repos/%FF%00/tb-repo.git/pulls", R"({"title":"t","head":"x","base":"y"})"},
      {"PUT", "/repos/tb-owner/tb-repo/pulls/9223372036854775808/merge", "{}"},
      {"PUT", "/repos/tb-owner/tb-repo/pulls/-9223372036854775808/merge", "{}"},
      {"PUT", "/repos/tb-owner/tb-repo/pulls/%00/merge", "{}"},
      {"PUT", "/repos/tb-owner/tb-repo/pulls/41/merge", deep},
      {"PUT", "/repos/tb-owner/tb-repo/pulls/41/merge", "{\"sha\":\"\xff\",\"merge_method\":\"\\u0000\"}"},
      {"PUT", "/repos/tb-owner/tb-repo/pulls/42/merge", "{\"commit_title\":\"\xff\r\n\",\"merge_method\":\"merge\"}"},
      // Surrounding blanks around the number are no part of it.
      {"PUT", "/repos/tb-owner/tb-repo/pulls/%20+41%20/merge", "{\"commit_title\":\"\xff\"}"},
  };
  for (const auto& c : cases) {
    const Answer a = Send(c.method, c.target, c.body);
    EXPECT_TRUE(a.status == 200 || a.status == 201 || (a.status >= 400 && a.status < 500))
        << c.method << " " << c.target << " " << a.status << " " << a.body;
    EXPECT_TRUE(a.json.is_object()) << c.target << " " << a.body;
    for (const auto& [name, values] : a.headers)
      for (const auto& v : values) EXPECT_EQ(v.find_first_of("\r\n"), std::string::npos) << name << ": " << v;
  }
  EXPECT_EQ(Enc(At(*server->store().Get(twin::kRegPullRequest, "tb-owner/tb-repo#41"), "merged")), "true");
}

}  // namespace
