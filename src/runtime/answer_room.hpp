// How far a read's answer may grow, while it is built under the server lock,
// before it is known that it cannot go: the room its caller has in the
// answer bound.
//
// A read learns its answer's size by building it, and a large answer whose
// caller has no room is taken back and waits. Building all of it to learn
// that would cost the server lock what the whole answer costs, for every
// read a caller sends at once; so while its caller has no room, a read's
// builders stop as soon as what they counted shows the answer is large
// (AnswerBound::Large), and the road takes the read back at once. A caller
// with room builds its answers whole, as a small answer always is.
//
// The room is the calling thread's while an AnswerRoom lives: the builders
// of a handler (a list's rows, a GraphQL execution) read it where they
// count what they build, and never take it across threads.
//
// Thread-safety: each thread has a room of its own.
#pragma once

#include <cstdint>

namespace runtime {

// Thrown by a builder whose answer outgrew its room: the road takes the read
// back as a read whose answer did not fit. Not a std::exception, so that no
// handler takes it for a failure of its own.
struct AnswerOutgrown {};

class AnswerRoom {
 public:
  static constexpr uint64_t kUnbounded = UINT64_MAX;
  // While it lives, an answer built on this thread is large past `bytes` of
  // text (kUnbounded: it may grow to any size).
  explicit AnswerRoom(uint64_t bytes) noexcept;
  ~AnswerRoom();
  AnswerRoom(const AnswerRoom&) = delete;
  AnswerRoom& operator=(const AnswerRoom&) = delete;
  // Whether a builder found the answer past its room.
  bool Outgrown() const noexcept;

  // The room of the answer built on this thread: the bytes of text past
  // which it cannot go (kUnbounded outside an AnswerRoom).
  static uint64_t Left() noexcept;
  // A builder found that the answer's text passes the room: marks it, so
  // that the road takes the read back whatever the handler makes of it.
  static void Outgrew() noexcept;
  // Outgrew, then throws AnswerOutgrown.
  [[noreturn]] static void Stop();

 private:
  uint64_t saved_;
  bool savedOutgrown_;
};

}  // namespace runtime
