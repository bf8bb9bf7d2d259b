#include "runtime/free_memory.hpp"

#include <malloc.h>

#include <algorithm>
#include <new>

namespace runtime {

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

uint64_t FreeMemoryAsksServed() noexcept {
  const FreeMemoryGiver* g = giver();
  return g ? g->Served() : 0;
}

}  // namespace runtime
