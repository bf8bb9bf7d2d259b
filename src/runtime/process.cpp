#include "runtime/process.hpp"

#include "runtime/metrics.hpp"

#include "runtime/buildinfo.hpp"
#include "runtime/event_printer.hpp"
#include "runtime/http_server.hpp"
#include "runtime/server.hpp"
#include "runtime/tasks.hpp"
#include "runtime/wake_signal.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace runtime {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Splits "host:port" or "[host]:port"; false when the text is not of that form.
bool splitHostPort(std::string_view addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr.front() == '[') {
    const size_t rb = addr.find(']');
    if (rb == std::string_view::npos || rb + 1 >= addr.size() || addr[rb + 1] != ':') return false;
    host = std::string(addr.substr(1, rb - 1));
    port = std::string(addr.substr(rb + 2));
  } else {
    const size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(addr.substr(0, colon));
    if (host.find(':') != std::string::npos) return false;  // too many colons
    port = std::string(addr.substr(colon + 1));
  }
  return port.find_first_of("[]") == std::string::npos && host.find_first_of("[]") == std::string::npos;
}

// The error text of a failed system call, lower-cased at the start the way
// network errors read elsewhere in the logs ("connection refused").
std::string sysText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// The numeric "ip:port" form of a socket address.
std::string numericAddr(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  if (getnameinfo(sa, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0) return "?";
  if (sa->sa_family == AF_INET6) return "[" + std::string(host) + "]:" + serv;
  return std::string(host) + ":" + serv;
}

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Connects within the deadline; the socket, or -1 with the error in *err.
int dialTCP(const std::string& host, const std::string& port, Clock::time_point deadline, std::string* err) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    *err = "dial tcp: lookup " + host + ": " + (rc == EAI_NONAME ? std::string("no such host") : gai_strerror(rc));
    return -1;
  }
  std::string lastErr = "dial tcp: no address";
  int fd = -1;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    const std::string where = numericAddr(ai->ai_addr, ai->ai_addrlen);
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = "dial tcp " + where + ": socket: " + sysText(errno);
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      const int n = ::poll(&p, 1, msLeft(deadline));
      if (n > 0) {
        int soErr = 0;
        socklen_t l = sizeof soErr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &l);
        if (soErr == 0) break;
        lastErr = "dial tcp " + where + ": connect: " + sysText(soErr);
      } else {
        lastErr = "dial tcp " + where + ": i/o timeout";
      }
    } else {
      lastErr = "dial tcp " + where + ": connect: " + sysText(errno);
    }
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) *err = lastErr;
  return fd;
}

}  // namespace

// ---- command line ---------------------------------------------------------------

BootArgs parseBootArgs(const std::vector<std::string>& args) {
  BootArgs a;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--help" || s == "-help" || s == "-h") {
      a.help = true;
      continue;
    }
    if (s == "--list-scenarios" || s == "-list-scenarios") {
      a.listScenarios = true;
      continue;
    }
    if (s == "--version" || s == "-version") {
      a.version = true;
      continue;
    }
    if (s == "--health" || s == "-health") {
      a.health = true;
      continue;
    }
    if (startsWith(s, "--health=") || startsWith(s, "-health=")) {
      a.health = true;
      a.healthAddr = s.substr(s.find('=') + 1);
      continue;
    }
    struct ValueFlag {
      const char* name;
      std::string* value;
      bool* given;
    };
    const ValueFlag flags[] = {
        {"scenario", &a.scenario, nullptr},
        {"addr", &a.addr, nullptr},
        {"events", &a.events, &a.eventsGiven},
    };
    bool known = false;
    for (const auto& f : flags) {
      const std::string two = std::string("--") + f.name;
      const std::string one = std::string("-") + f.name;
      if ((s == two || s == one) && i + 1 < args.size()) {
        *f.value = args[++i];
      } else if (startsWith(s, two + "=") || startsWith(s, one + "=")) {
        *f.value = s.substr(s.find('=') + 1);
      } else {
        continue;
      }
      if (f.given) *f.given = true;
      known = true;
      break;
    }
    if (!known && a.unknown.empty()) a.unknown = s;
  }
  return a;
}

