// The real git client against the real binary on 127.0.0.1: listing refs,
// cloning and fetching with the dumb protocol, and pushing with the smart
// protocol (new branches, a pull request's head, a protected branch, deletes,
// hidden refs, tags, a thin pack, and a push larger than git's post buffer,
// which git sends as a flush-only probe followed by a chunked body).
#include "e2e/twin_process.hpp"
#include "json/json.hpp"
#include "support/http.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>

using namespace e2e;

namespace {

// Commit ids of the boot repository, used as literals throughout. kBase is the tip of
// tb-base-branch, and the other four are both a branch tip and a pull request head: kHead41 is
// tb-fix-pagination and refs/pull/41/head at once. A change to the boot content that alters a
// commit has to change its id here too.
constexpr const char* kBase = "3031748943e71a8d38e3f32d6db0b69fae8a069f";
constexpr const char* kHead41 = "a764a92a780c462d2f9da21248a5bee287937d58";
constexpr const char* kHead42 = "49913d2fa2488d8b8dd4d1b35ce4aad05593c458";
constexpr const char* kHead43 = "4c4cddaf968855aa80d6734c00c2b5fee903e96a";
constexpr const char* kHead44 = "8734104847056c3dcee14437029906ef31a852f6";

// A file that cannot be opened reads as an empty string, so callers that need the content check it
// themselves.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Missing parent folders are made first, and an existing file is replaced. The stream closes on
// return, so a git command run next sees the whole content.
void writeFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Makes one word for the shell. Inside single quotes only the quote itself needs care: it closes
// the string, adds an escaped quote and opens it again, so it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct GitRun {
  // Stays -1 unless the shell that ran git exited normally.
  int status = -1;
  std::string out, err;
};

// Runs git in dir, with no user or system configuration, fixed identities
// and dates, no prompts, and the given extra environment.
GitRun git(const std::string& dir, const std::vector<std::string>& args,
           const std::map<std::string, std::string>& env = {}) {
  // A fresh folder for each run serves as HOME and takes the captured output. It lies outside the
  // repository, so a later "add -A" cannot pick those files up.
  TempDir io;
  std::map<std::string, std::string> vars = {
      {"HOME", io.path()},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_CONFIG_GLOBAL", "/dev/null"},
      {"GIT_TERMINAL_PROMPT", "0"},
      {"LC_ALL", "C"},
      {"GIT_AUTHOR_NAME", "A U Thor"},
      {"GIT_AUTHOR_EMAIL", "author@example.com"},
      {"GIT_AUTHOR_DATE", "1760000000 +0000"},
      {"GIT_COMMITTER_NAME", "C O Mitter"},
      {"GIT_COMMITTER_EMAIL", "committer@example.com"},
      {"GIT_COMMITTER_DATE", "1760000000 +0000"},
  };
  // The caller's values replace the defaults of the same name, which is how one test commits under
  // another identity and date.
  for (const auto& [k, v] : env) vars[k] = v;
  // env -i drops the inherited environment, so a GIT_DIR or proxy setting around the test run
  // cannot reach git; PATH alone is carried over to find the program. Values are quoted below but
  // names are not, so names must be plain identifiers.
  std::string cmd = "cd " + shellQuote(dir) + " && env -i PATH=\"$PATH\"";
  for (const auto& [k, v] : vars) cmd += " " + k + "=" + shellQuote(v);
  cmd += " git";
  for (const std::string& a : args) cmd += " " + shellQuote(a);
  cmd += " </dev/null >" + shellQuote(io.path() + "/out") + " 2>" + shellQuote(io.path() + "/err");
  GitRun r;
  const int rc = std::system(cmd.c_str());
  // std::system returns a wait status, not an exit code: an exit with 1 commonly arrives as 256
  // and has to be unpacked before tests can compare it with 1.
  r.status = rc == -1 ? -1 : (WIFEXITED(rc) ? WEXITSTATUS(rc) : -1);
  r.out = readFile(io.path() + "/out");
  r.err = readFile(io.path() + "/err");
  return r;
}

