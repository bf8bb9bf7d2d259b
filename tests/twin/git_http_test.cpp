// Git over HTTP through the twin's own request road, on the canonical world:
// the byte-exact read answers, standing, raw push bodies that must change
// nothing, every ref command's answer, and pushes whose packs the real git
// makes from a copy of the canonical history (a pull request's head, a thin
// pack, tags), plus packs made by hand that the world must refuse.
#include "gitwire/object.hpp"
#include "gitwire/pack.hpp"
#include "gitwire/pack_writer.hpp"
#include "runtime/server.hpp"
#include "twin/commit_rows.hpp"
#include "twin/git_facts.hpp"
#include "twin/gitpack.hpp"
#include "twin/pull_state.hpp"
#include "twin/registers.hpp"
#include "twin/repository_git.hpp"
#include "twin/repository_git_push.hpp"
#include "twin/rgit_support.hpp"
#include "twin/twin_spec.hpp"
#include "twin/world_dump.hpp"
#include "support/gzip.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <sstream>

using rgit_test::Git;
using rgit_test::GitOk;

namespace {

// Drives the twin's git routes in process and checks the answers down to the byte. The fixture
// boots a world for each test, hands requests straight to ServeHTTP, and compares dumps from
// before and after to show that a refused push changed nothing. Push bodies are framed by the
// small helpers below; their packs come either from the real git, working in a mirror of the
// twin's objects, or from PackWriter when git would not make such a pack. The tests at the end
// call the pkt-line, command and gzip readers directly, without a server.
constexpr const char* kBase = "3031748943e71a8d38e3f32d6db0b69fae8a069f";     // tb-base-branch
constexpr const char* kHead41 = "a764a92a780c462d2f9da21248a5bee287937d58";   // tb-fix-pagination
constexpr const char* kHead42 = "49913d2fa2488d8b8dd4d1b35ce4aad05593c458";   // tb-add-retries
constexpr const char* kHead43 = "4c4cddaf968855aa80d6734c00c2b5fee903e96a";   // tb-wip-refactor
constexpr const char* kHead44 = "8734104847056c3dcee14437029906ef31a852f6";   // tb-bump-deps
const std::string kZero(40, '0');
constexpr const char* kPlain = "text/plain; charset=utf-8";
constexpr const char* kResult = "application/x-git-receive-pack-result";

// The payloads of a pkt-line body up to its first flush (read here without
// the code under test).
std::vector<std::string> pkts(const std::string& body) {
  std::vector<std::string> out;
  size_t pos = 0;
  // The four hex digits count themselves, so a payload is n - 4 bytes long and the next packet
  // starts at pos + n. In "0006a\n0000" the first length is 6, the payload is "a\n", and the flush
  // at offset 6 ends the loop. A body shorter than four bytes gives no payloads. Lengths of 1 to 3
  // are not expected here.
  while (pos + 4 <= body.size()) {
    const size_t n = std::stoul(body.substr(pos, 4), nullptr, 16);
    if (n == 0) break;
    out.push_back(body.substr(pos + 4, n - 4));
    pos += n;
  }
  return out;
}

// Adds the four length digits to the count, so "a\n" becomes "0006a\n". The payload may be at most
// 65531 bytes, since a larger total needs a fifth digit that neither the format nor the buffer has
// room for. NUL bytes in the payload survive, as it is appended as a std::string.
std::string pkt(const std::string& payload) {
  char len[5];
  std::snprintf(len, sizeof len, "%04x", static_cast<unsigned>(payload.size() + 4));
  return len + payload;
}

// A push request body: the commands (the first with a client's
// capabilities), a flush packet and the pack.
std::string pushBody(const std::vector<twin::PushCommand>& cmds, const std::string& pack = "") {
  std::string body;
  for (size_t i = 0; i < cmds.size(); ++i) {
    std::string line = cmds[i].Old + " " + cmds[i].New + " " + cmds[i].Ref;
    // Only the first command carries capabilities, set off from the ref by a NUL. The NUL is made
    // as a one-character string because inside a literal it would cut off everything after it.
    if (i == 0) line += std::string(1, '\0') + "report-status agent=git/2.39.5";
    body += pkt(line + "\n");
  }
  // The pack follows the flush packet raw, with no pkt-line framing. A push that only deletes, or
  // that names objects the twin already holds, leaves it empty.
  return body + "0000" + pack;
}

std::string rawId(const std::string& hex) {
  std::string raw;
  // Two hex digits make one byte, so a 40-digit id becomes the 20 raw bytes a tree entry holds.
  // The bound i + 1 drops a lone last digit instead of reading past the end.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return raw;
}

std::string inflate(const std::string& z) {
  std::string out(1 << 20, '\0');
  // On entry len is the room available and on return the size produced, which the resize below
  // trims to. An object over 1 MiB does not fit and gives the marker text as well; that text has
  // no NUL, so a caller looking for the header's end notices.
  uLongf len = out.size();
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(z.data()), z.size()) !=
      Z_OK)
    return "<not zlib>";
  out.resize(len);
  return out;
}

std::string gzip(const std::string& in) { return testgzip::Gzip(in, Z_DEFAULT_COMPRESSION); }

// Identity and time are fixed, so the same tree, parents and message always give the same id. That
// lets a test work out the new tip with gitwire::Hash before it pushes. An empty parent list makes
// a root commit.
std::string commitBody(const std::string& tree, const std::vector<std::string>& parents, const std::string& msg = "m\n") {
  std::string b = "tree " + tree + "\n";
  for (const auto& p : parents) b += "parent " + p + "\n";
  return b + "author A <a@x> 1700000000 +0000\ncommitter A <a@x> 1700000000 +0000\n\n" + msg;
}

// An entry is mode, blank, name, NUL and 20 raw bytes, with nothing between one entry and the
// next. Neither the order, the mode nor the name is checked, which is what lets the refusal tests
// build bad trees. A proper directory mode is written 40000, without a leading zero.
std::string treeEntry(const std::string& mode, const std::string& name, const std::string& id) {
  return mode + " " + name + std::string(1, '\0') + rawId(id);
}

// The pack git pushes for `revs` ("new", "^old" lines).
std::string packOf(const std::filesystem::path& dir, const std::string& revs, bool thin = true) {
  // With --revs git reads the wanted and the excluded ids from standard input, which is where revs
  // goes. With --thin it may write deltas against objects on the excluded side, so such a pack is
  // complete only for a receiver that already holds them.
  std::vector<std::string> args = {"pack-objects", "--stdout", "--revs", "-q"};
  if (thin) args.push_back("--thin");
  rgit_test::GitRun r = Git(dir, args, revs);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// The googletest framework builds a new fixture for every test, so each starts from the canonical
// world and no push is seen by another test. Requests skip the socket but go through the same
// ServeHTTP entry that covers routing, standing and the answer's headers. The store is open to the
// tests as well, both to read rows and to set up states.
class GitHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    server = twin::newTwin();
    server->SetLogSink([this](std::string_view line) { log.emplace_back(line); });
    std::string err;
    ASSERT_TRUE(server->ApplyBootWorld("", &err)) << err;
  }

  runtime::HttpResponse call(const std::string& method, const std::string& target, const std::string& body = "",
                             const std::map<std::string, std::string>& headers = {}) {
    runtime::HttpRequest req;
    req.method = method;
    req.target = target;
    req.body = body;
    // The server's header map holds a list of values for each name; a test gives one value,
    // wrapped into a list of one.
    for (const auto& [k, v] : headers) req.headers[k] = {v};
    runtime::HttpResponse resp;
    server->ServeHTTP(req, resp);
    // The response is finished before it is returned, so the tests read the completed answer.
    resp.Finish();
    return resp;
  }
  runtime::HttpResponse push(const std::string& body, const std::map<std::string, std::string>& headers = {}) {
    return call("POST", "/tb-owner/tb-repo.git/git-receive-pack", body, headers);
  }
  // The result lines of a push answer, after its unpack line.
  std::vector<std::string> pushLines(const std::string& body) {
    runtime::HttpResponse r = push(body);
    // The list returned begins with the unpack line, so the answer to the command at index i is at
    // i + 1. A status other than 200 is reported here but does not stop the test.
    EXPECT_EQ(r.status, 200) << r.body;
    return pkts(r.body);
  }
  // A failed ASSERT leaves only this function; the calling test is marked as failed but carries
  // on.
  void reset() { ASSERT_EQ(call("POST", "/_velmor/reset").status, 204); }

  static std::string header(const runtime::HttpResponse& r, const std::string& name) {
    auto it = r.headers.find(name);
    // A header that is absent and one with an empty list of values both read as empty text. Of
    // several values the first is taken.
    return it == r.headers.end() || it->second.empty() ? std::string() : it->second.front();
  }

  std::string dump() { return twin_test::WorldDump(*server); }
  runtime::ConstRecord git() { return server->store().Get(twin::kRegRepositoryGit, "tb-owner/tb-repo"); }
  // The reference leads into the record stored at the time of the call. The tests call this again
  // after each push and do not hold on to an earlier result.
  const json::Object& objects() { return git()->at("objects").get_object(); }
  // An absent ref reads as empty text, so comparing with "" is how the tests check that a ref was
  // deleted or never made.
  std::string ref(const std::string& name) {
    const json::Value* v = git()->at("refs").get_object().if_contains(name);
    return v && v->is_string() ? std::string(v->get_string()) : "";
  }
  runtime::ConstRecord pull(int n) { return server->store().Get(twin::kRegPullRequest, "tb-owner/tb-repo#" + std::to_string(n)); }
  runtime::ConstRecord repoRecord() { return server->store().Get(twin::kRegRepository, "tb-owner/tb-repo"); }
  // The stored repository, opened for a change in place.
  runtime::Record liveRepo() { return server->store().Edit(twin::kRegRepository, "tb-owner/tb-repo"); }

  // A repository of the real git holding the world's objects and branches.
  void mirror(const std::filesystem::path& dir) {
    GitOk(dir, {"init", "-q", "."});
    // Each stored object is turned back into git's own form and written as a loose object under
    // the id the world gives it. An object that cannot be encoded stops the copy at the ASSERT.
    for (const auto& kv : objects()) {
      std::optional<gitwire::Object> obj = twin::rgitEncodeObject(kv.value().get_object());
      ASSERT_TRUE(obj);
      const std::string id(kv.key());
      // Git files a loose object under the first two digits of its id: kBase lands in objects/30,
      // in a file named by the other 38 digits.
      rgit_test::WriteFile(dir / ".git/objects" / id.substr(0, 2) / id.substr(2), *gitwire::Loose(obj->kind, obj->body));
    }
    // Branches come after the objects, because update-ref refuses an id the repository does not
    // hold. Pull request refs and tags are not copied, so a test that needs them has to make them.
    for (const auto& kv : git()->at("refs").get_object())
      if (std::string_view(kv.key()).starts_with("refs/heads/"))
        GitOk(dir, {"update-ref", std::string(kv.key()), std::string(kv.value().get_string())});
  }

  std::unique_ptr<runtime::Server> server;
  std::vector<std::string> log;
};

// ---- reads ----------------------------------------------------------------------------

