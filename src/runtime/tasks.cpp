#include "runtime/tasks.hpp"

namespace runtime {

void TaskGroup::Start(std::function<void()> f) {
  // A task that has set its flag does nothing more, so joining it does not wait.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  tasks_.reserve(tasks_.size() + 1);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([f = std::move(f), done] {
    f();
    done->store(true);
  });
  tasks_.push_back({std::move(t), std::move(done)});
}

void TaskGroup::JoinAll() {
  for (auto& t : tasks_)
    if (t.thread.joinable()) t.thread.join();
  tasks_.clear();
}

}  // namespace runtime
