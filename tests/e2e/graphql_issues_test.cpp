// GraphQL reads of issues on the real binary, over issues and comments made
// through REST on the boot world: the list's filters, orders and cursors,
// each issue's comments, the issue a number names, and the documents the
// official command-line client sends for its issue commands. Issues made in
// one run share their second of twin time, so the orders here come down to
// the number tie-break; distinct times are the library tests' part.
#include "e2e/answer_json.hpp"
#include "e2e/shared_twin.hpp"
#include "support/http.hpp"

#include "json/json.hpp"

#include <gtest/gtest.h>

#include <tuple>

using namespace e2e;

namespace {

class GraphQLIssues : public SharedTwin<GraphQLIssues> {
 public:
  static constexpr bool kResetEachTest = true;

 protected:
  static testhttp::Response rest(const std::string& method, const std::string& target, const std::string& body,
                                 const std::string& actor = "") {
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
    if (!actor.empty()) headers.emplace_back("X-Velmor-Actor", actor);
    const testhttp::Response r = testhttp::Do(port, method, "/repos/tb-owner/tb-repo" + target, body, headers);
    EXPECT_LT(r.status, 300) << method << " " << target << " " << r.body;
    return r;
  }
  // The answer to a document with variables, as an actor.
  static json::Value ask(const std::string& doc, const std::string& vars, const std::string& actor = "") {
    json::Object o;
    o["query"] = doc;
    o["variables"] = json::Parse(vars).value;
    std::vector<std::pair<std::string, std::string>> headers;
    if (!actor.empty()) headers.emplace_back("X-Velmor-Actor", actor);
    const testhttp::Response r = testhttp::Do(port, "POST", "/graphql", json::ToString(o), headers);
    EXPECT_EQ(r.status, 200) << r.body;
    return Parsed(r);
  }
  // Three issues (#45 by the owner mentioning the reviewer, #46 by the
  // reviewer, #47 by the owner and closed) and comments on two of them,
  // made in an interleaved order.
  static void makeWorld() {
    EXPECT_EQ(At(Parsed(rest("POST", "/issues", R"({"title":"first","body":"cc @TB-Reviewer-Login"})")), "number"),
              "45");
    rest("POST", "/issues", R"({"title":"second","body":"plain"})", "tb-reviewer-login");
    rest("POST", "/issues", R"({"title":"third"})");
    rest("PATCH", "/issues/47", R"({"state":"closed"})");
    rest("POST", "/issues/45/comments", R"({"body":"c1"})");
    rest("POST", "/issues/46/comments", R"({"body":"c2"})", "tb-reviewer-login");
    rest("POST", "/issues/45/comments", R"({"body":"c3"})", "tb-reviewer-login");
  }
};

const char* const kList = R"(query($first: Int, $after: String, $states: [IssueState!], $filter: IssueFilters,
    $order: IssueOrder) {
  repository(owner: "tb-owner", name: "tb-repo") {
    issues(first: $first, after: $after, states: $states, filterBy: $filter, orderBy: $order) {
      totalCount
      nodes { number comments(first: 10) { nodes { body } } }
      pageInfo { hasNextPage endCursor }
    }
  }
})";

// The numbers of a list answer, blank-separated.
std::string numbers(const json::Value& answer) {
  std::string out;
  const json::Value nodes = json::Parse(At(answer, "data.repository.issues.nodes")).value;
  if (const auto* list = nodes.if_array())
    for (const json::Value& n : *list) out += (out.empty() ? "" : " ") + At(n, "number");
  return out;
}

