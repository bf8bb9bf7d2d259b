// Updating a pull request's branch and creating codespaces through the
// twin's own request road, for what the boot world cannot show: a
// repository without git data (the synthetic merge commit, its row and the
// head branch row), which head and base ids count, the up-to-date walk over
// commit rows, who may update, a merge the git data refuses with the world
// left as it was, and the repository switches and odd lookups of codespaces.
#include "gitwire/object.hpp"
#include "twin/pulls_world.hpp"
#include "twin/registers.hpp"
#include "twin/world_dump.hpp"

#include <gtest/gtest.h>

using namespace pulls_test;
using twin_test::FirstDifference;
using twin_test::WorldDump;

namespace {

constexpr const char* kDocs = "https://docs.example.com/rest/pulls/pulls#update-a-pull-request-branch";

using Headers = std::vector<std::pair<std::string, std::string>>;

std::string envelope(const std::string& docs, const std::string& message, int status) {
  return R"({"documentation_url":")" + docs + R"(","message":")" + message + R"(","status":")" +
         std::to_string(status) + "\"}\n";
}

// A public repository without git data: o/r owned by "owner", with a
// writer and a reader; branches main (b1) and feature (h1); pull request 1
// from feature into main.
class BranchWorld : public PullsWorld {
 protected:
  BranchWorld() : PullsWorld({.preserveServiceURLs = true}) {}

