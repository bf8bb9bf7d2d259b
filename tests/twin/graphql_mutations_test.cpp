// The GraphQL mutations' REST road and their pull request payloads: refusals
// that change nothing, the road's refusal texts against answers a REST
// handler may give, the in-process run being no request of its own, and the
// commit walks and review selections of the payload forms.
#include "twin/graphql/graphql.hpp"
#include "twin/graphql/mutation_kit.hpp"
#include "twin/pulls_world.hpp"
#include "twin/registers.hpp"
#include "twin/world_dump.hpp"

#include <gtest/gtest.h>

using namespace pulls_test;

namespace {

const std::string kPr41 = "tb-pr-41-node-id";

class Mutations : public PullsWorld {
 protected:
  void SetUp() override {
    PullsWorld::SetUp();
    Canonical();
  }
  Answer Mutate(const std::string& doc, const std::string& actor = "") {
    json::Object body;
    body["query"] = doc;
    std::vector<std::pair<std::string, std::string>> headers;
    if (!actor.empty()) headers.emplace_back("X-Velmor-Actor", actor);
    return Send("POST", "/graphql", json::ToString(body), headers);
  }
  // Registers, effects and sequences.
  std::string World() {
    return twin_test::WorldDump(*server) + "sequences " + std::to_string(server->regs().Generation()) + "\n";
  }
  runtime::Ctx Context(const std::string& actor) {
    runtime::Ctx c;
    c.Store = &server->store();
    c.Regs = &server->regs();
    c.Egress = &server->egress();
    c.identityFamily = twin::kRegUser;
    c.Headers["X-Velmor-Actor"] = {actor};
    return c;
  }
};

TEST_F(Mutations, RefusalsChangeNothing) {
  const std::string merge41 = "mergePullRequest(input: {pullRequestId: \"" + kPr41 + "\"";
  const struct {
    std::string actor, field, doc, type, message;
  } cases[] = {
      {"nobody", "closePullRequest", "closePullRequest(input: {pullRequestId: \"" + kPr41 + "\"})", "UNPROCESSABLE",
       "Bad credentials"},
      {"nobody", "reopenPullRequest", "reopenPullRequest(input: {pullRequestId: \"" + kPr41 + "\"})",
       "UNPROCESSABLE", "Bad credentials"},
      // The merge hides a private repository from a caller who cannot read it.
      {"nobody", "mergePullRequest", merge41 + "})", "NOT_FOUND", "Not Found"},
      {"", "mergePullRequest", "mergePullRequest(input: {pullRequestId: \"tb-pr-42-node-id\"})", "UNPROCESSABLE",
       "Pull Request is not mergeable"},
      {"", "mergePullRequest", merge41 + ", mergeMethod: FAST_FORWARD})", "UNPROCESSABLE",
       "Invalid request.\n\n\"merge_method\" fast_forward is not one of merge, squash, rebase."},
      {"", "mergePullRequest", merge41 + ", expectedHeadOid: \"0123\"})", "UNPROCESSABLE",
       "Head branch was modified. Review and try the merge again."},
      {"", "closePullRequest", "closePullRequest(input: {pullRequestId: \"x\"})", "NOT_FOUND",
       "Could not resolve to a node with the global id of 'x'."},
      {"", "closePullRequest", "closePullRequest", "NOT_FOUND",
       "Could not resolve to a node with the global id of ''."},
      {"", "reopenPullRequest", "reopenPullRequest(input: [1])", "NOT_FOUND",
       "Could not resolve to a node with the global id of ''."},
      {"", "mergePullRequest", "mergePullRequest(input: {pullRequestId: 41})", "NOT_FOUND",
       "Could not resolve to a node with the global id of ''."},
  };
  for (const auto& c : cases) {
    const std::string before = World();
    const Answer a = Mutate("mutation { " + c.doc + " { clientMutationId } }", c.actor);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(Enc(Dig(a.json, "data." + c.field)), "null") << c.doc;
    EXPECT_EQ(Enc(Dig(a.json, "errors.0.type")), Enc(json::Value(c.type))) << c.doc << " " << a.body;
    EXPECT_EQ(Enc(Dig(a.json, "errors.0.message")), Enc(json::Value(c.message))) << c.doc;
    EXPECT_EQ(twin_test::FirstDifference(before, World()), "") << c.doc;
  }
}

TEST_F(Mutations, OneRequestEventAndFieldsInOrder) {
  auto requests = [&] {
    size_t n = 0;
    for (const auto& e : server->activity().Events()) n += e.Kind == "request";
    return n;
  };
  const size_t before = requests();
  const int64_t effects = server->egress().Len();
  const Answer a = Mutate("mutation { a: mergePullRequest(input: {pullRequestId: \"tb-pr-42-node-id\"}) "
                          "{ clientMutationId } b: closePullRequest(input: {pullRequestId: \"" + kPr41 +
                          "\", clientMutationId: \"c1\"}) { clientMutationId pullRequest { state } } "
                          "c: reopenPullRequest(input: {pullRequestId: \"" + kPr41 +
                          "\"}) { pullRequest { state closedAt } } }");
  ASSERT_EQ(a.status, 200) << a.body;
  CheckAll(a.json, {{"data.a", "null"},
                    {"errors.0.path", R"(["a"])"},
                    {"data.b", R"({"clientMutationId":"c1","pullRequest":{"state":"CLOSED"}})"},
                    {"data.c", R"({"pullRequest":{"closedAt":null,"state":"OPEN"}})"}});
  EXPECT_EQ(requests(), before + 1);
  EXPECT_EQ(server->egress().Len(), effects);
}

// A REST handler that answers 403, for a caller without a login.
void forbidden(runtime::Ctx& c) { c.JSON(403, json::Object{{"message", "Forbidden"}}); }
void writesNothing(runtime::Ctx&) {}
void emptyRefusal(runtime::Ctx& c) { c.JSON(422, json::Object{{"message", ""}, {"errors", json::Array{}}}); }
void itemRefusal(runtime::Ctx& c) {
  c.JSON(422, json::Object{{"message", "outer"}, {"errors", json::Array{json::Object{{"message", "inner"}}}}});
}
void bareRefusal(runtime::Ctx& c) { c.Write(500, "text/plain", "oops"); }

TEST_F(Mutations, ReopenRefusalTextsByAnswer) {
  const struct {
    twin::OperationHandler handler;
    std::string actor, code, message;
  } cases[] = {
      {forbidden, "nobody", "forbidden", "The viewer does not have the correct permissions to execute `ReopenPullRequest`"},
      {forbidden, "member", "forbidden", "tb-owner does not have the correct permissions to execute `ReopenPullRequest`"},
      {emptyRefusal, "member", "unprocessable", "state cannot be changed. The tb-fix-pagination branch has been merged."},
      {bareRefusal, "member", "unprocessable", "state cannot be changed. The tb-fix-pagination branch has been merged."},
      {itemRefusal, "member", "unprocessable", "inner"},
      {writesNothing, "member", "", ""},
  };
  for (const auto& c : cases) {
    twin::gqlRestRoad road = twin::gqlReopenPullRequestRoad();
    road.handler = c.handler;
    gqlwire::Args args;
    args.Values["input"] = gqlwire::Map{{"pullRequestId", kPr41}};
    const runtime::Ctx ctx = Context(c.actor);
    const gqlwire::Result r = twin::gqlCallREST(ctx, args, road);
    if (c.code.empty()) {
      ASSERT_FALSE(r.Err) << r.Err->Message;
      EXPECT_EQ(twin::gqlMemberText(r.Value.Member("pullRequest"), "id"), kPr41);
      continue;
    }
    ASSERT_TRUE(r.Err) << c.message;
    EXPECT_EQ(r.Err->Code, c.code);
    EXPECT_EQ(r.Err->Message, c.message);
  }
}

// ---- issues, in a small world ------------------------------------------------------

const std::string kApi = "https://api.example.com/repos/";

class IssueMutations : public Mutations {
 protected:
  void SetUp() override {
    PullsWorld::SetUp();
    server->regs().SetClock(runtime::Instant::FromUnix(1769904000));  // 2026-02-01T00:00:00Z
    Put(twin::kRegUser, "owner", R"({"login":"owner","id":5,"name":"Owner Name"})");
    Put(twin::kRegUser, "stranger", R"({"login":"stranger","id":6})");
    Put(twin::kRegUser, "member", R"({"login":"owner","id":5})");
    Put(twin::kRegRepository, "o/r", R"({"full_name":"o/r","name":"r","node_id":"R_1","owner":{"login":"owner"}})");
    Put(twin::kRegRepository, "o/off",
        R"({"full_name":"o/off","name":"off","node_id":"R_OFF","owner":{"login":"owner"},"has_issues":false})");
    Put(twin::kRegIssue, "o/r#1", issue(1, "I_1", "o/r", R"("state":"open","locked":true)"));
    Put(twin::kRegIssue, "o/off#1", issue(1, "I_OFF", "o/off", R"("state":"open")"));
    // Stored under 5, its URLs and number name issue 1.
    Put(twin::kRegIssue, "o/r#5", issue(1, "I_5", "o/r", R"("state":"closed")"));
    Put(twin::kRegIssue, "o/r#7", issue(7, "I_7", "o/r", R"("state":"closed","state_reason":"not planned",
        "author_association":"owner","labels":["bug",{"name":"x","node_id":"L1","color":"f00"}],
        "milestone":{"title":"m","number":1},"assignees":[{"login":"stranger"}])"));
    Put(twin::kRegIssueComment, "1", R"({"id":1,"body":"slash","issue_url":")" + kApi + R"(o/r/issues/7/"})");
    Put(twin::kRegIssueComment, "2", R"({"id":2,"body":"plain","issue_url":")" + kApi + R"(o/r/issues/7"})");
  }
  static std::string issue(int n, const std::string& node, const std::string& repo, const std::string& more) {
    const std::string num = std::to_string(n);
    return R"({"number":)" + num + R"(,"node_id":")" + node + R"(","title":"t","user":{"login":"owner","name":"E"},)" +
           R"("repository_url":")" + kApi + repo + R"(","url":")" + kApi + repo + "/issues/" + num + R"(",)" + more +
           "}";
  }
};

TEST_F(IssueMutations, RefusalsChangeNothing) {
  const std::string nf5 = "Could not resolve to a node with the global id of 'I_5'.";
  const struct {
    std::string actor, field, input, type, message;
  } cases[] = {
      {"", "createIssue", R"(repositoryId: "R_OFF", title: "x")", "UNPROCESSABLE",
       "Issues are disabled for this repo"},
      {"", "createIssue", R"(repositoryId: "R_1")", "UNPROCESSABLE", "Title can't be blank"},
      {"", "createIssue", R"(repositoryId: "R_1", title: 5)", "UNPROCESSABLE", "Title can't be blank"},
      {"nobody", "createIssue", R"(repositoryId: "R_1", title: "x")", "UNPROCESSABLE", "Bad credentials"},
      {"", "createIssue", R"(repositoryId: "I_1", title: "x")", "NOT_FOUND",
       "Could not resolve to a node with the global id of 'I_1'."},
      {"", "closeIssue", R"(issueId: "I_OFF")", "UNPROCESSABLE", "Issues are disabled for this repo"},
      {"", "closeIssue", R"(issueId: "I_1", stateReason: "WONTFIX")", "UNPROCESSABLE",
       "Please specify a valid state reason."},
      {"stranger", "closeIssue", R"(issueId: "I_1")", "FORBIDDEN",
       "stranger does not have the correct permissions to execute `CloseIssue`"},
      {"nobody", "updateIssue", R"(id: "I_1", title: "x")", "FORBIDDEN",
       "nobody does not have the correct permissions to execute `UpdateIssue`"},
      {"", "updateIssue", R"(id: "I_1", state: "MERGED")", "UNPROCESSABLE",
       "Invalid request.\n\nFor 'properties/state', \"merged\" is not a member of [\"open\", \"closed\"]."},
      // The key, URLs and number of I_5 name another issue: nothing is sent.
      {"", "closeIssue", R"(issueId: "I_5")", "NOT_FOUND", nf5},
      {"", "reopenIssue", R"(issueId: "I_5")", "NOT_FOUND", nf5},
      {"", "updateIssue", R"(id: "I_5", title: "x")", "NOT_FOUND", nf5},
      {"stranger", "addComment", R"(subjectId: "I_1", body: "hi")", "FORBIDDEN",
       "Unable to create comment because issue is locked."},
      {"nobody", "addComment", R"(subjectId: "I_7", body: "hi")", "UNPROCESSABLE", "Bad credentials"},
      {"", "addComment", R"(subjectId: "I_7", body: "")", "UNPROCESSABLE", "Validation Failed"},
      {"", "addComment", R"(subjectId: "R_1", body: "x")", "NOT_FOUND",
       "Could not resolve to a node with the global id of 'R_1'."},
  };
  for (const auto& c : cases) {
    const std::string before = World();
    const Answer a = Mutate("mutation { " + c.field + "(input: {" + c.input + "}) { clientMutationId } }", c.actor);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(Enc(Dig(a.json, "data." + c.field)), "null") << c.input;
    EXPECT_EQ(Enc(Dig(a.json, "errors.0.type")), Enc(json::Value(c.type))) << c.input << " " << a.body;
    EXPECT_EQ(Enc(Dig(a.json, "errors.0.message")), Enc(json::Value(c.message))) << c.input;
    EXPECT_EQ(twin_test::FirstDifference(before, World()), "") << c.input;
  }
}

// Each mutation shows the same issue in its own form: closing (a closed
// issue stays closed), editing nothing, commenting, then reopening.
TEST_F(IssueMutations, PayloadFormsOfEachMutation) {
  const std::string fields =
      "state stateReason closed author { login ... on User { name } } authorAssociation "
      "labels { nodes { id name isDefault } } milestone { state } comments { nodes { body } } "
      "reactionGroups { users { totalCount nodes { login } } } repository { hasWikiEnabled nameWithOwner }";
  const struct {
    std::string field, input, at;
  } steps[] = {
      {"closeIssue", R"(issueId: "I_7")", "issue { " + fields + " }"},
      {"updateIssue", R"(id: "I_7")", "issue { " + fields + " }"},
      {"addComment", R"(subjectId: "I_7", body: "new")", "subject { ... on Issue { " + fields + " } }"},
      {"reopenIssue", R"(issueId: "I_7")", "issue { " + fields + " }"},
  };
  const struct {
    std::string path;
    std::vector<std::string> values;  // by step
  } cases[] = {
      {"state", {R"("CLOSED")", R"("CLOSED")", R"("CLOSED")", R"("OPEN")"}},
      {"stateReason", {R"("NOT PLANNED")", R"("NOT PLANNED")", R"("NOT_PLANNED")", R"("REOPENED")"}},
      {"author.name", {R"("Owner Name")", R"("Owner Name")", "null", R"("Owner Name")"}},
      {"authorAssociation", {R"("OWNER")", R"("owner")", R"("owner")", R"("owner")"}},
      {"labels.nodes",
       {R"([{"id":"","isDefault":false,"name":"bug"},{"id":"L1","isDefault":false,"name":"x"}])",
        R"([{"id":"","isDefault":false,"name":"bug"},{"id":"L1","isDefault":false,"name":"x"}])",
        R"([{"id":null,"isDefault":null,"name":"bug"},{"id":"L1","isDefault":null,"name":"x"}])",
        R"([{"id":"","isDefault":false,"name":"bug"},{"id":"L1","isDefault":false,"name":"x"}])"}},
      {"milestone", {R"({"state":"OPEN"})", R"({"state":null})", "null", R"({"state":null})"}},
      {"comments.nodes",
       {R"([{"body":"slash"},{"body":"plain"}])", R"([{"body":"plain"}])", R"([{"body":"plain"},{"body":"new"}])",
        R"([{"body":"plain"},{"body":"new"}])"}},
      {"reactionGroups.0.users",
       {R"({"nodes":[],"totalCount":0})", R"({"nodes":[],"totalCount":0})", R"({"nodes":null,"totalCount":0})",
        R"({"nodes":null,"totalCount":0})"}},
      {"repository",
       {R"({"hasWikiEnabled":false,"nameWithOwner":"o/r"})", R"({"hasWikiEnabled":true,"nameWithOwner":"o/r"})",
        R"({"hasWikiEnabled":null,"nameWithOwner":"o/r"})", R"({"hasWikiEnabled":true,"nameWithOwner":"o/r"})"}},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const auto& step = steps[i];
    const Answer a = Mutate("mutation { " + step.field + "(input: {" + step.input + "}) { " + step.at + " } }");
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_EQ(Enc(Dig(a.json, "errors")), "null") << a.body;
    const std::string base = "data." + step.field + "." + (step.field == "addComment" ? "subject." : "issue.");
    for (const auto& c : cases) EXPECT_EQ(Enc(Dig(a.json, base + c.path)), c.values[i]) << step.field << " " << c.path;
  }
}

// ---- payload forms ---------------------------------------------------------------

std::string commit(const std::string& parents, const std::string& committer, const std::string& extra = "") {
  return R"({"type":"commit","parents":[)" + parents + R"(],"committer":")" + committer + "\"" + extra + "}";
}

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : " ") + id;
  return out;
}

