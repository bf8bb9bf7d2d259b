// Scenario files and packs, applying scenarios, the boot world, reset and
// scenario tapes.
#include "runtime/buildinfo.hpp"
#include "runtime/embedded.hpp"
#include "runtime/free_memory.hpp"
#include "runtime/scenario.hpp"
#include "runtime/server.hpp"
#include "support/eventually.hpp"
#include "world_support.hpp"

#include "json/bulk_storage.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <optional>
#include <system_error>
#include <thread>

using namespace runtime;
using worldtest::Gzip;
using worldtest::Tree;

namespace {

TEST(EmbeddedTree, ExactNamesAndSortedFolders) {
  auto fs = Tree({{"scenarios/b.json", "B"},
                  {"scenarios/a.json.gz", "A"},
                  {"scenarios/sub/x.json", "X"},
                  {"scenarios/sub.json", "S"},
                  {"top.txt", "T"}});
  std::string err;
  auto entries = fs->ReadDir("scenarios", &err);
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.Name + (e.IsDir ? "/" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"a.json.gz", "b.json", "sub/", "sub.json"}));
  auto root = fs->ReadDir("", &err);
  ASSERT_TRUE(root);
  ASSERT_EQ(root->size(), 2u);
  EXPECT_EQ((*root)[0].Name, "scenarios");
  EXPECT_TRUE((*root)[0].IsDir);
  EXPECT_FALSE(fs->ReadDir("nope", &err));
  EXPECT_EQ(err, "open nope: file does not exist");
  // Only exact names are found: no path is ever resolved.
  for (const char* name : {"scenarios/../top.txt", "./top.txt", "/top.txt", "scenarios//b.json", "scenarios",
                           "SCENARIOS/b.json", "top.txt/"})
    EXPECT_FALSE(fs->ReadFile(name)) << name;
  EXPECT_EQ(*fs->ReadFile("scenarios/b.json"), "B");
  EXPECT_EQ(*fs->Size("top.txt"), 1u);
  EXPECT_EQ(*fs->ReadAt("scenarios/sub/x.json", 0, 10), "X");
  EXPECT_EQ(*fs->ReadAt("scenarios/sub/x.json", 5, 10), "");
  EXPECT_FALSE(fs->ReadAt("missing", 0, 1));
}

