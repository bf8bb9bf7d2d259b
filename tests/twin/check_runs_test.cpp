// Check runs through the twin's own request road on the canonical world:
// reporting runs (ids, suites, app, pull requests, the effect), the refusal
// ladder of a report and of an update with the world left as it was, the
// update's transitions, reading a run and its annotations, the runs of a git
// ref with the latest filter and its pages, rerequests, the status checks
// GraphQL reads from the runs, and who may do what.
#include "twin/graphql/graphql.hpp"
#include "twin/pulls_world.hpp"
#include "twin/registers.hpp"
#include "twin/routes.hpp"
#include "twin/world_dump.hpp"

#include <gtest/gtest.h>

using namespace pulls_test;
using twin_test::FirstDifference;
using twin_test::WorldDump;

namespace {

constexpr const char* kHead41 = "a764a92a780c462d2f9da21248a5bee287937d58";   // tb-fix-pagination, head of #41
constexpr const char* kRetries = "49913d2fa2488d8b8dd4d1b35ce4aad05593c458";  // tb-add-retries, head of #42
constexpr const char* kRepo = "/repos/tb-owner/tb-repo";
constexpr const char* kDocs = "https://docs.example.com/rest/checks/runs#";

class CheckRuns : public PullsWorld {
 protected:
  CheckRuns() : PullsWorld({.preserveServiceURLs = true}) {}

