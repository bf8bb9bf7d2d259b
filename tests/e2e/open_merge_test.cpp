// Opening and merging pull requests of the boot world through the real
// binary: the new pull request's number, ids, links and effect; the
// refusals with their exact bodies; merging pull request 41 by each method
// with the base branch moving for real, checked with the real git client
// (the advertised refs, a fresh clone that passes git's strictest check, and
// the history each method leaves); the refusals of a merge; and, once 41 is
// merged, bringing 42 up to date: its head branch takes the base in by a
// real merge commit, its files and counts follow and one synchronize effect
// goes out. Each test starts from a reset world.
#include "e2e/answer_json.hpp"
#include "e2e/shared_twin.hpp"
#include "support/git_tool.hpp"
#include "support/http.hpp"

#include "json/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

using namespace e2e;

namespace {

constexpr const char* kBase = "3031748943e71a8d38e3f32d6db0b69fae8a069f";      // tb-base-branch
constexpr const char* kRetries = "49913d2fa2488d8b8dd4d1b35ce4aad05593c458";   // tb-add-retries, head of 42
constexpr const char* kHead41 = "a764a92a780c462d2f9da21248a5bee287937d58";    // tb-fix-pagination
constexpr const char* kCreateDocs = "https://docs.example.com/rest/pulls/pulls#create-a-pull-request";
constexpr const char* kMergeDocs = "https://docs.example.com/rest/pulls/pulls#merge-a-pull-request";
constexpr const char* kUpdateDocs = "https://docs.example.com/rest/pulls/pulls#update-a-pull-request-branch";

class OpenMergeE2E : public SharedTwin<OpenMergeE2E> {
 public:
  static constexpr const char* kEvents = "--events=public";
  static constexpr bool kResetEachTest = true;

 protected:
  static testhttp::Response open(const std::string& body, const std::string& actor = "") {
    return send("POST", "/pulls", body, actor);
  }
  static testhttp::Response merge(const std::string& number, const std::string& body, const std::string& actor = "") {
    return send("PUT", "/pulls/" + number + "/merge", body, actor);
  }
  static testhttp::Response update(const std::string& number, const std::string& body, const std::string& actor = "") {
    return send("PUT", "/pulls/" + number + "/update-branch", body, actor);
  }
  // The id a ref has in the advertised listing ("" when it is not there).
  static std::string advertised(const std::string& ref) {
    const std::string body = testhttp::Do(port, "GET", "/tb-owner/tb-repo/info/refs").body;
    const size_t tab = body.find("\t" + ref + "\n");
    return tab == std::string::npos || tab < 40 ? "" : body.substr(tab - 40, 40);
  }
};

std::string validationFailed(const std::string& items) {
  return R"({"documentation_url":")" + std::string(kCreateDocs) + R"(","errors":[)" + items +
         R"(],"message":"Validation Failed","status":"422"})" "\n";
}

std::string item(const std::string& field, const std::string& code, const std::string& message = "") {
  if (message.empty()) return R"({"code":")" + code + R"(","field":")" + field + R"(","resource":"PullRequest"})";
  return R"({"code":")" + code + R"(","field":")" + field + R"(","message":")" + message +
         R"(","resource":"PullRequest"})";
}

