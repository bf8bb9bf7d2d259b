// What one peer may hold of the listener, and what the head of a request
// decides before any of its body is read: reads that do not come are given
// up, connections past the cap are answered 503, a transfer coding the
// listener cannot read is refused, a body past its route's cap is refused
// unread, and the gateway token is checked first.
#include "runtime/callers.hpp"
#include "runtime/http_server.hpp"
#include "runtime/listener_hooks.hpp"
#include "runtime/server.hpp"
#include "support/eventually.hpp"
#include "support/http.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sched.h>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace runtime;
using namespace std::chrono_literals;

namespace {

class Listener : public ::testing::Test {
 protected:
  void start(const HttpLimits& limits, const char* token = nullptr) {
    if (token) ::setenv("VELMOR_GATEWAY_TOKEN", token, 1);
    server = std::make_unique<Server>(TwinSpec{});
    if (token) ::unsetenv("VELMOR_GATEWAY_TOKEN");
    server->Handle("GET", "/n", [](Ctx& c) { c.JSON(200, json::Object{{"n", counter(c)}}); });
    // A large answer of a few of the slices it is written in.
    server->Handle("GET", "/slices", [](Ctx& c) { c.Write(200, "text/plain", std::string(600 * 1024, 's')); });
    // More than the socket buffers of both ends hold.
    server->Handle("GET", "/big", [](Ctx& c) { c.Write(200, "text/plain", std::string(32 << 20, 'b')); });
    // The same once encoded: 64 texts of 64 Ki control characters, each
    // written as a six-byte escape (24 MiB from a value of 4 MiB).
    server->Handle("GET", "/escaped", [](Ctx& c) {
      json::Array texts;
      for (int i = 0; i < 64; ++i) texts.emplace_back(std::string(64 * 1024, '\x01'));
      c.JSON(200, json::Value(std::move(texts)));
    });
    server->Handle("POST", "/incr", [](Ctx& c) {
      // A body is decoded before the handler runs under the server lock.
      if (!c.RawBody().empty() && !c.parsed) throw std::logic_error("body decoded under the server lock");
      auto r = c.Store->Edit("state_counter", "n");
      if (!r) r = MakeRecord({{"n", 0}});
      (*r)["n"] = AsInt64(Field(r, "n")) + 1;
      c.Store->Put("state_counter", "n", r);
      c.JSON(200, json::Object{{"size", static_cast<int64_t>(c.RawBody().size())}});
    });
    // A change whose answer is large.
    server->Handle("POST", "/grow", [](Ctx& c) {
      auto r = c.Store->Edit("state_grown", "n");
      if (!r) r = MakeRecord({{"n", 0}});
      (*r)["n"] = AsInt64(Field(r, "n")) + 1;
      c.Store->Put("state_grown", "n", r);
      c.JSON(200, json::Object{{"text", std::string(kGrownText, 'g')}});
    });
    // Holds the server lock for a while, as a large push does.
    server->Handle("POST", "/hold", [this](Ctx& c) {
      holding = true;
      std::this_thread::sleep_for(1s);
      c.JSON(200, json::Object{});
    });
    server->Handle("POST", "/{owner}/{repo}/upload", [](Ctx& c) {
      const bool* lockFree = std::any_cast<bool>(&c.prepared);
      c.JSON(200, json::Object{{"size", static_cast<int64_t>(c.RawBody().size())},
                               {"prepared_unlocked", lockFree && *lockFree}});
    });
    server->AllowLargeBody("POST", "/{owner}/{repo}/upload");
    // Refuses an unknown caller before it reads its body.
    server->Handle("POST", "/{owner}/{repo}/guarded", [](Ctx& c) {
      if (c.Actor() != "member") return c.JSON(401, json::Object{{"message", "who are you"}});
      c.JSON(200, json::Object{{"size", static_cast<int64_t>(c.RawBody().size())}});
    });
    server->AllowLargeBody("POST", "/{owner}/{repo}/guarded");
    // A change whose body is prepared before the lock: once it is, the
    // request is on its way to the lock.
    server->Handle("POST", "/queued", [](Ctx& c) {
      auto r = c.Store->Edit("state_counter", "n");
      if (!r) r = MakeRecord({{"n", 0}});
      c.Store->Put("state_counter", "n", r);
      c.JSON(200, json::Object{});
    });
    server->PrepareBody("POST", "/queued", [this](Ctx&) { queued = true; });
    server->PrepareBody("POST", "/{owner}/{repo}/upload", [this](Ctx& c) {
      const bool free = server->mu().try_lock();
      if (free) server->mu().unlock();
      c.prepared = free;
    });
    http = std::make_unique<HttpServer>(*server);
    http->SetLimits(limits);
    std::string err;
    ASSERT_TRUE(http->Listen("127.0.0.1:0", &err)) << err;
    port = http->BoundPort();
    serving = std::thread([this] { http->Serve(); });
  }
  void TearDown() override { stop(); }
  void stop() {
    if (!http) return;
    http->Shutdown();
    serving.join();
    http.reset();
  }

  static constexpr size_t kGrownText = 100 * 1024;
  int64_t grown() {
    auto r = server->store().Get("state_grown", "n");
    return r ? AsInt64(Field(r, "n")) : 0;
  }

  static int64_t counter(Ctx& c) {
    auto r = c.Store->Get("state_counter", "n");
    return r ? AsInt64(Field(r, "n")) : 0;
  }
  int64_t increments() { return static_cast<int64_t>(server->store().Count("state_counter")); }
  // The status of GET /n once a connection is free again.
  int servedSoon() { return testhttp::ServedSoon(port, "/n"); }
  // Waits until `n` connections wait for (more of) their next request with
  // all their peers sent read. A connection's idle time has begun once it
  // waits, so steps whose order of idling matters wait for it between them.
  void letIdle(size_t n) {
    ASSERT_TRUE(testwait::Eventually([&] { return ListenerHooks::Waiting(*http) == n; }))
        << ListenerHooks::Waiting(*http) << " waiting, not " << n;
  }

  std::unique_ptr<Server> server;
  std::unique_ptr<HttpServer> http;
  std::thread serving;
  int port = 0;
  std::atomic<bool> holding{false};
  std::atomic<bool> queued{false};
};

// Whether a flag is raised within 30 s.
bool raised(const std::atomic<bool>& flag) {
  return testwait::Eventually([&] { return flag.load(); });
}

HttpLimits shortLimits() {
  HttpLimits l;
  l.headerTimeout = 400ms;
  l.idleTimeout = 400ms;
  l.bodyStallTimeout = 400ms;
  return l;
}

// A cap of `cap` connections whose requests' bodies may take their time:
// a request whose body is still to come stays under way for the test.
HttpLimits capWithPendingBodies(size_t cap) {
  HttpLimits l;
  l.maxConnections = cap;
  l.bodyTimeout = 20s;
  l.bodyStallTimeout = 20s;
  return l;
}

TEST_F(Listener, ReadsThatDoNotComeAreGivenUp) {
  start(shortLimits());
  struct Case {
    const char* name;
    std::string first;  // sent, then nothing more
    bool answered;      // a complete answer comes before the close
  } cases[] = {
      {"a connection that sends nothing", "", false},
      {"a kept-alive connection after its answer", "GET /n HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true},
      {"headers that stop halfway", "GET /n HTTP/1.1\r\nHost: 127.0", false},
      {"a body that stops", "POST /incr HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc", false},
  };
  for (const auto& c : cases) {
    testhttp::Conn conn(port);
    ASSERT_TRUE(conn.connected());
    if (!c.first.empty()) {
      ASSERT_TRUE(conn.sendRaw(c.first)) << c.name;
    }
    if (c.answered) {
      EXPECT_EQ(conn.read().status, 200) << c.name;
    }
    EXPECT_TRUE(conn.closedByPeer(30000)) << c.name;
  }
  EXPECT_EQ(increments(), 0);  // the stalled body never reached its handler

  // A body that keeps coming, however slowly, is read to its end.
  testhttp::Conn slow(port);
  ASSERT_TRUE(slow.sendRaw("POST /incr HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n"));
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(80ms);
    ASSERT_TRUE(slow.sendRaw("x"));
  }
  const auto done = slow.read();
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, "{\"size\":10}\n");
}

// A body must arrive within the body timeout of its headers plus the time
// its bytes earn at the minimum rate: one that drips is cut with a 408 (and
// its handler never runs); one that keeps up the rate takes as long as it
// needs.
TEST_F(Listener, ABodyThatDripsIsCutAtItsDeadlineOneThatKeepsUpIsRead) {
  HttpLimits limits;
  limits.bodyTimeout = 400ms;
  limits.minBodyRate = 64 * 1024;
  limits.bodyStallTimeout = 10s;
  start(limits);

  testhttp::Conn drip(port);
  ASSERT_TRUE(drip.sendRaw("POST /incr HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n"));
  const auto t0 = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  std::thread dripping([&] {
    for (int i = 0; i < 99 && !stop; ++i) {
      if (!drip.sendRaw("x")) break;
      std::this_thread::sleep_for(50ms);
    }
  });
  const testhttp::Response cut = drip.read(false, 5000);
  const auto took = std::chrono::steady_clock::now() - t0;
  stop = true;
  dripping.join();
  EXPECT_EQ(cut.status, 408);
  EXPECT_EQ(cut.body, "{\"message\":\"request body did not arrive in time\"}\n");
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 2000ms);
  EXPECT_TRUE(drip.closedByPeer());
  EXPECT_EQ(increments(), 0);

  // 256 KiB at about 160 KiB/s: well past the body timeout, never cut.
  testhttp::Conn steady(port);
  const std::string chunk(16 * 1024, 'x');
  ASSERT_TRUE(steady.sendRaw("POST /o/r/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                             std::to_string(16 * chunk.size()) + "\r\n\r\n"));
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(steady.sendRaw(chunk));
    std::this_thread::sleep_for(100ms);
  }
  const auto read = steady.read();
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, "{\"prepared_unlocked\":true,\"size\":262144}\n");
}

