// The control plane and the "/_replay/" mount, through real HTTP against a
// small test twin booted into its canonical world.
#include "runtime/buildinfo.hpp"
#include "runtime/controlplane.hpp"
#include "runtime/http_server.hpp"
#include "runtime/server.hpp"
#include "support/http.hpp"
#include "world_support.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace runtime;

namespace {

// Paths, event texts and error messages in most of these tests are built from this name.
// VersionDocumentByteForByte spells the booted world's name out instead, so a renamed canonical
// world needs an edit there too.
const std::string kCanonical = std::string(CanonicalWorld());

// Two worlds that differ in clock, rows and random seed, so that anything left over from one shows
// in the other. The canonical one sets its clock to 2026-02-01, a month after the server's initial
// 2026-01-01, which tells a world that was applied from one that was not. The file name without
// "w/" and ".json" is the name the world is booted by.
std::map<std::string, std::string> controlWorld() {
  return {
      {"w/" + kCanonical + ".json",
       "{\"summary\":\"test world\",\"clock\":\"2026-02-01T00:00:00Z\",\"seed\":{"
       "\"state_user\":{\"member\":" + worldtest::UserJSON("member", 1) + ",\"b\":" + worldtest::UserJSON("b", 2) +
           "},\"state_note\":{\"n1\":{\"body\":\"one\",\"tags\":[\"x\"]}}}}"},
      {"w/elsewhere.json",
       "{\"summary\":\"another world\",\"clock\":\"2031-01-01T00:00:00Z\",\"rng_seed\":42,"
       "\"seed\":{\"state_note\":{\"z\":{\"body\":\"z\"}}}}"},
  };
}

// Runs one Server behind a real HttpServer on a thread of its own. A test calls start(), then
// boot() unless it wants no world applied, then talks to the twin through call() and compares
// states through snapshot(), which reads the server directly. TearDown() stops the listener and
// joins the thread.
class Control : public ::testing::Test {
 protected:
  // Builds a server from the spec, adds the test's manifest, worlds and routes, and begins
  // serving. The ASSERT in it ends only this function, not the test that called it.
  void start(TwinSpec spec, std::map<std::string, std::string> files = controlWorld()) {
    spec.SeedManifest = worldtest::TestManifest();
    spec.AddScenarioPack(worldtest::Tree(std::move(files)), "w");
    server = std::make_unique<Server>(std::move(spec));
    server->SetLogSink([](std::string_view) {});
    Server& s = *server;
    // A handler that changes the world in every way a request can.
    s.Handle("POST", "/mutate", [](Ctx& c) {
      // The record is tested before use because n1 is seeded by the canonical world and not by
      // "elsewhere", where a test also calls this route.
      Record n1 = c.Store->Edit("state_note", "n1");
      if (n1) {
        (*n1)["body"] = "changed";
        // The tag goes into the nested array in place. Were that array shared with the seed the
        // world is built from, a reset would give back ["x","y"] instead of ["x"], and the
        // snapshots would differ.
        if (auto* tags = n1->if_contains("tags"); tags && tags->is_array()) tags->as_array().emplace_back("y");
      }
      // The key takes its number from the "note" counter, so repeated calls add separate rows and
      // move the counter that snapshot() prints as note=.
      c.Store->Put("state_note", "new" + std::to_string(c.NextSeq("note")), MakeRecord({{"body", "b"}}));
      c.Store->Delete("state_user", "b");
      c.Emit("note_changed", "note", json::Object{{"n", 1}});
      // The answer carries the twin's time and a UUID drawn from the "env" counter, so a test can
      // read both back over HTTP after a reset.
      c.JSON(201, json::Object{{"at", FormatRFC3339Nano(c.Now())}, {"uuid", c.NextUUID("env")}});
    });
    // No test calls this route; it gives the routes listing a template with a placeholder in it.
    s.Handle("GET", "/{owner}/items", [](Ctx& c) { c.JSON(200, json::Object{}); });
    http = std::make_unique<HttpServer>(s);
    std::string err;
    // Port 0 lets the system pick a free port, which is read back on the next line. Listening
    // comes before the thread starts, so the port is known by the time start() returns.
    ASSERT_TRUE(http->Listen("127.0.0.1:0", &err)) << err;
    port = http->BoundPort();
    serving = std::thread([this] { http->Serve(); });
  }
  // An empty name boots the canonical world. Must follow start(), which creates the server.
  void boot(const std::string& world = "") {
    std::string err;
    ASSERT_TRUE(server->ApplyBootWorld(world, &err)) << err;
  }
  // Shutdown() has to come first: it makes Serve() return, which is what join() waits for. The
  // check on http lets a test call this by hand before anything was started, as
  // VersionDocumentByteForByte does on its first pass.
  void TearDown() override {
    if (http) {
      http->Shutdown();
      serving.join();
    }
  }
  testhttp::Response call(const std::string& method, const std::string& target, const std::string& body = "") {
    return testhttp::Do(port, method, target, body);
  }

