// Waking one thread out of a blocking system call: a signal whose handler
// does nothing, installed without SA_RESTART, so that the call returns
// (EINTR, or the part done). It is blocked in every thread that does not
// wait for it, and let in only where a thread waits to be woken: the event
// printer's writes, and a connection's wait for its next request (ppoll).
// Only pthread_kill sends it, to one thread.
//
// Thread-safety: both functions may be called from any thread.
#pragma once

#include <csignal>

namespace runtime {

inline constexpr int kWakeSignal = SIGURG;

// Installs the handler (again is harmless) and blocks the signal in the
// calling thread, and so in every thread it starts from now on.
void BlockWakeSignal() noexcept;

// The calling thread's signal mask with the wake signal let in: for ppoll.
sigset_t MaskLettingWakeIn() noexcept;

}  // namespace runtime
