// Giving back to the system the memory the allocator keeps free.
//
// A trim walks the allocator's free lists and holds each of its arenas
// meanwhile: on a heap a large burst left behind it takes a quarter of a
// second and more, and every thread that allocates from the arena it holds
// waits. So it never runs under the server lock nor on a request's road: it
// runs on a thread of its own, one at a time, soon after it is asked for;
// asks that come while one runs are answered by the next.
//
// Thread-safety: may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace runtime {

// Asks for the free memory to be given back, when the allocator keeps at
// least `worth` bytes free then (0: whatever it keeps).
void GiveBackFreeMemorySoon(size_t worth = 0) noexcept;
// How many asks the giving back has served so far (several asks that came
// together are served at once).
uint64_t FreeMemoryAsksServed() noexcept;

}  // namespace runtime