  // Everything a reset must give back, as one text (the activity log without
  // its sequence numbers, which never restart).
  std::string snapshot() {
    // The serving thread works on the same state, so the server's mutex is held until the text is
    // complete. A caller must not hold it already.
    std::lock_guard<std::mutex> lk(server->mu());
    std::string out;
    // Just these registries are compared. Another one added to the test manifest has to be named
    // here before the reset tests can notice a change in it.
    for (const char* reg : {"state_user", "state_note", "state_free"})
      for (const auto& key : server->store().Keys(reg))
        out += std::string(reg) + "/" + key + "=" + json::ToString(*server->store().Get(reg, key)) + "\n";
    out += "now=" + FormatRFC3339Nano(server->regs().Now()) + "\n";
    out += "seed=" + std::to_string(server->regs().SeedValue()) + "\n";
    out += "note=" + std::to_string(server->regs().Counter("note")) + " env=" +
           std::to_string(server->regs().Counter("env")) + "\n";
    // The stream is observed by drawing from it, and a draw moves it on. Without the seeding that
    // follows, taking a snapshot would itself change the next one.
    out += "rng=" + std::to_string(server->regs().Rng().Next()) + "\n";
    server->regs().Seed(server->regs().SeedValue());  // put the drawn stream back
    // Compares how many entries there are, not what they hold.
    out += "egress=" + std::to_string(server->egress().Len()) + "\n";
    for (const auto& e : server->activity().Events())
      out += e.Kind + "@" + e.At + " " + json::ToString(e.Data) + "\n";
    auto active = server->ActiveScenario();
    out += "active=" + (active ? active->Name : std::string("-")) + "\n";
    return out;
  }

  // Members are destroyed in reverse order: http goes before the server it was built on, and env
  // outlives both. Keep that order when adding one.
  worldtest::CleanEnv env;
  std::unique_ptr<Server> server;
  std::unique_ptr<HttpServer> http;
  // Has to be joined before it is destroyed or assigned a new thread, since a std::thread still
  // joinable at that point ends the program.
  std::thread serving;
  int port = 0;
};

// Takes the state after boot as text, changes it through HTTP, resets, and asks for the same text
// again. The activity log is part of that text, so a reset must leave the same two control events
// a boot does, with no trace of the requests before it.
TEST_F(Control, ResetGivesBackExactlyTheBootState) {
  start(TwinSpec{});
  boot();
  const std::string booted = snapshot();
  EXPECT_NE(booted.find("state_note/n1={\"body\":\"one\",\"tags\":[\"x\"]}"), std::string::npos) << booted;
  EXPECT_NE(booted.find("now=2026-02-01T00:00:00Z\n"), std::string::npos);
  // The two events carry different times because the reset is recorded at the initial clock,
  // before the scenario sets its own: first 2026-01-01, then 2026-02-01.
  EXPECT_NE(booted.find("control@2026-01-01T00:00:00Z {\"detail\":null,\"op\":\"reset\"}\n"
                        "control@2026-02-01T00:00:00Z {\"detail\":{\"frames\":0,\"name\":\"" + kCanonical +
                        "\"},\"op\":\"scenario\"}\n"),
            std::string::npos)
      << booted;

  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(call("POST", "/mutate").status, 201);
    EXPECT_EQ(call("GET", "/nothing").status, 404);
  }
  // Nothing is connected, yet the drop is recorded as a control event, which gives the reset one
  // of those to clear as well.
  EXPECT_EQ(call("POST", "/_velmor/ws-drop", "{\"all\":true}").status, 200);
  // Shows that the snapshot does see the changes; without it the equality after the reset would
  // prove little.
  EXPECT_NE(snapshot(), booted);

