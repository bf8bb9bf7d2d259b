// The boot world and the control plane of the running process: an unknown
// boot world ends the start, the canonical world boots whole in every
// seed-gate mode, and the control endpoints answer on the wire.
#include "e2e/twin_process.hpp"
#include "support/http.hpp"

#include <gtest/gtest.h>

using namespace e2e;

namespace {

const std::string kStamp = kLogStamp;

TEST(World, UnknownBootWorldEndsTheStart) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    // What standard error holds after the log stamp. It becomes part of a Like pattern, so {d},
    // {x} or {*} in it would not be literal. In the third case a real tab in the name comes back
    // as a backslash and a t.
    std::string line;
  } cases[] = {
      {{"--scenario", "nope"}, {}, "unknown scenario \"nope\" (have: quayside_open_queue)"},
      {{"--addr", "127.0.0.1:0"}, {{"VELMOR_SCENARIO", "nope"}}, "unknown scenario \"nope\" (have: quayside_open_queue)"},
      // The command line wins over the environment.
      {{"-scenario=tab\there"}, {{"VELMOR_SCENARIO", "quayside_open_queue"}},
       "unknown scenario \"tab\\there\" (have: quayside_open_queue)"},
  };
  for (const auto& c : cases) {
    auto r = RunTwin(c.args, c.env);
    // The status is an optional: a process still running at the timeout gives nullopt and one
    // ended by a signal gives 128 or more, so neither passes for 1.
    EXPECT_EQ(r.status, 1);
    // Like has to match the whole text, so a second log line would fail this too.
    EXPECT_TRUE(Like(r.err, kStamp + c.line + "\n")) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(World, CanonicalWorldBootsWithoutGapsInEveryGateMode) {
  for (const char* mode : {"reject", "warn", "off"}) {
    // Port 0 lets the system pick a free port, which WaitForPort then reads from the banner. The
    // gate mode arrives by the environment, so each mode needs its own process.
    TwinProcess twin({{"--addr", "127.0.0.1:0"}, {{"VELMOR_SEED_GATE", mode}}});
    ASSERT_GT(twin.WaitForPort(), 0) << mode << "\n" << twin.Stderr();
    // Stderr() is a copy of what has arrived so far, at least up to the banner, not of the whole
    // run.
    EXPECT_EQ(twin.Stderr().find("WARNING"), std::string::npos) << twin.Stderr();
    EXPECT_NE(twin.Stderr().find("velmor: world \"quayside_open_queue\" loaded \xE2\x80\x94 four open pull requests"),
              std::string::npos)
        << twin.Stderr();
    // Stop sends SIGTERM. A process that dies of it would give 128 + 15 = 143, so 0 means that it
    // ended by its own exit.
    EXPECT_EQ(twin.Stop(), 0);
  }
}

TEST(World, ControlPlaneOnTheWire) {
  TwinProcess twin({{"--addr", "127.0.0.1:0"}, {}});
  const int port = twin.WaitForPort();
  ASSERT_GT(port, 0) << twin.Stderr();

  testhttp::Response version = testhttp::Do(port, "GET", "/_velmor/version");
  EXPECT_EQ(version.status, 200);
  // The commit is the one field left open, as one or more hex digits. The braces of the JSON
  // itself match literally, because Like treats only its three forms as special.
  EXPECT_TRUE(Like(version.body,
                   "{\"api_base_paths\":null,\"auth_scheme\":\"\",\"body_accepted\":null,\"body_ct_selects\":false,"
                   "\"commit\":\"{x}\",\"compat_auth\":false,\"compat_body_encoding\":false,\"contract\":9,"
                   "\"credential_required\":0,\"egress_retain\":100000,\"env\":null,"
                   "\"initial_clock\":\"2026-01-01T00:00:00Z\",\"model_hash\":\"sha256:"
                   "c76969aa58b519ecf52dee9aa6b6ec7f51871d4344b4c5b7943d6b41c9d43292\",\"network\":{\"enabled\":false,"
                   "\"endpoints\":0,\"profile_digest\":\"\"},\"preserve_service_urls\":false,"
                   "\"product\":\"quayside-twin\",\"service_hosts\":[\"api.example.com\"],\"version\":\"0.0.4\","
                   "\"world\":\"quayside_open_queue\"}\n"))
      << version.body;

  testhttp::Response reset = testhttp::Do(port, "POST", "/_velmor/reset");
  EXPECT_EQ(reset.status, 204);
  EXPECT_EQ(reset.body, "");
  // Each reset prints its two control events.
  const std::string resetLines =
      "00:00:00.000 CTL reset\n00:00:00.000 CTL scenario frames=0 name=quayside_open_queue\n";
  testhttp::Do(port, "POST", "/_velmor/reset");
  // Standard output reaches the capture through a reader thread and may lag behind the HTTP
  // answer, hence the wait. The doubled text also requires that nothing is printed between the two
  // resets.
  EXPECT_TRUE(twin.out().WaitForText(resetLines + resetLines, 10s)) << twin.Stdout();

  testhttp::Response refused = testhttp::Do(port, "GET", "/_velmor/reset");
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.header("allow"), "POST");
  EXPECT_EQ(testhttp::Do(port, "POST", "/_velmor/ws-drop", "{\"all\":true}").body, "{\"dropped\":[]}\n");
  EXPECT_EQ(testhttp::Do(port, "GET", "/_velmor/nope").body,
            "{\"message\":\"unknown control endpoint /_velmor/nope\"}\n");

  testhttp::Response replay = testhttp::Do(port, "GET", "/_replay/%3Cscript%3E&x");
  EXPECT_EQ(replay.status, 404);
  EXPECT_EQ(replay.body, "{\"message\":\"No route in twin for GET /_replay/\\u003cscript\\u003e\\u0026x\"}\n");
  EXPECT_EQ(twin.Stop(), 0);
}

}  // namespace
