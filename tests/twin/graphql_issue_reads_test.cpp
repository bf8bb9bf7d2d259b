// GraphQL reads of issues through the twin's own request road: one issue by
// number, the issue list with its filters, order and cursors, the pull
// request or issue of a number, and one issue alike on every road.
#include "twin/graphql/graphql.hpp"
#include "twin/pulls_world.hpp"
#include "twin/registers.hpp"

#include <gtest/gtest.h>

using namespace pulls_test;

namespace {

// Fixture for the issue tests. It puts a small world of users and repositories on top of
// PullsWorld and offers helpers that write issue and comment records and read them back through
// POST /graphql. Each test adds its own records, so what a query finds depends on those records
// and on the acting user.
class GqlIssueReads : public PullsWorld {
 protected:
  Answer Ask(const std::string& query, const std::string& actor = "") {
    json::Object body;
    body["query"] = query;
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty actor sends no header at all. The tests then expect the viewer to be "o", the login
    // held by the "member" record that SetUp stores.
    if (!actor.empty()) headers.emplace_back("X-Velmor-Actor", actor);
    return Send("POST", "/graphql", json::ToString(body), headers);
  }
  // Wraps a selection on o/r and hands back the raw body text, so callers parse it themselves and
  // can also show it when a check fails.
  std::string Repo(const std::string& inner, const std::string& actor = "") {
    return Ask("{ repository(owner: \"o\", name: \"r\") { " + inner + " } }", actor).body;
  }
  // The numbers of an issue list, blank-separated.
  std::string Numbers(const std::string& args, const std::string& actor = "") {
    // The args text goes straight after the field name, so it must bring its own parentheses, as
    // in "(first: 2)", or be empty for no arguments.
    const Answer a = Ask("{ repository(owner: \"o\", name: \"r\") { issues" + args + " { nodes { number } } } }", actor);
    const json::Value nodes = Dig(a.json, "data.repository.issues.nodes");
    // Without a node array the whole body comes back in place of the numbers. A failed comparison
    // then shows the error itself, and a test can search the result for "errors".
    if (!nodes.is_array()) return a.body;
    std::string out;
    for (const auto& n : nodes.get_array()) out += (out.empty() ? "" : " ") + Enc(n.at("number"));
    return out;
  }

  void SetUp() override {
    PullsWorld::SetUp();
    // This record names the viewer of requests without an actor header. The "@me" filter,
    // viewerDidAuthor and access to the private repository all lean on it.
    Put(twin::kRegUser, "member", R"({"login":"o"})");
    Put(twin::kRegUser, "o", R"({"login":"o","node_id":"U_o","id":1,"name":"Owner","avatar_url":"a/o"})");
    // Both user records carry an avatar so that the tests can tell where an author's fields come
    // from. An issue that embeds only {"login":"ann"} must answer an empty avatarUrl, not "a/ann".
    Put(twin::kRegUser, "ann", R"({"login":"ann","node_id":"U_ann","id":2,"avatar_url":"a/ann"})");
    // o/r is private and o/other carries no such flag. The stranger tests need this pair: the
    // actor "stranger" reads issues of o/other but gets nothing from o/r.
    Put(twin::kRegRepository, "o/r",
        R"({"full_name":"o/r","name":"r","owner":{"login":"o"},"default_branch":"main","private":true})");
    Put(twin::kRegRepository, "o/other", R"({"full_name":"o/other","name":"other","owner":{"login":"o"}})");
  }

  // A context of the acting user, as the server makes one.
  runtime::Ctx Context(const std::string& actor = "") {
    runtime::Ctx c;
    // The context borrows the running server's store, so records written with Put are visible to
    // resolvers called directly, without a request. It must not outlive the fixture's server.
    c.Store = &server->store();
    c.identityFamily = twin::kRegUser;
    if (!actor.empty()) c.Headers["X-Velmor-Actor"] = {actor};
    return c;
  }

  void Issue(int n, const std::string& extra = "", const std::string& repo = "o/r") {
    // The key is repository, "#" and number, and extra is raw JSON spliced in before the closing
    // brace, so it must begin with a comma. Issue(7) stores
    // {"number":7,"node_id":"I_7","repository_url":".../repos/o/r"} under "o/r#7". The node id
    // comes from the number alone, so equal numbers in two repositories share one.
    Put(twin::kRegIssue, repo + "#" + std::to_string(n),
        R"({"number":)" + std::to_string(n) + R"(,"node_id":"I_)" + std::to_string(n) +
            R"(","repository_url":"https://api.example.com/repos/)" + repo + "\"" + extra + "}");
  }
  void Comment(int id, const std::string& url, const std::string& extra = "") {
    // The url is stored exactly as given, which lets tests try trailing slashes and unusual paths.
    // Nothing here checks that the issue it names exists.
    Put(twin::kRegIssueComment, std::to_string(id),
        R"({"id":)" + std::to_string(id) + R"(,"issue_url":")" + url + "\"" + extra + "}");
  }
};

const std::string kApi = "https://api.example.com/repos/o/r/issues/";

// ---- one issue ---------------------------------------------------------------------

