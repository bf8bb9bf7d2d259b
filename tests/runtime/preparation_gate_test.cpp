// Turns and room to prepare bodies: no more turns of a part are held at once
// than it has, and a caller past them waits until one ends, while a smaller
// part's turns are its own; room is handed out in the order it was asked for
// within each part, a small body is admitted while a large one waits, one
// larger than its whole part once the part is empty; a body stays in the
// part it was admitted to once it is settled; each part but the smallest has
// a line of its own for the server lock; a turn or room moved is held once;
// and the turns follow the CPU quota a cgroup gives.
#include "runtime/preparation_gate.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>
#include <optional>
#include <thread>
#include <utility>

using runtime::Callers;
using runtime::ClientGone;
using runtime::ClientProbe;
using runtime::PreparationGate;
using testwait::Eventually;

namespace {

// Two parts: bodies up to `small` bytes, with `smallRoom`, and the others,
// with `room`.
PreparationGate::Limits limits(size_t turns, size_t room, size_t smallRoom, size_t small) {
  PreparationGate::Limits l;
  l.turns = turns;
  l.weights = {small};
  l.rooms = {smallRoom, room};
  return l;
}

// A client the test says has left.
struct Probe final : ClientProbe {
  bool Gone() noexcept override { return gone.load(); }
  std::atomic<bool> gone{false};
};

}  // namespace

TEST(PreparationGate, ACallerPastTheTurnsOfItsPartWaitsForOneToEnd) {
  PreparationGate gate(limits(2, 100, 100, 10));
  const PreparationGate::Room large = gate.Reserve(50);
  PreparationGate::Turn a = gate.Enter(large);
  PreparationGate::Turn b = gate.Enter(large);
  std::atomic<bool> entered{false};
  std::thread third([&] {
    PreparationGate::Turn c = gate.Enter(large);
    entered = true;
  });
  while (gate.Waiting() == 0) std::this_thread::yield();
  EXPECT_FALSE(entered);
  EXPECT_EQ(gate.Held(), 2u);
  // A small body's turns are its part's own: it does not wait behind them.
  const PreparationGate::Room small = gate.Reserve(5);
  PreparationGate::Turn s = gate.Enter(small);
  EXPECT_EQ(gate.Held(), 3u);
  s.End();
  // Moved, a turn is still one turn, and it ends once.
  PreparationGate::Turn moved = std::move(a);
  a = PreparationGate::Turn();
  EXPECT_EQ(gate.Held(), 2u);
  moved.End();
  third.join();
  EXPECT_TRUE(entered);
  EXPECT_EQ(gate.Held(), 1u);
  b = PreparationGate::Turn();
  EXPECT_EQ(gate.Held(), 0u);
}

TEST(PreparationGate, ASmallBodyPassesLargeOnesThatWaitForRoom) {
  // Parts of 100 bytes for large bodies (over 10) and 20 for small ones.
  PreparationGate gate(limits(2, 100, 20, 10));
  PreparationGate::Room large = gate.Reserve(80);
  std::atomic<bool> first{false}, second{false};
  std::thread waiting([&] {
    PreparationGate::Room r = gate.Reserve(50);
    first = true;
  });
  while (gate.RoomWaiting() == 0) std::this_thread::yield();
  // A small one does not wait behind it; a large one that would fit waits
  // behind it, so the first is never passed for ever.
  PreparationGate::Room small = gate.Reserve(10);
  EXPECT_EQ(small.Bytes(), 10u);
  std::thread behind([&] {
    PreparationGate::Room r = gate.Reserve(15);
    second = true;
  });
  while (gate.RoomWaiting() < 2) std::this_thread::yield();
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  large.End();
  waiting.join();
  behind.join();
  EXPECT_TRUE(first && second);
  EXPECT_EQ(gate.RoomHeld(), 10u);
}

