#include "runtime/answer_bound.hpp"

#include <algorithm>

namespace runtime {

namespace {

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// A read waiting for its turn, woken by what may let it in.
struct AnswerBound::Waiter {
  std::condition_variable cv;
  int64_t since = 0;
  bool needsSlot = false;  // it would take one of its caller's preparedReads
};

AnswerBound::AnswerBound(const Limits& limits) : limits_(limits) {}

uint64_t AnswerBound::part() const { return std::max<uint64_t>(limits_.memory / 2, 1); }

bool AnswerBound::room(const Caller& c) const {
  return open_ && c.held < part() && all_ < limits_.memory && c.building == 0;
}

bool AnswerBound::slotFree(const Caller& c) const { return c.preparing < limits_.preparedReads; }

bool AnswerBound::mayGo(const Caller& c, const Waiter* w, bool needsSlot) const {
  if (!room(c) || (needsSlot && !slotFree(c))) return false;
  // The reads before it in line go first, but for those that wait only
  // for a slot to prepare in: a plain read passes them.
  for (const Waiter* ahead : c.line) {
    if (ahead == w) break;
    if (!ahead->needsSlot || slotFree(c)) return false;
  }
  return true;
}

void AnswerBound::add(Caller& c, int64_t n) {
  const uint64_t p = part();
  const uint64_t had = c.held.load(), has = had + static_cast<uint64_t>(n);
  c.held.store(has);
  all_.store(all_.load() - std::min(had, p) + std::min(has, p));
}

void AnswerBound::settle(Share& s, Caller& c, bool keepSlot) {
  if (s.pending_) {
    s.pending_ = false;
    --c.pending;
    --pending_;
  }
  if (s.moving_) {
    s.moving_ = false;
    --c.moving;
    // It was under way until now.
    c.moved.store(steadyNs(), std::memory_order_relaxed);
  }
  if (s.preparing_ && !keepSlot) {
    s.preparing_ = false;
    --c.preparing;
  }
  if (s.building_) {
    s.building_ = false;
    --c.building;
  }
}

void AnswerBound::wakeLine(const Caller& c) {
  for (Waiter* w : c.line) w->cv.notify_one();
}

void AnswerBound::wakeAll() {
  if (waiting_ == 0) return;
  for (const auto& [key, c] : callers_) wakeLine(c);
}

bool AnswerBound::Share::Enter(bool prepares) {
  std::unique_lock<std::mutex> lk(b_.mu_);
  if (!mine_) {
    mine_ = &b_.callers_.try_emplace(caller_).first->second;
    ++mine_->shares;
  }
  Caller& c = *mine_;
  if (!b_.open_) return false;
  const bool needsSlot = prepares && !preparing_;
  // One that gave its turn back comes before the reads that came after it.
  bool letIn = first_ ? b_.room(c) : b_.mayGo(c, nullptr, needsSlot);
  if (!letIn) {
    Waiter w;
    w.since = steadyNs();
    w.needsSlot = needsSlot;
    if (first_) {
      c.line.push_front(&w);
    } else {
      c.line.push_back(&w);
    }
    ++b_.waiting_;
    const int64_t stall = std::chrono::duration_cast<std::chrono::nanoseconds>(b_.limits_.stall).count();
    for (;;) {
      if (!b_.open_) break;
      if (b_.mayGo(c, &w, needsSlot)) {
        letIn = true;
        break;
      }
      // A read of the caller let in and past its preparation (waiting for
      // the server lock, or being built) is its answers moving.
      const int64_t now = steadyNs();
      const int64_t last = c.moving > 0 ? now : std::max(w.since, c.moved.load(std::memory_order_relaxed));
      if (now - last >= stall) break;
      w.cv.wait_for(lk, std::chrono::nanoseconds(last + stall - now));
    }
    c.line.erase(std::find(c.line.begin(), c.line.end(), &w));
    --b_.waiting_;
    // Those behind it may go now, or must see the stall themselves.
    b_.wakeLine(c);
  }
  first_ = false;
  if (!letIn) return false;
  pending_ = true;
  ++c.pending;
  ++b_.pending_;
  if (needsSlot) {
    preparing_ = true;
    ++c.preparing;
  }
  if (!prepares) {
    moving_ = true;
    ++c.moving;
  }
  return true;
}

bool AnswerBound::Share::Keep() {
  // Under the server lock: a look without the bound's lock first, as most
  // reads find room.
  if (!pending_ || b_.room(*mine_)) return true;
  std::lock_guard<std::mutex> lk(b_.mu_);
  if (b_.room(*mine_)) return true;
  // What it prepared it holds while it waits again: it keeps its slot.
  b_.settle(*this, *mine_, true);
  first_ = true;
  return false;
}

void AnswerBound::Share::Prepared(uint64_t bytes) {
  if (!pending_) return;
  std::lock_guard<std::mutex> lk(b_.mu_);
  if (!moving_) {
    moving_ = true;
    ++mine_->moving;
  }
  if (preparing_ && bytes <= kLightPreparation) {
    preparing_ = false;
    --mine_->preparing;
    b_.wakeLine(*mine_);
  }
}

void AnswerBound::Share::Built(bool large) {
  if (!large || !pending_ || building_) return;
  std::lock_guard<std::mutex> lk(b_.mu_);
  building_ = true;
  ++mine_->building;
}

void AnswerBound::Share::Count(uint64_t bytes, uint64_t making) {
  const bool counted = bytes > kFreeBytes;
  // A small answer's read is settled when its share ends (it goes at once):
  // most answers take the bound's lock only to come in and to go.
  if (!counted && !building_) return;
  std::lock_guard<std::mutex> lk(b_.mu_);
  if (!mine_) {
    mine_ = &b_.callers_.try_emplace(caller_).first->second;
    ++mine_->shares;
  }
  b_.settle(*this, *mine_);
  if (counted) {
    b_.add(*mine_, static_cast<int64_t>(making));
    held_ += making;
    mine_->moved.store(steadyNs(), std::memory_order_relaxed);
  }
  b_.wakeLine(*mine_);
}

void AnswerBound::Share::Made(uint64_t bytes) {
  // A read never counted (a small answer, or one whose value could not be
  // built) is settled when its share ends.
  if (bytes >= held_) return;
  std::lock_guard<std::mutex> lk(b_.mu_);
  b_.add(*mine_, -static_cast<int64_t>(held_ - bytes));
  held_ = bytes;
  mine_->moved.store(steadyNs(), std::memory_order_relaxed);
  b_.wakeAll();
}

// Only what counts moves: a small answer, or a refusal, is nothing its
// caller's waiting reads wait for.
void AnswerBound::Share::Moved() noexcept {
  if (mine_ && held_ > 0) mine_->moved.store(steadyNs(), std::memory_order_relaxed);
}

AnswerBound::Share::~Share() { end(); }

void AnswerBound::Share::end() noexcept {
  if (!mine_) return;
  std::lock_guard<std::mutex> lk(b_.mu_);
  Caller& c = *mine_;
  b_.settle(*this, c);
  if (held_ > 0) {
    b_.add(c, -static_cast<int64_t>(held_));
    c.moved.store(steadyNs(), std::memory_order_relaxed);
  }
  if (--c.shares == 0) b_.callers_.erase(caller_);
  mine_ = nullptr;
  b_.wakeAll();
}

void AnswerBound::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  open_ = false;
  wakeAll();
}

AnswerBound::Counts AnswerBound::Of(const std::string& caller) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = callers_.find(caller);
  if (it == callers_.end()) return {};
  return {it->second.held.load(), it->second.pending, it->second.line.size()};
}

AnswerBound::Counts AnswerBound::All() const {
  std::lock_guard<std::mutex> lk(mu_);
  return {all_.load(), pending_, waiting_};
}

}  // namespace runtime