// Drippers holding every connection are cut at the deadline, and then a
// fresh request is served.
TEST_F(Listener, OnceDrippersAreCutFreshRequestsAreServed) {
  HttpLimits limits;
  limits.maxConnections = 4;
  limits.bodyTimeout = 300ms;
  limits.bodyStallTimeout = 10s;
  start(limits);
  std::vector<std::unique_ptr<testhttp::Conn>> drippers;
  for (int i = 0; i < 4; ++i) {
    drippers.push_back(std::make_unique<testhttp::Conn>(port));
    // Four callers: one caller's requests hold at most half the connections.
    ASSERT_TRUE(drippers.back()->sendRaw("PATCH /incr HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velmor-Actor: d" +
                                         std::to_string(i) + "\r\nContent-Length: 100\r\n\r\nx"));
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(testhttp::Do(port, "GET", "/n").status, 503);
  for (auto& d : drippers) EXPECT_EQ(d->read(false, 5000).status, 408);
  EXPECT_EQ(servedSoon(), 200);
}

// A route that refuses from the head alone answers before the body is sent;
// one that needs the body reads it.
TEST_F(Listener, ARefusalTheHeadDecidesComesBeforeTheBody) {
  start(HttpLimits{});
  const std::string head = "POST /o/r/guarded HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                           std::to_string(200u << 20) + "\r\n";
  testhttp::Conn unknown(port);
  ASSERT_TRUE(unknown.sendRaw(head + "X-Velmor-Actor: mallory\r\n\r\n"));
  const auto refused = unknown.read(false, 5000);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "{\"message\":\"who are you\"}\n");
  EXPECT_TRUE(unknown.closedByPeer());

  testhttp::Conn known(port);
  ASSERT_TRUE(known.sendRaw("POST /o/r/guarded HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n"));
  ASSERT_TRUE(known.sendRaw(std::string(100000, 'y')));
  const auto served = known.read();
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "{\"size\":100000}\n");

  // A body that comes with its head, within what is read first of a
  // request (16 KiB) and the 64 KiB a body may come with unasked, is simply
  // read: the handler answers, and the connection stays.
  testhttp::Conn along(port);
  ASSERT_TRUE(along.sendRaw("POST /o/r/guarded HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velmor-Actor: mallory\r\n"
                            "Content-Length: 70000\r\n\r\n" +
                            std::string(70000, 'z')));
  const auto handled = along.read(false, 5000);
  EXPECT_EQ(handled.status, 401);
  EXPECT_NE(handled.header("connection"), "close") << "refused from its head";
  EXPECT_EQ(along.request("GET", "/n").status, 200);
}

// The header timeout runs from a request's first byte, the idle timeout
// only until it: a request line alone is given up at the header timeout.
TEST_F(Listener, AHeadBegunIsGivenUpAtTheHeaderTimeout) {
  HttpLimits limits;
  limits.headerTimeout = 300ms;
  limits.idleTimeout = 60s;
  start(limits);
  struct Case {
    const char* begun;
    bool afterPieces;  // on a connection whose last head came in two pieces
  } cases[] = {{"GET /n HTTP/1.1\r\n", false}, {"GET /n HTTP/1.1\r\nHost: 127.0", false}, {"GET /n HTTP/1.1\r\nHo", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.begun);
    ASSERT_TRUE(testwait::Eventually([&] { return ListenerHooks::Live(*http) == 0; }));
    testhttp::Conn conn(port);
    if (c.afterPieces) {
      ASSERT_TRUE(conn.sendRaw("GET /n HTTP/1.1\r\nHost: 12"));
      letIdle(1);
      ASSERT_TRUE(conn.sendRaw("7.0.0.1\r\n\r\n"));
      ASSERT_EQ(conn.read().status, 200);
    }
    ASSERT_TRUE(conn.sendRaw(c.begun));
    EXPECT_TRUE(conn.closedByPeer(20000)) << "held to the idle timeout";
  }
}

