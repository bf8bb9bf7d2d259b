// The undo record of one request: how to take back every change the request
// has made to the world so far (records put, deleted or changed in place,
// counters drawn, the clock's step), and the effects it has emitted, which
// are held back until the request ends well. A request whose handler fails
// is rolled back, so that the world is exactly as it was before it; one that
// ends well commits, and its effects go out in the order they were emitted.
//
// Marks allow a part of a request to be taken back alone (an operation run
// in-process that fails): rolling back to a mark undoes only what came after
// it.
//
// Thread-safety: used only with the server lock held, by the request that
// holds it. Nothing here locks.
#pragma once

#include "json/json.hpp"
#include "runtime/values.hpp"

#include <functional>
#include <string>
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
  };

  // Whether changes are being recorded (between Begin and Commit or
  // Rollback). While not, recording does nothing.
  bool Active() const { return active_; }
  // Starts recording one request's changes.
  void Begin();
  Mark Here() const { return {undo_.size(), effects_.size()}; }

  // Records how to take back a change that has just been made.
  void OnUndo(std::function<void()> undo);
  // Holds an effect back until the request commits.
  void Defer(Effect e);

  // Takes back every change recorded after the mark, newest first, and
  // drops the effects held back after it. Recording goes on.
  void RollbackTo(const Mark& m);
  // Takes back everything and stops recording.
  void Rollback();
  // Keeps every change and stops recording; returns the effects to send,
  // in the order they were emitted.
  std::vector<Effect> Commit();

 private:
  bool active_ = false;
  std::vector<std::function<void()>> undo_;
  std::vector<Effect> effects_;
};

}  // namespace runtime
