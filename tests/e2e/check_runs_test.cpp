// Check runs against the real binary on the boot world, as a CI client
// drives them: report a run on the head of #41 and see the announcement,
// read it, move it to completion, list the commit's runs by branch and by
// SHA, and rerequest it. Each test starts from a reset world.
#include "e2e/answer_json.hpp"
#include "e2e/shared_twin.hpp"
#include "json/json.hpp"
#include "support/http.hpp"

#include <gtest/gtest.h>

using namespace e2e;

namespace {

constexpr const char* kHead41 = "a764a92a780c462d2f9da21248a5bee287937d58";  // tb-fix-pagination

class CheckRunsE2E : public SharedTwin<CheckRunsE2E> {
 public:
  static constexpr const char* kEvents = "--events=public";
  static constexpr bool kResetEachTest = true;

 protected:
  static std::string at(const testhttp::Response& r, const std::string& path) {
    auto parsed = json::Parse(r.body);
    EXPECT_TRUE(parsed.ok) << r.body;
    const json::Value* cur = parsed.ok ? &parsed.value : nullptr;
    size_t start = 0;
    while (cur && start <= path.size()) {
      const size_t dot = std::min(path.find('.', start), path.size());
      const std::string step = path.substr(start, dot - start);
      if (const auto* o = cur->if_object()) {
        cur = o->if_contains(step);
      } else if (const auto* a = cur->if_array()) {
        const size_t i = std::stoul(step);
        cur = i < a->size() ? &(*a)[i] : nullptr;
      } else {
        cur = nullptr;
      }
      start = dot + 1;
    }
    return cur ? json::ToString(*cur) : "null";
  }
};

TEST_F(CheckRunsE2E, ACIClientReportsCompletesListsAndRerequestsARun) {
  const std::string created = "{*} FX  github-app-webhook/check_run action=created {*}";
  const size_t createdBefore = printed(created, 0);
  const testhttp::Response run =
      send("POST", "/check-runs", std::string(R"({"name":"ci","head_sha":")") + kHead41 + "\"}");
  ASSERT_EQ(run.status, 201) << run.body;
  EXPECT_EQ(at(run, "id"), "6400001");
  EXPECT_EQ(at(run, "node_id"), "\"MDg6Q2hlY2tSdW42NDAwMDAx\"");
  EXPECT_EQ(at(run, "status"), "\"queued\"");
  EXPECT_EQ(at(run, "check_suite"), R"({"id":6500001})");
  EXPECT_EQ(at(run, "app.slug"), "\"tb-owner\"");
  EXPECT_EQ(at(run, "pull_requests.0.number"), "41");
  EXPECT_EQ(printed(created, createdBefore + 1), createdBefore + 1) << twin->Stdout();

  EXPECT_EQ(send("GET", "/check-runs/6400001").body.substr(0, 40), run.body.substr(0, 40));
  const testhttp::Response started = send("PATCH", "/check-runs/6400001", R"({"status":"in_progress"})");
  EXPECT_EQ(at(started, "status"), "\"in_progress\"");
  const testhttp::Response done = send("PATCH", "/check-runs/6400001", R"({"conclusion":"success"})");
  EXPECT_EQ(at(done, "status"), "\"completed\"");
  EXPECT_EQ(at(done, "conclusion"), "\"success\"");

  const std::string bySha = send("GET", std::string("/commits/") + kHead41 + "/check-runs").body;
  EXPECT_EQ(send("GET", "/commits/tb-fix-pagination/check-runs").body, bySha);
  EXPECT_NE(bySha.find(R"("total_count":1)"), std::string::npos) << bySha;

  const std::string rerequested = "{*} FX  check_run action=rerequested {*}";
  const size_t rerequestedBefore = printed(rerequested, 0);
  const testhttp::Response again = send("POST", "/check-runs/6400001/rerequest");
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(again.body, "{}\n");
  EXPECT_EQ(printed(rerequested, rerequestedBefore + 1), rerequestedBefore + 1) << twin->Stdout();
}

TEST_F(CheckRunsE2E, EveryNameOfTheCommitListsTheSameRuns) {
  ASSERT_EQ(send("POST", "/check-runs", std::string(R"({"name":"ci","head_sha":")") + kHead41 + "\"}").status, 201);
  const testhttp::Response bySha = send("GET", std::string("/commits/") + kHead41 + "/check-runs");
  ASSERT_EQ(bySha.status, 200) << bySha.body;
  EXPECT_EQ(At(Parsed(bySha), "check_runs.0.id"), "6400001");
  // Clients send a ref's "/" raw or encoded; both reach the same list.
  for (const char* ref : {"tb-fix-pagination", "heads/tb-fix-pagination", "refs/heads/tb-fix-pagination",
                          "heads%2Ftb-fix-pagination", "refs%2Fheads%2Ftb-fix-pagination",
                          "refs%2fheads/tb-fix-pagination"}) {
    const testhttp::Response r = send("GET", std::string("/commits/") + ref + "/check-runs");
    EXPECT_EQ(r.status, 200) << ref << " " << r.body;
    EXPECT_EQ(r.body, bySha.body) << ref;
  }
  // An unknown ref with "/" is the operation's own 404, the ref as received.
  const testhttp::Response missing = send("GET", "/commits/heads/no-such-branch/check-runs");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(At(Parsed(missing), "message"), "\"No commit found for SHA: heads/no-such-branch\"");
}

TEST_F(CheckRunsE2E, StrangersNeitherWriteNorSee) {
  const std::string body = std::string(R"({"name":"ci","head_sha":")") + kHead41 + "\"}";
  const testhttp::Response anonymous = send("POST", "/check-runs", body, "nobody");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(at(anonymous, "message"), "\"Bad credentials\"");
  EXPECT_EQ(send("POST", "/check-runs", body, "tb-contributor").status, 404);
  EXPECT_EQ(send("GET", "/commits/tb-fix-pagination/check-runs", "", "tb-contributor").status, 404);
  // Nothing was drawn: the owner's run is the first.
  EXPECT_EQ(at(send("POST", "/check-runs", body), "id"), "6400001");
}

}  // namespace