// A head is read as it comes, in whatever pieces: split between a CR and
// its LF, inside or before the blank line that ends it, byte by byte, two
// requests in one piece or the second's first bytes with the first, or
// straddling the first read of a connection: each is answered as when it
// comes whole. A head cut short by its peer's half-close is answered 400,
// wherever the cut falls.
TEST_F(Listener, AHeadIsAnsweredAlikeInWhateverPiecesItComes) {
  start(HttpLimits{});
  const std::string post = "POST /incr HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}";
  // A head whose first 16 KiB end inside a header, and one whose end
  // straddles them.
  auto padded = [&](size_t endAt) {
    const std::string start = "POST /incr HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nX-Pad: ";
    return start + std::string(endAt - start.size() - 2, 'p') + "\r\n\r\n{}";
  };
  const std::string straddling = padded(16 * 1024 - 512), endStraddling = padded(16 * 1024 - 1);
  // An answer as a client sees it, but for its date.
  auto shape = [](const testhttp::Response& r) {
    std::string out = std::to_string(r.status) + " " + r.reason + "\n";
    for (const auto& [name, value] : r.headers)
      if (name != "date") out += name + ": " + value + "\n";
    return out + r.body;
  };
  auto settled = [&] { ASSERT_TRUE(testwait::Eventually([&] { return ListenerHooks::Live(*http) == 0; })); };
  testhttp::Conn first(port);
  ASSERT_TRUE(first.sendRaw(post));
  const std::string whole = shape(first.read());
  EXPECT_EQ(whole.substr(0, 7), "200 OK\n");
  first.close();

  std::vector<size_t> everyByte;
  for (size_t i = 1; i < post.find("\r\n\r\n") + 4; ++i) everyByte.push_back(i);
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<size_t> cuts;  // where a piece ends and the next begins
    int answers = 1;
  } cases[] = {
      {"whole", post, {}},
      {"between a CR and its LF", post, {post.find('\r') + 1}},
      {"inside the blank line that ends it", post, {post.find("\r\n\r\n") + 3}},
      {"before the blank line that ends it", post, {post.find("\r\n\r\n") + 2}},
      {"byte by byte", post, everyByte},  // the body comes with its head's last byte
      {"two requests in one piece", post + post, {}, 2},
      {"the second request's first bytes with the first", post + post, {post.size() + 7}, 2},
      {"straddling the first read", straddling, {}},
      {"its end straddling the first read", endStraddling, {}},
      {"its end straddling the first read, in pieces", endStraddling,
       {endStraddling.find("\r\n\r\n") + 1, endStraddling.find("\r\n\r\n") + 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settled();
    testhttp::Conn conn(port);
    size_t from = 0;
    for (size_t cut : c.cuts) {
      ASSERT_TRUE(conn.sendRaw(c.bytes.substr(from, cut - from)));
      // Its reader takes the piece before the next comes.
      letIdle(1);
      from = cut;
    }
    ASSERT_TRUE(conn.sendRaw(c.bytes.substr(from)));
    for (int i = 0; i < c.answers; ++i) EXPECT_EQ(shape(conn.read()), whole) << i;
  }

  for (size_t cut : {post.find("\r\n") + 2, size_t{8}, post.find("Content"), post.find("\r\n\r\n") + 3}) {
    SCOPED_TRACE(post.substr(0, cut));
    settled();
    testhttp::Conn conn(port);
    ASSERT_TRUE(conn.sendRaw(post.substr(0, cut)));
    letIdle(1);
    conn.shutdownWrite();
    const auto cutShort = conn.read();
    EXPECT_EQ(cutShort.status, 400);
    EXPECT_EQ(cutShort.body, "400 Bad Request");
    EXPECT_TRUE(conn.closedByPeer());
  }
}

// A client that sends its whole body before it reads (as many do) gets the
// answer: after a refusal from the head, what comes of the body is read and
// dropped under the body's own deadline, not for a fixed moment; after a
// 408 (a body past its deadline), for a grace, so that a sender still
// writing reads it rather than a reset.
TEST_F(Listener, ASenderThatWritesBeforeItReadsReadsItsAnswer) {
  HttpLimits limits;
  limits.bodyTimeout = 400ms;
  limits.minBodyRate = 64 * 1024;
  limits.bodyStallTimeout = 10s;
  start(limits);
  struct Case {
    const char* name;
    std::string head;
    size_t piece;  // sent `times` times, with the pause after each
    int times;
    std::chrono::milliseconds pause;
    int status;
    std::string body;
  } cases[] = {
      // 256 KiB at about 100 KiB/s: longer than a short linger, within the
      // deadline.
      {"an unknown caller, refused from the head",
       "POST /o/r/guarded HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velmor-Actor: mallory\r\nContent-Length: 262144\r\n\r\n",
       16 * 1024, 16, 160ms, 401, "{\"message\":\"who are you\"}\n"},
      // 32 KiB/s, half the rate the deadline asks for: cut within 1.5 s,
      // and the sender writes on for 2 s.
      {"a body past its deadline",
       "POST /o/r/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n", 8 * 1024, 8, 250ms, 408,
       "{\"message\":\"request body did not arrive in time\"}\n"},
  };
  for (const auto& c : cases) {
    testhttp::Conn conn(port);
    ASSERT_TRUE(conn.sendRaw(c.head)) << c.name;
    EXPECT_TRUE(testhttp::SendPaced(conn, std::string(c.piece, 'z'), c.times, c.pause)) << c.name << ": reset";
    const auto r = conn.read();
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_TRUE(conn.closedByPeer()) << c.name;
  }
}

// Large bodies hold a share of one bound until their requests end, the
// room they hold for the bytes that have arrived: heads alone hold nothing,
// a body whose bytes would pass the bound is answered 503, a chunked one
// where it passes it; one caller's bodies hold at most half of it, so its
// next body is refused where another caller's fits; small bodies are not
// counted, and once the holder is answered the bytes are free again.
TEST_F(Listener, LargeBodiesPastTheirSharedBoundAreAnswered503) {
  HttpLimits limits;
  limits.maxBodyMemory = 2 << 20;
  start(limits);
  const std::string busy = "{\"message\":\"too many request body bytes in flight, try again later\"}\n";
  auto upload = [](size_t n, const std::string& who) {
    return "POST /o/r/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velmor-Actor: " + who +
           "\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
  };
  std::vector<std::unique_ptr<testhttp::Conn>> declared;
  for (int i = 0; i < 4; ++i) {
    declared.push_back(std::make_unique<testhttp::Conn>(port));
    ASSERT_TRUE(declared.back()->sendRaw(upload(900 * 1024, "d" + std::to_string(i))));
  }
  // Their heads are read (each counts with its caller), their bodies not come.
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(testwait::Eventually(
        [&] { return ListenerHooks::HeldBy(*http, Callers::Key("127.0.0.1", "d" + std::to_string(i))) == 1; }));
  EXPECT_EQ(testhttp::Do(port, "POST", "/o/r/upload", std::string(900 * 1024, 'd'), {{"X-Velmor-Actor", "a"}}).body,
            "{\"prepared_unlocked\":true,\"size\":921600}\n");

  testhttp::Conn holder(port), holder2(port);
  ASSERT_TRUE(holder.sendRaw(upload(900 * 1024, "h1") + std::string(900 * 1024 - 1000, 'a')));
  ASSERT_TRUE(holder2.sendRaw(upload(900 * 1024, "h2") + std::string(900 * 1024 - 1000, 'a')));
  ASSERT_TRUE(testwait::Eventually([&] { return ListenerHooks::BodyBytes(*http) >= 2 * (900 * 1024 - 1000); }));

  testhttp::Conn refused(port);
  ASSERT_TRUE(refused.sendRaw(upload(400 * 1024, "r") + std::string(400 * 1024, 'r')));
  const auto r = refused.read();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, busy);
  EXPECT_TRUE(refused.closedByPeer());
  // The bound has room for 200 KiB more, but not the first holder's caller.
  const auto mine = testhttp::Do(port, "POST", "/o/r/upload", std::string(200 * 1024, 'm'), {{"X-Velmor-Actor", "h1"}});
  EXPECT_EQ(mine.status, 503);
  EXPECT_EQ(mine.body, busy);
  // What the refused bodies held is let go once their connections end (the
  // four declared and the two holders stay).
  ASSERT_TRUE(testwait::Eventually([&] { return ListenerHooks::Live(*http) == 6; }));
  EXPECT_EQ(testhttp::Do(port, "POST", "/o/r/upload", std::string(200 * 1024, 'o'), {{"X-Velmor-Actor", "o"}}).status,
            200);
  EXPECT_EQ(testhttp::Do(port, "POST", "/incr", std::string(60 * 1024, ' ')).status, 200);

  ASSERT_TRUE(holder.sendRaw(std::string(1000, 'a')));
  EXPECT_EQ(holder.read().body, "{\"prepared_unlocked\":true,\"size\":921600}\n");
  ASSERT_TRUE(holder2.sendRaw(std::string(1000, 'a')));
  EXPECT_EQ(holder2.read().status, 200);
  EXPECT_EQ(testhttp::Do(port, "POST", "/o/r/upload", std::string(1 << 20, 'b')).status, 200);

  testhttp::Conn chunked(port);
  ASSERT_TRUE(chunked.sendRaw("POST /o/r/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string chunk = "40000\r\n" + std::string(256 * 1024, 'c') + "\r\n";
  for (int i = 0; i < 8; ++i)
    if (!chunked.sendRaw(chunk)) break;
  const auto cut = chunked.read();
  EXPECT_EQ(cut.status, 503);
  EXPECT_EQ(cut.body, busy);
}

// A body is weighed by what decoding it holds, in the same bound as the
// bytes of large bodies: a REST body, a network profile or a ws-drop body
// whose decoded values would pass it is answered 503 as those bytes are,
// its handler never runs and nothing changes; under the bound it is read.
TEST_F(Listener, DecodedBodiesPastTheSharedBoundAreAnswered503) {
  HttpLimits limits;
  limits.maxBodyMemory = 4 << 20;
  start(limits);
  const std::string busy = "{\"message\":\"too many request body bytes in flight, try again later\"}\n";
  auto zeros = [](size_t n) {
    std::string s = "[0";
    for (size_t i = 1; i < n; ++i) s += ",0";
    return s + "]";
  };
  const std::string heavy = zeros(300000);  // 600 KB of text, about 20 MB while it is decoded
  const std::string light = zeros(30000);
  const struct {
    std::string path, body;
    int status;
  } cases[] = {
      {"/incr", "{\"a\":" + heavy + "}", 503},
      {"/_velmor/network", R"({"profile":{"id":"h","default":{"reject":{"rate":0,"status":500,"body":)" + heavy + "}}}}",
       503},
      {"/_velmor/ws-drop", "{\"connections\":" + heavy + "}", 503},
      {"/incr", "{\"a\":" + light + "}", 200},
      {"/_velmor/network", R"({"profile":{"id":"l","default":{"reject":{"rate":0,"status":500,"body":)" + light + "}}}}",
       204},
  };
  for (const auto& c : cases) {
    const auto r = testhttp::Do(port, "POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.size();
    if (c.status == 503) {
      EXPECT_EQ(r.body, busy) << c.path;
    }
  }
  EXPECT_EQ(testhttp::Do(port, "GET", "/n").body, "{\"n\":1}\n");
  EXPECT_EQ(testhttp::Do(port, "GET", "/_velmor/network").body.find("\"id\":\"h\""), std::string::npos);
  EXPECT_NE(testhttp::Do(port, "GET", "/_velmor/network").body.find("\"id\":\"l\""), std::string::npos);
}

// The answer of GET /escaped.
std::string escapedAnswer() {
  std::string escaped = "[";
  for (int i = 0; i < 64; ++i) {
    if (i > 0) escaped += ',';
    escaped += '"';
    for (int k = 0; k < 64 * 1024; ++k) escaped += "\\u0001";
    escaped += '"';
  }
  escaped += "]\n";
  return escaped;
}

// Large answers hold a share of one bound from the moment they are weighed
// until their readers have taken them. While a reader that does not read
// holds its caller's part (half the bound, though far less than the
// whole), that caller's next large read waits for room, taken back and
// holding nothing, while its small read and another caller's reads, large
// or small, go out at once; once the first reads, each reader gets its
// whole answer.
TEST_F(Listener, ACallersLargeReadWaitsForRoomItsSmallReadsDoNot) {
  HttpLimits limits;
  limits.maxAnswerMemory = 40 << 20;  // the escaped answer holds more than half
  limits.answerStall = 60s;
  start(limits);
  const std::string escaped = escapedAnswer();
  const std::string get = "GET /escaped HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  testhttp::Conn first(port), second(port);
  ASSERT_TRUE(first.sendRaw(get));
  ASSERT_TRUE(first.readable(30000)) << "the first answer is being written";
  ASSERT_TRUE(second.sendRaw(get));
  EXPECT_EQ(testhttp::Do(port, "GET", "/n").body, "{\"n\":0}\n") << "the caller's small read";
  EXPECT_EQ(testhttp::Do(port, "GET", "/n", "", {{"X-Velmor-Actor", "carol"}}).body, "{\"n\":0}\n");
  EXPECT_TRUE(testwait::Eventually([&] { return http->Answers().waiting == 1; })) << "the caller passed its half";
  const auto carols = testhttp::Do(port, "GET", "/escaped", "", {{"X-Velmor-Actor", "carol"}});
  EXPECT_EQ(carols.status, 200);
  EXPECT_TRUE(carols.body == escaped) << carols.body.size() << " bytes of " << escaped.size();
  EXPECT_FALSE(second.readable(300)) << "the second large answer went out while the first held the bound";

  const auto a = first.read(false, 30000);
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.body == escaped) << a.body.size() << " bytes of " << escaped.size();
  const auto b = second.read(false, 30000);
  EXPECT_EQ(b.status, 200);
  EXPECT_TRUE(b.body == escaped) << b.body.size() << " bytes of " << escaped.size();
}

// A large read waiting for room whose client closes its connection is
// dropped as soon as that is seen, long before the stall would refuse it:
// nothing of it waits any longer, its connection ends, and the read
// behind it still waits its turn.
TEST_F(Listener, AWaitingReadWhoseClientClosedIsDropped) {
  HttpLimits limits;
  limits.maxAnswerMemory = 1 << 20;
  limits.answerStall = 60s;
  start(limits);
  const std::string get = "GET /escaped HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  testhttp::Conn holder(port);
  ASSERT_TRUE(holder.sendRaw(get));
  ASSERT_TRUE(holder.readable(30000)) << "the first answer is being written";
  testhttp::Conn leaving(port);
  ASSERT_TRUE(leaving.sendRaw(get));
  ASSERT_TRUE(testwait::Eventually([&] { return http->Answers().waiting == 1; }));
  testhttp::Conn staying(port);
  ASSERT_TRUE(staying.sendRaw(get));
  ASSERT_TRUE(testwait::Eventually([&] { return http->Answers().waiting == 2; }));
  leaving.close();
  const auto since = std::chrono::steady_clock::now();
  EXPECT_TRUE(testwait::Eventually([&] { return http->Answers().waiting == 1; })) << "the read of a closed client still waits";
  EXPECT_LT(std::chrono::steady_clock::now() - since, 10s);
  EXPECT_FALSE(staying.readable(200));
  EXPECT_EQ(holder.read(false, 30000).status, 200);
  const auto b = staying.read(false, 30000);
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, escapedAnswer());
}

// A caller's waiting requests are bounded in number: past the bound its
// own next large read is refused 503 at once, while another caller's, and
// the same caller's small reads, are served. The login counts without its
// case, and no header is the default user, so every spelling is one caller.
TEST_F(Listener, ACallersWaitingReadsAreBoundedWhateverItsSpelling) {
  HttpLimits limits;
  limits.maxAnswerMemory = 1 << 20;
  limits.answerStall = 60s;
  limits.maxCallerWaiting = 2;
  start(limits);
  auto get = [](const std::string& who) {
    return "GET /escaped HTTP/1.1\r\nHost: 127.0.0.1\r\n" + (who.empty() ? "" : "X-Velmor-Actor: " + who + "\r\n") +
           "\r\n";
  };
  testhttp::Conn holder(port);
  ASSERT_TRUE(holder.sendRaw(get("")));
  ASSERT_TRUE(holder.readable(30000)) << "the first answer is being written";
  std::vector<std::unique_ptr<testhttp::Conn>> waiting;
  for (const char* who : {"Member", "MEMBER"}) {
    waiting.push_back(std::make_unique<testhttp::Conn>(port));
    ASSERT_TRUE(waiting.back()->sendRaw(get(who)));
    ASSERT_TRUE(testwait::Eventually([&] { return http->Answers().waiting == waiting.size(); })) << who;
  }
  testhttp::Conn refused(port);
  ASSERT_TRUE(refused.sendRaw(get("member")));
  const auto r = refused.read(false, 5000);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"message\":\"" + std::string(kCallerBusy) + "\"}\n");
  EXPECT_EQ(testhttp::Do(port, "GET", "/n", "", {{"X-Velmor-Actor", "MEMBER"}}).status, 200);
  const auto carols = testhttp::Do(port, "GET", "/escaped", "", {{"X-Velmor-Actor", "carol"}});
  EXPECT_EQ(carols.status, 200);
  EXPECT_EQ(holder.read(false, 30000).status, 200);
  for (auto& w : waiting) EXPECT_EQ(w->read(false, 30000).status, 200);
}

