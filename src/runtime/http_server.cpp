#include "runtime/http_server.hpp"
#include "runtime/listener_hooks.hpp"

#include "json/held.hpp"
#include "json/written.hpp"
#include "runtime/answer_bound.hpp"
#include "runtime/answer_room.hpp"
#include "runtime/http_body.hpp"
#include "runtime/http_send.hpp"
#include "runtime/process.hpp"
#include "runtime/sanitizers.hpp"
#include "runtime/server.hpp"
#include "runtime/wake_signal.hpp"

#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace runtime {

using namespace front;

namespace {

std::string httpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// The text of a pending value and the newline after it, counted no further
// than just past the size of a small answer (AnswerBound::Large): most
// answers are small, and their count stops soon past it.
uint64_t headBytes(const HttpResponse& r) {
  return json::WrittenBytes(*r.pendingJSON, r.pendingOpts, AnswerBound::kFreeBytes) + 1;
}

// What an answer holds: its bytes once they are made; while they are made,
// its value too (nothing of bytes kept for reuse, which the cache holds
// anyway).
struct AnswerWeight {
  uint64_t bytes = 0;
  uint64_t making = 0;
};

AnswerWeight answerWeight(const HttpResponse& r, uint64_t head) {
  if (r.keptBody) return {r.keptBody->size(), r.keptBody->size()};
  if (!r.pendingJSON) return {r.body.size(), r.body.size()};
  if (!AnswerBound::Large(head)) return {head, head};
  const uint64_t bytes = json::WrittenBytes(*r.pendingJSON, r.pendingOpts) + 1;
  // What the value holds beyond its own slot, which the answer holds.
  const uint64_t value = json::HeldBytes(*r.pendingJSON) - sizeof(json::Value);
  return {bytes, bytes + value};
}

// One request's share of the answer bound, as the request road sees it.
class AnswerShare final : public AnswerScale, public AnswerMoves {
 public:
  // Made before the body is decoded: what its hold holds then is the
  // body's own bytes.
  AnswerShare(AnswerBound& bound, BodyHold& body, const Callers::Ticket& caller)
      : share_(bound, caller.Key()), body_(body), bodyBytes_(body.bytes()), caller_(caller) {}

  uint64_t Room() override {
    return share_.LargeMayGo() ? AnswerRoom::kUnbounded : AnswerBound::kFreeBytes;
  }
  // What is known of the answer costs at most a count of the first 64 KiB of
  // a value, under the server lock; bytes already made are known whole.
  bool Fits(const HttpResponse& resp) override {
    uint64_t bytes = resp.keptBody ? resp.keptBody->size() : resp.body.size();
    // A value counted in part; a small one counted whole, which Weigh need
    // not count again.
    if (resp.pendingJSON) bytes = headBytes(resp);
    head_ = resp.pendingJSON ? bytes : 0;
    return share_.Admit(bytes, !resp.pendingJSON);
  }
  // While it waits, a read keeps its body's bytes to run again, and holds
  // that much of the bodies' bound: what decoding it held was let go.
  bool Wait(HttpResponse& resp) override {
    body_.shrinkTo(bodyBytes_);
    if (share_.Wait(bodyBytes_, &caller_)) return true;
    resp = HttpResponse();
    resp.WriteJSON(503, json::Object{{"message", std::string(kAnswersBusy)}});
    return false;
  }
  // Counts the answer once (the shaped road weighs it before its delay).
  // Its request's body is done with: the body's share of its bound goes.
  void Weigh(HttpResponse& resp) override {
    if (weighed_) return;
    weighed_ = true;
    body_.release();
    try {
      const uint64_t head = resp.pendingJSON && head_ == 0 ? headBytes(resp) : head_;
      const AnswerWeight w = answerWeight(resp, head);
      share_.Count(w.bytes, w.making);
    } catch (const std::bad_alloc&) {
      // No memory to count it: a change's answer goes out uncounted, since
      // what it acknowledges is done; a read's becomes a 500.
      if (!resp.changed) throw;
    }
  }
  void Made(uint64_t bytes) { share_.Made(bytes); }
  void Moved() noexcept override { share_.Moved(); }

 private:
  AnswerBound::Share share_;
  BodyHold& body_;
  const uint64_t bodyBytes_;
  const Callers::Ticket& caller_;
  bool weighed_ = false;
  uint64_t head_ = 0;  // what Fits counted of a value's bytes (0: none)
};

// The 503 of a connection the accept loop cannot serve, written without
// allocating (it is the answer when memory is short): then the connection
// closes. What the peer has already sent is read first (a little of it), so
// that the close does not reset the connection and lose the answer. The
// socket is fresh, so the few bytes fit in its send buffer at once. A HEAD
// request already there is answered without the text.
void refuseConnection(tcp::socket& sock, std::string_view text) noexcept {
  static constexpr std::string_view head =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  char method[5];
  if (::recv(sock.native_handle(), method, sizeof method, MSG_PEEK | MSG_DONTWAIT) == sizeof method &&
      std::string_view(method, sizeof method) == "HEAD ") {
    text = {};
  }
  const std::array<asio::const_buffer, 2> out{asio::buffer(head.data(), head.size()),
                                              asio::buffer(text.data(), text.size())};
  beast::error_code ec;
  asio::write(sock, out, ec);
  char sink[4096];
  for (int reads = 0; reads < 16 && ::recv(sock.native_handle(), sink, sizeof sink, MSG_DONTWAIT) > 0; ++reads) {
  }
  sock.shutdown(tcp::socket::shutdown_send, ec);
  sock.close(ec);
}

// A connection thread's stack. The default (8 MiB of address space each)
// would take 8 GB for a thousand connections. The deepest request is a
// GraphQL document run 256 levels deep (the most its checks admit), which
// needs about 600 KiB of a Release build's stack: this leaves room to
// spare. The sanitizers' frames are many times larger (clang's, with the
// fuzzer's coverage hooks, need more than 8 MiB there); a stack is address
// space, taken only as far as it is used.
#if defined(QUAYSIDE_CONN_STACK_BYTES)
// A build may set its own (a small one shows any recursion on deep input).
constexpr size_t kConnStackBytes = QUAYSIDE_CONN_STACK_BYTES;
#elif defined(QUAYSIDE_ASAN)
constexpr size_t kConnStackBytes = 32 << 20;
#else
constexpr size_t kConnStackBytes = 1 << 20;
#endif

}  // namespace

// An error a connection could neither answer nor treat as the peer's
// ordinary leaving: one log line, as the HTTP library's own examples do.
// A request the parser refused is the peer's fault and is answered (400, 413,
// 414 or 431), not logged.
static bool ordinaryEnd(const beast::error_code& ec) {
  if (ec.category() == http::make_error_code(http::error::end_of_stream).category()) return true;
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor || ec == asio::error::broken_pipe || ec == asio::error::not_connected ||
         ec == asio::error::shut_down;
}

