// A flood of idle connections against the real binary: under a task limit
// the twin answers 503 to what it cannot serve and lives on; under its own
// cap on live connections it answers 503 until one ends. Large bodies: a
// refusal from the head reaches a slow sender, past the bound on what
// bodies hold together a new one is answered 503 before it is read, and a
// chunked one only where its bytes pass it; chunk framing is measured by
// its own length, however its bytes are split.
#include "e2e/twin_process.hpp"
#include "support/http.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

using namespace e2e;

namespace {

// Waits until a fresh connection is served (connections the twin gave up
// end a moment after their peers close them).
int servedStatus(int port) {
  int status = 0;
  for (int tries = 0; tries < 200 && status != 200; ++tries) {
    status = testhttp::Do(port, "GET", "/_velmor/version").status;
    if (status != 200) std::this_thread::sleep_for(50ms);
  }
  return status;
}

std::vector<std::unique_ptr<testhttp::Conn>> openIdle(int port, int n) {
  std::vector<std::unique_ptr<testhttp::Conn>> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(std::make_unique<testhttp::Conn>(port));
    if (!out.back()->connected()) break;
  }
  return out;
}

TEST(Connections, AFloodUnderATaskLimitIsAnswered503WhereItCannotBeServedAndTheTwinLives) {
  constexpr int kTasks = 64, kFlood = 400;
  // The limit counts every task of the user: the twin runs as a user of its
  // own (nobody) when the test may switch to it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the twin as a user whose tasks the test alone counts";
  if (std::system("command -v setpriv >/dev/null && command -v prlimit >/dev/null") != 0)
    GTEST_SKIP() << "needs setpriv and prlimit (util-linux)";
  const std::vector<std::string> wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                            "prlimit", "--nproc=" + std::to_string(kTasks), "--"};
  // That user runs a copy of the binary from a folder it may enter: the
  // build's own may lie in a checkout no other user can reach.
  TempDir exe;
  const std::string binary = exe.path() + "/quayside";
  std::error_code ec;
  std::filesystem::permissions(exe.path(), std::filesystem::perms(0755), ec);
  if (!ec) std::filesystem::copy_file(kBinary, binary, ec);
  if (!ec) std::filesystem::permissions(binary, std::filesystem::perms(0755), ec);
  ASSERT_FALSE(ec) << "copying the binary to " << exe.path() << ": " << ec.message();
  {
    TwinProcess probe({{"--version"}, {}, wrapper, false, binary});
    if (probe.Wait() != 0)
      GTEST_SKIP() << "user 65534 cannot run " << binary << " (the temporary folder is closed to it): "
                   << probe.Stderr();
  }

  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
  ::setrlimit(RLIMIT_NOFILE, &files);

  TwinProcess twin({{"--addr", "127.0.0.1:0", "--events=off"}, {}, wrapper, false, binary});
  const int port = twin.WaitForPort();
  ASSERT_GT(port, 0) << twin.Stderr();
  {
    auto flood = openIdle(port, kFlood);
    EXPECT_EQ(flood.size(), static_cast<size_t>(kFlood));
    // The twin met its limit and said so once; a connection it could not
    // start a thread for is answered 503.
    EXPECT_TRUE(twin.err().WaitForText("velmor: http connection thread: ", 30s)) << twin.Stderr();
    EXPECT_FALSE(twin.Exited()) << twin.Stderr();
    const testhttp::Response refused = flood.back()->read();
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "503 Service Unavailable: no thread to serve this connection");
  }
  EXPECT_EQ(servedStatus(port), 200) << twin.Stderr();
  EXPECT_FALSE(twin.Exited());
  const std::string err = twin.Stderr();
  const std::string line = "velmor: http connection thread: ";
  EXPECT_EQ(err.find(line), err.rfind(line)) << "one line for the run:\n" << err;
  EXPECT_EQ(twin.Stop(), 0) << twin.Stderr();
}

