#include "runtime/wsgateway.hpp"

#include "runtime/process.hpp"
#include "runtime/values.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <thread>

namespace runtime {

namespace {

using Clock = std::chrono::steady_clock;

// Frames longer than this end the connection: nothing a client legitimately
// sends comes near it, and it bounds what one frame can make us allocate.
constexpr uint64_t kMaxFrame = uint64_t(1) << 20;
// A sequence above any issued one: EventsSince then returns only the last
// sequence number issued.
constexpr int64_t kSeqProbe = int64_t(1) << 62;
// Reads wake this often to notice a shutdown even if the socket does not.
constexpr int kReadSliceMs = 500;

constexpr uint8_t kOpContinuation = 0, kOpText = 1, kOpBinary = 2, kOpClose = 8, kOpPing = 9, kOpPong = 10;

int64_t lastIssued(const EgressLog& e) { return e.EventsSince(kSeqProbe).second; }

// Sends all bytes before the deadline; the count sent so far in *sent.
bool sendAll(int fd, std::string_view data, Clock::time_point deadline, const std::atomic<bool>* stop, size_t* sent) {
  size_t off = 0;
  while (off < data.size()) {
    if (stop && stop->load()) break;
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, kReadSliceMs)));
      if (r < 0 && errno != EINTR) break;
      if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p.revents & POLLOUT)) break;
      continue;
    }
    break;
  }
  if (sent) *sent = off;
  return off == data.size();
}

std::string remoteOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "";
}

std::string frameHeader(uint8_t opcode, size_t n) {
  std::string h;
  h.push_back(static_cast<char>(0x80 | (opcode & 0x0F)));
  if (n <= 125) {
    h.push_back(static_cast<char>(n));
  } else if (n <= 65535) {
    h.push_back(static_cast<char>(126));
    h.push_back(static_cast<char>((n >> 8) & 0xFF));
    h.push_back(static_cast<char>(n & 0xFF));
  } else {
    h.push_back(static_cast<char>(127));
    for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xFF));
  }
  return h;
}

// Field names of commands match exactly or ignoring case, as clients of the
// emulated service rely on.
bool keyIs(std::string_view key, std::string_view name) { return key == name || EqualFold(key, name); }

bool decodeString(const json::Value& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out.assign(v.get_string().data(), v.get_string().size());
  return true;
}

bool decodeInt(const json::Value& v, int64_t& out) {
  if (v.is_null()) return true;
  if (v.is_int64()) {
    out = v.get_int64();
    return true;
  }
  return false;  // fractions, exponents and values beyond 64 bits do not fit
}

template <typename T, typename F>
bool decodeList(const json::Value& v, std::vector<T>& out, F one) {
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  out.clear();
  bool ok = true;
  for (const auto& e : v.get_array()) {
    T x{};
    if (!one(e, x)) ok = false;
    out.push_back(std::move(x));
  }
  return ok;
}

json::Object subscribedMessage(int64_t id, const std::string& channel, int64_t sid) {
  return json::Object{{"id", id}, {"type", "subscribed"}, {"msg", json::Object{{"channel", channel}, {"sid", sid}}}};
}

}  // namespace

// ---- commands and small helpers ----------------------------------------------------------

std::optional<wsCommand> wsDecodeCommand(std::string_view frame) {
  json::ParseResult parsed = json::Parse(frame);
  if (!parsed.ok) return std::nullopt;
  wsCommand c;
  if (parsed.value.is_null()) return c;
  if (!parsed.value.is_object()) return std::nullopt;
  bool ok = true;
  for (const auto& kv : parsed.value.get_object()) {
    const std::string_view key(kv.key().data(), kv.key().size());
    const json::Value& v = kv.value();
    if (keyIs(key, "id")) {
      ok = decodeInt(v, c.id) && ok;
    } else if (keyIs(key, "cmd")) {
      ok = decodeString(v, c.cmd) && ok;
    } else if (keyIs(key, "params")) {
      if (v.is_null()) continue;
      if (!v.is_object()) {
        ok = false;
        continue;
      }
      for (const auto& pv : v.get_object()) {
        const std::string_view pk(pv.key().data(), pv.key().size());
        const json::Value& p = pv.value();
        if (keyIs(pk, "channels")) {
          ok = decodeList(p, c.channels, decodeString) && ok;
        } else if (keyIs(pk, "market_ticker")) {
          ok = decodeString(p, c.marketTicker) && ok;
        } else if (keyIs(pk, "market_tickers")) {
          ok = decodeList(p, c.marketTickers, decodeString) && ok;
        } else if (keyIs(pk, "sids")) {
          ok = decodeList(p, c.sids, decodeInt) && ok;
        } else if (keyIs(pk, "action")) {
          ok = decodeString(p, c.action) && ok;
        }
      }
    }
  }
  if (!ok) return std::nullopt;
  return c;
}

