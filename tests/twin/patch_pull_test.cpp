// PATCH /repos/{owner}/{repo}/pulls/{pull_number} through the twin's own
// request road: who may edit, each field, closing and reopening, the
// refusals with their exact bodies, retargeting with its re-projection, and
// the answer's rendering of what is stored.
#include "runtime/server.hpp"
#include "twin/hosts.hpp"
#include "twin/registers.hpp"
#include "twin/repository_git.hpp"
#include "twin/rgit_support.hpp"
#include "twin/routes.hpp"
#include "twin/twin_spec.hpp"

#include <gtest/gtest.h>

using rgit_test::History;
using rgit_test::Obj;
using runtime::MakeRecord;

namespace {

constexpr const char* kDocs = "https://docs.example.com/rest/pulls/pulls#update-a-pull-request";

std::string envelope(const std::string& message, int status) {
  return R"({"documentation_url":")" + std::string(kDocs) + R"(","message":")" + message + R"(","status":")" +
         std::to_string(status) + "\"}\n";
}

class PatchPull : public ::testing::Test {
 protected:
  void SetUp() override {
    // The answers are compared with the service's own bytes, URLs included.
    server = twin::newTwin({.preserveServiceURLs = true});
    auto& st = server->store();
    st.Clear();
    for (const char* login : {"tb-owner", "alice", "maint", "reader", "stranger", "author", "headowner"})
      st.Put(twin::kRegUser, login, MakeRecord(Obj(std::string(R"({"login":")") + login + R"("})")));
    st.Put(twin::kRegUser, "member", MakeRecord(Obj(R"({"login":"tb-owner","id":1038,"node_id":"N_owner"})")));
    st.Put(twin::kRegUser, "tb-owner", MakeRecord(Obj(R"({"login":"tb-owner","id":1038,"node_id":"N_owner"})")));
    st.Put(twin::kRegRepository, "tb-owner/tb-repo",
           MakeRecord(Obj(R"({"full_name":"tb-owner/tb-repo","name":"tb-repo","owner":{"login":"tb-owner"},)"
                          R"("default_branch":"trunk",)"
                          R"("collaborators":["alice",{"login":"maint","permission":"maintain"},)"
                          R"({"login":"reader","permission":"read"}]})")));
    st.Put(twin::kRegRepository, "tb-owner/secret",
           MakeRecord(Obj(R"({"full_name":"tb-owner/secret","owner":{"login":"tb-owner"},"private":true,)"
                          R"("collaborators":[{"login":"reader","permission":"read"},"alice"]})")));
    st.Put(twin::kRegRepository, "tb-owner/lonely",
           MakeRecord(Obj(R"({"full_name":"tb-owner/lonely","owner":{"login":"tb-owner"}})")));
    st.Put(twin::kRegBranch, "tb-owner/tb-repo#main", MakeRecord(Obj(R"({"name":"main","sha":"m1"})")));
    st.Put(twin::kRegBranch, "tb-owner/tb-repo#release", MakeRecord(Obj(R"({"name":"release","sha":"r1"})")));
    st.Put(twin::kRegBranch, "elsewhere#Stray",
           MakeRecord(Obj(R"({"name":"stray","sha":"s1","repo":{"full_name":"someone/else"}})")));

    pull("tb-owner/tb-repo#1", R"({"number":1,"title":"One","state":"open","user":{"login":"author"},)"
                               R"("head":{"ref":"feature","sha":"h1","user":{"login":"headowner"}},)"
                               R"("base":{"ref":"main","sha":"m0","repo":{"full_name":"tb-owner/tb-repo"}}})");
    pull("tb-owner/tb-repo#2", R"({"number":2,"state":"closed","merged":false,"closed_at":"2026-01-01T00:00:00Z",)"
                               R"("head":{"ref":"two"},"base":{"ref":"main"}})");
    pull("tb-owner/tb-repo#3", R"({"number":3,"state":"closed","merged":true,"head":{"ref":"three"},)"
                               R"("base":{"ref":"main"}})");
    pull("tb-owner/tb-repo#4", R"({"number":4,"state":"open"})");  // no merged key
    pull("tb-owner/secret#1", R"({"number":1,"state":"open","user":{"login":"author"}})");
    pull("tb-owner/lonely#1", R"({"number":1,"state":"open"})");
    // Other key forms: "full/n", the bare number, and a stray key found by scanning.
    pull("tb-owner/tb-repo/5", R"({"number":5})");
    pull("6", R"({"number":6,"base":{"repo":{"full_name":"TB-OWNER/tb-repo"}}})");
    pull("zz-stray", R"({"number":8,"base":{"repo":{"full_name":"tb-owner/tb-repo"}}})");
    pull("zz-other", R"({"number":9,"base":{"repo":{"full_name":"someone/else"}}})");
  }

  void pull(const std::string& key, const std::string& doc) {
    server->store().Put(twin::kRegPullRequest, key, MakeRecord(Obj(doc)));
  }
  runtime::ConstRecord stored(const std::string& key) { return server->store().Get(twin::kRegPullRequest, key); }

  runtime::HttpResponse patch(const std::string& target, const std::string& body, const std::string& actor = "") {
    runtime::HttpRequest req;
    req.method = "PATCH";
    req.target = target;
    req.body = body;
    req.headers["Content-Type"] = {"application/json"};
    if (!actor.empty()) req.headers["X-Velmor-Actor"] = {actor};
    runtime::HttpResponse resp;
    server->ServeHTTP(req, resp);
    resp.Finish();
    return resp;
  }

  json::Object answer(const runtime::HttpResponse& r) {
    auto parsed = json::Parse(r.body);
    EXPECT_TRUE(parsed.ok && parsed.value.is_object()) << r.body;
    return parsed.ok && parsed.value.is_object() ? parsed.value.get_object() : json::Object{};
  }

  std::string now() {
    runtime::Instant t = server->regs().Now();
    t.offset = 0;
    return runtime::FormatRFC3339(t);
  }

  std::unique_ptr<runtime::Server> server;
};

TEST_F(PatchPull, WhoMayEdit) {
  struct Case {
    const char* target;
    const char* actor;
    int status;
  } cases[] = {
      {"/repos/tb-owner/tb-repo/pulls/1", "", 200},           // member, the owner
      {"/repos/tb-owner/tb-repo/pulls/1", "TB-Owner", 200},   // the owner in other letter case
      {"/repos/tb-owner/tb-repo/pulls/1", "alice", 200},      // a collaborator (write)
      {"/repos/tb-owner/tb-repo/pulls/1", "maint", 200},      // maintain
      {"/repos/tb-owner/tb-repo/pulls/1", "author", 200},     // the pull request's author
      {"/repos/tb-owner/tb-repo/pulls/1", "headowner", 200},  // the owner of its head
      {"/repos/tb-owner/tb-repo/pulls/4", "author", 403},     // not the author of that one
      {"/repos/tb-owner/tb-repo/pulls/1", "reader", 403},     // listed, but may only read
      {"/repos/tb-owner/tb-repo/pulls/1", "stranger", 403},
      {"/repos/tb-owner/lonely/pulls/1", "stranger", 403},    // no collaborators is no licence
      {"/repos/tb-owner/lonely/pulls/1", "", 200},
      {"/repos/tb-owner/tb-repo/pulls/1", "ghost", 401},      // names no user
      {"/repos/nobody/nothing/pulls/1", "ghost", 401},
      {"/repos/tb-owner/secret/pulls/1", "alice", 200},
      {"/repos/tb-owner/secret/pulls/1", "reader", 403},
      {"/repos/tb-owner/secret/pulls/1", "author", 404},     // cannot see the private repository
      {"/repos/tb-owner/secret/pulls/1", "stranger", 404},
      {"/repos/tb-owner/secret/pulls/1", "ghost", 401},
  };
  for (const auto& c : cases) {
    SetUp();
    const std::string before = json::ToString(*server->store().Get(twin::kRegPullRequest, "tb-owner/tb-repo#1"));
    auto r = patch(c.target, R"({"title":"changed"})", c.actor);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.actor << " " << r.body;
    const std::map<int, std::string> bodies = {{401, envelope("Bad credentials", 401)},
                                               {403, envelope("Forbidden", 403)},
                                               {404, envelope("Not Found", 404)}};
    if (c.status != 200) {
      EXPECT_EQ(r.body, bodies.at(c.status)) << c.actor;
      EXPECT_EQ(json::ToString(*server->store().Get(twin::kRegPullRequest, "tb-owner/tb-repo#1")), before);
    }
  }
}

TEST_F(PatchPull, FindingThePullRequest) {
  struct Case {
    const char* target;
    int status;
    const char* key;  // where the change is stored
  } cases[] = {
      {"/repos/tb-owner/tb-repo/pulls/1", 200, "tb-owner/tb-repo#1"},
      {"/repos/TB-OWNER/TB-REPO.git/pulls/01", 200, "tb-owner/tb-repo#1"},
      {"/repos/tb-owner/tb-repo/pulls/5", 200, "tb-owner/tb-repo/5"},
      {"/repos/tb-owner/tb-repo/pulls/6", 200, "6"},
      {"/repos/tb-owner/tb-repo/pulls/8", 200, "zz-stray"},
      {"/repos/tb-owner/tb-repo/pulls/9", 404, nullptr},  // of another repository
      {"/repos/tb-owner/tb-repo/pulls/99", 404, nullptr},
      {"/repos/tb-owner/tb-repo/pulls/0", 404, nullptr},
      {"/repos/tb-owner/tb-repo/pulls/-1", 404, nullptr},
      {"/repos/tb-owner/tb-repo/pulls/abc", 404, nullptr},
      {"/repos/tb-owner/nothing/pulls/1", 404, nullptr},
  };
  for (const auto& c : cases) {
    SetUp();
    auto r = patch(c.target, R"({"title":"found"})");
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    if (c.key) {
      EXPECT_EQ(runtime::StringField(stored(c.key), "title"), "found") << c.target;
    } else {
      EXPECT_EQ(r.body, envelope("Not Found", 404)) << c.target;
    }
  }
}

TEST_F(PatchPull, EachField) {
  struct Case {
    const char* body;
    const char* key;
    const char* want;  // the stored value as JSON, "absent" when missing
  } cases[] = {
      {R"({"title":"New"})", "title", R"("New")"},
      {R"({"title":""})", "title", R"("")"},
      {R"({"title":5})", "title", R"("One")"},
      {R"({"body":"text"})", "body", R"("text")"},
      {R"({"body":null})", "body", "null"},
      {R"({"body":["x"]})", "body", "absent"},
      {R"({"maintainer_can_modify":true})", "maintainer_can_modify", "true"},
      {R"({"maintainer_can_modify":"yes"})", "maintainer_can_modify", "absent"},
      {R"({"state":"merged"})", "state", R"("open")"},
      {R"({"state":"OPEN","title":"kept"})", "title", R"("kept")"},
      {R"({"unknown":1})", "unknown", "absent"},
  };
  for (const auto& c : cases) {
    SetUp();
    auto r = patch("/repos/tb-owner/tb-repo/pulls/1", c.body);
    ASSERT_EQ(r.status, 200) << c.body << r.body;
    const json::Value* v = runtime::Field(stored("tb-owner/tb-repo#1"), c.key);
    EXPECT_EQ(v ? json::ToString(*v) : "absent", c.want) << c.body;
    const json::Object a = answer(r);
    const json::Value* shown = runtime::Field(a, "updated_at");
    EXPECT_EQ(shown ? json::ToString(*shown) : "", "\"" + now() + "\"");
  }
}

TEST_F(PatchPull, ABodyThatIsNoObjectChangesOnlyTheTime) {
  for (const char* body : {"{not json", "[1,2]", "\"text\"", "", "null"}) {
    SetUp();
    json::Object before = *stored("tb-owner/tb-repo#1");
    auto r = patch("/repos/tb-owner/tb-repo/pulls/1", body);
    EXPECT_EQ(r.status, 200) << body;
    json::Object after = *stored("tb-owner/tb-repo#1");
    EXPECT_EQ(runtime::StringField(after, "updated_at"), now()) << body;
    after.erase("updated_at");
    EXPECT_EQ(json::ToString(after), json::ToString(before)) << body;
  }
}

TEST_F(PatchPull, ClosingAndReopening) {
  auto r = patch("/repos/tb-owner/tb-repo/pulls/4", R"({"state":"closed"})");
  ASSERT_EQ(r.status, 200);
  const std::string closedAt = now();
  auto pr = stored("tb-owner/tb-repo#4");
  EXPECT_EQ(runtime::StringField(pr, "state"), "closed");
  EXPECT_EQ(runtime::StringField(pr, "closed_at"), closedAt);
  EXPECT_EQ(runtime::StringField(pr, "updated_at"), closedAt);
  EXPECT_EQ(json::ToString(*runtime::Field(pr, "merged")), "false");

  // Again: only the time moves.
  json::Object first = *pr;
  first.erase("updated_at");
  r = patch("/repos/tb-owner/tb-repo/pulls/4", R"({"state":"closed"})");
  ASSERT_EQ(r.status, 200);
  json::Object second = *stored("tb-owner/tb-repo#4");
  EXPECT_EQ(runtime::StringField(second, "updated_at"), now());
  second.erase("updated_at");
  EXPECT_EQ(json::ToString(second), json::ToString(first));

  r = patch("/repos/tb-owner/tb-repo/pulls/2", R"({"state":"open"})");
  ASSERT_EQ(r.status, 200);
  pr = stored("tb-owner/tb-repo#2");
  EXPECT_EQ(runtime::StringField(pr, "state"), "open");
  EXPECT_TRUE(runtime::Field(pr, "closed_at")->is_null());
  EXPECT_EQ(json::ToString(*runtime::Field(pr, "merged")), "false");

  // Closing keeps a stored merged flag as it is.
  r = patch("/repos/tb-owner/tb-repo/pulls/2", R"({"state":"closed"})");
  EXPECT_EQ(json::ToString(*runtime::Field(stored("tb-owner/tb-repo#2"), "merged")), "false");
}

TEST_F(PatchPull, Refusals) {
  const std::string badBase =
      R"({"documentation_url":")" + std::string(kDocs) +
      R"(","errors":[{"code":"invalid","field":"base","message":"Invalid value for base","resource":"PullRequest"}],)"
      R"("message":"Validation Failed","status":"422"})" "\n";
  const std::string reopen =
      R"({"documentation_url":")" + std::string(kDocs) +
      R"(","errors":[{"code":"custom","field":"state",)"
      R"("message":"state cannot be changed. The pull request cannot be reopened.","resource":"PullRequest"}],)"
      R"("message":"Validation Failed","status":"422"})" "\n";
  struct Case {
    const char* number;
    const char* body;
    const std::string& want;
  } cases[] = {
      {"1", R"({"base":""})", badBase},
      {"1", R"({"base":null})", badBase},
      {"1", R"({"base":5})", badBase},
      {"1", R"({"base":"feature"})", badBase},  // the head's own branch
      {"1", R"({"base":"nowhere"})", badBase},
      {"1", R"({"base":"stray"})", badBase},    // a row of another repository
      {"3", R"({"state":"open"})", reopen},
      {"3", R"({"state":"open","base":"nowhere"})", badBase},  // the base is checked first
  };
  for (const auto& c : cases) {
    SetUp();
    const std::string key = std::string("tb-owner/tb-repo#") + c.number;
    const std::string before = json::ToString(*stored(key));
    auto r = patch(std::string("/repos/tb-owner/tb-repo/pulls/") + c.number, c.body);
    EXPECT_EQ(r.status, 422) << c.body;
    EXPECT_EQ(r.body, c.want) << c.body;
    EXPECT_EQ(json::ToString(*stored(key)), before) << c.body;
  }
}

