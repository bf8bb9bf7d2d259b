// Turns and room to prepare request bodies (read, build and check a document
// before the server lock), and the lines their requests queue in for the
// lock.
//
// Bodies are sorted by what they weigh into parts (small, mid-size, large):
// a body's part is the one it is admitted to, and it never waits behind the
// bodies of a larger part for room or for a turn. For the server lock its
// request competes with at most one request of each larger part of each
// caller (below).
//
// A turn is the right to do the preparing: each part has about as many as
// the processors the process may run on, and a body holds one only while it
// is read and built, never while its request waits (a network delay, the
// server lock), so a waiting request keeps no other from being prepared.
//
// Room is the memory prepared bodies hold: a body holds room for what it
// weighs (its text while it is read, then its prepared form) from before it
// is read until its request is done with it, and each part's room is
// bounded, so however many requests wait, what their bodies hold stays under
// the bounds. A body larger than its whole part is admitted once that part
// is empty, so none waits for ever. A body is a document of the gate's
// memory burst (MemoryBurst) from when it asks for room until its room
// ends, heavy by the room it first asks for, and every byte of room it is
// given counts toward the burst's give-back: after a burst of bodies the
// memory the allocator keeps free goes back to the system.
//
// Turns and room are shared between callers (Callers): one caller holds at
// most half of a part's turns and of its room (a body larger than that is
// admitted while its caller holds nothing else of the part), each caller's
// bodies are admitted in the order they asked, and the callers' in turn, so
// that a caller with many bodies waiting delays another's first by at most
// one of its own. A body waits as one of its caller's waiting requests, and
// is dropped once its client has left.
//
// The requests of each part but the smallest queue for the server lock in a
// line of their caller's (Callers::Ticket::Take): at most one of a caller's
// waits for the lock beside the others, so a small body's request competes
// for the lock with at most one of each larger part of each caller, however
// many stream in.
//
// Thread-safety: all members may be called from any thread.
#pragma once

#include "runtime/callers.hpp"
#include "runtime/free_memory.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runtime {

class PreparationGate {
 public:
  struct Limits {
    // Turns of each part.
    size_t turns = 2;
    // The most a body weighs to be admitted to each part but the last,
    // smallest first (a body heavier than all goes to the last part).
    std::vector<size_t> weights = {size_t{64} << 10, size_t{1} << 20};
    // The room of each part, smallest first: one more than weights.
    std::vector<size_t> rooms = {size_t{16} << 20, size_t{32} << 20, size_t{128} << 20};
  };
  // `burst`: the memory burst its bodies are documents of.
  explicit PreparationGate(const Limits& limits, MemoryBurst& burst = MemoryBurst::Process());
  PreparationGate(const PreparationGate&) = delete;
  PreparationGate& operator=(const PreparationGate&) = delete;

  // About one turn a processor this process may run on (its CPU affinity,
  // and its cgroup's CPU quota), two at least.
  static size_t DefaultTurns();
  // The processors a cgroup's cpu.max ("150000 100000": a quota and a
  // period, in microseconds) lets a process use, rounded up; none for "max"
  // or a text that is not of that form.
  static std::optional<size_t> CpusOfQuota(std::string_view cpuMax);

  // A turn while it lives, or until End; an empty one holds nothing.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& o) noexcept : gate_(o.gate_), part_(o.part_), caller_(std::move(o.caller_)) { o.gate_ = nullptr; }
    Turn& operator=(Turn&& o) noexcept;
    ~Turn() { End(); }
    void End() noexcept;

