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

#include <atomic>
#include <chrono>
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

// Work that holds much memory for a while (documents being read and built,
// large answers being made), and what it held since the free memory last
// went back. A trim is worth its cost once such a burst is over: once the
// last of its work has ended, having held `after` bytes or more since, and
// a whole `quiet` has passed in which work held less than a sixteenth of
// `after` (looked at every `quiet`, with no work under way at the look),
// the free memory is asked back (GiveBackFreeMemorySoon). So a burst pays
// for one trim however many took part in it; a stream of large reads one
// after another, each a burst of its own, pays for one once it stops, not
// one a read (a trim makes the next read fault in again every page it gave
// back); a trickle of small work beside it does not hold the trim up; and
// such a trickle alone, which holds little, pays for one every `after`
// bytes of it, never one each.
//
// One count serves all such work, since a trim gives back what any of it
// left: work of one kind that ends while work of another still runs
// leaves the trim to the last. Beginning, ending and holding work take no
// lock: every GraphQL document does all three.
class MemoryBurst {
 public:
  // `start`: how the thread that waits out the quiet is started
  // (BackgroundWorker::Starter).
  MemoryBurst(size_t after, std::chrono::milliseconds quiet, BackgroundWorker::Starter start = {});
  MemoryBurst(const MemoryBurst&) = delete;
  MemoryBurst& operator=(const MemoryBurst&) = delete;

  // The process's: it gives back after 16 MiB and half a second of quiet.
  static MemoryBurst& Process() noexcept;

  // A piece of work begins (it may still wait for its room), and ends.
  void Join() noexcept;
  void Leave() noexcept;
  // What a piece of work holds, counted toward the next give-back.
  void Held(size_t bytes) noexcept;
  // Give-backs asked so far, and whether one waits out its quiet now.
  uint64_t GiveBacks() const noexcept;
  bool Settling() const noexcept { return settling_.load(); }

 private:
  // On the worker: waits until a whole quiet passes in which work held
  // little, with none under way at its end, then asks for the give-back.
  void settle() noexcept;

  const uint64_t after_;
  const std::chrono::milliseconds quiet_;
  std::atomic<uint64_t> under_{0};  // pieces of work begun and not ended
  std::atomic<uint64_t> held_{0};   // what they held since the last give-back
  std::atomic<bool> settling_{false};  // a settle is posted or runs
  std::atomic<uint64_t> asked_{0};
  BackgroundWorker worker_;
};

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
