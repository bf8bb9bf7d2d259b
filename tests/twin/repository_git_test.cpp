// The repository git model's core: finding a repository's git record, the
// codec between git objects and records (checked against objects the real git
// wrote), history walks, flattening and writing trees, and tree diffs.
#include "twin/registers.hpp"
#include "twin/repository_git.hpp"
#include "twin/repository_git_diff.hpp"
#include "twin/repository_git_reducer.hpp"
#include "twin/rgit_support.hpp"

#include "gitwire/pack.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory_resource>
#include <random>

using namespace twin;
using rgit_test::GitOk;
using rgit_test::History;
using rgit_test::Obj;
using rgit_test::Rec;

namespace {

// The ".git" suffix goes before the name is lower-cased. With the order reversed, "r.GIT" would
// lose its ending and share the key "o/r" with another repository.
TEST(RgitLookup, RepositoryKey) {
  struct Case {
    const char* owner;
    const char* repo;
    const char* key;
  } cases[] = {
      {"TB-Owner", "TB-Repo.git", "tb-owner/tb-repo"},
      {"o", "r.GIT", "o/r.git"},           // the suffix test is case-sensitive
      {"o", "r.git.git", "o/r.git"},       // only one suffix goes
      {"o", ".git", "o/"},
      {"\xC3\x96sten", "\xC3\x84pfel", "\xC3\xB6sten/\xC3\xA4pfel"},  // Unicode lower case
  };
  for (const auto& c : cases) EXPECT_EQ(rgitLowerFull(c.owner, c.repo), c.key) << c.owner << "/" << c.repo;
}

TEST(RgitLookup, RepositoryAndGitRecords) {
  rgit_test::World w;
  // Each row can be found by one route: "a/one" directly by its key, "odd-key" only through its
  // full_name, and "C/Three" only through its key, since its record is empty.
  w.store.Put(kRegRepository, "a/one", Rec(R"({"full_name":"A/One"})"));
  w.store.Put(kRegRepository, "odd-key", Rec(R"({"full_name":"B/Two"})"));
  w.store.Put(kRegRepository, "C/Three", Rec(R"({})"));
  w.store.Put(kRegRepositoryGit, "a/one", Rec(R"({"full_name":"A/One","refs":{}})"));
  w.store.Put(kRegRepositoryGit, "git-odd", Rec(R"({"full_name":"B/TWO","refs":{}})"));
  w.store.Put(kRegRepositoryGit, "nobody/home", Rec(R"({"full_name":"nobody/home"})"));

  EXPECT_TRUE(rgitRepoRecord(w.ctx, "A", "ONE.git"));
  EXPECT_TRUE(rgitRepoRecord(w.ctx, "b", "two"));    // by full_name, ignoring case
  EXPECT_TRUE(rgitRepoRecord(w.ctx, "c", "three"));  // by the key, lower-cased
  EXPECT_FALSE(rgitRepoRecord(w.ctx, "d", "four"));
  // A stored full_name gives the spelling. With no record the caller's own spelling comes back,
  // case kept and ".git" dropped, as "D/Four" shows.
  EXPECT_EQ(rgitFullName(w.ctx, "a", "one"), "A/One");
  EXPECT_EQ(rgitFullName(w.ctx, "D", "Four.git"), "D/Four");

  rgitLoaded one = rgitLoad(w.ctx, "a", "one");
  EXPECT_TRUE(one.found);
  EXPECT_EQ(one.key, "a/one");
  // The returned key is the one the row is stored under, "git-odd", and not the computed "b/two".
  // The record says "B/TWO" while the repository says "B/Two", so this match ignores case too.
  rgitLoaded two = rgitLoad(w.ctx, "b", "two");
  EXPECT_TRUE(two.found);
  EXPECT_EQ(two.key, "git-odd");  // by the record's full_name
  // A git record without a repository record is never found.
  EXPECT_FALSE(rgitLoad(w.ctx, "nobody", "home").found);
}

// A repository with its own repository record but no git record must not
// read or write the git record of another repository.
TEST(RgitLookup, NoGitRecordBorrowsNone) {
  rgit_test::World w;
  History h;
  const std::string root = h.Commit({{"f", "1\n"}}, {}, 100);
  json::Object git{{"default_branch", "main"}, {"full_name", "a/a"}, {"objects", h.objects},
                   {"refs", json::Object{{"refs/heads/main", root}}}};
  // Both repositories are registered, so the refusals below come from the absent git record of z/z
  // and not from an unknown repository.
  w.store.Put(kRegRepository, "a/a", Rec(R"({"full_name":"a/a"})"));
  w.store.Put(kRegRepository, "z/z", Rec(R"({"full_name":"z/z"})"));
  w.store.Put(kRegRepositoryGit, "a/a", runtime::MakeRecord(git));
  // The record is kept as text, so that a change made in place would show in the comparison at the
  // end.
  const std::string before = json::ToString(*w.store.Get(kRegRepositoryGit, "a/a"));

  EXPECT_FALSE(rgitLoad(w.ctx, "z", "z").found);
  EXPECT_FALSE(ReducerAdvertisedRefs(w.ctx, "z", "z").found);
  // The id is a real commit of a/a. Any answer here could only have come from that repository's
  // objects.
  EXPECT_FALSE(rgitObjectFor(w.ctx, "z", "z", root, false));
  // Head and base branch both exist in a/a, so opening or retargeting this pull request would
  // succeed if its git record were borrowed.
  runtime::Record pull = Rec(R"({"number":1,"head":{"sha":")" + root + R"("},"base":{"ref":"main"}})");
  EXPECT_FALSE(ReducerOpenPullRequest(w.ctx, "z", "z", pull));
  EXPECT_FALSE(ReducerRetargetPullRequest(w.ctx, "z", "z", pull, "main"));
  EXPECT_EQ(json::ToString(*w.store.Get(kRegRepositoryGit, "a/a")), before);
  // No file rows may be left by the refused calls, and no git record may be created for z/z.
  EXPECT_EQ(w.store.Count(kRegPullRequestFile), 0u);
  EXPECT_EQ(w.store.Count(kRegRepositoryGit), 1u);
}

// The base repository's name wins, an empty one falls through to the head's, and with neither the
// result is empty. A null repo or a head that is a plain string counts as having no name.
TEST(RgitLookup, PullRepository) {
  EXPECT_EQ(rgitPullRepo(Obj(R"({"base":{"repo":{"full_name":"b/b"}},"head":{"repo":{"full_name":"h/h"}}})")), "b/b");
  EXPECT_EQ(rgitPullRepo(Obj(R"({"base":{"repo":{"full_name":""}},"head":{"repo":{"full_name":"h/h"}}})")), "h/h");
  EXPECT_EQ(rgitPullRepo(Obj(R"({"base":{"repo":null},"head":"x"})")), "");
}

// ---- codec ----------------------------------------------------------------------

// Every object the real git writes, commits with signature and encoding
// headers, tags, executable files, links and nested trees included, comes
// back byte for byte from its record form, under the same id.
TEST(RgitCodec, RoundTripsWhatGitWrites) {
  rgit_test::TempDir dir;
  const auto& p = dir.path();
  GitOk(p, {"init", "-q", "-b", "main", "."});
  rgit_test::WriteFile(p / "a.txt", "alpha\n");
  rgit_test::WriteFile(p / "deep/er/still/b.txt", "beta\n");
  rgit_test::WriteFile(p / "run.sh", "#!/bin/sh\necho hi\n");
  GitOk(p, {"add", "-A"});
  // The executable bit is set in the index, so the mode does not depend on what the file system
  // supports.
  GitOk(p, {"update-index", "--chmod=+x", "run.sh"});
  GitOk(p, {"commit", "-q", "-m", "first"});
  GitOk(p, {"checkout", "-q", "-b", "side"});
  rgit_test::WriteFile(p / "c.txt", "gamma\n");
  GitOk(p, {"add", "-A"});
  GitOk(p, {"commit", "-q", "-m", "side\n\nwith a body\n"});
  GitOk(p, {"checkout", "-q", "main"});
  GitOk(p, {"rm", "-q", "a.txt"});
  GitOk(p, {"commit", "-q", "-m", "drop a"});
  // Main dropped a.txt while side added c.txt, so this is a true merge commit and gives the codec
  // a record with two parents.
  GitOk(p, {"merge", "-q", "--no-ff", "-m", "merge side", "side"});
  GitOk(p, {"tag", "-a", "-m", "release\n", "v1"});
  const std::string tree = GitOk(p, {"rev-parse", "HEAD^{tree}"});
  const std::string head = GitOk(p, {"rev-parse", "HEAD"});
  // This blob holds a link's target text. The tree made from it gets its 120000 entry without a
  // symbolic link on disk.
  const std::string link = GitOk(p, {"hash-object", "-w", "--stdin"}, "a.txt");
  GitOk(p, {"mktree"}, "120000 blob " + link + "\tlink\n040000 tree " + tree + "\tsub\n");
  // Written by hand to hold what the commands above do not produce: an encoding header, a
  // signature whose continuation lines start with a space (one holds nothing else), and a message
  // ending in blank lines.
  const std::string signedCommit = "tree " + tree + "\nparent " + head +
                                   "\nauthor A <a@x> 1700000000 +0130\ncommitter C <c@x> 1700000001 -0700\n"
                                   "encoding ISO-8859-1\ngpgsig -----BEGIN PGP SIGNATURE-----\n \n iQEzBAAB\n"
                                   " -----END PGP SIGNATURE-----\n\nsigned\n\n\ntrailing blank lines\n";
  GitOk(p, {"hash-object", "-w", "-t", "commit", "--stdin"}, signedCommit);

  const auto objects = rgit_test::AllObjects(p);
  // The steps above write 19 objects: 5 blobs, 8 trees, 5 commits and a tag. The lower bound keeps
  // the loop from passing on a short or empty list.
  ASSERT_GE(objects.size(), 15u);
  std::set<std::string> kinds;
  for (const auto& [id, obj] : objects) {
    const auto& [kind, body] = obj;
    kinds.insert(kind);
    std::optional<json::Object> rec = gitStructured(kind, body);
    ASSERT_TRUE(rec) << kind << " " << id;
    std::optional<gitwire::Object> back = rgitEncodeObject(*rec);
    ASSERT_TRUE(back) << id;
    EXPECT_EQ(back->kind, kind);
    EXPECT_EQ(back->body, body) << id;
    // A new map for each object, hiding the outer list. The id returned is computed from the
    // encoded record, so equality with git's id checks kind and body together.
    json::Object objects;
    EXPECT_EQ(rgitStoreObject(objects, *rec), id);
  }
  // Shows that the loop really met all four kinds, so none passed by being absent.
  EXPECT_EQ(kinds, (std::set<std::string>{"blob", "commit", "tag", "tree"}));

  std::optional<json::Object> sig = gitStructured("commit", signedCommit);
  ASSERT_TRUE(sig);
  // Headers without a field of their own are kept verbatim in one string, in order, continuation
  // lines included and without a final newline.
  EXPECT_EQ(runtime::StringField(*sig, "extra_headers"),
            "encoding ISO-8859-1\ngpgsig -----BEGIN PGP SIGNATURE-----\n \n iQEzBAAB\n -----END PGP SIGNATURE-----");
  // Only the first blank line ends the headers. Later blank lines belong to the message and must
  // survive, or the id would change.
  EXPECT_EQ(runtime::StringField(*sig, "message"), "signed\n\n\ntrailing blank lines\n");
}

TEST(RgitCodec, CommitHeaders) {
  struct Case {
    const char* body;
    const char* record;  // the record gitStructured makes
  } cases[] = {
      // a later tree line wins; continuation lines of a known header go
      {"tree a\ntree b\nauthor X\n more\nx-y 1\n z\n\nmsg",
       R"({"type":"commit","tree":"b","author":"X","parents":[],"extra_headers":"x-y 1\n z","message":"msg"})"},
      // no blank line: all headers, empty message
      {"tree t\nparent p1\nparent p2", R"({"type":"commit","tree":"t","parents":["p1","p2"],"message":""})"},
      // a continuation line with nothing before it is dropped
      {" lost\ntree t\n\n", R"({"type":"commit","tree":"t","parents":[],"message":""})"},
  };
  for (const auto& c : cases) {
    // Parsing is lenient: odd commit bodies still give a record. These cases fix what is kept, and
    // do not promise that the same bytes come back.
    std::optional<json::Object> rec = gitStructured("commit", c.body);
    ASSERT_TRUE(rec) << c.body;
    EXPECT_EQ(json::ToString(*rec), json::ToString(Obj(c.record))) << c.body;
  }

  // Without extra headers exactly one blank line separates header and message.
  std::optional<gitwire::Object> enc = rgitEncodeObject(
      Obj(R"({"type":"commit","tree":"t","parents":["p",7],"author":"a","committer":5,"message":"m\n"})"));
  ASSERT_TRUE(enc);
  // Values that are not strings are written as empty text, but their lines stay: parent 7 becomes
  // "parent " and committer 5 becomes "committer ". The number of parents is therefore unchanged.
  EXPECT_EQ(enc->body, "tree t\nparent p\nparent \nauthor a\ncommitter \n\nm\n");
  enc = rgitEncodeObject(Obj(R"({"type":"commit","tree":"t","extra_headers":"gpgsig x\n y\n","message":""})"));
  ASSERT_TRUE(enc);
  // The newline that already ends extra_headers is not doubled, so one blank line still follows. A
  // missing author or committer gives an empty line of that header, while missing parents give no
  // line.
  EXPECT_EQ(enc->body, "tree t\nauthor \ncommitter \ngpgsig x\n y\n\n");
}

TEST(RgitCodec, TreesAndOtherKinds) {
  rgit_test::TempDir dir;
  GitOk(dir.path(), {"init", "-q", "--bare", "."});
  const std::string blob = GitOk(dir.path(), {"hash-object", "-w", "--stdin"}, "x\n");
  const std::string sub = GitOk(dir.path(), {"mktree"}, "100644 blob " + blob + "\tf\n");
  // Git's own id for the three entries is the reference. Git sorts a directory as if its name
  // ended in a slash, and "." < "/" < "0", so the order is a.b, a, a0.
  const std::string want =
      GitOk(dir.path(), {"mktree"}, "100644 blob " + blob + "\ta.b\n040000 tree " + sub + "\ta\n100755 blob " +
                                        blob + "\ta0\n");
  // Entries read leniently: out of order, a zero-padded directory mode,
  // extra items ignored, short rows skipped.
  json::Object tree = Obj(R"({"type":"tree","entries":[["100755","a0",")" + blob + R"(","extra"],["040000","a",")" +
                          sub + R"("],["100644","a.b",")" + blob + R"("],["100644","short"],"not a row"]})");
  json::Object objects;
  // The rows come in as a0, a, a.b, and the directory mode as 040000. The ids can agree only if
  // the encoder sorts them git's way and drops the leading zero.
  EXPECT_EQ(rgitStoreObject(objects, tree), want);
  // Five rows go in and three come out: the one with two items and the one that is no list are
  // skipped, while a fourth item is ignored.
  EXPECT_EQ(rgitEntryTriples(tree).size(), 3u);
  const json::Object list = Obj(R"({"l":["a",1,null,"b"]})");
  // Items that are not strings turn into empty strings instead of vanishing, so positions and
  // length are kept.
  EXPECT_EQ(rgitStrings(&list.at("l")), (std::vector<std::string>{"a", "", "", "b"}));

  // What cannot be encoded is not stored.
  for (const char* bad : {R"({"type":"tree","entries":[["100644","a/b","0000000000000000000000000000000000000000"]]})",
                          R"({"type":"tree","entries":[["100644","a","nohex"]]})", R"({"type":"note","text":"x"})",
                          R"({"text":"x"})"}) {
    // A new map for each case, so that emptiness proves nothing was stored. The cases are a slash
    // in an entry name, an id that is not hex, an unknown type and no type at all.
    json::Object objs;
    EXPECT_EQ(rgitStoreObject(objs, Obj(bad)), "") << bad;
    EXPECT_TRUE(objs.empty());
  }
  // The body stops after the name, with no NUL and no 20-byte id, so it is refused as a whole.
  EXPECT_FALSE(gitStructured("tree", "100644 a"));
  EXPECT_FALSE(gitStructured("note", "x"));
  // The length is given because a plain C string would end at the NUL: 3 + 1 + 4 = 8 bytes. The
  // body has no tag headers, yet it is accepted and comes back unchanged.
  std::optional<json::Object> tag = gitStructured("tag", std::string("raw\0body", 8));
  ASSERT_TRUE(tag);
  EXPECT_EQ(rgitEncodeObject(*tag)->body, std::string("raw\0body", 8));
}

