// What one caller holds of what requests share, and how a request waits as
// its caller's: its requests under way are bounded, and so are those
// waiting in its lines (past the bound only its own next is refused); a
// request whose client goes while it waits is dropped, looked at once more
// as its wait ends, and the line passes on; one that goes straight through
// is never looked at; a body share its caller held is given back when the
// bound of all bodies refuses.
#include "runtime/answer_bound.hpp"
#include "runtime/callers.hpp"
#include "runtime/body_hold.hpp"
#include "runtime/http_server.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

using runtime::AnswerBound;
using runtime::Callers;
using testwait::Eventually;
using namespace std::chrono_literals;

namespace {

struct Probe final : runtime::ClientProbe {
  bool Gone() noexcept override {
    ++looks;
    return gone.load();
  }
  std::atomic<bool> gone{false};
  std::atomic<int> looks{0};
};

// How a wait on a thread of its own ended.
enum class End { Waiting, Done, Gone, Busy };

// Runs `wait` on a thread of its own and tells how it ended.
class Waiter {
 public:
  explicit Waiter(std::function<void()> wait) {
    thread_ = std::thread([this, wait = std::move(wait)] {
      try {
        wait();
        end = End::Done;
      } catch (const runtime::ClientGone&) {
        end = End::Gone;
      } catch (const runtime::CallerBusy&) {
        end = End::Busy;
      }
    });
  }
  ~Waiter() { thread_.join(); }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  // The end, once there is one (30 s at most).
  End ended() {
    Eventually([&] { return end.load() != End::Waiting; });
    return end.load();
  }
  std::atomic<End> end{End::Waiting};

 private:
  std::thread thread_;
};

}  // namespace

// One caller's requests under way are bounded: its next past the bound gets
// no ticket (its request is answered 503), another caller's does, and one
// that ends makes room again.
TEST(Callers, ACallersRequestsUnderWayAreBounded) {
  Callers::Limits limits;
  limits.requests = 2;
  Callers callers(limits);
  std::optional<Callers::Ticket> first(callers.Enter("peer\nowner", nullptr));
  const Callers::Ticket second = callers.Enter("peer\nowner", nullptr);
  ASSERT_TRUE(*first);
  ASSERT_TRUE(second) << "the bound itself is not reached at its last request";
  EXPECT_FALSE(callers.Enter("peer\nowner", nullptr)) << "one past the bound";
  EXPECT_TRUE(callers.Enter("peer\ncarol", nullptr)) << "another caller paid";
  EXPECT_EQ(callers.Of("peer\nowner").requests, 2u);
  first.reset();
  EXPECT_TRUE(callers.Enter("peer\nowner", nullptr));
}

// A request whose answer is out stops counting as under way while its
// ticket lives on (its connection still finishing with it): its caller's
// next request gets in; said twice, or moved after, it counts once; and the
// caller is gone once its last ticket goes.
TEST(Callers, ARequestAnsweredNoLongerCountsAsUnderWay) {
  Callers::Limits limits;
  limits.requests = 1;
  Callers callers(limits);
  std::optional<Callers::Ticket> first(callers.Enter("peer\nowner", nullptr));
  ASSERT_TRUE(*first);
  EXPECT_FALSE(callers.Enter("peer\nowner", nullptr)) << "its share is one request";
  first->Answered();
  first->Answered();
  EXPECT_EQ(callers.Of("peer\nowner").requests, 0u);
  std::optional<Callers::Ticket> next(callers.Enter("peer\nowner", nullptr));
  ASSERT_TRUE(*next) << "refused while the answered one's ticket lived";
  EXPECT_FALSE(callers.Enter("peer\nowner", nullptr));
  Callers::Ticket moved = std::move(*first);
  first.reset();
  EXPECT_EQ(callers.Of("peer\nowner").requests, 1u);
  next.reset();
  EXPECT_EQ(callers.Of("peer\nowner").requests, 0u);
  EXPECT_EQ(callers.Live(), 1u) << "the answered ticket's caller went while it lived";
  moved = Callers::Ticket();
  EXPECT_EQ(callers.Live(), 0u);
}

// An answer said out too soon (its socket could not take it at once) counts
// its request again, past its caller's share if another came meanwhile, and
// once only however often it is said.
TEST(Callers, ARequestAnsweredTooSoonCountsAgain) {
  Callers::Limits limits;
  limits.requests = 1;
  Callers callers(limits);
  Callers::Ticket first = callers.Enter("peer\nowner", nullptr);
  first.Answered();
  const Callers::Ticket next = callers.Enter("peer\nowner", nullptr);
  ASSERT_TRUE(next);
  first.UnderWayAgain();
  first.UnderWayAgain();
  EXPECT_EQ(callers.Of("peer\nowner").requests, 2u);
  EXPECT_FALSE(callers.Enter("peer\nowner", nullptr));
  first.Answered();
  EXPECT_EQ(callers.Of("peer\nowner").requests, 1u);
}

