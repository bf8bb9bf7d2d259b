// Out of memory anywhere in a request, reached without exhausting the
// machine: while a test holds a FailingAllocation, the n-th operator new on
// its thread throws std::bad_alloc (once). Sweeping n over every allocation
// of a request makes each of them fail in turn; each time the answer must be
// the request's 500 or a field's error saying "internal error" (never the
// exception's text), the world must be as it was before, and the twin must
// go on answering.
#include "gitwire/pack_writer.hpp"
#include "json/json.hpp"
#include "runtime/ctx.hpp"
#include "runtime/embedded.hpp"
#include "runtime/journal.hpp"
#include "runtime/server.hpp"
#include "runtime/store.hpp"
#include "runtime/values.hpp"
#include "support/allocation_hook.hpp"
#include "twin/answer_text.hpp"
#include "twin/manifest.hpp"
#include "twin/registers.hpp"
#include "twin/repository_git.hpp"
#include "twin/twin_spec.hpp"
#include "twin/world_dump.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using allocation_hook::FailingAllocation;
using allocation_hook::NoMemory;
using allocation_hook::allocationsOf;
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
    // An activity event is stored whole, with its time, or not at all, and
    // the request's says what the client got (a 500 made after the lock too).
    for (const runtime::Event& e : server_->activity().Events()) {
      EXPECT_NE(e.At, "") << e.Kind << " " << n;
      if (e.Kind == "request") {
        EXPECT_EQ(runtime::AsInt64(runtime::Field(e.Data, "status")), resp.status) << n;
      }
    }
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

// The world's text without its clock line.
std::string WithoutClock(const std::string& world) { return world.substr(world.find('\n') + 1); }

