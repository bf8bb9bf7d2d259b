// Who the caller is and what a stranger learns, on the real binary: an
// acting login is one user on every surface (REST, GraphQL reads and a
// mutation's payload), whatever the case it is spelled in; and a caller who
// may not read the private boot repository gets the same answer for an
// object that exists as for one that does not (or a repository that does
// not), on every route and every mutation that takes an id.
#include "e2e/answer_json.hpp"
#include "e2e/shared_twin.hpp"
#include "support/http.hpp"

#include "json/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace e2e;

namespace {

class Callers : public SharedTwin<Callers> {
 public:
  static constexpr bool kResetEachTest = true;

 protected:
  static testhttp::Response Send(const std::string& method, const std::string& path, const std::string& body,
                                 const std::string& actor) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
    if (!actor.empty()) headers.emplace_back("X-Velmor-Actor", actor);
    return testhttp::Do(port, method, path, body, headers);
  }
  static testhttp::Response Rest(const std::string& method, const std::string& path, const std::string& body = "",
                                 const std::string& actor = "") {
    return Send(method, "/repos/tb-owner/tb-repo" + path, body, actor);
  }
  static json::Value Graph(const std::string& doc, const std::string& actor, const std::string& vars = "{}") {
    json::Object o;
    o["query"] = doc;
    o["variables"] = json::Parse(vars).value;
    const testhttp::Response r = Send("POST", "/graphql", json::ToString(o), actor);
    EXPECT_EQ(r.status, 200) << r.body;
    return Parsed(r);
  }
  static std::string Q(const std::string& s) { return json::StringLiteral(s); }
};

TEST_F(Callers, EverySpellingOfALoginIsThatUserEverywhere) {
  // tb-maintainer's own pending review of #41, and #43 is theirs.
  const testhttp::Response pending = Rest("POST", "/pulls/41/reviews", R"({"body":"mine"})", "tb-maintainer");
  ASSERT_EQ(pending.status, 200) << pending.body;
  const std::string review = At(Parsed(pending), "id");
  const std::string reviewNode = At(Parsed(pending), "node_id");

  for (const std::string actor : {"tb-maintainer", "TB-Maintainer", "TB-MAINTAINER"}) {
    SCOPED_TRACE(actor);
    EXPECT_EQ(Rest("GET", "/pulls/41/reviews/" + review, "", actor).status, 200);
    const json::Value viewer = Graph("{ viewer { login id } }", actor);
    EXPECT_EQ(At(viewer, "data.viewer.login"), Q("tb-maintainer"));
    EXPECT_EQ(At(viewer, "data.viewer.id"), Q("tb-tb-maintainer-node-id"));
    EXPECT_EQ(At(Graph(R"({ repository(owner: "tb-owner", name: "tb-repo") { viewerPermission } })", actor),
                 "data.repository.viewerPermission"),
              Q("WRITE"));
    EXPECT_EQ(At(Graph("query($id: ID!) { node(id: $id) { ... on PullRequestReview { body } } }", actor,
                       R"({"id":)" + reviewNode + "}"),
                 "data.node.body"),
              Q("mine"));
    EXPECT_EQ(At(Graph(R"({ search(query: "repo:tb-owner/tb-repo author:@me", type: ISSUE, first: 5) {)"
                       R"( issueCount nodes { ... on PullRequest { number } } } })",
                       actor),
                 "data.search.nodes.0.number"),
              "43");
  }

  // A draft mutation's payload shows the standing its change was made with.
  for (const std::string actor : {"TB-Maintainer", "tb-maintainer"}) {
    const json::Value draft = Graph(
        R"(mutation { convertPullRequestToDraft(input: {pullRequestId: "tb-pr-41-node-id"}) {)"
        R"( pullRequest { isDraft repository { viewerPermission } } } })",
        actor);
    EXPECT_EQ(At(draft, "data.convertPullRequestToDraft.pullRequest.isDraft"), "true") << actor;
    EXPECT_EQ(At(draft, "data.convertPullRequestToDraft.pullRequest.repository.viewerPermission"), Q("WRITE"))
        << actor;
  }
  // The owner spelled in capitals is the owner on both surfaces.
  EXPECT_EQ(Rest("GET", "/pulls/41", "", "TB-OWNER").status, 200);
  EXPECT_EQ(At(Graph(R"({ repository(owner: "tb-owner", name: "tb-repo") { viewerPermission } })", "TB-OWNER"),
               "data.repository.viewerPermission"),
            Q("ADMIN"));
  EXPECT_EQ(At(Graph("{ viewer { login } }", "NO-SUCH-USER"), "data.viewer.login"), Q("NO-SUCH-USER"));
}