TEST(ScenarioDocument, KnownKeysExtrasAndTypeErrors) {
  std::string err;
  auto sc = DecodeScenario(
      "{\"name\":\"n\",\"summary\":\"s\",\"capability\":\"c\",\"clock\":\"2026-02-01T00:00:00Z\",\"rng_seed\":-7,"
      "\"seed\":{\"state_user\":{}},\"network\":{\"enabled\":false},\"loop\":true,"
      "\"tape\":[{\"at_ms\":5,\"seed\":{}},null,{\"AT_MS\":9223372036854775807,\"network\":null,\"x\":1}]}",
      &err);
  ASSERT_TRUE(sc) << err;
  EXPECT_EQ(sc->Name, "n");
  EXPECT_EQ(sc->Description(), "s");
  EXPECT_EQ(sc->Capability, "c");
  EXPECT_EQ(sc->RngSeed, -7);
  EXPECT_EQ(sc->Seed, "{\"state_user\":{}}");
  EXPECT_EQ(sc->Network, "{\"enabled\":false}");
  EXPECT_TRUE(sc->Loop);
  ASSERT_EQ(sc->Tape.size(), 3u);
  EXPECT_EQ(sc->Tape[0].AtMs, 5);
  EXPECT_EQ(sc->Tape[0].Seed, "{}");
  EXPECT_EQ(sc->Tape[1].AtMs, 0);
  EXPECT_EQ(sc->Tape[2].AtMs, INT64_MAX);
  EXPECT_EQ(sc->Tape[2].Network, "");
  EXPECT_EQ(sc->Extra, nullptr);  // only known keys: no extras

  // Other keys are kept; a key matched ignoring case fills its field and is
  // still an extra (only the exact names are known keys). Null is absent.
  sc = DecodeScenario("{\"git_pack\":{\"pack\":\"p.pack\"},\"Name\":\"N\",\"summary\":null,\"capability\":\"cap\","
                      "\"seed\":null,\"z\":[1]}",
                      &err);
  ASSERT_TRUE(sc) << err;
  EXPECT_EQ(sc->Name, "N");
  EXPECT_EQ(sc->Description(), "cap");
  EXPECT_EQ(sc->Seed, "");
  ASSERT_NE(sc->Extra, nullptr);
  EXPECT_EQ(json::ToString(*sc->Extra), "{\"Name\":\"N\",\"git_pack\":{\"pack\":\"p.pack\"},\"z\":[1]}");

  struct Case {
    std::string doc;
    std::string err;
  } cases[] = {
      {"{\"clock\":5}", "json: cannot unmarshal number 5 into Go struct field Scenario.clock of type string"},
      {"{\"rng_seed\":1.5}", "json: cannot unmarshal number 1.5 into Go struct field Scenario.rng_seed of type int64"},
      {"{\"rng_seed\":18446744073709551615}",
       "json: cannot unmarshal number 18446744073709551615 into Go struct field Scenario.rng_seed of type int64"},
      {"{\"rng_seed\":\"7\"}", "json: cannot unmarshal string into Go struct field Scenario.rng_seed of type int64"},
      {"{\"loop\":\"yes\",\"name\":3}", "json: cannot unmarshal string into Go struct field Scenario.loop of type bool"},
      {"{\"tape\":{}}", "json: cannot unmarshal object into Go struct field Scenario.tape of type []runtime.ScenarioFrame"},
      {"{\"tape\":[1]}", "json: cannot unmarshal number 1 into Go struct field Scenario.tape of type runtime.ScenarioFrame"},
      {"{\"tape\":[{\"at_ms\":\"0\"}]}",
       "json: cannot unmarshal string into Go struct field Scenario.tape.at_ms of type int64"},
      {"[]", "json: cannot unmarshal array into Go value of type runtime.Scenario"},
      {" \"x\"", "json: cannot unmarshal string into Go value of type runtime.Scenario"},
      {"\ttrue", "json: cannot unmarshal bool into Go value of type runtime.Scenario"},
      {"-5", "json: cannot unmarshal number into Go value of type runtime.Scenario"},
      {"{\"clock\":1e999}", "json: cannot unmarshal number 1e999 into Go value of type float64"},
      {"{", "unexpected end of JSON input"},
      {"{} x", "invalid character 'x' after top-level value"},
      {std::string(50000, '[') + std::string(50000, ']'), "exceeded max depth"},
  };
  for (const auto& c : cases) {
    err.clear();
    EXPECT_FALSE(DecodeScenario(c.doc, &err)) << c.doc.substr(0, 60);
    EXPECT_EQ(err, c.err) << c.doc.substr(0, 60);
  }
  ASSERT_TRUE(DecodeScenario("null", &err));  // decodes to an empty scenario
  ASSERT_TRUE(DecodeScenario("\r\n null ", &err));
  // Raw values are the document's own bytes, found past strings that hold
  // brackets, escaped quotes and escaped key names.
  sc = DecodeScenario(
      "{ \"se\\u0065d\" : {\"state_note\": {\"n\": {\"body\": \"}]\\\"{[\"}} } ,\n"
      " \"tape\" : [ {\"seed\" : {\"a\" : \"]\"}, \"at_ms\": -1 } , null ], \"x\":\"{\" }",
      &err);
  ASSERT_TRUE(sc) << err;
  EXPECT_EQ(sc->Seed, "{\"state_note\": {\"n\": {\"body\": \"}]\\\"{[\"}} }");
  ASSERT_EQ(sc->Tape.size(), 2u);
  EXPECT_EQ(sc->Tape[0].Seed, "{\"a\" : \"]\"}");
  EXPECT_EQ(sc->Tape[0].AtMs, -1);
  ASSERT_NE(sc->Extra, nullptr);
  EXPECT_EQ(json::ToString(*sc->Extra), "{\"x\":\"{\"}");
  // A deep seed within the reader's limit is kept as it is.
  const std::string deepSeed = "{\"state_free\":{\"k\":{\"v\":" + std::string(9990, '[') + std::string(9990, ']') + "}}}";
  sc = DecodeScenario("{\"seed\":" + deepSeed + "}", &err);
  ASSERT_TRUE(sc) << err;
  EXPECT_EQ(sc->Seed, deepSeed);
}

TEST(ScenarioPacks, NamesGzipOrderAndLaterFileWins) {
  auto first = Tree({
      {"w/alpha.json.gz", Gzip("{\"summary\":\"from gzip\"}")},
      {"w/beta.json", "{\"name\":\"b2\",\"capability\":\"cap\"}"},
      {"w/dup-1.json", "{\"name\":\"dup\",\"summary\":\"first\"}"},
      {"w/dup-2.json", "{\"name\":\"dup\",\"summary\":\"second\"}"},
      {"w/notes.txt", "not a scenario"},
      {"w/x.json.zip", "not a scenario"},
      {"w/sub/inner.json", "{\"name\":\"inner\"}"},
      {"w/sub.json", "{}"},
      {"w/plain", "{}"},
  });
  auto second = Tree({{"over.json", "{\"name\":\"dup\",\"summary\":\"other pack\"}"},
                      {"two.json.gz", Gzip("{\"name\":") + Gzip("\"m\"}")}});  // two gzip members
  LoadedScenarios l = loadScenarioPacks({{first, "w"}});
  ASSERT_FALSE(l.err) << *l.err;
  EXPECT_EQ(l.names, (std::vector<std::string>{"alpha", "b2", "dup", "sub"}));
  EXPECT_EQ(l.byName.at("alpha").Summary, "from gzip");
  EXPECT_EQ(l.byName.at("dup").Summary, "second");
  l = loadScenarioPacks({{first, "w"}, {second, ""}});
  ASSERT_FALSE(l.err) << *l.err;
  EXPECT_EQ(l.byName.at("dup").Summary, "other pack");
  EXPECT_EQ(l.names, (std::vector<std::string>{"alpha", "b2", "dup", "m", "sub"}));
}