TEST(PreparationGate, ABodyLargerThanItsPartIsAdmittedOnceThePartIsEmpty) {
  PreparationGate gate(limits(2, 100, 20, 10));
  PreparationGate::Room some = gate.Reserve(30);
  std::atomic<bool> admitted{false};
  std::thread huge([&] {
    PreparationGate::Room r = gate.Reserve(500);
    admitted = true;
  });
  while (gate.RoomWaiting() == 0) std::this_thread::yield();
  EXPECT_FALSE(admitted);
  // Moved, room is held once and given back once.
  PreparationGate::Room moved = std::move(some);
  EXPECT_EQ(some.Bytes(), 0u);
  EXPECT_EQ(gate.RoomHeld(), 30u);
  moved = PreparationGate::Room();
  huge.join();
  EXPECT_TRUE(admitted);
  EXPECT_EQ(gate.RoomHeld(), 0u);
}

TEST(PreparationGate, RoomFitsWithoutWaitingOrIsSettledInItsOwnPart) {
  PreparationGate gate(limits(2, 100, 20, 10));
  PreparationGate::Room small = gate.Reserve(8);
  PreparationGate::Room other = gate.Reserve(60);
  EXPECT_EQ(small.Part(), 0u);
  EXPECT_EQ(other.Part(), 1u);
  // Growing past its part admits it to the large part, while that has room.
  EXPECT_TRUE(gate.Fit(small, 40));
  EXPECT_EQ(small.Part(), 1u);
  EXPECT_EQ(gate.RoomHeld(), 100u);
  EXPECT_FALSE(gate.Fit(small, 41));
  EXPECT_EQ(small.Bytes(), 40u);
  EXPECT_TRUE(gate.Fit(small, 5));
  EXPECT_EQ(small.Part(), 1u);
  EXPECT_EQ(gate.RoomHeld(), 65u);
  // Settled, it holds what it holds, room or not, in its own part.
  gate.Settle(small, 70);
  EXPECT_EQ(gate.RoomHeld(), 130u);
  other.End();
  small.End();
  EXPECT_EQ(gate.RoomHeld(), 0u);

  // Settled past its part's weight, a body stays in the part it was
  // admitted to, whatever room the larger part has.
  PreparationGate::Room grown = gate.Reserve(9);
  gate.Settle(grown, 15);
  EXPECT_EQ(grown.Part(), 0u);
  EXPECT_EQ(grown.Bytes(), 15u);
  grown.End();
  EXPECT_EQ(gate.RoomHeld(), 0u);
}

TEST(PreparationGate, EachPartButTheSmallestHasALockLineOfItsOwn) {
  PreparationGate::Limits l;
  l.weights = {10, 100};
  l.rooms = {50, 500, 5000};
  PreparationGate gate(l);
  const PreparationGate::Room small = gate.Reserve(10), mid = gate.Reserve(11), mid2 = gate.Reserve(100),
                              large = gate.Reserve(101);
  EXPECT_EQ(small.Part(), 0u);
  EXPECT_EQ(mid.Part(), 1u);
  EXPECT_EQ(mid2.Part(), 1u);
  EXPECT_EQ(large.Part(), 2u);
  EXPECT_EQ(PreparationGate::LockLine(small), 0u);
  ASSERT_NE(PreparationGate::LockLine(mid), 0u);
  EXPECT_EQ(PreparationGate::LockLine(mid), PreparationGate::LockLine(mid2));
  ASSERT_NE(PreparationGate::LockLine(large), 0u);
  EXPECT_NE(PreparationGate::LockLine(mid), PreparationGate::LockLine(large));
  EXPECT_LT(PreparationGate::LockLine(large), Callers::kLines);
  EXPECT_NE(PreparationGate::LockLine(large), Callers::kAnswerLine);
}

