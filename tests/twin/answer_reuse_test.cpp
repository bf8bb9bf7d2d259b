// Reused answers on the real route table: a seeded run of reads and writes on
// the canonical world, played on a twin that keeps answers and on one that
// does not, must give the same answers byte for byte and leave the same
// world, clock and logs. Every write is followed by a read that must see it.
#include "json/json.hpp"
#include "runtime/server.hpp"
#include "twin/answer_text.hpp"
#include "twin/manifest.hpp"
#include "twin/twin_spec.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char* kHead41 = "a764a92a780c462d2f9da21248a5bee287937d58";  // tb-fix-pagination
constexpr const char* kHead42 = "49913d2fa2488d8b8dd4d1b35ce4aad05593c458";  // tb-add-retries
const std::string kRepo = "/repos/tb-owner/tb-repo";

struct Req {
  Req(std::string m, std::string t, std::vector<std::pair<std::string, std::string>> h = {}, std::string b = "")
      : method(std::move(m)), target(std::move(t)), headers(std::move(h)), body(std::move(b)) {}
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string host = "twin.test";
};

using twin_test::Answer;

class Twin {
 public:
  explicit Twin(bool reuse) : server_(twin::newTwin()) {
    server_->SetAnswerReuse(reuse);
    std::string err;
    EXPECT_TRUE(server_->ApplyBootWorld("", &err)) << err;
  }

  Answer Serve(const Req& r) {
    return twin_test::Serve(*server_, twin_test::Request(r.method, r.target, r.headers, r.body, r.host));
  }

  // Every record of every register.
  std::string Records() {
    std::lock_guard<std::mutex> lk(server_->mu());
    std::string out;
    for (const auto& reg : twin::RegisterManifest().Registers)
      for (const auto& key : server_->store().Keys(reg.ID))
        out += reg.ID + " " + key + " " + json::ToString(*server_->store().Get(reg.ID, key)) + "\n";
    return out;
  }

  // Every register, the clock, the counters and both logs (wall-clock
  // durations left out).
  std::string World() {
    std::string out = Records();
    std::lock_guard<std::mutex> lk(server_->mu());
    out += "now " + runtime::FormatRFC3339Nano(server_->regs().Now()) + "\n";
    for (runtime::Event e : server_->activity().Events()) {
      e.Data.erase("duration_ms");
      out += json::ToString(e.ToJSON(), {json::Order::Insertion}) + "\n";
    }
    for (const auto& e : server_->egress().EventsSince(0).first) out += json::ToString(e.ToJSON()) + "\n";
    for (const auto& [route, n] : server_->counters().Snapshot()) out += route + " " + std::to_string(n) + "\n";
    return out;
  }

 private:
  std::unique_ptr<runtime::Server> server_;
};

std::string field(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* at = &v;
  for (std::string_view k : path) {
    const json::Object* o = at->if_object();
    at = o ? o->if_contains(k) : nullptr;
    if (!at) return "<none>";
  }
  return json::ToString(*at);
}