// One route of the table: the path of an object that exists (relative to
// the repository) and of one that does not, with the body it is sent.
struct Route {
  std::string method, existing, missing, body;
};

TEST_F(Callers, AStrangerLearnsNothingOfWhatExists) {
  // Objects the boot world lacks: a reaction, a check run and an issue.
  ASSERT_EQ(Rest("POST", "/pulls/comments/8041001/reactions", R"({"content":"+1"})").status, 201);
  const testhttp::Response run = Rest(
      "POST", "/check-runs", R"({"name":"ci","head_sha":"a764a92a780c462d2f9da21248a5bee287937d58"})");
  ASSERT_EQ(run.status, 201) << run.body;
  const std::string runID = At(Parsed(run), "id");
  ASSERT_EQ(Rest("POST", "/issues", R"({"title":"an issue"})").status, 201);

  const std::string review = R"({"body":"x","event":"COMMENT"})";
  const std::string comment =
      R"({"body":"b","commit_id":"a764a92a780c462d2f9da21248a5bee287937d58","path":"pkg/page/cursor.go","line":50})";
  const std::vector<Route> routes = {
      {"GET", "/pulls", "", ""},
      {"POST", "/pulls", "", R"({"title":"t","head":"tb-wip-refactor","base":"tb-base-branch"})"},
      {"GET", "/pulls/41", "/pulls/99", ""},
      {"PATCH", "/pulls/41", "/pulls/99", R"({"title":"t"})"},
      {"GET", "/pulls/41/commits", "/pulls/99/commits", ""},
      {"GET", "/pulls/41/files", "/pulls/99/files", ""},
      {"GET", "/pulls/41/merge", "/pulls/99/merge", ""},
      {"PUT", "/pulls/41/merge", "/pulls/99/merge", "{}"},
      {"PUT", "/pulls/41/update-branch", "/pulls/99/update-branch", "{}"},
      {"POST", "/pulls/41/codespaces", "/pulls/99/codespaces", "{}"},
      {"GET", "/pulls/41/requested_reviewers", "/pulls/99/requested_reviewers", ""},
      {"POST", "/pulls/41/requested_reviewers", "/pulls/99/requested_reviewers", R"({"reviewers":["tb-maintainer"]})"},
      {"DELETE", "/pulls/41/requested_reviewers", "/pulls/99/requested_reviewers",
       R"({"reviewers":["tb-reviewer-login"]})"},
      {"GET", "/pulls/41/reviews", "/pulls/99/reviews", ""},
      {"POST", "/pulls/41/reviews", "/pulls/99/reviews", review},
      {"GET", "/pulls/41/reviews/9041001", "/pulls/41/reviews/9099999", ""},
      {"PUT", "/pulls/41/reviews/9041001", "/pulls/41/reviews/9099999", R"({"body":"x"})"},
      {"DELETE", "/pulls/41/reviews/9041001", "/pulls/41/reviews/9099999", ""},
      {"GET", "/pulls/41/reviews/9041001/comments", "/pulls/41/reviews/9099999/comments", ""},
      {"POST", "/pulls/41/reviews/9041001/events", "/pulls/41/reviews/9099999/events", review},
      {"PUT", "/pulls/41/reviews/9041001/dismissals", "/pulls/41/reviews/9099999/dismissals", R"({"message":"m"})"},
      {"GET", "/pulls/comments", "", ""},
      {"GET", "/pulls/41/comments", "/pulls/99/comments", ""},
      {"POST", "/pulls/41/comments", "/pulls/99/comments", comment},
      {"POST", "/pulls/41/comments/8041001/replies", "/pulls/41/comments/8099999/replies", R"({"body":"r"})"},
      {"GET", "/pulls/comments/8041001", "/pulls/comments/8099999", ""},
      {"PATCH", "/pulls/comments/8041001", "/pulls/comments/8099999", R"({"body":"x"})"},
      {"DELETE", "/pulls/comments/8041001", "/pulls/comments/8099999", ""},
      {"GET", "/pulls/comments/8041001/reactions", "/pulls/comments/8099999/reactions", ""},
      {"POST", "/pulls/comments/8041001/reactions", "/pulls/comments/8099999/reactions", R"({"content":"eyes"})"},
      {"DELETE", "/pulls/comments/8041001/reactions/7300001", "/pulls/comments/8041001/reactions/7399999", ""},
      {"GET", "/issues", "", ""},
      {"POST", "/issues", "", R"({"title":"t"})"},
      {"GET", "/issues/41", "/issues/99", ""},
      {"PATCH", "/issues/41", "/issues/99", R"({"title":"t"})"},
      {"GET", "/issues/comments", "", ""},
      {"GET", "/issues/41/comments", "/issues/99/comments", ""},
      {"POST", "/issues/41/comments", "/issues/99/comments", R"({"body":"b"})"},
      {"GET", "/issues/comments/6041001", "/issues/comments/6099999", ""},
      {"PATCH", "/issues/comments/6041001", "/issues/comments/6099999", R"({"body":"b"})"},
      {"DELETE", "/issues/comments/6041001", "/issues/comments/6099999", ""},
      {"PUT", "/issues/41/lock", "/issues/99/lock", "{}"},
      {"DELETE", "/issues/41/lock", "/issues/99/lock", ""},
      {"POST", "/check-runs", "", R"({"name":"ci","head_sha":"a764a92a780c462d2f9da21248a5bee287937d58"})"},
      {"GET", "/check-runs/" + runID, "/check-runs/6499999", ""},
      {"PATCH", "/check-runs/" + runID, "/check-runs/6499999", R"({"status":"completed","conclusion":"success"})"},
      {"GET", "/check-runs/" + runID + "/annotations", "/check-runs/6499999/annotations", ""},
      {"POST", "/check-runs/" + runID + "/rerequest", "/check-runs/6499999/rerequest", ""},
      {"GET", "/commits/tb-fix-pagination/check-runs", "/commits/no-such-branch/check-runs", ""},
  };
  // The answer to a path, with the path itself (some not-found bodies echo
  // it) written as PATH.
  auto answer = [](const std::string& method, const std::string& path, const std::string& body,
                   const std::string& actor) {
    const testhttp::Response r = Send(method, path, body, actor);
    std::string text = std::to_string(r.status) + " " + r.header("content-type") + " " + r.body;
    for (size_t at = text.find(path); at != std::string::npos; at = text.find(path, at))
      text.replace(at, path.size(), "PATH");
    return text;
  };
  const std::string repo = "/repos/tb-owner/tb-repo", none = "/repos/tb-owner/no-such-repo";
  for (const std::string actor : {"tb-contributor", "ghost"}) {
    for (const Route& r : routes) {
      SCOPED_TRACE(actor + " " + r.method + " " + r.existing);
      const std::string there = answer(r.method, repo + r.existing, r.body, actor);
      // Reads are not found; a write may first ask for a known caller or a
      // credential, the same for everything.
      EXPECT_TRUE(there.starts_with("404") || (r.method != "GET" && there.starts_with("401"))) << there;
      if (!r.missing.empty()) {
        EXPECT_EQ(answer(r.method, repo + r.missing, r.body, actor), there);
      }
      EXPECT_EQ(answer(r.method, none + r.existing, r.body, actor), there);
    }
  }
  // Nothing above changed the world: the owner still sees it all.
  EXPECT_EQ(At(Parsed(Rest("GET", "/pulls/41")), "title"), Q("Fix pagination cursor off-by-one"));
  EXPECT_EQ(At(Parsed(Rest("GET", "/issues/comments/6041001")), "id"), "6041001");
  EXPECT_EQ(Rest("GET", "/pulls/comments/8041001/reactions").body.find("7300001") != std::string::npos, true);
}

