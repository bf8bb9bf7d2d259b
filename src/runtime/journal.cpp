#include "runtime/journal.hpp"

namespace runtime {

void Journal::Begin() {
  undo_.clear();
  effects_.clear();
  active_ = true;
}

void Journal::OnUndo(std::function<void()> undo) {
  if (active_) undo_.push_back(std::move(undo));
}

void Journal::Defer(Effect e) {
  if (active_) effects_.push_back(std::move(e));
}

void Journal::RollbackTo(const Mark& m) {
  // An undo step never records another: recording is paused while they run.
  const bool was = active_;
  active_ = false;
  while (undo_.size() > m.undo) {
    std::function<void()> undo = std::move(undo_.back());
    undo_.pop_back();
    undo();
  }
  if (effects_.size() > m.effects) effects_.resize(m.effects);
  active_ = was;
}

void Journal::Rollback() {
  RollbackTo(Mark{});
  active_ = false;
}

std::vector<Journal::Effect> Journal::Commit() {
  active_ = false;
  undo_.clear();
  std::vector<Effect> out;
  out.swap(effects_);
  return out;
}

}  // namespace runtime
