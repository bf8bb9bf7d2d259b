#include "runtime/http_server.hpp"

#include "runtime/process.hpp"
#include "runtime/server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <list>
#include <mutex>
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

// Writes a fixed plain answer and asks the caller to close.
void writePlain(tcp::socket& sock, int status, std::string_view reason, std::string_view text) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + std::string(text);
  beast::error_code ec;
  asio::write(sock, asio::buffer(out), ec);
}

// A body refused by the listener itself: a JSON message, then the
// connection closes.
void writeBodyRefusal(tcp::socket& sock, int status, std::string_view reason, std::string_view message) {
  HttpResponse refusal;
  refusal.WriteJSON(status, json::Object{{"message", std::string(message)}});
  refusal.Finish();
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(refusal.body.size()) +
                    "\r\nConnection: close\r\n\r\n" + refusal.body;
  beast::error_code ec;
  asio::write(sock, asio::buffer(out), ec);
}

// The body cap was passed.
void writeTooLarge(tcp::socket& sock) {
  writeBodyRefusal(sock, 413, "Request Entity Too Large", "request body too large");
}

// A body bigger than this that has not arrived with its headers is not read
// before its route has had the chance to refuse the request from the head
// alone (Server::AnswerBeforeBody); a smaller one is simply read.
constexpr uint64_t kAskFirstBytes = 64 * 1024;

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
    std::thread thread;
    // When the read under way is given up (steady clock nanoseconds; 0:
    // none): the watchdog shuts the socket down, and the read returns.
    std::atomic<int64_t> deadline{0};
    // The read under way is a body's: at its deadline only reading is shut,
    // so that a 408 can still be written, and `cut` tells the reader why
    // its read ended.
    std::atomic<bool> softDeadline{false};
    std::atomic<bool> cut{false};
  };
  std::mutex mu;  // guards conns, ended, stopping, hurry, live, listenFd and watching
  std::condition_variable cv;
  std::condition_variable watchCv;
  std::list<Conn> conns;
  // Threads of connections that have ended, joined by the accept loop or by
  // Shutdown; a thread moves its own handle here as its last locked step.
  std::vector<std::thread> ended;
  bool stopping = false;
  bool hurry = false;  // the grace period was cut short
  bool watching = false;
  size_t live = 0;
  int listenFd = -1;

  explicit Impl(Server& s) : server(s) {}

  static int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  static int64_t ns(std::chrono::milliseconds d) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  static void arm(Conn& c, std::chrono::milliseconds d) {
    c.softDeadline = false;
    c.deadline = nowNs() + ns(d);
  }
  // A body's read, given up at an instant (steady clock nanoseconds).
  static void armBody(Conn& c, int64_t at) {
    c.softDeadline = true;
    c.deadline = at;
  }
  static void disarm(Conn& c) { c.deadline = 0; }

  // Shuts down the socket of every connection whose read outlived its
  // deadline. A socket leaves the list (under mu) before it is closed, so a
  // descriptor number here is never one reused by another socket.
  void watch() {
    const auto shortest =
        std::min({limits.headerTimeout, limits.idleTimeout, limits.bodyStallTimeout, limits.bodyTimeout});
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
          if (c.softDeadline) {
            c.cut = true;
            ::shutdown(c.sock->native_handle(), SHUT_RD);
          } else {
            ::shutdown(c.sock->native_handle(), SHUT_RDWR);
          }
        }
      }
    }
  }

  // The one place a connection's failure becomes a log line.
  void fail(std::string_view error, std::string_view what) {
    server.logLine("velmor: http " + std::string(what) + ": " + std::string(error));
  }
  void fail(const beast::error_code& ec, std::string_view what) {
    if (!ordinaryEnd(ec)) fail(ec.message(), what);
  }

  // Joins the threads of ended connections (call without mu held).
  void reap() {
    std::vector<std::thread> done;
    {
      std::lock_guard<std::mutex> lk(mu);
      done.swap(ended);
    }
    for (auto& t : done) t.join();
  }

  void serveConn(std::list<Conn>::iterator self) {
    try {
      serveRequests(*self);
    } catch (...) {
      // A connection's failure never takes the process down; drop the socket.
      fail(CurrentExceptionText().value_or("not a standard exception"), "connection");
    }
    const std::shared_ptr<tcp::socket> sock = self->sock;
    {
      // Out of the list first: Shutdown never shuts a descriptor number down
      // after it was closed here (and perhaps reused).
      std::lock_guard<std::mutex> lk(mu);
      ended.push_back(std::move(self->thread));
      conns.erase(self);
      --live;
      cv.notify_all();
    }
    beast::error_code ignored;
    sock->shutdown(tcp::socket::shutdown_both, ignored);
    sock->close(ignored);
  }

  // An answer sent before the request's body was read: the peer may still
  // be sending it, and closing at once would reset the connection and could
  // lose the answer. Stop sending, then read and drop what still comes, for
  // a short while.
  void lingerClose(Conn& self) {
    beast::error_code ec;
    self.sock->shutdown(tcp::socket::shutdown_send, ec);
    arm(self, std::chrono::seconds(2));
    static thread_local char sink[64 * 1024];
    while (!ec) self.sock->read_some(asio::buffer(sink), ec);
    disarm(self);
  }

  // Writes a finished answer; false when the write failed.
  bool writeAnswer(tcp::socket& sock, HttpResponse& out, unsigned version, bool keepAlive, bool isHead) {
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
    if (isHead) {
      http::response_serializer<http::string_body> sr{res};
      http::write_header(sock, sr, ec);
    } else {
      http::write(sock, res, ec);
    }
    if (ec) fail(ec, "write");
    return !ec;
  }

  // A transfer coding other than a single "chunked" says the body is framed
  // in a way this listener cannot read; reading it as no body would take its
  // bytes for the next request.
  static bool unknownTransferEncoding(const http::request_parser<http::string_body>& p) {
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
    const std::shared_ptr<tcp::socket>& sock = self.sock;
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> p;
      p.header_limit(Server::kMaxHeaderBytes);
      // The cap is the route's, known once the head is read.
      p.body_limit(boost::none);
      beast::error_code ec;
      if (buf.size() == 0) {
        // Waiting for the next request: the idle timeout, then the header
        // timeout from its first byte.
        arm(self, limits.idleTimeout);
        buf.commit(sock->read_some(buf.prepare(16 * 1024), ec));
        if (ec) {
          disarm(self);
          fail(ec, "read");
          break;
        }
      }
      arm(self, limits.headerTimeout);
      try {
        http::read_header(*sock, buf, p, ec);
      } catch (const std::length_error&) {
        // One field larger than the parser can hold.
        ec = http::error::header_limit;
      }
      disarm(self);
      if (ec) {
        if (ec == http::error::header_limit) {
          writePlain(*sock, 431, "Request Header Fields Too Large", "431 Request Header Fields Too Large");
        } else if (ec != http::error::end_of_stream && ec != asio::error::eof &&
                   ec != asio::error::connection_reset && ec != asio::error::operation_aborted &&
                   ec != asio::error::bad_descriptor && buf.size() > 0) {
          writePlain(*sock, 400, "Bad Request", "400 Bad Request");
        }
        fail(ec, "read");
        break;
      }
      {
        std::lock_guard<std::mutex> lk(mu);
        self.busy = true;
      }
      auto& hdr = p.get();
      if (unknownTransferEncoding(p)) {
        writePlain(*sock, 501, "Not Implemented", "501 Not Implemented: unsupported transfer encoding");
        lingerClose(self);
        break;
      }

      HttpRequest in;
      in.method = std::string(hdr.method_string());
      in.target = std::string(hdr.target());
      for (const auto& f : hdr) {
        in.headers[CanonicalHeaderKey(std::string_view(f.name_string().data(), f.name_string().size()))]
            .emplace_back(f.value().data(), f.value().size());
      }
      in.host = std::string(hdr[http::field::host]);
      const bool isHead = in.method == "HEAD";

      // Whatever the head alone decides (the gateway token, the Host, a
      // cross-site page, the body cap) is answered before any body is read.
      const bool bodyPending = !p.is_done();
      size_t cap = 0;
      HttpResponse refusal;
      if (!server.Admit(in, refusal, bodyPending ? &cap : nullptr)) {
        if (!writeAnswer(*sock, refusal, hdr.version(), false, isHead)) break;
        if (bodyPending) lingerClose(self);
        break;
      }
      if (bodyPending && p.content_length() && *p.content_length() > cap) {
        writeTooLarge(*sock);
        lingerClose(self);
        break;
      }
      if (bodyPending) p.body_limit(cap);

      // A large body is not read before its route has had the chance to
      // refuse the request from its head alone (an unknown caller, a
      // repository the caller may not see): the refusal goes out at once
      // and what was sent of the body is drained for a short while only.
      const bool large = p.chunked() || (p.content_length() && *p.content_length() > buf.size() + kAskFirstBytes);
      if (bodyPending && large) {
        HttpResponse early;
        if (server.AnswerBeforeBody(in, early)) {
          if (writeAnswer(*sock, early, hdr.version(), false, isHead)) lingerClose(self);
          break;
        }
      }

      auto expect = hdr[http::field::expect];
      if (!expect.empty() && beast::iequals(expect, "100-continue") && bodyPending) {
        static const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::write(*sock, asio::buffer(cont, sizeof cont - 1), ec);
        if (ec) {
          fail(ec, "write");
          break;
        }
      }
      // A body that stops arriving is given up (each read has the stall
      // timeout), and so is one that does not arrive in full in time: the
      // body timeout from the end of the headers, plus the time its bytes so
      // far earn at the minimum rate.
      const int64_t headersEnd = nowNs();
      uint64_t received = buf.size();
      self.cut = false;
      while (!ec && !p.is_done()) {
        // (Capped far above any body cap, so the product cannot overflow.)
        const uint64_t earned = std::min<uint64_t>(received, uint64_t{1} << 33);
        const int64_t due = headersEnd + ns(limits.bodyTimeout) +
                            (limits.minBodyRate > 0 ? static_cast<int64_t>(earned * 1000000000ULL / limits.minBodyRate)
                                                    : 0);
        armBody(self, std::min(due, nowNs() + ns(limits.bodyStallTimeout)));
        received += http::read_some(*sock, buf, p, ec);
      }
      disarm(self);
      if (self.cut.exchange(false) && !p.is_done()) {
        // Reading is shut; the answer can still be written.
        writeBodyRefusal(*sock, 408, "Request Timeout", "request body did not arrive in time");
        break;
      }
      if (ec == http::error::body_limit) {
        writeTooLarge(*sock);
        lingerClose(self);
        break;
      }
      if (ec) {
        if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset)
          writePlain(*sock, 400, "Bad Request", "400 Bad Request");
        fail(ec, "read");
        break;
      }
      auto req = p.release();
      in.body = std::move(req.body());

      HttpResponse out;
      server.ServeHTTP(std::move(in), out);
      if (out.hijack) {
        // The handler owns the connection from here on.
        std::string pending(static_cast<const char*>(buf.data().data()), buf.size());
        buf.consume(buf.size());
        {
          std::lock_guard<std::mutex> lk(mu);
          self.busy = true;
        }
        out.hijack(sock->native_handle(), std::move(pending));
        break;
      }
      out.Finish();

      bool keepAlive = req.keep_alive();
      {
        std::lock_guard<std::mutex> lk(mu);
        if (stopping) keepAlive = false;
      }
      if (!writeAnswer(*sock, out, req.version(), keepAlive, isHead) || !keepAlive) break;
      {
        std::lock_guard<std::mutex> lk(mu);
        self.busy = false;
        if (stopping) break;
      }
    }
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
  for (;;) {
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
      if (!atCap) im.fail(std::to_string(im.limits.maxConnections) + " connections live", "connection cap");
      atCap = true;
      writePlain(*sock, 503, "Service Unavailable", "503 Service Unavailable: too many connections");
      beast::error_code ignored;
      sock->close(ignored);
      continue;
    }
    atCap = false;
    sock->set_option(tcp::no_delay(true), ec);
    // The thread is started and its handle stored under the lock, so it
    // cannot reach its end (which moves the handle) before the handle is in
    // place.
    im.conns.emplace_back();
    auto it = std::prev(im.conns.end());
    it->sock = sock;
    try {
      it->thread = std::thread([&im, it] { im.serveConn(it); });
      ++im.live;
      threadFailing = false;
    } catch (...) {
      // No thread to serve it (the process is at its task limit): this
      // connection is closed, the others go on. One line for a run of them.
      im.conns.erase(it);
      lk.unlock();
      if (!threadFailing)
        im.fail(CurrentExceptionText().value_or("not a standard exception"), "connection thread");
      threadFailing = true;
      beast::error_code ignored;
      sock->close(ignored);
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
