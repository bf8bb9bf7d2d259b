#include "runtime/answer_bound.hpp"

#include <algorithm>

namespace runtime {

namespace {

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// A read waiting for its turn: woken alone, so that a long line costs one
// wake-up for each turn that frees, not one for each of its reads.
struct AnswerBound::Waiter {
  std::condition_variable cv;
  int64_t since = 0;
};

AnswerBound::AnswerBound(const Limits& limits) : limits_(limits) {}

uint64_t AnswerBound::part() const { return std::max<uint64_t>(limits_.memory / 2, 1); }

bool AnswerBound::room(const Caller& c) const { return open_ && c.held < part() && all_ < limits_.memory; }

void AnswerBound::add(Caller& c, int64_t n) {
  const uint64_t p = part();
  all_ -= std::min(c.held, p);
  c.held += static_cast<uint64_t>(n);
  all_ += std::min(c.held, p);
}

void AnswerBound::settle(Share& s, Caller& c, bool stillPreparing) {
  if (s.pending_) {
    s.pending_ = false;
    --c.pending;
    --pending_;
    // It was under way until now.
    c.moved.store(steadyNs(), std::memory_order_relaxed);
  }
  if (s.preparing_ && !stillPreparing) {
    s.preparing_ = false;
    --c.preparing;
  }
  if (s.building_) {
    s.building_ = false;
    --c.building;
  }
}

void AnswerBound::wakeAll() {
  if (waiting_ == 0) return;
  for (auto& [key, c] : callers_)
    if (!c.line.empty()) c.line.front()->cv.notify_one();
}

bool AnswerBound::Share::Enter(bool prepares) {
  std::unique_lock<std::mutex> lk(b_.mu_);
  if (!mine_) {
    mine_ = &b_.callers_.try_emplace(caller_).first->second;
    ++mine_->shares;
  }
  Caller& c = *mine_;
  if (!b_.open_) return false;
  auto room = [&] { return b_.room(c) && (!prepares || preparing_ || c.preparing < b_.limits_.preparedReads); };
  // One that gave its turn back comes before the reads that came after it.
  bool letIn = (first_ || c.line.empty()) && room();
  if (!letIn) {
    Waiter w;
    w.since = steadyNs();
    if (first_) {
      c.line.push_front(&w);
    } else {
      c.line.push_back(&w);
    }
    ++b_.waiting_;
    const int64_t stall = std::chrono::duration_cast<std::chrono::nanoseconds>(b_.limits_.stall).count();
    for (;;) {
      if (!b_.open_) break;
      if (c.line.front() == &w && room()) {
        letIn = true;
        break;
      }
      // A read of the caller let in and not yet counted is under way (it
      // waits for the server lock or is being built): the caller's answers
      // are moving.
      const int64_t now = steadyNs();
      const int64_t last = c.pending > 0 ? now : std::max(w.since, c.moved.load(std::memory_order_relaxed));
      if (now - last >= stall) break;
      w.cv.wait_for(lk, std::chrono::nanoseconds(last + stall - now));
    }
    c.line.erase(std::find(c.line.begin(), c.line.end(), &w));
    --b_.waiting_;
    // The next in line may be let in too, or must see the stall itself.
    if (!c.line.empty()) c.line.front()->cv.notify_one();
  }
  first_ = false;
  if (!letIn) return false;
  pending_ = true;
  ++c.pending;
  ++b_.pending_;
  if (prepares && !preparing_) {
    preparing_ = true;
    ++c.preparing;
  }
  return true;
}

bool AnswerBound::Share::Keep() {
  std::lock_guard<std::mutex> lk(b_.mu_);
  if (!pending_) return true;
  if (b_.room(*mine_) && mine_->building == 0) return true;
  // What it prepared it holds while it waits again: it stays counted so.
  b_.settle(*this, *mine_, true);
  first_ = true;
  return false;
}

void AnswerBound::Share::Prepared(uint64_t bytes) {
  if (!preparing_ || bytes > kLightPreparation) return;
  std::lock_guard<std::mutex> lk(b_.mu_);
  preparing_ = false;
  --mine_->preparing;
  if (!mine_->line.empty()) mine_->line.front()->cv.notify_one();
}

void AnswerBound::Share::Built(bool large) {
  if (!large || !pending_ || building_) return;
  std::lock_guard<std::mutex> lk(b_.mu_);
  building_ = true;
  ++mine_->building;
}

void AnswerBound::Share::Count(uint64_t bytes, uint64_t making) {
  const bool counted = bytes > kFreeBytes;
  if (!counted && !pending_ && !preparing_ && !building_) return;
  std::lock_guard<std::mutex> lk(b_.mu_);
  if (!mine_) {
    mine_ = &b_.callers_.try_emplace(caller_).first->second;
    ++mine_->shares;
  }
  b_.settle(*this, *mine_);
  if (counted) {
    b_.add(*mine_, static_cast<int64_t>(making));
    held_ += making;
  }
  mine_->moved.store(steadyNs(), std::memory_order_relaxed);
  if (!mine_->line.empty()) mine_->line.front()->cv.notify_one();
}

void AnswerBound::Share::Made(uint64_t bytes) {
  if (!pending_ && !preparing_ && !building_ && bytes >= held_) return;
  std::lock_guard<std::mutex> lk(b_.mu_);
  // One never counted (its value could not be built) answers no more than
  // a small answer holds.
  b_.settle(*this, *mine_);
  if (bytes < held_) {
    b_.add(*mine_, -static_cast<int64_t>(held_ - bytes));
    held_ = bytes;
  }
  mine_->moved.store(steadyNs(), std::memory_order_relaxed);
  b_.wakeAll();
}

void AnswerBound::Share::Moved() noexcept {
  if (mine_) mine_->moved.store(steadyNs(), std::memory_order_relaxed);
}

AnswerBound::Share::~Share() { end(); }

void AnswerBound::Share::end() noexcept {
  if (!mine_) return;
  std::lock_guard<std::mutex> lk(b_.mu_);
  Caller& c = *mine_;
  b_.settle(*this, c);
  if (held_ > 0) b_.add(c, -static_cast<int64_t>(held_));
  c.moved.store(steadyNs(), std::memory_order_relaxed);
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
  return {it->second.held, it->second.pending, it->second.line.size()};
}

AnswerBound::Counts AnswerBound::All() const {
  std::lock_guard<std::mutex> lk(mu_);
  return {all_, pending_, waiting_};
}

}  // namespace runtime