TEST(ScenarioPacks, LoadErrorsNameTheFileAndLoadNothing) {
  const std::string good = Gzip("{\"name\":\"x\"}");
  std::string corrupt = good;
  corrupt[10] = 0x07;  // a final block of the reserved block type
  std::string badSum = good;
  badSum[badSum.size() - 6] = static_cast<char>(~badSum[badSum.size() - 6]);
  struct Case {
    std::string file;
    std::string bytes;
    std::string err;
  } cases[] = {
      {"x.json.gz", "{\"name\":\"x\"}", "scenario x.json.gz: x.json.gz: not gzip: gzip: invalid header"},
      {"x.json.gz", "{}", "scenario x.json.gz: x.json.gz: not gzip: unexpected EOF"},
      {"x.json.gz", "", "scenario x.json.gz: x.json.gz: not gzip: EOF"},
      {"t.json.gz", good.substr(0, good.size() - 9), "scenario t.json.gz: t.json.gz: inflate: unexpected EOF"},
      {"t.json.gz", good + "junk", "scenario t.json.gz: t.json.gz: inflate: unexpected EOF"},
      {"t.json.gz", good + "junkjunkjunk", "scenario t.json.gz: t.json.gz: inflate: gzip: invalid header"},
      {"s.json.gz", badSum, "scenario s.json.gz: s.json.gz: inflate: gzip: invalid checksum"},
      {"c.json.gz", corrupt, "scenario c.json.gz: c.json.gz: inflate: flate: corrupt input"},
      {"bad.json", "{\"name\":", "scenario bad.json: unexpected end of JSON input"},
      {"bad.json.gz", Gzip("[1]"), "scenario bad.json.gz: json: cannot unmarshal array into Go value of type runtime.Scenario"},
  };
  for (const auto& c : cases) {
    LoadedScenarios l = loadScenarioPacks({{Tree({{"a.json", "{}"}, {"p/" + c.file, c.bytes}, {"p/z.json", "{}"}}), "p"}});
    ASSERT_TRUE(l.err) << c.err;
    EXPECT_EQ(l.err->substr(0, c.err.size()), c.err);
    EXPECT_TRUE(l.names.empty());
    EXPECT_TRUE(l.byName.empty());
  }
  LoadedScenarios missing = loadScenarioPacks({{Tree({{"a.json", "{}"}}), "scenarios"}});
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(*missing.err, "scenario pack scenarios: open scenarios: file does not exist");
}

// ---- applying -------------------------------------------------------------------------------

const std::string kCanonical = std::string(CanonicalWorld());

std::map<std::string, std::string> worldFiles() {
  return {
      {"s/" + kCanonical + ".json",
       "{\"summary\":\"the canonical test world\",\"clock\":\"2026-02-01T00:00:00Z\","
       "\"seed\":{\"state_user\":{\"member\":" + worldtest::UserJSON("member", 1) + "}}}"},
      {"s/other.json.gz",
       Gzip("{\"capability\":\"other world\",\"clock\":\"2030-05-06T07:08:09.5+02:00\",\"rng_seed\":7,"
            "\"git_pack\":{\"pack\":\"x.pack\"},\"seed\":{\"state_note\":{\"n\":{\"body\":\"b\"}}}}")},
      {"s/dateonly.json", "{\"clock\":\"2026-02-01\",\"seed\":{\"state_note\":{\"n\":{\"body\":\"b\"}}}}"},
      {"s/gappy.json", "{\"seed\":{\"state_user\":{\"x\":{\"login\":\"x\"}}}}"},
  };
}

struct WorldTwin {
  explicit WorldTwin(std::map<std::string, std::string> files = worldFiles(),
                     std::optional<std::string> gateMode = std::nullopt)
      : gate("VELMOR_SEED_GATE", std::move(gateMode)) {
    TwinSpec spec;
    spec.SeedManifest = worldtest::TestManifest();
    spec.AddScenarioPack(Tree(std::move(files)), "s");
    server = std::make_unique<Server>(std::move(spec));
    server->SetLogSink([this](std::string_view l) {
      std::lock_guard<std::mutex> lk(logMu);
      logs.emplace_back(l);
    });
  }
  std::vector<std::string> controlOps() {
    std::vector<std::string> ops;
    for (const auto& e : server->activity().Events())
      if (e.Kind == "control") ops.push_back(std::string(StringField(e.Data, "op")) + "@" + e.At);
    return ops;
  }
  worldtest::CleanEnv env;
  worldtest::EnvGuard gate;
  std::unique_ptr<Server> server;
  std::mutex logMu;
  std::vector<std::string> logs;
};