// The seeded run: mostly reads under varied keys, some writes, each write
// followed by the read that must see it.
class Script {
 public:
  explicit Script(uint32_t seed) : rng_(seed) {}

  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng_)];
  }
  int roll(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  Req read() {
    static const std::vector<std::string> numbers = {"41", "42", "43", "44", "99", "041"};
    static const std::vector<std::string> queries = {
        "",         "?state=all", "?state=closed", "?sort=updated&direction=asc", "?sort=popularity",
        "?per_page=1&page=2", "?per_page=2", "?head=tb-owner:tb-add-retries", "?base=tb-base-branch",
        "?state=bogus"};
    static const std::vector<std::string> actors = {"", "member", "tb-contributor", "actor_b", "stranger"};
    static const std::vector<std::string> accepts = {"", "application/vnd.github+json", "application/vnd.github.diff",
                                                     "text/html"};
    Req r("GET", "");
    const std::string n = pick(numbers);
    switch (roll(7)) {
      case 5: r = graphqlRead(n); break;
      case 6: {
        // A document that holds a mutation is run every time, even when the
        // operation it names is a query.
        static const std::vector<std::string> docs = {
            R"({"query":"query { repository(owner:\"tb-owner\",name:\"tb-repo\") { pullRequests(first:2,states:[OPEN,CLOSED]) { totalCount nodes { number title state } } } }"})",
            R"({"query":"query Q { viewer { login } } mutation M { closePullRequest(input:{pullRequestId:\"x\"}) { clientMutationId } }","operationName":"Q"})",
            R"({"query":"{ repository(owner:\"tb-owner\",name:\"tb-repo\") { pullRequests(last:1) { nodes { number headRefOid } } } }"})",
            R"({"query":"{ nope }"})",
            "not json"};
        r = Req("POST", "/graphql", {{"Content-Type", "application/json"}}, pick(docs));
        break;
      }
      case 0: r.target = kRepo + "/pulls/" + n; break;
      case 1: r.target = kRepo + "/pulls" + pick(queries); break;
      case 2: r.target = kRepo + "/pulls/" + n + "/commits" + (roll(2) ? "?per_page=1" : ""); break;
      case 3: r.target = kRepo + "/pulls/" + n + "/files"; break;
      default: r.target = kRepo + "/pulls/" + n + "/merge"; break;
    }
    if (const std::string& a = pick(actors); !a.empty()) r.headers.emplace_back("X-Velmor-Actor", a);
    if (r.method == "POST") return r;
    if (const std::string& a = pick(accepts); !a.empty()) r.headers.emplace_back("Accept", a);
    if (roll(4) == 0) r.host = "other.test";
    if (roll(6) == 0) r.headers.emplace_back("X-Forwarded-Proto", "https");
    return r;
  }

  // A GraphQL read of one pull request's title, state and head.
  static Req graphqlRead(const std::string& number) {
    return Req("POST", "/graphql", {{"Content-Type", "application/json"}},
               R"({"query":"query($n:Int!) { repository(owner:\"tb-owner\",name:\"tb-repo\") { pullRequest(number:$n) { title state headRefOid } } }","variables":{"n":)" +
                   std::to_string(std::stoi(number)) + "}}");
  }

  std::mt19937 rng_;
};

void Same(Twin& on, Twin& off, const Req& r, Answer* out = nullptr) {
  const Answer a = on.Serve(r);
  const Answer b = off.Serve(r);
  EXPECT_EQ(a.text, b.text) << r.method << " " << r.target;
  if (out) *out = a;
}

TEST(AnswerReuseReplay, ReadsAndWritesAnswerAndLeaveTheWorldAsWithoutReuse) {
  Twin on(true), off(false);
  Script run(20260201);
  std::string head42 = kHead42;  // the tip of tb-add-retries
  for (int i = 0; i < 600; ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const int what = run.roll(20);
    if (what >= 4) {
      Same(on, off, run.read());
      continue;
    }
    Answer seen;
    if (what == 0) {
      // A pull request edited; the next read of it shows the edit. #42
      // stays open, so that pushes to its head keep reprojecting it.
      const std::string n = run.pick(std::vector<std::string>{"41", "42", "43"});
      const std::string title = "title " + std::to_string(i);
      const std::string state = n == "42" ? "open" : run.roll(2) ? "open" : "closed";
      Answer w;
      Same(on, off, {"PATCH", kRepo + "/pulls/" + n, {{"Content-Type", "application/json"}},
                     "{\"title\":\"" + title + "\",\"state\":\"" + state + "\"}"},
           &w);
      ASSERT_EQ(w.status, 200) << w.text;
      Same(on, off, {"GET", kRepo + "/pulls/" + n}, &seen);
      EXPECT_EQ(field(seen.json, {"title"}), "\"" + title + "\"");
      EXPECT_EQ(field(seen.json, {"state"}), field(w.json, {"state"}));
      Same(on, off, Script::graphqlRead(n), &seen);
      EXPECT_EQ(field(seen.json, {"data", "repository", "pullRequest", "title"}), "\"" + title + "\"");
    } else if (what == 1) {
      // A refused edit (no standing) changes nothing, and the read agrees.
      Same(on, off, {"PATCH", kRepo + "/pulls/41", {{"X-Velmor-Actor", "stranger"}}, "{\"title\":\"no\"}"});
      Same(on, off, {"GET", kRepo + "/pulls/41"}, &seen);
      EXPECT_NE(field(seen.json, {"title"}), "\"no\"");
    } else if (what == 2) {
      // A push moves a pull request's head; its reads show the new head.
      const std::string next = head42 == kHead42 ? kHead41 : kHead42;
      const std::string line =
          head42 + " " + next + " refs/heads/tb-add-retries" + std::string(1, '\0') + "report-status\n";
      char len[5];
      std::snprintf(len, sizeof len, "%04x", static_cast<unsigned>(line.size() + 4));
      const std::string body = len + line + "0000";
      Answer w;
      Same(on, off, {"POST", "/tb-owner/tb-repo.git/git-receive-pack", {}, body}, &w);
      ASSERT_EQ(w.status, 200) << w.text;
      head42 = next;
      Same(on, off, {"GET", kRepo + "/pulls/42"}, &seen);
      EXPECT_EQ(field(seen.json, {"head", "sha"}), "\"" + head42 + "\"");
      Same(on, off, Script::graphqlRead("42"), &seen);
      EXPECT_EQ(field(seen.json, {"data", "repository", "pullRequest", "headRefOid"}), "\"" + head42 + "\"");
      Same(on, off, {"GET", kRepo + "/pulls?state=all"}, &seen);
      bool shown = false;
      for (const json::Value& row : seen.json.is_array() ? seen.json.get_array() : json::Array())
        shown = shown || field(row, {"head", "sha"}) == "\"" + head42 + "\"";
      EXPECT_TRUE(shown);
    } else {
      // Back to the canonical world; reads show it again.
      Answer w;
      Same(on, off, {"POST", "/_velmor/reset"}, &w);
      ASSERT_EQ(w.status, 204) << w.text;
      head42 = kHead42;
      Same(on, off, {"GET", kRepo + "/pulls/42"}, &seen);
      EXPECT_EQ(field(seen.json, {"head", "sha"}), std::string("\"") + kHead42 + "\"");
    }
  }
  EXPECT_EQ(on.World(), off.World());
}

// A reset builds the boot world again from the seed it parsed once: edits
// made to the live records since, in place or by replacing them, never
// reach what the next reset brings back.
TEST(WorldReset, ReturnsToTheBootWorldAfterEdits) {
  Twin t(true);
  const std::string boot = t.Records();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (const std::string n : {"41", "43"}) {
      const Answer w = t.Serve({"PATCH", kRepo + "/pulls/" + n, {{"Content-Type", "application/json"}},
                                "{\"title\":\"edited " + std::to_string(round) + "\",\"state\":\"closed\"}"});
      ASSERT_EQ(w.status, 200) << w.text;
    }
    ASSERT_NE(t.Records(), boot);
    ASSERT_EQ(t.Serve({"POST", "/_velmor/reset"}).status, 204);
    EXPECT_EQ(t.Records(), boot);
  }
}

}  // namespace
