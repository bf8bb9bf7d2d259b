// The canonical world `quayside_open_queue`: the checked-in file is what the
// generator writes; the twin boots it in every seed-gate mode without a
// warning and a reset returns to it; its git objects are what the real git
// makes of the same trees, parents, identities and dates; and re-projecting
// its pull requests, rendering its commit rows and advertising its refs give
// back exactly what it seeds.
#include "runtime/server.hpp"
#include "twin/commit_rows.hpp"
#include "twin/hosts.hpp"
#include "twin/pull_state.hpp"
#include "twin/registers.hpp"
#include "twin/repository_git.hpp"
#include "twin/repository_git_reducer.hpp"
#include "twin/rgit_support.hpp"
#include "twin/twin_spec.hpp"
#include "twin/world_dump.hpp"
#include "world_gen.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <sstream>

using namespace twin;
using rgit_test::GitOk;

namespace {

constexpr const char* kOwner = "tb-owner";
constexpr const char* kRepo = "tb-repo";
// Every register the world seeds.
const std::vector<std::string> kRegisters = {"state_branch",
                                             "state_commit",
                                             "state_issue_comment",
                                             "state_pull_request",
                                             "state_pull_request_file",
                                             "state_pull_request_review",
                                             "state_pull_request_review_comment",
                                             "state_repository",
                                             "state_repository_git",
                                             "state_user"};

// A twin booted with the canonical world under a seed-gate mode, its log
// lines kept.
struct Booted {
  std::unique_ptr<runtime::Server> server;
  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();

  explicit Booted(const char* gateMode = nullptr) {
    if (gateMode) ::setenv("VELMOR_SEED_GATE", gateMode, 1);
    server = twin::newTwin();
    ::unsetenv("VELMOR_SEED_GATE");
    auto sink = log;
    server->SetLogSink([sink](std::string_view line) { sink->emplace_back(line); });
    std::string err;
    ok = server->ApplyBootWorld("", &err);
    EXPECT_TRUE(ok) << err;
  }
  runtime::Store& store() { return server->store(); }
  runtime::ConstRecord pull(int n) { return store().Get(kRegPullRequest, "tb-owner/tb-repo#" + std::to_string(n)); }
  // The stored pull request, opened for a change in place.
  runtime::Record livePull(int n) { return store().Edit(kRegPullRequest, "tb-owner/tb-repo#" + std::to_string(n)); }
  runtime::ConstRecord git() { return store().Get(kRegRepositoryGit, "tb-owner/tb-repo"); }
  const json::Object& objects() { return git()->at("objects").get_object(); }
  std::string dump() { return twin_test::WorldDump(*server); }