TEST(Scenarios, ApplySetsClockSeedRandomAndActiveState) {
  WorldTwin t;
  Server& s = *t.server;
  EXPECT_EQ(s.ActiveScenario(), nullptr);
  ASSERT_FALSE(s.ApplyScenario("other"));
  EXPECT_EQ(FormatRFC3339Nano(s.regs().Now()), "2030-05-06T07:08:09.5+02:00");
  EXPECT_EQ(s.regs().SeedValue(), 7);
  EXPECT_EQ(StringField(s.store().Get("state_note", "n"), "body"), "b");
  auto active = s.ActiveScenario();
  ASSERT_NE(active, nullptr);
  EXPECT_EQ(active->Name, "other");
  ASSERT_NE(active->Extra, nullptr);
  EXPECT_EQ(json::ToString(*active->Extra), "{\"git_pack\":{\"pack\":\"x.pack\"}}");
  const uint64_t gen = active->Gen;
  EXPECT_EQ(t.controlOps(), (std::vector<std::string>{"reset@2026-01-01T00:00:00Z", "scenario@2030-05-06T07:08:09.5+02:00"}));
  auto ev = s.activity().Events().back();
  EXPECT_EQ(json::ToString(ev.Data), "{\"detail\":{\"frames\":0,\"name\":\"other\"},\"op\":\"scenario\"}");

  ASSERT_FALSE(s.ApplyScenario(kCanonical));
  active = s.ActiveScenario();
  EXPECT_EQ(active->Name, kCanonical);
  EXPECT_EQ(active->Extra, nullptr);
  EXPECT_EQ(active->Gen, gen + 1);
  EXPECT_EQ(s.store().Count("state_note"), 0u);  // the old world is gone
  // A world that set its own random seed does not leave it behind.
  EXPECT_EQ(s.regs().SeedValue(), 1);
}

TEST(Scenarios, AnUnknownScenarioChangesNothing) {
  WorldTwin t;
  auto err = t.server->ApplyScenario("nope");
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "unknown scenario \"nope\" (have: dateonly, gappy, other, " + kCanonical + ")");
  EXPECT_TRUE(t.controlOps().empty());  // nothing changed
}

// A scenario that its own checks refuse (its clock, its seed, its network)
// is refused whole: the world it found stands as it was, with its counters,
// clock and random streams, active scenario, running tape, network shaping,
// effects and activity log (which records no reset).
TEST(Scenarios, ARefusedScenarioLeavesEverythingAsItWas) {
  auto files = worldFiles();
  const std::string tape =
      R"("tape":[{"at_ms":0,"seed":{"state_note":{"t0":{"body":"0"}}}},{"at_ms":500,"seed":{"state_note":{"t1":{"body":"1"}}}}])";
  files["s/shaped.json"] = R"({"clock":"2027-03-04T05:06:07Z","rng_seed":5,"seed":{"state_note":{"n":{"body":"b"}}},)"
                           R"("network":{"enabled":true,"profile":{"id":"shaped","endpoints":{}}},)" + tape + "}";
  files["s/badseed.json"] = R"({"clock":"2028-01-01T00:00:00Z","seed":{"state_nope":{}},)" + tape + "}";
  files["s/badnet.json"] = R"({"clock":"2028-01-01T00:00:00Z","rng_seed":9,"seed":{"state_note":{"x":{"body":"x"}}},)"
                           R"("network":{"profile":{"id":"bad","endpoints":{"":{}}}},)" + tape + "}";
  WorldTwin t(files);
  Server& s = *t.server;
  auto clock = std::make_shared<worldtest::VirtualClock>(1);  // the tape's first frame, then it waits
  s.scenarios().SetTapeClock(clock);
  auto network = [](const std::string& everything) {
    const size_t at = everything.find("\nnetwork ");
    return everything.substr(at, everything.find('\n', at + 1) - at);
  };
  const std::string unshaped = network(worldtest::Everything(s));
  ASSERT_FALSE(s.ApplyScenario("shaped"));
  clock->WaitParked();
  {
    std::lock_guard<std::mutex> lk(s.mu());
    s.regs().NextSeq("k");
    s.egress().EmitFor("", "eff_before", "t", json::Object{{"a", 1}});
  }
  const std::string before = worldtest::Everything(s);
  ASSERT_NE(before.find("state_note/t0 "), std::string::npos) << before;
  ASSERT_NE(before.find("network on scenario sha256:"), std::string::npos) << before;

  struct Case {
    const char* name;
    std::string error;
  } cases[] = {
      {"dateonly", "scenario dateonly: bad clock: parsing time \"2026-02-01\": not an RFC 3339 date and time"},
      {"badseed", "badseed rejected: 1 invalid entries (first: state_nope/: unknown register"},
      {"badnet", "scenario badnet: network: endpoints: empty key"},
  };
  for (const Case& c : cases) {
    auto err = s.ApplyScenario(c.name);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->substr(0, c.error.size()), c.error);
    EXPECT_EQ(worldtest::Everything(s), before) << c.name;
    EXPECT_FALSE(clock->Released()) << c.name << ": the tape of the world before goes on";
  }

  // A world that stands ends the tape, and brings back the shaping found
  // before the first scenario changed it.
  ASSERT_FALSE(s.ApplyScenario(kCanonical));
  clock->WaitReleased();
  EXPECT_EQ(network(worldtest::Everything(s)), unshaped);
  EXPECT_EQ(t.controlOps(), (std::vector<std::string>{"reset@2026-01-01T00:00:00Z", "scenario@2026-02-01T00:00:00Z"}));
}

