// The merge and update-branch reducers on a repository whose history the
// real git made: merge commits, squashes and rebases, bringing a head up to
// date, what each leaves in refs, branch rows, commit rows and the pull
// request, and that git itself accepts the result (fsck of an export, and the
// shape git log and cat-file show). Failures answer the fallback id and leave
// the world as it was; histories and trees built to loop or blow up end in a
// failure.
#include "gitwire/object.hpp"
#include "twin/commit_rows.hpp"
#include "twin/hosts.hpp"
#include "twin/pull_state.hpp"
#include "twin/registers.hpp"
#include "twin/repository_git_merge.hpp"
#include "twin/rgit_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>

using namespace twin;
using rgit_test::GitOk;
using rgit_test::History;
using rgit_test::Obj;
using rgit_test::Rec;
namespace fs = std::filesystem;

namespace {

// The id handed to the reducers as the answer for a failure. SetUp files a commit row under it, so
// a test can also see that a successful merge removes that row.
constexpr std::string_view kFallback = "ffffffffffffffffffffffffffffffffffffffff";

// The history, made once with the real git:
//
//   root (t 1000): keep.txt, both.txt, gone.txt, dropped.txt, dir/a.txt
//   main  = root + base side (t 2000): both.txt and gone.txt edited,
//           dropped.txt deleted, base-only.txt added
//   feature = root + feat1 (t 1500, by Ann): both.txt edited, dir/new.txt
//           added, dropped.txt edited
//         + feat2 (t 1600, by Bob): gone.txt deleted, run.sh (executable) added
struct Fixture {
  json::Object objects;  // every object as a structured record
  std::string root, main, feat1, feat2;
};

// Built on the first call and shared by the tests of this process, which must not change it. The
// objects are copied out as records, so nothing needs the temporary directory once the lambda
// returns. Checks in here are EXPECT because a gtest ASSERT cannot be used in a function that
// returns a value; SetUp stops the test if the last id is missing.
const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    rgit_test::TempDir dir;
    const fs::path& p = dir.path();
    // Pins names, addresses and dates for one commit, so the ids do not depend on the machine or
    // the moment. The "@" makes git read a small number as seconds since the epoch: 1500 becomes
    // "@1500 +0000".
    auto at = [](const std::string& name, const std::string& email, int64_t t) {
      const std::string date = "@" + std::to_string(t) + " +0000";
      return std::map<std::string, std::string>{{"GIT_AUTHOR_NAME", name},
                                                {"GIT_AUTHOR_EMAIL", email},
                                                {"GIT_AUTHOR_DATE", date},
                                                {"GIT_COMMITTER_NAME", name},
                                                {"GIT_COMMITTER_EMAIL", email},
                                                {"GIT_COMMITTER_DATE", date}};
    };
    // Naming the first branch keeps the history independent of the user's init.defaultBranch
    // setting.
    GitOk(p, {"init", "-q", "-b", "main", "."});
    rgit_test::WriteFile(p / "keep.txt", "keep\n");
    rgit_test::WriteFile(p / "both.txt", "root\n");
    rgit_test::WriteFile(p / "gone.txt", "gone\n");
    rgit_test::WriteFile(p / "dropped.txt", "dropped\n");
    rgit_test::WriteFile(p / "dir/a.txt", "a\n");
    GitOk(p, {"add", "-A"});
    GitOk(p, {"commit", "-q", "-m", "Root"}, "", at("Rita Root", "rita@example.com", 1000));
    out.root = GitOk(p, {"rev-parse", "HEAD"});

    GitOk(p, {"checkout", "-q", "-b", "feature"});
    rgit_test::WriteFile(p / "both.txt", "head side\n");
    rgit_test::WriteFile(p / "dir/new.txt", "new\n");
    rgit_test::WriteFile(p / "dropped.txt", "dropped, edited on head\n");
    GitOk(p, {"add", "-A"});
    GitOk(p, {"commit", "-q", "-m", "First feature commit\n\nWith a body.\n"}, "",
          at("Ann Author", "ann@example.com", 1500));
    out.feat1 = GitOk(p, {"rev-parse", "HEAD"});
    // The head deletes gone.txt, which the base edits further down, and it has edited dropped.txt,
    // which the base deletes. With both.txt changed on each side, the history holds the three
    // conflicts whose winner the tests look at.
    GitOk(p, {"rm", "-q", "gone.txt"});
    rgit_test::WriteFile(p / "run.sh", "#!/bin/sh\n");
    // The executable bit must be set before the add, for git records it then as mode 100755, which
    // the expected file lists contain.
    fs::permissions(p / "run.sh", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
    GitOk(p, {"add", "-A"});
    GitOk(p, {"commit", "-q", "-m", "Second feature commit"}, "", at("Bob Builder", "bob@example.com", 1600));
    out.feat2 = GitOk(p, {"rev-parse", "HEAD"});

    // Going back to main restores the root's files, so gone.txt and dropped.txt exist again and
    // the commit below becomes a sibling of the feature commits, not their child.
    GitOk(p, {"checkout", "-q", "main"});
    rgit_test::WriteFile(p / "both.txt", "base side\n");
    rgit_test::WriteFile(p / "gone.txt", "gone, edited on base\n");
    rgit_test::WriteFile(p / "base-only.txt", "base only\n");
    GitOk(p, {"rm", "-q", "dropped.txt"});
    GitOk(p, {"add", "-A"});
    GitOk(p, {"commit", "-q", "-m", "Base side"}, "", at("Rita Root", "rita@example.com", 2000));
    out.main = GitOk(p, {"rev-parse", "HEAD"});

    // Each object arrives as its id with a pair of kind and body. One that cannot be turned into a
    // record is reported by id and left out.
    for (const auto& [id, obj] : rgit_test::AllObjects(p)) {
      std::optional<json::Object> rec = gitStructured(obj.first, obj.second);
      EXPECT_TRUE(rec) << id;
      if (rec) out.objects[id] = std::move(*rec);
    }
    return out;
  }();
  return f;
}