TEST_F(GitHttp, ReadAnswersAreByteExact) {
  // The merge refs are the test merge commits the real git makes from the
  // same tree, parents, identity and time.
  rgit_test::TempDir dir;
  mirror(dir.path());
  // A commit's id depends on every byte of it, so the real git can serve as the judge: given the
  // head's tree, the base as first parent, the head as second, and the same message, identity and
  // time, it must arrive at the id the twin advertises.
  auto mergeOf = [&](const std::string& head) {
    // The time is the head's own committer time in seconds, with the zone fixed at +0000. It is
    // used for both author and committer, so the merge id does not depend on when or where the
    // test runs.
    const std::string when = GitOk(dir.path(), {"log", "-1", "--format=%ct", head}) + " +0000";
    return GitOk(dir.path(), {"commit-tree", head + "^{tree}", "-p", kBase, "-p", head, "-m",
                              "Merge " + head + " into " + kBase},
                 "",
                 {{"GIT_AUTHOR_NAME", "GitHub"}, {"GIT_AUTHOR_EMAIL", "noreply@example.com"}, {"GIT_AUTHOR_DATE", when},
                  {"GIT_COMMITTER_NAME", "GitHub"}, {"GIT_COMMITTER_EMAIL", "noreply@example.com"},
                  {"GIT_COMMITTER_DATE", when}});
  };
  // The list is in the order in which the refs must be served, by name. Only 41 and 42 have a
  // merge ref; 43 and 44 are expected with their head alone.
  const std::vector<std::pair<std::string, std::string>> refs = {
      {"refs/heads/tb-add-retries", kHead42}, {"refs/heads/tb-base-branch", kBase},
      {"refs/heads/tb-bump-deps", kHead44},   {"refs/heads/tb-fix-pagination", kHead41},
      {"refs/heads/tb-wip-refactor", kHead43}, {"refs/pull/41/head", kHead41},
      {"refs/pull/41/merge", mergeOf(kHead41)}, {"refs/pull/42/head", kHead42},
      {"refs/pull/42/merge", mergeOf(kHead42)}, {"refs/pull/43/head", kHead43},
      {"refs/pull/44/head", kHead44}};
  // The first packet is "# service=git-receive-pack\n", 27 bytes, and with its own four digits
  // that makes 31, or 1f in hex.
  std::string dumb, smart = "001f# service=git-receive-pack\n0000";
  for (size_t i = 0; i < refs.size(); ++i) {
    dumb += refs[i].second + "\t" + refs[i].first + "\n";
    // The two listings differ in form: the plain one is id, tab, name, while the smart one frames
    // id, blank, name as a pkt-line and puts a NUL and the capabilities on the first ref only.
    smart += pkt(refs[i].second + " " + refs[i].first +
                 (i == 0 ? std::string(1, '\0') +
                               "report-status delete-refs ofs-delta agent=velmor-quayside object-format=sha1"
                         : "") +
                 "\n");
  }
  smart += "0000";

  // Only service=git-receive-pack gets the framed listing; asking for git-upload-pack gives the
  // plain one. If service is given twice the first value counts, and owner and repository names
  // match in either case.
  struct Case {
    std::string target;
    std::string type;
    std::string body;
  } cases[] = {
      {"/tb-owner/tb-repo/info/refs", kPlain, dumb},
      {"/tb-owner/tb-repo.git/info/refs", kPlain, dumb},
      {"/tb-owner/tb-repo.git/info/refs?service=git-upload-pack", kPlain, dumb},
      {"/TB-Owner/TB-Repo.git/info/refs?service=git-receive-pack", "application/x-git-receive-pack-advertisement", smart},
      {"/tb-owner/tb-repo/info/refs?service=git-receive-pack&service=x", "application/x-git-receive-pack-advertisement",
       smart},
      {"/tb-owner/tb-repo/HEAD", kPlain, "ref: refs/heads/tb-base-branch\n"},
      {"/tb-owner/tb-repo.git/HEAD", kPlain, "ref: refs/heads/tb-base-branch\n"},
      {"/tb-owner/tb-repo.git/objects/info/packs", kPlain, "\n"},
      // The canonical world names no pack.
      {"/tb-owner/tb-repo.git/objects/pack/pack-" + std::string(40, 'a') + ".pack", kPlain, "Not Found\n"},
      {"/tb-owner/tb-repo.git/objects/info/alternates", kPlain, "Not Found\n"},
      {"/tb-owner/tb-repo.git/objects/info/http-alternates", kPlain, "Not Found\n"},
      {"/tb-owner/tb-repo.git/objects/30/31748943e71a8d38e3f32d6db0b69fae8a069e", kPlain, "Not Found\n"},
      {"/tb-owner/nothing/info/refs", kPlain, "Not Found\n"},
      {"/tb-owner/nothing/HEAD", kPlain, "Not Found\n"},
      {"/tb-owner/nothing/objects/info/packs", kPlain, "Not Found\n"},
      {"/nobody/tb-repo/objects/30/31748943e71a8d38e3f32d6db0b69fae8a069f", kPlain, "Not Found\n"},
      {"/tb-owner/tb-repo.git.git/info/refs", kPlain, dumb},  // the model drops a second suffix too
  };
  for (const Case& c : cases) {
    runtime::HttpResponse r = call("GET", c.target);
    // The wanted status is derived from the wanted body, so a new row for something missing needs
    // nothing but the "Not Found\n" text.
    EXPECT_EQ(r.status, c.body == "Not Found\n" ? 404 : 200) << c.target;
    EXPECT_EQ(header(r, "Content-Type"), c.type) << c.target;
    EXPECT_EQ(header(r, "Cache-Control"), "no-cache") << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

TEST_F(GitHttp, LooseObjectsIncludingTestMergeCommits) {
  for (const auto& kv : objects()) {
    const std::string id(kv.key());
    runtime::HttpResponse r = call("GET", "/tb-owner/tb-repo.git/objects/" + id.substr(0, 2) + "/" + id.substr(2));
    ASSERT_EQ(r.status, 200) << id;
    EXPECT_EQ(header(r, "Content-Type"), "application/x-git-loose-object");
    EXPECT_EQ(header(r, "Cache-Control"), "no-cache");
    const std::string raw = inflate(r.body);
    // A loose object inflates to its kind, a blank, the body's size in decimal, a NUL and the
    // body. The first NUL is therefore the end of the header even if the body, as in a tree, holds
    // more of them.
    const size_t nul = raw.find('\0');
    ASSERT_NE(nul, std::string::npos) << id;
    const std::string kind = raw.substr(0, raw.find(' '));
    // The id is worked out afresh from the served bytes, which shows that the stored form leads
    // back to exactly the object git named.
    EXPECT_EQ(gitwire::Hash(kind, raw.substr(nul + 1)), id);
    // The size in the header has to be the length of what follows the NUL, hence the total less
    // the header and the NUL itself.
    EXPECT_EQ(raw.substr(0, nul), kind + " " + std::to_string(raw.size() - nul - 1));
  }
  // The merge ref's commit is built on demand and hashes to its id.
  runtime::HttpResponse refs = call("GET", "/tb-owner/tb-repo/info/refs");
  const size_t at = refs.body.find("\trefs/pull/41/merge\n");
  ASSERT_NE(at, std::string::npos);
  // In the plain listing the 40 digits of the id stand directly before the tab that the search
  // found.
  const std::string id = refs.body.substr(at - 40, 40);
  runtime::HttpResponse r = call("GET", "/tb-owner/tb-repo/objects/" + id.substr(0, 2) + "/" + id.substr(2));
  ASSERT_EQ(r.status, 200);
  const std::string raw = inflate(r.body);
  const std::string body = raw.substr(raw.find('\0') + 1);
  EXPECT_EQ(gitwire::Hash("commit", body), id);
  // The parents' order is part of the commit's id: the base comes first and the pull request's
  // head second.
  EXPECT_NE(body.find("parent " + std::string(kBase) + "\nparent " + kHead41 + "\n"), std::string::npos) << body;
}

TEST_F(GitHttp, EmptyRepositoryAdvertisesItsCapabilities) {
  // A repository and its git data are two records in two registers. Both are put here, with no
  // objects and no refs, so that the repository exists but has nothing to list.
  server->store().Put(twin::kRegRepository, "tb-owner/empty",
                      rgit_test::Rec(R"({"full_name":"tb-owner/empty","name":"empty","owner":{"login":"tb-owner"}})"));
  server->store().Put(twin::kRegRepositoryGit, "tb-owner/empty",
                      rgit_test::Rec(R"({"default_branch":"main","full_name":"tb-owner/empty","objects":{},"refs":{}})"));
  runtime::HttpResponse r = call("GET", "/tb-owner/empty.git/info/refs?service=git-receive-pack");
  EXPECT_EQ(r.status, 200);
  // With no ref to carry them, the capabilities hang on a made-up line with the zero id. Its
  // length is 4 for the digits, 40 for the id, 16 for " capabilities^{}", 1 for the NUL and 77 for
  // the capabilities with their newline: 138, or 8a in hex.
  EXPECT_EQ(r.body, "001f# service=git-receive-pack\n0000"
                    "008a" + kZero + " capabilities^{}" + std::string(1, '\0') +
                        "report-status delete-refs ofs-delta agent=velmor-quayside object-format=sha1\n0000");
  EXPECT_EQ(call("GET", "/tb-owner/empty/info/refs").body, "");
  // HEAD names the default branch even though that branch has no commit yet.
  EXPECT_EQ(call("GET", "/tb-owner/empty/HEAD").body, "ref: refs/heads/main\n");
  // A repository without a git record of its own borrows no other one's.
  server->store().Put(twin::kRegRepository, "tb-owner/bare",
                      rgit_test::Rec(R"({"full_name":"tb-owner/bare","name":"bare","owner":{"login":"tb-owner"}})"));
  EXPECT_EQ(call("GET", "/tb-owner/bare/info/refs").status, 404);
  EXPECT_EQ(call("POST", "/tb-owner/bare/git-receive-pack", pushBody({{kZero, kBase, "refs/heads/x"}})).status, 404);
}

// ---- standing -----------------------------------------------------------------------

TEST_F(GitHttp, StandingGatesReadsOfPrivateRepositoriesAndEveryPush) {
  // tb-contributor reads through a READ collaborator entry in some rows.
  auto readCollaborator = [&] {
    // This and the two changes below edit the stored repository in place, so they must run after
    // the reset of their row, which would otherwise undo them.
    json::Array& list = liveRepo()->at("collaborators").as_array();
    list.push_back(json::Object{{"login", "tb-contributor"}, {"permission", "read"}});
  };
  auto publicRepo = [&] { liveRepo()->insert_or_assign("private", false); };
  auto pushOff = [&] { liveRepo()->insert_or_assign("permissions", json::Object{{"push", false}}); };
  // Deleting a branch needs no pack, which makes it the smallest push that visibly changes the
  // world.
  const std::string del = pushBody({{kHead43, kZero, "refs/heads/tb-wip-refactor"}});
  // An actor who may not read is told 404 for both reading and pushing, so the answer does not
  // give away that the repository exists. Where reading is allowed, a push without the right to it
  // gets 403, and an unknown actor such as ghost gets 401. The actor named member is reported as
  // tb-owner in the refusal.
  struct Case {
    const char* actor;
    std::function<void()> change;
    int read;  // GET info/refs
    int push;
    // The wanted answer to a refused push, not a request body; rows whose push succeeds leave it
    // empty and are checked against the result lines instead.
    std::string pushBody;
  } cases[] = {
      {"", nullptr, 200, 200, ""},
      {"member", nullptr, 200, 200, ""},
      {"tb-owner", nullptr, 200, 200, ""},
      {"tb-reviewer-login", nullptr, 200, 200, ""},  // a collaborator named by login alone may push
      {"tb-maintainer", nullptr, 200, 200, ""},
      {"tb-contributor", nullptr, 404, 404, "Not Found\n"},  // no standing: the repository does not exist
      {"ghost", nullptr, 404, 404, "Not Found\n"},
      {"tb-contributor", readCollaborator, 200, 403, "Permission to tb-owner/tb-repo denied to tb-contributor.\n"},
      {"ghost", publicRepo, 200, 401, "Bad credentials\n"},
      {"tb-contributor", publicRepo, 200, 403, "Permission to tb-owner/tb-repo denied to tb-contributor.\n"},
      {"member", pushOff, 200, 403, "Permission to tb-owner/tb-repo denied to tb-owner.\n"},
  };
  for (const Case& c : cases) {
    // Every row starts from the canonical world, since a push that was let through has deleted the
    // branch the next one wants to delete.
    reset();
    if (c.change) c.change();
    std::map<std::string, std::string> h;
    // An empty name sends no actor header at all, which is how the default actor gets tested.
    if (*c.actor) h["X-Velmor-Actor"] = c.actor;
    for (const char* target : {"/tb-owner/tb-repo/info/refs", "/tb-owner/tb-repo/HEAD",
                               "/tb-owner/tb-repo/objects/info/packs",
                               "/tb-owner/tb-repo/objects/30/31748943e71a8d38e3f32d6db0b69fae8a069f"}) {
      runtime::HttpResponse r = call("GET", target, "", h);
      EXPECT_EQ(r.status, c.read) << c.actor << " " << target;
      EXPECT_EQ(header(r, "Cache-Control"), "no-cache");
    }
    // Taken after the row's own change, so the comparison below shows only what the push did.
    const std::string before = dump();
    runtime::HttpResponse r = call("POST", "/tb-owner/tb-repo/git-receive-pack", del, h);
    EXPECT_EQ(r.status, c.push) << c.actor;
    EXPECT_EQ(header(r, "Cache-Control"), "no-cache");
    if (c.push == 200) {
      EXPECT_EQ(pkts(r.body), (std::vector<std::string>{"unpack ok\n", "ok refs/heads/tb-wip-refactor\n"})) << c.actor;
    } else {
      EXPECT_EQ(r.body, c.pushBody) << c.actor;
      EXPECT_EQ(header(r, "Content-Type"), kPlain);
      EXPECT_EQ(dump(), before) << c.actor;
    }
  }
}

// ---- raw push bodies --------------------------------------------------------------------

TEST_F(GitHttp, BadPushBodiesGetTheirAnswersAndChangeNothing) {
  const std::string cmd = kZero + " " + kBase + " refs/heads/new\n";
  gitwire::PackWriter w;
  w.AddObject("blob", "hello\n");
  std::string damaged = w.Finish();
  // One bit is flipped in the middle while the checksum at the end of the pack stays as it was, so
  // the two no longer agree.
  damaged[damaged.size() / 2] ^= 0x01;
  const std::string goodPackOfNothing = gitwire::PackWriter().Finish();
  std::string tooMany = goodPackOfNothing;
  // Bytes 8 to 11 of a pack hold its number of objects, highest byte first: 0x001e8481 is 2000001.
  // The checksum at the end is not renewed, and the answer wanted is still the one about the
  // count, so the count has to be judged before the checksum.
  tooMany[8] = 0x00, tooMany[9] = 0x1e, tooMany[10] = 0x84, tooMany[11] = static_cast<char>(0x81);  // 2000001
  std::string manyCommands;
  // The loop includes 5000, which makes 5001 commands, one more than a push may have.
  for (int i = 0; i <= 5000; ++i) manyCommands += pkt(kZero + " " + kBase + " refs/heads/b" + std::to_string(i) + "\n");
  // The rows show two ways of failing. A broken pkt-line or command answers 400 in plain text, and
  // nothing is said of single refs. Once the commands have been read, a bad pack answers 200 with
  // git's own report: an unpack line with the reason, then one ng line for each command.
  struct Case {
    std::string name;
    std::string body;
    std::map<std::string, std::string> headers;
    int status;
    std::string type;
    std::string answer;
  } cases[] = {
      {"empty", "", {}, 400, kPlain, "pkt-line: EOF\n"},
      {"cut length", "00", {}, 400, kPlain, "pkt-line: bad length \"00\\x00\\x00\"\n"},
      {"cut after a packet", pkt(cmd), {}, 400, kPlain, "pkt-line: EOF\n"},
      {"cut inside a payload", pkt(cmd).substr(0, 30), {}, 400, kPlain, "pkt-line: EOF\n"},
      {"empty payload at the end", "0004", {}, 400, kPlain, "pkt-line: EOF\n"},
      {"not hexadecimal", "zz0a" + cmd, {}, 400, kPlain, "pkt-line: bad length \"zz0a\"\n"},
      {"signed length", "+0a0", {}, 400, kPlain, "pkt-line: bad length \"+0a0\"\n"},
      {"length below four", "0003abc", {}, 400, kPlain, "pkt-line: length 3\n"},
      {"two fields", pkt(kZero + " " + kBase + "\n") + "0000", {}, 400, kPlain, "bad ref command\n"},
      {"short old id", pkt(kZero.substr(1) + " " + kBase + " refs/heads/x\n") + "0000", {}, 400, kPlain,
       "bad ref command\n"},
      {"bad second command", pkt(cmd) + pkt("delete refs/heads/x\n") + "0000", {}, 400, kPlain, "bad ref command\n"},
      {"blank in a ref name", pkt(kZero + " " + kBase + " refs/heads/a b\n") + "0000", {}, 400, kPlain,
       "bad ref command\n"},
      {"no-break space splits too", pkt(kZero + " " + kBase + " refs/heads/a\xC2\xA0" "b\n") + "0000", {}, 400,
       kPlain, "bad ref command\n"},
      {"no command, pack after the flush", "0000" + goodPackOfNothing, {}, 400, kPlain, "no ref commands\n"},
      {"too many commands", manyCommands + "0000", {}, 400, kPlain, "more than 5000 ref commands\n"},
      {"damaged pack", pkt(cmd) + "0000" + damaged, {}, 200, kResult,
       pkt("unpack pack: checksum mismatch\n") + pkt("ng refs/heads/new n/a (unpacker error)\n") + "0000"},
      {"not a pack", pkt(cmd) + pkt(kZero + " " + kBase + " refs/tags/t\n") + "0000" + "PACK", {}, 200, kResult,
       pkt("unpack pack: not a packfile\n") + pkt("ng refs/heads/new n/a (unpacker error)\n") +
           pkt("ng refs/tags/t n/a (unpacker error)\n") + "0000"},
      {"too many objects", pkt(cmd) + "0000" + tooMany, {}, 200, kResult,
       pkt("unpack pack: 2000001 objects, more than the 1000000 a push may carry\n") +
           pkt("ng refs/heads/new n/a (unpacker error)\n") + "0000"},
      {"gzip of a bad body", gzip("00"), {{"Content-Encoding", "GZip"}}, 400, kPlain,
       "pkt-line: bad length \"00\\x00\\x00\"\n"},
      {"gzip cut short keeps what it yields", gzip("0003abc" + std::string(100, 'x')).substr(0, 20),
       {{"Content-Encoding", "gzip"}}, 400, kPlain, "pkt-line: length 3\n"},
      {"not really gzip", "0003", {{"Content-Encoding", "gzip"}}, 400, kPlain, "pkt-line: length 3\n"},
      // git's probe before a large push: a flush packet alone.
      {"probe", "0000", {}, 200, kResult, ""},
      {"gzip probe", gzip("0000"), {{"Content-Encoding", "gzip"}}, 200, kResult, ""},
  };
  // One dump serves all the rows, because each of them has to leave the world exactly as it found
  // it.
  const std::string before = dump();
  for (const Case& c : cases) {
    runtime::HttpResponse r = push(c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(header(r, "Content-Type"), c.type) << c.name;
    EXPECT_EQ(header(r, "Cache-Control"), "no-cache") << c.name;
    EXPECT_EQ(r.body, c.answer) << c.name;
    EXPECT_EQ(dump(), before) << c.name;
  }
}

TEST_F(GitHttp, AGzipBodyThatInflatesTooFarIsRefused) {
  // 300 MiB of zeros compress to about 300 KB: more than any push may be.
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  // One block of zeros is fed in 300 times and the output is drained through a small buffer, so
  // the test itself never holds the 300 MiB.
  std::string zeros(1 << 20, '\0'), out, buf(1 << 16, '\0');
  for (int i = 0; i < 300; ++i) {
    zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
    zs.avail_in = static_cast<uInt>(zeros.size());
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf.data());
      zs.avail_out = static_cast<uInt>(buf.size());
      // Only the last block, number 299, is sent with Z_FINISH, which writes the trailer; an
      // earlier finish would end the stream there. The inner loop repeats as long as the buffer
      // came back full, since zlib may then have more to hand over.
      deflate(&zs, i == 299 ? Z_FINISH : Z_NO_FLUSH);
      out.append(buf.data(), buf.size() - zs.avail_out);
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  const std::string before = dump();
  runtime::HttpResponse r = push(out, {{"Content-Encoding", "gzip"}});
  // Too much data has a status of its own, 413, apart from the 400 of a malformed body.
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(header(r, "Cache-Control"), "no-cache");
  EXPECT_EQ(dump(), before);
}

TEST_F(GitHttp, PackBoundsHold) {
  // A delta chain deeper than 4096, an entry declaring more than 128 MiB:
  // each is refused before it can take memory, and nothing changes.
  gitwire::PackWriter deep;
  std::string body = "base\n";
  // AddObject returns where the entry starts in the pack, and the first delta names that offset as
  // its base.
  uint64_t at = deep.AddObject("blob", body);
  // Each delta takes the one before as its base and adds one digit to the text. After 4097 rounds
  // the last object lies 4097 deltas from the blob, one over the limit.
  for (int i = 0; i < 4097; ++i) {
    const std::string next = body + std::to_string(i % 10);
    at = deep.AddOfsDelta(at, "blob", body, next);
    body = next;
  }
  gitwire::PackWriter huge;
  // Type 3 is a blob in the pack format. The entry claims 200 MiB, 209715200 bytes, but holds next
  // to nothing, so the refusal can only rest on the declared size. It starts at offset 12, right
  // after the pack's header.
  huge.AddEntry(3, uint64_t{200} << 20, "", "x");
  struct Case {
    std::string pack;
    // Only the start is compared, because the message about the delta chain goes on with an offset
    // that is not spelled out here.
    std::string unpackPrefix;
  } cases[] = {
      {deep.Finish(), "unpack pack: delta chain deeper than 4096 at "},
      {huge.Finish(), "unpack pack: object 0: pack: entry at 12: declares 209715200 bytes, over the limit of 134217728"},
  };
  const std::string before = dump();
  for (const Case& c : cases) {
    std::vector<std::string> lines = pushLines(pushBody({{kZero, kBase, "refs/heads/new"}}, c.pack));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with(c.unpackPrefix)) << lines[0];
    EXPECT_EQ(lines[1], "ng refs/heads/new n/a (unpacker error)\n");
    EXPECT_EQ(dump(), before);
  }
}

// ---- ref commands without a pack ---------------------------------------------------------

TEST_F(GitHttp, EachRefCommandGetsItsLine) {
  std::string tree;
  // The last tree met is kept; which one does not matter, only that it is stored and is not a
  // commit, so that a ref pointing at it fails for its type and not for being absent.
  for (const auto& kv : objects())
    if (runtime::StringField(kv.value().get_object(), "type") == "tree") tree = std::string(kv.key());
  // The old id of a command is a claim about the ref as it stands: forty zeros claim that it does
  // not exist, so creating tb-wip-refactor again fails, and so does deleting it under another id.
  // An id in capitals or with letters outside hex counts as a missing object. In the row with a
  // NUL the strings are given explicit lengths, 26 and 43, or they would end at the NUL.
  struct Case {
    twin::PushCommand cmd;
    std::string line;
  } cases[] = {
      {{kHead43, kZero, "refs/heads/tb-wip-refactor"}, "ok refs/heads/tb-wip-refactor"},
      {{kZero, kZero, "refs/heads/never-was"}, "ok refs/heads/never-was"},  // deleting nothing succeeds
      {{kZero, kHead41, "refs/heads/copy"}, "ok refs/heads/copy"},
      {{kZero, kHead41, "refs/tags/v0"}, "ok refs/tags/v0"},
      {{kHead42, kHead41, "refs/heads/tb-add-retries"}, "ok refs/heads/tb-add-retries"},
      {{kHead41, kHead41, "refs/heads/copy"}, "ng refs/heads/copy failed to update ref"},  // Old must be none
      {{kZero, kHead41, "refs/heads/tb-wip-refactor"}, "ng refs/heads/tb-wip-refactor failed to update ref"},
      {{kHead41, kZero, "refs/heads/tb-wip-refactor"}, "ng refs/heads/tb-wip-refactor failed to update ref"},
      {{kZero, tree, "refs/heads/a-tree"}, "ng refs/heads/a-tree missing necessary objects"},
      {{kZero, tree, "refs/tags/a-tree"}, "ng refs/tags/a-tree missing necessary objects"},
      {{kZero, std::string(40, 'e'), "refs/heads/x"}, "ng refs/heads/x missing necessary objects"},
      {{kZero, "A764A92A780C462D2F9DA21248A5BEE287937D58", "refs/heads/x"}, "ng refs/heads/x missing necessary objects"},
      {{kZero, std::string(40, 'z'), "refs/heads/x"}, "ng refs/heads/x missing necessary objects"},
      {{kBase, kHead41, "refs/heads/tb-base-branch"}, "ng refs/heads/tb-base-branch protected branch hook declined"},
      {{kBase, kZero, "refs/heads/tb-base-branch"}, "ng refs/heads/tb-base-branch protected branch hook declined"},
      {{kHead41, kHead42, "refs/pull/41/head"}, "ng refs/pull/41/head deny updating a hidden ref"},
      {{kZero, kHead42, "refs/pull/41/merge"}, "ng refs/pull/41/merge deny updating a hidden ref"},
      {{kZero, kHead42, "HEAD"}, "ng HEAD deny updating a hidden ref"},
      {{kZero, kHead42, "refs/notes/x"}, "ng refs/notes/x deny updating a hidden ref"},
      // Names outside git's check-ref-format rules.
      {{kZero, kHead42, "refs/heads/"}, "ng refs/heads/ funny refname"},
      {{kZero, kHead42, "refs/heads/a..b"}, "ng refs/heads/a..b funny refname"},
      {{kZero, kHead42, "refs/heads/x.lock"}, "ng refs/heads/x.lock funny refname"},
      {{kZero, kHead42, "refs/heads/x.lock/y"}, "ng refs/heads/x.lock/y funny refname"},
      {{kZero, kHead42, "refs/heads/.hidden"}, "ng refs/heads/.hidden funny refname"},
      {{kZero, kHead42, "refs/heads/a/.b"}, "ng refs/heads/a/.b funny refname"},
      {{kZero, kHead42, "refs/heads/a//b"}, "ng refs/heads/a//b funny refname"},
      {{kZero, kHead42, "refs/heads/end/"}, "ng refs/heads/end/ funny refname"},
      {{kZero, kHead42, "refs/heads/end."}, "ng refs/heads/end. funny refname"},
      {{kZero, kHead42, "refs/heads/a@{1}"}, "ng refs/heads/a@{1} funny refname"},
      {{kZero, kHead42, "refs/tags/v1^{}"}, "ng refs/tags/v1^{} funny refname"},
      {{kZero, kHead42, "refs/heads/a~1"}, "ng refs/heads/a~1 funny refname"},
      {{kZero, kHead42, "refs/heads/a:b"}, "ng refs/heads/a:b funny refname"},
      {{kZero, kHead42, "refs/heads/a?"}, "ng refs/heads/a? funny refname"},
      {{kZero, kHead42, "refs/heads/a*"}, "ng refs/heads/a* funny refname"},
      {{kZero, kHead42, "refs/heads/a[b"}, "ng refs/heads/a[b funny refname"},
      {{kZero, kHead42, "refs/heads/a\\b"}, "ng refs/heads/a\\b funny refname"},
      {{kZero, kHead42, "refs/heads/a\x01" "b"}, "ng refs/heads/a\x01" "b funny refname"},
      {{kZero, kHead42, "refs/heads/a\x7f"}, "ng refs/heads/a\x7f funny refname"},
      {{kZero, kHead42, std::string("refs/heads/a\0side-band-64k", 26)},
       std::string("ng refs/heads/a\0side-band-64k funny refname", 43)},
      // A ref cannot sit beneath another ref's name, as git keeps refs as files.
      {{kZero, kHead42, "refs/heads/tb-base-branch/sub"},
       "ng refs/heads/tb-base-branch/sub cannot lock ref 'refs/heads/tb-base-branch/sub': 'refs/heads/tb-base-branch' "
       "exists; cannot create 'refs/heads/tb-base-branch/sub'"},
      {{kZero, kHead42, "refs/tags/tb-base-branch/sub"}, "ok refs/tags/tb-base-branch/sub"},
      {{kZero, kHead42, "refs/heads/tb-base-branch-2"}, "ok refs/heads/tb-base-branch-2"},
      {{kZero, kHead42, "refs/heads/tb-owner/tb-repo#tb-wip-refactor"}, "ok refs/heads/tb-owner/tb-repo#tb-wip-refactor"},
      {{kZero, kHead42, "refs/heads/@"}, "ok refs/heads/@"},
      {{kZero, kHead42, "refs/heads/caf\xC3\xA9/x-1_2"}, "ok refs/heads/caf\xC3\xA9/x-1_2"},
  };
  for (const Case& c : cases) {
    reset();
    const std::string before = dump();
    // A second command rides along so that a NUL in a ref is not taken for
    // the start of the capabilities.
    std::vector<std::string> lines = pushLines(pushBody({{kZero, kZero, "refs/heads/nothing"}, c.cmd}));
    // The three lines are the unpack line, the answer to the extra command and, at index 2, the
    // answer under test.
    ASSERT_EQ(lines.size(), 3u) << c.line;
    EXPECT_EQ(lines[0], "unpack ok\n");
    EXPECT_EQ(lines[2], c.line + "\n");
    if (c.line.starts_with("ng")) {
      // The extra command deletes a ref that never was, which succeeds without changing anything,
      // so the whole dump can be compared even though one of the two commands was taken.
      EXPECT_EQ(dump(), before) << c.line;
      continue;
    }
    // A deleted ref reads as empty text, so the same line covers creating, moving and deleting.
    EXPECT_EQ(ref(c.cmd.Ref), c.cmd.New == kZero ? "" : c.cmd.New) << c.line;
    // The cut of eleven characters is made for tags as well, though the result is used for
    // branches only. It needs a ref of at least eleven characters, which the accepted rows all
    // have; refs/tags/v0 has twelve.
    const std::string row = "tb-owner/tb-repo#" + c.cmd.Ref.substr(std::string("refs/heads/").size());
    if (c.cmd.Ref.starts_with("refs/heads/")) {
      // A branch has a row of its own besides its entry in the refs, and the two have to move
      // together: the row goes with a deletion and otherwise names the same commit.
      runtime::ConstRecord branch = server->store().Get(twin::kRegBranch, row);
      if (c.cmd.New == kZero) {
        EXPECT_FALSE(branch) << c.line;
      } else {
        ASSERT_TRUE(branch) << c.line;
        EXPECT_EQ(runtime::StringField(branch, "sha"), c.cmd.New);
      }
    }
  }
}

TEST_F(GitHttp, ARefIsNeverTheFolderOfAnotherWithinOnePushEither) {
  // The commands are applied in order, and each is judged against the refs left by those before
  // it. The leaf made by the first therefore blocks the second, a name above it, and the third, a
  // name beneath it, while the first still stands.
  const std::vector<std::string> lines = pushLines(pushBody({{kZero, kHead41, "refs/heads/dir/leaf"},
                                                             {kZero, kHead41, "refs/heads/dir"},
                                                             {kZero, kHead41, "refs/heads/dir/leaf/deeper"}}));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "ok refs/heads/dir/leaf\n");
  EXPECT_EQ(lines[2],
            "ng refs/heads/dir cannot lock ref 'refs/heads/dir': 'refs/heads/dir/leaf' exists; cannot create "
            "'refs/heads/dir'\n");
  EXPECT_EQ(lines[3],
            "ng refs/heads/dir/leaf/deeper cannot lock ref 'refs/heads/dir/leaf/deeper': 'refs/heads/dir/leaf' exists; "
            "cannot create 'refs/heads/dir/leaf/deeper'\n");
  EXPECT_EQ(ref("refs/heads/dir"), "");
  // Once the leaf is gone its folder's name is free.
  const std::vector<std::string> after =
      pushLines(pushBody({{kHead41, kZero, "refs/heads/dir/leaf"}, {kZero, kHead42, "refs/heads/dir"}}));
  // Here the deletion comes first in the push, so the name dir is already free when the second
  // command is looked at.
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[2], "ok refs/heads/dir\n");
  EXPECT_EQ(ref("refs/heads/dir"), kHead42);
}

