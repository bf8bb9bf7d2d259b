// Giving back to the system the memory the allocator keeps free.
//
// A trim walks the allocator's free lists and holds each of its arenas
// meanwhile: on a heap a large burst left behind it takes a quarter of a
// second and more, and every thread that allocates from the arena it holds
// waits. So it never runs under the server lock nor on a request's road: it
// runs on a thread of its own, one at a time, soon after it is asked for;
// asks that come while one runs are answered by the next. With no thread to
// be had it does not run at all: the free memory stays with the allocator,
// which uses it again.
//
// Thread-safety: may be called from any thread.
#pragma once

#include "runtime/background.hpp"

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace runtime {

// Asks for the free memory to be given back, when the allocator keeps at
// least `worth` bytes free then (0: whatever it keeps).
void GiveBackFreeMemorySoon(size_t worth = 0) noexcept;
// How many asks the giving back has served so far (several asks that came
// together are served at once).
uint64_t FreeMemoryAsksServed() noexcept;

// What serves those asks: one for the process; tests make their own.
class FreeMemoryGiver {
 public:
  // `start`: how its thread is started (BackgroundWorker::Starter).
  explicit FreeMemoryGiver(BackgroundWorker::Starter start = {});
  void Ask(size_t worth) noexcept;
  // Trims run so far.
  uint64_t Served() const noexcept;

 private:
  void trim() noexcept;

  mutable std::mutex mu_;  // guards asked_, worth_ and served_
  bool asked_ = false;
  size_t worth_ = 0;
  uint64_t served_ = 0;
  BackgroundWorker worker_;
};

}  // namespace runtime
