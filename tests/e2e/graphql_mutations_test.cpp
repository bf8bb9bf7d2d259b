// GraphQL mutations that close, reopen, merge and draft pull requests on the
// real binary: the payloads agree with the REST and GraphQL reads, the merge goes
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

// Sends mutations to one running binary over HTTP and checks each answer against a second read of
// the same item. Ask posts a document through Post, Rest calls the matching REST route, and At
// picks values out of either answer as JSON text, so they compare directly and can be spliced into
// the next document. Effects are lines in the binary's output, counted with printed before and
// after a call. The tests change stored data yet expect fixed numbers and ids, so they need a
// fresh world; those replaying a call use Reset. The schema test needs no binary.
class GraphQLMutations : public SharedTwin<GraphQLMutations> {
 public:
  static constexpr const char* kEvents = "--events=public";
  // Needed because the tests expect the boot world: those that open an issue or pull request
  // expect number 45 for the first one, and many need pull request 41 unmerged.
  static constexpr bool kResetEachTest = true;

 protected:
  // The answer to a document with variables, as an actor.
  static testhttp::Response Post(const std::string& doc, const std::string& vars = "{}",
                                 const std::string& actor = "") {
    // The document and its variables travel as one JSON object. vars must be valid JSON text, as
    // the parsed value is used without looking at the parse result; the default is an empty object
    // rather than a missing key.
    json::Object o;
    o["query"] = doc;
    o["variables"] = json::Parse(vars).value;
    std::vector<std::pair<std::string, std::string>> headers;
    // With no actor named the header is left out altogether, and the service then acts as
    // tb-owner, as the author of the comment in CommentsOnIssuesAndPullRequests shows.
    if (!actor.empty()) headers.emplace_back("X-Velmor-Actor", actor);
    return testhttp::Do(port, "POST", "/graphql", json::ToString(o), headers);
  }
  static json::Value Ask(const std::string& doc, const std::string& vars = "{}", const std::string& actor = "") {
    const testhttp::Response r = Post(doc, vars, actor);
    // Refused mutations come through here too, since GraphQL reports them in the body's errors
    // list with status 200. A different status marks the test as failed but lets it go on, so
    // later lines may then compare against "(none)".
    EXPECT_EQ(r.status, 200) << r.body;
    return json::Parse(r.body).value;
  }
  // The path is relative to the canonical repository and starts with a slash. The status is not
  // checked here, because the caller tables below need the refusals as much as the successes.
  static testhttp::Response Rest(const std::string& method, const std::string& path, const std::string& body = "",
                                 const std::string& actor = "") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!actor.empty()) headers.emplace_back("X-Velmor-Actor", actor);
    return testhttp::Do(port, method, "/repos/tb-owner/tb-repo" + path, body, headers);
  }
  // Walks a dotted path, taking each part as a key in an object or an index in an array, and gives
  // the value back as JSON text. For "errors.0.type" it takes the key errors, then element 0, then
  // the key type, and returns "\"NOT_FOUND\"" with the quotes kept. A missing key, an index past
  // the end or a step into a plain value gives "(none)", which stays distinct from a stored null,
  // returned as "null".
  static std::string At(const json::Value& v, const std::string& path) {
    const json::Value* at = &v;
    size_t start = 0;
    while (at && start <= path.size()) {
      const size_t dot = path.find('.', start);
      const std::string k = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      if (const auto* o = at->if_object()) {
        at = o->if_contains(k);
      } else if (const auto* a = at->if_array()) {
        // The part must be a number when the value is an array: std::stoul throws on anything
        // else, which fails the test rather than giving "(none)".
        const size_t i = std::stoul(k);
        at = i < a->size() ? &(*a)[i] : nullptr;
      } else {
        at = nullptr;
      }
      // The last part has no dot after it, so the walk ends here with the value it has reached;
      // otherwise the next part starts just after the dot.
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return at ? json::ToString(*at) : "(none)";
  }
  // The ASSERT needs a function that returns void. When it fails it leaves only this function, so
  // the calling test is marked as failed but carries on.
  static void Reset() { ASSERT_EQ(testhttp::Do(port, "POST", "/_velmor/reset").status, 204); }
  // Checks each path against its wanted JSON text without stopping at the first mismatch, so one
  // run shows all the wrong fields. Wanted strings carry their own quotes, as in "\"OPEN\"", while
  // numbers, true and null do not.
  static void CheckAll(const json::Value& v, const std::vector<std::pair<std::string, std::string>>& table) {
    for (const auto& [path, want] : table) EXPECT_EQ(At(v, path), want) << path << " in " << json::ToString(v);
  }
  // createIssue on the canonical repository, its issue's main fields.
  static json::Value CreateIssue(const std::string& more = ", title: \"Flaky\"") {
    // The extra text is placed straight after the repository id, so it has to begin with a comma.
    // It replaces the default title instead of adding to it: a caller passing a body must pass a
    // title as well.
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
// Asks for nothing about the pull request, so the answer alone does not show that the merge took
// place; the test using it reads the merged flag over REST.
const char* const kMerge =
    "mutation PullRequestMerge($input:MergePullRequestInput!){mergePullRequest(input: $input){clientMutationId}}";
// ... and to mark a pull request ready for review and back to draft
// (`pr ready`, `pr ready --undo`).
const char* const kReady =
    "mutation PullRequestReadyForReview($input:MarkPullRequestReadyForReviewInput!)"
    "{markPullRequestReadyForReview(input: $input){pullRequest{id}}}";
const char* const kToDraft =
    "mutation ConvertPullRequestToDraft($input:ConvertPullRequestToDraftInput!)"
    "{convertPullRequestToDraft(input: $input){pullRequest{id}}}";
// ... and to open a pull request and review one.
const char* const kCreate =
    "mutation PullRequestCreate($input: CreatePullRequestInput!) {\n\tcreatePullRequest(input: $input) {\n"
    "\t\tpullRequest {\n\t\t\tid\n\t\t\turl\n\t\t}\n\t}\n}";
// As with the merge document, only the echo comes back, so the stored review has to be checked by
// a REST read.
const char* const kReview =
    "mutation PullRequestReviewAdd($input:AddPullRequestReviewInput!){addPullRequestReview(input:$input)"
    "{clientMutationId}}";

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
// Takes only the new comment's url, whose last part carries the comment's number.
const char* const kCommentCreate =
    "mutation CommentCreate($input:AddCommentInput!){addComment(input: $input){commentEdge{node{url}}}}";

const std::string kPr41 = "tb-pr-41-node-id";
// Closes its own braces but not the one opened by "mutation {", so callers add " }" after it. The
// default branch's target is included so that a merge can be seen moving the branch within the
// same answer.
const std::string kFields = "{ clientMutationId pullRequest { id state closed merged closedAt updatedAt mergedAt "
                            "mergeCommit { oid } repository { defaultBranchRef { target { oid } } } } }";
const std::string kRead = "{ repository(owner: \"tb-owner\", name: \"tb-repo\") { pullRequest(number: 41) "
                          "{ state closedAt updatedAt } } }";

// Builds the argument list that goes right after a mutation's name. Further fields must begin with
// a comma: input(kPr41, ", mergeMethod: SQUASH") gives (input: {pullRequestId: "tb-pr-41-node-id",
// mergeMethod: SQUASH}). Nothing is escaped, so quotes inside a value have to be written as
// GraphQL wants them.
std::string input(const std::string& id, const std::string& more = "") {
  return "(input: {pullRequestId: \"" + id + "\"" + more + "})";
}

// Closes, closes again and reopens the same pull request, so the steps depend on their order: the
// second close is compared with the time of the first, and the reopen has to clear it.
TEST_F(GraphQLMutations, CloseAndReopenAgreeWithTheReads) {
  const std::string anyEffect = "{*} FX  {*}";
  // The binary's output may already hold effect lines, so the tests compare with a count taken at
  // their start and not with zero.
  const size_t effects = printed(anyEffect, 0);
  const json::Value closed = Ask("mutation { closePullRequest" + input(kPr41, ", clientMutationId: \"c-1\"") +
                                 kFields + " }");
  const std::string p = "data.closePullRequest.";
  EXPECT_EQ(At(closed, p + "clientMutationId"), "\"c-1\"");
  EXPECT_EQ(At(closed, p + "pullRequest.state"), "\"CLOSED\"");
  EXPECT_EQ(At(closed, p + "pullRequest.closed"), "true");
  // Kept as JSON text with its quotes, which lets it be compared with the REST fields and pasted
  // into the expected object further down.
  const std::string closedAt = At(closed, p + "pullRequest.closedAt");
  EXPECT_TRUE(Like(closedAt, "\"2026-02-01T00:00:{d}Z\"")) << closedAt;  // the twin's time
  // One change sets both times, so closedAt and updatedAt have to be equal and not merely close.
  EXPECT_EQ(At(closed, p + "pullRequest.updatedAt"), closedAt);

  const json::Value rest = json::Parse(Rest("GET", "/pulls/41").body).value;
  EXPECT_EQ(At(rest, "state"), "\"closed\"");
  EXPECT_EQ(At(rest, "closed_at"), closedAt);
  EXPECT_EQ(At(rest, "updated_at"), closedAt);
  const json::Value read = Ask(kRead);
  // The query asks for state first, but the expected text has the keys in alphabetical order,
  // because At prints the parsed object and not the raw answer. Expected objects elsewhere in
  // these tests follow the same order.
  EXPECT_EQ(At(read, "data.repository.pullRequest"),
            "{\"closedAt\":" + closedAt + ",\"state\":\"CLOSED\",\"updatedAt\":" + closedAt + "}");

  // Closing again keeps the state and when it was closed.
  const json::Value again = Ask("mutation { closePullRequest" + input(kPr41) + kFields + " }");
  // No clientMutationId was sent this time, so the echo is null; nothing is remembered from the
  // first call.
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
  // A merge goes out as the pull request being closed, so the pattern looks for action=closed. It
  // names number 41, so it would not count effects of other pull requests.
  const std::string effect = "{*} FX  pull_request action=closed number=41 {*}";
  const size_t before = printed(effect, 0);
  const json::Value merged = Ask("mutation { mergePullRequest" + input(kPr41, ", mergeMethod: SQUASH") + kFields + " }");
  const std::string p = "data.mergePullRequest.pullRequest.";
  EXPECT_EQ(At(merged, p + "state"), "\"MERGED\"") << json::ToString(merged);
  EXPECT_EQ(At(merged, p + "merged"), "true");
  // Merging closes the pull request in the same step, so the two times have to be identical.
  EXPECT_EQ(At(merged, p + "mergedAt"), At(merged, p + "closedAt"));
  const std::string oid = At(merged, p + "mergeCommit.oid");
  EXPECT_TRUE(Like(oid, "\"{x}\"")) << oid;
  EXPECT_EQ(At(json::Parse(Rest("GET", "/pulls/41").body).value, "merge_commit_sha"), oid);
  // The selection is resolved after the merge: the default branch already points at the new merge
  // commit in the same answer.
  EXPECT_EQ(At(merged, p + "repository.defaultBranchRef.target.oid"), oid);
  EXPECT_EQ(printed(effect, before + 1), before + 1) << twin->Stdout();

  // These rows need the merge above to have happened, since the first three try to close, reopen
  // and merge 41 again. The other two use pull requests that are still unmerged. The enum value
  // FAST_FORWARD appears in lower case in its message because the refusal speaks of the REST field
  // merge_method.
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
    // The wanted message is turned into JSON text first, so that its line breaks and inner quotes
    // are escaped in the same way as in the text At returns.
    EXPECT_EQ(At(a, "errors.0.message"), json::ToString(json::Value(c.message))) << c.doc;
  }
  // The count is still one above the start, so neither the refused second merge of 41 nor the
  // refused close sent another closed effect.
  EXPECT_EQ(printed(effect, before + 1), before + 1);
}

// A merge may name the head commit it expects. When that differs from the branch's real head the
// merge is refused, and the REST read shows that nothing was stored despite the otherwise valid
// request.
TEST_F(GraphQLMutations, AStaleHeadIsRefused) {
  const json::Value a =
      Ask("mutation { mergePullRequest" + input(kPr41, ", expectedHeadOid: \"0000000\"") + " { clientMutationId } }");
  EXPECT_EQ(At(a, "errors.0.message"), "\"Head branch was modified. Review and try the merge again.\"");
  EXPECT_EQ(At(json::Parse(Rest("GET", "/pulls/41").body).value, "merged"), "false");
}

// An unknown id, no input at all and a number in place of a string are all answered as a node that
// was not found, and not as a malformed request.
TEST_F(GraphQLMutations, ErrorsInTheServicesShape) {
  const struct {
    std::string args, id;
  } cases[] = {{"(input: {pullRequestId: \"x\"})", "x"}, {"", ""}, {"(input: {pullRequestId: 41})", ""}};
  for (const auto& c : cases) {
    const testhttp::Response r = Post("mutation { closePullRequest" + c.args + " { clientMutationId } }");
    EXPECT_EQ(r.status, 200);
    // The raw body is matched here, not a parsed value, so the order of the keys and the closing
    // line break count too. Column 12 is where the field name begins: "mutation { " takes up
    // eleven characters before it. A change to the spacing of the document above would move it.
    EXPECT_TRUE(Like(r.body, R"({"data":{"closePullRequest":null},"errors":[{"type":"NOT_FOUND","path":)"
                             R"(["closePullRequest"],"locations":[{"column":12,"line":1}],"message":)"
                             R"("Could not resolve to a node with the global id of ')" +
                                 c.id + "'.\"}]}\n"))
        << r.body;
  }
}

// This is also the head of pull request 41: its review records this commit, and the draft test
// finds it as the first commit of 41.
const std::string kHead = "a764a92a780c462d2f9da21248a5bee287937d58";  // tb-fix-pagination
// Left open on purpose: the input object and its parenthesis are not closed, so a caller can add
// fields such as ", draft: true" and must then finish with "})".
const std::string kOpen = "(input: {repositoryId: \"tb-repo-node-id\", headRefName: \"tb-fix-pagination\", "
                          "baseRefName: \"tb-add-retries\", title: \"Paginate on retries\"";

TEST_F(GraphQLMutations, CreateAgreesWithTheReads) {
  // The number can be named before the call because the boot world leaves 45 as the next free one.
  const std::string effect = "{*} FX  pull_request action=opened number=45 {*}";
  const size_t before = printed(effect, 0);
  // Unlike kFields this text also closes the brace of "mutation {", so nothing is added after it.
  const std::string fields = " { clientMutationId pullRequest { id number title state isDraft mergeStateStatus "
                             "headRefName headRefOid baseRefName url } } }";
  const json::Value created = Ask("mutation { createPullRequest" + kOpen + ", clientMutationId: \"c-1\"})" + fields);
  const std::string p = "data.createPullRequest.pullRequest.";
  const struct {
    std::string path, want;
  } facts[] = {
      {"data.createPullRequest.clientMutationId", "\"c-1\""},
      {p + "number", "45"},
      {p + "state", "\"OPEN\""},
      {p + "isDraft", "false"},
      {p + "mergeStateStatus", "\"CLEAN\""},
      {p + "headRefOid", "\"" + kHead + "\""},
      {p + "url", "\"https://example.com/tb-owner/tb-repo/pull/45\""},
  };
  for (const auto& f : facts) EXPECT_EQ(At(created, f.path), f.want) << f.path << " " << json::ToString(created);
  EXPECT_EQ(printed(effect, before + 1), before + 1) << twin->Stdout();

  const json::Value rest = json::Parse(Rest("GET", "/pulls/45").body).value;
  EXPECT_EQ(At(rest, "node_id"), At(created, p + "id"));
  EXPECT_EQ(At(rest, "html_url"), At(created, p + "url"));
  EXPECT_EQ(At(rest, "head.sha"), At(created, p + "headRefOid"));
  EXPECT_EQ(At(rest, "base.ref"), At(created, p + "baseRefName"));
  // Selects the same fields as the mutation did, so the two pull request objects can be compared
  // whole; a field added to one list has to be added to the other.
  const json::Value read = Ask("{ repository(owner: \"tb-owner\", name: \"tb-repo\") { pullRequest(number: 45) "
                               "{ id number title state isDraft mergeStateStatus headRefName headRefOid baseRefName "
                               "url } } }");
  EXPECT_EQ(At(read, "data.repository.pullRequest"), At(created, "data.createPullRequest.pullRequest"));

  // The echo does not spot a repeat: the REST operation refuses it.
  const json::Value again = Ask("mutation { createPullRequest" + kOpen + ", clientMutationId: \"c-1\"})" + fields);
  EXPECT_EQ(At(again, "errors.0.message"), "\"A pull request already exists for tb-fix-pagination.\"");
  EXPECT_EQ(At(again, "data.createPullRequest"), "null");
  // The refused repeat leaves the count where the first creation put it.
  EXPECT_EQ(printed(effect, before + 1), before + 1);

  // The same head and base would be refused again while 45 exists. The reset removes it, so the
  // draft can be opened from the same input.
  Reset();
  const json::Value draft = Ask("mutation { createPullRequest" + kOpen + ", draft: true})" + fields);
  EXPECT_EQ(At(draft, p + "isDraft"), "true");
  // A draft reports DRAFT where the same branches gave CLEAN above, so the draft flag wins over
  // the state of the branches.
  EXPECT_EQ(At(draft, p + "mergeStateStatus"), "\"DRAFT\"");
}

// Holds one closing brace more than it opens, the one that ends "mutation {". Callers therefore
// add nothing after it, unlike with kFields.
const std::string kReviewFields = " { clientMutationId pullRequestReview { id databaseId state body submittedAt "
                                  "authorAssociation commit { oid } author { login ... on User { databaseId } } } } }";

// Approves 41 as another actor and follows the review through its effect, the REST list and the
// GraphQL lists, using the id and time of the first answer throughout.
TEST_F(GraphQLMutations, ReviewAgreesWithTheReads) {
  const std::string submitted = "{*} FX  github-notifications/subscribers-of-tb-owner/tb-repo/pulls/41 action=submitted {*}";
  const size_t before = printed(submitted, 0);
  // The actor name in the header is not the login: actor_b acts as tb-reviewer-login with user id
  // 1050, which the author row below checks.
  const json::Value a =
      Ask("mutation { addPullRequestReview" + input(kPr41, ", event: APPROVE") + kReviewFields, "{}", "actor_b");
  const std::string r = "data.addPullRequestReview.pullRequestReview.";
  const struct {
    std::string path, want;
  } facts[] = {
      {"data.addPullRequestReview.clientMutationId", "null"},
      {r + "databaseId", "9100001"},
      {r + "state", "\"APPROVED\""},
      {r + "body", "\"\""},
      {r + "commit.oid", "\"" + kHead + "\""},
      {r + "authorAssociation", "\"COLLABORATOR\""},
      {r + "author", "{\"databaseId\":1050,\"login\":\"tb-reviewer-login\"}"},
  };
  for (const auto& f : facts) EXPECT_EQ(At(a, f.path), f.want) << f.path << " " << json::ToString(a);
  const std::string id = At(a, r + "id");
  EXPECT_TRUE(Like(id, "\"PRR_{*}\"")) << id;
  const std::string at = At(a, r + "submittedAt");
  EXPECT_TRUE(Like(at, "\"2026-02-01T00:00:{d}Z\"")) << at;
  EXPECT_EQ(printed(submitted, before + 1), before + 1) << twin->Stdout();

  // After tb-maintainer's review of the boot world.
  const json::Value rest = json::Parse(Rest("GET", "/pulls/41/reviews").body).value;
  EXPECT_EQ(At(rest, "0.node_id"), "\"tb-review-9041001-node-id\"");
  EXPECT_EQ(At(rest, "1.node_id"), id);
  EXPECT_EQ(At(rest, "1.state"), "\"APPROVED\"");
  EXPECT_EQ(At(rest, "1.submitted_at"), at);
  // Index 2 being absent proves that the call stored exactly one review after the existing one.
  EXPECT_EQ(At(rest, "2"), "(none)");
  // The two lists differ on purpose. reviews holds both entries, oldest first, while latestReviews
  // leaves out the earlier review, which only commented, and keeps the approval. The decision then
  // follows from that approval.
  const json::Value read = Ask("{ repository(owner: \"tb-owner\", name: \"tb-repo\") { pullRequest(number: 41) "
                               "{ reviews(first: 5) { nodes { id state } } latestReviews(first: 5) { nodes { id } } "
                               "reviewDecision } } }");
  EXPECT_EQ(At(read, "data.repository.pullRequest"),
            "{\"latestReviews\":{\"nodes\":[{\"id\":" + id + "}]},\"reviewDecision\":\"APPROVED\","
            "\"reviews\":{\"nodes\":[{\"id\":\"tb-review-9041001-node-id\",\"state\":\"COMMENTED\"},{\"id\":" +
                id + ",\"state\":\"APPROVED\"}]}}");
}

// Leaving out the event makes a review pending: it has no submission time and goes out with
// action=created, where a submitted one goes out with action=submitted.
TEST_F(GraphQLMutations, PendingReviewsAndAnchoredComments) {
  const std::string created = "{*} FX  github-notifications/subscribers-of-tb-owner/tb-repo/pulls/42 action=created {*}";
  const size_t before = printed(created, 0);
  // An actor named in another letter case is still the review's author.
  const std::string pending = "mutation { addPullRequestReview" + input("tb-pr-42-node-id", ", body: \"soon\"") +
                              kReviewFields;
  const json::Value a = Ask(pending, "{}", "TB-Maintainer");
  const std::string r = "data.addPullRequestReview.pullRequestReview.";
  EXPECT_EQ(At(a, r + "state"), "\"PENDING\"") << json::ToString(a);
  EXPECT_EQ(At(a, r + "submittedAt"), "null");
  EXPECT_EQ(At(a, r + "author.login"), "\"tb-maintainer\"");
  EXPECT_EQ(printed(created, before + 1), before + 1) << twin->Stdout();
  // The same author may hold only one pending review on a pull request, so the identical call is
  // refused and its field is null.
  const json::Value again = Ask(pending, "{}", "TB-Maintainer");
  EXPECT_EQ(At(again, "errors.0.message"), "\"Unprocessable Entity\"");
  EXPECT_EQ(At(again, "data.addPullRequestReview"), "null");

  // A comment on a line of 41's diff is stored with its hunk.
  const json::Value c = Ask("mutation { addPullRequestReview" +
                                input(kPr41, ", event: COMMENT, body: \"b\", comments: [{path: \"pkg/page/cursor.go\", "
                                             "body: \"off by one\", position: 5, startLine: 1}]") +
                                kReviewFields);
  EXPECT_EQ(At(c, r + "state"), "\"COMMENTED\"") << json::ToString(c);
  // At returns a number without quotes, so the review's databaseId can go straight into the REST
  // path.
  const json::Value rest =
      json::Parse(Rest("GET", "/pulls/41/reviews/" + At(c, r + "databaseId") + "/comments").body).value;
  EXPECT_EQ(At(rest, "0.body"), "\"off by one\"");
  EXPECT_EQ(At(rest, "0.position"), "5");
  // The startLine sent with the comment is not stored: a comment placed by position has a null
  // start_line, while the position 5 is kept as sent.
  EXPECT_EQ(At(rest, "0.start_line"), "null");
  EXPECT_TRUE(Like(At(rest, "0.diff_hunk"), "\"@@ -45,8 +45,16 @@{*}")) << At(rest, "0.diff_hunk");
}

// Each caller is accepted or refused by GraphQL as by the REST operation, the
// refusal named by the REST status; a caller who may not read the private
// repository finds nothing by its ids, whatever the REST operation says.
TEST_F(GraphQLMutations, CallersAsTheRestOperationDecides) {
  // Each row pairs a mutation with the REST call that does the same thing. args has a default, so
  // the rows that need nothing but the pull request's id leave it out.
  const struct {
    std::string field, method, path, body, args = input(kPr41);
  } ops[] = {
      {"closePullRequest", "PATCH", "/pulls/41", R"({"state":"closed"})"},
      {"reopenPullRequest", "PATCH", "/pulls/41", R"({"state":"open"})"},
      {"mergePullRequest", "PUT", "/pulls/41/merge", "{}"},
      {"createPullRequest", "POST", "/pulls", R"({"head":"tb-fix-pagination","base":"tb-add-retries","title":"t"})",
       kOpen + "})"},
      {"addPullRequestReview", "POST", "/pulls/41/reviews", R"({"event":"COMMENT","body":"b"})",
       input(kPr41, ", event: COMMENT, body: \"b\"")},
  };
  for (const std::string actor : {"member", "tb-maintainer", "tb-contributor", "nobody", "actor_b"}) {
    for (const auto& op : ops) {
      // Both calls must meet the same world. Without the second reset a merge accepted over REST
      // would leave 41 merged, and the GraphQL merge would be refused for that reason and not
      // because of the caller.
      Reset();
      const int status = Rest(op.method, op.path, op.body, actor).status;
      Reset();
      const json::Value a = Ask("mutation { " + op.field + op.args + " { clientMutationId } }", "{}", actor);
      const std::string what = actor + " " + op.field + " REST " + std::to_string(status);
      if (status < 300) {
        EXPECT_EQ(At(a, "errors"), "(none)") << what;
        EXPECT_EQ(At(a, "data." + op.field), R"({"clientMutationId":null})") << what;
        continue;
      }
      // These two callers may not read the private repository, so they get NOT_FOUND for any
      // refusal, whatever its status.
      const bool stranger = actor == "tb-contributor" || actor == "nobody";
      // A 403 becomes FORBIDDEN for a caller who can read the repository but NOT_FOUND for
      // tb-contributor or nobody. A 404 is NOT_FOUND for everyone, and a status such as 422
      // becomes UNPROCESSABLE for readers alone.
      const std::string type = status == 403 && !stranger ? "FORBIDDEN"
                               : status == 404 || stranger ? "NOT_FOUND"
                                                           : "UNPROCESSABLE";
      EXPECT_EQ(At(a, "errors.0.type"), "\"" + type + "\"") << what;
      EXPECT_EQ(At(a, "data." + op.field), "null") << what;
    }
  }
  // The table holds both roads: the owner merges, an unknown caller may not.
  Reset();
  // Guards the loop above, which would also pass if REST accepted every caller or none. The
  // refused caller goes first because a refusal leaves 41 unmerged for the accepted one.
  EXPECT_EQ(Rest("PUT", "/pulls/41/merge", "{}", "nobody").status, 404);
  EXPECT_EQ(Rest("PUT", "/pulls/41/merge", "{}", "member").status, 200);
}

// The documents run in an order that keeps each one valid: 41 is closed and reopened first, as it
// can do neither after the merge.
TEST_F(GraphQLMutations, CommandLineClientDocuments) {
  const std::string vars = "{\"input\":{\"pullRequestId\":\"" + kPr41 + "\"}}";
  EXPECT_EQ(At(Ask(kClose, vars), "data"), "{\"closePullRequest\":{\"pullRequest\":{\"id\":\"" + kPr41 + "\"}}}");
  EXPECT_EQ(At(Ask(kReopen, vars), "data"), "{\"reopenPullRequest\":{\"pullRequest\":{\"id\":\"" + kPr41 + "\"}}}");
  // In JSON variables the enum value is sent as a plain string, while the documents written inline
  // elsewhere use the bare word SQUASH.
  const std::string merge = "{\"input\":{\"pullRequestId\":\"" + kPr41 +
                            "\",\"mergeMethod\":\"SQUASH\",\"commitHeadline\":\"Fix (#41)\",\"commitBody\":\"\"}}";
  EXPECT_EQ(At(Ask(kMerge, merge), "data"), "{\"mergePullRequest\":{\"clientMutationId\":null}}");
  EXPECT_EQ(At(json::Parse(Rest("GET", "/pulls/41").body).value, "merged"), "true");

  const std::string pr43 = "{\"input\":{\"pullRequestId\":\"tb-pr-43-node-id\"}}";
  EXPECT_EQ(At(Ask(kReady, pr43), "data"),
            "{\"markPullRequestReadyForReview\":{\"pullRequest\":{\"id\":\"tb-pr-43-node-id\"}}}");
  EXPECT_EQ(At(json::Parse(Rest("GET", "/pulls/43").body).value, "draft"), "false");
  EXPECT_EQ(At(Ask(kToDraft, pr43), "data"),
            "{\"convertPullRequestToDraft\":{\"pullRequest\":{\"id\":\"tb-pr-43-node-id\"}}}");
  EXPECT_EQ(At(json::Parse(Rest("GET", "/pulls/43").body).value, "draft"), "true");

  // The head branch is the one just merged through 41. It can still be used, because it is
  // proposed here against a different base, tb-add-retries.
  const std::string create = "{\"input\":{\"repositoryId\":\"tb-repo-node-id\",\"title\":\"Paginate\",\"body\":\"\","
                             "\"draft\":false,\"baseRefName\":\"tb-add-retries\",\"headRefName\":\"tb-fix-pagination\","
                             "\"maintainerCanModify\":true}}";
  const json::Value created = Ask(kCreate, create);
  // The new id is not known beforehand, so it is read over REST after the creation and placed in
  // the expected text; number and url are fixed.
  EXPECT_EQ(At(created, "data"), "{\"createPullRequest\":{\"pullRequest\":{\"id\":" +
                                     At(json::Parse(Rest("GET", "/pulls/45").body).value, "node_id") +
                                     ",\"url\":\"https://example.com/tb-owner/tb-repo/pull/45\"}}}");
  const std::string review = "{\"input\":{\"pullRequestId\":\"tb-pr-42-node-id\",\"event\":\"APPROVE\",\"body\":\"\"}}";
  EXPECT_EQ(At(Ask(kReview, review, "tb-maintainer"), "data"), "{\"addPullRequestReview\":{\"clientMutationId\":null}}");
  EXPECT_EQ(At(json::Parse(Rest("GET", "/pulls/42/reviews").body).value, "0.state"), "\"APPROVED\"");
}

// The draft flag moves through GraphQL alone: the stored pull request
// changes in draft and updated_at only, the reads agree, nothing goes out.
TEST_F(GraphQLMutations, DraftAndReadyAgreeWithTheReads) {
  const std::string anyEffect = "{*} FX  {*}";
  const size_t effects = printed(anyEffect, 0);
  const std::string fields = " { clientMutationId pullRequest { isDraft state mergeStateStatus updatedAt "
                             "commits(first: 5) { nodes { commit { oid abbreviatedOid id url } } } } } }";
  // Snapshot of the whole REST object. Later comparisons replace only two of its keys, so a change
  // to any other field shows up as a difference.
  const json::Value before = json::Parse(Rest("GET", "/pulls/41").body).value;

  const json::Value converted =
      Ask("mutation { convertPullRequestToDraft" + input(kPr41, ", clientMutationId: 5") + fields);
  const std::string p = "data.convertPullRequestToDraft.";
  // This mutation echoes a number as it was sent, without turning it into a string. Marking as
  // ready treats the same value differently further down.
  EXPECT_EQ(At(converted, p + "clientMutationId"), "5");
  EXPECT_EQ(At(converted, p + "pullRequest.isDraft"), "true") << json::ToString(converted);
  EXPECT_EQ(At(converted, p + "pullRequest.state"), "\"OPEN\"");
  EXPECT_EQ(At(converted, p + "pullRequest.mergeStateStatus"), "\"DRAFT\"");
  const std::string updatedAt = At(converted, p + "pullRequest.updatedAt");
  EXPECT_TRUE(Like(updatedAt, "\"2026-02-01T00:00:{d}Z\"")) << updatedAt;  // the twin's time
  const std::string sha = "a764a92a780c462d2f9da21248a5bee287937d58";
  // One hash shows up in three forms: prefixed with C_ as the node id, whole as the oid, and cut
  // to its first seven characters, a764a92, as the abbreviated oid.
  EXPECT_EQ(At(converted, p + "pullRequest.commits.nodes.0.commit.id"), "\"C_" + sha + "\"");
  EXPECT_EQ(At(converted, p + "pullRequest.commits.nodes.0.commit.oid"), "\"" + sha + "\"");
  EXPECT_EQ(At(converted, p + "pullRequest.commits.nodes.0.commit.abbreviatedOid"), "\"a764a92\"");
  const std::string url = At(converted, p + "pullRequest.commits.nodes.0.commit.url");
  EXPECT_TRUE(Like(url, "\"https://{*}/tb-owner/tb-repo/commit/" + sha + "\"")) << url;

  // REST shows the new draft flag and time, every other key as before.
  auto restWith = [](json::Value v, const std::string& draft, const std::string& at) {
    v.as_object()["draft"] = json::Parse(draft).value;
    v.as_object()["updated_at"] = json::Parse(at).value;
    return json::ToString(v);
  };
  const json::Value after = json::Parse(Rest("GET", "/pulls/41").body).value;
  EXPECT_EQ(json::ToString(after), restWith(before, "true", updatedAt));
  EXPECT_EQ(At(Ask("{ repository(owner: \"tb-owner\", name: \"tb-repo\") { pullRequest(number: 41) "
                   "{ isDraft mergeStateStatus updatedAt } } }"),
               "data.repository.pullRequest"),
            "{\"isDraft\":true,\"mergeStateStatus\":\"DRAFT\",\"updatedAt\":" + updatedAt + "}");
  // A draft cannot be merged, even though its branches are mergeable: 41 reports CLEAN again once
  // it is ready.
  const json::Value merge = Ask("mutation { mergePullRequest" + input(kPr41) + " { clientMutationId } }");
  EXPECT_EQ(At(merge, "errors.0.message"), "\"Pull Request is not mergeable\"");

  // Again: only updated_at may move.
  const json::Value again = Ask("mutation { convertPullRequestToDraft" + input(kPr41) + fields);
  EXPECT_EQ(At(again, p + "clientMutationId"), "null");
  const std::string againAt = At(again, p + "pullRequest.updatedAt");
  EXPECT_EQ(json::ToString(json::Parse(Rest("GET", "/pulls/41").body).value), restWith(before, "true", againAt));

  // Ready again ends where it began; a stored "unknown" merge state shows.
  const std::string r = "data.markPullRequestReadyForReview.";
  // Repeats the number 5 as clientMutationId, but here the echo is null. The call for 43 shows
  // that this mutation does echo a string.
  const json::Value ready = Ask("mutation { markPullRequestReadyForReview" + input(kPr41, ", clientMutationId: 5") +
                                fields);
  EXPECT_EQ(At(ready, r + "clientMutationId"), "null");
  EXPECT_EQ(At(ready, r + "pullRequest.isDraft"), "false");
  EXPECT_EQ(At(ready, r + "pullRequest.mergeStateStatus"), "\"CLEAN\"");
  // Going to draft and back leaves the pull request as it started apart from its update time, so
  // no trace of the draft period remains in other fields.
  EXPECT_EQ(json::ToString(json::Parse(Rest("GET", "/pulls/41").body).value),
            restWith(before, "false", At(ready, r + "pullRequest.updatedAt")));
  const json::Value ready43 =
      Ask("mutation { markPullRequestReadyForReview" + input("tb-pr-43-node-id", ", clientMutationId: \"m\"") +
          fields);
  EXPECT_EQ(At(ready43, r + "clientMutationId"), "\"m\"");
  EXPECT_EQ(At(ready43, r + "pullRequest.isDraft"), "false");
  EXPECT_EQ(At(ready43, r + "pullRequest.mergeStateStatus"), "\"UNKNOWN\"");
  EXPECT_EQ(printed(anyEffect, effects), effects) << twin->Stdout();
}

// Refusals of the draft mutations store and send nothing.
TEST_F(GraphQLMutations, DraftRefusals) {
  const std::string anyEffect = "{*} FX  {*}";
  // Closes 42 so that the last two rows meet a pull request that is not open. It has to succeed,
  // as those rows would otherwise test nothing, and it comes before the effect count so that the
  // count covers only the refusals.
  ASSERT_EQ(Rest("PATCH", "/pulls/42", R"({"state":"closed"})").status, 200);
  const size_t effects = printed(anyEffect, 0);
  const struct {
    std::string actor, field, id, type, message;
  } cases[] = {
      {"tb-contributor", "convertPullRequestToDraft", kPr41, "NOT_FOUND",
       "Could not resolve to a node with the global id of '" + kPr41 + "'."},
      // An unknown caller may not read the private repository either.
      {"nobody", "convertPullRequestToDraft", kPr41, "NOT_FOUND",
       "Could not resolve to a node with the global id of '" + kPr41 + "'."},
      {"nobody", "markPullRequestReadyForReview", "tb-pr-43-node-id", "NOT_FOUND",
       "Could not resolve to a node with the global id of 'tb-pr-43-node-id'."},
      {"", "convertPullRequestToDraft", "tb-pr-42-node-id", "UNPROCESSABLE", "Pull request is not open."},
      {"", "markPullRequestReadyForReview", "tb-pr-42-node-id", "UNPROCESSABLE", "Pull request is not open."},
  };
  for (const auto& c : cases) {
    // Cuts the number out of the node id: in "tb-pr-42-node-id" the two characters from index 6
    // are 42. This holds only for ids of that form with a two-digit number.
    const std::string number = c.id.substr(6, 2);
    const std::string before = Rest("GET", "/pulls/" + number).body;
    const json::Value a = Ask("mutation { " + c.field + input(c.id) + " { clientMutationId } }", "{}", c.actor);
    const std::string what = c.actor + " " + c.field + " " + c.id;
    EXPECT_EQ(At(a, "data." + c.field), "null") << what;
    EXPECT_EQ(At(a, "errors.0.type"), "\"" + c.type + "\"") << what;
    EXPECT_EQ(At(a, "errors.0.message"), json::ToString(json::Value(c.message))) << what;
    // The whole body is compared as text, so even a moved updated_at would count as a change.
    EXPECT_EQ(Rest("GET", "/pulls/" + number).body, before) << what;
  }
  EXPECT_EQ(printed(anyEffect, effects), effects) << twin->Stdout();
}

// ---- issues and comments -------------------------------------------------------------

const std::string kRepoId = "tb-repo-node-id";
// Like kFields it leaves the brace of "mutation {" to the caller.
const std::string kIssueFields = "{ clientMutationId issue { id number state stateReason closed closedAt updatedAt "
                                 "title body repository { nameWithOwner } } }";

// Issues and pull requests share one run of numbers, so the first new issue is 45, just as the
// first new pull request is in CreateAgreesWithTheReads.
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
  // The quotes stay on the id, so it fits both the table of REST values and the expected object
  // below without further work.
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

  // An unknown caller may not read the private repository: its id names nothing.
  const struct {
    std::string more, actor, type, message;
  } refused[] = {{"", "", "UNPROCESSABLE", "Title can't be blank"},
                 {", title: \"x\"", "nobody", "NOT_FOUND",
                  "Could not resolve to a node with the global id of '" + kRepoId + "'."}};
  // The first row sends no title and is refused for what it asks; the second sends a valid title
  // and is refused for who asks.
  for (const auto& c : refused) {
    const json::Value a = Ask("mutation { createIssue(input: {repositoryId: \"" + kRepoId + "\"" + c.more +
                                  "}) { clientMutationId } }",
                              "{}", c.actor);
    CheckAll(a, {{"data.createIssue", "null"},
                 {"errors.0.type", "\"" + c.type + "\""},
                 {"errors.0.message", json::ToString(json::Value(c.message))}});
  }
}