TEST_F(GqlIssueReads, OneIssueProjected) {
  // The record mixes shapes on purpose. Labels come as an object, a bare name and an empty name,
  // of which the first two count. Assignees come as an object and a bare text, and there only the
  // object counts.
  Issue(3, R"(,"state":"closed","state_reason":"completed","author_association":"member",
    "user":{"login":"ann"},"labels":[{"name":"bug","node_id":"L1"},"plain",""],"milestone":{"title":"m"},
    "assignees":[{"login":"o"},"text"],"title":"T","body":"B","locked":true)");
  // Comment 20 is written first, yet the answer must list 4, 5, 20. That is numeric id order:
  // insertion order would start with 20, and text order would put "20" before "4".
  Comment(20, kApi + "3/");
  Comment(4, kApi + "3", R"(,"user":{"login":"o"})");
  // This url lacks the "/repos" part but still ends in "/o/r/issues/3", so the comment belongs to
  // the issue.
  Comment(5, "https://api.example.com/other/o/r/issues/3");
  // Issue 33 shares its first digit with issue 3. The comment must stay out, which proves that the
  // end of the url is compared and not just any part of it.
  Comment(6, kApi + "33");
  const std::string body = Repo(
      "issue(number: 3) { id number title state stateReason closed locked authorAssociation "
      "author { __typename login avatarUrl ... on User { isViewer } } assignees { totalCount nodes { login } } "
      "labels { nodes { id name color description isDefault } } milestone { title state } "
      "comments { nodes { databaseId viewerDidAuthor author { login } } } "
      "reactionGroups { content viewerHasReacted users { totalCount nodes { login } pageInfo { hasNextPage } } } "
      "subIssuesSummary { total completed percentCompleted } parent { id } issueType { id } projectItems { totalCount } "
      "subIssues { totalCount } blockedBy { totalCount } blocking { totalCount } "
      "repository { nameWithOwner defaultBranchRef { name } } }");
  const json::Value v = json::Parse(body).value;
  // The expected texts have their keys in alphabetical order, whatever the order of the selection.
  // The query asks for login before avatarUrl, yet avatarUrl stands first in the expected author.
  // Keep to that order when adding a case.
  CheckAll(v, {
      {"data.repository.issue.id", R"("I_3")"},
      {"data.repository.issue.number", "3"},
      {"data.repository.issue.state", R"("CLOSED")"},
      {"data.repository.issue.stateReason", R"("COMPLETED")"},
      {"data.repository.issue.closed", "true"},
      {"data.repository.issue.locked", "true"},
      {"data.repository.issue.authorAssociation", R"("MEMBER")"},
      // The embedded user alone: no avatar from the user record.
      {"data.repository.issue.author", R"({"__typename":"User","avatarUrl":"","isViewer":false,"login":"ann"})"},
      {"data.repository.issue.assignees", R"({"nodes":[{"login":"o"}],"totalCount":1})"},
      // A label stored by its name alone is a label of that name; an empty name is none.
      {"data.repository.issue.labels.nodes",
       R"([{"color":"","description":null,"id":"L1","isDefault":false,"name":"bug"},)"
       R"({"color":"","description":null,"id":"","isDefault":false,"name":"plain"}])"},
      {"data.repository.issue.milestone", R"({"state":"","title":"m"})"},
      // Comments by the end of their issue_url ("/o/r/issues/3", trailing
      // "/" dropped), in id order.
      {"data.repository.issue.comments.nodes",
       R"([{"author":{"login":"o"},"databaseId":4,"viewerDidAuthor":true},)"
       R"({"author":null,"databaseId":5,"viewerDidAuthor":false},{"author":null,"databaseId":20,"viewerDidAuthor":false}])"},
      {"data.repository.issue.reactionGroups.7",
       R"({"content":"EYES","users":{"nodes":[],"pageInfo":{"hasNextPage":false},"totalCount":0},"viewerHasReacted":false})"},
      {"data.repository.issue.subIssuesSummary", R"({"completed":0,"percentCompleted":0,"total":0})"},
      {"data.repository.issue.parent", "null"},
      {"data.repository.issue.issueType", "null"},
      {"data.repository.issue.projectItems.totalCount", "0"},
      {"data.repository.issue.blocking.totalCount", "0"},
      {"data.repository.issue.repository", R"({"defaultBranchRef":{"name":"main"},"nameWithOwner":"o/r"})"},
  }, body);
}

