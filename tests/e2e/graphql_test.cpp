// POST /graphql on the real binary: one exact answer for every kind of error
// the endpoint can give, the escaping of its answers, the types it serves,
// its entry in the route listing, and the reads of repositories and pull
// requests as the official command-line client asks them, also after a push
// and a merge.
#include "e2e/answer_json.hpp"
#include "e2e/shared_twin.hpp"
#include "support/git_tool.hpp"
#include "support/http.hpp"
#include "support/public_schema.hpp"

#include "json/json.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <thread>

using namespace e2e;

namespace {

// Tests that leave the world as it is, run against one twin for the whole group. Query builds the
// JSON body and Post sends it to the real port, so a test can also hand Post a raw string when the
// body itself has to be malformed. The answers are compared as bytes here, not as parsed values,
// which makes key order, spacing and escaping part of what is pinned. The later groups parse their
// answers instead, and some of them change the world.
class GraphQL : public SharedTwin<GraphQL> {
 protected:
  // Sends no actor header, so these answers are the ones a caller gets without naming an actor.
  static testhttp::Response Post(const std::string& body) { return testhttp::Do(port, "POST", "/graphql", body); }
  // A request body for a query (and an operation name).
  static std::string Query(const std::string& q, const std::string& op = "") {
    // Building the body through the JSON library escapes the quotes and newlines of the query, so
    // test documents can be written as plain GraphQL.
    json::Object o;
    o["query"] = q;
    // An empty name leaves the key out altogether. A test that needs "operationName" to be present
    // but empty or null has to write its body by hand, as two cases of TheOperationThatRuns do.
    if (!op.empty()) o["operationName"] = op;
    return json::ToString(o);
  }
};

// 2^17 selections once the fragments are expanded.
std::string doublingFragments() {
  // F0 holds one field and each later fragment spreads the one before it twice: F1 gives 2
  // selections, F2 gives 4, F17 gives 131,072. That passes the limit of 50,000 while nesting stays
  // near 18 levels, far below 256, so it is the count of selections that trips the budget. The
  // text itself stays under twenty lines, so a limit on document length could not stand in for
  // this one.
  std::string doc = "{ ...F17 }\nfragment F0 on Query { __typename }\n";
  for (int i = 1; i <= 17; ++i) {
    doc += "fragment F" + std::to_string(i) + " on Query { ...F" + std::to_string(i - 1) + " ...F" +
           std::to_string(i - 1) + " }\n";
  }
  return doc;
}

// Only a body that yields no usable query text gets status 400; documents that parse badly, fail
// validation or fail while running get 200 with an errors list. Errors found before running come
// without a "data" key, while a field that fails during the run leaves null in its place beside
// the other data. The node limit case multiplies nested pages: 100 pull requests, 100 x 100
// comments and 100 x 100 x 100 users add up to 1,010,100; reactionGroups takes no page size there
// and adds nothing.
TEST_F(GraphQL, OneExactAnswerPerErrorKind) {
  // Columns count from 1, so moving a single space in a query changes its expected location. In "{
  // viewer { nope } }" eleven characters come before the field, hence column 12; "{ viewer {" is
  // ten characters long, so its end is reported at 11. A conflict inside two merged parents lists
  // four places: the first parent and its field, then the second parent and its field (52, 78, 89,
  // 115).
  struct Case {
    const char* name;
    std::string body;
    int status;
    // The whole body apart from its final newline, which the loop adds.
    std::string want;
  } cases[] = {
      {"unreadable body", "{not json", 400, R"({"errors":[{"locations":[],"message":"Problems parsing JSON"}]})"},
      {"blank query", Query("  \n"), 400, R"({"errors":[{"locations":[],"message":"Problems parsing JSON"}]})"},
      {"query not text", R"({"query":7})", 400, R"({"errors":[{"locations":[],"message":"Problems parsing JSON"}]})"},
      {"syntax", Query("{ viewer {"), 200,
       R"j({"errors":[{"locations":[{"column":11,"line":1}],"message":"Parse error on unexpected end of document (1:11)"}]})j"},
      {"undefined field", Query("{ viewer { nope } }"), 200,
       R"({"errors":[{"path":["query","viewer","nope"],"extensions":{"code":"undefinedField","fieldName":"nope","typeName":"User"},"locations":[{"column":12,"line":1}],"message":"Field 'nope' doesn't exist on type 'User'"}]})"},
      {"interface field", Query("query Q { viewer { ... on Actor { name } } }"), 200,
       R"({"errors":[{"path":["query Q","viewer","name"],"extensions":{"code":"undefinedField","fieldName":"name","typeName":"Actor"},"locations":[{"column":35,"line":1}],"message":"Field 'name' doesn't exist on type 'Actor'"}]})"},
      {"schema introspection", Query("{ __schema { types { name } } }"), 200,
       R"({"errors":[{"path":["query","__schema"],"extensions":{"code":"undefinedField","fieldName":"__schema","typeName":"Query"},"locations":[{"column":3,"line":1}],"message":"Field '__schema' doesn't exist on type 'Query'"}]})"},
      {"missing selection", Query("{ viewer }"), 200,
       R"j({"errors":[{"path":["query","viewer"],"extensions":{"code":"selectionMismatch","nodeName":"field 'viewer'","typeName":"User"},"locations":[{"column":3,"line":1}],"message":"Field must have selections (field 'viewer' returns User but has no selections. Did you mean 'viewer { ... }'?)"}]})j"},
      {"selection on leaf", Query("{ viewer { login { a b } } }"), 200,
       R"j({"errors":[{"path":["query","viewer","login"],"extensions":{"code":"selectionMismatch","nodeName":"field 'login'","typeName":"String"},"locations":[{"column":12,"line":1}],"message":"Selections can't be made on scalars (field 'login' returns String but has selections ['a', 'b'])"}]})j"},
      {"undefined type", Query("{ node { ... on Gist { id } } }"), 200,
       R"({"errors":[{"path":["query","node"],"extensions":{"code":"undefinedType","typeName":"Gist"},"locations":[{"column":10,"line":1}],"message":"No such type Gist, so it can't be a fragment condition"}]})"},
      {"undefined fragment", Query("{ ...Missing }"), 200,
       R"({"errors":[{"path":["query"],"extensions":{"code":"useAndDefineFragment","fragmentName":"Missing"},"locations":[{"column":3,"line":1}],"message":"Fragment Missing was used, but not defined"}]})"},
      {"fragment cycle", Query("{ ...A }\nfragment A on Query { ...A }"), 200,
       R"({"errors":[{"path":["fragment A"],"extensions":{"code":"infiniteLoop","fragmentName":"A"},"locations":[{"column":1,"line":2}],"message":"Fragment A contains an infinite loop"}]})"},
      {"no operation", Query("fragment A on Query { __typename }"), 200,
       R"({"errors":[{"locations":[],"message":"An operation must be provided"}]})"},
      {"unknown operation", Query("query A { __typename }", "B"), 200,
       R"({"errors":[{"locations":[],"message":"No operation named \"B\""}]})"},
      {"not found beside data",
       Query("{ repository(owner: \"tb-owner\", name: \"tb-repo\") { nameWithOwner pullRequest(number: 7) { title } } }"),
       200,
       R"({"data":{"repository":{"nameWithOwner":"tb-owner/tb-repo","pullRequest":null}},"errors":[{"type":"NOT_FOUND","path":["repository","pullRequest"],"locations":[{"column":66,"line":1}],"message":"Could not resolve to a PullRequest with the number of 7."}]})"},
      {"field error beside data", Query("mutation { __typename closeIssue(input: {}) { clientMutationId } }"), 200,
       R"({"data":{"__typename":"Mutation","closeIssue":null},"errors":[{"type":"NOT_FOUND","path":["closeIssue"],"locations":[{"column":23,"line":1}],"message":"Could not resolve to a node with the global id of ''."}]})"},
      {"node limit",
       Query("{ search(first: 100) { nodes { ... on PullRequest { comments(first: 100) { nodes { reactionGroups {"
             " users(first: 100) { nodes { login } } } } } } } } }"),
       200,
       R"({"errors":[{"type":"MAX_NODE_LIMIT_EXCEEDED","locations":[],"message":"This query requests up to 1,010,100 possible nodes which exceeds the maximum limit of 500,000."}]})"},
      {"one key, two fields",
       Query("{ repository(owner: \"tb-owner\", name: \"tb-repo\") { a: pullRequest(number: 41) { title }"
             " a: pullRequest(number: 42) { number } } }"),
       200,
       R"({"errors":[{"path":[],"extensions":{"code":"fieldConflict","conflicts":"{number:\"41\"} or {number:\"42\"}","fieldName":"a"},"locations":[{"column":52,"line":1},{"column":89,"line":1}],"message":"Field 'a' has an argument conflict: {number:\"41\"} or {number:\"42\"}?"}]})"},
      {"one key, a variable and a literal",
       Query("query($n: Int!) { repository(owner: \"tb-owner\", name: \"tb-repo\") { a: pullRequest(number: $n) { title }"
             " a: pullRequest(number: 41) { title } } }"),
       200,
       R"({"errors":[{"path":[],"extensions":{"code":"fieldConflict","conflicts":"{number:\"$n\"} or {number:\"41\"}","fieldName":"a"},"locations":[{"column":68,"line":1},{"column":105,"line":1}],"message":"Field 'a' has an argument conflict: {number:\"$n\"} or {number:\"41\"}?"}]})"},
      {"one key, two field names",
       Query("{ repository(owner: \"tb-owner\", name: \"tb-repo\") { a: pullRequest(number: 41) { title }"
             " a: issue(number: 41) { title } } }"),
       200,
       R"({"errors":[{"path":[],"extensions":{"code":"fieldConflict","conflicts":"pullRequest or issue","fieldName":"a"},"locations":[{"column":52,"line":1},{"column":89,"line":1}],"message":"Field 'a' has a field conflict: pullRequest or issue?"}]})"},
      {"one key inside two merged fields",
       Query("{ repository(owner: \"tb-owner\", name: \"tb-repo\") { pullRequest(number: 41) { x: title }"
             " pullRequest(number: 41) { x: number } } }"),
       200,
       R"({"errors":[{"path":[],"extensions":{"code":"fieldConflict","conflicts":"title or number","fieldName":"x"},"locations":[{"column":52,"line":1},{"column":78,"line":1},{"column":89,"line":1},{"column":115,"line":1}],"message":"Field 'x' has a field conflict: title or number?"}]})"},
      {"expansion budget", Query(doublingFragments()), 200,
       R"({"errors":[{"locations":[],"message":"Query is too large: more than 50000 selections or 256 levels once fragments are expanded"}]})"},
  };
  for (const auto& c : cases) {
    const auto r = Post(c.body);
    // Without an answer the checks below would compare empty values, so a failed exchange ends the
    // test here and names the case.
    ASSERT_TRUE(r.ok) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.header("content-type"), "application/json") << c.name;
    EXPECT_EQ(r.body, c.want + "\n") << c.name;
  }
}

