// The websocket gateway through a test twin that mounts it: real HTTP on
// loopback, a raw-socket websocket client that masks its frames (or not, on
// purpose), effects emitted straight into the egress log, markets kept in a
// register that the snapshots read.
#include "runtime/http_server.hpp"
#include "runtime/server.hpp"
#include "runtime/wsgateway.hpp"
#include "support/http.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace runtime;
using namespace std::chrono_literals;

namespace {

// The two constants form a pair: an upgrade request bearing the first must be answered with the
// second as its accept value. Change one and the other has to change with it.
constexpr const char* kRfcKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr const char* kRfcAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
// Every wait of these tests ends by this bound; a passing run never reaches it.
constexpr int kWaitMs = 5000;

// One server frame as next() decodes it. The final-fragment bit is not kept, so a test cannot tell
// a fragment from a whole message. The opcodes met here are 1 text, 2 binary, 8 close, 9 ping and
// 10 pong.
struct Frame {
  uint8_t opcode = 0;
  std::string payload;
};

// A websocket client over a plain socket, so tests can also send what a
// well-behaved client never would.
class WsClient {
 public:
  // A failed connect raises nothing: fd_ becomes -1, the first send on it fails, and handshake()
  // then returns 0, so the test stops at its own status check.
  explicit WsClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    // Without TCP_NODELAY the kernel may hold a small frame back until earlier bytes are
    // acknowledged, which would slow tests that send several short frames in a row.
    int one = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~WsClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns the descriptor; a copy would close the same number a second time, perhaps
  // after it had been given to another connection.
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Sends an upgrade request; returns the answer's status and keeps its head.
  // Bytes in after are sent in the same write as the request.
  int handshake(const std::vector<std::pair<std::string, std::string>>& headers, const std::string& after = "") {
    // The path must stay the one TestTwin mounts the gateway at. A return of 0 stands for any
    // failure before a status could be read: send failed, connection ended, or nothing came in
    // time.
    std::string req = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    req += "\r\n" + after;
    if (!sendRaw(req)) return 0;
    size_t end;
    // One read may bring more than the head. Whatever follows the blank line stays in buf_, where
    // next() later finds it as the first frame, so buf_ must not be cleared after an upgrade.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(kWaitMs)) return 0;
    head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    if (head.size() < 12) return 0;
    // "HTTP/1.1 " is nine characters long, so the status digits sit at offsets 9 to 11; that is
    // why a head shorter than 12 is refused just above.
    const int status = std::stoi(head.substr(9, 3));
    if (status != 101) {
      // The rest is a plain answer with a length.
      const size_t cl = head.find("Content-Length: ");
      if (cl != std::string::npos) {
        // The offset 16 is the length of "Content-Length: ", and stoul stops at the carriage
        // return after the digits. An answer without that exact header leaves body empty.
        const size_t n = std::stoul(head.substr(cl + 16));
        while (buf_.size() < n)
          if (!fill(kWaitMs)) break;
        body = buf_.substr(0, n);
        buf_.erase(0, n);
      }
    }
    return status;
  }

  // The usual upgrade, acting as actor when given.
  bool open(const std::string& actor = "") {
    std::vector<std::pair<std::string, std::string>> h = {
        {"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Key", kRfcKey},
        {"Sec-WebSocket-Version", "13"}};
    // Without this header the gateway falls back to the actor "member", as
    // RegistryKeepsIdActorAndRemote checks.
    if (!actor.empty()) h.emplace_back("X-Velmor-Actor", actor);
    return handshake(h) == 101;
  }