// ---- history ----------------------------------------------------------------------

// The order of a range as the rule states it, computed the slow way: rescan
// the remaining range for the oldest ready commit each time.
std::vector<std::string> slowCommitsBetween(const rgitSource& src, const std::string& head, const std::string& base) {
  // The range is everything reachable from head minus everything reachable from base. An empty
  // base excludes nothing, so head's whole history is listed.
  rgitIdSet inBase, inHead;
  if (!base.empty()) rgitReach(src, base, inBase);
  rgitReach(src, head, inHead);
  std::set<std::string> range;
  for (const auto& id : inHead)
    if (!inBase.count(id)) range.insert(id);
  std::set<std::string> emitted;
  std::vector<std::string> out;
  // Each pass emits one commit, found by a full rescan. That is slow, but simple enough to serve
  // as the reference for rgitCommitsBetween.
  while (out.size() < range.size()) {
    std::string best;
    int64_t bestTime = 0;
    for (const std::string& id : range) {
      if (emitted.count(id)) continue;
      bool ready = true;
      // Only parents inside the range hold a commit back. One reachable from base will never be
      // emitted, and waiting for it would block its children for good.
      for (const std::string& p : rgitParents(src, id))
        if (range.count(p) && !emitted.count(p)) ready = false;
      if (!ready) continue;
      const int64_t t = rgitCommitTime(src, id);
      // The oldest ready commit wins, and equal times go to the smaller id, so the order is fully
      // determined.
      if (best.empty() || t < bestTime || (t == bestTime && id < best)) {
        best = id;
        bestTime = t;
      }
    }
    // Nothing ready with commits left means that they wait for each other in a cycle. Without this
    // break the outer loop would never end.
    if (best.empty()) break;
    emitted.insert(best);
    out.push_back(best);
  }
  return out;
}