// One caller (a peer and the acting user it names) holds at most half the
// bound, however slowly its readers read: its next large answer waits a
// while, then is refused 503 (a read: the caller may ask again), while
// another caller's goes out whole. Once two callers' readers hold the
// whole bound, a third caller's large read is refused in the same way,
// its small read and a change are still answered at once.
TEST_F(Listener, ACallersSlowReadersHoldOnlyItsPartAndNeverHoldUpAChange) {
  HttpLimits limits;
  limits.maxAnswerMemory = 1 << 20;
  limits.answerStall = 300ms;
  start(limits);
  const std::string busy = "{\"message\":\"too many answer bytes in flight, try again later\"}\n";
  auto holdUnread = [](testhttp::Conn& c, const std::string& actor) {
    return c.sendRaw("GET /escaped HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velmor-Actor: " + actor + "\r\n\r\n") &&
           c.readable(30000);
  };

  auto refusedFor = [this, &busy](const std::string& actor) {
    const auto r = testhttp::Do(port, "GET", "/escaped", "", {{"X-Velmor-Actor", actor}});
    return r.status == 503 && r.body == busy;
  };

  testhttp::Conn stranger(port);
  ASSERT_TRUE(holdUnread(stranger, "mallory"));
  EXPECT_TRUE(refusedFor("mallory"));
  const auto whole = testhttp::Do(port, "GET", "/escaped");
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == escapedAnswer()) << whole.body.size() << " bytes";

  testhttp::Conn owner(port);
  ASSERT_TRUE(holdUnread(owner, "member"));
  EXPECT_TRUE(refusedFor("carol"));
  EXPECT_EQ(testhttp::Do(port, "GET", "/n", "", {{"X-Velmor-Actor", "carol"}}).status, 200);
  const auto change = testhttp::Do(port, "POST", "/grow");
  EXPECT_EQ(change.status, 200);
  EXPECT_EQ(change.body, "{\"text\":\"" + std::string(kGrownText, 'g') + "\"}\n");
  EXPECT_EQ(grown(), 1);
}

// An answer read slowly moves however its bytes leave: while its reader
// takes a few KiB at a time, slower than the socket's buffer drains by the
// halves a write waits for, a waiting read of its caller is not refused,
// and it is answered once the reader catches up.
TEST_F(Listener, AnAnswerReadSlowlyKeepsItsCallersWaitingReadAlive) {
  HttpLimits limits;
  limits.maxAnswerMemory = 1 << 20;
  limits.answerStall = 1s;
  start(limits);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string get = "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  char chunk[8192];
  size_t got = 0;
  auto take = [&](int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) got += static_cast<size_t>(n);
    return n > 0;
  };
  ASSERT_TRUE(take(30000)) << "the answer is being written";

  testhttp::Conn waiting(port);
  ASSERT_TRUE(waiting.sendRaw("GET /escaped HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // Three stalls' time at about 300 KB/s.
  const auto slowUntil = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < slowUntil) {
    ASSERT_TRUE(take(30000));
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_FALSE(waiting.readable(0)) << "answered while the caller's answer moved: "
                                    << waiting.read(false, 1000).status;
  while (take(30000)) {
  }
  ::close(fd);
  EXPECT_GT(got, size_t{32} << 20);
  const auto answered = waiting.read(false, 30000);
  EXPECT_EQ(answered.status, 200);
  EXPECT_TRUE(answered.body == escapedAnswer()) << answered.body.size() << " bytes";
}

// A read refused leaves nothing of it behind: after refusals the bound
// counts nothing once the readers have read, the caller's next large read
// goes, and a read that waits behind two callers' readers goes out once
// room frees. Each step waits for what the bound counts, within a
// deadline; only a refusal waits out the stall.
TEST_F(Listener, ARefusedReadLeavesNothingBehind) {
  HttpLimits limits;
  limits.maxAnswerMemory = 1 << 20;
  limits.answerStall = 1s;
  start(limits);
  auto ask = [](testhttp::Conn& c, const std::string& actor) {
    return c.sendRaw("GET /escaped HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velmor-Actor: " + actor + "\r\n\r\n");
  };
  // Twice: a reader that does not read yet, a second answer that waits
  // for room and is refused, then the reader reads.
  for (int i = 0; i < 2; ++i) {
    testhttp::Conn reader(port), refused(port);
    ASSERT_TRUE(ask(reader, "mallory") && reader.readable(30000));
    ASSERT_TRUE(ask(refused, "mallory"));
    EXPECT_EQ(refused.read(false, 30000).status, 503);
    EXPECT_EQ(reader.read(false, 30000).status, 200);
  }
  ASSERT_TRUE(testwait::Eventually([this] {
    const AnswerBound::Counts n = http->Answers();
    return n.held == 0 && n.admitted == 0 && n.waiting == 0;
  })) << "the refusals left something counted";
  {
    testhttp::Conn next(port);
    ASSERT_TRUE(ask(next, "mallory"));
    EXPECT_EQ(next.read(false, 30000).status, 200);
  }
  // Two callers' readers hold the bound: carol's answer waits for room.
  testhttp::Conn owner(port), dave(port), carol(port);
  ASSERT_TRUE(ask(owner, "member") && owner.readable(30000));
  ASSERT_TRUE(ask(dave, "dave") && dave.readable(30000));
  ASSERT_TRUE(ask(carol, "carol"));
  ASSERT_TRUE(testwait::Eventually([&] { return http->Answers().waiting == 1; })) << "answered at once: no room left";
  EXPECT_FALSE(carol.readable(0));
  EXPECT_EQ(owner.read(false, 30000).status, 200);
  const auto answered = carol.read(false, 30000);
  EXPECT_EQ(answered.status, 200);
  EXPECT_TRUE(answered.body == escapedAnswer()) << answered.body.size() << " bytes";
}

// Once a stop's grace is over, a request still waiting for the server lock
// is never run: it is answered 503 (its connection is being cut anyway), and
// nothing it would change changes.
TEST_F(Listener, PastTheGraceARequestWaitingForTheLockIsNotRun) {
  start(HttpLimits{});
  // Its connection is cut past the grace: its answer is not looked at.
  std::thread holder([this] { testhttp::Do(port, "POST", "/hold"); });
  ASSERT_TRUE(raised(holding));
  testhttp::Conn waiting(port);
  ASSERT_TRUE(waiting.sendRaw("POST /queued HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}"));
  // Prepared, it is on its way to the lock the holder keeps for a second.
  ASSERT_TRUE(raised(queued));
  http->Shutdown(200ms);
  serving.join();
  http.reset();
  holder.join();
  EXPECT_EQ(increments(), 0);
}

// A chunk-size line with its extensions, or the trailer, may wait for its
// line's end only so long: past a few KiB the body is answered 400 and the
// connection closed. Ordinary framing is read.
TEST_F(Listener, ChunkFramingPastItsBoundIsAnswered400AndClosed) {
  start(HttpLimits{});
  const std::string head = "POST /o/r/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  testhttp::Conn plain(port);
  ASSERT_TRUE(plain.sendRaw(head + "3;name=value\r\nabc\r\n0;last\r\nX-Sum: 1\r\n\r\n"));
  EXPECT_EQ(plain.read().body, "{\"prepared_unlocked\":true,\"size\":3}\n");

  const std::string longRun(64 * 1024, '0');
  struct Case {
    const char* name;
    std::string framing;  // sent after a first chunk, never ended
  } cases[] = {
      {"a chunk extension", "1;" + std::string(64 * 1024, 'e')},
      {"a chunk size", longRun},
      {"a trailer field", "0\r\nX-Long: " + std::string(64 * 1024, 't')},
  };
  for (const auto& c : cases) {
    testhttp::Conn conn(port);
    ASSERT_TRUE(conn.sendRaw(head + "2\r\nok\r\n")) << c.name;
    ASSERT_TRUE(conn.sendRaw(c.framing)) << c.name;
    const auto r = conn.read();
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.body, "400 Bad Request") << c.name;
    EXPECT_TRUE(conn.closedByPeer()) << c.name;
  }
  EXPECT_EQ(testhttp::Do(port, "GET", "/n").status, 200);
}