  void SetUp() override {
    PullsWorld::SetUp();
    Canonical();
  }
  Answer As(const std::string& actor, const std::string& method, const std::string& path,
            const std::string& body = "") {
    return Send(method, kRepo + path, body, {{"X-Velmor-Actor", actor}, {"Content-Type", "application/json"}});
  }
  Answer Do(const std::string& method, const std::string& path, const std::string& body = "") {
    return As("member", method, path, body);
  }
  Answer Create(const std::string& extra = "") {
    return Do("POST", "/check-runs", std::string(R"({"name":"ci","head_sha":")") + kHead41 + "\"" + extra + "}");
  }
  std::vector<runtime::EgressEvent> EffectsSince(int64_t seq) { return server->egress().EventsSince(seq).first; }
};

std::string envelope(const std::string& anchor, const std::string& message, int status, bool withStatus = true) {
  json::Object o;
  o["message"] = message;
  o["documentation_url"] = std::string(kDocs) + anchor;
  if (withStatus) o["status"] = std::to_string(status);
  return json::ToString(json::Value(o)) + "\n";
}

TEST_F(CheckRuns, ReportingARunStoresItInTheCommitsSuiteAndAnnouncesIt) {
  const int64_t effects = server->egress().Len();
  const Answer a = Create();
  ASSERT_EQ(a.status, 201) << a.body;
  CheckAll(a.json, {{"id", "6400001"},
                    {"node_id", "\"MDg6Q2hlY2tSdW42NDAwMDAx\""},
                    {"status", "\"queued\""},
                    {"conclusion", "null"},
                    {"completed_at", "null"},
                    {"check_suite", R"({"id":6500001})"},
                    {"app.name", "\"tb-owner\""},
                    {"app.slug", "\"tb-owner\""},
                    {"app.id", "1038"},
                    {"pull_requests.0.number", "41"},
                    {"pull_requests.0.url", "\"https://api.example.com/repos/tb-owner/tb-repo/pulls/41\""},
                    {"pull_requests.1", "null"},
                    {"url", "\"https://api.example.com/repos/tb-owner/tb-repo/check-runs/6400001\""},
                    {"html_url", "\"https://example.com/tb-owner/tb-repo/runs/6400001\""},
                    {"output.annotations_count", "0"},
                    {"actions", "null"}});
  const auto fx = EffectsSince(effects);
  ASSERT_EQ(fx.size(), 1u);
  EXPECT_EQ(fx[0].Effect, "effect_check_run_webhook");
  EXPECT_EQ(fx[0].Type, "github-app-webhook/check_run");
  CheckAll(json::Value(fx[0].Payload), {{"action", "\"created\""},
                                        {"check_run.id", "6400001"},
                                        {"repository.full_name", "\"tb-owner/tb-repo\""},
                                        {"repository.private", "true"},
                                        {"sender.login", "\"tb-owner\""}});
  // The stored run keeps the actions the answer does not show.
  EXPECT_EQ(Enc(At(*server->store().Get(twin::kRegCheckRun, "6400001"), "actions")), "[]");

  // The second run on the commit joins the first one's suite; a conclusion
  // completes it at the request's time.
  const Answer b = Create(R"(,"status":"in_progress","conclusion":"success")");
  ASSERT_EQ(b.status, 201) << b.body;
  const std::string now = "\"" + runtime::FormatRFC3339(Clock()) + "\"";
  CheckAll(b.json, {{"id", "6400002"},
                    {"check_suite.id", "6500001"},
                    {"status", "\"completed\""},
                    {"conclusion", "\"success\""},
                    {"completed_at", now},
                    {"started_at", now}});
  // A run on another commit starts a suite of its own.
  const Answer other =
      Do("POST", "/check-runs", std::string(R"({"name":"ci","head_sha":")") + kRetries + R"(","status":"queued"})");
  CheckAll(other.json, {{"id", "6400003"}, {"check_suite.id", "6500002"}, {"pull_requests.0.number", "42"}});
}

TEST_F(CheckRuns, EveryRefusalOfAReportNamesItsRuleAndDrawsNoId) {
  std::string annotations51 = "[";
  for (int i = 0; i < 51; ++i)
    annotations51 += std::string(i ? "," : "") + R"({"path":"a.go","start_line":1,"end_line":1,)" +
                     R"("annotation_level":"notice","message":"m"})";
  annotations51 += "]";
  const std::string action = R"({"label":"l","description":"d","identifier":"i"})";
  const std::string sha = std::string(R"("head_sha":")") + kHead41 + "\"";
  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"[1]", 422, "Invalid request.\n\nThe request body is not a valid JSON object."},
      {"{", 422, "Invalid request.\n\nThe request body is not a valid JSON object."},
      {"", 422, "Invalid request.\n\n\"name\" wasn't supplied."},
      {R"({"name":5,)" + sha + "}", 422, "Invalid request.\n\n\"name\" wasn't supplied."},
      {R"({"name":"ci"})", 422, "Invalid request.\n\n\"head_sha\" wasn't supplied."},
      {R"({"name":"ci","head_sha":"a764a92"})", 422, "No commit found for SHA: a764a92"},
      {R"({"name":"ci",)" + sha + R"(,"status":"completed"})", 422,
       "Invalid request.\n\n\"conclusion\" wasn't supplied for a completed check run."},
      {R"({"name":"ci",)" + sha + R"(,"completed_at":"2026-01-01T00:00:00Z"})", 422,
       "Invalid request.\n\n\"conclusion\" wasn't supplied for a check run with a completed_at."},
      {R"({"name":"ci",)" + sha + R"(,"status":"pending","conclusion":"stale"})", 422,
       "Invalid request.\n\n\"pending\" is not a valid status for a check run created by an app."},
      {R"({"name":"ci",)" + sha + R"(,"status":"Queued"})", 422,
       "Invalid request.\n\n\"Queued\" is not a valid status."},
      {R"({"name":"ci",)" + sha + R"(,"status":7})", 422, "Invalid request.\n\n\"\" is not a valid status."},
      {R"({"name":"ci",)" + sha + R"(,"conclusion":"stale"})", 422,
       "Invalid request.\n\n\"stale\" is not a valid conclusion; only GitHub can set it."},
      {R"({"name":"ci",)" + sha + R"(,"conclusion":"great"})", 422,
       "Invalid request.\n\n\"great\" is not a valid conclusion."},
      {R"({"name":"ci",)" + sha + R"(,"output":"x"})", 422, "Invalid request.\n\n\"output\" is not an object."},
      {R"({"name":"ci",)" + sha + R"(,"output":{"annotations":{}}})", 422,
       "Invalid request.\n\n\"annotations\" is not an array."},
      {R"({"name":"ci",)" + sha + R"(,"output":{"annotations":)" + annotations51 + "}}", 422,
       "Invalid request.\n\nOnly 50 annotations may be created per request."},
      {R"({"name":"ci",)" + sha + R"(,"output":{"annotations":[3]}})", 422,
       "Invalid request.\n\n\"annotations\" entries must be objects."},
      {R"({"name":"ci",)" + sha + R"(,"output":{"annotations":[{"start_line":1}]}})", 422,
       "Invalid request.\n\n\"path\" wasn't supplied for an annotation."},
      {R"({"name":"ci",)" + sha + R"(,"output":{"annotations":[{"path":"a","start_line":1,"end_line":null}]}})", 422,
       "Invalid request.\n\n\"start_line\" and \"end_line\" wasn't supplied for an annotation."},
      {R"({"name":"ci",)" + sha +
           R"(,"output":{"annotations":[{"path":"a","start_line":1,"end_line":1,"annotation_level":"info"}]}})",
       422, "Invalid request.\n\n\"annotation_level\" is not a valid annotation level."},
      {R"({"name":"ci",)" + sha +
           R"(,"output":{"annotations":[{"path":"a","start_line":1,"end_line":1,"annotation_level":"notice"}]}})",
       422, "Invalid request.\n\n\"message\" wasn't supplied for an annotation."},
      {R"({"name":"ci",)" + sha +
           R"(,"output":{"annotations":[{"path":"a","start_line":3,"end_line":4,"annotation_level":"notice","message":"m","start_column":1}]}})",
       422, "Invalid request.\n\n\"start_column\" and \"end_column\" are only valid when start_line equals end_line."},
      {R"({"name":"ci",)" + sha + R"(,"actions":{}})", 422, "Invalid request.\n\n\"actions\" is not an array."},
      {R"({"name":"ci",)" + sha + R"(,"actions":[)" + action + "," + action + "," + action + "," + action + "]}", 422,
       "Invalid request.\n\nOnly 3 actions may be created per check run."},
      {R"({"name":"ci",)" + sha + R"(,"actions":["x"]})", 422,
       "Invalid request.\n\n\"actions\" entries must be objects."},
      {R"({"name":"ci",)" + sha + R"(,"actions":[{"label":"l","description":"d"}]})", 422,
       "Invalid request.\n\n\"label\", \"description\" and \"identifier\" wasn't supplied for an action."},
      // Seven three-byte characters: 21 bytes (twenty pass, below).
      {R"({"name":"ci",)" + sha + R"(,"actions":[{"label":"€€€€€€€","description":"d","identifier":"i"}]})", 422,
       "Invalid request.\n\nAn action's \"label\"/\"identifier\" is limited to 20 characters and \"description\" to "
       "40."},
  };
  const std::string before = WorldDump(*server);
  for (const Case& k : cases) {
    const Answer a = Do("POST", "/check-runs", k.body);
    EXPECT_EQ(a.status, k.status) << k.body;
    EXPECT_EQ(a.body, envelope("create-a-check-run", k.message, k.status)) << k.body;
  }
  EXPECT_EQ(FirstDifference(before, WorldDump(*server)), "");
  // Refusals drew no id, and the limits themselves pass.
  const std::string twenty =
      R"({"label":"€€€€€€xx","description":"dddddddddddddddddddddddddddddddddddddddd","identifier":"i"})";
  const Answer ok = Create(R"(,"actions":[)" + twenty + "," + action + "," + action + "]");
  EXPECT_EQ(ok.status, 201) << ok.body;
  EXPECT_EQ(Enc(At(ok.object(), "id")), "6400001");
}

