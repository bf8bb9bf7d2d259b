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

namespace runtime {

// Asks for the free memory to be given back, when the allocator keeps at
// least `worth` bytes free then (0: whatever it keeps).
void GiveBackFreeMemorySoon(size_t worth = 0) noexcept;

}  // namespace runtime