   private:
    friend class PreparationGate;
    PreparationGate* gate_ = nullptr;
    size_t part_ = 0;
    std::string caller_;
  };

  // Room while it lives, or until End; an empty one holds nothing.
  class Room {
   public:
    Room() = default;
    Room(Room&& o) noexcept
        : gate_(o.gate_), bytes_(o.bytes_), part_(o.part_), heavy_(o.heavy_), caller_(std::move(o.caller_)) {
      o.gate_ = nullptr;
    }
    Room& operator=(Room&& o) noexcept;
    ~Room() { End(); }
    void End() noexcept;
    size_t Bytes() const { return gate_ ? bytes_ : 0; }
    // The part it was admitted to, 0 the smallest.
    size_t Part() const { return part_; }

   private:
    friend class PreparationGate;
    PreparationGate* gate_ = nullptr;
    size_t bytes_ = 0;
    size_t part_ = 0;
    bool heavy_ = false;  // heavy work of the memory burst, as it began
    std::string caller_;
  };

  // Waits for room for `bytes` in the part they belong to, as `who`'s (see
  // above: its caller's part of the room, turns between callers): throws
  // ClientGone once its client has left, CallerBusy when its caller has as
  // many requests waiting as it may. None: a body of no caller, which waits
  // in the order it came.
  Room Reserve(size_t bytes, const Callers::Ticket* who = nullptr);
  // Waits for a turn of the room's part, as Reserve does.
  Turn Enter(const Room& room, const Callers::Ticket* who = nullptr);
  // Makes the room hold `bytes` if that needs no waiting: always when it
  // holds no more than now (it stays in its part); more only when the part
  // the bytes belong to (a larger one, for a body grown past its own) has
  // the room and no body waits for it. False, the room unchanged, otherwise.
  bool Fit(Room& room, size_t bytes);
  // Makes the room hold `bytes` in its own part whether that has the room or
  // not: what a body already holds is counted, and the bodies waiting wait
  // the longer. The body stays in the part it was admitted to.
  void Settle(Room& room, size_t bytes);
  // The line of its caller's (Callers::Ticket::Take) the request of a body
  // with this room queues in for the server lock: 0, none, for the smallest
  // part.
  static size_t LockLine(const Room& room) {
    // More parts than lines share the last.
    return room.part_ == 0 ? 0 : std::min(room.part_, Callers::kLines - 1);
  }

  // Turns held, and bodies waiting for one; bytes of room held, and bodies
  // waiting for room, now (all parts together).
  size_t Held() const;
  size_t Waiting() const;
  size_t RoomHeld() const;
  size_t RoomWaiting() const;

 private:
  // Units of one thing (turns, or bytes of a part of the room) handed out
  // fairly between callers: each caller's in the order it asked, the
  // callers' in turn (a waiter's round is one past its caller's waiter
  // before it, or the line's round when its caller has none waiting), and
  // no caller holding more than half of the line unless it holds nothing
  // else of it.
  struct Waiter {
    Waiter(size_t u, std::string_view c) : units(u), caller(c) {}
    size_t units;
    std::string caller;
    uint64_t round = 0;
    uint64_t seq = 0;
    bool admitted = false;
    std::condition_variable cv;
  };
  struct Line {
    explicit Line(size_t c) : capacity(c) {}
    size_t capacity;
    size_t held = 0;
    std::vector<Waiter*> waiting;  // by (round, seq)
    // By caller: what it holds, how many of its wait, its latest round.
    struct Of {
      size_t held = 0;
      size_t waiting = 0;
      uint64_t round = 0;
    };
    std::map<std::string, Of, std::less<>> callers;
    uint64_t round = 0;
    uint64_t seq = 0;
    // Room for `units` more now; one asking for more than the whole line is
    // admitted alone.
    bool fits(size_t units) const { return held == 0 || held + units <= capacity; }
    // Room in its caller's part for `units` more.
    bool callerFits(std::string_view caller, size_t units) const;
    void hold(std::string_view caller, size_t units);
    void letGo(std::string_view caller, size_t units);
  };
  struct Part {
    Part(size_t turns, size_t room) : turns(turns), room(room) {}
    Line turns;
    Line room;
  };
  void take(std::unique_lock<std::mutex>& lk, Line& line, size_t units, const Callers::Ticket* who);
  void give(Line& line, std::string_view caller, size_t units);
  // Admits the waiters that may go now.
  void admit(Line& line);
  size_t partOf(size_t bytes) const;
  void endTurn(Turn& turn) noexcept;
  void endRoom(Room& room) noexcept;

  const std::vector<size_t> weights_;
  MemoryBurst& burst_;
  mutable std::mutex mu_;
  std::deque<Part> parts_;  // never moved: waiters live in place
};

}  // namespace runtime