TEST(RgitHistory, CommitsBetweenFollowsTheRuleOnRandomHistories) {
  // The fixed seed yields the same histories on each run, so a failing round number can be
  // reproduced.
  std::mt19937 rng(20260201);
  for (int round = 0; round < 25; ++round) {
    History h;
    std::vector<std::string> ids;
    for (int i = 0; i < 40; ++i) {
      std::vector<std::string> parents;
      // Zero to two parents, drawn from commits already made, so there are no cycles. Several
      // roots can arise, and the same parent may be drawn twice.
      const int np = ids.empty() ? 0 : static_cast<int>(rng() % 3);
      for (int k = 0; k < np; ++k) parents.push_back(ids[rng() % ids.size()]);
      // Few distinct times, so that ties are common; times need not grow.
      ids.push_back(h.Commit({{"f", std::to_string(i)}}, parents, 100 + rng() % 4, "c" + std::to_string(i) + "\n"));
    }
    // With 40 commits the head is one of indices 35 to 39. The base can be any commit, even the
    // head itself or one unrelated to it, and is empty in about one round of four.
    const std::string head = ids[ids.size() - 1 - rng() % 5];
    const std::string base = rng() % 4 == 0 ? std::string() : ids[rng() % ids.size()];
    std::vector<std::string> got = rgitCommitsBetween(h.src(), head, base);
    EXPECT_EQ(got, slowCommitsBetween(h.src(), head, base)) << "round " << round;
  }
}

