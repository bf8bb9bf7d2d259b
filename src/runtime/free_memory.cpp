#include "runtime/free_memory.hpp"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>

namespace runtime {

namespace {

// How often a trim held up by large answers looks whether they have ended.
constexpr auto kAnswersLook = std::chrono::milliseconds(10);

std::atomic<size_t> largeAnswers{0};
std::atomic<size_t> answerBytes{0};

}  // namespace

boost::json::storage_ptr AnswerStorage(size_t fromHeap) {
  return json::BulkStorage({.fromHeap = fromHeap, .holding = &largeAnswers}).Storage();
}

size_t LargeAnswersBeingMade() noexcept { return largeAnswers.load(); }

boost::json::storage_ptr AnswerBytesStorage() { return json::BulkStorage({.holding = &answerBytes}).Storage(); }

size_t AnswerBytesHeld() noexcept { return answerBytes.load(); }

FreeMemoryGiver::FreeMemoryGiver(BackgroundWorker::Starter start) : worker_({}, std::move(start)) {}

void FreeMemoryGiver::Ask(size_t worth) noexcept {
  {
    std::lock_guard<std::mutex> lk(mu_);
    worth_ = asked_ ? std::min(worth_, worth) : worth;
    // One already on its way gives back for this ask too.
    if (asked_) return;
    asked_ = true;
  }
  bool posted = false;
  try {
    BackgroundWorker::Job job([this] { trim(); });
    // Never on the caller's thread, which may hold the server lock.
    posted = worker_.TryPost(job);
  } catch (...) {
    // No memory for the job.
  }
  if (posted) return;
  // The free memory stays with the allocator, which uses it again; nothing
  // is lost, and the next ask tries again.
  std::lock_guard<std::mutex> lk(mu_);
  asked_ = false;
}

uint64_t FreeMemoryGiver::Served() const noexcept {
  std::lock_guard<std::mutex> lk(mu_);
  return served_;
}

void FreeMemoryGiver::trim() noexcept {
  // A large answer being made would wait on the arenas the trim holds; its
  // values go back with it anyway. Asks that come meanwhile are served by
  // this trim.
  if (LargeAnswersBeingMade() != 0) {
    waiting_ = true;
    while (LargeAnswersBeingMade() != 0) std::this_thread::sleep_for(kAnswersLook);
    waiting_ = false;
  }
  size_t worth = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    worth = worth_;
    asked_ = false;
  }
#if defined(__GLIBC__)
  // Counting what the allocator keeps free costs a walk of its free
  // lists, far less than giving pages back.
  if (worth == 0 || mallinfo2().fordblks >= worth) malloc_trim(0);
#else
  (void)worth;
#endif
  std::lock_guard<std::mutex> lk(mu_);
  ++served_;
}

namespace {

// Never destroyed: a world let go while the process ends (a server torn
// down by a static's destructor, a thread still letting go) may still ask,
// and the thread ends with the process.
FreeMemoryGiver* giver() noexcept {
  static FreeMemoryGiver* const g = new (std::nothrow) FreeMemoryGiver;
  return g;
}

}  // namespace

void GiveBackFreeMemorySoon(size_t worth) noexcept {
  // No memory for it: the free memory stays with the allocator, which uses
  // it again.
  if (FreeMemoryGiver* g = giver()) g->Ask(worth);
}

MemoryBurst::MemoryBurst(size_t after, std::chrono::milliseconds quiet, BackgroundWorker::Starter start, Wait wait)
    : after_(after),
      quiet_(quiet),
      wait_(wait ? std::move(wait) : Wait([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); })),
      worker_({}, std::move(start)) {}

MemoryBurst& MemoryBurst::Process() noexcept {
  // In storage of its own and never destroyed: work that ends while the
  // process ends still leaves, and the worker's thread ends with the
  // process.
  alignas(MemoryBurst) static unsigned char place[sizeof(MemoryBurst)];
  static MemoryBurst* const burst = new (place) MemoryBurst(size_t{16} << 20, std::chrono::milliseconds(500));
  return *burst;
}

void MemoryBurst::Join(bool heavy) noexcept {
  if (heavy) heavy_.fetch_add(1);
}

void MemoryBurst::Held(size_t bytes) noexcept { held_.fetch_add(bytes); }

void MemoryBurst::Leave(bool heavy) noexcept {
  if (heavy) {
    // The end first: a look that finds no heavy work finds this end too.
    heavyEnds_.fetch_add(1);
    heavy_.fetch_sub(1);
  }
  settleWhenDue();
}

void MemoryBurst::settleWhenDue() noexcept {
  if (heavy_.load() != 0 || held_.load() < after_) return;
  // A settle on its way waits out the quiet after this end too.
  if (settling_.exchange(true)) return;
  bool posted = false;
  try {
    BackgroundWorker::Job job([this] { settle(); });
    // Never on the caller's thread, which may hold the server lock.
    posted = worker_.TryPost(job);
  } catch (...) {
    // No memory for the job.
  }
  // Else the free memory stays with the allocator, which uses it again;
  // the next burst's end tries again.
  if (!posted) settling_ = false;
}

void MemoryBurst::settle() noexcept {
  // Looked at once a quiet, not woken by each document: a stream of them
  // costs this thread two looks a second, not one a document. Quiet is a
  // look that finds no heavy document under way and none ended since the
  // last look; light documents beside it hold nothing up.
  uint64_t ends = heavyEnds_.load();
  uint64_t held = 0;
  for (;;) {
    // What the give-back is for, should this quiet hold: what comes while
    // it is waited out may still be held when the trim runs.
    held = held_.load();
    wait_(quiet_);
    const uint64_t endsNow = heavyEnds_.load();
    const bool quiet = heavy_.load() == 0 && endsNow == ends;
    ends = endsNow;
    if (quiet) break;
  }
  held_.fetch_sub(held);
  settling_ = false;
  ++asked_;
  GiveBackFreeMemorySoon();
  // Work that came to the sum while the quiet was waited out and ended
  // meanwhile left its give-back to this settle: it is asked again.
  settleWhenDue();
}

uint64_t MemoryBurst::GiveBacks() const noexcept { return asked_.load(); }

uint64_t FreeMemoryAsksServed() noexcept {
  const FreeMemoryGiver* g = giver();
  return g ? g->Served() : 0;
}

}  // namespace runtime