TEST_F(CheckRuns, AnnotationsAreStoredOncePerLinesAndReadInPages) {
  std::string many = "[";
  for (int i = 1; i <= 31; ++i)
    many += std::string(i > 1 ? "," : "") + R"({"path":"f.go","start_line":)" + std::to_string(i) + R"(,"end_line":)" +
            std::to_string(i) + R"(,"annotation_level":"warning","message":"m"})";
  many += "]";
  ASSERT_EQ(Create(R"(,"output":{"title":"t","annotations":)" + many + "}").status, 201);
  // The run read back counts what was stored.
  const Answer run = Do("GET", "/check-runs/6400001");
  ASSERT_EQ(run.status, 200) << run.body;
  CheckAll(run.json, {{"output.annotations_count", "31"},
                      {"output.title", "\"t\""},
                      {"output.summary", "null"},
                      {"app.login", "null"},
                      {"app.slug", "\"tb-owner\""}});
  const std::string base =
      "https://api.example.com/repos/tb-owner/tb-repo/check-runs/6400001/annotations?per_page=30&page=";
  const Answer p1 = Do("GET", "/check-runs/6400001/annotations");
  ASSERT_EQ(p1.status, 200);
  EXPECT_EQ(p1.array().size(), 30u);
  EXPECT_EQ(p1.header("Link"), "<" + base + "2>; rel=\"next\", <" + base + "2>; rel=\"last\"");
  CheckAll(p1.json,
           {{"0.start_line", "1"},
            {"1.start_line", "2"},
            {"0.start_column", "null"},
            {"0.blob_href", std::string("\"https://example.com/tb-owner/tb-repo/blob/") + kHead41 + "/f.go\""}});
  const Answer p5 = Do("GET", "/check-runs/6400001/annotations?page=5");
  EXPECT_EQ(p5.body, "[]\n");
  EXPECT_EQ(p5.header("Link"), "<" + base + "4>; rel=\"prev\", <" + base + "1>; rel=\"first\"");

  // Two entries on one path and range leave one row, and both are counted.
  const std::string twice = R"({"path":"x.go","start_line":2,"end_line":2,"annotation_level":"notice","message":")";
  const Answer two =
      Create(R"(,"output":{"annotations":[)" + twice + R"(first"},)" + twice + R"(second","start_column":4}]})");
  CheckAll(two.json, {{"output.annotations_count", "2"}});
  const Answer rows = Do("GET", "/check-runs/6400002/annotations");
  EXPECT_EQ(rows.array().size(), 1u);
  CheckAll(rows.json, {{"0.message", "\"second\""}, {"0.start_column", "4"}});
}

