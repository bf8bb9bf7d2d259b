// What GraphQL documents cost the twin, counted in the records its
// resolvers read: a mutation's payload reads what its selection asks for
// (never the subject's comments it does not show), counting a search makes
// no row, the comments of the rows shown are found in one walk, repeated
// fields are answered once, and a document past its budget or quoting a
// huge argument answers in bounds, in the service's words.
#include "twin/graphql/graphql.hpp"
#include "twin/pulls_world.hpp"
#include "twin/registers.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace pulls_test;

namespace {

class Cost : public PullsWorld {
 protected:
  void SetUp() override {
    PullsWorld::SetUp();
    Canonical();
  }

  // The answer to a document, and the records read answering it.
  std::pair<Answer, uint64_t> Graphql(const std::string& doc, const std::string& actor = "") {
    json::Object body;
    body["query"] = doc;
    std::vector<std::pair<std::string, std::string>> headers;
    if (!actor.empty()) headers.emplace_back("X-Velmor-Actor", actor);
    const uint64_t before = server->store().Reads();
    Answer a = Send("POST", "/graphql", json::ToString(body), headers);
    return {a, server->store().Reads() - before};
  }

  void Comment(int issue, int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(Send("POST", "/repos/tb-owner/tb-repo/issues/" + std::to_string(issue) + "/comments",
                     "{\"body\":\"c" + std::to_string(i) + "\"}")
                    .status,
                201);
    }
  }
  void Issues(int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(Send("POST", "/repos/tb-owner/tb-repo/issues", "{\"title\":\"i" + std::to_string(i) + "\"}").status,
                201);
    }
  }
  int64_t CommentsOf(int number) {
    return Dig(Get("/repos/tb-owner/tb-repo/issues/" + std::to_string(number)).json, "comments").as_int64();
  }
};

std::string addComments(int n, const std::string& selection) {
  std::string doc = "mutation {";
  for (int i = 0; i < n; ++i) {
    doc += " c" + std::to_string(i) + ": addComment(input: {subjectId: \"tb-pr-41-node-id\", body: \"b" +
           std::to_string(i) + "\", clientMutationId: \"m" + std::to_string(i) + "\"}) { " + selection + " }";
  }
  return doc + " }";
}

TEST_F(Cost, AMutationReadsNoCommentsItDoesNotShow) {
  for (const std::string selection : {"clientMutationId", "subject { id ... on PullRequest { title state } }",
                                      "commentEdge { node { body author { login } } }"}) {
    SCOPED_TRACE(selection);
    const uint64_t one = Graphql(addComments(1, selection)).second;
    const uint64_t two = Graphql(addComments(2, selection)).second;
    Comment(41, 100);
    // Neither the comments stored nor the fields before it change what a
    // mutation reads.
    EXPECT_EQ(Graphql(addComments(1, selection)).second, one);
    EXPECT_EQ(Graphql(addComments(5, selection)).second, one + 4 * (two - one));
  }
  // Every acknowledged comment is stored once.
  const int64_t before = CommentsOf(41);
  const auto [answer, reads] = Graphql(addComments(20, "clientMutationId"));
  EXPECT_EQ(Dig(answer.json, "data.c19.clientMutationId").as_string(), "m19");
  EXPECT_EQ(CommentsOf(41), before + 20);
}

TEST_F(Cost, SearchCountsWithoutMakingRowsAndFindsCommentsInOneWalk) {
  Issues(40);
  const std::string count = R"({ search(query: "repo:tb-owner/tb-repo") { issueCount } })";
  const std::string shown =
      R"({ search(query: "repo:tb-owner/tb-repo is:issue", first: 30) { nodes { ... on Issue { number comments { totalCount } } } } })";
  const auto [counted, countReads] = Graphql(count);
  EXPECT_EQ(counted.body, "{\"data\":{\"search\":{\"issueCount\":44}}}\n");
  const uint64_t shownReads = Graphql(shown + " ").second;
  for (int n = 1; n <= 40; ++n) Comment(n + 44, 5);
  // Counting reads no comment; showing 30 issues with their comment counts
  // reads the 200 comments once, not once a row.
  EXPECT_EQ(Graphql(count + " ").second, countReads);
  const auto [after, afterReads] = Graphql(shown + "  ");
  EXPECT_EQ(Dig(after.json, "data.search.nodes.0.comments.totalCount").as_int64(), 5);
  EXPECT_LE(afterReads - shownReads, 200u + 30u);
}