// A world with repository "O/R" (key o/r) holding the fixture, its branch
// rows, a commit row for the fallback id, the caller "carol" (no e-mail) or
// "member" (the owner, with one), and pull request #7 from feature into main.
class MergeWorld : public ::testing::Test {
 protected:
  // Also called again by table tests: each case starts from the same world.
  void SetUp() override {
    // Clearing the store and the outgoing events first is what lets a table test call this again
    // between cases. The request headers are not reset, so a caller chosen with actAs stays in
    // force across such a call.
    const Fixture& f = fixture();
    ASSERT_FALSE(f.feat2.empty());
    w.store.Clear();
    w.egress.Clear();
    w.ctx.identityFamily = kRegUser;
    w.store.Put(kRegUser, "member", Rec(R"({"login":"tb-owner","email":"owner@example.com"})"));
    w.store.Put(kRegUser, "carol", Rec(R"({"login":"carol"})"));
    w.store.Put(kRegRepository, "o/r", Rec(R"({"full_name":"O/R","name":"R","owner":{"login":"O"}})"));
    json::Object refs{{"refs/heads/main", f.main}, {"refs/heads/feature", f.feat2}, {"refs/tags/v0", f.root}};
    // The objects are copied into a new record, so a merge cannot reach the shared fixture. The
    // store gets the same record that the member git points at, and the tests read the outcome
    // through that member; this works because the reducers write into the stored record instead of
    // putting another in its place.
    git = runtime::MakeRecord(
        json::Object{{"default_branch", "main"}, {"full_name", "O/R"}, {"objects", f.objects}, {"refs", refs}});
    w.store.Put(kRegRepositoryGit, "o/r", git);
    for (const auto& [name, sha] : {std::pair{"main", f.main}, std::pair{"feature", f.feat2}})
      rgitUpsertBranchRow(w.ctx, "o/r", "O", name, "O/R", sha);
    w.store.Put(kRegCommit, kFallback, Rec(R"({"sha":"ffffffffffffffffffffffffffffffffffffffff"})"));
    // base.sha is the root, where the feature was cut, although main has moved on since. The
    // merges build on the tip of the branch named by base.ref, and update-branch brings this stale
    // value up to date. The label "alice:feature" is where the default message gets
    // "alice/feature".
    pull = Rec(R"({"number":7,"title":"Add the feature","state":"open",)"
               R"("head":{"ref":"feature","label":"alice:feature","sha":")" +
               f.feat2 + R"("},"base":{"ref":"main","sha":")" + f.root + R"(","repo":{"full_name":"O/R"}}})");
    w.store.Put(kRegPullRequest, "o/r#7", pull);
  }

  // Without this call no actor header is sent and the reducers act as "member", whose login is
  // tb-owner.
  void actAs(const std::string& login) { w.ctx.Headers["X-Velmor-Actor"] = {login}; }

  std::string ref(const std::string& name) {
    return std::string(runtime::StringField(git->at("refs").get_object(), name));
  }
  // Tests read this after a reducer has run and expect the very second it wrote into the commit,
  // so they depend on the world's clock not moving between the two reads.
  int64_t now() { return w.ctx.Now().sec; }

  // Every register of the world as text, to see that nothing changed.
  std::string worldText() {
    // Only the registers listed here are compared, so a reducer that starts to write to another
    // one needs it added. Outgoing events are not part of the text and are checked separately.
    std::string out;
    for (std::string_view reg : {kRegRepository, kRegRepositoryGit, kRegBranch, kRegCommit,
                            kRegPullRequest, kRegPullRequestFile, kRegUser}) {
      out += reg;
      w.store.ForEach(reg, [&](const std::string& k, const runtime::Record& r) {
        out += "\n" + k + " " + json::ToString(*r);
      });
      out += "\n";
    }
    return out;
  }

 public:  // table cases arrange the world through a reference to it
  rgit_test::World w;
  runtime::Record git;
  runtime::Record pull;
};

// The repository's objects and refs written out for the real git: loose
// objects, refs by update-ref.
void exportTo(const json::Object& gitRecord, const fs::path& dir) {
  // The ASSERTs below end this helper alone, not the test that called it; gtest still marks that
  // test as failed.
  GitOk(dir, {"init", "-q", "-b", "main", "."});
  for (const auto& kv : gitRecord.at("objects").get_object()) {
    std::optional<gitwire::Object> obj = rgitEncodeObject(kv.value().get_object());
    ASSERT_TRUE(obj) << kv.key();
    // A loose object's path is its id, so the encoded bytes must hash to the key they are stored
    // under. This catches a record that does not encode back to the exact object it stands for.
    ASSERT_EQ(gitwire::Hash(obj->kind, obj->body), kv.key());
    const std::string id(kv.key());
    // Git files a loose object under the first two hex digits of its id as directory and the other
    // 38 as file name.
    rgit_test::WriteFile(dir / ".git/objects" / id.substr(0, 2) / id.substr(2), *gitwire::Loose(obj->kind, obj->body));
  }
  // Refs come after the objects, because update-ref refuses a branch whose commit is not there
  // yet.
  for (const auto& kv : gitRecord.at("refs").get_object())
    GitOk(dir, {"update-ref", std::string(kv.key()), std::string(kv.value().get_string())});
}