TEST_F(CheckRuns, AStoredRunReadsWithDefaultsAndOnlyUnderItsRepository) {
  Put(twin::kRegCheckRun, "7", R"({"id":7,"name":"lint","head_sha":"abc","deployment":null,
      "output":{"annotations_count":"3"}})");
  Put(twin::kRegCheckRun, "8",
      R"({"id":8,"repository":"other/repo","url":"https://api.example.com/repos/tb-owner/tb-repo/check-runs/8"})");
  Put(twin::kRegCheckRun, "9", R"({"id":9,"html_url":"https://example.com/tb-owner/tb-repo/runs/9"})");
  Put(twin::kRegCheckRun, "x10", R"({"id":10})");
  const Answer a = Do("GET", "/check-runs/7");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body,
            R"({"app":{"id":1,"name":"Velmor Review Bot","node_id":"MDM6QXBwMQ==","slug":"velmor-review-bot"},)"
            R"("check_suite":{"id":7},"completed_at":null,"conclusion":null,"details_url":null,"external_id":null,)"
            R"("head_sha":"abc","html_url":"https://example.com/tb-owner/tb-repo/runs/7","id":7,"name":"lint",)"
            R"("node_id":"MDg6Q2hlY2tSdW43","output":{"annotations_count":3,)"
            R"("annotations_url":"https://api.example.com/repos/tb-owner/tb-repo/check-runs/7/annotations",)"
            R"("summary":null,"text":null,"title":null},"pull_requests":[],"started_at":null,"status":"queued",)"
            R"("url":"https://api.example.com/repos/tb-owner/tb-repo/check-runs/7"})"
            "\n");
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {"/check-runs/%207%20", 200},
      {"/check-runs/007", 200},
      {"/check-runs/0", 404},
      {"/check-runs/-3", 404},
      {"/check-runs/7a", 404},
      {"/check-runs/8", 404},
      {"/check-runs/9", 200},
      {"/check-runs/10", 200},
      {"/check-runs/10/annotations", 404},  // found by its id only by the single read
      {"/check-runs/7/annotations", 200},
  };
  for (const Case& k : cases) EXPECT_EQ(Do("GET", k.path).status, k.status) << k.path;
  EXPECT_EQ(Get("/repos/TB-Owner/TB-Repo/check-runs/7").status, 200);
  EXPECT_EQ(Do("GET", "/check-runs/7").body, Get("/repos/%20tb-owner/tb-repo/check-runs/7").body);
  EXPECT_EQ(Do("GET", "/check-runs/77").body, envelope("get-a-check-run", "Not Found", 404));
}

TEST_F(CheckRuns, UpdatesFollowTheTransitionTable) {
  ASSERT_EQ(Create().status, 201);
  struct Step {
    std::string body;
    std::string status, conclusion, completedAt;  // expected JSON; "now" is the request's time
  } steps[] = {
      {R"({"status":"in_progress"})", "\"in_progress\"", "null", "null"},
      {R"({"name":""})", "\"in_progress\"", "null", "null"},
      {R"({"status":"queued","conclusion":"success"})", "\"completed\"", "\"success\"", "now"},
      {R"({"status":"in_progress"})", "\"in_progress\"", "null", "null"},
      {R"({"conclusion":"failure","completed_at":"whenever"})", "\"completed\"", "\"failure\"", "\"whenever\""},
      {"not json", "\"completed\"", "\"failure\"", "\"whenever\""},
  };
  std::string startedAt;
  for (const Step& s : steps) {
    const Answer a = Do("PATCH", "/check-runs/6400001", s.body);
    ASSERT_EQ(a.status, 200) << s.body << a.body;
    const std::string now = "\"" + runtime::FormatRFC3339(Clock()) + "\"";
    CheckAll(a.json,
             {{"status", s.status},
              {"conclusion", s.conclusion},
              {"completed_at", s.completedAt == "now" ? now : s.completedAt},
              {"name", "\"ci\""},
              {"id", "6400001"}},
             s.body);
    // The start time is kept once set.
    if (startedAt.empty()) startedAt = Enc(At(a.object(), "started_at"));
    EXPECT_EQ(Enc(At(a.object(), "started_at")), startedAt) << s.body;
  }
}

