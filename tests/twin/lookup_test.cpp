// The shared repository and pull request lookups of the REST handlers: what
// each policy field changes, on one small world.
#include "twin/registers.hpp"
#include "twin/rest/lookup.hpp"
#include "twin/rgit_support.hpp"

#include <gtest/gtest.h>

using namespace twin;

namespace {

// Stored documents carry a tag, and the tables below name the expected record by that tag, so a
// case shows which of several candidates won. Keys and contents disagree on purpose: each such
// pair can be reached by one way of looking and missed by another.
class Lookup : public ::testing::Test {
 protected:
  void SetUp() override {
    put(kRegUser, "member", R"({"login":"tb-owner"})");
    put(kRegUser, "alice", R"({"login":"alice"})");
    put(kRegRepository, "tb-owner/tb-repo", R"({"tag":"main","full_name":"tb-owner/tb-repo"})");
    put(kRegRepository, "odd-key", R"({"tag":"odd","full_name":"Other/Named"})");
    put(kRegRepository, "pair-key", R"({"tag":"pair","name":"Split","owner":{"login":"Pair"}})");
    // The document holds no name at all, so only its mixed-case key can match. A lookup by key
    // alone misses it for "Exact", "Case" unless keyAsSent is set, while the default search finds
    // it even for "exact", "case".
    put(kRegRepository, "Exact/Case", R"({"tag":"exact"})");
    // U+017F LATIN SMALL LETTER LONG S folds to "s" but lower-cases to itself.
    put(kRegRepository, "long-s", R"({"tag":"longs","full_name":"\u017f/x"})");
    put(kRegRepository, "tb-owner/secret", R"({"tag":"secret","private":true,"owner":{"login":"tb-owner"}})");

    // Pull requests 1 and 2 sit under keys of tb-owner/tb-repo but name another base repository.
    // Number 1 is therefore found by its key until keyedMustBelong is set, and number 2 needs
    // slashKey, since a scan turns it down for its base.
    const char* elsewhere = R"("base":{"repo":{"full_name":"elsewhere/x"}})";
    put(kRegPullRequest, "tb-owner/tb-repo#1", std::string(R"({"tag":"keyed","number":1,)") + elsewhere + "}");
    put(kRegPullRequest, "tb-owner/tb-repo/2", std::string(R"({"tag":"slash","number":2,)") + elsewhere + "}");
    // Two records share number 3. The default lookup stops at the one under "0", which comes
    // first, and bareKey goes straight to the key "3".
    put(kRegPullRequest, "0", R"({"tag":"first-3","number":3})");
    put(kRegPullRequest, "3", R"({"tag":"bare","number":3})");
    put(kRegPullRequest, "zz-4", R"({"tag":"scan","number":4,"base":{"repo":{"full_name":"TB-Owner/TB-Repo"}}})");
    put(kRegPullRequest, "zz-5", R"({"tag":"unnamed","number":5})");
    put(kRegPullRequest, "zz-6", R"({"tag":"rfn","number":6,"repo_full_name":"tb-owner/tb-repo"})");
    put(kRegPullRequest, "tb-owner/tb-repo#07", R"({"tag":"text","number":7})");
    // Neither record numbered 8 names a repository. The default accepts the first, although its
    // key belongs to other/repo; NamedRepoOrKey also weighs the key and so reaches the second.
    put(kRegPullRequest, "other/repo#y8", R"({"tag":"otherkey","number":8})");
    put(kRegPullRequest, "tb-owner/tb-repo#x8", R"({"tag":"bykey","number":8})");
  }

  void put(std::string_view reg, const std::string& key, const std::string& doc) {
    store.Put(reg, key, rgit_test::Rec(doc));
  }

  // An empty actor sends no header, which is not the same as an unknown caller: the private
  // repository is found without one and hidden from alice. The context points at the fixture's
  // store and must not outlive it.
  runtime::Ctx ctx(const std::string& actor = "") {
    runtime::Ctx c;
    c.Store = &store;
    c.identityFamily = kRegUser;
    if (!actor.empty()) c.Headers["X-Velmor-Actor"] = {actor};
    return c;
  }