std::string usageText() {
  return "Usage: quayside [flags]\n"
         "\n"
         "  --addr ADDR        listen address (default 127.0.0.1:8080, or $VELMOR_ADDR);\n"
         "                     \":8080\" listens on every interface\n"
         "  --scenario NAME    the world to boot (default: the canonical world)\n"
         "  --events SCOPE     print events of the scope to standard output (\"off\" silences)\n"
         "  --list-scenarios   print the worlds this build holds and exit\n"
         "  --version          print the build's identity and exit\n"
         "  --health[=ADDR]    probe a running twin's /_velmor/version and exit 0 when it answers\n"
         "  --help             print this text and exit\n"
         "\n"
         "Anyone who can reach the listen address acts with the owner's powers: before\n"
         "listening beyond this machine, set $VELMOR_GATEWAY_TOKEN and send it in the\n"
         "X-Velmor-Gateway-Token header of every request.\n";
}

std::optional<int> AnswerUsage(const std::vector<std::string>& args) {
  const BootArgs a = parseBootArgs(args);
  if (!a.unknown.empty()) {
    std::cerr << "quayside: unknown flag or missing value: " << a.unknown << "\n\n" << usageText() << std::flush;
    return 2;
  }
  if (a.help) {
    std::cout << usageText() << std::flush;
    return 0;
  }
  return std::nullopt;
}

// ---- texts ------------------------------------------------------------------------

std::string identityLines(std::string_view modelHash) {
  std::string out = ShownProduct() + " " + ShownVersion() + "\n";
  out += "model_hash: " + std::string(modelHash) + "\n";
  out += "commit: " + std::string(BuildCommit()) + "\n";
  out += "contract: " + std::to_string(kControlContract) + "\n";
  return out;
}

std::string bootBanner(std::string_view listenAddr, std::string_view modelHash, bool compatAuth,
                       bool compatBodyEnc) {
  std::string out = "velmor: " + ShownProduct() + " " + ShownVersion() + " listening on " + std::string(listenAddr) +
                    " (model " + std::string(modelHash) + ")";
  if (compatAuth)
    out += " — credential scheme unresolved in the model: compatibility presentation (Authorization: Bearer)";
  if (compatBodyEnc)
    out += " — request-body header rule unresolved in the model: compatibility presentation (Content-Type sniffing)";
  return out;
}

std::string hostFor(std::string_view listenAddr) {
  std::string host, port;
  if (!splitHostPort(listenAddr, host, port)) return std::string(listenAddr);
  if (!host.empty() && host != "0.0.0.0" && host != "::") return std::string(listenAddr);
  return "localhost:" + port;
}

std::string resolveHealthAddr(std::string_view given, const BootArgs& args) {
  std::string_view a = args.healthAddr;
  if (a.empty()) a = args.addr;
  if (a.empty()) a = given;
  return loopbackFor(a);
}

std::string loopbackFor(std::string_view addr) {
  if (startsWith(addr, ":")) return "127.0.0.1" + std::string(addr);
  if (startsWith(addr, "0.0.0.0:")) return "127.0.0.1:" + std::string(addr.substr(8));
  if (startsWith(addr, "[::]:")) return "127.0.0.1:" + std::string(addr.substr(5));
  return std::string(addr);
}

std::string reportNotice() {
  const std::string_view endpoint = ReportEndpoint();
  if (endpoint.empty()) return "usage reports are off in this build; nothing is sent";
  return "anonymous usage reports (product, version, operating system and architecture, an install id and the "
         "per-route request counts) go to " +
         std::string(endpoint) + " at start, hourly and at exit";
}

void LogLine(std::string_view msg) {
  static std::mutex mu;
  const std::time_t t = std::time(nullptr);
  std::tm lt{};
  localtime_r(&t, &lt);
  char prefix[40];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &lt);
  std::string line = prefix;
  line += msg;
  if (line.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> lk(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void Server::SetLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lk(logMu_);
  logSink_ = std::move(sink);
}

void Server::logLine(std::string_view line) const {
  {
    std::lock_guard<std::mutex> lk(logMu_);
    if (logSink_) {
      logSink_(line);
      return;
    }
  }
  LogLine(line);
}

std::optional<std::string> CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::nullopt;
  }
}

// ---- health probe ------------------------------------------------------------------