// What follows a body answered early is drained within bounds: after a
// refusal from the head, no more than the route's cap whatever the head
// declares; after a 408, for the linger alone, however fast the peer goes
// on sending. The drain's end shows as a failed send (the socket closed).
TEST_F(Listener, DrainsAfterAnEarlyAnswerEnd) {
  HttpLimits limits;
  limits.bodyTimeout = 300ms;
  limits.minBodyRate = 64 * 1024;
  limits.bodyStallTimeout = 10s;
  limits.cutLinger = 300ms;
  start(limits);
  server->setMaxBodyBytes(1 << 20);

  testhttp::Conn declared(port);
  ASSERT_TRUE(declared.sendRaw("PATCH /incr HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000000000000\r\n\r\n"));
  EXPECT_EQ(declared.read().status, 413);
  const std::string piece(64 * 1024, 'p');
  size_t sent = 0;
  while (sent < (64u << 20) && declared.sendRaw(piece)) sent += piece.size();
  EXPECT_LT(sent, 64u << 20) << "still read past the route's cap";

  // 160 KiB/s after the cut, faster than the rate a body must keep.
  testhttp::Conn late(port);
  ASSERT_TRUE(late.sendRaw("POST /o/r/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\nx"));
  EXPECT_EQ(late.read(false, 5000).status, 408);
  const bool ended = !testhttp::SendPaced(late, std::string(8 * 1024, 'l'), 60, 50ms);
  EXPECT_TRUE(ended) << "still drained three seconds after the 408";
  EXPECT_EQ(increments(), 0);
}

