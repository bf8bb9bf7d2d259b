// Out of memory anywhere in a request, reached without exhausting the
// machine: while a test holds a FailingAllocation, the n-th operator new on
// its thread throws std::bad_alloc (once). Sweeping n over every allocation
// of a request makes each of them fail in turn; each time the answer must be
// the request's 500 or a field's error saying "internal error" (never the
// exception's text), the world must be as it was before, and the twin must
// go on answering.
#include "json/json.hpp"
#include "runtime/journal.hpp"
#include "runtime/server.hpp"
#include "runtime/store.hpp"
#include "support/allocation_hook.hpp"
#include "twin/answer_text.hpp"
#include "twin/manifest.hpp"
#include "twin/twin_spec.hpp"
#include "twin/world_dump.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

// Allocations left before the one that fails; negative: none fails.
thread_local int64_t allocationsLeft = -1;
thread_local bool allocationFailed = false;

bool refuseTheNth(size_t) {
  if (allocationsLeft < 0 || allocationsLeft-- > 0) return false;
  allocationFailed = true;
  return true;
}

// The n-th allocation (from 0) on this thread fails while this lives.
class FailingAllocation {
 public:
  explicit FailingAllocation(int64_t n) {
    allocationFailed = false;
    allocationsLeft = n;
    allocation_hook::refuse = refuseTheNth;
  }
  ~FailingAllocation() {
    allocation_hook::refuse = nullptr;
    allocationsLeft = -1;
  }
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;
  // Whether the allocation failed (false: the work needed fewer).
  bool Failed() const { return allocationFailed; }
};

using twin_test::Answer;

constexpr int64_t kMaxSweep = 40000;
const std::string kRepo = "/repos/tb-owner/tb-repo";
const std::string kCommentRead =
    R"({"query":"{repository(owner:\"tb-owner\",name:\"tb-repo\"){pullRequest(number:41){comments(last:100){nodes{body}}}}}"})";
const std::string kAddComment =
    R"({"query":"mutation($b:String!){a1:addComment(input:{subjectId:\"tb-pr-41-node-id\",body:$b}){clientMutationId}}","variables":{"b":"from graphql"}})";

bool saysInternalError(const Answer& a) {
  if (a.status == 500) return a.text.substr(a.text.find("\n\n") + 2) == "{\"message\":\"internal error\"}\n";
  const json::Object* o = a.json.if_object();
  const json::Value* errors = o ? o->if_contains("errors") : nullptr;
  if (a.status != 200 || !errors || !errors->is_array() || errors->get_array().empty()) return false;
  for (const json::Value& e : errors->get_array()) {
    const json::Value* m = e.is_object() ? e.get_object().if_contains("message") : nullptr;
    if (!m || !m->is_string() || m->get_string() != "internal error") return false;
  }
  return true;
}

// The canonical twin, answers never reused (a kept answer would take the
// work a sweep means to fail), with two comments on pull request 41.
class Twin {
 public:
  Twin() : server_(twin::newTwin()) {
    server_->SetAnswerReuse(false);
    server_->SetLogSink([this](std::string_view line) { log_.emplace_back(line); });
    Restore();
  }

  // The canonical world again, with its comments.
  void Restore() {
    std::string err;
    EXPECT_TRUE(server_->ApplyBootWorld("", &err)) << err;
    for (const char* body : {R"({"body":"first"})", R"({"body":"second"})"})
      EXPECT_EQ(Serve("POST", kRepo + "/issues/41/comments", body).status, 201);
    if (!warmUp_.empty()) {
      EXPECT_EQ(Serve("GET", warmUp_).status, 200);
    }
  }

  // Each restored world is read once through this GET (which makes the
  // indexes it reads), so that a sweep of it fails its own work, not that
  // of a first read.
  void WarmUpWith(const std::string& target) {
    warmUp_ = target;
    Restore();
  }

  Answer Serve(const std::string& method, const std::string& target, const std::string& body = "") {
    bool failed = false;
    return ServeFailing(-1, method, target, body, failed);
  }

  // The request served while its n-th allocation fails (none when n is
  // negative); the request and its answer are made outside, so that only
  // the twin's own allocations count.
  Answer ServeFailing(int64_t n, const std::string& method, const std::string& target, const std::string& body,
                      bool& failed) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    runtime::HttpRequest req = twin_test::Request(method, target, headers, body);
    runtime::HttpResponse resp;
    server_->activity().Clear();
    if (n < 0) {
      server_->ServeHTTP(std::move(req), resp);
    } else {
      FailingAllocation failing(n);
      server_->ServeHTTP(std::move(req), resp);
      failed = failing.Failed();
    }
    // An activity event is stored whole, with its time, or not at all.
    for (const runtime::Event& e : server_->activity().Events()) EXPECT_NE(e.At, "") << e.Kind << " " << n;
    return twin_test::AnswerOf(resp);
  }

  // Every record, the counters, the clock and the effects sent.
  std::string World() {
    std::lock_guard<std::mutex> lk(server_->mu());
    std::string out = "clock " + runtime::FormatEventTime(server_->regs().Now()) + "\n";
    for (const char* kind : {"issue_comment:id", "event:id"})
      out += std::string(kind) + " " + std::to_string(server_->regs().Counter(kind)) + "\n";
    return out + twin_test::WorldDump(*server_);
  }

  std::vector<std::string>& Log() { return log_; }
  runtime::Server& server() { return *server_; }

 private:
  std::unique_ptr<runtime::Server> server_;
  std::vector<std::string> log_;
  std::string warmUp_;
};