// Callers share a part: one holds at most half of its turns and of its room
// (a body larger than that only while it holds nothing else there), and
// while one caller has bodies waiting, another's first is admitted before
// the second of those: the callers' bodies go in turn.
TEST(PreparationGate, ACallerHoldsHalfOfAPartAndCallersTakeTurns) {
  PreparationGate gate(limits(2, 100, 10, 5));
  Callers callers(Callers::Limits{});
  const Callers::Ticket owner = callers.Enter("owner", nullptr), carol = callers.Enter("carol", nullptr),
                        dave = callers.Enter("dave", nullptr);
  PreparationGate::Room room = gate.Reserve(40, &owner);
  PreparationGate::Turn turn = gate.Enter(room, &owner);
  // The second turn, and room past half, are not the owner's however free.
  std::atomic<int> order{0};
  std::atomic<int> ownersTurn{-1}, ownersRoom{-1}, carolsRoom{-1};
  std::thread waitTurn([&] {
    PreparationGate::Turn t = gate.Enter(room, &owner);
    ownersTurn = order++;
  });
  ASSERT_TRUE(Eventually([&] { return gate.Waiting() == 1; }));
  EXPECT_EQ(gate.Held(), 1u);
  PreparationGate::Turn carols = gate.Enter(room, &carol);
  EXPECT_EQ(gate.Held(), 2u) << "another caller waited behind a caller holding its half";
  carols.End();
  std::thread waitRoom([&] {
    PreparationGate::Room r = gate.Reserve(20, &owner);
    ownersRoom = order++;
  });
  ASSERT_TRUE(Eventually([&] { return gate.RoomWaiting() == 1; }));
  // A body larger than half is admitted while its caller holds nothing.
  PreparationGate::Room davesLarge = gate.Reserve(60, &dave);
  EXPECT_EQ(gate.RoomHeld(), 100u);
  // Carol's first comes after the owner's waiting one, and goes before it.
  std::thread carolWaits([&] {
    PreparationGate::Room r = gate.Reserve(20, &carol);
    carolsRoom = order++;
  });
  ASSERT_TRUE(Eventually([&] { return gate.RoomWaiting() == 2; }));
  davesLarge.End();
  ASSERT_TRUE(Eventually([&] { return carolsRoom != -1; }));
  EXPECT_EQ(ownersRoom, -1) << "the owner passed its half of the room";
  turn.End();
  room.End();
  waitTurn.join();
  waitRoom.join();
  carolWaits.join();
  EXPECT_GT(ownersRoom, carolsRoom);
  EXPECT_EQ(gate.Held(), 0u);
  EXPECT_EQ(gate.RoomHeld(), 0u);
}

// A body waiting because its caller holds its half holds no other caller's
// back, though the part has no room for it either.
TEST(PreparationGate, ABodyWaitingOnItsCallersHalfLetsOthersPass) {
  PreparationGate gate(limits(2, 100, 10, 5));
  Callers callers(Callers::Limits{});
  const Callers::Ticket owner = callers.Enter("owner", nullptr), carol = callers.Enter("carol", nullptr);
  PreparationGate::Room held = gate.Reserve(50, &owner);
  std::atomic<bool> ownersIn{false};
  std::thread more([&] {
    PreparationGate::Room r = gate.Reserve(60, &owner);
    ownersIn = true;
  });
  ASSERT_TRUE(Eventually([&] { return gate.RoomWaiting() == 1; }));
  // Carol's comes after it, and fits.
  PreparationGate::Room carols = gate.Reserve(30, &carol);
  EXPECT_EQ(gate.RoomHeld(), 80u);
  EXPECT_FALSE(ownersIn);
  held.End();
  more.join();
  EXPECT_TRUE(ownersIn);
}

// With one turn, a caller's bodies waiting go in turn with another's: the
// owner's second waits behind carol's first, which came after it.
TEST(PreparationGate, CallersWithBodiesWaitingGoInTurn) {
  PreparationGate gate(limits(1, 100, 10, 5));
  Callers callers(Callers::Limits{});
  const Callers::Ticket owner = callers.Enter("owner", nullptr), carol = callers.Enter("carol", nullptr);
  const PreparationGate::Room room = gate.Reserve(6);
  PreparationGate::Turn held = gate.Enter(room);
  std::mutex mu;
  std::vector<std::string> order;
  auto enter = [&](const Callers::Ticket* who, std::string name) {
    PreparationGate::Turn t = gate.Enter(room, who);
    const std::lock_guard<std::mutex> lk(mu);
    order.push_back(std::move(name));
  };
  std::vector<std::thread> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.emplace_back(enter, &owner, "owner" + std::to_string(i));
    ASSERT_TRUE(Eventually([&] { return gate.Waiting() == static_cast<size_t>(i + 1); }));
  }
  waiting.emplace_back(enter, &carol, "carol");
  ASSERT_TRUE(Eventually([&] { return gate.Waiting() == 4; }));
  held.End();
  for (auto& t : waiting) t.join();
  EXPECT_EQ(order, (std::vector<std::string>{"owner0", "carol", "owner1", "owner2"}));
}

