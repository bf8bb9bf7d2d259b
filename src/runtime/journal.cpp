#include "runtime/journal.hpp"

#include "runtime/process.hpp"

#include <cstddef>
#include <exception>
#include <utility>

namespace runtime {

namespace {

// Call from a catch block: one log line naming the failed undo step's
// failure. A rollback goes on whatever happens here.
void reportFailedStep() noexcept {
  try {
    std::string what = "not a standard exception";
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    LogLine("velmor: rollback: undo step failed: " + what);
  } catch (...) {
    // Out of memory again: the line is lost, the rollback goes on.
  }
}

}  // namespace

void Journal::clear() {
  undo_.clear();
  effects_.clear();
  open_.clear();
  // The index lives in the arena: it goes before the arena's room does, and
  // a new one starts in the room given back.
  newest_.reset();
  arena_.release();
  newest_.emplace(&arena_);
}

void Journal::Begin() {
  clear();
  active_ = true;
  if (watcher_) watcher_(Moment::Began);
}

size_t Journal::floor() const { return open_.empty() ? 0 : open_.back(); }

bool Journal::Holds(std::string_view name) const {
  if (!active_ || name.empty()) return false;
  auto it = newest_->find(name);
  return it != newest_->end() && it->second >= floor();
}

std::string_view Journal::Keep(std::string_view text) {
  if (text.empty()) return {};
  char* room = static_cast<char*>(arena_.allocate(text.size(), 1));
  text.copy(room, text.size());
  return {room, text.size()};
}

void Journal::Defer(Effect e) {
  if (active_) effects_.push_back(std::move(e));
}

Journal::Mark Journal::Open() {
  if (active_) open_.push_back(undo_.size());
  return Here();
}

void Journal::Release(const Mark& m) {
  if (!active_ || open_.empty() || open_.back() != m.undo) return;
  open_.pop_back();
  const size_t enclosing = floor();
  // A step whose name the enclosing span already holds is not needed any
  // more; the others move down in place. A kept step's predecessor lies
  // before the enclosing span (else it would not be kept), so no index it
  // names moves.
  size_t out = m.undo;
  for (size_t i = m.undo; i < undo_.size(); ++i) {
    Step& s = undo_[i];
    if (!s.name.empty() && s.prev != kNone && s.prev >= enclosing) {
      auto it = newest_->find(s.name);
      if (it != newest_->end() && it->second == i) it->second = s.prev;
      continue;
    }
    // A kept step is the newest of its name (a newer one in this span
    // would have been dropped), so its entry is there to move.
    if (!s.name.empty()) {
      if (auto it = newest_->find(s.name); it != newest_->end()) it->second = out;
    }
    if (out != i) undo_[out] = std::move(s);
    ++out;
  }
  undo_.resize(out);
}

void Journal::undoAfter(size_t at) {
  // An undo step never records another: recording is paused while they run.
  const bool was = active_;
  active_ = false;
  while (undo_.size() > at) {
    Step s = std::move(undo_.back());
    undo_.pop_back();
    if (!s.name.empty()) {
      if (auto it = newest_->find(s.name); it != newest_->end()) {
        if (s.prev == kNone) newest_->erase(it);
        else it->second = s.prev;
      }
    }
    // One step that fails (out of memory, say) must not keep the older
    // ones from running: each restores a change of its own.
    try {
      s.undo();
    } catch (...) {
      reportFailedStep();
    }
  }
  active_ = was;
}

void Journal::RollbackTo(const Mark& m) {
  // Savepoints end innermost first: this one is the innermost still open.
  if (!open_.empty() && open_.back() == m.undo) open_.pop_back();
  undoAfter(m.undo);
  if (effects_.size() > m.effects) effects_.erase(effects_.begin() + static_cast<std::ptrdiff_t>(m.effects), effects_.end());
}

void Journal::Rollback() {
  RollbackTo(Mark{});
  clear();
  active_ = false;
  if (watcher_) watcher_(Moment::RolledBack);
}

std::vector<Journal::Effect> Journal::Commit() {
  active_ = false;
  std::vector<Effect> out;
  out.swap(effects_);
  clear();
  if (watcher_) watcher_(Moment::Committed);
  return out;
}

}  // namespace runtime
