// Turns and room to prepare request bodies (read, build and check a document
// before the server lock).
//
// A turn is the right to do that work: there are about as many as the
// processors the process may run on, and a body holds one only while it is
// read and built, never while its request waits (a network delay, the server
// lock), so a waiting request keeps no other from being prepared.
//
// Room is the memory prepared bodies hold: a body holds room for what it
// weighs (its text while it is read, then its prepared form) from before it
// is read until its request is done with it, and the room is bounded, so
// however many requests wait, what their bodies hold stays under the bound.
// The room has a part for small bodies and one for large ones, so a small
// body never waits behind large ones; each part admits bodies in the order
// they asked, and a body larger than its whole part is admitted once that
// part is empty, so none waits for ever. When the room empties and enough
// was prepared since it last did, the memory the allocator keeps free goes
// back to the system.
//
// Thread-safety: all members may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>

namespace runtime {

class PreparationGate {
 public:
  struct Limits {
    size_t turns = 2;
    // The room's part for large bodies, the part for small ones, and the
    // most a small body weighs.
    size_t room = size_t{128} << 20;
    size_t smallRoom = size_t{32} << 20;
    size_t small = size_t{1} << 20;
    // The free memory is returned once bodies that asked for this much room
    // or more were prepared since it last was.
    size_t trimAfter = size_t{16} << 20;
  };
  explicit PreparationGate(const Limits& limits);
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
    Turn(Turn&& o) noexcept : gate_(o.gate_) { o.gate_ = nullptr; }
    Turn& operator=(Turn&& o) noexcept;
    ~Turn() { End(); }
    void End() noexcept;

   private:
    friend class PreparationGate;
    explicit Turn(PreparationGate* g) : gate_(g) {}
    PreparationGate* gate_ = nullptr;
  };

  // Room while it lives, or until End; an empty one holds nothing.
  class Room {
   public:
    Room() = default;
    Room(Room&& o) noexcept : gate_(o.gate_), bytes_(o.bytes_), large_(o.large_) { o.gate_ = nullptr; }
    Room& operator=(Room&& o) noexcept;
    ~Room() { End(); }
    void End() noexcept;
    size_t Bytes() const { return gate_ ? bytes_ : 0; }

   private:
    friend class PreparationGate;
    PreparationGate* gate_ = nullptr;
    size_t bytes_ = 0;
    bool large_ = false;
  };

  // Waits for a turn.
  Turn Enter();
  // Waits for room for `bytes`.
  Room Reserve(size_t bytes);
  // Makes the room hold `bytes` if that needs no waiting: always when it
  // holds no more than now; more only when its part has the room and no
  // body waits for it. False, the room unchanged, otherwise.
  bool Fit(Room& room, size_t bytes);
  // Makes the room hold `bytes` whether its part has the room or not: what
  // a body already holds is counted, and the bodies waiting wait the longer.
  void Settle(Room& room, size_t bytes);

  // Turns held, and bodies waiting for one; bytes of room held, and bodies
  // waiting for room, now.
  size_t Held() const;
  size_t Waiting() const;
  size_t RoomHeld() const;
  size_t RoomWaiting() const;

 private:
  // Units of one thing (turns, or bytes of a part of the room) handed out in
  // the order they were asked for.
  struct Waiter {
    explicit Waiter(size_t u) : units(u) {}
    size_t units;
    bool admitted = false;
    std::condition_variable cv;
  };
  struct Line {
    explicit Line(size_t c) : capacity(c) {}
    size_t capacity;
    size_t held = 0;
    std::deque<Waiter*> waiting;
    // Room for `units` more now; one asking for more than the whole line is
    // admitted alone.
    bool fits(size_t units) const { return held == 0 || held + units <= capacity; }
  };
  void take(std::unique_lock<std::mutex>& lk, Line& line, size_t units);
  void give(Line& line, size_t units);
  Line& roomOf(bool large) { return large ? largeRoom_ : smallRoom_; }
  void endTurn() noexcept;
  void endRoom(Room& room) noexcept;

  const size_t smallBody_;  // a body heavier than this takes the large part
  const size_t trimAfter_;
  mutable std::mutex mu_;
  Line turns_;
  Line smallRoom_;
  Line largeRoom_;
  size_t sinceTrim_ = 0;  // room asked for since the memory was last returned
};

}  // namespace runtime
