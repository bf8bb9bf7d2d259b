// Pull projection, retargeting, the test merge commit with the advertised
// refs and object lookup, the pull request effects and the review comment
// count, on small histories made for each test.
#include "twin/git_facts.hpp"
#include "twin/hosts.hpp"
#include "twin/pull_state.hpp"
#include "twin/registers.hpp"
#include "twin/repository_git_reducer.hpp"
#include "twin/rgit_support.hpp"

#include <gtest/gtest.h>

using namespace twin;
using rgit_test::History;
using rgit_test::Obj;
using rgit_test::Rec;

namespace {

// Repository "O/R" (key o/r): main at `base`, a feature branch at `head`
// that changes one file and adds another, and `other`, a branch of its own.
class PullState : public ::testing::Test {
 protected:
  void SetUp() override {
    root = h.Commit({{"keep", "k\n"}, {"old", "gone soon\n"}, {"text", "a\nb\nc\n"}}, {}, 1000);
    base = h.Commit({{"keep", "k\n"}, {"old", "gone soon\n"}, {"text", "a\nb\nc\nd\n"}}, {root}, 2000);
    head = h.Commit({{"keep", "k\n"}, {"old", "gone soon\n"}, {"text", "a\nB\nc\nd\n"}, {"new", "n\n"}}, {base}, 3000);
    other = h.Commit({{"keep", "k\n"}}, {root}, 2500);
    w.store.Put(kRegRepository, "o/r", Rec(R"({"full_name":"O/R","name":"R"})"));
    json::Object refs{{"refs/heads/main", base}, {"refs/heads/feature", head}, {"refs/heads/other", other},
                      {"refs/tags/v1", root}};
    git = runtime::MakeRecord(
        json::Object{{"default_branch", "main"}, {"full_name", "O/R"}, {"objects", h.objects}, {"refs", refs}});
    w.store.Put(kRegRepositoryGit, "o/r", git);
  }

  runtime::Record storePull(int n, const std::string& headSha, const std::string& extra = "") {
    runtime::Record pull = Rec(R"({"number":)" + std::to_string(n) + R"(,"state":"open","head":{"ref":"feature","sha":")" +
                               headSha + R"("},"base":{"ref":"main","sha":")" + base +
                               R"(","repo":{"full_name":"O/R"}})" + extra + "}");
    w.store.Put(kRegPullRequest, "o/r#" + std::to_string(n), pull);
    return pull;
  }

  std::vector<std::string> fileKeys() { return w.store.Keys(kRegPullRequestFile); }

  json::Object& objects() { return git->at("objects").get_object(); }

  rgit_test::World w;
  History h;
  runtime::Record git;
  std::string root, base, head, other;
};

TEST_F(PullState, OpenProjectsFilesCountsAndRefs) {
  runtime::Record pull = storePull(7, head);
  ASSERT_TRUE(ReducerOpenPullRequest(w.ctx, "O", "R.git", pull));

  EXPECT_EQ(fileKeys(), (std::vector<std::string>{"o/r#7#new", "o/r#7#text"}));
  const runtime::ConstRecord text = w.store.Get(kRegPullRequestFile, "o/r#7#text");
  const std::string web = std::string(webBaseURL) + "/O/R";
  const std::string api = std::string(apiBaseURL) + "/repos/O/R";
  EXPECT_EQ(json::ToString(*text),
            json::ToString(Obj(R"({"additions":1,"changes":2,"deletions":1,"filename":"text",)"
                               R"("patch":"@@ -1,4 +1,4 @@\n a\n-b\n+B\n c\n d","pull_number":7,)"
                               R"("sha":")" + rgitCommitFlat(h.src(), head).at("text").SHA +
                               R"(","status":"modified",)"
                               R"("blob_url":")" + web + "/blob/" + head + R"(/text",)"
                               R"("raw_url":")" + web + "/raw/" + head + R"(/text",)"
                               R"("contents_url":")" + api + "/contents/text?ref=" + head + R"("})")));
  EXPECT_EQ(runtime::AsInt64(runtime::Field(pull, "additions")), 2);
  EXPECT_EQ(runtime::AsInt64(runtime::Field(pull, "deletions")), 1);
  EXPECT_EQ(runtime::AsInt64(runtime::Field(pull, "changed_files")), 2);
  EXPECT_EQ(runtime::AsInt64(runtime::Field(pull, "commits")), 1);
  EXPECT_EQ(runtime::StringField(pull, "statuses_url"), api + "/statuses/" + head);
  EXPECT_EQ(runtime::StringField(pull, "updated_at"), "2026-01-01T00:00:00Z");  // the twin's epoch, truncated
  EXPECT_EQ(runtime::StringField(git->at("refs").get_object(), "refs/pull/7/head"), head);
  EXPECT_EQ(w.store.Get(kRegPullRequest, "o/r#7"), pull);

  // A head that is no commit projects nothing.
  runtime::Record bad = storePull(8, h.Blob("k\n"));
  const std::string before = json::ToString(*bad);
  EXPECT_FALSE(ReducerOpenPullRequest(w.ctx, "o", "r", bad));
  EXPECT_EQ(json::ToString(*bad), before);
  EXPECT_FALSE(git->at("refs").get_object().contains("refs/pull/8/head"));
  EXPECT_FALSE(ReducerOpenPullRequest(w.ctx, "o", "r", Rec(R"({"number":9,"head":"x"})")));
}