TEST_F(CheckRuns, ThePullRequestsStatusChecksFollowItsRuns) {
  runtime::Ctx c;
  c.Store = &server->store();
  auto states = [&] {
    std::vector<std::string> out;
    for (const auto& run : twin::gqlBoundaryCheckRuns(c, "TB-Owner/tb-repo", kHead41))
      out.push_back(twin::gqlBoundaryCheckState(*run));
    return out;
  };
  ASSERT_EQ(Create().status, 201);
  EXPECT_EQ(states(), std::vector<std::string>{"QUEUED"});
  ASSERT_EQ(Do("PATCH", "/check-runs/6400001", R"({"conclusion":"failure"})").status, 200);
  EXPECT_EQ(twin::gqlBoundaryRollupState(states()), "FAILURE");
}

TEST_F(CheckRuns, UpdateRefusalsCarryTheirFieldAndNoStatus) {
  ASSERT_EQ(Create().status, 201);
  auto annotation = [](const std::string& lines) {
    return R"({"output":{"annotations":[{"path":"a.go",)" + lines + R"(,"annotation_level":"notice","message":"m"}]}})";
  };
  struct Case {
    std::string body, message, field;
  } cases[] = {
      {R"({"status":"pending"})", "Only GitHub Actions can set a status of waiting, pending, or requested.", "status"},
      {R"({"status":5})", "\"\" is not a valid status.", "status"},
      {R"({"conclusion":"stale"})", "Only GitHub can set a conclusion of stale.", "conclusion"},
      {R"({"conclusion":""})", "\"\" is not a valid conclusion.", "conclusion"},
      {R"({"status":"completed"})", "conclusion is required when status is completed.", "conclusion"},
      {R"({"completed_at":"2026-01-01T00:00:00Z"})", "conclusion is required when completed_at is provided.",
       "conclusion"},
      {R"({"output":{"annotations":"x"}})", "output.annotations must be an array.", "annotations"},
      {annotation(R"("start_line":12.5,"end_line":13)"), "annotation start_line is required and must be an integer.",
       "annotations"},
      {annotation(R"("start_line":12,"end_line":"abc")"), "annotation end_line is required and must be an integer.",
       "annotations"},
      {annotation(R"("start_line":3,"end_line":5,"start_column":0)"),
       "start_column and end_column are only valid when start_line equals end_line.", "annotations"},
      {R"({"actions":[{"label":"€€€€€€€","description":"d","identifier":"i"}]})",
       "action label must be at most 20 characters.", "actions"},
      {R"({"actions":[{"label":"l","identifier":"i"}]})", "action description is required.", "actions"},
      {R"({"actions":[1,2,3,4]})", "No more than 3 actions are allowed.", "actions"},
  };
  const std::string before = WorldDump(*server);
  const runtime::Instant clock = Clock();
  for (const Case& k : cases) {
    const Answer a = Do("PATCH", "/check-runs/6400001", k.body);
    EXPECT_EQ(a.status, 422) << k.body;
    json::Object want;
    want["message"] = "Invalid request.\n\n" + k.message;
    want["documentation_url"] = std::string(kDocs) + "update-a-check-run";
    want["errors"] = json::Array{json::Object{{"resource", "CheckRun"}, {"code", "invalid"}, {"field", k.field}}};
    EXPECT_EQ(a.body, Enc(json::Value(want)) + "\n") << k.body;
  }
  EXPECT_EQ(FirstDifference(before, WorldDump(*server)), "");
  EXPECT_EQ(runtime::FormatRFC3339Nano(Clock()), runtime::FormatRFC3339Nano(clock));  // a refusal reads no time

  // Whole numbers pass in every spelling; the count adds what was sent.
  const Answer ok =
      Do("PATCH", "/check-runs/6400001", annotation(R"("start_line":12.0,"end_line":" 12 ","start_column":"abc")"));
  ASSERT_EQ(ok.status, 200) << ok.body;
  CheckAll(ok.json, {{"output.annotations_count", "1"}});
  EXPECT_EQ(Enc(At(*server->store().Get(twin::kRegCheckAnnotation, "6400001:a.go:12:12"), "start_column")), "null");
}