  // Builds one frame by hand. A masked ping "hello" is 0x89, 0x85, four key bytes and five masked
  // bytes. A payload of 300 bytes has length field 126 followed by 0x01 0x2C; 65536 bytes and more
  // use 127 and eight bytes, highest first. masked and fin exist so that tests can break or vary
  // the usual form.
  static std::string frameBytes(uint8_t opcode, const std::string& payload, bool masked = true, bool fin = true) {
    std::string f;
    f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    const uint8_t m = masked ? 0x80 : 0;
    const size_t n = payload.size();
    if (n <= 125) {
      f.push_back(static_cast<char>(m | n));
    } else if (n <= 65535) {
      f.push_back(static_cast<char>(m | 126));
      f.push_back(static_cast<char>(n >> 8));
      f.push_back(static_cast<char>(n & 0xFF));
    } else {
      f.push_back(static_cast<char>(m | 127));
      for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xFF));
    }
    // A fixed key keeps the bytes the same on each run; the receiver takes the key from the frame,
    // so its value is free. Payload byte i is combined with key[i % 4]: the "h" of "hello", 0x68,
    // goes out as 0x68 ^ 0x37 = 0x5F.
    const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
    if (masked) f.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < n; ++i)
      f.push_back(masked ? static_cast<char>(static_cast<uint8_t>(payload[i]) ^ key[i % 4]) : payload[i]);
    return f;
  }

  bool send(uint8_t opcode, const std::string& payload, bool masked = true) {
    return sendRaw(frameBytes(opcode, payload, masked));
  }
  bool cmd(const std::string& text) { return send(1, text); }

  // send may accept just part of a large payload, such as the 1 MiB frame, hence the loop.
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
  // could end the whole test process.
  bool sendRaw(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // The next frame, or nullopt when the server closed the connection (or
  // nothing came within the bound).
  std::optional<Frame> next(int timeoutMs = kWaitMs) {
    // Nothing is taken out of buf_ until the whole frame is there, so after a timeout halfway
    // through, a later call starts again at the same frame header. The timeout applies to each
    // wait for more bytes, not to the frame as a whole.
    if (!need(2, timeoutMs)) return std::nullopt;
    Frame f;
    f.opcode = static_cast<uint8_t>(buf_[0]) & 0x0F;
    uint64_t n = static_cast<uint8_t>(buf_[1]) & 0x7F;
    size_t off = 2;
    // The bytes stay in buf_ and eof_ stays as it was, so while the connection is open
    // endedWithoutFrame() does not mistake a masked frame for a clean end.
    if (static_cast<uint8_t>(buf_[1]) & 0x80) return std::nullopt;  // a server never masks
    if (n == 126) {
      if (!need(4, timeoutMs)) return std::nullopt;
      // Length bytes come highest first: 0x01 0x2C gives 1 << 8 | 0x2C = 300. The payload then
      // starts at offset 4, against 2 for a short frame and 10 for the eight-byte form.
      n = uint64_t(static_cast<uint8_t>(buf_[2])) << 8 | static_cast<uint8_t>(buf_[3]);
      off = 4;
    } else if (n == 127) {
      if (!need(10, timeoutMs)) return std::nullopt;
      n = 0;
      for (int i = 0; i < 8; ++i) n = n << 8 | static_cast<uint8_t>(buf_[2 + i]);
      off = 10;
    }
    if (!need(off + n, timeoutMs)) return std::nullopt;
    f.payload = buf_.substr(off, n);
    buf_.erase(0, off + n);
    return f;
  }

  // The next text message ("<none>" when none came).
  std::string message() {
    auto f = next();
    if (!f) return "<none>";
    if (f->opcode != 1) return "<opcode " + std::to_string(f->opcode) + ">";
    return f->payload;
  }

  // True when the server ended the connection and sent no frame before.
  bool endedWithoutFrame() {
    // next() gives nullopt on a timeout as well; eof_ is what tells an ended connection from a
    // silent one. A frame cut off by the end counts as no frame.
    auto f = next();
    return !f && eof_;
  }

  bool eof() const { return eof_; }

  std::string head;
  std::string body;

 private:
  // Checks the buffer before the socket, so frames that arrived ahead of the end of the connection
  // can still be read after eof_ is set.
  bool need(size_t n, int timeoutMs) {
    while (buf_.size() < n)
      if (!fill(timeoutMs)) return false;
    return true;
  }
  // Returns false for both a timeout and an end, but sets eof_ just for the end. A receive error,
  // such as a reset by the server, counts as an end too.
  bool fill(int timeoutMs) {
    if (eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char tmp[65536];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  // Bytes received but not yet consumed, shared by handshake() and next(); its first byte is the
  // start of an answer or of a frame.
  std::string buf_;
  bool eof_ = false;
};

// Channels: "fills" (per-user, caller fields stripped), "orderbook" (needs a
// market, has snapshots), "ticker" (unnumbered), "lifecycle".
WSGatewayConfig testConfig() {
  WSGatewayConfig cfg;
  cfg.Channels = {"fills", "lifecycle", "orderbook", "ticker"};
  cfg.MarketRequired = {"orderbook"};
  // A market exists when the register holds a record for it, so putMarket, a reseed or a reset
  // changes what subscriptions accept.
  cfg.KnownMarket = [](Ctx& c, const std::string& t) { return c.Store->Get("state_market", t) != nullptr; };
  // Maps an event's type to its channel; the empty string means no channel, and such an event
  // reaches no subscriber.
  cfg.ChannelFor = [](const std::string& type) -> std::string {
    if (type == "fill") return "fills";
    if (type == "orderbook_delta") return "orderbook";
    if (type == "ticker") return "ticker";
    if (type == "market_lifecycle") return "lifecycle";
    return "";
  };
  // Drops events for everyone but their owner, and does so by effect: another user's "eff_fill"
  // still arrives, with the fields listed in CallerFields removed.
  cfg.DropEvent = [](const EgressEvent& e, const std::string& actor) {
    return e.Effect == "eff_private" && e.Owner != actor;
  };
  cfg.CallerFields = {"client_order_id", "order_id"};
  cfg.UnnumberedChannels = {"ticker"};
  // The order counts: the first of these keys that holds text decides the market. With
  // market_ticker 5 and ticker "M1" the event belongs to M1.
  cfg.TickerKeys = {"market_ticker", "ticker"};
  // Kept short so that emitted events reach the clients quickly. It must stay above zero, because
  // a mount with a zero interval is refused.
  cfg.Poll = 2ms;
  cfg.SnapshotFor = [](Ctx& c, const std::string& channel, const std::vector<std::string>& tickers) {
    std::vector<EgressEvent> out;
    if (channel != "orderbook") return out;
    // No tickers means all markets in the register. A name without a record is skipped below, so
    // after a reset has emptied the register a subscription to M1 gets no snapshot at all.
    const std::vector<std::string> names = tickers.empty() ? c.Store->Keys("state_market") : tickers;
    for (const auto& t : names) {
      ConstRecord m = c.Store->Get("state_market", t);
      if (!m) continue;
      EgressEvent e;
      e.Effect = "eff_snapshot";
      e.Type = "orderbook_snapshot";
      e.Payload = json::Object{{"msg", json::Object{{"market_ticker", t}, {"level", AsInt64(Field(m, "level"))}}}};
      out.push_back(std::move(e));
    }
    return out;
  };
  return cfg;
}

// A server with the gateway mounted at /ws, served on a loopback port.
class TestTwin {
 public:
  // Builds the registry first, hands it to the mount and keeps a share, so that tests can watch
  // and drop the gateway's connections. Markets M1 at level 5 and M2 at level 6 are in place
  // before any client can connect; the snapshot tests count on those numbers.
  explicit TestTwin(WSGatewayConfig cfg = testConfig()) {
    registry = std::make_shared<wsRegistry>();
    TwinSpec spec;
    spec.Mounts.push_back(WSGatewayMount("/ws", std::move(cfg), registry));
    server = std::make_unique<Server>(std::move(spec));
    server->egress().SetRetain(0);
    putMarket("M1", 5);
    putMarket("M2", 6);
    http = std::make_unique<HttpServer>(*server);
    std::string err;
    // Port 0 lets the system pick a free one, read back below. Listening before the thread starts
    // means a client can connect as soon as the constructor returns. The throw also has to come
    // before it: destroying a running std::thread while unwinding would end the process.
    if (!http->Listen("127.0.0.1:0", &err)) throw std::runtime_error(err);
    port = http->BoundPort();
    serving = std::thread([this] { http->Serve(); });
  }
  ~TestTwin() {
    // Shutdown must come first, since it is what makes Serve return; joining before it would wait
    // for a thread that has no reason to finish.
    http->Shutdown(200ms);
    serving.join();
  }

  // Takes the server lock itself, so a caller must not hold mu(): the mutex is not recursive. The
  // message is wrapped under "msg"; a test that needs another payload shape has to call EmitFor
  // directly.
  void emit(const std::string& owner, const std::string& effect, const std::string& type, json::Object msg) {
    std::lock_guard<std::mutex> lk(server->mu());
    server->egress().EmitFor(owner, effect, type, json::Object{{"msg", std::move(msg)}});
  }
  void fill(const std::string& ticker, int64_t n, const std::string& owner = "") {
    emit(owner, "eff_fill", "fill", json::Object{{"market_ticker", ticker}, {"n", n}});
  }
  void putMarket(const std::string& t, int64_t level) {
    std::lock_guard<std::mutex> lk(server->mu());
    server->store().Put("state_market", t, MakeRecord({{"level", level}}));
  }
  // Returns nullopt when the seed was taken, otherwise a text.
  std::optional<std::string> reseed(const std::string& doc) {
    return server->scenarios().Seed("test", doc);
  }
  // Waits (bounded) until the registry holds n connections.
  bool openCount(size_t n) {
    // The server's thread adds and removes connections in its own time, so a test that reads the
    // registry or relies on ids waits here first. Each try sleeps a millisecond, up to 5000 tries.
    for (int i = 0; i < kWaitMs; ++i) {
      if (registry->open().size() == n) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // Members are destroyed from the last to the first, so the HTTP server goes before the Server it
  // was built on. Keep this order.
  std::shared_ptr<wsRegistry> registry;
  std::unique_ptr<Server> server;
  std::unique_ptr<HttpServer> http;
  std::thread serving;
  int port = 0;
};

// Expected text of an error answer, keys in the sorted order the gateway writes. msg goes in
// unescaped, so it must hold no quotes or backslashes. Answers that also name a market are written
// out in the tests.
std::string err(int64_t id, int code, const std::string& msg) {
  return "{\"id\":" + std::to_string(id) + ",\"msg\":{\"code\":" + std::to_string(code) + ",\"msg\":\"" + msg +
         "\"},\"type\":\"error\"}";
}

// A command that cannot be decoded is answered with id 0 even if an id could be read from it: in
// AnswersAndErrorCodes, id 3 with "channels" given as text gets this answer.
const std::string kUnable = err(0, 1, "Unable to process message");

// ---- handshake -----------------------------------------------------------------------------

TEST(WsGatewayHandshake, AcceptKeyOfTheStandardsExample) { EXPECT_EQ(wsAcceptKey(kRfcKey), kRfcAccept); }

// The rows show that two headers decide: Upgrade, compared without regard to case, and a
// Sec-WebSocket-Key that is not empty. Connection and the version may be absent. Each row opens
// its own connection, because a successful upgrade turns it into a websocket.
TEST(WsGatewayHandshake, UpgradeHeadersDecide) {
  TestTwin twin;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"standard", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Key", kRfcKey}}, 101},
      {"upgrade in other case, no Connection or version", {{"Upgrade", "WebSocket"}, {"Sec-WebSocket-Key", kRfcKey}}, 101},
      {"no upgrade", {{"Connection", "Upgrade"}, {"Sec-WebSocket-Key", kRfcKey}}, 400},
      {"other upgrade", {{"Upgrade", "h2c"}, {"Sec-WebSocket-Key", kRfcKey}}, 400},
      {"no key", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}, 400},
      {"empty key", {{"Upgrade", "websocket"}, {"Sec-WebSocket-Key", ""}}, 400},
  };
  for (const auto& c : cases) {
    WsClient ws(twin.port);
    ASSERT_EQ(ws.handshake(c.headers), c.status) << c.name << "\n" << ws.head;
    if (c.status == 101) {
      // The whole head is compared, so an added, missing or reordered header fails here.
      EXPECT_EQ(ws.head, std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                                     "Upgrade\r\nSec-WebSocket-Accept: ") +
                             kRfcAccept + "\r\n\r\n")
          << c.name;
    } else {
      EXPECT_EQ(ws.body, "websocket upgrade required") << c.name;
      EXPECT_NE(ws.head.find("Content-Type: text/plain; charset=utf-8"), std::string::npos) << c.name;
    }
  }
}

TEST(WsGatewayHandshake, FramesSentWithTheUpgradeAreRead) {
  TestTwin twin;
  WsClient ws(twin.port);
  // The command arrives in the same write as the request.
  ASSERT_EQ(ws.handshake({{"Upgrade", "websocket"}, {"Sec-WebSocket-Key", "k"}},
                         WsClient::frameBytes(1, R"({"id":3,"cmd":"list_subscriptions"})")),
            101);
  EXPECT_EQ(ws.message(), R"({"id":3,"msg":[],"type":"ok"})");
}

TEST(WsGatewayHandshake, RegistryKeepsIdActorAndRemote) {
  TestTwin twin;
  WsClient a(twin.port), b(twin.port);
  // Each connection is awaited before the next is opened; otherwise two server threads could
  // register in either order and ids 1 and 2 might be swapped.
  ASSERT_TRUE(a.open("alice"));
  ASSERT_TRUE(twin.openCount(1));
  ASSERT_TRUE(b.open());
  ASSERT_TRUE(twin.openCount(2));
  auto open = twin.registry->open();
  EXPECT_EQ(open[0]->id(), 1);
  EXPECT_EQ(open[0]->actor(), "alice");
  EXPECT_EQ(open[1]->id(), 2);
  EXPECT_EQ(open[1]->actor(), "member");
  // A rfind from position 0 tests for a prefix. The port after the colon is picked by the system,
  // so it is left out of the check.
  EXPECT_EQ(open[0]->remote().rfind("127.0.0.1:", 0), 0u) << open[0]->remote();
}

TEST(WsGatewayHandshake, MountChecksItsConfiguration) {
  struct Case {
    const char* name;
    void (*spoil)(WSGatewayConfig&);
  } cases[] = {
      {"no ChannelFor", [](WSGatewayConfig& c) { c.ChannelFor = nullptr; }},
      {"no Poll", [](WSGatewayConfig& c) { c.Poll = 0ms; }},
      {"heartbeat without interval", [](WSGatewayConfig& c) { c.HeartbeatBody = "hb"; }},
  };
  for (const auto& c : cases) {
    WSGatewayConfig cfg = testConfig();
    c.spoil(cfg);
    TwinSpec spec;
    spec.Mounts.push_back(WSGatewayMount("/ws", std::move(cfg), std::make_shared<wsRegistry>()));
    // The refusal is expected from the Server constructor. WSGatewayMount runs outside
    // EXPECT_THROW, so a check moved into it would fail this test.
    EXPECT_THROW(Server s(std::move(spec)), std::invalid_argument) << c.name;
  }
}

// ---- framing -------------------------------------------------------------------------------

TEST(WsGatewayFrames, PingPongAndCloseEcho) {
  // Replies are read one by one, so an unwanted answer shows up in place of the next expected one:
  // had the pong been answered, that frame would come before the "bare" reply.
  TestTwin twin;
  WsClient ws(twin.port);
  ASSERT_TRUE(ws.open());
  ASSERT_TRUE(ws.send(9, "hello"));
  auto f = ws.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, 10);
  EXPECT_EQ(f->payload, "hello");
  // A pong is ignored; an unmasked ping is answered all the same.
  ASSERT_TRUE(ws.send(10, "ignored"));
  ASSERT_TRUE(ws.send(9, "bare", false));
  f = ws.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, 10);
  EXPECT_EQ(f->payload, "bare");
  // Bytes 0x03 0xE8 are close code 1000, highest byte first. "bye" is appended separately because
  // a hex escape in a literal runs on through hex digits and would swallow the "b".
  const std::string closing = std::string("\x03\xE8", 2) + "bye";
  ASSERT_TRUE(ws.send(8, closing));
  f = ws.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, 8);
  EXPECT_EQ(f->payload, closing);
  EXPECT_FALSE(ws.next());
  EXPECT_TRUE(ws.eof());
  EXPECT_TRUE(twin.openCount(0));
}

