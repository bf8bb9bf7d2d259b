// Turns to prepare bodies: no more are held at once than the gate has, a
// caller past them waits until one ends, and a turn moved is held once.
#include "runtime/preparation_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>

using runtime::PreparationGate;

TEST(PreparationGate, ACallerPastTheTurnsWaitsForOneToEnd) {
  PreparationGate gate(2, 0);
  PreparationGate::Turn a = gate.Enter(10);
  PreparationGate::Turn b = gate.Enter(10);
  std::atomic<bool> entered{false};
  std::thread third([&] {
    PreparationGate::Turn c = gate.Enter(10);
    entered = true;
  });
  while (gate.Waiting() == 0) std::this_thread::yield();
  EXPECT_FALSE(entered);
  EXPECT_EQ(gate.Held(), 2u);
  // Moved, a turn is still one turn, and it ends once.
  PreparationGate::Turn moved = std::move(a);
  a = PreparationGate::Turn();
  EXPECT_EQ(gate.Held(), 2u);
  moved = PreparationGate::Turn();
  third.join();
  EXPECT_TRUE(entered);
  EXPECT_EQ(gate.Held(), 1u);
  b = PreparationGate::Turn();
  EXPECT_EQ(gate.Held(), 0u);
}
