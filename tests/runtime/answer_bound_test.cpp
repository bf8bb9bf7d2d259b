// The answer bound: a small answer always goes, whoever fills the bound; a
// large one goes while its caller holds less than its part and all less
// than the whole, counting what is known of it at once, and otherwise waits
// holding nothing, in the order its caller's reads came, a read let out of
// the line coming before later ones; a caller whose answers move is never
// refused, one whose answers stand still is, and so is one facing a whole
// bound of other callers' answers that stand still; a refusal is no
// movement; a change's answer is counted and never waits; a closed bound
// refuses every wait.
#include "runtime/answer_bound.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

using runtime::AnswerBound;
using testwait::Eventually;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kLarge = 1 << 20;  // past the free size
constexpr uint64_t kSmall = AnswerBound::kFreeBytes;

AnswerBound::Limits limits(uint64_t memory, std::chrono::milliseconds stall) {
  AnswerBound::Limits l;
  l.memory = memory;
  l.stall = stall;
  return l;
}

// A read of `caller` whose large answer found no room, waiting on a thread
// of its own.
struct WaitingRead {
  WaitingRead(AnswerBound& b, std::string caller, uint64_t body = 0) : bound(b), share(b, std::move(caller)) {
    thread = std::thread([this, body] { let = share.Wait(body) ? 1 : 0; });
  }
  // A wait a failed test left behind is ended by closing the bound.
  ~WaitingRead() {
    if (let == -1) bound.Close();
    join();
  }
  // Joins once the wait has ended (30 s at most): false when it had not.
  bool ended() {
    if (!Eventually([&] { return let != -1; })) return false;
    join();
    return true;
  }
  void join() {
    if (thread.joinable()) thread.join();
  }
  AnswerBound& bound;
  AnswerBound::Share share;
  std::atomic<int> let{-1};  // -1: still waiting
  std::thread thread;
};

}  // namespace

// Whatever fills the bound, a small answer goes: the caller's own, and
// another caller's.
TEST(AnswerBound, ASmallAnswerGoesWhoeverFillsTheBound) {
  AnswerBound bound(limits(4 * kLarge, 60s));
  AnswerBound::Share a(bound, "mallory0"), b(bound, "mallory1");
  ASSERT_TRUE(a.Admit(3 * kLarge));
  ASSERT_TRUE(b.Admit(3 * kLarge));
  EXPECT_EQ(bound.All().held, 4 * kLarge) << "each caller counts its part at most in all";
  AnswerBound::Share own(bound, "mallory0"), other(bound, "owner");
  EXPECT_TRUE(own.Admit(kSmall));
  EXPECT_TRUE(other.Admit(kSmall));
  EXPECT_TRUE(other.Admit(0));
  EXPECT_FALSE(other.Admit(kSmall + 1)) << "a large one finds the whole full";
  EXPECT_EQ(bound.Of("owner").held, 0u);
}

