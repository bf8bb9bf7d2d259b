// A request whose handler fails after it has written leaves the world as it
// was. Every route of the twin is wrapped (ahead of the real one) by a
// handler that runs the real one and then, when told to, throws: a run of
// writes covering every write route, the git push and GraphQL mutations is
// played on such a twin, each write first failing and then made for real,
// and on a plain twin that only makes it. The failure must answer 500, leave
// every record, the clock, the counters and the effects as they were, and
// the two twins must give the same answers byte for byte and end in the same
// world.
#include "json/json.hpp"
#include "runtime/server.hpp"
#include "twin/manifest.hpp"
#include "twin/routes.hpp"
#include "twin/answer_text.hpp"
#include "twin/twin_spec.hpp"
#include "twin/world_dump.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char* kHead41 = "a764a92a780c462d2f9da21248a5bee287937d58";  // tb-fix-pagination
constexpr const char* kHead42 = "49913d2fa2488d8b8dd4d1b35ce4aad05593c458";  // tb-add-retries
const std::string kRepo = "/repos/tb-owner/tb-repo";

struct Req {
  Req(std::string m, std::string t, std::string b = "", std::string a = "",
      std::vector<std::pair<std::string, std::string>> h = {})
      : method(std::move(m)), target(std::move(t)), body(std::move(b)), actor(std::move(a)), headers(std::move(h)) {}
  std::string method;
  std::string target;
  std::string body;
  std::string actor;
  std::vector<std::pair<std::string, std::string>> headers;
};

using twin_test::Answer;

// The canonical twin; `failing` wraps every route so that it throws after
// its handler has run while fail is set.
class Twin {
 public:
  explicit Twin(bool failing) {
    runtime::TwinSpec spec = twin::TheTwinSpec();
    if (failing) {
      // The routes as the twin registers them, each wrapped ahead of itself:
      // among routes of equal shape the first registered answers.
      std::vector<runtime::Route> routes = twin::newTwin()->router().All();
      spec.ExtraRoutes.insert(spec.ExtraRoutes.begin(), [this, routes](runtime::Server& s) {
        const size_t wrappers = routes.size();
        for (const runtime::Route& r : routes) {
          const std::string spanning =
              r.spanAt == runtime::kNoSpan ? std::string() : r.segs[r.spanAt].substr(1, r.segs[r.spanAt].size() - 2);
          s.Handle(r.method, r.templ, [this, &s, wrappers, method = r.method, templ = r.templ](runtime::Ctx& c) {
            const std::vector<runtime::Route>& all = s.router().All();
            for (size_t i = wrappers; i < all.size(); ++i) {
              if (all[i].method != method || all[i].templ != templ) continue;
              all[i].handler(c);
              if (fail_) throw std::runtime_error("injected failure");
              return;
            }
            FAIL() << "no route behind " << method << " " << templ;
          }, spanning);
        }
      });
    }
    server_ = std::make_unique<runtime::Server>(std::move(spec));
    twin::registerRoutes(*server_);
    server_->SetLogSink([this](std::string_view line) { log_.emplace_back(line); });
    std::string err;
    EXPECT_TRUE(server_->ApplyBootWorld("", &err)) << err;
  }

  Answer Serve(const Req& r) {
    std::vector<std::pair<std::string, std::string>> headers = r.headers;
    if (!r.body.empty()) headers.emplace_back("Content-Type", "application/json");
    if (!r.actor.empty()) headers.emplace_back("X-Velmor-Actor", r.actor);
    return twin_test::Serve(*server_, twin_test::Request(r.method, r.target, headers, r.body));
  }

  Answer Fail(const Req& r) {
    fail_ = true;
    Answer a = Serve(r);
    fail_ = false;
    return a;
  }

  // Every record, the clock, every counter and every effect sent.
  std::string World() {
    std::lock_guard<std::mutex> lk(server_->mu());
    std::string out;
    for (const auto& reg : twin::RegisterManifest().Registers)
      server_->store().ForEach(reg.ID, [&](const std::string& key, const runtime::Record& rec) {
        out += reg.ID + " " + key + " " + json::ToString(*rec) + "\n";
      });
    out += "now " + runtime::FormatRFC3339Nano(server_->regs().Now()) + "\n";
    for (const char* kind : {"pull_request:id", "issue:id", "issue_comment:id", "check_run:id", "check_suite:id",
                             "reaction:id", "pull_request_review_comment:id", "pull_request_review:id",
                             "codespace:id", "event:id", "codespace:environment_id"})
      out += std::string(kind) + " " + std::to_string(server_->regs().Counter(kind)) + "\n";
    for (const auto& e : server_->egress().EventsSince(0).first) out += json::ToString(e.ToJSON()) + "\n";
    out += "effects " + std::to_string(server_->egress().Len()) + "\n";
    return out;
  }