// A body waiting for room or a turn whose client leaves is dropped: the wait
// ends (ClientGone), its place goes to the next, it holds nothing, and it
// counted among its caller's waiting requests only while it waited.
TEST(PreparationGate, ABodyWhoseClientLeftIsDroppedFromItsWait) {
  PreparationGate gate(limits(1, 100, 10, 5));
  Callers callers(Callers::Limits{});
  Probe probe;
  const Callers::Ticket carol = callers.Enter("carol", nullptr), owner = callers.Enter("owner", &probe),
                        dave = callers.Enter("dave", nullptr);
  PreparationGate::Room room = gate.Reserve(100, &carol);
  std::atomic<int> dropped{0};
  std::thread gone([&] {
    try {
      PreparationGate::Room r = gate.Reserve(50, &owner);
    } catch (const ClientGone&) {
      ++dropped;
    }
  });
  ASSERT_TRUE(Eventually([&] { return gate.RoomWaiting() == 1 && callers.Of("owner").waiting == 1; }));
  std::atomic<bool> davesIn{false};
  std::thread next([&] {
    PreparationGate::Room r = gate.Reserve(50, &dave);
    davesIn = true;
  });
  ASSERT_TRUE(Eventually([&] { return gate.RoomWaiting() == 2; }));
  probe.gone = true;
  gone.join();
  EXPECT_EQ(dropped, 1);
  EXPECT_EQ(callers.Of("owner").waiting, 0u);
  EXPECT_EQ(gate.RoomWaiting(), 1u);
  EXPECT_EQ(gate.RoomHeld(), 100u);
  room.End();
  next.join();
  EXPECT_TRUE(davesIn);
  EXPECT_EQ(gate.RoomHeld(), 0u);
}

