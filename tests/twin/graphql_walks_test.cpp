// GraphQL reads that walk long lists, on worlds grown here: the documents
// the official command-line client sends answer in full on a hundred pull
// requests with 25 check runs each; a status-check rollup reads the runs of
// its own head, each charged; a pull request's commit walk is charged per
// commit and made once a document; a cursor slice takes its page by
// position.
#include "gqlwire/gqlwire.hpp"
#include "twin/git_facts.hpp"
#include "twin/graphql/graphql.hpp"
#include "twin/pulls_world.hpp"
#include "twin/registers.hpp"
#include "twin/repository_git.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <tuple>

using namespace pulls_test;

namespace {

constexpr const char* kHead41 = "a764a92a780c462d2f9da21248a5bee287937d58";

// A made-up commit id, distinct for each (i, kind).
std::string fakeSha(int i, char kind) {
  char buf[41];
  std::snprintf(buf, sizeof buf, "%c%039d", kind, i);
  return buf;
}

std::string aliases(int n, const std::function<std::string(int)>& one) {
  std::string d;
  for (int i = 0; i < n; ++i) d += " a" + std::to_string(i) + ": " + one(i);
  return d;
}

// The owner's name in letter cases of its own for each i: aliases that the
// engine cannot answer from one another.
std::string ownerSpelling(int i) {
  std::string owner = "tb-owner";
  for (int bit = 0, k = 0; k < static_cast<int>(owner.size()); ++k) {
    if (owner[k] == '-') continue;
    if (i >> bit++ & 1) owner[k] = static_cast<char>(owner[k] - 'a' + 'A');
  }
  return owner;
}

class Walks : public PullsWorld {
 protected:
  void SetUp() override {
    PullsWorld::SetUp();
    Canonical();
  }

  // The answer to a document, and the records read answering it.
  std::pair<Answer, uint64_t> Graphql(const std::string& doc, const json::Object& vars = {}) {
    json::Object body;
    body["query"] = doc;
    if (!vars.empty()) body["variables"] = vars;
    const uint64_t before = server->store().Reads();
    Answer a = Send("POST", "/graphql", json::ToString(body));
    return {a, server->store().Reads() - before};
  }

  // A check run stored through REST, as the template of those added below.
  runtime::ConstRecord TemplateRun() {
    const Answer a = Send("POST", "/repos/tb-owner/tb-repo/check-runs",
                          std::string(R"({"name":"lint","conclusion":"success","head_sha":")") + kHead41 + "\"}");
    EXPECT_EQ(a.status, 201) << a.body;
    return server->store().Get(twin::kRegCheckRun, std::to_string(Dig(a.json, "id").as_int64()));
  }

  // count runs on the head, copies of the template with ids of their own.
  void AddRuns(const runtime::ConstRecord& like, const std::string& head, int count) {
    for (int k = 0; k < count; ++k) {
      const int64_t id = 5'000'000 + nextRun_++;
      auto run = runtime::CopyRecord(like);
      (*run)["id"] = id;
      (*run)["node_id"] = "CR_" + std::to_string(id);
      (*run)["name"] = "check-" + std::to_string(k);
      (*run)["head_sha"] = head;
      (*run)["url"] = "https://api.example.com/repos/tb-owner/tb-repo/check-runs/" + std::to_string(id);
      server->store().Put(twin::kRegCheckRun, std::to_string(id), run);
    }
  }

  // Pull request 41 again as number n, its head at the commit given.
  void AddPull(int n, const std::string& head) {
    auto pull = runtime::CopyRecord(server->store().Get(twin::kRegPullRequest, "tb-owner/tb-repo#41"));
    ASSERT_TRUE(pull);
    (*pull)["number"] = n;
    (*pull)["id"] = 7'000'000 + n;
    (*pull)["node_id"] = "PR_" + std::to_string(n);
    (*pull)["state"] = "open";
    (*pull)["head"].as_object()["sha"] = head;
    server->store().Put(twin::kRegPullRequest, "tb-owner/tb-repo#" + std::to_string(n), pull);
  }

