// What a request's head alone decides is answered before its body is read,
// and that answer is exactly what the route answers once the body has come.
// For every route of the twin, every caller (unknown, known but a stranger
// to the private canonical repository, its owner) and repository (the
// canonical one, one that does not exist): when the front door answers from
// the head, the route must answer the same bytes for the same head with any
// body (none, an object, broken JSON, an array, null), and the world must be
// as it was; when it does not, nothing of its try may stay (world, clock,
// counters, logs).
#include "json/json.hpp"
#include "runtime/server.hpp"
#include "twin/answer_text.hpp"
#include "twin/twin_spec.hpp"
#include "twin/world_dump.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using twin_test::Answer;

// The world, the clock and every log a request may touch.
std::string State(runtime::Server& s) {
  std::string out = twin_test::WorldDump(s);
  std::lock_guard<std::mutex> lk(s.mu());
  out += "now " + runtime::FormatRFC3339Nano(s.regs().Now()) + "\n";
  out += "activity " + std::to_string(s.activity().Events().size()) + "\n";
  for (const auto& [route, n] : s.counters().Snapshot()) out += route + " " + std::to_string(n) + "\n";
  return out;
}

// The route's template with every parameter filled in.
std::string Target(const std::string& templ, const std::string& owner, const std::string& repo) {
  static const std::map<std::string, std::string> values = {
      {"pull_number", "41"},    {"issue_number", "43"}, {"comment_id", "8200001"}, {"review_id", "9100001"},
      {"check_run_id", "6400001"}, {"reaction_id", "7300001"}, {"ref", "tb-fix-pagination"},
      {"name", "x"},            {"dir", "ab"}};
  std::string out;
  for (const std::string& seg : runtime::splitPath(templ)) {
    out += "/";
    if (seg.front() != '{') {
      out += seg;
      continue;
    }
    const std::string name = seg.substr(1, seg.size() - 2);
    if (name == "owner") {
      out += owner;
    } else if (name == "repo") {
      out += templ.rfind("/repos/", 0) == 0 ? repo : repo + ".git";
    } else {
      out += values.at(name);
    }
  }
  return out;
}

TEST(EarlyAnswer, IsWhatTheRouteAnswersWithAnyBodyOnEveryRoute) {
  std::unique_ptr<runtime::Server> server = twin::newTwin();
  std::string err;
  ASSERT_TRUE(server->ApplyBootWorld("", &err)) << err;

  const std::vector<std::string> bodies = {"", R"({"body":"b","title":"t","event":"COMMENT","content":"+1"})", "{",
                                           "[1,2]", "null"};
  std::map<std::string, std::set<std::string>> early;  // actor -> routes answered early on tb-repo
  for (const runtime::RouteInfo& route : server->router().Routes()) {
    for (const std::string actor : {"mallory", "tb-contributor", "member"}) {
      for (const auto& [owner, repo] : std::vector<std::pair<std::string, std::string>>{{"tb-owner", "tb-repo"},
                                                                                        {"nobody", "none"}}) {
        const std::string target = Target(route.Template, owner, repo);
        SCOPED_TRACE(route.Method + " " + target + " as " + actor);
        const std::vector<std::pair<std::string, std::string>> head = {{"X-Velmor-Actor", actor},
                                                                       {"Content-Type", "application/json"}};
        const std::string before = State(*server);
        runtime::HttpResponse resp;
        if (!server->AnswerBeforeBody(twin_test::Request(route.Method, target, head), resp)) {
          EXPECT_EQ(twin_test::FirstDifference(before, State(*server)), "");
          continue;
        }
        if (owner == "tb-owner") early[actor].insert(route.Method + " " + route.Template);
        const Answer first = twin_test::AnswerOf(resp);
        EXPECT_GE(first.status, 400) << first.text;
        const std::string world = twin_test::WorldDump(*server);
        for (const std::string& body : bodies) {
          const Answer full = twin_test::Serve(*server, twin_test::Request(route.Method, target, head, body));
          EXPECT_EQ(full.text, first.text) << "with the body " << body;
        }
        EXPECT_EQ(twin_test::FirstDifference(world, twin_test::WorldDump(*server)), "");
      }
    }
  }

  // What the head decides: an unknown caller, a private repository for a
  // stranger, a push to a repository the caller may not see.
  for (const char* route : {"PATCH /repos/{owner}/{repo}/pulls/{pull_number}",
                            "POST /repos/{owner}/{repo}/pulls/{pull_number}/comments",
                            "POST /repos/{owner}/{repo}/issues", "POST /{owner}/{repo}/git-receive-pack"}) {
    EXPECT_TRUE(early["mallory"].count(route)) << route;
    EXPECT_TRUE(early["tb-contributor"].count(route)) << route;
    EXPECT_FALSE(early["member"].count(route)) << route;
  }
  // GraphQL reads its body before anything else.
  EXPECT_FALSE(early["mallory"].count("POST /graphql"));
}

// The acting owner's refusals that the path decides come early too; a
// request the head cannot decide leaves no trace of its try.
TEST(EarlyAnswer, ThePathDecidesForTheOwnerAndAnUndecidedTryLeavesNothing) {
  std::unique_ptr<runtime::Server> server = twin::newTwin();
  std::string err;
  ASSERT_TRUE(server->ApplyBootWorld("", &err)) << err;
  runtime::HttpResponse resp;
  ASSERT_TRUE(server->AnswerBeforeBody(twin_test::Request("PATCH", "/repos/tb-owner/tb-repo/pulls/999"), resp));
  EXPECT_EQ(resp.status, 404);
  ASSERT_TRUE(server->AnswerBeforeBody(twin_test::Request("POST", "/nobody/none.git/git-receive-pack"), resp));
  EXPECT_EQ(resp.status, 404);
  EXPECT_EQ(resp.body, "Not Found\n");
  ASSERT_TRUE(server->AnswerBeforeBody(twin_test::Request("POST", "/no/such/route"), resp));
  EXPECT_EQ(resp.status, 404);

  const std::string before = State(*server);
  EXPECT_FALSE(server->AnswerBeforeBody(twin_test::Request("PATCH", "/repos/tb-owner/tb-repo/pulls/41"), resp));
  EXPECT_FALSE(server->AnswerBeforeBody(twin_test::Request("POST", "/tb-owner/tb-repo.git/git-receive-pack"), resp));
  EXPECT_FALSE(server->AnswerBeforeBody(twin_test::Request("POST", "/graphql"), resp));
  // A route that would answer well without its body waits for it all the
  // same.
  EXPECT_FALSE(server->AnswerBeforeBody(twin_test::Request("GET", "/repos/tb-owner/tb-repo/pulls/41"), resp));
  EXPECT_EQ(twin_test::FirstDifference(before, State(*server)), "");
}

}  // namespace