TEST(RgitHistory, CommitsBetweenEdges) {
  History h;
  const std::string root = h.Commit({{"f", "0"}}, {}, 100);
  const std::string a = h.Commit({{"f", "a"}}, {root}, 200);
  const std::string b = h.Commit({{"f", "b"}}, {root}, 200);
  const std::string merge = h.Commit({{"f", "m"}}, {b, a}, 150);  // older than both parents
  auto src = h.src();

  // Both commits have time 200, so the smaller id comes first. The ids are hashes, so the test
  // works out the order instead of assuming it.
  const std::string first = std::min(a, b), second = std::max(a, b);
  // The merge has time 150 and its parents 200, yet it comes last: a commit waits for its parents
  // in the range, whatever its time.
  EXPECT_EQ(rgitCommitsBetween(src, merge, root), (std::vector<std::string>{first, second, merge}));
  EXPECT_EQ(rgitCommitsBetween(src, merge, ""), (std::vector<std::string>{root, first, second, merge}));
  EXPECT_TRUE(rgitCommitsBetween(src, a, merge).empty());  // head reachable from base
  EXPECT_TRUE(rgitCommitsBetween(src, "", root).empty());
  // A head that is no commit gives an empty range, whereas a base that is missing merely excludes
  // nothing.
  EXPECT_TRUE(rgitCommitsBetween(src, h.Blob("not a commit"), "").empty());
  EXPECT_EQ(rgitCommitsBetween(src, a, "missing"), (std::vector<std::string>{root, a}));
}

