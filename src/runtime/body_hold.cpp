#include "runtime/body_hold.hpp"

namespace runtime::front {

bool BodyHold::growTo(uint64_t n) {
  if (n <= bytes_) return true;
  const uint64_t more = n - bytes_;
  const uint64_t cap = bound_.limits.maxBodyMemory;
  // The caller's share first: at most its part of the whole, so that one
  // caller's bodies never take the others' room.
  if (who_ && !who_->HoldBody(more)) return false;
  uint64_t held = bound_.held.load();
  do {
    if (more > cap || held > cap - more) {
      if (who_) who_->LetBodyGo(more);
      return false;
    }
  } while (!bound_.held.compare_exchange_weak(held, held + more));
  bytes_ = n;
  return true;
}

void BodyHold::shrinkTo(uint64_t n) {
  if (n >= bytes_) return;
  bound_.held -= bytes_ - n;
  if (who_) who_->LetBodyGo(bytes_ - n);
  bytes_ = n;
}

void BodyHold::release() {
  shrinkTo(0);
}

}  // namespace runtime::front