// Like git, but fails the test when git fails; standard output without its
// last newline.
std::string gitOk(const std::string& dir, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env = {}) {
  GitRun r = git(dir, args, env);
  std::string joined;
  for (const auto& a : args) joined += " " + a;
  // A failure is recorded but does not stop the test, so the caller goes on with whatever git
  // printed.
  EXPECT_EQ(r.status, 0) << "git" << joined << "\n" << r.err;
  // One newline at most is removed. Tests that compare a whole listing or file add it back.
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

class GitHttpE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Port 0 lets the system pick a free port, and WaitForPort reports which one it was. The
    // process is shared by the whole suite.
    twin_ = new TwinProcess({{"--addr", "127.0.0.1:0", "--events=public"}, {}});
    port_ = twin_->WaitForPort();
  }
  static void TearDownTestSuite() {
    if (twin_) twin_->Stop();
    delete twin_;
    twin_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so a twin that never opened its port
    // shows its own error output instead of a string of failed git commands.
    ASSERT_GT(port_, 0) << twin_->Stderr();
    // The process outlives each test, so the refs pushed by the one before have to go: the tests
    // count on the boot commit ids.
    ASSERT_EQ(testhttp::Do(port_, "POST", "/_velmor/reset").status, 204);
  }

  static std::string url(const std::string& suffix = ".git") {
    return "http://127.0.0.1:" + std::to_string(port_) + "/tb-owner/tb-repo" + suffix;
  }
  // A clone of the canonical repository in a fresh folder.
  std::string cloneInto(const TempDir& dir, const std::string& suffix = ".git") {
    gitOk(dir.path(), {"clone", "-q", url(suffix), "work"});
    return dir.path() + "/work";
  }
  static std::string commitFile(const std::string& repo, const std::string& path, const std::string& text,
                                const std::string& message) {
    // "add -A" stages everything changed in the worktree, not just this path, so an edit written
    // beforehand lands in the same commit. Returns the id of the new commit.
    writeFile(repo + "/" + path, text);
    gitOk(repo, {"add", "-A"});
    gitOk(repo, {"commit", "-q", "-m", message});
    return gitOk(repo, {"rev-parse", "HEAD"});
  }
  // Reads a ref from the twin itself rather than from a clone's tracking refs, which could be
  // stale. Gives an empty string for a ref that is not listed.
  static std::string remoteRef(const std::string& name) {
    const std::string body = testhttp::Do(port_, "GET", "/tb-owner/tb-repo/info/refs").body;
    // The tab and newline around the name make the match exact: refs/heads/a does not match the
    // line of refs/heads/ab.
    const size_t at = body.find("\t" + name + "\n");
    // The id is the 40 hex digits before the tab. On the first line the tab is at offset 40, so
    // the id starts at 0; a smaller offset would make the subtraction wrap around.
    return at == std::string::npos || at < 40 ? "" : body.substr(at - 40, 40);
  }
  // A clone taken now passes git's strictest check.
  void expectWholeClone() {
    TempDir dir;
    const std::string repo = cloneInto(dir);
    // Names all branches and tags outright, so the check below also covers tags that the clone did
    // not bring along.
    gitOk(repo, {"fetch", "-q", "origin", "+refs/heads/*:refs/remotes/origin/*", "+refs/tags/*:refs/tags/*"});
    GitRun fsck = git(repo, {"fsck", "--full", "--strict"});
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
  }

  static TwinProcess* twin_;
  static int port_;
};

TwinProcess* GitHttpE2E::twin_ = nullptr;
int GitHttpE2E::port_ = 0;

