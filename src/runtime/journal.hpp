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
// Thread-safety: used only with the server lock held, by the request that
// holds it. Nothing here locks.
#pragma once

#include "json/json.hpp"
#include "runtime/values.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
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

  // Records how to take back a change, before the change is made. A step
  // with a name is dropped when the innermost open savepoint's span already
  // holds a step of that name.
  void OnUndo(std::function<void()> undo, std::string name = {});
  // Whether the innermost open span already holds a step of this name (so
  // that one more would be dropped).
  bool Holds(const std::string& name) const;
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
  struct Step {
    std::function<void()> undo;
    std::string name;   // empty: never dropped
    size_t prev = kNone;  // the newest earlier step of the same name
  };

  // The first step of the innermost open span.
  size_t floor() const;
  void undoAfter(size_t at);
  void clear();

  bool active_ = false;
  std::vector<Step> undo_;
  std::vector<Effect> effects_;
  std::unordered_map<std::string, size_t> newest_;  // name -> its newest step
  std::vector<size_t> open_;                        // open savepoints' marks, innermost last
  std::function<void(Moment)> watcher_;
};

}  // namespace runtime