TEST_F(GitHttp, ABranchNamedLikeAnotherBranchsRowKeepsToItsOwnRow) {
  // The name of a branch may read like the store key of another's row.
  const std::string odd = "refs/heads/tb-owner/tb-repo#tb-wip-refactor";
  const std::string wipKey = "tb-owner/tb-repo#tb-wip-refactor";
  const std::string wipBefore = json::ToString(*server->store().Get(twin::kRegBranch, wipKey));
  // The two commands depend on their order: the first creates the odd branch at kHead41, and the
  // second deletes it giving that id as the old one. The row of the real tb-wip-refactor must be
  // the same after both.
  for (const twin::PushCommand& cmd : {twin::PushCommand{kZero, kHead41, odd}, twin::PushCommand{kHead41, kZero, odd}}) {
    const std::vector<std::string> lines = pushLines(pushBody({cmd}));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "ok " + odd + "\n");
    const runtime::ConstRecord wip = server->store().Get(twin::kRegBranch, wipKey);
    ASSERT_TRUE(wip) << cmd.New;
    EXPECT_EQ(json::ToString(*wip), wipBefore) << cmd.New;
  }
  // Cutting the eleven characters of "refs/heads/" leaves the branch's name, so its key holds the
  // repository twice: tb-owner/tb-repo#tb-owner/tb-repo#tb-wip-refactor. Nothing may remain there
  // after the deletion.
  EXPECT_FALSE(server->store().Get(twin::kRegBranch, "tb-owner/tb-repo#" + odd.substr(11)));
  EXPECT_EQ(ref("refs/heads/tb-wip-refactor"), kHead43);
}