// A caller's line: those that wait are counted, and past the bound its own
// next is refused at once while another caller's line is its own. A
// request whose client goes while it waits is dropped (looked at after a
// wait of its own), one whose client goes just as the line comes to it is
// dropped too (looked at once more at the front), and the line passes on
// to the next.
TEST(Callers, ALinedRequestWhoseClientGoesIsDroppedAndTheLinePassesOn) {
  Callers::Limits limits;
  limits.waiting = 3;
  Callers callers(limits);
  const std::string key = "peer\nowner";
  const Callers::Ticket holder = callers.Enter(key, nullptr);
  Probe pb, pc, pd;
  const Callers::Ticket b = callers.Enter(key, &pb), c = callers.Enter(key, &pc), d = callers.Enter(key, &pd);
  Callers::Ticket::Line held = holder.Take(1);

  // Each lets the line go as soon as it has it.
  Waiter wb([&] { b.Take(1); });
  ASSERT_TRUE(Eventually([&] { return callers.Of(key).waiting == 1; }));
  Waiter wc([&] { c.Take(1); });
  ASSERT_TRUE(Eventually([&] { return callers.Of(key).waiting == 2; }));
  Waiter wd([&] { d.Take(1); });
  ASSERT_TRUE(Eventually([&] { return callers.Of(key).waiting == 3; }));

  Probe pe;
  const Callers::Ticket e = callers.Enter(key, &pe);
  {
    Waiter we([&] { e.Take(1); });
    EXPECT_EQ(we.ended(), End::Busy) << "past the caller's waiting bound";
    pe.gone = true;  // ends it, had it waited
  }
  EXPECT_NO_THROW(e.Take(2)) << "a free line is no wait";
  const Callers::Ticket carol = callers.Enter("peer\ncarol", nullptr);
  EXPECT_NO_THROW(carol.Take(1)) << "another caller's line waited on the owner's";

  pb.gone = true;
  EXPECT_EQ(wb.ended(), End::Gone);
  EXPECT_EQ(callers.Of(key).waiting, 2u);

  // Gone just before the line comes to it: its wake, not a later look,
  // must see it (it has just looked, and waits again).
  const int looked = pc.looks;
  ASSERT_TRUE(Eventually([&] { return pc.looks > looked; }));
  pc.gone = true;
  held.Leave();
  EXPECT_EQ(wc.ended(), End::Gone) << "built for a client that left as it came to the front";
  EXPECT_EQ(wd.ended(), End::Done) << "the line did not pass on";
  EXPECT_EQ(callers.Of(key).waiting, 0u);
}

// A request that never waits is never looked at: a client that has
// half-closed its connection after sending still gets its answer.
TEST(Callers, ARequestThatGoesStraightThroughIsNeverLookedAt) {
  Callers callers(Callers::Limits{});
  Probe probe;
  probe.gone = true;
  const Callers::Ticket t = callers.Enter("peer\nowner", &probe);
  EXPECT_NO_THROW(t.Take(Callers::kAnswerLine));
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lk(mu);
  EXPECT_NO_THROW(Callers::Ticket::WaitFor(&t, lk, cv, [] { return true; }));
  lk.unlock();

  AnswerBound bound(AnswerBound::Limits{});
  AnswerBound::Share share(bound, t.Key());
  EXPECT_TRUE(share.Wait(0, &t)) << "let in at once";
  EXPECT_EQ(probe.looks, 0);
}

// A read waiting for answer room whose client goes just as room frees is
// dropped, not built: it is looked at once more as it is let in.
TEST(Callers, AReadLetInAgainIsLookedAtOnceMore) {
  Callers callers(Callers::Limits{});
  Probe probe;
  const Callers::Ticket t = callers.Enter("peer\nowner", &probe);
  AnswerBound::Limits limits;
  limits.memory = 2 << 20;
  limits.stall = 60s;
  AnswerBound bound(limits);
  std::optional<AnswerBound::Share> holds(std::in_place, bound, t.Key());
  ASSERT_TRUE(holds->Admit(1 << 20));
  AnswerBound::Share waits(bound, t.Key());
  Waiter w([&] { waits.Wait(0, &t); });
  ASSERT_TRUE(Eventually([&] { return bound.Of(t.Key()).waiting == 1 && probe.looks > 0; }));
  probe.gone = true;
  holds.reset();
  EXPECT_EQ(w.ended(), End::Gone);
  EXPECT_EQ(callers.Of(t.Key()).waiting, 0u);
}

// The caller's part of the bodies' bytes is taken first; when the bound of
// all bodies then refuses, it is given back whole.
TEST(Callers, ABodyShareIsGivenBackWhenTheBoundOfAllRefuses) {
  runtime::HttpLimits limits;
  limits.maxBodyMemory = 1000;
  runtime::front::BodyBound bodies(limits);
  Callers::Limits cl;
  cl.bodyBytes = Callers::ShareOf(limits.maxBodyMemory);
  Callers callers(cl);
  const Callers::Ticket owner = callers.Enter("peer\nowner", nullptr);
  const Callers::Ticket carol = callers.Enter("peer\ncarol", nullptr);
  const Callers::Ticket dave = callers.Enter("peer\ndave", nullptr);
  runtime::front::BodyHold carols(bodies), daves(bodies), mine(bodies);
  carols.holdFor(&carol);
  daves.holdFor(&dave);
  mine.holdFor(&owner);
  ASSERT_TRUE(carols.growTo(500));
  ASSERT_TRUE(daves.growTo(300));
  ASSERT_TRUE(mine.growTo(100));
  EXPECT_FALSE(mine.growTo(201)) << "past the bound of all, within the caller's part";
  EXPECT_EQ(callers.Of("peer\nowner").bodyBytes, 100u) << "the caller's part kept what the bound refused";
  EXPECT_EQ(mine.bytes(), 100u);
  EXPECT_TRUE(mine.growTo(200));
}
