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

// Every path given to as() starts behind this prefix. Tests on another repository or on the
// canonical world call Send with the full path instead.
constexpr const char* kRepo = "/repos/o/r";
constexpr const char* kPatch = "@@ -1,2 +1,3 @@ f\n a\n-b\n+B\n+C";

// The shared world: o/r with pull request 1 (a patch and a count), 2 (no files) and 3 (locked).
// Expected ids such as 8200001 for a first comment and 9100001 for a first review are literals, so
// a request added early in a test shifts the ids expected later in it.
class ReviewComments : public PullsWorld {
 protected:
  ReviewComments() : PullsWorld({.preserveServiceURLs = true}) {}

  void SetUp() override {
    PullsWorld::SetUp();
    // Fixed before any request is sent, so times in answers can be compared as literals, both for
    // new comments and for listed reactions that store no time of their own.
    server->regs().SetClock(runtime::Instant::FromUnix(1769904000));  // 2026-02-01T00:00:00Z
    // All five users share id 5, so a check of user.id or of the user's node_id cannot tell them
    // apart; the login does that. "nobody" and "ghost" are deliberately not among them: the tests
    // use these names for an actor without a user record.
    for (const char* login : {"owner", "writer", "reader", "stranger", "reviewer"})
      Put(twin::kRegUser, login, std::string(R"({"login":")") + login + R"(","id":5})");
    // Public by default. A test that needs a private repository calls repository(true), which puts
    // a new record under the same key.
    repository(false);
    // Pull requests are keyed by repository and number. The head sha "headsha" has no commit
    // record, yet a comment may name it as its commit_id, as the range comment in the first test
    // does.
    Put(twin::kRegPullRequest, "o/r#1",
        R"({"number":1,"review_comments":0,"head":{"sha":"headsha"},"base":{"repo":{"full_name":"o/r"}}})");
    // Has neither a head, a count nor files, so it serves for requests that must not reach the
    // comments of pull request 1.
    Put(twin::kRegPullRequest, "o/r#2", R"({"number":2,"base":{"repo":{"full_name":"o/r"}}})");
    Put(twin::kRegPullRequest, "o/r#3", R"({"number":3,"locked":true,"base":{"repo":{"full_name":"o/r"}}})");
    // The one commit record here; a commit_id that is neither this nor the head of the pull
    // request, such as "nope", is refused.
    Put(twin::kRegCommit, "c0ffee", R"({"sha":"c0ffee"})");
    // The key joins pull request number and file name. The patch goes through StringLiteral
    // because its line feeds must be escaped inside JSON. As a.go is the sole file, a comment on
    // b.go is refused for its path.
    Put(twin::kRegPullRequestFile, "1#a.go", std::string(R"({"filename":"a.go","pull_number":1,"patch":)") +
                                                 json::StringLiteral(kPatch) + "}");
  }

  // Collaborators come in both stored forms: a plain login, and an object with a permission. The
  // reader's "read" lets them see a private repository and comment there, but their
  // author_association is still NONE, while the writer's is COLLABORATOR. A public repository
  // leaves "private" out instead of storing false.
  void repository(bool isPrivate) {
    Put(twin::kRegRepository, "o/r",
        std::string("{") + (isPrivate ? R"("private":true,)" : "") +
            R"("full_name":"o/r","owner":{"login":"owner"},"collaborators":["writer","reviewer",)"
            R"({"login":"reader","permission":"read"}]})");
  }

  // Sends as the actor named in the header, who need not be a registered user. Accept is left out
  // entirely when empty, so the default also covers a request without that header.
  Answer as(const std::string& actor, const std::string& method, const std::string& path, const std::string& body = "",
            const std::string& accept = "") {
    std::vector<std::pair<std::string, std::string>> h = {{"X-Velmor-Actor", actor}};
    if (!accept.empty()) h.emplace_back("Accept", accept);
    return Send(method, std::string(kRepo) + path, body, h);
  }

  // The pull request number is text so that spellings such as "01" can be sent.
  Answer comment(const std::string& actor, const std::string& body, const std::string& pull = "1") {
    return as(actor, "POST", "/pulls/" + pull + "/comments", body);
  }

  // Reads the store directly, so a check shows what was written and not what an answer claims. The
  // value is copied out, so the caller holds no pointer into a record. A missing record and a
  // missing field both give null, so an expected "null" does not prove that the record exists.
  json::Value stored(std::string_view reg, const std::string& key, std::string_view field) {
    const runtime::ConstRecord r = server->store().Get(reg, key);
    const json::Value* v = r ? runtime::Field(r, field) : nullptr;
    return v ? *v : json::Value(nullptr);
  }

  // A stored comment of pull request 1 with the given id and times.
  void seed(int id, const std::string& created, const std::string& extra = "") {
    // Writes straight to the register, so the pull request's review_comments count is not raised.
    // Text in extra is spliced in before the closing brace and must begin with a comma, as in
    // ,"pull_request_review_id":77. No user is stored unless extra adds one, and a second call
    // with the same id replaces the comment.
    Put(twin::kRegReviewComment, std::to_string(id),
        R"({"id":)" + std::to_string(id) + R"(,"body":"c)" + std::to_string(id) +
            R"(","pull_request_url":"https://api.example.com/repos/o/r/pulls/1","created_at":")" + created +
            R"(","updated_at":")" + created + "\"" + extra + "}");
  }

  // Each id is followed by a space, the last one too, so three rows give "1 3 5 " and an empty
  // list gives "".
  std::string ids(const Answer& a) {
    std::string out;
    for (const json::Value& row : a.array()) out += Enc(Dig(row, "id")) + " ";
    return out;
  }
};

TEST_F(ReviewComments, CreateOnALineStoresCountsAndNotifies) {
  const Answer a = comment("writer", R"({"body":"b","commit_id":"c0ffee","path":"a.go","line":2,"side":"LEFT"})");
  ASSERT_EQ(a.status, 201) << a.body;
  // Expected values are JSON text: strings carry their quotes and numbers do not, so an id
  // answered as a string would fail.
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
  // Pins the number of members, so one that is added or dropped fails here even if the table above
  // does not name it.
  EXPECT_EQ(a.object().size(), 26u);
  EXPECT_EQ(a.header("Location"), "https://api.example.com/repos/o/r/pulls/comments/8200001");
  // The count started at 0, so 1 shows that the create updated the stored pull request as well as
  // its own register.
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
  // A file comment has no position or line, but still shows a hunk: the header and the first line
  // of the patch. The side sent is kept.
  CheckAll(file.json, {{"position", "null"}, {"line", "null"}, {"side", R"("LEFT")"},
                       {"diff_hunk", R"("@@ -1,2 +1,3 @@ f\n a")"}});
  // 8200002 is the range comment made above. The commit "x" and path "y" name nothing stored, and
  // would be refused in a new thread; here they are ignored and the anchor, commit and path are
  // copied from that comment.
  const Answer thread = comment("reader", R"({"body":"t","commit_id":"x","path":"y","in_reply_to":8200002})");
  ASSERT_EQ(thread.status, 201) << thread.body;
  CheckAll(thread.json, {{"in_reply_to_id", "8200002"}, {"path", R"("a.go")"}, {"commit_id", R"("headsha")"},
                         {"start_line", "2"}, {"original_start_line", "2"}, {"position", "4"}});
  // Its thread's first comment is named even when a reply is answered.
  const Answer deeper = comment("reader", R"({"body":"t","commit_id":"x","path":"y","in_reply_to":8200005})");
  // 8200005 is itself a reply to 8200002, so the new comment is tied to 8200002. Threads stay one
  // level deep however the reply was addressed.
  EXPECT_EQ(Enc(Dig(deeper.json, "in_reply_to_id")), "8200002");
  // Six creates succeeded: line, range, position, file, and two in a thread. Each kind counts
  // once.
  EXPECT_EQ(Enc(stored(twin::kRegPullRequest, "o/r#1", "review_comments")), "6");
}