 private:
  int nextRun_ = 0;
};

// Shaped as the official command-line client sends them.
const std::string kContexts =
    "contexts(first: 100) { nodes { __typename ... on StatusContext { context state targetUrl } "
    "... on CheckRun { name status conclusion startedAt completedAt detailsUrl } } pageInfo { hasNextPage endCursor } }";
const std::string kPullFields = "number title state url headRefName isDraft author { login } createdAt "
                                "statusCheckRollup: commits(last: 1) { nodes { commit { oid statusCheckRollup { " +
                                kContexts + " } } } }";
const std::string kPrList =
    "query PullRequestList($owner: String!, $repo: String!, $limit: Int!) { repository(owner: $owner, name: $repo) "
    "{ pullRequests(states: [OPEN], first: $limit, orderBy: {field: CREATED_AT, direction: DESC}) { totalCount "
    "nodes { " + kPullFields + " } pageInfo { hasNextPage endCursor } } } }";
const std::string kPrStatus =
    "query PullRequestStatus($owner: String!, $repo: String!, $viewerQuery: String!, $reviewerQuery: String!, "
    "$per_page: Int = 100) { repository(owner: $owner, name: $repo) { defaultBranchRef { name } "
    "pullRequests(states: [OPEN], first: $per_page, orderBy: {field: CREATED_AT, direction: DESC}) { totalCount "
    "edges { node { " + kPullFields + " } } } } "
    "viewerCreated: search(query: $viewerQuery, type: ISSUE, first: $per_page) { totalCount: issueCount "
    "edges { node { ... on PullRequest { " + kPullFields + " } } } } "
    "reviewRequested: search(query: $reviewerQuery, type: ISSUE, first: $per_page) { totalCount: issueCount "
    "edges { node { ... on PullRequest { " + kPullFields + " } } } } }";
const std::string kPrSearch =
    "query PullRequestSearch($q: String!, $limit: Int!) { search(query: $q, type: ISSUE, first: $limit) { issueCount "
    "nodes { ... on PullRequest { number title state statusCheckRollup: commits(last: 1) { nodes { commit { "
    "statusCheckRollup { state } } } } } } } }";

TEST_F(Walks, ClientDocumentsAnswerOnAHundredPullRequestsWith25RunsEach) {
  const runtime::ConstRecord like = TemplateRun();
  ASSERT_TRUE(like);
  for (int i = 0; i < 96; ++i) {
    AddPull(100 + i, fakeSha(i, 'f'));
    AddRuns(like, fakeSha(i, 'f'), 25);
  }
  const json::Object repo = Obj(R"({"owner":"tb-owner","repo":"tb-repo"})");
  json::Object list = repo, status = repo;
  list["limit"] = 100;
  status["viewerQuery"] = "repo:tb-owner/tb-repo is:pr is:open author:tb-contributor";
  status["reviewerQuery"] = "repo:tb-owner/tb-repo is:pr is:open review-requested:tb-reviewer-login";
  const json::Object search = Obj(R"({"q":"repo:tb-owner/tb-repo is:pr is:open","limit":100})");

  // Each added pull request shows its own 25 runs, in every document.
  auto added = [](const json::Value& node) { return Dig(node, "number").as_int64() >= 100; };
  const std::string rollup = "statusCheckRollup.nodes.0.commit.statusCheckRollup.";
  const auto [a, aReads] = Graphql(kPrList, list);
  ASSERT_EQ(a.status, 200);
  ASSERT_TRUE(Dig(a.json, "errors").is_null()) << a.body.substr(0, 2000);
  int shown = 0;
  const json::Value listed = Dig(a.json, "data.repository.pullRequests.nodes");
  for (const json::Value& node : listed.as_array()) {
    if (!added(node)) continue;
    ++shown;
    EXPECT_EQ(Dig(node, rollup + "contexts.nodes").as_array().size(), 25u);
    EXPECT_EQ(Enc(Dig(node, rollup + "contexts.nodes.24.name")), "\"check-24\"");
  }
  EXPECT_EQ(shown, 96);

  const auto [b, bReads] = Graphql(kPrStatus, status);
  ASSERT_EQ(b.status, 200);
  ASSERT_TRUE(Dig(b.json, "errors").is_null()) << b.body.substr(0, 2000);
  for (const char* part : {"data.repository.pullRequests", "data.viewerCreated", "data.reviewRequested"}) {
    SCOPED_TRACE(part);
    int withRuns = 0;
    const json::Value edges = Dig(b.json, std::string(part) + ".edges");
    for (const json::Value& edge : edges.as_array())
      if (added(edge.at("node"))) withRuns += Dig(edge, "node." + rollup + "contexts.nodes").as_array().size() == 25;
    EXPECT_EQ(withRuns, 96);
  }

  const auto [c, cReads] = Graphql(kPrSearch, search);
  ASSERT_EQ(c.status, 200);
  ASSERT_TRUE(Dig(c.json, "errors").is_null()) << c.body.substr(0, 2000);
  int succeeded = 0;
  const json::Value found = Dig(c.json, "data.search.nodes");
  for (const json::Value& node : found.as_array())
    if (added(node)) succeeded += Enc(Dig(node, rollup + "state")) == "\"SUCCESS\"";
  EXPECT_EQ(succeeded, 96);
}

TEST_F(Walks, ARollupReadsTheRunsOfItsHeadEachCharged) {
  const std::string doc = "{ repository(owner: \"tb-owner\", name: \"tb-repo\") { pullRequest(number: 41) { "
                          "commits(last: 1) { nodes { commit { statusCheckRollup { state contexts { totalCount } } } } } } } }";
  const runtime::ConstRecord like = TemplateRun();
  ASSERT_TRUE(like);
  // (The first answer of a world may make indexes the later ones use.)
  Graphql(doc + "   ");
  const uint64_t one = Graphql(doc).second;
  // Runs of other heads cost nothing to a rollup that does not show them.
  for (int i = 0; i < 20; ++i) AddRuns(like, fakeSha(i, 'e'), 25);
  const auto [a, others] = Graphql(doc + " ");
  EXPECT_EQ(others, one);
  EXPECT_EQ(Enc(Dig(a.json, "data.repository.pullRequest.commits.nodes.0.commit.statusCheckRollup.contexts")),
            R"({"totalCount":1})");
  // Each run of its own head is a record read.
  AddRuns(like, kHead41, 40);
  const auto [b, own] = Graphql(doc + "  ");
  EXPECT_GE(own, one + 40);
  EXPECT_EQ(Enc(Dig(b.json, "data.repository.pullRequest.commits.nodes.0.commit.statusCheckRollup.contexts")),
            R"({"totalCount":41})");
}

TEST_F(Walks, CursorSlicesTakeTheirPageByPosition) {
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(Send("POST", "/repos/tb-owner/tb-repo/issues/41/comments", "{\"body\":\"s" + std::to_string(i) + "\"}")
                  .status,
              201);
  }
  const std::string all = "{ repository(owner: \"tb-owner\", name: \"tb-repo\") { pullRequest(number: 41) { "
                          "comments(first: 100) { nodes { body } } } } }";
  const json::Array bodies = Dig(Graphql(all).first.json, "data.repository.pullRequest.comments.nodes").as_array();
  ASSERT_EQ(bodies.size(), 63u);
  auto cursor = [](int n) { return gqlwire::Cursor(n - 1); };
  struct Case {
    std::string args;
    std::string first, last;  // the bodies of the page's first and last nodes
    size_t size;
  };
  const Case cases[] = {
      {"last: 1, before: \"" + cursor(40) + "\"", "\"s35\"", "\"s35\"", 1},
      {"first: 2, after: \"" + cursor(60) + "\"", "\"s57\"", "\"s58\"", 2},
      {"last: 5, before: \"" + cursor(3) + "\"", Enc(Dig(bodies[0], "body")), Enc(Dig(bodies[1], "body")), 2},
      {"first: 3, after: \"" + cursor(70) + "\"", "null", "null", 0},
      {"after: \"" + cursor(10) + "\", before: \"" + cursor(13) + "\"", "\"s7\"", "\"s8\"", 2},
  };
  std::string doc = "{ repository(owner: \"tb-owner\", name: \"tb-repo\") { pullRequest(number: 41) {";
  for (size_t i = 0; i < std::size(cases); ++i)
    doc += " c" + std::to_string(i) + ": comments(" + cases[i].args + ") { nodes { body } }";
  const Answer a = Graphql(doc + " } } }").first;
  ASSERT_TRUE(Dig(a.json, "errors").is_null()) << a.body;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].args);
    const json::Value nodes = Dig(a.json, "data.repository.pullRequest.c" + std::to_string(i) + ".nodes");
    ASSERT_EQ(nodes.as_array().size(), cases[i].size);
    EXPECT_EQ(Enc(Dig(nodes, "0.body")), cases[i].first);
    EXPECT_EQ(Enc(Dig(nodes, std::to_string(cases[i].size ? cases[i].size - 1 : 0) + ".body")), cases[i].last);
  }
}