// A peer that does not read its answer is cut at the write deadline, and
// its connection is free for another.
TEST_F(Listener, AnAnswerNotReadIsCutAtItsDeadline) {
  HttpLimits limits;
  limits.maxConnections = 1;
  limits.writeTimeout = 300ms;
  limits.minBodyRate = uint64_t{1} << 40;
  start(limits);
  testhttp::Conn stuck(port);
  ASSERT_TRUE(stuck.sendRaw("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(servedSoon(), 200);
}

// A request of `who` whose body is still to come (under way until it is),
// and the rest of its body.
std::string pending(const std::string& who) {
  return "POST /incr HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\nX-Velmor-Actor: " + who + "\r\n\r\n[";
}
const std::string kRestOfBody = std::string(98, ' ') + "]";

// A head begun and not all come (a stranger's unfinished request).
const std::string kUnfinishedHead = "POST /incr HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le";

// At the cap a newcomer always gets in while any connection is idle: a
// caller holding more than half pays first, with its longest idle
// connection; then a connection that has never sent a byte, the longest
// idle first; then the connection idle the longest, whoever's. A request
// head that has begun is on its way for its grace from its first byte and
// is never claimed then; past it, one not all come is idle since its first
// byte, counts with its peer's names the world does not know (here, with no
// world, a peer's silent connections together) and is closed unanswered.
// Only when no connection is idle is the newcomer answered 503. Whoever does
// not pay goes on, and a request under way is answered.
TEST_F(Listener, AtTheCapACallerPastHalfPaysFirstThenWhatNeverSpokeThenTheLongestIdle) {
  enum How {
    Answered,
    Silent,
    Busy,        // its request's body still to come
    Unfinished,  // a head begun, not all come
    AnsweredThenUnfinished,  // one request answered, the next's head not all come
    Pieced,      // a request whose head came in two pieces, answered
  };
  struct Opened {
    std::string who;  // the acting user
    How how = Answered;
  };
  constexpr auto kNotOver = std::chrono::minutes(1);  // a grace or a wait that outlasts the case
  struct Case {
    const char* name;
    size_t cap;
    std::vector<Opened> conns;  // opened in this order, each idle before the next
    std::vector<size_t> reused;  // then asked again, in this order
    int pays;                    // the connection closed; -1: none, the newcomer is refused
    int dribbles = -1;           // then sends (more of) a head that does not all come
    std::chrono::milliseconds grace = 0ms;  // a head's grace
    std::chrono::milliseconds silentAfter = 0ms;
  } cases[] = {
      {"two callers of exactly half: the longer idle pays", 4,
       {{"alice"}, {"bob"}, {"bob"}, {"alice"}}, {0}, 1},
      {"no caller past half: the longest idle pays, not the largest pool's", 6,
       {{"carol"}, {"alice"}, {"bob"}, {"carol"}, {"bob"}, {"carol"}}, {0}, 1},
      {"callers of one connection each beside a pool: the longest idle pays, whoever's", 6,
       {{"alice"}, {"bob"}, {"carol"}, {"carol"}, {"carol"}, {"dave"}}, {2, 3, 4}, 0},
      {"a caller past half pays though its connections were just answered", 3,
       {{"carol"}, {"member"}, {"member"}}, {}, 1},
      {"a caller past half whose other connections are busy still pays first", 4,
       {{"alice"}, {"member"}, {"member", Busy}, {"member", Busy}}, {}, 1},
      {"requests under way are never claimed, however long they have waited: the longest idle pays", 4,
       {{"member", Busy}, {"member", Busy}, {"dave"}, {"carol"}}, {}, 2},
      {"a connection that has sent nothing pays before an older kept-alive one", 3,
       {{"alice"}, {"bob"}, {"", Silent}}, {}, 2},
      {"one that has sent nothing in its first moments is the newest idle", 3,
       {{"alice"}, {"bob"}, {"", Silent}}, {}, 0, -1, 0ms, kNotOver},
      {"a first head not all come past its grace pays as one that has sent nothing", 3,
       {{"alice"}, {"bob"}, {"", Unfinished}}, {}, 2},
      {"the oldest of those that have sent nothing pays first", 4,
       {{"alice"}, {"", Silent}, {"", Silent}, {"bob"}}, {}, 1},
      {"a caller past half pays before a connection that has sent nothing", 4,
       {{"member"}, {"member"}, {"member"}, {"", Silent}}, {}, 0},
      {"connections that have sent nothing are one caller of their peer", 5,
       {{"member"}, {"member"}, {"", Silent}, {"", Silent}, {"", Silent}}, {}, 2},
      {"a head within its grace is never claimed: the longest idle after it pays", 3,
       {{"", Unfinished}, {"alice"}, {"bob"}}, {}, 1, -1, kNotOver},
      {"a head not all come past its grace is idle since its first byte", 4,
       {{"alice"}, {"", Unfinished}, {"bob"}, {"carol"}}, {0}, 1},
      {"a head begun on a kept-alive connection is idle since its first byte, not since the last answer", 4,
       {{"alice"}, {"bob"}, {"carol"}, {"dave"}}, {}, 1, 0},
      {"a head that dribbles in earns no time by dribbling", 4,
       {{"", Unfinished}, {"bob"}, {"carol"}, {"dave"}}, {}, 0, 0},
      {"a head not all come counts with its peer's unknown names, whoever asked before", 5,
       {{"member"}, {"carol", AnsweredThenUnfinished}, {"", Silent}, {"", Silent}, {"member"}}, {}, 1},
      {"a head that came in pieces leaves its connection counted with its caller", 4,
       {{"bob"}, {"alice", Pieced}, {"alice"}, {"alice"}}, {}, 1},
      {"every connection has a request under way: the newcomer is refused", 2,
       {{"alice", Busy}, {"bob", Busy}}, {}, -1},
      {"every connection has a request under way or a head within its grace: the newcomer is refused", 2,
       {{"alice", Busy}, {"", Unfinished}}, {}, -1, -1, kNotOver},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpLimits limits;
    limits.maxConnections = c.cap;
    limits.headGrace = c.grace;
    limits.silentAfter = c.silentAfter;
    start(limits);
    std::vector<std::unique_ptr<testhttp::Conn>> conns;
    auto ask = [&](size_t i) {
      if (c.conns[i].who.empty()) return conns[i]->request("GET", "/n").status;
      return conns[i]->request("GET", "/n", "", {{"X-Velmor-Actor", c.conns[i].who}}).status;
    };
    size_t idle = 0;  // connections waiting for their next request
    for (size_t i = 0; i < c.conns.size(); ++i) {
      conns.push_back(std::make_unique<testhttp::Conn>(port));
      switch (c.conns[i].how) {
        case Answered:
          ASSERT_EQ(ask(i), 200) << i;
          break;
        case Busy:
          ASSERT_TRUE(conns[i]->sendRaw(pending(c.conns[i].who))) << i;
          break;
        case Unfinished:
          ASSERT_TRUE(conns[i]->sendRaw(kUnfinishedHead)) << i;
          break;
        case AnsweredThenUnfinished:
          ASSERT_TRUE(conns[i]->sendRaw("GET /n HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velmor-Actor: " + c.conns[i].who +
                                        "\r\n\r\n" + kUnfinishedHead))
              << i;
          ASSERT_EQ(conns[i]->read().status, 200) << i;
          break;
        case Pieced:
          ASSERT_TRUE(conns[i]->sendRaw("GET /n HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velmor-")) << i;
          letIdle(idle + 1);
          ASSERT_TRUE(conns[i]->sendRaw("Actor: " + c.conns[i].who + "\r\n\r\n")) << i;
          ASSERT_EQ(conns[i]->read().status, 200) << i;
          break;
        case Silent:
          break;
      }
      if (c.conns[i].how != Busy) ++idle;
      letIdle(idle);
      // A request under way counts with its caller once its head is read.
      if (c.conns[i].how == Busy) {
        const auto mine = std::count_if(c.conns.begin(), c.conns.begin() + static_cast<ptrdiff_t>(i) + 1,
                                        [&](const Opened& o) { return o.who == c.conns[i].who; });
        ASSERT_TRUE(testwait::Eventually([&] {
          return ListenerHooks::HeldBy(*http, Callers::Key("127.0.0.1", c.conns[i].who)) == static_cast<size_t>(mine);
        })) << i;
      }
    }
    for (size_t i : c.reused) {
      ASSERT_EQ(ask(i), 200) << i;
      letIdle(idle);
    }
    if (c.dribbles >= 0) {
      ASSERT_TRUE(conns[c.dribbles]->sendRaw(c.conns[c.dribbles].how == Unfinished ? "ng" : kUnfinishedHead));
      letIdle(idle);
    }
    testhttp::Conn newcomer(port);
    const auto got = newcomer.request("GET", "/n", "", {{"X-Velmor-Actor", "erin"}});
    if (c.pays < 0) {
      EXPECT_EQ(got.status, 503);
      EXPECT_EQ(got.body, "503 Service Unavailable: too many connections");
    } else {
      EXPECT_EQ(got.status, 200);
      EXPECT_TRUE(conns[c.pays]->closedByPeer()) << c.pays << " did not pay";
      EXPECT_EQ(conns[c.pays]->unread(), "") << c.pays << " was answered";
    }
    for (size_t i = 0; i < conns.size(); ++i) {
      if (static_cast<int>(i) == c.pays) continue;
      if (c.conns[i].how == Busy) {
        ASSERT_TRUE(conns[i]->sendRaw(kRestOfBody)) << i;
        EXPECT_EQ(conns[i]->read().status, 200) << i << ": a request under way was not answered";
      } else if (c.conns[i].how != Unfinished && c.conns[i].how != AnsweredThenUnfinished &&
                 static_cast<int>(i) != c.dribbles) {
        EXPECT_EQ(ask(i), 200) << i << " paid too";
      }
    }
    // Nothing of an unfinished head reached the twin.
    const bool busy = std::any_of(c.conns.begin(), c.conns.end(), [](const Opened& o) { return o.how == Busy; });
    EXPECT_EQ(increments(), busy ? 1 : 0);
    conns.clear();
    stop();
  }
}

// At a cap of one, the one connection is more than half: idle, it makes
// room for a newcomer.
TEST_F(Listener, AtACapOfOneAnIdleConnectionMakesRoom) {
  HttpLimits limits;
  limits.maxConnections = 1;
  start(limits);
  testhttp::Conn idle(port);
  ASSERT_EQ(idle.request("GET", "/n").status, 200);
  letIdle(1);
  testhttp::Conn carol(port);
  EXPECT_EQ(carol.request("GET", "/n", "", {{"X-Velmor-Actor", "carol"}}).status, 200);
  EXPECT_TRUE(idle.closedByPeer());
}

// A request that arrives on an idle connection in the instant it is claimed
// to make room is answered, and the connection then closes; what the cap
// counts is right after: exactly the cap's connections are served again.
TEST_F(Listener, ARequestThatComesAsItsConnectionIsClaimedIsAnswered) {
  start(capWithPendingBodies(3));
  // The first is the one idle connection: the one claimed.
  testhttp::Conn first(port), carol(port), dave(port);
  ASSERT_EQ(first.request("GET", "/n").status, 200);
  ASSERT_TRUE(carol.sendRaw(pending("carol")));
  ASSERT_TRUE(dave.sendRaw(pending("dave")));
  letIdle(1);
  std::atomic<int> claims{0};
  ListenerHooks::OnClaim(*http, [&] {
    // Its request lands before its reader learns of the claim.
    ++claims;
    ASSERT_TRUE(first.sendRaw("GET /n HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::this_thread::sleep_for(100ms);
  });
  testhttp::Conn erin(port);
  const auto answered = first.read(false, 10000);
  EXPECT_EQ(answered.status, 200) << "a request already come was closed unanswered";
  EXPECT_EQ(answered.header("connection"), "close");
  EXPECT_TRUE(first.closedByPeer());
  EXPECT_EQ(erin.request("GET", "/n", "", {{"X-Velmor-Actor", "erin"}}).status, 200);
  EXPECT_EQ(claims, 1);
  ListenerHooks::OnClaim(*http, {});
  for (auto* busy : {&carol, &dave}) {
    ASSERT_TRUE(busy->sendRaw(kRestOfBody));
    EXPECT_EQ(busy->read().status, 200);
  }
  erin.close();
  carol.close();
  dave.close();

  // The cap holds as it did: three requests under way are served, a fourth
  // connection is refused.
  ASSERT_TRUE(testwait::Eventually([&] { return ListenerHooks::Live(*http) == 0; }));
  std::vector<std::unique_ptr<testhttp::Conn>> full;
  for (const char* who : {"frank", "grace", "heidi"}) {
    full.push_back(std::make_unique<testhttp::Conn>(port));
    ASSERT_TRUE(full.back()->sendRaw(pending(who)));
  }
  ASSERT_TRUE(testwait::Eventually(
      [&] { return ListenerHooks::Live(*http) == 3 && ListenerHooks::Waiting(*http) == 0; }));
  for (auto& f : full) EXPECT_FALSE(f->readable(100)) << "refused below the cap";
  testhttp::Conn past(port);
  EXPECT_EQ(past.read(false, 5000).status, 503) << "let in past the cap";
  for (auto& f : full) {
    ASSERT_TRUE(f->sendRaw(kRestOfBody));
    EXPECT_EQ(f->read().status, 200);
  }
}

// A head not all come is claimed against its reader as an idle connection
// is, once past its grace: the rest of it landing in the instant of the
// claim makes it whole, and it is answered with Connection: close; the
// rest coming after the claim finds the connection closed, and nothing of
// it runs. The first piece of a head that lands on a waiting connection in
// the instant it is claimed has the grace to come whole: its rest within
// the grace is answered with Connection: close, its rest past it finds the
// connection closed, and nothing of it runs.
TEST_F(Listener, AHeadThatCompletesAsItIsClaimedIsAnsweredOneThatDoesNotNeverRuns) {
  const std::string rest = "ngth: 2\r\n\r\n{}";
  auto counted = [&] {
    auto r = server->store().Get("state_counter", "n");
    return r ? AsInt64(Field(r, "n")) : 0;
  };
  // When the rest of the head comes: as it is claimed, once the newcomer is
  // answered, or once the connection has closed.
  enum Rest { InTheClaim, AfterTheClaim, AfterTheClose };
  struct Case {
    const char* name;
    bool begun;  // its head begun, and past its grace, before the claim (else its first piece lands in it)
    Rest rest;
    std::chrono::milliseconds grace;
    bool answered;
    int closesWithinMs = 3000;
  } cases[] = {
      {"a head past its grace whose rest lands as it is claimed", true, InTheClaim, 0ms, true},
      {"a head past its grace whose rest comes after the claim", true, AfterTheClose, 0ms, false},
      {"a head past its grace is closed at the claim, with no grace of its own", true, AfterTheClose, 2s, false,
       1000},
      {"a first piece in the claim whose rest comes within the grace", false, AfterTheClaim, 1min, true},
      {"a first piece in the claim whose rest comes past the grace", false, AfterTheClose, 300ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpLimits limits = capWithPendingBodies(2);
    limits.headGrace = c.grace;
    start(limits);
    testhttp::Conn unfinished(port), carol(port);
    if (c.begun) {
      ASSERT_TRUE(unfinished.sendRaw(kUnfinishedHead));
    } else {
      ASSERT_EQ(unfinished.request("GET", "/n").status, 200);
    }
    ASSERT_TRUE(carol.sendRaw(pending("carol")));
    letIdle(1);
    // Past its grace: the head's first byte was read before its reader waited.
    if (c.begun) std::this_thread::sleep_for(c.grace);
    std::atomic<int> claims{0};
    ListenerHooks::OnClaim(*http, [&] {
      ++claims;
      // What lands before its reader learns of the claim.
      if (!c.begun) ASSERT_TRUE(unfinished.sendRaw(kUnfinishedHead));
      if (c.rest == InTheClaim) ASSERT_TRUE(unfinished.sendRaw(rest));
      std::this_thread::sleep_for(100ms);
    });
    testhttp::Conn erin(port);
    EXPECT_EQ(erin.request("GET", "/n", "", {{"X-Velmor-Actor", "erin"}}).status, 200);
    EXPECT_EQ(claims, 1);
    ListenerHooks::OnClaim(*http, {});
    if (c.rest == AfterTheClaim) unfinished.sendRaw(rest);
    if (c.answered) {
      const auto answered = unfinished.read(false, 10000);
      EXPECT_EQ(answered.status, 200) << "a head made whole in time was closed unanswered";
      EXPECT_EQ(answered.header("connection"), "close");
      EXPECT_TRUE(unfinished.closedByPeer());
    } else {
      EXPECT_TRUE(unfinished.closedByPeer(c.closesWithinMs));
      EXPECT_EQ(unfinished.unread(), "");
      unfinished.sendRaw(rest);
    }
    ASSERT_TRUE(carol.sendRaw(kRestOfBody));
    EXPECT_EQ(carol.read().status, 200);
    EXPECT_EQ(counted(), c.answered ? 2 : 1) << "a claimed head ran, or one answered ran twice";
    erin.close();
    carol.close();
    unfinished.close();
    ASSERT_TRUE(testwait::Eventually([&] { return ListenerHooks::Live(*http) == 0; }));
    stop();
  }
}

// The cap's line on the standard error comes at most once a second, and
// tells how many newcomers got in at another's cost and how many were
// refused since the line before; when the listener stops, the last line
// tells what the lines before did not.
TEST_F(Listener, TheCapsLineComesAtMostOnceASecondAndCountsWhatHappened) {
  start(capWithPendingBodies(2));
  std::mutex mu;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> lines;
  server->SetLogSink([&](std::string_view line) {
    std::lock_guard<std::mutex> lk(mu);
    lines.emplace_back(std::chrono::steady_clock::now(), std::string(line));
  });
  // 40 newcomers over four seconds and more, each at the cost of the
  // longest idle from the third on.
  const auto begun = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<testhttp::Conn>> conns;
  for (int i = 0; i < 40; ++i) {
    conns.push_back(std::make_unique<testhttp::Conn>(port));
    ASSERT_EQ(conns.back()->request("GET", "/n").status, 200) << i;
    std::this_thread::sleep_for(100ms);  // the newcomers spread over four seconds
  }
  // Two more take the last two places with requests under way; five are refused.
  testhttp::Conn alice(port), bob(port);
  ASSERT_TRUE(alice.sendRaw(pending("alice")));
  ASSERT_TRUE(bob.sendRaw(pending("bob")));
  ASSERT_TRUE(testwait::Eventually(
      [&] { return ListenerHooks::Live(*http) == 2 && ListenerHooks::Waiting(*http) == 0; }));
  for (int i = 0; i < 5; ++i) {
    testhttp::Conn refused(port);
    EXPECT_EQ(refused.read(false, 5000).status, 503) << i;
  }
  const auto busy = std::chrono::steady_clock::now() - begun;
  {
    std::lock_guard<std::mutex> lk(mu);
    // A line at once, then one a second at most.
    EXPECT_LE(lines.size(), 1 + static_cast<size_t>(busy / 1s)) << "more than a line a second";
  }
  for (auto* b : {&alice, &bob}) {
    ASSERT_TRUE(b->sendRaw(kRestOfBody));
    EXPECT_EQ(b->read().status, 200);
  }
  // The listener stops well within a second of the last refusals: their
  // tally is told by the last line.
  conns.clear();
  stop();
  server->SetLogSink({});
  const std::regex shape(
      "velmor: http connection cap: 2 connections live; since the last such line, newcomers let in at "
      "another's cost: ([0-9]+), refused: ([0-9]+)");
  int claimed = 0, refused = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i].second, m, shape)) << lines[i].second;
    claimed += std::stoi(m[1]);
    refused += std::stoi(m[2]);
  }
  EXPECT_EQ(claimed, 40);
  EXPECT_EQ(refused, 5);
}

// A request stops counting as under way once its answer is out: a client
// that reads its answer whole and at once sends its next request on another
// connection is never refused, even when its share is one request.
// The client, the listener's threads and a busy loop share one core, so
// that the client often reads an answer before its writer goes on.
TEST_F(Listener, ACallersNextRequestAfterAWholeAnswerIsNeverRefusedAsUnderWay) {
  cpu_set_t was, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof was, &was), 0);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &was)) continue;
    CPU_SET(cpu, &one);
    break;
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  HttpLimits limits;
  limits.maxConnections = 2;
  start(limits);  // its threads share the core
  std::atomic<bool> done{false};
  std::thread busy([&] {
    while (!done) {
    }
  });
  testhttp::Conn a(port), b(port);
  int refused = 0;
  for (int i = 0; i < 2000 && refused == 0; ++i) {
    auto& c = i % 2 ? b : a;
    const auto got = c.request("GET", i % 10 == 0 ? "/slices" : "/n");
    refused += got.status != 200;
    EXPECT_EQ(got.status, 200) << "request " << i << ": " << got.body.substr(0, 100);
  }
  done = true;
  busy.join();
  sched_setaffinity(0, sizeof was, &was);
}

