// What GraphQL documents cost the twin, counted in the records its
// resolvers read: a mutation's payload reads what its selection asks for
// (never the subject's comments it does not show), counting a search makes
// no row, the comments of the rows shown are found in one walk, repeated
// fields are answered once, a document past its budget or quoting a
// huge argument answers in bounds, in the service's words, text a filter
// scans is charged, and a document costs the same whatever kept facts
// earlier documents left and whatever indexes earlier requests made.
#include "twin/graphql/graphql.hpp"
#include "twin/graphql/projections.hpp"
#include "twin/pulls_world.hpp"
#include "twin/registers.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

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

// What documents cost, answered in process on the boot world: facts are kept
// across documents in `memo` as the request road keeps them for pure reads.
class CostInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    server = twin::newTwin();
    std::string err;
    ASSERT_TRUE(server->ApplyBootWorld("", &err)) << err;
  }

  // The status and answer of a document, and the work it did.
  std::tuple<int, json::Value, int64_t> Run(const gqlwire::Schema& s, const std::string& query) {
    runtime::Ctx c;
    c.Store = &server->store();
    c.Regs = &server->regs();
    c.identityFamily = twin::kRegUser;
    c.memo = &memo;
    c.memoGen = 1;
    c.reusable = true;
    c.step = std::make_shared<runtime::StepState>();
    json::Object body;
    body["query"] = query;
    auto [status, resp] = twin::gqlServe(s, json::ToString(body), &c);
    const int64_t spent = resp.Spent;
    auto [st, value] = twin::gqlRender(s, {status, std::move(resp)}, &c);
    return {st, std::move(value), spent};
  }

  std::unique_ptr<runtime::Server> server;
  runtime::WorldMemo memo;
  const gqlwire::Schema schema = twin::gqlTwinSchema();
};

TEST_F(CostInProcess, ADocumentPastItsBudgetStopsInTheServicesWords) {
  const std::string doc =
      R"({ a: repository(owner: "tb-owner", name: "tb-repo") { name } b: repository(owner: "tb-owner", name: "tb-repo") { pullRequests(first: 4) { nodes { title } } } c: viewer { login } })";
  const auto [status, whole, cost] = Run(schema, doc);
  ASSERT_EQ(status, 200);
  ASSERT_FALSE(whole.as_object().contains("errors"));
  // One unit short: everything up to the last field answers as before, and
  // the field where the budget ran out answers null with the one error.
  gqlwire::Schema s = twin::gqlTwinSchema();
  s.WorkBudget = cost - 1;
  const auto [st, stopped, spent] = Run(s, doc);
  EXPECT_EQ(st, 200);
  EXPECT_EQ(Dig(stopped, "data.a"), Dig(whole, "data.a"));
  EXPECT_EQ(Dig(stopped, "data.b"), Dig(whole, "data.b"));
  EXPECT_EQ(json::ToString(Dig(stopped, "errors"), {json::Order::Insertion}),
            R"([{"type":"RESOURCE_LIMITS_EXCEEDED","path":["c","login"],"locations":[{"column":171,"line":1}],"message":"Resource limits for this query exceeded."}])");
}

TEST_F(CostInProcess, TextAFilterScansIsCharged) {
  const std::string doc =
      R"({ repository(owner: "tb-owner", name: "tb-repo") { issues(first: 1, filterBy: {mentioned: "nobody"}) { totalCount } } })";
  // An issue of the repository (the boot world has pull requests only),
  // with a short body, then a long one.
  auto issue = runtime::CopyRecord(server->store().Get(twin::kRegIssue, "tb-owner/tb-repo#41"));
  ASSERT_TRUE(issue);
  issue->erase("pull_request");
  (*issue)["number"] = 45;
  auto withBody = [&](std::string body) {
    (*issue)["body"] = std::move(body);
    server->store().Put(twin::kRegIssue, "tb-owner/tb-repo#45", runtime::CopyRecord(issue));
  };
  withBody("hi");
  const int64_t before = std::get<2>(Run(schema, doc));
  withBody(std::string(1 << 20, 'Y'));
  EXPECT_GE(std::get<2>(Run(schema, doc)) - before, (1 << 20) / gqlwire::kScannedBytesPerUnit);
  // A budget too small for the body stops the document before it is read.
  gqlwire::Schema s = twin::gqlTwinSchema();
  s.WorkBudget = before + 100;
  const auto [st, stopped, spent] = Run(s, doc);
  EXPECT_EQ(Dig(stopped, "errors.0.type").as_string(), "RESOURCE_LIMITS_EXCEEDED");
  EXPECT_TRUE(Dig(stopped, "data.repository.issues").is_null());
}