TEST(WsGatewayFrames, BadFramesEndTheConnectionWithoutAFrame) {
  TestTwin twin;
  // Builds just the header and the four mask bytes, with no payload behind them. The server thus
  // has to refuse on the announced length alone; one that waited for the payload would leave the
  // client to time out, and endedWithoutFrame() would be false.
  auto header64 = [](uint64_t n) {
    std::string h = "\x81";
    h.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    return h + "mask";
  };
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"one byte above 1 MiB", header64((1u << 20) + 1)},
      {"64-bit length with its top bit set", header64(uint64_t(1) << 63)},
      {"continuation frame", WsClient::frameBytes(0, "more")},
      {"unknown opcode", WsClient::frameBytes(3, "x")},
  };
  for (const auto& c : cases) {
    // A new connection for each row, since the server ends it after the bad frame.
    WsClient ws(twin.port);
    ASSERT_TRUE(ws.open()) << c.name;
    ASSERT_TRUE(ws.sendRaw(c.bytes)) << c.name;
    EXPECT_TRUE(ws.endedWithoutFrame()) << c.name;
  }
  EXPECT_TRUE(twin.openCount(0));
}

TEST(WsGatewayFrames, AFrameOfExactly1MiBIsRead) {
  TestTwin twin;
  WsClient ws(twin.port);
  ASSERT_TRUE(ws.open());
  // 1u << 20 is 1048576 bytes, the largest payload taken; BadFramesEndTheConnectionWithoutAFrame
  // sends a header for one more. The text is no JSON, so kUnable proves that it was read in full
  // and handled as a command.
  ASSERT_TRUE(ws.cmd(std::string(1u << 20, 'x')));
  EXPECT_EQ(ws.message(), kUnable);
  // Still open: a fragment's first frame is a command of its own.
  ASSERT_TRUE(ws.sendRaw(WsClient::frameBytes(1, R"({"id":2,"cmd":"list_subscriptions"})", true, false)));
  EXPECT_EQ(ws.message(), R"({"id":2,"msg":[],"type":"ok"})");
}