// git with no user or system configuration; standard output without its
// last newline.
std::string gitOk(const std::string& dir, const std::vector<std::string>& args) {
  testgit::GitRun r = testgit::Run(dir, args, "", {{"GIT_TERMINAL_PROMPT", "0"}});
  EXPECT_EQ(r.status, 0) << args.front() << ": " << r.err;
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

TEST_F(OpenMergeE2E, OpenReadBackAndNumberTheNext) {
  const std::string body = R"({"title":"Pagination on top of retries","head":"tb-fix-pagination",)"
                           R"("base":"tb-add-retries","body":"Stacked."})";
  const size_t openedBefore = printed("{*} FX  pull_request action=opened number=45 {*}", 0);
  testhttp::Response r = open(body);
  ASSERT_EQ(r.status, 201) << r.body;
  const json::Value pr = Parsed(r);
  // The API's URLs lead back to the twin, on the origin the client named
  // (the test client sends "Host: 127.0.0.1").
  const std::string url = "http://127.0.0.1/repos/tb-owner/tb-repo/pulls/45";
  EXPECT_EQ(r.header("location"), url);
  const std::pair<const char*, std::string> fields[] = {
      {"number", "45"},
      {"id", "2100001"},
      {"node_id", "\"PR_kwDOAAAAAM52100001\""},
      {"url", "\"" + url + "\""},
      {"state", "\"open\""},
      {"title", "\"Pagination on top of retries\""},
      {"body", "\"Stacked.\""},
      {"user.login", "\"tb-owner\""},
      {"author_association", "\"OWNER\""},
      {"head.label", "\"tb-owner:tb-fix-pagination\""},
      {"head.sha", "\"" + std::string(kHead41) + "\""},
      {"base.ref", "\"tb-add-retries\""},
      {"base.sha", "\"" + std::string(kRetries) + "\""},
      {"statuses_url", "\"http://127.0.0.1/repos/tb-owner/tb-repo/statuses/" + std::string(kHead41) + "\""},
      {"merged", "false"},
      {"draft", "false"},
      {"review_comments", "0"},
  };
  for (const auto& [path, want] : fields) EXPECT_EQ(At(pr, path), want) << path;
  EXPECT_EQ(pr.get_object().size(), 48u);
  // Projected onto git: a head ref, and a test merge commit as its merge sha.
  EXPECT_EQ(advertised("refs/pull/45/head"), kHead41);
  EXPECT_TRUE(Like(At(pr, "merge_commit_sha"), "\"{x}\"")) << At(pr, "merge_commit_sha");
  const std::string opened = "{*} FX  pull_request action=opened number=45 {*}";
  EXPECT_EQ(printed(opened, openedBefore + 1), openedBefore + 1) << twin->Stdout();

  testhttp::Response got = send("GET", "/pulls/45", "");
  ASSERT_EQ(got.status, 200) << got.body;
  const json::Value back = Parsed(got);
  for (const char* path : {"number", "id", "node_id", "title", "head.sha", "base.sha", "state", "user.login"})
    EXPECT_EQ(At(back, path), At(pr, path)) << path;

  // The same again is a duplicate; another pair of branches is the next number.
  r = open(body);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, validationFailed(item("base", "custom", "A pull request already exists for tb-fix-pagination.")));
  r = open(R"({"title":"Retries on top of pagination","head":"tb-add-retries","base":"tb-fix-pagination"})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(At(Parsed(r), "number"), "46");
  EXPECT_EQ(At(Parsed(r), "id"), "2100002");
}

TEST_F(OpenMergeE2E, OpenRefusals) {
  const std::string notSupplied = R"(Invalid request.\n\n\"base\", \"head\" weren't supplied.)";
  struct Case {
    const char* body;
    const char* actor;
    int status;
    std::string answer;
  } cases[] = {
      {"", "", 422, Envelope(kCreateDocs, notSupplied, 422)},
      {"{oops", "", 422, Envelope(kCreateDocs, notSupplied, 422)},
      {"[1]", "", 422, Envelope(kCreateDocs, notSupplied, 422)},
      {R"({"title":5,"head":"a","base":"b"})", "", 422,
       Envelope(kCreateDocs, R"(Invalid request.\n\nFor 'properties/title', 5 is not a string.)", 422)},
      {R"({"title":null,"head":"a","base":"b"})", "", 422,
       Envelope(kCreateDocs, R"(Invalid request.\n\nFor 'properties/title', nil is not a string.)", 422)},
      {R"({"title":"t","head":"a","base":"b","issue":2.5})", "", 422,
       Envelope(kCreateDocs, R"(Invalid request.\n\nFor 'properties/issue', 2.5 is not an integer.)", 422)},
      {R"({"head":1,"issue":"3"})", "", 422,
       Envelope(kCreateDocs,
                R"(Invalid request.\n\nFor 'properties/head', 1 is not a string.\n)"
                R"(For 'properties/issue', \"3\" is not an integer.\n\"base\" wasn't supplied.)",
                422)},
      {R"({"title":"t","head":"   ","base":""})", "", 422,
       validationFailed(item("head", "missing_field") + "," + item("base", "missing_field"))},
      {R"({"head":"tb-fix-pagination","base":"tb-add-retries"})", "", 422,
       validationFailed(item("title", "missing_field"))},
      {R"({"title":"t","head":"nope","base":"tb-add-retries"})", "", 422, validationFailed(item("head", "invalid"))},
      {R"({"title":"t","head":"tb-fix-pagination","base":"nope"})", "", 422,
       validationFailed(item("base", "invalid"))},
      {R"({"title":"t","head":"tb-owner:tb-fix-pagination","base":"tb-fix-pagination"})", "", 422,
       validationFailed(item("head", "custom", "No commits between tb-fix-pagination and tb-fix-pagination"))},
      // A head in another user's name is refused; in the caller's own it is
      // looked at like any other (here: the branch of pull request 41).
      {R"({"title":"t","head":"tb-maintainer:tb-fix-pagination","base":"tb-add-retries"})", "", 422,
       validationFailed(item("head", "invalid"))},
      {R"({"title":"t","head":"tb-maintainer:tb-fix-pagination","base":"tb-base-branch"})", "tb-maintainer", 422,
       validationFailed(item("base", "custom", "A pull request already exists for tb-fix-pagination."))},
      {R"({"title":"t","head":"tb-fix-pagination","base":"tb-add-retries"})", "ghost", 401,
       Envelope(kCreateDocs, "Bad credentials", 401)},
      // The repository is private: a stranger is told it does not exist.
      {R"({"title":"t","head":"tb-fix-pagination","base":"tb-add-retries"})", "tb-contributor", 404,
       Envelope(kCreateDocs, "Not Found", 404)},
  };
  for (const auto& c : cases) {
    testhttp::Response r = open(c.body, c.actor);
    EXPECT_EQ(r.status, c.status) << c.body << " " << c.actor;
    EXPECT_EQ(r.body, c.answer) << c.body << " " << c.actor;
  }
  // None of them took a number.
  testhttp::Response r = open(R"({"title":"t","head":"tb-fix-pagination","base":"tb-add-retries"})");
  EXPECT_EQ(At(Parsed(r), "number"), "45") << r.body;
}

TEST_F(OpenMergeE2E, MergeEachMethodMovesTheBaseForReal) {
  struct Case {
    const char* method;
    int parents;            // of the new tip
    const char* firstLine;  // of its message
    const char* committer;
  } cases[] = {
      {"merge", 2, "Merge pull request #41 from tb-owner/tb-fix-pagination", "GitHub"},
      {"squash", 1, "Fix pagination cursor off-by-one (#41)", "GitHub"},
      {"rebase", 1, "tb: fix pagination cursor", "tb-owner"},  // replayed by the caller
  };
  for (const auto& c : cases) {
    SetUp();
    const std::string closed = "{*} FX  pull_request action=closed number=41 {*}";
    const size_t closedBefore = printed(closed, 0);
    testhttp::Response r = merge("41", std::string(R"({"merge_method":")") + c.method + "\"}");
    ASSERT_EQ(r.status, 200) << c.method << " " << r.body;
    const json::Value answer = Parsed(r);
    const std::string sha = json::ToString(answer.get_object().at("sha"));
    EXPECT_TRUE(Like(r.body, R"({"merged":true,"message":"Pull Request successfully merged","sha":"{x}"})" "\n"))
        << r.body;
    const std::string id = sha.substr(1, sha.size() - 2);
    ASSERT_EQ(id.size(), 40u);

    const json::Value pr = Parsed(send("GET", "/pulls/41", ""));
    EXPECT_EQ(At(pr, "merged"), "true") << c.method;
    EXPECT_EQ(At(pr, "state"), "\"closed\"");
    EXPECT_EQ(At(pr, "merged_by.login"), "\"tb-owner\"");
    EXPECT_EQ(At(pr, "merge_commit_sha"), sha);
    EXPECT_EQ(At(pr, "merged_at"), At(pr, "closed_at"));
    EXPECT_EQ(advertised("refs/heads/tb-base-branch"), id) << c.method;
    EXPECT_EQ(advertised("refs/pull/41/merge"), "");  // no longer open
    EXPECT_EQ(printed(closed, closedBefore + 1), closedBefore + 1) << twin->Stdout();

    testgit::TempDir dir;
    gitOk(dir.path(), {"clone", "-q", "http://127.0.0.1:" + std::to_string(port) + "/tb-owner/tb-repo.git", "w"});
    const std::string repo = (dir.path() / "w").string();
    testgit::GitRun fsck = testgit::Run(repo, {"fsck", "--full", "--strict"}, "", {});
    EXPECT_EQ(fsck.status, 0) << c.method << fsck.out << fsck.err;
    EXPECT_EQ(gitOk(repo, {"rev-parse", "HEAD"}), id);
    // The pull request's whole change lands on the base, and nothing else.
    EXPECT_EQ(gitOk(repo, {"rev-parse", "HEAD^{tree}"}), gitOk(repo, {"rev-parse", std::string(kHead41) + "^{tree}"}));
    const std::string parents = gitOk(repo, {"log", "-1", "--format=%P"});
    EXPECT_EQ(parents, c.parents == 2 ? std::string(kBase) + " " + kHead41 : std::string(kBase)) << c.method;
    EXPECT_EQ(gitOk(repo, {"log", "-1", "--format=%s"}), c.firstLine) << c.method;
    EXPECT_EQ(gitOk(repo, {"log", "-1", "--format=%cn", "HEAD"}), c.committer) << c.method;
    EXPECT_NE(id, kHead41);  // a commit of its own, also when rebased
  }
}

TEST_F(OpenMergeE2E, MergeRefusals) {
  struct Case {
    const char* number;
    const char* body;
    const char* actor;
    int status;
    std::string answer;
  } cases[] = {
      {"41", "{oops", "", 400, Envelope("https://docs.example.com/rest", "Problems parsing JSON", 400)},
      {"41", R"({"merge_method":"MERGE"})", "", 422,
       Envelope(kMergeDocs, R"(Invalid request.\n\n\"merge_method\" MERGE is not one of merge, squash, rebase.)",
                422)},
      {"41", R"({"commit_title":5,"merge_method":"x"})", "", 422,
       Envelope(kMergeDocs, R"(Invalid request.\n\n\"commit_title\" is not a string.)", 422)},
      {"41", R"({"sha":"0000000000000000000000000000000000000000"})", "", 409,
       Envelope(kMergeDocs, "Head branch was modified. Review and try the merge again.", 409)},
      {"42", "{}", "", 405,
       R"({"documentation_url":")" + std::string(kMergeDocs) + R"(","message":"Pull Request is not mergeable"})" "\n"},
      {"9999", "{}", "", 404, Envelope(kMergeDocs, "Not Found", 404)},
      // The repository is private: without standing it is not there.
      {"41", "{}", "ghost", 404, Envelope(kMergeDocs, "Not Found", 404)},
      {"41", "{}", "tb-contributor", 404, Envelope(kMergeDocs, "Not Found", 404)},
  };
  for (const auto& c : cases) {
    testhttp::Response r = merge(c.number, c.body, c.actor);
    EXPECT_EQ(r.status, c.status) << c.number << " " << c.body << " " << c.actor;
    EXPECT_EQ(r.body, c.answer) << c.body;
    EXPECT_EQ(advertised("refs/heads/tb-base-branch"), kBase) << c.body;
  }
  EXPECT_EQ(At(Parsed(send("GET", "/pulls/41", "")), "state"), "\"open\"");

  // The head as it is, in any letter case, and a collaborator's merge.
  std::string upper = kHead41;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  testhttp::Response r = merge("41", R"({"sha":")" + upper + "\"}", "tb-maintainer");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(At(Parsed(send("GET", "/pulls/41", "")), "merged_by.login"), "\"tb-maintainer\"");
  // Merged once is merged.
  r = merge("41", "{}");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body,
            R"({"documentation_url":")" + std::string(kMergeDocs) + R"(","message":"Pull Request is not mergeable"})"
            "\n");
}