// A large body that its head already refuses is answered before any of it
// is sent: an unknown caller, a stranger to the private repository, a push
// to a repository that does not exist. The connection then closes, and the
// world is as it was.
TEST(Connections, ALargeBodyTheHeadRefusesIsAnsweredUnsent) {
  TwinProcess twin({{"--addr", "127.0.0.1:0", "--events=off"}, {}});
  const int port = twin.WaitForPort();
  ASSERT_GT(port, 0) << twin.Stderr();
  const struct {
    std::string target, actor, size;
    int status;
    std::string body;
  } cases[] = {
      {"PATCH /repos/tb-owner/tb-repo/pulls/41", "mallory", "16700000", 401,
       R"({"documentation_url":"https://docs.example.com/rest/pulls/pulls#update-a-pull-request",)"
       R"("message":"Bad credentials","status":"401"})"
       "\n"},
      {"PATCH /repos/tb-owner/tb-repo/pulls/41", "tb-contributor", "16700000", 404,
       R"({"documentation_url":"https://docs.example.com/rest/pulls/pulls#update-a-pull-request",)"
       R"("message":"Not Found","status":"404"})"
       "\n"},
      {"POST /tb-owner/tb-repo.git/git-receive-pack", "mallory", "250000000", 404, "Not Found\n"},
      {"POST /nobody/none.git/git-receive-pack", "member", "250000000", 404, "Not Found\n"},
  };
  for (const auto& c : cases) {
    testhttp::Conn conn(port);
    ASSERT_TRUE(conn.sendRaw(c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velmor-Actor: " + c.actor +
                             "\r\nContent-Length: " + c.size + "\r\n\r\n"))
        << c.target;
    const testhttp::Response r = conn.read(false, 5000);
    EXPECT_EQ(r.status, c.status) << c.target << " as " << c.actor;
    EXPECT_EQ(r.body, c.body) << c.target << " as " << c.actor;
    EXPECT_TRUE(conn.closedByPeer()) << c.target;
  }
  const testhttp::Response pr = testhttp::Do(port, "GET", "/repos/tb-owner/tb-repo/pulls/41");
  EXPECT_EQ(pr.status, 200);
  EXPECT_NE(pr.body.find("\"updated_at\":\"2026-01-2"), std::string::npos) << "pull request 41 was not edited";
  EXPECT_EQ(twin.Stop(), 0) << twin.Stderr();
}

// An unknown caller that sends a 2 MiB body at 320 KiB/s, all of it before
// it reads, sends it whole and reads its 401.
TEST(Connections, ASlowSenderOfARefusedBodyReadsItsAnswer) {
  TwinProcess twin({{"--addr", "127.0.0.1:0", "--events=off"}, {}});
  const int port = twin.WaitForPort();
  ASSERT_GT(port, 0) << twin.Stderr();
  const std::string piece(64 * 1024, ' ');
  testhttp::Conn conn(port);
  ASSERT_TRUE(conn.sendRaw("PATCH /repos/tb-owner/tb-repo/pulls/41 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "X-Velmor-Actor: nobody-known\r\nContent-Length: " + std::to_string(32 * piece.size()) +
                           "\r\n\r\n"));
  ASSERT_TRUE(testhttp::SendPaced(conn, piece, 32, 200ms));
  const testhttp::Response r = conn.read();
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"documentation_url":"https://docs.example.com/rest/pulls/pulls#update-a-pull-request",)"
                    R"("message":"Bad credentials","status":"401"})"
                    "\n");
  EXPECT_TRUE(conn.closedByPeer());
  EXPECT_EQ(twin.Stop(), 0) << twin.Stderr();
}

// A push the owner may make, whose declared body would take the bodies
// under way past their bound, is answered 503 from its head; a small body
// is served meanwhile. The bound is a setting.
TEST(Connections, PastTheBoundOnBodiesALargeBodyIsAnswered503FromItsHead) {
  TwinProcess twin({{"--addr", "127.0.0.1:0", "--events=off"}, {{"VELMOR_MAX_BODY_MEMORY", "1048576"}}});
  const int port = twin.WaitForPort();
  ASSERT_GT(port, 0) << twin.Stderr();
  testhttp::Conn conn(port);
  ASSERT_TRUE(conn.sendRaw("POST /tb-owner/tb-repo.git/git-receive-pack HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Content-Type: application/x-git-receive-pack-request\r\nContent-Length: 2097152\r\n\r\n"));
  const testhttp::Response r = conn.read();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"message\":\"too many request body bytes in flight, try again later\"}\n");
  EXPECT_TRUE(conn.closedByPeer());
  EXPECT_EQ(testhttp::Do(port, "GET", "/repos/tb-owner/tb-repo/pulls/43").status, 200);
  EXPECT_EQ(twin.Stop(), 0) << twin.Stderr();

  const auto bad = RunTwin({"--addr", "127.0.0.1:0"}, {{"VELMOR_MAX_BODY_MEMORY", "1GiB"}});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("VELMOR_MAX_BODY_MEMORY must be a whole number of 1 or more, not \"1GiB\""),
            std::string::npos)
      << bad.err;
  const auto badAnswers = RunTwin({"--addr", "127.0.0.1:0"}, {{"VELMOR_MAX_ANSWER_MEMORY", "0"}});
  EXPECT_EQ(badAnswers.status, 1);
  EXPECT_NE(badAnswers.err.find("VELMOR_MAX_ANSWER_MEMORY must be a whole number of 1 or more, not \"0\""),
            std::string::npos)
      << badAnswers.err;
}