std::optional<std::string> healthProbe(const std::string& addr) {
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  const std::string url = "http://" + addr + "/_velmor/version";
  auto transport = [&](const std::string& cause) {
    return "velmor: not serving at " + addr + ": Get " + json::Quote(url) + ": " + cause;
  };
  std::string host, port;
  if (!splitHostPort(addr, host, port)) return transport("dial tcp: address " + addr + ": missing port in address");
  std::string err;
  const int fd = dialTCP(host, port, deadline, &err);
  if (fd < 0) return transport(err);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  const std::string req = "GET /_velmor/version HTTP/1.1\r\nHost: " + addr +
                          "\r\nUser-Agent: velmor-health\r\nConnection: close\r\n\r\n";
  size_t off = 0;
  while (off < req.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, msLeft(deadline)) <= 0) return transport("i/o timeout");
    const ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return transport("write: " + sysText(errno));
    }
    off += static_cast<size_t>(n);
  }

  // Only the status line matters; the rest of the answer is left unread.
  std::string head;
  while (head.find("\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, msLeft(deadline)) <= 0)
      return transport("context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
    char buf[1024];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return transport("read: " + sysText(errno));
    }
    if (n == 0) return transport(head.empty() ? "EOF" : "unexpected EOF");
    head.append(buf, static_cast<size_t>(n));
    if (head.size() > 64 * 1024) break;
  }
  const std::string line = head.substr(0, head.find("\r\n"));
  // "HTTP/1.1 200 OK": the status is what follows the protocol.
  const size_t sp = line.find(' ');
  if (!startsWith(line, "HTTP/") || sp == std::string::npos || line.size() < sp + 4)
    return transport("malformed HTTP response " + json::Quote(line));
  const std::string status = line.substr(sp + 1);
  if (startsWith(status, "200") && (status.size() == 3 || status[3] == ' ')) return std::nullopt;
  return "velmor: " + addr + " answered " + status + " on /_velmor/version";
}

// How many malloc arenas the twin's threads share. Answers are built under
// the one server lock and connection threads only encode and send them, so a
// few arenas serve as well as one per thread, and room one connection freed
// is reused by the next instead of staying resident in an arena of its own;
// one arena alone would halve the throughput of lists. Under a limit on the
// address space one is all the twin takes: each further arena reserves
// 64 MiB of it (and needs twice that free to be made), and a thread that
// finds no arena it may use and none it can make takes a mapping of its own
// for each allocation, so a page of comments would need tens of MiB and fail
// long after the memory that ran short was given back.
void ShareMallocArenas() {
  rlimit as{};
  const bool limited = getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY;
  mallopt(M_ARENA_MAX, limited ? 1 : 4);
}

// ---- running -----------------------------------------------------------------------

namespace {

// Once the grace has passed (or a second signal came), how long the threads
// still under way get to end after everything was cut short, before the
// process ends without them.
constexpr auto kLastWait = std::chrono::milliseconds(100);

// What the main thread waits for while serving: signals (a queue of two, as
// later ones are dropped), the end of the accept loop, the end of a shutdown.
struct ServeState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<int> signals;
  bool served = false;
  bool shutdownDone = false;
  bool cut = false;  // no answer can reach its peer any more
  bool watching = true;  // the signal watcher goes on
  // Once stopping, a further signal ends the printer's wait too.
  EventPrinter* printer = nullptr;
  bool stopping = false;
};

// The usage-report tasks of one run: each is bounded by its own deadline, and
// all are joined before serving returns (a report blocked in its exchange
// cannot be interrupted from outside; its deadline bounds the wait).
class ReportTasks {
 public:
  ReportTasks(Server& server, std::string endpoint, std::string id)
      : server_(server), endpoint_(std::move(endpoint)), id_(std::move(id)), started_(Clock::now()) {}

  void start(const char* event, std::chrono::milliseconds deadline) {
    if (endpoint_.empty()) return;
    try {
      tasks_.Start([endpoint = endpoint_, id = id_, started = started_, event, deadline,
                    routes = server_.counters().Snapshot()] {
        sendTamberReport(endpoint, event, started, id, routes, deadline);
      });
    } catch (const std::system_error&) {
      // No thread for it: a report is best effort, and this one is skipped.
    }
  }
  void join() { tasks_.JoinAll(); }

