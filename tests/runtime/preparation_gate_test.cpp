// Turns and room to prepare bodies: no more turns of a part are held at once
// than it has, and a caller past them waits until one ends, while a smaller
// part's turns are its own; room is handed out in the order it was asked for
// within each part, a small body is admitted while a large one waits, one
// larger than its whole part once the part is empty; a body stays in the
// part it was admitted to once it is settled; each part but the smallest has
// a line of its own for the server lock; a turn or room moved is held once;
// and the turns follow the CPU quota a cgroup gives.
#include "runtime/preparation_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <utility>

using runtime::PreparationGate;

namespace {

// Two parts: bodies up to `small` bytes, with `smallRoom`, and the others,
// with `room`.
PreparationGate::Limits limits(size_t turns, size_t room, size_t smallRoom, size_t small) {
  PreparationGate::Limits l;
  l.turns = turns;
  l.weights = {small};
  l.rooms = {smallRoom, room};
  l.trimAfter = 0;
  return l;
}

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
  EXPECT_EQ(gate.LockLine(small), nullptr);
  ASSERT_NE(gate.LockLine(mid), nullptr);
  EXPECT_EQ(gate.LockLine(mid), gate.LockLine(mid2));
  ASSERT_NE(gate.LockLine(large), nullptr);
  EXPECT_NE(gate.LockLine(mid), gate.LockLine(large));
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