TEST(RgitHistory, CyclesOfRecordsStop) {
  // Records that name each other as parents (only stored data can do this).
  History h;
  // These keys are invented and are not hashes of their records. Commits 1 and 2 name each other,
  // 2 also names 3, and 4 names itself.
  h.objects["1111111111111111111111111111111111111111"] =
      Obj(R"({"type":"commit","parents":["2222222222222222222222222222222222222222"],"committer":"c <c> 1 +0000"})");
  h.objects["2222222222222222222222222222222222222222"] = Obj(
      R"({"type":"commit","parents":["1111111111111111111111111111111111111111","3333333333333333333333333333333333333333"]})");
  h.objects["3333333333333333333333333333333333333333"] = Obj(R"({"type":"commit","parents":[]})");
  h.objects["4444444444444444444444444444444444444444"] =
      Obj(R"({"type":"commit","parents":["4444444444444444444444444444444444444444"]})");
  auto src = h.src();
  rgitIdSet reach;
  rgitReach(src, "1111111111111111111111111111111111111111", reach);
  // The walk goes 1, 2, then back to 1 and on to 3. Each id is entered once, so it ends with
  // three.
  EXPECT_EQ(reach.size(), 3u);
  // Only the commit outside the cycle can come out.
  EXPECT_EQ(rgitCommitsBetween(src, "1111111111111111111111111111111111111111", ""),
            (std::vector<std::string>{"3333333333333333333333333333333333333333"}));
  // A commit that is its own parent is never ready, so the range comes out empty instead of
  // looping.
  EXPECT_TRUE(rgitCommitsBetween(src, "4444444444444444444444444444444444444444", "").empty());
  EXPECT_EQ(rgitMergeBase(src, "4444444444444444444444444444444444444444", "1111111111111111111111111111111111111111"),
            "");
}

TEST(RgitHistory, DeepHistoryStaysOffTheStack) {
  History h;
  std::string tip;
  // All the commits share one empty tree, so the cost of the test lies in the chain of parents.
  const std::string tree = rgitWriteTree(h.objects, {});
  // A walk that recursed once per commit would need 60000 nested calls here, which is what this
  // depth guards against.
  constexpr int kDepth = 60000;
  std::vector<std::string> chain;
  for (int i = 0; i < kDepth; ++i) {
    json::Array parents;
    if (!tip.empty()) parents.push_back(json::Value(tip));
    tip = h.Raw(json::Object{{"type", "commit"},
                             {"tree", tree},
                             {"parents", std::move(parents)},
                             {"author", "a <a> 1 +0000"},
                             {"committer", "a <a> " + std::to_string(1000 + i) + " +0000"},
                             {"message", std::to_string(i)}});
    chain.push_back(tip);
  }
  auto src = h.src();
  EXPECT_EQ(rgitCommitsBetween(src, tip, ""), chain);
  // The tip has index 59999 and the base 30000. That leaves 30001 to 59999, which is 29999
  // commits, or kDepth / 2 - 1.
  EXPECT_EQ(rgitCommitsBetween(src, tip, chain[kDepth / 2]).size(), static_cast<size_t>(kDepth / 2 - 1));
  EXPECT_EQ(rgitMergeBase(src, chain[5], tip), chain[5]);
}

TEST(RgitHistory, MergeBase) {
  History h;
  const std::string root = h.Commit({{"f", "0"}}, {}, 1);
  const std::string x = h.Commit({{"f", "x"}}, {root}, 2);
  const std::string y = h.Commit({{"f", "y"}}, {root}, 2);
  const std::string xy = h.Commit({{"f", "xy"}}, {x, y}, 3);
  const std::string y2 = h.Commit({{"f", "y2"}}, {y}, 3);
  const std::string alone = h.Commit({{"g", "1"}}, {}, 4);
  auto src = h.src();
  EXPECT_EQ(rgitMergeBase(src, xy, x), x);  // b reachable from a
  // Both y and root are shared by the two histories. The answer is y, the nearer one, and not the
  // common root.
  EXPECT_EQ(rgitMergeBase(src, y2, xy), y);
  EXPECT_EQ(rgitMergeBase(src, x, y2), root);
  EXPECT_EQ(rgitMergeBase(src, x, xy), x);  // the arguments are not interchangeable
  // The histories share no commit, which is reported as an empty id.
  EXPECT_EQ(rgitMergeBase(src, alone, x), "");
}

// ---- trees ------------------------------------------------------------------------

