// A new world that cannot be built for lack of memory leaves nothing of
// itself behind: while a test holds a FailingAllocation, the n-th operator
// new of its thread throws std::bad_alloc, and sweeping n over a scenario's
// apply makes each allocation of it fail in turn. Each time the world the
// apply found must stand exactly as it was: records, counters, clock and
// random streams, the active scenario and its running tape, the network
// shaping, the effects and the activity log (no reset recorded), and the
// heap's setting.
#include "runtime/scenarios.hpp"
#include "runtime/server.hpp"
#include "runtime/store.hpp"
#include "runtime/world_support.hpp"
#include "support/allocation_hook.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>

using namespace runtime;
using allocation_hook::FailingAllocation;

namespace {

const std::string kTape =
    R"("tape":[{"at_ms":0,"seed":{"state_note":{"t0":{"body":"0"}}}},{"at_ms":500,"seed":{"state_note":{"t1":{"body":"1"}}}}])";

// A world of many notes, past the size whose text is parsed on each apply.
std::string largeSeed() {
  std::string seed = "{\"state_note\":{";
  for (int i = 0; i < 100; ++i) {
    if (i) seed += ',';
    seed += "\"n" + std::to_string(i) + "\":{\"body\":\"" + std::string(90000, 'a' + i % 26) + "\"}";
  }
  return seed + "}}";
}

// A server with the test manifest, a seeding hook that emits an effect, and
// three scenarios: the world found (with its tape, shaping and seed), the
// one built over it, and a large one.
struct World {
  World() {
    TwinSpec spec;
    spec.SeedManifest = worldtest::TestManifest();
    spec.SeedApplied = [](Ctx& c, const std::vector<SeedChange>& changes) {
      c.Emit("eff_seeded", "seed", json::Object{{"records", static_cast<int64_t>(changes.size())}});
    };
    const std::string user = worldtest::UserJSON("member", 1);
    spec.AddScenarioPack(
        worldtest::Tree({
            {"s/found.json", R"({"clock":"2027-03-04T05:06:07Z","rng_seed":5,"seed":{"state_note":{"n":{"body":"b"}}},)"
                             R"("network":{"enabled":true,"profile":{"id":"found","endpoints":{}}},)" + kTape + "}"},
            {"s/next.json", R"({"clock":"2028-01-01T00:00:00Z","rng_seed":9,"seed":{"state_user":{"member":)" + user +
                                R"(},"state_note":{"x":{"body":"x"},"y":{"body":"y","a":"z"}}},)"
                                R"("network":{"profile":{"id":"next","default":{"in":{"base_ms":1}}}},)" + kTape + "}"},
            {"s/large.json", R"({"clock":"2028-01-01T00:00:00Z","seed":)" + largeSeed() + "}"},
        }),
        "s");
    server = std::make_unique<Server>(std::move(spec));
    server->SetLogSink([](std::string_view) {});
    server->scenarios().SetTapeClock(clock);
  }

  // Applies the scenario while the n-th allocation of this thread fails;
  // whether it failed (a throw, or the error it returned).
  bool applyFailing(int64_t n, const std::string& name, bool* failed) {
    FailingAllocation failing(n);
    bool ok = false;
    try {
      ok = !server->ApplyScenario(name);
    } catch (const std::bad_alloc&) {
    }
    *failed = failing.Failed();
    return ok;
  }