// Commit walks, answered in process so that their work is seen.
class CommitWalks : public ::testing::Test {
 protected:
  void SetUp() override {
    server = twin::newTwin();
    std::string err;
    ASSERT_TRUE(server->ApplyBootWorld("", &err)) << err;
  }

  // Pull request 41's head moved to the end of a chain of n commits over
  // its base, each of them in the repository's objects; its base moved to
  // the chain's commit that leaves `range` of them after it.
  void Chain(int n, int range) {
    auto pull = runtime::CopyRecord(server->store().Get(twin::kRegPullRequest, "tb-owner/tb-repo#41"));
    auto git = runtime::CopyRecord(server->store().Get(twin::kRegRepositoryGit, "tb-owner/tb-repo"));
    ASSERT_TRUE(pull && git);
    std::string parent(runtime::StringField(runtime::ObjectField(*pull, "base"), "sha"));
    json::Object& objects = (*git)["objects"].as_object();
    for (int i = 0; i < n; ++i) {
      const std::string id = fakeSha(i, 'c');
      objects[id] = json::Object{{"type", "commit"},
                                 {"parents", json::Array{json::Value(parent)}},
                                 {"committer", "Walker <w@example.com> " + std::to_string(1700000000 + i) + " +0000"}};
      if (i == n - 1 - range) (*pull)["base"].as_object()["sha"] = id;
      parent = id;
    }
    (*pull)["head"].as_object()["sha"] = parent;
    server->store().Put(twin::kRegRepositoryGit, "tb-owner/tb-repo", git);
    server->store().Put(twin::kRegPullRequest, "tb-owner/tb-repo#41", pull);
  }