TEST(RgitTrees, WritingMatchesGitAndFlatteningInverts) {
  rgit_test::TempDir dir;
  const auto& p = dir.path();
  GitOk(p, {"init", "-q", "-b", "main", "."});
  // The names surround the directory "a" in git's order: "a-b", "a.b", "a/", "a0". Sorting by bare
  // names would put "a" first and give the root tree another id.
  for (const char* f : {"a.b", "a/x", "a/y/z", "a0", "a-b/c", "b", "zz/top"})
    rgit_test::WriteFile(p / f, std::string(f) + "\n");
  // The link is stored as a blob holding the text "a/x". It is listed as an entry of its own and
  // is not followed.
  std::filesystem::create_symlink("a/x", p / "link");
  GitOk(p, {"add", "-A"});
  GitOk(p, {"update-index", "--chmod=+x", "b"});
  GitOk(p, {"commit", "-q", "-m", "one"});
  History h;
  for (const auto& [id, obj] : rgit_test::AllObjects(p)) h.objects[id] = *gitStructured(obj.first, obj.second);
  const std::string commit = GitOk(p, {"rev-parse", "HEAD"});
  bool whole = false;
  const rgitFlat flat = rgitCommitFlat(h.src(), commit, &whole);
  EXPECT_TRUE(whole);
  // The walk lists what git lists: every file with its mode and blob id.
  std::string listed;
  for (const auto& [path, file] : flat) listed += file.Mode + " blob " + file.SHA + "\t" + path + "\n";
  // GitOk's result lacks the last newline, so one is added. The order must agree as well, since
  // the list is compared as one string.
  EXPECT_EQ(listed, GitOk(p, {"ls-tree", "-r", "--full-tree", commit}) + "\n");
  EXPECT_EQ(flat.size(), 8u);

  // Starting from an empty map, only the trees written here are counted. The file blobs are named
  // by id and need not be present.
  json::Object fresh;
  EXPECT_EQ(rgitWriteTree(fresh, flat), GitOk(p, {"rev-parse", "HEAD^{tree}"}));
  // Must be checked before the empty tree is written below, which adds a sixth object. Writing
  // "a/" again adds none, as its trees are already there.
  EXPECT_EQ(fresh.size(), 5u);  // the root and a, a/y, a-b, zz
  EXPECT_EQ(rgitWriteTreeDir(fresh, flat, "a/"), GitOk(p, {"rev-parse", "HEAD:a"}));
  EXPECT_EQ(rgitWriteTree(fresh, {}), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
  EXPECT_TRUE(fresh.contains("4b825dc642cb6eb9a060e54bf8d69288fbee4904"));
}

TEST(RgitTrees, FileBeatsDirectoryOfTheSameName) {
  History h;
  const std::string blob = h.Blob("x\n");
  json::Object objects;
  // A flat map can hold both "p" and "p/q", but a tree has room for only one entry named "p". The
  // file is kept and everything below the directory is dropped.
  const std::string withDir = rgitWriteTree(objects, {{"p", {"100644", blob}}, {"p/q", {"100644", blob}}});
  json::Object expect;
  EXPECT_EQ(withDir, rgitWriteTree(expect, {{"p", {"100644", blob}}}));
}

TEST(RgitTrees, FlatteningStopsAtCyclesAndLimits) {
  History h;
  const std::string blob = h.Blob("leaf\n");
  // A tree that lists itself (only stored records can): the walk stops at
  // the repeated id; a subtree listed twice appears at both places.
  const std::string self = "5555555555555555555555555555555555555555";
  h.objects[self] = Obj(R"({"type":"tree","entries":[["100644","f",")" + blob + R"("],["40000","again",")" + self +
                        R"("]]})");
  rgitFlat flat;
  // Holds the trees between the root and the current place, not all trees seen. That lets one
  // subtree appear twice side by side while a tree inside itself is stopped. It must be empty
  // again after each walk.
  std::set<std::string> onPath;
  // Stopping at a repeated id still answers true: a cycle is skipped and does not count as a
  // listing cut short by the limits.
  EXPECT_TRUE(rgitFlattenGuard(h.src(), self, "", flat, onPath));
  EXPECT_EQ(flat.size(), 1u);
  EXPECT_TRUE(onPath.empty());
  const std::string sub = h.Raw(Obj(R"({"type":"tree","entries":[["100644","f",")" + blob + R"("]]})"));
  const std::string twice =
      h.Raw(Obj(R"({"type":"tree","entries":[["40000","x",")" + sub + R"("],["40000","y",")" + sub + R"("]]})"));
  flat.clear();
  // The prefix is put before each path, and found files are added to the map passed in, which is
  // why it is cleared between walks.
  EXPECT_TRUE(rgitFlattenGuard(h.src(), twice, "pre/", flat, onPath));
  EXPECT_EQ(flat.size(), 2u);
  EXPECT_TRUE(flat.count("pre/x/f") && flat.count("pre/y/f"));

  // Deeper than git allows: no stack growth, and nothing below the limit.
  std::string deep = h.Raw(Obj(R"({"type":"tree","entries":[["100644","bottom",")" + blob + R"("]]})"));
  // Each level holds a file "f" beside the next directory, so the number of files listed tells how
  // many levels were visited.
  for (size_t i = 0; i < kRgitMaxTreeDepth + 500; ++i)
    deep = h.Raw(Obj(R"({"type":"tree","entries":[["40000","d",")" + deep + R"("],["100644","f",")" + blob +
                     R"("]]})"));
  flat.clear();
  // False reports that the limit cut the walk short. What was found above it stays in the map, and
  // onPath is still unwound.
  EXPECT_FALSE(rgitFlattenGuard(h.src(), deep, "", flat, onPath));
  EXPECT_EQ(flat.size(), kRgitMaxTreeDepth);
  EXPECT_TRUE(onPath.empty());
  EXPECT_FALSE(std::any_of(flat.begin(), flat.end(), [](const auto& kv) { return kv.first.ends_with("bottom"); }));

  // Every level names its subtree twice: 2^40 paths would follow.
  std::string wide = sub;
  // Only 40 more tree objects are stored, but each level doubles the paths. There is no cycle for
  // onPath to catch, so only a bound on the work can stop this.
  for (int i = 0; i < 40; ++i)
    wide = h.Raw(Obj(R"({"type":"tree","entries":[["40000","l",")" + wide + R"("],["40000","r",")" + wide + R"("]]})"));
  flat.clear();
  EXPECT_FALSE(rgitFlattenGuard(h.src(), wide, "", flat, onPath));
  EXPECT_GT(flat.size(), 0u);
  EXPECT_LE(flat.size(), kRgitMaxFlatEntries);
  EXPECT_TRUE(onPath.empty());

  // The whole-tree form of a commit refuses what the limits cut short.
  auto commitOf = [&](const std::string& tree) {
    return h.Raw(json::Object{{"type", "commit"}, {"tree", tree}, {"parents", json::Array{}},
                              {"author", "A <a@x> 1 +0000"}, {"committer", "A <a@x> 1 +0000"}, {"message", "m\n"}});
  };
  const std::string wideCommit = commitOf(wide);
  const std::string twiceCommit = commitOf(twice);
  // A partial listing would look as if files had been deleted, so this form returns nothing at all
  // once a limit is hit.
  EXPECT_FALSE(rgitWholeCommitFlat(h.src(), wideCommit));
  ASSERT_TRUE(rgitWholeCommitFlat(h.src(), twiceCommit));
  EXPECT_EQ(rgitWholeCommitFlat(h.src(), twiceCommit)->size(), 2u);
}