TEST_F(OpenMergeE2E, AfterTheBaseMovedTheHeadTakesItInForReal) {
  const std::string files = send("GET", "/pulls/42/files", "").body;
  ASSERT_EQ(send("PUT", "/pulls/41/merge", "{}").status, 200);
  const std::string newBase = advertised("refs/heads/tb-base-branch");
  ASSERT_NE(newBase, kBase);

  const std::string sync = "{*} FX  pull_request action=synchronize {*} number=42 {*}";
  const size_t before = printed(sync, 0);
  testhttp::Response r = update("42", R"({"expected_head_sha":"  )" + std::string(kRetries) + "  \"}");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.body,
            R"({"message":"Updating pull request branch.","url":"https://example.com/repos/tb-owner/tb-repo/pulls/42"})"
            "\n");

  const std::string head = advertised("refs/heads/tb-add-retries");
  ASSERT_EQ(head.size(), 40u);
  EXPECT_NE(head, kRetries);
  const json::Value pr = Parsed(send("GET", "/pulls/42", ""));
  EXPECT_EQ(At(pr, "head.sha"), "\"" + head + "\"");
  EXPECT_EQ(At(pr, "state"), "\"open\"");
  EXPECT_EQ(At(pr, "commits"), "2");  // its own commit and the merge
  EXPECT_EQ(At(pr, "changed_files"), "1");
  // The base's own changes came in through the merge: they are not the pull
  // request's, so its files are what they were, seen at the new head.
  std::string moved = files;
  for (size_t at = moved.find(kRetries); at != std::string::npos; at = moved.find(kRetries, at + head.size()))
    moved.replace(at, std::string(kRetries).size(), head);
  EXPECT_NE(moved, files);
  EXPECT_EQ(send("GET", "/pulls/42/files", "").body, moved);
  EXPECT_EQ(printed(sync, before + 1), before + 1) << twin->Stdout();

  testgit::TempDir dir;
  gitOk(dir.path(), {"clone", "-q", "-b", "tb-add-retries",
                     "http://127.0.0.1:" + std::to_string(port) + "/tb-owner/tb-repo.git", "w"});
  const std::string repo = (dir.path() / "w").string();
  testgit::GitRun fsck = testgit::Run(repo, {"fsck", "--full", "--strict"}, "", {});
  EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
  EXPECT_EQ(gitOk(repo, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(gitOk(repo, {"log", "-1", "--format=%P"}), std::string(kRetries) + " " + newBase);
  EXPECT_EQ(gitOk(repo, {"log", "-1", "--format=%s"}), "Merge branch 'tb-base-branch' into tb-add-retries");
  EXPECT_EQ(gitOk(repo, {"log", "-1", "--format=%an"}), "tb-owner");

  // Up to date now, and nothing more moves.
  r = update("42", "");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, Envelope(kUpdateDocs, "This branch is already up to date with the base branch", 422));
  EXPECT_EQ(advertised("refs/heads/tb-add-retries"), head);
  EXPECT_EQ(printed(sync, before + 1), before + 1);
}

