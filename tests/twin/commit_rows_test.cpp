// Commit rows rendered from git objects, landing rows along history, and
// finding, moving and creating branch rows.
#include "twin/commit_rows.hpp"
#include "twin/hosts.hpp"
#include "twin/registers.hpp"
#include "twin/rgit_support.hpp"

#include <gtest/gtest.h>

using namespace twin;
using rgit_test::History;
using rgit_test::Obj;
using rgit_test::Rec;

namespace {

TEST(CommitRows, IdentFields) {
  struct Case {
    const char* line;
    const char* name;
    const char* email;
    const char* date;
  } cases[] = {
      {"tb-owner <tb-owner@example.com> 1767340800 +0000", "tb-owner", "tb-owner@example.com", "2026-01-02T08:00:00Z"},
      {"A B <a@b> 1767340800 +0130", "A B", "a@b", "2026-01-02T08:00:00Z"},  // the instant, in UTC
      {"no email here 5", "no email here 5", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    rgitIdent id = rgitIdentFields(c.line);
    EXPECT_EQ(id.name, c.name);
    EXPECT_EQ(id.email, c.email);
    EXPECT_EQ(id.date, c.date);
  }
}

TEST(CommitRows, RenderedRow) {
  rgit_test::World w;
  w.store.Put(kRegUser, "alice", Rec(R"({"login":"alice","id":7})"));
  History h;
  const std::string root = h.Commit({{"a", "1\n"}, {"d/b", "2\n"}}, {}, 1767340800);
  const std::string id = h.Raw(json::Object{
      {"type", "commit"},
      {"tree", rgitWriteTree(h.objects, {{"a", {"100644", h.Blob("1\nmore\n")}}, {"d/b", {"100644", h.Blob("2\n")}}})},
      {"parents", json::Array{json::Value(root)}},
      {"author", "alice <alice@example.com> 1767340800 +0000"},
      {"committer", "GitHub <noreply@example.com> 1767340860 +0000"},
      {"message", "title\n\nbody\n\n"}});
  const std::string api = std::string(apiBaseURL) + "/repos/O/R";
  const std::string web = std::string(webBaseURL) + "/O/R";
  json::Object row = rgitRenderCommitRow(w.ctx, h.src(), id, "O/R");
  const std::string tree(runtime::StringField(*h.src().raw(id), "tree"));
  const std::string blob = rgitCommitFlat(h.src(), id).at("a").SHA;
  const json::Object want = Obj(R"({
    "sha":")" + id + R"(","node_id":"C_)" + id + R"(",
    "url":")" + api + "/commits/" + id + R"(","html_url":")" + web + "/commit/" + id + R"(",
    "comments_url":")" + api + "/commits/" + id + R"(/comments",
    "commit":{"message":"title\n\nbody\n",
      "author":{"name":"alice","email":"alice@example.com","date":"2026-01-02T08:00:00Z"},
      "committer":{"name":"GitHub","email":"noreply@example.com","date":"2026-01-02T08:01:00Z"},
      "tree":{"sha":")" + tree + R"(","url":")" + api + "/git/trees/" + tree + R"("},
      "comment_count":0,"url":")" + api + "/git/commits/" + id + R"(",
      "verification":{"signature":null,"payload":null,"verified":false,"reason":"unsigned"}},
    "author":{"login":"alice","id":7},
    "committer":null,
    "parents":[{"sha":")" + root + R"(","url":")" + api + "/commits/" + root + R"(","html_url":")" + web + "/commit/" +
                                root + R"("}],
    "stats":{"additions":1,"deletions":0,"total":1},
    "files":[{"filename":"a","status":"modified","sha":")" + blob + R"(","additions":1,"deletions":0,"changes":1,
      "patch":"@@ -1 +1,2 @@\n 1\n+more","blob_url":")" + web + "/blob/" + id + R"(/a",
      "raw_url":")" + web + "/raw/" + id + R"(/a","contents_url":")" + api + "/contents/a?ref=" + id + R"("}]})");
  EXPECT_EQ(json::ToString(row), json::ToString(want));

  // A user stored under the service's name is found by that name.
  w.store.Put(kRegUser, "GitHub", Rec(R"({"login":"github"})"));
  EXPECT_EQ(json::ToString(rgitRenderCommitRow(w.ctx, h.src(), id, "O/R").at("committer")), R"({"login":"github"})");

  // A root commit lists every file as added; a missing commit renders empty.
  json::Object rootRow = rgitRenderCommitRow(w.ctx, h.src(), root, "O/R");
  EXPECT_EQ(rootRow.at("files").get_array().size(), 2u);
  EXPECT_EQ(json::ToString(rootRow.at("stats")), R"({"additions":2,"deletions":0,"total":2})");
  json::Object missing = rgitRenderCommitRow(w.ctx, h.src(), "feed", "O/R");
  EXPECT_EQ(json::ToString(missing.at("commit").at("author")), R"({"date":"","email":"","name":""})");
  EXPECT_TRUE(missing.at("files").get_array().empty());
  EXPECT_TRUE(missing.at("parents").get_array().empty());
}

TEST(CommitRows, LandingStopsAtRowsThatExist) {
  rgit_test::World w;
  History h;
  const std::string root = h.Commit({{"f", "0"}}, {}, 1);
  const std::string main1 = h.Commit({{"f", "1"}}, {root}, 2);
  const std::string side1 = h.Commit({{"f", "s1"}}, {root}, 2);
  const std::string side2 = h.Commit({{"f", "s2"}}, {side1}, 3);
  const std::string merge = h.Commit({{"f", "m"}}, {main1, side2}, 4);
  w.store.Put(kRegCommit, main1, Rec(R"({"sha":"already"})"));
  rgitLandCommitRows(w.ctx, h.src(), merge, "o/r");
  // The merge and the side branch down to the root, which had no row either;
  // main1's row stays as it was.
  EXPECT_EQ(w.store.Count(kRegCommit), 5u);
  EXPECT_EQ(runtime::StringField(w.store.Get(kRegCommit, main1), "sha"), "already");
  EXPECT_EQ(runtime::StringField(w.store.Get(kRegCommit, side1), "sha"), side1);

  rgit_test::World w2;
  w2.store.Put(kRegCommit, root, Rec("{}"));
  w2.store.Put(kRegCommit, side1, Rec("{}"));
  rgitLandCommitRows(w2.ctx, h.src(), merge, "o/r");
  EXPECT_EQ(w2.store.Keys(kRegCommit).size(), 5u);  // merge, main1, side2 added
  rgitLandCommitRows(w2.ctx, h.src(), h.Blob("no commit"), "o/r");
  EXPECT_EQ(w2.store.Keys(kRegCommit).size(), 5u);
}

TEST(CommitRows, DroppingASyntheticId) {
  rgit_test::World w;
  History h;
  const std::string real = h.Commit({{"f", "0"}}, {}, 1);
  for (const std::string& k : {std::string("synthetic"), real}) w.store.Put(kRegCommit, k, Rec("{}"));
  rgitDropSyntheticSha(w.ctx, h.src(), real, "new");  // names an object: kept
  rgitDropSyntheticSha(w.ctx, h.src(), "synthetic", "synthetic");  // not replaced: kept
  EXPECT_EQ(w.store.Count(kRegCommit), 2u);
  rgitDropSyntheticSha(w.ctx, h.src(), "synthetic", real);
  EXPECT_EQ(w.store.Keys(kRegCommit), std::vector<std::string>{real});
}

// The patches kept apart go with the last row that names them: a dropped
// row takes the ones no other row names, and leaves the rest.
TEST(CommitRows, DroppingARowDropsThePatchesOnlyItNames) {
  rgit_test::World w;
  History h;
  const std::string real = h.Commit({{"f", "0"}}, {}, 1);
  w.store.Put(kRegCommit, "synthetic",
              Rec(R"({"files":[{"filename":"a","patch_key":"p1"},{"filename":"b","patch_key":"p2"},)"
                  R"({"filename":"c","patch":"short"},{"filename":"d","patch_key":"p1"}]})"));
  w.store.Put(kRegCommit, real, Rec(R"({"files":[{"filename":"b","patch_key":"p2"}]})"));
  for (const char* key : {"p1", "p2", "p3"}) w.store.Put(kRegCommitPatch, key, Rec(R"({"patch":"text"})"));
  rgitDropSyntheticSha(w.ctx, h.src(), "synthetic", real);
  EXPECT_EQ(w.store.Keys(kRegCommit), std::vector<std::string>{real});
  EXPECT_EQ(w.store.Keys(kRegCommitPatch), (std::vector<std::string>{"p2", "p3"}));
  // The last row naming p2 goes the same way, once it names no object.
  w.store.Put(kRegCommit, "synthetic2", Rec(R"({"files":[{"filename":"b","patch_key":"p2"}]})"));
  w.store.Delete(kRegCommit, real);
  rgitDropSyntheticSha(w.ctx, h.src(), "synthetic2", real);
  EXPECT_EQ(w.store.Keys(kRegCommitPatch), std::vector<std::string>{"p3"});
}

TEST(BranchRows, FindMoveAndCreate) {
  rgit_test::World w;
  w.store.Put(kRegBranch, "TB-Owner/TB-Repo#dev", Rec(R"({"name":"dev","sha":"1","commit":{"sha":"1","url":"u"}})"));
  w.store.Put(kRegBranch, "other/repo#dev", Rec(R"({"name":"dev","sha":"2"})"));
  w.store.Put(kRegBranch, "bare", Rec(R"({"name":"bare","sha":"3"})"));
  w.store.Put(kRegBranch, "foreign", Rec(R"({"name":"foreign","repo":{"full_name":"x/y"}})"));

  struct Case {
    const char* branch;
    const char* key;  // "" for none
  } cases[] = {{"dev", "TB-Owner/TB-Repo#dev"}, {"bare", "bare"}, {"foreign", ""}, {"none", ""}};
  for (const auto& c : cases) EXPECT_EQ(rgitBranchRow(w.ctx, "tb-owner/tb-repo", c.branch).key, c.key) << c.branch;

  // Moved in place under the key it was found under, extra keys kept.
  rgitUpsertBranchRow(w.ctx, "tb-owner/tb-repo", "TB-Owner", "dev", "TB-Owner/TB-Repo", "abc");
  EXPECT_EQ(json::ToString(*w.store.Get(kRegBranch, "TB-Owner/TB-Repo#dev")),
            R"({"commit":{"sha":"abc","url":"u"},"name":"dev","sha":"abc"})");
  EXPECT_FALSE(w.store.Get(kRegBranch, "tb-owner/tb-repo#dev"));

  rgitUpsertBranchRow(w.ctx, "tb-owner/tb-repo", "TB-Owner", "feature", "TB-Owner/TB-Repo", "def");
  EXPECT_EQ(json::ToString(*w.store.Get(kRegBranch, "tb-owner/tb-repo#feature")),
            R"({"label":"TB-Owner:feature","name":"feature","protected":false,"repo":{"full_name":"TB-Owner/TB-Repo"},"sha":"def"})");
  EXPECT_EQ(w.store.Count(kRegBranch), 5u);
}

}  // namespace