TEST(PreparationGate, TheCpuQuotaOfACgroupInProcessors) {
  const struct {
    const char* text;
    std::optional<size_t> cpus;
  } cases[] = {
      {"200000 100000\n", 2}, {"150000 100000", 2}, {"50000 100000\n", 1}, {"100000 100000", 1},
      {"max 100000\n", std::nullopt}, {"", std::nullopt}, {"0 100000", std::nullopt}, {"100000 0", std::nullopt},
      {"-5 100000", std::nullopt}, {"1e5 100000", std::nullopt}, {"100000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PreparationGate::CpusOfQuota(c.text), c.cpus) << c.text;
  EXPECT_GE(PreparationGate::DefaultTurns(), 2u);
}

namespace {

// A burst's waits for its quiet, stepped by the test: each returns once the
// test lets one go.
class Steps {
 public:
  runtime::MemoryBurst::Wait Wait() {
    return [this](std::chrono::milliseconds) {
      std::unique_lock<std::mutex> lk(mu_);
      ++waiting_;
      cv_.wait(lk, [&] { return allowed_ > 0; });
      --allowed_;
      --waiting_;
    };
  }
  // Whether a wait comes to be under way.
  bool Waited() {
    return Eventually([&] {
      std::lock_guard<std::mutex> lk(mu_);
      return waiting_ > 0 && allowed_ == 0;
    });
  }
  // Lets the wait under way go, once there is one.
  bool Step() {
    if (!Waited()) return false;
    std::lock_guard<std::mutex> lk(mu_);
    ++allowed_;
    cv_.notify_all();
    return true;
  }
  // Lets every wait go from now on.
  void Release() {
    std::lock_guard<std::mutex> lk(mu_);
    allowed_ = 1 << 20;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  int allowed_ = 0;
};

// A burst that gives back after 1600 bytes (documents of 100 or more are
// heavy), and a gate of one part whose bodies are documents of it.
struct Burst {
  // The burst's thread ends with it, its waits let go first.
  ~Burst() { steps.Release(); }
  Steps steps;
  runtime::MemoryBurst burst{1600, std::chrono::milliseconds(1), {}, steps.Wait()};
  PreparationGate gate{limits(2, 1 << 20, 1 << 20, 1 << 20), burst};
};

}  // namespace

// Every byte of room a document is given counts toward the give-back: its
// first room, and what it grows by (Fit, Settle); one is due once the
// documents that held as much have ended.
TEST(MemoryBurst, DocumentsCountEveryByteOfRoomTheyAreGiven) {
  const struct {
    const char* name;
    size_t first;
    size_t fitTo;     // 0: not grown by Fit
    size_t settleTo;  // 0: not grown by Settle
    bool due;
  } cases[] = {
      {"the first room", 1600, 0, 0, true},
      {"grown by Fit", 10, 1600, 0, true},
      {"grown by Settle", 10, 0, 1600, true},
      {"shrunk: what it was given counts", 1600, 0, 10, true},
      {"less than the sum", 1599, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Burst b;
    PreparationGate::Room room = b.gate.Reserve(c.first);
    if (c.fitTo) ASSERT_TRUE(b.gate.Fit(room, c.fitTo));
    if (c.settleTo) b.gate.Settle(room, c.settleTo);
    EXPECT_FALSE(b.burst.Settling()) << "due while the document is under way";
    room.End();
    EXPECT_EQ(b.burst.Settling(), c.due);
  }
}

// Only heavy documents (room of a sixteenth of the sum or more) hold the
// give-back up: while one is under way none is due, and one that begins or
// ends while a quiet is waited out makes it wait another; light documents,
// however many come meanwhile, do neither.
TEST(MemoryBurst, OnlyHeavyDocumentsHoldTheGiveBackUp) {
  Burst b;
  PreparationGate::Room heavy = b.gate.Reserve(100);
  for (int i = 0; i < 20; ++i) b.gate.Reserve(99);
  EXPECT_FALSE(b.burst.Settling()) << "due while a heavy document is under way";
  heavy.End();
  ASSERT_TRUE(b.burst.Settling());

  // A heavy document that came and went while the first quiet was waited
  // out: another quiet.
  ASSERT_TRUE(b.steps.Waited());
  b.gate.Reserve(100);
  ASSERT_TRUE(b.steps.Step());
  ASSERT_TRUE(b.steps.Waited());
  EXPECT_EQ(b.burst.GiveBacks(), 0u) << "given back within a quiet of a heavy document's end";
  // Light documents while the second is waited out hold nothing up.
  for (int i = 0; i < 20; ++i) b.gate.Reserve(99);
  ASSERT_TRUE(b.steps.Step());
  EXPECT_TRUE(Eventually([&] { return b.burst.GiveBacks() == 1; })) << "light documents held the give-back up";
}

// What documents hold while a quiet is waited out may still be held when
// the trim runs: it counts toward the next give-back, which is asked for
// at once when it comes to the sum and its documents have ended (light
// ones here, which hold no quiet up).
TEST(MemoryBurst, WhatIsHeldWhileAQuietIsWaitedOutCountsTowardTheNext) {
  Burst b;
  b.gate.Reserve(1600);
  ASSERT_TRUE(b.burst.Settling());
  ASSERT_TRUE(b.steps.Waited());
  for (int i = 0; i < 17; ++i) b.gate.Reserve(99);
  ASSERT_TRUE(b.steps.Step());
  ASSERT_TRUE(Eventually([&] { return b.burst.GiveBacks() == 1; }));
  ASSERT_TRUE(b.steps.Step()) << "what was held meanwhile asked for no give-back";
  EXPECT_TRUE(Eventually([&] { return b.burst.GiveBacks() == 2; }));
}
