// GraphQL mutations that close, reopen and merge pull requests on the real
// binary: the payloads agree with the REST and GraphQL reads, the merge goes
// out as its effect, refusals come in the service's error shape, every caller
// is accepted or refused as by the REST operation itself, and the official
// command-line client's documents validate against the service's published
// schema and succeed.
#include "e2e/shared_twin.hpp"
#include "support/git_tool.hpp"
#include "support/http.hpp"
#include "support/public_schema.hpp"

#include "json/json.hpp"

#include <gtest/gtest.h>

using namespace e2e;

namespace {

class GraphQLMutations : public SharedTwin<GraphQLMutations> {
 public:
  static constexpr const char* kEvents = "--events=public";
  static constexpr bool kResetEachTest = true;

 protected:
  // The answer to a document with variables, as an actor.
  static testhttp::Response Post(const std::string& doc, const std::string& vars = "{}",
                                 const std::string& actor = "") {
    json::Object o;
    o["query"] = doc;
    o["variables"] = json::Parse(vars).value;
    std::vector<std::pair<std::string, std::string>> headers;
    if (!actor.empty()) headers.emplace_back("X-Velmor-Actor", actor);
    return testhttp::Do(port, "POST", "/graphql", json::ToString(o), headers);
  }
  static json::Value Ask(const std::string& doc, const std::string& vars = "{}", const std::string& actor = "") {
    const testhttp::Response r = Post(doc, vars, actor);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::Parse(r.body).value;
  }
  static testhttp::Response Rest(const std::string& method, const std::string& path, const std::string& body = "",
                                 const std::string& actor = "") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!actor.empty()) headers.emplace_back("X-Velmor-Actor", actor);
    return testhttp::Do(port, method, "/repos/tb-owner/tb-repo" + path, body, headers);
  }
  static std::string At(const json::Value& v, const std::string& path) {
    const json::Value* at = &v;
    size_t start = 0;
    while (at && start <= path.size()) {
      const size_t dot = path.find('.', start);
      const std::string k = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      if (const auto* o = at->if_object()) {
        at = o->if_contains(k);
      } else if (const auto* a = at->if_array()) {
        const size_t i = std::stoul(k);
        at = i < a->size() ? &(*a)[i] : nullptr;
      } else {
        at = nullptr;
      }
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return at ? json::ToString(*at) : "(none)";
  }
  static void Reset() { ASSERT_EQ(testhttp::Do(port, "POST", "/_velmor/reset").status, 204); }
  static void CheckAll(const json::Value& v, const std::vector<std::pair<std::string, std::string>>& table) {
    for (const auto& [path, want] : table) EXPECT_EQ(At(v, path), want) << path << " in " << json::ToString(v);
  }
  // createIssue on the canonical repository, its issue's main fields.
  static json::Value CreateIssue(const std::string& more = ", title: \"Flaky\"") {
    return Ask("mutation { createIssue(input: {repositoryId: \"tb-repo-node-id\"" + more +
               "}) { clientMutationId issue { id number state stateReason closed closedAt updatedAt title body "
               "repository { nameWithOwner } } } }");
  }
};

// What the official command-line client sends to close, reopen and merge.
const char* const kClose =
    "mutation PullRequestClose($input:ClosePullRequestInput!){closePullRequest(input: $input){pullRequest{id}}}";
const char* const kReopen =
    "mutation PullRequestReopen($input:ReopenPullRequestInput!){reopenPullRequest(input: $input){pullRequest{id}}}";
const char* const kMerge =
    "mutation PullRequestMerge($input:MergePullRequestInput!){mergePullRequest(input: $input){clientMutationId}}";

// What it sends to open, close, reopen and edit issues and to comment.
const char* const kIssueCreate =
    "mutation IssueCreate($input: CreateIssueInput!) {\n\tcreateIssue(input: $input) {\n\t\tissue {\n\t\t\tid\n"
    "\t\t\turl\n\t\t}\n\t}\n}";
const char* const kIssueClose =
    "mutation IssueClose($input:CloseIssueInput!){closeIssue(input: $input){issue{id}}}";