  runtime::Store store;
};

std::string tag(const runtime::ConstRecord& r) { return std::string(runtime::StringField(r, "tag")); }

TEST_F(Lookup, RepositoryPolicies) {
  const RepoPolicy keyOnly{.search = RepoSearch::KeyOnly};
  const RepoPolicy ownerName{.search = RepoSearch::FullNameOrOwnerName, .match = NameMatch::Lower};
  const RepoPolicy lower{.match = NameMatch::Lower};
  struct Case {
    RepoPolicy policy;
    const char* owner;
    const char* repo;
    const char* actor;
    const char* want;  // the tag found, "" for none
  } cases[] = {
      {{}, "TB-Owner", "TB-Repo", "", "main"},
      {keyOnly, "Other", "Named", "", ""},
      {{}, "other", "NAMED", "", "odd"},
      {ownerName, "other", "named", "", "odd"},
      {ownerName, "pair", "split", "", "pair"},
      {{}, "pair", "split", "", ""},
      {keyOnly, "Exact", "Case", "", ""},
      {{.search = RepoSearch::KeyOnly, .keyAsSent = true}, "Exact", "Case", "", "exact"},
      {{}, "exact", "case", "", "exact"},
      {{}, "S", "x", "", "longs"},
      {lower, "s", "x", "", ""},
      {{}, "tb-owner", "secret", "", "secret"},
      {{}, "tb-owner", "secret", "alice", ""},
      {{.hidePrivate = false}, "tb-owner", "secret", "alice", "secret"},
      {{}, "", "", "", ""},
  };
  // A lookup that finds nothing is compared as "", so hits and misses share one table.
  for (const Case& k : cases) {
    const auto found = lookupRepository(ctx(k.actor), k.owner, k.repo, k.policy);
    EXPECT_EQ(found ? tag(found->record) : "", k.want) << k.owner << "/" << k.repo << " as " << k.actor;
  }

  // The key handed back is the lower-cased path that was asked for, not "odd-key", under which the
  // record is stored. The full name keeps the record's own spelling.
  const auto odd = lookupRepository(ctx(), "OTHER", "named");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->key, "other/named");
  EXPECT_EQ(odd->fullName, "Other/Named");
  const auto pair = lookupRepository(ctx(), "Pair", "Split", ownerName);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->fullName, "Pair/Split");  // no full_name: the path as sent
}

TEST_F(Lookup, PullRequestPolicies) {
  struct Case {
    PullPolicy policy;
    int64_t number;
    const char* text;
    const char* want;  // the tag found, "" for none
    const char* key;   // the key it was found under
  } cases[] = {
      {{}, 1, "", "keyed", "tb-owner/tb-repo#1"},
      {{.keyedMustBelong = true}, 1, "", "", ""},
      {{}, 2, "", "", ""},
      {{.slashKey = true}, 2, "", "slash", "tb-owner/tb-repo/2"},
      {{}, 3, "", "first-3", "0"},
      {{.bareKey = true}, 3, "", "bare", "3"},
      {{}, 4, "", "scan", "zz-4"},
      {{.match = NameMatch::Lower}, 4, "", "scan", "zz-4"},
      {{}, 5, "", "unnamed", "zz-5"},
      {{.belongs = PullBelongs::BaseRepo}, 5, "", "", ""},
      {{.belongs = PullBelongs::BaseRepoOrRepoFullName}, 6, "", "rfn", "zz-6"},
      {{.belongs = PullBelongs::BaseRepo}, 6, "", "", ""},
      {{.belongs = PullBelongs::BaseRepo}, 7, "07", "", ""},
      {{.belongs = PullBelongs::BaseRepo, .keyAsSent = true}, 7, "07", "text", "tb-owner/tb-repo#07"},
      {{}, 8, "", "otherkey", "other/repo#y8"},
      {{.belongs = PullBelongs::NamedRepoOrKey}, 8, "", "bykey", "tb-owner/tb-repo#x8"},
      {{}, 0, "", "", ""},
      {{.keyAsSent = true}, 0, "07", "text", "tb-owner/tb-repo#07"},
  };
  // Key and tag are both checked, because the key shows which way the record was reached. For
  // number 7 the text "07" counts only with keyAsSent, and then it finds "tb-owner/tb-repo#07"
  // even when the number passed is 0.
  for (const Case& k : cases) {
    const auto found = lookupPullRequest(ctx(), "tb-owner/tb-repo", k.number, k.policy, k.text);
    EXPECT_EQ(found ? tag(found->record) : "", k.want) << "#" << k.number << " " << k.text;
    EXPECT_EQ(found ? found->key : "", k.key) << "#" << k.number << " " << k.text;
  }
}

}  // namespace
