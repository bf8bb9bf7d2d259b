// A thread of its own for work no request should wait for: taking a replaced
// world apart (a push of many commits holds millions of values, seconds of
// work) and giving the memory the allocator keeps free back to the system
// (a walk of its free lists that holds its arenas). Jobs run one at a time,
// in the order they were handed over; once none is left the worker runs its
// idle step, if it has one.
//
// Thread-safety: all members may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace runtime {

class BackgroundWorker {
 public:
  // A job made ready to be handed over: handing it over allocates nothing,
  // so what must go can always go (Post is noexcept).
  class Job {
   public:
    Job() = default;
    explicit Job(std::function<void()> run) { node_.push_back(std::move(run)); }

   private:
    friend class BackgroundWorker;
    std::list<std::function<void()>> node_;
  };

  // Starts the worker's thread running `body`; throws when no thread can be
  // had. The default starts a std::thread; tests give one that fails.
  using Starter = std::function<std::thread(std::function<void()> body)>;

  // `idle`: run on the worker's thread each time its queue is emptied.
  explicit BackgroundWorker(std::function<void()> idle = {}, Starter start = {});
  BackgroundWorker(const BackgroundWorker&) = delete;
  BackgroundWorker& operator=(const BackgroundWorker&) = delete;
  // Runs what is still queued, then joins the thread.
  ~BackgroundWorker();

  // Makes sure its thread runs; throws when there is no thread for it.
  void Start();
  // Hands a job over (the thread started, or started now when it can be;
  // with no thread the job runs on the caller's). A job that throws is
  // dropped with what it held.
  void Post(Job&& job) noexcept;
  // Hands a job over when the thread runs or can be started now, and says
  // so; with no thread the job stays with the caller, not run (a job that
  // must never run on the caller's thread).
  bool TryPost(Job& job) noexcept;
  // Waits until every job handed over so far has run, and the idle step
  // after them (tests and shutdowns).
  void Drain();
  // Jobs run so far.
  uint64_t Ran() const;

 private:
  void run() noexcept;
  // Starts the thread unless it runs (mu_ held); throws when there is none.
  void startLocked();

  const std::function<void()> idle_;
  const Starter start_;
  mutable std::mutex mu_;  // guards the rest
  std::condition_variable cv_;
  std::condition_variable drained_;
  std::list<std::function<void()>> queue_;
  bool busy_ = false;
  bool stop_ = false;
  uint64_t ran_ = 0;
  std::thread thread_;
};

}  // namespace runtime
