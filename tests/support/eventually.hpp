// Waiting in a test for a condition, within a deadline: one that never
// comes fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testwait {

// Whether done() holds within the timeout, looked at every millisecond.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testwait