TEST(RefNames, FollowCheckRefFormat) {
  // Each name as the real git judges it.
  rgit_test::TempDir dir;
  for (const char* name : {"refs/heads/main", "refs/heads/a/b-c_d.e", "refs/heads/@", "refs/heads/a@b", "refs/tags/v1.0",
                           "refs/heads/", "refs/heads/a..b", "refs/heads/x.lock", "refs/heads/.x", "refs/heads/a//b",
                           "refs/heads/a/", "refs/heads/a.", "refs/heads/a@{b", "refs/heads/a^", "refs/heads/a b",
                           "refs/heads/a\tb", "refs/heads/\xC3\xA9t\xC3\xA9", "@", "refs/heads/a.lock.b",
                           "refs/heads/-dash", "refs/heads/a/.lock", "", "refs/heads/feature/x-1", "refs/heads/a.b",
                           "refs/heads/@x", "refs/heads/a~1", "refs/heads/a:b", "refs/heads/a?", "refs/heads/a*",
                           "refs/heads/a[", "refs/heads/a\\b", "refs/heads/a\x01", "refs/heads/a\x7f"}) {
    // The verdict comes from the installed git and is not written into the list, so a name can be
    // added without saying whether it is valid.
    const bool git = Git(dir.path(), {"check-ref-format", name}).status == 0;
    EXPECT_EQ(twin::rgitRefNameValid(name), git) << name;
  }
  // A NUL cannot reach git through its arguments; git's rules refuse it.
  EXPECT_FALSE(twin::rgitRefNameValid(std::string_view("refs/heads/a\0b", 14)));
}

// ---- pushes of packs the real git makes -----------------------------------------------