TEST_F(PatchPull, BaseNamesThatAreAccepted) {
  struct Case {
    const char* body;
    const char* ref;
    const char* sha;
  } cases[] = {
      {R"({"base":"release"})", "release", "r1"},  // a branch row
      {R"({"base":"Release"})", "Release", "r1"},  // a row by its name in other letter case
      {R"({"base":"TRUNK"})", "TRUNK", "m0"},      // the default branch in other case, without a row
      {R"({"base":"main"})", "main", "m1"},        // the stored base and a row
  };
  for (const auto& c : cases) {
    SetUp();
    auto r = patch("/repos/tb-owner/tb-repo/pulls/1", c.body);
    ASSERT_EQ(r.status, 200) << c.body << r.body;
    const json::Object& base = stored("tb-owner/tb-repo#1")->at("base").get_object();
    EXPECT_EQ(runtime::StringField(base, "ref"), c.ref) << c.body;
    EXPECT_EQ(runtime::StringField(base, "label"), std::string("tb-owner:") + c.ref) << c.body;
    EXPECT_EQ(runtime::StringField(base, "sha"), c.sha) << c.body;
    const auto pr = stored("tb-owner/tb-repo#1");
    EXPECT_EQ(json::ToString(*runtime::Field(pr, "mergeable")), "true");
    EXPECT_EQ(runtime::StringField(pr, "mergeable_state"), "clean");
    EXPECT_EQ(json::ToString(*runtime::Field(pr, "rebaseable")), "true");
  }
  // Stored merge flags stay; a base without a repo gains the repository.
  SetUp();
  pull("tb-owner/tb-repo#7", R"({"number":7,"mergeable":false,"mergeable_state":"dirty","rebaseable":false})");
  ASSERT_EQ(patch("/repos/tb-owner/tb-repo/pulls/7", R"({"base":"release"})").status, 200);
  const auto pr = stored("tb-owner/tb-repo#7");
  EXPECT_EQ(json::ToString(*runtime::Field(pr, "mergeable")), "false");
  EXPECT_EQ(runtime::StringField(pr, "mergeable_state"), "dirty");
  EXPECT_EQ(json::ToString(*runtime::Field(pr, "rebaseable")), "false");
  EXPECT_EQ(runtime::StringField(pr->at("base").get_object().at("repo").get_object(), "full_name"),
            "tb-owner/tb-repo");
}