TEST(RgitTrees, DiffOfFlatTrees) {
  History h;
  const std::string same = h.Blob("same\n");
  const std::string oldText = h.Blob("one\ntwo\nthree\n");
  const std::string newText = h.Blob("one\n2\nthree\nfour\n");
  // The NUL is at offset 7999, the last of the first 8000 bytes, so the blob counts as binary. In
  // the next blob it is at offset 8000, one past them, and that blob is still text.
  const std::string binary = h.Blob(std::string(7999, 'x') + std::string(1, '\0'));
  const std::string lateNul = h.Blob(std::string(8000, 'y') + std::string(1, '\0') + "\n");
  const rgitFlat before = {{"bin", {"100644", same}},      {"gone", {"100644", same}},
                           {"late", {"100644", same}},     {"mode", {"100644", same}},
                           {"text", {"100644", oldText}},  {"z-same", {"100644", same}}};
  const rgitFlat after = {{"bin", {"100644", binary}},   {"late", {"100644", lateNul}},
                          {"mode", {"100755", same}},    {"new", {"100644", newText}},
                          {"text", {"100644", newText}}, {"z-same", {"100644", same}}};
  // Rows come in path order, and "z-same" has none because mode and blob both agree. A binary
  // change has no patch field, while a change of mode alone has an empty patch and zero counts.
  std::vector<json::Object> files = rgitDiffFlat(h.src(), before, after);
  std::vector<std::string> got;
  for (const json::Object& f : files) got.push_back(json::ToString(f));
  const std::vector<std::string> want = {
      R"({"additions":0,"changes":0,"deletions":0,"filename":"bin","sha":")" + binary + R"(","status":"modified"})",
      R"({"additions":0,"changes":1,"deletions":1,"filename":"gone","patch":"@@ -1 +0,0 @@\n-same","sha":null,"status":"removed"})",
      R"({"additions":1,"changes":2,"deletions":1,"filename":"late","patch":"@@ -1 +1 @@\n-same\n+)" +
          std::string(8000, 'y') + R"(\u0000","sha":")" + lateNul + R"(","status":"modified"})",
      R"({"additions":0,"changes":0,"deletions":0,"filename":"mode","patch":"","sha":")" + same +
          R"(","status":"modified"})",
      R"({"additions":4,"changes":4,"deletions":0,"filename":"new","patch":"@@ -0,0 +1,4 @@\n+one\n+2\n+three\n+four","sha":")" +
          newText + R"(","status":"added"})",
      R"({"additions":2,"changes":3,"deletions":1,"filename":"text","patch":"@@ -1,3 +1,4 @@\n one\n-two\n+2\n three\n+four","sha":")" +
          newText + R"(","status":"modified"})",
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(rgitBlobText(h.src(), binary).second, true);
  EXPECT_EQ(rgitBlobText(h.src(), lateNul).second, false);
  // A blob that cannot be found reads as empty text and not as binary.
  EXPECT_EQ(rgitBlobText(h.src(), "missing"), (std::pair<std::string, bool>{"", false}));
}