TEST(WsGatewayFrames, AbruptDisconnectsLeaveNoConnection) {
  TestTwin twin;
  {
    WsClient a(twin.port), b(twin.port);
    ASSERT_TRUE(a.open());
    ASSERT_TRUE(b.open());
    ASSERT_TRUE(twin.openCount(2));
    // Nine bytes are the two header bytes, the four key bytes and three of the 26 payload bytes,
    // so the server is left in the middle of a frame when the block ends and closes both sockets.
    // The other client leaves without having sent a frame.
    ASSERT_TRUE(a.sendRaw(WsClient::frameBytes(1, "{\"id\":1,\"cmd\":\"subscribe\"}").substr(0, 9)));
  }
  EXPECT_TRUE(twin.openCount(0));
}

// ---- commands ------------------------------------------------------------------------------

TEST(WsGatewayCommands, AnswersAndErrorCodes) {
  // The rows run in order over one connection and build on each other: id 10 creates sid 1, which
  // ids 11, 14 and 17 to 22 refer to. The refused subscribes before it use up no sid. Adding or
  // moving a successful subscribe changes the sids of later rows.
  TestTwin twin;
  WsClient ws(twin.port);
  ASSERT_TRUE(ws.open());
  // Points the rows fix: keys match in any case (id 10); ids 1.5 and 1e3 are both refused; of the
  // unknown markets ZZ and AA, the one first in order is named (id 9); the number of sids is
  // checked before their existence (id 14); and <, & and > are escaped in answers (id 22).
  struct Case {
    std::string send;
    std::string answer;
  } cases[] = {
      {"not json", kUnable},
      {"", kUnable},
      {"[1,2]", kUnable},
      {R"({"id":"7","cmd":"subscribe"})", kUnable},
      {R"({"id":1.5,"cmd":"list_subscriptions"})", kUnable},
      {R"({"id":1e3,"cmd":"list_subscriptions"})", kUnable},
      {R"({"id":3,"cmd":"subscribe","params":{"channels":"fills"}})", kUnable},
      {R"({"id":3,"cmd":"unsubscribe","params":{"sids":["1"]}})", kUnable},
      {R"({"id":3,"cmd":"subscribe","params":[]})", kUnable},
      {"null", err(0, 5, "Unknown command")},
      {R"({"id":4,"cmd":"explode"})", err(4, 5, "Unknown command")},
      {R"({"id":5,"cmd":"subscribe"})", err(5, 3, "Channels required")},
      {R"({"id":6,"cmd":"subscribe","params":{"channels":[]}})", err(6, 3, "Channels required")},
      {R"({"id":7,"cmd":"subscribe","params":{"channels":["nope"]}})", err(7, 8, "Unknown channel name")},
      {R"({"id":8,"cmd":"subscribe","params":{"channels":["orderbook"]}})", err(8, 14, "Market Ticker required")},
      {R"({"id":9,"cmd":"subscribe","params":{"channels":["orderbook"],"market_tickers":["M1","ZZ","AA"]}})",
       R"({"id":9,"msg":{"code":16,"market_ticker":"AA","msg":"Market not found"},"type":"error"})"},
      {R"({"ID":10,"Cmd":"subscribe","PARAMS":{"Channels":["fills"]}})",
       R"({"id":10,"msg":{"channel":"fills","sid":1},"type":"subscribed"})"},
      {R"({"id":11,"cmd":"subscribe","params":{"channels":["fills"]}})", err(11, 6, "Already subscribed")},
      {R"({"id":12,"cmd":"unsubscribe"})", err(12, 4, "Subscription IDs required")},
      {R"({"id":13,"cmd":"unsubscribe","params":{"sids":[9]}})", err(13, 7, "Unknown subscription ID")},
      {R"({"id":14,"cmd":"update_subscription","params":{"sids":[1,2],"action":"get_snapshot"}})",
       err(14, 12, "Exactly one subscription ID is required")},
      {R"({"id":15,"cmd":"update_subscription","params":{"action":"get_snapshot"}})",
       err(15, 12, "Exactly one subscription ID is required")},
      {R"({"id":16,"cmd":"update_subscription","params":{"sids":[9],"action":"get_snapshot"}})",
       err(16, 7, "Unknown subscription ID")},
      {R"({"id":17,"cmd":"update_subscription","params":{"sids":[1],"action":"replace"}})",
       err(17, 13, "Unsupported action")},
      {R"({"id":18,"cmd":"update_subscription","params":{"sids":[1],"action":"add_markets"}})",
       err(18, 14, "Market Ticker required")},
      {R"({"id":19,"cmd":"update_subscription","params":{"sids":[1],"action":"delete_markets","market_tickers":[]}})",
       err(19, 14, "Market Ticker required")},
      {R"({"id":20,"cmd":"update_subscription","params":{"sids":[1],"action":"add_markets","market_ticker":"NOPE"}})",
       R"({"id":20,"msg":{"code":16,"market_ticker":"NOPE","msg":"Market not found"},"type":"error"})"},
      {R"({"id":21,"cmd":"list_subscriptions","extra":{"ignored":true}})",
       R"({"id":21,"msg":[{"channel":"fills","sid":1}],"type":"ok"})"},
      {R"({"id":22,"cmd":"update_subscription","params":{"sids":[1],"action":"add_markets","market_ticker":"<&>"}})",
       R"({"id":22,"msg":{"code":16,"market_ticker":"\u003c\u0026\u003e","msg":"Market not found"},"type":"error"})"},
  };
  for (const auto& c : cases) {
    // Each row yields exactly one message. A second answer to any command would be read as the
    // answer to the next row and shift all rows after it.
    ASSERT_TRUE(ws.cmd(c.send));
    EXPECT_EQ(ws.message(), c.answer) << c.send;
  }
  // A binary frame is a command too.
  ASSERT_TRUE(ws.send(2, R"({"id":23,"cmd":"list_subscriptions"})"));
  EXPECT_EQ(ws.message(), R"({"id":23,"msg":[{"channel":"fills","sid":1}],"type":"ok"})");
}

