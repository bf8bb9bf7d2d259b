#include "runtime/answer_bound.hpp"

#include <algorithm>
#include <optional>

namespace runtime {

namespace {

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// A read waiting for room, woken by what may let it in.
struct AnswerBound::Waiter {
  std::condition_variable cv;
  int64_t since = 0;
};

AnswerBound::AnswerBound(const Limits& limits) : limits_(limits) {}

uint64_t AnswerBound::part() const { return Callers::ShareOf(limits_.memory); }

bool AnswerBound::room(const Caller& c) const {
  return open_ && c.held < part() && all_ < limits_.memory && c.partly == 0;
}

int64_t AnswerBound::lastMoved(const Caller& c, int64_t since, int64_t now) const {
  // An answer of its caller being made, or a read of its caller let out of
  // the line and on its way back, is its caller's answers moving.
  if (c.admitted > 0 || c.released > 0) return now;
  // A caller that holds its part waits on its own answers; one that does
  // not waits on the whole, which others' answers fill.
  const int64_t last = c.held >= part() ? c.moved.load(std::memory_order_relaxed) : moved_.load(std::memory_order_relaxed);
  return std::max(since, last);
}

void AnswerBound::add(Caller& c, int64_t n) {
  const uint64_t p = part();
  const uint64_t had = c.held, has = had + static_cast<uint64_t>(n);
  c.held = has;
  all_ = all_ - std::min(had, p) + std::min(has, p);
}

void AnswerBound::stamp(Caller& c) {
  const int64_t now = steadyNs();
  c.moved.store(now, std::memory_order_relaxed);
  moved_.store(now, std::memory_order_relaxed);
}

void AnswerBound::settle(Share& s, Caller& c) {
  if (!s.admitted_) return;
  s.admitted_ = false;
  --c.admitted;
  --admitted_;
  if (s.partly_) {
    s.partly_ = false;
    --c.partly;
    // The reads waiting behind it may find room now.
    wakeLine(c);
  }
  stamp(c);
}

void AnswerBound::release(Share& s, Caller& c) {
  if (!s.first_) return;
  s.first_ = false;
  --c.released;
  wakeLine(c);
}

void AnswerBound::wakeLine(const Caller& c) {
  for (Waiter* w : c.line) w->cv.notify_one();
}

void AnswerBound::wakeAll() {
  if (waiting_ == 0) return;
  for (const auto& [key, c] : callers_) wakeLine(c);
}

AnswerBound::Caller& AnswerBound::Share::caller() {
  if (!mine_) {
    mine_ = &b_.callers_.try_emplace(caller_).first->second;
    ++mine_->shares;
    b_.live_.store(b_.callers_.size(), std::memory_order_relaxed);
  }
  return *mine_;
}

bool AnswerBound::Share::LargeMayGo() {
  // Most reads find nothing under way and never take the bound's lock; one
  // that misses a caller being counted at this moment is built whole, and
  // Admit still decides.
  if (!mine_ && b_.live_.load(std::memory_order_relaxed) == 0) return true;
  std::lock_guard<std::mutex> lk(b_.mu_);
  // No share of the caller under way: nothing of it is counted or waits.
  auto it = b_.callers_.find(caller_);
  if (it == b_.callers_.end()) return b_.open_ && b_.all_ < b_.limits_.memory;
  const Caller& c = it->second;
  return (first_ || (c.line.empty() && c.released == 0)) && b_.room(c);
}

bool AnswerBound::Share::Admit(uint64_t bytes, bool whole) {
  const bool large = Large(bytes);
  // Most answers are small and never take the bound's lock.
  if (!large && !first_) return true;
  std::lock_guard<std::mutex> lk(b_.mu_);
  Caller& c = caller();
  if (!large) {
    b_.release(*this, c);
    return true;
  }
  // One let out of the line comes before the reads that came after it.
  const bool ahead = !first_ && (!c.line.empty() || c.released > 0);
  if (ahead || !b_.room(c)) return false;
  // The next of its caller's line may go, should room be left.
  b_.release(*this, c);
  admitted_ = true;
  ++c.admitted;
  ++b_.admitted_;
  if (!whole) {
    // Until it is weighed, the caller's next large answers wait: it may be
    // far larger than what is known of it.
    partly_ = true;
    ++c.partly;
  }
  // What is known of it counts now, so that the reads built after it, before
  // it is weighed, find its room taken.
  b_.add(c, static_cast<int64_t>(bytes));
  held_ = bytes;
  b_.stamp(c);
  return true;
}

bool AnswerBound::Share::Wait(uint64_t body, const Callers::Ticket* who) {
  // Counted among its caller's waiting requests for as long as it waits.
  std::optional<Callers::Ticket::Waiting> counted;
  try {
    counted.emplace(who);
  } catch (const CallerBusy&) {
    std::lock_guard<std::mutex> lk(b_.mu_);
    b_.release(*this, caller());
    throw;
  }
  std::unique_lock<std::mutex> lk(b_.mu_);
  Caller& c = caller();
  const uint64_t bodies = b_.limits_.waitingBodies;
  if (!b_.open_ || body > bodies || c.bodies > bodies - body) {
    // Refused unrun, it gives its place up as one let out of the line would.
    b_.release(*this, c);
    return false;
  }
  c.bodies += body;
  Waiter w;
  w.since = steadyNs();
  if (first_) {
    first_ = false;
    --c.released;
    c.line.push_front(&w);
  } else {
    c.line.push_back(&w);
  }
  ++b_.waiting_;
  const int64_t stall = std::chrono::duration_cast<std::chrono::nanoseconds>(b_.limits_.stall).count();
  bool go = false;
  const bool here = Callers::Ticket::Await(who && *who ? who : nullptr, lk, w.cv, [&] {
    if (!b_.open_) return true;
    // One read of a caller is let out at a time: it runs again and counts
    // what it holds before the next may.
    if (c.line.front() == &w && c.released == 0 && b_.room(c)) return go = true;
    const int64_t now = steadyNs();
    return now - b_.lastMoved(c, w.since, now) >= stall;
  });
  const bool gone = !here;
  c.line.erase(std::find(c.line.begin(), c.line.end(), &w));
  c.bodies -= body;
  --b_.waiting_;
  if (go) {
    first_ = true;
    ++c.released;
  }
  // Those behind it may go too, or must see the stall themselves.
  b_.wakeLine(c);
  if (gone) throw ClientGone{};
  return go;
}

void AnswerBound::Share::Count(uint64_t bytes, uint64_t making) {
  const bool counted = Large(bytes);
  if (!counted && !admitted_ && !first_) return;
  std::lock_guard<std::mutex> lk(b_.mu_);
  Caller& c = caller();
  b_.settle(*this, c);
  // Let out of the line, it never came back to be admitted (it failed, or
  // ended otherwise).
  b_.release(*this, c);
  // What its admission counted gives way to what it holds.
  const uint64_t holds = counted ? making : 0;
  if (holds != held_) {
    const bool less = holds < held_;
    b_.add(c, static_cast<int64_t>(holds) - static_cast<int64_t>(held_));
    held_ = holds;
    if (less) b_.wakeAll();
  }
  if (counted) b_.stamp(c);
}

void AnswerBound::Share::Made(uint64_t bytes) {
  // A share never counted (a small answer, or one whose value could not be
  // weighed) holds nothing.
  if (bytes >= held_) return;
  std::lock_guard<std::mutex> lk(b_.mu_);
  b_.add(*mine_, -static_cast<int64_t>(held_ - bytes));
  held_ = bytes;
  b_.stamp(*mine_);
  b_.wakeAll();
}

// Only what counts moves: a small answer, or a refusal, is nothing a
// waiting read waits on.
void AnswerBound::Share::Moved() noexcept {
  if (!mine_ || held_ == 0) return;
  const int64_t now = steadyNs();
  mine_->moved.store(now, std::memory_order_relaxed);
  b_.moved_.store(now, std::memory_order_relaxed);
}

AnswerBound::Share::~Share() { end(); }

void AnswerBound::Share::end() noexcept {
  if (!mine_) return;
  {
    std::lock_guard<std::mutex> lk(b_.mu_);
    Caller& c = *mine_;
    b_.settle(*this, c);
    b_.release(*this, c);
    if (held_ > 0) {
      b_.add(c, -static_cast<int64_t>(held_));
      held_ = 0;
      b_.stamp(c);
    }
    if (--c.shares == 0) {
      b_.callers_.erase(caller_);
      b_.live_.store(b_.callers_.size(), std::memory_order_relaxed);
    }
    mine_ = nullptr;
    b_.wakeAll();
  }
}

void AnswerBound::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  open_ = false;
  for (const auto& [key, c] : callers_) wakeLine(c);
}

AnswerBound::Counts AnswerBound::Of(const std::string& caller) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = callers_.find(caller);
  if (it == callers_.end()) return {};
  const Caller& c = it->second;
  return {c.held, c.admitted, c.line.size(), c.moved.load(std::memory_order_relaxed), c.bodies};
}

AnswerBound::Counts AnswerBound::All() const {
  std::lock_guard<std::mutex> lk(mu_);
  return {all_, admitted_, waiting_, moved_.load(std::memory_order_relaxed)};
}

}  // namespace runtime