// Fails each allocation of one request in turn. Each failure answers
// "internal error" and leaves the world as it was, unless the request was
// done when it came (a lost log line, say): then the answer and the world
// are those of the request made in full. A read that shows the time is
// encoded after the lock, so a failure there keeps the clock's step and
// nothing else; *afterLock counts those. Returns how many allocations the
// request makes.
int64_t Sweep(Twin& twin, const std::string& method, const std::string& target, const std::string& body,
              int64_t* afterLock = nullptr) {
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
      if (afterLock && world != before && WithoutClock(world) == WithoutClock(before) && world == after) {
        ++*afterLock;
      } else if (world != before) {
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

// A read that steps the clock is still a read: its answer is encoded after
// the lock, and a failure there keeps the step (and changes nothing else);
// one before it takes the step back.
TEST(OutOfMemory, EveryAllocationOfAReadThatStepsTheClockFailsCleanly) {
  Twin twin;
  twin.WarmUpWith(kRepo + "/issues/41");
  int64_t afterLock = 0;
  EXPECT_GT(Sweep(twin, "GET", kRepo + "/issues/41", "", &afterLock), 100);
  EXPECT_GT(afterLock, 0);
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

// The records by their "tag".
struct ByTag {
  static constexpr std::string_view kRegister = kReg;
  static void File(std::string_view, const json::Object& rec, std::vector<runtime::Store::IndexEntry>& out) {
    out.push_back({std::string(runtime::StringField(&rec, "tag")), 0});
  }
};

// The records by their "tag", each with its "n".
struct ByTagAndNumber {
  static constexpr std::string_view kRegister = kReg;
  static void File(std::string_view, const json::Object& rec, std::vector<runtime::Store::IndexEntry>& out) {
    out.push_back({std::string(runtime::StringField(&rec, "tag")), runtime::AsInt64(runtime::Field(rec, "n"))});
  }
};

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

// Every allocation an undo step could make fails: each step puts back what
// it keeps ready (a record's node, a copy with room for every member, a value
// to move, a counter's old value), so the world is exactly as it was, its
// records the same objects and its indexes right once read again, and its
// counters, clock and streams as they were.
TEST(OutOfMemory, ARollbackWithNoMemoryAtAllPutsEverythingBack) {
  using runtime::MakeRecord;
  const std::string_view git = twin::kRegRepositoryGit;
  struct Case {
    const char* name;
    std::function<void(runtime::Store&, runtime::Journal&, runtime::Registers&)> change;
  };
  const std::vector<Case> cases = {
      {"delete", [](runtime::Store& s, runtime::Journal&, runtime::Registers&) { s.Delete(kReg, "x"); }},
      {"put over", [](runtime::Store& s, runtime::Journal&, runtime::Registers&) { s.Put(kReg, "x", MakeRecord({{"tag", "b"}})); }},
      {"put over, then delete",
       [](runtime::Store& s, runtime::Journal&, runtime::Registers&) {
         s.Put(kReg, "x", MakeRecord({{"tag", "b"}}));
         s.Delete(kReg, "x");
       }},
      {"delete, then put again",
       [](runtime::Store& s, runtime::Journal&, runtime::Registers&) {
         s.Delete(kReg, "x");
         s.Put(kReg, "x", MakeRecord({{"tag", "b"}}));
       }},
      {"put new, then delete",
       [](runtime::Store& s, runtime::Journal&, runtime::Registers&) {
         s.Put(kReg, "y", MakeRecord({{"tag", "b"}}));
         s.Delete(kReg, "y");
       }},
      {"spans",
       [](runtime::Store& s, runtime::Journal& j, runtime::Registers&) {
         const runtime::Journal::Mark m = j.Open();
         s.Put(kReg, "x", MakeRecord({{"tag", "b"}}));
         j.Release(m);
         const runtime::Journal::Mark n = j.Open();
         s.Delete(kReg, "x");
         s.Put(kReg, "y", MakeRecord({{"tag", "c"}}));
         j.Release(n);
       }},
      {"change in place",
       [](runtime::Store& s, runtime::Journal&, runtime::Registers&) {
         const runtime::Record r = s.Edit(kReg, "r", "map");
         (*r)["tag"] = "b";
         (*r)["added"] = std::string(100, 'a');
         (*r)["map"].as_object()["added"] = 2;
         r->erase("list");
       }},
      {"git record",
       [](runtime::Store& s, runtime::Journal&, runtime::Registers&) {
         runtime::Ctx ctx;
         ctx.Store = &s;
         twin::rgitLoaded loaded{.key = "g", .rec = nullptr, .live = nullptr, .found = true};
         const runtime::Record g = twin::rgitEdit(ctx, loaded);
         ASSERT_TRUE(g);
         json::Object& objects = twin::rgitEnsureObjects(*g);
         twin::rgitFileObject(ctx, loaded, objects, "o1", json::Object{{"type", "tree"}, {"body", std::string(100, 't')}});
         twin::rgitFileObject(ctx, loaded, objects, "o2", json::Object{{"type", "blob"}});
       }},
      {"counters drawn and raised",
       [](runtime::Store&, runtime::Journal&, runtime::Registers& r) {
         r.NextSeq("k");
         r.NextSeq("a kind longer than any short text kept in place");
         r.AdvanceSeqTo("k", 40);
         r.AdvanceSeqTo("raised", 7);
         r.NextUUID("raised");
       }},
      {"clock and streams",
       [](runtime::Store&, runtime::Journal&, runtime::Registers& r) {
         r.SampleStep();
         r.Rng().Next();
         r.SetClock(runtime::BuiltinEpoch().AddMillis(86400000));
         r.SampleStep();
         r.Seed(9);
         r.NextSeq("k");
         r.Reset();
         r.NextSeq("after reset");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::Store store;
    runtime::Journal journal;
    store.SetJournal(&journal);
    runtime::Registers regs;
    regs.SetJournal(&journal);
    regs.NextSeq("k");
    regs.SampleStep();
    // The counters, clock and streams, read from a copy (a draw moves a stream).
    auto registers = [&regs] {
      runtime::Registers r = regs;
      r.SetJournal(nullptr);
      std::string out = runtime::FormatRFC3339Nano(r.Now()) + " seed " + std::to_string(r.SeedValue()) + " draws " +
                        std::to_string(r.Rng().Next()) + " " + std::to_string(r.NetRng().Next());
      for (const char* kind : {"k", "a kind longer than any short text kept in place", "raised", "after reset"})
        out += std::string(" ") + kind + "=" + std::to_string(r.Counter(kind));
      return out;
    };
    const std::string counted = registers();
    store.Put(kReg, "x", MakeRecord({{"tag", "a"}}));
    store.Put(kReg, "r", MakeRecord({{"tag", "a"}, {"map", json::Object{{"k", 1}}}, {"list", json::Array{1, 2}}}));
    store.Put(git, "g", MakeRecord({{"objects", json::Object{{"o1", json::Object{{"type", "blob"}}}}}}));
    auto dump = [&store, git] {
      std::string out;
      for (std::string_view reg : {std::string_view(kReg), git})
        store.ForEach(reg, [&](const std::string& k, const runtime::Record& r) { out += k + json::ToString(*r) + "\n"; });
      return out;
    };
    auto tags = [&store] {
      const runtime::Store::IndexMap* ix = store.Index<ByTag>();
      std::string out;
      for (const auto& [tag, byValue] : *ix)
        for (const auto& [value, keys] : byValue)
          for (const std::string& k : keys) out += tag + ":" + k + " ";
      return out;
    };
    EXPECT_EQ(tags(), "a:r a:x ");
    const std::string before = dump();
    const runtime::ConstRecord x = store.Get(kReg, "x");
    const runtime::ConstRecord r = store.Get(kReg, "r");
    journal.Begin();
    c.change(store, journal, regs);
    {
      NoMemory none;
      journal.Rollback();
    }
    EXPECT_EQ(registers(), counted);
    EXPECT_EQ(dump(), before);
    EXPECT_EQ(store.Get(kReg, "x"), x);
    EXPECT_EQ(store.Get(kReg, "r"), r);
    EXPECT_EQ(tags(), "a:r a:x ");
  }
}

// An index read that fails half way (out of memory) leaves no part of the
// index behind, and so does a change whose filing fails: the next read
// finds every record where it is, whichever allocation failed.
TEST(OutOfMemory, AnIndexIsWholeOrAbsent) {
  // The index as a walk of the register finds it, and as the store keeps it.
  using Entries = std::set<std::string>;  // tag, number, key
  auto walked = [](const runtime::Store& store) {
    Entries out;
    store.ForEach(kReg, [&](const std::string& k, const runtime::Record& r) {
      out.insert(std::string(runtime::StringField(r, "tag")) + " " +
                 std::to_string(runtime::AsInt64(runtime::Field(r, "n"))) + " " + k);
    });
    return out;
  };
  auto kept = [](const runtime::Store& store) {
    Entries out;
    for (const auto& [tag, byValue] : *store.Index<ByTagAndNumber>())
      for (const auto& [n, keys] : byValue)
        for (const std::string& k : keys) out.insert(tag + " " + std::to_string(n) + " " + k);
    return out;
  };
  for (const bool made : {false, true}) {
    SCOPED_TRACE(made ? "a change filed in the index" : "the index made");
    bool failedOnce = false;
    for (int64_t n = 0; n < 100000; ++n) {
      runtime::Store store;
      for (int i = 0; i < 40; ++i)
        store.Put(kReg, "k" + std::to_string(i), runtime::MakeRecord({{"tag", "t" + std::to_string(i % 7)}, {"n", i}}));
      if (made) kept(store);
      bool failed = false;
      {
        FailingAllocation failing(n);
        try {
          if (made) {
            store.Put(kReg, "k3", runtime::MakeRecord({{"tag", "a tag too long to be kept in place"}, {"n", 3}}));
          } else {
            store.Index<ByTagAndNumber>();
          }
        } catch (const std::bad_alloc&) {
        }
        failed = failing.Failed();
      }
      failedOnce = failedOnce || failed;
      EXPECT_EQ(kept(store), walked(store)) << n;
      if (!failed || ::testing::Test::HasFailure()) break;
    }
    EXPECT_TRUE(failedOnce);
  }
}

// The first reads after a boot and after a reset make the indexes they read.
// Their allocations fail in turn (some 300 of them, spread evenly: each try
// needs a new world): the answer is the request's "internal error", the world
// is as it was, and the next read, made in full, answers as the first would
// have (no part of an index was kept). A write that reads an index (the next
// issue number) is swept so too.
class ColdSweep {
 public:
  explicit ColdSweep(Twin& twin) : twin_(twin) {}

  void Run(const std::string& method, const std::string& target, const std::string& body) {
    cold(false);
    const std::string before = twin_.World();
    Answer normal;
    const int64_t made = allocationsOf([&] { normal = twin_.Serve(method, target, body); });
    const std::string after = twin_.World();
    EXPECT_GT(made, 100);
    const int64_t step = std::max<int64_t>(1, made / 300);
    for (int64_t n = 0; n <= made + step; n += step) {
      SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(made));
      cold((n / step) % 2 == 1);
      bool failed = false;
      const Answer a = twin_.ServeFailing(n, method, target, body, failed);
      if (!failed) {
        EXPECT_EQ(a.text, normal.text);
        return;
      }
      if (a.text != normal.text) {
        EXPECT_TRUE(saysInternalError(a)) << twin_test::FirstDifference(normal.text, a.text);
        // A read is encoded after the lock: a failure there keeps the
        // clock's step it took, and nothing else.
        const std::string world = twin_.World();
        const bool readStepped = world == after && WithoutClock(after) == WithoutClock(before);
        if (!readStepped) {
          EXPECT_EQ(twin_test::FirstDifference(before, world), "");
        }
        EXPECT_EQ(twin_.Serve(method, target, body).text, normal.text);
      }
      if (::testing::Test::HasFailure()) return;
    }
    ADD_FAILURE() << "the request needed more allocations than it did before";
  }

 private:
  // The world as a boot leaves it, or a reset: no index made yet.
  void cold(bool reset) {
    if (reset) {
      EXPECT_EQ(twin_.Serve("POST", "/_velmor/reset").status, 204);
    } else {
      std::string err;
      EXPECT_TRUE(twin_.server().ApplyBootWorld("", &err)) << err;
    }
  }

  Twin& twin_;
};

TEST(OutOfMemory, EveryAllocationOfAFirstCommentReadFailsCleanly) {
  Twin twin;
  ColdSweep(twin).Run("POST", "/graphql", kCommentRead);
}

// A pull request's first read works out its git facts (diff, mergeability);
// a failed allocation inside the git library is the request's failure, never
// a smaller answer (no patch, mergeable unknown).
TEST(OutOfMemory, EveryAllocationOfAFirstPullReadFailsCleanly) {
  Twin twin;
  ColdSweep(twin).Run("GET", kRepo + "/pulls/41", "");
}

TEST(OutOfMemory, EveryAllocationOfAFirstIssueFailsCleanly) {
  Twin twin;
  ColdSweep(twin).Run("POST", kRepo + "/issues", R"({"title":"numbered"})");
}

// A scenario's pack that cannot be opened for lack of memory fails the
// request that opened it ("internal error"), and is not taken for a pack
// that is missing: the next request opens it and is served from it.
TEST(OutOfMemory, APackThatFailsToOpenForLackOfMemoryIsOpenedAgain) {
  gitwire::PackWriter writer;
  writer.AddObject("blob", "packed\n");
  const std::string pack = writer.Finish();
  const std::string seed =
      R"({"git_pack":"side","seed":{"state_user":{"member":{"login":"o"}},)"
      R"("state_repository":{"o/r":{"full_name":"o/r","name":"r","owner":{"login":"o"},"private":false}},)"
      R"("state_repository_git":{"o/r":{"default_branch":"main","full_name":"o/r","objects":{},"refs":{}}}}})";
  runtime::TwinSpec spec = twin::TheTwinSpec();
  spec.AddScenarioPack(std::make_shared<const runtime::EmbeddedFS>(std::map<std::string, std::string>{
                           {"extra/packed.json", seed}, {"extra/side.pack", pack}, {"extra/side.idx", writer.Index(pack)}}),
                       "extra");
  runtime::Server server(spec);
  server.SetAnswerReuse(false);
  server.SetLogSink([](std::string_view) {});
  auto packs = [&server](int64_t n, bool* failed) {
    runtime::HttpRequest req = twin_test::Request("GET", "/o/r/objects/info/packs");
    runtime::HttpResponse resp;
    {
      FailingAllocation failing(n);
      server.ServeHTTP(std::move(req), resp);
      if (failed) *failed = failing.Failed();
    }
    return twin_test::AnswerOf(resp);
  };
  ASSERT_FALSE(server.ApplyScenario("packed"));
  const Answer normal = packs(-1, nullptr);
  ASSERT_NE(normal.text.find("\n\nP pack-"), std::string::npos) << normal.text;
  for (int64_t n = 0; n < kMaxSweep; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    // Applied again, so that the next request opens the pack anew.
    ASSERT_FALSE(server.ApplyScenario("packed"));
    bool failed = false;
    const Answer a = packs(n, &failed);
    if (!failed) {
      EXPECT_EQ(a.text, normal.text);
      return;
    }
    if (a.text != normal.text) {
      EXPECT_TRUE(saysInternalError(a)) << a.text;
    }
    EXPECT_EQ(packs(-1, nullptr).text, normal.text);
    if (::testing::Test::HasFailure()) return;
  }
  ADD_FAILURE() << "the request makes more than " << kMaxSweep << " allocations";
}

// A reset that fails half way (out of memory) answers 500 and leaves a whole
// world, the effects sent included: the one it found, or the new one when
// only the answer failed; never half of the new one.
TEST(OutOfMemory, AResetThatFailsLeavesAWholeWorld) {
  Twin twin;
  const std::string changed = twin.World();
  const int64_t made = allocationsOf([&] { EXPECT_EQ(twin.Serve("POST", "/_velmor/reset").status, 204); });
  const std::string canonical = twin.World();
  ASSERT_NE(canonical, changed);
  twin.Restore();
  ASSERT_EQ(twin.World(), changed);
  // Every allocation of a reset failing in turn costs the square of their
  // number: some 200 of them, spread evenly, fail instead.
  const int64_t step = std::max<int64_t>(1, made / 200);
  for (int64_t n = 0; n <= made + step; n += step) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(made));
    bool failed = false;
    const Answer a = twin.ServeFailing(n, "POST", "/_velmor/reset", "", failed);
    const std::string world = twin.World();
    if (!failed) {
      EXPECT_EQ(a.status, 204);
      EXPECT_EQ(twin_test::FirstDifference(canonical, world), "");
      return;
    }
    if (a.status == 204 || world != changed) {
      EXPECT_EQ(twin_test::FirstDifference(canonical, world), "") << a.status;
    } else {
      // The activity log records no reset that did not happen.
      for (const runtime::Event& e : twin.server().activity().Events()) EXPECT_NE(e.Kind, "control");
    }
    EXPECT_TRUE(a.status == 204 || a.status == 500) << a.status;
    if (world != changed) twin.Restore();
    if (::testing::Test::HasFailure()) return;
  }
  ADD_FAILURE() << "the reset needed more allocations than it did before";
}

}  // namespace
