// The GraphQL mutations' REST road and their pull request payloads: refusals
// that change nothing, the road's refusal texts against answers a REST
// handler may give, the in-process run being no request of its own, and the
// commit walks and review selections of the payload forms.
#include "gitwire/pack.hpp"
#include "twin/graphql/graphql.hpp"
#include "twin/graphql/mutation_kit.hpp"
#include "twin/pull_state.hpp"
#include "twin/pulls_world.hpp"
#include "twin/registers.hpp"
#include "twin/repository_git.hpp"
#include "twin/rgit_support.hpp"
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

// A root field that fails takes back what it changed before the engine
// answers the failure as the field's error; one that ends well keeps it.
TEST(RootFields, AFailureTakesBackWhatTheFieldChanged) {
  runtime::Journal journal;
  runtime::Store store;
  runtime::Registers regs;
  store.SetJournal(&journal);
  regs.SetJournal(&journal);
  runtime::Ctx c;
  c.Store = &store;
  c.Regs = &regs;
  c.journal = &journal;
  c.step = std::make_shared<runtime::StepState>();
  gqlwire::Request req;
  req.Ctx = &c;
  auto write = [](gqlwire::Request& r, bool fail) {
    runtime::Ctx* ctx = twin::gqlCtx(r);
    ctx->Store->Put("state_issue", "k" + std::to_string(ctx->NextSeq("issue:id")), runtime::NewRecord());
    (void)ctx->Now();
    if (fail) throw std::runtime_error("failed");
    return gqlwire::Result(gqlwire::Map{{"ok", true}});
  };
  const gqlwire::Resolver failing = twin::gqlTakenBackOnFailure(
      [&](gqlwire::Request& r, const gqlwire::Any&, const gqlwire::Args&) { return write(r, true); });
  const gqlwire::Resolver working = twin::gqlTakenBackOnFailure(
      [&](gqlwire::Request& r, const gqlwire::Any&, const gqlwire::Args&) { return write(r, false); });
  journal.Begin();
  working(req, gqlwire::Any(), gqlwire::Args());
  EXPECT_THROW(failing(req, gqlwire::Any(), gqlwire::Args()), std::runtime_error);
  working(req, gqlwire::Any(), gqlwire::Args());
  journal.Commit();
  EXPECT_EQ(store.Keys("state_issue"), (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(regs.Counter("issue:id"), 2);
  EXPECT_EQ(runtime::FormatRFC3339Nano(regs.Now()), runtime::FormatRFC3339Nano(*c.step->now));
}

TEST_F(Mutations, RefusalsChangeNothing) {
  const std::string merge41 = "mergePullRequest(input: {pullRequestId: \"" + kPr41 + "\"";
  const std::string open = "createPullRequest(input: {repositoryId: \"tb-repo-node-id\", title: \"t\", headRefName: \"";
  const std::string review41 = "addPullRequestReview(input: {pullRequestId: \"" + kPr41 + "\"";
  const std::string comment = ", event: COMMENT, body: \"b\", comments: [{path: \"pkg/page/cursor.go\", body: \"c\", ";
  const struct {
    std::string actor, field, doc, type, message;
  } cases[] = {
      // An id of the private repository names nothing for a caller who may
      // not read it, as an id of nothing does (a public one: below).
      {"nobody", "closePullRequest", "closePullRequest(input: {pullRequestId: \"" + kPr41 + "\"})", "NOT_FOUND",
       "Could not resolve to a node with the global id of '" + kPr41 + "'."},
      {"nobody", "reopenPullRequest", "reopenPullRequest(input: {pullRequestId: \"" + kPr41 + "\"})", "NOT_FOUND",
       "Could not resolve to a node with the global id of '" + kPr41 + "'."},
      {"nobody", "mergePullRequest", merge41 + "})", "NOT_FOUND",
       "Could not resolve to a node with the global id of '" + kPr41 + "'."},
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
      // The draft mutations judge the caller themselves: whoever may not read
      // the private repository finds nothing.
      {"tb-contributor", "convertPullRequestToDraft", "convertPullRequestToDraft(input: {pullRequestId: \"" + kPr41 +
       "\"})", "NOT_FOUND", "Could not resolve to a node with the global id of '" + kPr41 + "'."},
      {"nobody", "markPullRequestReadyForReview",
       "markPullRequestReadyForReview(input: {pullRequestId: \"tb-pr-43-node-id\"})", "NOT_FOUND",
       "Could not resolve to a node with the global id of 'tb-pr-43-node-id'."},
      {"", "convertPullRequestToDraft", "convertPullRequestToDraft(input: {pullRequestId: 41})", "NOT_FOUND",
       "Could not resolve to a node with the global id of ''."},
      {"", "markPullRequestReadyForReview", "markPullRequestReadyForReview", "NOT_FOUND",
       "Could not resolve to a node with the global id of ''."},
      {"nobody", "createPullRequest", open + "tb-fix-pagination\", baseRefName: \"tb-add-retries\"})", "NOT_FOUND",
       "Could not resolve to a node with the global id of 'tb-repo-node-id'."},
      {"", "createPullRequest", open + "tb-fix-pagination\", baseRefName: \"tb-base-branch\"})", "UNPROCESSABLE",
       "A pull request already exists for tb-fix-pagination."},
      {"", "createPullRequest", open + "tb-base-branch\", baseRefName: \"tb-base-branch\"})", "UNPROCESSABLE",
       "No commits between tb-base-branch and tb-base-branch"},
      {"", "createPullRequest", open + "\", baseRefName: \"tb-base-branch\"})", "UNPROCESSABLE", "Validation Failed"},
      {"", "createPullRequest", "createPullRequest(input: {repositoryId: \"tb-pr-41-node-id\"})", "NOT_FOUND",
       "Could not resolve to a node with the global id of 'tb-pr-41-node-id'."},
      {"actor_b", "addPullRequestReview", review41 + ", event: \"approve\"})", "UNPROCESSABLE",
       "Invalid request.\n\n\"approve\" is not a valid event."},
      {"", "addPullRequestReview", "addPullRequestReview(input: {pullRequestId: \"tb-pr-44-node-id\", event: APPROVE})",
       "UNPROCESSABLE", "Unprocessable Entity"},
      {"", "addPullRequestReview", review41 + ", event: COMMENT, body: \" \"})", "UNPROCESSABLE",
       "Unprocessable Entity"},
      {"", "addPullRequestReview", review41 + ", commitOID: \"0badc0de\"})", "UNPROCESSABLE",
       "Invalid request.\n\nInvalid value for commit_id."},
      {"", "addPullRequestReview", review41 + comment + "position: 5, side: \"left\"}]})", "UNPROCESSABLE",
       "Invalid request.\n\nInvalid value for comments."},
      {"", "addPullRequestReview",
       review41 + ", comments: [{path: \"README.md\", body: \"b\", position: 1}]})", "UNPROCESSABLE",
       "Unprocessable Entity"},
      // A position beyond any 64-bit integer reaches the REST operation as
      // the largest one, which no diff holds.
      {"", "addPullRequestReview", review41 + comment + "position: 1e300}]})", "UNPROCESSABLE", "Unprocessable Entity"},
      {"nobody", "addPullRequestReview", review41 + "})", "NOT_FOUND",
       "Could not resolve to a node with the global id of '" + kPr41 + "'."},
      {"tb-contributor", "addPullRequestReview", review41 + "})", "NOT_FOUND",
       "Could not resolve to a node with the global id of 'tb-pr-41-node-id'."},
  };
  auto check = [&](const auto& c) {
    const std::string before = World();
    const Answer a = Mutate("mutation { " + c.doc + " { clientMutationId } }", c.actor);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(Enc(Dig(a.json, "data." + c.field)), "null") << c.doc;
    EXPECT_EQ(Enc(Dig(a.json, "errors.0.type")), Enc(json::Value(c.type))) << c.doc << " " << a.body;
    EXPECT_EQ(Enc(Dig(a.json, "errors.0.message")), Enc(json::Value(c.message))) << c.doc;
    EXPECT_EQ(twin_test::FirstDifference(before, World()), "") << c.doc;
  };
  for (const auto& c : cases) check(c);

  // In a public repository an unknown caller reaches the operation, which
  // refuses it in its own words.
  CanonicalPublic();
  const struct {
    std::string actor, field, doc, type, message;
  } reachable[] = {
      {"nobody", "closePullRequest", "closePullRequest(input: {pullRequestId: \"" + kPr41 + "\"})", "UNPROCESSABLE",
       "Bad credentials"},
      {"nobody", "reopenPullRequest", "reopenPullRequest(input: {pullRequestId: \"" + kPr41 + "\"})",
       "UNPROCESSABLE", "Bad credentials"},
      {"nobody", "markPullRequestReadyForReview",
       "markPullRequestReadyForReview(input: {pullRequestId: \"tb-pr-43-node-id\"})", "FORBIDDEN",
       "nobody does not have the correct permissions to execute `MarkPullRequestReadyForReview`"},
      {"nobody", "createPullRequest", open + "tb-fix-pagination\", baseRefName: \"tb-add-retries\"})",
       "UNPROCESSABLE", "Bad credentials"},
      {"nobody", "addPullRequestReview", review41 + "})", "UNPROCESSABLE", "Bad credentials"},
  };
  for (const auto& c : reachable) check(c);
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
  CanonicalPublic();  // so that a caller without standing reaches the handler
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

// The visibility check is every road's own unless it opts out: a road that
// names no register finds nothing, until it says its find judges that.
TEST_F(Mutations, ARoadChecksVisibilityUnlessItsFindDoes) {
  gqlwire::Args args;
  args.Values["input"] = gqlwire::Map{{"pullRequestId", kPr41}};
  twin::gqlRestRoad road = twin::gqlReopenPullRequestRoad();
  road.handler = writesNothing;
  road.reg = {};
  const gqlwire::Result unnamed = twin::gqlCallREST(Context("member"), args, road);
  ASSERT_TRUE(unnamed.Err);
  EXPECT_EQ(unnamed.Err->Message, "Could not resolve to a node with the global id of '" + std::string(kPr41) + "'.");
  road.findJudgesVisibility = true;
  const gqlwire::Result judged = twin::gqlCallREST(Context("member"), args, road);
  EXPECT_FALSE(judged.Err) << judged.Err->Message;
}

// The refusal texts of the two creating mutations, by the answer.
TEST_F(Mutations, CreateRefusalTextsByAnswer) {
  CanonicalPublic();  // so that a caller without standing reaches the handler
  const gqlwire::Map open{{"repositoryId", "tb-repo-node-id"}, {"headRefName", "h"}};
  const gqlwire::Map review{{"pullRequestId", kPr41}};
  const struct {
    const twin::gqlRestRoad& road;
    gqlwire::Map input;
    twin::OperationHandler handler;
    std::string actor, code, message;
  } cases[] = {
      {twin::gqlCreatePullRequestRoad(), open, forbidden, "member", "forbidden",
       "tb-owner does not have the correct permissions to execute `CreatePullRequest`"},
      {twin::gqlCreatePullRequestRoad(), open, forbidden, "nobody", "forbidden",
       "nobody does not have the correct permissions to execute `CreatePullRequest`"},
      {twin::gqlCreatePullRequestRoad(), open, itemRefusal, "member", "unprocessable", "inner"},
      {twin::gqlCreatePullRequestRoad(), open, emptyRefusal, "member", "unprocessable",
       "A pull request already exists for tb-owner:h."},
      {twin::gqlCreatePullRequestRoad(), open, bareRefusal, "member", "unprocessable",
       "A pull request already exists for tb-owner:h."},
      {twin::gqlAddPullRequestReviewRoad(), review, forbidden, "member", "forbidden",
       "tb-owner does not have the correct permissions to execute `AddPullRequestReview`"},
      {twin::gqlAddPullRequestReviewRoad(), review, forbidden, "nobody", "forbidden", "Forbidden"},
      {twin::gqlAddPullRequestReviewRoad(), review, itemRefusal, "member", "unprocessable", "outer"},
      {twin::gqlAddPullRequestReviewRoad(), review, emptyRefusal, "member", "unprocessable", "Validation Failed"},
  };
  for (const auto& c : cases) {
    twin::gqlRestRoad road = c.road;
    road.handler = c.handler;
    gqlwire::Args args;
    args.Values["input"] = c.input;
    const gqlwire::Result r = twin::gqlCallREST(Context(c.actor), args, road);
    ASSERT_TRUE(r.Err) << c.message;
    EXPECT_EQ(r.Err->Code, c.code) << c.message;
    EXPECT_EQ(r.Err->Message, c.message);
  }
}

// What the REST operation is sent, and the echo, by the input.
std::string sentBody;
void recordsBody(runtime::Ctx& c) {
  auto [decoded, result] = c.BodyResult();
  sentBody = decoded ? json::ToString(json::Value(*decoded)) : "none";
  c.JSON(200, json::Object{});
}

TEST_F(Mutations, RestBodiesAndEchoesByInput) {
  const std::string repo = R"("repositoryId":"tb-repo-node-id")";
  const std::string pr = R"("pullRequestId":"tb-pr-41-node-id")";
  const struct {
    const twin::gqlRestRoad& road;
    std::string input, body, echo;
  } cases[] = {
      {twin::gqlCreatePullRequestRoad(), "{" + repo + "}", R"({"base":"","head":"","title":""})", "null"},
      {twin::gqlCreatePullRequestRoad(),
       "{" + repo + R"(,"headRefName":"h","baseRefName":7,"body":null,"draft":"yes","maintainerCanModify":false,)"
                    R"("headRepositoryId":"R","reviewerIds":["U"],"clientMutationId":5})",
       R"({"base":"","draft":"yes","head":"h","maintainer_can_modify":false,"title":""})", "5"},
      {twin::gqlCreatePullRequestRoad(), "{" + repo + R"(,"body":12})", R"({"base":"","body":12,"head":"","title":""})",
       "null"},
      {twin::gqlAddPullRequestReviewRoad(), "{" + pr + R"(,"clientMutationId":null})", "{}", "null"},
      {twin::gqlAddPullRequestReviewRoad(),
       "{" + pr + R"(,"body":3,"event":"approve","commitOID":"","comments":[],"clientMutationId":5})",
       R"({"body":"","event":"approve"})", "\"\""},
      {twin::gqlAddPullRequestReviewRoad(),
       "{" + pr + R"(,"event":"","comments":[1,"x",{"path":"p","body":"b","startLine":2,"startSide":"LEFT",)"
                  R"("side":false,"line":"4","position":1e300,"start_line":2.7}],"clientMutationId":"c"})",
       R"({"comments":[{"body":"b","line":4,"path":"p","position":9223372036854775807,"side":"","start_line":2}]})",
       "\"c\""},
  };
  for (const auto& c : cases) {
    twin::gqlRestRoad road = c.road;
    road.handler = recordsBody;
    gqlwire::Args args;
    args.Values["input"] = gqlwire::Any::FromJson(json::Value(Obj(c.input)));
    sentBody.clear();
    const gqlwire::Result r = twin::gqlCallREST(Context("member"), args, road);
    ASSERT_FALSE(r.Err) << r.Err->Message;
    EXPECT_EQ(sentBody, c.body) << c.input;
    EXPECT_EQ(Enc(gqlwire::ToJson(r.Value.Member("clientMutationId"))), c.echo) << c.input;
  }
}

// A review sent through the record's key when its base repository has no
// usable name, and answered as the REST operation answered: the state and
// association as given, the author's embedded keys before its stored ones.
std::string sentTarget;
void answersReview(runtime::Ctx& c) {
  sentTarget = c.Path("owner") + " " + c.Path("repo") + " " + c.Path("pull_number");
  c.JSON(200, Obj(R"({"id":9100007,"node_id":"PRR_x","state":"approved","user":{"login":"tb-owner","name":null}})"));
}

TEST_F(Mutations, ReviewTargetAndAnswer) {
  json::Object odd = *server->store().Get(twin::kRegPullRequest, "tb-owner/tb-repo#41");
  odd["node_id"] = "odd";
  odd["base"] = Obj(R"({"repo":{"full_name":"tb-repo/"}})");
  Put(twin::kRegPullRequest, "tb-owner/tb-repo#41", std::move(odd));
  twin::gqlRestRoad road = twin::gqlAddPullRequestReviewRoad();
  road.handler = answersReview;
  gqlwire::Args args;
  args.Values["input"] = gqlwire::Map{{"pullRequestId", "odd"}};
  const gqlwire::Result r = twin::gqlCallREST(Context("member"), args, road);
  ASSERT_FALSE(r.Err) << r.Err->Message;
  EXPECT_EQ(sentTarget, "tb-owner tb-repo 41");
  const json::Value review = gqlwire::ToJson(r.Value.Member("pullRequestReview"));
  CheckAll(review, {{"state", "\"approved\""},
                    {"authorAssociation", "\"\""},
                    {"databaseId", "9100007"},
                    {"commit", "null"},
                    {"author.login", "\"tb-owner\""},
                    {"author.name", "null"},
                    {"author.isViewer", "true"}});
  EXPECT_NE(Enc(Dig(review, "author.avatarUrl")), "\"\"");
  const gqlwire::Object* author = r.Value.Member("pullRequestReview").Member("author").IfObject();
  ASSERT_TRUE(author);
  EXPECT_EQ(author->Type, "User");
  EXPECT_EQ(Enc(gqlwire::ToJson(author->Value)).find("databaseId"), std::string::npos);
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

// The answer form of a new pull request against the read form, on one
// answer: the found repository stands in for a side without one, nothing is
// looked up, the head is repeated as counted (at most 250 times), and a
// default branch's tip comes from the repository's own branch rows alone.
TEST_F(PullsWorld, AnswerFormShowsTheAnswerAlone) {
  Put(twin::kRegBranch, "other/r#main", R"({"sha":"x"})");
  const json::Object found = Obj(R"({"full_name":"o/r","name":"r","default_branch":"main","owner":{"login":"o"}})");
  runtime::Ctx ctx;
  ctx.Store = &server->store();
  auto at = [](const gqlwire::Any& root, const std::string& path) {
    gqlwire::Any v = root;
    for (size_t start = 0; start <= path.size();) {
      const size_t dot = path.find('.', start);
      const std::string k = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      if (const gqlwire::Object* tagged = v.IfObject()) v = tagged->Value;
      v = v.IsList() ? v.Item(std::stoul(k)) : v.Member(k);
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return Enc(gqlwire::ToJson(v));
  };
  const json::Object answer = Obj(R"({"number":7,"state":"Closed","mergeable_state":"weird","commits":3,
      "author_association":"member","html_url":"https://example.com/o/r/pull/7","labels":[{"name":"bug"}],
      "milestone":{"title":"m"},"head":{"ref":"f","sha":"h"},"base":{"ref":"main","sha":""}})");
  const gqlwire::Any created = twin::gqlProjectPullPayload(ctx, answer, twin::kCreatePayload, &found);
  const gqlwire::Any read = twin::gqlProjectPullPayload(ctx, answer, twin::kReopenPayload, &found);
  // The read form is shown where the two differ.
  const struct {
    std::string path, created, read;
  } cases[] = {
      {"state", "\"OPEN\"", "\"CLOSED\""},
      {"closed", "false", "true"},
      {"mergeStateStatus", "\"UNKNOWN\"", "\"WEIRD\""},
      {"authorAssociation", "\"member\"", "\"MEMBER\""},
      {"headRef.id", "\"\"", "\":refs/heads/f\""},
      {"labels.0.name", "null", "\"bug\""},
      {"commits.2.commit.oid", "\"h\"", ""},
      {"commits.0.commit.url", "\"https://example.com/o/r/commit/h\"", ""},
      {"baseRef.target.oid", "\"\"", ""},
      {"headRepository.nameWithOwner", "\"o/r\"", ""},
      {"headRepositoryOwner.login", "\"o\"", ""},
      {"repository.defaultBranchRef.target.oid", "\"\"", ""},
      {"isCrossRepository", "false", ""},
      {"milestone", "null", ""},
      {"resourcePath", "\"/o/r/pull/7\"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(at(created, c.path), c.created) << c.path;
    if (!c.read.empty()) {
      EXPECT_EQ(at(read, c.path), c.read) << c.path;
    }
  }

  // The repository's own row, named in another case, gives the tip.
  Put(twin::kRegBranch, "o/r#Main", R"({"sha":"m"})");
  EXPECT_EQ(at(twin::gqlProjectPullPayload(ctx, answer, twin::kCreatePayload, &found),
               "repository.defaultBranchRef.target.oid"),
            "\"m\"");
  // A count is no allocation size.
  const struct {
    std::string commits;
    size_t items;
  } counts[] = {{"0", 0}, {"-2", 0}, {"1", 1}, {"1e12", 250}, {"\"x\"", 0}};
  for (const auto& c : counts) {
    const json::Object counted = Obj(R"({"commits":)" + c.commits + R"(,"head":{"ref":"f","sha":"h"}})");
    const gqlwire::Any v = twin::gqlProjectPullPayload(ctx, counted, twin::kCreatePayload, &found);
    EXPECT_EQ(v.Member("commits").ListSize(), c.items) << c.commits;
  }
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
    std::vector<runtime::ConstRecord> rows;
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

// ---- the draft mutations ---------------------------------------------------------

// Converting stores a copy under the same key: the old record object keeps
// its values, and the world differs from before only in draft and
// updated_at of that one record; no effect, no sequence.
TEST_F(Mutations, ConvertStoresACopyAndNothingElse) {
  const std::string key = "tb-owner/tb-repo#41";
  const runtime::ConstRecord old = server->store().Get(twin::kRegPullRequest, key);
  const std::string oldText = Enc(json::Value(*old));
  const std::string before = World();
  const Answer a = Mutate("mutation { convertPullRequestToDraft(input: {pullRequestId: \"" + kPr41 +
                          "\", clientMutationId: 7}) { clientMutationId pullRequest { isDraft updatedAt "
                          "mergeStateStatus state commits(first: 5) { totalCount } } } }");
  ASSERT_EQ(a.status, 200) << a.body;
  const runtime::ConstRecord now = server->store().Get(twin::kRegPullRequest, key);
  ASSERT_NE(now, old);
  EXPECT_EQ(Enc(json::Value(*old)), oldText);
  const std::string updated(runtime::StringField(now, "updated_at"));
  CheckAll(a.json, {{"data.convertPullRequestToDraft.clientMutationId", "7"},
                    {"data.convertPullRequestToDraft.pullRequest",
                     R"({"commits":{"totalCount":1},"isDraft":true,"mergeStateStatus":"DRAFT","state":"OPEN",)"
                     R"("updatedAt":")" + updated + "\"}"}});
  EXPECT_EQ(updated, runtime::FormatRFC3339(Clock()));
  json::Object expected = *old;
  expected["draft"] = true;
  expected["updated_at"] = updated;
  std::string after = before;
  const std::string line = std::string(twin::kRegPullRequest) + " " + key + " ";
  const size_t at = after.find(line + oldText);
  ASSERT_NE(at, std::string::npos);
  after.replace(at, line.size() + oldText.size(), line + Enc(json::Value(expected)));
  EXPECT_EQ(twin_test::FirstDifference(after, World()), "");
}

// Who may, and in which state, on a small world: the public repository o/r
// (owner "O", a collaborator "w" by name, "r" with read permission), o/shut
// whose permissions refuse every push, and a pull request whose repository
// is stored nowhere.
class DraftCallers : public Mutations {
 protected:
  void SetUp() override {
    PullsWorld::SetUp();
    for (const char* login : {"o", "w", "r", "a"}) {
      Put(twin::kRegUser, login, std::string(R"({"login":")") + login + "\"}");
    }
    Put(twin::kRegRepository, "o/r", R"({"full_name":"o/r","owner":{"login":"O"},
        "collaborators":["W",{"login":"r","permission":"read"}]})");
    Put(twin::kRegRepository, "o/shut", R"({"full_name":"o/shut","owner":{"login":"o"},"permissions":{"push":false}})");
    const struct {
      const char* key;
      const char* fields;
    } pulls[] = {
        {"o/r#1", R"("state":"open")"},
        {"o/r#2", R"("state":"closed")"},
        {"o/r#3", R"("state":"open","merged":true)"},
        {"o/r#4", R"("state":"OPEN")"},
        {"o/shut#5", R"("state":"open")"},
        {"gone/x#6", R"("state":"open")"},
        {"o/r#7", R"("state":"open","draft":true,"mergeable_state":"draft")"},
    };
    for (const auto& p : pulls) {
      const std::string key = p.key;
      const std::string repo = key.substr(0, key.find('#'));
      const std::string n = key.substr(key.find('#') + 1);
      // The embedded repository names the author as its owner and
      // collaborator: it grants nothing.
      Put(twin::kRegPullRequest, key,
          R"({"number":)" + n + R"(,"node_id":"P)" + n + R"(",)" + p.fields +
              R"(,"user":{"login":"a"},"head":{"sha":"h"},"base":{"sha":"b","repo":{"full_name":")" + repo +
              R"(","owner":{"login":"a"},"collaborators":["a"]}}})");
    }
  }
};