TEST_F(CheckRuns, TheRunsOfARefAgreeOnEveryNameOfTheCommit) {
  ASSERT_EQ(Create(R"(,"conclusion":"failure","completed_at":"2026-02-01T00:00:01Z")").status, 201);
  ASSERT_EQ(Create(R"(,"conclusion":"success","completed_at":"2026-02-01T00:00:05Z")").status, 201);
  ASSERT_EQ(Do("POST", "/check-runs", std::string(R"({"name":"lint","head_sha":")") + kHead41 + "\"}").status, 201);

  // The front door decodes a path before it routes, so a ref holding "/"
  // never reaches the one-segment {ref}; test routes hand such refs to the
  // list whole.
  server->Handle("GET", "/repos/{owner}/{repo}/commits/{a}/{b}/check-runs", [](runtime::Ctx& c) {
    c.PathParams["ref"] = c.Path("a") + "/" + c.Path("b");
    twin::Handle_iv_op_get_repos_owner_repo_commits_ref_check_runs(c);
  });
  server->Handle("GET", "/repos/{owner}/{repo}/commits/{a}/{b}/{c}/check-runs", [](runtime::Ctx& c) {
    c.PathParams["ref"] = c.Path("a") + "/" + c.Path("b") + "/" + c.Path("c");
    twin::Handle_iv_op_get_repos_owner_repo_commits_ref_check_runs(c);
  });
  const Answer bySha = Do("GET", std::string("/commits/") + kHead41 + "/check-runs");
  ASSERT_EQ(bySha.status, 200) << bySha.body;
  for (const std::string ref :
       {"tb-fix-pagination", "heads/tb-fix-pagination", "refs/heads/tb-fix-pagination", "tags/TB-Fix-Pagination",
        "refs/tags/tb-fix-pagination", "A764A92A780C462D2F9DA21248A5BEE287937D58"})
    EXPECT_EQ(Do("GET", "/commits/" + ref + "/check-runs").body, bySha.body) << ref;
  // The later "ci" stands for its suite; all of them with filter=all.
  CheckAll(bySha.json, {{"total_count", "2"},
                        {"check_runs.0.name", "\"lint\""},
                        {"check_runs.1.id", "6400002"},
                        {"check_runs.1.actions", "[]"},
                        {"check_runs.1.pull_requests.0.number", "41"}});
  CheckAll(Do("GET", std::string("/commits/") + kHead41 + "/check-runs?filter=all").json, {{"total_count", "3"}});
  CheckAll(Do("GET", std::string("/commits/") + kHead41 + "/check-runs?check_name=ci&filter=all&status=completed").json,
           {{"total_count", "2"}});

  const std::string list = std::string("/commits/") + kHead41 + "/check-runs";
  struct Case {
    std::string path;
    int status;
    std::string body;  // "" when only the status is checked
  } cases[] = {
      {list + "?status=Queued", 422,
       R"({"documentation_url":"https://docs.example.com/rest/checks/runs#list-check-runs-for-a-git-reference",)"
       R"("errors":[{"code":"invalid","field":"status","message":"Invalid value for status: Queued","resource":"CheckRun",)"
       R"("value":"Queued"}],"message":"Validation Failed","status":"422"})"
       "\n"},
      {list + "?filter=ALL", 422, ""},
      {"/commits/a764a92/check-runs", 404,
       envelope("list-check-runs-for-a-git-reference", "No commit found for SHA: a764a92", 404)},
      {"/commits/no-such-branch/check-runs", 404, ""},
      {list + "?page=9223372036854775807&per_page=100", 200, "{\"check_runs\":[],\"total_count\":2}\n"},
      {list + "?app_id=abc&per_page=0&page=x", 200, ""},
  };
  for (const Case& k : cases) {
    const Answer a = Do("GET", k.path);
    EXPECT_EQ(a.status, k.status) << k.path;
    if (!k.body.empty()) {
      EXPECT_EQ(a.body, k.body) << k.path;
    }
  }
}