std::optional<std::set<std::string>> wsTickerSet(const wsCommand& c) {
  if (c.marketTicker.empty() && c.marketTickers.empty()) return std::nullopt;
  std::set<std::string> s(c.marketTickers.begin(), c.marketTickers.end());
  if (!c.marketTicker.empty()) s.insert(c.marketTicker);
  return s;
}

std::vector<std::string> wsTickerList(const std::optional<std::set<std::string>>& set) {
  if (!set) return {};
  return std::vector<std::string>(set->begin(), set->end());  // std::set<std::string> is in byte order
}

json::Object wsStripFields(const json::Object& msg, const std::vector<std::string>& fields) {
  json::Object out;
  for (const auto& kv : msg) {
    const std::string_view k(kv.key().data(), kv.key().size());
    if (std::find(fields.begin(), fields.end(), k) != fields.end()) continue;
    out.emplace(kv.key(), json::Copy(kv.value()));
  }
  return out;
}

std::string wsAcceptKey(std::string_view key) {
  const std::string hex = Sha1Hex(std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  std::string raw;
  raw.reserve(hex.size() / 2);
  auto nib = [](char ch) { return ch <= '9' ? ch - '0' : (ch | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) raw.push_back(static_cast<char>(nib(hex[i]) << 4 | nib(hex[i + 1])));
  return Base64Encode(raw);
}

// ---- registry ------------------------------------------------------------------------------

int64_t wsRegistry::add(const std::shared_ptr<wsConn>& c) {
  std::lock_guard<std::mutex> lk(mu_);
  const int64_t id = ++next_;
  c->id_ = id;
  conns_[id] = c;
  return id;
}

void wsRegistry::remove(int64_t id) {
  std::lock_guard<std::mutex> lk(mu_);
  conns_.erase(id);
}

std::vector<std::shared_ptr<wsConn>> wsRegistry::open() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<std::shared_ptr<wsConn>> out;
  out.reserve(conns_.size());
  for (const auto& [id, c] : conns_) out.push_back(c);
  return out;
}

std::vector<int64_t> wsRegistry::drop(bool all, const std::vector<int64_t>& ids, const std::vector<std::string>& tickers,
                                      bool graceful) {
  std::vector<int64_t> dropped;
  // Listed first and dropped outside the registry lock: a dropped connection
  // removes itself from the registry.
  for (const auto& c : open()) {
    const bool selected =
        all || std::find(ids.begin(), ids.end(), c->id()) != ids.end() || c->carriesAny(tickers);
    if (!selected) continue;
    c->drop(graceful);
    dropped.push_back(c->id());
  }
  return dropped;
}

// ---- gateway and handshake ---------------------------------------------------------------------

wsGateway::wsGateway(Server& s, WSGatewayConfig cfg, std::shared_ptr<wsRegistry> registry)
    : s_(s), cfg_(std::move(cfg)), registry_(std::move(registry)) {
  // Without a registry of its own the gateway uses the server's, which the
  // control plane drops from.
  if (!registry_) registry_ = s.ws();
}

void wsGateway::ServeHTTP(const HttpRequest& req, HttpResponse& resp) {
  const std::string upgrade = HeaderGet(req.headers, "Upgrade");
  const std::string key = HeaderGet(req.headers, "Sec-WebSocket-Key");
  if (!EqualFold(upgrade, "websocket") || key.empty()) {
    resp.headers["Content-Type"] = {"text/plain; charset=utf-8"};
    resp.headers["X-Content-Type-Options"] = {"nosniff"};
    resp.status = 400;
    resp.body = "websocket upgrade required";
    return;
  }
  std::string actor = actorFromHeaders(req.headers, s_.spec().ActorKeyHeader);
  resp.hijack = [self = shared_from_this(), key, actor = std::move(actor)](int fd, std::string pending) {
    self->serveConn(fd, std::move(pending), key, actor);
  };
}

void wsGateway::serveConn(int fd, std::string pending, std::string key, std::string actor) {
  try {
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
        wsAcceptKey(key) + "\r\n\r\n";
    if (!sendAll(fd, answer, Clock::now() + cfg_.WriteTimeout, nullptr, nullptr)) {
      ::shutdown(fd, SHUT_RDWR);
      return;  // never registered
    }
    auto conn = std::make_shared<wsConn>(shared_from_this(), fd, std::move(pending), std::move(actor), remoteOf(fd));
    registry_->add(conn);
    conn->run();
  } catch (...) {
    // A connection's failure never reaches the listener; the socket closes.
    fail("connection");
  }
}

void wsGateway::fail(std::string_view what) noexcept {
  try {
    s_.logLine("velmor: websocket " + std::string(what) + ": " +
               CurrentExceptionText().value_or("not a standard exception"));
  } catch (...) {
    // Out of memory while logging: the failure itself is already handled.
  }
}

MountSpec WSGatewayMount(std::string prefix, WSGatewayConfig cfg, std::shared_ptr<wsRegistry> registry) {
  MountSpec m;
  m.Prefix = prefix;
  m.Build = [prefix, cfg = std::move(cfg), registry = std::move(registry)](Server& s) -> MountHandler {
    if (!cfg.ChannelFor) throw std::invalid_argument("websocket gateway at " + prefix + ": ChannelFor is required");
    if (cfg.Poll.count() <= 0) throw std::invalid_argument("websocket gateway at " + prefix + ": Poll must be positive");
    if (!cfg.HeartbeatBody.empty() && cfg.HeartbeatEvery.count() <= 0)
      throw std::invalid_argument("websocket gateway at " + prefix + ": HeartbeatEvery must be positive");
    if (cfg.WriteTimeout.count() <= 0)
      throw std::invalid_argument("websocket gateway at " + prefix + ": WriteTimeout must be positive");
    auto gw = std::make_shared<wsGateway>(s, cfg, registry);
    return [gw](const HttpRequest& req, HttpResponse& resp) { gw->ServeHTTP(req, resp); };
  };
  return m;
}

// ---- connection life -----------------------------------------------------------------------------

wsConn::wsConn(std::shared_ptr<wsGateway> gw, int fd, std::string pending, std::string actor, std::string remote)
    : gw_(std::move(gw)),
      cfg_(gw_->cfg_),
      fd_(fd),
      rbuf_(std::move(pending)),
      actor_(std::move(actor)),
      remote_(std::move(remote)),
      openedAt_(std::chrono::system_clock::now()) {}

void wsConn::run() {
  // The cursor starts here, before any command is read, so an event emitted
  // after a client saw its "subscribed" answer is never taken for an old one.
  cursor_ = lastIssued(gw_->s_.egress());
  gen_ = gw_->s_.reseedGen();
  std::thread fan, beat;
  try {
    fan = std::thread([this] { fanOut(); });
    if (!cfg_.HeartbeatBody.empty()) beat = std::thread([this] { heartbeat(); });
    readLoop();
  } catch (...) {
    gw_->fail("connection");
  }
  shutdown();
  if (fan.joinable()) fan.join();
  if (beat.joinable()) beat.join();
  // A writer on another thread (a drop) may still be inside a frame; once it
  // is out, every later writer sees the connection done and leaves the
  // socket alone, so the listener may close it.
  std::lock_guard<std::timed_mutex> barrier(wmu_);
}

void wsConn::shutdown() {
  {
    std::lock_guard<std::mutex> lk(doneMu_);
    if (done_) return;
    done_ = true;
    closing_.store(true);
    // Only shut down here: the listener owns the descriptor and closes it
    // after run returns, which keeps the number from being reused under a
    // writer on another thread.
    ::shutdown(fd_, SHUT_RDWR);
  }
  doneCv_.notify_all();
  gw_->registry_->remove(id_);
}

bool wsConn::waitDone(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lk(doneMu_);
  return doneCv_.wait_for(lk, d, [this] { return done_; });
}

// ---- reading ------------------------------------------------------------------------------------

bool wsConn::fill() {
  if (roff_ > 0 && roff_ == rbuf_.size()) {
    rbuf_.clear();
    roff_ = 0;
  } else if (roff_ >= 65536) {
    rbuf_.erase(0, roff_);
    roff_ = 0;
  }
  for (;;) {
    if (isDone()) return false;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, kReadSliceMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) continue;
    char tmp[16384];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
    if (n > 0) {
      rbuf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return false;
  }
}

bool wsConn::need(size_t n) {
  while (rbuf_.size() - roff_ < n)
    if (!fill()) return false;
  return true;
}

bool wsConn::readFrame(Frame& f) {
  if (!need(2)) return false;
  const auto b0 = static_cast<uint8_t>(rbuf_[roff_]);
  const auto b1 = static_cast<uint8_t>(rbuf_[roff_ + 1]);
  roff_ += 2;
  // FIN and the reserved bits are ignored: fragments are taken one by one.
  f.opcode = b0 & 0x0F;
  const bool masked = (b1 & 0x80) != 0;
  uint64_t len = b1 & 0x7F;
  if (len == 126) {
    if (!need(2)) return false;
    len = uint64_t(static_cast<uint8_t>(rbuf_[roff_])) << 8 | static_cast<uint8_t>(rbuf_[roff_ + 1]);
    roff_ += 2;
  } else if (len == 127) {
    if (!need(8)) return false;
    len = 0;
    for (int i = 0; i < 8; ++i) len = len << 8 | static_cast<uint8_t>(rbuf_[roff_ + i]);
    roff_ += 8;
  }
  if (len > kMaxFrame) return false;  // "frame too large": the connection ends without a close frame
  uint8_t mask[4] = {0, 0, 0, 0};
  if (masked) {
    if (!need(4)) return false;
    for (int i = 0; i < 4; ++i) mask[i] = static_cast<uint8_t>(rbuf_[roff_ + i]);
    roff_ += 4;
  }
  const auto n = static_cast<size_t>(len);
  if (!need(n)) return false;
  f.payload.assign(rbuf_, roff_, n);
  roff_ += n;
  if (masked)
    for (size_t i = 0; i < n; ++i) f.payload[i] = static_cast<char>(static_cast<uint8_t>(f.payload[i]) ^ mask[i % 4]);
  return true;
}

void wsConn::readLoop() {
  Frame f;
  while (readFrame(f)) {
    switch (f.opcode) {
      case kOpText:
      case kOpBinary:
        handleCommand(f.payload);
        break;
      case kOpClose:
        writeFrame(kOpClose, f.payload);
        return;
      case kOpPing:
        writeFrame(kOpPong, f.payload);
        break;
      case kOpPong:
        break;
      case kOpContinuation:
      default:
        return;
    }
  }
}

// ---- writing -----------------------------------------------------------------------------------

wsConn::WriteResult wsConn::writeLocked(uint8_t opcode, std::string_view payload, Clock::time_point deadline) {
  if (isDone()) return WriteResult::Failed;
  std::string frame = frameHeader(opcode, payload.size());
  frame.append(payload);
  size_t sent = 0;
  if (sendAll(fd_, frame, deadline, &closing_, &sent)) return WriteResult::Ok;
  // Part of a frame on the wire leaves the stream unreadable for the client.
  return sent > 0 ? WriteResult::Broken : WriteResult::Failed;
}

bool wsConn::writeFrame(uint8_t opcode, std::string_view payload, bool failureShutsDown) {
  WriteResult r;
  {
    std::lock_guard<std::timed_mutex> lk(wmu_);
    r = writeLocked(opcode, payload, Clock::now() + cfg_.WriteTimeout);
  }
  if (r == WriteResult::Ok) return true;
  if (failureShutsDown || r == WriteResult::Broken) shutdown();
  return false;
}

void wsConn::writeJSON(const json::Object& v) {
  std::string out;
  if (!json::Write(v, out, json::WriteOptions{json::Order::Sorted, true})) return;  // not encodable: not sent
  writeFrame(kOpText, out);
}

void wsConn::writeError(int64_t id, int code, std::string_view msg) {
  writeJSON(json::Object{{"id", id}, {"type", "error"}, {"msg", json::Object{{"code", code}, {"msg", msg}}}});
}

void wsConn::writeMarketError(int64_t id, const std::string& ticker) {
  writeJSON(json::Object{{"id", id},
                         {"type", "error"},
                         {"msg", json::Object{{"code", 16}, {"msg", "Market not found"}, {"market_ticker", ticker}}}});
}

void wsConn::drop(bool graceful) {
  const auto deadline = Clock::now() + std::chrono::seconds(1);
  if (graceful) {
    std::unique_lock<std::timed_mutex> lk(wmu_, std::defer_lock);
    // A frame in flight to a stalled client must not hold the caller (the
    // control plane, under the server lock) past the deadline.
    if (lk.try_lock_until(deadline)) {
      static const std::string kDropClose = std::string("\x03\xE9", 2) + "velmor drop";
      writeLocked(kOpClose, kDropClose, deadline);
    }
  }
  shutdown();
}

// ---- heartbeat ---------------------------------------------------------------------------------

void wsConn::heartbeat() {
  try {
    while (!waitDone(cfg_.HeartbeatEvery))
      if (!writeFrame(kOpPing, cfg_.HeartbeatBody, false)) return;
  } catch (...) {
    gw_->fail("heartbeat");
    shutdown();
  }
}

// ---- commands ------------------------------------------------------------------------------------

void wsConn::handleCommand(std::string_view frame) {
  std::optional<wsCommand> c = wsDecodeCommand(frame);
  if (!c) {
    writeError(0, 1, "Unable to process message");
    return;
  }
  if (c->cmd == "subscribe") cmdSubscribe(*c);
  else if (c->cmd == "unsubscribe") cmdUnsubscribe(*c);
  else if (c->cmd == "list_subscriptions") cmdListSubscriptions(*c);
  else if (c->cmd == "update_subscription") cmdUpdateSubscription(*c);
  else writeError(c->id, 5, "Unknown command");
}

std::optional<std::string> wsConn::unknownMarket(Ctx& c, const std::vector<std::string>& sorted) {
  if (!cfg_.KnownMarket) return std::nullopt;
  for (const auto& t : sorted) {
    bool known = false;
    try {
      known = cfg_.KnownMarket(c, t);
    } catch (...) {
      gw_->fail("market check");
      known = false;
    }
    if (!known) return t;
  }
  return std::nullopt;
}

std::vector<EgressEvent> wsConn::snapshotFor(Ctx& c, const std::string& channel,
                                             const std::vector<std::string>& tickers) {
  if (!cfg_.SnapshotFor) return {};
  try {
    return cfg_.SnapshotFor(c, channel, tickers);
  } catch (...) {
    gw_->fail("snapshot");
    return {};  // a twin's snapshot that fails sends none
  }
}

std::vector<json::Object> wsConn::snapEnvelopes(int64_t sid, wsSub& sub, const std::vector<EgressEvent>& events) {
  std::vector<json::Object> out;
  out.reserve(events.size());
  const bool numbered = !cfg_.UnnumberedChannels.count(sub.channel);
  for (const auto& ev : events) {
    json::Object env{{"type", ev.Type}, {"sid", sid}};
    const int64_t seq = sub.next();
    if (numbered) env["seq"] = seq;
    if (const json::Value* m = ev.Payload.if_contains("msg"); m && m->is_object()) env["msg"] = json::Copy(*m);
    out.push_back(std::move(env));
  }
  return out;
}

wsConn::AddResult wsConn::addSub(const std::string& channel, const std::optional<std::set<std::string>>& tickers,
                                 const std::vector<std::string>& list) {
  AddResult res;
  int64_t afterSeq = 0;
  std::vector<EgressEvent> snap;
  if (cfg_.SnapshotFor || (cfg_.KnownMarket && !list.empty())) {
    gw_->s_.RunStep("ws-snapshot", [&](Ctx& c) {
      res.unknownMarket = unknownMarket(c, list);
      if (res.unknownMarket) return;
      snap = snapshotFor(c, channel, list);
      afterSeq = lastIssued(*c.Egress);
    });
    if (res.unknownMarket) return res;
  }
  std::lock_guard<std::mutex> lk(mu_);
  const int64_t sid = ++nextSid_;
  wsSub& sub = subs_[sid];
  sub.channel = channel;
  sub.tickers = tickers;
  sub.afterSeq = afterSeq;
  res.sid = sid;
  res.envelopes = snapEnvelopes(sid, sub, snap);
  return res;
}

void wsConn::cmdSubscribe(const wsCommand& c) {
  if (c.channels.empty()) {
    writeError(c.id, 3, "Channels required");
    return;
  }
  const auto tickers = wsTickerSet(c);
  const auto list = wsTickerList(tickers);
  for (const auto& channel : c.channels) {
    if (!cfg_.Channels.count(channel)) {
      writeError(c.id, 8, "Unknown channel name");
      continue;
    }
    if (cfg_.MarketRequired.count(channel) && list.empty()) {
      writeError(c.id, 14, "Market Ticker required");
      continue;
    }
    bool already = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (const auto& [sid, sub] : subs_)
        if (sub.channel == channel) already = true;
    }
    if (already) {
      writeError(c.id, 6, "Already subscribed");
      continue;
    }
    std::unique_lock<std::mutex> snap(snapMu_);
    AddResult r = addSub(channel, tickers, list);
    if (r.unknownMarket) {
      snap.unlock();
      writeMarketError(c.id, *r.unknownMarket);
      continue;
    }
    writeJSON(subscribedMessage(c.id, channel, r.sid));
    for (const auto& env : r.envelopes) writeJSON(env);
  }
}