  worldtest::CleanEnv env;
  std::shared_ptr<worldtest::VirtualClock> clock = std::make_shared<worldtest::VirtualClock>(1);
  std::unique_ptr<Server> server;
};

// The world found: its tape ran its first frame and waits for the second;
// an effect and a counter drawn since.
std::string found(World& w) {
  EXPECT_FALSE(w.server->ApplyScenario("found"));
  w.clock->WaitParked();
  {
    std::lock_guard<std::mutex> lk(w.server->mu());
    w.server->regs().NextSeq("k");
    w.server->egress().EmitFor("", "eff_before", "t", json::Object{{"a", 1}});
  }
  return worldtest::Everything(*w.server);
}

TEST(WorldOutOfMemory, EveryAllocationOfAScenarioFailingLeavesEverythingAsItWas) {
  auto w = std::make_unique<World>();
  const std::string before = found(*w);
  ASSERT_NE(before.find("state_note/t0 "), std::string::npos) << before;
  int64_t n = 0;
  for (; n < 100000; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    bool failed = false;
    const bool ok = w->applyFailing(n, "next", &failed);
    if (ok && !failed) break;
    if (ok) {
      // A failure the apply could do without (a register's stamp that
      // could not be named: every register gets a new one) left the new
      // world whole; the next try starts from the world found again.
      ASSERT_NE(worldtest::Everything(*w->server).find("active next "), std::string::npos);
      w = std::make_unique<World>();
      ASSERT_EQ(found(*w), before);
      continue;
    }
    ASSERT_TRUE(failed) << "refused with memory to spare";
    ASSERT_EQ(worldtest::Everything(*w->server), before);
    ASSERT_FALSE(w->clock->Released()) << "the tape of the world found goes on";
  }
  EXPECT_GT(n, 100);
  // The apply that had the memory it needed made the new world, with the
  // effect of its seeding alone, and ended the old tape.
  w->clock->WaitReleased();
  const std::string next = worldtest::Everything(*w->server);
  EXPECT_NE(next.find("active next "), std::string::npos) << next;
  EXPECT_NE(next.find("\neffects 1\n"), std::string::npos) << next;
}

// A large world raises the heap's top pad while it is built; one that runs
// out of memory half way lowers it again as one that stands does.
TEST(WorldOutOfMemory, ALargeWorldThatFailsLeavesTheHeapAsItWas) {
  World w;
  // The first world let go starts the thread that lets worlds go: the count
  // is taken from the next.
  EXPECT_FALSE(w.server->ApplyScenario("large"));
  const int64_t made = allocation_hook::allocationsOf([&] { EXPECT_FALSE(w.server->ApplyScenario("large")); });
  EXPECT_EQ(HeapTopPad(), 128 * 1024);
  const std::string before = found(w);
  ASSERT_NE(before.find("heap top pad 131072\n"), std::string::npos) << before;
  for (int64_t n = made / 8; n < made; n += made / 8) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(made));
    bool failed = false;
    EXPECT_FALSE(w.applyFailing(n, "large", &failed));
    EXPECT_TRUE(failed);
    EXPECT_EQ(worldtest::Everything(*w.server), before);
  }
}

// How a request that stores many new keys takes each back is kept in the
// journal's own arena: the steps make a few allocations together, never
// pieces of their own each, which would stand between the records the
// request stores and leave as many holes among them when it ends (a push of
// a long history stores tens of thousands). Each step's name is made by
// its caller and let go at once, and a test build notes each record stored
// for its world check; nothing else of a step is allocated alone.
TEST(WorldOutOfMemory, UndoStepsOfNewKeysHoldNoAllocationsOfTheirOwn) {
  constexpr int kKeys = 2000;
  Store store;
  Journal journal;
  store.SetJournal(&journal);
  const std::string tail(40, 'k');  // past any short-string room, as a commit id is
  auto putMany = [&](char prefix) {
    return allocation_hook::allocationsOf([&] {
      for (int i = 0; i < kKeys; ++i) store.Put("state_note", prefix + std::to_string(i) + tail, nullptr);
    });
  };
  const int64_t unrecorded = putMany('a');
  journal.Begin();
  const int64_t recorded = putMany('b');
  journal.Commit();
  EXPECT_LE(recorded - unrecorded, 2 * kKeys + 64) << "unrecorded " << unrecorded << ", recorded " << recorded;
  // Taken back, the steps still restore the world: the keys they stored go.
  journal.Begin();
  putMany('c');
  journal.Rollback();
  EXPECT_EQ(store.Count("state_note"), size_t{2 * kKeys});
  EXPECT_EQ(store.Get("state_note", "c0" + tail), nullptr);
}

}  // namespace