// The operation a document runs, as the GraphQL rules choose it: by its
// name, or, unnamed, the only one; names that clash (of operations or of
// fragments) refuse the document whichever is asked for, and a
// subscription has no root to run on.
TEST_F(GraphQL, TheOperationThatRuns) {
  // This is the answer when several operations are present and no name picks one. It comes even
  // where an unnamed operation stands beside a named one; the complaint about the unnamed one
  // appears once a name that exists has been asked for.
  const std::string required = R"({"errors":[{"locations":[],"message":"An operation name is required"}]})";
  const std::string subscription =
      R"({"errors":[{"locations":[],"message":"Schema is not configured for subscription"}]})";
  // A field that reads real data. If a document that must be refused ran after all, the
  // repository's name would show up in the answer. It is 49 characters long, which puts the second
  // operation of "query Q{...} mutation Q" at column 60: 8 characters before it, 49 of its own,
  // then "} ".
  const std::string repo = "repository(owner:\"tb-owner\",name:\"tb-repo\"){name}";
  // The cases also fix the order of the checks. An unknown name is reported before clashing names
  // are looked at, and when operations and fragments both clash, the two errors come in one answer
  // with the operations first.
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {Query("query Q{__typename}"), R"({"data":{"__typename":"Query"}})"},
      {R"({"query":"query Q{__typename}","operationName":""})", R"({"data":{"__typename":"Query"}})"},
      {Query("query Q{a:__typename} mutation M{b:__typename}", "M"), R"({"data":{"b":"Mutation"}})"},
      {Query("query Q{a:__typename} mutation M{b:__typename}", "Q"), R"({"data":{"a":"Query"}})"},
      {Query("query Q{" + repo + "} mutation M{__typename}"), required},
      {R"({"query":"query Q{__typename} mutation M{__typename}","operationName":null})", required},
      {Query("{" + repo + "} mutation M{__typename}"), required},
      {Query("{a:__typename} {b:__typename}"), required},
      {Query("query Q{" + repo + "} mutation M{__typename}", "X"),
       R"({"errors":[{"locations":[],"message":"No operation named \"X\""}]})"},
      {Query("query Q{" + repo + "} mutation Q{__typename}", "Q"),
       R"({"errors":[{"path":[],"extensions":{"code":"uniquelyNamedOperations","operationName":"Q"},)"
       R"("locations":[{"column":1,"line":1},{"column":60,"line":1}],"message":"Operation name \"Q\" must be unique"}]})"},
      {Query("{" + repo + "}\nmutation M{__typename}", "M"),
       R"({"errors":[{"path":[],"extensions":{"code":"uniquelyNamedOperations"},"locations":[{"column":1,"line":1}],)"
       R"("message":"Operation name is required when multiple operations are present"}]})"},
      // Two fragments of one name refuse the document too, with no data.
      {Query("query Q{...F} fragment F on Query{__typename} fragment F on Query{__typename}"),
       R"({"errors":[{"path":[],"extensions":{"code":"fragmentNotUnique","fragmentName":"F"},)"
       R"("locations":[{"column":15,"line":1},{"column":47,"line":1}],"message":"Fragment name \"F\" must be unique"}]})"},
      {Query("query Q{__typename} query Q{...F} fragment F on Query{__typename} fragment F on Query{__typename}", "Q"),
       R"({"errors":[{"path":[],"extensions":{"code":"uniquelyNamedOperations","operationName":"Q"},)"
       R"("locations":[{"column":1,"line":1},{"column":21,"line":1}],"message":"Operation name \"Q\" must be unique"},)"
       R"({"path":[],"extensions":{"code":"fragmentNotUnique","fragmentName":"F"},)"
       R"("locations":[{"column":35,"line":1},{"column":67,"line":1}],"message":"Fragment name \"F\" must be unique"}]})"},
      {Query("subscription S{__typename}"), subscription},
      {Query("subscription S{" + repo + "}"), subscription},
      {Query("subscription{" + repo + "}"), subscription},
      {Query("query Q{__typename} subscription S{__typename}", "S"), subscription},
  };
  for (const auto& c : cases) {
    // These refusals are answers of the endpoint and not transport errors, so status 200 is
    // expected for all of them. The body serves as the label because the cases carry no name.
    const auto r = Post(c.body);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.body, c.want + "\n") << c.body;
  }
}