// A caller past its part: its next large answers wait, holding nothing, and
// go in the order they came once room frees; a read let out of the line
// comes before a newcomer of its caller, and one whose answer turned out
// small gives its place to the next.
TEST(AnswerBound, ACallerPastItsPartWaitsInTurnHoldingNothing) {
  AnswerBound bound(limits(8 * kLarge, 60s));  // a part of 4 MiB
  std::optional<AnswerBound::Share> a(std::in_place, bound, "owner");
  ASSERT_TRUE(a->Admit(kLarge));
  a->Count(5 * kLarge, 5 * kLarge);
  EXPECT_EQ(bound.Of("owner").held, 5 * kLarge);

  AnswerBound::Share late(bound, "owner");
  EXPECT_FALSE(late.Admit(2 * kLarge));
  WaitingRead first(bound, "owner");
  ASSERT_TRUE(Eventually([&] { return bound.Of("owner").waiting == 1; }));
  WaitingRead second(bound, "owner");
  ASSERT_TRUE(Eventually([&] { return bound.Of("owner").waiting == 2; }));
  EXPECT_EQ(bound.Of("owner").held, 5 * kLarge) << "a waiting read holds nothing";

  // Made smaller the answer still holds the part; given back, the first is
  // let out, and the second waits behind it until it is admitted.
  a->Made(4 * kLarge);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(first.let, -1);
  a.reset();
  ASSERT_TRUE(first.ended());
  EXPECT_EQ(first.let, 1);
  EXPECT_EQ(second.let, -1) << "the second was let out beside the first";
  EXPECT_FALSE(late.Admit(2 * kLarge)) << "a newcomer passed reads of its caller waiting before it";
  // Its answer turned out small once it ran again: the second goes next.
  EXPECT_TRUE(first.share.Admit(kSmall));
  ASSERT_TRUE(second.ended());
  EXPECT_EQ(second.let, 1);
  EXPECT_TRUE(second.share.Admit(3 * kLarge));
  EXPECT_EQ(bound.Of("owner").held, 3 * kLarge) << "an admitted answer counts what is known of it at once";
  second.share.Count(3 * kLarge, 4 * kLarge);
  EXPECT_EQ(bound.Of("owner").held, 4 * kLarge) << "weighed, it counts what it holds";
}

// Answers that are admitted beside each other before any is weighed each
// count their bytes at once: the third finds the part taken.
TEST(AnswerBound, AnswersAdmittedBesideEachOtherCountAtOnce) {
  AnswerBound bound(limits(8 * kLarge, 60s));
  AnswerBound::Share a(bound, "mallory"), b(bound, "mallory"), c(bound, "mallory");
  EXPECT_TRUE(a.Admit(2 * kLarge));
  EXPECT_TRUE(b.Admit(2 * kLarge));
  EXPECT_FALSE(c.Admit(2 * kLarge));
  EXPECT_EQ(bound.Of("mallory").admitted, 2u);
  // Weighed smaller than the first count (a value counted in part), the room
  // comes back.
  a.Count(kLarge, kLarge);
  EXPECT_EQ(bound.Of("mallory").held, 3 * kLarge);
  EXPECT_EQ(bound.Of("mallory").admitted, 1u);

  // A value counted in part (its first 64 KiB) holds its caller's next large
  // answers until it is weighed, however little it counts meanwhile.
  AnswerBound::Share value(bound, "owner"), next(bound, "owner"), other(bound, "carol");
  EXPECT_TRUE(value.Admit(kSmall + 1, false));
  EXPECT_FALSE(next.Admit(kSmall + 1, false));
  EXPECT_TRUE(other.Admit(kSmall + 1, false)) << "another caller's held up";
  value.Count(2 * kLarge, 3 * kLarge);
  EXPECT_TRUE(next.Admit(kSmall + 1)) << "weighed, its room is known";
}

// A read let out of the line that never comes back to be admitted (its run
// failed) gives its place up once its answer is weighed.
TEST(AnswerBound, AReadLetOutThatFailsGivesItsPlaceUp) {
  AnswerBound bound(limits(8 * kLarge, 60s));
  std::optional<AnswerBound::Share> full(std::in_place, bound, "owner");
  ASSERT_TRUE(full->Admit(5 * kLarge));
  WaitingRead first(bound, "owner");
  ASSERT_TRUE(Eventually([&] { return bound.Of("owner").waiting == 1; }));
  WaitingRead second(bound, "owner");
  ASSERT_TRUE(Eventually([&] { return bound.Of("owner").waiting == 2; }));
  full.reset();
  ASSERT_TRUE(first.ended());
  EXPECT_EQ(first.let, 1);
  EXPECT_EQ(second.let, -1);
  first.share.Count(200, 200);  // its run answered a small 500
  ASSERT_TRUE(second.ended());
  EXPECT_EQ(second.let, 1);
}