TEST(MutationCommits, ReopenAndCloseWalksDiffer) {
  const struct {
    std::string what, objects, reopen, close;
  } cases[] = {
      {"a merge after both parents", R"({"p1":)" + commit("\"b\"", "x <x> 5 +0000") + R"(,"p2":)" +
                                         commit("\"b\"", "x <x> 9 +0000") + R"(,"h":)" +
                                         commit("\"p1\",\"p2\"", "x <x> 1 +0000") + "}",
       "p1 p2 h", "p1 p2 h"},
      {"equal times by id", R"({"c2":)" + commit("\"b\"", "x <x> 5 +0000") + R"(,"c1":)" +
                                commit("\"b\"", "x <x> 5 +0000") + R"(,"h":)" + commit("\"c1\",\"c2\"", "x <x> 5 +0000") +
                                "}",
       "c1 c2 h", "c1 c2 h"},
      {"the author's time", R"({"a":)" + commit("\"b\"", "", R"(,"author":"x <x> 7 +0000")") + R"(,"c":)" +
                                commit("\"b\"", "x <x> 3 +0000") + R"(,"h":)" + commit("\"a\",\"c\"", "x <x> 9 +0000") +
                                "}",
       "a c h", "c a h"},
      {"the last field", R"({"a":)" + commit("\"b\"", "x 7") + R"(,"c":)" + commit("\"b\"", "x <x> 3 +0000") +
                             R"(,"h":)" + commit("\"a\",\"c\"", "x <x> 9 +0000") + "}",
       "c a h", "a c h"},
      {"a cycle and what descends from it", R"({"x":)" + commit("\"y\"", "x <x> 1 +0000") + R"(,"y":)" +
                                                commit("\"x\"", "x <x> 1 +0000") + R"(,"h":)" +
                                                commit("\"x\"", "x <x> 1 +0000") + "}",
       "h x y", ""},
      {"a type in another case", R"({"h":{"type":"Commit","parents":["b"],"committer":"x <x> 1 +0000"}})", "h", ""},
  };
  for (const auto& c : cases) {
    const json::Object objects = Obj(c.objects);
    EXPECT_EQ(joined(twin::gqlCommitOrder(objects, "h", "b")), c.reopen) << c.what;
    EXPECT_EQ(joined(twin::gqlCommitOrder(objects, "h", "b", twin::kClosingWalk)), c.close) << c.what;
  }
}