const char* const kIssueReopen =
    "mutation IssueReopen($input:ReopenIssueInput!){reopenIssue(input: $input){issue{id}}}";
const char* const kIssueUpdate =
    "mutation IssueUpdate($input:UpdateIssueInput!){updateIssue(input: $input){issue{id}}}";
const char* const kCommentCreate =
    "mutation CommentCreate($input:AddCommentInput!){addComment(input: $input){commentEdge{node{url}}}}";

const std::string kPr41 = "tb-pr-41-node-id";
const std::string kFields = "{ clientMutationId pullRequest { id state closed merged closedAt updatedAt mergedAt "
                            "mergeCommit { oid } repository { defaultBranchRef { target { oid } } } } }";
const std::string kRead = "{ repository(owner: \"tb-owner\", name: \"tb-repo\") { pullRequest(number: 41) "
                          "{ state closedAt updatedAt } } }";

std::string input(const std::string& id, const std::string& more = "") {
  return "(input: {pullRequestId: \"" + id + "\"" + more + "})";
}

TEST_F(GraphQLMutations, CloseAndReopenAgreeWithTheReads) {
  const std::string anyEffect = "{*} FX  {*}";
  const size_t effects = printed(anyEffect, 0);
  const json::Value closed = Ask("mutation { closePullRequest" + input(kPr41, ", clientMutationId: \"c-1\"") +
                                 kFields + " }");
  const std::string p = "data.closePullRequest.";
  EXPECT_EQ(At(closed, p + "clientMutationId"), "\"c-1\"");
  EXPECT_EQ(At(closed, p + "pullRequest.state"), "\"CLOSED\"");
  EXPECT_EQ(At(closed, p + "pullRequest.closed"), "true");
  const std::string closedAt = At(closed, p + "pullRequest.closedAt");
  EXPECT_TRUE(Like(closedAt, "\"2026-02-01T00:00:{d}Z\"")) << closedAt;  // the twin's time
  EXPECT_EQ(At(closed, p + "pullRequest.updatedAt"), closedAt);

  const json::Value rest = json::Parse(Rest("GET", "/pulls/41").body).value;
  EXPECT_EQ(At(rest, "state"), "\"closed\"");
  EXPECT_EQ(At(rest, "closed_at"), closedAt);
  EXPECT_EQ(At(rest, "updated_at"), closedAt);
  const json::Value read = Ask(kRead);
  EXPECT_EQ(At(read, "data.repository.pullRequest"),
            "{\"closedAt\":" + closedAt + ",\"state\":\"CLOSED\",\"updatedAt\":" + closedAt + "}");

  // Closing again keeps the state and when it was closed.
  const json::Value again = Ask("mutation { closePullRequest" + input(kPr41) + kFields + " }");
  EXPECT_EQ(At(again, p + "clientMutationId"), "null");
  EXPECT_EQ(At(again, p + "pullRequest.state"), "\"CLOSED\"");
  EXPECT_EQ(At(again, p + "pullRequest.closedAt"), closedAt);

  const json::Value reopened = Ask("mutation { reopenPullRequest" + input(kPr41) + kFields + " }");
  const std::string r = "data.reopenPullRequest.pullRequest.";
  EXPECT_EQ(At(reopened, r + "state"), "\"OPEN\"");
  EXPECT_EQ(At(reopened, r + "closed"), "false");
  EXPECT_EQ(At(reopened, r + "closedAt"), "null");
  EXPECT_EQ(At(json::Parse(Rest("GET", "/pulls/41").body).value, "state"), "\"open\"");
  // Neither change goes out as an effect.
  EXPECT_EQ(printed(anyEffect, effects), effects) << twin->Stdout();
}

