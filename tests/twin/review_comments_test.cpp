// Review comments through the twin's own request road: commenting on a
// patch (by line, range, position, file, and in a thread), replying, the two
// lists with their body forms, order, pages and links, reading one comment,
// and who sees and may do each (private repositories, pending reviews,
// locks). Refusals are checked to change nothing and draw no id.
#include "twin/hosts.hpp"
#include "twin/pulls_world.hpp"
#include "twin/registers.hpp"
#include "twin/routes.hpp"

#include "runtime/values.hpp"

#include <string>
#include <vector>

using namespace pulls_test;

namespace {

constexpr const char* kRepo = "/repos/o/r";
constexpr const char* kPatch = "@@ -1,2 +1,3 @@ f\n a\n-b\n+B\n+C";

class ReviewComments : public PullsWorld {
 protected:
  void SetUp() override {
    PullsWorld::SetUp();
    server->regs().SetClock(runtime::Instant::FromUnix(1769904000));  // 2026-02-01T00:00:00Z
    for (const char* login : {"owner", "writer", "reader", "stranger", "reviewer"})
      Put(twin::kRegUser, login, std::string(R"({"login":")") + login + R"(","id":5})");
    repository(false);
    Put(twin::kRegPullRequest, "o/r#1",
        R"({"number":1,"review_comments":0,"head":{"sha":"headsha"},"base":{"repo":{"full_name":"o/r"}}})");
    Put(twin::kRegPullRequest, "o/r#2", R"({"number":2,"base":{"repo":{"full_name":"o/r"}}})");
    Put(twin::kRegPullRequest, "o/r#3", R"({"number":3,"locked":true,"base":{"repo":{"full_name":"o/r"}}})");
    Put(twin::kRegCommit, "c0ffee", R"({"sha":"c0ffee"})");
    Put(twin::kRegPullRequestFile, "1#a.go", std::string(R"({"filename":"a.go","pull_number":1,"patch":)") +
                                                 json::StringLiteral(kPatch) + "}");
  }

  void repository(bool isPrivate) {
    Put(twin::kRegRepository, "o/r",
        std::string("{") + (isPrivate ? R"("private":true,)" : "") +
            R"("full_name":"o/r","owner":{"login":"owner"},"collaborators":["writer","reviewer",)"
            R"({"login":"reader","permission":"read"}]})");
  }

  Answer as(const std::string& actor, const std::string& method, const std::string& path, const std::string& body = "",
            const std::string& accept = "") {
    std::vector<std::pair<std::string, std::string>> h = {{"X-Velmor-Actor", actor}};
    if (!accept.empty()) h.emplace_back("Accept", accept);
    return Send(method, std::string(kRepo) + path, body, h);
  }

  Answer comment(const std::string& actor, const std::string& body, const std::string& pull = "1") {
    return as(actor, "POST", "/pulls/" + pull + "/comments", body);
  }

  json::Value stored(std::string_view reg, const std::string& key, std::string_view field) {
    const runtime::Record r = server->store().Get(reg, key);
    const json::Value* v = r ? runtime::Field(r, field) : nullptr;
    return v ? *v : json::Value(nullptr);
  }

  // A stored comment of pull request 1 with the given id and times.
  void seed(int id, const std::string& created, const std::string& extra = "") {
    Put(twin::kRegReviewComment, std::to_string(id),
        R"({"id":)" + std::to_string(id) + R"(,"body":"c)" + std::to_string(id) +
            R"(","pull_request_url":"https://api.example.com/repos/o/r/pulls/1","created_at":")" + created +
            R"(","updated_at":")" + created + "\"" + extra + "}");
  }