  // A request on the request road: it settles what the steps before it
  // opened for a change in place (Store::Edit). A query of its own each
  // time, so that no kept answer stands in for it.
  void Settle() {
    runtime::HttpRequest req;
    req.method = "GET";
    req.target = "/repos/tb-owner/tb-repo/pulls/41?settle=" + std::to_string(++settled);
    runtime::HttpResponse resp;
    server->ServeHTTP(req, resp);
    resp.Finish();
    ASSERT_EQ(resp.status, 200);
  }

  // The git records stored anew as they are: no walk made before is theirs.
  void Restamp() {
    server->store().Put(twin::kRegRepositoryGit, "tb-owner/tb-repo",
                        runtime::CopyRecord(server->store().Get(twin::kRegRepositoryGit, "tb-owner/tb-repo")));
  }

  // The answer to a document and the work it did.
  std::pair<json::Value, int64_t> Run(const std::string& query) { return Run(schema, query); }
  std::pair<json::Value, int64_t> Run(const gqlwire::Schema& s, const std::string& query) {
    runtime::Ctx c;
    c.Store = &server->store();
    c.Regs = &server->regs();
    c.identityFamily = twin::kRegUser;
    c.step = std::make_shared<runtime::StepState>();
    json::Object body;
    body["query"] = query;
    auto [status, resp] = twin::gqlServe(s, json::ToString(body), &c);
    const int64_t spent = resp.Spent;
    return {twin::gqlRender(s, {status, std::move(resp)}, &c).second, spent};
  }

  // n aliases, the owner spelled in the letter cases of from, from + 1, ...
  static std::string CountDoc(int n, int from = 0) {
    return "{" + aliases(n, [from](int i) {
             return "repository(owner: \"" + ownerSpelling(from + i) +
                    "\", name: \"tb-repo\") { pullRequest(number: 41) { commits { totalCount } } }";
           }) + " }";
  }

  std::unique_ptr<runtime::Server> server;
  const gqlwire::Schema schema = twin::gqlTwinSchema();
  int settled = 0;
};