// A chunked body holds little more room than its bytes that have arrived,
// so the bound on bodies refuses it only where those bytes would pass it:
// under a bound of 16,000,000 bytes, whose half is one caller's, a chunked
// GraphQL document of 5 MB or of 7.9 MB is answered, one of 8.1 MB is
// answered 503 and closed.
TEST(Connections, AChunkedBodyIsRefusedOnlyWhereItsBytesWouldPassTheBound) {
  TwinProcess twin({{"--addr", "127.0.0.1:0", "--events=off"}, {{"VELMOR_MAX_BODY_MEMORY", "16000000"}}});
  const int port = twin.WaitForPort();
  ASSERT_GT(port, 0) << twin.Stderr();
  const struct {
    size_t size;
    int status;
  } cases[] = {{5000000, 200}, {7900000, 200}, {8100000, 503}};
  const std::string viewer = testhttp::Do(port, "POST", "/graphql", R"({"query":"{viewer{login}}"})").body;
  ASSERT_NE(viewer.find("\"login\""), std::string::npos) << viewer;
  for (const auto& c : cases) {
    const std::string open = R"({"query":"{viewer{login}}","variables":{"pad":")", close = "\"}}";
    const std::string body = open + std::string(c.size - open.size() - close.size(), 'p') + close;
    testhttp::Conn conn(port);
    ASSERT_TRUE(conn.sendRaw("POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
    constexpr size_t kChunk = 256 * 1024;
    bool sent = true;
    for (size_t at = 0; sent && at < body.size(); at += kChunk) {
      const std::string piece = body.substr(at, kChunk);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      sent = conn.sendRaw(size + piece + "\r\n");
    }
    if (sent) conn.sendRaw("0\r\n\r\n");
    const testhttp::Response r = conn.read();
    EXPECT_EQ(r.status, c.status) << c.size << " bytes";
    if (c.status == 200) {
      EXPECT_EQ(r.body, viewer) << c.size << " bytes";
    } else {
      EXPECT_EQ(r.body, "{\"message\":\"too many request body bytes in flight, try again later\"}\n");
      EXPECT_TRUE(conn.closedByPeer());
    }
  }
  EXPECT_EQ(testhttp::Do(port, "GET", "/repos/tb-owner/tb-repo/pulls/41").status, 200);
  EXPECT_EQ(twin.Stop(), 0) << twin.Stderr();
}

// A chunk-size line with its extensions is measured by its own length,
// however its bytes are split: one of 12,004 bytes is answered 400 and the
// connection closed whether it comes with the head, in one write after it,
// in pieces of 1 KiB or in two writes; one of 8,000 bytes is read.
TEST(Connections, AChunkSizeLinePastItsBoundIsAnswered400HoweverItIsSplit) {
  TwinProcess twin({{"--addr", "127.0.0.1:0", "--events=off"}, {}});
  const int port = twin.WaitForPort();
  ASSERT_GT(port, 0) << twin.Stderr();
  const std::string head = "POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string doc = R"({"query":"{viewer{login}}"})";
  // The chunk-size line of the document, with an extension that makes it `length` bytes long.
  auto line = [&](size_t length) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx;", doc.size());
    return size + std::string(length - std::strlen(size), 'e');
  };
  const struct {
    const char* name;
    size_t length;
    std::vector<size_t> splits;  // the sizes of the writes after the head; the rest goes last
    bool withHead;
    int status;
  } cases[] = {
      {"with the head", 12004, {}, true, 400},
      {"in one write after the head", 12004, {}, false, 400},
      {"in 1 KiB pieces", 12004, std::vector<size_t>(11, 1024), false, 400},
      {"split at 8 KiB", 12004, {8192}, false, 400},
      {"split a byte before its end", 12004, {12003}, false, 400},
      {"8,000 bytes in one write", 8000, {}, false, 200},
      {"8,000 bytes in 1 KiB pieces", 8000, std::vector<size_t>(7, 1024), false, 200},
  };
  for (const auto& c : cases) {
    const std::string rest = line(c.length) + "\r\n" + doc + "\r\n0\r\n\r\n";
    testhttp::Conn conn(port);
    std::vector<std::string> writes;
    size_t at = 0;
    for (size_t n : c.splits) {
      writes.push_back(rest.substr(at, n));
      at += n;
    }
    writes.push_back(rest.substr(at));
    if (c.withHead) writes.front() = head + writes.front();
    else ASSERT_TRUE(conn.sendRaw(head)) << c.name;
    for (const std::string& w : writes) {
      if (!conn.sendRaw(w)) break;
      std::this_thread::sleep_for(20ms);
    }
    const testhttp::Response r = conn.read();
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 400) {
      EXPECT_EQ(r.body, "400 Bad Request") << c.name;
      EXPECT_TRUE(conn.closedByPeer()) << c.name;
    }
  }
  EXPECT_EQ(testhttp::Do(port, "GET", "/repos/tb-owner/tb-repo/pulls/41").status, 200);
  EXPECT_EQ(twin.Stop(), 0) << twin.Stderr();
}

