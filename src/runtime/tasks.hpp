// Background tasks that each end on their own (usage reports, scenario
// tapes): ended ones are joined when the next one starts, the rest when the
// group is joined or destroyed, so no task outlives its owner.
//
// Thread-safety: none of its own; the owner serializes calls (with its lock,
// or by using the group from one thread).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace runtime {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(TaskGroup&& o) noexcept : tasks_(std::exchange(o.tasks_, {})) {}
  TaskGroup& operator=(TaskGroup&&) = delete;
  ~TaskGroup() { JoinAll(); }

  // Runs f on a thread of its own; throws std::system_error when no thread
  // can be made.
  void Start(std::function<void()> f);
  // Waits for every task to end.
  void JoinAll();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;  // set as the task's last step
  };
  std::vector<Task> tasks_;
};

}  // namespace runtime