TEST_F(GraphQLIssues, TheListOfRestMadeIssues) {
  makeWorld();
  struct Case {
    const char* vars;
    const char* want;
  } cases[] = {
      {"{}", "47 46 45"},
      {R"({"states":["OPEN"]})", "46 45"},
      {R"({"states":["CLOSED"]})", "47"},
      {R"({"filter":{"states":["CLOSED","OPEN"]}})", "47 46 45"},
      {R"({"states":["OPEN"],"filter":{"states":["CLOSED"]}})", ""},
      {R"({"filter":{"createdBy":"@me"}})", "47 45"},
      {R"({"filter":{"createdBy":"TB-Reviewer-Login"}})", "46"},
      {R"({"filter":{"mentioned":"tb-reviewer-login"}})", "45"},
      {R"({"filter":{"mentioned":"tb-owner"}})", ""},
      // Issues made through REST carry no assignees or labels.
      {R"({"filter":{"assignee":"tb-owner"}})", ""},
      {R"({"filter":{"labels":["bug"]}})", ""},
      {R"({"filter":{"labels":[]}})", "47 46 45"},
      {R"({"order":{"field":"CREATED_AT","direction":"ASC"}})", "45 46 47"},
      {R"({"order":{"field":"CREATED_AT","direction":"DESC"}})", "47 46 45"},
      {R"({"order":{"field":"UPDATED_AT","direction":"ASC"}})", "45 46 47"},
      {R"({"order":{"field":"UPDATED_AT","direction":"DESC"}})", "47 46 45"},
  };
  for (const Case& c : cases) {
    const json::Value a = ask(kList, c.vars);
    EXPECT_EQ(At(a, "errors"), "null") << c.vars << " " << json::ToString(a);
    EXPECT_EQ(numbers(a), c.want) << c.vars;
  }

  // The cursor of one page leads to the next.
  const json::Value first = ask(kList, R"({"first":2})");
  EXPECT_EQ(numbers(first), "47 46");
  EXPECT_EQ(At(first, "data.repository.issues.totalCount"), "3");
  EXPECT_EQ(At(first, "data.repository.issues.pageInfo.hasNextPage"), "true");
  const json::Value next = ask(kList, R"({"first":2,"after":)" + At(first, "data.repository.issues.pageInfo.endCursor") + "}");
  EXPECT_EQ(numbers(next), "45");
  EXPECT_EQ(At(next, "data.repository.issues.pageInfo.hasNextPage"), "false");
  // Each issue's comments in the order they were made.
  EXPECT_EQ(At(next, "data.repository.issues.nodes.0.comments.nodes"), R"([{"body":"c1"},{"body":"c3"}])");
  EXPECT_EQ(At(first, "data.repository.issues.nodes.1.comments.nodes"), R"([{"body":"c2"}])");

  // An actor the twin does not know reaches neither the private repository
  // nor, through "@me", anyone's issues.
  const json::Value stranger = ask(kList, R"({"filter":{"createdBy":"@me"}})", "nobody-at-all");
  EXPECT_EQ(At(stranger, "data.repository"), "null");
  EXPECT_EQ(numbers(stranger), "");
}

TEST_F(GraphQLIssues, ANumberNamesThePullRequestOrTheIssue) {
  makeWorld();
  const json::Value a = ask(R"({ repository(owner: "tb-owner", name: "tb-repo") {
    pr: issueOrPullRequest(number: 41) { __typename ... on PullRequest { title } }
    issue: issueOrPullRequest(number: 46) { __typename ... on Issue { title author { login } } } } })", "{}");
  EXPECT_EQ(At(a, "errors"), "null") << json::ToString(a);
  EXPECT_EQ(At(a, "data.repository.pr.__typename"), R"("PullRequest")");
  EXPECT_EQ(At(a, "data.repository.issue"),
            R"({"__typename":"Issue","author":{"login":"tb-reviewer-login"},"title":"second"})");
}

