#include "runtime/event_printer.hpp"

#include "runtime/process.hpp"
#include "runtime/server.hpp"
#include "runtime/wake_signal.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <memory>
#include <utility>

namespace runtime {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

CutOffOutput::int_type CutOffOutput::overflow(int_type c) {
  if (!traits_type::eq_int_type(c, traits_type::eof())) pending_ += traits_type::to_char_type(c);
  return traits_type::not_eof(c);
}

std::streamsize CutOffOutput::xsputn(const char* s, std::streamsize n) {
  pending_.append(s, static_cast<size_t>(n));
  return n;
}

int CutOffOutput::sync() {
  std::string_view left = pending_;
  while (!left.empty() && !cut_) {
    // Whole lines of at most PIPE_BUF bytes a write: a pipe takes such a
    // write whole or not at all, so a write given up on never leaves the
    // output inside a line.
    const size_t fit = std::min(left.size(), size_t{PIPE_BUF});
    size_t end = left.rfind('\n', fit - 1);
    if (end == std::string_view::npos) end = std::min(left.find('\n'), left.size() - 1);
    const std::string_view piece = left.substr(0, end + 1);
    if (!writeAll(piece)) break;
    left.remove_prefix(piece.size());
  }
  const bool written = left.empty();
  pending_.clear();
  return written ? 0 : -1;
}

bool CutOffOutput::writeAll(std::string_view piece) {
  size_t done = 0;
  auto moved = Clock::now();
  while (done < piece.size()) {
    const ssize_t n = ::write(fd_, piece.data() + done, piece.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      moved = Clock::now();
      continue;
    }
    if (n < 0 && errno != EINTR) return false;
    // Woken with nothing taken: hurried, a reader that has taken nothing for
    // the stall has stopped reading, and nothing more is written. An output
    // that took part of a line (not a pipe) gets longer to take the rest, so
    // that what its reader sees ends with a whole line.
    if (!hurried_.load()) continue;
    const bool inLine = done > 0 && piece[done - 1] != '\n';
    if (Clock::now() - moved >= (inLine ? kLineStall : kStall)) {
      cut_ = true;
      return false;
    }
  }
  return true;
}

EventPrinter::EventPrinter(ActivityLog& log, std::ostream& out, const PrintScope& scope, CutOffOutput* cut)
    : cut_(cut) {
  auto [queue, cancel] = log.Subscribe(scope);
  queue_ = queue;
  cancel_ = std::move(cancel);
  thread_ = std::thread([this, queue = queue, &out, scope] {
    if (cut_) {
      // This thread alone takes the wake signal (Run blocks it in every
      // other), so that a write the reader of standard output holds up
      // returns.
      sigset_t wake;
      sigemptyset(&wake);
      sigaddset(&wake, kWakeSignal);
      pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
    }
    // An event that cannot be printed (no memory for its line) is dropped,
    // as a full queue drops one.
    for (bool printed = false; !printed;) {
      try {
        PrintEvents(*queue, out, scope);
        printed = true;
      } catch (...) {
      }
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
  });
}

EventPrinter::~EventPrinter() { Stop(Clock::now() + kShutdownGrace); }

void EventPrinter::Stop(Clock::time_point deadline) {
  if (cancel_) std::exchange(cancel_, nullptr)();
  if (!thread_.joinable()) return;
  {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_until(lk, deadline, [&] { return done_ || now_; });
    if (!done_) {
      // Past the deadline no record is waited for: the whole lines behind
      // one still unfilled are written without it.
      queue_->Finish();
      if (cut_) {
        cut_->Hurry();
        // The thread may be in a write, or about to begin one: woken until
        // it ends, so that a write its reader takes nothing of gives up.
        do {
          pthread_kill(thread_.native_handle(), kWakeSignal);
        } while (!cv_.wait_for(lk, std::chrono::milliseconds(10), [&] { return done_; }));
      }
    }
  }
  thread_.join();
}

void EventPrinter::StopNow() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    now_ = true;
  }
  cv_.notify_all();
}

std::function<void()> Server::startEventPrinter(std::ostream& out, const PrintScope& scope) {
  if (scope.Empty()) return [] {};
  // The printer's thread is joined by the returned function, or when the last
  // copy of it goes away uncalled.
  auto printer = std::make_shared<EventPrinter>(activity_, out, scope, nullptr);
  return [printer] { printer->Stop(Clock::now()); };
}

}  // namespace runtime
