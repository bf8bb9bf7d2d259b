// Issue comments through the twin's own request road: commenting (and the
// in-process run GraphQL's addComment makes), the three reads with their
// pages and links, editing and deleting with the subject's count following,
// locking and unlocking, and who may do each.
#include "twin/hosts.hpp"
#include "twin/pulls_world.hpp"
#include "twin/registers.hpp"
#include "twin/routes.hpp"

#include "runtime/values.hpp"

#include <string>
#include <vector>

using namespace pulls_test;

namespace {

// These tests send requests as a named actor to one small repository, o/r, then compare the answer
// with what the store holds afterwards. The base fixture seeds users, issues and a pull request
// before each test, and the derived one adds comments for the list and single reads. Most checks
// are tables of cases run in a loop over one world, so state carries from row to row, and a row or
// a later check may depend on what came before it. Refusals are checked twice over: by status and
// message, and by the records being unchanged.
constexpr const char* kRepo = "/repos/o/r";

// The world shared by the tests below: o/r with issue 1, pull request 2 and the locked issue 3.
// Derived fixtures must run this SetUp first, since their comments point at these subjects.
class IssueComments : public PullsWorld {
 protected:
  IssueComments() : PullsWorld({.preserveServiceURLs = true}) {}

  void SetUp() override {
    PullsWorld::SetUp();
    // now() reads the server's clock as well, which is why created_at and updated_at can be
    // compared with it for equality.
    server->regs().SetClock(runtime::Instant::FromUnix(1769904000));  // 2026-02-01T00:00:00Z
    // All five share id 5, and later expectations rest on that number, such as the node_id "U_5"
    // and the avatar path "/u/5". "nobody" is deliberately not among them, so that actor stands
    // for a caller without a user record here.
    for (const char* login : {"owner", "writer", "reader", "stranger", "author"})
      Put(twin::kRegUser, login, std::string(R"({"login":")") + login + R"(","id":5})");
    // The record key and the login differ here: a second record with the login "owner" sits under
    // the key "member".
    Put(twin::kRegUser, "member", R"({"login":"owner","id":7})");
    repository(false);
    Put(twin::kRegIssue, "o/r#1", R"({"number":1,"comments":2,"title":"one"})");
    // The count is text on purpose: the create test expects "3" to become the number 4.
    Put(twin::kRegPullRequest, "o/r#2", R"({"number":2,"comments":"3","base":{"repo":{"full_name":"o/r"}}})");
    // No comment count is stored here, only the lock. Writing to this issue takes push standing.
    Put(twin::kRegIssue, "o/r#3", R"({"number":3,"locked":true})");
  }

  // Stores the repository whole, so each call replaces the flags of the call before. The two
  // collaborator forms matter: "writer", a bare login, gets push standing, while "reader", an
  // object with permission "read", may see a private repository but not edit others' comments or
  // lock. With pushFalse the record says push is false, which takes that standing from the writer
  // and, for locking, even from the owner.
  void repository(bool pushFalse, bool isPrivate = false) {
    Put(twin::kRegRepository, "o/r",
        std::string("{") + (pushFalse ? R"("permissions":{"push":false},)" : "") +
            (isPrivate ? R"("private":true,)" : "") +
            R"("full_name":"o/r","owner":{"login":"owner"},"collaborators":["writer",)"
            R"({"login":"reader","permission":"read"}]})");
  }

  // The path is relative to o/r and goes out as written, so percent-encoding and odd number
  // spellings reach the router untouched. The actor is named in a header only.
  Answer as(const std::string& actor, const std::string& method, const std::string& path, const std::string& body = "") {
    return Send(method, std::string(kRepo) + path, body, {{"X-Velmor-Actor", actor}});
  }

  // Reads the store directly, past the routes. A missing record, a missing field and a stored null
  // all come back as null, so an expected "null" does not tell them apart.
  json::Value stored(std::string_view reg, const std::string& key, std::string_view field) {
    const runtime::ConstRecord r = server->store().Get(reg, key);
    const json::Value* v = r ? runtime::Field(r, field) : nullptr;
    return v ? *v : json::Value(nullptr);
  }

  // The offset is set to zero so that the text is in UTC, the form the stored times are compared
  // in.
  std::string now() {
    runtime::Instant t = Clock();
    t.offset = 0;
    return runtime::FormatRFC3339(t);
  }
};

TEST_F(IssueComments, CreateStoresTheCommentAndCountsIt) {
  // A single space is a body that counts as supplied; only the empty string is refused, as the
  // refusal table shows.
  const Answer a = as("owner", "POST", "/issues/1/comments", R"({"body":" "})");
  ASSERT_EQ(a.status, 201) << a.body;
  const json::Object& c = a.object();
  CheckAll(a.json,
               {{"id", "6100001"},
                {"node_id", R"("MDEyOklzc3VlQ29tbWVudDYxMDAwMDE=")"},
                {"url", R"("https://api.example.com/repos/o/r/issues/comments/6100001")"},
                {"html_url", R"("https://example.com/o/r/issues/1#issuecomment-6100001")"},
                {"issue_url", R"("https://api.example.com/repos/o/r/issues/1")"},
                {"body", R"(" ")"},
                {"author_association", R"("OWNER")"},
                {"user.login", R"("owner")"},
                {"user.url", R"("https://api.example.com/users/owner")"},
                {"reactions.url", R"("https://api.example.com/repos/o/r/issues/comments/6100001/reactions")"},
                {"reactions.total_count", "0"},
                {"pin", "null"},
                {"minimized", "null"},
                {"performed_via_github_app", "null"},
                {"created_at", "\"" + now() + "\""}},
               "create");
  // The sizes pin the whole shape: 14 fields in the answer against 12 in the record, so a field
  // added to either one fails here even if no named check covers it.
  EXPECT_EQ(c.size(), 14u);
  EXPECT_EQ(a.header("Location"), "https://api.example.com/repos/o/r/issues/comments/6100001");
  const runtime::ConstRecord rec = server->store().Get(twin::kRegIssueComment, "6100001");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->size(), 12u);
  EXPECT_EQ(Enc(stored(twin::kRegIssue, "o/r#1", "comments")), "3");

  // A pull request through the issues path: its page says "pull"; a count
  // stored as text goes on as a number. "+02" is the number 2.
  const Answer p = as("writer", "POST", "/issues/+02/comments", R"({"body":"x"})");
  ASSERT_EQ(p.status, 201) << p.body;
  EXPECT_EQ(Enc(Dig(p.json, "html_url")), R"("https://example.com/o/r/pull/2#issuecomment-6100002")");
  EXPECT_EQ(Enc(Dig(p.json, "issue_url")), R"("https://api.example.com/repos/o/r/issues/2")");
  EXPECT_EQ(Enc(Dig(p.json, "author_association")), R"("COLLABORATOR")");
  EXPECT_EQ(Enc(stored(twin::kRegPullRequest, "o/r#2", "comments")), "4");
}

// Refusals run first, then two good requests show through their ids that none was used up: the
// writer's comment takes the first id, 6100001, so the owner's must be 6100002. A new successful
// create placed before that check would shift the number.
TEST_F(IssueComments, CreateRefusalsChangeNothingAndDrawNoId) {
  struct Case {
    std::string actor, path, body;
    int status;
    std::string message;
  } cases[] = {
      {"nobody", "/issues/1/comments", R"({"body":"x"})", 401, "Bad credentials"},
      {"owner", "/issues/9/comments", R"({"body":"x"})", 404, "Not Found"},
      {"owner", "/issues/abc/comments", R"({"body":"x"})", 404, "Not Found"},
      {"owner", "/issues/1/comments", "{", 400, "Problems parsing JSON"},
      {"owner", "/issues/1/comments", "[1]", 400, "Body should be a JSON object"},
      {"owner", "/issues/1/comments", "{}", 422, "Invalid request.\n\n\"body\" wasn't supplied."},
      {"owner", "/issues/1/comments", "", 422, "Invalid request.\n\n\"body\" wasn't supplied."},
      {"owner", "/issues/1/comments", R"({"body":null})", 422,
       "Invalid request.\n\nFor 'properties/body', nil is not a string."},
      {"owner", "/issues/1/comments", R"({"body":5})", 422,
       "Invalid request.\n\nFor 'properties/body', 5 is not a string."},
      {"owner", "/issues/1/comments", R"({"body":""})", 422, "Validation Failed"},
      // A locked subject: only push standing comments, and that is judged
      // before the body.
      {"reader", "/issues/3/comments", "{", 403, "Unable to create comment because issue is locked."},
      {"stranger", "/issues/3/comments", R"({"body":"x"})", 403,
       "Unable to create comment because issue is locked."},
  };
  // Neighbouring rows show the order of the checks. On the locked issue 3 the broken body "{"
  // gives 403, not the 400 it gives on issue 1, so the lock is judged before parsing. An empty
  // request body is treated like "{}", giving 422 and not a parse error.
  for (const auto& k : cases) {
    const Answer a = as(k.actor, "POST", k.path, k.body);
    EXPECT_EQ(a.status, k.status) << k.actor << " " << k.path << " " << k.body << " " << a.body;
    EXPECT_EQ(runtime::AsString(Dig(a.json, "message")), k.message) << k.body;
  }
  // The loop compares only messages, and "Validation Failed" does not say which field was at
  // fault; the errors list carries that.
  EXPECT_EQ(Enc(Dig(as("owner", "POST", "/issues/1/comments", R"({"body":""})").json, "errors")),
            R"([{"code":"missing_field","field":"body","resource":"IssueComment"}])");
  EXPECT_EQ(server->store().Count(twin::kRegIssueComment), 0u);
  EXPECT_EQ(Enc(stored(twin::kRegIssue, "o/r#1", "comments")), "2");
  // The same locked issue accepts the writer, whose push standing passes the lock. This also draws
  // the first comment id of the test.
  EXPECT_EQ(as("writer", "POST", "/issues/3/comments", R"({"body":"x"})").status, 201);
  EXPECT_EQ(runtime::AsInt64(Dig(as("owner", "POST", "/issues/1/comments", R"({"body":"x"})").json, "id")), 6100002);

  // A private repository is not found for a caller who cannot read it.
  repository(false, true);
  // The stranger gets 404 and not 403, so the answer does not reveal that the repository exists.
  // Read permission is enough to comment.
  EXPECT_EQ(as("stranger", "POST", "/issues/1/comments", R"({"body":"x"})").status, 404);
  EXPECT_EQ(as("reader", "POST", "/issues/1/comments", R"({"body":"x"})").status, 201);
}

// Calls the create handler without an HTTP request. The context has to be filled by hand with what
// the handler reads: store, registers, identity family, step state, actor header and path
// parameters. Capture hands back the status and the answer record, for refusals as well as
// successes.
TEST_F(IssueComments, AddCommentRunsInProcess) {
  runtime::Ctx c;
  c.Store = &server->store();
  c.Regs = &server->regs();
  c.identityFamily = twin::kRegUser;
  c.step = std::make_shared<runtime::StepState>();
  c.Headers["X-Velmor-Actor"] = {"author"};
  c.PathParams = {{"owner", "o"}, {"repo", "r"}, {"issue_number", "1"}};
  auto [status, answer] = c.WithBody(Obj(R"({"body":"from graphql"})"))
                              .Capture(twin::Handle_iv_op_post_repos_owner_repo_issues_issue_number_comments);
  EXPECT_EQ(status, 201);
  ASSERT_TRUE(answer);
  EXPECT_EQ(runtime::StringField(answer, "body"), "from graphql");
  EXPECT_EQ(runtime::StringField(answer, "author_association"), "NONE");
  // The same context serves a second call with another body, so the 422 comes from the empty
  // object alone.
  auto [refused, body] =
      c.WithBody(Obj("{}")).Capture(twin::Handle_iv_op_post_repos_owner_repo_issues_issue_number_comments);
  EXPECT_EQ(refused, 422);
  ASSERT_TRUE(body);
  EXPECT_EQ(runtime::StringField(body, "message"), "Invalid request.\n\n\"body\" wasn't supplied.");
}

// Adds five comments whose ids, times and address spellings disagree on purpose, so that each
// ordering or filter gives a different list.
class CommentReads : public IssueComments {
 protected:
  void SetUp() override {
    IssueComments::SetUp();
    // Two comments of #1 (one under another letter case), one whose path
    // names "01" (the repository's, but no issue's list holds it), one of #2,
    // one of another repository; times out of id order.
    Put(twin::kRegIssueComment, "11",
        R"({"id":"11","issue_url":"https://api.example.com/repos/o/r/issues/1","user":"author",)"
        R"("created_at":"2026-01-03T00:00:00Z","updated_at":"2026-01-03T00:00:00Z","pin":1})");
    Put(twin::kRegIssueComment, "12",
        R"({"id":12,"issue_url":"https://api.example.com/repos/O/R/issues/1","user":{"login":"writer","x":1},)"
        R"("body":"b","created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-05T00:00:00Z"})");
    Put(twin::kRegIssueComment, "13",
        R"({"id":13,"issue_url":"https://api.example.com/repos/o/r/issues/2",)"
        R"("created_at":"2026-01-01T00:00:00Z","updated_at":"bad"})");
    Put(twin::kRegIssueComment, "14",
        R"({"id":14,"issue_url":"https://api.example.com/repos/o/r/issues/01",)"
        R"("created_at":"2026-01-02T00:00:00Z","updated_at":"2026-01-02T00:00:00Z"})");
    Put(twin::kRegIssueComment, "15", R"({"id":15,"issue_url":"https://api.example.com/repos/x/y/issues/1"})");
  }
  // Reduces an answer to its ids in order. Conversion to integers makes the stored text "11" equal
  // to 11, so whether an id is text or a number has to be checked separately.
  static std::vector<int64_t> ids(const Answer& a) {
    std::vector<int64_t> out;
    for (const json::Value& row : a.array()) out.push_back(runtime::AsInt64(Dig(row, "id")));
    return out;
  }
};

// The default order is by created_at: 12 and 13 share January 1, then 14, then 11. Descending
// order also turns the tie round, giving 11, 14, 13, 12. Sorting by updated puts 13 first because
// its time cannot be read. Links here name their parameters in alphabetical order.
TEST_F(CommentReads, RepositoryListOrdersAndLinks) {
  const std::string base = "https://api.example.com/repos/o/r/issues/comments?";
  struct Case {
    std::string query;
    std::vector<int64_t> ids;
    std::string link;
  } cases[] = {
      {"", {12, 13, 14, 11}, ""},
      {"?direction=desc", {12, 13, 14, 11}, ""},  // without sort, ascending
      {"?sort=created&direction=desc", {11, 14, 13, 12}, ""},
      {"?sort=updated", {13, 14, 11, 12}, ""},  // an unreadable time counts as 0
      {"?since=2026-01-02T00:00:00Z", {12, 11}, ""},
      {"?since=soon", {12, 13, 14, 11}, ""},
      {"?sort=created&direction=desc&per_page=1&page=2",
       {14},
       "<" + base + "direction=desc&page=3&per_page=1&sort=created>; rel=\"next\", <" + base +
           "direction=desc&page=4&per_page=1&sort=created>; rel=\"last\", <" + base +
           "direction=desc&page=1&per_page=1&sort=created>; rel=\"first\", <" + base +
           "direction=desc&page=1&per_page=1&sort=created>; rel=\"prev\""},
      {"?per_page=0&page=9", {}, "<" + base + "page=1&per_page=1>; rel=\"first\", <" + base + "page=8&per_page=1>; rel=\"prev\""},
      {"?per_page=x&page=-3", {12, 13, 14, 11}, ""},
  };
  // The since row shows a strict bound: comment 14 was updated exactly at 2026-01-02T00:00:00Z and
  // is left out, while 11 and 12 are later. An unreadable since filters nothing. With four
  // comments and per_page=1 the last page is 4; per_page=0 is raised to 1, and page 9, past the
  // end, still links to the first page and to page 8.
  for (const auto& k : cases) {
    const Answer a = Get(std::string(kRepo) + "/issues/comments" + k.query);
    ASSERT_EQ(a.status, 200) << k.query << a.body;
    EXPECT_EQ(ids(a), k.ids) << k.query;
    EXPECT_EQ(a.header("Link"), k.link) << k.query;
  }
  // In the default order the last row is comment 11 and the first is comment 12, which is what
  // back() and front() rely on below.
  const Answer all = Get(std::string(kRepo) + "/issues/comments");
  // This list keeps stored values and shows a login text as no user.
  EXPECT_EQ(Enc(Dig(all.array().back(), "id")), R"("11")");
  EXPECT_EQ(Enc(Dig(all.array().back(), "user")), "null");
  EXPECT_EQ(Enc(Dig(all.array().back(), "pin")), "null");
  EXPECT_EQ(Enc(Dig(all.array().back(), "html_url")), R"("https://example.com/o/r/issues/1#issuecomment-11")");
  EXPECT_EQ(Enc(Dig(all.array().front(), "user.login")), R"("writer")");
  EXPECT_EQ(Enc(Dig(all.array().front(), "user.x")), "null");  // the user record alone
  EXPECT_EQ(Get("/repos/o/none/issues/comments").status, 404);
}

// This list is ordered by id, unlike the repository's: 11 comes before 12 although 12 was created
// earlier, and an unknown sort changes nothing. Comment 12 belongs to it although its address says
// O/R. Links hold only prev and next, and write the issue as "1" even when the request said
// "+001".
TEST_F(CommentReads, IssueListPagesByIdWithPrevAndNext) {
  const std::string base = "https://api.example.com/repos/o/r/issues/1/comments?per_page=1&page=";
  // A filter is kept, percent-encoded, so that the links page the same list.
  const std::string since =
      "https://api.example.com/repos/o/r/issues/1/comments?since=2026-01-02T01%3A00%3A00%2B01%3A00&per_page=1&page=";
  struct Case {
    std::string path;
    int status;
    std::vector<int64_t> ids;
    std::string link;
  } cases[] = {
      {"/issues/1/comments", 200, {11, 12}, ""},  // ".../issues/01" does not end with "/issues/1"
      {"/issues/%2B001/comments?per_page=1", 200, {11}, "<" + base + "2>; rel=\"next\""},
      {"/issues/1/comments?per_page=1&page=2&sort=x", 200, {12}, "<" + base + "1>; rel=\"prev\""},
      {"/issues/1/comments?per_page=1&page=7", 200, {}, "<" + base + "6>; rel=\"prev\""},
      {"/issues/1/comments?since=2026-01-03T00:00:00Z", 200, {12}, ""},
      {"/issues/1/comments?per_page=1&since=2026-01-02T01:00:00%2B01:00", 200, {11}, "<" + since + "2>; rel=\"next\""},
      {"/issues/1/comments?since=2026-01-02T01:00:00%2B01:00&page=2&per_page=1", 200, {12},
       "<" + since + "1>; rel=\"prev\""},
      {"/issues/2/comments?since=2020-01-01T00:00:00Z", 200, {}, ""},  // an unreadable time is dropped
      {"/issues/2/comments", 200, {13}, ""},
      {"/issues/9/comments", 404, {}, ""},
      {"/issues/x/comments", 404, {}, ""},
  };
  // The since value 01:00 at offset +01:00 is midnight UTC on January 2, so comments 11 and 12
  // both pass and split into two pages. With since at 2026-01-03T00:00:00Z comment 11, updated at
  // that very moment, drops out. The links put since before per_page and page whatever order the
  // request used.
  for (const auto& k : cases) {
    const Answer a = Get(std::string(kRepo) + k.path);
    EXPECT_EQ(a.status, k.status) << k.path << a.body;
    EXPECT_EQ(ids(a), k.ids) << k.path;
    EXPECT_EQ(a.header("Link"), k.link) << k.path;
  }
  const Answer one = Get(std::string(kRepo) + "/issues/1/comments");
  const json::Value& first = one.array().front();
  EXPECT_EQ(Enc(Dig(first, "id")), "11");  // a number here
  // Comment 11 has no stored node_id, so this one is made from its id.
  EXPECT_EQ(Enc(Dig(first, "node_id")), R"("IC_11")");
  EXPECT_EQ(Enc(Dig(first, "user")), "null");
  EXPECT_EQ(Enc(Dig(one.array()[1], "user.node_id")), R"("U_5")");
  ASSERT_EQ(one.array().size(), 2u);
  EXPECT_EQ(Enc(Dig(one.array()[1], "html_url")), R"("https://example.com/o/r/issues/1#issuecomment-12")");
}

// The single read differs from the lists: a user stored as a bare login is shown as a user, and
// extra fields of a stored user, such as x, stay. The pin of comment 11 is the number 1 and shows
// as null, whereas the edit test keeps a pin that is an object.
TEST_F(CommentReads, OneComment) {
  const Answer a = Get(std::string(kRepo) + "/issues/comments/11");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Enc(Dig(a.json, "id")), R"("11")");
  EXPECT_EQ(Enc(Dig(a.json, "user.login")), R"("author")");
  EXPECT_EQ(Enc(Dig(a.json, "user.avatar_url")), R"("https://avatars.example.com/u/author?v=4")");
  EXPECT_EQ(Enc(Dig(a.json, "pin")), "null");
  EXPECT_EQ(Enc(Dig(Get(std::string(kRepo) + "/issues/comments/12").json, "user.x")), "1");
  EXPECT_EQ(Get(std::string(kRepo) + "/issues/comments/13.9").status, 200);  // by the truncated id
  // Comment 15 exists but belongs to x/y, so it cannot be reached through o/r.
  for (const char* path : {"/issues/comments/15", "/issues/comments/0", "/issues/comments/99"})
    EXPECT_EQ(Get(std::string(kRepo) + path).status, 404) << path;
  EXPECT_EQ(Get("/repos/x/y/issues/comments/15").status, 404);  // no such repository
}

// Who may edit and delete a comment: its author or push standing; every
// refusal is 403 (never 401) and comes before the body is looked at.
TEST_F(IssueComments, EditAndDeleteWhoMay) {
  struct Case {
    std::string actor;
    bool pushFalse;
    int status;
  } cases[] = {
      {"author", false, 200}, {"writer", false, 200}, {"owner", false, 200},   {"reader", false, 403},
      {"stranger", false, 403}, {"nobody", false, 403}, {"author", true, 200}, {"writer", true, 403},
  };
  // Repository and comment are stored afresh each round, because an allowed round ends by deleting
  // the comment and the push flag varies. The comment's user is "Author" while the actor is
  // "author", so the match ignores letter case. With push false the writer loses the right, but
  // the author keeps it.
  for (const auto& k : cases) {
    repository(k.pushFalse);
    Put(twin::kRegIssueComment, "21",
        R"({"id":21,"issue_url":"https://api.example.com/repos/o/r/issues/1","user":{"login":"Author"},"body":"a"})");
    const std::string what = k.actor + (k.pushFalse ? " push false" : "");
    // A broken body would give 400 if it were parsed first; 403 here shows that standing is
    // decided before that.
    if (k.status == 403) {
      const Answer bad = as(k.actor, "PATCH", "/issues/comments/21", "{");
      EXPECT_EQ(bad.status, 403) << what;
      EXPECT_EQ(runtime::AsString(Dig(bad.json, "message")), "Forbidden");
    }
    const Answer e = as(k.actor, "PATCH", "/issues/comments/21", R"({"body":"x"})");
    EXPECT_EQ(e.status, k.status) << what << e.body;
    // This must come before the DELETE, which removes the record being read.
    EXPECT_EQ(Enc(stored(twin::kRegIssueComment, "21", "body")), k.status == 200 ? R"("x")" : R"("a")") << what;
    EXPECT_EQ(as(k.actor, "DELETE", "/issues/comments/21").status, k.status == 200 ? 204 : 403) << what;
    EXPECT_EQ(server->store().Get(twin::kRegIssueComment, "21") == nullptr, k.status == 200) << what;
  }
  // A comment that names no repository is its author's alone.
  repository(false);
  Put(twin::kRegIssueComment, "22", R"({"id":22,"user":{"login":"author"}})");
  EXPECT_EQ(as("owner", "PATCH", "/issues/comments/22", R"({"body":"x"})").status, 403);
  EXPECT_EQ(as("author", "PATCH", "/issues/comments/22", R"({"body":"x"})").status, 200);
  // Even the author cannot delete this one: without an issue address there is no subject in o/r,
  // and the answer is 404 although the edit just succeeded.
  EXPECT_EQ(as("author", "DELETE", "/issues/comments/22").status, 404);
}

// Comment 13 lies in another repository and is refused as not found, just like the id 99 that does
// not exist. The other rows use a comment that is there, so their refusals come from the body.
TEST_F(IssueComments, EditAnswersAndRefusals) {
  Put(twin::kRegIssueComment, "12",
      R"({"id":12,"issue_url":"https://api.example.com/repos/o/r/issues/1","user":{"login":"author","x":1},)"
      R"("body":"a","url":"https://api.example.com/repos/o/r/issues/comments/12","pin":{"a":1}})");
  Put(twin::kRegIssueComment, "13", R"({"id":13,"issue_url":"https://api.example.com/repos/x/y/issues/1"})");
  struct Case {
    std::string id, body;
    int status;
    std::string message;
  } cases[] = {
      {"99", R"({"body":"x"})", 404, "Not Found"},
      {"13", R"({"body":"x"})", 404, "Not Found"},
      {"12", "[]", 400, "Body should be a JSON object"},
      {"12", "", 422, "Invalid request.\n\n\"body\" wasn't supplied."},
      {"12", R"({"body":3})", 422, "Invalid request.\n\nFor 'properties/body', 3 is not a string."},
      {"12", R"({"body":""})", 422, "Validation Failed"},
  };
  for (const auto& k : cases) {
    const Answer a = as("owner", "PATCH", "/issues/comments/" + k.id, k.body);
    EXPECT_EQ(a.status, k.status) << k.id << " " << k.body;
    EXPECT_EQ(runtime::AsString(Dig(a.json, "message")), k.message) << k.body;
  }
  // The id arrives as " 0012 " and still finds comment 12, so an edit reads the id as a number. A
  // delete does not: it refuses "031" for comment 31.
  const Answer a = as("author", "PATCH", "/issues/comments/%200012%20", R"({"body":"new"})");
  ASSERT_EQ(a.status, 200) << a.body;
  // The answer merges two sources for the user: x comes from the comment, and id 5 from the user
  // record.
  CheckAll(a.json,
               {{"body", R"("new")"},
                {"updated_at", "\"" + now() + "\""},
                {"pin", R"({"a":1})"},
                {"minimized", "null"},
                {"author_association", R"("NONE")"},
                {"user.x", "1"},
                {"user.id", "5"},
                {"user.avatar_url", R"("https://avatars.example.com/u/5?v=4")"},
                {"reactions.url", R"("https://api.example.com/repos/o/r/issues/comments/12/reactions")"}},
               "edit");
}

// Every successful delete must lower the count on the subject named by issue_url and stamp its
// updated_at. The count is read as a number, so the text "3" becomes 2, and it does not go below
// zero: both 0 and null end as 0. The address is matched loosely, with "041" meaning issue 41 and
// O/R meaning o/r.
TEST_F(IssueComments, DeleteLowersTheSubjectsCount) {
  const std::string api = "https://api.example.com/repos/o/r/issues/";
  struct Case {
    std::string issueURL;
    std::string_view reg;
    std::string key;
    std::string before, after;
  } cases[] = {
      {api + "1", twin::kRegIssue, "o/r#1", "2", "1"},
      {api + "041", twin::kRegIssue, "o/r#41", "5", "4"},  // a number however written
      {api + "2", twin::kRegPullRequest, "o/r#2", R"("3")", "2"},
      {api + "3", twin::kRegIssue, "o/r#3", "0", "0"},
      {"https://api.example.com/repos/O/R/issues/3", twin::kRegIssue, "o/r#3", "null", "0"},
  };
  for (const auto& k : cases) {
    // Replaces the subject with a record holding only the count, so nothing of earlier rows
    // remains, and issue 3 is no longer locked here.
    Put(k.reg, k.key, R"({"comments":)" + k.before + "}");
    Put(twin::kRegIssueComment, "31", R"({"id":31,"issue_url":")" + k.issueURL + R"("})");
    EXPECT_EQ(as("owner", "DELETE", "/issues/comments/031").status, 404);  // the id exactly as sent
    const Answer a = as("owner", "DELETE", "/issues/comments/31");
    EXPECT_EQ(a.status, 204) << k.issueURL << a.body;
    EXPECT_EQ(a.body, "");
    EXPECT_EQ(Enc(stored(k.reg, k.key, "comments")), k.after) << k.issueURL;
    EXPECT_EQ(Enc(stored(k.reg, k.key, "updated_at")), "\"" + now() + "\"") << k.issueURL;
    EXPECT_EQ(as("owner", "DELETE", "/issues/comments/31").status, 404);
  }
  // None of these addresses names an issue of o/r: one is empty, one is another repository's, and
  // one lacks the "/repos" part. The delete is refused and the comment must still be there.
  for (const std::string& url : {std::string(""), std::string("https://api.example.com/repos/x/y/issues/1"),
                                std::string("https://api.example.com/o/r/issues/1")}) {
    Put(twin::kRegIssueComment, "32", R"({"id":32,"issue_url":")" + url + R"("})");
    EXPECT_EQ(as("owner", "DELETE", "/issues/comments/32").status, 404) << url;
    EXPECT_TRUE(server->store().Get(twin::kRegIssueComment, "32")) << url;
  }
}

TEST_F(IssueComments, LockAndUnlock) {
  Put(twin::kRegPullRequest, "o/r#44", R"({"number":44,"base":{"repo":{"full_name":"o/r"}}})");
  struct Case {
    std::string actor, method, n, body;
    int status;
    std::string message;
  } cases[] = {
      {"owner", "PUT", "1", R"({"lock_reason":"Spam"})", 422,
       "Invalid request.\n\nFor 'properties/lock_reason', \"Spam\" is not a member of "
       "[\"off-topic\", \"too heated\", \"resolved\", \"spam\"]."},
      {"owner", "PUT", "1", R"({"lock_reason":5})", 422,
       "Invalid request.\n\nFor 'properties/lock_reason', 5 is not a string."},
      {"reader", "PUT", "1", R"({"lock_reason":"Spam"})", 403, "Forbidden"},
      {"nobody", "PUT", "1", "", 403, "Forbidden"},
      {"stranger", "DELETE", "1", "", 403, "Forbidden"},
      {"owner", "PUT", "%201", "", 404, "Not Found"},
      {"owner", "PUT", "9", "", 404, "Not Found"},
      {"owner", "DELETE", "0", "", 404, "Not Found"},
      {"owner", "DELETE", "abc", "", 404, "Not Found"},
  };
  // The reader sending a bad reason gets 403 where the owner gets 422, so standing is judged
  // before the body. Reasons are compared with letter case, hence "Spam" is refused. A leading
  // space in the number makes PUT answer 404, while DELETE accepts spaces on both sides in the
  // steps below.
  for (const auto& k : cases) {
    const Answer a = as(k.actor, k.method, "/issues/" + k.n + "/lock", k.body);
    EXPECT_EQ(a.status, k.status) << k.actor << " " << k.method << " " << k.n << " " << k.body;
    EXPECT_EQ(runtime::AsString(Dig(a.json, "message")), k.message);
  }
  // Still unset after all the refusals. This has to be read before the steps, which lock the
  // issue.
  EXPECT_EQ(Enc(stored(twin::kRegIssue, "o/r#1", "locked")), "null");

  struct Step {
    std::string actor, method, n, body;
    std::string_view reg;
    std::string key, locked, reason;
  } steps[] = {
      {"writer", "PUT", "1", R"({"lock_reason":"too heated"})", twin::kRegIssue, "o/r#1", "true", R"("too heated")"},
      {"owner", "PUT", "1", "not json", twin::kRegIssue, "o/r#1", "true", "null"},
      {"owner", "DELETE", "%201%20", "", twin::kRegIssue, "o/r#1", "false", "null"},
      {"owner", "PUT", "44", R"({"lock_reason":"spam"})", twin::kRegPullRequest, "o/r#44", "true", R"("spam")"},
      {"owner", "DELETE", "044", "", twin::kRegPullRequest, "o/r#44", "false", "null"},
  };
  // The steps build on one another. The second locks an issue already locked for "too heated" with
  // a body that is not JSON: it still answers 204, and the old reason is gone. Unlocking leaves
  // locked as false rather than removing it.
  for (const auto& s : steps) {
    const Answer a = as(s.actor, s.method, "/issues/" + s.n + "/lock", s.body);
    EXPECT_EQ(a.status, 204) << s.method << " " << s.n << a.body;
    EXPECT_EQ(Enc(stored(s.reg, s.key, "locked")), s.locked) << s.method << " " << s.n;
    EXPECT_EQ(Enc(stored(s.reg, s.key, "active_lock_reason")), s.reason) << s.method << " " << s.n;
    EXPECT_EQ(Enc(stored(s.reg, s.key, "updated_at")), "\"" + now() + "\"");
  }
  // Ownership alone does not permit locking once the repository record says push is false.
  repository(true);
  EXPECT_EQ(as("owner", "PUT", "/issues/1/lock").status, 403);
}

}  // namespace