// fsck of the export passes with git's strictest checks.
void expectFsckClean(const fs::path& dir) {
  // Objects that no ref reaches are legal, so --no-dangling keeps them out of the listing and
  // standard output can be required to be empty. Standard error may carry harmless notes, so it is
  // searched for the two words instead.
  rgit_test::GitRun r = rgit_test::Git(dir, {"fsck", "--full", "--strict", "--no-dangling"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.find("error"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
}

// path -> "mode content" of every file of a revision.
std::map<std::string, std::string> filesOf(const fs::path& dir, const std::string& rev) {
  // The lines are gathered into a vector before the loop; the range-for keeps that temporary alive
  // until the loop ends. Contents appear without their closing newline, which GitOk drops, so
  // "keep\n" reads as "100644 keep".
  std::map<std::string, std::string> out;
  for (const std::string& line : [&] {
         std::vector<std::string> lines;
         std::istringstream in(GitOk(dir, {"ls-tree", "-r", rev}));
         for (std::string l; std::getline(in, l);) lines.push_back(l);
         return lines;
       }()) {
    // A line reads "100644 blob <id>", a tab, then the path. The id is the 40 characters before
    // the tab and the mode ends at the first space; taking the path from the tab onward keeps
    // names with spaces whole.
    const size_t tab = line.find('\t');
    const std::string mode = line.substr(0, line.find(' '));
    const std::string id = line.substr(tab - 40, 40);
    out[line.substr(tab + 1)] = mode + " " + GitOk(dir, {"cat-file", "blob", id});
  }
  return out;
}

// What main holds after the pull request is merged, whichever of the three methods did it. The
// head wins the conflicts: both.txt has its text, gone.txt is absent although the base edited it,
// and dropped.txt is back with the head's edit although the base deleted it.
const std::map<std::string, std::string> kHeadWins = {
    {"base-only.txt", "100644 base only"},  {"both.txt", "100644 head side"},
    {"dir/a.txt", "100644 a"},              {"dir/new.txt", "100644 new"},
    {"dropped.txt", "100644 dropped, edited on head"},
    {"keep.txt", "100644 keep"},            {"run.sh", "100755 #!/bin/sh"},
};

// Single digits stand in for blob ids, as the merge only compares them. "both" goes 1, 2, 3 over
// base, ours and theirs and ends as 3; "ours" stays 2, because theirs still equals the base.
// "gone-theirs" disappears despite the edit in ours, and "mode" shows that a changed mode with an
// equal id counts as a change.
TEST(MergeFlat, TheSideMergedInWins) {
  auto f = [](std::string sha) { return rgitFile{"100644", std::move(sha)}; };
  const rgitFlat base = {{"same", f("1")}, {"ours", f("1")}, {"theirs", f("1")}, {"both", f("1")},
                         {"gone-theirs", f("1")}, {"gone-ours", f("1")}, {"mode", f("1")}};
  const rgitFlat ours = {{"same", f("1")}, {"ours", f("2")}, {"theirs", f("1")}, {"both", f("2")},
                         {"gone-theirs", f("2")}, {"mode", f("1")}, {"new-ours", f("2")}};
  const rgitFlat theirs = {{"same", f("1")},      {"ours", f("1")},           {"theirs", f("3")},
                           {"both", f("3")},      {"gone-ours", f("3")},      {"mode", rgitFile{"100755", "1"}},
                           {"new-theirs", f("3")}};
  const rgitFlat want = {{"same", f("1")},      {"ours", f("2")},       {"theirs", f("3")},
                         {"both", f("3")},      {"gone-ours", f("3")},  {"mode", rgitFile{"100755", "1"}},
                         {"new-ours", f("2")},  {"new-theirs", f("3")}};
  // The base is the middle argument. The last one is the side that wins, so exchanging the outer
  // two turns the outcome of each conflict around.
  EXPECT_EQ(rgitMergeFlat(ours, base, theirs), want);
  // Without a merge base every file of theirs wins and nothing is deleted.
  EXPECT_EQ(rgitMergeFlat({{"a", f("1")}, {"b", f("1")}}, {}, {{"a", f("2")}}),
            (rgitFlat{{"a", f("2")}, {"b", f("1")}}));
}

// The name is the stored login, or the actor's key if there is no user row, as for "ghost". A
// missing or empty e-mail is replaced by a noreply address made from the name.
TEST(MergeIdents, CallerServiceAndRedate) {
  struct Case {
    const char* actor;
    const char* user;  // stored under the actor's key, or none
    std::string want;
  } cases[] = {
      {"member", R"({"login":"tb-owner","email":"owner@example.com"})", "tb-owner <owner@example.com>"},
      {"carol", R"({"login":"carol"})", "carol <carol@users.noreply.example.com>"},
      {"carol", R"({"login":"carol","email":""})", "carol <carol@users.noreply.example.com>"},
      {"ghost", nullptr, "ghost <ghost@users.noreply.example.com>"},
      // Delimiters of an ident line never reach it.
      {"x", R"({"login":"e<v>il\nname","email":"a>b@x\u0000"})", "evilname <ab@x>"},
  };
  // A new world for each case keeps the user row of one from answering for the next; two of them
  // store carol differently.
  for (const auto& c : cases) {
    rgit_test::World w;
    w.ctx.identityFamily = kRegUser;
    if (c.user) w.store.Put(kRegUser, c.actor, Rec(c.user));
    w.ctx.Headers["X-Velmor-Actor"] = {c.actor};
    const std::string line = rgitCallerIdent(w.ctx);
    EXPECT_EQ(line, c.want + " " + std::to_string(w.ctx.Now().sec) + " +0000") << c.actor;
    // The line must also parse as an ident, which shows that what is left after removing the
    // delimiters is well formed and not merely equal to the expected text.
    EXPECT_TRUE(gitwire::ParseIdent(line).ok()) << line;
  }
  // Redating replaces the time and the zone together, so 1500 -0130 becomes 99 +0000. A line that
  // does not parse as an ident comes back as it was.
  EXPECT_EQ(rgitRedate("Ann Author <ann@example.com> 1500 -0130", 99), "Ann Author <ann@example.com> 99 +0000");
  EXPECT_EQ(rgitRedate("not an ident", 99), "not an ident");
}

TEST_F(MergeWorld, MergeCommitOfTwoParentsThatGitAccepts) {
  const Fixture& f = fixture();
  // An empty method means a merge commit. With empty title and message the default texts are used.
  const MergeResult r = ReducerMergePullRequest(w.ctx, "O", "R", pull, "", "", "", kFallback);
  ASSERT_TRUE(r.ok) << r.reason;
  EXPECT_EQ(r.reason, "");
  const std::string t = std::to_string(now());

  // Refs, branch row, commit rows and the pull request move together.
  EXPECT_EQ(ref("refs/heads/main"), r.id);
  EXPECT_EQ(ref("refs/heads/feature"), f.feat2);
  EXPECT_EQ(runtime::StringField(w.store.Get(kRegBranch, "o/r#main"), "sha"), r.id);
  // SetUp files no rows for the two feature commits, so finding them shows that the merge files
  // rows for the commits it brings into the base, not just for its own.
  for (const std::string& id : {r.id, f.feat1, f.feat2}) EXPECT_TRUE(w.store.Get(kRegCommit, id)) << id;
  EXPECT_FALSE(w.store.Get(kRegCommit, kFallback));
  EXPECT_EQ(runtime::StringField(w.store.Get(kRegPullRequest, "o/r#7"), "merge_commit_sha"), r.id);
  EXPECT_EQ(runtime::StringField(pull, "state"), "open");  // the caller's to change
  const runtime::ConstRecord row = w.store.Get(kRegCommit, r.id);
  // The row's message has no closing newline, while the commit object's does, as the message table
  // further down expects.
  EXPECT_EQ(runtime::StringField(row->at("commit").get_object(), "message"),
            "Merge pull request #7 from alice/feature\n\nAdd the feature");

  rgit_test::TempDir dir;
  exportTo(*git, dir.path());
  expectFsckClean(dir.path());
  // The tree id is taken from git and not spelled out, because the content is checked file by file
  // below. The exact text of the commit still pins the order of the parents: base tip first, head
  // second.
  const std::string tree = GitOk(dir.path(), {"rev-parse", "main^{tree}"});
  EXPECT_EQ(GitOk(dir.path(), {"cat-file", "commit", "main"}),
            "tree " + tree + "\nparent " + f.main + "\nparent " + f.feat2 + "\nauthor tb-owner <owner@example.com> " +
                t + " +0000\ncommitter GitHub <noreply@example.com> " + t +
                " +0000\n\nMerge pull request #7 from alice/feature\n\nAdd the feature");
  EXPECT_EQ(filesOf(dir.path(), "main"), kHeadWins);
  // Git lists newer commits first, so the base commit of time 2000 stands before the feature
  // commits of 1600 and 1500, and the root of 1000 comes last.
  EXPECT_EQ(GitOk(dir.path(), {"log", "--format=%s", "main"}),
            "Merge pull request #7 from alice/feature\nBase side\nSecond feature commit\nFirst feature commit\nRoot");
}

TEST_F(MergeWorld, SquashIsOneCommitOnTheBase) {
  const Fixture& f = fixture();
  // Acting as carol shows that the person who squashes appears nowhere in the commit: Bob, who
  // wrote the head commit, is the author and the service is the committer.
  actAs("carol");
  const MergeResult r = ReducerMergePullRequest(w.ctx, "O", "R", pull, "squash", "", "", kFallback);
  ASSERT_TRUE(r.ok) << r.reason;
  const std::string t = std::to_string(now());
  EXPECT_EQ(ref("refs/heads/main"), r.id);

  rgit_test::TempDir dir;
  exportTo(*git, dir.path());
  expectFsckClean(dir.path());
  const std::string tree = GitOk(dir.path(), {"rev-parse", "main^{tree}"});
  // The head commit's author, redated; the service commits.
  EXPECT_EQ(GitOk(dir.path(), {"cat-file", "commit", "main"}),
            "tree " + tree + "\nparent " + f.main + "\nauthor Bob Builder <bob@example.com> " + t +
                " +0000\ncommitter GitHub <noreply@example.com> " + t +
                " +0000\n\nAdd the feature (#7)\n\n* First feature commit\n\nWith a body.\n\n* Second feature commit");
  EXPECT_EQ(filesOf(dir.path(), "main"), kHeadWins);
  // The first 81 characters are an id, a space and the parent's id, 40 + 1 + 40, which leaves out
  // the older commits listed after them.
  EXPECT_EQ(GitOk(dir.path(), {"rev-list", "--parents", "main"}).substr(0, 81), r.id + " " + f.main);
}

TEST_F(MergeWorld, RebaseReplaysEachCommitInOrder) {
  const Fixture& f = fixture();
  actAs("carol");
  // Title and message are passed to show that a rebase pays them no attention; the replayed
  // commits keep their own messages.
  const MergeResult r = ReducerMergePullRequest(w.ctx, "O", "R", pull, "rebase", "ignored", "ignored", kFallback);
  ASSERT_TRUE(r.ok) << r.reason;
  const std::string t = std::to_string(now());
  EXPECT_EQ(ref("refs/heads/main"), r.id);

  rgit_test::TempDir dir;
  exportTo(*git, dir.path());
  expectFsckClean(dir.path());
  // Two single-parent commits on the old base tip, with the replayed
  // commits' authors, times and messages, committed by the caller.
  EXPECT_EQ(GitOk(dir.path(), {"log", "--format=%an <%ae> %at|%cn <%ce> %ct|%B", "-2", "main"}),
            "Bob Builder <bob@example.com> 1600|carol <carol@users.noreply.example.com> " + t +
                "|Second feature commit\n\n"
                "Ann Author <ann@example.com> 1500|carol <carol@users.noreply.example.com> " + t +
                "|First feature commit\n\nWith a body.\n");
  const std::string first = GitOk(dir.path(), {"rev-parse", "main~1"});
  // Two commits are listed, each with its parents. The newer names the first replay and that one
  // names the old tip of main, so the replays form a straight line without a merge.
  EXPECT_EQ(GitOk(dir.path(), {"rev-list", "--parents", "-2", "main"}),
            r.id + " " + first + "\n" + first + " " + f.main);
  EXPECT_EQ(filesOf(dir.path(), "main"), kHeadWins);
  // The first replay holds the base and the first commit only.
  std::map<std::string, std::string> afterFirst = kHeadWins;
  // The second feature commit adds run.sh and deletes gone.txt. Before it is replayed the script
  // does not exist yet, and gone.txt still has the base's edit.
  afterFirst.erase("run.sh");
  afterFirst["gone.txt"] = "100644 gone, edited on base";
  EXPECT_EQ(filesOf(dir.path(), "main~1"), afterFirst);
  for (const std::string& id : {r.id, first}) EXPECT_TRUE(w.store.Get(kRegCommit, id)) << id;
  EXPECT_EQ(runtime::StringField(w.store.Get(kRegPullRequest, "o/r#7"), "merge_commit_sha"), r.id);
}

TEST_F(MergeWorld, MergeAndSquashMessages) {
  // The default title of a merge commit. The squash cases pass it on purpose: together with the
  // pull request's title as message it counts as nothing given, and the composed text is used.
  // With any other message, such as "other", both are taken as written.
  const std::string def = "Merge pull request #7 from alice/feature";
  const std::string composed =
      "Add the feature (#7)\n\n* First feature commit\n\nWith a body.\n\n* Second feature commit\n";
  struct Case {
    const char* method;
    std::string title, message, want;
  } cases[] = {
      {"merge", "", "", def + "\n\nAdd the feature\n"},
      {"merge", "T", "", "T\n"},
      {"merge", "", "M", def + "\n\nM\n"},
      {"merge", "T", "M", "T\n\nM\n"},
      {"squash", "", "", composed},
      {"squash", def, "Add the feature", composed},
      {"squash", def, "other", def + "\n\nother\n"},
      {"squash", "", "M", "Add the feature (#7)\n\nM\n"},
      {"squash", "T", "", "T\n"},
      {"squash", "T", "M", "T\n\nM\n"},
  };
  for (const auto& c : cases) {
    // A merge moves main and adds objects, so without a new world the next case would merge into
    // the result of the last.
    SetUp();
    const MergeResult r = ReducerMergePullRequest(w.ctx, "O", "R", pull, c.method, c.title, c.message, kFallback);
    ASSERT_TRUE(r.ok) << c.method << " " << r.reason;
    const json::Object& commit = git->at("objects").at(r.id).get_object();
    EXPECT_EQ(runtime::StringField(commit, "message"), c.want)
        << c.method << " [" << c.title << "] [" << c.message << "]";
  }
}

TEST_F(MergeWorld, MergeOfAHeadTheBaseContainsStillMakesTwoParents) {
  const Fixture& f = fixture();
  // The head's sha decides what is merged, not the branch it names: refs/heads/feature still
  // points at the second feature commit, yet the new commit's second parent is the root. The root
  // brings nothing that main lacks, hence the tree stays main's.
  pull->at("head").get_object()["sha"] = f.root;
  const MergeResult r = ReducerMergePullRequest(w.ctx, "O", "R", pull, "merge", "", "", kFallback);
  ASSERT_TRUE(r.ok) << r.reason;
  const json::Object& commit = git->at("objects").at(r.id).get_object();
  EXPECT_EQ(rgitStrings(runtime::Field(commit, "parents")), (std::vector<std::string>{f.main, f.root}));
  EXPECT_EQ(runtime::StringField(commit, "tree"),
            runtime::StringField(git->at("objects").at(f.main).get_object(), "tree"));
}

TEST_F(MergeWorld, FailuresAnswerTheFallbackAndStoreNothing) {
  const Fixture& f = fixture();
  struct Case {
    const char* name;
    // Receives the fixture itself, so a case can damage the store or the pull request. Changing
    // the pull request also changes the stored one, as they are the same record.
    std::function<void(MergeWorld&)> arrange;
    const char* method;
    const char* reason;
  } cases[] = {
      {"no repository", [](MergeWorld& m) { m.w.store.Delete(kRegRepository, "o/r"); }, "merge", "no git record"},
      {"no git record", [](MergeWorld& m) { m.w.store.Delete(kRegRepositoryGit, "o/r"); }, "merge",
       "no git record"},
      {"base is no map", [](MergeWorld& m) { (*m.pull)["base"] = "main"; }, "merge",
       "the pull request has no base or head"},
      {"head missing", [](MergeWorld& m) { m.pull->erase("head"); }, "squash", "the pull request has no base or head"},
      {"head is a blob", [&](MergeWorld& m) {
         // This is the id of keep.txt's content, which the repository does hold. The case
         // therefore tests an object of the wrong kind, while the next one tests an id that is not
         // there.
         m.pull->at("head").get_object()["sha"] = gitwire::Hash("blob", "keep\n");
       }, "merge", "the head is no commit"},
      {"head unknown", [](MergeWorld& m) { m.pull->at("head").get_object()["sha"] = std::string(40, '1'); }, "rebase",
       "the head is no commit"},
      {"base branch missing", [](MergeWorld& m) { m.pull->at("base").get_object()["ref"] = "nope"; }, "merge",
       "the base branch has no commit"},
      {"method in other case", [](MergeWorld&) {}, "Merge", "unknown merge method"},
      {"other method", [](MergeWorld&) {}, "fast-forward", "unknown merge method"},
      {"nothing to rebase", [&](MergeWorld& m) { m.pull->at("head").get_object()["sha"] = f.root; }, "rebase",
       "nothing to rebase"},
  };
  for (const auto& c : cases) {
    SetUp();
    c.arrange(*this);
    // Taken after the case has done its damage, so that only what the reducer changes can make the
    // comparison fail.
    const std::string before = worldText();
    const MergeResult r = ReducerMergePullRequest(w.ctx, "O", "R", pull, c.method, "", "", kFallback);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.id, kFallback) << c.name;
    EXPECT_EQ(r.reason, c.reason) << c.name;
    EXPECT_EQ(worldText(), before) << c.name;
  }
}

TEST_F(MergeWorld, UpdateBranchMergesTheBaseIntoTheHead) {
  const Fixture& f = fixture();
  actAs("carol");
  const MergeResult r = ReducerUpdateBranch(w.ctx, "O", "R", pull, "");
  ASSERT_TRUE(r.ok) << r.reason;
  const std::string t = std::to_string(now());
  // The head branch moves and the base branch stays, the reverse of a merge. SetUp made no
  // refs/pull/7/head, so the reducer creates that ref too.
  EXPECT_EQ(ref("refs/heads/feature"), r.id);
  EXPECT_EQ(ref("refs/heads/main"), f.main);
  EXPECT_EQ(ref("refs/pull/7/head"), r.id);
  EXPECT_EQ(runtime::StringField(w.store.Get(kRegBranch, "o/r#feature"), "sha"), r.id);
  EXPECT_TRUE(w.store.Get(kRegCommit, r.id));

  // The pull request is re-projected against the base tip it now contains:
  // its files are its own changes, its commits its own and the merge.
  const runtime::ConstRecord stored = w.store.Get(kRegPullRequest, "o/r#7");
  // Compares the two pointers, not their contents: the stored pull request must still be the
  // record the caller passed in, so the caller sees the new values without reading it again.
  ASSERT_EQ(stored, pull);
  EXPECT_EQ(runtime::StringField(stored->at("head").get_object(), "sha"), r.id);
  EXPECT_EQ(runtime::StringField(stored->at("base").get_object(), "sha"), f.main);
  // The three commits are the two feature commits and the new merge. Two files are left,
  // dir/new.txt and run.sh, because the base side won the others: both.txt has its text, gone.txt
  // is back and dropped.txt is deleted, so none of them differs from main.
  EXPECT_EQ(runtime::AsInt64(runtime::Field(stored, "commits")), 3);
  EXPECT_EQ(runtime::AsInt64(runtime::Field(stored, "changed_files")), 2);
  EXPECT_EQ(w.store.Keys(kRegPullRequestFile), (std::vector<std::string>{"o/r#7#dir/new.txt", "o/r#7#run.sh"}));

  // Reading from 0 returns the events since SetUp cleared them, so the count shows that one update
  // sends a single notification.
  auto [events, last] = w.egress.EventsSince(0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Effect, "eff_pull_request_notification");
  EXPECT_EQ(runtime::StringField(events[0].Payload, "action"), "synchronize");
  EXPECT_EQ(runtime::StringField(events[0].Payload, "before"), f.feat2);
  EXPECT_EQ(runtime::StringField(events[0].Payload, "after"), r.id);

  rgit_test::TempDir dir;
  exportTo(*git, dir.path());
  expectFsckClean(dir.path());
  const std::string tree = GitOk(dir.path(), {"rev-parse", "feature^{tree}"});
  // Here the old head is the first parent and the base tip the second, the reverse of a merged
  // pull request, and the caller is both author and committer.
  EXPECT_EQ(GitOk(dir.path(), {"cat-file", "commit", "feature"}),
            "tree " + tree + "\nparent " + f.feat2 + "\nparent " + f.main +
                "\nauthor carol <carol@users.noreply.example.com> " + t +
                " +0000\ncommitter carol <carol@users.noreply.example.com> " + t +
                " +0000\n\nMerge branch 'main' into feature");
  // The base side wins; what only the head changed stays; what the base
  // deleted is deleted although the head edited it.
  EXPECT_EQ(filesOf(dir.path(), "feature"), (std::map<std::string, std::string>{
                                                {"base-only.txt", "100644 base only"},
                                                {"both.txt", "100644 base side"},
                                                {"dir/a.txt", "100644 a"},
                                                {"dir/new.txt", "100644 new"},
                                                {"gone.txt", "100644 gone, edited on base"},
                                                {"keep.txt", "100644 keep"},
                                                {"run.sh", "100755 #!/bin/sh"},
                                            }));
  // The merge base of the new head and main is main itself now.
  EXPECT_EQ(GitOk(dir.path(), {"merge-base", "feature", "main"}), f.main);
}

TEST_F(MergeWorld, UpdateBranchCreatesAMissingHeadBranch) {
  const Fixture& f = fixture();
  // No ref has this name, so the reducer must fall back on head.sha. The commit it names becomes
  // the first parent, and the ref and its branch row are created.
  pull->at("head").get_object()["ref"] = "fresh";
  const MergeResult r = ReducerUpdateBranch(w.ctx, "O", "R", pull, "");
  ASSERT_TRUE(r.ok) << r.reason;
  EXPECT_EQ(ref("refs/heads/fresh"), r.id);
  EXPECT_EQ(rgitStrings(runtime::Field(git->at("objects").at(r.id).get_object(), "parents")),
            (std::vector<std::string>{f.feat2, f.main}));
  const runtime::ConstRecord row = w.store.Get(kRegBranch, "o/r#fresh");
  ASSERT_TRUE(row);
  EXPECT_EQ(runtime::StringField(row, "sha"), r.id);
  // The label's owner is the repository's, O, and not alice from the pull request's own label.
  EXPECT_EQ(runtime::StringField(row, "label"), "O:fresh");
}

TEST_F(MergeWorld, UpdateBranchFailures) {
  struct Case {
    const char* name;
    std::function<void(MergeWorld&)> arrange;
    const char* reason;
  } cases[] = {
      {"no git record", [](MergeWorld& m) { m.w.store.Delete(kRegRepositoryGit, "o/r"); }, "no git record"},
      {"head is no map", [](MergeWorld& m) { (*m.pull)["head"] = nullptr; }, "the pull request has no base or head"},
      {"head unknown everywhere", [](MergeWorld& m) {
         (*m.pull)["head"] = json::Object{{"ref", "nowhere"}, {"sha", std::string(40, '2')}};
       }, "the head is no commit"},
      {"base branch missing", [](MergeWorld& m) { m.pull->at("base").get_object()["ref"] = "gone"; },
       "the base branch has no commit"},
      // A branch that would be created under a name git refuses.
      {"empty head name", [](MergeWorld& m) { m.pull->at("head").get_object()["ref"] = ""; },
       "the head branch name is not a valid ref name"},
      {"bad head name", [](MergeWorld& m) { m.pull->at("head").get_object()["ref"] = "a..b"; },
       "the head branch name is not a valid ref name"},
  };
  for (const auto& c : cases) {
    SetUp();
    c.arrange(*this);
    const std::string before = worldText();
    const MergeResult r = ReducerUpdateBranch(w.ctx, "O", "R", pull, kFallback);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.id, kFallback) << c.name;
    EXPECT_EQ(r.reason, c.reason) << c.name;
    EXPECT_EQ(worldText(), before) << c.name;
    // The text of the world leaves out the outgoing events, so a notification sent before the
    // failure would show only here.
    EXPECT_TRUE(w.egress.EventsSince(0).first.empty()) << c.name;
  }
}

// Worlds whose records were made to loop or grow: only stored data can do
// this (ids that do not hash their content), so History files them by hand.
class HostileWorld : public ::testing::Test {
 protected:
  // The objects are copied out of h at this point, so commits must be made before the call; those
  // made later are missing from the repository. A second call replaces both records and gives a
  // fresh world with the same history. The pull request is not stored, just handed to the
  // reducers.
  void load(const std::string& baseTip, const std::string& headTip) {
    w.store.Put(kRegRepository, "o/r", Rec(R"({"full_name":"O/R"})"));
    json::Object refs{{"refs/heads/main", baseTip}, {"refs/heads/feature", headTip}};
    git = runtime::MakeRecord(json::Object{{"objects", h.objects}, {"refs", refs}});
    w.store.Put(kRegRepositoryGit, "o/r", git);
    pull = Rec(R"({"number":1,"title":"T","head":{"ref":"feature","sha":")" + headTip +
               R"("},"base":{"ref":"main"}})");
  }
  // Keeps the text from just before the call, which unchanged() then compares. That covers the git
  // record and the pull request, not branch or commit rows.
  MergeResult merge(const char* method) {
    before = json::ToString(*git) + json::ToString(*pull);
    return ReducerMergePullRequest(w.ctx, "O", "R", pull, method, "", "", kFallback);
  }
  bool unchanged() { return json::ToString(*git) + json::ToString(*pull) == before; }

  rgit_test::World w;
  History h;
  runtime::Record git, pull;
  std::string before;
};

