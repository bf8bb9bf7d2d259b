#include "runtime/background.hpp"

#include <utility>

namespace runtime {

BackgroundWorker::BackgroundWorker(std::function<void()> idle, Starter start)
    : idle_(std::move(idle)), start_(std::move(start)) {}

BackgroundWorker::~BackgroundWorker() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void BackgroundWorker::Start() {
  std::lock_guard<std::mutex> lk(mu_);
  startLocked();
}

void BackgroundWorker::startLocked() {
  if (thread_.joinable()) return;
  std::function<void()> body = [this] { run(); };
  thread_ = start_ ? start_(std::move(body)) : std::thread(std::move(body));
}

bool BackgroundWorker::TryPost(Job& job) noexcept {
  if (job.node_.empty()) return true;
  {
    std::lock_guard<std::mutex> lk(mu_);
    try {
      startLocked();
    } catch (...) {
      // No thread for it: the job stays with the caller.
    }
    if (!thread_.joinable()) return false;
    queue_.splice(queue_.end(), job.node_);
  }
  cv_.notify_one();
  return true;
}

void BackgroundWorker::Post(Job&& job) noexcept {
  if (TryPost(job)) return;
  // No thread for it: the job runs here rather than not at all.
  try {
    job.node_.front()();
  } catch (...) {
  }
}

void BackgroundWorker::Drain() {
  std::unique_lock<std::mutex> lk(mu_);
  drained_.wait(lk, [this] { return queue_.empty() && !busy_; });
}

uint64_t BackgroundWorker::Ran() const {
  std::lock_guard<std::mutex> lk(mu_);
  return ran_;
}

void BackgroundWorker::run() noexcept {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;
    // Taken out whole, node and all: what the job holds goes with it, off
    // the lock.
    std::list<std::function<void()>> next;
    next.splice(next.end(), queue_, queue_.begin());
    busy_ = true;
    lk.unlock();
    try {
      next.front()();
    } catch (...) {
    }
    next.clear();
    const bool last = [&] {
      std::lock_guard<std::mutex> again(mu_);
      return queue_.empty();
    }();
    if (last && idle_) {
      try {
        idle_();
      } catch (...) {
      }
    }
    lk.lock();
    ++ran_;
    if (queue_.empty()) busy_ = false;
    drained_.notify_all();
  }
}

}  // namespace runtime
