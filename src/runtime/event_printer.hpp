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
#include <thread>

namespace runtime {

// An output written with write(2) line by line, so that no stdio buffer
// keeps a line a stalled reader held back (the exit would wait to flush
// it), and once cut off, a write gives up and what is not written yet is
// dropped.
class CutOffOutput : public std::streambuf {
 public:
  explicit CutOffOutput(int fd) : fd_(fd) {}
  void CutOff() { cut_.store(true); }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  const int fd_;
  std::atomic<bool> cut_{false};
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
  // StopNow): then the output is cut off, the lines not written yet are
  // dropped, and the thread, woken out of any write or wait that holds it,
  // ends. Joins the thread.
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

// Installs the handler of the signal that wakes a printer out of a write,
// and blocks it in the calling thread (and so in every thread it starts from
// now on): only a printer's thread takes it. Call before any thread starts.
void blockPrinterWake();

}  // namespace runtime