struct HttpServer::Impl {
  Server& server;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::string bound;
  unsigned short port = 0;
  HttpLimits limits;

  struct Conn {
    std::shared_ptr<tcp::socket> sock;
    std::string peer;  // the peer's address, without its port
    bool busy = false;
    pthread_t thread{};
    // When the wait under way for a request or its headers is given up
    // (steady clock nanoseconds; 0: none): the watchdog shuts the socket
    // down, and the read returns. A body's reads keep their own deadline
    // (waitReadable) and leave the socket whole, so that its 408 can be
    // written and what follows of the body drained. A write's deadline
    // (writeTimeout) is kept here too.
    std::atomic<int64_t> deadline{0};
    // The share of the counted answer being written (guarded by mu), and
    // how many of its bytes the socket held unsent when the watchdog last
    // looked: a write waits for the socket's buffer to drain by half, which
    // for a slow reader takes seconds, while its answer moves all along.
    AnswerShare* writing = nullptr;
    int unsent = 0;
    // The request being answered is a HEAD (its method, or what its first
    // bytes say when its head was refused unread): a refusal of it has its
    // headers and no body. The connection's thread alone reads and writes it.
    bool head = false;
    // The caller of its latest request (guarded by mu); before its first,
    // its peer's names the world does not know, with which it counts.
    std::string caller;
    // Its peer's names the world does not know: what it counts with while
    // a request's head has begun and not all come (`heading`).
    std::string silent;
    std::atomic<bool> heading{false};
    // A request head of it has come whole: a connection that never has
    // (silent for HttpLimits::silentAfter, or its first head not all come
    // past its grace) is the first to pay at the cap after a caller past
    // half.
    std::atomic<bool> spoke{false};
    // Claimed, idle, to make room for a new connection (guarded by mu).
    bool claimed = false;
    // Since when it has been idle (steady clock nanoseconds): waiting for
    // its next request with none of it come, or since the first byte of a
    // head that has not all come. 0: a request is under way; kClaimed:
    // claimed.
    std::atomic<int64_t> idleSince{0};
    // Claimed while a request of its was already coming: that request is
    // answered, then the connection closes. Its thread alone reads and
    // writes it.
    bool last = false;
  };
  std::mutex mu;  // guards conns, ended, stopping, hurry, live, claiming, capTally, listenFd, watching and Conn::writing
  std::condition_variable cv;
  std::condition_variable watchCv;
  std::list<Conn> conns;
  // Connections that have ended, their threads joined by the accept loop or
  // by Shutdown; a thread moves its own entry here (a splice, which cannot
  // fail) as its last locked step.
  std::list<Conn> ended;
  bool stopping = false;
  bool hurry = false;  // the grace period was cut short
  bool watching = false;
  size_t live = 0;
  size_t claiming = 0;  // of those live, claimed to make room (Conn::claimed)
  // What the cap did since its last line on the standard error: newcomers
  // let in at another's cost and newcomers refused. At most one line a
  // second (kCapLineEvery) tells it, so a cap reached over and over costs
  // the log a line a second, not one a newcomer.
  struct CapTally {
    size_t claimed = 0;
    size_t refused = 0;
    int64_t lastLine = 0;  // steady clock nanoseconds; 0: none yet
  } capTally;
  static constexpr std::chrono::seconds kCapLineEvery{1};
  int listenFd = -1;
  // What the large bodies of requests under way hold together, and the
  // reader of every body.
  BodyBound bodies{limits};
  BodyReader reader{limits};

  // What large answers hold, and the reads that wait for room in it.
  std::unique_ptr<AnswerBound> answers;
  // Who each request is, and its caller's shares.
  std::unique_ptr<Callers> callers;
  // Called once an idle connection is claimed and before its reader is
  // told (ListenerHooks::OnClaim; guarded by mu).
  std::function<void()> onClaim;

  explicit Impl(Server& s) : server(s) { setLimits(HttpLimits{}); }

  void setLimits(const HttpLimits& l) {
    limits = l;
    AnswerBound::Limits a;
    a.memory = l.maxAnswerMemory;
    a.stall = l.answerStall;
    a.waitingBodies = Callers::ShareOf(l.maxBodyMemory);
    answers = std::make_unique<AnswerBound>(a);
    Callers::Limits c;
    c.requests = Callers::ShareOf(l.maxConnections);
    c.waiting = l.maxCallerWaiting;
    c.bodyBytes = Callers::ShareOf(l.maxBodyMemory);
    callers = std::make_unique<Callers>(c);
  }

  static void arm(Conn& c, std::chrono::milliseconds d) { c.deadline = nowNs() + ns(d); }
  static void disarm(Conn& c) { c.deadline = 0; }

  // Shuts down the socket of every connection whose wait outlived its
  // deadline, and tells the answers being written whose bytes left their
  // sockets that they moved. A socket leaves the list (under mu) before it
  // is closed, so a descriptor number here is never one reused by another
  // socket.
  void watch() {
    const auto shortest = std::min(limits.headerTimeout, limits.idleTimeout);
    const auto tick = std::clamp<std::chrono::milliseconds>(shortest / 4, std::chrono::milliseconds(10),
                                                            std::chrono::milliseconds(250));
    std::unique_lock<std::mutex> lk(mu);
    while (watching) {
      watchCv.wait_for(lk, tick);
      const int64_t now = nowNs();
      // What the cap did since its last line, once a line is due again.
      if (auto line = capLineDue(now)) {
        lk.unlock();
        fail(*line, "connection cap");
        lk.lock();
      }
      for (auto& c : conns) {
        const int64_t d = c.deadline.load();
        if (d != 0 && d <= now) {
          c.deadline = 0;
          ::shutdown(c.sock->native_handle(), SHUT_RDWR);
        }
        int unsent = 0;
        if (c.writing && ::ioctl(c.sock->native_handle(), SIOCOUTQ, &unsent) == 0) {
          if (unsent < c.unsent) c.writing->Moved();
          c.unsent = unsent;
        }
      }
    }
    // The listener stops: what the cap did since its last line is told.
    if (auto line = capLineDue(nowNs(), true)) {
      lk.unlock();
      fail(*line, "connection cap");
    }
  }

  // The one place a connection's failure becomes a log line. It runs where
  // memory may be short (a thread's last step, the accept loop): a line that
  // cannot be made is dropped, never thrown.
  void fail(std::string_view error, std::string_view what) noexcept {
    try {
      server.logLine("velmor: http " + std::string(what) + ": " + std::string(error));
    } catch (...) {
    }
  }
  void fail(const beast::error_code& ec, std::string_view what) noexcept {
    try {
      if (!ordinaryEnd(ec)) fail(ec.message(), what);
    } catch (...) {
    }
  }
  // The exception being handled, as one line.
  void failCurrent(std::string_view what) noexcept {
    try {
      fail(CurrentExceptionText().value_or("not a standard exception"), what);
    } catch (...) {
    }
  }