TEST_F(GraphQLMutations, MergeThenCloseAndReopenRefuse) {
  const std::string effect = "{*} FX  pull_request action=closed number=41 {*}";
  const size_t before = printed(effect, 0);
  const json::Value merged = Ask("mutation { mergePullRequest" + input(kPr41, ", mergeMethod: SQUASH") + kFields + " }");
  const std::string p = "data.mergePullRequest.pullRequest.";
  EXPECT_EQ(At(merged, p + "state"), "\"MERGED\"") << json::ToString(merged);
  EXPECT_EQ(At(merged, p + "merged"), "true");
  EXPECT_EQ(At(merged, p + "mergedAt"), At(merged, p + "closedAt"));
  const std::string oid = At(merged, p + "mergeCommit.oid");
  EXPECT_TRUE(Like(oid, "\"{x}\"")) << oid;
  EXPECT_EQ(At(json::Parse(Rest("GET", "/pulls/41").body).value, "merge_commit_sha"), oid);
  EXPECT_EQ(At(merged, p + "repository.defaultBranchRef.target.oid"), oid);
  EXPECT_EQ(printed(effect, before + 1), before + 1) << twin->Stdout();

  const struct {
    std::string doc, field, message;
  } refused[] = {
      {"closePullRequest" + input(kPr41), "closePullRequest", "Pull request is already merged."},
      {"reopenPullRequest" + input(kPr41), "reopenPullRequest",
       "state cannot be changed. The pull request cannot be reopened."},
      {"mergePullRequest" + input(kPr41), "mergePullRequest", "Pull Request is not mergeable"},
      {"mergePullRequest" + input("tb-pr-42-node-id"), "mergePullRequest", "Pull Request is not mergeable"},
      {"mergePullRequest" + input("tb-pr-43-node-id", ", mergeMethod: FAST_FORWARD"), "mergePullRequest",
       "Invalid request.\n\n\"merge_method\" fast_forward is not one of merge, squash, rebase."},
  };
  for (const auto& c : refused) {
    const json::Value a = Ask("mutation { " + c.doc + " { clientMutationId } }");
    EXPECT_EQ(At(a, "data." + c.field), "null") << c.doc;
    EXPECT_EQ(At(a, "errors.0.type"), "\"UNPROCESSABLE\"") << c.doc;
    EXPECT_EQ(At(a, "errors.0.message"), json::ToString(json::Value(c.message))) << c.doc;
  }
  EXPECT_EQ(printed(effect, before + 1), before + 1);
}

TEST_F(GraphQLMutations, AStaleHeadIsRefused) {
  const json::Value a =
      Ask("mutation { mergePullRequest" + input(kPr41, ", expectedHeadOid: \"0000000\"") + " { clientMutationId } }");
  EXPECT_EQ(At(a, "errors.0.message"), "\"Head branch was modified. Review and try the merge again.\"");
  EXPECT_EQ(At(json::Parse(Rest("GET", "/pulls/41").body).value, "merged"), "false");
}

TEST_F(GraphQLMutations, ErrorsInTheServicesShape) {
  const struct {
    std::string args, id;
  } cases[] = {{"(input: {pullRequestId: \"x\"})", "x"}, {"", ""}, {"(input: {pullRequestId: 41})", ""}};
  for (const auto& c : cases) {
    const testhttp::Response r = Post("mutation { closePullRequest" + c.args + " { clientMutationId } }");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(Like(r.body, R"({"data":{"closePullRequest":null},"errors":[{"type":"NOT_FOUND","path":)"
                             R"(["closePullRequest"],"locations":[{"column":12,"line":1}],"message":)"
                             R"("Could not resolve to a node with the global id of ')" +
                                 c.id + "'.\"}]}\n"))
        << r.body;
  }
}

