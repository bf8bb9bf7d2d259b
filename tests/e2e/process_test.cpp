// The twin as a process: identity, world line, health probe, listening,
// banner and log lines, and shutdown on signals.
#include "e2e/twin_process.hpp"
#include "support/http.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

using namespace e2e;

namespace {

const std::string kModelHash = "sha256:c76969aa58b519ecf52dee9aa6b6ec7f51871d4344b4c5b7943d6b41c9d43292";
const std::string kStamp = kLogStamp;

// The graceful shutdown's deadline, counted from the signal.
constexpr auto kShutdownDeadline = 2000ms;
// What a sanitizer build adds between the twin's own deadline and the exit
// status reaching the test: taking the signal, ending the process and
// reaping it. Measured at 40 to 90 ms, and once past 200 ms while other
// sanitizer tests ran beside it; 500 ms leaves room for a loaded machine.
constexpr auto kExitSlack = 500ms;

// Milliseconds from `since` until the twin's exit, or nullopt when it still
// runs after `limit`.
std::optional<std::chrono::milliseconds> exitAfter(TwinProcess& twin, std::chrono::steady_clock::time_point since,
                                                   std::chrono::milliseconds limit) {
  const auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  if (!twin.Wait(std::max(left, std::chrono::milliseconds(0)))) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
}

TEST(Process, VersionPrintsTheFourIdentityLines) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"-version"}, {"--version", "--health"}}) {
    auto r = RunTwin(args);
    ASSERT_EQ(r.status, 0) << args[0] << r.err;
    EXPECT_TRUE(Like(r.out, "quayside-twin 0.0.4\nmodel_hash: " + kModelHash + "\ncommit: {x}\ncontract: 9\n"))
        << r.out;
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2].size(), std::string("commit: ").size() + 40) << lines[2];
    EXPECT_EQ(r.err, "");
  }
}

TEST(Process, ListScenariosNamesTheWorld) {
  auto r = RunTwin({"--list-scenarios"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Like(r.out, "world: quayside_open_queue — {*}\n")) << r.out;
  EXPECT_EQ(Lines(r.out).size(), 1u);
  EXPECT_EQ(r.err, "");
}

TEST(Process, BannerAndLogLines) {
  TwinProcess twin({{"--addr", "127.0.0.1:0"}, {}});
  const int port = twin.WaitForPort();
  ASSERT_GT(port, 0) << twin.Stderr();
  ASSERT_TRUE(twin.err().WaitForText("reset returns to it)\n", 10s));
  ASSERT_TRUE(twin.err().WaitForText("nothing is sent\n", 10s));
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::vector<std::string> want = {
      kStamp + "velmor: world \"quayside_open_queue\" loaded — {*}",
      kStamp + "velmor: printing events to stdout (scope private,writes,control; --events=off to silence)",
      kStamp + "velmor: quayside-twin 0.0.4 listening on " + host + " (model " + kModelHash + ")",
      kStamp + "velmor: API base → http://" + host + "   ← point your client here",
      kStamp + "velmor:  WS base → ws://" + host + "   ← client appends its own path",
      kStamp + "velmor:    world → quayside_open_queue   (fixed; reset returns to it)",
      kStamp + "velmor: usage reports are off in this build; nothing is sent",
  };
  const auto lines = Lines(twin.Stderr());
  ASSERT_EQ(lines.size(), want.size()) << twin.Stderr();
  for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(Like(lines[i], want[i])) << lines[i];
  EXPECT_EQ(twin.Stop(), 0);
}

TEST(Process, UnknownFlagsPrintTheUsageAndExit2AndHelpExits0) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string named;  // the argument the error names ("": none, the usage goes to stdout)
  } cases[] = {
      {{"--help"}, 0, ""},
      {{"-h"}, 0, ""},
      {{"--addr", "127.0.0.1:0", "--help"}, 0, ""},
      {{"--adr=127.0.0.1:0"}, 2, "--adr=127.0.0.1:0"},
      {{"--addr"}, 2, "--addr"},  // a value flag without its value
      {{"serve"}, 2, "serve"},
      {{"--version", "--verbose"}, 2, "--verbose"},  // before any one-shot answer
  };
  for (const auto& c : cases) {
    const auto r = RunTwin(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    const std::string& usage = c.named.empty() ? r.out : r.err;
    EXPECT_NE(usage.find("Usage: quayside"), std::string::npos) << c.args[0] << ": " << r.out << r.err;
    EXPECT_NE(usage.find("VELMOR_GATEWAY_TOKEN"), std::string::npos) << c.args[0];
    if (c.named.empty()) {
      EXPECT_EQ(r.err, "") << c.args[0];
    } else {
      EXPECT_EQ(r.out, "") << c.args[0];
      EXPECT_NE(r.err.find("unknown flag or missing value: " + c.named + "\n"), std::string::npos) << r.err;
    }
  }
}

