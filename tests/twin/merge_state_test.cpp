// GET /repos/{owner}/{repo}/pulls/{pull_number}/merge through the twin's own
// request road: 204 when merged, a bare 404 for everything else.
#include "runtime/server.hpp"
#include "twin/registers.hpp"
#include "twin/twin_spec.hpp"

#include <gtest/gtest.h>

using runtime::MakeRecord;

namespace {

// A literal that does not parse, or is not an object, fails the test here. EXPECT does not stop
// the test, so the check is made again on return and an empty object comes back instead of a read
// of the wrong type.
json::Object obj(const std::string& doc) {
  auto r = json::Parse(doc);
  EXPECT_TRUE(r.ok && r.value.is_object()) << doc;
  return r.ok && r.value.is_object() ? r.value.get_object() : json::Object{};
}

// Each test gets a fixture of its own, and so a new twin. Records go straight into its store,
// while requests go through ServeHTTP, so routing and lookup run as they would for a client.
class MergeState : public ::testing::Test {
 protected:
  void SetUp() override {
    server = twin::newTwin();
    auto& st = server->store();
    // Only the records below may be found, or a row that expects a miss, such as pull 99, could
    // hit something else.
    st.Clear();
    // The login "tb-owner" stands under two keys. No user here is called "ghost", which some rows
    // send as the caller.
    st.Put(twin::kRegUser, "member", MakeRecord(obj(R"({"login":"tb-owner"})")));
    st.Put(twin::kRegUser, "tb-owner", MakeRecord(obj(R"({"login":"tb-owner"})")));
    st.Put(twin::kRegUser, "alice", MakeRecord(obj(R"({"login":"alice"})")));
    st.Put(twin::kRegUser, "carol", MakeRecord(obj(R"({"login":"carol"})")));
    st.Put(twin::kRegRepository, "tb-owner/tb-repo",
           MakeRecord(obj(R"({"full_name":"tb-owner/tb-repo","name":"tb-repo","owner":{"login":"tb-owner"}})")));
    // Stored under keys of other forms: found by full name, and by owner and name.
    st.Put(twin::kRegRepository, "odd-1", MakeRecord(obj(R"({"full_name":"Other/Named","owner":{"login":"x"}})")));
    st.Put(twin::kRegRepository, "odd-2", MakeRecord(obj(R"({"name":"Split","owner":{"login":"Pair"}})")));
    // carol is a collaborator; alice is a known user but neither owner nor collaborator, so her
    // 404 differs in cause from that of the unknown ghost.
    st.Put(twin::kRegRepository, "tb-owner/secret",
           MakeRecord(obj(R"({"full_name":"tb-owner/secret","name":"secret","owner":{"login":"tb-owner"},)"
                          R"("private":true,"collaborators":["carol"]})")));

    pull("tb-owner/tb-repo#1", R"({"number":1,"merged":true})");
    pull("tb-owner/tb-repo#2", R"({"number":2,"merged":"True "})");
    pull("tb-owner/tb-repo#3", R"({"number":3,"merged":false,"merged_at":"2026-02-01T00:00:00Z","state":"closed"})");
    pull("tb-owner/tb-repo#4", R"({"number":4,"merged":true,"state":"open"})");
    pull("tb-owner/tb-repo#5", R"({"number":5,"state":"open"})");
    pull("tb-owner/tb-repo#6", R"({"number":6,"merged":1})");
    pull("tb-owner/tb-repo#7", R"({"number":7,"merged":"yes"})");
    // The number in the key is plain decimal: "042" and "%2042%20" in a path both have to become
    // 42 to reach this record.
    pull("tb-owner/tb-repo#42", R"({"number":42,"merged":true})");
    // The key gives neither repository nor number, so the record's own fields must lead to it,
    // with the letter case of the name ignored.
    pull("stray-key", R"({"number":9,"merged":true,"base":{"repo":{"full_name":"TB-Owner/TB-Repo"}}})");
    pull("other/named#1", R"({"number":1,"merged":true})");
    pull("pair/split#1", R"({"number":1,"merged":true})");
    pull("tb-owner/secret#1", R"({"number":1,"merged":true})");
  }

  void pull(const std::string& key, const std::string& doc) {
    server->store().Put(twin::kRegPullRequest, key, MakeRecord(obj(doc)));
  }

