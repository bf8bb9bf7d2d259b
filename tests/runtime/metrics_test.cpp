// Install id and usage reports.
#include "runtime/buildinfo.hpp"
#include "runtime/http_server.hpp"
#include "runtime/metrics.hpp"
#include "runtime/server.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

using namespace runtime;

namespace {

// Exercises the install id and the usage report against real files in fresh temporary folders and
// a real HTTP server on the loopback address. The id tests hand over candidate paths in order and
// then inspect what landed on disk. The report test pins the exact JSON text, then has a sink
// route capture what arrives on the server's thread. That server must be listening before a report
// is sent, and shut down before its thread is joined.
std::string tempDir() {
  char tmpl[] = "/tmp/quayside-metrics-XXXXXX";
  const char* d = ::mkdtemp(tmpl);
  return d ? d : "";
}

std::string readAll(const std::string& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(InstallID, MadeOnceKeptAndTrimmed) {
  const std::string dir = tempDir();
  const std::string a = dir + "/a-" + kInstallIDFile, b = dir + "/b-" + kInstallIDFile;
  const std::string id = installID({a, b});
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(readAll(a), id + "\n");
  struct stat st{};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(installID({a, b}), id);  // a second run reports the same id

  std::ofstream(a) << "  0123456789abcdef0123456789abcdef \n\n";
  EXPECT_EQ(installID({a, b}), "0123456789abcdef0123456789abcdef");
  // Content of 31 characters, one short of a full id and not hexadecimal either, is not accepted
  // as an id: a new one of 32 characters takes its place.
  std::ofstream(a) << std::string(31, 'x');
  const std::string fresh = installID({a, b});
  EXPECT_EQ(fresh.size(), 32u);
  EXPECT_NE(fresh, std::string(31, 'x'));
  // Nowhere writable: a fresh id all the same.
  EXPECT_EQ(installID({dir + "/missing/x", "/proc/nope/x"}).size(), 32u);
}

TEST(InstallID, PathsBesideTheProgramThenTheConfigFolder) {
  const std::string cfg = tempDir();
  ::setenv("XDG_CONFIG_HOME", cfg.c_str(), 1);
  // The variable is read during this call, so it is set just before and removed right after, which
  // keeps it from leaking into other tests of the process.
  auto paths = installIDPaths();
  ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0].substr(paths[0].rfind('/') + 1), kInstallIDFile);
  EXPECT_EQ(paths[1], cfg + "/velmor/" + ShownProduct() + "/" + kInstallIDFile);
  struct stat st{};
  EXPECT_EQ(::stat((cfg + "/velmor/" + ShownProduct()).c_str(), &st), 0);  // the chain was created
}

TEST(UsageReport, KeysInOrderAndSentToTheEndpoint) {
  EXPECT_EQ(tamberReport("start", 5400, "abc", {}),
            "{\"product\":\"" + ShownProduct() + "\",\"version\":\"" + ShownVersion() + "\",\"world\":\"" +
                std::string(CanonicalWorld()) + "\",\"os\":\"" + reportOS() + "\",\"arch\":\"" + reportArch() +
                "\",\"install_id\":\"abc\",\"event\":\"start\",\"uptime_s\":5400,\"routes\":{}}");

  // A loopback endpoint receives the report.
  Server sink{TwinSpec{}};
  std::string got, ua;
  sink.Handle("POST", "/report", [&](Ctx& c) {
    got = c.RawBody();
    ua = HeaderGet(c.Headers, "User-Agent");
    c.JSON(202, json::Object{});
  });
  HttpServer http(sink);
  std::string err;
  ASSERT_TRUE(http.Listen("127.0.0.1:0", &err)) << err;
  std::thread serving([&] { http.Serve(); });
  // Port 0 lets the system pick a free port, so the real one is known only after Listen has
  // succeeded.
  const std::string url = "http://127.0.0.1:" + std::to_string(http.BoundPort()) + "/report";
  sendTamberReport(url, "heartbeat", std::chrono::steady_clock::now(), "id1",
                   {{"GET (no route)", 1}, {"GET /repos/{owner}/{repo}/pulls", 2}});
  {
    // The handler writes got and ua on another thread, so they are read under the server's mutex.
    std::lock_guard<std::mutex> lk(sink.mu());
    EXPECT_NE(got.find("\"event\":\"heartbeat\""), std::string::npos) << got;
    EXPECT_NE(got.find("\"routes\":{\"GET (no route)\":1,\"GET /repos/{owner}/{repo}/pulls\":2}"), std::string::npos);
    EXPECT_EQ(ua, ShownProduct() + "/" + ShownVersion());
  }
  // An endpoint that never answers costs the deadline and nothing else.
  sendTamberReport("http://127.0.0.1:1/report", "stop", std::chrono::steady_clock::now(), "id1", {});
  sendTamberReport("", "stop", std::chrono::steady_clock::now(), "id1", {});
  // Shutdown makes Serve return; joining first would wait forever.
  http.Shutdown();
  serving.join();
}

}  // namespace