TEST(Process, TheDefaultAddressIsLoopbackAndAnEmptyHostIsEveryInterface) {
  // Port 8080 may be taken on this machine: the banner or the refusal names
  // the address either way.
  {
    TwinProcess twin({{"--events=off"}, {}});
    EXPECT_TRUE(twin.err().WaitForText("127.0.0.1:8080", 30s)) << twin.Stderr();
    EXPECT_EQ(twin.Stderr().find("[::]"), std::string::npos) << twin.Stderr();
    twin.Stop();
  }
  TwinProcess every({{"--addr", ":0", "--events=off"}, {}});
  EXPECT_TRUE(every.err().WaitForText("listening on [::]:", 30s)) << every.Stderr();
  const int port = every.WaitForPort();
  ASSERT_GT(port, 0) << every.Stderr();
  EXPECT_EQ(testhttp::Do(port, "GET", "/_velmor/version").status, 200);
  EXPECT_EQ(every.Stop(), 0);
}

TEST(Process, ListenAddressFromTheEnvironmentAndTheCommandLine) {
  TwinProcess twin({{}, {{"VELMOR_ADDR", "127.0.0.1:0"}}});
  EXPECT_GT(twin.WaitForPort(), 0) << twin.Stderr();
  EXPECT_EQ(twin.Stop(), 0);

  // "--addr --version" takes "--version" as the address and prints no identity.
  auto r = RunTwin({"--addr", "--version"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("velmor: cannot listen on --version: "), std::string::npos) << r.err;
}

TEST(Process, AddressInUseExitsWithTheTwoLineMessage) {
  TwinProcess first({{"--addr", "127.0.0.1:0"}, {}});
  const int port = first.WaitForPort();
  ASSERT_GT(port, 0);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto r = RunTwin({"--addr", addr});
  EXPECT_EQ(r.status, 1);
  const auto lines = Lines(r.err);
  ASSERT_GE(lines.size(), 2u) << r.err;
  EXPECT_TRUE(Like(lines[lines.size() - 2], kStamp + "velmor: cannot listen on " + addr + ": {*}")) << r.err;
  EXPECT_EQ(lines.back(),
            "Something is probably already using that port — stop it, or point the twin elsewhere with --addr or "
            "$VELMOR_ADDR");
  // The first twin is unharmed.
  EXPECT_EQ(testhttp::Do(port, "GET", "/_velmor/version").status, 200);
  EXPECT_EQ(first.Stop(), 0);
}

TEST(Process, HealthProbe) {
  TwinProcess twin({{"--addr", "127.0.0.1:0"}, {}});
  const int port = twin.WaitForPort();
  ASSERT_GT(port, 0);
  const std::string p = std::to_string(port);
  CannedServer unavailable("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  const std::string u = std::to_string(unavailable.port());
  const std::string closed = std::to_string(FreePort());

  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    int status;
    std::string errPattern;  // the whole of standard error
  } cases[] = {
      {{"--health=127.0.0.1:" + p}, {}, 0, ""},
      {{"-health", "--addr", "127.0.0.1:" + p}, {}, 0, ""},
      {{"--health"}, {{"VELMOR_ADDR", "127.0.0.1:" + p}}, 0, ""},
      {{"--health="}, {{"VELMOR_ADDR", ":" + p}}, 0, ""},           // ":P" is probed on loopback
      {{"-health=[::]:" + p}, {}, 0, ""},
      {{"--health=0.0.0.0:" + p}, {}, 0, ""},
      {{"--health=127.0.0.1:" + u}, {}, 1,
       kStamp + "velmor: 127.0.0.1:" + u + " answered 503 Service Unavailable on /_velmor/version\n"},
      {{"--health=127.0.0.1:" + closed}, {}, 1,
       kStamp + "velmor: not serving at 127.0.0.1:" + closed + ": {*}connection refused\n"},
  };
  for (const auto& c : cases) {
    auto r = RunTwin(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.err;
    EXPECT_EQ(r.out, "") << c.args[0];
    if (c.errPattern.empty()) {
      EXPECT_EQ(r.err, "") << c.args[0];
    } else {
      EXPECT_TRUE(Like(r.err, c.errPattern)) << r.err;
    }
  }
  EXPECT_EQ(unavailable.requests(), 1);
  EXPECT_EQ(twin.Stop(), 0);
}

TEST(Process, SignalsShutDownGracefully) {
  for (int sig : {SIGTERM, SIGINT}) {
    TwinProcess twin({{"--addr", "127.0.0.1:0"}, {}});
    const int port = twin.WaitForPort();
    ASSERT_GT(port, 0);
    // An idle keep-alive connection does not hold the shutdown up.
    testhttp::Conn idle(port);
    ASSERT_EQ(idle.request("GET", "/nothing").status, 404);
    const auto signalled = std::chrono::steady_clock::now();
    twin.Signal(sig);
    // Before the deadline: a shutdown held up would end no sooner than it.
    const auto took = exitAfter(twin, signalled, kShutdownDeadline);
    ASSERT_TRUE(took) << sig;
    EXPECT_EQ(twin.Wait(0ms), 0) << sig;
    EXPECT_TRUE(idle.closedByPeer());
  }
}

TEST(Process, RequestUnderWayHoldsTheShutdownUntilTheDeadlineOrASecondSignal) {
  for (bool second : {false, true}) {
    TwinProcess twin({{"--addr", "127.0.0.1:0"}, {}});
    const int port = twin.WaitForPort();
    ASSERT_GT(port, 0);
    // A request whose body has not fully arrived is still under way.
    testhttp::Conn busy(port);
    ASSERT_TRUE(busy.sendRaw("POST /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nabc"));
    std::this_thread::sleep_for(200ms);
    const auto signalled = std::chrono::steady_clock::now();
    twin.Signal(SIGTERM);
    EXPECT_FALSE(twin.Wait(500ms)) << "the shutdown waits for the request under way";
    if (second) {
      twin.Signal(SIGINT);
      EXPECT_EQ(twin.Wait(1000ms), 0) << "a second signal ends the process at once";
    } else {
      // The twin starts its deadline once it has the signal, so it cannot end
      // sooner than the deadline after the test sent it.
      const auto took = exitAfter(twin, signalled, kShutdownDeadline + kExitSlack);
      ASSERT_TRUE(took) << "the shutdown gives up at its deadline";
      EXPECT_GE(*took, kShutdownDeadline);
      EXPECT_EQ(twin.Wait(0ms), 0);
    }
  }
}

// Requests may hold the server lock past the grace (a large push, a document
// of thousands of mutations), one after another: the process still ends at
// the deadline, without them, and a second signal ends it at once.
TEST(Process, TheDeadlineEndsTheProcessWhileRequestsHoldTheServerLock) {
  // Once everything under way is cut short at the deadline, the threads get
  // this long to end before the process ends without them.
  constexpr auto kLastWait = 100ms;
  // 4,000 comments added in one document hold the lock for most of a second
  // on a Release build, several times that under the sanitizers; eight of
  // them queue behind one another.
  std::string doc = "mutation{";
  for (int i = 0; i < 4000; ++i)
    doc += "c" + std::to_string(i) + R"(:addComment(input:{subjectId:\"tb-pr-41-node-id\",body:\"n\"}){clientMutationId} )";
  const std::string body = R"({"query":")" + doc + R"(}"})";
  for (bool second : {false, true}) {
    TwinProcess twin({{"--addr", "127.0.0.1:0"}, {}});
    const int port = twin.WaitForPort();
    ASSERT_GT(port, 0);
    std::vector<std::unique_ptr<testhttp::Conn>> writers;
    for (int i = 0; i < 8; ++i) {
      writers.push_back(std::make_unique<testhttp::Conn>(port));
      ASSERT_TRUE(writers.back()->sendRaw("POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                          std::to_string(body.size()) + "\r\n\r\n" + body));
    }
    std::this_thread::sleep_for(300ms);
    const auto signalled = std::chrono::steady_clock::now();
    twin.Signal(SIGTERM);
    if (second) {
      std::this_thread::sleep_for(200ms);
      twin.Signal(SIGINT);
      EXPECT_TRUE(exitAfter(twin, signalled, 200ms + kLastWait + kExitSlack)) << "a second signal ends it at once";
    } else {
      EXPECT_TRUE(exitAfter(twin, signalled, kShutdownDeadline + kLastWait + kExitSlack))
          << "the process ends at its deadline";
    }
    ASSERT_TRUE(twin.Wait(60000ms));
    EXPECT_EQ(twin.Wait(0ms), 0);
  }
}

}  // namespace