TEST_F(GraphQL, AnswersEscapeMarkupCharacters) {
  const auto r = Post(Query("query A { __typename }", "<b>&"));
  EXPECT_EQ(r.body, R"({"errors":[{"locations":[],"message":"No operation named \"\u003cb\u003e\u0026\""}]})"
                    "\n");
}

TEST_F(GraphQL, TypeProbesListFieldsInDeclarationOrder) {
  // Four aliases put an object, a second object, an enum and a union into one request, and the
  // answer keeps the order in which they were asked. An enum has no fields, so its list is null
  // and not empty.
  const auto r = Post(Query(
      R"({ m: __type(name: "Mutation") { kind fields { name } } r: __type(name: "Repository") { kind fields { name } })"
      R"( e: __type(name: "PullRequestState") { kind fields { name } } u: __type(name: "SearchResultItem") { kind } })"));
  // The lists are complete and ordered. Adding, removing or moving a field of either type in the
  // schema means changing the text here as well.
  const std::string mutation =
      R"({"kind":"OBJECT","fields":[{"name":"addComment"},{"name":"addPullRequestReview"},{"name":"closeIssue"},)"
      R"({"name":"closePullRequest"},{"name":"convertPullRequestToDraft"},{"name":"createIssue"},)"
      R"({"name":"createPullRequest"},{"name":"markPullRequestReadyForReview"},{"name":"mergePullRequest"},)"
      R"({"name":"reopenIssue"},{"name":"reopenPullRequest"},{"name":"updateIssue"}]})";
  // This order is not alphabetical, so sorting the fields by name in the answer would fail the
  // test.
  const std::string repository =
      R"({"kind":"OBJECT","fields":[{"name":"id"},{"name":"databaseId"},{"name":"name"},{"name":"nameWithOwner"},)"
      R"({"name":"owner"},{"name":"description"},{"name":"url"},{"name":"isPrivate"},{"name":"isFork"},)"
      R"({"name":"isArchived"},{"name":"hasIssuesEnabled"},{"name":"hasWikiEnabled"},{"name":"viewerPermission"},)"
      R"({"name":"defaultBranchRef"},{"name":"parent"},{"name":"mergeCommitAllowed"},{"name":"rebaseMergeAllowed"},)"
      R"({"name":"squashMergeAllowed"},{"name":"autoMergeAllowed"},{"name":"deleteBranchOnMerge"},{"name":"issue"},)"
      R"({"name":"issueOrPullRequest"},{"name":"issues"},{"name":"pullRequest"},{"name":"pullRequests"}]})";
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"data":{"m":)" + mutation + R"(,"r":)" + repository +
                        R"(,"e":{"kind":"ENUM","fields":null},"u":{"kind":"UNION"}}})"
                        "\n");
}