TEST_F(ReviewComments, CreateRefusalsInOrderDrawNoId) {
  // Valid for pull request 1, so the rows that use it with another actor or number are refused for
  // that reason alone.
  const std::string ok = R"({"body":"b","commit_id":"c0ffee","path":"a.go","line":2})";
  // Early rows carry two faults at once to fix which is found first. An unknown actor on missing
  // pull request 9 gets 401, not 404, and broken JSON on locked pull request 3 gets 403, not 400.
  // An empty body reads as {}, and in the long message wrong types come before the members not
  // supplied.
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
    // A validation failure has a fixed message, so its errors are compared instead, joined by
    // spaces. Each gives its own message or, without one, its field: "body commit_id" stands for
    // two errors that name just their fields.
    if (got == "Validation Failed") {
      got.clear();
      // Kept in a named value so that the array being walked outlives the loop.
      const json::Value errors = Dig(a.json, "errors");
      for (const json::Value& e : errors.get_array()) {
        const std::string m = runtime::AsString(Dig(e, "message"));
        got += (got.empty() ? "" : " ") + (m.empty() ? runtime::AsString(Dig(e, "field")) : m);
      }
    }
    EXPECT_EQ(got, c.message) << c.body;
  }
  // Checked once after the whole table: no refused request stored a comment or raised the count.
  EXPECT_EQ(server->store().Count(twin::kRegReviewComment), 0u);
  EXPECT_EQ(Enc(stored(twin::kRegPullRequest, "o/r#1", "review_comments")), "0");
  // The next valid create gets the first id of the sequence, so none of the refusals above used
  // one up.
  EXPECT_EQ(Enc(Dig(comment("owner", ok).json, "id")), "8200001");
}