TEST(Scenarios, RefusedSeedFailsTheScenarioByName) {
  WorldTwin t(worldFiles(), "reject");
  auto err = t.server->ApplyScenario("gappy");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->rfind("gappy rejected: 1 incomplete record(s) (first: state_user/x: record \"x\" is missing 7", 0), 0u)
      << *err;
  EXPECT_EQ(t.server->ActiveScenario(), nullptr);
  EXPECT_EQ(t.server->store().Count("state_user"), 0u);
}

TEST(Scenarios, BootWorldChoiceAndMessages) {
  struct Case {
    std::string requested;
    std::optional<std::string> env;
    std::string world;  // "" when the boot fails
    std::string text;   // the log line, or the error
  } cases[] = {
      {"", std::nullopt, kCanonical, "velmor: world \"" + kCanonical + "\" loaded \xE2\x80\x94 the canonical test world"},
      {"", "other", "other", "velmor: world \"other\" loaded \xE2\x80\x94 other world"},
      {"other", "nope", "other", "velmor: world \"other\" loaded \xE2\x80\x94 other world"},
      {"", "", kCanonical, "velmor: world \"" + kCanonical + "\" loaded \xE2\x80\x94 the canonical test world"},
      {"nope", std::nullopt, "", "unknown scenario \"nope\" (have: dateonly, gappy, other, " + kCanonical + ")"},
      {"", "nope\"x", "", "unknown scenario \"nope\\\"x\" (have: dateonly, gappy, other, " + kCanonical + ")"},
  };
  for (const auto& c : cases) {
    WorldTwin t;
    worldtest::EnvGuard scenario("VELMOR_SCENARIO", c.env);
    std::string err;
    const bool ok = t.server->ApplyBootWorld(c.requested, &err);
    if (c.world.empty()) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(err, c.text);
      EXPECT_TRUE(t.logs.empty());
    } else {
      ASSERT_TRUE(ok) << err;
      EXPECT_EQ(t.server->ActiveScenario()->Name, c.world);
      EXPECT_EQ(t.logs, std::vector<std::string>{c.text});
    }
  }
  // A pack that failed to load fails the boot with its error.
  WorldTwin broken({{"s/" + kCanonical + ".json", "{}"}, {"s/x.json.gz", "plain"}});
  std::string err;
  EXPECT_FALSE(broken.server->ApplyBootWorld("", &err));
  EXPECT_EQ(err, "scenario x.json.gz: x.json.gz: not gzip: unexpected EOF");
  EXPECT_EQ(broken.server->scenarios().ScenarioLoadError(), err);
  EXPECT_TRUE(broken.server->scenarios().ScenarioList().empty());
}

TEST(Scenarios, ListAndResetBaseline) {
  WorldTwin t;
  auto list = t.server->scenarios().ScenarioList();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[2], (std::pair<std::string, std::string>{"other", "other world"}));
  ASSERT_TRUE(t.server->ApplyBootWorld("other", nullptr));
  {
    std::lock_guard<std::mutex> lk(t.server->mu());
    ASSERT_FALSE(t.server->scenarios().resetBaselineLocked());
  }
  EXPECT_EQ(t.server->ActiveScenario()->Name, kCanonical);
  EXPECT_EQ(t.controlOps(), (std::vector<std::string>{"reset@2026-01-01T00:00:00Z", "scenario@2026-02-01T00:00:00Z"}));
}

// The notes of the world, key and record, in key order.
std::string notesText(Server& s) {
  std::string out;
  s.store().ForEach("state_note", [&](const std::string& key, const Record& rec) {
    out += key + "=" + json::ToString(json::Value(*rec)) + "\n";
  });
  return out;
}

