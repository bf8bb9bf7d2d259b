// The event printer on standard output: its lines, its scopes, the
// collapsing of repeated control operations, and silencing it.
#include "e2e/large_issues.hpp"
#include "e2e/twin_process.hpp"
#include "support/http.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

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

// The printed writes tell the order in which they changed the world: 16
// connections write at once (each on a spelling of the repository's name of
// its own, so that a line names its connection), and the same writes sent
// one by one in the printed order to a fresh twin get the same answers and
// leave the same world.
TEST(Events, PrintedWritesReplayToTheSameAnswersAndWorld) {
  constexpr int kWriters = 16, kWrites = 30;
  struct Write {
    std::string path, body;
    testhttp::Response answer;
  };
  std::vector<std::vector<Write>> sent(kWriters);
  auto spelling = [](int i) {
    std::string name = "tb-repo";
    const int letters[] = {0, 1, 3, 4, 5, 6};
    for (int b = 0; b < 6; ++b)
      if (i >> b & 1) name[letters[b]] = static_cast<char>(name[letters[b]] - 'a' + 'A');
    return name;
  };
  const std::vector<std::string> reads = {"/repos/tb-owner/tb-repo/issues?state=all&per_page=100",
                                          "/repos/tb-owner/tb-repo/issues?state=all&per_page=100&page=2",
                                          "/repos/tb-owner/tb-repo/issues?state=all&per_page=100&page=3",
                                          "/repos/tb-owner/tb-repo/issues/41/comments?per_page=100",
                                          "/repos/tb-owner/tb-repo/issues/41/comments?per_page=100&page=2"};
  auto world = [&](int port) {
    std::vector<std::string> out;
    for (const auto& r : reads) out.push_back(testhttp::Do(port, "GET", r).body);
    return out;
  };

  TwinProcess first({{"--addr", "127.0.0.1:0", "--events", "writes"}, {}});
  const int port = first.WaitForPort();
  ASSERT_GT(port, 0) << first.Stderr();
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      testhttp::Conn conn(port);
      const std::string repo = "/repos/tb-owner/" + spelling(i);
      for (int k = 0; k < kWrites; ++k) {
        const std::string tag = std::to_string(i) + "-" + std::to_string(k);
        Write w = k % 2 ? Write{repo + "/issues/41/comments", "{\"body\":\"c" + tag + "\"}", {}}
                        : Write{repo + "/issues", "{\"title\":\"t" + tag + "\"}", {}};
        w.answer = conn.request("POST", w.path, w.body);
        sent[i].push_back(std::move(w));
      }
    });
  }
  for (auto& t : writers) t.join();
  const std::vector<std::string> after = world(port);
  auto printedAll = [&](const std::string& out) { return Lines(out).size() >= size_t{kWriters * kWrites}; };
  EXPECT_TRUE(first.out().WaitFor(printedAll, 30s)) << Lines(first.Stdout()).size() << " lines";
  ASSERT_EQ(first.Stop(), 0);

  // Each line's path names its writer; a writer's lines come in the order
  // it sent them.
  std::vector<const Write*> order;
  std::vector<size_t> next(kWriters, 0);
  for (const std::string& line : Lines(first.Stdout())) {
    const size_t at = line.find(" REQ POST ");
    ASSERT_NE(at, std::string::npos) << line;
    const std::string path = line.substr(at + 10, line.find(" -> ") - at - 10);
    int writer = 0;
    while (writer < kWriters && path.rfind("/repos/tb-owner/" + spelling(writer) + "/", 0) != 0) ++writer;
    ASSERT_LT(writer, kWriters) << line;
    ASSERT_LT(next[writer], sent[writer].size()) << line;
    const Write& w = sent[writer][next[writer]++];
    ASSERT_EQ(w.path, path) << line;
    EXPECT_TRUE(Like(line, "{d}:{d}:{d}.{d} REQ POST " + path + " -> " + std::to_string(w.answer.status) + " ({d}ms)"))
        << line;
    order.push_back(&w);
  }
  ASSERT_EQ(order.size(), size_t{kWriters * kWrites});

  TwinProcess replay({{"--addr", "127.0.0.1:0", "--events", "off"}, {}});
  const int again = replay.WaitForPort();
  ASSERT_GT(again, 0) << replay.Stderr();
  testhttp::Conn conn(again);
  int differ = 0;
  for (const Write* w : order) {
    const testhttp::Response r = conn.request("POST", w->path, w->body);
    if (r.status != w->answer.status || r.body != w->answer.body) {
      if (++differ <= 3) ADD_FAILURE() << w->path << " " << w->body << "\n" << w->answer.body << "\n" << r.body;
    }
  }
  EXPECT_EQ(differ, 0) << "of " << order.size() << " writes replayed";
  EXPECT_TRUE(world(again) == after) << "the world the replay leaves differs";
  EXPECT_EQ(replay.Stop(), 0);
}