// One caller's requests under way are at most half the connections: its
// next is answered 503 at its head while another caller's is served. A
// request refused from its head whose body is still coming stays under way
// while that is read and dropped.
TEST_F(Listener, ACallersRequestsUnderWayAreBoundedAtTheHead) {
  struct Case {
    const char* name;
    const char* token;  // the gateway's: the requests below carry none, and are refused
  } cases[] = {{"bodies still coming", nullptr}, {"refusals whose bodies are still drained", "s3cret"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpLimits limits;
    limits.maxConnections = 6;
    limits.bodyTimeout = 10s;
    limits.bodyStallTimeout = 10s;
    start(limits, c.token);
    const std::string pending = "PATCH /incr HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nx";
    std::vector<std::unique_ptr<testhttp::Conn>> busy;
    for (int i = 0; i < 3; ++i) {
      busy.push_back(std::make_unique<testhttp::Conn>(port));
      ASSERT_TRUE(busy.back()->sendRaw(pending));
    }
    // Each is under way once its head is read: none of them is answered,
    // or each is refused and its body drained.
    for (auto& b : busy) {
      if (c.token) {
        EXPECT_EQ(b->read(false, 5000).status, 403);
      } else {
        EXPECT_FALSE(b->readable(300)) << "a request within the caller's share was refused";
      }
    }
    testhttp::Conn over(port);
    ASSERT_TRUE(over.sendRaw(pending));
    const auto refused = over.read(false, 5000);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "{\"message\":\"" + std::string(kCallerBusy) + "\"}\n");
    EXPECT_EQ(testhttp::Do(port, "GET", "/n", "",
                           {{"X-Velmor-Actor", "carol"}, {"X-Velmor-Gateway-Token", c.token ? c.token : ""}})
                  .status,
              200);
    busy.clear();
    stop();
  }
}