// A caller whose answers move is never refused, however long it waits:
// bytes going out of its answers, and an answer of its being made, are
// movement. One whose answers stand still is refused after the stall, and a
// refusal is no movement for the reads behind it.
TEST(AnswerBound, OnlyACallerWhoseAnswersStandStillIsRefused) {
  AnswerBound bound(limits(2 * kLarge, 300ms));  // a part of 1 MiB
  {
    AnswerBound::Share held(bound, "reader");
    ASSERT_TRUE(held.Admit(2 * kLarge));
    held.Count(2 * kLarge, 2 * kLarge);
    WaitingRead waiting(bound, "reader");
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(50ms);
      held.Moved();
    }
    EXPECT_EQ(waiting.let, -1) << "refused while its caller's answer moved";
    held.Made(kLarge / 2);
    ASSERT_TRUE(waiting.ended());
    EXPECT_EQ(waiting.let, 1);
  }

  AnswerBound::Share still(bound, "slow");
  ASSERT_TRUE(still.Admit(2 * kLarge));
  still.Count(2 * kLarge, 2 * kLarge);
  const int64_t movedBefore = bound.Of("slow").moved;
  WaitingRead refused(bound, "slow");
  ASSERT_TRUE(refused.ended());
  EXPECT_EQ(refused.let, 0);
  EXPECT_EQ(bound.Of("slow").moved, movedBefore) << "a refusal moved its caller's answers";
  EXPECT_EQ(bound.All().waiting, 0u);
}

// Bytes of a share that holds nothing (a refusal's, or an answer that
// turned out small once weighed) being written are no movement: a read
// waiting on its caller's answers that stand still is refused after the
// stall however often they go out.
TEST(AnswerBound, BytesOfAShareHoldingNothingAreNoMovement) {
  AnswerBound bound(limits(2 * kLarge, 300ms));
  AnswerBound::Share small(bound, "slow");
  ASSERT_TRUE(small.Admit(kLarge));
  small.Count(200, 200);
  AnswerBound::Share still(bound, "slow");
  ASSERT_TRUE(still.Admit(2 * kLarge));
  still.Count(2 * kLarge, 2 * kLarge);
  WaitingRead refusal(bound, "slow");
  ASSERT_TRUE(refusal.ended());
  ASSERT_EQ(refusal.let, 0);
  struct Case {
    const char* name;
    AnswerBound::Share& writing;
  } cases[] = {{"a refusal", refusal.share}, {"a small answer", small}};
  for (const auto& c : cases) {
    WaitingRead waiting(bound, "slow");
    // Its bytes go out until the read is refused, for 30 s at most.
    ASSERT_TRUE(Eventually([&] {
      c.writing.Moved();
      return waiting.let != -1;
    })) << c.name << ": the read was kept waiting";
    ASSERT_TRUE(waiting.ended());
    EXPECT_EQ(waiting.let, 0) << c.name;
  }
}

// A caller with room of its own facing a whole bound of other callers'
// answers waits while those move and is refused once they stand still.
TEST(AnswerBound, AWholeBoundOfOthersAnswersRefusesOnceTheyStandStill) {
  AnswerBound bound(limits(2 * kLarge, 300ms));
  AnswerBound::Share a(bound, "mallory0"), b(bound, "mallory1");
  ASSERT_TRUE(a.Admit(kLarge + 1));
  ASSERT_TRUE(b.Admit(kLarge + 1));
  a.Count(kLarge + 1, kLarge + 1);
  b.Count(kLarge + 1, kLarge + 1);
  {
    WaitingRead owner(bound, "owner");
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(50ms);
      b.Moved();
    }
    EXPECT_EQ(owner.let, -1) << "refused while others' answers moved";
    ASSERT_TRUE(owner.ended());
    EXPECT_EQ(owner.let, 0);
  }
  EXPECT_EQ(bound.Of("owner").held, 0u);
}