TEST_F(GitHttpE2E, ListingAndHeadAreByteExact) {
  TempDir dir;
  const std::string repo = cloneInto(dir);
  // Brings the pull request commits into the local store, where mergeOf reads their trees and
  // dates.
  gitOk(repo, {"fetch", "-q", "origin", "refs/heads/*:refs/remotes/origin/*"});
  // The merge refs are the merge commits git itself makes from the same
  // tree, parents, identity and time.
  auto mergeOf = [&](const std::string& head) {
    const std::string when = gitOk(repo, {"log", "-1", "--format=%ct", head}) + " +0000";
    // A commit id is the hash of its content, so the ids agree only if tree, parent order (base
    // first), names, dates and message agree to the byte. commit-tree just writes the object and
    // prints its id; no local ref moves.
    return gitOk(repo, {"commit-tree", head + "^{tree}", "-p", kBase, "-p", head, "-m",
                        "Merge " + head + " into " + kBase},
                 {{"GIT_AUTHOR_NAME", "GitHub"}, {"GIT_AUTHOR_EMAIL", "noreply@example.com"},
                  {"GIT_AUTHOR_DATE", when}, {"GIT_COMMITTER_NAME", "GitHub"},
                  {"GIT_COMMITTER_EMAIL", "noreply@example.com"}, {"GIT_COMMITTER_DATE", when}});
  };
  // Sorted by full ref name, one id, tab and name per line. Pull requests 43 and 44 are listed
  // with a head but no merge ref, and HEAD is not listed at all.
  const std::string listing = std::string(kHead42) + "\trefs/heads/tb-add-retries\n" + kBase +
                              "\trefs/heads/tb-base-branch\n" + kHead44 + "\trefs/heads/tb-bump-deps\n" + kHead41 +
                              "\trefs/heads/tb-fix-pagination\n" + kHead43 + "\trefs/heads/tb-wip-refactor\n" +
                              kHead41 + "\trefs/pull/41/head\n" + mergeOf(kHead41) + "\trefs/pull/41/merge\n" +
                              kHead42 + "\trefs/pull/42/head\n" + mergeOf(kHead42) + "\trefs/pull/42/merge\n" +
                              kHead43 + "\trefs/pull/43/head\n" + kHead44 + "\trefs/pull/44/head\n";
  for (const char* suffix : {"", ".git"}) {
    const std::string path = std::string("/tb-owner/tb-repo") + suffix;
    // Asking for the upload-pack service gets the same plain listing. Its content type is not the
    // smart protocol's, which tells git to go on with the dumb one.
    for (const std::string& target : {path + "/info/refs", path + "/info/refs?service=git-upload-pack"}) {
      testhttp::Response r = testhttp::Do(port_, "GET", target);
      EXPECT_EQ(r.status, 200) << target;
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.header("cache-control"), "no-cache");
      EXPECT_EQ(r.body, listing) << target;
    }
    testhttp::Response head = testhttp::Do(port_, "GET", path + "/HEAD");
    EXPECT_EQ(head.body, "ref: refs/heads/tb-base-branch\n");
    EXPECT_EQ(head.header("cache-control"), "no-cache");
    // The HEAD line does not come from the listing: git reads the HEAD file, follows it to
    // tb-base-branch and prints that id first. The added newline is the one gitOk took off.
    EXPECT_EQ(gitOk(dir.path(), {"ls-remote", url(suffix)}) + "\n", std::string(kBase) + "\tHEAD\n" + listing)
        << suffix;
  }
  // Also when the client asks for protocol version 2: the twin answers the
  // dumb listing, and git falls back to it.
  EXPECT_EQ(gitOk(dir.path(), {"-c", "protocol.version=2", "ls-remote", url()}) + "\n",
            std::string(kBase) + "\tHEAD\n" + listing);
  testhttp::Response missing = testhttp::Do(port_, "GET", "/tb-owner/nothing/info/refs");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Not Found\n");
  EXPECT_EQ(missing.header("cache-control"), "no-cache");
}

TEST_F(GitHttpE2E, CloneAndFetchPullHeadsAndMergeRefs) {
  for (const char* suffix : {"", ".git"}) {
    TempDir dir;
    const std::string repo = cloneInto(dir, suffix);
    EXPECT_EQ(gitOk(repo, {"rev-parse", "HEAD"}), kBase) << suffix;
    EXPECT_EQ(gitOk(repo, {"symbolic-ref", "HEAD"}), "refs/heads/tb-base-branch");
    EXPECT_EQ(gitOk(repo, {"for-each-ref", "--format=%(refname)", "refs/remotes/origin/"}),
              "refs/remotes/origin/HEAD\nrefs/remotes/origin/tb-add-retries\nrefs/remotes/origin/tb-base-branch\n"
              "refs/remotes/origin/tb-bump-deps\nrefs/remotes/origin/tb-fix-pagination\n"
              "refs/remotes/origin/tb-wip-refactor");
    // Heads and merges go to separate local namespaces, since both patterns would otherwise map
    // pull request 41 to the same name.
    gitOk(repo, {"fetch", "-q", "origin", "refs/pull/*/head:refs/pr/*", "refs/pull/*/merge:refs/pr-merge/*"});
    // for-each-ref sorts by name, and "-" comes before "/" in ASCII, so the refs/pr-merge/ lines
    // precede the refs/pr/ ones.
    EXPECT_EQ(gitOk(repo, {"for-each-ref", "--format=%(objectname) %(refname)", "refs/pr", "refs/pr-merge"}),
              remoteRef("refs/pull/41/merge") + " refs/pr-merge/41\n" + remoteRef("refs/pull/42/merge") +
                  " refs/pr-merge/42\n" + kHead41 + " refs/pr/41\n" + kHead42 + " refs/pr/42\n" + kHead43 +
                  " refs/pr/43\n" + kHead44 + " refs/pr/44");
    for (const char* n : {"41", "42"}) {
      const std::string merge = std::string("refs/pr-merge/") + n;
      const std::string head = gitOk(repo, {"rev-parse", std::string("refs/pr/") + n});
      // %P prints the parents in order: the base first, then the pull request's head.
      EXPECT_EQ(gitOk(repo, {"log", "-1", "--format=%P%n%an <%ae>%n%s", merge}),
                std::string(kBase) + " " + head + "\nGitHub <noreply@example.com>\nMerge " + head + " into " + kBase);
      EXPECT_EQ(gitOk(repo, {"rev-parse", merge + "^{tree}"}), gitOk(repo, {"rev-parse", head + "^{tree}"}));
    }
    EXPECT_EQ(gitOk(repo, {"rev-parse", "refs/pr/43"}), kHead43);
    GitRun fsck = git(repo, {"fsck", "--full", "--strict"});
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
    EXPECT_EQ(fsck.err.find("error"), std::string::npos) << fsck.err;
  }
}