TEST_F(CommitWalks, EveryCommitWalkedIsChargedAndAWalkIsMadeOnceADocument) {
  // Ten commits listed either way; the second walk passes 800 commits to
  // find what its base reaches.
  Chain(10, 10);
  const auto [near, nearCost] = Run(CountDoc(1));
  EXPECT_EQ(Enc(Dig(near, "data.a0.pullRequest.commits.totalCount")), "10");
  Chain(800, 10);
  const auto [far, farCost] = Run(CountDoc(1));
  EXPECT_EQ(Enc(Dig(far, "data.a0.pullRequest.commits.totalCount")), "10");
  // Each commit walked weighs a query's read.
  const int64_t walk = 700 * 3 * twin::kReadCost;
  EXPECT_GE(farCost - nearCost, walk);
  // Ten pull request values of the same range walk it once.
  const auto [ten, tenCost] = Run(CountDoc(10));
  EXPECT_EQ(Enc(Dig(ten, "data.a9.pullRequest.commits.totalCount")), "10");
  EXPECT_TRUE(Dig(ten, "errors").is_null());
  EXPECT_LT(tenCost - farCost, walk);
}

// A range is walked once while the git records stay as they are: a second
// document (other spellings) reads the walk the first one made, and every
// document costs what the walk cost, so a budget stops it at the same place
// whether the walk was made before or not.
TEST_F(CommitWalks, ARangeIsWalkedOnceAcrossDocumentsAndCostsTheSameKeptOrNot) {
  Chain(800, 10);
  const std::string doc = CountDoc(10);
  const uint64_t walks = twin::rgitRangeWalks();
  const auto [cold, coldCost] = Run(doc);
  const auto [warm, warmCost] = Run(doc);
  const json::Value other = Run(CountDoc(10, 10)).first;
  EXPECT_EQ(twin::rgitRangeWalks() - walks, 1u);
  EXPECT_EQ(warm, cold);
  EXPECT_EQ(warmCost, coldCost);
  EXPECT_EQ(Enc(Dig(other, "data.a9.pullRequest.commits.totalCount")), "10");
  EXPECT_TRUE(Dig(other, "errors").is_null());

  // Budgets that stop the document in its first alias (inside the walk's
  // charge), and at its last field.
  for (const int64_t budget : {int64_t{700} * 3 * twin::kReadCost, coldCost - 1}) {
    SCOPED_TRACE(budget);
    gqlwire::Schema tight = twin::gqlTwinSchema();
    tight.WorkBudget = budget;
    Restamp();
    const auto [stoppedCold, spentCold] = Run(tight, doc);
    const auto [stoppedWarm, spentWarm] = Run(tight, doc);
    EXPECT_EQ(Dig(stoppedCold, "errors.0.type").as_string(), "RESOURCE_LIMITS_EXCEEDED");
    EXPECT_EQ(stoppedWarm, stoppedCold);
    EXPECT_EQ(spentWarm, spentCold);
  }
  // The walk the first budget cut short is not kept: made twice.
  EXPECT_EQ(twin::rgitRangeWalks() - walks, 4u);

  // The git records changed (a commit of the range now sits on the base):
  // the walk is made again, and counts what they hold.
  auto git = runtime::CopyRecord(server->store().Get(twin::kRegRepositoryGit, "tb-owner/tb-repo"));
  (*git)["objects"].as_object()[fakeSha(795, 'c')].as_object()["parents"] = json::Array{json::Value(fakeSha(789, 'c'))};
  server->store().Put(twin::kRegRepositoryGit, "tb-owner/tb-repo", git);
  EXPECT_EQ(Enc(Dig(Run(CountDoc(10, 20)).first, "data.a9.pullRequest.commits.totalCount")), "5");
  EXPECT_EQ(twin::rgitRangeWalks() - walks, 5u);
}