  // At the cap a newcomer gets in at the cost of a connection that is idle
  // (Conn::idleSince: waiting for its next request, however briefly, or
  // with a head begun and not all come past its grace). The order in which
  // they pay:
  //  - a caller holding more than half the connections, with its longest
  //    idle connection: the caller who causes the cost pays first;
  //  - then a connection of another's that has never sent a whole request
  //    head (Conn::spoke): silent for limits.silentAfter or more, or its
  //    first head past its grace; the one idle the longest first. What
  //    never spoke pays before what did, so a stream of silent newcomers,
  //    or of newcomers that send a byte and no more, takes each other's
  //    places, not a pool's (a newer one may be a client whose request is
  //    about to come);
  //  - then the rest, the one idle the longest first, whoever's (the least
  //    recently used, as servers reuse keep-alive connections), so that
  //    many callers of a connection each cannot make one honest pool pay
  //    with a connection it is about to use.
  // A head that has begun is on its way for limits.headGrace from its
  // first byte and is never claimed then: a client whose head leaves in two
  // writes is not cut between them. Past its grace it is idle since its
  // first byte. A connection that has sent nothing, or whose head has not
  // all come, counts with its peer's names the world does not know. False,
  // nothing claimed, only when no connection is idle by these words. Call
  // with mu held.
  //
  // The connection is claimed against its reader (Conn::idleSince), and its
  // reader is then woken out of its wait (kWakeSignal): it looks once more.
  // A head that came whole in the meantime is answered before the
  // connection closes, counted among the live ones again while it is; the
  // first bytes of a head that met the claim in its instant have the grace
  // to come whole and are answered alike (awaitHead). A connection whose
  // head has come whole is never closed unanswered; one whose head has not
  // come whole within its grace is closed, and nothing of it reaches the
  // twin.
  static constexpr int64_t kClaimed = -1;
  // Whom a connection counts with at the cap (call with mu held).
  static const std::string& countsAs(const Conn& c, bool heading) { return heading ? c.silent : c.caller; }
  bool claimIdle() noexcept {
    try {
      // Each connection's caller and idle time, read once: a reader that
      // begins a head changes both without the lock. What else is read of
      // it after its idle time holds for that time, or the claim's
      // compare-and-swap on it fails.
      struct Candidate {
        const std::string* caller;
        int64_t since;
        Conn* conn;
        bool heading;
        bool silent;
        bool pastHalf = false;
      };
      std::vector<Candidate> order;
      order.reserve(conns.size());
      std::unordered_map<std::string_view, size_t> held;
      held.reserve(conns.size());
      const int64_t now = nowNs();
      const int64_t grace = ns(limits.headGrace);
      const int64_t silentAfter = ns(limits.silentAfter);
      for (Conn& c : conns) {
        if (c.claimed) continue;
        const int64_t since = c.idleSince.load();
        const bool heading = c.heading.load();
        const std::string& caller = countsAs(c, heading);
        ++held[caller];
        // A head within its grace is on its way.
        if (since > 0 && !(heading && now - since < grace))
          order.push_back({&caller, since, &c, heading, !c.spoke.load() && now - since >= silentAfter});
      }
      const size_t half = Callers::ShareOf(limits.maxConnections);
      for (Candidate& k : order) k.pastHalf = held[*k.caller] > half;
      // The idle connections in the order they pay: a caller past half's
      // first (only one caller can be), then those of the others that
      // never spoke, each group by its idle time (the moment it began, or
      // a head's first byte) up.
      std::sort(order.begin(), order.end(), [](const Candidate& a, const Candidate& b) {
        if (a.pastHalf != b.pastHalf) return a.pastHalf;
        if (!a.pastHalf && a.silent != b.silent) return a.silent;
        return a.since < b.since;
      });
      for (Candidate& k : order) {
        // Bytes of its next request already there, its reader not yet
        // woken to them: not idle. (A head begun is idle whatever more of
        // it is there: if it is whole, its reader answers it.)
        int unread = 0;
        if (!k.heading && (::ioctl(k.conn->sock->native_handle(), FIONREAD, &unread) != 0 || unread > 0)) continue;
        // Whichever comes first decides: its reader (the next pays then),
        // or this claim.
        if (!k.conn->idleSince.compare_exchange_strong(k.since, kClaimed)) continue;
        k.conn->claimed = true;
        ++claiming;
        try {
          if (onClaim) onClaim();
        } catch (...) {
        }
        pthread_kill(k.conn->thread, kWakeSignal);
        return true;
      }
      return false;
    } catch (...) {
      return false;
    }
  }

  // The cap's line when one is due (mu held): what the cap did since the
  // last, once kCapLineEvery has passed since it (or at once, `last`: the
  // listener stops); none when nothing happened, a line is not due yet, or
  // there is no memory for its text (the tally then waits for the next
  // look).
  std::optional<std::string> capLineDue(int64_t now, bool last = false) noexcept {
    if (capTally.claimed == 0 && capTally.refused == 0) return std::nullopt;
    if (!last && capTally.lastLine != 0 && now - capTally.lastLine < ns(kCapLineEvery)) return std::nullopt;
    try {
      std::string line = std::to_string(limits.maxConnections) +
                         " connections live; since the last such line, newcomers let in at another's cost: " +
                         std::to_string(capTally.claimed) + ", refused: " + std::to_string(capTally.refused);
      capTally = CapTally{0, 0, now};
      return line;
    } catch (...) {
      return std::nullopt;
    }
  }

  // Joins the threads of ended connections (call without mu held).
  void reap() noexcept {
    std::list<Conn> done;
    {
      std::lock_guard<std::mutex> lk(mu);
      done.splice(done.end(), ended);
    }
    for (auto& c : done) pthread_join(c.thread, nullptr);
  }