void wsConn::cmdUnsubscribe(const wsCommand& c) {
  if (c.sids.empty()) {
    writeError(c.id, 4, "Subscription IDs required");
    return;
  }
  for (int64_t sid : c.sids) {
    std::lock_guard<std::mutex> snap(snapMu_);
    std::optional<json::Object> answer;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = subs_.find(sid);
      if (it != subs_.end()) {
        const int64_t seq = it->second.next();
        subs_.erase(it);
        answer = json::Object{{"id", c.id}, {"sid", sid}, {"seq", seq}, {"type", "unsubscribed"}};
      }
    }
    if (answer) writeJSON(*answer);
    else writeError(c.id, 7, "Unknown subscription ID");
  }
}

void wsConn::cmdListSubscriptions(const wsCommand& c) {
  json::Array list;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& [sid, sub] : subs_) list.push_back(json::Object{{"channel", sub.channel}, {"sid", sid}});
  }
  writeJSON(json::Object{{"id", c.id}, {"type", "ok"}, {"msg", std::move(list)}});
}

void wsConn::cmdUpdateSubscription(const wsCommand& c) {
  if (c.sids.size() != 1) {
    writeError(c.id, 12, "Exactly one subscription ID is required");
    return;
  }
  const int64_t sid = c.sids.front();
  std::string channel;
  bool known = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (auto it = subs_.find(sid); it != subs_.end()) {
      known = true;
      channel = it->second.channel;
    }
  }
  if (!known) {
    writeError(c.id, 7, "Unknown subscription ID");
    return;
  }
  const std::string& action = c.action;
  const auto given = wsTickerSet(c);
  const auto list = wsTickerList(given);
  if (action == "add_markets" || action == "delete_markets") {
    if (list.empty()) {
      writeError(c.id, 14, "Market Ticker required");
      return;
    }
  } else if (action != "get_snapshot") {
    writeError(c.id, 13, "Unsupported action");
    return;
  }

  std::unique_lock<std::mutex> snap(snapMu_);
  std::vector<EgressEvent> events;
  int64_t cut = 0;
  std::optional<std::string> unknown;
  const bool direct = action == "delete_markets" || (!cfg_.SnapshotFor && !cfg_.KnownMarket);
  if (!direct) {
    gw_->s_.RunStep("ws-snapshot", [&](Ctx& ctx) {
      unknown = unknownMarket(ctx, list);
      if (unknown) return;
      if (cfg_.SnapshotFor) {
        std::vector<std::string> want = list;
        if (action == "get_snapshot" && list.empty()) {
          std::lock_guard<std::mutex> lk(mu_);
          auto it = subs_.find(sid);
          if (it != subs_.end()) want = wsTickerList(it->second.tickers);
        }
        events = snapshotFor(ctx, channel, want);
      }
      cut = lastIssued(*ctx.Egress);
    });
  }
  if (unknown) {
    snap.unlock();
    writeMarketError(c.id, *unknown);
    return;
  }

  std::optional<json::Object> answer;
  std::vector<json::Object> envs;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = subs_.find(sid);
    if (it != subs_.end()) {
      wsSub& sub = it->second;
      if (action == "add_markets") {
        if (!sub.tickers) sub.tickers.emplace();
        sub.tickers->insert(list.begin(), list.end());
        if (!events.empty())
          for (const auto& t : list) sub.tickerAfter[t] = cut;
      } else if (action == "delete_markets") {
        if (sub.tickers)
          for (const auto& t : list) sub.tickers->erase(t);
      } else if (!events.empty()) {  // get_snapshot
        if (!list.empty()) {
          for (const auto& t : list) sub.tickerAfter[t] = cut;
        } else {
          sub.afterSeq = cut;
          sub.tickerAfter.clear();
        }
      }
      const int64_t seq = sub.next();
      json::Array tickers;
      for (const auto& t : wsTickerList(sub.tickers)) tickers.emplace_back(t);
      answer = json::Object{{"id", c.id},
                            {"sid", sid},
                            {"seq", seq},
                            {"type", "ok"},
                            {"msg", json::Object{{"market_tickers", std::move(tickers)}}}};
      envs = snapEnvelopes(sid, sub, events);
    }
  }
  if (!answer) {
    writeError(c.id, 7, "Unknown subscription ID");
    return;
  }
  writeJSON(*answer);
  for (const auto& env : envs) writeJSON(env);
}