TEST_F(DraftCallers, WhoMayInWhichState) {
  const std::string notOpen = "UNPROCESSABLE Pull request is not open.";
  const std::string refused = " does not have the correct permissions to execute `%`";
  const struct {
    std::string actor, id, outcome;  // "" for success
  } cases[] = {
      {"o", "P1", ""},
      {"W", "P1", ""},
      {"o", "P4", ""},
      {"r", "P1", "FORBIDDEN r" + refused},
      {"a", "P1", "FORBIDDEN a" + refused},
      {"ghost", "P1", "FORBIDDEN ghost" + refused},
      {"r", "P2", "FORBIDDEN r" + refused},
      {"o", "P2", notOpen},
      {"o", "P3", notOpen},
      {"o", "P5", "FORBIDDEN o" + refused},
      {"o", "P6", "FORBIDDEN o" + refused},
      {"a", "P6", "FORBIDDEN a" + refused},
  };
  const struct {
    std::string field, operation;
    bool draft;
  } mutations[] = {{"convertPullRequestToDraft", "ConvertPullRequestToDraft", true},
                   {"markPullRequestReadyForReview", "MarkPullRequestReadyForReview", false}};
  for (const auto& m : mutations) {
    for (const auto& c : cases) {
      const std::string what = m.field + " " + c.actor + " " + c.id;
      const std::string before = World();
      const Answer a = Mutate("mutation { " + m.field + "(input: {pullRequestId: \"" + c.id +
                                  "\"}) { pullRequest { isDraft } } }",
                              c.actor);
      ASSERT_EQ(a.status, 200) << a.body;
      if (c.outcome.empty()) {
        EXPECT_EQ(Enc(Dig(a.json, "data." + m.field + ".pullRequest.isDraft")), m.draft ? "true" : "false") << what;
        EXPECT_EQ(Enc(Dig(a.json, "errors")), "null") << what;
        continue;
      }
      std::string outcome = c.outcome;
      if (const size_t at = outcome.find('%'); at != std::string::npos) outcome.replace(at, 1, m.operation);
      EXPECT_EQ(Enc(Dig(a.json, "data." + m.field)), "null") << what;
      EXPECT_EQ(Enc(Dig(a.json, "errors.0.type")) + " " + Enc(Dig(a.json, "errors.0.message")),
                Enc(json::Value(outcome.substr(0, outcome.find(' ')))) + " " +
                    Enc(json::Value(outcome.substr(outcome.find(' ') + 1))))
          << what;
      EXPECT_EQ(twin_test::FirstDifference(before, World()), "") << what;
    }
  }
}

