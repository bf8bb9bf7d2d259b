// POST /graphql on the real binary: one exact answer for every kind of error
// the endpoint can give, the escaping of its answers, the types it serves,
// and its entry in the route listing.
#include "e2e/shared_twin.hpp"
#include "support/http.hpp"

#include "json/json.hpp"

#include <gtest/gtest.h>

using namespace e2e;

namespace {

class GraphQL : public SharedTwin<GraphQL> {
 protected:
  static testhttp::Response Post(const std::string& body) { return testhttp::Do(port, "POST", "/graphql", body); }
  // A request body for a query (and an operation name).
  static std::string Query(const std::string& q, const std::string& op = "") {
    json::Object o;
    o["query"] = q;
    if (!op.empty()) o["operationName"] = op;
    return json::ToString(o);
  }
};

// 2^17 selections once the fragments are expanded.
std::string doublingFragments() {
  std::string doc = "{ ...F17 }\nfragment F0 on Query { __typename }\n";
  for (int i = 1; i <= 17; ++i) {
    doc += "fragment F" + std::to_string(i) + " on Query { ...F" + std::to_string(i - 1) + " ...F" +
           std::to_string(i - 1) + " }\n";
  }
  return doc;
}

TEST_F(GraphQL, OneExactAnswerPerErrorKind) {
  struct Case {
    const char* name;
    std::string body;
    int status;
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
      {"field error beside data", Query("mutation { __typename closeIssue(input: {}) { clientMutationId } }"), 200,
       R"({"data":{"__typename":"Mutation","closeIssue":null},"errors":[{"path":["closeIssue"],"locations":[{"column":23,"line":1}],"message":"Field 'closeIssue' of type 'Mutation' is not served by this twin yet"}]})"},
      {"node limit",
       Query("{ search(first: 100) { nodes { ... on PullRequest { comments(first: 100) { nodes { reactionGroups {"
             " users(first: 100) { nodes { login } } } } } } } } }"),
       200,
       R"({"errors":[{"type":"MAX_NODE_LIMIT_EXCEEDED","locations":[],"message":"This query requests up to 1,010,100 possible nodes which exceeds the maximum limit of 500,000."}]})"},
      {"expansion budget", Query(doublingFragments()), 200,
       R"({"errors":[{"locations":[],"message":"Query is too large: more than 50000 selections or 256 levels once fragments are expanded"}]})"},
  };
  for (const auto& c : cases) {
    const auto r = Post(c.body);
    ASSERT_TRUE(r.ok) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.header("content-type"), "application/json") << c.name;
    EXPECT_EQ(r.body, c.want + "\n") << c.name;
  }
}

TEST_F(GraphQL, AnswersEscapeMarkupCharacters) {
  const auto r = Post(Query("query A { __typename }", "<b>&"));
  EXPECT_EQ(r.body, R"({"errors":[{"locations":[],"message":"No operation named \"\u003cb\u003e\u0026\""}]})"
                    "\n");
}

TEST_F(GraphQL, TypeProbesListFieldsInDeclarationOrder) {
  const auto r = Post(Query(
      R"({ m: __type(name: "Mutation") { kind fields { name } } r: __type(name: "Repository") { kind fields { name } })"
      R"( e: __type(name: "PullRequestState") { kind fields { name } } u: __type(name: "SearchResultItem") { kind } })"));
  const std::string mutation =
      R"({"kind":"OBJECT","fields":[{"name":"addComment"},{"name":"addPullRequestReview"},{"name":"closeIssue"},)"
      R"({"name":"closePullRequest"},{"name":"convertPullRequestToDraft"},{"name":"createIssue"},)"
      R"({"name":"createPullRequest"},{"name":"markPullRequestReadyForReview"},{"name":"mergePullRequest"},)"
      R"({"name":"reopenIssue"},{"name":"reopenPullRequest"},{"name":"updateIssue"}]})";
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
  ASSERT_TRUE(routes && routes->is_array());
  std::vector<std::string> graphql;
  for (const auto& route : routes->get_array()) {
    if (json::ToString(route.at("template")) == "\"/graphql\"") graphql.push_back(json::ToString(route));
  }
  EXPECT_EQ(graphql, std::vector<std::string>{R"({"method":"POST","template":"/graphql"})"});
  // Any other method on the path is no route of the twin.
  EXPECT_EQ(testhttp::Do(port, "GET", "/graphql").status, 404);
}

}  // namespace