 private:
  Server& server_;
  const std::string endpoint_;
  const std::string id_;
  const Clock::time_point started_;
  TaskGroup tasks_;
};

// Serves until a signal, then shuts down gracefully within the grace period;
// a second signal during it ends the grace period at once. Every thread
// started here is joined before it returns, unless one still runs a request
// under the server lock once the grace is over: then the process ends here.
std::optional<std::string> serve(Server& server, HttpServer& http, const sigset_t& signals, EventPrinter* printer) {
  ServeState st;

  const std::string endpoint(ReportEndpoint());
  ReportTasks reports(server, endpoint, endpoint.empty() ? std::string() : installID(installIDPaths()));
  constexpr auto kReportDeadline = std::chrono::seconds(3);
  reports.start("start", kReportDeadline);

  std::thread watcher([&st, signals] {
    for (;;) {
      int sig = 0;
      if (sigwait(&signals, &sig) != 0) continue;
      std::lock_guard<std::mutex> lk(st.mu);
      if (!st.watching) return;
      if (st.signals.size() < 2) st.signals.push_back(sig);
      if (st.stopping && st.printer) st.printer->StopNow();
      st.cv.notify_all();
    }
  });

  std::thread accepting([&st, &http] {
    http.Serve();
    std::lock_guard<std::mutex> lk(st.mu);
    st.served = true;
    st.cv.notify_all();
  });

  std::optional<std::string> result;
  {
    std::unique_lock<std::mutex> lk(st.mu);
    auto nextTick = Clock::now() + std::chrono::hours(1);
    for (;;) {
      if (st.cv.wait_until(lk, nextTick, [&] { return !st.signals.empty() || st.served; })) break;
      nextTick += std::chrono::hours(1);
      lk.unlock();
      reports.start("heartbeat", kReportDeadline);
      lk.lock();
    }
    if (st.signals.empty()) {
      result = "velmor: serving stopped: the listener closed";
    } else {
      st.signals.pop_front();
    }
    st.stopping = true;
    st.printer = printer;
  }
  // The last report must not outlast the shutdown.
  if (!result) reports.start("stop", kShutdownGrace);

  const auto graceEnd = Clock::now() + kShutdownGrace;
  auto shutDown = [&st, &http] {
    http.Shutdown(kShutdownGrace, [&st] {
      std::lock_guard<std::mutex> lk(st.mu);
      st.cut = true;
      st.cv.notify_all();
    });
    std::lock_guard<std::mutex> lk(st.mu);
    st.shutdownDone = true;
    st.cv.notify_all();
  };
  std::thread closing;
  try {
    closing = std::thread(shutDown);
  } catch (const std::system_error&) {
    // No thread for it (no room for its stack when memory is short): the
    // shutdown runs here, and a second signal cannot cut it short.
    shutDown();
  }
  bool atOnce = false;
  {
    std::unique_lock<std::mutex> lk(st.mu);
    st.cv.wait_until(lk, graceEnd, [&] { return st.shutdownDone || !st.signals.empty(); });
    if (!st.shutdownDone) {
      // Past the grace, or a second signal: what is under way is cut short
      // now, and no request that has not taken the server lock runs.
      atOnce = !st.signals.empty();
      http.EndGraceNow();
      st.cv.wait_for(lk, kLastWait, [&] { return st.cut || st.shutdownDone; });
    }
  }
  // Every connection has ended, or none can take an answer any more: the
  // lines of what they did are all placed. They are written out within what
  // is left of the grace (at once after a second signal), a record still
  // unfilled by then left out, whatever the requests still under way do and
  // however long they take.
  if (printer) printer->Stop(atOnce ? Clock::now() : graceEnd);
  {
    std::unique_lock<std::mutex> lk(st.mu);
    if (!st.shutdownDone && !st.cv.wait_for(lk, kLastWait, [&] { return st.shutdownDone; })) {
      // A request still runs under the server lock (a large push, say),
      // and nothing can stop it from outside: the process ends without
      // it, as Run's caller would end it. The world lives in memory
      // alone, so nothing is lost that a restart would keep, and the
      // lines already logged are written.
      if (result) LogLine(*result);
      ::_exit(result ? 1 : 0);
    }
  }
  if (closing.joinable()) closing.join();
  accepting.join();
  reports.join();

  // The watcher sleeps in sigwait: a signal of the set sent to it alone (the
  // set is blocked in every thread) wakes it to see that watching is over.
  {
    std::lock_guard<std::mutex> lk(st.mu);
    st.watching = false;
  }
  pthread_kill(watcher.native_handle(), SIGTERM);
  watcher.join();
  return result;
}

}  // namespace