  auto r = call("POST", "/_velmor/reset");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.has("content-type"));
  EXPECT_EQ(snapshot(), booted);
  // The first request after the reset reads the same twin time and counters
  // as the first one after boot.
  auto first = call("POST", "/mutate");
  // The five calls before the reset each drew a UUID, so a counter that kept running would not be
  // back at 00000001. The time is one millisecond past the world's clock, again as on a first
  // request.
  EXPECT_EQ(first.body, "{\"at\":\"2026-02-01T00:00:00.001Z\",\"uuid\":\"00000001-0000-4000-8001-000000000001\"}\n");
}

// Boots a world other than the canonical one, resets, and compares the outcome with a second
// server booted straight into the canonical world, so that a reset is held to a boot's result in
// clock, seed, counters and log alike.
TEST_F(Control, ResetAlwaysReturnsToTheCanonicalWorld) {
  start(TwinSpec{});
  boot("elsewhere");
  {
    const std::string other = snapshot();
    EXPECT_NE(other.find("active=elsewhere"), std::string::npos);
    EXPECT_NE(other.find("seed=42"), std::string::npos);
  }
  EXPECT_EQ(call("POST", "/_velmor/reset").status, 204);
  const std::string afterReset = snapshot();
  EXPECT_NE(afterReset.find("active=" + kCanonical), std::string::npos);
  EXPECT_EQ(afterReset.find("state_note/z="), std::string::npos);
  // The same state as a twin booted straight into the canonical world.
  auto fresh = std::make_unique<Server>([] {
    TwinSpec spec;
    spec.SeedManifest = worldtest::TestManifest();
    spec.AddScenarioPack(worldtest::Tree(controlWorld()), "w");
    return spec;
  }());
  fresh->SetLogSink([](std::string_view) {});
  ASSERT_TRUE(fresh->ApplyBootWorld("", nullptr));
  // snapshot() reads the server member, so the fresh server stands in for one call. It must be
  // swapped back: http runs on the first server, which would otherwise be destroyed with the local
  // pointer while the listener still serves. The swap moves pointers only, so that server stays
  // where it is in memory.
  std::swap(server, fresh);
  const std::string canonical = snapshot();
  std::swap(server, fresh);
  EXPECT_EQ(afterReset, canonical);
}

// The pack holds just "only" and nothing is booted, so the reset looks for a canonical world that
// is not there. The answer names the missing world and lists those it has.
TEST_F(Control, ResetFailureAnswers500) {
  start(TwinSpec{}, {{"w/only.json", "{}"}});
  auto r = call("POST", "/_velmor/reset");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"message\":\"reset: unknown scenario \\\"" + kCanonical + "\\\" (have: only)\"}\n");
}