// What the official command-line client (the version Debian 12 ships) sends
// first for `issue close N` and `issue reopen N`, and for `issue view N
// --json number,title,state`: the number looked up as an issue or a pull
// request, `state` on both under one key.
const char* const kLookupToChange =
    "\n\tquery IssueByNumber($owner: String!, $repo: String!, $number: Int!) {\n\t\trepository(owner: $owner, "
    "name: $repo) {\n\t\t\thasIssuesEnabled\n\t\t\tissue: issueOrPullRequest(number: $number) {\n\t\t\t\t"
    "__typename\n\t\t\t\t...on Issue{id,number,title,state}\n\t\t\t\t...on PullRequest{id,number,title,state}"
    "\n\t\t\t}\n\t\t}\n\t}";
const char* const kLookupToView =
    "\n\tquery IssueByNumber($owner: String!, $repo: String!, $number: Int!) {\n\t\trepository(owner: $owner, "
    "name: $repo) {\n\t\t\thasIssuesEnabled\n\t\t\tissue: issueOrPullRequest(number: $number) {\n\t\t\t\t"
    "__typename\n\t\t\t\t...on Issue{number,title,state,id}\n\t\t\t\t...on PullRequest{number,title,state,id}"
    "\n\t\t\t}\n\t\t}\n\t}";
// ... and then, for an issue, to close or reopen it.
const char* const kIssueClose = "mutation IssueClose($input:CloseIssueInput!){closeIssue(input: $input){issue{id}}}";
const char* const kIssueReopen =
    "mutation IssueReopen($input:ReopenIssueInput!){reopenIssue(input: $input){issue{id}}}";

TEST_F(GraphQLIssues, TheCommandLineClientsIssueCommands) {
  makeWorld();
  const std::string vars = R"({"owner":"tb-owner","repo":"tb-repo","number":)";
  // The lookup answers data and no error, for an issue and for a pull request.
  const std::string issue45 = At(Parsed(rest("GET", "/issues/45", "")), "node_id");
  // The whole answer, as written.
  auto lookup = [&](const char* doc, int number) {
    json::Object o;
    o["query"] = doc;
    o["variables"] = json::Parse(vars + std::to_string(number) + "}").value;
    const testhttp::Response r = testhttp::Do(port, "POST", "/graphql", json::ToString(o));
    EXPECT_EQ(r.status, 200);
    return r.body;
  };
  EXPECT_EQ(lookup(kLookupToChange, 45),
            R"({"data":{"repository":{"hasIssuesEnabled":true,"issue":{"__typename":"Issue","id":)" + issue45 +
                R"(,"number":45,"title":"first","state":"OPEN"}}}})" "\n");
  EXPECT_EQ(lookup(kLookupToView, 45),
            R"({"data":{"repository":{"hasIssuesEnabled":true,"issue":{"__typename":"Issue","number":45,"title":"first",)"
            R"("state":"OPEN","id":)" + issue45 + "}}}}\n");
  EXPECT_EQ(lookup(kLookupToChange, 41),
            R"({"data":{"repository":{"hasIssuesEnabled":true,"issue":{"__typename":"PullRequest","id":"tb-pr-41-node-id",)"
            R"("number":41,"title":"Fix pagination cursor off-by-one","state":"OPEN"}}}})" "\n");

  // `issue close` and `issue reopen`: the lookup's id to the mutation, and
  // the issue as the next `issue view` finds it.
  for (const auto& [doc, field, state] : {std::tuple{kIssueClose, "closeIssue", "CLOSED"},
                                          std::tuple{kIssueReopen, "reopenIssue", "OPEN"}}) {
    const json::Value id = json::Parse(At(ask(kLookupToChange, vars + "45}"), "data.repository.issue.id")).value;
    json::Object input;
    input["issueId"] = id;
    json::Object v;
    v["input"] = std::move(input);
    const json::Value done = ask(doc, json::ToString(v));
    EXPECT_EQ(json::ToString(done), std::string(R"({"data":{")") + field + R"(":{"issue":{"id":)" + issue45 + "}}}}");
    EXPECT_EQ(At(ask(kLookupToView, vars + "45}"), "data.repository.issue.state"), std::string("\"") + state + "\"");
  }
}

}  // namespace
