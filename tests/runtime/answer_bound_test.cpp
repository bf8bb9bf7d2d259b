// The answer bound: a caller's reads are let in at once while its answers
// hold less than its part, and in the order they came once they hold it,
// waiting with nothing counted; a read let in gives its turn back when its
// caller's room went meanwhile and comes first once room frees; a caller
// whose answers move is never refused, one whose answers stand still is,
// and so is a caller with no answers of its own facing a full bound; a
// caller's part never holds another caller up; a change's answer is counted
// and never waits; a closed bound refuses every wait.
#include "runtime/answer_bound.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

using runtime::AnswerBound;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kLarge = 1 << 20;  // past the free size

AnswerBound::Limits limits(uint64_t memory, std::chrono::milliseconds stall) {
  AnswerBound::Limits l;
  l.memory = memory;
  l.stall = stall;
  return l;
}

// A read of `caller` that waits for its turn on a thread of its own.
struct WaitingRead {
  WaitingRead(AnswerBound& b, std::string caller) : share(b, std::move(caller)) {
    thread = std::thread([this] {
      entered = share.Enter() ? 1 : 0;
    });
  }
  ~WaitingRead() { join(); }
  void join() {
    if (thread.joinable()) thread.join();
  }
  AnswerBound::Share share;
  std::atomic<int> entered{-1};  // -1: still waiting
  std::thread thread;
};

void waitUntil(const std::function<bool()>& done) {
  while (!done()) std::this_thread::sleep_for(1ms);
}

}  // namespace

TEST(AnswerBound, ACallerPastItsPartWaitsInTurnHoldingNothing) {
  AnswerBound bound(limits(8 * kLarge, 60s));  // a part of 4 MiB
  AnswerBound::Share a(bound, "owner");
  std::optional<AnswerBound::Share> b(std::in_place, bound, "owner");
  ASSERT_TRUE(a.Enter());
  ASSERT_TRUE(b->Enter());  // let in beside it: nothing counted yet
  EXPECT_EQ(bound.Of("owner").pending, 2u);
  a.Count(3 * kLarge, 3 * kLarge);
  b->Count(2 * kLarge, 2 * kLarge);
  EXPECT_EQ(bound.Of("owner").held, 5 * kLarge);
  EXPECT_EQ(bound.All().held, 4 * kLarge) << "a caller counts its part at most in all";

  WaitingRead first(bound, "owner");
  waitUntil([&] { return bound.Of("owner").waiting == 1; });
  WaitingRead second(bound, "owner");
  waitUntil([&] { return bound.Of("owner").waiting == 2; });
  EXPECT_EQ(bound.Of("owner").held, 5 * kLarge) << "a waiting read holds nothing";

  // Made smaller, the answers still hold the part; given back, they leave
  // room, and the reads waiting are let in, nothing counted for them yet.
  a.Made(2 * kLarge);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(first.entered, -1);
  b.reset();
  first.join();
  second.join();
  EXPECT_EQ(first.entered, 1);
  EXPECT_EQ(second.entered, 1);
  EXPECT_EQ(bound.Of("owner").pending, 2u);
  EXPECT_EQ(bound.Of("owner").held, 2 * kLarge);

  // At the lock the first builds a large answer: until it is counted, the
  // second gives its turn back, and then waits for room again.
  EXPECT_TRUE(first.share.Keep());
  first.share.Built(true);
  EXPECT_FALSE(second.share.Keep());
  first.share.Count(3 * kLarge, 3 * kLarge);
  std::atomic<int> again{-1};
  std::thread retry([&] { again = second.share.Enter() ? 1 : 0; });
  waitUntil([&] { return bound.Of("owner").waiting == 1; });
  first.share.Made(2 * kLarge);  // 4 MiB held: the part is still full
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(again, -1) << "let in while the part was full";
  a.Made(kLarge);
  retry.join();
  EXPECT_EQ(again, 1);
  EXPECT_TRUE(second.share.Keep());
}