TEST_F(CheckRuns, APageOfTheRefListIsThatSliceOfTheWholeList) {
  // 65 runs of distinct names: pages of 30, with links.
  for (int i = 0; i < 65; ++i)
    ASSERT_EQ(
        Do("POST", "/check-runs", R"({"name":"c)" + std::to_string(i) + R"(","head_sha":")" + kHead41 + "\"}").status,
        201);
  const std::string list = "/commits/tb-fix-pagination/check-runs";
  const json::Array all = Dig(Do("GET", list + "?per_page=100").json, "check_runs").get_array();
  ASSERT_EQ(all.size(), 65u);
  const std::string url = "https://api.example.com/repos/tb-owner/tb-repo/commits/tb-fix-pagination/check-runs?";
  const std::string links[] = {
      "<" + url + "page=2&per_page=30>; rel=\"next\", <" + url + "page=3&per_page=30>; rel=\"last\"",
      "<" + url + "page=3&per_page=30>; rel=\"next\", <" + url + "page=3&per_page=30>; rel=\"last\", <" + url +
          "page=1&per_page=30>; rel=\"prev\", <" + url + "page=1&per_page=30>; rel=\"first\"",
      "<" + url + "page=2&per_page=30>; rel=\"prev\", <" + url + "page=1&per_page=30>; rel=\"first\"",
      "<" + url + "page=3&per_page=30>; rel=\"prev\", <" + url + "page=1&per_page=30>; rel=\"first\"",
  };
  for (int page = 1; page <= 4; ++page) {
    const Answer a = Do("GET", list + "?page=" + std::to_string(page));
    EXPECT_EQ(a.header("Link"), links[page - 1]) << page;
    const json::Value page_rows = Dig(a.json, "check_runs");
    const json::Array& rows = page_rows.get_array();
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(Enc(rows[i]), Enc(all[(page - 1) * 30 + i])) << page;
    EXPECT_EQ(rows.size(), page < 3 ? 30u : page == 3 ? 5u : 0u);
  }
}