TEST_F(HostileWorld, CyclesInTheRangeFailToReplay) {
  const std::string base = h.Commit({{"f", "base\n"}}, {}, 10);
  // Made-up ids, because two commits cannot name each other when each id is the hash of its
  // content.
  const std::string x(40, 'a'), y(40, 'b');
  const std::string tree = rgitWriteTree(h.objects, {});
  auto commit = [&](const std::string& parent) {
    return json::Object{{"type", "commit"}, {"tree", tree}, {"parents", json::Array{json::Value(parent)}},
                        {"author", "a <a> 1 +0000"}, {"committer", "a <a> 1 +0000"}, {"message", "loop\n"}};
  };
  h.objects[x] = commit(y);  // x and y name each other
  h.objects[y] = commit(x);
  const std::string head = h.Commit({{"f", "head\n"}}, {x}, 20);
  load(base, head);
  // Both methods list the commits between base and head, and following x leads to y and back to x
  // without end unless visited commits are noticed. As a failure changes nothing, the two share
  // one world, and the merge that succeeds has to come last.
  for (const char* method : {"rebase", "squash"}) {
    const MergeResult r = merge(method);
    EXPECT_FALSE(r.ok) << method;
    EXPECT_EQ(r.reason, "the history of the head has a cycle") << method;
    EXPECT_TRUE(unchanged()) << method;
  }
  // A merge commit needs no list of the range: it ends, and merges.
  const MergeResult r = merge("merge");
  EXPECT_TRUE(r.ok) << r.reason;
}