TEST_F(GitHttp, PushToAPullRequestHeadReprojectsItWithOneSynchronize) {
  rgit_test::TempDir dir;
  const auto& p = dir.path();
  mirror(p);
  GitOk(p, {"checkout", "-q", "tb-fix-pagination"});
  // The output is used as a path as it is, so pkg/page has to hold exactly one tracked file.
  const std::string file = GitOk(p, {"ls-files", "pkg/page"});
  ASSERT_FALSE(file.empty());
  std::string text = rgit_test::ReadFile(p / file);
  // One line goes in near the top and one at the end, so the file's patch and its line counts have
  // more than one place to get right.
  text.insert(text.find('\n') + 1, "// a second line from a push\n");
  text += "func extra() int { return 1 }\n";
  rgit_test::WriteFile(p / file, text);
  rgit_test::WriteFile(p / "docs/NOTES.md", "notes\n");
  GitOk(p, {"add", "-A"});
  GitOk(p, {"commit", "-q", "-m", "second"});
  // A second commit changes the file that the first one added. The range then has a file that is
  // new against the base but was touched twice, and the pull request has to show it as a single
  // added file.
  rgit_test::WriteFile(p / "docs/NOTES.md", "notes, again\n");
  GitOk(p, {"commit", "-q", "-am", "third"});
  const std::string head = GitOk(p, {"rev-parse", "HEAD"});

  // The number of effects so far serves as a starting point: EventsSince is later asked for what
  // came after it.
  const int64_t effectsBefore = server->egress().Len();
  // A copy, so that a later change in place to the stored record could not alter the text it is
  // compared with.
  const runtime::Record pull42Before = runtime::CopyRecord(pull(42));
  std::vector<std::string> lines =
      pushLines(pushBody({{kHead41, head, "refs/heads/tb-fix-pagination"}}, packOf(p, head + "\n^" + kHead41 + "\n")));
  EXPECT_EQ(lines, (std::vector<std::string>{"unpack ok\n", "ok refs/heads/tb-fix-pagination\n"}));

  // The pull request follows its head: id, commit count, files and counts
  // as the real git sees the range.
  runtime::ConstRecord pr = pull(41);
  EXPECT_EQ(runtime::StringField(runtime::Field(pr, "head")->get_object(), "sha"), head);
  // The commits are counted from the base and not from the old head, so those the pull request had
  // before the push are included.
  EXPECT_EQ(runtime::AsInt64(runtime::Field(pr, "commits")),
            std::stoll(GitOk(p, {"rev-list", "--count", std::string(kBase) + ".." + head})));
  const std::string numstat = GitOk(p, {"diff", "--numstat", kBase, head});
  int64_t adds = 0, dels = 0, files = 0;
  std::istringstream ns(numstat);
  // Each line of numstat gives lines added, lines deleted and the path, and the loop counts the
  // files as it goes. Reading by white space needs paths without blanks, and stoll needs text
  // files, as git writes a dash for binary ones.
  for (std::string a, d, path; ns >> a >> d >> path; ++files) {
    adds += std::stoll(a);
    dels += std::stoll(d);
    runtime::ConstRecord row = server->store().Get(twin::kRegPullRequestFile, "tb-owner/tb-repo#41#" + path);
    ASSERT_TRUE(row) << path;
    EXPECT_EQ(runtime::AsInt64(runtime::Field(row, "additions")), std::stoll(a)) << path;
    EXPECT_EQ(runtime::AsInt64(runtime::Field(row, "deletions")), std::stoll(d)) << path;
    // The patch is git's own diff without its headers.
    const std::string diff = GitOk(p, {"diff", "--no-indent-heuristic", "--no-color", kBase, head, "--", path});
    // The search lands on the newline before the first hunk, and one further drops git's file
    // headers. The stored patch has no newline at its end; the same one is added on both sides.
    EXPECT_EQ(std::string(runtime::StringField(row, "patch")) + "\n", diff.substr(diff.find("\n@@") + 1) + "\n") << path;
  }
  EXPECT_EQ(runtime::AsInt64(runtime::Field(pr, "additions")), adds);
  EXPECT_EQ(runtime::AsInt64(runtime::Field(pr, "deletions")), dels);
  EXPECT_EQ(runtime::AsInt64(runtime::Field(pr, "changed_files")), files);
  // Three places name the head: the pull ref, the branch ref and the branch's row. All three must
  // follow the push.
  EXPECT_EQ(ref("refs/pull/41/head"), head);
  EXPECT_EQ(ref("refs/heads/tb-fix-pagination"), head);
  EXPECT_EQ(runtime::StringField(server->store().Get(twin::kRegBranch, "tb-owner/tb-repo#tb-fix-pagination"), "sha"), head);
  // Both new commits have rows.
  EXPECT_TRUE(server->store().Get(twin::kRegCommit, head));
  EXPECT_TRUE(server->store().Get(twin::kRegCommit, GitOk(p, {"rev-parse", "HEAD~1"})));

  // Exactly one effect: the synchronize of #41, from its old head.
  auto [events, next] = server->egress().EventsSince(effectsBefore);
  // Two commits arrived, yet there is one event, since it stands for the move of the branch and
  // not for each commit.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Effect, "eff_pull_request_notification");
  EXPECT_EQ(events[0].Type, "pull_request");
  EXPECT_EQ(runtime::StringField(events[0].Payload, "action"), "synchronize");
  EXPECT_EQ(runtime::AsInt64(runtime::Field(events[0].Payload, "number")), 41);
  EXPECT_EQ(runtime::StringField(events[0].Payload, "before"), kHead41);
  EXPECT_EQ(runtime::StringField(events[0].Payload, "after"), head);
  EXPECT_EQ(json::ToString(*pull(42)), json::ToString(*pull42Before));

  // A clone of what the twin now serves is whole.
  rgit_test::TempDir back;
  GitOk(back.path(), {"init", "-q", "--bare", "."});
  for (const auto& kv : objects()) {
    // Writing the object with hash-object fills the new repository and also returns the id git
    // gives to those bytes, which must be the key the world keeps it under. With --literally git
    // takes the bytes unchecked and leaves the judging to fsck below.
    std::optional<gitwire::Object> obj = twin::rgitEncodeObject(kv.value().get_object());
    ASSERT_TRUE(obj);
    EXPECT_EQ(GitOk(back.path(), {"hash-object", "-w", "--literally", "-t", obj->kind, "--stdin"}, obj->body),
              std::string(kv.key()));
  }
  // The ref gives fsck a starting point, from which it follows the history and reports any object
  // that is missing.
  GitOk(back.path(), {"update-ref", "refs/heads/x", head});
  rgit_test::GitRun fsck = Git(back.path(), {"fsck", "--full", "--strict"});
  EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
}

// A history that changes a large file back and forth: each distinct patch
// is kept once, however many commit rows show it, and every read of those
// rows answers as it did when each row held its own copy.
TEST_F(GitHttp, PatchesRepeatedAlongAPushAreKeptOnceAndReadAsBefore) {
  rgit_test::TempDir dir;
  const auto& p = dir.path();
  mirror(p);
  GitOk(p, {"checkout", "-q", "-b", "flip", kBase});
  std::string texts[2];
  // The two texts share no line, so every flip replaces the whole file and its patch is long: 300
  // lines out and 300 in.
  for (int i = 0; i < 300; ++i) {
    texts[0] += "alpha line " + std::to_string(i) + "\n";
    texts[1] += "beta line " + std::to_string(i) + "\n";
  }
  for (int i = 0; i < 6; ++i) {
    // Even rounds write alpha and odd ones beta. Round 0 adds the file, rounds 1, 3 and 5 turn
    // alpha to beta, and rounds 2 and 4 turn it back, so six commits have only three different
    // patches of the file.
    rgit_test::WriteFile(p / "big.txt", texts[i % 2]);
    if (i == 3) rgit_test::WriteFile(p / "small.txt", "a short one\n");
    GitOk(p, {"add", "-A"});
    GitOk(p, {"commit", "-q", "-m", "flip " + std::to_string(i)});
  }
  const std::string head = GitOk(p, {"rev-parse", "HEAD"});
  std::vector<std::string> pushed;
  // Leaving out the base's history keeps just the commits made here, which are the rows rewritten
  // or compared below.
  std::istringstream list(GitOk(p, {"rev-list", head, "^" + std::string(kBase)}));
  for (std::string id; list >> id;) pushed.push_back(id);
  ASSERT_EQ(pushed.size(), 6u);
  const std::string body = pushBody({{kZero, head, "refs/heads/flip"}}, packOf(p, head + "\n^" + kBase + "\n"));

  // The same reads on two twins given the same push: one as it keeps the
  // rows, one whose rows are put back to each holding its whole patch.
  auto reads = [&](bool wholeRows) {
    // Both runs begin with a reset and the same push; the answers are later compared byte for
    // byte, so nothing may carry over from the first run to the second.
    reset();
    EXPECT_EQ(pushLines(body), (std::vector<std::string>{"unpack ok\n", "ok refs/heads/flip\n"}));
    runtime::Store& store = server->store();
    if (wholeRows) {
      // The lock covers the direct work on the store and ends with this block, before the requests
      // below go through the server.
      std::lock_guard<std::mutex> lk(server->mu());
      runtime::Ctx ctx = server->stepCtx();
      const twin::rgitSource src = twin::rgitSourceOf(ctx, *git());
      const std::string full = twin::rgitFullName(ctx, "tb-owner", "tb-repo");
      for (const std::string& id : pushed)
        store.Put(twin::kRegCommit, id, runtime::MakeRecord(twin::rgitRenderCommitRow(ctx, src, id, full)));
      // With the shared patches deleted, an answer in this run can come only from the patches
      // written whole into the rows.
      for (const std::string& key : store.Keys(twin::kRegCommitPatch)) store.Delete(twin::kRegCommitPatch, key);
    } else {
      // Three long patches (big.txt added, alpha to beta, beta to alpha)
      // for five commits; the short one stays in its row.
      EXPECT_EQ(store.Count(twin::kRegCommitPatch), 3u);
      std::lock_guard<std::mutex> lk(server->mu());
      runtime::Ctx ctx = server->stepCtx();
      const twin::rgitSource src = twin::rgitSourceOf(ctx, *git());
      const std::string full = twin::rgitFullName(ctx, "tb-owner", "tb-repo");
      // A kept row may refer to a shared patch. Passing each of its files through
      // rgitCommitFileShown has to give back the very row that rendering the commit afresh would
      // give.
      for (const std::string& id : pushed) {
        json::Object row = *store.Get(twin::kRegCommit, id);
        for (json::Value& f : row.at("files").get_array()) f = twin::rgitCommitFileShown(ctx, f.get_object());
        EXPECT_EQ(json::ToString(row), json::ToString(twin::rgitRenderCommitRow(ctx, src, id, full))) << id;
      }
    }
    // A repository without git data of its own whose branch names the
    // pushed head: its new pull request takes its files from the head's row.
    json::Object copy = *repoRecord();
    // The copy gets a repository record and two branch rows but no git record, so its pull request
    // cannot be worked out from objects.
    copy["name"] = "copy";
    copy["full_name"] = "tb-owner/copy";
    store.Put(twin::kRegRepository, "tb-owner/copy", runtime::MakeRecord(copy));
    for (const auto& [branch, sha] : {std::pair<std::string, std::string>{"flip", head}, {"tb-base-branch", kBase}})
      store.Put(twin::kRegBranch, "tb-owner/copy#" + branch,
                runtime::MakeRecord(json::Object{{"name", branch}, {"sha", sha}, {"repo", json::Object{{"full_name", "tb-owner/copy"}}}}));

    const std::map<std::string, std::string> jsonType = {{"Content-Type", "application/json"}};
    std::string out;
    // Checks the status at once and adds status and body to a transcript. Comparing two
    // transcripts then compares every answer of both runs in one step.
    auto add = [&](const runtime::HttpResponse& r, int want) {
      EXPECT_EQ(r.status, want) << r.body;
      out += std::to_string(r.status) + " " + r.body + "\n";
    };
    for (const std::string repo : {"tb-repo", "copy"}) {
      const std::string api = "/repos/tb-owner/" + repo + "/pulls";
      runtime::HttpResponse created =
          call("POST", api, R"({"title":"flip","head":"flip","base":"tb-base-branch"})", jsonType);
      add(created, 201);
      // The number is taken from the answer that created the pull request, so the requests after
      // it do not rely on what was in the world before.
      const std::string n = std::to_string(runtime::AsInt64(json::Parse(created.body).value.get_object().if_contains("number")));
      add(call("GET", api + "/" + n), 200);
      add(call("GET", api + "/" + n + "/files"), 200);
      add(call("GET", api + "/" + n + "/commits"), 200);
      // (The copy's file rows name the repository the head's row was made
      // in, so a comment cannot be placed there.)
      add(call("POST", api + "/" + n + "/comments",
               R"({"body":"here","commit_id":")" + head + R"(","path":"big.txt","line":3,"side":"RIGHT"})", jsonType),
          repo == "copy" ? 422 : 201);
      add(call("POST", "/graphql",
               R"({"query":"{ repository(owner: \"tb-owner\", name: \")" + repo + R"(\") { pullRequest(number: )" + n +
                   R"() { additions deletions changedFiles commits(first: 10) { totalCount nodes { commit { oid url } } } } } }"})",
               jsonType),
          200);
    }
    return out;
  };
  const std::string kept = reads(false);
  const std::string whole = reads(true);
  EXPECT_EQ(kept, whole) << twin_test::FirstDifference(whole, kept);
  // The copy's pull request shows the head commit's long patch (alpha to
  // beta) whole.
  EXPECT_NE(kept.find("-alpha line 299\\n+beta line 0"), std::string::npos);
}