TEST_F(CostInProcess, KeptFactsCostWhatTheyCostToMake) {
  const std::string doc =
      R"({ repository(owner: "tb-owner", name: "tb-repo") { pullRequests(first: 4) { nodes { title comments { totalCount } } } } })";
  const uint64_t r0 = server->store().Reads();
  const auto [s1, cold, coldCost] = Run(schema, doc);
  const uint64_t r1 = server->store().Reads();
  const auto [s2, warm, warmCost] = Run(schema, doc + " ");
  // The second run found the facts the first one made (it read fewer
  // records), and cost the same.
  EXPECT_LT(server->store().Reads() - r1, r1 - r0);
  EXPECT_EQ(warmCost, coldCost);
  EXPECT_EQ(warm, cold);
  // So did a run after another document that made some of them.
  memo = runtime::WorldMemo();
  Run(schema, R"({ repository(owner: "tb-owner", name: "tb-repo") { pullRequests(first: 1) { nodes { number } } } })");
  EXPECT_EQ(std::get<2>(Run(schema, doc)), coldCost);
}

// A document that reaches the same list again through its rows' repository
// (repository → pullRequests → nodes → repository → …, five levels: 1,364
// rows) does about what the same rows asked side by side do (256 aliases of
// the list and its rows' repository: 1,024 rows), in work and in records
// read: each list, and each field of the values it reaches, is answered once
// however many paths reach it.
TEST_F(CostInProcess, AChainCostsWhatTheSameRowsCostSideBySide) {
  // Issues of the repository, for its issue list (the boot world has pull
  // requests only).
  auto issue = runtime::CopyRecord(server->store().Get(twin::kRegIssue, "tb-owner/tb-repo#41"));
  ASSERT_TRUE(issue);
  issue->erase("pull_request");
  for (int n = 45; n <= 48; ++n) {
    (*issue)["number"] = n;
    server->store().Put(twin::kRegIssue, "tb-owner/tb-repo#" + std::to_string(n), runtime::CopyRecord(issue));
  }
  const std::string repo = R"(repository(owner: "tb-owner", name: "tb-repo"))";
  for (const std::string list : {"pullRequests(first: 4)", "issues(first: 4)"}) {
    SCOPED_TRACE(list);
    std::string chain = "name";
    for (int level = 0; level < 5; ++level) chain = list + " { nodes { repository { " + chain + " } } }";
    std::string side;
    for (int i = 0; i < 256; ++i) side += " a" + std::to_string(i) + ": " + repo + " { " + list + " { nodes { repository { name } } } }";
    struct Work {
      int64_t cost;
      uint64_t reads;
    };
    auto work = [&](const std::string& doc) {
      memo = runtime::WorldMemo();
      const uint64_t before = server->store().Reads();
      const auto [status, answer, cost] = Run(schema, doc);
      EXPECT_EQ(status, 200);
      EXPECT_FALSE(answer.as_object().contains("errors")) << json::ToString(answer).substr(0, 300);
      return Work{cost, server->store().Reads() - before};
    };
    const Work chained = work("{ " + repo + " { " + chain + " } }");
    const Work beside = work("{" + side + " }");
    // Per row, at most twice as much.
    EXPECT_LE(chained.cost * 1024, 2 * beside.cost * 1364) << chained.cost << " against " << beside.cost;
    EXPECT_LE(chained.reads * 1024, 2 * beside.reads * 1364) << chained.reads << " against " << beside.reads;
  }
}