TEST_F(PatchPull, RetargetingReprojectsFilesAndCounts) {
  // Git data: main and other from root; feature on main.
  History h;
  const std::string root = h.Commit({{"a.txt", "a\n"}, {"b.txt", "b\n"}}, {}, 1000);
  const std::string main = h.Commit({{"a.txt", "a\nmain\n"}, {"b.txt", "b\n"}}, {root}, 2000);
  const std::string other = h.Commit({{"a.txt", "a\n"}, {"b.txt", "b\nother\n"}}, {root}, 2100);
  const std::string feature = h.Commit({{"a.txt", "a\nmain\n"}, {"b.txt", "b\n"}, {"c.txt", "c\n"}}, {main}, 3000);
  auto& st = server->store();
  json::Object refs{{"refs/heads/main", main}, {"refs/heads/other", other}, {"refs/heads/feature", feature}};
  st.Put(twin::kRegRepositoryGit, "tb-owner/tb-repo",
         MakeRecord(json::Object{{"full_name", "tb-owner/tb-repo"}, {"objects", h.objects}, {"refs", refs}}));
  st.Put(twin::kRegBranch, "tb-owner/tb-repo#other", MakeRecord(Obj(R"({"name":"other","sha":"stale"})")));
  pull("tb-owner/tb-repo#1", R"({"number":1,"state":"open","head":{"ref":"feature","sha":")" + feature +
                                 R"("},"base":{"ref":"main","sha":")" + main +
                                 R"(","repo":{"full_name":"tb-owner/tb-repo"}},"changed_files":1})");
  st.Put(twin::kRegPullRequestFile, "tb-owner/tb-repo#1#c.txt", MakeRecord(Obj(R"({"filename":"c.txt"})")));

  auto r = patch("/repos/tb-owner/tb-repo/pulls/1", R"({"base":"other"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto pr = stored("tb-owner/tb-repo#1");
  const json::Object& base = pr->at("base").get_object();
  EXPECT_EQ(runtime::StringField(base, "ref"), "other");
  EXPECT_EQ(runtime::StringField(base, "sha"), other);  // the git tip wins over the row
  EXPECT_EQ(runtime::AsInt64(runtime::Field(pr, "changed_files")), 3);
  EXPECT_EQ(runtime::AsInt64(runtime::Field(pr, "commits")), 2);
  EXPECT_EQ(st.Keys(twin::kRegPullRequestFile),
            (std::vector<std::string>{"tb-owner/tb-repo#1#a.txt", "tb-owner/tb-repo#1#b.txt",
                                      "tb-owner/tb-repo#1#c.txt"}));
  const json::Object a = answer(r);
  EXPECT_EQ(runtime::AsInt64(runtime::Field(a, "changed_files")), 3);
  EXPECT_EQ(runtime::StringField(a.at("base").get_object(), "sha"), other);

  // A branch row without a git ref: the new name and the row's sha, no re-projection.
  r = patch("/repos/tb-owner/tb-repo/pulls/1", R"({"base":"release"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(runtime::StringField(stored("tb-owner/tb-repo#1")->at("base").get_object(), "sha"), "r1");
  EXPECT_EQ(runtime::AsInt64(runtime::Field(stored("tb-owner/tb-repo#1"), "changed_files")), 3);
}

TEST_F(PatchPull, TheAnswerOfAMinimalRecord) {
  pull("tb-owner/tb-repo#12", R"({"number":12})");
  auto r = patch("/repos/tb-owner/tb-repo/pulls/12", "{}");
  ASSERT_EQ(r.status, 200);
  const std::string t = now();
  const std::string repo = json::ToString(*server->store().Get(twin::kRegRepository, "tb-owner/tb-repo"));
  const std::string api = "https://api.example.com/repos/tb-owner/tb-repo";
  const std::string web = "https://example.com/tb-owner/tb-repo";
  const std::string side = R"({"label":"","ref":"","repo":)" + repo + R"(,"sha":"","user":null})";
  auto link = [](const std::string& h) { return R"({"href":")" + h + "\"}"; };
  const std::string want =
      R"({"_links":{"comments":)" + link(api + "/issues/12/comments") + R"(,"commits":)" +
      link(api + "/pulls/12/commits") + R"(,"html":)" + link(web + "/pull/12") + R"(,"issue":)" +
      link(api + "/issues/12") + R"(,"review_comment":)" + link(api + "/pulls/comments{/number}") +
      R"(,"review_comments":)" + link(api + "/pulls/12/comments") + R"(,"self":)" + link(api + "/pulls/12") +
      R"(,"statuses":)" + link(api + "/statuses/") + R"(},"active_lock_reason":null,"additions":0,"assignee":null,)"
      R"("assignees":[],"author_association":"NONE","auto_merge":null,"base":)" + side +
      R"(,"body":null,"changed_files":0,"closed_at":null,"comments":0,"comments_url":")" + api +
      R"(/issues/12/comments","commits":0,"commits_url":")" + api + R"(/pulls/12/commits","created_at":")" + t +
      R"(","deletions":0,"diff_url":")" + web + R"(/pull/12.diff","draft":false,"head":)" + side +
      R"(,"html_url":")" + web + R"(/pull/12","id":12,"issue_url":")" + api +
      R"(/issues/12","labels":[],"locked":false,"maintainer_can_modify":false,"merge_commit_sha":null,)"
      R"("mergeable":null,"mergeable_state":"unknown","merged":false,"merged_at":null,"merged_by":null,)"
      R"("milestone":null,"node_id":"PR_12","number":12,"patch_url":")" + web +
      R"(/pull/12.patch","rebaseable":null,"requested_reviewers":[],"requested_teams":[],)"
      R"("review_comment_url":")" + api + R"(/pulls/comments{/number}","review_comments":0,)"
      R"("review_comments_url":")" + api + R"(/pulls/12/comments","state":"open","statuses_url":")" + api +
      R"(/statuses/","title":"","updated_at":")" + t + R"(","url":")" + api +
      R"(/pulls/12","user":{"id":1038,"login":"tb-owner","node_id":"N_owner","site_admin":false,"type":"User"}})"
      "\n";
  EXPECT_EQ(r.body, want);
}