TEST_F(Cost, RepeatedFieldsAnswerOnce) {
  const std::string one = R"(search(query: "repo:tb-owner/tb-repo") { issueCount })";
  const std::string pulls = R"(pullRequests(first: 4) { nodes { number commits { totalCount } } })";
  auto aliases = [](int n, const std::string& field) {
    std::string d;
    for (int i = 0; i < n; ++i) d += " a" + std::to_string(i) + ": " + field;
    return d;
  };
  // (The first answer of a world may make facts the later ones share.)
  Graphql("{" + aliases(1, one) + " } ");
  const auto [single, singleReads] = Graphql("{" + aliases(1, one) + " }");
  const auto [many, manyReads] = Graphql("{" + aliases(200, one) + " }");
  EXPECT_EQ(manyReads, singleReads);
  EXPECT_EQ(Dig(many.json, "data.a199"), Dig(single.json, "data.a0"));
  const std::string repo = R"({ repository(owner: "tb-owner", name: "tb-repo") {)";
  Graphql(repo + aliases(1, pulls) + " } } ");
  const auto [p1, p1Reads] = Graphql(repo + aliases(1, pulls) + " } }");
  const auto [p200, p200Reads] = Graphql(repo + aliases(200, pulls) + " } }");
  EXPECT_EQ(p200Reads, p1Reads);
  EXPECT_EQ(Dig(p200.json, "data.repository.a199"), Dig(p1.json, "data.repository.a0"));
}

TEST_F(Cost, HugeArgumentsAreQuotedInBounds) {
  const std::string owner(200000, 'A');
  std::string doc = "query($o: String!) {";
  for (int i = 0; i < 100; ++i) doc += " a" + std::to_string(i) + ": repository(owner: $o, name: \"x\") { name }";
  json::Object body;
  body["query"] = doc + " }";
  body["variables"] = json::Object{{"o", owner}};
  const Answer a = Send("POST", "/graphql", json::ToString(body), {{"X-Velmor-Actor", "mallory"}});
  EXPECT_LT(a.body.size(), 100u * 4300u);
  EXPECT_EQ(Dig(a.json, "errors.99.message").as_string(),
            "Could not resolve to a Repository with the name '" + std::string(4096, 'A') + "...'.");
  EXPECT_EQ(Dig(a.json, "errors.99.path.0").as_string(), "a99");
}

TEST(CostInProcess, ADocumentPastItsBudgetStopsInTheServicesWords) {
  gqlwire::Schema s = twin::gqlTwinSchema();
  // Just enough for the four pull requests to be projected (as the list's
  // first node is made) and the first one's title answered.
  s.WorkBudget = 3973;
  auto server = twin::newTwin();
  std::string err;
  ASSERT_TRUE(server->ApplyBootWorld("", &err)) << err;
  runtime::Ctx c;
  c.Store = &server->store();
  c.Regs = &server->regs();
  c.identityFamily = twin::kRegUser;
  const auto [status, value] = twin::gqlAnswer(
      s,
      R"({"query":"{ a: repository(owner: \"tb-owner\", name: \"tb-repo\") { name } b: repository(owner: \"tb-owner\", name: \"tb-repo\") { pullRequests(first: 4) { nodes { title } } } c: viewer { login } }"})",
      &c);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(json::ToString(value, {json::Order::Insertion}),
            R"({"data":{"a":{"name":"tb-repo"},"b":{"pullRequests":{"nodes":[{"title":"Bump vendored dependencies"},null,null,null]}},"c":null},)"
            R"("errors":[{"type":"RESOURCE_LIMITS_EXCEEDED","path":["b","pullRequests","nodes",1],"locations":[{"column":139,"line":1}],"message":"Resource limits for this query exceeded."}]})");
}

TEST(CostInProcess, AResolverThatThrowsIsTheRequestsFault) {
  gqlwire::Schema s = twin::gqlTwinSchema();
  s.Field("Query", gqlwire::F("broken", "String", [](gqlwire::Request&, const gqlwire::Any&, const gqlwire::Args&)
                                                       -> gqlwire::Result { throw std::runtime_error("bad state"); }));
  runtime::Ctx c;
  const auto [status, value] = twin::gqlAnswer(s, R"({"query":"{ broken }"})", &c);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(json::ToString(value, {json::Order::Insertion}),
            R"({"data":{"broken":null},"errors":[{"path":["broken"],"locations":[{"column":3,"line":1}],"message":"internal error"}]})");
  EXPECT_EQ(c.faults, std::vector<std::string>{"bad state"});
}

}  // namespace