  // What a connection's thread starts with.
  struct Start {
    Impl* im;
    std::list<Conn>::iterator self;
  };
  static void* runConn(void* arg) noexcept {
    const Start start = *static_cast<Start*>(arg);
    delete static_cast<Start*>(arg);
    start.im->serveConn(start.self);
    return nullptr;
  }
  // Starts the thread of a connection already in the list (call with mu
  // held, so that it cannot reach its end before its handle is in place).
  // Throws when there is no memory or no thread for it.
  void startConn(std::list<Conn>::iterator it) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) throw std::system_error(ENOMEM, std::generic_category(), "pthread_attr_init");
    pthread_attr_setstacksize(&attr, kConnStackBytes);
    auto* start = new Start{this, it};
    const int err = pthread_create(&it->thread, &attr, &Impl::runConn, start);
    pthread_attr_destroy(&attr);
    if (err != 0) {
      delete start;
      throw std::system_error(err, std::generic_category(), "pthread_create");
    }
  }

  void serveConn(std::list<Conn>::iterator self) noexcept {
    try {
      serveRequests(*self);
    } catch (...) {
      // A connection's failure never takes the process down; drop the socket.
      failCurrent("connection");
    }
    const std::shared_ptr<tcp::socket> sock = self->sock;
    {
      // Out of the list first: Shutdown never shuts a descriptor number down
      // after it was closed here (and perhaps reused).
      std::lock_guard<std::mutex> lk(mu);
      if (self->claimed) --claiming;
      ended.splice(ended.end(), conns, self);
      --live;
      cv.notify_all();
    }
    beast::error_code ignored;
    sock->shutdown(tcp::socket::shutdown_both, ignored);
    sock->close(ignored);
  }

  // A write under way holds the connection's deadline: past writeTimeout,
  // plus a second for every minBodyRate bytes, the watchdog shuts the
  // socket down and the write fails.
  class WriteClock {
   public:
    WriteClock(const Impl& im, Conn& c, uint64_t bytes) : c_(c) {
      const uint64_t earned = std::min<uint64_t>(bytes, uint64_t{1} << 33);
      c.deadline = nowNs() + ns(im.limits.writeTimeout) +
                   (im.limits.minBodyRate > 0 ? static_cast<int64_t>(earned * 1000000000ULL / im.limits.minBodyRate)
                                              : 0);
    }
    ~WriteClock() { disarm(c_); }
    WriteClock(const WriteClock&) = delete;
    WriteClock& operator=(const WriteClock&) = delete;

   private:
    Conn& c_;
  };

  // A counted answer being written, as the watchdog sees it (Conn::writing)
  // while this lives.
  class Writing {
   public:
    Writing(Impl& im, Conn& c, AnswerShare* share) : im_(im), c_(c), on_(share != nullptr) {
      if (!on_) return;
      std::lock_guard<std::mutex> lk(im_.mu);
      c_.writing = share;
      c_.unsent = INT_MAX;
    }
    ~Writing() {
      if (!on_) return;
      std::lock_guard<std::mutex> lk(im_.mu);
      c_.writing = nullptr;
    }
    Writing(const Writing&) = delete;
    Writing& operator=(const Writing&) = delete;

   private:
    Impl& im_;
    Conn& c_;
    const bool on_;
  };

  // Writes a fixed plain answer and asks the caller to close.
  void writePlain(Conn& c, int status, std::string_view reason, std::string_view text) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    if (!c.head) out += text;
    beast::error_code ec;
    WriteClock clock(*this, c, out.size());
    asio::write(*c.sock, asio::buffer(out), ec);
  }

  // A body refused by the listener itself: a JSON message, then the
  // connection closes.
  void writeBodyRefusal(Conn& c, int status, std::string_view reason, std::string_view message) {
    HttpResponse refusal;
    refusal.WriteJSON(status, json::Object{{"message", std::string(message)}});
    refusal.Finish();
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(refusal.body.size()) +
                      "\r\nConnection: close\r\n\r\n";
    if (!c.head) out += refusal.body;
    beast::error_code ec;
    WriteClock clock(*this, c, out.size());
    asio::write(*c.sock, asio::buffer(out), ec);
  }

  // The body cap was passed.
  void writeTooLarge(Conn& c) { writeBodyRefusal(c, 413, "Request Entity Too Large", "request body too large"); }

  // The request target is longer than any route's (Server::kMaxTargetBytes).
  void writeTargetTooLong(Conn& c) { writeBodyRefusal(c, 414, "URI Too Long", "request target too long"); }

  // A head past the header cap whose target is longer than a target may be,
  // or whose request line did not even end within it: answered as a long
  // target, as a front end reading it line by line answers it. (The parser
  // has the target once the request line is read.)
  static bool requestLineTooLong(const RequestParser& p) {
    const auto target = p.get().target();
    return target.empty() || target.size() > Server::kMaxTargetBytes;
  }

  // Whether a request whose head could not be read names HEAD as its
  // method: the parser has it once it read the request line; before that
  // the line is still in the buffer.
  static bool namesHead(const RequestParser& p, const beast::flat_buffer& buf) {
    if (!p.get().target().empty()) return p.get().method_string() == "HEAD";
    const auto in = buf.data();
    const std::string_view text(static_cast<const char*>(in.data()), in.size());
    return text.rfind("HEAD ", 0) == 0;
  }

  // The bodies of the requests under way hold all the bytes they may
  // (HttpLimits::maxBodyMemory).
  void writeBodiesBusy(Conn& c) {
    writeBodyRefusal(c, 503, "Service Unavailable", kBodiesBusy);
  }

  // An answer sent before the request's body was read in full: what still
  // comes of the body is read and dropped (BodyReader::drain) as its own
  // read would have waited for it (after a 408, until graceEnd alone),
  // never more than its route's cap (the largest cap when the route is not
  // known) nor than its head declared, until the peer closes.
  void lingerClose(Conn& self, beast::flat_buffer& buf, Exchange& x, int64_t graceEnd = 0) {
    reader.drain(*self.sock, buf, x, x.cap > 0 ? x.cap : server.maxBodyBytes(), graceEnd);
  }

  // Writes a finished answer, and tells the share it is counted in (when
  // given) as its bytes go; false when the write failed. `done`, when
  // given, is the ticket of the request the answer ends: it stops counting
  // the request as under way just before the answer's last byte goes
  // (Ticket::Answered), so that the client, once it has read the answer
  // whole, may send its next request on any connection.
  bool writeAnswer(Conn& c, HttpResponse& out, unsigned version, bool keepAlive, bool isHead,
                   AnswerShare* share = nullptr, Callers::Ticket* done = nullptr) {
    if (out.status == 0) out.status = 200;
    http::response<http::string_body> res;
    res.result(static_cast<unsigned>(out.status));
    res.version(version);
    for (const auto& [name, values] : out.headers)
      for (const auto& v : values) res.insert(name, SanitizeHeaderValue(v));
    if (!out.headers.count("Date")) res.set(http::field::date, httpDate());
    if (bodyAllowed(out.status)) {
      res.body() = std::move(out.body);
      // A large answer's bytes may be apart from its body (apartBytes).
      res.content_length(res.body().size() + out.apartBytes.size());
    }
    res.keep_alive(keepAlive);
    // The head as the library writes it; the body follows it as it is
    // (every answer is framed by its Content-Length), none for a HEAD.
    std::string head;
    beast::error_code ec;
    http::response_serializer<http::string_body> sr{res};
    sr.split(true);
    while (!ec && !sr.is_header_done()) {
      sr.next(ec, [&](beast::error_code&, const auto& buffers) {
        for (const auto b : beast::buffers_range_ref(buffers)) head.append(static_cast<const char*>(b.data()), b.size());
        sr.consume(beast::buffer_bytes(buffers));
      });
    }
    const std::string_view body = isHead || ec                ? std::string_view()
                                  : out.apartBytes.empty() ? std::string_view(res.body())
                                                           : out.apartBytes;
    if (!ec) {
      // Only a large answer counts, so only its movement is looked for.
      const bool counted = !isHead && AnswerBound::Large(body.size());
      Writing writing(*this, c, counted ? share : nullptr);
      WriteClock clock(*this, c, body.size());
      SocketSink sink(c.sock->native_handle());
      if (const int err = SendAnswer(sink, head, body, share, done))
        ec = beast::error_code(err, boost::system::system_category());
    }
    if (ec) fail(ec, "write");
    return !ec;
  }

  // A transfer coding other than a single "chunked" says the body is framed
  // in a way this listener cannot read; reading it as no body would take its
  // bytes for the next request.
  static bool unknownTransferEncoding(const RequestParser& p) {
    const auto& hdr = p.get();
    if (hdr.count(http::field::transfer_encoding) == 0) return false;
    if (hdr.count(http::field::transfer_encoding) > 1 || !p.chunked()) return true;
    size_t n = 0;
    for (const auto& tok : http::token_list{hdr[http::field::transfer_encoding]}) {
      (void)tok;
      ++n;
    }
    return n != 1;
  }

  void serveRequests(Conn& self) {
    beast::flat_buffer buf;
    for (;;) {
      Exchange x(bodies, self.sock->native_handle());
      if (!readHead(self, buf, x)) break;
      {
        std::lock_guard<std::mutex> lk(mu);
        self.busy = true;
      }
      if (!judgeHead(self, buf, x) || !readBody(self, buf, x) || !answer(self, buf, x)) break;
    }
  }

  // What became of the wait for a request's head.
  enum class HeadWait {
    Read,     // whole, or refused: ec says (the peer left, a wait timed out, a bad head)
    Claimed,  // claimed to make room with its head not all come: the connection closes
  };

  // Waits for the next request's head and gives it to the parser until it
  // is whole. While it waits for the head's first byte the connection is
  // idle (Conn::idleSince: since its wait began) and may be claimed to make
  // room at the cap (claimIdle); while it waits for the rest of a head
  // begun, it is on its way for the grace (HttpLimits::headGrace) from the
  // head's first byte, then idle since that byte; while it reads and parses
  // what came, it is not idle. A head begun counts with its peer's names
  // the world does not know (Conn::heading), whoever it will name. The idle
  // timeout holds until the head's first byte, the header timeout from it.
  // The wait lets the wake signal in, so that a claim ends it; what came is
  // parsed as the library's own read does (read_header), so what it would
  // refuse is refused alike.
  HeadWait awaitHead(Conn& self, beast::flat_buffer& buf, RequestParser& p, beast::error_code& ec) {
    const int fd = self.sock->native_handle();
    const sigset_t wakeable = MaskLettingWakeIn();
    ec = {};
    arm(self, buf.size() > 0 ? limits.headerTimeout : limits.idleTimeout);
    // What came is parsed; true once the head is whole or refused.
    const auto parse = [&] {
      if (buf.size() == 0) return false;
      try {
        buf.consume(p.put(buf.data(), ec));
      } catch (const std::length_error&) {
        // One field larger than the parser can hold.
        ec = http::error::header_limit;
      }
      if (ec != http::error::need_more) return true;
      ec = {};
      return false;
    };
    int64_t since = 0;  // since when it is idle (its wait's start, or its head's first byte)
    bool claimed = false;
    // A wait that begins with nothing of the head reads its first bytes
    // 16 KiB at a time, then as the library's read grows them; how much of
    // a body comes with its head decides how the body is read.
    size_t firstRead = buf.size() == 0 ? 16 * 1024 : 0;
    while (!parse()) {
      // More is needed: the connection waits until it comes. The parser
      // takes a request line whole, so a head begun may leave buf empty.
      if ((buf.size() > 0 || p.got_some()) && !self.heading.load()) {
        self.heading = true;
        since = nowNs();
        arm(self, limits.headerTimeout);
      } else if (since == 0) {
        since = nowNs();
      }
      self.idleSince = since;  // was 0: nobody claimed it meanwhile
      int ready;
      do {
        // A claim made before the wait began left its signal pending: the
        // wait returns at once.
        pollfd pf{fd, POLLIN, 0};
        ready = ::ppoll(&pf, 1, nullptr, &wakeable);
      } while (ready < 0 && errno == EINTR && self.idleSince.load() != kClaimed);
      // Whichever comes first decides: this reader, which reads what came
      // (bytes, the end or an error), or a claim.
      if (!self.idleSince.compare_exchange_strong(since, 0)) {
        claimed = true;
        break;
      }
      // A wait that cannot be made (no memory for it) reads as the
      // library would, waiting in the read, where no claim reaches it.
      if (readSome(fd, buf, p, ec, firstRead, ready < 0 ? Read::Wait : Read::Ready)) break;
      if (buf.size() > 0) firstRead = 0;
    }
    if (claimed) {
      // Claimed while it waited: what has come of the head now decides.
      // A head whole by now is answered, and the connection closes after it
      // (Conn::last). A head begun is past its grace (a claim takes no head
      // within it): not whole, it is closed unanswered. The first bytes of a
      // head that met the claim in its instant, before its reader saw them,
      // have the grace from now to come whole, and are then answered alike.
      // Otherwise (nothing come, the peer gone, or what came refused) the
      // connection is closed unanswered, nothing of its head taken.
      const bool pastGrace = self.heading.load();
      const int64_t graceEnd = nowNs() + ns(limits.headGrace);
      while (!parse()) {
        if (readSome(fd, buf, p, ec, firstRead, Read::Now)) break;
        if (buf.size() > 0) firstRead = 0;
        if (ec != asio::error::would_block) continue;
        ec = {};
        if (pastGrace || (buf.size() == 0 && !p.got_some()) || !readableBy(fd, graceEnd)) break;
      }
      if (!p.is_header_done()) return HeadWait::Claimed;
      // Its head came whole: it is answered, counted among the live
      // connections again while it is.
      self.idleSince = 0;
      self.last = true;
      std::lock_guard<std::mutex> lk(mu);
      self.claimed = false;
      --claiming;
    }
    self.heading = false;
    if (p.is_header_done()) self.spoke = true;
    return HeadWait::Read;
  }

  // Waits until the socket has something to read (bytes, its end or an
  // error) or the steady clock passes `end`; false when it passed (or the
  // wait cannot be made). The thread's signals stay as they are: no claim
  // reaches this wait.
  static bool readableBy(int fd, int64_t end) {
    for (;;) {
      const int64_t left = end - nowNs();
      if (left <= 0) return false;
      pollfd pf{fd, POLLIN, 0};
      const timespec ts{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
      const int ready = ::ppoll(&pf, 1, &ts, nullptr);
      if (ready > 0) return true;
      // A wait that cannot be made gives the head up, as its end would.
      if (ready == 0 || errno != EINTR) return false;
    }
  }

  // How a read of the head finds its bytes: said ready by the wait (a
  // wake with nothing there reads nothing), waited for in the read, or
  // taken as they are now (nothing there: would_block).
  enum class Read { Ready, Wait, Now };

  // One read into buf, as the library's read_some does (`size`, when not
  // 0, the most it takes): true when the wait for the head ends with it
  // (the peer's end or an error, in ec); false to parse what came and go
  // on.
  static bool readSome(int fd, beast::flat_buffer& buf, RequestParser& p, beast::error_code& ec, size_t size,
                       Read how) {
    const auto room = buf.prepare(size != 0 ? size : beast::read_size(buf, 65536));
    ssize_t n;
    do n = ::recv(fd, room.data(), room.size(), how == Read::Wait ? 0 : MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
      buf.commit(static_cast<size_t>(n));
      return false;
    }
    if (n == 0) {
      // The peer's end: a head begun is a partial message.
      if (p.got_some()) {
        ec = {};
        p.put_eof(ec);
      } else {
        ec = http::error::end_of_stream;
      }
      return true;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (how == Read::Now) ec = asio::error::would_block;
      return false;
    }
    ec = beast::error_code(errno, boost::system::system_category());
    return true;
  }

  // Reads the next request's head; false when the connection ends (the
  // peer left, a wait timed out, it was claimed with its head not all
  // come, or a bad head was answered).
  bool readHead(Conn& self, beast::flat_buffer& buf, Exchange& x) {
    auto& p = x.parser;
    p.header_limit(Server::kMaxHeaderBytes);
    // The cap is the route's, known once the head is read.
    p.body_limit(boost::none);
    beast::error_code ec;
    const HeadWait got = awaitHead(self, buf, p, ec);
    disarm(self);
    if (got == HeadWait::Claimed) return false;
    if (ec) {
      self.head = namesHead(p, buf);
      if (ec == http::error::header_limit && requestLineTooLong(p)) {
        writeTargetTooLong(self);
      } else if (ec == http::error::header_limit) {
        writePlain(self, 431, "Request Header Fields Too Large", "431 Request Header Fields Too Large");
      } else if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
                 ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor &&
                 (buf.size() > 0 || p.got_some())) {
        // A bad head, or one cut short by its peer's end wherever the cut
        // falls (the parser may have taken all that came of it).
        writePlain(self, 400, "Bad Request", "400 Bad Request");
      }
      fail(ec, "read");
      return false;
    }
    x.headersEnd = nowNs();
    x.arrived = buf.size();
    const auto& hdr = p.get();
    x.in.method = std::string(hdr.method_string());
    x.in.target = std::string(hdr.target());
    for (const auto& f : hdr) {
      x.in.headers[CanonicalHeaderKey(std::string_view(f.name_string().data(), f.name_string().size()))]
          .emplace_back(f.value().data(), f.value().size());
    }
    x.in.host = std::string(hdr[http::field::host]);
    x.isHead = x.in.method == "HEAD";
    self.head = x.isHead;
    return true;
  }

  // Answers whatever the head alone decides, before any of the body is
  // read: a request target longer than any route's; a transfer coding this
  // listener cannot read; the gateway token, the Host, a cross-site page
  // and the body cap (Server::Admit); a large body whose route refuses the
  // request from its head (an unknown caller, a repository the caller may
  // not see: Server::AnswerBeforeBody); a large body that declares more
  // than all bodies may hold. False when it answered.
  bool judgeHead(Conn& self, beast::flat_buffer& buf, Exchange& x) {
    auto& p = x.parser;
    if (x.in.target.size() > Server::kMaxTargetBytes) {
      writeTargetTooLong(self);
      if (!p.is_done()) lingerClose(self, buf, x);
      return false;
    }
    if (unknownTransferEncoding(p)) {
      writePlain(self, 501, "Not Implemented", "501 Not Implemented: unsupported transfer encoding");
      lingerClose(self, buf, x);
      return false;
    }
    const bool bodyPending = !p.is_done();
    // The caller, resolved once: every share it holds on the road is its.
    x.ticket = callers->Enter(Callers::Key(self.peer, server.CallerLogin(x.in.headers)), &x.probe);
    if (!x.ticket) {
      writeBodyRefusal(self, 503, "Service Unavailable", kCallerBusy);
      if (bodyPending) lingerClose(self, buf, x);
      return false;
    }
    x.hold.holdFor(&x.ticket);
    // Only this thread writes it, so it is read here without the lock; a
    // kept-alive connection's next request is mostly its last's caller.
    if (self.caller != x.ticket.Key()) {
      std::lock_guard<std::mutex> lk(mu);
      self.caller = x.ticket.Key();
    }
    HttpResponse refusal;
    if (!server.Admit(x.in, refusal, bodyPending ? &x.cap : nullptr)) {
      // A request whose body is still to come is under way until that is
      // drained.
      if (writeAnswer(self, refusal, p.get().version(), false, x.isHead, nullptr, bodyPending ? nullptr : &x.ticket) &&
          bodyPending)
        lingerClose(self, buf, x);
      return false;
    }
    if (!bodyPending) return true;
    if (p.content_length() && *p.content_length() > x.cap) {
      writeTooLarge(self);
      lingerClose(self, buf, x);
      return false;
    }
    p.body_limit(x.cap);

    const bool large = p.chunked() || (p.content_length() && *p.content_length() > buf.size() + kAskFirstBytes);
    if (!large) return true;
    HttpResponse early;
    if (server.AnswerBeforeBody(x.in, early)) {
      if (writeAnswer(self, early, p.get().version(), false, x.isHead)) lingerClose(self, buf, x);
      return false;
    }
    // A large body holds a share of the bound as its bytes arrive
    // (makeRoom); one that declares more than its caller's part of the
    // bound (half of it) can never have it.
    x.large = true;
    if (p.content_length() && *p.content_length() > Callers::ShareOf(limits.maxBodyMemory)) {
      writeBodiesBusy(self);
      lingerClose(self, buf, x);
      return false;
    }
    return true;
  }

  // Reads the request's body (asking for it when the client waits to be
  // asked). A body that stops arriving is given up (each wait has the stall
  // timeout), and so is one that does not arrive in full in time: the body
  // timeout from the end of the headers, plus the time its bytes so far
  // earn at the minimum rate. False when the connection ends: answered 408,
  // 413, 503, 500 (no memory to hold it) or 400.
  bool readBody(Conn& self, beast::flat_buffer& buf, Exchange& x) {
    tcp::socket& sock = *self.sock;
    auto& p = x.parser;
    beast::error_code ec;
    auto expect = p.get()[http::field::expect];
    if (!p.is_done() && !expect.empty() && beast::iequals(expect, "100-continue")) {
      static const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
      WriteClock clock(*this, self, 0);
      asio::write(sock, asio::buffer(cont, sizeof cont - 1), ec);
      if (ec) {
        fail(ec, "write");
        return false;
      }
    }
    BodyReader::End end = BodyReader::End::Failed;
    try {
      end = reader.pull(sock, buf, x, ec);
    } catch (const std::bad_alloc&) {
      // No memory to hold the body: the request is answered as any request
      // whose handler ran out of memory, not dropped.
      fail("no memory for the request body", "read");
      x.parser.get().body().clear();
      writeBodyRefusal(self, 500, "Internal Server Error", "internal error");
      lingerClose(self, buf, x);
      return false;
    }
    switch (end) {
      case BodyReader::End::Whole:
        return true;
      case BodyReader::End::Late:
        // The body's deadline has passed: its drain has a short grace, so
        // that a sender still writing reads the answer.
        writeBodyRefusal(self, 408, "Request Timeout", "request body did not arrive in time");
        lingerClose(self, buf, x, nowNs() + ns(limits.cutLinger));
        return false;
      case BodyReader::End::OverBound:
        writeBodiesBusy(self);
        lingerClose(self, buf, x);
        return false;
      case BodyReader::End::LongFraming:
        writePlain(self, 400, "Bad Request", "400 Bad Request");
        lingerClose(self, buf, x);
        return false;
      case BodyReader::End::Failed:
        break;
    }
    if (ec == http::error::body_limit) {
      writeTooLarge(self);
      lingerClose(self, buf, x);
      return false;
    }
    writePlain(self, 400, "Bad Request", "400 Bad Request");
    fail(ec, "read");
    return false;
  }

  // Serves a request whose body is in and writes its answer; false when
  // the connection ends.
  bool answer(Conn& self, beast::flat_buffer& buf, Exchange& x) {
    auto req = x.parser.release();

    // The share before the answer: it ends after the answer's bytes are let
    // go, so that the memory burst a large answer is part of ends with them.
    AnswerShare share(*answers, x.hold, x.ticket);
    HttpResponse out;
    DecodeShare decoding(x.hold);
    x.in.bodyScale = &decoding;
    x.in.caller = &x.ticket;
    server.ServeHTTP(std::move(x.in), out, &share);
    // Its client left while it waited: nothing was built, nothing is written.
    if (out.dropped) return false;
    share.Made(out.Bytes().size());
    // The body is done with: its bytes and its share of the bound go before
    // the answer is written.
    x.in = HttpRequest();
    x.hold.release();
    if (out.hijack) {
      // The handler owns the connection from here on.
      std::string pending(static_cast<const char*>(buf.data().data()), buf.size());
      buf.consume(buf.size());
      {
        std::lock_guard<std::mutex> lk(mu);
        self.busy = true;
      }
      out.hijack(self.sock->native_handle(), std::move(pending));
      return false;
    }
    out.Finish();

    bool keepAlive = req.keep_alive() && !self.last;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (stopping) keepAlive = false;
    }
    if (!writeAnswer(self, out, req.version(), keepAlive, x.isHead, &share, &x.ticket) || !keepAlive) return false;
    std::lock_guard<std::mutex> lk(mu);
    self.busy = false;
    return !stopping;
  }
};