// The scenario files with "big": a world past the size whose records are
// built in bulk storage.
std::map<std::string, std::string> bigWorldFiles() {
  std::string seed = "{\"state_note\":{";
  for (int i = 0; i < 100; ++i) {
    if (i) seed += ',';
    seed += "\"n" + std::to_string(i) + "\":{\"body\":\"" + std::string(90000, 'a' + i % 26) +
            "\\u00e9\",\"a\":\"x\",\"meta\":{\"n\":" + std::to_string(i) + ",\"f\":0.5,\"tags\":[\"t\",null]}}";
  }
  seed += "}}";
  EXPECT_GT(seed.size(), json::kBulkTextBytes);
  auto files = worldFiles();
  files["s/big.json"] = "{\"clock\":\"2026-02-01T00:00:00Z\",\"seed\":" + seed + "}";
  return files;
}

TEST(Scenarios, LargeWorldAppliedAgainAfterEditsIsItsFirstWorld) {
  WorldTwin t(bigWorldFiles());
  Server& s = *t.server;
  ASSERT_FALSE(s.ApplyScenario("big"));
  const std::string first = notesText(s);
  EXPECT_EQ(s.store().Count("state_note"), 100u);
  EXPECT_TRUE(s.store().Get("state_note", "n1")->storage().is_shared());  // built in bulk storage

  // Edits in place and through the store; a copy and a record held past the world.
  Record edited = s.store().Edit("state_note", "n1");
  (*edited)["body"] = "edited";
  (*edited)["meta"].get_object()["n"] = 99;
  (*edited)["meta"].get_object()["tags"].get_array().push_back(json::Value("more"));
  Record added = NewRecord();
  (*added)["body"] = "new";
  s.store().Put("state_note", "n100", added);
  s.store().Delete("state_note", "n2");
  const Record copy = CopyRecord(s.store().Get("state_note", "n3"));
  const ConstRecord held = s.store().Get("state_note", "n4");
  const std::string heldText = json::ToString(json::Value(*held));
  EXPECT_NE(notesText(s), first);

  ASSERT_FALSE(s.ApplyScenario("big"));
  EXPECT_EQ(notesText(s), first);
  ASSERT_FALSE(s.ApplyScenario(kCanonical));
  EXPECT_EQ(s.store().Count("state_note"), 0u);
  EXPECT_EQ(json::ToString(json::Value(*held)), heldText);
  EXPECT_EQ(StringField(copy, "a"), "x");
  EXPECT_EQ(AsInt64(ObjectField(*copy, "meta")->at("n")), 3);
}

// The world a new one replaces is taken apart on a thread of its own, while
// the next is read and replaced in turn: each read finds the world that
// stands whole, and a record held past its world stays as it was.
TEST(Scenarios, WorldsLetGoBesideTheReadsOfTheNext) {
  WorldTwin t(bigWorldFiles());
  Server& s = *t.server;
  ASSERT_FALSE(s.ApplyScenario("big"));
  const std::string big = notesText(s);
  const ConstRecord held = s.store().Get("state_note", "n7");
  const std::string heldText = json::ToString(json::Value(*held));
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    while (!done) {
      {
        std::lock_guard<std::mutex> lk(s.mu());
        const std::string now = notesText(s);
        if (!now.empty() && now != big) ++wrong;
      }
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 6; ++i) {
    ASSERT_FALSE(s.ApplyScenario(i % 2 ? std::string("big") : kCanonical));
  }
  done = true;
  reader.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(notesText(s), big);
  EXPECT_EQ(json::ToString(json::Value(*held)), heldText);
}