  // The target is passed on still percent-encoded, so decoding is left to the server.
  runtime::HttpResponse get(const std::string& target, const std::string& actor = "") {
    runtime::HttpRequest req;
    req.method = "GET";
    req.target = target;
    // An empty actor sends no header at all, rather than a header with an empty value.
    if (!actor.empty()) req.headers["X-Velmor-Actor"] = {actor};
    runtime::HttpResponse resp;
    server->ServeHTTP(req, resp);
    resp.Finish();
    return resp;
  }

  std::unique_ptr<runtime::Server> server;
};

TEST_F(MergeState, StatusAlone) {
  struct Case {
    const char* target;
    const char* actor;
    int status;
  } cases[] = {
      {"/repos/tb-owner/tb-repo/pulls/1/merge", "", 204},
      {"/repos/TB-Owner/TB-REPO/pulls/1/merge", "", 204},
      {"/repos/tb-owner/tb-repo/pulls/2/merge", "", 204},   // "True " counts
      {"/repos/tb-owner/tb-repo/pulls/3/merge", "", 404},   // merged_at alone does not
      {"/repos/tb-owner/tb-repo/pulls/4/merge", "", 204},   // state is not looked at
      {"/repos/tb-owner/tb-repo/pulls/5/merge", "", 404},   // open
      {"/repos/tb-owner/tb-repo/pulls/6/merge", "", 404},   // a number is not true
      {"/repos/tb-owner/tb-repo/pulls/7/merge", "", 404},
      {"/repos/tb-owner/tb-repo/pulls/%2042%20/merge", "", 204},  // trimmed
      {"/repos/tb-owner/tb-repo/pulls/042/merge", "", 204},       // canonical decimal
      {"/repos/tb-owner/tb-repo/pulls/9/merge", "", 204},         // found by number and base repository
      {"/repos/tb-owner/tb-repo/pulls/99/merge", "", 404},
      {"/repos/tb-owner/tb-repo/pulls/x/merge", "", 404},
      {"/repos/tb-owner/tb-repo/pulls/-1/merge", "", 404},
      {"/repos/nobody/tb-repo/pulls/1/merge", "", 404},
      {"/repos/other/named/pulls/1/merge", "", 204},  // repository by full name ignoring case
      {"/repos/pair/split/pulls/1/merge", "", 204},   // repository by owner login and name
      {"/repos///pulls/1/merge", "", 404},  // the key "/" alone finds nothing
      // A private repository exists only for those who may read it.
      {"/repos/tb-owner/secret/pulls/1/merge", "", 204},
      {"/repos/tb-owner/secret/pulls/1/merge", "carol", 204},
      {"/repos/tb-owner/secret/pulls/1/merge", "alice", 404},
      {"/repos/tb-owner/secret/pulls/1/merge", "ghost", 404},
      // Public repositories ignore the caller.
      {"/repos/tb-owner/tb-repo/pulls/1/merge", "ghost", 204},
  };
  // Compared with the clock after the loop, so a step taken by any row shows, though not which row
  // took it.
  const auto before = server->regs().Now();
  for (const auto& c : cases) {
    auto r = get(c.target, c.actor);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.actor;
    // An empty body without a Content-Type is expected of the 404 rows as well as the 204 ones,
    // unlike the JSON 404 of an unmatched path.
    EXPECT_EQ(r.body, "") << c.target;
    EXPECT_EQ(r.headers.count("Content-Type"), 0u) << c.target;
  }
  // The operation never reads twin time.
  EXPECT_EQ(server->regs().Now(), before);
  const auto events = server->activity().Events();
  // Fatal, because back() on an empty list is undefined.
  ASSERT_FALSE(events.empty());
  // This is the event of the last row; it holds the route's pattern, not the path that was sent.
  EXPECT_EQ(runtime::StringField(events.back().Data, "template"), "/repos/{owner}/{repo}/pulls/{pull_number}/merge");
}

// The second path is a valid merge path with one segment more, so the route must match the whole
// path and not just its beginning.
TEST_F(MergeState, OtherPathsGetTheNotFoundBody) {
  for (const char* target : {"/nothing", "/repos/tb-owner/tb-repo/pulls/1/merge/x"}) {
    auto r = get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body,
              "{\"documentation_url\":\"https://docs.example.com/rest\",\"message\":\"Not Found\","
              "\"status\":\"404\"}\n");
    EXPECT_EQ(r.headers["Content-Type"], std::vector<std::string>{"application/json"});
  }
}

}  // namespace