// At the cap, a fresh connection is made room for by closing an idle one
// of the caller over its share: here the owner's oldest; the others go on.
TEST(Connections, PastTheCapAFreshConnectionTakesTheRoomOfAnIdleOne) {
  TwinProcess twin({{"--addr", "127.0.0.1:0", "--events=off"}, {{"VELMOR_MAX_CONNECTIONS", "8"}}});
  const int port = twin.WaitForPort();
  ASSERT_GT(port, 0) << twin.Stderr();
  {
    auto held = openIdle(port, 8);
    for (auto& c : held) {
      ASSERT_EQ(c->request("GET", "/_velmor/version").status, 200);
      // Each waits for its next request before the next is answered.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    testhttp::Conn extra(port);
    EXPECT_EQ(extra.request("GET", "/_velmor/version", "", {{"X-Velmor-Actor", "tb-contributor"}}).status, 200);
    EXPECT_TRUE(held.front()->closedByPeer());
    EXPECT_EQ(held.back()->request("GET", "/_velmor/version").status, 200);  // the others go on
  }
  EXPECT_EQ(servedStatus(port), 200);
  EXPECT_EQ(twin.Stop(), 0) << twin.Stderr();

  const auto bad = RunTwin({"--addr", "127.0.0.1:0"}, {{"VELMOR_MAX_CONNECTIONS", "0"}});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("VELMOR_MAX_CONNECTIONS must be a whole number of 1 or more"), std::string::npos) << bad.err;
}

// Names the world does not know are, from one peer, one caller, and a
// connection that has sent nothing counts with them: a stranger's
// connections under made-up names, one each, and its silent ones hold more
// than half together, so at the cap they pay for a newcomer (their longest
// idle), not a user whose pooled connections hold as many as the names
// alone, however the names sort beside its login.
TEST(Connections, AtTheCapMadeUpNamesAreOneCallerThatPays) {
  TwinProcess twin({{"--addr", "127.0.0.1:0", "--events=off"}, {{"VELMOR_MAX_CONNECTIONS", "8"}}});
  const int port = twin.WaitForPort();
  ASSERT_GT(port, 0) << twin.Stderr();
  const std::string pull = "/repos/tb-owner/tb-repo/pulls/43";
  const std::vector<std::pair<std::string, std::string>> maintainer = {{"X-Velmor-Actor", "tb-maintainer"}};
  auto pooled = openIdle(port, 3);
  for (auto& c : pooled) ASSERT_EQ(c->request("GET", pull, "", maintainer).status, 200);
  std::vector<std::unique_ptr<testhttp::Conn>> stranger;
  for (const char* name : {"aa0", "zz1", "made2"}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stranger.push_back(std::make_unique<testhttp::Conn>(port));
    ASSERT_EQ(stranger.back()->request("GET", pull, "", {{"X-Velmor-Actor", name}}).status, 404) << name;
  }
  auto silent = openIdle(port, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  testhttp::Conn newcomer(port);
  EXPECT_EQ(newcomer.request("GET", pull, "", {{"X-Velmor-Actor", "TB-Reviewer-Login"}}).status, 200);
  for (auto& c : pooled) EXPECT_EQ(c->request("GET", pull, "", maintainer).status, 200) << "the pooled user paid";
  EXPECT_TRUE(stranger.front()->closedByPeer()) << "the made-up names' longest idle connection stayed";
  for (auto& c : silent) EXPECT_EQ(c->request("GET", pull, "", maintainer).status, 200) << "a silent one paid";
  EXPECT_EQ(twin.Stop(), 0) << twin.Stderr();
}

}  // namespace