HttpServer::HttpServer(Server& server) : impl_(std::make_unique<Impl>(server)) {}

void HttpServer::SetLimits(const HttpLimits& limits) { impl_->setLimits(limits); }

HttpServer::~HttpServer() {
  Shutdown(std::chrono::milliseconds(0));
}

bool HttpServer::Listen(const std::string& addr, std::string* err) {
  std::string host, port;
  if (!addr.empty() && addr[0] == '[') {
    const size_t rb = addr.find(']');
    if (rb == std::string::npos || rb + 1 >= addr.size() || addr[rb + 1] != ':') {
      if (err) *err = "address " + addr + ": missing port in address";
      return false;
    }
    host = addr.substr(1, rb - 1);
    port = addr.substr(rb + 2);
  } else {
    const size_t colon = addr.rfind(':');
    if (colon == std::string::npos) {
      if (err) *err = "address " + addr + ": missing port in address";
      return false;
    }
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  beast::error_code ec;
  tcp::endpoint ep;
  if (host.empty() || host == "::" || host == "0.0.0.0") {
    ep = tcp::endpoint(host == "0.0.0.0" ? tcp::v4() : tcp::v6(), 0);
  } else {
    tcp::resolver res(impl_->ioc);
    auto results = res.resolve(host, port.empty() ? "0" : port, ec);
    if (ec || results.empty()) {
      if (err) *err = "lookup " + host + ": " + (ec ? ec.message() : std::string("no such host"));
      return false;
    }
    ep = results.begin()->endpoint();
  }
  unsigned long p = 0;
  try {
    p = port.empty() ? 0 : std::stoul(port);
  } catch (...) {
    if (err) *err = "lookup tcp/" + port + ": unknown port";
    return false;
  }
  if (p > 65535) {
    if (err) *err = "address " + port + ": invalid port";
    return false;
  }
  ep.port(static_cast<unsigned short>(p));

  auto& acc = impl_->acceptor;
  acc.open(ep.protocol(), ec);
  if (!ec && ep.address().is_v6() && ep.address().is_unspecified()) acc.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    if (err) *err = "listen tcp " + addr + ": bind: " + ec.message();
    beast::error_code ignored;
    acc.close(ignored);
    return false;
  }
  impl_->listenFd = acc.native_handle();
  auto local = acc.local_endpoint(ec);
  impl_->server.SetLoopbackListener(local.address().is_loopback());
  impl_->port = local.port();
  if (local.address().is_v6()) {
    impl_->bound = "[" + local.address().to_string() + "]:" + std::to_string(local.port());
  } else {
    impl_->bound = local.address().to_string() + ":" + std::to_string(local.port());
  }
  return true;
}