// Fails each allocation of one request in turn. Each failure answers
// "internal error" and leaves the world as it was, unless the request was
// done when it came (a lost log line, say): then the answer and the world
// are those of the request made in full. Returns how many allocations the
// request makes.
int64_t Sweep(Twin& twin, const std::string& method, const std::string& target, const std::string& body) {
  const std::string before = twin.World();
  const Answer normal = twin.Serve(method, target, body);
  const std::string after = twin.World();
  if (after != before) twin.Restore();
  EXPECT_EQ(twin.World(), before);
  for (int64_t n = 0; n < kMaxSweep; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    bool failed = false;
    const Answer a = twin.ServeFailing(n, method, target, body, failed);
    if (!failed) {
      // A request that needs fewer allocations than n answers in full, and
      // so does the next one.
      EXPECT_EQ(a.text, normal.text);
      return n;
    }
    EXPECT_EQ(a.text.find("bad_alloc"), std::string::npos) << a.text;
    const std::string world = twin.World();
    if (a.text == normal.text) {
      // Done in full, its effects included (a lost log line, say).
      EXPECT_EQ(twin_test::FirstDifference(after, world), "");
    } else {
      EXPECT_TRUE(saysInternalError(a)) << a.text;
      if (world != before) {
        // Only a field inside a mutation's answer may fail after the
        // mutation was made: the mutation stands, as its field says.
        EXPECT_EQ(twin_test::FirstDifference(after, world), "");
        EXPECT_EQ(a.status, 200) << a.text;
        boost::system::error_code ec;
        const json::Value* made = a.json.find_pointer("/data/a1", ec);
        EXPECT_TRUE(made && made->is_object()) << a.text;
      }
    }
    if (world != before) twin.Restore();
    if (::testing::Test::HasFailure()) return n;
  }
  ADD_FAILURE() << "the request makes more than " << kMaxSweep << " allocations";
  return kMaxSweep;
}

TEST(OutOfMemory, EveryAllocationOfACommentReadFailsCleanly) {
  Twin twin;
  const int64_t n = Sweep(twin, "POST", "/graphql", kCommentRead);
  EXPECT_GT(n, 100);
  // The failures are logged with their cause (the world's own lines aside).
  for (const std::string& line : twin.Log()) {
    if (line.rfind("velmor: world ", 0) == 0) continue;
    EXPECT_TRUE(line == "velmor: POST /graphql: internal error: std::bad_alloc" ||
                line == "velmor: POST /graphql: internal error: request record lost")
        << line;
  }
  EXPECT_EQ(twin.Serve("GET", kRepo + "/pulls/41").status, 200);
}

