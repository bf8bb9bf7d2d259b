// How the listener sends an answer: every byte, in order; every byte but the
// last marked as more to come, so that the last goes at once; its request
// no longer counted as under way just before the last of it goes, and
// counted again when a first write that was to take it whole does not.
#include "runtime/callers.hpp"
#include "runtime/http_send.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <vector>

using runtime::AnswerMoves;
using runtime::AnswerSink;
using runtime::Callers;
using runtime::kAnswerSlice;
using runtime::SendAnswer;

namespace {

constexpr const char* kKey = "peer\nowner";

// Takes what it is given, as a socket would, and tells what each write was.
class Recorder final : public AnswerSink {
 public:
  struct Write {
    std::string bytes;
    int flags = 0;
    bool underWay = false;  // the request counted when it was made
  };

  explicit Recorder(Callers& callers) : callers_(callers) {}

  // Each write takes at most this many bytes (0: whatever it is given);
  // `failWith` fails every write after `failAfter` with that errno; a
  // write that never waits finds no room while `full`.
  size_t takes = 0;
  int failWith = 0;
  size_t failAfter = 0;
  bool full = false;

  ssize_t Send(const iovec* parts, int count, int flags) noexcept override {
    if (failWith != 0 && writes.size() >= failAfter) {
      errno = failWith;
      return -1;
    }
    if (full && (flags & MSG_DONTWAIT)) {
      errno = EAGAIN;
      return -1;
    }
    Write w;
    w.flags = flags;
    w.underWay = callers_.Of(kKey).requests > 0;
    for (int i = 0; i < count; ++i) w.bytes.append(static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
    if (takes != 0 && w.bytes.size() > takes) w.bytes.resize(takes);
    const auto n = static_cast<ssize_t>(w.bytes.size());
    writes.push_back(std::move(w));
    return n;
  }

  std::string all() const {
    std::string out;
    for (const auto& w : writes) out += w.bytes;
    return out;
  }

  std::vector<Write> writes;

 private:
  Callers& callers_;
};

struct Moves final : AnswerMoves {
  void Moved() noexcept override { ++count; }
  int count = 0;
};

const std::string kHead = "HTTP/1.1 200 OK\r\nContent-Length: N\r\n\r\n";

TEST(SendAnswer, EveryByteGoesInOrderAndOnlyTheLastGoesUnmarked) {
  struct Case {
    const char* name;
    size_t body;
    size_t takes;  // what a write takes at most (0: all)
    bool full;     // the write that never waits finds no room
  } cases[] = {
      {"a small answer, taken whole", 100, 0, false},
      {"a small answer the socket takes in part", 100, 10, false},
      {"a small answer that finds no room", 100, 0, true},
      {"no body", 0, 0, false},
      {"a slice exactly", kAnswerSlice - kHead.size(), 0, false},
      {"a byte past a slice", kAnswerSlice - kHead.size() + 1, 0, false},
      {"a large answer", 3 * kAnswerSlice + 7, 0, false},
      {"a large answer taken a little at a time", kAnswerSlice + 100, 50000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Callers callers(Callers::Limits{});
    Callers::Ticket ticket = callers.Enter(kKey, nullptr);
    Recorder sink(callers);
    sink.takes = c.takes;
    sink.full = c.full;
    Moves moves;
    std::string body(c.body, 'b');
    for (size_t i = 0; i < body.size(); i += 997) body[i] = static_cast<char>('a' + i % 26);

    ASSERT_EQ(SendAnswer(sink, kHead, body, &moves, &ticket), 0);
    EXPECT_EQ(sink.all(), kHead + body);
    ASSERT_FALSE(sink.writes.empty());
    EXPECT_EQ(callers.Of(kKey).requests, 0u) << "still under way once sent";
    EXPECT_GE(moves.count, 1);
    const auto& last = sink.writes.back();
    EXPECT_EQ(last.flags & MSG_MORE, 0) << "the last byte held back as more to come";
    EXPECT_FALSE(last.underWay) << "counted while its last byte went";
    const bool whole = sink.writes.size() == 1;
    if (whole) {
      // Taken whole by the one write that never waits.
      EXPECT_NE(last.flags & MSG_DONTWAIT, 0);
      continue;
    }
    // Else: the last byte alone, every write before it marked and made
    // while the request still counted (the first, when it was to take
    // the answer whole, excepted).
    EXPECT_EQ(last.bytes.size(), 1u);
    for (size_t i = 0; i + 1 < sink.writes.size(); ++i) {
      const auto& w = sink.writes[i];
      if (i == 0 && (w.flags & MSG_DONTWAIT)) continue;
      EXPECT_NE(w.flags & MSG_MORE, 0) << "write " << i << " not marked as more to come";
      EXPECT_TRUE(w.underWay) << "write " << i << ": the request no longer counted, its answer not out";
    }
  }
}

// Without a ticket (a refusal whose body is still to come), nothing is
// tried whole and nothing is counted; a write that fails ends the answer
// with its error, the request no longer counted all the same once the
// ticket goes.
TEST(SendAnswer, AFailedWriteEndsTheAnswerWithItsError) {
  Callers callers(Callers::Limits{});
  {
    Callers::Ticket ticket = callers.Enter(kKey, nullptr);
    Recorder sink(callers);
    sink.failWith = EPIPE;
    sink.failAfter = 2;
    const std::string body(3 * kAnswerSlice, 'x');
    EXPECT_EQ(SendAnswer(sink, kHead, body, nullptr, &ticket), EPIPE);
    EXPECT_EQ(sink.writes.size(), 2u);
  }
  EXPECT_EQ(callers.Of(kKey).requests, 0u);

  Callers::Ticket ticket = callers.Enter(kKey, nullptr);
  Recorder sink(callers);
  ASSERT_EQ(SendAnswer(sink, kHead, "{}", nullptr, nullptr), 0);
  EXPECT_EQ(sink.all(), kHead + "{}");
  EXPECT_EQ(sink.writes.front().flags & MSG_DONTWAIT, 0);
  EXPECT_EQ(callers.Of(kKey).requests, 1u) << "a request answered without its ticket stopped counting";
}

}  // namespace