TEST_F(GqlIssueReads, OneIssueStatesAndOtherRepository) {
  // The first case has no stored state and must answer OPEN, and the second shows that the letter
  // case of a stored state does not matter. A missing reason is null, while "not_planned" turns
  // into the upper-case enum name.
  struct Case {
    const char* extra;
    const char* want;
  } cases[] = {
      {"", R"({"closed":false,"state":"OPEN","stateReason":null})"},
      {R"(,"state":"Open")", R"({"closed":false,"state":"OPEN","stateReason":null})"},
      {R"(,"state":"closed","state_reason":"not_planned")",
       R"({"closed":true,"state":"CLOSED","stateReason":"NOT_PLANNED"})"},
  };
  for (const Case& c : cases) {
    // Each round writes the same key, "o/r#1", so the new record replaces the one before and no
    // state carries over between cases.
    Issue(1, c.extra);
    const json::Value v = json::Parse(Repo("issue(number: 1) { state stateReason closed }")).value;
    EXPECT_EQ(Enc(Dig(v, "data.repository.issue")), c.want) << c.extra;
  }
  // An issue whose url names another repository shows that repository's own record.
  Issue(2, "", "o/other");
  // The key says o/r and the url says o/other, with a trailing slash. The url decides which
  // repository is shown. That repository's record has no wiki flag, so hasWikiEnabled is expected
  // to default to true.
  Put(twin::kRegIssue, "o/r#2", R"({"repository_url":"https://api.example.com/repos/o/other/"})");
  const json::Value v = json::Parse(Repo("issue(number: 2) { repository { nameWithOwner hasWikiEnabled } }")).value;
  EXPECT_EQ(Enc(Dig(v, "data.repository.issue.repository")), R"({"hasWikiEnabled":true,"nameWithOwner":"o/other"})");
}

TEST_F(GqlIssueReads, OneIssueNumbersAndErrors) {
  // Issue 0 exists to show what a missing or quoted number means: both read as 0 and find this
  // record. Issue 7 has no title, so the answer "zero" for "7" proves that the text was not turned
  // into the number 7.
  Issue(0, R"(,"title":"zero")");
  Issue(7);
  struct Case {
    const char* args;
    // The first character picks the check: "{" means an expected issue, anything else a message to
    // find in the body. An empty text is not allowed, because front() needs at least one
    // character. The case 2147483648 is one above the largest 32-bit integer, so it must be
    // refused as an argument and not looked up.
    const char* want;  // the issue, or the error's message
  } cases[] = {
      {"", R"({"title":"zero"})"},
      {"(number: \"7\")", R"({"title":"zero"})"},
      {"(number: 8)", "Could not resolve to an Issue with the number of 8."},
      {"(number: 2147483648)", "Argument 'number' has an invalid value (2147483648)."},
  };
  for (const Case& c : cases) {
    const Answer a = Ask("{ repository(owner: \"o\", name: \"r\") { issue" + std::string(c.args) + " { title } } }");
    const std::string want = c.want;
    if (want.front() == '{') {
      EXPECT_EQ(Enc(Dig(a.json, "data.repository.issue")), want) << c.args;
    } else {
      // A failed lookup has two sides, and both are checked: the message appears in the answer,
      // and the issue field itself is null.
      EXPECT_NE(a.body.find(want), std::string::npos) << c.args << a.body;
      EXPECT_EQ(Enc(Dig(a.json, "data.repository.issue")), "null") << c.args;
    }
  }
  const Answer a = Ask("{ repository(owner: \"o\", name: \"r\") { issue(number: 8) { title } } }");
  EXPECT_EQ(Enc(Dig(a.json, "errors.0.type")), R"("NOT_FOUND")");
}

// ---- the list ------------------------------------------------------------------------

class GqlIssueList : public GqlIssueReads {
 protected:
  // Stores issues that differ in just the points the filters and orders look at: letter case,
  // users as objects or bare logins, missing states and bad dates. The list of o/r by default is 9
  // 3 2 1 4. Adding a record here shifts the expected numbers, cursors and totals of every test on
  // this fixture.
  void SetUp() override {
    GqlIssueReads::SetUp();
    // The author is "O" while the viewer is "o", so finding this issue by "@ME" needs a comparison
    // that ignores letter case. Its labels mix an object with a bare name, and both must count for
    // the label filter.
    Issue(1, R"(,"state":"open","created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-09T00:00:00Z",
      "user":{"login":"O"},"labels":[{"name":"Bug"},"ui"],"body":"hi @ann")");
    Issue(2, R"(,"state":"closed","created_at":"2026-01-02T00:00:00Z","updated_at":"2026-01-03T00:00:00Z",
      "user":"ann","assignees":["o"],"labels":["bug"])");
    // The body holds "@annie", not "@ann". The mentioned filter for "ann" is expected to find it
    // too, since it looks for the text "@ann" within the body. The creation time equals that of
    // issue 2, which tests the order of ties.
    Issue(3, R"(,"state":"OPEN","created_at":"2026-01-02T00:00:00Z","updated_at":"2026-01-02T00:00:00Z",
      "assignee":{"login":"ann"},"body":"@annie")");
    // An unreadable creation date sorts as the oldest: last when descending, first when ascending.
    // The record has no state either, so a states filter leaves it out.
    Issue(4, R"(,"created_at":"bogus","assignees":[{"login":"Ann"}])");
    // The pull_request key marks a pull request by being there, even with a null value, so number
    // 5 appears in no expected list.
    Issue(5, R"(,"created_at":"2026-01-05T00:00:00Z","pull_request":null)");
    Issue(6, R"(,"created_at":"2026-01-05T00:00:00Z")", "o/other");
    // Stored under another repository, but its url names this one.
    Put(twin::kRegIssue, "x/y#9",
        R"({"number":9,"created_at":"2026-01-03T00:00:00Z","repository_url":"https://api.example.com/repos/O/R/x"})");
  }
};

TEST_F(GqlIssueList, FiltersAndOrders) {
  // Ties go by number in the direction of the sort: 2 and 3 were created at the same time and come
  // as 3 2 descending and 2 3 ascending. Issues 4 and 9 have no update time and count as oldest. A
  // states filter matches stored states only, so OPEN gives 3 1 without 9 and 4, although a single
  // issue without a state reads as OPEN. An empty list filters nothing, while a blank state
  // matches nothing. States given in both places must both hold, and an issue must carry every
  // label asked for.
  struct Case {
    const char* args;
    const char* want;
  } cases[] = {
      {"", "9 3 2 1 4"},
      {"(orderBy: {field: CREATED_AT, direction: ASC})", "4 1 2 3 9"},
      {"(orderBy: {field: UPDATED_AT, direction: DESC})", "1 2 3 9 4"},
      {"(orderBy: {field: UPDATED_AT, direction: ASC})", "4 9 3 2 1"},
      {"(orderBy: {field: BOGUS})", "9 3 2 1 4"},
      {"(states: OPEN)", "3 1"},
      {"(states: [])", "9 3 2 1 4"},
      {"(filterBy: {states: [OPEN, CLOSED]})", "3 2 1"},
      {"(states: OPEN, filterBy: {states: [CLOSED]})", ""},
      {"(filterBy: {states: [\" \"]})", ""},
      {"(filterBy: {createdBy: \"@ME\"})", "1"},
      {"(filterBy: {createdBy: \"ann\"})", "2"},
      {"(filterBy: {assignee: \"ann\"})", "3 4"},
      {"(filterBy: {assignee: \"O\"})", "2"},
      {"(filterBy: {mentioned: \"ann\"})", "3 1"},
      {"(filterBy: {labels: [\"BUG\", \"ui\"]})", "1"},
      {"(filterBy: {labels: [\"bug\"]})", "2 1"},
      {"(filterBy: \"junk\", orderBy: 3)", "9 3 2 1 4"},
  };
  for (const Case& c : cases) EXPECT_EQ(Numbers(c.args), c.want) << c.args;
  // "@me" for a caller without an identity record finds nothing (in the
  // public repository, which such a caller can read).
  const std::string other = "{ repository(owner: \"o\", name: \"other\") { issues";
  // The unfiltered case is the control. It shows that the stranger can read issue 6 here, so the
  // empty result for "@me" comes from the filter and not from lack of access.
  for (const auto& [args, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "6"}, {"(filterBy: {createdBy: \"@me\"})", ""}}) {
    const Answer a = Ask(other + args + " { nodes { number } } } }", "stranger");
    std::string got;
    const json::Value nodes = Dig(a.json, "data.repository.issues.nodes");
    // as_array throws when the value is not an array, so an error answer fails the test instead of
    // passing as an empty list.
    for (const auto& n : nodes.as_array()) got += Enc(n.at("number"));
    EXPECT_EQ(got, want) << args;
  }
}

TEST_F(GqlIssueList, CommentsUsersAndRepository) {
  // The url ends in "/01", which is not "/1". The number is compared as text, so this comment
  // stays out.
  Comment(8, kApi + "01");
  Comment(3, kApi + "1/", R"(,"user":"ann")");
  // The issue number is the same but the repository is another, so this comment must stay out as
  // well.
  Comment(5, "https://api.example.com/repos/o/other/issues/1");
  const json::Value v = json::Parse(Repo(
      "issues(filterBy: {createdBy: \"o\"}) { nodes { number authorAssociation author { login avatarUrl ... on User { name } } "
      "comments { nodes { databaseId } } reactionGroups { users { totalCount nodes { login } } } "
      "repository { nameWithOwner hasWikiEnabled defaultBranchRef { id name target { oid } } } } }")).value;
  CheckAll(v, {
      {"data.repository.issues.nodes.0.authorAssociation", R"("NONE")"},
      // The embedded user alone, as every road shows an issue's users.
      {"data.repository.issues.nodes.0.author", R"({"avatarUrl":"","login":"O","name":null})"},
      // Comments by the end of their issue_url, a trailing "/" dropped.
      {"data.repository.issues.nodes.0.comments.nodes", R"([{"databaseId":3}])"},
      {"data.repository.issues.nodes.0.reactionGroups.0", R"({"users":{"nodes":[],"totalCount":0}})"},
      {"data.repository.issues.nodes.0.repository",
       R"({"defaultBranchRef":{"id":"o/r:refs/heads/main","name":"main","target":null},"hasWikiEnabled":true,"nameWithOwner":"o/r"})"},
  }, Enc(v));
}

TEST_F(GqlIssueList, CursorsWalkTheList) {
  const Answer first = Ask("{ repository(owner: \"o\", name: \"r\") { issues(first: 2) { totalCount "
                           "pageInfo { hasNextPage endCursor } nodes { number } } } }");
  // The whole list is 9 3 2 1 4. The first page holds 9 and 3, while totalCount still counts all
  // five. The end cursor points at the second item, so reading after it gives 2 1, and reading the
  // last one before it gives 9.
  EXPECT_EQ(Enc(Dig(first.json, "data.repository.issues")),
            R"({"nodes":[{"number":9},{"number":3}],"pageInfo":{"endCursor":"Y3Vyc29yOjI=","hasNextPage":true},"totalCount":5})");
  EXPECT_EQ(Numbers("(first: 2, after: \"Y3Vyc29yOjI=\")"), "2 1");
  EXPECT_EQ(Numbers("(last: 1, before: \"Y3Vyc29yOjI=\")"), "9");
  // A text for first is an error, so there are no nodes and Numbers returns the body, in which
  // "errors" is then found.
  EXPECT_NE(Numbers("(first: \"x\")").find("errors"), std::string::npos);
}

// Every page is byte for byte the page of the list projected whole.
TEST_F(GqlIssueList, PagesAreTheWholeListPaged) {
  Comment(3, kApi + "1");
  Comment(4, kApi + "2");
  runtime::Ctx ctx = Context();
  gqlwire::Schema paged = twin::gqlTwinSchema();
  gqlwire::Schema whole = twin::gqlTwinSchema();
  // Only this one field is set differently from the other schema, so any difference between the
  // two answers comes from how the issue list is resolved.
  whole.Field("Repository", gqlwire::F("issues", "IssueConnection", twin::gqlRepositoryIssues(true)));
  const std::string sel =
      "totalCount pageInfo { hasNextPage hasPreviousPage startCursor endCursor } edges { cursor node { number state "
      "closed author { login } assignees { nodes { login } } labels { nodes { name } } comments { totalCount nodes { "
      "databaseId } } repository { nameWithOwner } createdAt } }";
  // The cases cover both ends of the list, a filter, an order, and bad input such as a negative
  // count and a broken cursor. Refusals must be identical too, not just good pages.
  const char* args[] = {"",           "(first: 2)", "(first: 2, after: \"Y3Vyc29yOjI=\")", "(last: 3)",
                        "(states: CLOSED)", "(orderBy: {direction: ASC}, first: 4)", "(first: 0)", "(first: -1)",
                        "(after: \"bad\")", "(filterBy: {assignee: \"ann\"}, last: 1)"};
  for (const char* a : args) {
    json::Object body;
    body["query"] = "{ repository(owner: \"o\", name: \"r\") { issues" + std::string(a) + " { " + sel + " } } }";
    const auto [s1, v1] = twin::gqlAnswer(paged, json::ToString(body), &ctx);
    const auto [s2, v2] = twin::gqlAnswer(whole, json::ToString(body), &ctx);
    EXPECT_EQ(s1, s2) << a;
    // Both answers are written in insertion order, so a difference in key order fails as well.
    // Sorting the keys would hide it.
    EXPECT_EQ(json::ToString(v1, {json::Order::Insertion, true}), json::ToString(v2, {json::Order::Insertion, true}))
        << a;
  }
}

// ---- private repositories -------------------------------------------------------------

TEST_F(GqlIssueList, StrangersSeeNothingOfAPrivateRepository) {
  // Through the endpoint the private repository is not there for a stranger;
  // its issues reached through a public one show no repository.
  Put(twin::kRegIssue, "o/other#1", R"({"repository_url":"https://api.example.com/repos/o/r"})");
  // The issue record lives under the public o/other, but its url names the private o/r. The issue
  // itself stays readable to a stranger, and only its repository becomes null.
  const std::string seen = "{ repository(owner: \"o\", name: \"other\") { issue(number: 1) { repository { name } } } }";
  EXPECT_EQ(Enc(Dig(Ask(seen).json, "data.repository.issue.repository")), R"({"name":"r"})");
  EXPECT_EQ(Enc(Dig(Ask(seen, "stranger").json, "data.repository.issue")), R"({"repository":null})");
  // The resolvers themselves, under a parent that names the private
  // repository: the owner reads, a stranger finds nothing.
  const gqlwire::Any parent = gqlwire::Map{{"nameWithOwner", "o/r"}};
  // The resolvers are called without the endpoint, so nothing has checked access to the parent
  // beforehand. Each resolver has to refuse the stranger by itself.
  gqlwire::Args one;
  one.Values["number"] = 1;
  using Resolve = gqlwire::Result (*)(gqlwire::Request&, const gqlwire::Any&, const gqlwire::Args&);
  for (const std::string actor : {"", "stranger"}) {
    runtime::Ctx ctx = Context(actor);
    gqlwire::Request req;
    req.Ctx = &ctx;
    const bool owner = actor.empty();
    for (Resolve r : {twin::Resolve_iv_gql_repository_issue, twin::Resolve_iv_gql_repository_issue_or_pull_request}) {
      EXPECT_EQ(!r(req, parent, one).Err, owner) << actor;
    }
    const auto list = twin::Resolve_iv_gql_repository_issues(req, parent, gqlwire::Args{});
    // The owner gets 6, not the usual 5, because the record put under o/other#1 above names o/r in
    // its url and joins the list. The list answers a stranger with a total of 0, while the two
    // single lookups answer with an error.
    EXPECT_EQ(Enc(gqlwire::ToJson(list.Value.Member("totalCount"))), owner ? "6" : "0") << actor;
  }
}

}  // namespace

namespace {

// ---- the pull request or the issue of a number ------------------------------------------

class GqlEither : public GqlIssueReads {};

TEST_F(GqlEither, PullRequestFirstThenIssue) {
  Canonical();
  Put(twin::kRegIssue, "tb-owner/tb-repo#7",
      R"({"number":7,"title":"an issue","state":"closed","labels":["wip"],"repository_url":"https://api.example.com/repos/tb-owner/tb-repo"})");
  // An issue record with the number of an existing pull request. Number 41 must still answer as
  // the PullRequest, which shows that pull requests are looked up first.
  Put(twin::kRegIssue, "tb-owner/tb-repo#41", R"({"number":41,"title":"shadow"})");
  Put(twin::kRegIssueComment, "c1",
      R"({"id":1,"issue_url":"https://api.example.com/repos/tb-owner/tb-repo/issues/7/","author_association":"member"})");
  const std::string doc =
      "{ repository(owner: \"tb-owner\", name: \"tb-repo\") { issueOrPullRequest(number: %) { __typename "
      "... on PullRequest { title baseRef { id } headRef { id } commits { totalCount } } "
      "... on Issue { title closed labels { nodes { name } } comments { nodes { authorAssociation } } "
      "reactionGroups { viewerHasReacted } repository { nameWithOwner defaultBranchRef { id } } } } } }";
  auto ask = [&](const std::string& n, const std::string& actor = "") {
    std::string q = doc;
    // Fills the number into a copy of the document, so each call starts from the same text. The
    // document needs exactly one percent sign: only the first is replaced, and with none replace
    // would throw.
    q.replace(q.find('%'), 1, n);
    return Ask(q, actor);
  };
  const Answer pull = ask("41");
  EXPECT_EQ(Enc(Dig(pull.json, "data.repository.issueOrPullRequest.__typename")), R"("PullRequest")") << pull.body;
  EXPECT_EQ(Enc(Dig(pull.json, "data.repository.issueOrPullRequest.baseRef.id")), R"("REF_tb-base-branch")");
  // The expected count is read from the REST road for the same pull request, so the check holds
  // even if the stored commits change.
  EXPECT_EQ(Enc(Dig(pull.json, "data.repository.issueOrPullRequest.commits.totalCount")),
            std::to_string(Get("/repos/tb-owner/tb-repo/pulls/41/commits").array().size()));
  const Answer issue = ask("7");
  CheckAll(issue.json, {
      {"data.repository.issueOrPullRequest.__typename", R"("Issue")"},
      {"data.repository.issueOrPullRequest.closed", "true"},
      {"data.repository.issueOrPullRequest.labels.nodes", R"([{"name":"wip"}])"},
      {"data.repository.issueOrPullRequest.comments.nodes.0.authorAssociation", R"("MEMBER")"},
      {"data.repository.issueOrPullRequest.reactionGroups.0.viewerHasReacted", "false"},
      {"data.repository.issueOrPullRequest.repository.nameWithOwner", R"("tb-owner/tb-repo")"},
  }, issue.body);
  const Answer missing = ask("99");
  EXPECT_EQ(Enc(Dig(missing.json, "data.repository.issueOrPullRequest")), "null");
  EXPECT_EQ(Enc(Dig(missing.json, "errors.0.type")), R"("NOT_FOUND")");
  EXPECT_EQ(Enc(Dig(missing.json, "errors.0.message")),
            R"("Could not resolve to an issue or pull request with the number of 99.")");
  // A stranger does not reach the private repository at all.
  EXPECT_EQ(Enc(Dig(ask("7", "stranger").json, "data.repository")), "null");
}

}  // namespace

namespace {

// ---- one issue, every road ----------------------------------------------------------------

// Every field an Issue declares, and every field below them.
const char* const kEveryIssueField =
    "id databaseId number title body bodyText url state stateReason closed "
    "author { __typename login url avatarUrl ... on User { id name databaseId isViewer } } authorAssociation "
    "assignees(first: 10) { totalCount nodes { id login name url avatarUrl databaseId isViewer } } "
    "labels(first: 10) { totalCount nodes { id name description color isDefault } } "
    "milestone { id number title description dueOn state } "
    "comments(first: 10) { totalCount pageInfo { hasNextPage endCursor } nodes { id databaseId url body bodyText "
    "createdAt updatedAt author { __typename login url avatarUrl } authorAssociation includesCreatedEdit isMinimized "
    "minimizedReason viewerDidAuthor reactionGroups { content createdAt viewerHasReacted users(first: 10) { "
    "totalCount nodes { login } } } } } "
    "reactionGroups { content createdAt viewerHasReacted users(first: 10) { totalCount nodes { login } "
    "edges { cursor } pageInfo { hasNextPage hasPreviousPage startCursor endCursor } } } "
    "createdAt updatedAt closedAt locked projectItems(first: 10) { totalCount } "
    "repository { id databaseId name nameWithOwner owner { __typename id login url } description url isPrivate "
    "isFork isArchived hasIssuesEnabled hasWikiEnabled viewerPermission defaultBranchRef { id name target { oid } } "
    "mergeCommitAllowed rebaseMergeAllowed squashMergeAllowed autoMergeAllowed deleteBranchOnMerge } "
    "issueType { id name description color } parent { id } subIssues(first: 10) { totalCount } "
    "subIssuesSummary { total completed percentCompleted } blockedBy(first: 10) { totalCount } "
    "blocking(first: 10) { totalCount }";

// Asks for one issue over five roads with the same selection, so the answers can be compared
// whole. A field added to the selection is at once compared on every road.
class GqlOneIssue : public GqlIssueReads {
 protected:
  // The issue of that number as one road answers it.
  json::Value Road(const std::string& road, int64_t n, const std::string& nodeId) {
    const std::string repo = "repository(owner: \"tb-owner\", name: \"tb-repo\")";
    const std::string f = kEveryIssueField;
    std::string q, at;
    if (road == "issue") {
      q = "{ " + repo + " { issue(number: " + std::to_string(n) + ") { " + f + " } } }";
      at = "data.repository.issue";
    } else if (road == "issueOrPullRequest") {
      q = "{ " + repo + " { issueOrPullRequest(number: " + std::to_string(n) + ") { ... on Issue { " + f + " } } } }";
      at = "data.repository.issueOrPullRequest";
    } else if (road == "node") {
      q = "{ node(id: \"" + nodeId + "\") { ... on Issue { " + f + " } } }";
      at = "data.node";
    } else if (road == "issues") {
      // The list and the search cannot ask for one issue, so they fetch up to 100 and the wanted
      // one is picked out below. It has to be among those 100 to be found.
      q = "{ " + repo + " { issues(first: 100) { nodes { " + f + " } } } }";
      at = "data.repository.issues.nodes";
    } else {
      q = "{ search(query: \"repo:tb-owner/tb-repo is:issue\", type: ISSUE, first: 100) { nodes { ... on Issue { " +
          f + " } } } }";
      at = "data.search.nodes";
    }
    const Answer a = Ask(q);
    EXPECT_FALSE(Dig(a.json, "errors").is_array()) << road << ": " << a.body;
    json::Value v = Dig(a.json, at);
    // The single roads give the issue itself, or null, and are done here. For the list roads the
    // item with the wanted number is returned, and null if it is not there, which then shows as a
    // difference from the issue found by node id.
    if (!v.is_array()) return v;
    for (const json::Value& item : v.get_array()) {
      if (Enc(Dig(item, "number")) == std::to_string(n)) return item;
    }
    return nullptr;
  }
};

// The first place where two values differ, or "".
std::string firstDifference(const json::Value& a, const json::Value& b, const std::string& at = "") {
  if (a.is_object() && b.is_object()) {
    // Walks the keys of the first value only, so the order of keys does not matter. A key found
    // only in the second value is caught by the size check after the loop: {x} against {x, y}
    // passes the loop and then fails as 1 against 2.
    for (const auto& [k, v] : a.get_object()) {
      const json::Value* w = b.get_object().if_contains(k);
      if (!w) return at + "." + std::string(k) + " (only on one side)";
      if (std::string d = firstDifference(v, *w, at + "." + std::string(k)); !d.empty()) return d;
    }
    return a.get_object().size() == b.get_object().size() ? "" : at + " (keys)";
  }
  if (a.is_array() && b.is_array()) {
    // Lengths are compared first, so the loop can use one index for both arrays. Items are
    // compared by position, so a different order counts as a difference.
    if (a.get_array().size() != b.get_array().size()) return at + " (lengths)";
    for (size_t i = 0; i < a.get_array().size(); ++i) {
      if (std::string d = firstDifference(a.get_array()[i], b.get_array()[i], at + "." + std::to_string(i)); !d.empty())
        return d;
    }
    return "";
  }
  // Reached for plain values and for two values of different kinds. They are compared as JSON
  // text, so the number 1 and the text "1" differ. The path tells where, as in
  // ".labels.totalCount: 2 and 1".
  return json::ToString(a) == json::ToString(b) ? "" : at + ": " + json::ToString(a) + " and " + json::ToString(b);
}

// One issue answers alike on every road that reads it: by number, in the
// pull request or issue of a number, by node id, in the list and found by
// search. A new issue with a comment, as the REST operations make them, and
// one whose record is unlike theirs (labels by name, counted reactions, a
// typed author, no html_url, no number of its own).
TEST_F(GqlOneIssue, EveryRoadAnswersOneIssueAlike) {
  Canonical();
  const Answer made = Send("POST", "/repos/tb-owner/tb-repo/issues", R"({"title":"Flaky","body":"It fails"})");
  ASSERT_EQ(made.status, 201) << made.body;
  // Number and node id are taken from the answer, because the server chooses them. The asserts
  // around this stop the test early, since every later step needs the issue and its comment.
  const int64_t n = Dig(made.json, "number").to_number<int64_t>();
  const std::string id = Dig(made.json, "node_id").as_string().c_str();
  ASSERT_EQ(Send("POST", "/repos/tb-owner/tb-repo/issues/" + std::to_string(n) + "/comments", R"({"body":"same"})")
                .status,
            201);
  // The record has no number, so 70 can only come from its key. The reason is written with a
  // hyphen and one reaction count is a text, and both must still be understood: NOT_PLANNED and a
  // count of 1.
  Put(twin::kRegIssue, "tb-owner/tb-repo#70",
      R"({"node_id":"I_70","title":"odd","state":"closed","state_reason":"not-planned","author_association":"member",
      "repository_url":"https://api.example.com/repos/tb-owner/tb-repo","labels":[{"name":"bug","node_id":"L1"},"plain",""],
      "reactions":{"+1":2,"eyes":"1"},"user":{"login":"robot","type":"Bot"},"milestone":{"title":"m"},
      "assignees":[{"login":"tb-owner"},"text"],"type":{"node_id":"IT","name":"Task"}})");

  const char* const roads[] = {"issue", "issueOrPullRequest", "node", "issues", "search"};
  for (const auto& [number, nodeId] : {std::pair{n, id}, std::pair{int64_t{70}, std::string("I_70")}}) {
    const json::Value byNode = Road("node", number, nodeId);
    // Without this check a missing issue could pass unnoticed, because null on every road compares
    // as equal.
    ASSERT_TRUE(byNode.is_object()) << number;
    for (const char* road : roads) {
      const json::Value v = Road(road, number, nodeId);
      EXPECT_EQ(firstDifference(byNode, v), "") << "issue " << number << ": node(id:) and " << road;
    }
    // The eight reaction groups of the issue and of its comments, none of
    // them the viewer's, their users a list.
    std::vector<json::Value> subjects = {byNode};
    // The reaction checks below run on the issue and on each of its comments, so both are gathered
    // in one list.
    const json::Value comments = Dig(byNode, "comments.nodes");
    if (comments.is_array())
      for (const json::Value& c : comments.get_array()) subjects.push_back(c);
    for (const json::Value& subject : subjects) {
      const json::Value groups = Dig(subject, "reactionGroups");
      // A value that is not an array counts as 0 groups and fails here, before the loop tries to
      // read it as an array.
      ASSERT_EQ(groups.is_array() ? groups.get_array().size() : 0, 8u) << json::ToString(subject);
      for (const json::Value& g : groups.get_array()) {
        EXPECT_EQ(Enc(Dig(g, "viewerHasReacted")), "false");
        // The record stores counts but no names. The list of users stays empty even where
        // totalCount is 2.
        EXPECT_EQ(Enc(Dig(g, "users.nodes")), "[]");
      }
    }
  }
  const json::Value odd = Road("node", 70, "I_70");
  // Checks the odd issue against fixed values, since agreement alone would also hold if all roads
  // were wrong in the same way. Two labels remain because the empty name is dropped, and group 0
  // takes the "+1" count while group 7 takes "eyes".
  CheckAll(odd, {
      {"number", "70"},
      {"url", R"("https://example.com/tb-owner/tb-repo/issues/70")"},
      {"stateReason", R"("NOT_PLANNED")"},
      {"authorAssociation", R"("MEMBER")"},
      {"author.__typename", R"("Bot")"},
      {"labels.totalCount", "2"},
      {"reactionGroups.0.users.totalCount", "2"},
      {"reactionGroups.7.users.totalCount", "1"},
      {"issueType.name", R"("Task")"},
  }, Enc(odd));
  // Makes sure that the new issue's comment was really part of the comparison and not missing on
  // every road.
  EXPECT_EQ(Enc(Dig(Road("node", n, id), "comments.totalCount")), "1");
}

}  // namespace

namespace {

// ---- a pull request's comments, every road ------------------------------------------------

// A pull request's comments answer alike on every road that reads the pull
// request: by number, in the pull request or issue of a number, by node id,
// in the list and found by search (which once answered null flags and only
// the stored groups above 0; the pull request of a number, no counts).
TEST_F(GqlOneIssue, EveryRoadAnswersAPullRequestsCommentsAlike) {
  Canonical();
  // Comments on a pull request are made through the issues path with the pull request's number.
  // This one comes from the server, while the next is written straight into the store with
  // reaction counts.
  ASSERT_EQ(Send("POST", "/repos/tb-owner/tb-repo/issues/41/comments", R"({"body":"made"})").status, 201);
  Put(twin::kRegIssueComment, "reacted",
      R"({"id":9,"node_id":"IC_9","html_url":"https://example.com/tb-owner/tb-repo/pull/41#issuecomment-9",
      "issue_url":"https://api.example.com/repos/tb-owner/tb-repo/issues/41","body":"b","user":{"login":"tb-owner"},
      "created_at":"2026-01-02T00:00:00Z","updated_at":"2026-01-02T00:00:00Z","reactions":{"+1":2,"heart":1}})");
  const std::string fields =
      "comments(first: 20) { totalCount nodes { id databaseId url body bodyText createdAt updatedAt author { login } "
      "authorAssociation includesCreatedEdit isMinimized minimizedReason viewerDidAuthor "
      "reactionGroups { content viewerHasReacted users { totalCount } } } }";
  const std::string repo = "repository(owner: \"tb-owner\", name: \"tb-repo\")";
  // Each road has its query and the path to its answer. Every query also asks for the number,
  // which is needed to find pull request 41 in the two roads that return lists.
  const struct {
    const char* road;
    std::string query, at;
  } roads[] = {
      {"pullRequest", "{ " + repo + " { pullRequest(number: 41) { number " + fields + " } } }",
       "data.repository.pullRequest"},
      {"issueOrPullRequest",
       "{ " + repo + " { issueOrPullRequest(number: 41) { ... on PullRequest { number " + fields + " } } } }",
       "data.repository.issueOrPullRequest"},
      {"node", "{ node(id: \"tb-pr-41-node-id\") { ... on PullRequest { number " + fields + " } } }", "data.node"},
      {"pullRequests", "{ " + repo + " { pullRequests(first: 50) { nodes { number " + fields + " } } } }",
       "data.repository.pullRequests.nodes"},
      {"search",
       "{ search(query: \"repo:tb-owner/tb-repo is:pr\", type: ISSUE, first: 50) { nodes { ... on PullRequest { "
       "number " + fields + " } } } }",
       "data.search.nodes"},
  };
  json::Value first;
  for (const auto& r : roads) {
    const Answer a = Ask(r.query);
    ASSERT_FALSE(Dig(a.json, "errors").is_array()) << r.road << ": " << a.body;
    json::Value v = Dig(a.json, r.at);
    if (v.is_array()) {
      json::Value found;
      for (const json::Value& item : v.get_array())
        if (Enc(Dig(item, "number")) == "41") found = item;
      // If 41 is not in the list, the value stays null and the count check below stops the test
      // with the name of the road.
      v = found;
    }
    const json::Value comments = Dig(v, "comments");
    // Requires at least five comments, more than the two added here, so that roads cannot agree
    // merely by answering few or none.
    ASSERT_GE(Dig(comments, "nodes").is_array() ? Dig(comments, "nodes").get_array().size() : 0, 5u) << r.road;
    // The first road, pullRequest, sets the answer that the others are measured against. It is
    // checked against fixed values once, because the later comparisons carry those values over to
    // every other road.
    if (first.is_null()) {
      first = comments;
      // The stored counts in their groups, the flags false.
      const json::Value reacted = Dig(first, "nodes.0");
      // Comment 9 is expected first. Its stored counts land in fixed places, "+1" in group 0 and
      // "heart" in group 5, and flags that the record does not hold answer false, not null.
      CheckAll(reacted, {{"databaseId", "9"},
                         {"isMinimized", "false"},
                         {"includesCreatedEdit", "false"},
                         {"reactionGroups.0", R"({"content":"THUMBS_UP","users":{"totalCount":2},"viewerHasReacted":false})"},
                         {"reactionGroups.5.users.totalCount", "1"}},
               Enc(reacted));
      continue;
    }
    EXPECT_EQ(firstDifference(first, comments), "") << "pullRequest(number:) and " << r.road;
  }
}

}  // namespace
