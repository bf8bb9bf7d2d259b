// Out of memory on demand, without exhausting the machine: the test binary
// whose one source file includes this header has its global allocation
// functions replaced, and every operator new on a thread first asks that
// thread's refusal rule, throwing std::bad_alloc when it says so. A binary
// of its own: the other tests keep the allocation functions the sanitizers
// provide. Rules ready made: the n-th allocation of a thread failing, every
// one failing, and counting them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>

namespace allocation_hook {

// Whether to refuse an allocation of n bytes on this thread; null: never.
inline thread_local bool (*refuse)(size_t n) = nullptr;
// The same on every thread (threads the code under test starts for itself);
// null: never.
inline std::atomic<bool (*)(size_t n)> refuseEverywhere{nullptr};

inline void* allocate(size_t n) {
  if (refuse && refuse(n)) throw std::bad_alloc();
  if (auto* everywhere = refuseEverywhere.load(std::memory_order_relaxed); everywhere && everywhere(n))
    throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

inline void* allocateOrNull(size_t n) noexcept {
  try {
    return allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Allocations left before the one that fails; negative: none fails.
inline thread_local int64_t allocationsLeft = -1;
inline thread_local bool allocationFailed = false;

inline bool refuseTheNth(size_t) {
  if (allocationsLeft < 0 || allocationsLeft-- > 0) return false;
  allocationFailed = true;
  return true;
}

// The n-th allocation (from 0) on this thread fails while this lives.
class FailingAllocation {
 public:
  explicit FailingAllocation(int64_t n) {
    allocationFailed = false;
    allocationsLeft = n;
    refuse = refuseTheNth;
  }
  ~FailingAllocation() {
    refuse = nullptr;
    allocationsLeft = -1;
  }
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;
  // Whether the allocation failed (false: the work needed fewer).
  bool Failed() const { return allocationFailed; }
};

// Every allocation on this thread fails while this lives.
class NoMemory {
 public:
  NoMemory() { refuse = [](size_t) { return true; }; }
  ~NoMemory() { refuse = nullptr; }
  NoMemory(const NoMemory&) = delete;
  NoMemory& operator=(const NoMemory&) = delete;
};

// How many allocations a call makes on this thread.
inline int64_t allocationsOf(const std::function<void()>& call) {
  FailingAllocation counting(std::numeric_limits<int64_t>::max());
  call();
  return std::numeric_limits<int64_t>::max() - allocationsLeft;
}

}  // namespace allocation_hook

// Every plain form is replaced, so each allocation is freed by its own kind
// (the compiler, seeing free() meet memory from operator new once these are
// inlined, would take the pair for a mismatch).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) { return allocation_hook::allocate(n); }
void* operator new[](size_t n) { return allocation_hook::allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return allocation_hook::allocateOrNull(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return allocation_hook::allocateOrNull(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