  bool ok = false;
};

std::string headOf(const runtime::ConstRecord& pull) {
  return std::string(runtime::StringField(pull->at("head").get_object(), "sha"));
}

TEST(CanonicalWorld, CheckedInFileIsWhatTheGeneratorWrites) {
  const worldgen::Built built = worldgen::BuildCanonicalWorld();
  for (const std::string& p : built.problems) ADD_FAILURE() << p;
  const std::string checkedIn = rgit_test::ReadFile(std::string(QUAYSIDE_SOURCE_DIR) + "/" + worldgen::kWorldFile);
  EXPECT_TRUE(built.document == checkedIn)
      << "the scenario file is stale: rewrite it with `cmake --build <build dir> --target world`";
  EXPECT_EQ(worldgen::BuildCanonicalWorld().document, built.document);  // and deterministic
}

TEST(CanonicalWorld, BootsInEveryGateModeWithoutWarnings) {
  for (const char* mode : {"warn", "reject", "off"}) {
    Booted b(mode);
    ASSERT_TRUE(b.ok) << mode;
    for (const std::string& line : *b.log) EXPECT_EQ(line.find("incomplete seed"), std::string::npos) << mode << line;
    size_t records = 0;
    for (const std::string& reg : kRegisters) records += b.store().Count(reg);
    EXPECT_EQ(records, 34u) << mode;
    EXPECT_EQ(b.store().Count(kRegUser), 6u);
    EXPECT_EQ(b.store().Count(kRegPullRequestFile), 5u);
    // The conversation: #41's three comments and #42's one, and #41's review
    // with its two comments on lines.
    EXPECT_EQ(b.store().Count(kRegIssueComment), 4u);
    EXPECT_EQ(b.store().Count(kRegReview), 1u);
    EXPECT_EQ(b.store().Count(kRegReviewComment), 2u);
  }
}

TEST(CanonicalWorld, ResetReturnsToIt) {
  Booted b;
  ASSERT_TRUE(b.ok);
  const std::string boot = b.dump();
  {
    std::lock_guard<std::mutex> lk(b.server->mu());
    runtime::Ctx ctx = b.server->stepCtx();
    ASSERT_TRUE(ReducerRetargetPullRequest(ctx, kOwner, kRepo, b.livePull(41), "tb-add-retries"));
    rgitUpsertBranchRow(ctx, "tb-owner/tb-repo", kOwner, "new", "tb-owner/tb-repo", "abc");
    b.store().Delete(kRegUser, "actor_b");
    ASSERT_NE(b.dump(), boot);
    b.server->ResetWorld();
  }
  EXPECT_EQ(b.dump(), boot);
  EXPECT_EQ(runtime::FormatRFC3339(b.server->regs().Now()), "2026-02-01T00:00:00Z");
}

TEST(CanonicalWorld, ObjectsAreWhatGitMakes) {
  Booted b;
  ASSERT_TRUE(b.ok);
  rgit_test::TempDir dir;
  const auto& p = dir.path();
  GitOk(p, {"init", "-q", "--bare", "."});

  std::map<std::string, int> census;
  for (const auto& kv : b.objects()) {
    const std::string id(kv.key());
    const json::Object& rec = kv.value().get_object();
    std::optional<gitwire::Object> obj = rgitEncodeObject(rec);
    ASSERT_TRUE(obj) << id;
    EXPECT_EQ(gitwire::Hash(obj->kind, obj->body), id);
    EXPECT_EQ(GitOk(p, {"hash-object", "-w", "-t", obj->kind, "--stdin"}, obj->body), id);
    ++census[obj->kind];
  }
  EXPECT_EQ(census, (std::map<std::string, int>{{"blob", 10}, {"commit", 5}, {"tree", 15}}));
  for (const auto& kv : b.git()->at("refs").get_object())
    GitOk(p, {"update-ref", std::string(kv.key()), std::string(kv.value().get_string())});
  rgit_test::GitRun fsck = rgit_test::Git(p, {"fsck", "--full", "--strict"});
  EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
  EXPECT_EQ(fsck.out, "");

  // Each commit again, made by git from the same tree, parents, identities,
  // dates and message.
  for (const std::string& id : b.store().Keys(kRegCommit)) {
    const json::Object& rec = b.objects().at(id).get_object();
    std::vector<std::string> args = {"commit-tree", std::string(runtime::StringField(rec, "tree"))};
    for (const std::string& parent : rgitStrings(runtime::Field(rec, "parents"))) {
      args.push_back("-p");
      args.push_back(parent);
    }
    const rgitIdent author = rgitIdentFields(runtime::StringField(rec, "author"));
    const rgitIdent committer = rgitIdentFields(runtime::StringField(rec, "committer"));
    const auto secs = [](std::string_view line) {
      return std::to_string(gitwire::ParseIdent(line)->when.unix) + " +0000";
    };
    EXPECT_EQ(author.name, committer.name);
    EXPECT_TRUE(b.store().Get(kRegUser, author.name)) << "identities use the login as the name";
    EXPECT_EQ(GitOk(p, args, std::string(runtime::StringField(rec, "message")),
                    {{"GIT_AUTHOR_NAME", author.name},
                     {"GIT_AUTHOR_EMAIL", author.email},
                     {"GIT_AUTHOR_DATE", secs(runtime::StringField(rec, "author"))},
                     {"GIT_COMMITTER_NAME", committer.name},
                     {"GIT_COMMITTER_EMAIL", committer.email},
                     {"GIT_COMMITTER_DATE", secs(runtime::StringField(rec, "committer"))}}),
              id);
  }

  // Each pull request's seeded counts are git's between its base and head.
  for (int n = 41; n <= 44; ++n) {
    runtime::ConstRecord pull = b.pull(n);
    const std::string base(runtime::StringField(pull->at("base").get_object(), "sha"));
    std::string want;
    for (const std::string& key : b.store().Keys(kRegPullRequestFile)) {
      if (key.rfind(std::to_string(n) + "#", 0) != 0) continue;
      runtime::ConstRecord row = b.store().Get(kRegPullRequestFile, key);
      want += std::to_string(runtime::AsInt64(runtime::Field(row, "additions"))) + "\t" +
              std::to_string(runtime::AsInt64(runtime::Field(row, "deletions"))) + "\t" +
              std::string(runtime::StringField(row, "filename")) + "\n";
    }
    EXPECT_EQ(GitOk(p, {"diff", "--numstat", base, headOf(pull)}) + "\n", want) << n;
  }

  // The test merge commits the world advertises and shows: git makes the
  // same commit from the head's tree, [base, head], the service identity at
  // the head's committer time and the merge message.
  AdvertisedRefs refs = ReducerAdvertisedRefs(b.server->stepCtx(), kOwner, kRepo);
  for (int n = 41; n <= 44; ++n) {
    runtime::ConstRecord pull = b.pull(n);
    const std::string head = headOf(pull);
    const std::string base(runtime::StringField(pull->at("base").get_object(), "sha"));
    const std::string date = std::to_string(rgitCommitTime(rgitSource(&b.objects(), nullptr), head)) + " +0000";
    const std::string byGit = GitOk(p, {"commit-tree", head + "^{tree}", "-p", base, "-p", head},
                                    "Merge " + head + " into " + base + "\n",
                                    {{"GIT_AUTHOR_NAME", "GitHub"},
                                     {"GIT_AUTHOR_EMAIL", std::string(serviceNoReplyEmail)},
                                     {"GIT_AUTHOR_DATE", date},
                                     {"GIT_COMMITTER_NAME", "GitHub"},
                                     {"GIT_COMMITTER_EMAIL", std::string(serviceNoReplyEmail)},
                                     {"GIT_COMMITTER_DATE", date}});
    EXPECT_EQ(runtime::StringField(pull, "merge_commit_sha"), byGit) << n;
    EXPECT_EQ(pullMergeCommitSha(b.server->stepCtx(), kOwner, kRepo, *pull, nullptr), json::Value(byGit)) << n;
    const std::string mergeRef = "refs/pull/" + std::to_string(n) + "/merge";
    if (n <= 42) {  // open and mergeable
      EXPECT_EQ(refs.refs[mergeRef], byGit);
      std::optional<gitwire::Object> obj = rgitObjectFor(b.server->stepCtx(), kOwner, kRepo, byGit, true);
      ASSERT_TRUE(obj);
      EXPECT_EQ(GitOk(p, {"cat-file", "commit", byGit}) + "\n", obj->body);
    } else {
      EXPECT_FALSE(refs.refs.count(mergeRef));
    }
  }
}

TEST(CanonicalWorld, AdvertisedRefs) {
  Booted b;
  ASSERT_TRUE(b.ok);
  AdvertisedRefs refs = ReducerAdvertisedRefs(b.server->stepCtx(), kOwner, kRepo);
  ASSERT_TRUE(refs.found);
  EXPECT_EQ(refs.defaultBranch, "tb-base-branch");
  std::vector<std::string> names;
  for (const auto& [name, id] : refs.refs) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"refs/heads/tb-add-retries", "refs/heads/tb-base-branch",
                                             "refs/heads/tb-bump-deps", "refs/heads/tb-fix-pagination",
                                             "refs/heads/tb-wip-refactor", "refs/pull/41/head", "refs/pull/41/merge",
                                             "refs/pull/42/head", "refs/pull/42/merge", "refs/pull/43/head",
                                             "refs/pull/44/head"}));
  // Refs, branch rows, commit rows and pull requests name the same commits.
  const std::string root = refs.refs.at("refs/heads/tb-base-branch");
  for (const std::string& key : b.store().Keys(kRegBranch)) {
    runtime::ConstRecord row = b.store().Get(kRegBranch, key);
    EXPECT_EQ(refs.refs.at("refs/heads/" + std::string(runtime::StringField(row, "name"))),
              runtime::StringField(row, "sha"));
    EXPECT_TRUE(b.store().Get(kRegCommit, std::string(runtime::StringField(row, "sha"))));
  }
  for (int n = 41; n <= 44; ++n) {
    runtime::ConstRecord pull = b.pull(n);
    EXPECT_EQ(refs.refs.at("refs/pull/" + std::to_string(n) + "/head"), headOf(pull));
    EXPECT_EQ(refs.refs.at("refs/heads/" + std::string(runtime::StringField(pull->at("head").get_object(), "ref"))),
              headOf(pull));
    EXPECT_EQ(runtime::StringField(pull->at("base").get_object(), "sha"), root);
  }
}