TEST_F(GraphQL, ListedOnceAmongTheRoutes) {
  // The listing is sorted by template, then method; the endpoint is
  // registered last (the route table's own test checks the order).
  const auto r = testhttp::Do(port, "GET", "/_velmor/routes");
  ASSERT_EQ(r.status, 200);
  const json::ParseResult p = json::Parse(r.body);
  ASSERT_TRUE(p.ok && p.value.is_object());
  const json::Value* routes = p.value.get_object().if_contains("routes");
  // The pointer is null when the key is absent, so it has to be checked before the loop reads
  // through it.
  ASSERT_TRUE(routes && routes->is_array());
  std::vector<std::string> graphql;
  for (const auto& route : routes->get_array()) {
    // ToString gives JSON text, so the compared template carries its own quotes.
    if (json::ToString(route.at("template")) == "\"/graphql\"") graphql.push_back(json::ToString(route));
  }
  // Comparing the whole vector checks two things at once: the path is listed exactly once, and its
  // entry holds the method and template and nothing more.
  EXPECT_EQ(graphql, std::vector<std::string>{R"({"method":"POST","template":"/graphql"})"});
  // Any other method on the path is no route of the twin.
  EXPECT_EQ(testhttp::Do(port, "GET", "/graphql").status, 404);
}

// ---- reads on the canonical world ------------------------------------------------------

// The parsed answer of POST /graphql for a document with variables, as an actor.
json::Value graphqlPost(int port, const std::string& q, const std::string& vars, const std::string& actor) {
  // Unlike GraphQL::Query this sends variables as well, and it returns the parsed answer for
  // callers that look at single values.
  json::Object o;
  o["query"] = q;
  // The variables arrive as JSON text and become a real object inside the body. Whether the text
  // parsed is not checked, so a caller has to pass a complete object, "{}" for none.
  o["variables"] = json::Parse(vars).value;
  std::vector<std::pair<std::string, std::string>> headers;
  // An empty actor means no header at all, which is not the same request as one with an empty
  // header value.
  if (!actor.empty()) headers.emplace_back("X-Velmor-Actor", actor);
  const auto r = testhttp::Do(port, "POST", "/graphql", json::ToString(o), headers);
  // EXPECT and not ASSERT, because a googletest ASSERT returns without a value and cannot be used
  // in a function that returns one.
  EXPECT_EQ(r.status, 200) << r.body;
  return Parsed(r);
}

class GraphQLReads : public SharedTwin<GraphQLReads> {
 public:
  // One test here pushes commits and merges a pull request while another counts four open ones, so
  // the tests need to start from the same world whatever order they run in.
  static constexpr bool kResetEachTest = true;

 protected:
  // The parsed answer of a document with variables, as an actor; it holds no errors.
  static json::Value Ask(const std::string& q, const std::string& vars = "{}", const std::string& actor = "") {
    const json::Value v = graphqlPost(port, q, vars, actor);
    // The qualifier is needed: the At of this class hides the one in the namespace. An answer
    // without the "errors" key reads as "null" here, and any real error is printed with the full
    // answer.
    EXPECT_EQ(e2e::At(v, "errors"), "null") << json::ToString(v);
    return v;
  }
  // Walks down one step for each path element, taking it as a key in an object and as an index in
  // an array. The result is JSON text, so strings keep their quotes and numbers do not. A path
  // that leads nowhere gives "(none)", which stays distinct from "null" for a value that is
  // present but null.
  static std::string At(const json::Value& v, std::initializer_list<std::string_view> path) {
    const json::Value* at = &v;
    for (std::string_view k : path) {
      if (const auto* o = at->if_object()) {
        at = o->if_contains(k);
      } else if (const auto* a = at->if_array()) {
        // An element that meets an array must be a decimal index; std::stoul throws on other text.
        const size_t i = std::stoul(std::string(k));
        // A list shorter than expected ends as "(none)", so the test fails with a readable
        // difference and does not read past the end.
        at = i < a->size() ? &(*a)[i] : nullptr;
      } else {
        at = nullptr;
      }
      if (!at) return "(none)";
    }
    return json::ToString(*at);
  }
};

// What the official command-line client sends for `issue list`.
const char* const kIssueList = R"(query IssueList($owner: String!, $repo: String!, $limit: Int, $endCursor: String,
    $states: [IssueState!] = OPEN, $assignee: String, $author: String, $mention: String) {
  repository(owner: $owner, name: $repo) {
    hasIssuesEnabled
    issues(first: $limit, after: $endCursor, orderBy: {field: CREATED_AT, direction: DESC}, states: $states,
      filterBy: {assignee: $assignee, createdBy: $author, mentioned: $mention}) {
      totalCount
      nodes { number title url state updatedAt labels(first: 100) { nodes { name color } totalCount }
        author { login } }
      pageInfo { hasNextPage endCursor }
    }
  }
})";