std::string HttpServer::BoundAddress() const { return impl_->bound; }
unsigned short HttpServer::BoundPort() const { return impl_->port; }

void HttpServer::Serve() {
  auto& im = *impl_;
  // Every connection's thread starts with the wake signal blocked: it is let
  // in only while the thread waits for its next request.
  BlockWakeSignal();
  {
    std::lock_guard<std::mutex> lk(im.mu);
    im.watching = true;
  }
  std::thread watchdog([&im] { im.watch(); });
  beast::error_code lastAcceptError;
  bool threadFailing = false;
  bool turnFailing = false;
  for (;;) {
    // A turn that fails (no memory for the socket, the connection's entry,
    // a log line) drops the connection it was taking, backs off a moment
    // and goes on: the loop never ends but by Shutdown.
    try {
      auto sock = std::make_shared<tcp::socket>(im.ioc);
      beast::error_code ec;
      im.acceptor.accept(*sock, ec);
      im.reap();
      std::unique_lock<std::mutex> lk(im.mu);
      if (im.stopping) {
        beast::error_code ignored;
        sock->close(ignored);
        break;
      }
      if (ec) {
        lk.unlock();
        if (!im.acceptor.is_open()) break;
        // Out of descriptors repeats until a connection ends: one line for a
        // run of the same error, not one per try.
        if (ec != lastAcceptError) im.fail(ec, "accept");
        lastAcceptError = ec;
        if (ec == asio::error::no_descriptors) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      lastAcceptError = {};
      std::string peer;
      if (const auto remote = sock->remote_endpoint(ec); !ec) peer = remote.address().to_string();
      std::string silent = Callers::Key(peer, kUnknownLogin);
      // At the cap a newcomer gets in at another's cost while any
      // connection is idle (claimIdle); the cap's line tells how many did
      // and how many were refused, at most once a second.
      std::optional<std::string> capLine;
      bool letIn = false;  // at another's cost
      if (im.live - im.claiming >= im.limits.maxConnections) {
        letIn = im.claimIdle();
        ++(letIn ? im.capTally.claimed : im.capTally.refused);
        capLine = im.capLineDue(nowNs());
        if (!letIn) {
          lk.unlock();
          if (capLine) im.fail(*capLine, "connection cap");
          refuseConnection(*sock, "503 Service Unavailable: too many connections");
          continue;
        }
      }
      sock->set_option(tcp::no_delay(true), ec);
      // The thread is started and its handle stored under the lock, so it
      // cannot reach its end (which moves the entry) before the handle is in
      // place.
      im.conns.emplace_back();
      auto it = std::prev(im.conns.end());
      it->sock = sock;
      it->peer = std::move(peer);
      it->silent = silent;
      it->caller = std::move(silent);
      try {
        im.startConn(it);
        ++im.live;
        threadFailing = false;
      } catch (...) {
        // No thread to serve it (the process is at its task or memory
        // limit): this connection is answered 503 and closed, the others go
        // on. One line for a run of them.
        im.conns.erase(it);
        if (letIn) {
          // Counted as let in: it was refused after all.
          if (im.capTally.claimed > 0) --im.capTally.claimed;
          ++im.capTally.refused;
        }
        lk.unlock();
        if (!threadFailing) im.failCurrent("connection thread");
        threadFailing = true;
        refuseConnection(*sock, "503 Service Unavailable: no thread to serve this connection");
      }
      if (lk.owns_lock()) lk.unlock();
      if (capLine) im.fail(*capLine, "connection cap");
      turnFailing = false;
    } catch (...) {
      if (!turnFailing) im.failCurrent("accept loop");
      turnFailing = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::lock_guard<std::mutex> lk(im.mu);
      if (im.stopping) break;
    }
  }
  im.reap();
  {
    // Shutdown never touches the descriptor number once it is closed (and
    // perhaps reused).
    std::lock_guard<std::mutex> lk(im.mu);
    im.listenFd = -1;
    im.watching = false;
    im.watchCv.notify_all();
  }
  watchdog.join();
  beast::error_code ignored;
  im.acceptor.close(ignored);
}

void HttpServer::Shutdown(std::chrono::milliseconds grace, const std::function<void()>& cut) {
  auto& im = *impl_;
  {
    std::lock_guard<std::mutex> lk(im.mu);
    im.stopping = true;
    // Idle connections are closed at once; busy ones finish their answer.
    for (auto& c : im.conns)
      if (!c.busy) ::shutdown(c.sock->native_handle(), SHUT_RDWR);
    // Wake a blocked accept by shutting the listening socket down.
    if (im.listenFd >= 0) ::shutdown(im.listenFd, SHUT_RDWR);
  }
  std::unique_lock<std::mutex> lk(im.mu);
  im.cv.wait_for(lk, grace, [&] { return im.live == 0 || im.hurry; });
  // Requests still waiting for the server lock will not be answered.
  if (im.live != 0) im.server.CloseRoad();
  // Past the grace period a connection still here is blocked reading a
  // request that does not finish, writing to a peer that does not read, or
  // running a handler. A blocked thread cannot be stopped from outside, and
  // leaving it to run while the process ends would let it touch a world being
  // destroyed; shutting its socket down makes its read or write return at
  // once, so it ends (after the handler, whose work is bounded) and is joined.
  // A thread asleep in an injected delay is woken the same way.
  for (auto& c : im.conns) ::shutdown(c.sock->native_handle(), SHUT_RDWR);
  im.server.InterruptDelays();
  // A read waiting for room is refused: its connection is shut down.
  im.answers->Close();
  if (cut) {
    lk.unlock();
    cut();
    lk.lock();
  }
  im.cv.wait(lk, [&] { return im.live == 0; });
  lk.unlock();
  im.reap();
}

void HttpServer::EndGraceNow() {
  auto& im = *impl_;
  std::lock_guard<std::mutex> lk(im.mu);
  im.hurry = true;
  im.cv.notify_all();
}

AnswerBound::Counts HttpServer::Answers() const { return impl_->answers->All(); }

void ListenerHooks::OnClaim(HttpServer& http, std::function<void()> hook) {
  auto& im = *http.impl_;
  std::lock_guard<std::mutex> lk(im.mu);
  im.onClaim = std::move(hook);
}

size_t ListenerHooks::Live(HttpServer& http) {
  auto& im = *http.impl_;
  std::lock_guard<std::mutex> lk(im.mu);
  return im.live;
}

size_t ListenerHooks::Waiting(HttpServer& http) {
  auto& im = *http.impl_;
  std::lock_guard<std::mutex> lk(im.mu);
  size_t waiting = 0;
  for (auto& c : im.conns) {
    int unread = 0;
    if (!c.claimed && c.idleSince.load() > 0 && ::ioctl(c.sock->native_handle(), FIONREAD, &unread) == 0 &&
        unread == 0)
      ++waiting;
  }
  return waiting;
}

size_t ListenerHooks::HeldBy(HttpServer& http, std::string_view caller) {
  auto& im = *http.impl_;
  std::lock_guard<std::mutex> lk(im.mu);
  size_t held = 0;
  for (const auto& c : im.conns)
    if (!c.claimed && HttpServer::Impl::countsAs(c, c.heading.load()) == caller) ++held;
  return held;
}

uint64_t ListenerHooks::BodyBytes(HttpServer& http) { return http.impl_->bodies.held.load(); }

}  // namespace runtime