TEST_F(GitHttp, PushToABaseBranchSynchronizesNobody) {
  // The canonical base branch is protected, and a push to it would be declined before it could
  // show anything about pull requests.
  server->store().Edit(twin::kRegBranch, "tb-owner/tb-repo#tb-base-branch")->insert_or_assign("protected", false);
  rgit_test::TempDir dir;
  const auto& p = dir.path();
  mirror(p);
  GitOk(p, {"checkout", "-q", "tb-base-branch"});
  rgit_test::WriteFile(p / "BASE.md", "base moves\n");
  GitOk(p, {"add", "-A"});
  GitOk(p, {"commit", "-q", "-m", "base moves"});
  const std::string head = GitOk(p, {"rev-parse", "HEAD"});
  const int64_t effects = server->egress().Len();
  EXPECT_EQ(pushLines(pushBody({{kBase, head, "refs/heads/tb-base-branch"}}, packOf(p, head + "\n^" + kBase + "\n"))),
            (std::vector<std::string>{"unpack ok\n", "ok refs/heads/tb-base-branch\n"}));
  // The pull requests that have this branch as their base get no synchronize event; that event
  // belongs to a move of the head.
  EXPECT_EQ(server->egress().Len(), effects);
  // The merge refs needed the base at its old tip.
  const std::string refs = call("GET", "/tb-owner/tb-repo/info/refs").body;
  EXPECT_EQ(refs.find("/merge"), std::string::npos) << refs;
  EXPECT_NE(refs.find(head + "\trefs/heads/tb-base-branch\n"), std::string::npos);
}

TEST_F(GitHttp, ThinPackDeltasResolveAgainstObjectsTheTwinHolds) {
  rgit_test::TempDir dir;
  const auto& p = dir.path();
  mirror(p);
  GitOk(p, {"checkout", "-q", "tb-wip-refactor"});
  const std::string file = "pkg/store/store.go";
  std::string text = rgit_test::ReadFile(p / file);
  // The file has to be long enough for a one-line change to be worth a delta; a short file might
  // be packed whole, and no base would be needed.
  ASSERT_GT(std::count(text.begin(), text.end(), '\n'), 40);
  // The search starts in the middle of the text, so the new line goes in right after a newline,
  // with unchanged text on both sides.
  const size_t line = text.find('\n', text.size() / 2);
  text.insert(line + 1, "\t// one line changed by a push\n");
  rgit_test::WriteFile(p / file, text);
  GitOk(p, {"commit", "-q", "-am", "one line"});
  const std::string head = GitOk(p, {"rev-parse", "HEAD"});
  const std::string pack = packOf(p, head + "\n^" + kHead43 + "\n");
  // The pack is thin: on its own, its deltas name bases it does not carry.
  gitwire::Result<std::map<std::string, gitwire::Object>> alone = gitwire::ReadPack(pack);
  // Reading the pack without the twin's objects has to fail. If git had written a complete pack,
  // the push below would succeed without showing that bases are looked up in the store.
  ASSERT_FALSE(alone.ok());
  EXPECT_NE(alone.status().message().find("delta(s) name a base"), std::string::npos) << alone.status().message();

  EXPECT_EQ(pushLines(pushBody({{kHead43, head, "refs/heads/tb-wip-refactor"}}, pack)),
            (std::vector<std::string>{"unpack ok\n", "ok refs/heads/tb-wip-refactor\n"}));
  const std::string blob = GitOk(p, {"rev-parse", "HEAD:" + file});
  ASSERT_TRUE(objects().contains(blob));
  // The full text must come back from the delta, not just an object under the right id.
  EXPECT_EQ(runtime::StringField(objects().at(blob).get_object(), "text"), text);
  // #43 follows its branch.
  EXPECT_EQ(runtime::StringField(runtime::Field(pull(43), "head")->get_object(), "sha"), head);
}

TEST_F(GitHttp, TagsAndAHeadOnATagObject) {
  rgit_test::TempDir dir;
  const auto& p = dir.path();
  mirror(p);
  GitOk(p, {"tag", "-a", "v1", "-m", "release one", kHead42});
  // For an annotated tag this is the id of the tag object, not of the commit it points to.
  const std::string tag = GitOk(p, {"rev-parse", "v1"});
  const int64_t effects = server->egress().Len();
  // Keeps what the dump lists before the first mention of the commit register; the same cut is
  // made again after the push and compared.
  const std::string branches = dump().substr(0, dump().find(twin::kRegCommit));
  // This pack is asked for without --thin. The light tag needs nothing from it, as kHead44 is
  // already stored.
  EXPECT_EQ(pushLines(pushBody({{kZero, tag, "refs/tags/v1"}, {kZero, kHead44, "refs/tags/light"}},
                               packOf(p, tag + "\n^" + kHead42 + "\n", false))),
            (std::vector<std::string>{"unpack ok\n", "ok refs/tags/v1\n", "ok refs/tags/light\n"}));
  EXPECT_EQ(ref("refs/tags/v1"), tag);
  EXPECT_EQ(ref("refs/tags/light"), kHead44);
  EXPECT_EQ(runtime::StringField(objects().at(tag).get_object(), "type"), "tag");
  // Tags touch no branch row, commit row or pull request.
  EXPECT_EQ(dump().substr(0, dump().find(twin::kRegCommit)), branches);
  EXPECT_EQ(server->egress().Len(), effects);
  // git never points a branch at a tag object.
  EXPECT_EQ(pushLines(pushBody({{kHead42, tag, "refs/heads/tb-add-retries"}})),
            (std::vector<std::string>{"unpack ok\n", "ng refs/heads/tb-add-retries failed to update ref\n"}));
  // That push carried no pack: the tag object was kept by the first one, so the refusal is due to
  // its type and not to its absence.
  EXPECT_EQ(ref("refs/heads/tb-add-retries"), kHead42);
}

// ---- packs the world must refuse ------------------------------------------------------

TEST_F(GitHttp, ObjectsThatCannotBeStoredExactlyFailTheUnpack) {
  std::string storedTree;
  for (const auto& kv : objects())
    if (runtime::StringField(kv.value().get_object(), "type") == "tree") storedTree = std::string(kv.key());
  const std::string a = gitwire::Hash("blob", "a\n");
  auto treeId = [](const std::string& body) { return gitwire::Hash("tree", body); };
  auto commitId = [](const std::string& body) { return gitwire::Hash("commit", body); };
  // Git keeps tree entries sorted by name. Storing this tree would put a before b and so change
  // its id, and the refusal names both ids: the one received and the one it would get.
  const std::string unsorted = treeEntry("100644", "b", a) + treeEntry("100644", "a", a);
  const std::string padded = treeEntry("040000", "d", storedTree);
  const std::string dup = treeEntry("100644", "a", a) + treeEntry("100755", "a", a);
  const std::string dotgit = treeEntry("100644", ".GIT", a);
  const std::string oddMode = treeEntry("100600", "a", a);
  const std::string dotdot = treeEntry("100644", "..", a);
  // The empty line that ends a commit's headers is left out. Writing the commit back adds it, so
  // the wanted message hashes the same text with one more newline.
  const std::string noBlank = "tree " + storedTree + "\nauthor A <a@x> 1 +0000\ncommitter A <a@x> 1 +0000\n";
  // The encoding header stands before the parent, where git would write it after the committer.
  // All the headers can be read, but their order cannot be kept.
  const std::string reordered = "tree " + storedTree + "\nencoding UTF-8\nparent " + kBase +
                                "\nauthor A <a@x> 1 +0000\ncommitter A <a@x> 1 +0000\n\nm\n";
  const std::string noTree = "author A <a@x> 1 +0000\ncommitter A <a@x> 1 +0000\n\nm\n";
  const std::string badIdent = "tree " + storedTree + "\nauthor A a@x 1 +0000\ncommitter A <a@x> 1 +0000\n\nm\n";
  struct Case {
    std::string kind, body;
    std::string status;
  } cases[] = {
      {"tree", unsorted, "object " + treeId(unsorted) + ": would be stored as " +
                             treeId(treeEntry("100644", "a", a) + treeEntry("100644", "b", a))},
      {"tree", padded, "object " + treeId(padded) + ": tree entry \"d\" has mode 040000"},
      {"tree", dup, "object " + treeId(dup) + ": tree has a duplicate entry \"a\""},
      {"tree", dotgit, "object " + treeId(dotgit) + ": tree entry \".GIT\" is reserved"},
      {"tree", oddMode, "object " + treeId(oddMode) + ": tree entry \"a\" has mode 100600"},
      {"tree", dotdot, "object " + treeId(dotdot) + ": tree entry at 0 has a bad name \"..\""},
      {"commit", noBlank, "object " + commitId(noBlank) + ": would be stored as " + commitId(noBlank + "\n")},
      {"commit", reordered, ""},  // filled below: stored in git's header order, so another id
      {"commit", noTree, "object " + commitId(noTree) + ": commit has no tree"},
      {"commit", badIdent, "object " + commitId(badIdent) + ": " + gitwire::ParseCommit(badIdent).status().message()},
      {"tag", "tag v1\n\nno object\n", "object " + gitwire::Hash("tag", "tag v1\n\nno object\n") + ": tag names no object"},
  };
  for (Case& c : cases) {
    // Only the reordered commit gets here. Its wanted message needs the id of the text in git's
    // order, which is put together on the spot; this is why the loop takes its rows by a reference
    // it can write to.
    if (c.status.empty()) {
      const std::string back = "tree " + storedTree + "\nparent " + kBase +
                               "\nauthor A <a@x> 1 +0000\ncommitter A <a@x> 1 +0000\nencoding UTF-8\n\nm\n";
      c.status = "object " + commitId(c.body) + ": would be stored as " + commitId(back);
    }
    gitwire::PackWriter w;
    // The blob that the trees name travels in every pack, so a tree is refused for its own fault
    // and not because its file is missing.
    w.AddObject("blob", "a\n");
    w.AddObject(c.kind, c.body);
    const std::string id = gitwire::Hash(c.kind, c.body);
    // A tag object can only go under refs/tags; a branch would be refused for that reason,
    // whatever the object held.
    const std::string refName = c.kind == "tag" ? "refs/tags/t" : "refs/heads/t";
    const std::string before = dump();
    runtime::HttpResponse r = push(pushBody({{kZero, id, refName}}, w.Finish()));
    EXPECT_EQ(r.status, 200);
    // One object that cannot be kept exactly fails the pack as a whole: the unpack line gives the
    // reason, and the ref is answered as not applicable.
    EXPECT_EQ(pkts(r.body), (std::vector<std::string>{"unpack " + c.status + "\n",
                                                       "ng " + refName + " n/a (unpacker error)\n"}))
        << c.body;
    EXPECT_EQ(dump(), before);
  }
}