// An error a chain answers once and copies to every row that reaches it is
// paid for at every copy (its path and its text are made again each time),
// so a chain that copies its way to tens of thousands of errors spends its
// budget as one that makes them: five levels with a missing pull request
// asked on every deepest repository give 1,024 errors, each costing more
// than a value.
TEST_F(CostInProcess, AnErrorCopiedToEveryRowCostsAtEveryCopy) {
  const std::string repo = R"(repository(owner: "tb-owner", name: "tb-repo"))";
  auto chain = [&](const std::string& deepest) {
    std::string doc = deepest;
    for (int level = 0; level < 5; ++level) doc = "pullRequests(first: 4) { nodes { repository { " + doc + " } } }";
    return "{ " + repo + " { " + doc + " } }";
  };
  memo = runtime::WorldMemo();
  const auto [okStatus, ok, okCost] = Run(schema, chain("name"));
  memo = runtime::WorldMemo();
  const auto [status, failing, cost] = Run(schema, chain("name pullRequest(number: 999) { number }"));
  ASSERT_EQ(okStatus, 200);
  ASSERT_EQ(status, 200);
  const json::Value told = Dig(failing, "errors");
  const json::Array* errors = told.if_array();
  ASSERT_TRUE(errors);
  ASSERT_EQ(errors->size(), 1024u) << json::ToString(failing).substr(0, 300);
  EXPECT_GE(cost - okCost, 1024 * gqlwire::kValueCost * 10) << cost << " against " << okCost;
}

// The key a repository's list is shared under in a document holds its
// arguments only while they are short: a list asked with a long argument is
// made each time, and its key never keeps that argument for the rest of the
// document.
TEST(SharedLists, OnlyShortArgumentsKeyAList) {
  auto args = [](std::vector<std::pair<std::string, gqlwire::Any>> values) {
    gqlwire::Args a;
    for (auto& [name, value] : values) a.Values[name] = std::move(value);
    return a;
  };
  const gqlwire::Any states = gqlwire::List{gqlwire::Any("OPEN"), gqlwire::Any("MERGED")};
  const gqlwire::Any order = gqlwire::Map{{"field", gqlwire::Any("CREATED_AT")}, {"direction", gqlwire::Any("ASC")}};
  const auto paged = twin::gqlSharedListKey("pullRequests", "tb-owner/tb-repo",
                                            args({{"first", 4}, {"states", states}, {"orderBy", order}}));
  ASSERT_TRUE(paged);
  EXPECT_NE(paged, twin::gqlSharedListKey("pullRequests", "tb-owner/tb-repo", args({{"first", 5}, {"states", states}})));
  EXPECT_NE(paged, twin::gqlSharedListKey("issues", "tb-owner/tb-repo", args({{"first", 4}, {"states", states}})));
  gqlwire::Any deep = 1;
  for (int i = 0; i < 4; ++i) deep = gqlwire::List{deep};
  struct Case {
    const char* name;
    gqlwire::Args given;
  } tooLong[] = {
      {"a long text", args({{"first", 4}, {"headRefName", std::string(2 << 20, 'h')}})},
      {"many items", args({{"labels", gqlwire::List(10000, gqlwire::Any("x"))}})},
      {"nested deep", args({{"x", deep}})},
  };
  for (const auto& c : tooLong) EXPECT_FALSE(twin::gqlSharedListKey("pullRequests", "r", c.given)) << c.name;
}

// Making an index is the world's work, not that of the document that first
// reads it: on the boot world with 3,000 comments elsewhere, a document costs
// the same whether or not an earlier request made the index it reads.
TEST_F(CostInProcess, ADocumentCostsTheSameWhetherOrNotAnIndexIsMade) {
  const std::string doc =
      R"({repository(owner:"tb-owner",name:"tb-repo"){pullRequest(number:41){comments{totalCount}}}})";
  auto world = [this] {
    std::string err;
    EXPECT_TRUE(server->ApplyBootWorld("", &err)) << err;
    for (int i = 0; i < 3000; ++i)
      server->store().Put(twin::kRegIssueComment, "elsewhere-" + std::to_string(i),
                          runtime::MakeRecord({{"issue_url", "https://api.github.com/repos/tb-owner/tb-repo/issues/42"},
                                               {"body", "b"}}));
    memo = runtime::WorldMemo();
  };
  world();
  const auto [s1, cold, coldCost] = Run(schema, doc);
  world();
  runtime::HttpRequest req;
  req.method = "GET";
  req.target = "/repos/tb-owner/tb-repo/pulls/41";
  runtime::HttpResponse resp;
  server->ServeHTTP(req, resp);
  ASSERT_EQ(resp.status, 200);
  const auto [s2, warm, warmCost] = Run(schema, doc);
  EXPECT_EQ(warm, cold);
  EXPECT_EQ(warmCost, coldCost);
  RecordProperty("cold_cost", std::to_string(coldCost));
  RecordProperty("warm_cost", std::to_string(warmCost));
}

TEST(CostInProcessBare, AResolverThatThrowsIsTheRequestsFault) {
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
