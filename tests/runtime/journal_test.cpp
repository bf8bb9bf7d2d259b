// The undo journal of one request: what it keeps when a request rewrites one
// record many times, that each span is still taken back exactly, and that a
// failing step keeps no other from running.
#include "runtime/ctx.hpp"
#include "runtime/journal.hpp"
#include "runtime/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>

using namespace runtime;

namespace {

constexpr const char* kReg = "state_thing";

int64_t valueOf(const Store& s, const std::string& key) {
  Record r = s.Get(kReg, key);
  return r ? AsInt64(Field(r, "n")) : -1;
}

struct Fixture {
  Store store;
  Journal journal;
  Fixture() {
    store.SetJournal(&journal);
    store.Put(kReg, "k", MakeRecord({{"n", 0}}));
    journal.Begin();
  }
  void put(const std::string& key, int64_t n) { store.Put(kReg, key, MakeRecord({{"n", n}})); }
};

}  // namespace

TEST(Journal, ManySpansRewritingOneRecordKeepOneOldCopy) {
  Fixture f;
  // A document of many mutations: each in its own span, each rewriting k
  // and adding a record of its own.
  for (int i = 1; i <= 1000; ++i) {
    const Journal::Mark m = f.journal.Open();
    f.put("k", i);
    f.put("k", i + 1);  // twice in one span
    f.put("new" + std::to_string(i), i);
    f.journal.Release(m);
  }
  EXPECT_EQ(valueOf(f.store, "k"), 1001);
  // One step for k, one for each new record.
  EXPECT_EQ(f.journal.Steps(), 1001u);
  f.journal.Rollback();
  EXPECT_EQ(valueOf(f.store, "k"), 0);
  EXPECT_EQ(f.store.Count(kReg), 1u);
}

TEST(Journal, EachSpanIsTakenBackToWhereItBegan) {
  Fixture f;
  f.put("k", 1);  // before any span: the request's own step
  const Journal::Mark outer = f.journal.Open();
  f.put("k", 2);  // the outer span's first step of k
  {
    const Journal::Mark inner = f.journal.Open();
    f.put("k", 3);
    f.store.Delete(kReg, "k");
    f.put("x", 9);
    f.journal.RollbackTo(inner);
  }
  EXPECT_EQ(valueOf(f.store, "k"), 2);
  EXPECT_EQ(valueOf(f.store, "x"), -1);
  {
    // A span that ends well hands its steps to the outer span, which
    // already restores k: only x's step stays.
    const Journal::Mark inner = f.journal.Open();
    f.put("k", 4);
    f.put("x", 5);
    f.journal.Release(inner);
  }
  // Two nested spans opened at one place: taking back the inner leaves
  // the outer open, so k is still restored to where the outer began.
  const Journal::Mark outer2 = f.journal.Open();
  const Journal::Mark inner2 = f.journal.Open();
  f.journal.RollbackTo(inner2);
  f.put("k", 6);
  f.journal.RollbackTo(outer2);
  EXPECT_EQ(valueOf(f.store, "k"), 4);
  f.journal.RollbackTo(outer);
  EXPECT_EQ(valueOf(f.store, "k"), 1);
  EXPECT_EQ(valueOf(f.store, "x"), -1);
  f.journal.Rollback();
  EXPECT_EQ(valueOf(f.store, "k"), 0);
}

TEST(Journal, AChangeInPlaceIsKeptOncePerSpanAndPutBackIntoTheSameObject) {
  Fixture f;
  // r is in the world before the request begins, so only the kept copy can
  // put its content back.
  f.journal.Rollback();
  f.store.Put(kReg, "r", MakeRecord({{"n", 1}, {"map", json::Object{{"a", 1}}}}));
  const Record r = f.store.Get(kReg, "r");
  f.journal.Begin();
  for (int i = 0; i < 100; ++i) {
    const Journal::Mark m = f.journal.Open();
    f.store.Preserve(kReg, "r", "map");
    (*r)["n"] = i;
    (*r)["map"].as_object()["k" + std::to_string(i)] = i;
    (*r)["added" + std::to_string(i)] = true;
    f.journal.Release(m);
  }
  // One copy of r as it was, however many spans changed it.
  EXPECT_EQ(f.journal.Steps(), 1u);
  f.journal.Rollback();
  EXPECT_EQ(f.store.Get(kReg, "r"), r);
  EXPECT_EQ(json::ToString(*r), R"({"map":{"a":1},"n":1})");
  EXPECT_EQ(f.store.Count(kReg), 2u);
}

// A step that fails keeps none of the older steps from running: each of them
// restores a change of its own. Each failure is logged, once.
TEST(Journal, AStepThatThrowsStillLetsTheOlderStepsRun) {
  Fixture f;
  f.put("k", 1);
  f.put("a", 2);
  f.journal.OnUndo([] { throw std::runtime_error("broken step"); });
  const Journal::Mark m = f.journal.Open();
  f.put("b", 3);
  f.journal.OnUndo([] { throw 7; });
  ::testing::internal::CaptureStderr();
  f.journal.RollbackTo(m);
  EXPECT_EQ(valueOf(f.store, "b"), -1);
  f.journal.Rollback();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(valueOf(f.store, "k"), 0);
  EXPECT_EQ(valueOf(f.store, "a"), -1);
  const size_t first = log.find("velmor: rollback: undo step failed: not a standard exception\n");
  const size_t second = log.find("velmor: rollback: undo step failed: broken step\n");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_NE(second, std::string::npos) << log;
  EXPECT_LT(first, second) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  // Recording stopped with the rollback, and nothing is left to undo.
  EXPECT_FALSE(f.journal.Active());
  EXPECT_EQ(f.journal.Steps(), 0u);
}
