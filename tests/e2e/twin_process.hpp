// Helpers for end-to-end tests: start the real quayside binary in a clean
// environment (HOME and XDG_CONFIG_HOME in a temporary folder, no VELMOR_
// variables but the test's own), capture its standard output and error,
// learn its port from the banner, signal it and wait for its exit; plus a
// tiny loopback HTTP server that answers every request with fixed bytes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace e2e {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

#ifdef QUAYSIDE_BINARY
inline const char* kBinary = QUAYSIDE_BINARY;
#endif

// A fresh folder under the system's temporary folder, removed with its
// contents at destruction.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quayside-e2e-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Text read from one of the child's pipes, as it arrives.
class Capture {
 public:
  void Append(const char* p, size_t n) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      data_.append(p, n);
    }
    cv_.notify_all();
  }
  void Close() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  std::string Text() {
    std::lock_guard<std::mutex> lk(mu_);
    return data_;
  }
  // Waits until the text satisfies pred (or the pipe closes, or time is up);
  // returns whether it does.
  bool WaitFor(const std::function<bool(const std::string&)>& pred, Millis timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return pred(data_) || closed_; });
    return pred(data_);
  }
  bool WaitForText(const std::string& needle, Millis timeout) {
    return WaitFor([&](const std::string& s) { return s.find(needle) != std::string::npos; }, timeout);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  bool closed_ = false;
};

// The quayside binary running as a child process.
class TwinProcess {
 public:
  struct Options {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;  // set for the child
    // A command that runs the binary (its path and arguments follow these),
    // found on PATH; none: the binary runs itself.
    std::vector<std::string> wrapper = {};
    // Standard output is a pipe of one page that nobody reads (a stalled
    // reader); its read end stays open until the twin is gone.
    bool unreadStdout = false;
    // The binary to run; none: the build's own.
    std::string binary = {};
    // Standard output is read a page at a time with this pause after each
    // while the twin runs (a slow reader), then as it comes; zero: as it
    // comes all along.
    Millis stdoutPace = Millis(0);
  };

  explicit TwinProcess(Options opts) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      const std::string name = kv.substr(0, kv.find('='));
      if (name.rfind("VELMOR_", 0) == 0 || name == "HOME" || name == "XDG_CONFIG_HOME") continue;
      env.push_back(kv);
    }
    env.push_back("HOME=" + home_.path());
    env.push_back("XDG_CONFIG_HOME=" + home_.path() + "/config");
    for (const auto& [k, v] : opts.env) env.push_back(k + "=" + v);

    const std::string binary = opts.binary.empty() ? std::string(kBinary) : opts.binary;
    std::vector<std::string> argv = opts.wrapper;
    argv.push_back(binary);
    argv.insert(argv.end(), opts.args.begin(), opts.args.end());
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // The child starts with default signal handling and nothing blocked,
    // whatever the test runner has set up.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int rc = opts.wrapper.empty() ? posix_spawn(&pid_, binary.c_str(), &fa, &attr, cargv.data(), cenv.data())
                                        : posix_spawnp(&pid_, argv[0].c_str(), &fa, &attr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      ::close(err[0]);
      return;
    }
    if (opts.unreadStdout) {
      ::fcntl(out[0], F_SETPIPE_SZ, 4096);
      unread_ = out[0];
      stdout_.Close();
    } else {
      readers_.emplace_back([this, fd = out[0], pace = opts.stdoutPace] { drain(fd, stdout_, pace); });
    }
    readers_.emplace_back([this, fd = err[0]] { drain(fd, stderr_); });
    waiter_ = std::thread([this] {
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      {
        std::lock_guard<std::mutex> lk(mu_);
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      cv_.notify_all();
    });
  }

  ~TwinProcess() {
    if (pid_ > 0 && !Exited()) ::kill(pid_, SIGKILL);
    if (waiter_.joinable()) waiter_.join();
    for (auto& t : readers_)
      if (t.joinable()) t.join();
    if (unread_ >= 0) ::close(unread_);
  }
  TwinProcess(const TwinProcess&) = delete;
  TwinProcess& operator=(const TwinProcess&) = delete;

  bool started() const { return pid_ > 0; }

  // Waits for the banner and returns the port it names (0 when none came).
  int WaitForPort(Millis timeout = 30s) {
    int port = 0;
    stderr_.WaitFor([&](const std::string& s) { return (port = bannerPort(s)) > 0; }, timeout);
    port_ = port;
    return port_;
  }
  int port() const { return port_; }

  Capture& out() { return stdout_; }
  Capture& err() { return stderr_; }
  std::string Stdout() { return stdout_.Text(); }
  std::string Stderr() { return stderr_.Text(); }

  void Signal(int sig) {
    if (pid_ > 0 && !Exited()) ::kill(pid_, sig);
  }

  bool Exited() {
    std::lock_guard<std::mutex> lk(mu_);
    return status_.has_value();
  }

  // The exit status once the process ended within the timeout (128 + the
  // signal number when a signal ended it); nullopt while it still runs.
  std::optional<int> Wait(Millis timeout = 30s) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return status_.has_value(); });
    return status_;
  }

  // Stops the twin with SIGTERM and waits for its exit (and its last output).
  // One that has not ended within the timeout is killed, so that its output
  // ends and its readers' joins do too: nullopt then.
  std::optional<int> Stop(Millis timeout = 30s) {
    Signal(SIGTERM);
    auto st = Wait(timeout);
    if (!st) Signal(SIGKILL);
    for (auto& t : readers_)
      if (t.joinable()) t.join();
    return st;
  }

 private:
  // The port of "listening on HOST:PORT (model", or 0.
  static int bannerPort(const std::string& s) {
    const size_t at = s.find(" listening on ");
    if (at == std::string::npos) return 0;
    const size_t end = s.find(" (model ", at);
    if (end == std::string::npos) return 0;
    const size_t colon = s.rfind(':', end);
    if (colon == std::string::npos || colon < at) return 0;
    int port = 0;
    for (size_t i = colon + 1; i < end; ++i) {
      if (s[i] < '0' || s[i] > '9') return 0;
      port = port * 10 + (s[i] - '0');
    }
    return port;
  }

  void drain(int fd, Capture& into, Millis pace = Millis(0)) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      into.Append(buf, static_cast<size_t>(n));
      if (pace > Millis(0)) {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait_for(lk, pace, [&] { return status_.has_value(); });
      }
    }
    ::close(fd);
    into.Close();
  }

  TempDir home_;
  pid_t pid_ = -1;
  int port_ = 0;
  Capture stdout_, stderr_;
  int unread_ = -1;  // the read end of a standard output nobody reads
  std::vector<std::thread> readers_;
  std::thread waiter_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> status_;
};

