// The listener's answer writer: an answer's head and body sent in slices,
// so that the reads waiting on its caller's answers see them move, and so
// that its request stops counting as under way only as the last of it goes
// (Callers::Ticket::Answered). It knows sockets, not the HTTP library: the
// head comes made.
//
// Thread-safety: one answer is sent by one thread; a sink belongs to it.
#pragma once

#include "runtime/callers.hpp"

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <string_view>

namespace runtime {

// Where an answer's bytes go: a connection's socket, or a test's recorder.
class AnswerSink {
 public:
  virtual ~AnswerSink() = default;
  // One write of the parts (sendmsg's, with its flags): how many bytes it
  // took, or -1 with errno set (never EINTR). A write without MSG_DONTWAIT
  // waits until the sink takes some of them: the listener's sockets block,
  // and the watchdog shuts one down at its deadline, so that the write
  // fails.
  virtual ssize_t Send(const iovec* parts, int count, int flags) noexcept = 0;
};

// A connected socket as a sink.
class SocketSink final : public AnswerSink {
 public:
  explicit SocketSink(int fd) : fd_(fd) {}
  ssize_t Send(const iovec* parts, int count, int flags) noexcept override;

 private:
  const int fd_;
};

// What hears of an answer's bytes leaving (the answer's share of the bound
// on large answers).
class AnswerMoves {
 public:
  virtual ~AnswerMoves() = default;
  virtual void Moved() noexcept = 0;
};

// The bytes written in one go: the most an answer is tried whole in, and
// the slices a larger one goes in.
inline constexpr size_t kAnswerSlice = 256 * 1024;

// Sends an answer's head (never empty) and body, telling `moves` (when
// given) as its bytes go. Every byte but the last goes marked as more to
// come (MSG_MORE): the kernel holds back a short last segment of them for
// the last byte, which goes alone once `done` (when given) has stopped
// counting the request as under way. So the answer leaves in the segments
// it always did, and no client can have read it whole while its request
// still counts.
//
// An answer of one slice or less is first tried in one write that never
// waits, its request no longer counted: most go whole that way, in one
// system call. One the sink cannot take whole counts again (it has not
// reached its client: Ticket::UnderWayAgain) and goes on as above.
//
// 0 once every byte is taken; else the errno of the write that failed.
int SendAnswer(AnswerSink& sink, std::string_view head, std::string_view body, AnswerMoves* moves,
               Callers::Ticket* done) noexcept;

}  // namespace runtime