TEST_F(GitHttp, RefsThatWouldReachMissingObjectsAreRefusedAndStoreNothing) {
  std::string storedTree, storedBlob;
  for (const auto& kv : objects()) {
    const std::string_view type = runtime::StringField(kv.value().get_object(), "type");
    if (type == "tree") storedTree = std::string(kv.key());
    if (type == "blob") storedBlob = std::string(kv.key());
  }
  // The id is worked out from text that goes into no pack, so it is well formed but leads to
  // nothing.
  const std::string absent = gitwire::Hash("blob", "never pushed\n");
  const std::string subtreeOfAbsent = treeEntry("100644", "f", absent);
  // This and the next two entries name an object that exists but is of the wrong kind for their
  // mode, which a check for mere presence would let pass.
  const std::string blobAsTree = treeEntry("40000", "d", storedBlob);
  const std::string treeAsBlob = treeEntry("100644", "f", storedTree);
  const std::string pushedBlobAsTree = treeEntry("40000", "d", gitwire::Hash("blob", "y\n"));
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> objects;  // the pack, the last one is the new tip
  } cases[] = {
      {"commit of an absent tree", {{"commit", commitBody(gitwire::Hash("tree", subtreeOfAbsent), {kBase})}}},
      {"tree naming an absent blob", {{"tree", subtreeOfAbsent}, {"commit", commitBody(gitwire::Hash("tree", subtreeOfAbsent), {kBase})}}},
      {"absent parent", {{"commit", commitBody(storedTree, {std::string(40, 'd')})}}},
      {"parent that is a tree", {{"commit", commitBody(storedTree, {storedTree})}}},
      {"tree that is a blob", {{"commit", commitBody(storedBlob, {})}}},
      {"directory entry naming a blob", {{"tree", blobAsTree}, {"commit", commitBody(gitwire::Hash("tree", blobAsTree), {})}}},
      {"file entry naming a tree", {{"tree", treeAsBlob}, {"commit", commitBody(gitwire::Hash("tree", treeAsBlob), {})}}},
      {"parent that is a pushed blob",
       {{"blob", "x\n"}, {"commit", commitBody(storedTree, {gitwire::Hash("blob", "x\n")})}}},
      {"directory entry naming a pushed blob",
       {{"blob", "y\n"}, {"tree", pushedBlobAsTree}, {"commit", commitBody(gitwire::Hash("tree", pushedBlobAsTree), {})}}},
  };
  for (const Case& c : cases) {
    gitwire::PackWriter w;
    for (const auto& [kind, body] : c.objects) w.AddObject(kind, body);
    // The tip is the last object of the row, so the commit has to stay at the end when a row is
    // added.
    const std::string tip = gitwire::Hash(c.objects.back().first, c.objects.back().second);
    const std::string before = dump();
    // The unpack itself is reported as ok, since each object is well formed on its own. The
    // missing link is found when the ref is looked at, and only that line is refused.
    EXPECT_EQ(pushLines(pushBody({{kZero, tip, "refs/heads/t"}}, w.Finish())),
              (std::vector<std::string>{"unpack ok\n", "ng refs/heads/t missing necessary objects\n"}))
        << c.name;
    // The objects that were unpacked are gone as well; a refused ref leaves none of its pack
    // behind.
    EXPECT_EQ(dump(), before) << c.name;
  }
  // A submodule entry names a commit of another repository: nothing to hold.
  const std::string withModule = treeEntry("100644", "f", storedBlob) + treeEntry("160000", "sub", std::string(40, 'c'));
  gitwire::PackWriter w;
  w.AddObject("tree", withModule);
  const std::string commit = commitBody(gitwire::Hash("tree", withModule), {kBase});
  w.AddObject("commit", commit);
  EXPECT_EQ(pushLines(pushBody({{kZero, gitwire::Hash("commit", commit), "refs/heads/t"}}, w.Finish())),
            (std::vector<std::string>{"unpack ok\n", "ok refs/heads/t\n"}));
}

TEST_F(GitHttp, ObjectsOfARefusedCommandAreNotKept) {
  const std::string blob = "kept only with a ref\n";
  gitwire::PackWriter w;
  w.AddObject("blob", blob);
  const std::string tree = treeEntry("100644", "f", gitwire::Hash("blob", blob));
  w.AddObject("tree", tree);
  const std::string commit = commitBody(gitwire::Hash("tree", tree), {kBase});
  w.AddObject("commit", commit);
  // The same bytes are pushed twice below, so the only difference between the refusal and the
  // success is the ref.
  const std::string pack = w.Finish();
  const std::string id = gitwire::Hash("commit", commit);
  const size_t count = objects().size();
  EXPECT_EQ(pushLines(pushBody({{kBase, id, "refs/heads/tb-base-branch"}}, pack)),
            (std::vector<std::string>{"unpack ok\n", "ng refs/heads/tb-base-branch protected branch hook declined\n"}));
  EXPECT_EQ(objects().size(), count);
  EXPECT_EQ(pushLines(pushBody({{kZero, id, "refs/heads/fresh"}}, pack)),
            (std::vector<std::string>{"unpack ok\n", "ok refs/heads/fresh\n"}));
  // The blob, the tree and the commit are kept now that fresh leads to them.
  EXPECT_EQ(objects().size(), count + 3);
}

// A pull request's kept commit ranges (the REST list's and GraphQL's)
// outlive a push that leaves what their walks read alone, a branch of its
// own or a new commit on another one, and follow a push to its own branch.
TEST_F(GitHttp, KeptCommitRangesOutliveAPushToAnotherBranch) {
  const std::string count = R"({"query":"{ repository(owner: \"tb-owner\", name: \"tb-repo\") { )"
                            R"(pullRequest(number: 41) { commits { totalCount nodes { commit { oid } } } } } }"})";
  // One REST read and one GraphQL read of the same commits, joined into one text so that a change
  // in either shows.
  auto reads = [&] {
    const runtime::HttpResponse rest = call("GET", "/repos/tb-owner/tb-repo/pulls/41/commits");
    const runtime::HttpResponse gql = call("POST", "/graphql", count);
    EXPECT_EQ(rest.status, 200) << rest.body;
    EXPECT_EQ(gql.status, 200) << gql.body;
    return rest.body + gql.body;
  };
  auto pushCommit = [&](const std::string& parent, const std::string& ref, const std::string& old) {
    // The new commit takes over its parent's tree, so the pack needs the commit alone. The ref's
    // name in the message gives commits on different branches different ids.
    const std::string tree(runtime::StringField(objects().at(parent).get_object(), "tree"));
    const std::string commit = commitBody(tree, {parent}, "on " + ref + "\n");
    gitwire::PackWriter w;
    w.AddObject("commit", commit);
    EXPECT_EQ(pushLines(pushBody({{old, gitwire::Hash("commit", commit), ref}}, w.Finish())),
              (std::vector<std::string>{"unpack ok\n", "ok " + ref + "\n"}));
    return gitwire::Hash("commit", commit);
  };
  // The counter is read first and only differences from it are used, so walks made earlier do not
  // matter.
  const uint64_t walks = twin::rgitRangeWalks();
  const std::string before = reads();
  // Each of the two reads walks the history once, and neither uses the range the other has kept.
  ASSERT_EQ(twin::rgitRangeWalks() - walks, 2u);
  pushCommit(kBase, "refs/heads/elsewhere", kZero);
  pushCommit(kHead42, "refs/heads/tb-add-retries", kHead42);
  EXPECT_EQ(reads(), before);
  // Two more reads, and still two walks: both were answered from what was kept, although two
  // branches had moved in between.
  EXPECT_EQ(twin::rgitRangeWalks() - walks, 2u);
  const std::string head = pushCommit(kHead41, "refs/heads/tb-fix-pagination", kHead41);
  const std::string after = reads();
  EXPECT_NE(after.find(head), std::string::npos) << after;
  // After the push to the pull request's own branch each kept range has to be walked again, which
  // takes the count from two to four.
  EXPECT_EQ(twin::rgitRangeWalks() - walks, 4u);
}

TEST_F(GitHttp, HistoryBuiltOnATestMergeCommitStoresIt) {
  const std::string refs = call("GET", "/tb-owner/tb-repo/info/refs").body;
  const size_t at = refs.find("\trefs/pull/41/merge\n");
  ASSERT_NE(at, std::string::npos);
  const std::string merge = refs.substr(at - 40, 40);
  // The merge commit is advertised but not among the stored objects, and it must not be, or the
  // check after the push would prove nothing.
  ASSERT_FALSE(objects().contains(merge));
  const std::string tree(runtime::StringField(objects().at(kHead41).get_object(), "tree"));
  const std::string commit = commitBody(tree, {merge}, "on top of the merge\n");
  gitwire::PackWriter w;
  w.AddObject("commit", commit);
  const std::string id = gitwire::Hash("commit", commit);
  EXPECT_EQ(pushLines(pushBody({{kZero, id, "refs/heads/on-merge"}}, w.Finish())),
            (std::vector<std::string>{"unpack ok\n", "ok refs/heads/on-merge\n"}));
  // The pushed commit names the merge as its parent, so the merge now has to be held like any
  // other commit in that history.
  ASSERT_TRUE(objects().contains(merge));
  std::optional<gitwire::Object> stored = twin::rgitEncodeObject(objects().at(merge).get_object());
  ASSERT_TRUE(stored);
  // The stored form has to encode back to the bytes that give the advertised id, or the new
  // commit's parent line would lead nowhere.
  EXPECT_EQ(gitwire::Hash(stored->kind, stored->body), merge);
  EXPECT_TRUE(server->store().Get(twin::kRegCommit, merge));
}

// ---- the pack sidecar -------------------------------------------------------------------