// Each caller is accepted or refused by GraphQL as by the REST operation, the
// refusal named by the REST status.
TEST_F(GraphQLMutations, CallersAsTheRestOperationDecides) {
  const struct {
    std::string field, method, path, body;
  } ops[] = {
      {"closePullRequest", "PATCH", "/pulls/41", R"({"state":"closed"})"},
      {"reopenPullRequest", "PATCH", "/pulls/41", R"({"state":"open"})"},
      {"mergePullRequest", "PUT", "/pulls/41/merge", "{}"},
  };
  for (const std::string actor : {"member", "tb-maintainer", "tb-contributor", "nobody"}) {
    for (const auto& op : ops) {
      Reset();
      const int status = Rest(op.method, op.path, op.body, actor).status;
      Reset();
      const json::Value a = Ask("mutation { " + op.field + input(kPr41) + " { clientMutationId } }", "{}", actor);
      const std::string what = actor + " " + op.field + " REST " + std::to_string(status);
      if (status < 300) {
        EXPECT_EQ(At(a, "errors"), "(none)") << what;
        EXPECT_EQ(At(a, "data." + op.field), R"({"clientMutationId":null})") << what;
        continue;
      }
      const std::string type = status == 403 ? "FORBIDDEN" : status == 404 ? "NOT_FOUND" : "UNPROCESSABLE";
      EXPECT_EQ(At(a, "errors.0.type"), "\"" + type + "\"") << what;
      EXPECT_EQ(At(a, "data." + op.field), "null") << what;
    }
  }
  // The table holds both roads: the owner merges, an unknown caller may not.
  Reset();
  EXPECT_EQ(Rest("PUT", "/pulls/41/merge", "{}", "nobody").status, 404);
  EXPECT_EQ(Rest("PUT", "/pulls/41/merge", "{}", "member").status, 200);
}

TEST_F(GraphQLMutations, CommandLineClientDocuments) {
  const std::string vars = "{\"input\":{\"pullRequestId\":\"" + kPr41 + "\"}}";
  EXPECT_EQ(At(Ask(kClose, vars), "data"), "{\"closePullRequest\":{\"pullRequest\":{\"id\":\"" + kPr41 + "\"}}}");
  EXPECT_EQ(At(Ask(kReopen, vars), "data"), "{\"reopenPullRequest\":{\"pullRequest\":{\"id\":\"" + kPr41 + "\"}}}");
  const std::string merge = "{\"input\":{\"pullRequestId\":\"" + kPr41 +
                            "\",\"mergeMethod\":\"SQUASH\",\"commitHeadline\":\"Fix (#41)\",\"commitBody\":\"\"}}";
  EXPECT_EQ(At(Ask(kMerge, merge), "data"), "{\"mergePullRequest\":{\"clientMutationId\":null}}");
  EXPECT_EQ(At(json::Parse(Rest("GET", "/pulls/41").body).value, "merged"), "true");
}

// ---- issues and comments -------------------------------------------------------------

const std::string kRepoId = "tb-repo-node-id";
const std::string kIssueFields = "{ clientMutationId issue { id number state stateReason closed closedAt updatedAt "
                                 "title body repository { nameWithOwner } } }";

TEST_F(GraphQLMutations, CreateIssueAgreesWithTheReads) {
  const std::string anyEffect = "{*} FX  {*}";
  const size_t effects = printed(anyEffect, 0);
  const json::Value made = CreateIssue(", title: \"Flaky\", body: \"b\", clientMutationId: \"k\"");
  const std::string p = "data.createIssue.";
  CheckAll(made, {{p + "clientMutationId", "\"k\""},
                  {p + "issue.number", "45"},
                  {p + "issue.state", "\"OPEN\""},
                  {p + "issue.stateReason", "null"},
                  {p + "issue.closed", "false"},
                  {p + "issue.title", "\"Flaky\""},
                  {p + "issue.body", "\"b\""},
                  {p + "issue.repository.nameWithOwner", "\"tb-owner/tb-repo\""}});
  const std::string id = At(made, p + "issue.id");
  const json::Value rest = json::Parse(Rest("GET", "/issues/45").body).value;
  CheckAll(rest, {{"node_id", id}, {"title", "\"Flaky\""}, {"state", "\"open\""}, {"updated_at",
                                                                                    At(made, p + "issue.updatedAt")}});
  const json::Value read = Ask("{ repository(owner: \"tb-owner\", name: \"tb-repo\") { issue(number: 45) "
                               "{ id title state } } }");
  EXPECT_EQ(At(read, "data.repository.issue"), "{\"id\":" + id + ",\"state\":\"OPEN\",\"title\":\"Flaky\"}");
  // The echo is only an echo: the same call opens another issue.
  EXPECT_EQ(At(CreateIssue(", title: \"Flaky\", body: \"b\", clientMutationId: \"k\""), p + "issue.number"), "46");
  EXPECT_EQ(printed(anyEffect, effects), effects) << twin->Stdout();

  const struct {
    std::string more, actor, message;
  } refused[] = {{"", "", "Title can't be blank"}, {", title: \"x\"", "nobody", "Bad credentials"}};
  for (const auto& c : refused) {
    const json::Value a = Ask("mutation { createIssue(input: {repositoryId: \"" + kRepoId + "\"" + c.more +
                                  "}) { clientMutationId } }",
                              "{}", c.actor);
    CheckAll(a, {{"data.createIssue", "null"},
                 {"errors.0.type", "\"UNPROCESSABLE\""},
                 {"errors.0.message", json::ToString(json::Value(c.message))}});
  }
}

