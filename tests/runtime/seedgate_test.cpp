// Seed documents against the register manifest, and the seed gate's modes.
#include "runtime/seedgate.hpp"
#include "runtime/server.hpp"
#include "world_support.hpp"

#include <gtest/gtest.h>

using namespace runtime;
using worldtest::EnvGuard;

namespace {

// Checks how a seed document is parsed against a register manifest and what each gate mode does
// with the outcome. The first tests use the manifest alone: ParseSeed turns text into a seed or a
// list of errors, and SeedGaps then looks for required fields the seed's records would lack. The
// later ones send documents through a Server's scenarios().Seed, where an empty optional means
// accepted and a string is the refusal, then look at the store and the log. The mode comes from
// the environment, which must be set before the Server is built. Expected texts are compared
// whole, so wording and order both count.
const char kNotObject[] = "seed body must be a JSON object of register id -> {key -> record}";
// Names all five registers of TestManifest, the clock and entropy kinds included, so a register
// added there has to be added here too.
const char kHave[] = "this twin has: state_clock, state_free, state_note, state_rand, state_user";

// Folds the list into one string, so that a single comparison covers the number of errors, their
// order and which members each one has. An error without a key leaves "key" out, while "register"
// stays even when it is empty.
std::string errorsJSON(const std::vector<SeedError>& errs) {
  json::Array a;
  for (const auto& e : errs) a.push_back(e.ToJSON());
  return json::ToString(a, {json::Order::Insertion, false});
}

// Case and outer whitespace are ignored, and "strict" and "none" are second spellings of reject
// and off. The whole word has to match: "rejected" and "of f" fall back to Warn, as empty text
// does.
TEST(SeedGate, ModeFromEnvironmentText) {
  struct Case {
    const char* text;
    SeedGateMode mode;
  } cases[] = {{"reject", SeedGateMode::Reject}, {"  Strict \t", SeedGateMode::Reject}, {"STRICT", SeedGateMode::Reject},
               {"off", SeedGateMode::Off},       {"NONE", SeedGateMode::Off},         {" none\n", SeedGateMode::Off},
               {"", SeedGateMode::Warn},         {"warn", SeedGateMode::Warn},        {"rejected", SeedGateMode::Warn},
               {"of f", SeedGateMode::Warn}};
  for (const auto& c : cases) EXPECT_EQ(parseSeedGateMode(c.text), c.mode) << c.text;
  EXPECT_EQ(SeedGateModeString(SeedGateMode::Reject), "reject");
  EXPECT_EQ(SeedGateModeString(SeedGateMode::Off), "off");
  EXPECT_EQ(SeedGateModeString(SeedGateMode::Warn), "warn");
}

// One error anywhere withholds the whole seed, even when other records in the document are good,
// as "ok" is beside the bad "k".
TEST(SeedGate, ParseSeedErrorsInByteOrderAndAllOrNothing) {
  const SeedManifest m = worldtest::TestManifest();
  // An array is refused as a seed at any depth; what 20000 levels add is that parsing them must
  // end in the ordinary error. The last accepted case nests 9990 arrays inside three objects, 9993
  // levels, which must still parse.
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  struct Case {
    std::string doc;
    std::string errors;  // "" means accepted
  } cases[] = {
      {"[1]", std::string("[{\"register\":\"\",\"error\":\"") + kNotObject + "\"}]"},
      {"null", std::string("[{\"register\":\"\",\"error\":\"") + kNotObject + "\"}]"},
      {"{\"state_user\":", std::string("[{\"register\":\"\",\"error\":\"") + kNotObject + "\"}]"},
      {"\xEF\xBB\xBF{}", std::string("[{\"register\":\"\",\"error\":\"") + kNotObject + "\"}]"},
      {deep, std::string("[{\"register\":\"\",\"error\":\"") + kNotObject + "\"}]"},
      {"{\"state_user\":{\"a\":{\"n\":1e999}}}", std::string("[{\"register\":\"\",\"error\":\"") + kNotObject + "\"}]"},
      // Two unknown registers around a bad record: all three, registers in byte order.
      {"{\"zeta\":{},\"state_user\":{\"k\":5,\"ok\":{}},\"alpha\":{}}",
       std::string("[{\"register\":\"alpha\",\"error\":\"unknown register \\\"alpha\\\"; ") + kHave +
           "\"},{\"register\":\"state_user\",\"key\":\"k\",\"error\":\"record \\\"k\\\" must be a JSON object\"},"
           "{\"register\":\"zeta\",\"error\":\"unknown register \\\"zeta\\\"; " + kHave + "\"}]"},
      {"{\"state_clock\":{},\"state_rand\":{}}",
       "[{\"register\":\"state_clock\",\"error\":\"state_clock is a clock register; seed it via /_velmor/clock\"},"
       "{\"register\":\"state_rand\",\"error\":\"state_rand is a entropy register; seed it via /_velmor/seed-rng\"}]"},
      {"{\"state_user\":[],\"state_note\":\"x\"}",
       "[{\"register\":\"state_note\",\"error\":\"state_note value must be an object of key -> record\"},"
       "{\"register\":\"state_user\",\"error\":\"state_user value must be an object of key -> record\"}]"},
      {"{\"state_user\":{\"\":{},\"b\":null,\"a\\\"\\n\":[1]}}",
       "[{\"register\":\"state_user\",\"error\":\"record key must be a non-empty string\"},"
       "{\"register\":\"state_user\",\"key\":\"a\\\"\\n\",\"error\":\"record \\\"a\\\\\\\"\\\\n\\\" must be a JSON object\"},"
       "{\"register\":\"state_user\",\"key\":\"b\",\"error\":\"record \\\"b\\\" must be a JSON object\"}]"},
      {"{\"state_user\":null,\"state_free\":{}}", ""},
      {" {\"state_user\":{\"x\":{\"login\":\"x\"}}} ", ""},
      {"{\"state_free\":{\"k\":{\"v\":" + std::string(9990, '[') + std::string(9990, ']') + "}}}", ""},
  };
  for (const auto& c : cases) {
    ParsedSeed p = m.ParseSeed(c.doc);
    if (c.errors.empty()) {
      EXPECT_TRUE(p.errors.empty()) << c.doc << errorsJSON(p.errors);
      // Checked apart from the errors, because a blank document has no errors and yet no seed.
      EXPECT_TRUE(p.seed.has_value()) << c.doc;
    } else {
      // The deep document is 40000 bytes long, so only its start is printed.
      EXPECT_FALSE(p.seed.has_value()) << c.doc.substr(0, 80);
      EXPECT_EQ(errorsJSON(p.errors), c.errors) << c.doc.substr(0, 80);
    }
  }
  // Registers given as null or {} are kept, empty.
  ParsedSeed kept = m.ParseSeed("{\"state_user\":null,\"state_free\":{}}");
  // Stops the test here when there is no seed, since the next lines dereference it.
  ASSERT_TRUE(kept.seed);
  EXPECT_EQ(kept.seed->size(), 2u);
  EXPECT_TRUE(kept.seed->at("state_user").empty());
  // A blank document gives neither a seed nor errors.
  for (const char* blank : {"", "  \n\t", "\xE2\x80\x83"}) {
    // The third blank is U+2003, an em space: blankness goes beyond ASCII whitespace. A byte order
    // mark is not blank, and the table above has it refused.
    ParsedSeed b = m.ParseSeed(blank);
    EXPECT_FALSE(b.seed.has_value());
    EXPECT_TRUE(b.errors.empty());
  }
}

TEST(SeedGate, GapTextsAndOnlyPresenceCounts) {
  const SeedManifest m = worldtest::TestManifest();
  // Parses a document and gives back its gaps as "register message" lines, in the order SeedGaps
  // reports them.
  auto gaps = [&](const std::string& doc) {
    ParsedSeed p = m.ParseSeed(doc);
    EXPECT_TRUE(p.seed) << doc;
    std::vector<std::string> out;
    Store empty;
    // SeedGaps asks the callback which fields a record would have after merging into the store.
    // With an empty store that is just what the document brings.
    for (const auto& g : m.SeedGaps(*p.seed, [&](std::string_view r, std::string_view k, const json::Object& rec) {
           return empty.PostMergeFields(r, k, rec);
         }))
      out.push_back(g.Register + " " + g.message());
    return out;
  };
  // Eight fields of state_user are required and login is given, which leaves seven.
  EXPECT_EQ(gaps("{\"state_user\":{\"x\":{\"login\":\"x\"}}}"),
            std::vector<std::string>{"state_user record \"x\" is missing 7 required field(s): avatar_url, html_url, id, "
                                     "node_id, site_admin, type, url (and 2 optional, e.g. gravatar_id, "
                                     "user_view_type)"});
  // Only the first three optional names are shown; registers and keys in byte order.
  EXPECT_EQ(gaps("{\"state_note\":{\"n2\":{\"a\":1},\"n1\":{}},\"state_free\":{\"f\":{}}}"),
            (std::vector<std::string>{
                "state_note record \"n1\" is missing 1 required field(s): body (and 4 optional, e.g. a, b, c)",
                "state_note record \"n2\" is missing 1 required field(s): body (and 3 optional, e.g. b, c, d)"}));
  // A required field present with the value null (or any type) is no gap.
  EXPECT_TRUE(gaps("{\"state_note\":{\"n\":{\"body\":null}}}").empty());
  // Nothing is missing here. The case before it lacks all four optional fields and has no gap
  // either: optional names are only mentioned beside a missing required one.
  EXPECT_TRUE(gaps("{\"state_note\":{\"n\":{\"body\":5,\"a\":1,\"b\":1,\"c\":1,\"d\":1}}}").empty());
}

// A Server over a manifest (or none) in one gate mode, logging into a list.
struct GateTwin {
  // The guard is set in the initializer list, so the variable is in place when the body builds the
  // Server.
  explicit GateTwin(const char* mode, bool withManifest = true) : env("VELMOR_SEED_GATE", std::string(mode)) {
    TwinSpec spec;
    if (withManifest) spec.SeedManifest = worldtest::TestManifest();
    server = std::make_unique<Server>(std::move(spec));
    // The sink holds this, so a GateTwin must stay where it was built; EnvGuard's deleted copy
    // keeps it from being copied or moved.
    server->SetLogSink([this](std::string_view l) { logs.emplace_back(l); });
  }
  std::optional<std::string> seed(const std::string& doc) {
    return server->scenarios().Seed("t", doc);
  }
  // Declared first, so it is restored last, after the server is gone. Two twins in one scope
  // unwind in reverse: the inner puts back the outer's value, then the outer the original.
  EnvGuard env;
  std::unique_ptr<Server> server;
  std::vector<std::string> logs;
};

TEST(SeedGate, RejectModeRefusesIncompleteRecordsWhole) {
  GateTwin t("  Strict ");
  ASSERT_EQ(t.server->scenarios().seedGate(), SeedGateMode::Reject);
  const std::string complete = "{\"state_user\":{\"x\":" + worldtest::UserJSON("x", 7) + "}}";
  // One complete and one incomplete record: neither is stored.
  auto err = t.seed("{\"state_user\":{\"ok\":" + worldtest::UserJSON("ok", 8) + ",\"x\":{\"login\":\"x\"}}}");
  ASSERT_TRUE(err);
  EXPECT_EQ(*err,
            "t rejected: 1 incomplete record(s) (first: state_user/x: record \"x\" is missing 7 required field(s): "
            "avatar_url, html_url, id, node_id, site_admin, type, url (and 2 optional, e.g. gravatar_id, "
            "user_view_type))");
  EXPECT_EQ(t.server->store().Count("state_user"), 0u);
  // Invalid entries: the count and the first in byte order; nothing stored.
  err = t.seed("{\"zeta\":{},\"state_user\":{\"ok\":" + worldtest::UserJSON("ok", 8) + "},\"alpha\":{}}");
  ASSERT_TRUE(err);
  // The place is written register/key, so an unknown register, which has no key, shows as
  // "alpha/". The valid state_user entry is not counted.
  EXPECT_EQ(*err, std::string("t rejected: 2 invalid entries (first: alpha/: unknown register \"alpha\"; ") + kHave +
                      ")");
  EXPECT_EQ(t.server->store().Count("state_user"), 0u);
  // An error of the whole document has neither register nor key, which leaves the bare slash.
  EXPECT_EQ(*t.seed("[]"), std::string("t rejected: 1 invalid entries (first: /: ") + kNotObject + ")");
  // The same partial record merged into a stored complete record passes,
  // and the stored object keeps its identity and other fields.
  ASSERT_FALSE(t.seed(complete));
  ConstRecord before = t.server->store().Get("state_user", "x");
  EXPECT_FALSE(t.seed("{\"state_user\":{\"x\":{\"login\":\"x\",\"name\":\"Ex\"}}}"));
  EXPECT_EQ(t.server->store().Get("state_user", "x"), before);
  // Read through the handle taken before the merge, so the merge must have changed that very
  // object.
  EXPECT_EQ(StringField(before, "name"), "Ex");
  EXPECT_EQ(AsInt64(Field(before, "id")), 7);
  // A null required field is present.
  EXPECT_FALSE(t.seed("{\"state_note\":{\"n\":{\"body\":null}}}"));
  EXPECT_FALSE(t.seed(""));  // blank: nothing to do
  // Covers the refusals above as well: in this mode they are told by the returned text alone.
  EXPECT_TRUE(t.logs.empty());
}

TEST(SeedGate, WarnModeLogsEachGapOnceUntilReset) {
  GateTwin t("bogus");
  ASSERT_EQ(t.server->scenarios().seedGate(), SeedGateMode::Warn);
  const std::string partial = "{\"state_user\":{\"x\":{\"login\":\"x\"}}}";
  const std::string warning =
      "velmor: WARNING \xE2\x80\x94 incomplete seed: state_user record \"x\" is missing 7 required field(s): "
      "avatar_url, html_url, id, node_id, site_admin, type, url (and 2 optional, e.g. gravatar_id, user_view_type). "
      "The twin will serve this record as though it were whole; a client that assumes the model's shape will fail "
      "on the missing keys. VELMOR_SEED_GATE=reject refuses such a seed instead.";
  EXPECT_FALSE(t.seed(partial));
  EXPECT_FALSE(t.seed(partial));
  ASSERT_EQ(t.logs, std::vector<std::string>{warning});
  EXPECT_EQ(t.server->store().Count("state_user"), 1u);  // stored as it is
  // The same record still lacking the same fields is the same gap; another
  // record is another gap.
  EXPECT_FALSE(t.seed("{\"state_user\":{\"y\":{\"login\":\"y\"}}}"));
  EXPECT_EQ(t.logs.size(), 2u);
  // Reset forgets which gaps were reported, but the list of logs is the fixture's own and keeps
  // its lines: one for x, two with y, three when x is reported again.
  t.server->scenarios().Reset();
  EXPECT_FALSE(t.seed(partial));
  EXPECT_EQ(t.logs.size(), 3u);
  EXPECT_EQ(t.logs.back(), warning);
}

TEST(SeedGate, OffModeAndNoManifest) {
  GateTwin off("NONE");
  ASSERT_EQ(off.server->scenarios().seedGate(), SeedGateMode::Off);
  EXPECT_FALSE(off.seed("{\"state_user\":{\"x\":{\"login\":\"x\"}}}"));
  EXPECT_TRUE(off.logs.empty());
  EXPECT_EQ(off.server->store().Count("state_user"), 1u);
  // The manifest still refuses what it cannot parse.
  EXPECT_TRUE(off.seed("{\"nope\":{}}"));

  // Without a manifest no field is known to be required, so even reject mode lets {"v":1} through.
  GateTwin plain("reject", false);
  EXPECT_FALSE(plain.seed("{\"anything\":{\"k\":{\"v\":1},\"gone\":null},\"empty\":null}"));
  // The null record "gone" is skipped, where a manifest would make it an error.
  EXPECT_EQ(plain.server->store().Count("anything"), 1u);
  struct Case {
    const char* doc;
    const char* err;
  } cases[] = {
      {"[1]", "t: json: cannot unmarshal array into Go value of type map[string]map[string]map[string]interface {}"},
      {"{\"r\":1}", "t: json: cannot unmarshal number into Go value of type map[string]map[string]interface {}"},
      {"{\"r\":{\"k\":\"s\"}}", "t: json: cannot unmarshal string into Go value of type map[string]interface {}"},
      {"{", "t: unexpected end of JSON input"},
      {"", "t: unexpected end of JSON input"},
  };
  // The type named in the error loses one map for each level down: three for the document, two for
  // a register, one for a record. Empty text is an error here, though with a manifest it is
  // accepted.
  for (const auto& c : cases) {
    auto err = plain.seed(c.doc);
    ASSERT_TRUE(err) << c.doc;
    EXPECT_EQ(*err, c.err);
  }
}

TEST(SeedGate, SeedAppliedHookSeesChangesAndReseedGenCountsOtherwise) {
  worldtest::CleanEnv env;
  // Declared before the Server because the hook writes to it by reference.
  std::vector<std::string> seen;
  TwinSpec spec;
  spec.SeedManifest = worldtest::TestManifest();
  spec.SeedApplied = [&](Ctx& c, const std::vector<SeedChange>& changes) {
    EXPECT_EQ(c.Store->Actor(), "member");
    // Before is empty for a new key. For "a" it must still read "old", although a merge changes
    // the stored object in place, so it cannot be that same object.
    for (const auto& ch : changes)
      seen.push_back(ch.Register + "/" + ch.Key + " " + (ch.Before ? json::ToString(*ch.Before) : "-") + " " +
                     (ch.After ? json::ToString(*ch.After) : "-"));
  };
  Server s(std::move(spec));
  {
    std::lock_guard<std::mutex> lk(s.mu());
    // Put straight into the store, so the hook is not told of it.
    s.store().Put("state_note", "a", MakeRecord({{"body", "old"}}));
  }
  ASSERT_FALSE(s.scenarios().Seed("t", "{\"state_note\":{\"a\":{\"body\":\"new\"},\"b\":{\"body\":\"b\"}}}"));
  EXPECT_EQ(seen, (std::vector<std::string>{"state_note/a {\"body\":\"old\"} {\"body\":\"new\"}",
                                            "state_note/b - {\"body\":\"b\"}"}));

  GateTwin plain("warn");
  // Taken as a starting point, so the test does not depend on what building the server counted.
  // With no hook set, the seed adds one and Reset another.
  const uint64_t gen = plain.server->reseedGen();
  EXPECT_FALSE(plain.seed("{\"state_free\":{\"k\":{}}}"));
  EXPECT_EQ(plain.server->reseedGen(), gen + 1);
  plain.server->scenarios().Reset();
  EXPECT_EQ(plain.server->reseedGen(), gen + 2);
}

}  // namespace