TEST_F(PatchPull, StoredValuesAreAnsweredAsStored) {
  pull("tb-owner/tb-repo#13",
       R"({"number":13,"url":"https://placeholder.test/13","_links":{"self":{"href":"stored"}},"id":777,)"
       R"("user":{"login":"alice"},"head":{"sha":"abc","extra":1},"custom":"kept","commits":4})");
  pull("tb-owner/tb-repo#14", R"({"number":14,"user":{"login":"maint"}})");
  pull("tb-owner/tb-repo#15", R"({"number":15,"user":{"login":"TB-OWNER"},"author_association":"CONTRIBUTOR"})");
  pull("tb-owner/tb-repo#16", R"({"number":16,"user":{"login":"tb-owner"}})");
  pull("tb-owner/tb-repo#17", R"({"number":17,"user":null,"head":"not a map"})");

  json::Object a = answer(patch("/repos/tb-owner/tb-repo/pulls/13", "{}"));
  EXPECT_EQ(runtime::StringField(a, "url"), "https://placeholder.test/13");
  EXPECT_EQ(json::ToString(a.at("_links")), R"({"self":{"href":"stored"}})");
  EXPECT_EQ(runtime::AsInt64(runtime::Field(a, "id")), 777);
  EXPECT_EQ(runtime::StringField(a, "custom"), "kept");
  EXPECT_EQ(runtime::AsInt64(runtime::Field(a, "commits")), 4);
  EXPECT_EQ(json::ToString(a.at("user")), R"({"login":"alice"})");  // not completed
  EXPECT_EQ(runtime::StringField(a, "author_association"), "COLLABORATOR");
  EXPECT_EQ(runtime::AsInt64(runtime::Field(a.at("head").get_object(), "extra")), 1);
  EXPECT_EQ(runtime::StringField(a, "statuses_url"), "https://api.example.com/repos/tb-owner/tb-repo/statuses/abc");

  struct Case {
    const char* number;
    const char* association;
  } cases[] = {{"14", "COLLABORATOR"}, {"15", "CONTRIBUTOR"}, {"16", "OWNER"}, {"17", "NONE"}};
  for (const auto& c : cases)
    EXPECT_EQ(runtime::StringField(answer(patch(std::string("/repos/tb-owner/tb-repo/pulls/") + c.number, "{}")),
                                   "author_association"),
              c.association)
        << c.number;
  a = answer(patch("/repos/tb-owner/tb-repo/pulls/17", "{}"));
  EXPECT_TRUE(a.at("user").is_null());
  EXPECT_EQ(runtime::StringField(a.at("head").get_object(), "ref"), "");
}

TEST_F(PatchPull, RunsInProcessWithABodyOfItsOwn) {
  // The way a GraphQL mutation closes a pull request.
  runtime::Ctx c;
  c.Store = &server->store();
  c.Regs = &server->regs();
  c.identityFamily = twin::kRegUser;
  c.step = std::make_shared<runtime::StepState>();
  c.PathParams = {{"owner", "tb-owner"}, {"repo", "tb-repo"}, {"pull_number", "4"}};
  const runtime::Handler handler = twin::Handle_iv_op_patch_repos_owner_repo_pulls_pull_number;
  auto [status, rec] = c.WithBody(Obj(R"({"state":"closed"})")).Capture(handler);
  EXPECT_EQ(status, 200);
  ASSERT_TRUE(rec);
  EXPECT_EQ(runtime::StringField(rec, "state"), "closed");
  EXPECT_EQ(runtime::StringField(stored("tb-owner/tb-repo#4"), "state"), "closed");

  c.Headers["X-Velmor-Actor"] = {"stranger"};
  auto [refused, body] = c.WithBody(Obj(R"({"state":"open"})")).Capture(handler);
  EXPECT_EQ(refused, 403);
  EXPECT_EQ(runtime::StringField(body, "message"), "Forbidden");
}

}  // namespace
