// Out of memory on demand, without exhausting the machine: the test binary
// whose one source file includes this header has its global allocation
// functions replaced, and every operator new on a thread first asks that
// thread's refusal rule, throwing std::bad_alloc when it says so. A binary
// of its own: the other tests keep the allocation functions the sanitizers
// provide.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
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
