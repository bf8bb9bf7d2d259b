// Review comments on the boot world's pull requests through the real
// binary: a comment on a removed line of pull request 41 with its ids, hunk,
// count and printed effect; where a comment may land in that patch; the
// refusals and their order; threads and replies; and the two lists and the
// single read with their body forms, pages, a pending comment and the
// private repository. Each test starts from a reset world.
#include "e2e/answer_json.hpp"
#include "e2e/shared_twin.hpp"
#include "support/http.hpp"

#include "json/json.hpp"

#include <gtest/gtest.h>

#include <tuple>

using namespace e2e;

namespace {

constexpr const char* kHead41 = "a764a92a780c462d2f9da21248a5bee287937d58";

class ReviewCommentsE2E : public SharedTwin<ReviewCommentsE2E> {
 public:
  static constexpr const char* kEvents = "--events=public";
  static constexpr bool kResetEachTest = true;

 protected:
  static testhttp::Response send(const std::string& method, const std::string& target, const std::string& body = "",
                                 const std::string& actor = "", const std::string& accept = "") {
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
    if (!actor.empty()) headers.emplace_back("X-Velmor-Actor", actor);
    if (!accept.empty()) headers.emplace_back("Accept", accept);
    return testhttp::Do(port, method, "/repos/tb-owner/tb-repo/pulls/" + target, body, headers);
  }
  // A comment on cursor.go of pull request 41 with the anchor keys given.
  static testhttp::Response comment(const std::string& anchor, const std::string& pull = "41",
                                    const std::string& actor = "member") {
    return send("POST", pull + "/comments",
                std::string(R"({"body":"b","commit_id":")") + kHead41 + R"(","path":"pkg/page/cursor.go")" +
                    (anchor.empty() ? "" : "," + anchor) + "}",
                actor);
  }
  static std::string q(const std::string& s) { return json::StringLiteral(s); }
};

TEST_F(ReviewCommentsE2E, ACommentOnARemovedLine) {
  const testhttp::Response r = comment(R"("line":48,"side":"LEFT")");
  ASSERT_EQ(r.status, 201) << r.body;
  const json::Value v = Parsed(r);
  const std::pair<const char*, std::string> fields[] = {
      {"id", "8200001"},
      {"node_id", q("MDI0OlB1bGxSZXF1ZXN0UmV2aWV3Q29tbWVudDgyMDAwMDE=")},
      {"position", "4"},
      {"line", "48"},
      {"side", q("LEFT")},
      {"pull_request_review_id", "9100001"},
      {"diff_hunk", q("@@ -45,8 +45,16 @@ func Decode(text string) (Cursor, error) {\n"
                      " // Next returns the cursor of the page after this one, and false when a\n"
                      " // listing of total items has no further page.\n"
                      " func (c Cursor) Next(total int) (Cursor, bool) {\n"
                      "-\tnext := Cursor{Offset: c.Offset + c.Limit + 1, Limit: c.Limit}")},
      {"user.login", q("tb-owner")},
      {"author_association", q("OWNER")},
  };
  for (const auto& [path, want] : fields) EXPECT_EQ(At(v, path), want) << path;
  EXPECT_EQ(q(r.header("location")), At(v, "url"));
  EXPECT_EQ(At(v, "url"), q("http://127.0.0.1/repos/tb-owner/tb-repo/pulls/comments/8200001"));
  EXPECT_EQ(printed("{*} FX  github-notifications/subscribers-of-tb-owner/tb-repo/pulls/41 action=created{*}", 1),
            1u)
      << twin->Stdout();
}

TEST_F(ReviewCommentsE2E, WhereACommentMayLand) {
  struct Case {
    std::string anchor;
    std::string want;  // "position line" or the refusal's message
  } cases[] = {
      {R"("line":48,"side":"RIGHT")", "8 48"},
      {R"("position":20)", "20 60"},
      {R"("position":21)", "position is invalid"},
      {R"("line":61)", "line is invalid"},
      {R"("line":50,"start_line":50)", "start_line is invalid"},
      {R"("subject_type":"file")", "null null"},
  };
  for (const auto& c : cases) {
    const json::Value v = Parsed(comment(c.anchor));
    const std::string message = At(v, "errors.0.message");
    EXPECT_EQ(message != "null" ? message : At(v, "position") + " " + At(v, "line"),
              message != "null" ? q(c.want) : c.want)
        << c.anchor;
  }
  EXPECT_EQ(At(Parsed(comment(R"("subject_type":"file")")), "subject_type"), q("file"));
}

TEST_F(ReviewCommentsE2E, RefusalsInOrderDrawNoId) {
  // An unknown caller before a missing repository; a locked pull request
  // before a broken body; a body of nothing names all three keys.
  EXPECT_EQ(testhttp::Do(port, "POST", "/repos/nobody/none/pulls/41/comments", "{}", {{"X-Velmor-Actor", "ghost"}})
                .status,
            401);
  const testhttp::Response locked = send("POST", "44/comments", "{", "member");
  EXPECT_EQ(locked.status, 403);
  EXPECT_EQ(At(Parsed(locked), "message"), q("Unable to create comment because issue is locked."));
  const testhttp::Response empty = send("POST", "41/comments", "{}", "member");
  EXPECT_EQ(empty.status, 422);
  EXPECT_EQ(At(Parsed(empty), "message"),
            q("Invalid request.\n\n\"body\", \"commit_id\", \"path\" weren't supplied."));
  EXPECT_EQ(comment(R"("line":999)").status, 422);
  EXPECT_EQ(At(Parsed(comment(R"("line":48)")), "id"), "8200001");
}

TEST_F(ReviewCommentsE2E, ThreadsAndReplies) {
  ASSERT_EQ(comment(R"("line":48)", "041").status, 201);
  // After tb-maintainer's two of the boot world.
  EXPECT_EQ(At(Parsed(send("GET", "41/comments")), "2.id"), "8200001");
  const testhttp::Response across = send(
      "POST", "42/comments", R"({"body":"b","commit_id":"c","path":"p","in_reply_to":8200001})", "member");
  EXPECT_EQ(across.status, 422);
  EXPECT_EQ(At(Parsed(across), "errors.0.field"), q("in_reply_to"));

  const testhttp::Response reply = send("POST", "41/comments/8200001/replies", R"({"body":"r"})", "tb-maintainer");
  ASSERT_EQ(reply.status, 201) << reply.body;
  const json::Value v = Parsed(reply);
  EXPECT_EQ(At(v, "in_reply_to_id"), "8200001");
  EXPECT_EQ(At(v, "position"), "8");
  EXPECT_EQ(At(v, "author_association"), q("COLLABORATOR"));
  const testhttp::Response review = send("GET", "41/reviews/" + At(v, "pull_request_review_id"), "", "member");
  ASSERT_EQ(review.status, 200) << review.body;
  EXPECT_EQ(At(Parsed(review), "state"), q("COMMENTED"));
  EXPECT_EQ(send("POST", "41/comments/" + At(v, "id") + "/replies", R"({"body":"r"})", "member").status, 404);
  EXPECT_EQ(At(Parsed(send("GET", "41")), "review_comments"), "4");
}

TEST_F(ReviewCommentsE2E, ListsAndOneComment) {
  // A pending review of tb-reviewer-login's with one comment, then two
  // comments of tb-owner's.
  ASSERT_EQ(send("POST", "41/reviews", R"({"comments":[{"path":"pkg/page/cursor.go","body":"mine","line":48}]})",
                 "tb-reviewer-login")
                .status,
            200);
  ASSERT_EQ(comment(R"("line":49)").status, 201);
  ASSERT_EQ(comment(R"("line":50)").status, 201);

  // Each list starts with the boot world's two comments.
  const std::string pending = "8200001";
  const testhttp::Response theirs = send("GET", "41/comments", "", "tb-reviewer-login");
  EXPECT_EQ(At(Parsed(theirs), "2.id"), pending);
  EXPECT_EQ(At(Parsed(theirs), "4.id"), "8200003");
  EXPECT_EQ(At(Parsed(send("GET", "comments", "", "member")), "2.id"), "8200002");
  EXPECT_EQ(send("GET", "comments/" + pending, "", "member").status, 404);
  EXPECT_EQ(send("GET", "comments/" + pending, "", "tb-reviewer-login").status, 200);

  const testhttp::Response page = send("GET", "41/comments?per_page=1&page=2", "", "tb-reviewer-login");
  const std::string base = "http://127.0.0.1/repos/tb-owner/tb-repo/pulls/41/comments?per_page=1&page=";
  EXPECT_EQ(page.header("link"), "<" + base + "1>; rel=\"prev\", <" + base + "1>; rel=\"first\", <" + base +
                                     "3>; rel=\"next\", <" + base + "5>; rel=\"last\"");

  struct Case {
    std::string accept, listKey, oneKey;
  } cases[] = {
      {"", "body", "body"},
      {"application/vnd.github.text+json", "body_text", "body"},
      {"application/vnd.github.html+json", "body_html", "body"},
      {"application/vnd.github.full+json", "body_html", "body"},
      {"application/vnd.github.commitcomment.html+json", "body_html", "body_html"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(At(Parsed(send("GET", "comments", "", "member", c.accept)), "0." + c.listKey), "null") << c.accept;
    EXPECT_NE(At(Parsed(send("GET", "comments/8200002", "", "member", c.accept)), c.oneKey), "null") << c.accept;
  }
  for (const std::string path : {"comments", "41/comments", "comments/8200002"})
    EXPECT_EQ(send("GET", path, "", "tb-contributor").status, 404) << path;
}

TEST_F(ReviewCommentsE2E, ReactionsEditAndDelete) {
  ASSERT_EQ(comment(R"("line":48)").status, 201);
  ASSERT_EQ(comment(R"("line":49)").status, 201);
  const std::string c1 = "comments/8200001";
  for (const std::string& path : {c1, c1 + "/reactions"})
    EXPECT_EQ(send("GET", path, "", "tb-contributor").status, 404) << path;
  for (const auto& [method, path, body] : {std::tuple<std::string, std::string, std::string>{"PATCH", c1, R"({"body":"x"})"},
                                           {"DELETE", c1, ""},
                                           {"POST", c1 + "/reactions", R"({"content":"+1"})"},
                                           {"DELETE", c1 + "/reactions/7300001", ""}})
    EXPECT_EQ(send(method, path, body, "tb-contributor").status, 404) << method << " " << path;

  // Reacting: new, the same again, another content, the three refusals.
  const testhttp::Response plus = send("POST", c1 + "/reactions", R"({"content":"+1"})", "member");
  ASSERT_EQ(plus.status, 201) << plus.body;
  const json::Value p = Parsed(plus);
  EXPECT_EQ(At(p, "id"), "7300001");
  EXPECT_EQ(At(p, "node_id"), q("MDg6UmVhY3Rpb243MzAwMDAx"));
  EXPECT_EQ(At(p, "user.login"), q("tb-owner"));
  const testhttp::Response again = send("POST", c1 + "/reactions", R"({"content":"+1"})", "member");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(At(Parsed(again), "id"), "7300001");
  EXPECT_EQ(At(Parsed(again), "created_at"), At(p, "created_at"));
  EXPECT_EQ(At(Parsed(send("POST", c1 + "/reactions", R"({"content":"heart"})", "member")), "id"), "7300002");
  const std::string members = R"([\"+1\", \"-1\", \"laugh\", \"confused\", \"heart\", \"hooray\", \"rocket\", \"eyes\"].)";
  for (const auto& [body, message] : {std::pair<std::string, std::string>{R"({"content":"Heart"})",
                                                                          R"(For 'properties/content', \"Heart\" is not a member of )" + members},
                                      {R"({"content":1})", R"(For 'properties/content', 1 is not a string.)"},
                                      {"{}", R"(\"content\" wasn't supplied.)"}}) {
    const testhttp::Response r = send("POST", c1 + "/reactions", body, "member");
    EXPECT_EQ(r.status, 422) << body;
    EXPECT_EQ(At(Parsed(r), "message"), "\"Invalid request.\\n\\n" + message + "\"") << body;
  }
  EXPECT_EQ(send("POST", c1 + "/reactions", R"({"content":"+1"})", "ghost").status, 401);

  // The list, and the comments list counting the reactions.
  const testhttp::Response plusOnly = send("GET", c1 + "/reactions?content=%2B1", "", "member");
  ASSERT_EQ(plusOnly.status, 200) << plusOnly.body;
  EXPECT_EQ(At(Parsed(plusOnly), "0.id") + " " + At(Parsed(plusOnly), "1.id"), "7300001 null");
  const testhttp::Response blank = send("GET", c1 + "/reactions?content=+1", "", "member");
  EXPECT_EQ(blank.status, 422);
  EXPECT_EQ(At(Parsed(blank), "errors.0.value"), q(" 1"));
  EXPECT_EQ(At(Parsed(blank), "status"), "null");
  const std::string next = "http://127.0.0.1/repos/tb-owner/tb-repo/pulls/comments/8200001/reactions?per_page=1&page=2";
  EXPECT_EQ(send("GET", c1 + "/reactions?per_page=1", "", "member").header("link"),
            "<" + next + ">; rel=\"next\", <" + next + ">; rel=\"last\"");
  EXPECT_EQ(send("GET", c1 + "/reactions?per_page=0", "", "member").status, 422);
  const json::Value rows = Parsed(send("GET", "41/comments", "", "member"));
  EXPECT_EQ(At(rows, "2.id"), "8200001");
  EXPECT_EQ(At(rows, "2.reactions.total_count") + At(rows, "2.reactions.+1") + At(rows, "2.reactions.heart"), "211");

  // Withdrawing: the reaction's user alone, not a collaborator with push.
  EXPECT_EQ(send("DELETE", c1 + "/reactions/7300002", "", "ghost").status, 404);
  EXPECT_EQ(send("DELETE", c1 + "/reactions/7300002", "", "tb-reviewer-login").status, 403);
  EXPECT_EQ(send("DELETE", c1 + "/reactions/7300002", "", "member").status, 204);
  EXPECT_EQ(send("DELETE", c1 + "/reactions/7300002", "", "member").status, 404);
  EXPECT_EQ(send("DELETE", "comments/8200002/reactions/7300001", "", "member").status, 404);

  // Editing: the author alone, not a collaborator with push.
  EXPECT_EQ(send("PATCH", c1, R"({"body":"theirs"})", "tb-reviewer-login").status, 403);
  const testhttp::Response edited = send("PATCH", "comments/8200001.7", R"({"body":"x"})", "member");
  ASSERT_EQ(edited.status, 200) << edited.body;
  const json::Value e = Parsed(edited);
  EXPECT_EQ(e.get_object().size(), 26u);
  EXPECT_EQ(At(e, "id"), "8200001");
  EXPECT_EQ(At(e, "body"), q("x"));
  EXPECT_EQ(At(e, "author_association"), q("OWNER"));
  EXPECT_EQ(At(e, "updated_at"),
            At(Parsed(send("POST", "comments/8200002/reactions", R"({"content":"eyes"})", "member")), "created_at"));
  const testhttp::Response empty = send("PATCH", c1, R"({"body":""})", "member");
  EXPECT_EQ(empty.status, 422);
  EXPECT_EQ(At(Parsed(empty), "message"), q("Invalid request.\n\n\"body\" wasn't supplied."));

  // Deleting: the author, or a collaborator with push.
  EXPECT_EQ(At(Parsed(send("GET", "41")), "review_comments"), "4");
  EXPECT_EQ(send("DELETE", c1, "", "member").status, 204);
  EXPECT_EQ(At(Parsed(send("GET", "41")), "review_comments"), "3");
  EXPECT_EQ(send("DELETE", "comments/8200002", "", "tb-reviewer-login").status, 204);
  EXPECT_EQ(send("DELETE", c1, "", "member").status, 404);
  EXPECT_EQ(send("GET", c1 + "/reactions", "", "member").status, 404);
}

}  // namespace
