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
// went back. A trim is worth its cost once such a burst is over: once no
// heavy work is under way (a large answer, a document whose room is
// large), what all work held since the last trim comes to `after` bytes or
// more, and a whole `quiet` has passed in which no heavy work ran or
// ended and all work held less than a sixteenth of `after` (looked at every
// `quiet`), the free memory is asked back (GiveBackFreeMemorySoon). So a
// burst pays for one trim however many took part in it; a stream of large
// reads one after another pays for one once it stops, not one a read (a
// trim makes the next read fault in again every page it gave back); light
// work beside it (a trickle of small documents, many at once or not) does
// not hold the trim up; and light work alone pays for one every `after`
// bytes it held, never one a piece.
//
// One count serves all such work, since a trim gives back what any of it
// left. Beginning, ending and holding work are a few atomic steps; the
// end that makes a trim due hands it to a thread of its own (started
// then, the first time).
class MemoryBurst {
 public:
  // `start`: how the thread that waits out the quiet is started
  // (BackgroundWorker::Starter).
  MemoryBurst(size_t after, std::chrono::milliseconds quiet, BackgroundWorker::Starter start = {});
  MemoryBurst(const MemoryBurst&) = delete;
  MemoryBurst& operator=(const MemoryBurst&) = delete;

  // The process's: it gives back after 16 MiB and half a second of quiet.
  static MemoryBurst& Process() noexcept;

  // Whether work that holds this much is heavy.
  bool Heavy(size_t bytes) const noexcept { return bytes >= after_ / 16; }
  // A piece of work begins (it may still wait for its room), and ends, as
  // heavy or light work alike at both.
  void Join(bool heavy) noexcept;
  void Leave(bool heavy) noexcept;
  // What a piece of work holds, counted toward the next give-back.
  void Held(size_t bytes) noexcept;
  // Give-backs asked so far, and whether one waits out its quiet now.
  uint64_t GiveBacks() const noexcept;
  bool Settling() const noexcept { return settling_.load(); }

 private:
  // Hands the settle to the worker when a give-back is due and none is on
  // its way.
  void settleWhenDue() noexcept;
  // On the worker: waits until a whole quiet passes in which no heavy work
  // ran or ended and all work held little, then asks for the give-back.
  void settle() noexcept;

  const uint64_t after_;
  const std::chrono::milliseconds quiet_;
  std::atomic<uint64_t> heavy_{0};      // heavy pieces begun and not ended
  std::atomic<uint64_t> heavyEnds_{0};  // heavy pieces ended so far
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