TEST(WsGatewayCommands, SubscribeGoesChannelByChannel) {
  TestTwin twin;
  WsClient ws(twin.port);
  ASSERT_TRUE(ws.open());
  ASSERT_TRUE(ws.cmd(R"({"id":1,"cmd":"subscribe","params":{"channels":["nope","fills","lifecycle"]}})"));
  // An unknown channel does not stop the command: the others in the list are still subscribed,
  // each with its own answer, in the order asked for.
  EXPECT_EQ(ws.message(), err(1, 8, "Unknown channel name"));
  EXPECT_EQ(ws.message(), R"({"id":1,"msg":{"channel":"fills","sid":1},"type":"subscribed"})");
  EXPECT_EQ(ws.message(), R"({"id":1,"msg":{"channel":"lifecycle","sid":2},"type":"subscribed"})");
  ASSERT_TRUE(ws.cmd(R"({"id":2,"cmd":"subscribe","params":{"channels":["fills"]}})"));
  EXPECT_EQ(ws.message(), err(2, 6, "Already subscribed"));
  // sids are not reused after an unsubscribe.
  ASSERT_TRUE(ws.cmd(R"({"id":3,"cmd":"unsubscribe","params":{"sids":[1,7]}})"));
  // The unsubscribe answer takes the subscription's next number, 1 here because no event was
  // delivered on it. The unknown sid 7 gets its own error and does not undo the removal of sid 1.
  EXPECT_EQ(ws.message(), R"({"id":3,"seq":1,"sid":1,"type":"unsubscribed"})");
  EXPECT_EQ(ws.message(), err(3, 7, "Unknown subscription ID"));
  ASSERT_TRUE(ws.cmd(R"({"id":4,"cmd":"subscribe","params":{"channels":["fills"]}})"));
  // The next sid is 3: fills and lifecycle took 1 and 2, while the unknown channel and the
  // repeated subscribe took none.
  EXPECT_EQ(ws.message(), R"({"id":4,"msg":{"channel":"fills","sid":3},"type":"subscribed"})");
  ASSERT_TRUE(ws.cmd(R"({"id":5,"cmd":"list_subscriptions"})"));
  EXPECT_EQ(ws.message(), R"({"id":5,"msg":[{"channel":"lifecycle","sid":2},{"channel":"fills","sid":3}],"type":"ok"})");
}

// ---- delivery ------------------------------------------------------------------------------

TEST(WsGatewayDelivery, NumberedEnvelopesAndUnsubscribeSeq) {
  TestTwin twin;
  twin.fill("M1", 0);  // before the connection: never delivered
  WsClient ws(twin.port);
  ASSERT_TRUE(ws.open());
  ASSERT_TRUE(ws.cmd(R"({"id":1,"cmd":"subscribe","params":{"channels":["fills","ticker"]}})"));
  EXPECT_EQ(ws.message(), R"({"id":1,"msg":{"channel":"fills","sid":1},"type":"subscribed"})");
  EXPECT_EQ(ws.message(), R"({"id":1,"msg":{"channel":"ticker","sid":2},"type":"subscribed"})");
  for (int i = 1; i <= 3; ++i) twin.fill("M1", i);
  twin.emit("", "eff_other", "unmapped", json::Object{{"x", 1}});        // no channel
  twin.emit("", "eff_ticker", "ticker", json::Object{{"ticker", "M2"}});  // unnumbered
  {
    // Locks and emits by hand because emit() would wrap the value in an object, and this event
    // needs a "msg" that is plain text. It is delivered with "msg" left out.
    std::lock_guard<std::mutex> lk(twin.server->mu());
    twin.server->egress().EmitFor("", "eff_ticker", "ticker", json::Object{{"msg", "not an object"}});
  }
  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ(ws.message(), R"({"msg":{"market_ticker":"M1","n":)" + std::to_string(i) + R"(},"seq":)" +
                                std::to_string(i) + R"(,"sid":1,"type":"fill"})");
  EXPECT_EQ(ws.message(), R"({"msg":{"ticker":"M2"},"sid":2,"type":"ticker"})");
  EXPECT_EQ(ws.message(), R"({"sid":2,"type":"ticker"})");
  ASSERT_TRUE(ws.cmd(R"({"id":2,"cmd":"unsubscribe","params":{"sids":[1]}})"));
  // Three fills used numbers 1 to 3, so the farewell is 4. The ticker events in between do not
  // count, as their channel carries no numbers.
  EXPECT_EQ(ws.message(), R"({"id":2,"seq":4,"sid":1,"type":"unsubscribed"})");
  twin.fill("M1", 4);  // no longer subscribed
  // Serves as a marker: events leave in order, so if the fill emitted just before were still
  // delivered, it would be read here in place of the M3 ticker.
  twin.emit("", "eff_ticker", "ticker", json::Object{{"ticker", "M3"}});
  EXPECT_EQ(ws.message(), R"({"msg":{"ticker":"M3"},"sid":2,"type":"ticker"})");
}