struct RunResult {
  std::optional<int> status;  // nullopt: still running at the timeout (then killed)
  std::string out;
  std::string err;
};

// Runs the binary to its end (a one-shot mode or a failing start).
inline RunResult RunTwin(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {},
                         Millis timeout = 30s) {
  RunResult r;
  {
    TwinProcess p({std::move(args), std::move(env)});
    r.status = p.Wait(timeout);
    if (r.status) {
      p.out().WaitFor([](const std::string&) { return false; }, 5s);  // until the pipe closes
      p.err().WaitFor([](const std::string&) { return false; }, 5s);
    }
    r.out = p.Stdout();
    r.err = p.Stderr();
  }
  return r;
}

// A loopback port that nothing listens on (bound, then released).
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Answers every request on a loopback port with the same bytes, then closes
// the connection. Counts the requests it saw.
class CannedServer {
 public:
  explicit CannedServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~CannedServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int requests() const { return requests_; }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[1024];
      while (req.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      ++requests_;
      ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
  }

  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Whether a text matches a pattern whose only special forms are {d} (one or
// more decimal digits), {x} (one or more lower-case hex digits) and {*} (any
// run of characters but the newline, also none); the rest is literal.
inline bool Like(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return text.empty();
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  auto isHex = [&](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); };
  if (pattern.substr(0, 3) == "{*}") {
    for (size_t n = 0;; ++n) {
      if (Like(text.substr(n), pattern.substr(3))) return true;
      if (n >= text.size() || text[n] == '\n') return false;
    }
  }
  if (pattern.substr(0, 3) == "{d}" || pattern.substr(0, 3) == "{x}") {
    const bool hex = pattern[1] == 'x';
    size_t n = 0;
    while (n < text.size() && (hex ? isHex(text[n]) : isDigit(text[n]))) ++n;
    for (size_t k = n; k >= 1; --k)
      if (Like(text.substr(k), pattern.substr(3))) return true;
    return false;
  }
  return !text.empty() && text[0] == pattern[0] && Like(text.substr(1), pattern.substr(1));
}

// The local date-and-time prefix of every log line.
inline const std::string kLogStamp = "{d}/{d}/{d} {d}:{d}:{d} ";

// The lines of a text (without their newlines).
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace e2e