// ---- the object source with a pack store ---------------------------------------------

TEST(RgitSource, PackStoreBehindTheObjectsMap) {
  rgit_test::TempDir dir;
  const auto& p = dir.path();
  GitOk(p, {"init", "-q", "-b", "main", "."});
  rgit_test::WriteFile(p / "f", "packed\n");
  GitOk(p, {"add", "-A"});
  GitOk(p, {"commit", "-q", "-m", "packed"});
  const std::string commit = GitOk(p, {"rev-parse", "HEAD"});
  const std::string blob = GitOk(p, {"rev-parse", "HEAD:f"});
  const std::string list = GitOk(p, {"rev-list", "--objects", "HEAD"});
  // The list names the commit, its tree and its blob. The command prints the hash that forms part
  // of the names of the two files read next.
  const std::string name = GitOk(p, {"pack-objects", "--quiet", "pk"}, list + "\n");
  const std::string packBytes = rgit_test::ReadFile(p / ("pk-" + name + ".pack"));
  const std::string idxBytes = rgit_test::ReadFile(p / ("pk-" + name + ".idx"));
  auto idx = gitwire::MemorySource(idxBytes);
  auto opened = gitwire::OpenPack(gitwire::MemorySource(packBytes), *idx, static_cast<int64_t>(packBytes.size()));
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  rgitPack pack = *opened;

  json::Object objects;
  // This blob exists only in the map and the packed objects only in the pack, so each check below
  // shows which of the two answered.
  const std::string loose = rgitStoreObject(objects, Obj(R"({"type":"blob","text":"loose\n"})"));
  rgitSource src(&objects, pack);
  EXPECT_TRUE(rgitIsCommit(src, commit));
  EXPECT_EQ(rgitCommitFlat(src, commit).at("f").SHA, blob);
  EXPECT_EQ(rgitBlobText(src, blob).first, "packed\n");
  // One look-up covers both places, and an id in neither is reported as absent.
  EXPECT_TRUE(src.has(blob) && src.has(loose) && !src.has("0123456789012345678901234567890123456789"));
  EXPECT_EQ(src.get(commit)->kind, "commit");
  EXPECT_FALSE(src.raw(""));

  // Readers through rgitLoad see the pack of the context's pack source; the
  // dumb object path serves only what the objects map holds.
  struct FixedPack : rgitPackSource {
    rgitPack pack;
    rgitPack ActivePack() override { return pack; }
  };
  rgit_test::World w;
  w.store.Put(kRegRepository, "o/r", Rec("{}"));
  w.store.Put(kRegRepositoryGit, "o/r", runtime::MakeRecord(json::Object{{"objects", objects}}));
  auto source = std::make_shared<FixedPack>();
  source->pack = pack;
  w.ctx.Extension = source;
  // The same packed blob is found with false as the last argument and refused with true, which
  // limits the look-up to the objects map.
  EXPECT_TRUE(rgitObjectFor(w.ctx, "o", "r", blob, false));
  EXPECT_FALSE(rgitObjectFor(w.ctx, "o", "r", blob, true));
  EXPECT_EQ(rgitObjectFor(w.ctx, "o", "r", loose, true)->body, "loose\n");
  w.ctx.Extension = nullptr;
  // Without the extension the packed blob is gone again: the earlier look-up did not copy it into
  // the stored record.
  EXPECT_FALSE(rgitObjectFor(w.ctx, "o", "r", blob, false));
}

}  // namespace

// A memo of diffs takes arena memory for each pair of blobs it has not seen,
// never for a look-up of one it has: a history that changes a file back and
// forth asks the same pairs over and over.
TEST(RgitDiffMemo, ALookUpOfAPairSeenTakesNoArenaMemory) {
  // Stands beneath the memo's arena and counts each request for memory, then passes it to the
  // ordinary heap.
  struct Counting final : std::pmr::memory_resource {
    size_t blocks = 0;
    void* do_allocate(size_t bytes, size_t align) override {
      ++blocks;
      return std::pmr::new_delete_resource()->allocate(bytes, align);
    }
    void do_deallocate(void* p, size_t bytes, size_t align) override {
      std::pmr::new_delete_resource()->deallocate(p, bytes, align);
    }
    // Equal only to itself, because memory taken from one resource may be returned only to an
    // equal one.
    bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
  } upstream;
  twin::rgitDiffMemo memo(&upstream);
  // The source holds no objects, so neither blob can be read. The test depends on the memo's
  // storage and not on what the diffs contain.
  const twin::rgitSource src;
  const twin::rgitFile a{"100644", std::string(40, 'a')}, b{"100644", std::string(40, 'b')};
  memo.Get(src, &a, &b);
  // A diff has a direction, so both orders are asked once before the count is taken. Otherwise the
  // second could take memory inside the loop.
  memo.Get(src, &b, &a);
  const size_t seen = upstream.blocks;
  // An arena takes memory in larger blocks, so a few small allocations could hide in space already
  // held. Over 40000 look-ups they would add up and force another block.
  for (int i = 0; i < 20000; ++i) {
    memo.Get(src, &a, &b);
    memo.Get(src, &b, &a);
  }
  EXPECT_EQ(upstream.blocks, seen);
}