// A caller's part never holds another caller up; a change never waits: its
// answer is counted whatever its caller holds; a closed bound ends the
// waits, refused, and refuses every later one.
TEST(AnswerBound, ACallersPartNeverHoldsAnotherUp) {
  AnswerBound bound(limits(4 * kLarge, 60s));
  AnswerBound::Share greedy(bound, "mallory");
  ASSERT_TRUE(greedy.Admit(kLarge));
  greedy.Count(10 * kLarge, 10 * kLarge);  // past its part: it counts the part in all
  WaitingRead more(bound, "mallory");
  ASSERT_TRUE(Eventually([&] { return bound.All().waiting == 1; }));
  AnswerBound::Share owner(bound, "owner");
  EXPECT_TRUE(owner.Admit(kLarge));
  owner.Count(kLarge, kLarge);
  AnswerBound::Share change(bound, "mallory");
  change.Count(kLarge, 2 * kLarge);
  EXPECT_EQ(bound.Of("mallory").held, 12 * kLarge);
  bound.Close();
  ASSERT_TRUE(more.ended());
  EXPECT_EQ(more.let, 0);
  AnswerBound::Share late(bound, "owner");
  EXPECT_FALSE(late.Admit(kLarge));
  EXPECT_FALSE(late.Wait());
}

// What a share counted goes with it, whatever it reached: admitted and
// never weighed, let out of the line and never back, weighed and made.
TEST(AnswerBound, ASharePutsBackWhatItCounted) {
  AnswerBound bound(limits(4 * kLarge, 60s));
  std::optional<AnswerBound::Share> full(std::in_place, bound, "owner");
  ASSERT_TRUE(full->Admit(3 * kLarge));
  {
    AnswerBound::Share admitted(bound, "carol");
    ASSERT_TRUE(admitted.Admit(kLarge));
  }
  EXPECT_EQ(bound.Of("carol").held, 0u);
  {
    WaitingRead out(bound, "owner");
    ASSERT_TRUE(Eventually([&] { return bound.Of("owner").waiting == 1; }));
    full.reset();
    ASSERT_TRUE(out.ended());
    EXPECT_EQ(out.let, 1);
  }
  // The one let out ended without coming back: nothing of it is left ahead
  // of the next read.
  AnswerBound::Share next(bound, "owner");
  EXPECT_TRUE(next.Admit(kLarge));
  next.Count(2 * kLarge, 3 * kLarge);
  next.Made(2 * kLarge);
  EXPECT_EQ(bound.Of("owner").held, 2 * kLarge);
  EXPECT_EQ(bound.All().held, 2 * kLarge);
}

// Before a read is built, its caller's room is what Admit would take: none
// past its part, none while one of its answers is counted in part, none
// while reads of it wait; another caller's room is its own.
TEST(AnswerBound, AReadsRoomIsWhatAdmitWouldTake) {
  AnswerBound bound(limits(4 * kLarge, 60s));
  AnswerBound::Share first(bound, "owner");
  EXPECT_TRUE(first.LargeMayGo()) << "nothing under way";
  ASSERT_TRUE(first.Admit(2 * kLarge));
  AnswerBound::Share next(bound, "owner"), other(bound, "carol");
  EXPECT_FALSE(next.LargeMayGo()) << "a caller holding its part";
  EXPECT_FALSE(next.Admit(kLarge));
  EXPECT_TRUE(other.LargeMayGo());
  AnswerBound::Share partly(bound, "dave"), after(bound, "dave");
  ASSERT_TRUE(partly.Admit(kSmall + 1, false));
  EXPECT_FALSE(after.LargeMayGo()) << "an answer counted in part";
  partly.Count(kSmall + 1, kSmall + 1);
  EXPECT_TRUE(after.LargeMayGo()) << "weighed, it leaves room";
  WaitingRead waiting(bound, "owner");
  ASSERT_TRUE(Eventually([&] { return bound.Of("owner").waiting == 1; }));
  first.Made(0);
  first.Count(0, 0);
  AnswerBound::Share late(bound, "owner");
  EXPECT_FALSE(late.LargeMayGo()) << "a newcomer passed a read of its caller waiting, or let out, before it";
}

