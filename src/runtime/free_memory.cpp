#include "runtime/free_memory.hpp"

#include "runtime/background.hpp"

#include <malloc.h>

#include <algorithm>
#include <mutex>
#include <new>

namespace runtime {

namespace {

class Trimmer {
 public:
  void Ask(size_t worth) noexcept {
    {
      std::lock_guard<std::mutex> lk(mu_);
      worth_ = asked_ ? std::min(worth_, worth) : worth;
      // One already on its way gives back for this ask too.
      if (asked_) return;
      asked_ = true;
    }
    try {
      worker_.Post(BackgroundWorker::Job([this] { trim(); }));
    } catch (...) {
      // No memory for the job: the free memory stays with the allocator,
      // which uses it again; nothing is lost.
      std::lock_guard<std::mutex> lk(mu_);
      asked_ = false;
    }
  }
  uint64_t Ran() const { return worker_.Ran(); }

 private:
  void trim() noexcept {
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
  }

  std::mutex mu_;  // guards asked_ and worth_
  bool asked_ = false;
  size_t worth_ = 0;
  BackgroundWorker worker_;
};

// Never destroyed: a world let go while the process ends (a server torn
// down by a static's destructor, a thread still letting go) may still ask,
// and the thread ends with the process.
Trimmer* trimmer() noexcept {
  static Trimmer* const t = new (std::nothrow) Trimmer;
  return t;
}

}  // namespace

void GiveBackFreeMemorySoon(size_t worth) noexcept {
  // No memory for it: the free memory stays with the allocator, which uses
  // it again.
  if (Trimmer* t = trimmer()) t->Ask(worth);
}

uint64_t FreeMemoryAsksServed() noexcept {
  const Trimmer* t = trimmer();
  return t ? t->Ran() : 0;
}

}  // namespace runtime
