// The GraphQL mutations' REST road and their payloads: refusals that change
// nothing, the road's refusal texts against answers a REST handler may give,
// the in-process run being no request of its own, and payload objects that
// answer as node(id:) does.
#include "twin/graphql/graphql.hpp"
#include "twin/graphql/mutation_kit.hpp"
#include "twin/pull_state.hpp"
#include "twin/pulls_world.hpp"
#include "twin/registers.hpp"
#include "twin/world_dump.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace pulls_test;

namespace {

// Drives the mutations through two entrances and compares what comes back with tables of expected
// answers. One entrance is a POST of a whole GraphQL document to the server, usually with a text
// dump of the world taken before and after; the other calls a road directly, with its REST handler
// swapped for a small stub, so that one answer or one request body can be studied alone. Fixtures
// build on PullsWorld and differ in the records they seed, so a case's outcome depends on its
// fixture's world. The rollback wrapper and the commit ordering are tested without any server.
const std::string kPr41 = "tb-pr-41-node-id";

// The base fixture of the server tests here. It seeds the canonical world; a derived fixture that
// wants only its own records calls PullsWorld::SetUp directly and so skips Canonical().
class Mutations : public PullsWorld {
 protected:
  void SetUp() override {
    PullsWorld::SetUp();
    Canonical();
  }
  // An empty actor sends no X-Velmor-Actor header at all, rather than a blank one, so the server
  // settles who is calling. The document goes out as given, so plain queries may be sent through
  // here too, as the node(id:) reads below are.
  Answer Mutate(const std::string& doc, const std::string& actor = "") {
    json::Object body;
    body["query"] = doc;
    std::vector<std::pair<std::string, std::string>> headers;
    if (!actor.empty()) headers.emplace_back("X-Velmor-Actor", actor);
    return Send("POST", "/graphql", json::ToString(body), headers);
  }
  // Registers, effects and sequences.
  std::string World() {
    // Meant to be taken before and after a call and compared as text. The generation stands on a
    // line of its own, so a call that leaves every record alone but moves that number still shows
    // as a difference.
    return twin_test::WorldDump(*server) + "sequences " + std::to_string(server->regs().Generation()) + "\n";
  }
  // Builds what a road needs to run without an HTTP request. The context only points at the
  // server's store, registers and egress, so it must not outlive the server. Unlike the context in
  // RootFields below, it is given neither a journal nor a step.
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
  // Both the store and the registers must write to the same journal before it begins: the records
  // live in one and the sequences in the other, and a failed field has to give back both.
  store.SetJournal(&journal);
  regs.SetJournal(&journal);
  runtime::Ctx c;
  c.Store = &store;
  c.Regs = &regs;
  c.journal = &journal;
  c.step = std::make_shared<runtime::StepState>();
  gqlwire::Request req;
  req.Ctx = &c;
  // Makes three kinds of change before it may throw: a drawn sequence number, a stored record and
  // a reading of the clock. The record's key carries the number drawn, so the keys left at the end
  // tell which draws were kept.
  auto write = [](gqlwire::Request& r, bool fail) {
    runtime::Ctx* ctx = twin::gqlCtx(r);
    ctx->Store->Put("state_issue", "k" + std::to_string(ctx->NextSeq("issue:id")), runtime::NewRecord());
    (void)ctx->Now();
    // Thrown last, once all the changes are made; thrown earlier there would be nothing to take
    // back.
    if (fail) throw std::runtime_error("failed");
    return gqlwire::Result(gqlwire::Map{{"ok", true}});
  };
  const gqlwire::Resolver failing = twin::gqlTakenBackOnFailure(
      [&](gqlwire::Request& r, const gqlwire::Any&, const gqlwire::Args&) { return write(r, true); });
  const gqlwire::Resolver working = twin::gqlTakenBackOnFailure(
      [&](gqlwire::Request& r, const gqlwire::Any&, const gqlwire::Args&) { return write(r, false); });
  // The outer journal stays open over all three fields, as one document's fields share one run.
  // The failing field must undo its own part only and leave the first field's record in place.
  journal.Begin();
  working(req, gqlwire::Any(), gqlwire::Args());
  EXPECT_THROW(failing(req, gqlwire::Any(), gqlwire::Args()), std::runtime_error);
  working(req, gqlwire::Any(), gqlwire::Args());
  journal.Commit();
  // The first field draws 1 and stores k1; the failing one draws 2 and stores k2, both undone; the
  // third draws 2 again and stores its own k2. Were the sequence not taken back, the third would
  // store k3 and the counter would stand at 3.
  EXPECT_EQ(store.Keys("state_issue"), (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(regs.Counter("issue:id"), 2);
  // The time held by the step and the one the registers answer must still agree after a field
  // between two others was taken back.
  EXPECT_EQ(runtime::FormatRFC3339Nano(regs.Now()), runtime::FormatRFC3339Nano(*c.step->now));
}

// Each field of a mutation answers its payload from the world after its own
// change: two comments added to #41 in one document each list the pull
// requests and, under every row, that list again, the second with one
// comment more on #41 everywhere it shows, however much of a list is shared
// within one payload.
TEST_F(Mutations, EachPayloadReadsTheWorldAfterItsOwnChange) {
  // Leaves two braces open, those of pullRequests and of nodes, so that a further selection can be
  // nested under each row. The payload opens eight in all, which its last piece closes.
  const std::string list = "pullRequests(first: 4) { nodes { number comments { totalCount } ";
  const std::string payload = "subject { ... on PullRequest { repository { " + list + "repository { " + list +
                              "} } } } } } } }";
  const std::string add = "addComment(input: {subjectId: \"" + kPr41 + "\", body: \"b\"}) { " + payload + " }";
  // The aliases let the same field run twice in one document, in the order written: b starts from
  // a world that already holds a's comment.
  const Answer a = Mutate("mutation { a: " + add + " b: " + add + " }");
  ASSERT_EQ(a.status, 200) << a.body;
  // The comment counts of #41 each field's payload shows, at both levels.
  auto countsOf41 = [&](const std::string& field) {
    // A set folds equal counts together, so a single member means that the outer and the nested
    // lists agree about #41.
    std::set<int64_t> counts;
    const json::Value rows = Dig(a.json, "data." + field + ".subject.repository.pullRequests.nodes");
    for (const json::Value& row : rows.as_array()) {
      if (row.at("number").as_int64() == 41) counts.insert(row.at("comments").at("totalCount").as_int64());
      for (const json::Value& inner : row.at("repository").at("pullRequests").at("nodes").as_array()) {
        if (inner.at("number").as_int64() == 41) counts.insert(inner.at("comments").at("totalCount").as_int64());
      }
    }
    return counts;
  };
  const std::set<int64_t> first = countsOf41("a"), second = countsOf41("b");
  // Fails both when the two levels disagree (two members) and when #41 is not among the rows shown
  // (none), which would make the next check meaningless.
  ASSERT_EQ(first.size(), 1u) << a.body.substr(0, 400);
  // If a shows 3 everywhere, b must show exactly {4}. A list kept over from a's payload would give
  // {3}, or {3, 4} if only one level were read anew.
  EXPECT_EQ(second, std::set<int64_t>{*first.begin() + 1});
}

// Runs one mutation per document from a table and asks four things of each: HTTP status 200, null
// for the field, the error's type and text, and a world equal to the one before. Since nothing may
// change, the cases do not depend on each other's order.
TEST_F(Mutations, RefusalsChangeNothing) {
  // These pieces are cut off before their closing brackets so that a case can add arguments: this
  // one is ended by "})", and the comment piece, which stops inside a comment object, by "}]})".
  const std::string merge41 = "mergePullRequest(input: {pullRequestId: \"" + kPr41 + "\"";
  const std::string open = "createPullRequest(input: {repositoryId: \"tb-repo-node-id\", title: \"t\", headRefName: \"";
  const std::string review41 = "addPullRequestReview(input: {pullRequestId: \"" + kPr41 + "\"";
  const std::string comment = ", event: COMMENT, body: \"b\", comments: [{path: \"pkg/page/cursor.go\", body: \"c\", ";
  // The field is the key the answer is looked up under, and doc is the whole call with its
  // arguments, which a case may leave out or give in the wrong type.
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
  // Generic because the two tables have different unnamed struct types. A failed ASSERT returns
  // from this lambda only, so the remaining cases still run.
  auto check = [&](const auto& c) {
    // Taken anew for each case, so that the switch to the public repository between the two tables
    // is not counted as a change made by a refusal.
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
  // Must come after the first table, since the repository stays public from here on. The same
  // closePullRequest by "nobody" that was NOT_FOUND above is now UNPROCESSABLE with "Bad
  // credentials". The draft mutation differs: it answers FORBIDDEN and names the caller, as it
  // judges permission itself.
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

// Three fields in one document: a refused merge, then a close and a reopen of the same pull
// request. The refusal must not stop the later fields, and each must see what the one before it
// did.
TEST_F(Mutations, OneRequestEventAndFieldsInOrder) {
  auto requests = [&] {
    size_t n = 0;
    // Adds the comparison's result, 1 for a match and 0 otherwise.
    for (const auto& e : server->activity().Events()) n += e.Kind == "request";
    return n;
  };
  // Both counts are read before the document is sent and compared as differences, so events left
  // by the fixture's own set-up do not matter.
  const size_t before = requests();
  const int64_t effects = server->egress().Len();
  const Answer a = Mutate("mutation { a: mergePullRequest(input: {pullRequestId: \"tb-pr-42-node-id\"}) "
                          "{ clientMutationId } b: closePullRequest(input: {pullRequestId: \"" + kPr41 +
                          "\", clientMutationId: \"c1\"}) { clientMutationId pullRequest { state } } "
                          "c: reopenPullRequest(input: {pullRequestId: \"" + kPr41 +
                          "\"}) { pullRequest { state closedAt } } }");
  ASSERT_EQ(a.status, 200) << a.body;
  // The error's path names the alias a, not the mutation, which is how a client tells which field
  // failed. In c, closedAt is null again, so the reopen cleared what b's close had set.
  CheckAll(a.json, {{"data.a", "null"},
                    {"errors.0.path", R"(["a"])"},
                    {"data.b", R"({"clientMutationId":"c1","pullRequest":{"state":"CLOSED"}})"},
                    {"data.c", R"({"pullRequest":{"closedAt":null,"state":"OPEN"}})"}});
  // One POST is one request event, although three REST operations were run inside it.
  EXPECT_EQ(requests(), before + 1);
  // The close and the reopen both succeed, yet neither may add an entry to the egress.
  EXPECT_EQ(server->egress().Len(), effects);
}

// A REST handler that answers 403, for a caller without a login.
void forbidden(runtime::Ctx& c) { c.JSON(403, json::Object{{"message", "Forbidden"}}); }
// Leaves the answer untouched. The roads take that as success, which the tests below use to get
// past the handler.
void writesNothing(runtime::Ctx&) {}
// A refusal in the usual shape but without any text in it, so that the road has to fall back on
// its own wording.
void emptyRefusal(runtime::Ctx& c) { c.JSON(422, json::Object{{"message", ""}, {"errors", json::Array{}}}); }
// Carries two different texts, which shows where a road looks first: reopening and creating a pull
// request show "inner", adding a review shows "outer".
void itemRefusal(runtime::Ctx& c) {
  c.JSON(422, json::Object{{"message", "outer"}, {"errors", json::Array{json::Object{{"message", "inner"}}}}});
}
// A failure whose body is not JSON, so there is no message to find in it.
void bareRefusal(runtime::Ctx& c) { c.Write(500, "text/plain", "oops"); }

// Holds the reopen road fixed and varies only the handler's answer and the caller, so each row
// pins how one kind of answer becomes an error code and a text.
TEST_F(Mutations, ReopenRefusalTextsByAnswer) {
  CanonicalPublic();  // so that a caller without standing reaches the handler
  // The caller "member" appears in the texts by the login tb-owner, while "nobody", who has none,
  // becomes "The viewer". An empty refusal and one that is no JSON end in the same fallback text.
  // An empty code stands for success.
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
    // A copy, so that replacing the handler stays within this case.
    twin::gqlRestRoad road = twin::gqlReopenPullRequestRoad();
    road.handler = c.handler;
    gqlwire::Args args;
    args.Values["input"] = gqlwire::Map{{"pullRequestId", kPr41}};
    // Kept in a variable because the success case reads the pull request out of the result after
    // the call has returned, and the payload still needs its context then.
    const runtime::Ctx ctx = Context(c.actor);
    const gqlwire::Result r = twin::gqlCallREST(ctx, args, road);
    if (c.code.empty()) {
      // The message after << is evaluated only when the check fails, that is when there is an
      // error to read it from.
      ASSERT_FALSE(r.Err) << r.Err->Message;
      // With nothing written by the handler, the payload still shows the pull request that the
      // input named.
      EXPECT_EQ(Enc(Dig(gqlwire::ToJson(r.Value.Member("pullRequest")), "id")), "\"" + kPr41 + "\"");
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
  // With the register's name emptied the road has nothing to check visibility against, and it must
  // answer as if the id named nothing instead of letting the caller through.
  road.reg = {};
  const gqlwire::Result unnamed = twin::gqlCallREST(Context("member"), args, road);
  ASSERT_TRUE(unnamed.Err);
  EXPECT_EQ(unnamed.Err->Message, "Could not resolve to a node with the global id of '" + std::string(kPr41) + "'.");
  // The only thing changed between the two calls. The same road, input and caller now succeed, so
  // the refusal above came from the visibility check and not from the find or the handler.
  road.findJudgesVisibility = true;
  const gqlwire::Result judged = twin::gqlCallREST(Context("member"), args, road);
  EXPECT_FALSE(judged.Err) << judged.Err->Message;
}

// The refusal texts of the two creating mutations, by the answer.
TEST_F(Mutations, CreateRefusalTextsByAnswer) {
  CanonicalPublic();  // so that a caller without standing reaches the handler
  // Only what the road needs to find its repository and word its fallback: the head name h returns
  // in "A pull request already exists for tb-owner:h."
  const gqlwire::Map open{{"repositoryId", "tb-repo-node-id"}, {"headRefName", "h"}};
  const gqlwire::Map review{{"pullRequestId", kPr41}};
  // The rows to compare are those with the same handler. For a 403 to "nobody", creating a pull
  // request names the caller, while adding a review passes on the handler's own "Forbidden". For a
  // refusal without text, the first claims an existing pull request and the second says
  // "Validation Failed".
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
    // Copied from the shared road, which the table holds by const reference, so that the stub
    // handler replaces nothing outside this case.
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
// Keeps the request body as text for the test to compare, or "none" if it could not be decoded. It
// answers 200 with an empty object, so the road goes on to build its payload and the echo can be
// read as well.
void recordsBody(runtime::Ctx& c) {
  auto [decoded, result] = c.BodyResult();
  sentBody = decoded ? json::ToString(json::Value(*decoded)) : "none";
  c.JSON(200, json::Object{});
}

// Checks both ends of a road for odd input: the body handed to the REST operation and the
// clientMutationId handed back to the client. None of these inputs may turn into an error.
TEST_F(Mutations, RestBodiesAndEchoesByInput) {
  const std::string repo = R"("repositoryId":"tb-repo-node-id")";
  const std::string pr = R"("pullRequestId":"tb-pr-41-node-id")";
  // In the second row baseRefName 7 is not text and becomes "", the null body is dropped, draft
  // "yes" goes through unchanged, and headRepositoryId and reviewerIds are not sent. In the last
  // row the comments 1 and "x" are dropped, line "4" becomes 4, 2.7 becomes 2, side false becomes
  // "", and 1e300 becomes the largest 64-bit integer. There startLine is ignored; only the
  // spelling start_line is sent on.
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
    // Built from JSON text and not from a GraphQL document, so a case can put a value of any type
    // under any name.
    args.Values["input"] = gqlwire::Any::FromJson(json::Value(Obj(c.input)));
    // Cleared first, so that a handler which is never reached leaves "" and not the body of the
    // case before, which might happen to match.
    sentBody.clear();
    const gqlwire::Result r = twin::gqlCallREST(Context("member"), args, road);
    ASSERT_FALSE(r.Err) << r.Err->Message;
    // Compared as text, so the order of the keys counts as well as their values; the expected
    // bodies list them alphabetically.
    EXPECT_EQ(sentBody, c.body) << c.input;
    // The two roads treat a number differently: creating a pull request echoes 5 as 5, adding a
    // review echoes it as "". A missing or null id is echoed as null by both.
    EXPECT_EQ(Enc(gqlwire::ToJson(r.Value.Member("clientMutationId"))), c.echo) << c.input;
  }
}

// A review sent through the record's key when its base repository has no
// usable name; an answer the REST operation stored nothing under is shown
// in the form node(id:) gives a review.
std::string sentTarget;
// Records the three path parameters the road filled in. The answer has a lower-case state and
// neither a commit nor an author association, so the test can see what the payload makes of each.
void answersReview(runtime::Ctx& c) {
  sentTarget = c.Path("owner") + " " + c.Path("repo") + " " + c.Path("pull_number");
  c.JSON(200, Obj(R"({"id":9100007,"node_id":"PRR_x","state":"approved","user":{"login":"tb-owner","name":null}})"));
}

TEST_F(Mutations, ReviewTargetAndAnswer) {
  // A copy of the stored record; the store sees the changes only once Put is called below.
  json::Object odd = *server->store().Get(twin::kRegPullRequest, "tb-owner/tb-repo#41");
  odd["node_id"] = "odd";
  // Nothing follows the slash, so this name yields no repository. The owner, the name and the
  // number then have to come from the record's key, "tb-owner/tb-repo#41", which gives "tb-owner
  // tb-repo 41".
  odd["base"] = Obj(R"({"repo":{"full_name":"tb-repo/"}})");
  Put(twin::kRegPullRequest, "tb-owner/tb-repo#41", std::move(odd));
  twin::gqlRestRoad road = twin::gqlAddPullRequestReviewRoad();
  road.handler = answersReview;
  gqlwire::Args args;
  args.Values["input"] = gqlwire::Map{{"pullRequestId", "odd"}};
  const runtime::Ctx ctx = Context("member");  // the payload is made from it when read
  const gqlwire::Result r = twin::gqlCallREST(ctx, args, road);
  ASSERT_FALSE(r.Err) << r.Err->Message;
  EXPECT_EQ(sentTarget, "tb-owner tb-repo 41");
  const json::Value review = gqlwire::ToJson(r.Value.Member("pullRequestReview"));
  // The state is put in upper case, the missing association becomes NONE and the missing commit
  // null. The author counts as the viewer because "member" acts under the login tb-owner.
  CheckAll(review, {{"state", "\"APPROVED\""},
                    {"authorAssociation", "\"NONE\""},
                    {"databaseId", "9100007"},
                    {"commit", "null"},
                    {"author.login", "\"tb-owner\""},
                    {"author.name", "null"},
                    {"author.isViewer", "true"}});
  // The object must carry its type's name as well as its fields, just as a stored review would.
  const gqlwire::Object* shown = r.Value.Member("pullRequestReview").IfObject();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->Type, "PullRequestReview");
}

// ---- issues, in a small world ------------------------------------------------------

const std::string kApi = "https://api.example.com/repos/";

// A world of two repositories, o/r and o/off, the second with issues turned off, and a few issues
// whose records are irregular on purpose. The canonical pull requests are absent, because SetUp
// goes straight to the one of PullsWorld.
class IssueMutations : public Mutations {
 protected:
  void SetUp() override {
    PullsWorld::SetUp();
    server->regs().SetClock(runtime::Instant::FromUnix(1769904000));  // 2026-02-01T00:00:00Z
    Put(twin::kRegUser, "owner", R"({"login":"owner","id":5,"name":"Owner Name"})");
    Put(twin::kRegUser, "stranger", R"({"login":"stranger","id":6})");
    // The key and the login part here: the record under "member" carries the login and id of
    // "owner".
    Put(twin::kRegUser, "member", R"({"login":"owner","id":5})");
    Put(twin::kRegRepository, "o/r", R"({"full_name":"o/r","name":"r","node_id":"R_1","owner":{"login":"owner"}})");
    Put(twin::kRegRepository, "o/off",
        R"({"full_name":"o/off","name":"off","node_id":"R_OFF","owner":{"login":"owner"},"has_issues":false})");
    // Issue 1 is open but locked, which is what refuses a comment by "stranger" in the table
    // below.
    Put(twin::kRegIssue, "o/r#1", issue(1, "I_1", "o/r", R"("state":"open","locked":true)"));
    Put(twin::kRegIssue, "o/off#1", issue(1, "I_OFF", "o/off", R"("state":"open")"));
    // Stored under 5, its URLs and number name issue 1.
    Put(twin::kRegIssue, "o/r#5", issue(1, "I_5", "o/r", R"("state":"closed")"));
    // Stored in forms a REST record may hold but GraphQL does not show as they are: a reason with
    // a space in it, an association in lower case, and a label given as bare text beside a full
    // one.
    Put(twin::kRegIssue, "o/r#7", issue(7, "I_7", "o/r", R"("state":"closed","state_reason":"not planned",
        "author_association":"owner","labels":["bug",{"name":"x","node_id":"L1","color":"f00"}],
        "milestone":{"title":"m","number":1},"assignees":[{"login":"stranger"}])"));
    // Two comments on issue 7 whose URLs differ only in the trailing slash.
    Put(twin::kRegIssueComment, "1", R"({"id":1,"body":"slash","issue_url":")" + kApi + R"(o/r/issues/7/"})");
    Put(twin::kRegIssueComment, "2", R"({"id":2,"body":"plain","issue_url":")" + kApi + R"(o/r/issues/7"})");
  }
  // Writes the record as JSON text, with no escaping. The last argument is placed just before the
  // closing brace, so it must hold at least one member and neither start nor end with a comma. The
  // URLs are made from n and not from the key, which is how I_5 comes to disagree: stored under
  // o/r#5, it says number 1 and .../issues/1.
  static std::string issue(int n, const std::string& node, const std::string& repo, const std::string& more) {
    const std::string num = std::to_string(n);
    return R"({"number":)" + num + R"(,"node_id":")" + node + R"(","title":"t","user":{"login":"owner","name":"E"},)" +
           R"("repository_url":")" + kApi + repo + R"(","url":")" + kApi + repo + "/issues/" + num + R"(",)" + more +
           "}";
  }
};

// The same four checks as for the pull request mutations, on the issue world. Nothing is stored by
// a refusal, so all rows can share one world.
TEST_F(IssueMutations, RefusalsChangeNothing) {
  const std::string nf5 = "Could not resolve to a node with the global id of 'I_5'.";
  // Here the input is only what goes between the braces of input. Being refused takes different
  // forms: "stranger", a known user, is FORBIDDEN to close an issue, while "nobody" creating one
  // gets UNPROCESSABLE with "Bad credentials". A title of the wrong type counts as blank, and an
  // unknown state is quoted in lower case.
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
    // Read for each row, so that a difference is reported against the input that caused it.
    const std::string before = World();
    const Answer a = Mutate("mutation { " + c.field + "(input: {" + c.input + "}) { clientMutationId } }", c.actor);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(Enc(Dig(a.json, "data." + c.field)), "null") << c.input;
    EXPECT_EQ(Enc(Dig(a.json, "errors.0.type")), Enc(json::Value(c.type))) << c.input << " " << a.body;
    EXPECT_EQ(Enc(Dig(a.json, "errors.0.message")), Enc(json::Value(c.message))) << c.input;
    EXPECT_EQ(twin_test::FirstDifference(before, World()), "") << c.input;
  }
}

// ---- payloads as node(id:) shows their objects ---------------------------------------

// A selection of every field a type declares: objects and lists of them
// followed `depth` levels in (deeper: their __typename), each member of an
// interface or union by its own fragment, and a type already on the way in
// left out, so that the selection ends.
std::string Everything(const gqlwire::Schema& schema, const std::string& type, int depth,
                       std::vector<std::string> path = {}) {
  const auto it = schema.Types.find(type);
  // An empty string for a scalar, an enum or a type the schema lacks lets the caller append the
  // result blindly: such a field is then selected by its bare name, without braces.
  if (it == schema.Types.end() || it->second->Kind == "SCALAR" || it->second->Kind == "ENUM") return "";
  const gqlwire::Type& t = *it->second;
  // Asked for at every level, so that a selection is never an empty pair of braces, which GraphQL
  // does not allow, and so that two objects of different types cannot pass for equal.
  std::string out = "{ __typename";
  if (depth > 0) {
    // The path was passed by value, so this marks the type for the branches below it only; a
    // sibling field may still go into the same type.
    path.push_back(type);
    // A fragment is no level of its own, so the depth is passed on unchanged; only stepping into a
    // field lowers it.
    for (const std::string& member : t.Possible) out += " ... on " + member + " " + Everything(schema, member, depth, path);
    for (const std::string& name : t.order) {
      const std::string& returns = t.Fields.at(name)->Returns;
      // Without this a pull request's repository would list pull requests again, and so on until
      // the depth ran out, with the text growing at each level.
      if (std::find(path.begin(), path.end(), returns) != path.end()) continue;
      out += " " + name + Everything(schema, returns, depth - 1, path);
    }
  }
  return out + " }";
}

// Where two answers differ, path by path.
void Differences(const json::Value& a, const json::Value& b, const std::string& at, std::string& out) {
  // Goes down only where both sides have the same shape. Two objects are compared key by key and
  // two lists of equal length item by item; anything else, lists of unequal length included, is
  // compared as a whole by its text.
  const json::Object* ao = a.if_object();
  const json::Object* bo = b.if_object();
  const json::Array* aa = a.if_array();
  const json::Array* ba = b.if_array();
  if (ao && bo) {
    for (const auto& [k, v] : *ao) Differences(v, At(*bo, k), at + "." + std::string(k), out);
    // The loop above goes by the first answer's keys, so those that only the second has are looked
    // for here. They are compared with null, so a key that is null there is not reported.
    for (const auto& [k, v] : *bo) {
      if (!ao->contains(k)) Differences(nullptr, v, at + "." + std::string(k), out);
    }
  } else if (aa && ba && aa->size() == ba->size()) {
    for (size_t i = 0; i < aa->size(); ++i) Differences((*aa)[i], (*ba)[i], at + "." + std::to_string(i), out);
  } else if (Enc(a) != Enc(b)) {
    // Collects instead of stopping at the first, so one run shows every field that parts. The
    // wording expects the payload as the first argument and the answer of node(id:) as the second.
    out += at + ": " + Enc(a) + " where node(id:) answers " + Enc(b) + "\n";
  }
}

// The canonical world, with records that give every way of showing an
// object room to part from another: a user record's name its embedded maps
// lack, a pull request's milestone and team, and an issue with comments
// (one named with a trailing "/"), labels (one given as text), a milestone
// without a state and an assignee.
class PayloadObjects : public Mutations {
 protected:
  // Not named SetUp because the test calls it again before each row. It runs the whole set-up
  // anew, so that a merged or closed pull request left by one row does not reach the next.
  void Fresh() {
    Mutations::SetUp();
    // Changed on a copy and then put back, since what the store hands out is not to be edited in
    // place.
    const runtime::Record owner = runtime::CopyRecord(server->store().Get(twin::kRegUser, "tb-owner"));
    (*owner)["name"] = "Owner Name";
    server->store().Put(twin::kRegUser, "tb-owner", owner);
    const std::string key = "tb-owner/tb-repo#41";
    const runtime::Record pull = runtime::CopyRecord(server->store().Get(twin::kRegPullRequest, key));
    (*pull)["milestone"] = Obj(R"({"node_id":"M_1","number":1,"title":"m","description":"","state":""})");
    (*pull)["requested_teams"] = json::Parse(R"([{"node_id":"T_1","name":"Core","slug":"core"}])").value;
    server->store().Put(twin::kRegPullRequest, key, pull);
    const std::string api = "https://api.example.com/repos/tb-owner/tb-repo";
    // Closed with a reason, so that closing it again, reopening it and editing it each start from
    // a state with something to show. It belongs to the canonical repository, whose other records
    // its payload can reach.
    Put(twin::kRegIssue, "tb-owner/tb-repo#50",
        R"({"number":50,"id":50,"node_id":"I_50","title":"t","body":"b","state":"closed",)"
        R"("state_reason":"not_planned","author_association":"owner","user":{"login":"tb-owner"},)"
        R"("labels":["text",{"node_id":"L_1","name":"bug","description":""}],)"
        R"("milestone":{"node_id":"M_2","number":2,"title":"m"},"assignees":[{"login":"tb-maintainer"}],)"
        R"("repository_url":")" + api + R"(","url":")" + api + R"(/issues/50",)"
        R"("html_url":"https://example.com/tb-owner/tb-repo/issues/50"})");
    // The slash at the end of the URL must not lose this comment: both ways of showing the issue
    // have to count it alike.
    Put(twin::kRegIssueComment, "1", R"({"id":1,"node_id":"C_1","body":"slash","user":{"login":"tb-owner"},)"
                                     R"("issue_url":")" + api + R"(/issues/50/"})");
    Put(twin::kRegIssueComment, "2", R"({"id":2,"node_id":"C_2","body":"plain","user":{"login":"tb-owner"},)"
                                     R"("issue_url":")" + api + R"(/issues/50"})");
  }
};

// Every object a payload offers answers every field its type declares as
// the same object does when node(id:) reaches it right after.
TEST_F(PayloadObjects, AnswerAsNodeDoes) {
  const gqlwire::Schema schema = twin::gqlSchema();
  const std::string pr = "pullRequestId: \"" + kPr41 + "\"";
  // A row may offer several objects: addComment is checked for its subject and for the node of its
  // new edge. The actor is used for both the mutation and the read, as fields may depend on who is
  // looking.
  const struct {
    std::string field, input, actor;
    std::vector<std::pair<std::string, std::string>> objects;  // path in the payload, type
  } rows[] = {
      {"closePullRequest", pr, "", {{"pullRequest", "PullRequest"}}},
      {"reopenPullRequest", pr, "", {{"pullRequest", "PullRequest"}}},
      {"mergePullRequest", pr, "", {{"pullRequest", "PullRequest"}}},
      {"convertPullRequestToDraft", pr, "", {{"pullRequest", "PullRequest"}}},
      {"markPullRequestReadyForReview", pr, "", {{"pullRequest", "PullRequest"}}},
      {"createPullRequest",
       R"(repositoryId: "tb-repo-node-id", headRefName: "tb-fix-pagination", baseRefName: "tb-add-retries", title: "t")",
       "",
       {{"pullRequest", "PullRequest"}}},
      {"addPullRequestReview", pr + ", event: APPROVE, body: \"ok\"", "actor_b",
       {{"pullRequestReview", "PullRequestReview"}}},
      {"addComment", "subjectId: \"" + kPr41 + "\", body: \"g\"", "",
       {{"subject", "PullRequest"}, {"commentEdge.node", "IssueComment"}}},
      {"addComment", R"(subjectId: "I_50", body: "g")", "", {{"subject", "Issue"}, {"commentEdge.node", "IssueComment"}}},
      {"createIssue", R"(repositoryId: "tb-repo-node-id", title: "t", body: "b")", "", {{"issue", "Issue"}}},
      {"closeIssue", R"(issueId: "I_50", stateReason: NOT_PLANNED)", "", {{"issue", "Issue"}}},
      {"reopenIssue", R"(issueId: "I_50")", "", {{"issue", "Issue"}}},
      {"updateIssue", R"(id: "I_50", title: "new")", "", {{"issue", "Issue"}}},
  };
  for (const auto& row : rows) {
    Fresh();
    std::string selection;
    for (const auto& [path, type] : row.objects) {
      // The fragment on the concrete type lets one selection serve a field declared as an
      // interface or union, such as subject, as well as a plain one.
      const std::string fields = "{ ... on " + type + " " + Everything(schema, type, 3) + " }";
      const size_t dot = path.find('.');
      // A path without a dot becomes "pullRequest { ... }"; "commentEdge.node" becomes
      // "commentEdge { node { ... } }". Only one dot is split, so a longer path would need more
      // here.
      selection += dot == std::string::npos ? " " + path + " " + fields
                                            : " " + path.substr(0, dot) + " { " + path.substr(dot + 1) + " " + fields + " }";
    }
    const Answer a = Mutate("mutation { m: " + row.field + "(input: {" + row.input + "}) {" + selection + " } }",
                            row.actor);
    // An error would leave nulls in the payload, which the comparison would then blame on the
    // wrong thing.
    ASSERT_EQ(Enc(Dig(a.json, "errors")), "null") << row.field << " " << a.body.substr(0, 500);
    for (const auto& [path, type] : row.objects) {
      const json::Value shown = Dig(a.json, "data.m." + path);
      // The id is taken from the payload itself, which also works for objects the mutation has
      // just created. Nothing is sent in between, so both answers describe the same world.
      const Answer read = Mutate("{ n: node(id: " + Enc(Dig(shown, "id")) + ") { ... on " + type + " " +
                                     Everything(schema, type, 3) + " } }",
                                 row.actor);
      // Makes sure that the read found an object before the fields are compared.
      ASSERT_TRUE(Dig(read.json, "data.n").is_object()) << row.field << " " << path << " " << read.body.substr(0, 500);
      std::string differences;
      Differences(shown, Dig(read.json, "data.n"), path, differences);
      EXPECT_EQ(differences, "") << row.field << "(" << row.input << ")";
    }
  }
}

// The order of a pull request's commits over a git record's objects.
std::string commit(const std::string& parents, const std::string& committer, const std::string& extra = "") {
  return R"({"type":"commit","parents":[)" + parents + R"(],"committer":")" + committer + "\"" + extra + "}";
}

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : " ") + id;
  return out;
}

// Each case gives the commits by id and asks for those that h reaches and the base b does not,
// parents first. Among commits that are ready the earlier time goes first, then the smaller id.
TEST(MutationCommits, WalkOrder) {
  const struct {
    std::string what, objects, ids;
  } cases[] = {
      {"a merge after both parents", R"({"p1":)" + commit("\"b\"", "x <x> 5 +0000") + R"(,"p2":)" +
                                         commit("\"b\"", "x <x> 9 +0000") + R"(,"h":)" +
                                         commit("\"p1\",\"p2\"", "x <x> 1 +0000") + "}",
       "p1 p2 h"},
      {"equal times by id", R"({"c2":)" + commit("\"b\"", "x <x> 5 +0000") + R"(,"c1":)" +
                                commit("\"b\"", "x <x> 5 +0000") + R"(,"h":)" + commit("\"c1\",\"c2\"", "x <x> 5 +0000") +
                                "}",
       "c1 c2 h"},
      {"no committer line", R"({"a":)" + commit("\"b\"", "", R"(,"author":"x <x> 7 +0000")") + R"(,"c":)" +
                                commit("\"b\"", "x <x> 3 +0000") + R"(,"h":)" + commit("\"a\",\"c\"", "x <x> 9 +0000") +
                                "}",
       "a c h"},
      {"the last field", R"({"a":)" + commit("\"b\"", "x 7") + R"(,"c":)" + commit("\"b\"", "x <x> 3 +0000") +
                             R"(,"h":)" + commit("\"a\",\"c\"", "x <x> 9 +0000") + "}",
       "c a h"},
      {"a cycle and what descends from it", R"({"x":)" + commit("\"y\"", "x <x> 1 +0000") + R"(,"y":)" +
                                                commit("\"x\"", "x <x> 1 +0000") + R"(,"h":)" +
                                                commit("\"x\"", "x <x> 1 +0000") + "}",
       "h x y"},
      {"a type in another case", R"({"h":{"type":"Commit","parents":["b"],"committer":"x <x> 1 +0000"}})", "h"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joined(twin::gqlCommitOrder(Obj(c.objects), "h", "b")), c.ids) << c.what;
  }
}

// ---- the draft mutations ---------------------------------------------------------

// Converting stores a copy under the same key: the old record object keeps
// its values, and the world differs from before only in draft and
// updated_at of that one record; no effect, no sequence.
TEST_F(Mutations, ConvertStoresACopyAndNothingElse) {
  const std::string key = "tb-owner/tb-repo#41";
  // Holding on to the old record object through the mutation is the point: an edit made in place
  // would show in it, and the comparison of its text further down would catch that.
  const runtime::ConstRecord old = server->store().Get(twin::kRegPullRequest, key);
  const std::string oldText = Enc(json::Value(*old));
  const std::string before = World();
  const Answer a = Mutate("mutation { convertPullRequestToDraft(input: {pullRequestId: \"" + kPr41 +
                          "\", clientMutationId: 7}) { clientMutationId pullRequest { isDraft updatedAt "
                          "mergeStateStatus state commits(first: 5) { totalCount } } } }");
  ASSERT_EQ(a.status, 200) << a.body;
  const runtime::ConstRecord now = server->store().Get(twin::kRegPullRequest, key);
  // Compares the record objects, not their contents: the store must hold a different one now.
  ASSERT_NE(now, old);
  EXPECT_EQ(Enc(json::Value(*old)), oldText);
  const std::string updated(runtime::StringField(now, "updated_at"));
  // The payload shows the state after the change. The merge state follows the draft flag, while
  // the pull request itself stays OPEN, and a numeric clientMutationId is echoed as a number.
  CheckAll(a.json, {{"data.convertPullRequestToDraft.clientMutationId", "7"},
                    {"data.convertPullRequestToDraft.pullRequest",
                     R"({"commits":{"totalCount":1},"isDraft":true,"mergeStateStatus":"DRAFT","state":"OPEN",)"
                     R"("updatedAt":")" + updated + "\"}"}});
  EXPECT_EQ(updated, runtime::FormatRFC3339(Clock()));
  json::Object expected = *old;
  expected["draft"] = true;
  expected["updated_at"] = updated;
  // The expected world is made from the old dump by replacing this one record's text. Anything
  // else that moved, the sequences line included, then shows up as a difference.
  std::string after = before;
  const std::string line = std::string(twin::kRegPullRequest) + " " + key + " ";
  const size_t at = after.find(line + oldText);
  // Stops here if the dump does not hold the record in the form "register key json", as the
  // replacement below relies on it.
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
  // Seeds only what the permission rules look at. The logins differ in case from the names in the
  // repository, owner "O" and collaborator "W", so the cases also show that case does not matter.
  void SetUp() override {
    PullsWorld::SetUp();
    for (const char* login : {"o", "w", "r", "a"}) {
      Put(twin::kRegUser, login, std::string(R"({"login":")") + login + "\"}");
    }
    Put(twin::kRegRepository, "o/r", R"({"full_name":"o/r","owner":{"login":"O"},
        "collaborators":["W",{"login":"r","permission":"read"}]})");
    // Its owner is "o", but the stored permissions say no push, and those win: P5 is refused to
    // its own owner.
    Put(twin::kRegRepository, "o/shut", R"({"full_name":"o/shut","owner":{"login":"o"},"permissions":{"push":false}})");
    // Besides the plain open one, there is a closed one, one that is merged although its state
    // says open, one with the state in upper case, and one that is already a draft.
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
      // The key gives everything else: "o/r#1" splits into the repository o/r and the number 1,
      // and the node id becomes P1.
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

// Runs each caller against each state for both draft mutations, which must judge alike and differ
// only in the flag they set and the name they go by.
TEST_F(DraftCallers, WhoMayInWhichState) {
  const std::string notOpen = "UNPROCESSABLE Pull request is not open.";
  const std::string refused = " does not have the correct permissions to execute `%`";
  // An outcome is the error's type, a space and its message, with % standing for the operation's
  // name. Permission is judged before state: r, who may only read, gets FORBIDDEN on the closed
  // P2, where o is told that it is not open. For P6, whose repository is not stored, nobody is let
  // in, not even a, whom the embedded copy names as owner.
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
  // The world is shared by all rows, so W converts a P1 that o has already converted. Repeating a
  // change that is already in place must succeed too.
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
      // Replaces the mark only where there is one; the outcome for a pull request that is not open
      // names no operation.
      if (const size_t at = outcome.find('%'); at != std::string::npos) outcome.replace(at, 1, m.operation);
      EXPECT_EQ(Enc(Dig(a.json, "data." + m.field)), "null") << what;
      // Split at the first space: the type holds none, and the rest is the message.
      EXPECT_EQ(Enc(Dig(a.json, "errors.0.type")) + " " + Enc(Dig(a.json, "errors.0.message")),
                Enc(json::Value(outcome.substr(0, outcome.find(' ')))) + " " +
                    Enc(json::Value(outcome.substr(outcome.find(' ') + 1))))
          << what;
      EXPECT_EQ(twin_test::FirstDifference(before, World()), "") << what;
    }
  }
}

// Marking ready leaves the stored merge state, which may still say draft;
// both payloads show the pull request's comments, reviews and decision.
TEST_F(DraftCallers, PayloadsShowTheStoredMergeState) {
  Put(twin::kRegReview, "1", R"({"id":1,"state":"APPROVED","user":{"login":"w"},
      "pull_request_url":"https://api.example.com/repos/o/r/pulls/7"})");
  Put(twin::kRegIssueComment, "2", R"({"id":2,"body":"hi","issue_url":"https://api.example.com/repos/o/r/issues/7"})");
  // Shared by both mutations. It starts at the arguments and closes the document too, so only the
  // opening and the field's name go before it.
  const std::string fields = "(input: {pullRequestId: \"P7\"}) { pullRequest { isDraft mergeStateStatus "
                             "reviewDecision reviews { totalCount } latestReviews { totalCount } "
                             "comments { totalCount } } } }";
  // Goes first, as P7 starts out as a draft. The flag turns false while mergeStateStatus still
  // answers DRAFT, because that comes from the stored field.
  const Answer ready = Mutate("mutation { markPullRequestReadyForReview" + fields, "o");
  EXPECT_EQ(Enc(Dig(ready.json, "data.markPullRequestReadyForReview.pullRequest")),
            R"({"comments":{"totalCount":1},"isDraft":false,"latestReviews":{"totalCount":1},)"
            R"("mergeStateStatus":"DRAFT","reviewDecision":"APPROVED","reviews":{"totalCount":1}})")
      << ready.body;
  // Works on what the first mutation left and sets the flag back; the counts and the decision stay
  // the same throughout.
  const Answer draft = Mutate("mutation { convertPullRequestToDraft" + fields, "o");
  EXPECT_EQ(Enc(Dig(draft.json, "data.convertPullRequestToDraft.pullRequest")),
            R"({"comments":{"totalCount":1},"isDraft":true,"latestReviews":{"totalCount":1},)"
            R"("mergeStateStatus":"DRAFT","reviewDecision":"APPROVED","reviews":{"totalCount":1}})")
      << draft.body;
}

// A walk reads each commit once, however often it meets it: a chain of 200
// commits, each also naming a parent that is no commit.
TEST(DraftCommits, EachCommitIsReadOnce) {
  std::map<std::string, int> reads;
  twin::gqlCommitMemo commits([&](const std::string& id) -> std::optional<twin::gqlCommitNode> {
    // Counted before anything can return, so looking up an id that is no commit counts as a read
    // as well.
    ++reads[id];
    // Must come before the number is parsed: stoi throws on "one", which is what would be left of
    // this id.
    if (id == "gone") return std::nullopt;
    const int n = std::stoi(id.substr(1));
    twin::gqlCommitNode c;
    // The same time for every commit, so that time cannot put the chain in order and the links
    // between parents have to.
    c.when = 7;
    // Each commit but c0 also names "gone", so that id is met 199 times in the walk.
    if (n > 0) c.parents = {"c" + std::to_string(n - 1), "gone"};
    return c;
  });
  std::vector<std::string> chain;
  // The base c100 and all it descends from are left out, so c101 to c199 are expected, oldest
  // first.
  for (int i = 101; i < 200; ++i) chain.push_back("c" + std::to_string(i));
  EXPECT_EQ(twin::gqlCommitOrder(commits, "c199", "c100", false), chain);
  // The 200 commits c0 to c199 and "gone" make 201: the walk reads on past the base down to the
  // root, although it returns only 99 of them.
  EXPECT_EQ(reads.size(), 201u);
  // Holds for "gone" too, so the memo must remember that an id is no commit, not just the commits
  // it found.
  for (const auto& [id, n] : reads) EXPECT_EQ(n, 1) << id;
}

}  // namespace
