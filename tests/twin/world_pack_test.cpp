// The register manifest and the built-in scenario pack with the canonical world.
#include "runtime/buildinfo.hpp"
#include "runtime/server.hpp"
#include "twin/manifest.hpp"
#include "twin/scenarios.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

using namespace runtime;

namespace {

// The table pins the manifest register by register: the id, the key fields in their declared
// order, and how many fields there are and how many of them are required. A field added to the
// manifest needs its row and the grand total below changed together.
TEST(RegisterManifest, SixteenRegistersWithTheirFieldsInByteOrder) {
  const SeedManifest& m = twin::RegisterManifest();
  struct Row {
    const char* id;
    const char* keyFields;
    size_t fields, required;
  } rows[] = {
      {"state_branch", "repo.full_name,name", 4, 2},
      {"state_check_annotation", "check_run_id,path,start_line,end_line", 11, 10},
      {"state_check_run", "id", 18, 16},
      {"state_codespace", "name", 26, 22},
      {"state_commit", "sha", 11, 9},
      {"state_issue", "repository_url,number", 30, 19},
      {"state_issue_comment", "id", 12, 10},
      {"state_pull_request", "base.repo.full_name,number", 47, 12},
      {"state_pull_request_file", "pull_number,filename", 12, 9},
      {"state_pull_request_review", "id", 11, 10},
      {"state_pull_request_review_comment", "id", 27, 16},
      {"state_reaction", "id", 6, 5},
      {"state_repository", "owner.login,name", 27, 9},
      {"state_repository_git", "full_name", 4, 4},
      {"state_team", "organization_id,slug", 15, 11},
      {"state_user", "login", 10, 8},
  };
  // This has to stop the test on a mismatch, because the loop below uses the row index on both
  // lists.
  ASSERT_EQ(m.Registers.size(), std::size(rows));
  size_t total = 0;
  for (size_t i = 0; i < std::size(rows); ++i) {
    const RegisterSpec& r = m.Registers[i];
    EXPECT_EQ(r.ID, rows[i].id);
    EXPECT_EQ(r.Kind, "document_collection");
    std::string keys;
    // The key fields are joined in the order the manifest gives them, so swapping two of them
    // fails even though the set is the same.
    for (const auto& k : r.KeyFields) keys += (keys.empty() ? "" : ",") + k;
    EXPECT_EQ(keys, rows[i].keyFields) << r.ID;
    EXPECT_EQ(r.Fields.size(), rows[i].fields) << r.ID;
    EXPECT_EQ(std::count_if(r.Fields.begin(), r.Fields.end(), [](const FieldSpec& f) { return f.Required; }),
              static_cast<long>(rows[i].required))
        << r.ID;
    EXPECT_TRUE(std::is_sorted(r.Fields.begin(), r.Fields.end(),
                               [](const FieldSpec& a, const FieldSpec& b) { return a.Name < b.Name; }))
        << r.ID;
    for (const auto& f : r.Fields) {
      EXPECT_TRUE(f.Type == "string" || f.Type == "integer" || f.Type == "boolean" || f.Type == "object" ||
                  f.Type == "array")
          << r.ID << "." << f.Name << " " << f.Type;
      EXPECT_EQ(f.Format, "");
    }
    total += r.Fields.size();
  }
  // The sum of the fields column: 4 + 11 + 18 + 26 + 11 + 30 + 12 + 47 + 12 + 11 + 27 + 6 + 27 + 4
  // + 15 + 10.
  EXPECT_EQ(total, 271u);
}

TEST(RegisterManifest, PullRequestNeedsTwelveFieldsAndGitRecordsAllFour) {
  const SeedManifest& m = twin::RegisterManifest();
  // Nothing is stored here, so no earlier record can supply a field that the seed document leaves
  // out.
  Store empty;
  auto gaps = [&](const std::string& doc) {
    ParsedSeed p = m.ParseSeed(doc);
    EXPECT_TRUE(p.seed) << doc;
    std::vector<std::string> out;
    for (const auto& g : m.SeedGaps(*p.seed, [&](std::string_view r, std::string_view k, const json::Object& o) {
           return empty.PostMergeFields(r, k, o);
         }))
      out.push_back(g.message());
    return out;
  };
  // These are exactly the twelve required fields. The check is about presence: empty strings and
  // empty objects satisfy it.
  EXPECT_TRUE(gaps("{\"state_pull_request\":{\"o/r#1\":{\"base\":{},\"created_at\":\"\",\"draft\":false,\"head\":{},"
                   "\"id\":1,\"locked\":false,\"merged\":false,\"number\":1,\"state\":\"open\",\"title\":\"t\","
                   "\"updated_at\":\"\",\"user\":{}}}}")
                  .empty());
  // Three of the four git fields are given, so the one message counts 1 and names default_branch.
  EXPECT_EQ(gaps("{\"state_repository_git\":{\"o/r\":{\"full_name\":\"o/r\",\"objects\":{},\"refs\":{}}}}"),
            std::vector<std::string>{"record \"o/r\" is missing 1 required field(s): default_branch"});
}

TEST(BuiltinPack, HoldsTheCanonicalWorld) {
  LoadedScenarios l = loadScenarioPacks({twin::BuiltinScenarioPack()});
  ASSERT_FALSE(l.err) << *l.err;
  // The pack must hold this one world and no other, under the name the runtime itself treats as
  // canonical.
  ASSERT_EQ(l.names, std::vector<std::string>{std::string(CanonicalWorld())});
  const Scenario& sc = l.byName.at("quayside_open_queue");
  // The dashes are written as UTF-8 bytes. The text has to match the summary that the world
  // generator writes, so an edit there needs the same edit here.
  EXPECT_EQ(sc.Summary,
            "four open pull requests on one repo \xE2\x80\x94 a labelled bug fix with reviewers requested, a blocked "
            "feature, a draft refactor and a locked dirty dependency bump \xE2\x80\x94 so listing, sorting and "
            "state/draft filtering all have something to return at boot");
  EXPECT_EQ(sc.Clock, "2026-02-01T00:00:00Z");
  EXPECT_FALSE(sc.RngSeed);
  EXPECT_EQ(sc.Network, "");
  EXPECT_TRUE(sc.Tape.empty());
  EXPECT_EQ(sc.Extra, nullptr);
  // Only exact names reach the tree.
  EXPECT_TRUE(twin::BuiltinFiles()->ReadFile("scenarios/quayside_open_queue.json"));
  // The path would lead to the same file if it were normalized; the lookup compares names as they
  // stand and finds nothing.
  EXPECT_FALSE(twin::BuiltinFiles()->ReadFile("scenarios/../scenarios/quayside_open_queue.json"));
}

TEST(BuiltinPack, CanonicalWorldSeedsWholeUnderTheRejectingGate) {
  ::setenv("VELMOR_SEED_GATE", "reject", 1);
  TwinSpec spec;
  spec.SeedManifest = twin::RegisterManifest();
  spec.AddScenarioPack(twin::BuiltinFiles(), std::string(twin::kScenarioDir));
  // The server is built while the gate variable is set, and the variable is removed right after,
  // so the setting does not leak into other tests of the same process.
  Server s(std::move(spec));
  ::unsetenv("VELMOR_SEED_GATE");
  std::vector<std::string> logs;
  // The sink must be in place before the boot world is applied, or the lines counted below would
  // be missed.
  s.SetLogSink([&](std::string_view l) { logs.emplace_back(l); });
  std::string err;
  ASSERT_TRUE(s.ApplyBootWorld("", &err)) << err;
  ASSERT_EQ(logs.size(), 1u);  // the world line, no warning
  // The expected keys are in byte order, which puts the two acting users, actor_b and member,
  // ahead of the tb- logins.
  EXPECT_EQ(s.store().Keys("state_user"), (std::vector<std::string>{"actor_b", "member", "tb-contributor",
                                                                     "tb-maintainer", "tb-owner",
                                                                     "tb-reviewer-login"}));
  EXPECT_EQ(s.store().Keys("state_repository"), std::vector<std::string>{"tb-owner/tb-repo"});
  // The acting user "member" is tb-owner; "actor_b" is tb-reviewer-login.
  EXPECT_EQ(json::ToString(*s.store().Get("state_user", "member")),
            json::ToString(*s.store().Get("state_user", "tb-owner")));
  EXPECT_EQ(json::ToString(*s.store().Get("state_user", "actor_b")),
            json::ToString(*s.store().Get("state_user", "tb-reviewer-login")));
  ConstRecord repo = s.store().Get("state_repository", "tb-owner/tb-repo");
  // The repository embeds a full copy of its owner, so a change to the user record has to show up
  // in both places.
  EXPECT_EQ(json::ToString(*Field(repo, "owner")), json::ToString(*s.store().Get("state_user", "tb-owner")));
  EXPECT_EQ(AsInt64(Field(repo, "id")), 1044);
  EXPECT_EQ(AsInt64(Field(repo, "open_issues_count")), 4);
  // Every URL points at the reserved example hosts (git's own scheme too).
  for (const char* reg : {"state_user", "state_repository"}) {
    for (const auto& r : s.store().All(reg)) {
      for (const auto& kv : *r) {
        const std::string v = AsString(kv.value());
        // Values without a scheme are passed over, among them the ssh address, which has the form
        // git@host:path.
        if (v.find("://") == std::string::npos) continue;
        // A search from position 0 that returns 0 means the value starts with the prefix. The
        // slash after the host matters: without it a longer host name beginning the same way would
        // pass.
        EXPECT_TRUE(v.rfind("https://example.com/", 0) == 0 || v.rfind("https://api.example.com/", 0) == 0 ||
                    v.rfind("https://avatars.example.com/", 0) == 0 || v.rfind("git://example.com/", 0) == 0)
            << v;
      }
    }
  }
}

}  // namespace