TEST(CanonicalWorld, ReprojectionAndRowsReproduceTheSeed) {
  Booted b;
  ASSERT_TRUE(b.ok);
  std::lock_guard<std::mutex> lk(b.server->mu());
  runtime::Ctx ctx = b.server->stepCtx();
  const rgitSource src(&b.objects(), nullptr);

  // Commit rows are what the model renders (the root row without files).
  for (const std::string& id : b.store().Keys(kRegCommit)) {
    json::Object row = rgitRenderCommitRow(ctx, src, id, "tb-owner/tb-repo");
    if (rgitParents(src, id).empty()) {
      row.erase("files");
      row.erase("stats");
    }
    EXPECT_EQ(json::ToString(row), json::ToString(*b.store().Get(kRegCommit, id))) << id;
  }

  for (int n = 41; n <= 44; ++n) {
    const std::string num = std::to_string(n);
    std::map<std::string, std::string> seeded;
    for (const std::string& key : b.store().Keys(kRegPullRequestFile))
      if (key.rfind(num + "#", 0) == 0) seeded[key.substr(num.size() + 1)] = json::ToString(*b.store().Get(kRegPullRequestFile, key));
    runtime::Record pull = b.livePull(n);
    const json::Object before = *pull;
    const std::string head = headOf(pull);

    ASSERT_TRUE(ReducerOpenPullRequest(ctx, kOwner, kRepo, pull)) << n;
    std::map<std::string, std::string> projected;
    for (const std::string& key : b.store().Keys(kRegPullRequestFile)) {
      const std::string prefix = "tb-owner/tb-repo#" + num + "#";
      if (key.rfind(prefix, 0) == 0) projected[key.substr(prefix.size())] = json::ToString(*b.store().Get(kRegPullRequestFile, key));
      EXPECT_NE(key.rfind(num + "#", 0), 0u) << "seeded row left behind: " << key;
    }
    EXPECT_EQ(projected, seeded) << n;
    for (const char* field : {"additions", "deletions", "changed_files", "commits", "statuses_url", "head", "base"})
      EXPECT_EQ(json::ToString(pull->at(field)), json::ToString(before.at(field))) << n << " " << field;
    EXPECT_EQ(runtime::StringField(b.git()->at("refs").get_object(), "refs/pull/" + num + "/head"), head);
  }
  EXPECT_EQ(b.store().Count(kRegPullRequestFile), 5u);
}

}  // namespace