TEST_F(Callers, AnIdOfWhatAStrangerMayNotSeeNamesNothing) {
  const json::Value issue = Graph(
      R"(mutation { createIssue(input: {repositoryId: "tb-repo-node-id", title: "t"}) { issue { id } } })", "member");
  const std::string issueID = json::Parse(At(issue, "data.createIssue.issue.id")).value.as_string().c_str();
  ASSERT_FALSE(issueID.empty());

  struct Mutation {
    std::string field, input;  // the input's other fields, after the id
    std::string existing, missing;
  };
  const std::string pr = "tb-pr-41-node-id", noPr = "tb-pr-99-node-id";
  const std::vector<Mutation> mutations = {
      {"closePullRequest(input: {pullRequestId: $id})", "", pr, noPr},
      {"reopenPullRequest(input: {pullRequestId: $id})", "", pr, noPr},
      {"mergePullRequest(input: {pullRequestId: $id})", "", pr, noPr},
      {"convertPullRequestToDraft(input: {pullRequestId: $id})", "", pr, noPr},
      {"markPullRequestReadyForReview(input: {pullRequestId: $id})", "", "tb-pr-43-node-id", noPr},
      {"addPullRequestReview(input: {pullRequestId: $id, event: COMMENT, body: \"b\"})", "", pr, noPr},
      {"createPullRequest(input: {repositoryId: $id, baseRefName: \"tb-base-branch\", headRefName: "
       "\"tb-wip-refactor\", title: \"t\"})",
       "", "tb-repo-node-id", "tb-nothing-node-id"},
      {"createIssue(input: {repositoryId: $id, title: \"t\"})", "", "tb-repo-node-id", "tb-nothing-node-id"},
      {"closeIssue(input: {issueId: $id})", "", issueID, "I_kwnothing"},
      {"reopenIssue(input: {issueId: $id})", "", issueID, "I_kwnothing"},
      {"updateIssue(input: {id: $id, title: \"t\"})", "", issueID, "I_kwnothing"},
      {"addComment(input: {subjectId: $id, body: \"b\"})", "", pr, noPr},
  };
  // The errors with the id asked about written as ID.
  auto errors = [](const json::Value& answer, const std::string& id) {
    std::string text = At(answer, "errors") + " data=" + At(answer, "data");
    for (size_t at = text.find(id); at != std::string::npos; at = text.find(id, at)) text.replace(at, id.size(), "ID");
    return text;
  };
  for (const std::string actor : {"tb-contributor", "ghost"}) {
    for (const Mutation& m : mutations) {
      SCOPED_TRACE(actor + " " + m.field);
      const std::string doc = "mutation($id: ID!) { " + m.field + " { clientMutationId } }";
      const std::string there = errors(Graph(doc, actor, R"({"id":)" + Q(m.existing) + "}"), m.existing);
      EXPECT_NE(there.find(R"("type":"NOT_FOUND")"), std::string::npos) << there;
      EXPECT_EQ(errors(Graph(doc, actor, R"({"id":)" + Q(m.missing) + "}"), m.missing), there);
    }
    for (const std::string& id : {pr, issueID, std::string("tb-comment-6041001-node-id"),
                                 std::string("tb-review-9041001-node-id"), std::string("tb-repo-node-id")}) {
      const std::string doc = "query($id: ID!) { node(id: $id) { id } }";
      EXPECT_EQ(errors(Graph(doc, actor, R"({"id":)" + Q(id) + "}"), id),
                errors(Graph(doc, actor, R"({"id":"nothing"})"), "nothing"))
          << actor << " " << id;
    }
  }
  // The mutations above changed nothing.
  EXPECT_EQ(At(Parsed(Rest("GET", "/pulls/41")), "state") + At(Parsed(Rest("GET", "/pulls/41")), "draft"),
            Q("open") + "false");
}

}  // namespace