// A kept range is read again while its git record, the same object, only
// gained objects the walk never looked for; a change in place to the
// record, or an added object under an id the walk looked for and did not
// find, makes it anew, and the count follows what the objects say.
TEST_F(CommitWalks, AKeptRangeStandsUntilWhatItsWalkReadChanges) {
  Chain(800, 10);
  const std::string missing = fakeSha(0, 'm');
  {
    // The chain's newest commit names a second parent that is nowhere.
    auto git = runtime::CopyRecord(server->store().Get(twin::kRegRepositoryGit, "tb-owner/tb-repo"));
    (*git)["objects"].as_object()[fakeSha(799, 'c')].as_object()["parents"].as_array().emplace_back(missing);
    server->store().Put(twin::kRegRepositoryGit, "tb-owner/tb-repo", git);
  }
  auto count = [&](int spelling) {
    return Enc(Dig(Run(CountDoc(1, spelling)).first, "data.a0.pullRequest.commits.totalCount"));
  };
  // Changes the record in place, as writers do (growing its objects, or
  // not), and settles it.
  auto change = [&](std::string_view growing, const std::function<void(json::Object& objects)>& edit) {
    edit(server->store().Edit(twin::kRegRepositoryGit, "tb-owner/tb-repo", growing)->at("objects").as_object());
    Settle();
  };
  auto commit = [](const std::string& parent, int when) {
    return json::Object{{"type", "commit"},
                        {"parents", json::Array{json::Value(parent)}},
                        {"committer", "Walker <w@example.com> " + std::to_string(1700000000 + when) + " +0000"}};
  };
  const uint64_t walks = twin::rgitRangeWalks();
  EXPECT_EQ(count(0), "10");
  struct Step {
    const char* what;
    std::function<void()> run;
    std::string count;
    uint64_t walked;  // walks made for the step's document
  } steps[] = {
      {"nothing changed", [] {}, "10", 0},
      {"objects added that the walk never looked for (a push elsewhere)", [&] {
         change("objects", [&](json::Object& o) { o[fakeSha(1, 'x')] = commit(fakeSha(790, 'c'), 5000); });
       }, "10", 0},
      {"the id the walk did not find, added", [&] {
         change("objects", [&](json::Object& o) { o[missing] = commit(fakeSha(780, 'c'), 6000); });
       }, "11", 1},
      {"a commit it read, changed in place", [&] {
         change("", [&](json::Object& o) { o[fakeSha(795, 'c')].as_object()["parents"] = json::Array{json::Value(fakeSha(789, 'c'))}; });
       }, "6", 1},
      {"the record stored anew, as it is", [&] { Restamp(); }, "6", 1},
  };
  for (int i = 0; i < static_cast<int>(std::size(steps)); ++i) {
    SCOPED_TRACE(steps[i].what);
    steps[i].run();
    ASSERT_NE(server->store().Stamp(twin::kRegRepositoryGit), 0u);  // settled: a kept range may be read
    const uint64_t before = twin::rgitRangeWalks();
    EXPECT_EQ(count(i + 1), steps[i].count);
    EXPECT_EQ(twin::rgitRangeWalks() - before, steps[i].walked);
  }
  EXPECT_EQ(twin::rgitRangeWalks() - walks, 4u);
}

// A merge files what it made into the objects map, growing it; an object it
// files under an id the map holds with other content (a world whose record
// there is not that id's content) is more than growing: a kept range that
// read the old object is made anew and counts what the map holds now.
TEST_F(CommitWalks, AnObjectFiledOverAnotherUnderItsIdEndsAKeptRange) {
  Chain(800, 10);
  auto count = [&](int spelling) {
    return Enc(Dig(Run(CountDoc(1, spelling)).first, "data.a0.pullRequest.commits.totalCount"));
  };
  EXPECT_EQ(count(0), "10");
  {
    // As a merge files what it staged: the record opened for its objects,
    // one of the range's commits given other parents under its id.
    runtime::Ctx c = server->stepCtx();
    twin::rgitLoaded git = twin::rgitLoad(c, "tb-owner", "tb-repo");
    ASSERT_TRUE(git.found);
    twin::rgitEdit(c, git);
    json::Object& objects = git.live->at("objects").as_object();
    json::Object moved = objects.at(fakeSha(795, 'c')).as_object();
    moved["parents"] = json::Array{json::Value(fakeSha(789, 'c'))};
    twin::rgitFileObject(c, git, objects, fakeSha(795, 'c'), std::move(moved));
  }
  Settle();
  const uint64_t before = twin::rgitRangeWalks();
  EXPECT_EQ(count(1), "5");
  EXPECT_EQ(twin::rgitRangeWalks() - before, 1u);
}

}  // namespace