// A reset whose world its own checks refuse answers 500 and changes
// nothing: the world, counters, clock, effects and activity (bar the
// request's own line) are as they were.
TEST_F(Control, ARefusedResetLeavesTheWorldAsItWas) {
  auto files = controlWorld();
  // The unreadable clock is met when the world is applied, not when the pack is added, so start()
  // and the boot into "elsewhere" still succeed.
  files["w/" + kCanonical + ".json"] = "{\"clock\":\"yesterday\",\"seed\":{}}";
  start(TwinSpec{}, files);
  boot("elsewhere");
  ASSERT_EQ(call("POST", "/mutate").status, 201);
  // Drops the lines that begin with "request@", whose length is the 8 compared. It relies on the
  // text ending in a newline, as each snapshot() line does: end is one past the newline found, and
  // with none found npos + 1 would wrap to 0 and the loop would never finish.
  auto withoutRequests = [](const std::string& text) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\n', at) + 1;
      if (text.compare(at, 8, "request@") != 0) out += text.substr(at, end - at);
      at = end;
    }
    return out;
  };
  // Taken after a change, so a refused reset that fell back to the freshly booted world would be
  // seen too.
  const std::string before = withoutRequests(snapshot());
  auto r = call("POST", "/_velmor/reset");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"message\":\"reset: scenario " + kCanonical +
                        ": bad clock: parsing time \\\"yesterday\\\": not an RFC 3339 date and time\"}\n");
  EXPECT_EQ(withoutRequests(snapshot()), before);
}