TEST_F(GraphQLMutations, CloseReopenAndEditAnIssue) {
  const std::string id = At(CreateIssue(), "data.createIssue.issue.id");
  auto run = [&](const std::string& field, const std::string& more) {
    const std::string idField = field == "updateIssue" ? "id" : "issueId";
    return Ask("mutation { " + field + "(input: {" + idField + ": " + id + more + "}) " + kIssueFields + " }");
  };
  const json::Value closed = run("closeIssue", "");
  const std::string c = "data.closeIssue.issue.";
  CheckAll(closed, {{c + "state", "\"CLOSED\""}, {c + "stateReason", "\"COMPLETED\""}, {c + "closed", "true"}});
  const std::string closedAt = At(closed, c + "closedAt");
  EXPECT_EQ(At(closed, c + "updatedAt"), closedAt);
  // Closing again keeps the reason and the time.
  CheckAll(run("closeIssue", ", stateReason: \"not_planned\""),
           {{c + "stateReason", "\"COMPLETED\""}, {c + "closedAt", closedAt}});
  const std::string r = "data.reopenIssue.issue.";
  CheckAll(run("reopenIssue", ""),
           {{r + "state", "\"OPEN\""}, {r + "stateReason", "\"REOPENED\""}, {r + "closedAt", "null"}});
  CheckAll(run("closeIssue", ", stateReason: \" not_planned \""), {{c + "stateReason", "\"NOT_PLANNED\""}});
  run("reopenIssue", "");
  const json::Value wontfix = run("closeIssue", ", stateReason: \"WONTFIX\"");
  CheckAll(wontfix, {{"data.closeIssue", "null"},
                     {"errors.0.type", "\"UNPROCESSABLE\""},
                     {"errors.0.message", "\"Please specify a valid state reason.\""}});
  EXPECT_EQ(At(json::Parse(Rest("GET", "/issues/45").body).value, "state"), "\"open\"");

  const std::string u = "data.updateIssue.issue.";
  CheckAll(run("updateIssue", ", title: \"T2\", body: \"B2\", state: CLOSED"),
           {{u + "title", "\"T2\""}, {u + "body", "\"B2\""}, {u + "state", "\"CLOSED\""}});
  CheckAll(run("updateIssue", ", state: \"open\""), {{u + "state", "\"OPEN\""}, {u + "title", "\"T2\""}});
  CheckAll(run("updateIssue", ", state: \"closed\""), {{u + "state", "\"CLOSED\""}});
  CheckAll(run("updateIssue", ", state: MERGED"),
           {{"data.updateIssue", "null"},
            {"errors.0.message",
             json::ToString(json::Value(
                 "Invalid request.\n\nFor 'properties/state', \"merged\" is not a member of [\"open\", \"closed\"]."))}});
  const json::Value rest = json::Parse(Rest("GET", "/issues/45").body).value;
  CheckAll(rest, {{"title", "\"T2\""}, {"body", "\"B2\""}, {"state", "\"closed\""}});

  // A pull request's id is no issue of theirs.
  for (const std::string field : {"closeIssue", "reopenIssue", "updateIssue"}) {
    const std::string idField = field == "updateIssue" ? "id" : "issueId";
    const json::Value a = Ask("mutation { " + field + "(input: {" + idField + ": \"" + kPr41 + "\"}) { clientMutationId } }");
    CheckAll(a, {{"errors.0.type", "\"NOT_FOUND\""},
                 {"errors.0.message", "\"Could not resolve to a node with the global id of '" + kPr41 + "'.\""}});
  }
}

