/*
 * Counts, for each caller key, the requests under way, the waits and the body bytes, and turns
 * away what would pass a limit. Enter gives a Ticket pointing at its caller's Record, and the last
 * ticket to leave erases that record. One mutex guards the map, the counts and the lines; body
 * bytes are an atomic changed without it.
 */
#include "runtime/callers.hpp"

#include <algorithm>
#include <optional>

namespace runtime {

Callers::Callers(const Limits& limits) : limits_(limits) {}

std::string Callers::Key(std::string_view peer, std::string_view login) {
  // Two users whose logins share this much count as one.
  constexpr size_t kShownLogin = 256;
  std::string key(peer);
  key += '\n';
  key += login.substr(0, kShownLogin);
  return key;
}

Callers::Ticket Callers::Enter(std::string key, ClientProbe* probe) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = callers_.find(key);
  if (it == callers_.end()) {
    auto rec = std::make_unique<Record>();
    rec->key = key;
    it = callers_.emplace(std::move(key), std::move(rec)).first;
  }
  Record* r = it->second.get();
  Ticket t;
  if (r->requests >= limits_.requests) {
    // With a request limit of zero the record may have been made just above, and no ticket would
    // ever erase it.
    if (r->tickets == 0) callers_.erase(it);
    return t;
  }
  ++r->requests;
  ++r->tickets;
  t.c_ = this;
  t.rec_ = r;
  t.probe_ = probe;
  t.underWay_ = true;
  return t;
}

void Callers::leave(Record* r, bool underWay) noexcept {
  std::lock_guard<std::mutex> lk(mu_);
  if (underWay) --r->requests;
  // Tickets decide how long the record lives, not requests: after Answered a ticket still points
  // at it.
  if (--r->tickets == 0) callers_.erase(r->key);
}

Callers::Ticket::~Ticket() {
  if (rec_) c_->leave(rec_, underWay_);
}

Callers::Ticket::Ticket(Ticket&& o) noexcept
    : c_(o.c_), rec_(o.rec_), probe_(o.probe_), underWay_(o.underWay_) {
  // Without this the moved-from ticket's destructor would leave a second time.
  o.rec_ = nullptr;
}

Callers::Ticket& Callers::Ticket::operator=(Ticket&& o) noexcept {
  if (this != &o) {
    if (rec_) c_->leave(rec_, underWay_);
    c_ = o.c_;
    rec_ = o.rec_;
    probe_ = o.probe_;
    underWay_ = o.underWay_;
    o.rec_ = nullptr;
  }
  return *this;
}

void Callers::Ticket::Answered() noexcept {
  if (!rec_ || !underWay_) return;
  std::lock_guard<std::mutex> lk(c_->mu_);
  --rec_->requests;
  underWay_ = false;
}

void Callers::Ticket::UnderWayAgain() noexcept {
  if (!rec_ || underWay_) return;
  std::lock_guard<std::mutex> lk(c_->mu_);
  // The limit is not checked again: with a limit of 4, if one request is answered and another
  // enters, this brings the count to 5.
  ++rec_->requests;
  underWay_ = true;
}

const std::string& Callers::Ticket::Key() const {
  static const std::string none;
  return rec_ ? rec_->key : none;
}

Callers::Ticket::Waiting::Waiting(const Ticket* t) : t_(t && *t ? t : nullptr) {
  if (!t_) return;
  std::lock_guard<std::mutex> lk(t_->c_->mu_);
  if (t_->rec_->waiting >= t_->c_->limits_.waiting) {
    t_ = nullptr;
    throw CallerBusy{};
  }
  // Raised only past the check: a constructor that throws gets no destructor call to lower it.
  ++t_->rec_->waiting;
}

Callers::Ticket::Waiting::~Waiting() {
  if (!t_) return;
  std::lock_guard<std::mutex> lk(t_->c_->mu_);
  --t_->rec_->waiting;
}