// Sends a table of requests to one server, in order, then checks what they left in the activity
// log and the counters. Those last checks depend on the whole table: a new row changes a count,
// and an accepted one adds an event as well.
TEST_F(Control, PathsMethodsAndBodies) {
  start(TwinSpec{});
  boot();
  // The escapes are the UTF-8 bytes of an ellipsis and an em dash. An answer with this text alone
  // means the body was read but selected nothing; one that goes on after a dash gives the reason
  // it could not be read.
  const std::string shape =
      "body must be {all: true} | {connections: [id, \xE2\x80\xA6]} | {tickers: [ticker, \xE2\x80\xA6]}, plus "
      "graceful?: bool \xE2\x80\x94 see GET /_velmor/ws";
  const std::string dash = " \xE2\x80\x94 ";
  // The rows also pin how bodies are read. Field names match in any case, so "Enabled" gets as far
  // as the missing profile, while null counts as not set. Methods do match by case, so "post" is
  // refused with 405. Nesting of 9990 is accepted and 30000 is not. The id 18446744073709551615 is
  // refused because an int64 ends at 9223372036854775807.
  struct Case {
    std::string method, path, body;
    int status;
    std::string allow;  // "" when no Allow header is expected
    std::string answer;
  } cases[] = {
      {"GET", "/_velmor/reset", "", 405, "POST",
       "{\"message\":\"GET /_velmor/reset is not allowed \xE2\x80\x94 this endpoint takes POST\"}\n"},
      {"post", "/_velmor/reset", "", 405, "POST",
       "{\"message\":\"post /_velmor/reset is not allowed \xE2\x80\x94 this endpoint takes POST\"}\n"},
      {"DELETE", "/_velmor/network", "", 405, "GET, POST",
       "{\"message\":\"DELETE /_velmor/network is not allowed \xE2\x80\x94 this endpoint takes GET, POST\"}\n"},
      {"GET", "/_velmor/ws-drop", "", 405, "POST",
       "{\"message\":\"GET /_velmor/ws-drop is not allowed \xE2\x80\x94 this endpoint takes POST\"}\n"},
      {"GET", "/_velmor/", "", 404, "", "{\"message\":\"unknown control endpoint /_velmor/\"}\n"},
      {"GET", "/_velmor/routes/", "", 404, "", "{\"message\":\"unknown control endpoint /_velmor/routes/\"}\n"},
      {"PUT", "/_velmor/%3Cx%3E", "", 404, "", "{\"message\":\"unknown control endpoint /_velmor/<x>\"}\n"},
      {"GET", "/_velmor/network", "", 200, "", "{\"enabled\":false,\"profile\":null,\"source\":\"none\"}\n"},
      {"POST", "/_velmor/network", "{}", 400, "", "{\"message\":\"network body must set enabled and/or profile\"}\n"},
      {"POST", "/_velmor/network", "{\"enabled\":null}", 400, "",
       "{\"message\":\"network body must set enabled and/or profile\"}\n"},
      {"POST", "/_velmor/network", "{\"Enabled\":true}", 400, "",
       "{\"message\":\"cannot enable shaping: no network profile installed\"}\n"},
      {"POST", "/_velmor/network", "x", 400, "",
       "{\"message\":\"body must be {enabled?: bool, profile?: {...}}" + dash +
           "invalid character 'x' looking for beginning of value\"}\n"},
      {"POST", "/_velmor/network", "", 400, "",
       "{\"message\":\"body must be {enabled?: bool, profile?: {...}}" + dash + "unexpected end of JSON input\"}\n"},
      {"POST", "/_velmor/network", "{\"enabled\":false}", 204, "", ""},
      {"POST", "/_velmor/ws-drop", "", 400, "", "{\"message\":\"" + shape + dash + "request body is empty\"}\n"},
      {"POST", "/_velmor/ws-drop", "{\"graceful\":true}", 400, "", "{\"message\":\"" + shape + "\"}\n"},
      {"POST", "/_velmor/ws-drop", "{\"connections\":[],\"tickers\":[]}", 400, "", "{\"message\":\"" + shape + "\"}\n"},
      {"POST", "/_velmor/ws-drop", "{\"all\":\"yes\"}", 400, "",
       "{\"message\":\"" + shape + dash +
           "json: cannot unmarshal string into Go struct field wsDropBody.all of type bool\"}\n"},
      {"POST", "/_velmor/ws-drop", "{\"connections\":[1.5]}", 400, "",
       "{\"message\":\"" + shape + dash +
           "json: cannot unmarshal number 1.5 into Go struct field wsDropBody.connections of type int64\"}\n"},
      {"POST", "/_velmor/ws-drop", "{\"connections\":[1e999]}", 400, "",
       "{\"message\":\"" + shape + dash + "json: cannot unmarshal number 1e999 into Go value of type float64\"}\n"},
      {"POST", "/_velmor/ws-drop", "{\"all\":", 400, "",
       "{\"message\":\"" + shape + dash + "unexpected end of JSON input\"}\n"},
      {"POST", "/_velmor/ws-drop", std::string(30000, '[') + std::string(30000, ']'), 400, "",
       "{\"message\":\"" + shape + dash + "exceeded max depth\"}\n"},
      {"POST", "/_velmor/ws-drop", "{\"all\":true}", 200, "", "{\"dropped\":[]}\n"},
      // Deep but within the reader's limit: decoded and dropped without trouble.
      {"POST", "/_velmor/ws-drop", "{\"x\":" + std::string(9990, '[') + std::string(9990, ']') + ",\"all\":true}", 200, "",
       "{\"dropped\":[]}\n"},
      {"POST", "/_velmor/network", "{\"x\":" + std::string(9990, '[') + std::string(9990, ']') + ",\"enabled\":false}",
       204, "", ""},
      {"POST", "/_velmor/ws-drop", "{\"TICKERS\":[\"a\"],\"graceful\":true}", 200, "", "{\"dropped\":[]}\n"},
      {"POST", "/_velmor/ws-drop", "{\"connections\":[3,18446744073709551615]}", 400, "",
       "{\"message\":\"" + shape + dash +
           "json: cannot unmarshal number 18446744073709551615 into Go struct field wsDropBody.connections of type "
           "int64\"}\n"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.body);
    // Cut to 40 characters because some bodies run to tens of thousands of brackets.
    const std::string label = c.method + " " + c.path + " " + c.body.substr(0, 40);
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.header("allow"), c.allow) << label;
    EXPECT_EQ(r.body, c.answer) << label;
    // An empty answer belongs to the 204 rows, which have no body whose type could be checked.
    if (!c.answer.empty()) {
      EXPECT_EQ(r.header("content-type"), "application/json") << label;
    }
  }
  // Routes and version take any method.
  EXPECT_EQ(call("POST", "/_velmor/routes").body, call("GET", "/_velmor/routes").body);
  EXPECT_EQ(call("DELETE", "/_velmor/version").body, call("GET", "/_velmor/version").body);

  // Control events: the ws-drops that selected something and the accepted network switch.
  std::vector<std::string> events;
  for (const auto& e : server->activity().Events())
    if (e.Kind == "control") events.push_back(json::ToString(e.Data));
  // The first two come from boot(). The other five are the accepted POST rows in table order:
  // network, two drops of all, network, and the drop by ticker. Refused rows leave no event.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "{\"detail\":null,\"op\":\"reset\"}",
                        "{\"detail\":{\"frames\":0,\"name\":\"" + kCanonical + "\"},\"op\":\"scenario\"}",
                        "{\"detail\":{\"digest\":\"\",\"enabled\":false},\"op\":\"network\"}",
                        "{\"detail\":{\"all\":true,\"connections\":null,\"dropped\":[],\"graceful\":false,"
                        "\"tickers\":null},\"op\":\"ws-drop\"}",
                        "{\"detail\":{\"all\":true,\"connections\":null,\"dropped\":[],\"graceful\":false,"
                        "\"tickers\":null},\"op\":\"ws-drop\"}",
                        "{\"detail\":{\"digest\":\"\",\"enabled\":false},\"op\":\"network\"}",
                        "{\"detail\":{\"all\":false,\"connections\":null,\"dropped\":[],\"graceful\":true,"
                        "\"tickers\":[\"a\"]},\"op\":\"ws-drop\"}"}));
  // Every control request is counted, refused ones too.
  auto counts = server->counters().Snapshot();
  EXPECT_EQ(counts["GET control:/_velmor/reset"], 1);
  // The method is counted as it was sent, so "post" has a key apart from "POST".
  EXPECT_EQ(counts["post control:/_velmor/reset"], 1);
  // "/_velmor/" and "/_velmor/routes/" share this key: unknown paths are counted together, so the
  // number of keys does not grow with the paths clients make up.
  EXPECT_EQ(counts["GET control:(unknown)"], 2);
  EXPECT_EQ(counts["PUT control:(unknown)"], 1);
  // Three accepted rows and nine refused ones.
  EXPECT_EQ(counts["POST control:/_velmor/ws-drop"], 12);
  EXPECT_EQ(counts["GET control:/_velmor/routes"], 1);
  EXPECT_EQ(counts["POST control:/_velmor/routes"], 1);
  EXPECT_EQ(counts["DELETE control:/_velmor/version"], 1);
}

