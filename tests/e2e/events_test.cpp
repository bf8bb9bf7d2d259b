// The event printer on standard output: its lines, its scopes, the
// collapsing of repeated control operations, and silencing it.
#include "e2e/twin_process.hpp"
#include "support/http.hpp"

#include <gtest/gtest.h>

using namespace e2e;

namespace {

// Starts a twin, runs the requests, waits until standard output shows the
// last expected text (when any is expected), stops the twin and returns what
// it wrote.
struct Printed {
  std::string out;
  std::string err;
};

Printed runWith(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env,
                const std::function<void(int port)>& requests, const std::string& lastText) {
  args.insert(args.begin(), {"--addr", "127.0.0.1:0"});
  TwinProcess twin({args, env});
  const int port = twin.WaitForPort();
  EXPECT_GT(port, 0) << twin.Stderr();
  if (port > 0) requests(port);
  if (!lastText.empty()) {
    EXPECT_TRUE(twin.out().WaitForText(lastText, 10s)) << twin.Stdout();
  }
  EXPECT_EQ(twin.Stop(), 0);
  return {twin.Stdout(), twin.Stderr()};
}

void post(int port, const std::string& path, const std::string& body = "") {
  testhttp::Do(port, "POST", path, body);
}
void get(int port, const std::string& path) { testhttp::Do(port, "GET", path); }

TEST(Events, DefaultScopePrintsWritesAndControlButNotReads) {
  auto p = runWith({}, {}, [](int port) {
    get(port, "/nothing");
    post(port, "/nothing");
    post(port, "/_velmor/reset");
    testhttp::Do(port, "HEAD", "/nothing");
    testhttp::Do(port, "OPTIONS", "/nothing");
    testhttp::Do(port, "DELETE", "/end");
  }, "DELETE /end");
  const auto lines = Lines(p.out);
  const std::vector<std::string> want = {
      "00:00:00.000 REQ POST /nothing -> 404 ({d}ms)",
      "00:00:00.000 CTL reset",
      "00:00:00.000 CTL scenario frames=0 name=quayside_open_queue",
      "00:00:00.000 REQ DELETE /end -> 404 ({d}ms)",
  };
  ASSERT_EQ(lines.size(), want.size()) << p.out;
  for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(Like(lines[i], want[i])) << lines[i];
  EXPECT_TRUE(Like(Lines(p.err).at(1),
                   kLogStamp + "velmor: printing events to stdout (scope private,writes,control; --events=off to "
                               "silence)"))
      << p.err;
}

TEST(Events, RepeatedControlOperationsCollapse) {
  auto p = runWith({}, {}, [](int port) {
    // Resets alternate reset and scenario, so nothing collapses.
    post(port, "/_velmor/reset");
    post(port, "/_velmor/reset");
    // Three network settings in a row: one line, then the third with ×2.
    post(port, "/_velmor/network", "{\"enabled\":false}");
    post(port, "/_velmor/network", "{\"enabled\":false}");
    post(port, "/_velmor/network", "{\"enabled\":false}");
    post(port, "/x");
  }, "POST /x");
  const auto lines = Lines(p.out);
  const std::vector<std::string> want = {
      "00:00:00.000 CTL reset",
      "00:00:00.000 CTL scenario frames=0 name=quayside_open_queue",
      "00:00:00.000 CTL reset",
      "00:00:00.000 CTL scenario frames=0 name=quayside_open_queue",
      "00:00:00.000 CTL network digest= enabled=false",
      "00:00:00.000 CTL network digest= enabled=false \xC3\x97" "2",
      "00:00:00.000 REQ POST /x -> 404 ({d}ms)",
  };
  ASSERT_EQ(lines.size(), want.size()) << p.out;
  for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(Like(lines[i], want[i])) << lines[i];
}

TEST(Events, Scopes) {
  auto traffic = [](int port) {
    get(port, "/r");
    post(port, "/w");
    testhttp::Do(port, "get", "/lower");  // a lower-case method counts as a write
    post(port, "/_velmor/reset");
  };
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string scopeText;  // as the log line shows it; "" for no printer
    std::vector<std::string> lines;
  } cases[] = {
      {{"--events=all"}, {}, "private,public,writes,reads,control",
       {"00:00:00.000 REQ GET /r -> 404 ({d}ms)", "00:00:00.000 REQ POST /w -> 404 ({d}ms)",
        "00:00:00.000 REQ get /lower -> 404 ({d}ms)", "00:00:00.000 CTL reset",
        "00:00:00.000 CTL scenario frames=0 name=quayside_open_queue"}},
      {{"--events", "writes,reads"}, {}, "writes,reads",
       {"00:00:00.000 REQ GET /r -> 404 ({d}ms)", "00:00:00.000 REQ POST /w -> 404 ({d}ms)",
        "00:00:00.000 REQ get /lower -> 404 ({d}ms)"}},
      {{"-events=reads"}, {}, "reads", {"00:00:00.000 REQ GET /r -> 404 ({d}ms)"}},
      {{}, {{"VELMOR_EVENTS", " private , control "}}, "private,control",
       {"00:00:00.000 CTL reset", "00:00:00.000 CTL scenario frames=0 name=quayside_open_queue"}},
      // An empty --events value is the default scope, whatever the environment says.
      {{"--events="}, {{"VELMOR_EVENTS", "off"}}, "private,writes,control",
       {"00:00:00.000 REQ POST /w -> 404 ({d}ms)", "00:00:00.000 REQ get /lower -> 404 ({d}ms)",
        "00:00:00.000 CTL reset", "00:00:00.000 CTL scenario frames=0 name=quayside_open_queue"}},
      {{"--events=off"}, {}, "", {}},
      {{}, {{"VELMOR_EVENTS", "off"}}, "", {}},
  };
  for (const auto& c : cases) {
    // The last expected line, without its varying duration.
    const std::string last = c.lines.empty() ? "" : c.lines.back().substr(0, c.lines.back().find(" ({d}"));
    auto p = runWith(c.args, c.env, traffic, last);
    const auto lines = Lines(p.out);
    ASSERT_EQ(lines.size(), c.lines.size()) << c.scopeText << "\n" << p.out;
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(Like(lines[i], c.lines[i])) << lines[i];
    const bool logged = p.err.find("velmor: printing events to stdout") != std::string::npos;
    EXPECT_EQ(logged, !c.scopeText.empty()) << p.err;
    if (logged) {
      EXPECT_NE(p.err.find("(scope " + c.scopeText + "; --events=off to silence)"), std::string::npos) << p.err;
    }
  }
}