TEST_F(OpenMergeE2E, Refusals) {
  struct Case {
    const char* number;
    const char* body;
    const char* actor;
    int status;
    const char* message;
  } cases[] = {
      {"42", "", "", 422, "This branch is already up to date with the base branch"},  // 42 starts from the base
      {"42", R"({"expected_head_sha":"x"})", "", 422,
       "expected_head_sha does not match the pull request's current head ref"},
      {"42", R"({"expected_head_sha":5})", "", 422,
       "expected_head_sha does not match the pull request's current head ref"},
      {"44", "{}", "", 422, "merge conflict between base and head"},
      {"9999", "", "", 404, "Not Found"},
      {"0", "", "", 404, "Not Found"},
      {"-1", "", "", 404, "Not Found"},
      {"x", "", "", 404, "Not Found"},
      // The repository is private: without standing it is not there.
      {"42", "", "ghost", 404, "Not Found"},
      {"42", "", "tb-contributor", 404, "Not Found"},
  };
  for (const auto& c : cases) {
    testhttp::Response r = update(c.number, c.body, c.actor);
    EXPECT_EQ(r.status, c.status) << c.number << " " << c.body << " " << c.actor;
    EXPECT_EQ(r.body, Envelope(kUpdateDocs, c.message, c.status)) << c.number << " " << c.body;
  }
  // A closed pull request, even with the right head.
  ASSERT_EQ(send("PUT", "/pulls/41/merge", "{}").status, 200);
  testhttp::Response r = update("41", "{oops");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, Envelope(kUpdateDocs, "The pull request is closed and its branch cannot be updated", 422));
  // Of several problems the head comes first.
  r = update("41", R"({"expected_head_sha":"x"})");
  EXPECT_EQ(r.body, Envelope(kUpdateDocs, "expected_head_sha does not match the pull request's current head ref", 422));
  EXPECT_EQ(advertised("refs/heads/tb-add-retries"), kRetries);
}

}  // namespace