TEST_F(HostileWorld, DeepHistories) {
  const std::string tree = rgitWriteTree(h.objects, {{"f", {"100644", h.Blob("x\n")}}});
  const std::string base = h.Commit({{"f", "base\n"}}, {}, 1);
  std::string tip = base;
  // Deep enough that a walk which called itself once per commit would nest 30000 calls.
  constexpr size_t kDepth = 30000;
  for (size_t i = 0; i < kDepth; ++i) {
    // The commits share one tree, so the history grows by a single object per step. Their times
    // rise from 2 to 30001, which keeps each child later than its parent.
    tip = h.Raw(json::Object{{"type", "commit"}, {"tree", tree}, {"parents", json::Array{json::Value(tip)}},
                             {"author", "a <a> 1 +0000"}, {"committer", "a <a> " + std::to_string(2 + i) + " +0000"},
                             {"message", "c\n"}});
  }
  load(base, tip);
  // Rows at both tips keep the landing of rows short.
  for (const std::string& id : {base, tip}) w.store.Put(kRegCommit, id, Rec("{}"));

  // The refusal leaves the world as it was, so the merge below can start from the same one.
  MergeResult r = merge("rebase");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.reason, "too many commits to rebase");
  EXPECT_TRUE(unchanged());

  r = merge("merge");
  ASSERT_TRUE(r.ok) << r.reason;
  EXPECT_EQ(rgitStrings(runtime::Field(git->at("objects").at(r.id).get_object(), "parents")),
            (std::vector<std::string>{base, tip}));
}

