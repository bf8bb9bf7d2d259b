// Out of memory on the listener's own threads: while armed, every
// allocation on a thread the listener starts (the accept loop, the
// connections' threads), from the n-th on, throws std::bad_alloc, the
// handling of that failure and its log line included. Sweeping n over one
// request's allocations makes each of them the first to fail; the process
// must live through every one, and once memory is back a fresh request
// must be served.
#include "runtime/http_server.hpp"
#include "runtime/server.hpp"
#include "support/allocation_hook.hpp"
#include "support/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

using namespace runtime;
using namespace std::chrono_literals;

namespace {

// The test's own threads allocate freely.
thread_local bool exempt = false;
// Allocations counted since the last arming, and the first to refuse
// (negative: none).
std::atomic<int64_t> counted{0};
std::atomic<int64_t> firstRefused{-1};

bool refuseFromTheNth(size_t) {
  if (exempt) return false;
  const int64_t n = counted.fetch_add(1);
  const int64_t from = firstRefused.load();
  return from >= 0 && n >= from;
}

class ListenerOutOfMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    exempt = true;
    server = std::make_unique<Server>(TwinSpec{});
    server->Handle("GET", "/n", [](Ctx& c) { c.JSON(200, json::Object{{"n", 1}}); });
    http = std::make_unique<HttpServer>(*server);
    std::string err;
    ASSERT_TRUE(http->Listen("127.0.0.1:0", &err)) << err;
    port = http->BoundPort();
    serving = std::thread([this] { http->Serve(); });
    allocation_hook::refuseEverywhere = refuseFromTheNth;
  }
  void TearDown() override {
    firstRefused = -1;
    allocation_hook::refuseEverywhere = nullptr;
    if (!http) return;
    http->Shutdown();
    serving.join();
  }
  // From the n-th allocation on the listener's threads (from 0), every one
  // fails; negative: none.
  static void failFrom(int64_t n) {
    firstRefused = -1;
    counted = 0;
    firstRefused = n;
  }
  std::unique_ptr<Server> server;
  std::unique_ptr<HttpServer> http;
  std::thread serving;
  int port = 0;
};

TEST_F(ListenerOutOfMemory, EveryAllocationOfARequestFailingLeavesTheListenerServing) {
  // What one request takes on the listener's threads (and the accept
  // loop's next turn).
  failFrom(-1);
  ASSERT_EQ(testhttp::Do(port, "GET", "/n").status, 200);
  std::this_thread::sleep_for(100ms);
  const int64_t total = counted.load();
  ASSERT_GT(total, 0);

  int answered = 0, cut = 0;
  for (int64_t n = 0; n <= total + 4; ++n) {
    {
      testhttp::Conn conn(port);
      ASSERT_TRUE(conn.connected()) << "failing from allocation " << n;
      failFrom(n);
      ASSERT_TRUE(conn.sendRaw("GET /n HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      const testhttp::Response r = conn.read(false, 300);
      failFrom(-1);
      // Served, the handler's failure answered, refused for want of a
      // thread, or the connection dropped.
      EXPECT_TRUE(r.status == 0 || r.status == 200 || r.status == 500 || r.status == 503)
          << r.status << " failing from allocation " << n;
      (r.status == 0 ? cut : answered) += 1;
    }
    ASSERT_EQ(testhttp::ServedSoon(port, "/n"), 200) << "failing from allocation " << n;
  }
  // Both the connection's thread and the failures before it were reached.
  EXPECT_GT(cut, 0);
  EXPECT_GT(answered, 0);
}

}  // namespace
