#include "runtime/free_memory.hpp"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

namespace runtime {

namespace {

class Trimmer {
 public:
  void Ask(size_t worth) noexcept {
    try {
      std::lock_guard<std::mutex> lk(mu_);
      worth_ = asked_ ? std::min(worth_, worth) : worth;
      asked_ = true;
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    } catch (...) {
      // No thread for it: the memory stays with the allocator, which uses it
      // again; nothing is lost.
      return;
    }
    cv_.notify_one();
  }

 private:
  void run() noexcept {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      cv_.wait(lk, [this] { return asked_; });
      const size_t worth = worth_;
      asked_ = false;
      lk.unlock();
#if defined(__GLIBC__)
      // Counting what the allocator keeps free costs a walk of its free
      // lists, far less than giving pages back.
      if (worth == 0 || mallinfo2().fordblks >= worth) malloc_trim(0);
#else
      (void)worth;
#endif
      lk.lock();
    }
  }

  std::mutex mu_;  // guards the rest
  std::condition_variable cv_;
  bool asked_ = false;
  size_t worth_ = 0;
  std::thread thread_;
};

}  // namespace

void GiveBackFreeMemorySoon(size_t worth) noexcept {
  // Never destroyed: a world let go while the process ends (a server torn
  // down by a static's destructor, a thread still letting go) may still ask,
  // and the thread ends with the process.
  static Trimmer* const trimmer = new (std::nothrow) Trimmer;
  // No memory for it: the free memory stays with the allocator, which uses
  // it again.
  if (trimmer) trimmer->Ask(worth);
}

}  // namespace runtime