TEST_F(HostileWorld, TreesTooDeepOrTooWideFailToMerge) {
  const std::string base = h.Commit({{"f", "base\n"}}, {}, 1);
  const std::string blob = h.Blob("leaf\n");
  // Deeper than git's limit: each tree holds the one below.
  std::string deep = rgitWriteTree(h.objects, {{"leaf", {"100644", blob}}});
  // (The entry is a Value: an Array braced around one Array is that Array
  // copied, for clang, not a list holding it.)
  for (size_t i = 0; i < kRgitMaxTreeDepth + 1; ++i) {
    // One level is added per round, and with kRgitMaxTreeDepth + 1 rounds on top of the leaf's
    // tree the nesting goes past the limit.
    const json::Value entry = json::Array{"40000", "d", deep};
    deep = h.Raw(json::Object{{"type", "tree"}, {"entries", json::Array{entry}}});
  }
  // Wider than the flat tree limit: every level names the one below twice.
  std::string wide = rgitWriteTree(h.objects, {{"leaf", {"100644", blob}}});
  // The paths double with each level while the objects grow by one: 21 rounds give 2^21, or
  // 2,097,152, paths to the leaf out of 22 trees. A limit on stored objects would not notice this;
  // the count of flattened files must.
  for (int i = 0; i < 21; ++i)
    wide = h.Raw(json::Object{
        {"type", "tree"}, {"entries", json::Array{json::Array{"40000", "a", wide}, json::Array{"40000", "b", wide}}}});
  // Each method walks the huge tree until the limit; the wide one takes a
  // million entries to get there, so one method shows it.
  struct Case {
    std::string tree;
    std::vector<const char*> methods;
  } cases[] = {{deep, {"merge", "squash", "rebase"}}, {wide, {"merge"}}};
  for (const auto& [tree, methods] : cases) {
    // The huge tree sits on a child of the base, so the range holds exactly one commit and the
    // tree is the sole reason for a failure.
    const std::string head = h.Raw(json::Object{{"type", "commit"}, {"tree", tree},
                                                {"parents", json::Array{json::Value(base)}},
                                                {"author", "a <a> 1 +0000"}, {"committer", "a <a> 2 +0000"},
                                                {"message", "huge\n"}});
    load(base, head);
    for (const char* method : methods) {
      const MergeResult r = merge(method);
      EXPECT_FALSE(r.ok) << method;
      EXPECT_EQ(r.reason, "a tree is too large to merge") << method;
      EXPECT_TRUE(unchanged()) << method;
    }
    // Only the deep tree goes through update-branch as well, since the wide one is slow to walk.
    if (tree != deep) continue;
    const std::string before = json::ToString(*git);
    const MergeResult u = ReducerUpdateBranch(w.ctx, "O", "R", pull, kFallback);
    EXPECT_FALSE(u.ok);
    EXPECT_EQ(u.reason, "a tree is too large to merge");
    EXPECT_EQ(json::ToString(*git), before);
  }
}

}  // namespace
