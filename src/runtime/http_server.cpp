#include "runtime/http_server.hpp"

#include "runtime/process.hpp"
#include "runtime/server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <ctime>
#include <list>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace runtime {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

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

// The 503 of a connection the accept loop cannot serve, written without
// allocating (it is the answer when memory is short): then the connection
// closes. What the peer has already sent is read first (a little of it), so
// that the close does not reset the connection and lose the answer. The
// socket is fresh, so the few bytes fit in its send buffer at once.
void refuseConnection(tcp::socket& sock, std::string_view text) noexcept {
  static constexpr std::string_view head =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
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

// A body bigger than this that has not arrived with its headers is not read
// before its route has had the chance to refuse the request from the head
// alone (Server::AnswerBeforeBody), and it holds a share of the bound on
// what all bodies hold (HttpLimits::maxBodyMemory); a smaller one is simply
// read.
constexpr uint64_t kAskFirstBytes = 64 * 1024;

// The most bytes of a chunked body's framing that may wait for their line's
// end: a chunk-size line with its extensions, or the last chunk's line with
// the trailer fields. Past it the body is answered 400 and the connection
// closed, so framing holds no more memory than this.
constexpr size_t kMaxChunkFramingBytes = 8 * 1024;

// A connection thread's stack. The default (8 MiB of address space each)
// would take 8 GB for a thousand connections. The deepest request is a
// GraphQL document run 256 levels deep (the most its checks admit), which
// needs about 600 KiB of a Release build's stack: this leaves room to
// spare. The sanitizers' frames are several times larger.
#if defined(QUAYSIDE_CONN_STACK_BYTES)
// A build may set its own (a small one shows any recursion on deep input).
constexpr size_t kConnStackBytes = QUAYSIDE_CONN_STACK_BYTES;
#elif defined(__SANITIZE_ADDRESS__)
constexpr size_t kConnStackBytes = 8 << 20;
#else
constexpr size_t kConnStackBytes = 1 << 20;
#endif

// A request body held in a std::string that holds only the room the
// listener makes for it as its bytes arrive (Impl::makeRoom); string_body
// would reserve all its head declares at its first byte.
struct ArrivingBody {
  using value_type = std::string;
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    size_t put(const Buffers& buffers, beast::error_code& ec) {
      const size_t n = beast::buffer_bytes(buffers);
      if (n > body_.max_size() - body_.size()) {
        ec = http::error::buffer_overflow;
        return 0;
      }
      for (const auto b : beast::buffers_range_ref(buffers)) body_.append(static_cast<const char*>(b.data()), b.size());
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};
using RequestParser = http::request_parser<ArrivingBody>;

}  // namespace

// An error a connection could neither answer nor treat as the peer's
// ordinary leaving: one log line, as the HTTP library's own examples do.
// A request the parser refused is the peer's fault and is answered (400, 413
// or 431), not logged.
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
    bool busy = false;
    pthread_t thread{};
    // When the wait under way for a request or its headers is given up
    // (steady clock nanoseconds; 0: none): the watchdog shuts the socket
    // down, and the read returns. A body's reads keep their own deadline
    // (waitReadable) and leave the socket whole, so that its 408 can be
    // written and what follows of the body drained. A write's deadline
    // (writeTimeout) is kept here too.
    std::atomic<int64_t> deadline{0};
  };
  std::mutex mu;  // guards conns, ended, stopping, hurry, live, listenFd and watching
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
  int listenFd = -1;
  // Bytes the large bodies of requests under way hold together, at most
  // limits.maxBodyMemory.
  std::atomic<uint64_t> bodyBytes{0};

  explicit Impl(Server& s) : server(s) {}

  static int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  static int64_t ns(std::chrono::milliseconds d) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  static void arm(Conn& c, std::chrono::milliseconds d) { c.deadline = nowNs() + ns(d); }
  static void disarm(Conn& c) { c.deadline = 0; }

  // Shuts down the socket of every connection whose wait outlived its
  // deadline. A socket leaves the list (under mu) before it is closed, so a
  // descriptor number here is never one reused by another socket.
  void watch() {
    const auto shortest = std::min(limits.headerTimeout, limits.idleTimeout);
    const auto tick = std::clamp<std::chrono::milliseconds>(shortest / 4, std::chrono::milliseconds(10),
                                                            std::chrono::milliseconds(250));
    std::unique_lock<std::mutex> lk(mu);
    while (watching) {
      watchCv.wait_for(lk, tick);
      const int64_t now = nowNs();
      for (auto& c : conns) {
        const int64_t d = c.deadline.load();
        if (d != 0 && d <= now) {
          c.deadline = 0;
          ::shutdown(c.sock->native_handle(), SHUT_RDWR);
        }
      }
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

  // Writes a fixed plain answer and asks the caller to close.
  void writePlain(Conn& c, int status, std::string_view reason, std::string_view text) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + std::string(text);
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
                      "\r\nConnection: close\r\n\r\n" + refusal.body;
    beast::error_code ec;
    WriteClock clock(*this, c, out.size());
    asio::write(*c.sock, asio::buffer(out), ec);
  }

  // The body cap was passed.
  void writeTooLarge(Conn& c) { writeBodyRefusal(c, 413, "Request Entity Too Large", "request body too large"); }

  // The bodies of the requests under way hold all the bytes they may
  // (HttpLimits::maxBodyMemory).
  void writeBodiesBusy(Conn& c) {
    writeBodyRefusal(c, 503, "Service Unavailable", "too many request body bytes in flight, try again later");
  }

  // One request's share of limits.maxBodyMemory, given back when the
  // request ends.
  class BodyHold {
   public:
    explicit BodyHold(Impl& im) : im_(im) {}
    ~BodyHold() { release(); }
    BodyHold(const BodyHold&) = delete;
    BodyHold& operator=(const BodyHold&) = delete;
    uint64_t bytes() const { return bytes_; }
    // Grows the share to n bytes; false, the share unchanged, when that
    // would take the bodies of all requests past the bound.
    bool growTo(uint64_t n) {
      if (n <= bytes_) return true;
      const uint64_t more = n - bytes_;
      const uint64_t cap = im_.limits.maxBodyMemory;
      uint64_t held = im_.bodyBytes.load();
      do {
        if (more > cap || held > cap - more) return false;
      } while (!im_.bodyBytes.compare_exchange_weak(held, held + more));
      bytes_ = n;
      return true;
    }
    void release() {
      im_.bodyBytes -= bytes_;
      bytes_ = 0;
    }

   private:
    Impl& im_;
    uint64_t bytes_ = 0;
  };

  // One request on its way through a connection.
  struct Exchange {
    explicit Exchange(Impl& im) : hold(im) {}
    RequestParser parser;
    HttpRequest in;
    bool isHead = false;
    // The body's clock: when the headers were in (steady clock
    // nanoseconds), and the body's bytes that have come after them (a
    // chunked body's framing earns nothing).
    int64_t headersEnd = 0;
    uint64_t arrived = 0;
    size_t cap = 0;      // the most body bytes the route takes
    bool large = false;  // the body holds a share of maxBodyMemory
    BodyHold hold;
  };

  // When a body must be in (or its drain end): bodyTimeout after its
  // headers plus the time its bytes so far earn at the minimum rate, and no
  // later than a stall from now.
  int64_t bodyDue(const Exchange& x) const {
    // (Capped far above any body cap, so the product cannot overflow.)
    const uint64_t earned = std::min<uint64_t>(x.arrived, uint64_t{1} << 33);
    const int64_t due =
        x.headersEnd + ns(limits.bodyTimeout) +
        (limits.minBodyRate > 0 ? static_cast<int64_t>(earned * 1000000000ULL / limits.minBodyRate) : 0);
    return std::min(due, nowNs() + ns(limits.bodyStallTimeout));
  }

  // Waits until the socket has bytes (or its end, or an error) to read, or
  // the instant `due` (steady clock nanoseconds) passes: false then.
  static bool waitReadable(tcp::socket& sock, int64_t due) {
    for (;;) {
      const int64_t left = due - nowNs();
      if (left <= 0) return false;
      pollfd pfd{sock.native_handle(), POLLIN, 0};
      const int ms = static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, 60000));
      const int r = ::poll(&pfd, 1, ms);
      if (r > 0 || (r < 0 && errno != EINTR)) return true;  // the read says which
    }
  }

  // An answer sent before the request's body was read in full: the peer may
  // still be sending it, and closing at once would reset the connection and
  // could lose the answer. Stop sending, then read and drop what still comes
  // of the body as its own read would have waited for it (its deadline and
  // stall; after a 408, until graceEnd alone), never more than its route's
  // cap (the largest cap when the route is not known) nor than its head
  // declared, until the peer closes.
  void lingerClose(Conn& self, beast::flat_buffer& buf, Exchange& x, int64_t graceEnd = 0) {
    auto& p = x.parser;
    uint64_t left = x.cap > 0 ? x.cap : server.maxBodyBytes();
    if (!p.chunked() && p.content_length_remaining()) left = std::min<uint64_t>(left, *p.content_length_remaining());
    left -= std::min<uint64_t>(left, buf.size());
    buf.consume(buf.size());
    // What was read of the body is dropped, with its share of the bound.
    std::string().swap(p.get().body());
    x.hold.release();
    beast::error_code ec;
    self.sock->shutdown(tcp::socket::shutdown_send, ec);
    char sink[16 * 1024];
    while (!ec && left > 0 && waitReadable(*self.sock, graceEnd != 0 ? graceEnd : bodyDue(x))) {
      const size_t n = self.sock->read_some(asio::buffer(sink, std::min<uint64_t>(sizeof sink, left)), ec);
      left -= n;
      x.arrived += n;
    }
  }

  // Writes a finished answer; false when the write failed.
  bool writeAnswer(Conn& c, HttpResponse& out, unsigned version, bool keepAlive, bool isHead) {
    if (out.status == 0) out.status = 200;
    http::response<http::string_body> res;
    res.result(static_cast<unsigned>(out.status));
    res.version(version);
    for (const auto& [name, values] : out.headers)
      for (const auto& v : values) res.insert(name, SanitizeHeaderValue(v));
    if (!out.headers.count("Date")) res.set(http::field::date, httpDate());
    if (bodyAllowed(out.status)) {
      res.body() = std::move(out.body);
      res.content_length(res.body().size());
    }
    res.keep_alive(keepAlive);
    beast::error_code ec;
    {
      WriteClock clock(*this, c, isHead ? 0 : res.body().size());
      if (isHead) {
        http::response_serializer<http::string_body> sr{res};
        http::write_header(*c.sock, sr, ec);
      } else {
        http::write(*c.sock, res, ec);
      }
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
      Exchange x(*this);
      if (!readHead(self, buf, x)) break;
      {
        std::lock_guard<std::mutex> lk(mu);
        self.busy = true;
      }
      if (!judgeHead(self, buf, x) || !readBody(self, buf, x) || !answer(self, buf, x)) break;
    }
  }

  // Reads the next request's head; false when the connection ends (the
  // peer left, a wait timed out, or a bad head was answered).
  bool readHead(Conn& self, beast::flat_buffer& buf, Exchange& x) {
    tcp::socket& sock = *self.sock;
    auto& p = x.parser;
    p.header_limit(Server::kMaxHeaderBytes);
    // The cap is the route's, known once the head is read.
    p.body_limit(boost::none);
    beast::error_code ec;
    if (buf.size() == 0) {
      // Waiting for the next request: the idle timeout, then the header
      // timeout from its first byte.
      arm(self, limits.idleTimeout);
      buf.commit(sock.read_some(buf.prepare(16 * 1024), ec));
      if (ec) {
        disarm(self);
        fail(ec, "read");
        return false;
      }
    }
    arm(self, limits.headerTimeout);
    try {
      http::read_header(sock, buf, p, ec);
    } catch (const std::length_error&) {
      // One field larger than the parser can hold.
      ec = http::error::header_limit;
    }
    disarm(self);
    if (ec) {
      if (ec == http::error::header_limit) {
        writePlain(self, 431, "Request Header Fields Too Large", "431 Request Header Fields Too Large");
      } else if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
                 ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor && buf.size() > 0) {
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
    return true;
  }

  // Answers whatever the head alone decides, before any of the body is
  // read: a transfer coding this listener cannot read; the gateway token,
  // the Host, a cross-site page and the body cap (Server::Admit); a large
  // body whose route refuses the request from its head (an unknown caller,
  // a repository the caller may not see: Server::AnswerBeforeBody); a large
  // body that declares more than all bodies may hold. False when it
  // answered.
  bool judgeHead(Conn& self, beast::flat_buffer& buf, Exchange& x) {
    auto& p = x.parser;
    if (unknownTransferEncoding(p)) {
      writePlain(self, 501, "Not Implemented", "501 Not Implemented: unsupported transfer encoding");
      lingerClose(self, buf, x);
      return false;
    }
    const bool bodyPending = !p.is_done();
    HttpResponse refusal;
    if (!server.Admit(x.in, refusal, bodyPending ? &x.cap : nullptr)) {
      if (writeAnswer(self, refusal, p.get().version(), false, x.isHead) && bodyPending) lingerClose(self, buf, x);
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
    // (makeRoom); one that declares more than the whole bound can never
    // have it.
    x.large = true;
    if (p.content_length() && *p.content_length() > limits.maxBodyMemory) {
      writeBodiesBusy(self);
      lingerClose(self, buf, x);
      return false;
    }
    return true;
  }

  enum class BodyEnd { Whole, Late, OverBound, NoMemory, LongFraming, Failed };

  // Makes room in the body for `incoming` more bytes before the parser
  // appends them, so that the memory it holds is what the listener chose:
  // room doubles as bytes come (never past what the head declares), and a
  // large body's share of the bound grows first by the room it will hold.
  // False, nothing changed, when that would take the bodies past the bound.
  bool makeRoom(Exchange& x, uint64_t incoming) {
    constexpr uint64_t firstRoom = 64 * 1024;
    std::string& body = x.parser.get().body();
    const auto declared = x.parser.chunked() ? boost::none : x.parser.content_length();
    uint64_t need = body.size() + incoming;
    if (declared) need = std::min<uint64_t>(need, *declared);
    if (need <= body.capacity()) return true;
    uint64_t room = std::max<uint64_t>({need, 2 * uint64_t{body.capacity()}, firstRoom});
    // (A chunked body's bytes include framing: no room past the cap.)
    if (x.cap > 0) room = std::min<uint64_t>(room, std::max<uint64_t>(need, x.cap));
    if (declared) room = std::min<uint64_t>(room, *declared);
    if (x.large && !x.hold.growTo(room)) return false;
    // Reserved on a fresh string, the room is exactly what was counted.
    std::string grown;
    grown.reserve(room);
    grown.append(body);
    body.swap(grown);
    return true;
  }

  // Gives the parser the body's bytes until it is whole. Each wait for
  // bytes ends at the body's deadline; the body's room and its share of the
  // bound grow as its bytes come. Failed: ec says why (a socket error is a
  // partial message, as the library's own read reports it).
  BodyEnd pullBody(tcp::socket& sock, beast::flat_buffer& buf, Exchange& x, beast::error_code& ec) {
    auto& p = x.parser;
    for (;;) {
      if (!p.is_done() && !makeRoom(x, buf.size())) return BodyEnd::OverBound;
      while (buf.size() > 0 && !p.is_done()) {
        const size_t used = p.put(buf.data(), ec);
        buf.consume(used);
        if (ec == http::error::need_more) {
          ec = {};
          break;
        }
        if (ec) return BodyEnd::Failed;
        if (used == 0) break;
      }
      x.arrived = p.get().body().size();
      if (p.is_done()) return BodyEnd::Whole;
      // What the parser left is framing waiting for its line's end.
      if (buf.size() > kMaxChunkFramingBytes) return BodyEnd::LongFraming;
      if (!waitReadable(sock, bodyDue(x))) return BodyEnd::Late;
      const size_t n = sock.read_some(buf.prepare(64 * 1024), ec);
      if (ec) {
        ec = http::error::partial_message;
        return BodyEnd::Failed;
      }
      buf.commit(n);
    }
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
    BodyEnd end = BodyEnd::Failed;
    try {
      end = pullBody(sock, buf, x, ec);
    } catch (const std::bad_alloc&) {
      // No memory to hold the body: the request is answered as any request
      // whose handler ran out of memory, not dropped.
      end = BodyEnd::NoMemory;
    }
    switch (end) {
      case BodyEnd::Whole:
        return true;
      case BodyEnd::NoMemory:
        fail("no memory for the request body", "read");
        std::string().swap(x.parser.get().body());
        writeBodyRefusal(self, 500, "Internal Server Error", "internal error");
        lingerClose(self, buf, x);
        return false;
      case BodyEnd::Late:
        // The body's deadline has passed: its drain has a short grace, so
        // that a sender still writing reads the answer.
        writeBodyRefusal(self, 408, "Request Timeout", "request body did not arrive in time");
        lingerClose(self, buf, x, nowNs() + ns(limits.cutLinger));
        return false;
      case BodyEnd::OverBound:
        writeBodiesBusy(self);
        lingerClose(self, buf, x);
        return false;
      case BodyEnd::LongFraming:
        writePlain(self, 400, "Bad Request", "400 Bad Request");
        lingerClose(self, buf, x);
        return false;
      case BodyEnd::Failed:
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
    x.in.body = std::move(req.body());

    HttpResponse out;
    server.ServeHTTP(std::move(x.in), out);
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

    bool keepAlive = req.keep_alive();
    {
      std::lock_guard<std::mutex> lk(mu);
      if (stopping) keepAlive = false;
    }
    if (!writeAnswer(self, out, req.version(), keepAlive, x.isHead) || !keepAlive) return false;
    std::lock_guard<std::mutex> lk(mu);
    self.busy = false;
    return !stopping;
  }
};

HttpServer::HttpServer(Server& server) : impl_(std::make_unique<Impl>(server)) {}

void HttpServer::SetLimits(const HttpLimits& limits) { impl_->limits = limits; }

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
  {
    std::lock_guard<std::mutex> lk(im.mu);
    im.watching = true;
  }
  std::thread watchdog([&im] { im.watch(); });
  beast::error_code lastAcceptError;
  bool atCap = false;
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
      if (im.live >= im.limits.maxConnections) {
        lk.unlock();
        // One line when the cap is reached, not one per refused connection.
        if (!atCap) {
          try {
            im.fail(std::to_string(im.limits.maxConnections) + " connections live", "connection cap");
          } catch (...) {
          }
        }
        atCap = true;
        refuseConnection(*sock, "503 Service Unavailable: too many connections");
        continue;
      }
      atCap = false;
      sock->set_option(tcp::no_delay(true), ec);
      // The thread is started and its handle stored under the lock, so it
      // cannot reach its end (which moves the entry) before the handle is in
      // place.
      im.conns.emplace_back();
      auto it = std::prev(im.conns.end());
      it->sock = sock;
      try {
        im.startConn(it);
        ++im.live;
        threadFailing = false;
      } catch (...) {
        // No thread to serve it (the process is at its task or memory
        // limit): this connection is answered 503 and closed, the others go
        // on. One line for a run of them.
        im.conns.erase(it);
        lk.unlock();
        if (!threadFailing) im.failCurrent("connection thread");
        threadFailing = true;
        refuseConnection(*sock, "503 Service Unavailable: no thread to serve this connection");
      }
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

void HttpServer::Shutdown(std::chrono::milliseconds grace) {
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
  // Past the grace period a connection still here is blocked reading a
  // request that does not finish, writing to a peer that does not read, or
  // running a handler. A blocked thread cannot be stopped from outside, and
  // leaving it to run while the process ends would let it touch a world being
  // destroyed; shutting its socket down makes its read or write return at
  // once, so it ends (after the handler, whose work is bounded) and is joined.
  // A thread asleep in an injected delay is woken the same way.
  for (auto& c : im.conns) ::shutdown(c.sock->native_handle(), SHUT_RDWR);
  im.server.InterruptDelays();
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

}  // namespace runtime