TEST_F(GraphQLMutations, CloseReopenAndEditAnIssue) {
  const std::string id = At(CreateIssue(), "data.createIssue.issue.id");
  // The id comes from At with its quotes, so none are added around it. updateIssue calls its
  // argument id where the other two use issueId.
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
  // The reason is accepted in lower case and with blanks around it, and comes back as NOT_PLANNED.
  // The issue had to be reopened first, or the earlier reason would have been kept.
  CheckAll(run("closeIssue", ", stateReason: \" not_planned \""), {{c + "stateReason", "\"NOT_PLANNED\""}});
  // Opens the issue again so that the refused close can be judged: the REST read below finds it
  // still open, which proves that the bad reason changed nothing.
  run("reopenIssue", "");
  const json::Value wontfix = run("closeIssue", ", stateReason: \"WONTFIX\"");
  CheckAll(wontfix, {{"data.closeIssue", "null"},
                     {"errors.0.type", "\"UNPROCESSABLE\""},
                     {"errors.0.message", "\"Please specify a valid state reason.\""}});
  EXPECT_EQ(At(json::Parse(Rest("GET", "/issues/45").body).value, "state"), "\"open\"");

  const std::string u = "data.updateIssue.issue.";
  // The state may be written as a bare enum word or as a string in lower case; the next calls send
  // the string form. Fields that are not sent stay as they are, so the title is still T2 after a
  // change of state alone.
  CheckAll(run("updateIssue", ", title: \"T2\", body: \"B2\", state: CLOSED"),
           {{u + "title", "\"T2\""}, {u + "body", "\"B2\""}, {u + "state", "\"CLOSED\""}});
  CheckAll(run("updateIssue", ", state: \"open\""), {{u + "state", "\"OPEN\""}, {u + "title", "\"T2\""}});
  CheckAll(run("updateIssue", ", state: \"closed\""), {{u + "state", "\"CLOSED\""}});
  // MERGED is no state for an issue. It is lowered to "merged" before it is checked, which is the
  // form the message shows.
  CheckAll(run("updateIssue", ", state: MERGED"),
           {{"data.updateIssue", "null"},
            {"errors.0.message",
             json::ToString(json::Value(
                 "Invalid request.\n\nFor 'properties/state', \"merged\" is not a member of [\"open\", \"closed\"]."))}});
  // Title, body and state are those of the last accepted update, so the refused one stored
  // nothing.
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

// Comments on an issue and on a pull request go through the same mutation, and the subject's type
// shows which one the id led to.
TEST_F(GraphQLMutations, CommentsOnIssuesAndPullRequests) {
  const std::string id = At(CreateIssue(), "data.createIssue.issue.id");
  const std::string fields = "{ commentEdge { cursor node { databaseId body author { login } } } subject { __typename "
                             "... on Issue { number comments(last: 1) { totalCount nodes { databaseId } } } "
                             "... on PullRequest { number comments(last: 1) { nodes { databaseId } } } } }";
  const json::Value on45 = Ask("mutation { addComment(input: {subjectId: " + id + ", body: \"hi\"}) " + fields + " }");
  const std::string p = "data.addComment.";
  // The cursor is the same text here, on an issue without earlier comments, as on 41 below, which
  // already has three. It therefore does not tell the comment's place in the list. Comment ids, by
  // contrast, run on across both: 6100001, then 6100002.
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
  // After the boot world's three comments.
  EXPECT_EQ(At(json::Parse(Rest("GET", "/issues/41/comments").body).value, "3.body"), "\"lgtm\"");

  // The owner comments on the locked pull request 44; an empty body is refused.
  const json::Value locked = Ask("mutation { addComment(input: {subjectId: \"tb-pr-44-node-id\", body: \"ok\"}) " +
                                 fields + " }");
  EXPECT_EQ(At(locked, p + "subject.number"), "44") << json::ToString(locked);
  CheckAll(Ask("mutation { addComment(input: {subjectId: " + id + ", body: \"\"}) { clientMutationId } }"),
           {{"errors.0.type", "\"UNPROCESSABLE\""}, {"errors.0.message", "\"Validation Failed\""}});
}

// Each caller is accepted or refused by the issue mutations as by the REST
// operation each runs, on issue 45; a caller who may not read the private
// repository finds nothing by its ids.
TEST_F(GraphQLMutations, IssueCallersAsTheRestOperationDecides) {
  // ID stands for the node id of the issue made afresh for each call, which is not known when the
  // table is built.
  const struct {
    std::string field, input, method, path, body;
  } ops[] = {
      {"createIssue", "repositoryId: \"" + kRepoId + "\", title: \"x\"", "POST", "/issues", R"({"title":"x"})"},
      {"closeIssue", "issueId: ID", "PATCH", "/issues/45", R"({"state":"closed"})"},
      {"reopenIssue", "issueId: ID", "PATCH", "/issues/45", R"({"state":"open"})"},
      {"updateIssue", "id: ID, title: \"y\"", "PATCH", "/issues/45", R"({"title":"y"})"},
      {"addComment", "subjectId: ID, body: \"x\"", "POST", "/issues/45/comments", R"({"body":"x"})"},
  };
  // Resets and opens one issue, so that number 45 exists for the REST paths. It returns the node
  // id with its quotes, ready to be put into a document.
  auto fresh = [] {
    Reset();
    const json::Value made = json::Parse(Rest("POST", "/issues", R"({"title":"t"})").body).value;
    return At(made, "node_id");
  };
  for (const std::string actor : {"member", "tb-maintainer", "tb-contributor", "nobody"}) {
    for (const auto& op : ops) {
      // Only the new issue is wanted here, since the REST call goes by number; the id is taken
      // from the second fresh world, where the mutation runs.
      fresh();
      const int status = Rest(op.method, op.path, op.body, actor).status;
      std::string input = op.input;
      const std::string id = fresh();
      // The search heeds case, so the "Id" in issueId, subjectId and repositoryId is passed over
      // and only the marker is found. For createIssue there is no marker and the text stays as it
      // is.
      if (const size_t at = input.find("ID"); at != std::string::npos) input.replace(at, 2, id);
      const json::Value a = Ask("mutation { " + op.field + "(input: {" + input + "}) { clientMutationId } }", "{}", actor);
      const std::string what = actor + " " + op.field + " REST " + std::to_string(status);
      if (status < 300) {
        EXPECT_EQ(At(a, "errors"), "(none)") << what << json::ToString(a);
        EXPECT_EQ(At(a, "data." + op.field), R"({"clientMutationId":null})") << what;
        continue;
      }
      const bool stranger = actor == "tb-contributor" || actor == "nobody";
      // The same mapping as for pull requests: the status decides for callers who can read the
      // repository, and the others get NOT_FOUND for any refusal.
      const std::string type = status == 403 && !stranger ? "FORBIDDEN"
                               : status == 404 || stranger ? "NOT_FOUND"
                                                           : "UNPROCESSABLE";
      EXPECT_EQ(At(a, "errors.0.type"), "\"" + type + "\"") << what;
      EXPECT_EQ(At(a, "data." + op.field), "null") << what;
    }
  }
}

// Close, reopen, edit and comment run on one issue, and the REST read at the end sees their sum:
// open again, with the new title and one comment.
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
  // The list must hold each document that the client tests send. A new one has to be added here
  // and the count of 12 below raised with it.
  for (const char* doc : {kClose, kReopen, kMerge, kReady, kToDraft, kCreate, kReview, kIssueCreate, kIssueClose,
                          kIssueReopen, kIssueUpdate, kCommentCreate}) {
    const std::filesystem::path f = dir.path() / ("mutation" + std::to_string(i++) + ".graphql");
    testgit::WriteFile(f, doc);
    // Paths are joined with a space in front of each, so they follow the types file as separate
    // arguments.
    files += " " + f.string();
  }
  const testschema::NodeRun run = testschema::RunScript("validate.js", testschema::TypesFile() + files);
  // Without node or graphql-js this fails and does not skip, so a machine that lacks them cannot
  // pass the test unnoticed.
  ASSERT_EQ(run.status, 0) << "node with graphql-js (scripts/install-deps installs both) failed: " << run.out;
  ASSERT_TRUE(run.json.ok && run.json.value.is_object()) << run.out;
  // The script answers with one entry for each file. The count makes sure that none was left out,
  // which a loop over the entries alone would not show.
  ASSERT_EQ(run.json.value.as_object().size(), 12u) << run.out;
  // A valid document has an empty list of errors, and a failure names the file; its number is the
  // document's place in the list above, starting at 0.
  for (const auto& [file, errors] : run.json.value.as_object()) EXPECT_EQ(json::ToString(errors), "[]") << file;
}

}  // namespace