void Callers::Ticket::WaitFor(const Ticket* t, std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                              const std::function<bool()>& ready) {
  // A wait that need not happen is not counted, so a caller at its waiting limit still passes
  // here.
  if (ready()) return;
  if (!t || !*t) {
    Await(nullptr, lk, cv, ready);
    return;
  }
  // Counted without the door's lock.
  lk.unlock();
  std::optional<Waiting> counted;
  try {
    counted.emplace(t);
  } catch (...) {
    // The caller gets its lock back on a throw as on a return.
    lk.lock();
    throw;
  }
  lk.lock();
  if (!Await(t, lk, cv, ready)) throw ClientGone{};
}

Callers::Ticket::Line& Callers::Ticket::Line::operator=(Line&& o) noexcept {
  if (this != &o) {
    Leave();
    t_ = o.t_;
    i_ = o.i_;
    o.t_ = nullptr;
  }
  return *this;
}

void Callers::Ticket::Line::Leave() noexcept {
  if (!t_) return;
  Callers& c = *t_->c_;
  std::lock_guard<std::mutex> lk(c.mu_);
  LineState& l = t_->rec_->lines[i_];
  l.held = false;
  // Notified under the lock, since the condition variable lives on the waiter's stack and could
  // otherwise be gone. The line is not handed over: the waiter marks it held itself once it wakes.
  if (!l.waiting.empty()) l.waiting.front()->notify_one();
  t_ = nullptr;
}

Callers::Ticket::Line Callers::Ticket::Take(size_t i) const {
  Line line;
  if (!rec_) return line;
  std::unique_lock<std::mutex> lk(c_->mu_);
  LineState& l = rec_->lines[i];
  // A free line with waiters is not taken, because the one woken at its front may not have run yet
  // and a newcomer must not pass it.
  if (!l.held && l.waiting.empty()) {
    l.held = true;
  } else {
    if (rec_->waiting >= c_->limits_.waiting) throw CallerBusy{};
    std::condition_variable cv;
    l.waiting.push_back(&cv);
    ++rec_->waiting;
    const bool here = Await(this, lk, cv, [&] { return !l.held && l.waiting.front() == &cv; });
    // Done whether the wait succeeded or not, as the queue must not keep a pointer into this
    // frame.
    l.waiting.erase(std::find(l.waiting.begin(), l.waiting.end(), &cv));
    --rec_->waiting;
    if (!here) {
      // The next may be the one to take it now.
      if (!l.held && !l.waiting.empty()) l.waiting.front()->notify_one();
      throw ClientGone{};
    }
    l.held = true;
  }
  line.t_ = this;
  line.i_ = i;
  return line;
}

bool Callers::Ticket::HoldBody(uint64_t n) const {
  if (!rec_) return true;
  const uint64_t most = c_->limits_.bodyBytes;
  uint64_t had = rec_->bodyBytes.load(std::memory_order_relaxed);
  do {
    // Subtracting avoids overflow in the sum: with most 100 and had 80, 20 more fits and 21 does
    // not. A failed exchange reloads had, so the test runs again on the fresh value.
    if (n > most || had > most - n) return false;
  } while (!rec_->bodyBytes.compare_exchange_weak(had, had + n, std::memory_order_relaxed));
  return true;
}

void Callers::Ticket::LetBodyGo(uint64_t n) const noexcept {
  // Give back no more than HoldBody granted, or the unsigned count wraps round.
  if (rec_) rec_->bodyBytes.fetch_sub(n, std::memory_order_relaxed);
}

Callers::Counts Callers::Of(std::string_view key) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = callers_.find(key);
  if (it == callers_.end()) return {};
  const Record& r = *it->second;
  return {r.requests, r.waiting, r.bodyBytes.load(std::memory_order_relaxed)};
}

size_t Callers::Live() const {
  std::lock_guard<std::mutex> lk(mu_);
  return callers_.size();
}

}  // namespace runtime