// ---- fan-out -------------------------------------------------------------------------------------

std::pair<std::vector<EgressEvent>, int64_t> wsConn::eventsSince(int64_t cursor) {
  EgressLog& egress = gw_->s_.egress();
  auto r = egress.EventsSince(cursor);
  if (r.second >= cursor) return r;
  // The log was cleared by a reset and numbers from 1 again: everything it
  // holds is new to this connection, and cut-offs above the new last number
  // belong to the old numbering, where they would withhold new events.
  r = egress.EventsSince(0);
  std::lock_guard<std::mutex> lk(mu_);
  for (auto& [sid, sub] : subs_) {
    if (sub.afterSeq > r.second) sub.afterSeq = 0;
    for (auto it = sub.tickerAfter.begin(); it != sub.tickerAfter.end();) {
      if (it->second > r.second) it = sub.tickerAfter.erase(it);
      else ++it;
    }
  }
  return r;
}

std::vector<json::Object> wsConn::envelopes(const EgressEvent& ev) {
  std::string channel;
  try {
    channel = cfg_.ChannelFor(ev.Type);
  } catch (...) {
    gw_->fail("channel of an event");
    return {};
  }
  if (channel.empty() || ev.Payload.empty()) return {};
  const json::Object* msg = nullptr;
  if (const json::Value* m = ev.Payload.if_contains("msg"); m && m->is_object()) msg = &m->get_object();
  if (cfg_.DropEvent) {
    bool withheld = true;
    try {
      withheld = cfg_.DropEvent(ev, actor_);
    } catch (...) {
      gw_->fail("event filter");
      withheld = true;  // when the twin cannot tell, the event stays private
    }
    if (withheld) return {};
  }
  std::string ticker;
  if (msg) {
    for (const auto& k : cfg_.TickerKeys) {
      if (const json::Value* v = msg->if_contains(k); v && v->is_string()) {
        ticker.assign(v->get_string().data(), v->get_string().size());
        break;
      }
    }
  }
  json::Object stripped;
  if (msg && !ev.Owner.empty() && ev.Owner != actor_) {
    const bool holds = std::any_of(cfg_.CallerFields.begin(), cfg_.CallerFields.end(),
                                   [&](const std::string& f) { return msg->contains(f); });
    if (holds) {
      stripped = wsStripFields(*msg, cfg_.CallerFields);
      msg = &stripped;
    }
  }
  const bool numbered = !cfg_.UnnumberedChannels.count(channel);
  std::vector<json::Object> out;
  std::lock_guard<std::mutex> lk(mu_);
  for (auto& [sid, sub] : subs_) {
    if (sub.channel != channel) continue;
    if (sub.tickers && !ticker.empty() && !sub.tickers->count(ticker)) continue;
    if (sub.afterSeq >= ev.Seq) continue;
    if (auto it = sub.tickerAfter.find(ticker); it != sub.tickerAfter.end() && it->second >= ev.Seq) continue;
    json::Object env{{"type", ev.Type}, {"sid", sid}};
    const int64_t seq = sub.next();
    if (numbered) env["seq"] = seq;
    if (msg) env["msg"] = json::Copy(*msg);
    out.push_back(std::move(env));
  }
  return out;
}