  // The activity log's effect events (a failed request sends none).
  size_t EffectEvents() {
    size_t n = 0;
    for (const auto& e : server_->activity().Events()) n += e.Kind == "effect";
    return n;
  }

  const std::vector<std::string>& Log() const { return log_; }

 private:
  std::unique_ptr<runtime::Server> server_;
  bool fail_ = false;
  std::vector<std::string> log_;
};

std::string idOf(const Answer& a, std::string_view key = "id") {
  const json::Object* o = a.json.if_object();
  const json::Value* v = o ? o->if_contains(key) : nullptr;
  return v ? json::ToString(*v) : "<none>";
}

// A push moving refs/heads/tb-add-retries from one commit to another (both
// in the repository already, so the pack is empty).
std::string pushBody(const std::string& from, const std::string& to) {
  const std::string line = from + " " + to + " refs/heads/tb-add-retries" + std::string(1, '\0') + "report-status\n";
  char len[5];
  std::snprintf(len, sizeof len, "%04x", static_cast<unsigned>(line.size() + 4));
  return len + line + "0000";
}

std::string gql(const std::string& query) { return json::ToString(json::Object{{"query", query}}); }

TEST(FailedRequest, LeavesTheWorldAsItWasOnEveryWriteRoute) {
  Twin failing(true), plain(false);
  std::vector<std::string> covered;

  // Plays one write: first failing, then for real on both twins.
  auto write = [&](const Req& r, int want) {
    SCOPED_TRACE(r.method + " " + r.target + " " + r.body);
    const std::string before = failing.World();
    const size_t effectEvents = failing.EffectEvents();
    const size_t logLines = failing.Log().size();
    const Answer failed = failing.Fail(r);
    EXPECT_EQ(failed.status, 500) << failed.text;
    EXPECT_EQ(failed.json.as_object().at("message"), "internal error");
    EXPECT_EQ(twin_test::FirstDifference(before, failing.World()), "");
    EXPECT_EQ(failing.EffectEvents(), effectEvents);
    EXPECT_EQ(failing.Log().size(), logLines + 1);
    const Answer a = failing.Serve(r);
    const Answer b = plain.Serve(r);
    EXPECT_EQ(a.text, b.text);
    EXPECT_EQ(a.status, want) << a.text;
    if (r.target == "/graphql") {
      EXPECT_EQ(a.text.find("\"errors\""), std::string::npos) << a.text;
    }
    covered.push_back(r.method + " " + r.target);
    return a;
  };

  // Issues, their comments and locks.
  const Answer issue = write({"POST", kRepo + "/issues", R"({"title":"t","body":"b"})"}, 201);
  write({"PATCH", kRepo + "/issues/" + idOf(issue, "number"), R"({"title":"u","state":"closed"})"}, 200);
  const Answer comment = write({"POST", kRepo + "/issues/43/comments", R"({"body":"c"})"}, 201);
  write({"PATCH", kRepo + "/issues/comments/" + idOf(comment), R"({"body":"d"})"}, 200);
  write({"DELETE", kRepo + "/issues/comments/" + idOf(comment)}, 204);
  write({"PUT", kRepo + "/issues/43/lock", R"({"lock_reason":"resolved"})"}, 204);
  write({"DELETE", kRepo + "/issues/43/lock"}, 204);

  // Check runs.
  const Answer run = write({"POST", kRepo + "/check-runs", R"({"name":"lint","head_sha":")" + std::string(kHead41) + R"("})"},
                           201);
  write({"PATCH", kRepo + "/check-runs/" + idOf(run), R"({"status":"completed","conclusion":"success"})"}, 200);
  write({"POST", kRepo + "/check-runs/" + idOf(run) + "/rerequest"}, 201);

  // Review comments and their reactions.
  const Answer rc = write({"POST", kRepo + "/pulls/41/comments",
                           R"({"body":"rc","commit_id":")" + std::string(kHead41) +
                               R"(","path":"pkg/page/cursor.go","line":45})"},
                          201);
  const Answer reply = write({"POST", kRepo + "/pulls/41/comments/" + idOf(rc) + "/replies", R"({"body":"re"})"}, 201);
  write({"PATCH", kRepo + "/pulls/comments/" + idOf(rc), R"({"body":"edited"})"}, 200);
  const Answer reaction = write({"POST", kRepo + "/pulls/comments/" + idOf(rc) + "/reactions", R"({"content":"+1"})"}, 201);
  write({"DELETE", kRepo + "/pulls/comments/" + idOf(rc) + "/reactions/" + idOf(reaction)}, 204);
  write({"DELETE", kRepo + "/pulls/comments/" + idOf(reply)}, 204);

  // Reviewers and reviews.
  write({"POST", kRepo + "/pulls/42/requested_reviewers", R"({"reviewers":["tb-maintainer"]})"}, 201);
  write({"DELETE", kRepo + "/pulls/42/requested_reviewers", R"({"reviewers":["tb-maintainer"]})"}, 200);
  const Answer pending = write({"POST", kRepo + "/pulls/42/reviews", R"({"body":"draft"})"}, 200);
  write({"PUT", kRepo + "/pulls/42/reviews/" + idOf(pending), R"({"body":"better"})"}, 200);
  write({"POST", kRepo + "/pulls/42/reviews/" + idOf(pending) + "/events", R"({"event":"COMMENT","body":"s"})"}, 200);
  const Answer approval =
      write({"POST", kRepo + "/pulls/42/reviews", R"({"event":"APPROVE","body":"ok"})", "tb-maintainer"}, 200);
  write({"PUT", kRepo + "/pulls/42/reviews/" + idOf(approval) + "/dismissals", R"({"message":"m"})"}, 200);
  const Answer another = write({"POST", kRepo + "/pulls/42/reviews", R"({"body":"again"})"}, 200);
  write({"DELETE", kRepo + "/pulls/42/reviews/" + idOf(another)}, 200);

  // Pull requests and their git data: a codespace, an edit that moves the
  // base, a new pull request, a branch update, a merge, pushes.
  write({"POST", kRepo + "/pulls/42/codespaces", "", "", {{"Authorization", "Bearer t"}}}, 201);
  write({"PATCH", kRepo + "/pulls/43", R"({"title":"retargeted","base":"tb-fix-pagination"})"}, 200);
  write({"POST", kRepo + "/pulls", R"({"title":"n","head":"tb-add-retries","base":"tb-bump-deps"})"}, 201);
  write({"PUT", kRepo + "/pulls/41/merge", "{}"}, 200);
  write({"PUT", kRepo + "/pulls/42/update-branch", "{}"}, 202);
  write({"POST", "/tb-owner/tb-repo.git/git-receive-pack", pushBody(kHead42, kHead41)}, 200);
  // The branch update moved the branch: a push from its tip is taken, and
  // moves pull request 42 (its head, counts and files) with it.
  failing.Serve({"GET", kRepo + "/pulls/42"});  // both twins read the clock alike
  const Answer pull42 = plain.Serve({"GET", kRepo + "/pulls/42"});
  const std::string tip(pull42.json.at_pointer("/head/sha").as_string());
  const Answer pushed = write({"POST", "/tb-owner/tb-repo.git/git-receive-pack", pushBody(tip, kHead41)}, 200);
  EXPECT_NE(pushed.text.find("ok refs/heads/tb-add-retries"), std::string::npos) << pushed.text;

  // GraphQL mutations, which run REST operations in-process.
  const Answer repo = plain.Serve({"POST", "/graphql", gql(R"({ repository(owner:"tb-owner",name:"tb-repo") { id } })")});
  const std::string repoID = json::ToString(repo.json.at_pointer("/data/repository/id"));
  write({"POST", "/graphql", gql("mutation { createIssue(input:{repositoryId:" + repoID +
                                 ",title:\"g\"}) { issue { number } } }")},
        200);
  // One that changes the pull request itself.
  write({"POST", "/graphql",
         gql(R"(mutation { markPullRequestReadyForReview(input:{pullRequestId:"tb-pr-43-node-id"}) { pullRequest { isDraft } } })")},
        200);

  // Every route that writes was played.
  for (const runtime::RouteInfo& r : twin::newTwin()->router().Routes()) {
    if (r.Method == "GET") continue;
    bool played = false;
    const std::vector<std::string> tmpl = runtime::splitPath(r.Template);
    for (const std::string& c : covered) {
      const size_t sp = c.find(' ');
      std::string path = c.substr(sp + 1);
      path = path.substr(0, path.find('?'));
      const std::vector<std::string> segs = runtime::splitPath(path);
      if (c.substr(0, sp) != r.Method || segs.size() != tmpl.size()) continue;
      bool match = true;
      for (size_t i = 0; i < segs.size() && match; ++i)
        match = (tmpl[i].front() == '{') || tmpl[i] == segs[i];
      played = played || match;
    }
    EXPECT_TRUE(played) << r.Method << " " << r.Template << " has no write in the run";
  }
  EXPECT_EQ(twin_test::FirstDifference(failing.World(), plain.World()), "");
}

}  // namespace