TEST_F(PullsWorld, ClosingCommitsRepeatTheHeadWhenTheWalkIsEmpty) {
  Put(twin::kRegRepositoryGit, "o/r", R"({"full_name":"o/r","objects":{"h":{"type":"commit","parents":[]}}})");
  runtime::Ctx ctx;
  ctx.Store = &server->store();
  const struct {
    std::string pull, ids;
  } cases[] = {
      {R"({"head":{"sha":"h"},"base":{"sha":"h"},"commits":3})", "h h h"},
      {R"({"head":{"sha":"h"},"base":{"sha":"h"},"commits":0})", ""},
      {R"({"head":{"sha":"h"},"base":{"sha":"b"},"commits":3})", "h"},
      // A stored count is no allocation size: the head at most 250 times.
      {R"({"head":{"sha":"g"},"commits":1e12})", joined(std::vector<std::string>(250, "g"))},
      {R"({"head":{"sha":""},"commits":2})", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joined(twin::gqlClosingCommitIds(ctx, Obj(c.pull), "o/r")), c.ids) << c.pull;
  }
}

// The closing form against the reopening form, on one record.
TEST_F(PullsWorld, PayloadFormsDifferWhereTheirMutationsDo) {
  runtime::Ctx ctx;
  ctx.Store = &server->store();
  const json::Object pull = Obj(R"({"number":7,"node_id":"P7","state":"open","merged":true,
      "html_url":"https://example.com/x/y/pull/7","mergeable_state":" clean ","user":{"login":"org","type":"Organization"},
      "head":{"ref":"f","sha":"h","user":{"login":"ann"},"repo":{"full_name":"Fork/R"}},
      "base":{"ref":"main","sha":"b","repo":{"full_name":"o/r","description":"","default_branch":"main"}},
      "requested_reviewers":[{"node_id":"U_1","login":"ann"}],"labels":[{"name":"bug","description":""}]})");
  const gqlwire::Any reopen = twin::gqlProjectPullPayload(ctx, pull, twin::kReopenPayload);
  const gqlwire::Any close = twin::gqlProjectPullPayload(ctx, pull, twin::kClosePayload);
  auto at = [](gqlwire::Any v, std::initializer_list<std::string> path) {
    for (const std::string& k : path) {
      if (const gqlwire::Object* tagged = v.IfObject()) v = tagged->Value;
      v = v.IsList() ? v.Item(std::stoul(k)) : v.Member(k);
    }
    return Enc(gqlwire::ToJson(v));
  };
  const struct {
    std::initializer_list<std::string> path;
    std::string reopened, closed;
  } cases[] = {
      {{"closed"}, "true", "false"},
      {{"state"}, "\"MERGED\"", "\"MERGED\""},
      {{"resourcePath"}, "\"/o/r/pull/7\"", "\"/x/y/pull/7\""},
      {{"headRef", "id"}, "\"o/r:refs/heads/f\"", "\"REF_fork/r:f\""},
      {{"baseRef", "target", "oid"}, "\"b\"", "\"b\""},
      {{"reviewRequests", "0", "id"}, "\"U_1\"", "\"RR_U_1\""},
      {{"reviewRequests", "0", "requestedReviewer", "login"}, "\"ann\"", "\"ann\""},
      {{"headRepositoryOwner", "login"}, "\"ann\"", "null"},
      {{"createdAt"}, "\"\"", "null"},
      {{"mergeStateStatus"}, "\" CLEAN \"", "\"CLEAN\""},
      {{"comments"}, "[]", "[]"},
      {{"author", "login"}, "\"org\"", "\"org\""},
      {{"repository", "name"}, "\"r\"", "\"\""},
      {{"repository", "description"}, "null", "\"\""},
      {{"repository", "defaultBranchRef", "id"}, "\"o/r:refs/heads/main\"", "\"REF_o/r:main\""},
      {{"labels", "0", "description"}, "null", "\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(at(reopen, c.path), c.reopened) << *c.path.begin();
    EXPECT_EQ(at(close, c.path), c.closed) << *c.path.begin();
  }
  EXPECT_EQ(reopen.Member("author").IfObject()->Type, "User");
  EXPECT_EQ(close.Member("author").IfObject()->Type, "Organization");
}