// Compares the whole version document as text, once with defaults and once with settings from the
// environment and the spec. In the second case "GET /a" is listed twice but counted once, giving
// credential_required 2, and the environment list comes out sorted by name, not in the order the
// variables were set.
TEST_F(Control, VersionDocumentByteForByte) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::function<void(TwinSpec&)> tweak;
    std::string varying;  // the part from "credential_required" to "egress_retain"
    std::string env_json, lists_json, hosts_json;
  } cases[] = {
      {{}, nullptr, "\"credential_required\":0,\"egress_retain\":100000", "null",
       "\"api_base_paths\":null,\"auth_scheme\":\"\",\"body_accepted\":null", "null"},
      {{{"VELMOR_EVENTS", "all"}, {"VELMOR_SEED_GATE", "reject"}, {"VELMOR_EGRESS_RETAIN", "7"}},
       [](TwinSpec& s) {
         s.APIBasePaths = {"/api/v3"};
         s.BodyAccepted = {"json", "form"};
         s.CredRequired = {"GET /a", "GET /a", "POST /b"};
         s.ServiceHosts = {"api.example.com"};
         s.Auth.Scheme = "bearer";
       },
       "\"credential_required\":2,\"egress_retain\":7",
       "[{\"name\":\"VELMOR_EGRESS_RETAIN\",\"value\":\"7\"},{\"name\":\"VELMOR_EVENTS\",\"value\":\"all\"},"
       "{\"name\":\"VELMOR_SEED_GATE\",\"value\":\"reject\"}]",
       "\"api_base_paths\":[\"/api/v3\"],\"auth_scheme\":\"bearer\",\"body_accepted\":[\"json\",\"form\"]",
       "[\"api.example.com\"]"},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<worldtest::EnvGuard>> guards;
    // Set before start() so that the server is built with them, and held until the end of the pass
    // so that its request still sees them. They go before the next case begins.
    for (const auto& [k, v] : c.env) guards.push_back(std::make_unique<worldtest::EnvGuard>(k, std::string(v)));
    TwinSpec spec;
    spec.ModelHash = "sha256:c76969aa58b519ecf52dee9aa6b6ec7f51871d4344b4c5b7943d6b41c9d43292";
    if (c.tweak) c.tweak(spec);
    TearDown();
    // start() replaces the server, so the listener built on the old one has to be gone first;
    // TearDown() stops it but leaves the object in place.
    http.reset();
    start(spec);
    boot();
    auto r = call("GET", "/_velmor/version");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    // The commit is asked of the build because it changes with it. The initial clock stays
    // 2026-01-01 although the booted world runs at 2026-02-01: it is the server's starting clock,
    // not the world's.
    EXPECT_EQ(r.body,
              "{" + c.lists_json + ",\"body_ct_selects\":false,\"commit\":\"" + std::string(BuildCommit()) +
                  "\",\"compat_auth\":false,\"compat_body_encoding\":false,\"contract\":9," + c.varying +
                  ",\"env\":" + c.env_json +
                  ",\"initial_clock\":\"2026-01-01T00:00:00Z\",\"model_hash\":\"sha256:"
                  "c76969aa58b519ecf52dee9aa6b6ec7f51871d4344b4c5b7943d6b41c9d43292\",\"network\":{\"enabled\":false,"
                  "\"endpoints\":0,\"profile_digest\":\"\"},\"preserve_service_urls\":false,\"product\":\"quayside-twin\","
                  "\"service_hosts\":" + c.hosts_json + ",\"version\":\"0.0.4\",\"world\":\"quayside_open_queue\"}\n");
  }
}