// Marking ready leaves the stored merge state, which may still say draft;
// neither payload shows comments, reviews or a review decision.
TEST_F(DraftCallers, PayloadsShowTheStoredMergeStateAndNoReviews) {
  Put(twin::kRegReview, "1", R"({"id":1,"state":"APPROVED","user":{"login":"w"},
      "pull_request_url":"https://api.example.com/repos/o/r/pulls/7"})");
  Put(twin::kRegIssueComment, "2", R"({"id":2,"body":"hi","issue_url":"https://api.example.com/repos/o/r/issues/7"})");
  const std::string fields = "(input: {pullRequestId: \"P7\"}) { pullRequest { isDraft mergeStateStatus "
                             "reviewDecision reviews { totalCount } latestReviews { totalCount } "
                             "comments { totalCount } } } }";
  const Answer ready = Mutate("mutation { markPullRequestReadyForReview" + fields, "o");
  EXPECT_EQ(Enc(Dig(ready.json, "data.markPullRequestReadyForReview.pullRequest")),
            R"({"comments":{"totalCount":0},"isDraft":false,"latestReviews":{"totalCount":0},)"
            R"("mergeStateStatus":"DRAFT","reviewDecision":null,"reviews":{"totalCount":0}})")
      << ready.body;
  const Answer draft = Mutate("mutation { convertPullRequestToDraft" + fields, "o");
  EXPECT_EQ(Enc(Dig(draft.json, "data.convertPullRequestToDraft.pullRequest")),
            R"({"comments":{"totalCount":0},"isDraft":true,"latestReviews":{"totalCount":0},)"
            R"("mergeStateStatus":"DRAFT","reviewDecision":null,"reviews":{"totalCount":0}})")
      << draft.body;
}