// A world replaced goes on the worker of its own, never under the server
// lock: while the worker is busy, the reset is done and the old world still
// stands apart; once the worker lets it go, the memory the allocator keeps
// free is asked back.
TEST(Scenarios, AReplacedWorldGoesOnItsOwnThreadThenItsMemoryIsAskedBack) {
  WorldTwin t(bigWorldFiles());
  Server& s = *t.server;
  ASSERT_FALSE(s.ApplyScenario("big"));
  std::weak_ptr<const json::Object> old = s.store().Get("state_note", "n7");
  ASSERT_FALSE(old.expired());
  std::mutex gate;
  std::unique_lock<std::mutex> busy(gate);
  s.scenarios().WorldsLetGo().Post(BackgroundWorker::Job([&gate] { std::lock_guard<std::mutex> wait(gate); }));
  const uint64_t asked = FreeMemoryAsksServed();
  ASSERT_FALSE(s.ApplyScenario(kCanonical));
  EXPECT_EQ(s.store().Count("state_note"), 0u);
  EXPECT_FALSE(old.expired()) << "the old world was taken apart on the road of the reset";
  busy.unlock();
  s.scenarios().WorldsLetGo().Drain();
  EXPECT_TRUE(old.expired());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (FreeMemoryAsksServed() == asked && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GT(FreeMemoryAsksServed(), asked) << "no memory was asked back once the world was let go";
}

// The worker runs what it is handed in order, each after the last, on a
// thread of its own, then its idle step; what it holds goes with it.
TEST(BackgroundWorker, RunsItsJobsInOrderOffTheCallersThread) {
  std::vector<int> ran;
  std::atomic<int> idle{0};
  std::thread::id where;
  {
    BackgroundWorker worker([&] { ++idle; });
    worker.Start();
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    for (int i = 0; i < 3; ++i)
      worker.Post(BackgroundWorker::Job([&ran, &where, i, held] {
        ran.push_back(i);
        where = std::this_thread::get_id();
      }));
    held.reset();
    worker.Drain();
    EXPECT_TRUE(watch.expired()) << "a job's captures outlived it";
    EXPECT_EQ(worker.Ran(), 3u);
  }
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  EXPECT_NE(where, std::this_thread::get_id());
  EXPECT_GE(idle, 1);
}

// The free memory is never given back on the caller's thread, which may hold
// the server lock: with no thread to be had the ask is let go, trimming
// nothing, and the next ask, once a thread can be had, trims on it.
TEST(FreeMemoryGiver, WithNoThreadToBeHadNothingRunsOnTheCallersThread) {
  std::atomic<bool> threads{false};
  FreeMemoryGiver giver([&threads](std::function<void()> body) {
    if (!threads) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  });
  giver.Ask(0);
  EXPECT_EQ(giver.Served(), 0u) << "the trim ran on the caller's thread";
  threads = true;
  giver.Ask(0);
  EXPECT_TRUE(testwait::Eventually([&] { return giver.Served() == 1; }))
      << "the ask once a thread could be had was lost";
}

// A trim never starts while a large answer is being made (its values hold
// storage of their own): it waits for the answers to end, then runs.
TEST(FreeMemoryGiver, ATrimWaitsForTheLargeAnswersBeingMade) {
  FreeMemoryGiver giver;
  auto answer = std::make_optional<json::Array>(AnswerStorage(0));
  answer->push_back(7);
  ASSERT_EQ(LargeAnswersBeingMade(), 1u);
  giver.Ask(0);
  ASSERT_TRUE(testwait::Eventually([&] { return giver.Waiting(); })) << "the trim did not wait";
  EXPECT_EQ(giver.Served(), 0u);
  answer.reset();
  EXPECT_TRUE(testwait::Eventually([&] { return giver.Served() == 1; })) << "never trimmed once the answer went";
  EXPECT_FALSE(giver.Waiting());
}

// A burst's give-back waits until a whole quiet has passed in which no
// heavy work ran or ended and work held little: a stream of heavy pieces
// one after another, each over before the next begins and lasting longer
// than the quiet in all, is one burst and pays for one give-back once it
// stops, not one a piece; a heavy piece that ends restarts the quiet, even
// when it held nothing new meanwhile; a trickle of light pieces that never
// stops does not hold the give-back up.
TEST(MemoryBurst, AStreamOfWorkGivesBackOnceAfterItsQuiet) {
  constexpr auto kQuiet = std::chrono::milliseconds(1000);
  MemoryBurst burst(1600, kQuiet);
  for (int i = 0; i < 20; ++i) {
    burst.Join(true);
    burst.Held(2000);
    burst.Leave(true);
    std::this_thread::sleep_for(kQuiet / 20);
  }
  EXPECT_EQ(burst.GiveBacks(), 0u) << "given back while the stream went on";
  EXPECT_TRUE(testwait::Eventually([&] { return burst.GiveBacks() == 1; })) << "never given back";
  std::this_thread::sleep_for(2 * kQuiet);
  EXPECT_EQ(burst.GiveBacks(), 1u);

  // A heavy piece that begins as the first ends (a large answer its reader
  // takes slowly) and ends later, with nothing new held, past a look.
  burst.Join(true);
  burst.Held(2000);
  burst.Leave(true);
  burst.Join(true);
  std::this_thread::sleep_for(kQuiet * 3 / 2);
  burst.Leave(true);
  std::this_thread::sleep_for(kQuiet * 9 / 10);
  EXPECT_EQ(burst.GiveBacks(), 1u) << "given back within a quiet of a heavy piece's end";
  EXPECT_TRUE(testwait::Eventually([&] { return burst.GiveBacks() == 2; })) << "never given back";

  // Light work that never stops, each piece holding a little, does not
  // hold up the give-back a heavy piece before it asked for.
  burst.Join(true);
  burst.Held(2000);
  burst.Leave(true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (burst.GiveBacks() == 2 && std::chrono::steady_clock::now() < deadline) {
    burst.Join(false);
    burst.Held(1);
    burst.Leave(false);
    std::this_thread::sleep_for(kQuiet / 20);
  }
  EXPECT_EQ(burst.GiveBacks(), 3u) << "a trickle of light work held the give-back up";
}

// ---- tapes ------------------------------------------------------------------------------------

std::map<std::string, std::string> tapeFiles(const std::string& tape, bool loop) {
  auto files = worldFiles();
  files["s/taped.json"] = std::string("{\"loop\":") + (loop ? "true" : "false") + ",\"tape\":" + tape + "}";
  return files;
}

using worldtest::VirtualClock;

TEST(Tapes, FramesInOrderThenDone) {
  WorldTwin t(tapeFiles("[{\"at_ms\":0,\"seed\":{\"state_note\":{\"a\":{\"body\":\"1\"}}}},"
                        "{\"at_ms\":500,\"seed\":{\"state_note\":{\"b\":{\"body\":\"2\"}}}},{\"at_ms\":-5}]",
                        false));
  auto clock = std::make_shared<VirtualClock>(3);
  t.server->scenarios().SetTapeClock(clock);
  ASSERT_FALSE(t.server->ApplyScenario("taped"));
  for (;;) {
    auto ops = t.controlOps();
    if (!ops.empty() && ops.back().rfind("scenario_tape_done", 0) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(t.server->store().Count("state_note"), 2u);
  std::vector<std::string> ops;
  for (const auto& e : t.server->activity().Events())
    if (e.Kind == "control") ops.push_back(json::ToString(e.Data));
  EXPECT_EQ(ops, (std::vector<std::string>{
                     "{\"detail\":null,\"op\":\"reset\"}", "{\"detail\":{\"frames\":3,\"name\":\"taped\"},\"op\":\"scenario\"}",
                     "{\"detail\":null,\"op\":\"scenario_frame\"}", "{\"detail\":null,\"op\":\"scenario_frame\"}",
                     "{\"detail\":null,\"op\":\"scenario_frame\"}",
                     "{\"detail\":{\"name\":\"taped\"},\"op\":\"scenario_tape_done\"}"}));
  // Frames are due at their offsets from the pass start; a past moment is not waited for.
  EXPECT_EQ(clock->Sleeps(), (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(0),
                                                                     std::chrono::milliseconds(500),
                                                                     std::chrono::milliseconds(0)}));
}

TEST(Tapes, LoopingTapeOfInstantFramesWaitsAMinimumPass) {
  WorldTwin t(tapeFiles("[{\"at_ms\":0},{\"at_ms\":0}]", true));
  auto clock = std::make_shared<VirtualClock>(9);  // three passes of two frames and one pause
  t.server->scenarios().SetTapeClock(clock);
  ASSERT_FALSE(t.server->ApplyScenario("taped"));
  clock->WaitParked();
  t.server->scenarios().Reset();  // ends the tape
  clock->WaitReleased();
  using ms = std::chrono::milliseconds;
  // Every pass lasts at least the minimum, so frames are never applied in a busy loop.
  EXPECT_EQ(clock->Sleeps(), (std::vector<ms>{ms(0), ms(0), ms(1000), ms(1000), ms(1000), ms(2000), ms(2000),
                                              ms(2000), ms(3000), ms(3000)}));
}

TEST(Tapes, ResetWhileSleepingEndsTheTapeSilently) {
  WorldTwin t(tapeFiles("[{\"at_ms\":100000,\"seed\":{\"state_note\":{\"a\":{\"body\":\"1\"}}}}]", false));
  auto clock = std::make_shared<VirtualClock>(0);
  t.server->scenarios().SetTapeClock(clock);
  ASSERT_FALSE(t.server->ApplyScenario("taped"));
  clock->WaitParked();
  {
    std::lock_guard<std::mutex> lk(t.server->mu());
    ASSERT_FALSE(t.server->scenarios().resetBaselineLocked());
  }
  clock->WaitReleased();
  // The old task applied nothing and recorded nothing.
  EXPECT_EQ(t.controlOps(), (std::vector<std::string>{"reset@2026-01-01T00:00:00Z", "scenario@2026-02-01T00:00:00Z"}));
  EXPECT_EQ(t.server->store().Count("state_note"), 0u);
  t.server.reset();  // joins the tape task
}

TEST(Tapes, FailedFrameEndsTheTapeWithAnError) {
  WorldTwin t(tapeFiles("[{\"seed\":{\"state_note\":{\"n\":{}}}},{\"seed\":{}}]", true), "reject");
  auto clock = std::make_shared<VirtualClock>(1);
  t.server->scenarios().SetTapeClock(clock);
  ASSERT_FALSE(t.server->ApplyScenario("taped"));
  for (;;) {
    auto ev = t.server->activity().Events();
    if (StringField(ev.back().Data, "op") == "scenario_tape_error") {
      EXPECT_EQ(json::ToString(ev.back().Data),
                "{\"detail\":{\"error\":\"scenario tape frame rejected: 1 incomplete record(s) (first: state_note/n: "
                "record \\\"n\\\" is missing 1 required field(s): body (and 4 optional, e.g. a, b, c))\"},"
                "\"op\":\"scenario_tape_error\"}");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(clock->Sleeps().size(), 1u);  // no further frame, no further pass
}

}  // namespace