TEST(MutationReviews, WhichReviewsBelongToPullRequestOne) {
  using twin::gqlReviewRule;
  const std::string api = R"("https://api.example.com/repos/)";
  const std::string web = R"("https://example.com/)";
  const struct {
    std::string row;
    bool byPullUrl, byAnyUrl;
  } cases[] = {
      {R"({"pull_request_url":)" + api + R"(o/r/pulls/1"})", true, true},
      {R"({"pull_request_url":)" + api + R"(O/R/pulls/1#x"})", true, true},
      {R"({"pull_request_url":)" + api + R"(o/r/pulls/12"})", false, false},
      {R"({"pull_request_url":)" + api + R"(xo/r/pulls/1"})", false, false},
      {R"({"pull_request_url":)" + api + R"(o/r/pulls/1", "state":"pending"})", false, false},
      {R"({"html_url":)" + web + R"(o/r/pull/1#pullrequestreview-5"})", false, true},
      {R"({"html_url":)" + web + R"(o/r/pull/12#pullrequestreview-5"})", false, false},
      {R"({"html_url":)" + web + R"(o/r/pull/1?x=1", "pull_number":2})", false, true},
      {R"({"pull_request_url":"", "pull_number":1})", true, true},
      {R"({"pull_number":"1"})", true, true},
      {R"({})", false, false},
  };
  for (const auto& c : cases) {
    const json::Object row = Obj(c.row);
    EXPECT_EQ(twin::gqlReviewBelongs(row, "o/r", 1, gqlReviewRule::PullUrl), c.byPullUrl) << c.row;
    EXPECT_EQ(twin::gqlReviewBelongs(row, "o/r", 1, gqlReviewRule::AnyUrl), c.byAnyUrl) << c.row;
    EXPECT_FALSE(twin::gqlReviewBelongs(row, "o/r", 0, gqlReviewRule::PullUrl)) << c.row;
    EXPECT_FALSE(twin::gqlReviewBelongs(row, "o/r", 1, gqlReviewRule::None)) << c.row;
  }
}