TEST(WsGatewayDelivery, ATwinCallbackThatThrowsIsLoggedAndTheEventSkipped) {
  WSGatewayConfig cfg = testConfig();
  // The init-capture copies the old function before the assignment replaces it. Calling
  // cfg.ChannelFor through a reference would make the lambda call itself without end.
  cfg.ChannelFor = [plain = cfg.ChannelFor](const std::string& type) -> std::string {
    if (type == "broken") throw std::runtime_error("no channel map");
    return plain(type);
  };
  std::mutex mu;  // before the twin: its log sink must outlive the server
  std::vector<std::string> logs;
  TestTwin twin(cfg);
  twin.server->SetLogSink([&](std::string_view l) {
    std::lock_guard<std::mutex> lk(mu);
    logs.emplace_back(l);
  });
  WsClient ws(twin.port);
  ASSERT_TRUE(ws.open());
  ASSERT_TRUE(ws.cmd(R"({"id":1,"cmd":"subscribe","params":{"channels":["fills"]}})"));
  EXPECT_EQ(ws.message(), R"({"id":1,"msg":{"channel":"fills","sid":1},"type":"subscribed"})");
  twin.emit("", "eff_broken", "broken", json::Object{{"x", 1}});
  twin.fill("M1", 1);
  // The connection lives on; the event before was looked at (and logged) first.
  EXPECT_EQ(ws.message(), R"({"msg":{"market_ticker":"M1","n":1},"seq":1,"sid":1,"type":"fill"})");
  std::lock_guard<std::mutex> lk(mu);
  // Exactly one line: the failing event is passed over for good and not tried again at the next
  // poll.
  EXPECT_EQ(logs, std::vector<std::string>{"velmor: websocket channel of an event: no channel map"});
}

TEST(WsGatewayDelivery, CallerFieldsAndPrivateEventsOfOtherUsers) {
  TestTwin twin;
  WsClient alice(twin.port), bob(twin.port);
  ASSERT_TRUE(alice.open("alice"));
  ASSERT_TRUE(bob.open("bob"));
  for (auto* ws : {&alice, &bob}) {
    ASSERT_TRUE(ws->cmd(R"({"id":1,"cmd":"subscribe","params":{"channels":["fills"]}})"));
    EXPECT_EQ(ws->message(), R"({"id":1,"msg":{"channel":"fills","sid":1},"type":"subscribed"})");
  }
  const json::Object order{{"market_ticker", "M1"}, {"order_id", "o-1"}, {"client_order_id", "c-1"}, {"count", 2}};
  twin.emit("alice", "eff_fill", "fill", order);
  // Alice gets this as number 2, while Bob's next event is his number 2. An event dropped for a
  // user leaves no gap in that user's numbering.
  twin.emit("alice", "eff_private", "fill", json::Object{{"market_ticker", "M1"}, {"secret", true}});
  twin.emit("", "eff_fill", "fill", order);  // nobody's: kept whole
  EXPECT_EQ(alice.message(),
            R"({"msg":{"client_order_id":"c-1","count":2,"market_ticker":"M1","order_id":"o-1"},"seq":1,"sid":1,"type":"fill"})");
  EXPECT_EQ(alice.message(), R"({"msg":{"market_ticker":"M1","secret":true},"seq":2,"sid":1,"type":"fill"})");
  EXPECT_EQ(alice.message(),
            R"({"msg":{"client_order_id":"c-1","count":2,"market_ticker":"M1","order_id":"o-1"},"seq":3,"sid":1,"type":"fill"})");
  EXPECT_EQ(bob.message(), R"({"msg":{"count":2,"market_ticker":"M1"},"seq":1,"sid":1,"type":"fill"})");
  EXPECT_EQ(bob.message(),
            R"({"msg":{"client_order_id":"c-1","count":2,"market_ticker":"M1","order_id":"o-1"},"seq":2,"sid":1,"type":"fill"})");
  // The stored event keeps its fields.
  auto [events, last] = twin.server->egress().EventsSince(0);
  ASSERT_EQ(events.size(), 3u);
  // Fields are taken out of the copy sent to Bob. If the stored payload were changed instead,
  // other subscribers and readers of the log would lose them too.
  EXPECT_TRUE(events[0].Payload.at("msg").get_object().contains("order_id"));
}

TEST(WsGatewayDelivery, TickerFilter) {
  TestTwin twin;
  WsClient ws(twin.port);
  ASSERT_TRUE(ws.open());
  ASSERT_TRUE(ws.cmd(R"({"id":1,"cmd":"subscribe","params":{"channels":["fills"],"market_ticker":"M1"}})"));
  EXPECT_EQ(ws.message(), R"({"id":1,"msg":{"channel":"fills","sid":1},"type":"subscribed"})");
  struct Case {
    json::Object msg;
    bool delivered;
  } cases[] = {
      {{{"market_ticker", "M1"}, {"k", 1}}, true},
      {{{"market_ticker", "M2"}, {"k", 2}}, false},
      {{{"k", 3}}, true},                                          // no ticker: every subscription
      {{{"market_ticker", 5}, {"ticker", "M1"}, {"k", 4}}, true},  // the first key holding text decides
      {{{"market_ticker", 5}, {"ticker", "M2"}, {"k", 5}}, false},
      {{{"k", 6}, {"market_ticker", "M1"}}, true},
  };
  // All events are emitted before any is read, so one that slipped through the filter would appear
  // in place of the next expected message. Rows 1, 3, 4 and 6 pass and are numbered 1 to 4.
  for (const auto& c : cases) twin.emit("", "eff_fill", "fill", c.msg);
  int64_t seq = 0;
  for (const auto& c : cases) {
    if (!c.delivered) continue;
    std::string text;
    json::Write(c.msg, text);
    EXPECT_EQ(ws.message(), R"({"msg":)" + text + R"(,"seq":)" + std::to_string(++seq) + R"(,"sid":1,"type":"fill"})");
  }
}

// ---- snapshots ------------------------------------------------------------------------------

std::string book(const std::string& t, int level, int64_t seq) {
  return R"({"msg":{"level":)" + std::to_string(level) + R"(,"market_ticker":")" + t + R"("},"seq":)" +
         std::to_string(seq) + R"(,"sid":1,"type":"orderbook_snapshot"})";
}
// Like book(), this has sid 1 built in, so it fits tests in which the orderbook is the
// connection's first subscription.
std::string delta(const std::string& t, int n, int64_t seq) {
  return R"({"msg":{"market_ticker":")" + t + R"(","n":)" + std::to_string(n) + R"(},"seq":)" + std::to_string(seq) +
         R"(,"sid":1,"type":"orderbook_delta"})";
}