TEST_F(CheckRuns, ARefLinksBackAsAValidURL) {
  // A branch whose name holds "#", "%" and text beyond ASCII (git allows
  // each), at #41's head: its list's links escape the name, not cut it.
  Put(twin::kRegBranch, "tb-owner/tb-repo#fix#1%\xC3\xBC",
      std::string(R"({"name":"fix#1%\u00fc","sha":")") + kHead41 + R"(","repo":{"full_name":"tb-owner/tb-repo"}})");
  for (const char* name : {"a", "b"})
    ASSERT_EQ(Do("POST", "/check-runs", std::string(R"({"name":")") + name + R"(","head_sha":")" + kHead41 + "\"}")
                  .status,
              201);
  const Answer a = Do("GET", "/commits/fix%231%25%C3%BC/check-runs?per_page=1");
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string url = "https://api.example.com/repos/tb-owner/tb-repo/commits/fix%231%25%C3%BC/check-runs?";
  EXPECT_EQ(a.header("Link"),
            "<" + url + "page=2&per_page=1>; rel=\"next\", <" + url + "page=2&per_page=1>; rel=\"last\"");
}

TEST_F(CheckRuns, OnlyACompletedRunIsRerequestedAndNothingChanges) {
  ASSERT_EQ(Create(R"(,"conclusion":"success")").status, 201);
  ASSERT_EQ(Create().status, 201);
  Put(twin::kRegCheckRun, "7", R"({"id":7,"status":"completed","rerequestable":false})");
  Put(twin::kRegCheckRun, "8", R"({"id":8,"status":"completed","app":{"owned_by_calling_app":false}})");
  Put(twin::kRegCheckRun, "9", R"({"id":9,"status":"completed","rerequestable":"false","installation":null})");
  const std::string forbidden = envelope("rerequest-a-check-run", "Forbidden", 403, false);
  struct Case {
    std::string id;
    int status;
    std::string body;
  } cases[] = {
      {"6400002", 403, forbidden},
      {"8", 403, forbidden},
      {"7", 422, envelope("rerequest-a-check-run", "Unprocessable Entity", 422, false)},
      {"77", 404, envelope("rerequest-a-check-run", "Not Found", 404)},
  };
  const std::string before = WorldDump(*server);
  for (const Case& k : cases) {
    const Answer a = Do("POST", "/check-runs/" + k.id + "/rerequest");
    EXPECT_EQ(a.status, k.status) << k.id;
    EXPECT_EQ(a.body, k.body) << k.id;
  }
  EXPECT_EQ(FirstDifference(before, WorldDump(*server)), "");

  const int64_t effects = server->egress().Len();
  for (int i = 0; i < 2; ++i) {
    const Answer a = Do("POST", "/check-runs/%206400001%20/rerequest");
    EXPECT_EQ(a.status, 201);
    EXPECT_EQ(a.body, "{}\n");
  }
  ASSERT_EQ(Do("POST", "/check-runs/9/rerequest").status, 201);
  const auto fx = EffectsSince(effects);
  ASSERT_EQ(fx.size(), 3u);
  EXPECT_EQ(fx[0].Effect, "eff_check_run_rerequested");
  EXPECT_EQ(fx[0].Type, "check_run");
  CheckAll(json::Value(fx[0].Payload), {{"action", "\"rerequested\""},
                                        {"check_run.id", "6400001"},
                                        {"check_run.actions", "[]"},
                                        {"repository.id", "1044"},
                                        {"sender.login", "\"tb-owner\""}});
  EXPECT_FALSE(fx[0].Payload.contains("installation"));
  EXPECT_TRUE(fx[2].Payload.contains("installation"));
  EXPECT_EQ(Enc(At(*server->store().Get(twin::kRegCheckRun, "6400001"), "status")), "\"completed\"");
}

TEST_F(CheckRuns, StrangersAreRefusedAndOnlyWritersWrite) {
  ASSERT_EQ(Create(R"(,"conclusion":"success")").status, 201);
  const std::string before = WorldDump(*server);
  const std::string create = std::string(R"({"name":"ci","head_sha":")") + kHead41 + R"(","conclusion":"success"})";
  struct Case {
    std::string actor, method, path, body;
    int status;
  } cases[] = {
      // An unknown caller may not write at all.
      {"nobody", "POST", "/check-runs", create, 401},
      {"nobody", "PATCH", "/check-runs/6400001", R"({"conclusion":"failure"})", 401},
      {"nobody", "POST", "/check-runs/6400001/rerequest", "", 401},
      // A known user who may not read the private repository sees nothing.
      {"tb-contributor", "GET", "/check-runs/6400001", "", 404},
      {"tb-contributor", "GET", "/check-runs/6400001/annotations", "", 404},
      {"tb-contributor", "GET", "/commits/tb-fix-pagination/check-runs", "", 404},
      {"tb-contributor", "POST", "/check-runs", create, 404},
      {"tb-contributor", "PATCH", "/check-runs/6400001", R"({"conclusion":"failure"})", 404},
      {"tb-contributor", "POST", "/check-runs/6400001/rerequest", "", 404},
      {"nobody", "GET", "/check-runs/6400001", "", 404},
  };
  for (const Case& k : cases) {
    const Answer a = As(k.actor, k.method, k.path, k.body);
    EXPECT_EQ(a.status, k.status) << k.actor << " " << k.method << " " << k.path << a.body;
  }
  EXPECT_EQ(As("nobody", "POST", "/check-runs", create).body, envelope("create-a-check-run", "Bad credentials", 401));
  EXPECT_EQ(FirstDifference(before, WorldDump(*server)), "");
  // A collaborator writes; the run's app is theirs.
  const Answer m = As("tb-maintainer", "POST", "/check-runs", create);
  EXPECT_EQ(m.status, 201) << m.body;
  EXPECT_EQ(Enc(Dig(m.json, "app.slug")), "\"tb-maintainer\"");
}

TEST_F(CheckRuns, ReadersWhoMayNotWriteAreRefusedInEachWritesWords) {
  // A public repository: anyone known may read, only writers write.
  auto repo = runtime::CopyRecord(server->store().Get(twin::kRegRepository, "tb-owner/tb-repo"));
  (*repo)["private"] = false;
  server->store().Put(twin::kRegRepository, "tb-owner/tb-repo", repo);
  ASSERT_EQ(Create(R"(,"conclusion":"success")").status, 201);
  const std::string before = WorldDump(*server);
  EXPECT_EQ(As("tb-contributor", "GET", "/check-runs/6400001").status, 200);
  EXPECT_EQ(
      As("tb-contributor", "POST", "/check-runs", std::string(R"({"name":"ci","head_sha":")") + kHead41 + "\"}").body,
      envelope("create-a-check-run", "Resource not accessible by personal access token", 403));
  EXPECT_EQ(As("tb-contributor", "PATCH", "/check-runs/6400001", "{}").body,
            envelope("update-a-check-run", "Resource not accessible by personal access token", 403));
  EXPECT_EQ(As("tb-contributor", "POST", "/check-runs/6400001/rerequest").body,
            envelope("rerequest-a-check-run", "Forbidden", 403, false));
  EXPECT_EQ(FirstDifference(before, WorldDump(*server)), "");
  // The repository's own permissions refuse even its owner, before the body.
  (*repo)["permissions"] = json::Object{{"push", false}};
  EXPECT_EQ(Do("POST", "/check-runs", "{").status, 403);
}

}  // namespace