TEST_F(GraphQLMutations, CommentsOnIssuesAndPullRequests) {
  const std::string id = At(CreateIssue(), "data.createIssue.issue.id");
  const std::string fields = "{ commentEdge { cursor node { databaseId body author { login } } } subject { __typename "
                             "... on Issue { number comments(last: 1) { totalCount nodes { databaseId } } } "
                             "... on PullRequest { number comments(last: 1) { nodes { databaseId } } } } }";
  const json::Value on45 = Ask("mutation { addComment(input: {subjectId: " + id + ", body: \"hi\"}) " + fields + " }");
  const std::string p = "data.addComment.";
  CheckAll(on45, {{p + "commentEdge.cursor", "\"Y3Vyc29yOjE=\""},
                  {p + "commentEdge.node", R"({"author":{"login":"tb-owner"},"body":"hi","databaseId":6100001})"},
                  {p + "subject.__typename", "\"Issue\""},
                  {p + "subject.comments", R"({"nodes":[{"databaseId":6100001}],"totalCount":1})"}});
  const json::Value list = json::Parse(Rest("GET", "/issues/45/comments").body).value;
  CheckAll(list, {{"0.id", "6100001"}, {"0.body", "\"hi\""}, {"1", "(none)"}});

  const json::Value on41 = Ask("mutation { addComment(input: {subjectId: \"" + kPr41 + "\", body: \"lgtm\"}) " +
                               fields + " }");
  CheckAll(on41, {{p + "commentEdge.cursor", "\"Y3Vyc29yOjE=\""},
                  {p + "subject.__typename", "\"PullRequest\""},
                  {p + "subject.number", "41"},
                  {p + "subject.comments.nodes", R"([{"databaseId":6100002}])"}});
  EXPECT_EQ(At(json::Parse(Rest("GET", "/issues/41/comments").body).value, "0.body"), "\"lgtm\"");

  // The owner comments on the locked pull request 44; an empty body is refused.
  const json::Value locked = Ask("mutation { addComment(input: {subjectId: \"tb-pr-44-node-id\", body: \"ok\"}) " +
                                 fields + " }");
  EXPECT_EQ(At(locked, p + "subject.number"), "44") << json::ToString(locked);
  CheckAll(Ask("mutation { addComment(input: {subjectId: " + id + ", body: \"\"}) { clientMutationId } }"),
           {{"errors.0.type", "\"UNPROCESSABLE\""}, {"errors.0.message", "\"Validation Failed\""}});
}