// The two ways of reading a commit body's header.
TEST(DraftCommits, BodyParsers) {
  auto read = [](const std::string& body, const twin::gqlModelCommitRules& rules) {
    const twin::gqlCommitNode c = twin::gqlParseCommitBody(body, rules);
    std::string out;
    for (const auto& p : c.parents) out += p + " ";
    return out + "@" + std::to_string(c.when);
  };
  const struct {
    std::string body, draft, ready;
  } cases[] = {
      {"tree t\nparent a\nparent  b \nauthor x <x> 1 +0000\ncommitter x <x> 7 +0000\n\nparent z\n", "a b @7",
       "a b @7"},
      {"\nparent a\ncommitter x <x> 7 +0000\n\nm", "a @7", "@0"},
      {"parent a\n parent q\ncommitter x <x> 5 +0000\ncommitter x <x> 9 +0100\n", "a @9", "a @9"},
      {"parent \ncommitter x <x> 7", "@7", "@7"},
      {"committer x <x> soon", "@0", "@0"},
      {"", "@0", "@0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.body, twin::kDraftCommits), c.draft) << c.body;
    EXPECT_EQ(read(c.body, twin::kReadyCommits), c.ready) << c.body;
  }
}

// A walk reads each commit once, however often it meets it: a chain of 200
// commits, each also naming a parent that is no commit.
TEST(DraftCommits, EachCommitIsReadOnce) {
  std::map<std::string, int> reads;
  twin::gqlCommitMemo commits([&](const std::string& id) -> std::optional<twin::gqlCommitNode> {
    ++reads[id];
    if (id == "gone") return std::nullopt;
    const int n = std::stoi(id.substr(1));
    twin::gqlCommitNode c;
    c.when = 7;
    if (n > 0) c.parents = {"c" + std::to_string(n - 1), "gone"};
    return c;
  });
  std::vector<std::string> chain;
  for (int i = 101; i < 200; ++i) chain.push_back("c" + std::to_string(i));
  EXPECT_EQ(twin::gqlCommitOrder(commits, "c199", "c100", false), chain);
  EXPECT_EQ(reads.size(), 201u);
  for (const auto& [id, n] : reads) EXPECT_EQ(n, 1) << id;
}

// The commit lists of both mutations over the objects the git model
// serves: the repository's own, a pack the scenario names, and the test
// merge commit of an open pull request.
TEST(DraftCommits, ListsThroughTheGitModel) {
  rgit_test::World w;
  auto record = [](const std::string& parents, int t) {
    return R"({"type":"commit","tree":"t","parents":[)" + parents + R"(],"author":"x <x> 1 +0000","committer":"x <x> )" +
           std::to_string(t) + " +0000\"}";
  };
  rgit_test::History h;
  const std::string root = h.Commit({{"f", "1\n"}}, {}, 1000);
  const std::string tip = h.Commit({{"f", "2\n"}}, {root}, 2000);
  json::Object objects = h.objects;
  for (const auto& [id, doc] : std::vector<std::pair<std::string, std::string>>{
           {"b", record("", 1)},
           {"c1", record("\"b\"", 5)},
           {"c2", record("\"b\"", 5)},
           {"m", record("\"c2\",\"c1\"", 5)},
           {"e1", record("\"b\"", 9)},
           {"e2", record("\"b\"", 3)},
           {"n", record("\"e1\",\"e2\"", 10)},
           {"x", record("\"y\"", 1)},
           {"y", record("\"x\"", 1)},
           {"k", record("\"gone\",\"b\"", 1)},
           {"tr", R"({"type":"tree","entries":[]})"}}) {
    objects[id] = rgit_test::Obj(doc);
  }
  w.store.Put(twin::kRegRepository, "o/r", rgit_test::Rec(R"({"full_name":"o/r"})"));
  w.store.Put(twin::kRegRepository, "o/bare", rgit_test::Rec(R"({"full_name":"o/bare"})"));
  w.store.Put(twin::kRegRepositoryGit, "o/r",
              runtime::MakeRecord(json::Object{
                  {"full_name", "o/r"}, {"objects", objects}, {"refs", json::Object{{"refs/heads/main", root}}}}));
  // An open, mergeable pull request whose test merge the model builds.
  const runtime::Record open = rgit_test::Rec(R"({"number":9,"state":"open","mergeable":true,
      "head":{"sha":")" + tip + R"("},"base":{"ref":"main","sha":")" + root +
      R"(","repo":{"full_name":"o/r"}}})");
  w.store.Put(twin::kRegPullRequest, "o/r#9", open);
  const std::optional<std::string> merge = twin::ReducerPullMergeRefSha(w.ctx, "o", "r", *open);
  ASSERT_TRUE(merge);

  const std::string many = joined(std::vector<std::string>(250, "zz"));
  const struct {
    std::string repo, head, base, commits, draft, ready;
  } cases[] = {
      {"o/r", "m", "b", "1", "c1 c2 m", "c1 c2 m"},
      {"o/r", "n", "b", "1", "e2 e1 n", "e2 e1 n"},
      {"o/r", "x", "", "1", "x y", "x y"},
      {"o/r", "k", "b", "1", "k", "k"},
      {"o/r", "b", "b", "3", "b b b", ""},
      {"o/r", "c1", "m", "2", "c1 c1", ""},
      {"o/r", "zz", "b", "2", "zz zz", "zz zz"},
      {"o/r", "tr", "b", "0", "tr", "tr"},
      {"o/r", "zz", "b", "1e12", many, many},
      {"o/r", "", "b", "2", "", ""},
      {"o/bare", "m", "b", "2", "m m", "m m"},
      {"o", "m", "b", "-4", "m", "m"},
      {"o/r", *merge, root, "1", tip + " " + *merge, tip + " " + *merge},
  };
  for (const auto& c : cases) {
    const json::Object pull = rgit_test::Obj(R"({"commits":)" + c.commits + R"(,"head":{"sha":")" + c.head +
                                             R"("},"base":{"sha":")" + c.base + R"(","repo":{"full_name":")" +
                                             c.repo + "\"}}}");
    const std::string what = c.repo + " " + c.head + ".." + c.base;
    EXPECT_EQ(joined(twin::gqlModelCommitIds(w.ctx, pull, twin::kDraftCommits)), c.draft) << what;
    EXPECT_EQ(joined(twin::gqlModelCommitIds(w.ctx, pull, twin::kReadyCommits)), c.ready) << what;
  }

  // Commits only the scenario's pack holds.
  rgit_test::TempDir dir;
  const auto& p = dir.path();
  rgit_test::GitOk(p, {"init", "-q", "-b", "main", "."});
  std::string packed[2];
  for (int i = 0; i < 2; ++i) {
    rgit_test::WriteFile(p / "f", std::to_string(i) + "\n");
    rgit_test::GitOk(p, {"add", "-A"});
    rgit_test::GitOk(p, {"commit", "-q", "-m", "c"});
    packed[i] = rgit_test::GitOk(p, {"rev-parse", "HEAD"});
  }
  const std::string list = rgit_test::GitOk(p, {"rev-list", "--objects", "HEAD"});
  const std::string name = rgit_test::GitOk(p, {"pack-objects", "--quiet", "pk"}, list + "\n");
  const std::string packBytes = rgit_test::ReadFile(p / ("pk-" + name + ".pack"));
  const std::string idxBytes = rgit_test::ReadFile(p / ("pk-" + name + ".idx"));
  auto idx = gitwire::MemorySource(idxBytes);
  auto opened = gitwire::OpenPack(gitwire::MemorySource(packBytes), *idx, static_cast<int64_t>(packBytes.size()));
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  struct FixedPack : twin::rgitPackSource {
    twin::rgitPack pack;
    twin::rgitPack ActivePack() override { return pack; }
  };
  auto source = std::make_shared<FixedPack>();
  source->pack = *opened;
  w.ctx.Extension = source;
  const json::Object pull = rgit_test::Obj(R"({"commits":5,"head":{"sha":")" + packed[1] + R"("},"base":{"sha":")" +
                                           packed[0] + R"(","repo":{"full_name":"o/r"}}})");
  EXPECT_EQ(joined(twin::gqlModelCommitIds(w.ctx, pull, twin::kDraftCommits)), packed[1]);
  EXPECT_EQ(joined(twin::gqlModelCommitIds(w.ctx, pull, twin::kReadyCommits)), packed[1]);
}

}  // namespace
