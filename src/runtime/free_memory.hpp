// Memory given back to the system: the storage of a large answer's values,
// and the trim of what the allocator keeps free.
//
// A trim walks the allocator's free lists and holds each of its arenas
// meanwhile, and every thread that allocates from the arena it holds waits.
// So it never runs under the server lock nor on a request's road: it runs
// on a thread of its own, one at a time, soon after it is asked for; asks
// that come while one runs are answered by the next. It never starts while
// a large answer is being made, which would wait on it; and with no thread
// to be had it does not run at all: the free memory stays with the
// allocator, which uses it again.
//
// Thread-safety: may be called from any thread.
#pragma once

#include "json/bulk_storage.hpp"
#include "runtime/background.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace runtime {

// The values of a large answer (a GraphQL answer's tree, a long list's rows)
// are made in storage of their own (json::BulkStorage), taken from a few
// large blocks and given back to the system whole once the answer's bytes
// are made from them; on the listener's road, bytes of kAnswerBytesApart or
// more made from such values are made in storage of their own too, given
// back once they are sent (HttpResponse::Finish). So a large answer leaves
// nothing in the allocator's free lists or at the top of its arenas, and no
// trim has to follow it. Its values take their first kAnswerHeapBytes from
// the heap, freed as usual, so a small answer maps no block of its own.
inline constexpr size_t kAnswerHeapBytes = size_t{1} << 20;
inline constexpr size_t kAnswerBytesApart = size_t{1} << 20;
// A storage for one answer's values, whose first `fromHeap` bytes come from
// the heap.
boost::json::storage_ptr AnswerStorage(size_t fromHeap = kAnswerHeapBytes);
// Large answers being made now: those whose values hold blocks of their own,
// their bytes not made yet.
size_t LargeAnswersBeingMade() noexcept;
// A storage for one answer's bytes, and the answers whose bytes hold such a
// storage now (made, not all sent yet).
boost::json::storage_ptr AnswerBytesStorage();
size_t AnswerBytesHeld() noexcept;

// Asks for the free memory to be given back, when the allocator keeps at
// least `worth` bytes free then (0: whatever it keeps).
void GiveBackFreeMemorySoon(size_t worth = 0) noexcept;
// How many asks the giving back has served so far (several asks that came
// together are served at once).
uint64_t FreeMemoryAsksServed() noexcept;

// Documents being read and built hold much memory of the heap for a while
// (the room they ask for), and a trim is worth its cost once a burst of them
// is over: once what they held since the free memory last went back comes
// to `after` bytes or more, no heavy document (one whose room is `after`/16
// or more) is under way, and a whole `quiet` has passed in which none ran or
// ended (looked at every `quiet`), the free memory is asked back
// (GiveBackFreeMemorySoon). So a burst pays for one trim however many took
// part in it; a stream of large documents pays for one once it stops, not
// one a document (a trim makes the next one fault in again every page it
// gave back); light documents, however many and however often, never hold
// it up, and alone pay for one every `after` bytes they held. What is held
// while a quiet is waited out counts toward the next give-back.
//
// Large answers take no part: their values go back with their own storage.
//
// Beginning, ending and holding work are a few atomic steps; the end that
// makes a trim due hands the wait for the quiet to a thread of its own
// (started then, the first time).
class MemoryBurst {
 public:
  // `start`: how the thread that waits out the quiet is started
  // (BackgroundWorker::Starter); `wait`: how it waits out one quiet (tests
  // step it; by default it sleeps).
  using Wait = std::function<void(std::chrono::milliseconds)>;
  MemoryBurst(size_t after, std::chrono::milliseconds quiet, BackgroundWorker::Starter start = {}, Wait wait = {});
  MemoryBurst(const MemoryBurst&) = delete;
  MemoryBurst& operator=(const MemoryBurst&) = delete;

  // The process's: it gives back after 16 MiB and half a second of quiet.
  static MemoryBurst& Process() noexcept;

  // Whether a document whose room is this large is heavy.
  bool Heavy(size_t bytes) const noexcept { return bytes >= after_ / 16; }
  // A document begins (it may still wait for its room), and ends, as heavy
  // or light alike at both.
  void Join(bool heavy) noexcept;
  void Leave(bool heavy) noexcept;
  // What a document holds, counted toward the next give-back.
  void Held(size_t bytes) noexcept;
  // Give-backs asked so far, and whether one waits out its quiet now.
  uint64_t GiveBacks() const noexcept;
  bool Settling() const noexcept { return settling_.load(); }

 private:
  // Hands the settle to the worker when a give-back is due and none is on
  // its way.
  void settleWhenDue() noexcept;
  // On the worker: waits until a whole quiet passes in which no heavy
  // document ran or ended, then asks for the give-back.
  void settle() noexcept;

  const uint64_t after_;
  const std::chrono::milliseconds quiet_;
  const Wait wait_;
  std::atomic<uint64_t> heavy_{0};      // heavy documents begun and not ended
  std::atomic<uint64_t> heavyEnds_{0};  // heavy documents ended so far
  std::atomic<uint64_t> held_{0};       // what documents held since the last give-back
  std::atomic<bool> settling_{false};   // a settle is posted or runs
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
  // Whether an asked trim waits for the large answers being made to end.
  bool Waiting() const noexcept { return waiting_.load(); }

 private:
  void trim() noexcept;

  mutable std::mutex mu_;  // guards asked_, worth_ and served_
  bool asked_ = false;
  size_t worth_ = 0;
  uint64_t served_ = 0;
  std::atomic<bool> waiting_{false};
  BackgroundWorker worker_;
};

}  // namespace runtime
