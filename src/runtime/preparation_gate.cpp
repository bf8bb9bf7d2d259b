#include "runtime/preparation_gate.hpp"

#include <algorithm>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace runtime {

PreparationGate::PreparationGate(size_t turns, size_t trimAfterBytes)
    : turns_(std::max<size_t>(turns, 1)), trimAfter_(trimAfterBytes) {}

size_t PreparationGate::DefaultTurns() { return std::max<size_t>(std::thread::hardware_concurrency(), 2); }

PreparationGate::Turn& PreparationGate::Turn::operator=(Turn&& o) noexcept {
  if (this != &o) {
    end();
    gate_ = o.gate_;
    o.gate_ = nullptr;
  }
  return *this;
}

void PreparationGate::Turn::end() noexcept {
  if (gate_) gate_->leave();
  gate_ = nullptr;
}

PreparationGate::Turn PreparationGate::Enter(size_t bytes) {
  std::unique_lock<std::mutex> lk(mu_);
  ++waiting_;
  cv_.wait(lk, [&] { return held_ < turns_; });
  --waiting_;
  ++held_;
  sinceTrim_ += bytes;
  return Turn(this);
}

size_t PreparationGate::Held() const {
  std::lock_guard<std::mutex> lk(mu_);
  return held_;
}

size_t PreparationGate::Waiting() const {
  std::lock_guard<std::mutex> lk(mu_);
  return waiting_;
}

void PreparationGate::leave() noexcept {
  bool trim = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    --held_;
    // The burst is over: nobody holds a turn or waits for one. Counting
    // bytes, not time, keeps a steady trickle of small documents from
    // paying for a trim each.
    if (held_ == 0 && waiting_ == 0 && sinceTrim_ >= trimAfter_) {
      trim = true;
      sinceTrim_ = 0;
    }
  }
  cv_.notify_one();
#if defined(__GLIBC__)
  if (trim) malloc_trim(0);
#else
  (void)trim;
#endif
}

}  // namespace runtime
