// The event printer's thread: it prints the activity log's events in the
// print scope (logs.hpp formats them) to an output, standard output for a
// running twin, until it is stopped; a reader of that output that stops
// reading holds nothing else up, and a stop waits for it no longer than its
// deadline. Server::startEventPrinter is defined here too.
//
// Thread-safety: a printer is started and stopped from one thread (StopNow
// may come from another); its own thread only reads its queue and writes.
#pragma once

#include "runtime/logs.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>

namespace runtime {

// An output written with write(2) line by line, so that no stdio buffer
// keeps a line a stalled reader held back (the exit would wait to flush
// it). Once hurried (a stop whose grace is over), a write whose reader takes
// nothing of it for a while gives up, and from then on what is not written
// yet is dropped; a reader that keeps taking (a file, a pipe read as it
// comes) gets every line. Either way the output ends with a whole line.
class CutOffOutput : public std::streambuf {
 public:
  // How long a hurried write may take nothing before its reader is taken to
  // have stopped reading: between lines, and inside a line whose start the
  // output took (only an output that is not a pipe takes part of a line).
  static constexpr std::chrono::milliseconds kStall{100};
  static constexpr std::chrono::milliseconds kLineStall{1000};
  explicit CutOffOutput(int fd) : fd_(fd) {}
  void Hurry() { hurried_.store(true); }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  // Writes all of the piece (whole lines), false once given up on.
  bool writeAll(std::string_view piece);
  const int fd_;
  std::atomic<bool> hurried_{false};
  bool cut_ = false;  // the printer's thread alone reads and writes it
  std::string pending_;
};

// A thread that prints the activity log's events in the scope until its
// queue is closed.
class EventPrinter {
 public:
  // cut: the output's cut-off, or null when it has none (then stopping
  // waits for the last line, however long).
  EventPrinter(ActivityLog& log, std::ostream& out, const PrintScope& scope, CutOffOutput* cut);
  EventPrinter(const EventPrinter&) = delete;
  EventPrinter& operator=(const EventPrinter&) = delete;
  ~EventPrinter();

  // Closes the queue and waits until the thread has printed the lines it
  // held (a request's line waits for its status), or until the deadline (or
  // StopNow). Past it, a record still not filled is left out (its client
  // never got its answer whole) and the whole lines behind it are written;
  // the output is hurried, so a reader that has stopped reading holds the
  // thread no longer, woken out of any write that holds it. Joins the
  // thread.
  void Stop(std::chrono::steady_clock::time_point deadline);
  // Ends the wait of a Stop under way (or to come) at once.
  void StopNow();

 private:
  CutOffOutput* const cut_;
  std::shared_ptr<EventQueue> queue_;
  std::function<void()> cancel_;
  std::thread thread_;
  std::mutex mu_;  // guards done_ and now_
  std::condition_variable cv_;
  bool done_ = false;
  bool now_ = false;
};

// The printer of standard output.
class StdoutPrinter {
 public:
  StdoutPrinter(ActivityLog& log, const PrintScope& scope) : printer_(log, out_, scope, &buf_) {}
  EventPrinter& printer() { return printer_; }

 private:
  CutOffOutput buf_{STDOUT_FILENO};
  std::ostream out_{&buf_};
  EventPrinter printer_;  // last: it ends before the output goes
};

}  // namespace runtime