TEST(WsGatewaySnapshots, SubscribeAndUpdateSubscription) {
  // Follows a single sequence through sid 1. Snapshots, deltas and "ok" answers share the counter,
  // so each expected seq depends on all steps before it; inserting a step renumbers the rest.
  TestTwin twin;
  auto deltaOf = [&](const std::string& t, int n) {
    twin.emit("", "eff_book", "orderbook_delta", json::Object{{"market_ticker", t}, {"n", n}});
  };
  WsClient ws(twin.port);
  ASSERT_TRUE(ws.open());
  ASSERT_TRUE(ws.cmd(R"({"id":1,"cmd":"subscribe","params":{"channels":["orderbook"],"market_ticker":"M1"}})"));
  EXPECT_EQ(ws.message(), R"({"id":1,"msg":{"channel":"orderbook","sid":1},"type":"subscribed"})");
  EXPECT_EQ(ws.message(), book("M1", 5, 1));
  deltaOf("M1", 1);
  EXPECT_EQ(ws.message(), delta("M1", 1, 2));
  deltaOf("M2", 2);  // not in the set; covered by the snapshot below if still pending

  ASSERT_TRUE(ws.cmd(R"({"id":2,"cmd":"update_subscription","params":{"sids":[1],"action":"add_markets","market_tickers":["M2"]}})"));
  // Number 3 directly after the M1 delta shows that the M2 delta, filtered out, used none. The
  // answer comes before the snapshot, and the snapshot covers the added market alone.
  EXPECT_EQ(ws.message(), R"({"id":2,"msg":{"market_tickers":["M1","M2"]},"seq":3,"sid":1,"type":"ok"})");
  EXPECT_EQ(ws.message(), book("M2", 6, 4));

  ASSERT_TRUE(ws.cmd(R"({"id":3,"cmd":"update_subscription","params":{"sids":[1],"action":"get_snapshot"}})"));
  EXPECT_EQ(ws.message(), R"({"id":3,"msg":{"market_tickers":["M1","M2"]},"seq":5,"sid":1,"type":"ok"})");
  EXPECT_EQ(ws.message(), book("M1", 5, 6));
  EXPECT_EQ(ws.message(), book("M2", 6, 7));

  ASSERT_TRUE(ws.cmd(R"({"id":4,"cmd":"update_subscription","params":{"sids":[1],"action":"get_snapshot","market_ticker":"M2"}})"));
  // A ticker given with get_snapshot narrows the snapshot, not the subscription: the answer still
  // lists the whole set.
  EXPECT_EQ(ws.message(), R"({"id":4,"msg":{"market_tickers":["M1","M2"]},"seq":8,"sid":1,"type":"ok"})");
  EXPECT_EQ(ws.message(), book("M2", 6, 9));

  // An unknown market changes nothing.
  ASSERT_TRUE(ws.cmd(R"({"id":5,"cmd":"update_subscription","params":{"sids":[1],"action":"add_markets","market_tickers":["M2","XX"]}})"));
  EXPECT_EQ(ws.message(), R"({"id":5,"msg":{"code":16,"market_ticker":"XX","msg":"Market not found"},"type":"error"})");

  ASSERT_TRUE(ws.cmd(R"({"id":6,"cmd":"update_subscription","params":{"sids":[1],"action":"delete_markets","market_ticker":"M1"}})"));
  // Number 10 follows the M2 snapshot's 9: the refused add_markets took no number. The answer also
  // shows that the valid half of that request left no trace.
  EXPECT_EQ(ws.message(), R"({"id":6,"msg":{"market_tickers":["M2"]},"seq":10,"sid":1,"type":"ok"})");
  deltaOf("M1", 3);
  deltaOf("M2", 4);
  EXPECT_EQ(ws.message(), delta("M2", 4, 11));

  ASSERT_TRUE(ws.cmd(R"({"id":7,"cmd":"update_subscription","params":{"sids":[1],"action":"delete_markets","market_ticker":"M2"}})"));
  EXPECT_EQ(ws.message(), R"({"id":7,"msg":{"market_tickers":[]},"seq":12,"sid":1,"type":"ok"})");
  // An empty set is still a set: only events without a ticker pass.
  deltaOf("M1", 5);
  twin.emit("", "eff_book", "orderbook_delta", json::Object{{"n", 6}});
  EXPECT_EQ(ws.message(), R"({"msg":{"n":6},"seq":13,"sid":1,"type":"orderbook_delta"})");
}

TEST(WsGatewaySnapshots, ResnapshotAfterAReseed) {
  TestTwin twin;
  WsClient ws(twin.port);
  ASSERT_TRUE(ws.open());
  ASSERT_TRUE(ws.cmd(R"({"id":1,"cmd":"subscribe","params":{"channels":["orderbook","fills"],"market_ticker":"M1"}})"));
  EXPECT_EQ(ws.message(), R"({"id":1,"msg":{"channel":"orderbook","sid":1},"type":"subscribed"})");
  EXPECT_EQ(ws.message(), book("M1", 5, 1));
  EXPECT_EQ(ws.message(), R"({"id":1,"msg":{"channel":"fills","sid":2},"type":"subscribed"})");

  ASSERT_EQ(twin.reseed(R"({"state_market":{"M1":{"level":7}}})"), std::nullopt);
  // Sent without any command from the client, and numbered on from the first snapshot: a reseed
  // does not restart a subscription's sequence.
  EXPECT_EQ(ws.message(), book("M1", 7, 2));  // fills has no snapshot: nothing for sid 2
  twin.emit("", "eff_book", "orderbook_delta", json::Object{{"market_ticker", "M1"}, {"n", 1}});
  EXPECT_EQ(ws.message(), delta("M1", 1, 3));
  auto events = twin.server->activity().Events();
  int steps = 0;
  for (const auto& e : events)
    if (e.Kind == "control" && json::ToString(e.Data).find("ws-snapshot") != std::string::npos) ++steps;
  // The fills subscription counts although its snapshot was empty, so this number follows the
  // subscriptions made and the resnapshots, not the snapshot messages sent.
  EXPECT_EQ(steps, 3);  // one per subscription (snapshots are configured), one for the resnapshot
}

TEST(WsGatewaySnapshots, EventsAfterAResetAreNotLostToTheOldNumbering) {
  TestTwin twin;
  for (int i = 0; i < 5; ++i) twin.fill("M9", i);  // egress numbers 1-5 before the connection
  WsClient ws(twin.port);
  ASSERT_TRUE(ws.open());
  ASSERT_TRUE(ws.cmd(R"({"id":1,"cmd":"subscribe","params":{"channels":["orderbook"],"market_ticker":"M1"}})"));
  EXPECT_EQ(ws.message(), R"({"id":1,"msg":{"channel":"orderbook","sid":1},"type":"subscribed"})");
  EXPECT_EQ(ws.message(), book("M1", 5, 1));  // cut at egress number 5
  // The event emitted next gets log number 1, below the 5 the subscription was cut at. A gateway
  // that kept comparing with 5 would skip it as already covered. With M1 gone there is no new
  // snapshot, so the delta is number 2 on the subscription.
  twin.server->scenarios().Reset();  // numbering restarts at 1; the market is gone
  twin.emit("", "eff_book", "orderbook_delta", json::Object{{"market_ticker", "M1"}, {"n", 1}});
  EXPECT_EQ(ws.message(), delta("M1", 1, 2));
}

