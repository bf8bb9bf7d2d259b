// What of the process life needs no process: the command line,
// the identity and banner texts, the shown host and the probed address.
#include "runtime/process.hpp"
#include "runtime/sanitizers.hpp"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace runtime;

namespace {

// The fields of a parsed command line that differ from their defaults.
std::string describe(const BootArgs& a) {
  std::string out;
  auto add = [&](const std::string& part) { out += (out.empty() ? "" : " ") + part; };
  if (!a.addr.empty()) add("addr=" + a.addr);
  if (!a.scenario.empty()) add("scenario=" + a.scenario);
  if (a.listScenarios) add("list");
  if (a.eventsGiven) add("events=" + a.events);
  if (a.version) add("version");
  if (a.health) add("health=" + a.healthAddr);
  if (a.help) add("help");
  if (!a.unknown.empty()) add("unknown=" + a.unknown);
  return out;
}

TEST(Process, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"--version"}, "version"},
      {{"-version", "-list-scenarios"}, "list version"},
      {{"--health"}, "health="},
      {{"--health="}, "health="},
      {{"-health=[::]:9000"}, "health=[::]:9000"},
      {{"--health=a=b"}, "health=a=b"},
      {{"--addr", "127.0.0.1:9"}, "addr=127.0.0.1:9"},
      {{"-addr=:9"}, "addr=:9"},
      {{"--addr="}, ""},
      {{"--addr"}, "unknown=--addr"},  // a value flag as the last argument lacks its value
      {{"--addr", "--version"}, "addr=--version"},
      {{"--addr", "a:1", "--addr=b:2"}, "addr=b:2"},  // the last one holds
      {{"--scenario", "w", "--events", "all"}, "scenario=w events=all"},
      {{"--events="}, "events="},
      {{"---version", "--Version", "version", "--events"}, "unknown=---version"},  // the first one is named
      {{"--adr=:9"}, "unknown=--adr=:9"},
      {{"--help"}, "help"},
      {{"-h", "--addr", ":9"}, "addr=:9 help"},
      {{"--scenario=--addr", "x"}, "scenario=--addr unknown=x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(parseBootArgs(c.args)), c.want) << (c.args.empty() ? "(none)" : c.args[0]);
  }
}

TEST(Process, ShownAndProbedAddresses) {
  struct Shown {
    const char* addr;
    const char* host;
  } shown[] = {
      {":8080", "localhost:8080"},       {"[::]:8080", "localhost:8080"},   {"0.0.0.0:1", "localhost:1"},
      {"127.0.0.1:9000", "127.0.0.1:9000"}, {"[::1]:9000", "[::1]:9000"}, {"example:80", "example:80"},
      {"nonsense", "nonsense"},          {"a:b:c", "a:b:c"},
  };
  for (const auto& s : shown) EXPECT_EQ(hostFor(s.addr), s.host) << s.addr;

  struct Probed {
    std::vector<std::string> args;
    const char* given;
    const char* probed;
  } probed[] = {
      {{"--health="}, ":8080", "127.0.0.1:8080"},
      {{"--health"}, ":8080", "127.0.0.1:8080"},
      {{"--health", "--addr", "0.0.0.0:7"}, ":8080", "127.0.0.1:7"},
      {{"-health=[::]:9000"}, ":8080", "127.0.0.1:9000"},
      {{"--health=twin.local:80"}, ":8080", "twin.local:80"},
      {{"--health="}, "[::1]:5", "[::1]:5"},
  };
  for (const auto& p : probed) EXPECT_EQ(resolveHealthAddr(p.given, parseBootArgs(p.args)), p.probed) << p.args[0];
}

TEST(Process, IdentityAndBanner) {
  const std::string id = identityLines("sha256:ab");
  EXPECT_EQ(id.substr(0, id.find("commit: ")), "quayside-twin 0.0.4\nmodel_hash: sha256:ab\n");
  EXPECT_EQ(id.substr(id.size() - 12), "contract: 9\n");
  EXPECT_EQ(bootBanner("[::]:8080", "sha256:ab", false, false),
            "velmor: quayside-twin 0.0.4 listening on [::]:8080 (model sha256:ab)");
  EXPECT_EQ(bootBanner("x:1", "h", true, true),
            "velmor: quayside-twin 0.0.4 listening on x:1 (model h)"
            " — credential scheme unresolved in the model: compatibility presentation (Authorization: Bearer)"
            " — request-body header rule unresolved in the model: compatibility presentation (Content-Type "
            "sniffing)");
  EXPECT_EQ(reportNotice(), "usage reports are off in this build; nothing is sent");
}

// Under a limit on its address space the twin's threads share one malloc
// arena (each further one would reserve 64 MiB of it); without a limit, a
// few. Counted in a process started afresh for it (this test binary again),
// whose arenas are all its own: eight threads allocate at once, and the
// allocator says how many arenas it made.
TEST(Process, OneMallocArenaUnderAnAddressLimit) {
#if defined(QUAYSIDE_SANITIZER_HEAP)
  GTEST_SKIP() << "the sanitizers replace the allocator: there are no arenas to count";
#else
  if (const char* mode = std::getenv("QUAYSIDE_ARENA_CHILD")) {
    if (std::string(mode) == "limited") {
      const rlimit as{rlim_t{4} << 30, rlim_t{4} << 30};
      setrlimit(RLIMIT_AS, &as);
    }
    ShareMallocArenas();
    constexpr int kThreads = 8;
    std::atomic<int> allocated{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&] {
        void* p = std::malloc(4096);
        ++allocated;
        while (allocated.load() < kThreads) std::this_thread::yield();
        std::free(p);
      });
    for (auto& t : threads) t.join();
    char* text = nullptr;
    size_t size = 0;
    FILE* info = open_memstream(&text, &size);
    malloc_info(0, info);
    std::fclose(info);
    int heaps = 0;
    for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++heaps;
    std::printf("arenas %d\n", heaps);
    std::fflush(stdout);
    std::_Exit(0);
  }
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  auto arenas = [&](const char* mode) {
    const std::string cmd = std::string("QUAYSIDE_ARENA_CHILD=") + mode + " '" + self +
                            "' --gtest_filter=Process.OneMallocArenaUnderAnAddressLimit";
    FILE* out = popen(cmd.c_str(), "r");
    if (!out) return -1;
    std::string text;
    char buf[4096];
    while (size_t got = std::fread(buf, 1, sizeof buf, out)) text.append(buf, got);
    pclose(out);
    const size_t at = text.find("arenas ");
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 7);
  };
  EXPECT_EQ(arenas("limited"), 1);
  EXPECT_GT(arenas("free"), 1);
#endif
}

}  // namespace