std::optional<std::string> Server::Run(const std::string& addr, const std::vector<std::string>& argv) {
  // A peer that goes away must cost one failed write, never the process.
  std::signal(SIGPIPE, SIG_IGN);

  if (auto err = router_.validateAliases(mountPrefixes())) return err;
  const BootArgs args = parseBootArgs(argv);

  if (args.version) {
    std::cout << identityLines(spec_.ModelHash) << std::flush;
    return std::nullopt;
  }
  if (args.health) return healthProbe(resolveHealthAddr(addr, args));
  if (args.listScenarios) {
    if (const auto& loadErr = scenarios().ScenarioLoadError()) return loadErr;
    const std::string_view world = CanonicalWorld();
    if (const Scenario* sc = scenarios().FindScenario(world)) {
      std::cout << "world: " << world << " — " << sc->Description() << "\n" << std::flush;
    } else {
      std::cout << "world: " << world << " (not in the embedded pack)\n" << std::flush;
    }
    return std::nullopt;
  }

  // From here on SIGINT and SIGTERM are taken by the serving loop: block them
  // before any thread starts, so every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  BlockWakeSignal();

  ShareMallocArenas();

  std::string err;
  if (!ApplyBootWorld(args.scenario, &err)) return err;

  const std::string listenAddr = args.addr.empty() ? addr : args.addr;

  const std::string scopeText = args.eventsGiven ? args.events : Getenv("VELMOR_EVENTS");
  auto scope = ParsePrintScope(scopeText, &err);
  if (!scope) return err;
  std::unique_ptr<StdoutPrinter> printer;
  if (!scope->Empty()) {
    printer = std::make_unique<StdoutPrinter>(activity_, *scope);
    LogLine("velmor: printing events to stdout (scope " + scope->String() + "; --events=off to silence)");
  }

  auto http = std::make_unique<HttpServer>(*this);
  HttpLimits limits;
  // A whole-number setting of 1 or more, when it is set.
  auto whole = [&err](const char* name, auto& into) {
    const std::string v = Getenv(name);
    if (v.empty()) return true;
    const auto n = ParseDecimalInt64(v);
    if (!n || *n < 1 || v.find_first_not_of("0123456789") != std::string::npos) {
      err = "velmor: " + std::string(name) + " must be a whole number of 1 or more, not " + json::Quote(v);
      return false;
    }
    into = static_cast<std::remove_reference_t<decltype(into)>>(*n);
    return true;
  };
  if (!whole("VELMOR_MAX_CONNECTIONS", limits.maxConnections) ||
      !whole("VELMOR_MAX_BODY_MEMORY", limits.maxBodyMemory) ||
      !whole("VELMOR_MAX_ANSWER_MEMORY", limits.maxAnswerMemory))
    return err;
  http->SetLimits(limits);
  if (!http->Listen(listenAddr, &err)) {
    return "velmor: cannot listen on " + listenAddr + ": " + err +
           "\nSomething is probably already using that port — stop it, or point the twin elsewhere with --addr "
           "or $VELMOR_ADDR";
  }
  const std::string bound = http->BoundAddress();
  const std::string shown = hostFor(bound);
  LogLine(bootBanner(bound, spec_.ModelHash, spec_.CompatAuth, spec_.CompatBodyEnc));
  LogLine("velmor: API base → http://" + shown + "   ← point your client here");
  LogLine("velmor:  WS base → ws://" + shown + "   ← client appends its own path");
  LogLine("velmor:    world → " + std::string(CanonicalWorld()) + "   (fixed; reset returns to it)");
  LogLine("velmor: " + reportNotice());

  return serve(*this, *http, signals, printer ? &printer->printer() : nullptr);
}

}  // namespace runtime