TEST(OutOfMemory, EveryAllocationOfAnAddCommentFailsCleanly) {
  Twin twin;
  EXPECT_GT(Sweep(twin, "POST", "/graphql", kAddComment), 100);
  EXPECT_EQ(twin.Serve("GET", kRepo + "/pulls/41").status, 200);
}

TEST(OutOfMemory, EveryAllocationOfARestCommentFailsCleanly) {
  Twin twin;
  EXPECT_GT(Sweep(twin, "POST", kRepo + "/issues/41/comments", R"({"body":"from rest"})"), 100);
  EXPECT_EQ(twin.Serve("GET", kRepo + "/pulls/41").status, 200);
}

// A read that steps the clock changes the world: its answer is made before
// that is kept, so a failure to make it takes the step back.
TEST(OutOfMemory, EveryAllocationOfAReadThatStepsTheClockFailsCleanly) {
  Twin twin;
  twin.WarmUpWith(kRepo + "/issues/41");
  EXPECT_GT(Sweep(twin, "GET", kRepo + "/issues/41", ""), 100);
}

// A request's effects are made before its change is kept: none is lost
// while the change stays.
TEST(OutOfMemory, EveryAllocationOfAReviewWithItsEffectFailsCleanly) {
  Twin twin;
  const std::string target = kRepo + "/pulls/42/reviews";
  const std::string body = R"({"event":"COMMENT","body":"looks fine"})";
  // The review does emit one.
  const int64_t effects = twin.server().egress().Len();
  EXPECT_EQ(twin.Serve("POST", target, body).status, 200);
  EXPECT_GT(twin.server().egress().Len(), effects);
  twin.Restore();
  EXPECT_GT(Sweep(twin, "POST", target, body), 100);
}

// A body that cannot be decoded for lack of memory is no malformed body.
TEST(OutOfMemory, ABodyThatCannotBeDecodedIsNoBadBody) {
  Twin twin;
  const std::string body = R"({"body":")" + std::string(4096, 'x') + R"("})";
  for (const std::string& target : {kRepo + "/issues/41/comments", std::string("/graphql")}) {
    SCOPED_TRACE(target);
    const std::string before = twin.World();
    const std::string sent = target == "/graphql" ? kAddComment : body;
    // The decoder's allocations come first; some of them hold the body.
    for (int64_t n = 0; n < 40; ++n) {
      bool failed = false;
      const Answer a = twin.ServeFailing(n, "POST", target, sent, failed);
      EXPECT_EQ(a.text.find("Problems parsing JSON"), std::string::npos) << n << "\n" << a.text;
      if (a.status >= 400) {
        EXPECT_TRUE(saysInternalError(a)) << n << "\n" << a.text;
      }
      if (twin.World() != before) twin.Restore();
    }
  }
}

// ---- the journal ----------------------------------------------------------------

constexpr const char* kReg = "state_thing";

// A put that fails after its undo step was recorded (the record's place in
// the register could not be made) is taken back like any other: the world
// is as it was, whichever allocation failed.
TEST(OutOfMemory, APutThatFailsAfterItsStepIsRecordedIsTakenBack) {
  bool recordedButNotMade = false;
  for (int64_t n = 0; n < 1000; ++n) {
    runtime::Store store;
    runtime::Journal journal;
    store.SetJournal(&journal);
    store.Put(kReg, "old", runtime::MakeRecord({{"n", 1}}));
    journal.Begin();
    store.Put(kReg, "old", runtime::MakeRecord({{"n", 2}}));
    const std::string key = "a key longer than any short text kept in place";
    runtime::Record rec = runtime::MakeRecord({{"n", 3}});
    bool failed = false;
    {
      FailingAllocation failing(n);
      try {
        store.Put(kReg, key, rec);
      } catch (const std::bad_alloc&) {
      }
      failed = failing.Failed();
    }
    if (failed && journal.Steps() == 2 && !store.Get(kReg, key)) recordedButNotMade = true;
    journal.Rollback();
    EXPECT_EQ(store.Keys(kReg), std::vector<std::string>{"old"}) << n;
    EXPECT_EQ(runtime::AsInt64(runtime::Field(store.Get(kReg, "old"), "n")), 1) << n;
    if (!failed) break;
  }
  EXPECT_TRUE(recordedButNotMade);
}

}  // namespace