TEST_F(GitHttpE2E, PushesNewBranchesPullHeadsDeletesAndTags) {
  TempDir dir;
  const std::string repo = cloneInto(dir);
  // The branch starts at the tip of tb-fix-pagination, so the later push to that branch is a
  // fast-forward and needs no force.
  gitOk(repo, {"checkout", "-q", "-b", "feature", "origin/tb-fix-pagination"});
  const std::string feature = commitFile(repo, "docs/feature.md", "a feature\n", "feature work");

  GitRun r = git(repo, {"push", "origin", "HEAD:refs/heads/feature"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("* [new branch]      HEAD -> feature"), std::string::npos) << r.err;
  EXPECT_EQ(remoteRef("refs/heads/feature"), feature);

  // The pull request whose head branch this is follows it, with one
  // synchronize effect from its old head.
  const std::string oldMerge = remoteRef("refs/pull/41/merge");
  r = git(repo, {"push", "origin", "HEAD:tb-fix-pagination"});
  EXPECT_EQ(r.status, 0) << r.err;
  // git reports an update as abbreviated old and new ids, here a764a92 followed by two dots and
  // the first seven digits of the new commit.
  EXPECT_NE(r.err.find(std::string(kHead41).substr(0, 7) + ".." + feature.substr(0, 7)), std::string::npos) << r.err;
  EXPECT_EQ(remoteRef("refs/pull/41/head"), feature);
  // The merge commit has the head as a parent, so a moved head must give it a new id. The check
  // after this one rules out that the ref merely vanished.
  EXPECT_NE(remoteRef("refs/pull/41/merge"), oldMerge);
  EXPECT_FALSE(remoteRef("refs/pull/41/merge").empty());
  const std::string effect = "FX  pull_request action=synchronize after=" + feature + " before=" + kHead41;
  EXPECT_TRUE(twin_->out().WaitForText(effect, 10s)) << twin_->Stdout();

  r = git(repo, {"push", "origin", "HEAD:tb-base-branch"});
  EXPECT_EQ(r.status, 1);
  // "remote rejected" is what git prints for a refusal reported by the server; one decided by the
  // client reads "rejected" alone. The push therefore did reach the twin.
  EXPECT_NE(r.err.find("! [remote rejected] HEAD -> tb-base-branch (protected branch hook declined)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(remoteRef("refs/heads/tb-base-branch"), kBase);

  // An empty source side of the refspec asks for the ref to be deleted.
  r = git(repo, {"push", "origin", ":tb-wip-refactor"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("- [deleted]         tb-wip-refactor"), std::string::npos) << r.err;
  EXPECT_EQ(remoteRef("refs/heads/tb-wip-refactor"), "");

  // Without --force git could refuse an update that is not a fast-forward by itself, and the
  // twin's own refusal would never be seen.
  r = git(repo, {"push", "--force", "origin", "HEAD:refs/pull/42/head"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("(deny updating a hidden ref)"), std::string::npos) << r.err;
  EXPECT_EQ(remoteRef("refs/pull/42/head"), kHead42);

  gitOk(repo, {"tag", "-a", "v1.0", "-m", "release"});
  gitOk(repo, {"tag", "light", kHead44});
  r = git(repo, {"push", "origin", "v1.0", "light"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("* [new tag]         v1.0 -> v1.0"), std::string::npos) << r.err;
  // An annotated tag is an object of its own, so the ref holds the tag's id and not the commit's.
  // The lightweight tag below names its commit directly.
  EXPECT_EQ(remoteRef("refs/tags/v1.0"), gitOk(repo, {"rev-parse", "v1.0"}));
  EXPECT_EQ(remoteRef("refs/tags/light"), kHead44);

  expectWholeClone();
  TempDir again;
  const std::string copy = cloneInto(again);
  gitOk(copy, {"fetch", "-q", "origin", "tag", "v1.0"});
  EXPECT_EQ(gitOk(copy, {"cat-file", "-t", "v1.0"}), "tag");
  EXPECT_EQ(gitOk(copy, {"show", "origin/feature:docs/feature.md"}), "a feature");
}

TEST_F(GitHttpE2E, ARefBeneathOrAboveAnotherIsRefusedAndClonesStillWork) {
  TempDir dir;
  const std::string repo = cloneInto(dir);
  // Each case has the refspec to push, the ref that must not appear afterwards, and text git must
  // show. The second case is two levels below an existing branch, so a check of the immediate
  // parent name alone would miss it.
  struct Case {
    std::string refspec, remote, shown;
  } cases[] = {
      {"HEAD:refs/heads/tb-base-branch/sub", "refs/heads/tb-base-branch/sub",
       "(cannot lock ref 'refs/heads/tb-base-branch/sub': 'refs/heads/tb-base-branch' exists; cannot create "
       "'refs/heads/tb-base-branch/sub')"},
      {"HEAD:refs/heads/tb-fix-pagination/a/b", "refs/heads/tb-fix-pagination/a/b", "'refs/heads/tb-fix-pagination' exists"},
  };
  for (const auto& c : cases) {
    GitRun r = git(repo, {"push", "origin", c.refspec});
    EXPECT_EQ(r.status, 1) << c.refspec;
    EXPECT_NE(r.err.find("! [remote rejected]"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
    EXPECT_EQ(remoteRef(c.remote), "") << c.refspec;
  }
  // The other way round: a folder of branches first, then its name.
  gitOk(repo, {"push", "-q", "origin", "HEAD:refs/heads/team/one"});
  // The same conflict seen from above: team cannot be a branch while team/one exists. A client
  // that keeps refs as files could not store both, since one name would have to be a file and a
  // folder.
  GitRun r = git(repo, {"push", "origin", "HEAD:refs/heads/team"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("'refs/heads/team/one' exists; cannot create 'refs/heads/team'"), std::string::npos) << r.err;
  expectWholeClone();
}

TEST_F(GitHttpE2E, APushedPullRequestHeadShowsInItsRestReads) {
  TempDir dir;
  const std::string repo = cloneInto(dir);
  gitOk(repo, {"checkout", "-q", "tb-fix-pagination"});
  // The output is used as a path as it stands, so the folder must hold exactly one tracked file.
  const std::string file = gitOk(repo, {"ls-files", "pkg/page"});
  ASSERT_FALSE(file.empty());
  std::string text = readFile(repo + "/" + file);
  text.insert(text.find('\n') + 1, "// moved by a push\n");
  // The search starts before the final newline and so finds the one that ends the line before. For
  // "a\nb\nc\n", of size 6, it starts at 4, finds index 3 and erases from 4, leaving "a\nb\n".
  text.erase(text.rfind('\n', text.size() - 2) + 1);  // the last line goes
  writeFile(repo + "/" + file, text);
  // This commit also takes in the edited page file, which is still unstaged. The next one changes
  // the notes only, so the push carries two commits and one file touched by both.
  commitFile(repo, "docs/NOTES.md", "first\n", "two files");
  const std::string head = commitFile(repo, "docs/NOTES.md", "first\nsecond\n", "notes grow");
  GitRun r = git(repo, {"push", "origin", "HEAD"});
  ASSERT_EQ(r.status, 0) << r.err;

  auto getJSON = [&](const std::string& target) {
    testhttp::Response resp = testhttp::Do(port_, "GET", target);
    EXPECT_EQ(resp.status, 200) << target << " " << resp.body;
    json::ParseResult parsed = json::Parse(resp.body);
    EXPECT_TRUE(parsed.ok) << resp.body;
    return parsed.value;
  };
  const json::Value pull = getJSON("/repos/tb-owner/tb-repo/pulls/41");
  ASSERT_TRUE(pull.is_object());
  EXPECT_EQ(pull.at("head").at("sha").as_string(), head);
  // The commits reachable from the new head but not from the base, which is what the pull
  // request's count and commit list are held against.
  const std::string range = std::string(kBase) + ".." + head;
  EXPECT_EQ(pull.at("commits").to_number<int64_t>(), std::stoll(gitOk(repo, {"rev-list", "--count", range})));

  // The files and their patches are what git's own diff says.
  std::map<std::string, std::string> want;
  int64_t adds = 0, dels = 0;
  std::istringstream numstat(gitOk(repo, {"diff", "--numstat", kBase, head}));
  // Each line holds additions, deletions and a path. Splitting at blanks works because these paths
  // contain none, and the counts are numbers because the files are text; git prints "-" for binary
  // ones.
  for (std::string a, d, path; numstat >> a >> d >> path;) {
    adds += std::stoll(a);
    dels += std::stoll(d);
    // The indent heuristic can shift where a hunk is shown to begin, so it is turned off to make
    // the patches comparable byte for byte.
    const std::string diff = gitOk(repo, {"diff", "--no-indent-heuristic", "--no-color", kBase, head, "--", path});
    // Drops the header lines and keeps the text from the first "@@" on. The final newline is
    // already gone through gitOk, so the patches from the API must have none either.
    want[path] = diff.substr(diff.find("\n@@") + 1);
  }
  EXPECT_EQ(pull.at("additions").to_number<int64_t>(), adds);
  EXPECT_EQ(pull.at("deletions").to_number<int64_t>(), dels);
  EXPECT_EQ(pull.at("changed_files").to_number<int64_t>(), static_cast<int64_t>(want.size()));
  std::map<std::string, std::string> got;
  const json::Value files = getJSON("/repos/tb-owner/tb-repo/pulls/41/files");
  for (const json::Value& f : files.as_array())
    got[std::string(f.at("filename").as_string())] = std::string(f.at("patch").as_string());
  // Both sides are maps by path, so the order of the files in the answer does not matter. The
  // commits further down are compared in order, oldest first.
  EXPECT_EQ(got, want);
  std::vector<std::string> shas;
  const json::Value commits = getJSON("/repos/tb-owner/tb-repo/pulls/41/commits");
  for (const json::Value& c : commits.as_array())
    shas.emplace_back(c.at("sha").as_string());
  std::string joined;
  for (const auto& s : shas) joined += (joined.empty() ? "" : "\n") + s;
  EXPECT_EQ(joined, gitOk(repo, {"rev-list", "--reverse", "--topo-order", range}));
  const std::string effect = "FX  pull_request action=synchronize after=" + head + " before=" + kHead41;
  EXPECT_TRUE(twin_->out().WaitForText(effect, 10s)) << twin_->Stdout();
  const std::string out = twin_->Stdout();
  const size_t first = out.find(effect);
  // Looks on from the end of the first match: one push must not announce the same head twice.
  EXPECT_EQ(out.find("action=synchronize after=" + head, first + effect.size()), std::string::npos) << out;
}

// One push of several new refs along one history: each command finds its
// objects in the whole pack, whichever ref comes first (the branch on the
// newest commit carries the history the others name).
TEST_F(GitHttpE2E, EveryRefOfAPushFindsItsObjectsInTheWholePack) {
  struct Case {
    std::string name;
    std::vector<std::string> push;                    // the arguments after "push"
    std::vector<std::pair<std::string, int>> moved;   // remote ref, and the commit (HEAD~n) it must name
    bool mirror = false;                              // pushed from a bare mirror clone
  } cases[] = {
      {"a branch, then one on its parent",
       {"origin", "HEAD:refs/heads/a", "HEAD~1:refs/heads/b"},
       {{"refs/heads/a", 0}, {"refs/heads/b", 1}}},
      {"the parent's branch first", {"origin", "HEAD~1:refs/heads/b", "HEAD:refs/heads/a"},
       {{"refs/heads/a", 0}, {"refs/heads/b", 1}}},
      {"seven nested branches",
       {"origin", "HEAD:refs/heads/n0", "HEAD~1:refs/heads/n1", "HEAD~2:refs/heads/n2", "HEAD~3:refs/heads/n3",
        "HEAD~4:refs/heads/n4", "HEAD~5:refs/heads/n5", "HEAD~6:refs/heads/n6"},
       {{"refs/heads/n0", 0}, {"refs/heads/n1", 1}, {"refs/heads/n2", 2}, {"refs/heads/n3", 3},
        {"refs/heads/n4", 4}, {"refs/heads/n5", 5}, {"refs/heads/n6", 6}}},
      {"a branch and an annotated tag of an older commit", {"origin", "HEAD:refs/heads/t", "refs/tags/v9"},
       {{"refs/heads/t", 0}}},
      {"--all", {"--all", "origin"}, {{"refs/heads/n0", 0}, {"refs/heads/n3", 3}, {"refs/heads/n6", 6}}},
      {"--mirror", {"--mirror", "origin"}, {{"refs/heads/n0", 0}, {"refs/heads/n3", 3}, {"refs/heads/n6", 6}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse names such as refs/heads/a and n0, so each needs the boot refs back and not
    // those its predecessor pushed.
    ASSERT_EQ(testhttp::Do(port_, "POST", "/_velmor/reset").status, 204);
    TempDir dir;
    std::string repo;
    if (c.mirror) {
      gitOk(dir.path(), {"clone", "-q", "--mirror", url(), "mirror.git"});
      repo = dir.path() + "/mirror.git";
      // Seven commits over the pull request's head, made without a worktree.
      std::string tip = kHead41;
      // Counts down so that the oldest commit, "step 0", becomes n6 and the newest, "step 6",
      // becomes n0. Branch n3 is then HEAD~3, as the case table expects. All seven share one tree
      // and differ by parent and message.
      for (int i = 6; i >= 0; --i) {
        tip = gitOk(repo, {"commit-tree", std::string(kHead41) + "^{tree}", "-p", tip, "-m", "step " + std::to_string(6 - i)});
        gitOk(repo, {"update-ref", "refs/heads/n" + std::to_string(i), tip});
      }
      // Points the mirror's HEAD at the newest commit, so that HEAD~n means the same here as in
      // the ordinary clone.
      gitOk(repo, {"symbolic-ref", "HEAD", "refs/heads/n0"});
    } else {
      repo = cloneInto(dir);
      gitOk(repo, {"checkout", "-q", "-b", "work", "origin/tb-fix-pagination"});
      // The file gets a new number each time, since git commit refuses to record an unchanged
      // tree. HEAD ends at "step 6", which puts the tag v9, at HEAD~2, on "step 4".
      for (int i = 0; i < 7; ++i) commitFile(repo, "docs/step.md", std::to_string(i) + "\n", "step " + std::to_string(i));
      gitOk(repo, {"tag", "-a", "v9", "-m", "nine", "HEAD~2"});
      if (c.push.front() == "--all") {
        for (int i = 0; i < 7; ++i) gitOk(repo, {"branch", "n" + std::to_string(i), "HEAD~" + std::to_string(i)});
      }
    }
    GitRun r = git(repo, [&] {
      std::vector<std::string> args{"push"};
      args.insert(args.end(), c.push.begin(), c.push.end());
      return args;
    }());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("rejected"), std::string::npos) << r.err;
    for (const auto& [ref, back] : c.moved) {
      EXPECT_EQ(remoteRef(ref), gitOk(repo, {"rev-parse", "HEAD~" + std::to_string(back)})) << ref;
    }
    // Checked apart from the moved refs because those are compared with commits, while this ref
    // must hold the id of the tag object.
    if (c.push.back() == "refs/tags/v9") {
      EXPECT_EQ(remoteRef("refs/tags/v9"), gitOk(repo, {"rev-parse", "v9"}));
    }
  }
  // Runs once after the loop, so it examines the repository as the --mirror case left it.
  expectWholeClone();
}

TEST_F(GitHttpE2E, ThinPackWithDeltasAgainstObjectsTheTwinHolds) {
  TempDir dir;
  const std::string repo = cloneInto(dir);
  gitOk(repo, {"checkout", "-q", "tb-wip-refactor"});
  const std::string path = repo + "/pkg/store/store.go";
  std::string text = readFile(path);
  // Also catches a file that is missing, which would read as empty. The rest needs a file large
  // enough for a delta to be worthwhile.
  ASSERT_GT(text.size(), 1000u);
  // Finds the first newline at or after the middle and inserts behind it, so unchanged text
  // remains on both sides for a delta to copy.
  text.insert(text.find('\n', text.size() / 2) + 1, "\t// one line from a thin push\n");
  writeFile(path, text);
  gitOk(repo, {"commit", "-q", "-am", "one line"});
  const std::string head = gitOk(repo, {"rev-parse", "HEAD"});
  // --thin allows deltas whose base object is left out of the pack, so the twin has to supply the
  // base from its own store.
  GitRun r = git(repo, {"push", "--thin", "origin", "HEAD"}, {{"GIT_TRACE_PACKET", "0"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(remoteRef("refs/heads/tb-wip-refactor"), head);
  EXPECT_EQ(remoteRef("refs/pull/43/head"), head);
  TempDir again;
  const std::string copy = cloneInto(again);
  // Comparing the whole file shows that the delta was applied to the right base; a matching ref
  // alone would not.
  EXPECT_EQ(gitOk(copy, {"show", "origin/tb-wip-refactor:pkg/store/store.go"}) + "\n", text);
  GitRun fsck = git(copy, {"fsck", "--full", "--strict"});
  EXPECT_EQ(fsck.status, 0) << fsck.err;
}

TEST_F(GitHttpE2E, PushLargerThanThePostBufferProbesThenStreams) {
  TempDir dir;
  const std::string repo = cloneInto(dir);
  gitOk(repo, {"checkout", "-q", "-b", "big", "origin/tb-base-branch"});
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937_64 rng(42);
  // 3 << 20 is 3145728 bytes. git's default post buffer is 1 MiB, and random bytes do not shrink
  // in the pack, so the request is sure to exceed it.
  std::string blob(3 << 20, '\0');
  for (char& c : blob) c = static_cast<char>(rng());
  const std::string head = commitFile(repo, "data/random.bin", blob, "three megabytes that do not compress");
  const std::string trace = dir.path() + "/curl.trace";
  // The trace file lies beside the worktree, not in it. Leaving out the data keeps the pack's
  // bytes out of the trace, and the headers are all the checks need.
  GitRun r = git(repo, {"push", "origin", "big"}, {{"GIT_TRACE_CURL", trace}, {"GIT_TRACE_CURL_NO_DATA", "1"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(remoteRef("refs/heads/big"), head);
  // git asked first with a body of four bytes (a flush packet), then sent
  // the push in chunks.
  const std::string t = readFile(trace);
  const size_t probe = t.find("Send header: Content-Length: 4");
  ASSERT_NE(probe, std::string::npos) << t;
  // The search starts at the probe, so this also proves the order of the two requests.
  EXPECT_NE(t.find("Send header: Transfer-Encoding: chunked", probe), std::string::npos) << t;
  // No answer in the 4xx range may occur, not even one that git would recover from by trying
  // again.
  EXPECT_EQ(t.find("HTTP/1.1 4"), std::string::npos) << t;
  TempDir again;
  const std::string copy = cloneInto(again);
  gitOk(copy, {"checkout", "-q", "origin/big"});
  EXPECT_EQ(readFile(copy + "/data/random.bin"), blob);
}

TEST_F(GitHttpE2E, StandingOfTheActingUser) {
  TempDir dir;
  const std::string repo = cloneInto(dir);
  // tb-contributor has no standing on the private repository: it does not exist.
  const std::vector<std::string> asContributor = {"-c", "http.extraHeader=X-Velmor-Actor: tb-contributor"};
  std::vector<std::string> args = asContributor;
  args.insert(args.end(), {"ls-remote", url()});
  GitRun r = git(dir.path(), args);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("not found"), std::string::npos) << r.err;
  args = asContributor;
  args.insert(args.end(), {"push", "origin", "HEAD:refs/heads/sneaky"});
  r = git(repo, args);
  EXPECT_NE(r.status, 0);
  // remoteRef sends no actor header, so it can still read the repository and show that the refused
  // push left nothing behind.
  EXPECT_EQ(remoteRef("refs/heads/sneaky"), "");
  // A collaborator may push.
  args = {"-c", "http.extraHeader=X-Velmor-Actor: tb-maintainer", "push", "origin", "HEAD:refs/heads/by-maintainer"};
  r = git(repo, args);
  EXPECT_EQ(r.status, 0) << r.err;
  // Nothing was committed in this clone, so the new branch names the base commit.
  EXPECT_EQ(remoteRef("refs/heads/by-maintainer"), kBase);
}

}  // namespace