TEST(GitSidecar, ServesTheScenarioPackAndReadsObjectsThroughIt) {
  // A repository whose objects live only in a pack the scenario names.
  rgit_test::TempDir dir;
  const auto& p = dir.path();
  GitOk(p, {"init", "-q", "."});
  rgit_test::WriteFile(p / "a.txt", "one\ntwo\nthree\n");
  GitOk(p, {"add", "-A"});
  GitOk(p, {"commit", "-q", "-m", "first"});
  const std::string tip = GitOk(p, {"rev-parse", "HEAD"});
  // No revision is excluded, so this pack holds the whole history and needs nothing from the
  // receiver.
  const std::string pack = packOf(p, tip + "\n");
  rgit_test::WriteFile(p / "x.pack", pack);
  GitOk(p, {"index-pack", "-o", (p / "x.idx").string(), (p / "x.pack").string()});
  const std::string idx = rgit_test::ReadFile(p / "x.idx");
  const std::string seed =
      R"({"name":"packed","summary":"a pack","git_pack":"side","seed":{)"
      R"("state_user":{"member":{"login":"o"}},)"
      R"("state_repository":{"o/r":{"full_name":"o/r","name":"r","owner":{"login":"o"},"private":false}},)"
      R"("state_repository_git":{"o/r":{"default_branch":"main","full_name":"o/r","objects":{},)"
      R"("refs":{"refs/heads/main":")" + tip + R"("}}}}})";
  // This scenario names a pack for which the file system below has no file; it is used at the end
  // of the test.
  const std::string broken = R"({"name":"broken","summary":"no pack","git_pack":"missing","seed":{}})";
  // The name in git_pack has no extension: side is looked up as side.pack and side.idx next to the
  // scenario's own file.
  auto fs = std::make_shared<const runtime::EmbeddedFS>(std::map<std::string, std::string>{
      {"extra/packed.json", seed}, {"extra/broken.json", broken}, {"extra/side.pack", pack}, {"extra/side.idx", idx}});
  runtime::TwinSpec spec = twin::TheTwinSpec();
  spec.AddScenarioPack(fs, "extra");
  runtime::Server server(spec);
  std::vector<std::string> log;
  server.SetLogSink([&](std::string_view line) { log.emplace_back(line); });
  // The value returned is empty on success, hence ASSERT_FALSE.
  ASSERT_FALSE(server.ApplyScenario("packed"));

  auto get = [&](const std::string& target) {
    runtime::HttpRequest req;
    req.method = "GET";
    req.target = target;
    runtime::HttpResponse resp;
    server.ServeHTTP(req, resp);
    resp.Finish();
    return resp;
  };
  runtime::HttpResponse packs = get("/o/r/objects/info/packs");
  ASSERT_EQ(packs.status, 200);
  ASSERT_TRUE(packs.body.starts_with("P pack-")) << packs.body;
  // Takes what lies between the leading "P " and ".pack", two characters being skipped at the
  // front and not counted in the length.
  const std::string packName = packs.body.substr(2, packs.body.find(".pack") - 2);
  EXPECT_EQ(packs.body, "P " + packName + ".pack\n\n");
  EXPECT_EQ(get("/o/r/objects/pack/" + packName + ".pack").body, pack);
  EXPECT_EQ(get("/o/r/objects/pack/" + packName + ".pack").headers.at("Content-Type").front(),
            "application/x-git-packed-objects");
  EXPECT_EQ(get("/o/r/objects/pack/" + packName + ".idx").body, idx);
  EXPECT_EQ(get("/o/r/objects/pack/" + packName + ".idx").headers.at("Content-Type").front(),
            "application/x-git-packed-objects-toc");
  // The pack is served under the name from the listing only, not under the one its file has in the
  // scenario.
  EXPECT_EQ(get("/o/r/objects/pack/side.pack").status, 404);
  // An object only the pack holds is served as part of the pack, not loose.
  EXPECT_EQ(get("/o/r/objects/" + tip.substr(0, 2) + "/" + tip.substr(2)).status, 404);

  // A push builds on the packed history (and its deltas may use it).
  rgit_test::WriteFile(p / "a.txt", "one\ntwo\nthree\nfour\n");
  GitOk(p, {"commit", "-q", "-am", "second"});
  const std::string next = GitOk(p, {"rev-parse", "HEAD"});
  runtime::HttpRequest req;
  req.method = "POST";
  req.target = "/o/r/git-receive-pack";
  // The new commit's parent and the base of any delta exist only inside the pack, since the seed's
  // object map is empty. The push succeeds only if the lookup reaches into the pack.
  req.body = pushBody({{tip, next, "refs/heads/main"}}, packOf(p, next + "\n^" + tip + "\n"));
  runtime::HttpResponse resp;
  server.ServeHTTP(req, resp);
  resp.Finish();
  EXPECT_EQ(pkts(resp.body), (std::vector<std::string>{"unpack ok\n", "ok refs/heads/main\n"}));
  // The new commit gets its row as it would in a repository with loose objects.
  EXPECT_TRUE(server.store().Get(twin::kRegCommit, next));

  // A scenario whose pack cannot be opened is logged once and served without one.
  log.clear();
  ASSERT_FALSE(server.ApplyScenario("broken"));
  std::erase_if(log, [](const std::string& line) { return !line.starts_with("quayside:"); });
  server.store().Put(twin::kRegRepository, "o/r", rgit_test::Rec(R"({"full_name":"o/r","owner":{"login":"o"}})"));
  server.store().Put(twin::kRegRepositoryGit, "o/r", rgit_test::Rec(R"({"full_name":"o/r","refs":{}})"));
  // The list of packs is read twice on purpose: the failed open must not be logged again by the
  // second read.
  EXPECT_EQ(get("/o/r/objects/info/packs").body, "\n");
  EXPECT_EQ(get("/o/r/objects/info/packs").body, "\n");
  // Other lines of the server are dropped, so that the comparison covers only those that begin
  // with "quayside:".
  std::erase_if(log, [](const std::string& line) { return !line.starts_with("quayside:"); });
  EXPECT_EQ(log, (std::vector<std::string>{
                     "quayside: git_pack extra/missing.pack: open extra/missing.pack: file does not exist"}));
}

// ---- pkt-lines and the request reader ----------------------------------------------------

TEST(PktLines, ReadUpToTheFlush) {
  // The end is the offset just after the flush packet: in "0006a\n0000rest" it is 6 + 4 = 10,
  // which is where a pack would begin. A length cut short is shown filled up to four bytes with
  // NULs, and signs, blanks and 0x are not taken as part of a number.
  struct Case {
    std::string body;
    std::vector<std::string> payloads;
    size_t end;
    std::string error;
  } cases[] = {
      {"0000", {}, 4, ""},
      {"0006a\n0000rest", {"a\n"}, 10, ""},
      {"0004" "0005x0000", {"", "x"}, 13, ""},
      {"000Aab\ncde0000", {"ab\ncde"}, 14, ""},  // either case
      {"", {}, 0, "pkt-line: EOF"},
      {"0006a\n", {}, 0, "pkt-line: EOF"},
      {"0009ab", {}, 0, "pkt-line: EOF"},
      {"0", {}, 0, "pkt-line: bad length \"0\\x00\\x00\\x00\""},
      {"-001", {}, 0, "pkt-line: bad length \"-001\""},
      {"0x10", {}, 0, "pkt-line: bad length \"0x10\""},
      {" 001", {}, 0, "pkt-line: bad length \" 001\""},
      {"\xff\xfe\x01\n", {}, 0, "pkt-line: bad length \"\\xff\\xfe\\x01\\n\""},
      {"0001", {}, 0, "pkt-line: length 1"},
      {"0002", {}, 0, "pkt-line: length 2"},
  };
  for (const Case& c : cases) {
    twin::PktLines r = twin::ReadPkts(c.body);
    EXPECT_EQ(r.error, c.error) << c.body;
    // After an error only its text is checked; what the reader leaves in the other fields is not
    // laid down here.
    if (!c.error.empty()) continue;
    EXPECT_EQ(r.payloads, c.payloads) << c.body;
    EXPECT_EQ(r.end, c.end) << c.body;
  }
  EXPECT_EQ(twin::PktLine("a\n"), "0006a\n");
  EXPECT_EQ(twin::PktLine(""), "0004");
  // 0xfff0 bytes and four digits make 0xfff4, which still fits the four places; the digits come
  // out in lower case.
  EXPECT_EQ(twin::PktLine(std::string(0xfff0, 'x')).substr(0, 4), "fff4");
}

TEST(ReceivePackRequest, Commands) {
  const std::string a(40, 'a'), b(40, 'b');
  const std::string nul(1, '\0');
  // The rows fix how a command is split: white space of any kind and any amount parts the fields,
  // there must be exactly three, and both ids must be 40 characters long. Whether the ids are
  // hexadecimal is not asked at this stage.
  struct Case {
    std::string body;
    std::vector<twin::PushCommand> commands;
    std::string refusal;
    bool probe = false;
  } cases[] = {
      {pkt(a + " " + b + " refs/heads/x" + nul + "report-status\n") + "0000", {{a, b, "refs/heads/x"}}, ""},
      {pkt(a + " " + b + " refs/heads/x\n") + pkt(b + "\t" + a + "  refs/tags/y") + "0000",
       {{a, b, "refs/heads/x"}, {b, a, "refs/tags/y"}}, ""},
      // Unicode white space separates too; only the first payload's NUL
      // starts the capabilities.
      {pkt(a + "\xE3\x80\x80" + b + " refs/heads/x\n") + pkt(a + " " + b + " refs/heads/y" + nul + "z\n") + "0000",
       {{a, b, "refs/heads/x"}, {a, b, "refs/heads/y" + nul + "z"}}, ""},
      // Only one trailing newline goes.
      {pkt(a + " " + b + " refs/heads/x\n\n") + "0000", {{a, b, "refs/heads/x"}}, ""},
      {pkt(" " + a + " " + b + " refs/heads/x ") + "0000", {{a, b, "refs/heads/x"}}, ""},
      // Ids are checked for length only here.
      {pkt(std::string(40, 'Z') + " " + b + " r") + "0000", {{std::string(40, 'Z'), b, "r"}}, ""},
      {pkt(a + " " + b + "\n") + "0000", {}, "bad ref command\n"},
      {pkt(a + " " + b + " x y\n") + "0000", {}, "bad ref command\n"},
      {pkt(a + "a " + b + " x\n") + "0000", {}, "bad ref command\n"},
      {pkt(nul + a + " " + b + " x\n") + "0000", {}, "bad ref command\n"},
      {"0000", {}, "", true},
      {"0000x", {}, "no ref commands\n"},
      {"00", {}, "pkt-line: bad length \"00\\x00\\x00\"\n"},
      // A broken pkt-line anywhere wins over a bad command before it.
      {pkt("not a command\n") + pkt(a + " " + b + " x") + "00", {}, "pkt-line: bad length \"00\\x00\\x00\"\n"},
  };
  for (const Case& c : cases) {
    twin::ReceivePackRequest r = twin::ReadReceivePack(c.body);
    EXPECT_EQ(r.refusal, c.refusal) << c.body;
    EXPECT_EQ(r.probe, c.probe) << c.body;
    // The commands of a refused request are not compared, as nothing is promised about them.
    if (c.refusal.empty()) {
      EXPECT_EQ(r.commands, c.commands) << c.body;
    }
  }
  std::string most;
  // Exactly 5000 commands are accepted in full; the check after it adds one more and gets the
  // refusal.
  for (int i = 0; i < 5000; ++i) most += pkt(a + " " + b + " refs/heads/b" + std::to_string(i));
  twin::ReceivePackRequest full = twin::ReadReceivePack(most + "0000");
  EXPECT_EQ(full.refusal, "");
  EXPECT_EQ(full.commands.size(), 5000u);
  EXPECT_EQ(twin::ReadReceivePack(most + pkt(a + " " + b + " refs/heads/one-more") + "0000").refusal,
            "more than 5000 ref commands\n");
  // What follows the flush is handed on as it stands, without a look at whether it is a pack.
  const std::string body = pkt(a + " " + b + " x") + "0000PACKetc";
  twin::ReceivePackRequest withPack = twin::ReadReceivePack(body);
  EXPECT_EQ(withPack.pack, "PACKetc");
}

TEST(Gunzip, MembersBreaksAndTheCap) {
  const std::string one = gzip("first "), two = gzip("second");
  // Members that follow each other are joined, and once one has been read, junk after it or a cut
  // trailer does not lose its bytes. A gzip header is ten bytes long, so with nine the body does
  // not count as gzip. The cap itself is allowed: 100 bytes pass with a cap of 100 and are too
  // large with 99.
  struct Case {
    std::string body;
    size_t cap;
    bool isGzip, tooLarge;
    std::string bytes;
  } cases[] = {
      {one + two, 1 << 20, true, false, "first second"},
      {one + "junk", 1 << 20, true, false, "first "},
      {one.substr(0, one.size() - 4), 1 << 20, true, false, "first "},  // the checksum is cut off

      {"plain", 1 << 20, false, false, ""},
      {one.substr(0, 9), 1 << 20, false, false, ""},  // the header itself is cut
      {gzip(std::string(100, 'q')), 99, true, true, ""},
      {gzip(std::string(100, 'q')), 100, true, false, std::string(100, 'q')},
  };
  for (const Case& c : cases) {
    twin::Gunzipped g = twin::GunzipBody(c.body, c.cap);
    EXPECT_EQ(g.gzip, c.isGzip);
    EXPECT_EQ(g.tooLarge, c.tooLarge);
    // When the cap is passed the bytes are not looked at, so the reader is free to return any part
    // of them.
    if (!c.tooLarge) {
      EXPECT_EQ(g.bytes, c.bytes);
    }
  }
}

}  // namespace