int64_t wsConn::resnapshot(int64_t cursor) {
  if (!cfg_.SnapshotFor) return cursor;
  struct Want {
    int64_t sid;
    std::string channel;
    std::vector<std::string> tickers;
  };
  std::vector<Want> wants;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& [sid, sub] : subs_) wants.push_back({sid, sub.channel, wsTickerList(sub.tickers)});
  }
  if (wants.empty()) return cursor;
  std::lock_guard<std::mutex> snap(snapMu_);
  std::vector<json::Object> out;
  gw_->s_.RunStep("ws-snapshot", [&](Ctx& c) {
    auto [events, last] = eventsSince(cursor);
    cursor = last;
    for (const auto& ev : events)
      for (auto& env : envelopes(ev)) out.push_back(std::move(env));
    for (const auto& w : wants) {
      const std::vector<EgressEvent> s = snapshotFor(c, w.channel, w.tickers);
      if (s.empty()) continue;
      const int64_t cut = lastIssued(*c.Egress);
      std::lock_guard<std::mutex> lk(mu_);
      auto it = subs_.find(w.sid);
      if (it == subs_.end()) continue;
      it->second.afterSeq = cut;
      it->second.tickerAfter.clear();
      for (auto& env : snapEnvelopes(w.sid, it->second, s)) out.push_back(std::move(env));
    }
  });
  for (const auto& env : out) writeJSON(env);
  return cursor;
}

void wsConn::fanOut() {
  try {
    while (!waitDone(cfg_.Poll)) {
      auto [events, last] = eventsSince(cursor_);
      cursor_ = last;
      if (!events.empty()) {
        std::lock_guard<std::mutex> snap(snapMu_);
        for (const auto& ev : events) {
          if (isDone()) break;
          for (const auto& env : envelopes(ev)) writeJSON(env);
        }
      }
      const uint64_t gen = gw_->s_.reseedGen();
      if (gen != gen_) {
        gen_ = gen;
        cursor_ = resnapshot(cursor_);
      }
    }
  } catch (...) {
    gw_->fail("fan-out");
    shutdown();
  }
}

bool wsConn::carriesAny(const std::vector<std::string>& tickers) {
  if (tickers.empty()) return false;
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& [sid, sub] : subs_) {
    if (!sub.tickers) continue;
    for (const auto& t : tickers)
      if (sub.tickers->count(t)) return true;
  }
  return false;
}

}  // namespace runtime