  std::string ids(const Answer& a) {
    std::string out;
    for (const json::Value& row : a.array()) out += Enc(Dig(row, "id")) + " ";
    return out;
  }
};

TEST_F(ReviewComments, CreateOnALineStoresCountsAndNotifies) {
  const Answer a = comment("writer", R"({"body":"b","commit_id":"c0ffee","path":"a.go","line":2,"side":"LEFT"})");
  ASSERT_EQ(a.status, 201) << a.body;
  CheckAll(a.json,
           {{"id", "8200001"},
            {"node_id", R"("MDI0OlB1bGxSZXF1ZXN0UmV2aWV3Q29tbWVudDgyMDAwMDE=")"},
            {"pull_request_review_id", "9100001"},
            {"url", R"("https://api.example.com/repos/o/r/pulls/comments/8200001")"},
            {"html_url", R"("https://example.com/o/r/pull/1#discussion_r8200001")"},
            {"pull_request_url", R"("https://api.example.com/repos/o/r/pulls/1")"},
            {"_links.pull_request.href", R"("https://api.example.com/repos/o/r/pulls/1")"},
            {"position", "2"},
            {"original_position", "2"},
            {"line", "2"},
            {"side", R"("LEFT")"},
            {"start_line", "null"},
            {"start_side", "null"},
            {"subject_type", R"("line")"},
            {"diff_hunk", R"("@@ -1,2 +1,3 @@ f\n a\n-b")"},
            {"commit_id", R"("c0ffee")"},
            {"original_commit_id", R"("c0ffee")"},
            {"author_association", R"("COLLABORATOR")"},
            {"user.login", R"("writer")"},
            {"user.id", "5"},
            {"user.avatar_url", R"("https://example.com/images/error/writer_happy.gif")"},
            {"reactions.total_count", "0"},
            {"created_at", R"("2026-02-01T00:00:00Z")"},
            {"in_reply_to_id", "null"}},
           "create");
  EXPECT_EQ(a.object().size(), 26u);
  EXPECT_EQ(a.header("Location"), "https://api.example.com/repos/o/r/pulls/comments/8200001");
  EXPECT_EQ(Enc(stored(twin::kRegPullRequest, "o/r#1", "review_comments")), "1");
  ASSERT_TRUE(server->store().Get(twin::kRegReviewComment, "8200001"));

  // A range, a position, a file comment, and a comment in its thread.
  const Answer range = comment(
      "owner", R"({"body":"r","commit_id":"headsha","path":"a.go","line":3,"start_line":2,"start_side":"side"})");
  ASSERT_EQ(range.status, 201) << range.body;
  CheckAll(range.json, {{"position", "4"}, {"start_line", "2"}, {"start_side", R"("RIGHT")"},
                        {"author_association", R"("OWNER")"}});
  const Answer byPosition = comment("owner", R"({"body":"p","commit_id":"c0ffee","path":"a.go","position":3})");
  CheckAll(byPosition.json, {{"line", "2"}, {"side", R"("RIGHT")"}});
  const Answer file =
      comment("owner", R"({"body":"f","commit_id":"c0ffee","path":"a.go","subject_type":"file","side":"LEFT"})");
  CheckAll(file.json, {{"position", "null"}, {"line", "null"}, {"side", R"("LEFT")"},
                       {"diff_hunk", R"("@@ -1,2 +1,3 @@ f\n a")"}});
  const Answer thread = comment("reader", R"({"body":"t","commit_id":"x","path":"y","in_reply_to":8200002})");
  ASSERT_EQ(thread.status, 201) << thread.body;
  CheckAll(thread.json, {{"in_reply_to_id", "8200002"}, {"path", R"("a.go")"}, {"commit_id", R"("headsha")"},
                         {"start_line", "2"}, {"original_start_line", "2"}, {"position", "4"}});
  // Its thread's first comment is named even when a reply is answered.
  const Answer deeper = comment("reader", R"({"body":"t","commit_id":"x","path":"y","in_reply_to":8200005})");
  EXPECT_EQ(Enc(Dig(deeper.json, "in_reply_to_id")), "8200002");
  EXPECT_EQ(Enc(stored(twin::kRegPullRequest, "o/r#1", "review_comments")), "6");
}

TEST_F(ReviewComments, CreateRefusalsInOrderDrawNoId) {
  const std::string ok = R"({"body":"b","commit_id":"c0ffee","path":"a.go","line":2})";
  struct Case {
    std::string actor, pull, body;
    int status;
    std::string message;  // the message, or the first error's field
  } cases[] = {
      {"nobody", "9", ok, 401, "Bad credentials"},
      {"owner", "9", ok, 404, "Not Found"},
      {"owner", "3", "{", 403, "Unable to create comment because issue is locked."},
      {"owner", "1", "{", 400, "Problems parsing JSON"},
      {"owner", "1", "[]", 400, "Body should be a JSON object"},
      {"owner", "1", "{}", 422, "Invalid request.\n\n\"body\", \"commit_id\", \"path\" weren't supplied."},
      {"owner", "1", "", 422, "Invalid request.\n\n\"body\", \"commit_id\", \"path\" weren't supplied."},
      {"owner", "1", R"({"body":null,"path":"a","side":"left","start_side":5})", 422,
       "Invalid request.\n\nFor 'properties/body', nil is not a string.\n"
       "For 'properties/side', \"left\" is not a member of [\"LEFT\", \"RIGHT\"].\n"
       "For 'properties/start_side', 5 is not a string.\n\"commit_id\" wasn't supplied."},
      {"owner", "1", R"({"body":"","commit_id":"","path":"a"})", 422, "body commit_id"},
      {"owner", "1", R"({"body":"b","commit_id":"nope","path":"a.go","line":2})", 422, "commit_id"},
      {"owner", "1", R"({"body":"b","commit_id":"c0ffee","path":"b.go","line":2})", 422, "path is invalid"},
      {"owner", "1", R"({"body":"b","commit_id":"c0ffee","path":"a.go","line":9})", 422, "line is invalid"},
      {"owner", "1", R"({"body":"b","commit_id":"c0ffee","path":"a.go","position":"x"})", 422,
       "position is invalid"},
      {"owner", "1", R"({"body":"b","commit_id":"c0ffee","path":"a.go","line":3,"start_line":3})", 422,
       "start_line is invalid"},
      {"owner", "1", R"({"body":"b","commit_id":"c0ffee","path":"a.go","in_reply_to":1e300})", 422, "in_reply_to"},
  };
  for (const auto& c : cases) {
    const Answer a = comment(c.actor, c.body, c.pull);
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.body;
    std::string got = runtime::AsString(Dig(a.json, "message"));
    if (got == "Validation Failed") {
      got.clear();
      const json::Value errors = Dig(a.json, "errors");
      for (const json::Value& e : errors.get_array()) {
        const std::string m = runtime::AsString(Dig(e, "message"));
        got += (got.empty() ? "" : " ") + (m.empty() ? runtime::AsString(Dig(e, "field")) : m);
      }
    }
    EXPECT_EQ(got, c.message) << c.body;
  }
  EXPECT_EQ(server->store().Count(twin::kRegReviewComment), 0u);
  EXPECT_EQ(Enc(stored(twin::kRegPullRequest, "o/r#1", "review_comments")), "0");
  EXPECT_EQ(Enc(Dig(comment("owner", ok).json, "id")), "8200001");
}

TEST_F(ReviewComments, ThreadsStayInTheirPullRequest) {
  ASSERT_EQ(comment("owner", R"({"body":"b","commit_id":"c0ffee","path":"a.go","line":2})").status, 201);
  // Another pull request cannot copy this thread's anchor...
  const Answer across = comment("owner", R"({"body":"b","commit_id":"c","path":"p","in_reply_to":8200001})", "2");
  EXPECT_EQ(across.status, 422);
  EXPECT_EQ(Enc(Dig(across.json, "errors.0.field")), R"("in_reply_to")");
  // ...nor reply to it through its own path.
  EXPECT_EQ(as("owner", "POST", "/pulls/2/comments/8200001/replies", R"({"body":"r"})").status, 404);
  // A leading zero names the same pull request, and its URLs say 1.
  const Answer zero = comment("owner", R"({"body":"z","commit_id":"c0ffee","path":"a.go","line":2})", "01");
  ASSERT_EQ(zero.status, 201) << zero.body;
  EXPECT_EQ(Enc(Dig(zero.json, "pull_request_url")), R"("https://api.example.com/repos/o/r/pulls/1")");
  EXPECT_EQ(ids(as("owner", "GET", "/pulls/1/comments")), "8200001 8200002 ");
  EXPECT_EQ(as("owner", "POST", "/pulls/001/comments/8200002/replies", R"({"body":"r"})").status, 201);
}

TEST_F(ReviewComments, RepliesInheritTheAnchorAndStoreAReview) {
  Put(twin::kRegReviewComment, "70",
      R"({"id":70,"pull_number":1,"position":null,"line":12,"original_line":10,"commit_id":"abc","path":"p"})");
  const Answer a = as("reader", "POST", "/pulls/1/comments/70/replies", R"({"body":""})");
  ASSERT_EQ(a.status, 201) << a.body;
  CheckAll(a.json, {{"id", "8200001"},
                    {"in_reply_to_id", "70"},
                    {"pull_request_review_id", "9100001"},
                    {"position", "null"},
                    {"original_position", "null"},
                    {"line", "12"},
                    {"original_line", "10"},
                    {"side", R"("RIGHT")"},
                    {"subject_type", R"("line")"},
                    {"original_commit_id", R"("abc")"},
                    {"body", R"("")"},
                    {"user.login", R"("reader")"},
                    {"user.node_id", R"("MDQ6VXNlcjU=")"},
                    {"author_association", R"("NONE")"},
                    {"url", R"("https://api.example.com/repos/o/r/pulls/comments/8200001")"}});
  EXPECT_EQ(a.header("Location"), "https://api.example.com/repos/o/r/pulls/comments/8200001");
  const runtime::Record review = server->store().Get(twin::kRegReview, "9100001");
  ASSERT_TRUE(review);
  EXPECT_EQ(Enc(json::Value(*review).get_object().at("state")), R"("COMMENTED")");
  EXPECT_EQ(Enc(stored(twin::kRegReview, "9100001", "commit_id")), R"("abc")");
  EXPECT_EQ(Enc(stored(twin::kRegPullRequest, "o/r#1", "review_comments")), "1");

  struct Case {
    std::string actor, path, body;
    int status;
  } cases[] = {
      {"nobody", "/pulls/1/comments/70/replies", R"({"body":"r"})", 401},
      {"owner", "/pulls/1/comments/8200001/replies", R"({"body":"r"})", 404},  // a reply
      {"owner", "/pulls/1/comments/71/replies", R"({"body":"r"})", 404},
      {"owner", "/pulls/9/comments/70/replies", R"({"body":"r"})", 404},
      {"owner", "/pulls/3/comments/70/replies", R"({"body":"r"})", 403},  // locked
      {"owner", "/pulls/1/comments/70/replies", "{", 422},
      {"owner", "/pulls/1/comments/70/replies", "", 422},
      {"owner", "/pulls/1/comments/70/replies", R"({"body":5})", 422},
  };
  for (const auto& c : cases) EXPECT_EQ(as(c.actor, "POST", c.path, c.body).status, c.status) << c.path << c.body;
  EXPECT_EQ(Enc(Dig(as("owner", "POST", "/pulls/1/comments/70/replies", "{").json, "message")),
            R"("Invalid request.\n\n\"body\" wasn't supplied.")");
  EXPECT_EQ(server->store().Count(twin::kRegReviewComment), 2u);
}

TEST_F(ReviewComments, PendingCommentsShowToTheirAuthorOnly) {
  Put(twin::kRegReview, "77", R"({"id":77,"state":"pending","user":{"login":"Reviewer"}})");
  Put(twin::kRegReview, "78", R"({"id":78,"state":"PENDING","user":{}})");
  seed(1, "2026-01-01T00:00:00Z", R"(,"pull_request_review_id":77)");
  seed(2, "2026-01-01T00:00:00Z", R"(,"pull_request_review_id":78)");
  seed(3, "2026-01-01T00:00:00Z", R"(,"pull_request_review_id":99)");
  for (const std::string path : {"/pulls/comments", "/pulls/1/comments"}) {
    EXPECT_EQ(ids(as("reviewer", "GET", path)), "1 3 ") << path;
    EXPECT_EQ(ids(as("owner", "GET", path)), "3 ") << path;
  }
  EXPECT_EQ(as("reviewer", "GET", "/pulls/comments/1").status, 200);
  EXPECT_EQ(as("owner", "GET", "/pulls/comments/1").status, 404);
  EXPECT_EQ(as("owner", "POST", "/pulls/1/comments/1/replies", R"({"body":"r"})").status, 404);
  EXPECT_EQ(comment("owner", R"({"body":"b","commit_id":"c","path":"p","in_reply_to":1})").status, 422);
  EXPECT_EQ(as("reviewer", "POST", "/pulls/1/comments/1/replies", R"({"body":"r"})").status, 201);
}

TEST_F(ReviewComments, APrivateRepositoryIsNotThereForStrangers) {
  repository(true);
  seed(1, "2026-01-01T00:00:00Z");
  const std::string create = R"({"body":"b","commit_id":"c0ffee","path":"a.go","line":2})";
  struct Case {
    std::string method, path, body;
  } cases[] = {{"GET", "/pulls/comments", ""},
               {"GET", "/pulls/1/comments", ""},
               {"GET", "/pulls/comments/1", ""},
               {"POST", "/pulls/1/comments", create},
               {"POST", "/pulls/1/comments/1/replies", R"({"body":"r"})"}};
  for (const auto& c : cases) {
    EXPECT_EQ(as("stranger", c.method, c.path, c.body).status, 404) << c.path;
    EXPECT_EQ(as("reader", c.method, c.path, c.body).status, c.method == "GET" ? 200 : 201) << c.path;
  }
  EXPECT_EQ(as("nobody", "POST", "/pulls/1/comments", create).status, 401);
}

TEST_F(ReviewComments, ListsOrderPagesAndLinks) {
  seed(5, "2026-01-03T00:00:00Z");
  seed(3, "2026-01-05T00:00:00Z");
  seed(4, "2026-01-01T00:00:00Z");
  seed(1, "2026-01-03T00:00:00Z");
  seed(2, "2026-01-02T00:00:00Z");
  Put(twin::kRegReviewComment, "6", R"({"id":6,"pull_request_url":"https://api.example.com/repos/x/y/pulls/1"})");
  Put(twin::kRegReviewComment, "7", R"({"id":7,"_links":{"pull_request":{"href":"https://h/pulls/2"}}})");
  struct Case {
    std::string path, ids;
  } cases[] = {
      {"/pulls/comments", "1 2 3 4 5 7 "},
      {"/pulls/comments?direction=desc", "1 2 3 4 5 7 "},
      {"/pulls/comments?sort=%20Created_At%20&direction=DESC", "3 5 1 2 4 7 "},
      {"/pulls/1/comments?sort=Created_At&direction=DESC", "1 2 3 4 5 "},
      {"/pulls/1/comments?sort=created&direction=desc", "3 5 1 2 4 "},
      {"/pulls/1/comments?sort=updated&since=2026-01-02T00:00:00Z", "1 5 3 "},
      {"/pulls/1/comments?since=word", "1 2 3 4 5 "},
      {"/pulls/2/comments", ""},
      {"/pulls/1/comments?per_page=2&page=2", "3 4 "},
      {"/pulls/1/comments?per_page=0", "1 2 3 4 5 "},
      {"/pulls/1/comments?per_page=%205%20&page=-1", "1 2 3 4 5 "},
      {"/pulls/1/comments?per_page=2&page=9223372036854775807", ""},
  };
  for (const auto& c : cases) {
    const Answer a = as("owner", "GET", c.path);
    EXPECT_EQ(a.status, 200) << c.path;
    EXPECT_EQ(ids(a), c.ids) << c.path;
  }
  const std::string base = "https://api.example.com/repos/o/r/pulls/1/comments?sort=created&";
  EXPECT_EQ(as("owner", "GET", "/pulls/1/comments?sort=created&per_page=2&page=2").header("Link"),
            "<" + base + "per_page=2&page=1>; rel=\"prev\", <" + base + "per_page=2&page=1>; rel=\"first\", <" +
                base + "per_page=2&page=3>; rel=\"next\", <" + base + "per_page=2&page=3>; rel=\"last\"");
  EXPECT_EQ(as("owner", "GET", "/pulls/comments?per_page=2&page=9").header("Link"),
            "<https://api.example.com/repos/o/r/pulls/comments?per_page=2&page=8>; rel=\"prev\", "
            "<https://api.example.com/repos/o/r/pulls/comments?per_page=2&page=1>; rel=\"first\"");
  EXPECT_FALSE(as("owner", "GET", "/pulls/1/comments").has("Link"));

  // 404s: no repository, an unreadable or missing pull request (the pull
  // request list's body also carries its url).
  for (const std::string path : {"/pulls/0/comments", "/pulls/x/comments", "/pulls/9/comments"}) {
    const Answer a = as("owner", "GET", path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(Dig(a.json, "url"), Dig(a.json, "documentation_url")) << path;
  }
  EXPECT_EQ(Send("GET", "/repos/o/none/pulls/comments", "").status, 404);
}

// Each page is the matching slice of the whole list: rows are chosen and
// sorted on their stored fields exactly as they are shown.
TEST_F(ReviewComments, PagesAreSlicesOfTheWholeList) {
  const char* times[] = {"2026-01-02T00:00:00Z", "", "1767225600", "not a time", "2026-01-01T00:00:00Z"};
  for (int i = 1; i <= 23; ++i)
    seed(i * 7 % 23 + 1, times[i % 5], i % 3 ? "" : R"(,"line":" ","start_side":5,"in_reply_to_id":0)");
  for (const std::string sort : {"", "sort=created&direction=desc&", "sort=updated&"}) {
    const json::Array all = as("owner", "GET", "/pulls/1/comments?" + sort + "per_page=100").array();
    ASSERT_EQ(all.size(), 23u);
    for (int page = 1; page <= 5; ++page) {
      const json::Array rows =
          as("owner", "GET", "/pulls/1/comments?" + sort + "per_page=5&page=" + std::to_string(page)).array();
      for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(Enc(rows[i]), Enc(all[(page - 1) * 5 + i])) << sort << page;
    }
  }
}

TEST_F(ReviewComments, BodyFormsReactionsAndOneComment) {
  Put(twin::kRegReviewComment, "1",
      R"({"id":1,"body":"a<b","pull_request_url":"https://api.example.com/repos/o/r/pulls/1","node_id":"N",)"
      R"("user":{"login":"owner"},"line":" ","start_side":"","in_reply_to_id":0,)"
      R"("reactions":{"total_count":0,"eyes":0,"url":"U"}})");
  Put(twin::kRegReaction, "r1", R"({"comment_id":1,"content":"+1"})");
  Put(twin::kRegReaction, "r2", R"({"comment_id":"1","content":"eyes"})");
  struct Case {
    std::string accept;
    std::vector<std::string> listKeys, oneKeys;
  } cases[] = {
      {"", {"body"}, {"body"}},
      {"application/vnd.github.full+json", {"body", "body_text", "body_html"}, {"body"}},
      {"application/vnd.github.text+json, application/vnd.github.html+json", {"body_text"}, {"body"}},
      {"application/vnd.github.html+json", {"body_html"}, {"body"}},
      {"application/vnd.github.commitcomment.full+json", {"body", "body_text", "body_html"},
       {"body", "body_text", "body_html"}},
      {"application/json", {"body"}, {"body"}},
      {"application/vnd.github.commitcomment.html+json", {"body_html"}, {"body_html"}},
  };
  for (const auto& c : cases) {
    const json::Value row = Dig(as("owner", "GET", "/pulls/comments", "", c.accept).json, "0");
    const json::Value one = as("owner", "GET", "/pulls/comments/1", "", c.accept).json;
    for (const auto& [v, keys] : {std::pair{row, c.listKeys}, std::pair{one, c.oneKeys}}) {
      std::string got;
      for (const char* k : {"body", "body_text", "body_html"})
        if (v.get_object().contains(k)) got += std::string(k) + " ";
      std::string want;
      for (const auto& k : keys) want += k + " ";
      EXPECT_EQ(got, want) << c.accept;
    }
  }
  const json::Value row = Dig(as("owner", "GET", "/pulls/comments", "", "application/vnd.github.full+json").json, "0");
  CheckAll(row, {{"body_html", R"("<p>a<b</p>")"},
                 {"reactions.total_count", "2"},
                 {"reactions.+1", "1"},
                 {"reactions.eyes", "1"},
                 {"reactions.url", R"("U")"},
                 {"line", "null"},
                 {"start_side", "null"},
                 {"in_reply_to_id", "null"},
                 {"node_id", R"("N")"},
                 {"user.followers_url", R"("https://api.example.com/users/owner/followers")"},
                 {"html_url", R"("https://example.com/o/r/pull/1#discussion_r1")"}});
  // One comment passes stored values through and completes the author.
  CheckAll(as("owner", "GET", "/pulls/comments/001").json,
           {{"id", "1"},
            {"line", "0"},
            {"start_side", R"("")"},
            {"in_reply_to_id", "0"},
            {"reactions.total_count", "0"},
            {"user.id", "5"},
            {"user.node_id", R"("MDQ6VXNlcjU=")"},
            {"author_association", R"("OWNER")"}});
  server->store().Delete(twin::kRegReaction, "r1");
  server->store().Delete(twin::kRegReaction, "r2");
  EXPECT_EQ(Enc(Dig(as("owner", "GET", "/pulls/comments").json, "0.reactions.total_count")), "0");

  Put(twin::kRegReviewComment, "12", R"({"pull_number":41})");
  CheckAll(as("owner", "GET", "/pulls/comments/12").json,
           {{"id", "12"},
            {"node_id", R"("MDI0OlB1bGxSZXF1ZXN0UmV2aWV3Q29tbWVudDEy")"},
            {"pull_request_url", R"("https://api.example.com/repos/o/r/pulls/41")"},
            {"reactions", "null"}});
  Put(twin::kRegReviewComment, "13", R"({"pull_request_url":"https://api.example.com/repos/x/y/pulls/1"})");
  for (const std::string path : {"/pulls/comments/13", "/pulls/comments/7.0", "/pulls/comments/99"})
    EXPECT_EQ(as("owner", "GET", path).status, 404) << path;
}

// The canonical world: pull request 41 stores two review comments before the
// first is made, and the notification names it by its canonical number.
TEST_F(ReviewComments, OnTheCanonicalWorld) {
  Canonical();
  const Answer a = Send("POST", "/repos/tb-owner/tb-repo/pulls/041/comments",
                        R"({"body":"b","commit_id":"a764a92a780c462d2f9da21248a5bee287937d58",)"
                        R"("path":"pkg/page/cursor.go","line":48,"side":"LEFT"})",
                        {{"X-Velmor-Actor", "member"}});
  ASSERT_EQ(a.status, 201) << a.body;
  CheckAll(a.json, {{"position", "4"}, {"pull_request_url", R"("https://api.example.com/repos/tb-owner/tb-repo/pulls/41")"}});
  EXPECT_EQ(Enc(stored(twin::kRegPullRequest, "tb-owner/tb-repo#41", "review_comments")), "3");
  const auto events = server->egress().EventsSince(0).first;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Effect, "eff_review_comment_notifications");
  EXPECT_EQ(events.back().Type, "github-notifications/subscribers-of-tb-owner/tb-repo/pulls/41");
  EXPECT_EQ(Enc(Dig(json::Value(events.back().Payload), "pull_request.review_comments")), "3");
}

}  // namespace