// What the official command-line client sends for `pr list` (plain and with
// --json), `pr view` and `pr checks`, in its own shapes.
const char* const kPrList = R"(query PullRequestList($owner: String!, $repo: String!, $limit: Int!, $endCursor: String,
  $baseBranch: String, $headBranch: String, $state: [PullRequestState!] = OPEN) {
  repository(owner: $owner, name: $repo) {
    pullRequests(states: $state, baseRefName: $baseBranch, headRefName: $headBranch, first: $limit,
      after: $endCursor, orderBy: {field: CREATED_AT, direction: DESC}) {
      totalCount
      nodes { number title state url headRefName headRepositoryOwner { login } isCrossRepository isDraft
        createdAt author { login } }
      pageInfo { hasNextPage endCursor }
    }
  }
})";
// Fixes the state in the document where kPrList takes it as a variable, and asks for the values
// that have to be worked out: whether the pull request can be merged, the review decision and the
// size of the change.
const char* const kPrListJSON = R"(query PullRequestList($owner: String!, $repo: String!, $limit: Int!) {
  repository(owner: $owner, name: $repo) {
    pullRequests(states: [OPEN], first: $limit, orderBy: {field: CREATED_AT, direction: DESC}) {
      totalCount
      nodes { number title mergeable mergeStateStatus reviewDecision baseRefName headRefName
        labels(first: 100) { nodes { name } totalCount }
        reviewRequests(first: 100) { nodes { requestedReviewer { __typename ... on User { login } } } }
        commits(last: 1) { nodes { commit { oid } } } additions deletions changedFiles }
      pageInfo { hasNextPage endCursor }
    }
  }
})";
// A requested reviewer can be a user or a team, so the document reads __typename and gives each
// type its own fragment. The commits are asked with first: 100, enough for the tests to see the
// whole list in one page.
const char* const kPrView = R"(query PullRequestByNumber($owner: String!, $repo: String!, $pr_number: Int!) {
  repository(owner: $owner, name: $repo) {
    pullRequest(number: $pr_number) {
      id url number title state body author { login } isDraft mergeable mergedBy { login }
      commits(first: 100) { totalCount nodes { commit { oid abbreviatedOid } } }
      baseRefName headRefName headRefOid
      reviewRequests(first: 100) { nodes { requestedReviewer { __typename ... on User { login }
        ... on Team { organization { login } name slug } } } totalCount }
      labels(first: 100) { nodes { id name description color } totalCount }
      latestReviews(first: 100) { nodes { author { login } state } }
      reviewDecision
    }
  }
})";
// The outer statusCheckRollup is an alias for the last page of commits, and the field of that name
// sits again inside the commit. Paths into the answer therefore go through statusCheckRollup,
// nodes, 0, commit.
const char* const kPrChecks = R"(query PullRequestStatusChecks($owner: String!, $repo: String!, $number: Int!) {
  repository(owner: $owner, name: $repo) {
    pullRequest(number: $number) {
      statusCheckRollup: commits(last: 1) { nodes { commit { oid statusCheckRollup { contexts(first: 100) {
        nodes { __typename ... on StatusContext { context state targetUrl createdAt description isRequired }
          ... on CheckRun { name checkSuite { workflowRun { event workflow { name } } } status conclusion
            startedAt completedAt detailsUrl } }
        pageInfo { hasNextPage endCursor } } } } } }
    }
  }
})";
// Left open on purpose: each use appends its own variables and the closing brace, for example
// ,"limit":30} to make a complete object.
constexpr const char* kRepo = R"({"owner":"tb-owner","repo":"tb-repo")";

TEST_F(GraphQLReads, CommandLineClientDocuments) {
  // The two list documents differ in variables and selections but have to agree on which pull
  // requests are open and on their order, newest first.
  for (const char* doc : {kPrList, kPrListJSON}) {
    const json::Value list = Ask(doc, std::string(kRepo) + R"(,"limit":30})");
    std::string got;
    for (int i = 0; i < 4; ++i) {
      got += At(list, {"data", "repository", "pullRequests", "nodes", std::to_string(i), "number"}) + " ";
    }
    EXPECT_EQ(got, "44 43 42 41 ");
    EXPECT_EQ(At(list, {"data", "repository", "pullRequests", "totalCount"}), "4");
  }
  const json::Value plain = Ask(kPrList, std::string(kRepo) + R"(,"limit":30})");
  // Index 1 in newest-first order is number 43, the draft of the canonical world;
  // SearchQualifiersAndCursors finds the same one with is:draft.
  EXPECT_EQ(At(plain, {"data", "repository", "pullRequests", "nodes", "1", "isDraft"}), "true");
  const json::Value full = Ask(kPrListJSON, std::string(kRepo) + R"(,"limit":30})");
  std::string mergeable;
  // Runs from the last node to the first, so the states come out by rising number: 41 and 42 can
  // be merged, 43 is unknown and 44 conflicts.
  for (int i = 3; i >= 0; --i) {
    mergeable += At(full, {"data", "repository", "pullRequests", "nodes", std::to_string(i), "mergeable"}) + " ";
  }
  EXPECT_EQ(mergeable, R"("MERGEABLE" "MERGEABLE" "UNKNOWN" "CONFLICTING" )");

  const json::Value view = Ask(kPrView, std::string(kRepo) + R"(,"pr_number":41})");
  // Adds the common start of the path and then walks the answer as At does. At takes an
  // initializer list, which cannot be put together from two parts at run time, hence the separate
  // loop over a vector.
  const auto pr = [&](std::initializer_list<std::string_view> rest) {
    std::vector<std::string_view> path{"data", "repository", "pullRequest"};
    path.insert(path.end(), rest);
    const json::Value* at = &view;
    for (std::string_view k : path) {
      if (const auto* o = at->if_object()) at = o->if_contains(k);
      else if (const auto* a = at->if_array()) at = &(*a)[std::stoul(std::string(k))];
      if (!at) return std::string("(none)");
    }
    return json::ToString(*at);
  };
  EXPECT_EQ(pr({"reviewRequests", "nodes", "0", "requestedReviewer", "login"}), "\"tb-reviewer-login\"");
  EXPECT_EQ(pr({"labels", "nodes", "0", "name"}), "\"bug\"");
  // The expected count comes from the REST listing of the same pull request, so the test holds the
  // two interfaces to each other and not to a fixed number.
  const auto rest = testhttp::Do(port, "GET", "/repos/tb-owner/tb-repo/pulls/41/commits");
  EXPECT_EQ(pr({"commits", "totalCount"}), std::to_string(json::Parse(rest.body).value.as_array().size()));

  const json::Value issues = Ask(kIssueList, std::string(kRepo) + R"(,"limit":30})");
  EXPECT_EQ(At(issues, {"data", "repository", "hasIssuesEnabled"}), "true");
  // The repository has four open pull requests at this point, so zero shows that they are not
  // counted as issues.
  EXPECT_EQ(At(issues, {"data", "repository", "issues", "totalCount"}), "0");

  const json::Value checks = Ask(kPrChecks, std::string(kRepo) + R"(,"number":41})");
  // Compares the whole commit object: the id of the last commit of pull request 41, and a null
  // rollup where no check has reported. Changing the canonical history of that branch changes this
  // id.
  EXPECT_EQ(At(checks, {"data", "repository", "pullRequest", "statusCheckRollup", "nodes", "0", "commit"}),
            R"({"oid":"a764a92a780c462d2f9da21248a5bee287937d58","statusCheckRollup":null})");
}