  void SetUp() override {
    PullsWorld::SetUp();
    for (const char* login : {"owner", "writer", "reader", "stranger"})
      Put(twin::kRegUser, login, std::string(R"({"login":")") + login + R"(","email":")" + login + R"(@example.org"})");
    Put(twin::kRegUser, "member", R"({"login":"owner","email":"owner@example.org"})");
    Put(twin::kRegRepository, "o/r",
        R"({"full_name":"o/r","name":"r","owner":{"login":"owner"},)"
        R"("collaborators":["writer",{"login":"reader","permission":"read"}]})");
    Put(twin::kRegBranch, "o/r#main", R"({"name":"main","sha":"b1","commit":{"sha":"b1"}})");
    Put(twin::kRegBranch, "o/r#feature", R"({"name":"feature","sha":"h1","commit":{"sha":"h1"}})");
    Put(twin::kRegPullRequest, "o/r#1", pull(""));
  }
  static std::string pull(const std::string& extra) {
    return R"({"number":1,"state":"open","commits":1,"mergeable_state":"behind",)"
           R"("head":{"ref":"feature","sha":"h1"},"base":{"ref":"main","sha":"b1","repo":{"full_name":"o/r"}})" +
           extra + "}";
  }
  Answer update(const std::string& body = "", const std::string& actor = "", const std::string& path = "/repos/o/r") {
    return Send("PUT", path + "/pulls/1/update-branch", body,
                actor.empty() ? Headers{} : Headers{{"X-Velmor-Actor", actor}});
  }
  json::Object stored(std::string_view reg, const std::string& key) {
    runtime::ConstRecord r = server->store().Get(reg, key);
    return r ? *r : json::Object{};
  }
};

TEST_F(BranchWorld, WithoutGitDataASyntheticMergeCommitLandsOnTheHead) {
  const Answer a = update("", "", "/repos/O/r.git");
  ASSERT_EQ(a.status, 202) << a.body;
  EXPECT_EQ(a.body, R"({"message":"Updating pull request branch.","url":"https://example.com/repos/O/r/pulls/1"})"
                    "\n");
  const std::string s = gitwire::Hash(
      "commit", "tree 0000000000000000000000000000000000000000\nparent h1\nparent b1\n\nMerge branch 'main' into feature\n");
  const json::Value pr(stored(twin::kRegPullRequest, "o/r#1"));
  EXPECT_EQ(Enc(Dig(pr, "head.sha")), "\"" + s + "\"");
  EXPECT_EQ(Enc(Dig(pr, "merge_commit_sha")), "\"" + s + "\"");
  EXPECT_EQ(Enc(Dig(pr, "commits")), "2");
  EXPECT_EQ(Enc(Dig(pr, "mergeable")), "true");
  EXPECT_EQ(Enc(Dig(pr, "mergeable_state")), "\"clean\"");
  EXPECT_EQ(Enc(Dig(pr, "updated_at")), "\"" + runtime::FormatRFC3339(Clock()) + "\"");

  const json::Value row(stored(twin::kRegCommit, s));
  EXPECT_EQ(Enc(Dig(row, "parents")),
            R"([{"html_url":"https://example.com/o/r/commit/h1","sha":"h1","url":"https://api.example.com/repos/o/r/commits/h1"},)"
            R"({"html_url":"https://example.com/o/r/commit/b1","sha":"b1","url":"https://api.example.com/repos/o/r/commits/b1"}])");
  EXPECT_EQ(Enc(Dig(row, "commit.message")), "\"Merge branch 'main' into feature\"");
  EXPECT_EQ(Enc(Dig(row, "commit.author.name")), "\"owner\"");
  EXPECT_EQ(Enc(Dig(row, "commit.author.email")), "\"owner@example.org\"");
  EXPECT_EQ(Enc(Dig(row, "commit.committer")), Enc(Dig(row, "commit.author")));
  EXPECT_EQ(Enc(Dig(row, "commit.tree.sha")), "\"" + s + "\"");
  EXPECT_EQ(Enc(Dig(row, "commit.verification")),
            R"({"payload":null,"reason":"unsigned","signature":null,"verified":false})");
  EXPECT_EQ(Enc(Dig(row, "author.login")), "\"owner\"");
  EXPECT_EQ(Enc(Dig(row, "node_id")), "\"C_" + s + "\"");
  const json::Value branch(stored(twin::kRegBranch, "o/r#feature"));
  EXPECT_EQ(Enc(Dig(branch, "sha")), "\"" + s + "\"");
  EXPECT_EQ(Enc(Dig(branch, "commit.sha")), "\"" + s + "\"");

  // The new head lists the base as a parent: up to date now.
  const Answer again = update();
  EXPECT_EQ(again.status, 422);
  EXPECT_EQ(again.body, envelope(kDocs, "This branch is already up to date with the base branch", 422));
}

TEST_F(BranchWorld, AMissingHeadBranchRowIsCreated) {
  server->store().Delete(twin::kRegBranch, "o/r#feature");
  ASSERT_EQ(update().status, 202);
  const json::Object row = stored(twin::kRegBranch, "o/r#feature");
  EXPECT_EQ(Enc(Dig(json::Value(row), "label")), "\"o:feature\"");
  EXPECT_EQ(Enc(Dig(json::Value(row), "protected")), "false");
  EXPECT_EQ(Enc(Dig(json::Value(row), "repo")), R"({"full_name":"o/r"})");
  EXPECT_EQ(Enc(Dig(json::Value(row), "sha")), Enc(Dig(json::Value(stored(twin::kRegPullRequest, "o/r#1")), "head.sha")));
}

TEST_F(BranchWorld, WhichIdsCountAndWhenTheHeadIsUpToDate) {
  struct Case {
    const char* pull;      // extra keys of pull request 1
    const char* headRow;   // the feature branch row
    const char* commit;    // one commit row, key:doc
    const char* body;
    int status;
    const char* message;
  } cases[] = {
      {"", "", "", R"({"expected_head_sha":"  H1 "})", 202, ""},
      {"", "", "", R"({"expected_head_sha":null})", 202, ""},
      {"", "", "", "[1]", 202, ""},  // not an object: ignored
      {"", "", "", R"({"expected_head_sha":5})", 422,
       "expected_head_sha does not match the pull request's current head ref"},
      // An empty head id takes the branch row's.
      {R"(,"head":{"ref":"feature","sha":""})", "", "", R"({"expected_head_sha":"h1"})", 202, ""},
      {R"(,"head":{"ref":"feature","sha":""})", R"({"name":"feature"})", "", R"({"expected_head_sha":"h1"})", 422,
       "expected_head_sha does not match the pull request's current head ref"},
      {R"(,"state":"closed","merged":true)", "", "", "", 422,
       "The pull request is closed and its branch cannot be updated"},
      {R"(,"merged":true)", "", "", "", 422, "The pull request is merged and its branch cannot be updated"},
      {R"(,"mergeable_state":"DIRTY")", "", "", "", 422, "merge conflict between base and head"},
      {R"(,"head":{"ref":"feature","sha":"B1"})", "", "", "", 422,
       "This branch is already up to date with the base branch"},
      // The base branch row wins over base.sha.
      {R"(,"base":{"ref":"main","sha":"h1"})", "", "", "", 202, ""},
      {"", "", R"(h1:{"parents":["x",{"sha":"y"}]})", "", 202, ""},
      {"", "", R"(h1:{"parents":[{"sha":"x"},"b1"]})", "", 422,
       "This branch is already up to date with the base branch"},
      // A cycle of commit rows ends the walk.
      {"", "", R"(h1:{"parents":["h1"]})", "", 202, ""},
  };
  for (const auto& c : cases) {
    SetUp();
    Put(twin::kRegPullRequest, "o/r#1", pull(c.pull));
    if (*c.headRow) Put(twin::kRegBranch, "o/r#feature", c.headRow);
    if (*c.commit) {
      const std::string spec = c.commit;
      const size_t colon = spec.find(':');
      Put(twin::kRegCommit, spec.substr(0, colon), spec.substr(colon + 1));
    }
    const std::string before = WorldDump(*server);
    const Answer a = update(c.body);
    EXPECT_EQ(a.status, c.status) << c.pull << " " << c.commit << " " << c.body << " " << a.body;
    if (c.status != 202) {
      EXPECT_EQ(a.body, envelope(kDocs, c.message, c.status)) << c.pull << " " << c.body;
      EXPECT_EQ(FirstDifference(before, WorldDump(*server)), "");
    }
  }
}

TEST_F(BranchWorld, OnlyWritersMayUpdate) {
  struct Case {
    const char* actor;
    int status;
    const char* message;
  } cases[] = {
      {"ghost", 401, "Bad credentials"},
      {"stranger", 403, "Must have write access to repository."},
      {"reader", 403, "Must have write access to repository."},
      {"writer", 202, ""},
  };
  for (const auto& c : cases) {
    SetUp();
    const std::string before = WorldDump(*server);
    const Answer a = update("", c.actor);
    EXPECT_EQ(a.status, c.status) << c.actor;
    if (c.status == 202) continue;
    EXPECT_EQ(a.body, envelope(kDocs, c.message, c.status)) << c.actor;
    EXPECT_EQ(FirstDifference(before, WorldDump(*server)), "");
  }
}

TEST_F(BranchWorld, AMergeTheGitDataRefusesChangesNothing) {
  // Git data without the head's commit: nothing can be merged, and no
  // synthetic commit may stand in for it.
  Put(twin::kRegRepositoryGit, "o/r", R"({"full_name":"o/r","default_branch":"main","objects":{},"refs":{}})");
  const std::string before = WorldDump(*server);
  const Answer a = update();
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(a.body, envelope(kDocs, "merge conflict between base and head", 422));
  EXPECT_EQ(FirstDifference(before, WorldDump(*server)), "");
}

// ---- codespaces ----

constexpr const char* kCodespaceDocs =
    "https://docs.example.com/rest/codespaces/codespaces#create-a-codespace-from-a-pull-request";

TEST_F(BranchWorld, CodespaceSwitchesAndLookups) {
  const std::string refusal =
      envelope(kCodespaceDocs, "You are not authorized to create codespaces for this repository", 403);
  struct Case {
    const char* repoExtra;
    const char* pullKey;  // where pull request 1 is stored
    const char* number;
    int status;
  } cases[] = {
      {"", "o/r#1", "1", 201},
      {R"(,"codespaces_enabled":false)", "o/r#1", "1", 403},
      {R"(,"codespaces_enabled":"no")", "o/r#1", "1", 201},
      {R"(,"permissions":{"codespaces":false})", "o/r#1", "1", 403},
      {R"(,"permissions":{"pull":false,"codespaces":true})", "o/r#1", "1", 403},
      {R"(,"permissions":{"pull":"no"})", "o/r#1", "1", 201},
      {"", "elsewhere", "1", 201},  // found by its number
      {"", "elsewhere", "01", 201},
      {"", "o/r#1", "2", 404},
  };
  for (const auto& c : cases) {
    SetUp();
    Put(twin::kRegRepository, "o/r", std::string(R"({"full_name":"o/r","name":"r","owner":{"login":"owner"})") +
                                         c.repoExtra + "}");
    server->store().Delete(twin::kRegPullRequest, "o/r#1");
    Put(twin::kRegPullRequest, c.pullKey, pull(""));
    const Answer a = Send("POST", std::string("/repos/o/r/pulls/") + c.number + "/codespaces", "",
                          {{"Authorization", "Bearer t"}});
    EXPECT_EQ(a.status, c.status) << c.repoExtra << " " << c.pullKey << " " << c.number << a.body;
    // The refusal, whole, is the 403 answers' and no other case's.
    EXPECT_EQ(a.body == refusal, c.status == 403) << a.body;
    if (c.status != 201) continue;
    EXPECT_EQ(Enc(Dig(a.json, "name")), "\"owner-o-r-66dygbdaaa\"");
    EXPECT_EQ(Enc(Dig(a.json, "git_status.ref")), "\"feature\"");
    // The pull request stores no url: one on the API's host, number as sent.
    EXPECT_EQ(Enc(Dig(a.json, "pulls_url")),
              std::string("\"https://api.example.com/repos/o/r/pulls/") + c.number + "\"");
    // A user without a stored id, node id or avatar keeps them empty.
    EXPECT_EQ(Enc(Dig(a.json, "repository.owner.id")), "0");
    EXPECT_EQ(Enc(Dig(a.json, "repository.owner.avatar_url")), "\"\"");
    EXPECT_EQ(Enc(Dig(a.json, "repository.description")), "null");
    const runtime::ConstRecord kept = server->store().Get(twin::kRegCodespace, "owner-o-r-66dygbdaaa");
    ASSERT_TRUE(kept);
    EXPECT_EQ(Enc(json::Value(*kept)), Enc(a.json));
  }
}

}  // namespace