TEST(MutationReviews, LatestOpinionsInEachOrder) {
  auto review = [](int id, const std::string& login, const std::string& state) {
    return runtime::MakeRecord(Obj(R"({"id":)" + std::to_string(id) + R"(,"user":{"login":")" + login +
                                   R"("},"state":")" + state + "\"}"));
  };
  auto ids = [](const twin::gqlOpinions& o) {
    std::string out;
    for (const auto& r : o.latest) out += std::to_string(runtime::AsInt64(runtime::Field(*r, "id"))) + " ";
    return out + Enc(gqlwire::ToJson(o.decision));
  };
  const struct {
    std::vector<runtime::Record> rows;
    std::string byFirstOpinion, byRow;
  } cases[] = {
      {{review(1, "a", "APPROVED"), review(2, "b", "APPROVED"), review(3, "A", "CHANGES_REQUESTED")},
       "3 2 \"CHANGES_REQUESTED\"", "2 3 \"CHANGES_REQUESTED\""},
      {{review(1, "a", "APPROVED"), review(2, "b", "APPROVED"), review(3, "a", "CHANGES_REQUESTED"),
        review(4, "a", "dismissed")},
       "4 2 \"APPROVED\"", "2 4 \"APPROVED\""},
      {{review(1, "", "APPROVED")}, "null", "null"},
      {{review(1, "a", "APPROVED"), review(2, "a", "COMMENTED")}, "1 \"APPROVED\"", "1 \"APPROVED\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(twin::gqlLatestOpinions(c.rows, true)), c.byFirstOpinion);
    EXPECT_EQ(ids(twin::gqlLatestOpinions(c.rows, false)), c.byRow);
  }
}

}  // namespace