// The documents use only what the service's published schema has, so a
// client that works against the twin asks nothing the service lacks.
TEST(GraphQLDocuments, ValidateAgainstThePublishedSchema) {
  // Needs no twin, only files that a script can read, so this is a plain TEST outside the shared
  // groups.
  testgit::TempDir dir;
  std::string files;
  int i = 0;
  for (const char* doc : {kPrList, kPrListJSON, kPrView, kPrChecks, kIssueList}) {
    // The running number keeps the documents from overwriting each other, and the file name tells
    // which one failed.
    const std::filesystem::path f = dir.path() / ("doc" + std::to_string(i++) + ".graphql");
    testgit::WriteFile(f, doc);
    files += " " + f.string();
  }
  const testschema::NodeRun run = testschema::RunScript("validate.js", testschema::TypesFile() + files);
  // A missing tool or a script that crashes stops the test here, before its output is taken for a
  // verdict on the documents.
  ASSERT_EQ(run.status, 0) << "node with graphql-js (scripts/install-deps installs both) failed: " << run.out;
  const json::ParseResult& r = run.json;
  ASSERT_TRUE(r.ok && r.value.is_object()) << run.out;
  // One entry for each document in the loop above. Without this count a document that the script
  // skipped would pass unseen; a sixth document needs the number raised.
  ASSERT_EQ(r.value.as_object().size(), 5u) << run.out;
  // An empty list of errors means the document is valid against the schema.
  for (const auto& [file, errors] : r.value.as_object()) EXPECT_EQ(json::ToString(errors), "[]") << file;
}

TEST_F(GraphQLReads, RepositoryAndViewerByActor) {
  // The owner is spelled with capitals to show that the lookup ignores case. The refusal further
  // down repeats the caller's spelling, 'TB-Owner/tb-repo', and not the stored one.
  const std::string doc =
      "{ viewer { login } repository(owner: \"TB-Owner\", name: \"tb-repo\") { viewerPermission } }";
  // The actor "member" answers under the login tb-owner, so the actor in the header and the login
  // in the answer need not be the same text.
  for (const auto& [actor, want] : std::map<std::string, std::string>{
           {"member", R"({"data":{"viewer":{"login":"tb-owner"},"repository":{"viewerPermission":"ADMIN"}}})"},
           {"tb-reviewer-login",
            R"({"data":{"viewer":{"login":"tb-reviewer-login"},"repository":{"viewerPermission":"WRITE"}}})"}}) {
    json::Object o;
    o["query"] = doc;
    // Posts directly and compares bytes, since Ask would reject the last actor's answer for
    // holding an error.
    EXPECT_EQ(testhttp::Do(port, "POST", "/graphql", json::ToString(o), {{"X-Velmor-Actor", actor}}).body, want + "\n")
        << actor;
  }
  json::Object o;
  o["query"] = doc;
  // An actor without access is told that the repository does not exist, not that it is forbidden,
  // and still gets the viewer beside it. The error points at column 20, where the repository field
  // starts.
  EXPECT_EQ(testhttp::Do(port, "POST", "/graphql", json::ToString(o), {{"X-Velmor-Actor", "someone-else"}}).body,
            R"({"data":{"viewer":{"login":"someone-else"},"repository":null},"errors":[{"type":"NOT_FOUND",)"
            R"("path":["repository"],"locations":[{"column":20,"line":1}],)"
            R"("message":"Could not resolve to a Repository with the name 'TB-Owner/tb-repo'."}]})"
            "\n");
}

TEST_F(GraphQLReads, APushAndAMergeShowInTheDocuments) {
  testgit::TempDir dir;
  // Fixed names and dates make the commits independent of the machine's git settings and clock.
  // With the prompt turned off, git fails at once if it is asked for a password and does not hang
  // the test.
  const std::map<std::string, std::string> env = {
      {"GIT_TERMINAL_PROMPT", "0"},           {"GIT_AUTHOR_NAME", "A"},
      {"GIT_AUTHOR_EMAIL", "a@example.com"},  {"GIT_AUTHOR_DATE", "1769900000 +0000"},
      {"GIT_COMMITTER_NAME", "C"},            {"GIT_COMMITTER_EMAIL", "c@example.com"},
      {"GIT_COMMITTER_DATE", "1769900000 +0000"}};
  // Runs one git command, reports its error output if it fails, and returns what it printed
  // without the last newline, so a list of ids can be compared with lines joined by newlines.
  auto git = [&](const std::filesystem::path& at, const std::vector<std::string>& args) {
    const testgit::GitRun r = testgit::Run(at, args, "", env);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.empty() || r.out.back() != '\n' ? r.out : r.out.substr(0, r.out.size() - 1);
  };
  // Clones from the twin over HTTP, so the push below goes through the same server that later
  // answers the documents.
  git(dir.path(), {"clone", "-q", "http://127.0.0.1:" + std::to_string(port) + "/tb-owner/tb-repo.git", "work"});
  const std::filesystem::path work = dir.path() / "work";
  git(work, {"checkout", "-q", "tb-add-retries"});
  // The second text extends the first, so each round has a change to commit; git refuses a commit
  // when nothing has changed.
  for (const char* text : {"one\n", "one\ntwo\n"}) {
    testgit::WriteFile(work / "NOTES.md", text);
    git(work, {"add", "-A"});
    git(work, {"commit", "-q", "-m", text});
  }
  git(work, {"push", "-q", "origin", "HEAD"});
  // Lists the commits that the branch has and the base has not, oldest first. Both new commits
  // carry the same date, so sorting by time could not order them; --topo-order keeps parents and
  // children in line.
  const std::string want = git(work, {"rev-list", "--reverse", "--topo-order", "origin/tb-base-branch..HEAD"});

  const json::Value view = Ask(kPrView, std::string(kRepo) + R"(,"pr_number":42})");
  std::string got;
  const std::string count = At(view, {"data", "repository", "pullRequest", "commits", "totalCount"});
  // The count is a JSON number and so has no quotes, which lets std::stoi read it. If the path
  // were missing, At would give "(none)" and std::stoi would throw.
  for (int i = 0; i < std::stoi(count); ++i) {
    const std::string oid = At(view, {"data", "repository", "pullRequest", "commits", "nodes", std::to_string(i), "commit", "oid"});
    // Cuts off the JSON quotes around each id and joins the ids by newlines, the form in which git
    // printed them.
    got += (got.empty() ? "" : "\n") + oid.substr(1, oid.size() - 2);
  }
  EXPECT_EQ(got, want);
  // One commit was on the branch before, and the push added two. The fixed number also makes sure
  // that the comparison above was not between two empty lists.
  EXPECT_EQ(count, "3");

  // The merge goes through REST and is then read through GraphQL, which shows that both work on
  // the same state.
  const auto merged = testhttp::Do(port, "PUT", "/repos/tb-owner/tb-repo/pulls/41/merge", R"({"merge_method":"merge"})");
  ASSERT_EQ(merged.status, 200) << merged.body;
  const json::Value after = Ask(kPrView, std::string(kRepo) + R"(,"pr_number":41})");
  EXPECT_EQ(At(after, {"data", "repository", "pullRequest", "state"}), "\"MERGED\"");
  EXPECT_EQ(At(after, {"data", "repository", "pullRequest", "mergedBy", "login"}), "\"tb-owner\"");
  // kPrList asks for open pull requests by default, so merging number 41 takes the total from four
  // to three.
  const json::Value open = Ask(kPrList, std::string(kRepo) + R"(,"limit":30})");
  EXPECT_EQ(At(open, {"data", "repository", "pullRequests", "totalCount"}), "3");
}