// The bodies one caller's waiting reads keep to run again are bounded: a
// read whose body would pass it is refused at once, however long the stall;
// a smaller one, and another caller's, still wait.
TEST(AnswerBound, ACallersWaitingBodiesAreBounded) {
  AnswerBound::Limits l = limits(2 * kLarge, 600s);
  l.waitingBodies = 100;
  AnswerBound bound(l);
  AnswerBound::Share owner(bound, "owner"), carol(bound, "carol");
  ASSERT_TRUE(owner.Admit(kLarge));
  ASSERT_TRUE(carol.Admit(kLarge));
  WaitingRead first(bound, "owner", 60);
  ASSERT_TRUE(Eventually([&] { return bound.Of("owner").waiting == 1; }));
  WaitingRead second(bound, "owner", 60);
  ASSERT_TRUE(second.ended()) << "a body past the caller's bound waited";
  EXPECT_EQ(second.let, 0);
  WaitingRead carols(bound, "carol", 60), third(bound, "owner", 40);
  EXPECT_TRUE(Eventually([&] { return bound.Of("carol").waiting == 1 && bound.Of("owner").waiting == 2; }));
  EXPECT_EQ(first.let, -1);
  EXPECT_EQ(third.let, -1);
}

// What a caller's waiting reads keep of their bodies goes back down as each
// wait ends, however it ends: let in, refused at the stall, or dropped for
// a client that left (which also ends its count among its caller's waiting
// requests).
TEST(AnswerBound, ACallersWaitingBodiesGoBackDownHoweverTheWaitEnds) {
  struct Probe final : runtime::ClientProbe {
    bool Gone() noexcept override { return gone.load(); }
    std::atomic<bool> gone{false};
  } probe;
  runtime::Callers callers(runtime::Callers::Limits{});
  const runtime::Callers::Ticket leaving = callers.Enter("owner", &probe);
  AnswerBound bound(limits(2 * kLarge, 60s));
  std::optional<AnswerBound::Share> owner(std::in_place, bound, "owner");
  ASSERT_TRUE(owner->Admit(kLarge));
  WaitingRead let(bound, "owner", 60);
  ASSERT_TRUE(Eventually([&] { return bound.Of("owner").bodies == 60; }));
  std::atomic<int> dropped{0};
  std::thread gone([&] {
    AnswerBound::Share share(bound, "owner");
    try {
      share.Wait(40, &leaving);
    } catch (const runtime::ClientGone&) {
      ++dropped;
    }
  });
  ASSERT_TRUE(Eventually([&] { return bound.Of("owner").bodies == 100 && callers.Of("owner").waiting == 1; }))
      << bound.Of("owner").bodies << " " << callers.Of("owner").waiting << " " << dropped;
  probe.gone = true;
  gone.join();
  EXPECT_EQ(dropped, 1);
  EXPECT_EQ(bound.Of("owner").bodies, 60u);
  EXPECT_EQ(callers.Of("owner").waiting, 0u);
  owner.reset();
  ASSERT_TRUE(let.ended());
  EXPECT_EQ(let.let, 1);
  EXPECT_EQ(bound.Of("owner").bodies, 0u) << "a wait let in kept its body counted";

  AnswerBound stalled(limits(2 * kLarge, 100ms));
  AnswerBound::Share holds(stalled, "owner");
  ASSERT_TRUE(holds.Admit(kLarge));
  holds.Count(kLarge, kLarge);
  WaitingRead refused(stalled, "owner", 70);
  ASSERT_TRUE(refused.ended());
  EXPECT_EQ(refused.let, 0);
  EXPECT_EQ(stalled.Of("owner").bodies, 0u) << "a wait refused kept its body counted";
}