TEST_F(PullState, BaseThatIsNoCommitListsEveryFileAsAdded) {
  runtime::Record pull = storePull(3, head);
  pull->at("base").get_object()["sha"] = "not-a-commit";
  ASSERT_TRUE(ReducerOpenPullRequest(w.ctx, "o", "r", pull));
  EXPECT_EQ(fileKeys(), (std::vector<std::string>{"o/r#3#keep", "o/r#3#new", "o/r#3#old", "o/r#3#text"}));
  for (const std::string& k : fileKeys())
    EXPECT_EQ(runtime::StringField(w.store.Get(kRegPullRequestFile, k), "status"), "added");
  EXPECT_EQ(runtime::AsInt64(runtime::Field(pull, "commits")), 3);
}

TEST_F(PullState, ReprojectionReplacesOldRowsOfEitherForm) {
  runtime::Record pull = storePull(4, head);
  ASSERT_TRUE(ReducerOpenPullRequest(w.ctx, "o", "r", pull));
  // Rows in the seeded key form: this repository's (by contents_url, or
  // with none) are replaced; another repository's stay.
  w.store.Put(kRegPullRequestFile, "4#text", Rec(R"({"contents_url":"https://x/repos/O/R/contents/text"})"));
  w.store.Put(kRegPullRequestFile, "4#bare", Rec(R"({"filename":"bare"})"));
  w.store.Put(kRegPullRequestFile, "4#theirs", Rec(R"({"contents_url":"https://x/repos/o/other/contents/t"})"));
  w.store.Put(kRegPullRequestFile, "44#text", Rec(R"({"contents_url":"https://x/repos/o/r/contents/text"})"));

  // The head moves: "new" is gone again and "old" is deleted.
  const std::string moved = h.Commit({{"keep", "k\n"}, {"text", "a\nB\nc\nd\n"}}, {head}, 4000);
  objects() = h.objects;
  ASSERT_TRUE(ReducerOpenPullRequest(w.ctx, "o", "r", storePull(4, moved)));
  EXPECT_EQ(fileKeys(), (std::vector<std::string>{"4#theirs", "44#text", "o/r#4#old", "o/r#4#text"}));
  const runtime::ConstRecord old = w.store.Get(kRegPullRequestFile, "o/r#4#old");
  EXPECT_EQ(runtime::StringField(old, "status"), "removed");
  EXPECT_TRUE(runtime::Field(old, "sha")->is_null());
  EXPECT_EQ(runtime::AsInt64(runtime::Field(w.store.Get(kRegPullRequest, "o/r#4"), "commits")), 2);
}

TEST_F(PullState, Retarget) {
  runtime::Record pull = storePull(5, head);
  ASSERT_TRUE(ReducerOpenPullRequest(w.ctx, "o", "r", pull));

  // To a branch that does not exist: false, and the pull request as it was.
  const std::string before = json::ToString(*pull);
  EXPECT_FALSE(ReducerRetargetPullRequest(w.ctx, "o", "r", pull, "nope"));
  EXPECT_EQ(json::ToString(*pull), before);

  ASSERT_TRUE(ReducerRetargetPullRequest(w.ctx, "o", "r", pull, "other"));
  EXPECT_EQ(runtime::StringField(pull->at("base").get_object(), "sha"), other);
  EXPECT_EQ(runtime::StringField(pull->at("base").get_object(), "ref"), "main");  // the caller sets the ref
  EXPECT_EQ(fileKeys(), (std::vector<std::string>{"o/r#5#new", "o/r#5#old", "o/r#5#text"}));
  EXPECT_EQ(runtime::AsInt64(runtime::Field(pull, "commits")), 2);

  // A pull request without a base gets one; a head that is no commit still
  // stores the new base and answers false.
  runtime::Record bare = Rec(R"({"number":6,"head":{"sha":"nothing"}})");
  EXPECT_FALSE(ReducerRetargetPullRequest(w.ctx, "o", "r", bare, "other"));
  EXPECT_EQ(json::ToString(bare->at("base")), R"({"ref":"other","sha":")" + other + R"("})");
  EXPECT_EQ(w.store.Get(kRegPullRequest, "o/r#6"), bare);
}

TEST_F(PullState, TestMergeCommitAndWhereItShows) {
  runtime::Record open = storePull(1, head, R"(,"mergeable":true)");
  runtime::Record unknown = storePull(2, head, R"(,"mergeable":null)");
  runtime::Record closed = storePull(3, head, R"(,"mergeable":true,"state":"closed")");
  runtime::Record moved = storePull(4, head, R"(,"mergeable":true)");
  moved->at("base").get_object()["sha"] = root;  // main has moved on since

  const std::optional<std::string> id = ReducerPullMergeRefSha(w.ctx, "o", "r", *open);
  ASSERT_TRUE(id);
  std::optional<gitwire::Object> obj = rgitObjectFor(w.ctx, "o", "r", *id, true);
  ASSERT_TRUE(obj);
  EXPECT_EQ(gitwire::Hash(obj->kind, obj->body), *id);
  const std::string tree(runtime::StringField(*h.src().raw(head), "tree"));
  EXPECT_EQ(obj->body, "tree " + tree + "\nparent " + base + "\nparent " + head +
                           "\nauthor GitHub <noreply@example.com> 3000 +0000\ncommitter GitHub <noreply@example.com> "
                           "3000 +0000\n\nMerge " + head + " into " + base + "\n");
  // Nothing is stored.
  EXPECT_FALSE(objects().contains(*id));

  AdvertisedRefs refs = ReducerAdvertisedRefs(w.ctx, "O", "R");
  ASSERT_TRUE(refs.found);
  EXPECT_EQ(refs.defaultBranch, "main");
  EXPECT_EQ(refs.refs, (std::map<std::string, std::string>{{"refs/heads/feature", head},
                                                             {"refs/heads/main", base},
                                                             {"refs/heads/other", other},
                                                             {"refs/pull/1/merge", *id},
                                                             {"refs/tags/v1", root}}));

  // Shown as merge_commit_sha: the test merge for an unfinished pull request
  // (also with mergeable null), the fallback otherwise.
  EXPECT_EQ(pullMergeCommitSha(w.ctx, "o", "r", *unknown, nullptr), json::Value(*id));
  EXPECT_EQ(pullMergeCommitSha(w.ctx, "o", "r", *closed, "stored"), json::Value("stored"));
  EXPECT_EQ(pullMergeCommitSha(w.ctx, "o", "r", *moved, 5), json::Value(5));
  EXPECT_EQ(pullMergeCommitSha(w.ctx, "o", "r", Obj(R"({"merged":true})"), nullptr), json::Value(nullptr));
  EXPECT_TRUE(pullIsClosed(Obj(R"({"merged_at":"x"})")));
  EXPECT_FALSE(pullIsClosed(Obj(R"({"merged":"true","merged_at":"","state":"CLOSED"})")));

  // A pull request that is not advertised has its test merge served by no one.
  storePull(1, head, R"(,"mergeable":false)");
  EXPECT_FALSE(rgitObjectFor(w.ctx, "o", "r", *id, false));
  EXPECT_FALSE(ReducerAdvertisedRefs(w.ctx, "o", "r").refs.count("refs/pull/1/merge"));
  EXPECT_FALSE(ReducerAdvertisedRefs(w.ctx, "o", "nope").found);
}

TEST_F(PullState, TestMergeIdIsKeptByWhatItIsMadeOf) {
  runtime::Record open = storePull(1, head);
  auto fresh = [&] { return rgitMergeRefCommit(rgitSourceOf(w.ctx, *git), *git, *open); };
  const std::optional<std::string> first = ReducerPullMergeRefSha(w.ctx, "o", "r", *open);
  ASSERT_TRUE(first);
  EXPECT_EQ(ReducerPullMergeRefSha(w.ctx, "o", "r", *open), first);
  EXPECT_EQ(fresh().id, *first);

  // A record stored under the head's id that is not its content (another
  // world may hold one) gets the id its own fields make, not the kept one.
  objects()[head].get_object()["tree"] = std::string(runtime::StringField(*h.src().raw(other), "tree"));
  const std::optional<std::string> forged = ReducerPullMergeRefSha(w.ctx, "o", "r", *open);
  ASSERT_TRUE(forged);
  EXPECT_NE(*forged, *first);
  EXPECT_EQ(fresh().id, *forged);
  // What is checked on every read is never kept: a base that is no longer
  // the tip, or a head that is no commit, has no test merge.
  (*git)["refs"].get_object()["refs/heads/main"] = other;
  EXPECT_FALSE(ReducerPullMergeRefSha(w.ctx, "o", "r", *open));
  (*git)["refs"].get_object()["refs/heads/main"] = base;
  objects().erase(head);
  EXPECT_FALSE(ReducerPullMergeRefSha(w.ctx, "o", "r", *open));
}

TEST(GitFactMemo, BoundedOldestFirstAndKeysKeepTheirParts) {
  rgitFactMemo memo(2);
  memo.Put("a", "1");
  memo.Put("b", "2");
  memo.Put("a", "3");  // a fact put again is no new entry
  EXPECT_EQ(memo.Find("a"), "3");
  memo.Put("c", "4");
  EXPECT_FALSE(memo.Find("a"));
  EXPECT_EQ(memo.Find("b"), "2");
  EXPECT_EQ(memo.Find("c"), "4");
  EXPECT_EQ(memo.Size(), 2u);
  rgitFactMemo none(0);
  none.Put("a", "1");
  EXPECT_FALSE(none.Find("a"));

  EXPECT_NE(rgitFactKey({"ab", "c"}), rgitFactKey({"a", "bc"}));
  EXPECT_NE(rgitFactKey({std::string_view("a\0b", 3)}), rgitFactKey({"a", "b"}));
  EXPECT_NE(rgitFactKey({"1:a"}), rgitFactKey({"1", "a"}));
}

TEST(GitFactMemo, WeighedFactsGoOldestFirst) {
  rgitFacts<int> memo(10, 5);
  memo.Put("a", 1, 2);
  memo.Put("b", 2, 2);
  memo.Put("c", 3, 2);  // past the weight: the oldest goes
  EXPECT_FALSE(memo.Find("a"));
  EXPECT_EQ(memo.Find("b"), 2);
  memo.Put("b", 4, 3);  // put again, heavier, and still within the bound
  EXPECT_EQ(memo.Find("b"), 4);
  EXPECT_EQ(memo.Find("c"), 3);
  memo.Put("d", 5, 1);  // past it again: b, the oldest, goes
  EXPECT_FALSE(memo.Find("b"));
  EXPECT_EQ(memo.Find("d"), 5);
  memo.Put("huge", 6, 6);  // heavier than the bound alone: never kept, nothing goes
  EXPECT_FALSE(memo.Find("huge"));
  EXPECT_EQ(memo.Find("c"), 3);
  EXPECT_EQ(memo.Size(), 2u);
}

// A range is made once for a register's content and a key, and found after:
// as it is while the register keeps its stamp, and after changes that the
// reader's check finds harmless; one of an unsettled register, or one the
// walk cut short, is never kept; the oldest goes past the bound and is then
// made again, right; one of more ids than the bound is made every time.
TEST(GitFactMemo, CommitRangesAreKeptWhileWhatTheyReadStands) {
  runtime::Store store;
  store.LogChanges("r");
  store.Put("r", "read", runtime::NewRecord());
  int made = 0;
  std::vector<std::string> seen;  // the keys each check was shown
  bool harmless = true;
  auto range = [&](const std::string& key, size_t ids = 1, bool cut = false, const runtime::Store* at = nullptr) {
    return rgitCommitRange(
        at ? at : &store, "r", key,
        [&](const rgitRangeFact&, const std::vector<runtime::Store::Change>& changes) {
          for (const auto& c : changes) seen.push_back(c.key);
          return harmless;
        },
        [&] {
          ++made;
          rgitRangeFact fact;
          fact.ids = rgitIdTexts(std::vector<std::string>(ids, key));
          fact.cost = 7;
          fact.cut = cut;
          return fact;
        });
  };
  const uint64_t walks = rgitRangeWalks();
  const rgitRangeFound first = range("k0");
  EXPECT_TRUE(first.made);
  const rgitRangeFound again = range("k0");
  EXPECT_FALSE(again.made);
  EXPECT_EQ(again.fact, first.fact);
  EXPECT_EQ(again.fact->cost, 7u);
  EXPECT_TRUE(seen.empty());  // the same stamp: nothing to check
  store.Put("r", "elsewhere", runtime::NewRecord());
  EXPECT_EQ(range("k0").fact, first.fact);
  EXPECT_EQ(seen, std::vector<std::string>{"elsewhere"});
  EXPECT_EQ(range("k0").fact, first.fact);  // found at the new stamp since
  EXPECT_EQ(seen.size(), 1u);
  harmless = false;
  store.Put("r", "read", runtime::NewRecord());
  EXPECT_TRUE(range("k0").made);
  harmless = true;
  runtime::Store other;  // another store's register, and an unlogged one
  other.Put("r", "x", runtime::NewRecord());
  EXPECT_TRUE(range("k0", 1, false, &other).made);
  EXPECT_TRUE(range("k0").made);
  store.SetOwnerScoped({{"r", "owner"}});  // never stamped: nothing kept
  EXPECT_TRUE(range("k0").made);
  EXPECT_TRUE(range("k0").made);
  store.SetOwnerScoped({});
  EXPECT_TRUE(range("cut", 1, true).made);
  EXPECT_TRUE(range("cut", 1, true).made);
  for (size_t i = 1; i <= kRgitRangeFacts; ++i) range("k" + std::to_string(i));
  const rgitRangeFound evicted = range("k0");
  EXPECT_TRUE(evicted.made);
  EXPECT_EQ(json::ToString(evicted.fact->ids), R"(["k0"])");
  EXPECT_TRUE(range("big", kRgitRangeIds + 1).made);
  EXPECT_TRUE(range("big", kRgitRangeIds + 1).made);
  EXPECT_EQ(rgitRangeWalks() - walks, static_cast<uint64_t>(made));
}

TEST_F(PullState, PullKey) {
  w.store.Put(kRegPullRequest, "stray", Rec(R"({"number":12,"base":{"repo":{"full_name":"o/R"}}})"));
  w.store.Put(kRegPullRequest, "elsewhere", Rec(R"({"number":13,"base":{"repo":{"full_name":"x/y"}}})"));
  w.store.Put(kRegPullRequest, "o/r#14", Rec(R"({"number":15})"));
  EXPECT_EQ(rgitPullKey(w.ctx, "o", "r", Obj(R"({"number":12})")), "stray");
  EXPECT_EQ(rgitPullKey(w.ctx, "o", "r", Obj(R"({"number":13})")), "o/r#13");
  EXPECT_EQ(rgitPullKey(w.ctx, "o", "r", Obj(R"({"number":"14"})")), "o/r#14");
}

TEST_F(PullState, Effects) {
  runtime::Record pull = storePull(9, head);
  ReducerEmitPullRequestEvent(w.ctx, "eff_pull_request_notification", "opened", "o", "r", *pull);
  rgitEmitSynchronize(w.ctx, "o", "r", *pull, base, head);
  ReducerEmitPullRequestEvent(w.ctx, "eff_merge_notification", "closed", "x", "y", *pull);
  auto [events, next] = w.egress.EventsSince(0);
  ASSERT_EQ(events.size(), 3u);
  const json::Object repo = *w.store.Get(kRegRepository, "o/r");
  EXPECT_EQ(events[0].Effect, "eff_pull_request_notification");
  EXPECT_EQ(events[0].Type, "pull_request");
  EXPECT_EQ(json::ToString(events[0].Payload),
            json::ToString(json::Object{{"action", "opened"}, {"number", 9}, {"pull_request", *pull}, {"repository", repo}}));
  EXPECT_EQ(json::ToString(events[1].Payload),
            json::ToString(json::Object{{"action", "synchronize"}, {"number", 9}, {"before", base}, {"after", head},
                                        {"pull_request", *pull}, {"repository", repo}}));
  EXPECT_EQ(events[2].Effect, "eff_merge_notification");
  EXPECT_TRUE(events[2].Payload.at("repository").is_null());
}

}  // namespace
