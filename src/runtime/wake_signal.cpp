#include "runtime/wake_signal.hpp"

#include <pthread.h>

namespace runtime {

namespace {

void ignoreWake(int) {}

}  // namespace

void BlockWakeSignal() noexcept {
  struct sigaction sa {};
  sa.sa_handler = ignoreWake;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(kWakeSignal, &sa, nullptr);
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, kWakeSignal);
  pthread_sigmask(SIG_BLOCK, &wake, nullptr);
}

sigset_t MaskLettingWakeIn() noexcept {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  sigdelset(&mask, kWakeSignal);
  return mask;
}

}  // namespace runtime
