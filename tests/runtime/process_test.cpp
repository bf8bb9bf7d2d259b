// What of the process life needs no process: the command line,
// the identity and banner texts, the shown host and the probed address.
#include "runtime/process.hpp"

#include <gtest/gtest.h>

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

}  // namespace