// ---- node lookup and search on the canonical world -----------------------------------

class GraphQLFind : public SharedTwin<GraphQLFind> {
 public:
  // WhatRestMakesIsFound adds a review and an issue, and the searches in the other tests expect
  // exact results that these would change.
  static constexpr bool kResetEachTest = true;

 protected:
  // Unlike GraphQLReads::Ask this lets errors through, because the lookups below expect some of
  // them.
  static json::Value Post(const std::string& q, const std::string& vars = "{}", const std::string& actor = "") {
    return graphqlPost(port, q, vars, actor);
  }
  // The node of an id: its type and number or login, or the error's type and message.
  static std::string Node(const std::string& idArg, const std::string& actor = "") {
    // The argument is put into the document as written, parentheses included. That lets a case
    // pass a null id or, with an empty string, leave the argument out.
    const json::Value v = Post("{ node" + idArg + " { __typename ... on PullRequest { number } ... on User { login } "
                               "... on Repository { nameWithOwner } ... on PullRequestReview { state } } }",
                               "{}", actor);
    // Both parts are JSON text with their quotes, as in "NOT_FOUND" "Could not resolve ...".
    if (At(v, "data.node") == "null") return At(v, "errors.0.type") + " " + At(v, "errors.0.message");
    std::string out;
    // Joins the values in the order of the answer: __typename first, then the one field of the
    // fragment that fits the type. Pull request 41 gives "PullRequest" 41.
    for (const auto& [k, val] : v.at("data").at("node").as_object()) out += (out.empty() ? "" : " ") + json::ToString(val);
    return out;
  }
  // The numbers a search finds ("44 43"), "=" and issueCount, and the page's end cursor.
  static std::string Search(const std::string& query, const std::string& args = "first: 100",
                            const std::string& actor = "", std::string* endCursor = nullptr) {
    // The search text travels as a variable and needs no escaping, while the page arguments are
    // written into the document because their number changes from call to call.
    json::Object vars;
    vars["q"] = query;
    const json::Value v = Post("query($q: String) { search(query: $q, type: ISSUE, " + args + ") { issueCount "
                               "pageInfo { endCursor } nodes { __typename ... on PullRequest { number } "
                               "... on Issue { number } } } }",
                               json::ToString(vars), actor);
    EXPECT_EQ(At(v, "errors"), "null") << query;
    // Kept with its JSON quotes, so it can follow "after: " in the next call as a finished string
    // literal.
    if (endCursor) *endCursor = At(v, "data.search.pageInfo.endCursor");
    std::string out;
    const json::Value* nodes = v.at("data").at("search").as_object().if_contains("nodes");
    for (const auto& n : nodes->as_array()) {
      // Pull requests appear as bare numbers and issues with a prefix, so a result shows both the
      // order and the kind of what was found.
      out += (At(n, "__typename") == "\"Issue\"" ? "issue " : "") + At(n, "number") + " ";
    }
    // issueCount covers all matches and not just the page: the first two of four pull requests
    // read "44 43 =4".
    return out + "=" + At(v, "data.search.issueCount");
  }
};