// ---- heartbeat and drop --------------------------------------------------------------------

TEST(WsGatewayHeartbeat, PingsCarryTheBody) {
  WSGatewayConfig cfg = testConfig();
  // The body and the interval go together; a mount with a body alone is refused.
  cfg.HeartbeatBody = "heartbeat";
  cfg.HeartbeatEvery = 5ms;
  TestTwin twin(cfg);
  WsClient ws(twin.port);
  ASSERT_TRUE(ws.open());
  // Two pings, since a single one would not show that the heartbeat repeats.
  for (int i = 0; i < 2; ++i) {
    auto f = ws.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, 9);
    EXPECT_EQ(f->payload, "heartbeat");
  }
}

TEST(WsGatewayDrop, BySelectionWithAndWithoutCloseFrame) {
  TestTwin twin;
  EXPECT_TRUE(twin.registry->drop(true, {}, {}, true).empty());
  WsClient a(twin.port), b(twin.port), c(twin.port), d(twin.port);
  // Opening them one at a time fixes the ids: a is 1, b is 2, c is 3 and d is 4. The drops below
  // select by these numbers.
  ASSERT_TRUE(a.open());
  ASSERT_TRUE(twin.openCount(1));
  ASSERT_TRUE(b.open());
  ASSERT_TRUE(twin.openCount(2));
  ASSERT_TRUE(c.open());
  ASSERT_TRUE(twin.openCount(3));
  ASSERT_TRUE(d.open());
  ASSERT_TRUE(twin.openCount(4));
  ASSERT_TRUE(a.cmd(R"({"id":1,"cmd":"subscribe","params":{"channels":["fills"],"market_tickers":["M1","M2"]}})"));
  ASSERT_TRUE(b.cmd(R"({"id":1,"cmd":"subscribe","params":{"channels":["fills"]}})"));
  // The answer proves that the subscription is in place. Dropping by market before that could miss
  // connection 1.
  EXPECT_NE(a.message(), "<none>");
  EXPECT_NE(b.message(), "<none>");

  // Close code 1001, as 0x03 0xE9, followed by the reason text.
  const std::string dropClose = std::string("\x03\xE9", 2) + "velmor drop";
  std::vector<int64_t> dropped;
  {
    // As the control plane calls it: under the server lock.
    std::lock_guard<std::mutex> lk(twin.server->mu());
    dropped = twin.registry->drop(false, {}, {"M2", "M7"}, true);
  }
  // One matching market is enough, so M7 does no harm. Connection 2 has a fills subscription
  // without markets, and a drop by market leaves it alone.
  EXPECT_EQ(dropped, std::vector<int64_t>{1});
  auto f = a.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, 8);
  EXPECT_EQ(f->payload, dropClose);
  EXPECT_FALSE(a.next());

  // Ids that are not open, such as 42, are passed over, and the result lists just those dropped.
  // The last argument false ends the connection with no close frame.
  EXPECT_EQ(twin.registry->drop(false, {3, 42}, {}, false), std::vector<int64_t>{3});
  EXPECT_TRUE(c.endedWithoutFrame());

  EXPECT_EQ(twin.registry->drop(true, {}, {}, true), (std::vector<int64_t>{2, 4}));
  for (auto* ws : {&b, &d}) {
    f = ws->next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, dropClose);
  }
  // Read without waiting through openCount: drop takes the connections out of the registry before
  // it returns, and later code may rely on that.
  EXPECT_TRUE(twin.registry->open().empty());
  EXPECT_TRUE(twin.registry->drop(true, {}, {}, true).empty());
}

TEST(WsGatewayDrop, AReaderThatStallsIsShutDown) {
  WSGatewayConfig cfg = testConfig();
  cfg.WriteTimeout = 100ms;
  TestTwin twin(cfg);
  // Each event carries 256 KiB and up to 4000 are emitted, close to 1 GiB in all, so this test
  // sets a small retention in place of TestTwin's 0.
  twin.server->egress().SetRetain(8);
  WsClient ws(twin.port);
  ASSERT_TRUE(ws.open());
  ASSERT_TRUE(ws.cmd(R"({"id":1,"cmd":"subscribe","params":{"channels":["fills"]}})"));
  EXPECT_NE(ws.message(), "<none>");
  // The client reads nothing more: the socket buffers fill, a frame cannot
  // leave in time, and the connection goes instead of queueing.
  const std::string big(256 * 1024, 'x');
  bool gone = false;
  for (int i = 0; i < 4000 && !gone; ++i) {
    twin.emit("", "eff_fill", "fill", json::Object{{"market_ticker", "M1"}, {"pad", big}});
    // emit releases the server lock before this pause, which gives the gateway time to pick up
    // events and run into its 100 ms write limit.
    std::this_thread::sleep_for(2ms);
    gone = twin.registry->open().empty();
  }
  EXPECT_TRUE(gone);
}

}  // namespace

namespace {

TEST(WsGatewayDrop, TheControlPlaneDropsFromTheServersRegistry) {
  TwinSpec spec;
  // With no registry passed in, the mount uses the server's own, reached through server.ws(). That
  // is the one the control plane's drop request works on, so this test cannot use TestTwin, which
  // brings its own.
  spec.Mounts.push_back(WSGatewayMount("/ws", testConfig(), nullptr));
  Server server(std::move(spec));
  HttpServer http(server);
  std::string e;
  ASSERT_TRUE(http.Listen("127.0.0.1:0", &e)) << e;
  std::thread serving([&] { http.Serve(); });
  {
    WsClient a(http.BoundPort());
    ASSERT_TRUE(a.open());
    // The client can see its upgrade accepted before the registry lists it; without this wait the
    // drop might find nothing to end.
    for (int i = 0; i < kWaitMs && server.ws()->open().size() != 1; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(server.ws()->open().size(), 1u);
    auto r = testhttp::Do(http.BoundPort(), "POST", "/_velmor/ws-drop", "{\"all\":true}");
    EXPECT_EQ(r.status, 200);
    // The id is 1, the first connection of this server, and the body ends with a newline.
    EXPECT_EQ(r.body, "{\"dropped\":[1]}\n");
  }
  // The client is closed by the end of the block above, then Serve is told to stop, and the join
  // comes last, as in TestTwin's destructor.
  http.Shutdown(200ms);
  serving.join();
}

}  // namespace