TEST(AnswerBound, OnlyACallerWhoseAnswersStandStillIsRefused) {
  AnswerBound bound(limits(2 * kLarge, 1s));  // a part of 1 MiB
  {
    AnswerBound::Share held(bound, "reader"), underWay(bound, "reader");
    ASSERT_TRUE(held.Enter());
    ASSERT_TRUE(underWay.Enter());
    held.Count(2 * kLarge, 2 * kLarge);
    // A read of the caller let in and not yet counted (waiting for the
    // server lock, or being built) is its answers moving: the waiting read
    // is not refused, past the stall.
    WaitingRead waiting(bound, "reader");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(waiting.entered, -1);
    EXPECT_FALSE(underWay.Keep());  // no room once it holds the lock: it waits again
    // Its bytes keep going out: still not refused, and let in once the
    // answer is taken.
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_for(50ms);
      held.Moved();
    }
    EXPECT_EQ(waiting.entered, -1);
    held.Made(kLarge / 2);
    waiting.join();
    EXPECT_EQ(waiting.entered, 1);
  }

  // Its answer stands still: the next read is refused, though a document
  // of the caller was let in (still preparing, it is not moving), as is a
  // read of a caller with no answers of its own while the bound is full.
  AnswerBound::Share document(bound, "slow"), still(bound, "slow"), stillToo(bound, "slower");
  ASSERT_TRUE(document.Enter(true));
  ASSERT_TRUE(still.Enter());
  still.Count(2 * kLarge, 2 * kLarge);
  ASSERT_TRUE(stillToo.Enter());
  stillToo.Count(2 * kLarge, 2 * kLarge);
  AnswerBound::Share refused(bound, "slow");
  EXPECT_FALSE(refused.Enter());
  AnswerBound::Share newcomer(bound, "newcomer");
  EXPECT_FALSE(newcomer.Enter());
  EXPECT_EQ(bound.All().waiting, 0u);
}

TEST(AnswerBound, ACallersPartNeverHoldsAnotherUp) {
  AnswerBound bound(limits(4 * kLarge, 60s));
  AnswerBound::Share greedy(bound, "mallory");
  ASSERT_TRUE(greedy.Enter());
  greedy.Count(10 * kLarge, 10 * kLarge);  // past its part: it counts the part in all
  WaitingRead more(bound, "mallory");
  waitUntil([&] { return bound.All().waiting == 1; });
  AnswerBound::Share owner(bound, "owner");
  EXPECT_TRUE(owner.Enter());
  owner.Count(kLarge, kLarge);
  // A change never waits: counted, whatever the caller holds.
  AnswerBound::Share change(bound, "mallory");
  change.Count(kLarge, 2 * kLarge);
  EXPECT_EQ(bound.Of("mallory").held, 12 * kLarge);
  // A small answer is not counted; its read is settled as its share ends.
  std::optional<AnswerBound::Share> small(std::in_place, bound, "owner");
  ASSERT_TRUE(small->Enter());
  small->Count(AnswerBound::kFreeBytes, AnswerBound::kFreeBytes);
  EXPECT_EQ(bound.Of("owner").held, kLarge);
  small.reset();
  EXPECT_EQ(bound.Of("owner").pending, 0u);
  bound.Close();
  more.join();
  EXPECT_EQ(more.entered, 0) << "a closed bound ends the waits, refused";
  AnswerBound::Share late(bound, "owner");
  EXPECT_FALSE(late.Enter());
}

// A request that prepares what it reads (a GraphQL document) holds it while
// it waits for the lock, and again once it gave its turn back: a caller has
// at most so many of those, and the next waits before preparing its own.
TEST(AnswerBound, ACallersPreparedReadsAreFewEvenWhenTheyWaitAgain) {
  AnswerBound::Limits l = limits(8 * kLarge, 60s);
  l.preparedReads = 1;
  AnswerBound bound(l);
  AnswerBound::Share big(bound, "owner"), doc(bound, "owner");
  ASSERT_TRUE(big.Enter());
  ASSERT_TRUE(doc.Enter(true));
  big.Count(5 * kLarge, 5 * kLarge);  // built first: the part is full
  EXPECT_FALSE(doc.Keep());
  WaitingRead get(bound, "owner");
  waitUntil([&] { return bound.Of("owner").waiting == 1; });
  AnswerBound::Share next(bound, "owner");
  std::atomic<int> nextIn{-1};
  std::thread nextThread([&] { nextIn = next.Enter(true) ? 1 : 0; });
  waitUntil([&] { return bound.Of("owner").waiting == 2; });
  std::atomic<int> again{-1};
  std::thread retry([&] { again = doc.Enter(true) ? 1 : 0; });
  waitUntil([&] { return bound.Of("owner").waiting == 3; });
  big.Made(kLarge);
  retry.join();
  get.join();
  EXPECT_EQ(again, 1) << "the document that waited again comes first";
  EXPECT_EQ(get.entered, 1) << "a plain read passes a document waiting for a slot";
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(nextIn, -1) << "a second document let in while the first holds its own";
  doc.Count(kLarge, kLarge);
  nextThread.join();
  EXPECT_EQ(nextIn, 1);
}