TEST_F(ReviewComments, ThreadsStayInTheirPullRequest) {
  // Becomes 8200001, the thread that the requests below try to reach from elsewhere.
  ASSERT_EQ(comment("owner", R"({"body":"b","commit_id":"c0ffee","path":"a.go","line":2})").status, 201);
  // Another pull request cannot copy this thread's anchor...
  const Answer across = comment("owner", R"({"body":"b","commit_id":"c","path":"p","in_reply_to":8200001})", "2");
  // Pull request 2 exists, so the refusal comes from the thread and not from the path. The commit
  // and path sent are not complained about; the error names in_reply_to.
  EXPECT_EQ(across.status, 422);
  EXPECT_EQ(Enc(Dig(across.json, "errors.0.field")), R"("in_reply_to")");
  // ...nor reply to it through its own path.
  EXPECT_EQ(as("owner", "POST", "/pulls/2/comments/8200001/replies", R"({"body":"r"})").status, 404);
  // A leading zero names the same pull request, and its URLs say 1.
  const Answer zero = comment("owner", R"({"body":"z","commit_id":"c0ffee","path":"a.go","line":2})", "01");
  ASSERT_EQ(zero.status, 201) << zero.body;
  EXPECT_EQ(Enc(Dig(zero.json, "pull_request_url")), R"("https://api.example.com/repos/o/r/pulls/1")");
  // Listed under plain 1, so the comment sent through "01" was stored with the canonical number.
  // It is 8200002, so the two refused attempts drew no id.
  EXPECT_EQ(ids(as("owner", "GET", "/pulls/1/comments")), "8200001 8200002 ");
  // The reply route reads a padded number the same way. 8200002 starts its own thread, which that
  // route requires.
  EXPECT_EQ(as("owner", "POST", "/pulls/001/comments/8200002/replies", R"({"body":"r"})").status, 201);
}

TEST_F(ReviewComments, RepliesInheritTheAnchorAndStoreAReview) {
  Put(twin::kRegReviewComment, "70",
      R"({"id":70,"pull_number":1,"position":null,"line":12,"original_line":10,"commit_id":"abc","path":"p"})");
  // An empty body is accepted in a reply, although a create with an empty body is refused with
  // 422.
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
  // The review named in the answer must really be stored, with the commit of the comment replied
  // to.
  const runtime::ConstRecord review = server->store().Get(twin::kRegReview, "9100001");
  ASSERT_TRUE(review);
  EXPECT_EQ(Enc(json::Value(*review).get_object().at("state")), R"("COMMENTED")");
  EXPECT_EQ(Enc(stored(twin::kRegReview, "9100001", "commit_id")), R"("abc")");
  // Comment 70 was put directly and never counted, so the reply brings the count from 0 to 1.
  EXPECT_EQ(Enc(stored(twin::kRegPullRequest, "o/r#1", "review_comments")), "1");

  // Differences from the create route: 8200001 is a reply and cannot be replied to here, while
  // in_reply_to accepts one; and a broken body gives 422 instead of 400. The row for locked pull
  // request 3 names a comment of pull request 1, so the 403 for the lock comes before the 404 for
  // the comment.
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
  // Broken JSON gets the same message as a body that was not supplied; there is no separate parse
  // error on this route.
  EXPECT_EQ(Enc(Dig(as("owner", "POST", "/pulls/1/comments/70/replies", "{").json, "message")),
            R"("Invalid request.\n\n\"body\" wasn't supplied.")");
  // Comment 70 and its one reply; the refusals added nothing.
  EXPECT_EQ(server->store().Count(twin::kRegReviewComment), 2u);
}

TEST_F(ReviewComments, PendingCommentsShowToTheirAuthorOnly) {
  // The state is in lower case and the login begins with a capital, so the test also shows that
  // both are compared without regard to case.
  Put(twin::kRegReview, "77", R"({"id":77,"state":"pending","user":{"login":"Reviewer"}})");
  // Pending, with a user that has no login: no actor can match it, so its comment stays hidden
  // from the reviewer as well as from the owner.
  Put(twin::kRegReview, "78", R"({"id":78,"state":"PENDING","user":{}})");
  seed(1, "2026-01-01T00:00:00Z", R"(,"pull_request_review_id":77)");
  seed(2, "2026-01-01T00:00:00Z", R"(,"pull_request_review_id":78)");
  // Review 99 is not stored. A comment whose review cannot be found counts as published and is
  // shown to both actors.
  seed(3, "2026-01-01T00:00:00Z", R"(,"pull_request_review_id":99)");
  for (const std::string path : {"/pulls/comments", "/pulls/1/comments"}) {
    // Comment 1 belongs to the reviewer's own pending review and 3 to no stored review. The seeded
    // comments have no user, so it is the review's user that decides who sees them.
    EXPECT_EQ(ids(as("reviewer", "GET", path)), "1 3 ") << path;
    EXPECT_EQ(ids(as("owner", "GET", path)), "3 ") << path;
  }
  EXPECT_EQ(as("reviewer", "GET", "/pulls/comments/1").status, 200);
  // Owning the repository does not open someone else's pending review: reading and replying give
  // 404 as for a missing comment, while naming it in in_reply_to gives 422.
  EXPECT_EQ(as("owner", "GET", "/pulls/comments/1").status, 404);
  EXPECT_EQ(as("owner", "POST", "/pulls/1/comments/1/replies", R"({"body":"r"})").status, 404);
  EXPECT_EQ(comment("owner", R"({"body":"b","commit_id":"c","path":"p","in_reply_to":1})").status, 422);
  EXPECT_EQ(as("reviewer", "POST", "/pulls/1/comments/1/replies", R"({"body":"r"})").status, 201);
}

TEST_F(ReviewComments, APrivateRepositoryIsNotThereForStrangers) {
  // Replaces the public record; the files, pull requests and users stay as they were set up.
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
  // The stranger is a registered user, so the 404 comes from not seeing the repository. The reader
  // repeats the same request and succeeds, which shows that the request itself was valid and that
  // read permission is enough to comment.
  for (const auto& c : cases) {
    EXPECT_EQ(as("stranger", c.method, c.path, c.body).status, 404) << c.path;
    EXPECT_EQ(as("reader", c.method, c.path, c.body).status, c.method == "GET" ? 200 : 201) << c.path;
  }
  // An unknown actor is told 401 before the repository is looked at, where a known one without
  // access gets 404.
  EXPECT_EQ(as("nobody", "POST", "/pulls/1/comments", create).status, 401);
}

TEST_F(ReviewComments, ListsOrderPagesAndLinks) {
  // Seeded out of id order, with 1 and 5 sharing a time, so neither the order of insertion nor the
  // time alone can give the expected lists.
  seed(5, "2026-01-03T00:00:00Z");
  seed(3, "2026-01-05T00:00:00Z");
  seed(4, "2026-01-01T00:00:00Z");
  seed(1, "2026-01-03T00:00:00Z");
  seed(2, "2026-01-02T00:00:00Z");
  // Its URL names another repository, so no list below shows it.
  Put(twin::kRegReviewComment, "6", R"({"id":6,"pull_request_url":"https://api.example.com/repos/x/y/pulls/1"})");
  // Its link names pull request 2 but no repository. The repository's list shows it, while the
  // list of pull request 2 stays empty. It also has no times, which puts it last when the newest
  // come first.
  Put(twin::kRegReviewComment, "7", R"({"id":7,"_links":{"pull_request":{"href":"https://h/pulls/2"}}})");
  // Direction counts only along with a sort. Descending also reverses ties, so 5 precedes 1. The
  // repository list trims and accepts Created_At, where the pull request list falls back to id
  // order. A since time must be passed: comment 2, updated at exactly that time, is left out.
  // Unreadable since, zero per_page and negative page are ignored, and the largest page number
  // gives an empty page instead of overflowing.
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
  // The other parameters of the request stay in front, and per_page and page are put at the end.
  const std::string base = "https://api.example.com/repos/o/r/pulls/1/comments?sort=created&";
  // Five comments, two to a page, make three pages. From page 2, prev and first are both page 1,
  // and next and last are both page 3.
  EXPECT_EQ(as("owner", "GET", "/pulls/1/comments?sort=created&per_page=2&page=2").header("Link"),
            "<" + base + "per_page=2&page=1>; rel=\"prev\", <" + base + "per_page=2&page=1>; rel=\"first\", <" +
                base + "per_page=2&page=3>; rel=\"next\", <" + base + "per_page=2&page=3>; rel=\"last\"");
  // Six comments make three pages, so page 9 lies past the end. Its prev is simply page 8, not the
  // last real page, and there is no next or last.
  EXPECT_EQ(as("owner", "GET", "/pulls/comments?per_page=2&page=9").header("Link"),
            "<https://api.example.com/repos/o/r/pulls/comments?per_page=2&page=8>; rel=\"prev\", "
            "<https://api.example.com/repos/o/r/pulls/comments?per_page=2&page=1>; rel=\"first\"");
  // All five fit on one page of the default size, so there is no header at all.
  EXPECT_FALSE(as("owner", "GET", "/pulls/1/comments").has("Link"));

  // 404s: no repository, an unreadable or missing pull request (the pull
  // request list's body also carries its url).
  for (const std::string path : {"/pulls/0/comments", "/pulls/x/comments", "/pulls/9/comments"}) {
    const Answer a = as("owner", "GET", path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(Dig(a.json, "url"), Dig(a.json, "documentation_url")) << path;
  }
  // Sent without an actor and with a full path, since as() would put o/r in front.
  EXPECT_EQ(Send("GET", "/repos/o/none/pulls/comments", "").status, 404);
}

// Each page is the matching slice of the whole list: rows are chosen and
// sorted on their stored fields exactly as they are shown.
TEST_F(ReviewComments, PagesAreSlicesOfTheWholeList) {
  // A date, nothing, digits, words and an earlier date: sorting has to place values that do not
  // read as times, and place them the same way on every request.
  const char* times[] = {"2026-01-02T00:00:00Z", "", "1767225600", "not a time", "2026-01-01T00:00:00Z"};
  // 7 and 23 share no factor, so i * 7 % 23 + 1 gives each id from 1 to 23 once, in mixed order:
  // 8, 15, 22, 6 and so on. Every third comment also gets blank, mistyped or zero fields, which
  // are shown differently from how they are stored.
  for (int i = 1; i <= 23; ++i)
    seed(i * 7 % 23 + 1, times[i % 5], i % 3 ? "" : R"(,"line":" ","start_side":5,"in_reply_to_id":0)");
  for (const std::string sort : {"", "sort=created&direction=desc&", "sort=updated&"}) {
    // One page large enough for all 23 serves as the reference for the pages below. The array is
    // copied because the answer it comes from is gone after this statement.
    const json::Array all = as("owner", "GET", "/pulls/1/comments?" + sort + "per_page=100").array();
    ASSERT_EQ(all.size(), 23u);
    // 23 rows in fives: pages 1 to 4 are full and page 5 holds the last three, at indexes 20 to 22
    // of the whole list.
    for (int page = 1; page <= 5; ++page) {
      const json::Array rows =
          as("owner", "GET", "/pulls/1/comments?" + sort + "per_page=5&page=" + std::to_string(page)).array();
      for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(Enc(rows[i]), Enc(all[(page - 1) * 5 + i])) << sort << page;
    }
  }
}

TEST_F(ReviewComments, BodyFormsReactionsAndOneComment) {
  // The stored summary says zero and has its own url "U", so the checks can tell a counted total
  // from the stored one and show that the url is kept. The blank line, empty start_side and zero
  // in_reply_to_id are there because lists and the single comment show them differently.
  Put(twin::kRegReviewComment, "1",
      R"({"id":1,"body":"a<b","pull_request_url":"https://api.example.com/repos/o/r/pulls/1","node_id":"N",)"
      R"("user":{"login":"owner"},"line":" ","start_side":"","in_reply_to_id":0,)"
      R"("reactions":{"total_count":0,"eyes":0,"url":"U"}})");
  // One reaction names its comment by number and the other by text; both must be counted.
  Put(twin::kRegReaction, "r1", R"({"comment_id":1,"content":"+1"})");
  Put(twin::kRegReaction, "r2", R"({"comment_id":"1","content":"eyes"})");
  // Lists accept the general and the commitcomment media types, whereas the single comment changes
  // its form for commitcomment alone. With two types in the header the first decides, so text
  // before html gives body_text.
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
      // Asked in a fixed order, so the keys found can be compared as one string whatever their
      // order in the answer.
      for (const char* k : {"body", "body_text", "body_html"})
        if (v.get_object().contains(k)) got += std::string(k) + " ";
      std::string want;
      for (const auto& k : keys) want += k + " ";
      EXPECT_EQ(got, want) << c.accept;
    }
  }
  // In a list the blank line, the empty start_side and the zero in_reply_to_id all become null.
  // The single comment below answers 0, "" and 0 for the same record.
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
  // One comment passes stored values through and completes the author;
  // its reactions are counted as the lists count them.
  CheckAll(as("owner", "GET", "/pulls/comments/001").json,
           {{"id", "1"},
            {"line", "0"},
            {"start_side", R"("")"},
            {"in_reply_to_id", "0"},
            {"reactions.total_count", "2"},
            {"reactions.url", R"("U")"},
            {"user.id", "5"},
            {"user.node_id", R"("MDQ6VXNlcjU=")"},
            {"author_association", R"("OWNER")"}});
  // With no recorded reactions left, both routes must fall back to the stored summary instead of
  // keeping the earlier total of 2.
  server->store().Delete(twin::kRegReaction, "r1");
  server->store().Delete(twin::kRegReaction, "r2");
  EXPECT_EQ(Enc(Dig(as("owner", "GET", "/pulls/comments").json, "0.reactions.total_count")), "0");
  // The stored summary is passed on as it is: the kinds it lacks are not filled in with zeros.
  EXPECT_EQ(Enc(Dig(as("owner", "GET", "/pulls/comments/1").json, "reactions")),
            R"({"eyes":0,"total_count":0,"url":"U"})");

  // Holds nothing but a number: the id is taken from the key and the pull request URL is built
  // from 41, although no such pull request is stored here. With neither reactions nor a summary,
  // the answer is null.
  Put(twin::kRegReviewComment, "12", R"({"pull_number":41})");
  CheckAll(as("owner", "GET", "/pulls/comments/12").json,
           {{"id", "12"},
            {"node_id", R"("MDI0OlB1bGxSZXF1ZXN0UmV2aWV3Q29tbWVudDEy")"},
            {"pull_request_url", R"("https://api.example.com/repos/o/r/pulls/41")"},
            {"reactions", "null"}});
  // Exists, but in another repository, so reading it through o/r gives the same 404 as an id that
  // is not stored.
  Put(twin::kRegReviewComment, "13", R"({"pull_request_url":"https://api.example.com/repos/x/y/pulls/1"})");
  for (const std::string path : {"/pulls/comments/13", "/pulls/comments/7.0", "/pulls/comments/99"})
    EXPECT_EQ(as("owner", "GET", path).status, 404) << path;
}

// The canonical world: pull request 41 stores two review comments before the
// first is made, and the notification names it by its canonical number.
TEST_F(ReviewComments, OnTheCanonicalWorld) {
  // Comes before any request, since the ids, counts and actors below belong to that world and not
  // to o/r.
  Canonical();
  const Answer a = Send("POST", "/repos/tb-owner/tb-repo/pulls/041/comments",
                        R"({"body":"b","commit_id":"a764a92a780c462d2f9da21248a5bee287937d58",)"
                        R"("path":"pkg/page/cursor.go","line":48,"side":"LEFT"})",
                        {{"X-Velmor-Actor", "member"}});
  ASSERT_EQ(a.status, 201) << a.body;
  CheckAll(a.json, {{"position", "4"}, {"pull_request_url", R"("https://api.example.com/repos/tb-owner/tb-repo/pulls/41")"}});
  // Two stored comments and the new one.
  EXPECT_EQ(Enc(stored(twin::kRegPullRequest, "tb-owner/tb-repo#41", "review_comments")), "3");
  // Taken from the start of the log; the newest event is last, and that is the one checked.
  const auto events = server->egress().EventsSince(0).first;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Effect, "eff_review_comment_notifications");
  EXPECT_EQ(events.back().Type, "github-notifications/subscribers-of-tb-owner/tb-repo/pulls/41");
  // The payload already shows 3, so the pull request must be counted up before the notification is
  // built. Reversing these steps would send the old count.
  EXPECT_EQ(Enc(Dig(json::Value(events.back().Payload), "pull_request.review_comments")), "3");
}

TEST_F(ReviewComments, DeletingOnTheCanonicalWorldTakesTheReactionsAndTheCount) {
  Canonical();
  const std::string repo = "/repos/tb-owner/tb-repo/pulls/";
  const std::vector<std::pair<std::string, std::string>> member = {{"X-Velmor-Actor", "member"}};
  // The first comment made in this world, hence 8200001 in the paths below.
  ASSERT_EQ(Send("POST", repo + "41/comments",
                 R"({"body":"b","commit_id":"a764a92a780c462d2f9da21248a5bee287937d58",)"
                 R"("path":"pkg/page/cursor.go","line":48})",
                 member)
                .status,
            201);
  ASSERT_EQ(Send("POST", repo + "comments/8200001/reactions", R"({"content":"+1"})", member).status, 201);
  EXPECT_EQ(Enc(stored(twin::kRegReaction, "7300001", "comment_id")), "8200001");
  // The header says "member", yet the reaction is recorded for the login tb-owner. An actor's name
  // and the stored login can differ, so checks on stored users must use the login.
  EXPECT_EQ(Enc(Dig(json::Value(stored(twin::kRegReaction, "7300001", "user")), "login")), R"("tb-owner")");
  // A reaction does not count as a review comment, so this stays at 3 until the delete below
  // lowers it to 2.
  EXPECT_EQ(Enc(stored(twin::kRegPullRequest, "tb-owner/tb-repo#41", "review_comments")), "3");
  ASSERT_EQ(Send("DELETE", repo + "comments/8200001", "", member).status, 204);
  EXPECT_EQ(Enc(stored(twin::kRegPullRequest, "tb-owner/tb-repo#41", "review_comments")), "2");
  size_t left = 0;
  // Walks the whole register instead of looking up 7300001, so a reaction left under another key
  // would be found too. Each match adds 1 to the total.
  server->store().ForEach(twin::kRegReaction, [&](const std::string&, const runtime::Record& r) {
    left += runtime::AsInt64(runtime::Field(r, "comment_id")) == 8200001;
  });
  EXPECT_EQ(left, 0u);
}

// Every road that answers a review comment counts its recorded reactions as
// the lists do: both lists, the one comment, its review's comments and the
// answer of an edit. Once none is recorded, each shows the stored summary.
TEST_F(ReviewComments, AReviewCommentsReactionsAreCountedOnEveryRoad) {
  Canonical();
  const std::string repo = "/repos/tb-owner/tb-repo/pulls/";
  auto send = [&](const std::string& actor, const std::string& method, const std::string& path,
                  const std::string& body = "") { return Send(method, repo + path, body, {{"X-Velmor-Actor", actor}}); };
  // Five requests that answer the same comment, 8041001, some inside a list and some alone. The
  // edit comes last, so on the first pass the reads see the comment before it is edited.
  const struct {
    const char* method;
    std::string path, body;
  } roads[] = {
      {"GET", "41/comments", ""},
      {"GET", "comments", ""},
      {"GET", "comments/8041001", ""},
      {"GET", "41/reviews/9041001/comments", ""},
      {"PATCH", "comments/8041001", R"({"body":"edited"})"},
  };
  // The comment's summary on each road (the row of it in a list).
  auto summaries = [&] {
    std::vector<std::string> out;
    for (const auto& r : roads) {
      // Sent as tb-maintainer on every road, because the edit is open to the comment's author
      // alone.
      const Answer a = send("tb-maintainer", r.method, r.path, r.body);
      EXPECT_EQ(a.status, 200) << r.path << " " << a.body;
      json::Value comment = a.json;
      if (comment.is_array()) {
        // If the list lacks the comment, row stays null and so does its summary, which then
        // differs from the expected text instead of being skipped.
        json::Value row;
        for (const json::Value& c : comment.get_array())
          if (Enc(Dig(c, "id")) == "8041001") row = c;
        comment = row;
      }
      out.push_back(Enc(Dig(comment, "reactions")));
    }
    return out;
  };
  // Two users with different contents give two separate reactions, 7300001 and 7300002, which are
  // deleted by these ids below.
  ASSERT_EQ(send("tb-maintainer", "POST", "comments/8041001/reactions", R"({"content":"heart"})").status, 201);
  ASSERT_EQ(send("tb-reviewer-login", "POST", "comments/8041001/reactions", R"({"content":"+1"})").status, 201);
  // The eight kinds are all present, also those at zero, and the text must match in full,
  // including the order of the keys.
  const std::string counted =
      R"({"+1":1,"-1":0,"confused":0,"eyes":0,"heart":1,"hooray":0,"laugh":0,"rocket":0,"total_count":2,)"
      R"("url":"https://api.example.com/repos/tb-owner/tb-repo/pulls/comments/8041001/reactions"})";
  // Taken once and then compared road by road, so a failure names the request that disagrees.
  const std::vector<std::string> got = summaries();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], counted) << roads[i].method << " " << roads[i].path;

  for (const char* id : {"7300001", "7300002"})
    server->store().Delete(twin::kRegReaction, id);
  // The summaries were kept as text, so each is parsed again to look at its total alone.
  for (const std::string& s : summaries()) EXPECT_EQ(Enc(Dig(json::Parse(s).value, "total_count")), "0") << s;
}

// The comment, reaction and pull request registers as text, to show that a
// refused request changed nothing.
class ReviewCommentChanges : public ReviewComments {
 protected:
  // Keys are included, so a record moved to another key shows as a change. Reviews and
  // notifications are not covered; a test concerned with those needs its own check.
  std::string world() {
    std::string out;
    for (std::string_view reg : {twin::kRegReviewComment, twin::kRegReaction, twin::kRegPullRequest})
      server->store().ForEach(reg, [&](const std::string& k, const runtime::Record& r) {
        out += k + " " + (r ? Enc(json::Value(*r)) : "null") + "\n";
      });
    return out;
  }

  // Comment 12 of author's on pull request 1 (counted once) with one
  // reaction of author's; no other reaction.
  void reset(bool pushFalse) {
    // Given id 7, and left out of the collaborators below, so whatever the author may do comes
    // from writing the comment and not from a role in the repository.
    Put(twin::kRegUser, "author", R"({"login":"author","id":7})");
    // Replaces the record from SetUp: it is public again, and "reviewer" is no longer a
    // collaborator. With pushFalse the repository denies push as a whole, which takes deletion of
    // others' comments from the owner and the writer.
    Put(twin::kRegRepository, "o/r",
        std::string(R"({"full_name":"o/r","owner":{"login":"owner"},)") +
            (pushFalse ? R"("permissions":{"push":false},)" : "") +
            R"("collaborators":["writer",{"login":"reader","permission":"read"}]})");
    // Earlier cases may have added reactions of their own, so the register is emptied rather than
    // just restoring the known one. Ids already drawn are not given back.
    for (const std::string& k : server->store().Keys(twin::kRegReaction)) server->store().Delete(twin::kRegReaction, k);
    Put(twin::kRegPullRequest, "o/r#1", R"({"number":1,"review_comments":1,"base":{"repo":{"full_name":"o/r"}}})");
    seed(12, "2026-01-01T00:00:00Z", R"(,"user":{"login":"author"})");
    // Its id lies well above 7300001, where new reactions start, so the few made in a test do not
    // collide with it.
    Put(twin::kRegReaction, "7300050",
        R"({"id":7300050,"content":"eyes","comment_id":12,"user":{"login":"author"}})");
  }

  // The id is text and goes into the path as given, so encoded blanks and leading zeros can be
  // tried.
  Answer react(const std::string& actor, const std::string& body, const std::string& id = "12") {
    return as(actor, "POST", "/pulls/comments/" + id + "/reactions", body);
  }
};

TEST_F(ReviewCommentChanges, WhoMayEditDeleteReactAndWithdraw) {
  // The order here is the order of the four numbers in each case's want.
  struct Op {
    std::string method, path, body;
  } ops[] = {
      {"PATCH", "/pulls/comments/12", R"({"body":"new"})"},
      {"DELETE", "/pulls/comments/12", ""},
      {"POST", "/pulls/comments/12/reactions", R"({"content":"heart"})"},
      {"DELETE", "/pulls/comments/12/reactions/7300050", ""},
  };
  // "AUTHOR" shows that logins match without regard to case. "ghost" has no user record: reacting,
  // open to any known user, gives 401, while the other three give 403. Denied push affects neither
  // the author's rights nor reacting.
  struct Case {
    std::string actor;
    bool pushFalse;
    int want[4];  // edit, delete, react, withdraw
  } cases[] = {
      // Only the author edits and withdraws their own; the owner and a
      // writer may delete the comment, nothing else of someone else's.
      {"author", false, {200, 204, 201, 204}},  {"AUTHOR", false, {200, 204, 201, 204}},
      {"owner", false, {403, 204, 201, 403}},   {"writer", false, {403, 204, 201, 403}},
      {"reader", false, {403, 403, 201, 403}},  {"stranger", false, {403, 403, 201, 403}},
      {"ghost", false, {403, 403, 401, 403}},   {"author", true, {200, 204, 201, 204}},
      {"owner", true, {403, 403, 201, 403}},    {"writer", true, {403, 403, 201, 403}},
  };
  for (const auto& c : cases) {
    for (size_t i = 0; i < 4; ++i) {
      // Done for every operation and not just every actor: a successful delete would otherwise
      // remove the comment that the next operation needs.
      reset(c.pushFalse);
      const std::string before = world();
      const Answer a = as(c.actor, ops[i].method, ops[i].path, ops[i].body);
      const std::string what = c.actor + (c.pushFalse ? " push false " : " ") + ops[i].method + " " + ops[i].path;
      EXPECT_EQ(a.status, c.want[i]) << what << " " << a.body;
      // A refusal must leave the three registers exactly as they were; a success must change them,
      // so a status alone is not enough.
      if (a.status >= 400) {
        EXPECT_EQ(world(), before) << what;
        EXPECT_EQ(Enc(Dig(a.json, "message")), a.status == 401 ? R"("Bad credentials")" : R"("Forbidden")") << what;
      } else {
        EXPECT_NE(world(), before) << what;
      }
    }
  }
}

TEST_F(ReviewCommentChanges, EditFindsLenientlyAndAnswersItsOwnForm) {
  reset(false);
  // Stored under another key than its id, with an owner's comment marked
  // COLLABORATOR and a stored reactions summary.
  Put(twin::kRegReviewComment, "k",
      R"({"id":30,"body":"b","user":{"login":"owner"},"author_association":"COLLABORATOR",)"
      R"("pull_request_url":"https://api.example.com/repos/o/r/pulls/1","created_at":"2026-01-01T00:00:00Z",)"
      R"("reactions":{"total_count":9},"in_reply_to_id":0,"line":"7"})");
  // The path "30.9" reads as 30, and the comment is found by its id member although its key is
  // "k". A body of one space is accepted, where an empty one is refused below.
  const Answer a = as("owner", "PATCH", "/pulls/comments/30.9", R"({"body":" "})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.object().size(), 27u);
  // Stored values pass through unchanged, so line stays the text "7" and in_reply_to_id stays 0,
  // whereas author_association is worked out anew and overrides the stored COLLABORATOR. No
  // reaction is recorded for comment 30, so its stored total of 9 is shown. The edit moves
  // updated_at and leaves created_at.
  CheckAll(a.json, {{"id", "30"},
                    {"body", R"(" ")"},
                    {"author_association", R"("OWNER")"},
                    {"reactions", R"({"total_count":9})"},
                    {"in_reply_to_id", "0"},
                    {"line", R"("7")"},
                    {"start_line", "null"},
                    {"created_at", R"("2026-01-01T00:00:00Z")"},
                    {"updated_at", Enc(json::Value(runtime::FormatRFC3339(Clock())))},
                    {"html_url", R"("https://example.com/o/r/pull/1#discussion_r30")"},
                    {"_links.self.href", R"("https://api.example.com/repos/o/r/pulls/comments/30")"},
                    {"node_id", R"("MDI0OlB1bGxSZXF1ZXN0UmV2aWV3Q29tbWVudDMw")"}});
  EXPECT_EQ(Enc(stored(twin::kRegReviewComment, "k", "body")), R"(" ")");
  // The edit went to the record under "k"; writing by id would have left a second copy here.
  EXPECT_FALSE(server->store().Get(twin::kRegReviewComment, "30"));

  // With no summary stored: its recorded reaction counted, else zeros; 26 keys.
  const Answer plain = as("author", "PATCH", "/pulls/comments/12", R"({"body":"x"})");
  EXPECT_EQ(plain.object().size(), 26u);
  // Counted from the reaction that reset() stores. The author is neither owner nor collaborator,
  // hence NONE.
  CheckAll(plain.json, {{"reactions.total_count", "1"},
                        {"reactions.eyes", "1"},
                        {"reactions.url", R"("https://api.example.com/repos/o/r/pulls/comments/12/reactions")"},
                        {"author_association", R"("NONE")"}});
  server->store().Delete(twin::kRegReaction, "7300050");
  CheckAll(as("author", "PATCH", "/pulls/comments/12", R"({"body":"x"})").json,
           {{"reactions.total_count", "0"},
            {"reactions.url", R"("https://api.example.com/repos/o/r/pulls/comments/12/reactions")"}});
  Put(twin::kRegReaction, "7300050", R"({"id":7300050,"content":"eyes","comment_id":12,"user":{"login":"author"}})");

  // Taken after the successful edits above, so it covers the refusals alone.
  const std::string before = world();
  const std::string notFound = R"("Not Found")";
  const std::string noBody = R"("Invalid request.\n\n\"body\" wasn't supplied.")";
  // "%2012" is 12 behind a blank, which this route does not accept, although reacting accepts
  // blanks around the id. Broken JSON, an array, a number and an empty body all get the one
  // message about a missing body. The message member refers to the two strings above and does not
  // copy them.
  struct Case {
    std::string id, body;
    int status;
    const std::string& message;
  } refusals[] = {
      {"%2012", R"({"body":"x"})", 404, notFound}, {"0", R"({"body":"x"})", 404, notFound},
      {"-5", R"({"body":"x"})", 404, notFound},    {"word", R"({"body":"x"})", 404, notFound},
      {"12", R"({"body":""})", 422, noBody},       {"12", R"({"body":5})", 422, noBody},
      {"12", "{}", 422, noBody},                   {"12", "nope", 422, noBody},
      {"12", "[1]", 422, noBody},
  };
  for (const auto& c : refusals) {
    const Answer r = as("author", "PATCH", "/pulls/comments/" + c.id, c.body);
    EXPECT_EQ(r.status, c.status) << c.id << " " << c.body;
    EXPECT_EQ(Enc(Dig(r.json, "message")), c.message) << c.id << " " << c.body;
  }
  EXPECT_EQ(world(), before);
}

TEST_F(ReviewCommentChanges, DeleteTakesItsReactionsAndLowersTheCount) {
  reset(false);
  // The comment id is stored as text here and as a number in 7300050; the delete must take both.
  // The next two, for comment 13 and for no comment, must stay.
  Put(twin::kRegReaction, "7300051", R"({"id":7300051,"content":"+1","comment_id":"12","user":{"login":"x"}})");
  Put(twin::kRegReaction, "7300052", R"({"id":7300052,"content":"+1","comment_id":13})");
  Put(twin::kRegReaction, "7300053", R"({"id":7300053,"content":"+1","comment_id":null})");
  // "012" names comment 12, and the writer may delete it without being its author.
  ASSERT_EQ(as("writer", "DELETE", "/pulls/comments/012").status, 204);
  EXPECT_FALSE(server->store().Get(twin::kRegReviewComment, "12"));
  EXPECT_EQ(server->store().Keys(twin::kRegReaction), (std::vector<std::string>{"7300052", "7300053"}));
  EXPECT_EQ(Enc(stored(twin::kRegPullRequest, "o/r#1", "review_comments")), "0");
  // A second delete finds nothing, so it cannot lower the count again.
  EXPECT_EQ(as("writer", "DELETE", "/pulls/comments/12").status, 404);

  // The count stays at 0; a comment of another repository is not there.
  seed(12, "2026-01-01T00:00:00Z");
  // "+12" reads as 12 too. The seeded comment was not counted, so the count is already 0 and must
  // not become -1.
  ASSERT_EQ(as("owner", "DELETE", "/pulls/comments/+12").status, 204);
  EXPECT_EQ(Enc(stored(twin::kRegPullRequest, "o/r#1", "review_comments")), "0");
  Put(twin::kRegReviewComment, "14", R"({"id":14,"pull_request_url":"https://api.example.com/repos/o/other/pulls/1"})");
  EXPECT_EQ(as("owner", "DELETE", "/pulls/comments/14").status, 404);
}

TEST_F(ReviewCommentChanges, ReactingIsIdempotentPerUserAndContent) {
  reset(false);
  // The path holds " 012 ", with encoded blanks, and still finds comment 12; the stored comment_id
  // is the plain number.
  const Answer first = react("writer", R"({"content":"+1"})", "%20012%20");
  ASSERT_EQ(first.status, 201) << first.body;
  CheckAll(first.json, {{"id", "7300001"},
                        {"node_id", R"("MDg6UmVhY3Rpb243MzAwMDAx")"},
                        {"content", R"("+1")"},
                        {"user.login", R"("writer")"},
                        {"user.avatar_url", R"("https://avatars.example.com/u/writer?v=4")"},
                        {"created_at", R"("2026-02-01T00:00:00Z")"}});
  EXPECT_EQ(Enc(stored(twin::kRegReaction, "7300001", "comment_id")), "12");
  // The same user in capitals with the same content gets the existing reaction back: 200 instead
  // of 201, and an identical body.
  const Answer again = react("WRITER", R"({"content":"+1"})");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(Enc(again.json), Enc(first.json));
  // Another content or another user makes a new reaction. The ids run on as 7300002 and 7300003,
  // so the repeated request above drew none.
  EXPECT_EQ(Enc(Dig(react("writer", R"({"content":"heart"})").json, "id")), "7300002");
  EXPECT_EQ(Enc(Dig(react("reader", R"({"content":"+1"})").json, "id")), "7300003");
  // The comment's stored summary is not touched.
  EXPECT_EQ(Enc(stored(twin::kRegReviewComment, "12", "reactions")), "null");

  const std::string before = world();
  // Raw text with the quotes still escaped, because messages are compared in their JSON form.
  const std::string members = R"([\"+1\", \"-1\", \"laugh\", \"confused\", \"heart\", \"hooray\", \"rocket\", \"eyes\"].)";
  // Contents match exactly, so "Heart" is refused although "heart" is valid. A wrong type, a value
  // outside the list and a missing member each have their own wording, and broken JSON counts as
  // missing.
  struct Case {
    std::string id, body;
    int status;
    std::string message;
  } refusals[] = {
      {"12", R"({"content":"Heart"})", 422, R"(Invalid request.\n\nFor 'properties/content', \"Heart\" is not a member of )" + members},
      {"12", R"({"content":""})", 422, R"(Invalid request.\n\nFor 'properties/content', \"\" is not a member of )" + members},
      {"12", R"({"content":1})", 422, R"(Invalid request.\n\nFor 'properties/content', 1 is not a string.)"},
      {"12", R"({"content":null})", 422, R"(Invalid request.\n\nFor 'properties/content', nil is not a string.)"},
      {"12", "{}", 422, R"(Invalid request.\n\n\"content\" wasn't supplied.)"},
      {"12", "", 422, R"(Invalid request.\n\n\"content\" wasn't supplied.)"},
      {"12", "nope", 422, R"(Invalid request.\n\n\"content\" wasn't supplied.)"},
      {"x", R"({"content":"+1"})", 404, "Not Found"},
      {"99", R"({"content":"+1"})", 404, "Not Found"},
  };
  for (const auto& c : refusals) {
    const Answer r = react("writer", c.body, c.id);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(Enc(Dig(r.json, "message")), "\"" + c.message + "\"") << c.body;
  }
  EXPECT_EQ(world(), before);

  // Where a comment's URLs place it.
  Put(twin::kRegReviewComment, "20", R"({"id":20,"url":"https://api.example.com/repos/o/other/pulls/comments/20"})");
  Put(twin::kRegReviewComment, "21", R"({"id":21,"url":"https://api.example.com/repos/o/r"})");
  Put(twin::kRegReviewComment, "22", R"({"id":22})");
  // A comment is refused when its url names another repository. When the url stops short of a
  // comment, or there is none, the comment is taken to belong to the repository in the path.
  EXPECT_EQ(react("writer", R"({"content":"eyes"})", "20").status, 404);
  EXPECT_EQ(react("writer", R"({"content":"eyes"})", "21").status, 201);
  EXPECT_EQ(react("writer", R"({"content":"eyes"})", "22").status, 201);
}

TEST_F(ReviewCommentChanges, WithdrawingTakesOneReactionOfTheComment) {
  reset(false);
  seed(13, "2026-01-01T00:00:00Z");
  // Stored without a comment_id and with its user as plain text instead of an object.
  Put(twin::kRegReaction, "12", R"({"id":12,"content":"+1","user":"author"})");
  // The writer did not make this reaction, so 404 instead of 403 shows that belonging to comment
  // 13 is checked before the user is.
  EXPECT_EQ(as("writer", "DELETE", "/pulls/comments/13/reactions/7300050").status, 404);
  EXPECT_EQ(as("author", "DELETE", "/pulls/comments/12/reactions/7300099").status, 404);
  ASSERT_EQ(as("author", "DELETE", "/pulls/comments/012/reactions/7300050").status, 204);
  // Withdrawing twice is not idempotent in its status: the second request finds nothing.
  EXPECT_EQ(as("author", "DELETE", "/pulls/comments/12/reactions/7300050").status, 404);
  // A plain text user is its author; one without a comment goes through any comment.
  EXPECT_EQ(as("stranger", "DELETE", "/pulls/comments/13/reactions/012").status, 403);
  // Reaction "012" reads as 12. The comment in the path is 13, which does not matter for a
  // reaction that names no comment.
  EXPECT_EQ(as("author", "DELETE", "/pulls/comments/13/reactions/012").status, 204);
}

TEST_F(ReviewCommentChanges, TheReactionListFiltersSortsAndPages) {
  reset(false);
  // Clears the one reaction from reset(), so the list holds just the rows put below.
  server->store().Delete(twin::kRegReaction, "7300050");
  // Shares id 5 with the next row. Keys break the tie as text, so "10" comes before "9" and the
  // heart is listed first. With an empty login the user is shown as user-5, from the user's id.
  Put(twin::kRegReaction, "9", R"({"id":5,"content":"+1","comment_id":12,"user":{"login":"","id":5}})");
  Put(twin::kRegReaction, "10", R"({"id":5,"content":"heart","comment_id":12,"user":null})");
  // Has no id of its own, so the key gives both the id 3 and the node_id REA_3.
  Put(twin::kRegReaction, "3", R"({"content":"+1","comment_id":12,"created_at":"2026-01-02T00:00:00Z"})");
  // Names the comment by text and has no time; it is listed all the same, with the current clock
  // time as created_at.
  Put(twin::kRegReaction, "1", R"({"id":1,"node_id":"n1","content":"eyes","comment_id":"12"})");
  Put(twin::kRegReaction, "7", R"({"id":7,"content":"+1","comment_id":12,"user":{"login":"owner","id":1}})");
  // Belongs to comment 13 and must not appear in any list below.
  Put(twin::kRegReaction, "8", R"({"id":8,"content":"+1","comment_id":13})");

  const Answer all = as("stranger", "GET", "/pulls/comments/12/reactions");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(ids(all), "1 3 5 5 7 ");
  EXPECT_FALSE(all.has("Link"));
  CheckAll(all.json, {{"0.node_id", R"("n1")"},
                      {"0.user", "null"},
                      {"1.node_id", R"("REA_3")"},
                      {"1.created_at", R"("2026-01-02T00:00:00Z")"},
                      {"0.created_at", R"("2026-02-01T00:00:00Z")"},
                      {"2.content", R"("heart")"},
                      {"2.user", "null"},
                      {"3.user.login", R"("user-5")"},
                      {"3.user.node_id", R"("U_user-5")"},
                      {"3.user.avatar_url", R"("https://avatars.example.com/u/5?v=4")"},
                      {"3.user.name", "null"},
                      {"4.user.followers_url", R"("https://api.example.com/users/owner/followers")"}});
  // Pins the size of a row, so a stored field such as comment_id passed along with the rest would
  // fail.
  EXPECT_EQ(all.array()[0].get_object().size(), 5u);

  const std::string base = "https://api.example.com/repos/o/r/pulls/comments/12/reactions?";
  // The blanks around per_page are trimmed, and the links repeat the plain 2. Of the five rows,
  // page 2 holds the third and fourth, both with id 5.
  const Answer page2 = as("stranger", "GET", "/pulls/comments/12/reactions?per_page=%202%20&page=2");
  EXPECT_EQ(ids(page2), "5 5 ");
  // This list orders its links next, last, first, prev, unlike the comment lists, which begin with
  // prev.
  EXPECT_EQ(page2.header("Link"), "<" + base + "per_page=2&page=3>; rel=\"next\", <" + base +
                                      "per_page=2&page=3>; rel=\"last\", <" + base + "per_page=2&page=1>; rel=\"first\", <" +
                                      base + "per_page=2&page=1>; rel=\"prev\"");
  const Answer past = as("stranger", "GET", "/pulls/comments/12/reactions?per_page=2&page=9");
  EXPECT_EQ(ids(past), "");
  EXPECT_EQ(past.header("Link"), "<" + base + "per_page=2&page=1>; rel=\"first\", <" + base +
                                     "per_page=2&page=8>; rel=\"prev\"");
  // The plus is sent as %2B, since a bare one would arrive as a space. A page of 5000000 is held
  // to 1000000, so its prev is 999999.
  const Answer plus = as("stranger", "GET", "/pulls/comments/12/reactions?content=%2B1&per_page=1&page=5000000");
  EXPECT_EQ(ids(plus), "");
  EXPECT_EQ(plus.header("Link"), "<" + base + "content=%2B1&per_page=1&page=1>; rel=\"first\", <" + base +
                                     "content=%2B1&per_page=1&page=999999>; rel=\"prev\"");
  EXPECT_EQ(ids(as("stranger", "GET", "/pulls/comments/%20012%20/reactions?content=%2B1&per_page=500")), "3 5 7 ");
  // Five rows fit on one page of five, so there is no header even when page 2 is asked for.
  EXPECT_FALSE(as("stranger", "GET", "/pulls/comments/12/reactions?per_page=5&page=2").has("Link"));

  // Bad paging is refused here, where the comment lists ignore it. A bare plus arrives as a space,
  // so "+1" is refused as " 1". When page and per_page are both wrong, the error names per_page.
  struct Case {
    std::string query, field, value;
  } refusals[] = {
      {"content=+1", "content", " 1"},    {"content=Heart", "content", "Heart"}, {"content=", "content", ""},
      {"per_page=0", "per_page", "0"},    {"per_page=-1", "per_page", "-1"},     {"per_page=%20x%20", "per_page", " x "},
      {"page=0&per_page=x", "per_page", "x"}, {"page=zero", "page", "zero"},
  };
  for (const auto& c : refusals) {
    const Answer r = as("stranger", "GET", "/pulls/comments/12/reactions?" + c.query);
    EXPECT_EQ(r.status, 422) << c.query;
    // The whole body is compared. The value is returned as it arrived, blanks included, even
    // though a valid one would be trimmed.
    EXPECT_EQ(Enc(r.json),
              R"({"documentation_url":"https://docs.example.com/rest/reactions/reactions#list-reactions-for-a-pull-request-review-comment",)"
              R"("errors":[{"code":"invalid","field":")" + c.field + R"(","message":"Invalid value for )" + c.field +
                  R"(","resource":"Reaction","value":)" + json::StringLiteral(c.value) + R"(}],"message":"Validation Failed"})")
        << c.query;
  }
  const Answer missing = as("stranger", "GET", "/pulls/comments/99/reactions");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Enc(Dig(missing.json, "url")), Enc(Dig(missing.json, "documentation_url")));
}

TEST_F(ReviewCommentChanges, PrivateAndPendingCommentsAreAbsentOnEveryRoute) {
  reset(false);
  // Must follow reset(), which stores a public repository without "reviewer"; this makes it
  // private and brings that collaborator back.
  repository(true);
  Put(twin::kRegReview, "9100009", R"({"id":9100009,"state":"PENDING","user":{"login":"reviewer"}})");
  // Counts as the reviewer's pending comment through review 9100009, so it is hidden even from a
  // writer who sees the repository.
  seed(15, "2026-01-01T00:00:00Z", R"(,"pull_request_review_id":9100009,"user":{"login":"reviewer"})");
  const std::string before = world();
  // Two reasons for absence: comment 12 is hidden from the stranger by the private repository, and
  // 15 from the writer by the pending review. Each of the five routes must answer 404, not a 403
  // that would reveal the comment.
  for (const std::string id : {"12", "15"}) {
    const std::string actor = id == "12" ? "stranger" : "writer";
    const std::string c = "/pulls/comments/" + id;
    EXPECT_EQ(as(actor, "PATCH", c, R"({"body":"x"})").status, 404) << id;
    EXPECT_EQ(as(actor, "DELETE", c).status, 404) << id;
    EXPECT_EQ(as(actor, "GET", c + "/reactions").status, 404) << id;
    EXPECT_EQ(as(actor, "POST", c + "/reactions", R"({"content":"+1"})").status, 404) << id;
    EXPECT_EQ(as(actor, "DELETE", c + "/reactions/7300050").status, 404) << id;
  }
  EXPECT_EQ(world(), before);
  // The author of the pending review still reaches the comment, so the 404s above come from who is
  // asking.
  EXPECT_EQ(as("reviewer", "GET", "/pulls/comments/15/reactions").status, 200);
}

}  // namespace
