// The undo record of one request: how to take back every change the request
// has made to the world so far (records put, deleted or changed in place,
// counters drawn, the clock's step), and the effects it has emitted, which
// are held back until the request ends well. A request whose handler fails
// is rolled back, so that the world is exactly as it was before it; one that
// ends well commits, and its effects go out in the order they were emitted.
//
// Savepoints allow a part of a request to be taken back alone (an operation
// run in-process that fails): rolling back to one undoes only what came after
// it. A step may name what it restores (a stored record, say): within one
// savepoint's span only the first step of a name is kept, since it alone
// restores what was there when the span began, and a span that ends well
// drops the steps its enclosing span already holds. So a request that
// rewrites one record thousands of times (a document of many mutations on
// one pull request) keeps one old copy of it, not thousands.
//
// What the steps hold (their closures, their names, the index of names) is
// made in one arena that the request's end gives back whole. A request that
// changes tens of thousands of records (a push of a long history) keeps as
// many steps until it ends, while the records it stores are made between
// them: held one allocation each, they would leave the allocator as many
// small holes among the stored records when they went, which the next
// request served from that heap would pay to sort.
//
// Thread-safety: used only with the server lock held, by the request that
// holds it. Nothing here locks.
#pragma once

#include "json/json.hpp"
#include "runtime/values.hpp"

#include <cstddef>
#include <functional>
#include <memory_resource>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace runtime {

class Journal {
 public:
  struct Mark {
    size_t undo = 0;
    size_t effects = 0;
  };
  // An effect held back until the request commits, with the twin time at
  // which it was emitted.
  struct Effect {
    std::string effect;
    std::string type;
    json::Object payload;
    Instant at;

    Effect(std::string e, std::string t, json::Object p, Instant when)
        : effect(std::move(e)), type(std::move(t)), payload(std::move(p)), at(when) {}
    Effect(Effect&&) noexcept = default;
    Effect& operator=(Effect&&) noexcept = default;
    // Its payload may carry what a caller gave, as deep as the reader allows.
    ~Effect() { json::Dispose(payload); }
  };

  // Whether changes are being recorded (between Begin and Commit or
  // Rollback). While not, recording does nothing.
  bool Active() const { return active_; }
  // Starts recording one request's changes.
  void Begin();
  Mark Here() const { return {undo_.size(), effects_.size()}; }
  // How many undo steps are kept.
  size_t Steps() const { return undo_.size(); }
  // The name of the step a sample of the twin clock records (one a span,
  // like any named step).
  static constexpr std::string_view kClockStep = "clock step";
  // Whether every step kept is the clock's: a read that showed the time.
  bool OnlyClockStep() const { return undo_.size() == 1 && undo_.front().name == kClockStep; }
  // The effects held back so far, in the order they were emitted.
  const std::vector<Effect>& Pending() const { return effects_; }

  // Records how to take back a change, before the change is made: `undo`
  // is called with no arguments. A step with a name is dropped when the
  // innermost open savepoint's span already holds a step of that name.
  template <class F>
  void OnUndo(F&& undo, std::string_view name = {});
  // Whether the innermost open span already holds a step of this name (so
  // that one more would be dropped).
  bool Holds(std::string_view name) const;
  // A copy of the text that lasts until recording ends, for a step to name
  // what it restores (a key) without an allocation of its own.
  std::string_view Keep(std::string_view text);
  // Holds an effect back until the request commits.
  void Defer(Effect e);

  // Opens a savepoint here; every Open is ended by exactly one Release or
  // RollbackTo of its mark, innermost first.
  Mark Open();
  // Ends a savepoint whose span went well: its changes now belong to the
  // enclosing span, keeping only what that span cannot restore already.
  void Release(const Mark& m);
  // Ends a savepoint by taking back every change recorded after its mark,
  // newest first (a step that fails is logged, and the older ones still
  // run), and dropping the effects held back after it. Recording goes on.
  void RollbackTo(const Mark& m);
  // Takes back everything and stops recording.
  void Rollback();
  // Keeps every change and stops recording; returns the effects to send,
  // in the order they were emitted.
  std::vector<Effect> Commit();

  // What a watcher is told: a request began, or ended with its changes kept
  // or taken back. Test builds check the world there (see Store::Edit).
  enum class Moment { Began, Committed, RolledBack };
  void SetWatcher(std::function<void(Moment)> watcher) { watcher_ = std::move(watcher); }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  // A step's closure, made in the arena: calling it runs the step; it is
  // destroyed with its holder (the arena's room comes back only whole).
  class Undo {
   public:
    Undo() = default;
    template <class Fn>
    Undo(std::pmr::memory_resource& arena, Fn&& fn) {
      using Held = std::decay_t<Fn>;
      void* room = arena.allocate(sizeof(Held), alignof(Held));
      self_ = new (room) Held(std::forward<Fn>(fn));
      call_ = [](void* self) { (*static_cast<Held*>(self))(); };
      drop_ = [](void* self) noexcept { static_cast<Held*>(self)->~Held(); };
    }
    Undo(Undo&& o) noexcept : call_(o.call_), drop_(o.drop_), self_(std::exchange(o.self_, nullptr)) {}
    Undo& operator=(Undo&& o) noexcept {
      if (this != &o) {
        reset();
        call_ = o.call_;
        drop_ = o.drop_;
        self_ = std::exchange(o.self_, nullptr);
      }
      return *this;
    }
    Undo(const Undo&) = delete;
    Undo& operator=(const Undo&) = delete;
    ~Undo() { reset(); }
    void operator()() const { call_(self_); }

   private:
    void reset() noexcept {
      if (self_) drop_(self_);
      self_ = nullptr;
    }
    void (*call_)(void*) = nullptr;
    void (*drop_)(void*) noexcept = nullptr;
    void* self_ = nullptr;
  };
  struct Step {
    Undo undo;
    std::string_view name;  // in the arena; empty: never dropped
    size_t prev = kNone;    // the newest earlier step of the same name
  };
  using Names = std::pmr::unordered_map<std::string_view, size_t>;

  // The first step of the innermost open span.
  size_t floor() const;
  void undoAfter(size_t at);
  void clear();

  bool active_ = false;
  // The arena of the steps, given back whole when recording ends (its first
  // room is here, so a request of few steps allocates none). Declared before
  // what lives in it.
  alignas(std::max_align_t) std::byte firstRoom_[2048];
  std::pmr::monotonic_buffer_resource arena_{firstRoom_, sizeof firstRoom_};
  std::vector<Step> undo_;
  std::vector<Effect> effects_;
  std::optional<Names> newest_{std::in_place, &arena_};  // name -> its newest step
  std::vector<size_t> open_;                        // open savepoints' marks, innermost last
  std::function<void(Moment)> watcher_;
};

template <class F>
void Journal::OnUndo(F&& undo, std::string_view name) {
  if (!active_) return;
  size_t prev = kNone;
  std::string_view kept;
  if (!name.empty()) {
    auto it = newest_->find(name);
    if (it != newest_->end()) {
      // The span already holds a step that restores what was there when it
      // began: taking it back needs no other.
      if (it->second >= floor()) return;
      prev = it->second;
      kept = it->first;
    } else {
      kept = Keep(name);
    }
  }
  // Kept whole or not at all: a step that cannot be named is not kept.
  undo_.push_back(Step{Undo(arena_, std::forward<F>(undo)), kept, prev});
  if (kept.empty()) return;
  try {
    (*newest_)[kept] = undo_.size() - 1;
  } catch (...) {
    undo_.pop_back();
    throw;
  }
}

}  // namespace runtime