// A reader of the event lines that stops reading never holds the twin up:
// it serves on (a full queue drops lines), and a signal ends it within its
// grace period, the lines not written yet dropped. The bound leaves a
// loaded sanitizer build room past the grace.
TEST(Events, AReaderThatStopsReadingNeverHoldsTheShutdown) {
  TwinProcess twin({.args = {"--addr", "127.0.0.1:0", "--events", "on"}, .env = {}, .unreadStdout = true});
  const int port = twin.WaitForPort();
  ASSERT_GT(port, 0) << twin.Stderr();
  testhttp::Conn conn(port);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(conn.request("POST", "/nothing").status, 404) << i;
  const auto signalled = std::chrono::steady_clock::now();
  twin.Signal(SIGTERM);
  EXPECT_EQ(twin.Wait(8s), 0) << twin.Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 8s);
}

TEST(Events, UnknownClassEndsTheStart) {
  struct Case {
    std::string value;
    std::string quoted;  // the class name as the error quotes it
  } cases[] = {{"Writes", "\"Writes\""}, {"private,,control", "\"\""}, {"loud", "\"loud\""}};
  for (const auto& c : cases) {
    auto r = RunTwin({"--addr", "127.0.0.1:0", "--events=" + c.value});
    EXPECT_EQ(r.status, 1) << c.value;
    EXPECT_EQ(r.out, "");
    const auto lines = Lines(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(Like(lines.back(), kLogStamp + "unknown event class " + c.quoted +
                                       " (classes: private, public, writes, reads, control; or on/off/all)"))
        << r.err;
    EXPECT_EQ(r.err.find("listening on"), std::string::npos);
  }
}

}  // namespace