// Each caller is accepted or refused by the issue mutations as by the REST
// operation each runs, on issue 45.
TEST_F(GraphQLMutations, IssueCallersAsTheRestOperationDecides) {
  const struct {
    std::string field, input, method, path, body;
  } ops[] = {
      {"createIssue", "repositoryId: \"" + kRepoId + "\", title: \"x\"", "POST", "/issues", R"({"title":"x"})"},
      {"closeIssue", "issueId: ID", "PATCH", "/issues/45", R"({"state":"closed"})"},
      {"reopenIssue", "issueId: ID", "PATCH", "/issues/45", R"({"state":"open"})"},
      {"updateIssue", "id: ID, title: \"y\"", "PATCH", "/issues/45", R"({"title":"y"})"},
      {"addComment", "subjectId: ID, body: \"x\"", "POST", "/issues/45/comments", R"({"body":"x"})"},
  };
  auto fresh = [] {
    Reset();
    const json::Value made = json::Parse(Rest("POST", "/issues", R"({"title":"t"})").body).value;
    return At(made, "node_id");
  };
  for (const std::string actor : {"member", "tb-maintainer", "tb-contributor", "nobody"}) {
    for (const auto& op : ops) {
      fresh();
      const int status = Rest(op.method, op.path, op.body, actor).status;
      std::string input = op.input;
      const std::string id = fresh();
      if (const size_t at = input.find("ID"); at != std::string::npos) input.replace(at, 2, id);
      const json::Value a = Ask("mutation { " + op.field + "(input: {" + input + "}) { clientMutationId } }", "{}", actor);
      const std::string what = actor + " " + op.field + " REST " + std::to_string(status);
      if (status < 300) {
        EXPECT_EQ(At(a, "errors"), "(none)") << what << json::ToString(a);
        EXPECT_EQ(At(a, "data." + op.field), R"({"clientMutationId":null})") << what;
        continue;
      }
      const std::string type = status == 403 ? "FORBIDDEN" : status == 404 ? "NOT_FOUND" : "UNPROCESSABLE";
      EXPECT_EQ(At(a, "errors.0.type"), "\"" + type + "\"") << what;
      EXPECT_EQ(At(a, "data." + op.field), "null") << what;
    }
  }
}

TEST_F(GraphQLMutations, CommandLineClientIssueDocuments) {
  const json::Value made = Ask(kIssueCreate, "{\"input\":{\"repositoryId\":\"" + kRepoId + "\",\"title\":\"T\",\"body\":\"B\"}}");
  const std::string id = At(made, "data.createIssue.issue.id");
  EXPECT_EQ(At(made, "data.createIssue.issue.url"), "\"https://example.com/tb-owner/tb-repo/issues/45\"");
  const std::string vars = "{\"input\":{\"issueId\":" + id + "}}";
  EXPECT_EQ(At(Ask(kIssueClose, "{\"input\":{\"issueId\":" + id + ",\"stateReason\":\"NOT_PLANNED\"}}"),
               "data.closeIssue.issue.id"),
            id);
  EXPECT_EQ(At(Ask(kIssueReopen, vars), "data.reopenIssue.issue.id"), id);
  EXPECT_EQ(At(Ask(kIssueUpdate, "{\"input\":{\"id\":" + id + ",\"title\":\"T2\",\"body\":\"B2\"}}"),
               "data.updateIssue.issue.id"),
            id);
  const json::Value comment = Ask(kCommentCreate, "{\"input\":{\"subjectId\":" + id + ",\"body\":\"c\"}}");
  EXPECT_TRUE(Like(At(comment, "data.addComment.commentEdge.node.url"),
                   "\"https://example.com/tb-owner/tb-repo/issues/45#issuecomment-{d}\""))
      << json::ToString(comment);
  CheckAll(json::Parse(Rest("GET", "/issues/45").body).value, {{"title", "\"T2\""}, {"state", "\"open\""},
                                                                {"comments", "1"}});
}

// The documents use only what the service's published schema has.
TEST(GraphQLMutationDocuments, ValidateAgainstThePublishedSchema) {
  testgit::TempDir dir;
  std::string files;
  int i = 0;
  for (const char* doc : {kClose, kReopen, kMerge, kIssueCreate, kIssueClose, kIssueReopen, kIssueUpdate,
                          kCommentCreate}) {
    const std::filesystem::path f = dir.path() / ("mutation" + std::to_string(i++) + ".graphql");
    testgit::WriteFile(f, doc);
    files += " " + f.string();
  }
  const testschema::NodeRun run = testschema::RunScript("validate.js", testschema::TypesFile() + files);
  ASSERT_EQ(run.status, 0) << "node with graphql-js (scripts/install-deps installs both) failed: " << run.out;
  ASSERT_TRUE(run.json.ok && run.json.value.is_object()) << run.out;
  ASSERT_EQ(run.json.value.as_object().size(), 8u) << run.out;
  for (const auto& [file, errors] : run.json.value.as_object()) EXPECT_EQ(json::ToString(errors), "[]") << file;
}

}  // namespace