TEST_F(GraphQLFind, NodesByTheirIds) {
  // Ends inside the message, right after the opening quote of the id; each case adds the id it
  // sent and closes the text.
  const std::string missing = "\"NOT_FOUND\" \"Could not resolve to a node with the global id of '";
  // Ids are matched with their case, unlike owner names. An id that is empty, null or left out
  // gives the same answer, one about the id ''. A stranger gets the not-found answer for the
  // repository and its pull request, in the same words as for an id that never existed, but still
  // sees the user.
  struct Case {
    const char* arg;
    std::string member, stranger;
  } cases[] = {
      {"(id: \"tb-pr-41-node-id\")", R"("PullRequest" 41)", missing + "tb-pr-41-node-id'.\""},
      {"(id: \"tb-repo-node-id\")", R"("Repository" "tb-owner/tb-repo")", missing + "tb-repo-node-id'.\""},
      {"(id: \"tb-tb-owner-node-id\")", R"("User" "tb-owner")", R"("User" "tb-owner")"},
      {"(id: \"TB-PR-41-NODE-ID\")", missing + "TB-PR-41-NODE-ID'.\"", missing + "TB-PR-41-NODE-ID'.\""},
      {"(id: \"\")", missing + "'.\"", missing + "'.\""},
      {"(id: null)", missing + "'.\"", missing + "'.\""},
      {"", missing + "'.\"", missing + "'.\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Node(c.arg), c.member) << c.arg;
    EXPECT_EQ(Node(c.arg, "someone-else"), c.stranger) << c.arg;
  }
}

TEST_F(GraphQLFind, SearchQualifiersAndCursors) {
  std::string cursor;
  // Two pages of two: the cursor from the first call must continue with 42 and 41, neither
  // repeating nor skipping one, while the total stays at 4.
  EXPECT_EQ(Search("repo:tb-owner/tb-repo is:pr is:open", "first: 2", "", &cursor), "44 43 =4");
  EXPECT_EQ(Search("repo:tb-owner/tb-repo is:pr is:open", "first: 2, after: " + cursor), "42 41 =4");
  // The qualifier @me stands for the actor who asks, so it finds 44 for "member". A search that
  // names no repository finds nothing, and neither does state:all or a search by an actor who
  // cannot see the repository.
  struct Case {
    const char* query;
    const char* actor;
    const char* want;
  } cases[] = {
      {"repo:tb-owner/tb-repo is:draft", "", "43 =1"},
      {"repo:tb-owner/tb-repo label:bug", "", "41 =1"},
      {"repo:tb-owner/tb-repo author:@me", "member", "44 =1"},
      {"repo:tb-owner/tb-repo review-requested:tb-reviewer-login", "", "41 =1"},
      {"repo:tb-owner/tb-repo state:all", "", "=0"},
      {"is:pr is:open", "", "=0"},
      {"repo:tb-owner/tb-repo author:@me", "someone-else", "=0"},
      {"repo:tb-owner/tb-repo", "someone-else", "=0"},
  };
  for (const Case& c : cases) EXPECT_EQ(Search(c.query, "first: 100", c.actor), c.want) << c.query << " " << c.actor;
}

TEST_F(GraphQLFind, WhatRestMakesIsFound) {
  // A pending review is its author's alone; an issue comes after the pull requests.
  const auto review = testhttp::Do(port, "POST", "/repos/tb-owner/tb-repo/pulls/41/reviews", R"({"body":"draft"})",
                                   {{"X-Velmor-Actor", "tb-reviewer-login"}});
  ASSERT_EQ(review.status, 200) << review.body;
  // The id keeps its JSON quotes and goes straight into the argument as a string literal.
  const std::string id = At(Parsed(review), "node_id");
  // Without this check a missing id would turn into (id: null), and the lookup by the other actor
  // would then report not found for the wrong reason.
  ASSERT_NE(id, "null");
  EXPECT_EQ(Node("(id: " + id + ")", "tb-reviewer-login"), R"("PullRequestReview" "PENDING")");
  // Checks that the answer starts with the error type: rfind with position 0 can match at the
  // start and nowhere else.
  EXPECT_EQ(Node("(id: " + id + ")").rfind("\"NOT_FOUND\"", 0), 0u);

  const auto issue = testhttp::Do(port, "POST", "/repos/tb-owner/tb-repo/issues", R"({"title":"found"})");
  ASSERT_EQ(issue.status, 201) << issue.body;
  // The number is read from the answer, so the test does not depend on how the twin numbers new
  // issues.
  const std::string n = At(Parsed(issue), "number");
  // The issue is the newest entry and still comes last, so the results are grouped by kind before
  // they are ordered by age.
  EXPECT_EQ(Search("repo:tb-owner/tb-repo"), "44 43 42 41 issue " + n + " =5");
  EXPECT_EQ(Search("repo:tb-owner/tb-repo is:issue"), "issue " + n + " =1");
}

// Documents under a network delay each wait out their delay, not the
// others': a document holds a preparation turn only while it is read and
// built, never through a delay or the wait for the server lock. The twin runs
// on one processor, so it has the fewest turns (two); 64 documents that held
// them through a 1 s delay would take 32 s.
TEST(GraphQLUnderDelays, DocumentsFinishInAboutOneDelay) {
  // Reads which processors this process may use. In a container processor 0 may be excluded, and
  // taskset would then fail to pin the twin to it.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) ++cpu;
  if (std::system("command -v taskset >/dev/null") != 0) GTEST_SKIP() << "needs taskset (util-linux)";
  // Starts its own twin, since it has to be pinned to one processor and is given a slow network
  // that no shared test should meet. Port 0 lets the system choose a free port.
  TwinProcess twin({{"--addr", "127.0.0.1:0", "--events=off"}, {}, {"taskset", "-c", std::to_string(cpu)}});
  const int port = twin.WaitForPort();
  ASSERT_GT(port, 0) << twin.Stderr();
  constexpr int kDocuments = 64;
  // The delay is tried on the way in and on the way out, because a turn could be held too long on
  // either side of the work.
  for (const char* way : {"in", "out"}) {
    const std::string profile = std::string(R"({"enabled":true,"profile":{"id":"slow","default":{")") + way +
                                R"(":{"base_ms":1000}}}})";
    ASSERT_EQ(testhttp::Do(port, "POST", "/_velmor/network", profile).status, 204) << way;
    // Shared by 64 client threads, so it has to be atomic. The threads hold references to it and
    // are joined before it goes out of scope.
    std::atomic<int> answered{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < kDocuments; ++i) {
      clients.emplace_back([&] {
        // The threads only count their successes; one check after the join then covers them all.
        if (testhttp::Do(port, "POST", "/graphql", R"({"query":"{viewer{login}}"})").status == 200) ++answered;
      });
    }
    for (auto& t : clients) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(answered, kDocuments) << way;
    // A faster finish would mean that the delay was never applied, and the upper bound would then
    // prove nothing.
    EXPECT_GE(seconds, 1.0) << way;
    // Between the two outcomes with room to spare: about 1 s if the delays overlap, 64 / 2 x 1 s =
    // 32 s if they queue. The slack allows for 64 clients served by a single processor.
    EXPECT_LT(seconds, 6.0) << way << ": the documents queued behind each other's delays";
  }
  // The twin must also shut down with exit status 0 after this load; its error output is shown if
  // it does not.
  EXPECT_EQ(twin.Stop(), 0) << twin.Stderr();
}

}  // namespace