// A client that half-closes its connection after sending is answered when
// its request goes straight through, even a small read of a caller whose
// answers fill its room; only a request that really waits is dropped for a
// client that went.
TEST_F(Listener, AHalfClosedClientWhoseReadGoesStraightThroughIsAnswered) {
  HttpLimits limits;
  limits.maxAnswerMemory = 1 << 20;
  limits.answerStall = 60s;
  start(limits);
  testhttp::Conn holder(port);
  ASSERT_TRUE(holder.sendRaw("GET /escaped HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(holder.readable(30000)) << "the large answer is being written";
  for (int i = 0; i < 5; ++i) {
    testhttp::Conn c(port);
    ASSERT_TRUE(c.sendRaw("GET /n HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    c.shutdownWrite();
    EXPECT_EQ(c.read(false, 5000).status, 200) << "try " << i;
  }
  EXPECT_EQ(holder.read(false, 30000).status, 200);
}

TEST_F(Listener, TheHeadDecidesBeforeAnyBodyIsRead) {
  start(HttpLimits{});
  const std::string huge = std::to_string(200u << 20);
  const std::string overJSON = std::to_string(Server::kMaxJSONBodyBytes + 1);
  struct Case {
    const char* name;
    std::string head;  // sent without a body
    int status;        // the first answer (100: asked for the body)
  } cases[] = {
      {"an unknown transfer coding", "POST /incr HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: xchunked\r\n\r\n", 501},
      {"chunked after another coding", "POST /incr HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"a JSON route's body past its cap", "PATCH /incr HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + huge + "\r\n\r\n", 413},
      {"just past the JSON cap, asking first",
       "POST /incr HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: " + overJSON + "\r\n\r\n", 413},
      {"a large body route under its cap",
       "POST /o/r/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: " + huge + "\r\n\r\n", 100},
  };
  for (const auto& c : cases) {
    testhttp::Conn conn(port);
    ASSERT_TRUE(conn.sendRaw(c.head)) << c.name;
    EXPECT_EQ(conn.read(false, 10000, true).status, c.status) << c.name;
  }
  EXPECT_EQ(increments(), 0);

  // A chunked body past the JSON cap is cut off where it passes it.
  testhttp::Conn chunked(port);
  ASSERT_TRUE(chunked.sendRaw("POST /incr HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string chunk(1 << 20, 'x');
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  for (size_t sent = 0; sent <= Server::kMaxJSONBodyBytes; sent += chunk.size())
    if (!chunked.sendRaw(size + chunk + "\r\n")) break;
  EXPECT_EQ(chunked.read().status, 413);
  EXPECT_EQ(increments(), 0);
}

// A request target longer than any route's is answered 414 from the head,
// as the other refusals of the front door are (a JSON message, the
// connection closed), before it is routed: nothing runs, nothing is told
// or kept of it, however long its line; a target up to the bound is routed.
TEST_F(Listener, ARequestTargetPastItsBoundIsAnswered414BeforeItIsRouted) {
  start(HttpLimits{});
  const size_t bound = Server::kMaxTargetBytes;
  const std::string host = "Host: 127.0.0.1\r\n";
  struct Case {
    const char* name;
    std::string head;
    int status;
  } cases[] = {
      {"a target at the bound", "POST /incr?" + std::string(bound - 6, 'q') + " HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}", 200},
      {"a byte past it", "POST /incr?" + std::string(bound - 5, 'q') + " HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}", 414},
      {"900 KB of path", "GET /" + std::string(900000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414},
      {"a request line past the header cap", "GET /" + std::string(Server::kMaxHeaderBytes, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414},
      {"a short target under fields past the cap",
       "GET /n HTTP/1.1\r\n" + host + "X-Long: " + std::string(Server::kMaxHeaderBytes, 'x') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    const int64_t seq = server->activity().Events().empty() ? 0 : server->activity().Events().back().Seq;
    testhttp::Conn conn(port);
    ASSERT_TRUE(conn.sendRaw(c.head)) << c.name;
    const auto r = conn.read();
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status != 414) continue;
    EXPECT_EQ(r.reason, "URI Too Long") << c.name;
    EXPECT_EQ(r.header("content-type"), "application/json") << c.name;
    EXPECT_EQ(r.body, "{\"message\":\"request target too long\"}\n") << c.name;
    EXPECT_TRUE(conn.closedByPeer()) << c.name;
    const auto events = server->activity().Events();
    EXPECT_EQ(events.empty() ? 0 : events.back().Seq, seq) << c.name << ": told";
  }
  EXPECT_EQ(server->counters().Snapshot(), (std::map<std::string, int64_t>{{"POST /incr", 1}}));
}

// A HEAD request the front door refuses gets the refusal's head and no
// body, whether its head was read or refused unread.
TEST_F(Listener, ARefusalOfAHeadRequestHasNoBody) {
  start(HttpLimits{});
  const std::string host = "Host: 127.0.0.1\r\n";
  struct Case {
    const char* name;
    std::string head;
    int status;
  } cases[] = {
      {"a target past its bound", "HEAD /x" + std::string(9000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414},
      {"a request line past the header cap", "HEAD /" + std::string(Server::kMaxHeaderBytes, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414},
      {"fields past the header cap", "HEAD /n HTTP/1.1\r\n" + host + "X-Long: " + std::string(Server::kMaxHeaderBytes, 'x') + "\r\n\r\n", 431},
      {"a malformed field", "HEAD /n HTTP/1.1\r\n" + host + "No colon here\r\n\r\n", 400},
      {"an unknown transfer coding", "HEAD /n HTTP/1.1\r\n" + host + "Transfer-Encoding: xchunked\r\n\r\n", 501},
      {"a body past its route's cap", "HEAD /n HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(size_t{1} << 34) + "\r\n\r\n", 413},
  };
  for (const auto& c : cases) {
    testhttp::Conn conn(port);
    ASSERT_TRUE(conn.sendRaw(c.head)) << c.name;
    EXPECT_EQ(conn.read(true).status, c.status) << c.name;
    EXPECT_TRUE(conn.closedByPeer()) << c.name;
    EXPECT_EQ(conn.unread(), "") << c.name;
  }
  // The same refusal of a GET has its body.
  testhttp::Conn get(port);
  ASSERT_TRUE(get.sendRaw("GET /x" + std::string(9000, 'a') + " HTTP/1.1\r\n" + host + "\r\n"));
  EXPECT_EQ(get.read().body, "{\"message\":\"request target too long\"}\n");
}

// Lines held behind a record whose answer is being made (as the owner's
// large GraphQL read's is) hold next to nothing of what a stranger sends: 40
// request lines of 900 KB, more than the held lines may hold were they kept
// whole, leave the held lines' room to the honest writes after them, which
// all come out.
TEST_F(Listener, AStrangersLongRequestLinesNeverCrowdOutHeldLines) {
  start(HttpLimits{});
  auto [queue, cancel] = server->activity().Subscribe(*ParsePrintScope("writes", nullptr));
  ActivityLog::Reserved making = server->activity().Reserve(
      ActivityLog::Prepare("request", "", json::Object{{"method", "POST"}, {"path", "/graphql"}, {"status", 0}}));
  const std::string line = "POST /f" + std::string(900000, 'a') +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velmor-Actor: mallory\r\nContent-Length: 0\r\n\r\n";
  std::vector<std::thread> strangers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; ++i) {
    strangers.emplace_back([&] {
      for (int k = 0; k < 10; ++k) {
        testhttp::Conn conn(port);
        if (conn.sendRaw(line) && conn.read().ok) ++answered;
      }
    });
  }
  for (auto& t : strangers) t.join();
  EXPECT_EQ(answered, 40);
  EXPECT_LT(queue->HeldBytes(), size_t{1} << 20);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(testhttp::Do(port, "POST", "/incr", "{}").status, 200);
  server->activity().Fill(making, "status", 200);
  cancel();
  int writes = 0;
  while (auto e = queue->Take()) writes += StringField(&e->Data, "path") == "/incr";
  EXPECT_EQ(writes, 10);
}

TEST_F(Listener, BodiesAreDecodedAndPreparedOutsideTheServerLock) {
  start(HttpLimits{});
  EXPECT_EQ(testhttp::Do(port, "POST", "/incr", R"({"a":[1,2,3]})").status, 200);
  EXPECT_EQ(testhttp::Do(port, "POST", "/o/r/upload", "raw bytes").body, "{\"prepared_unlocked\":true,\"size\":9}\n");
}

TEST_F(Listener, AMissingGatewayTokenIsRefusedBeforeTheBody) {
  start(HttpLimits{}, "s3cret");
  testhttp::Conn conn(port);
  ASSERT_TRUE(conn.sendRaw("PATCH /incr HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(200u << 20) +
                           "\r\n\r\n"));
  const auto r = conn.read();
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "Forbidden\n");
  EXPECT_TRUE(conn.closedByPeer());
  EXPECT_EQ(testhttp::Do(port, "POST", "/incr", "{}", {{"X-Velmor-Gateway-Token", "s3cret"}}).status, 200);
}

}  // namespace
