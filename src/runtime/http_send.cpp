/*
 * Writes an answer held as two separate buffers without joining them, by treating head and body as
 * one run of byte offsets. SendAnswer picks the ranges and the moment the ticket changes,
 * sendRange repeats writes until a range is gone, and sendOnce maps a range onto at most two iovec
 * parts for the sink.
 */
#include "runtime/http_send.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace runtime {

ssize_t SocketSink::Send(const iovec* parts, int count, int flags) noexcept {
  msghdr m{};
  m.msg_iov = const_cast<iovec*>(parts);
  m.msg_iovlen = static_cast<size_t>(count);
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE, which
    // by default ends the process.
    const ssize_t sent = ::sendmsg(fd_, &m, flags | MSG_NOSIGNAL);
    if (sent >= 0 || errno != EINTR) return sent;
  }
}

namespace {

// One write of bytes [from, to) of head and body together (from < to).
ssize_t sendOnce(AnswerSink& sink, std::string_view head, std::string_view body, size_t from, size_t to,
                 int flags) noexcept {
  iovec parts[2];
  int n = 0;
  if (from < head.size()) {
    const size_t end = std::min(to, head.size());
    parts[n++] = iovec{const_cast<char*>(head.data() + from), end - from};
  }
  if (to > head.size()) {
    // With a head of 100 bytes, the range 80 to 130 gives 20 bytes of head, then 30 of body from
    // its start.
    const size_t begin = std::max(from, head.size()) - head.size();
    parts[n++] = iovec{const_cast<char*>(body.data() + begin), to - head.size() - begin};
  }
  return sink.Send(parts, n, flags);
}

bool wouldWait(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// Sends bytes [from, to) of head and body together, each write waiting
// until the sink takes some of them: 0, or the errno of the write that
// failed.
int sendRange(AnswerSink& sink, std::string_view head, std::string_view body, size_t from, size_t to,
              int flags) noexcept {
  while (from < to) {
    const ssize_t sent = sendOnce(sink, head, body, from, to, flags);
    if (sent < 0) return errno;
    from += static_cast<size_t>(sent);
  }
  return 0;
}

}  // namespace

int SendAnswer(AnswerSink& sink, std::string_view head, std::string_view body, AnswerMoves* moves,
               Callers::Ticket* done) noexcept {
  // The offset of the final byte; a non-empty head keeps this from wrapping below zero.
  const size_t last = head.size() + body.size() - 1;
  size_t at = 0;
  if (done && last < kAnswerSlice) {
    done->Answered();
    const ssize_t sent = sendOnce(sink, head, body, 0, last + 1, MSG_DONTWAIT);
    if (sent < 0 && !wouldWait(errno)) return errno;
    if (sent == static_cast<ssize_t>(last + 1)) {
      if (moves) moves->Moved();
      return 0;
    }
    done->UnderWayAgain();
    // Bytes already taken are not sent again: the loop resumes after them, or is skipped when only
    // the last byte remains.
    at = sent > 0 ? static_cast<size_t>(sent) : 0;
  }
  while (at < last) {
    const size_t to = std::min(last, at + kAnswerSlice);
    if (const int err = sendRange(sink, head, body, at, to, MSG_MORE)) return err;
    at = to;
    if (moves) moves->Moved();
  }
  if (done) done->Answered();
  // Without MSG_MORE, this byte also releases what the kernel held back.
  if (const int err = sendRange(sink, head, body, last, last + 1, 0)) return err;
  if (moves) moves->Moved();
  return 0;
}

}  // namespace runtime