TEST_F(Control, RoutesListingAndReplayMount) {
  TwinSpec spec;
  // A mount is given as a factory: it receives the server and returns the handler for paths under
  // the prefix.
  spec.Mounts.push_back({"/m/", [](Server&) {
                           return [](const HttpRequest&, HttpResponse& resp) { resp.Write("mounted"); };
                         }});
  start(spec);
  boot();
  auto routes = call("GET", "/_velmor/routes");
  EXPECT_EQ(routes.status, 200);
  // Lists the routes added with Handle() and neither the mounts nor the control endpoints.
  EXPECT_EQ(routes.body,
            "{\"routes\":[{\"method\":\"POST\",\"template\":\"/mutate\"},"
            "{\"method\":\"GET\",\"template\":\"/{owner}/items\"}]}\n");
  // The spec names only "/m/"; the server adds "/_replay/" itself, after it.
  EXPECT_EQ(server->mountPrefixes(), (std::vector<std::string>{"/m/", "/_replay/"}));
  EXPECT_EQ(call("GET", "/m/x").body, "mounted");

  struct Case {
    const char* method;
    const char* target;
    const char* message;
  } cases[] = {
      {"GET", "/_replay/a%3Cb%3E&c?q=<x>", "No route in twin for GET /_replay/a\\u003cb\\u003e\\u0026c"},
      {"DELETE", "/_replay/", "No route in twin for DELETE /_replay/"},
      {"post", "/_replay/x/y", "No route in twin for post /_replay/x/y"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target);
    EXPECT_EQ(r.status, 404) << c.target;
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, std::string("{\"message\":\"") + c.message + "\"}\n");
  }
  auto counts = server->counters().Snapshot();
  // Replay requests are counted under the mount's prefix, whatever path follows it.
  EXPECT_EQ(counts["GET control:/_replay/"], 1);
  EXPECT_EQ(counts["DELETE control:/_replay/"], 1);
  EXPECT_EQ(counts["post control:/_replay/"], 1);
  // The same request must not be counted a second time as an ordinary one, without the "control:"
  // mark.
  EXPECT_EQ(counts.count("GET /_replay/"), 0u);
  // The replay mount records no request events.
  for (const auto& e : server->activity().Events()) EXPECT_NE(e.Kind, "request");
}

}  // namespace