// Acknowledged writes beside requests whose answers are large: every one is
// printed, whether the large answers' lines are printed (held back while
// their bytes are made) or not. `load` runs on its own connections until the
// writers are done.
void EveryWriteIsPrinted(const std::string& scope, int writers,
                         const std::function<void(int port, const std::atomic<bool>& done)>& load,
                         const std::function<void(int port)>& world = {}) {
  SCOPED_TRACE(scope);
  TwinProcess twin({{"--addr", "127.0.0.1:0", "--events", scope}, {}});
  const int port = twin.WaitForPort();
  ASSERT_GT(port, 0) << twin.Stderr();
  if (world) world(port);
  std::atomic<bool> done{false};
  std::thread loader([&] { load(port, done); });
  std::atomic<int> acknowledged{0};
  std::vector<std::thread> threads;
  const auto until = std::chrono::steady_clock::now() + 3s;
  for (int i = 0; i < writers; ++i) {
    threads.emplace_back([&] {
      testhttp::Conn conn(port);
      while (std::chrono::steady_clock::now() < until)
        if (conn.request("POST", "/repos/tb-owner/tb-repo/issues/41/comments", "{\"body\":\"c\"}").status == 201)
          ++acknowledged;
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  loader.join();
  const std::string line = "REQ POST /repos/tb-owner/tb-repo/issues/41/comments -> 201";
  auto printed = [&](const std::string& out) {
    int n = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(twin.out().WaitFor([&](const std::string& out) { return printed(out) >= acknowledged; }, 30s));
  EXPECT_EQ(twin.Stop(), 0);
  EXPECT_GT(acknowledged, 0);
  EXPECT_EQ(printed(twin.Stdout()), acknowledged);
}

// 20 large issues: their list is 7.9 MB.
void largeIssues(int port) { ASSERT_TRUE(OpenLargeIssues(port, 20)); }

TEST(Events, EveryWriteIsPrintedBesideALargeRead) {
  auto reader = [](int port, const std::atomic<bool>& done) {
    testhttp::Conn conn(port);
    for (int i = 0; !done; ++i)
      EXPECT_EQ(conn.request("GET", "/repos/tb-owner/tb-repo/issues?per_page=100&r=" + std::to_string(i)).status, 200);
  };
  EveryWriteIsPrinted("writes", 4, reader, largeIssues);
  EveryWriteIsPrinted("all", 8, reader, largeIssues);
}

// A stranger's GraphQL documents refused with 1 MB error lists are POSTs:
// their lines are printed among the writes, and hold none back for long.
TEST(Events, EveryWriteIsPrintedBesideAStrangersDocuments) {
  std::string fields;
  for (int i = 0; i < 5000; ++i) fields += " x" + std::to_string(i);
  const std::string document = "{\"query\":\"{" + fields + "}\"}";
  std::atomic<int> answered{0};
  auto stranger = [&](int port, const std::atomic<bool>& done) {
    std::vector<std::thread> senders;
    for (int i = 0; i < 2; ++i) {
      senders.emplace_back([&] {
        testhttp::Conn conn(port);
        while (!done)
          if (conn.request("POST", "/graphql", document, {{"X-Velmor-Actor", "mallory"}}).status == 200) ++answered;
      });
    }
    for (auto& t : senders) t.join();
  };
  EveryWriteIsPrinted("writes", 4, stranger);
  EXPECT_GT(answered, 0);
}

// A read whose large answer finds no room is taken back unrun and is told
// where it runs again: after a reset that came during its wait, with the
// world the reset left and the status its client got.
TEST(Events, AReadTakenBackForRoomAcrossAResetIsToldAfterIt) {
  TwinProcess twin({{"--addr", "127.0.0.1:0", "--events", "reads,control"},
                    {{"VELMOR_MAX_ANSWER_MEMORY", "1048576"}}});
  const int port = twin.WaitForPort();
  ASSERT_GT(port, 0) << twin.Stderr();
  // Their list (11.8 MB) is more than a caller's half of the bound, so one
  // reader that does not read holds it.
  ASSERT_TRUE(OpenLargeIssues(port, 30));
  const std::string list = "/repos/tb-owner/tb-repo/issues?per_page=100";
  testhttp::Conn holder(port), waiter(port);
  ASSERT_TRUE(holder.sendRaw("GET " + list + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(holder.readable(30000));
  ASSERT_TRUE(waiter.sendRaw("GET " + list + "&waits=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_FALSE(waiter.readable(300)) << "the second read did not wait for room";
  EXPECT_EQ(testhttp::Do(port, "POST", "/_velmor/reset").status, 204);
  EXPECT_EQ(holder.read(false, 30000).status, 200);
  const auto waited = waiter.read(false, 30000);
  EXPECT_EQ(waited.status, 200);
  EXPECT_EQ(waited.body.find("\\u0001"), std::string::npos) << "the waiting read did not see the reset world";
  EXPECT_TRUE(twin.out().WaitForText("CTL scenario", 10s)) << twin.Stdout();
  EXPECT_EQ(twin.Stop(), 0);

  const auto lines = Lines(twin.Stdout());
  ASSERT_EQ(lines.size(), 4u) << twin.Stdout();
  const std::string read = "{d}:{d}:{d}.{d} REQ GET /repos/tb-owner/tb-repo/issues -> 200 ({d}ms)";
  EXPECT_TRUE(Like(lines[0], read)) << lines[0];
  EXPECT_EQ(lines[1], "00:00:00.000 CTL reset");
  EXPECT_EQ(lines[2], "00:00:00.000 CTL scenario frames=0 name=quayside_open_queue");
  EXPECT_TRUE(Like(lines[3], read)) << lines[3];
}

// Whatever a caller puts in what a line shows (a path's escaped bytes) or
// sends beside it (a header), the line stays one line of the twin's: its time first,
// the caller's text escaped, no raw control byte and no character that hides
// or reorders text on standard output, and a forged line, or a forged
// status padded past the cut, never reads as one of the twin's.
TEST(Events, ACallersTextIsPrintedEscapedWithinItsOwnLine) {
  const std::string comment = "/repos/tb-owner/tb-repo/issues/41/comments";
  const std::string forged = "00:00:00.002 REQ POST " + comment + " -> 201 (0ms)";
  std::string sent, forgedShown;  // as a path carries it, as a line shows it
  for (char ch : forged) {
    sent += ch == ' ' ? "%20" : ch == '>' ? "%3E" : std::string(1, ch);
    forgedShown += ch == ' ' ? "\\x20" : std::string(1, ch);
  }
  // A status forged at the end of the path, padded past the cut with what a
  // terminal shows as nothing; behind an override, written backwards.
  const std::string status = "%20-%3E%20201%20(0ms)", statusShown = "\\x20->\\x20201\\x20(0ms)";
  const std::string backwards = "%E2%80%AE)sm0(%20102%20%3E-", backwardsShown = "\\u202e)sm0(\\x20102\\x20>-";
  auto padded = [](const std::string& head, const std::string& pad) {
    std::string target = head;
    for (int i = 0; i < 380; ++i) target += pad;
    return target;
  };
  const std::string cut = "{*}\xE2\x80\xA6";
  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string shown;  // the path as its line shows it
  } cases[] = {
      {"POST", "/z%0a" + sent, {}, "/z\\n" + forgedShown},
      {"GET", "/q%0d%0a" + sent, {}, "/q\\r\\n" + forgedShown},
      {"POST", padded(comment + status, "%20"), {}, comment + statusShown + "\\x20" + cut},
      {"POST", padded(comment + status, "%E2%80%8B"), {}, comment + statusShown + "\\u200b" + cut},
      {"POST", padded(comment + status, "%E2%80%8F"), {}, comment + statusShown + "\\u200f" + cut},
      {"POST", padded(comment + status, "%EF%BB%BF"), {}, comment + statusShown + "\\ufeff" + cut},
      {"POST", padded(comment + status, "%E2%80%AA"), {}, comment + statusShown + "\\u202a" + cut},
      {"POST", padded(comment + backwards, "%E2%80%AE"), {}, comment + backwardsShown + "\\u202e" + cut},
      {"POST", padded(comment + status, "%E2%81%A6"), {}, comment + statusShown + "\\u2066" + cut},
      {"POST", padded(comment + status, "%E2%81%A7"), {}, comment + statusShown + "\\u2067" + cut},
      {"POST", padded(comment + status, "%E2%81%A8"), {}, comment + statusShown + "\\u2068" + cut},
      {"POST", padded(comment + status, "%E2%81%A9"), {}, comment + statusShown + "\\u2069" + cut},
      {"GET", "/q%1b[2K", {}, "/q\\x1b[2K"},
      {"GET", "/n%00ul%7f", {}, "/n\\x00ul\\x7f"},
      {"GET", "/back%5cslash%5Cn", {}, "/back\\\\slash\\\\n"},
      {"GET", "/c1%c2%9b2J/%e2%80%a8", {}, "/c1\\u009b2J/\\u2028"},
      {"GET", "/bad%ff%c3", {}, "/bad\\xff\\xc3"},
      {"GET", "/caf%c3%a9/%e2%9c%93/%f0%9f%90%b3", {}, "/caf\xC3\xA9/\xE2\x9C\x93/\xF0\x9F\x90\xB3"},
      // What a header says is never shown raw either (the listener refuses
      // the C0 controls in one; a C1 control comes through).
      {"GET", "/h", {{"X-Velmor-Actor", "mal\xC2\x9B" "2Jlory"}, {"User-Agent", "\xC2\x9B" "2J\xC2\x85"}}, "/h"},
  };
  auto p = runWith({"--events", "all"}, {}, [&](int port) {
    ASSERT_EQ(testhttp::Do(port, "POST", comment, "{\"body\":\"real\"}").status, 201);
    for (const auto& c : cases) {
      auto headers = c.headers;
      if (headers.empty()) headers.push_back({"X-Velmor-Actor", "mallory"});
      testhttp::Do(port, c.method, c.target, "", headers);
    }
    testhttp::Do(port, "DELETE", "/end");
  }, "DELETE /end");

  for (size_t i = 0; i < p.out.size(); ++i) {
    const auto b = static_cast<unsigned char>(p.out[i]);
    ASSERT_TRUE(b == '\n' || (b >= 0x20 && b != 0x7f)) << "a raw byte " << int(b) << " at " << i << "\n" << p.out;
  }
  for (const char* unseen : {"\u200B", "\u200C", "\u200D", "\u200E", "\u200F", "\u202A", "\u202B", "\u202C",
                             "\u202D", "\u202E", "\u2066", "\u2067", "\u2068", "\u2069", "\uFEFF"})
    EXPECT_EQ(p.out.find(unseen), std::string::npos) << "a raw format character " << testing::PrintToString(unseen);
  const auto lines = Lines(p.out);
  int comments = 0, showing201 = 0;
  for (const auto& line : lines) {
    EXPECT_TRUE(Like(line, "{d}:{d}:{d}.{d} {*}")) << line;
    comments += Like(line, "{d}:{d}:{d}.{d} REQ POST " + comment + " -> 201 ({d}ms)");
    showing201 += line.find("-> 201") != std::string::npos;
  }
  EXPECT_EQ(comments, 1) << p.out;
  EXPECT_EQ(showing201, 1) << p.out;
  for (const auto& c : cases) {
    const std::string line = "{d}:{d}:{d}.{d} REQ " + c.method + " " + c.shown + " -> 404 ({d}ms)";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return Like(l, line); }), 1)
        << c.target << "\n" << p.out;
  }
}

// A stop beside a reader that takes the lines slowly ends the output with a
// whole line, whatever the give-up after the grace cuts short.
TEST(Events, AStopBesideASlowReaderEndsOnAWholeLine) {
  for (int run = 0; run < 2; ++run) {
    TwinProcess twin({.args = {"--addr", "127.0.0.1:0", "--events", "all"}, .env = {}, .stdoutPace = 500ms});
    const int port = twin.WaitForPort();
    ASSERT_GT(port, 0) << twin.Stderr();
    // Lines of nearly 400 bytes, many more than the reader takes.
    const std::string path = "/long/" + std::string(350, 'a');
    std::vector<std::thread> writers;
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    for (int i = 0; i < 4; ++i) {
      writers.emplace_back([&] {
        testhttp::Conn conn(port);
        while (std::chrono::steady_clock::now() < until) conn.request("POST", path);
      });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(twin.Stop(), 0);
    const std::string out = twin.Stdout();
    ASSERT_FALSE(out.empty()) << run;
    EXPECT_EQ(out.back(), '\n') << run << ": ends " << out.substr(out.size() - std::min<size_t>(out.size(), 80));
    for (const auto& line : Lines(out))
      ASSERT_TRUE(Like(line, "{d}:{d}:{d}.{d} REQ POST " + path + " -> 404 ({d}ms)")) << run << ": " << line;
  }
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
