// The lengths of stored text through the real binary: titles of 256
// characters and bodies of 65,536 (of two-byte "é" too) are kept, one
// character more is refused 422 with the service's error item, by every REST
// operation that stores such text and by the GraphQL mutations that run
// them; a refusal stores nothing and draws no id. Each test starts from a
// reset world.
#include "e2e/answer_json.hpp"
#include "e2e/shared_twin.hpp"
#include "support/http.hpp"

#include "json/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace e2e;

namespace {

constexpr const char* kHead41 = "a764a92a780c462d2f9da21248a5bee287937d58";

// n characters: "é" (two bytes each) or "a".
std::string chars(size_t n, bool twoBytes = false) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += twoBytes ? "\xC3\xA9" : "a";
  return s;
}
std::string q(const std::string& s) { return json::StringLiteral(s); }

const std::string kTitleItem =
    R"x([{"code":"custom","field":"title","message":"title is too long (maximum is 256 characters)","resource":"Issue"}])x";
const std::string kBodyItem =
    R"x({"code":"custom","field":"body","message":"body is too long (maximum is 65536 characters)","resource":"Issue"})x";
std::string bodyItem(const std::string& resource) {
  return R"x([{"code":"unprocessable","field":"data","message":"Body is too long (maximum is 65536 characters)",)x"
         R"("resource":")" +
         resource + R"("}])";
}

class TextLengthsE2E : public SharedTwin<TextLengthsE2E> {
 public:
  static constexpr bool kResetEachTest = true;

 protected:

  struct Refusal {
    std::string method, target, body, actor;
    std::string errors;   // the answer's "errors" as written, else
    std::string message;  // its "message"
  };
  // Each refusal answers 422 as the table says, and the lists that would
  // show what it stored read byte for byte as before.
  static void refuseAll(const std::vector<Refusal>& table) {
    const std::string lists[] = {"/issues?state=all",     "/issues/41/comments", "/issues/45/comments",
                                 "/pulls?state=all",      "/pulls/42/reviews",   "/pulls/41/comments",
                                 "/pulls/42/comments",    std::string("/commits/") + kHead41 + "/check-runs"};
    std::vector<std::string> before;
    for (const std::string& l : lists) before.push_back(send("GET", l).body);
    for (const Refusal& c : table) {
      const testhttp::Response r = send(c.method, c.target, c.body, c.actor);
      const std::string what = c.method + " " + c.target + " " + c.body.substr(0, 60);
      EXPECT_EQ(r.status, 422) << what << "\n" << r.body.substr(0, 400);
      const json::Value v = Parsed(r);
      if (!c.errors.empty()) {
        EXPECT_EQ(At(v, "errors"), c.errors) << what;
        EXPECT_EQ(At(v, "message"), q("Validation Failed")) << what;
      } else {
        EXPECT_EQ(At(v, "message"), q(c.message)) << what;
      }
    }
    for (size_t i = 0; i < before.size(); ++i)
      EXPECT_EQ(send("GET", lists[i]).body, before[i]) << lists[i];
  }
};

TEST_F(TextLengthsE2E, RestKeepsTheLengthsAndRefusesOneCharacterMore) {
  const std::string a257 = q(chars(257)), aBody = q(chars(65537)), eBody = q(chars(65537, true));
  const std::string comment41 = std::string(R"("commit_id":")") + kHead41 + R"(","path":"pkg/page/cursor.go","line":48)";
  const std::string checkRun = std::string(R"({"name":"ci","head_sha":")") + kHead41 + R"(","output":{"title":"t",)";
  refuseAll({
      {"POST", "/issues", R"({"title":)" + a257 + "}", "", kTitleItem, ""},
      {"POST", "/issues", R"({"title":"t","body":)" + eBody + "}", "", "[" + kBodyItem + "]", ""},
      {"POST", "/issues", R"({"title":)" + a257 + R"(,"body":)" + aBody + "}", "",
       kTitleItem.substr(0, kTitleItem.size() - 1) + "," + kBodyItem + "]", ""},
      {"POST", "/issues/41/comments", R"({"body":)" + aBody + "}", "", bodyItem("IssueComment"), ""},
      {"POST", "/issues/41/comments", R"({"body":)" + eBody + "}", "", bodyItem("IssueComment"), ""},
      {"POST", "/pulls", R"({"head":"tb-fix-pagination","base":"tb-base-branch","title":)" + a257 + "}", "", kTitleItem, ""},
      {"POST", "/pulls", R"({"head":"tb-fix-pagination","base":"tb-base-branch","title":"t","body":)" + eBody + "}", "",
       "[" + kBodyItem + "]", ""},
      {"POST", "/pulls/42/reviews", R"({"event":"COMMENT","body":)" + eBody + "}", "", bodyItem("PullRequestReview"),
       ""},
      {"POST", "/pulls/41/reviews", R"({"comments":[{"path":"pkg/page/cursor.go","line":48,"body":)" + aBody + "}]}",
       "tb-reviewer-login", bodyItem("PullRequestReviewComment"), ""},
      {"POST", "/pulls/41/comments", R"({"body":)" + eBody + "," + comment41 + "}", "member",
       bodyItem("PullRequestReviewComment"), ""},
      {"POST", "/check-runs", checkRun + R"("summary":)" + q(chars(65536, true)) + "}}", "", "",
       "Invalid request.\n\nOnly 65535 characters are allowed; 65536 were supplied."},
      {"POST", "/check-runs", checkRun + R"("summary":"s","text":)" + aBody + "}}", "", "",
       "Invalid request.\n\nOnly 65535 characters are allowed; 65537 were supplied."},
  });
  // One whole answer, as written.
  EXPECT_EQ(send("POST", "/issues", R"({"title":)" + a257 + "}").body,
            R"({"documentation_url":"https://docs.example.com/rest/issues/issues#create-an-issue","errors":)" +
                kTitleItem + R"(,"message":"Validation Failed","status":"422"})" + "\n");

  // At the lengths everything is kept, and the refusals drew no ids.
  const std::string title = chars(256, true), body = chars(65536, true);
  testhttp::Response r = send("POST", "/issues", R"({"title":)" + q(title) + R"(,"body":)" + q(body) + "}");
  ASSERT_EQ(r.status, 201) << r.body.substr(0, 400);
  EXPECT_EQ(At(Parsed(r), "id"), "4100001");
  json::Value issue = Parsed(send("GET", "/issues/45"));
  EXPECT_EQ(At(issue, "title"), q(title));
  EXPECT_EQ(At(issue, "body"), q(body));
  r = send("POST", "/issues/45/comments", R"({"body":)" + q(body) + "}");
  ASSERT_EQ(r.status, 201) << r.body.substr(0, 400);
  const std::string commentId = At(Parsed(r), "id");
  EXPECT_EQ(commentId, "6100001");
  EXPECT_EQ(At(Parsed(send("GET", "/issues/comments/" + commentId)), "body"), q(body));
  r = send("POST", "/check-runs", checkRun + R"("summary":)" + q(chars(65535, true)) + "}}");
  ASSERT_EQ(r.status, 201) << r.body.substr(0, 400);
  EXPECT_EQ(At(Parsed(r), "id"), "6400001");
  r = send("POST", "/pulls/42/reviews", R"({"body":)" + q(body) + "}");
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 400);
  const std::string reviewId = At(Parsed(r), "id");
  EXPECT_EQ(reviewId, "9100001");
  r = send("POST", "/pulls/41/comments", R"({"body":)" + q(body) + "," + comment41 + "}", "member");
  ASSERT_EQ(r.status, 201) << r.body.substr(0, 400);
  const std::string reviewCommentId = At(Parsed(r), "id");
  EXPECT_EQ(reviewCommentId, "8200001");

  // Changes past the lengths are refused and change nothing.
  refuseAll({
      {"PATCH", "/issues/45", R"({"title":)" + a257 + "}", "", kTitleItem, ""},
      {"PATCH", "/issues/45", R"({"title":"t","body":)" + eBody + "}", "", "[" + kBodyItem + "]", ""},
      {"PATCH", "/issues/41", R"({"body":)" + aBody + "}", "", "[" + kBodyItem + "]", ""},
      {"PATCH", "/pulls/41", R"({"title":)" + a257 + "}", "", kTitleItem, ""},
      {"PATCH", "/issues/comments/" + commentId, R"({"body":)" + eBody + "}", "", bodyItem("IssueComment"), ""},
      {"PUT", "/pulls/42/reviews/" + reviewId, R"({"body":)" + aBody + "}", "", bodyItem("PullRequestReview"), ""},
      {"POST", "/pulls/42/reviews/" + reviewId + "/events", R"({"event":"COMMENT","body":)" + aBody + "}", "",
       bodyItem("PullRequestReview"), ""},
      {"PATCH", "/pulls/comments/" + reviewCommentId, R"({"body":)" + eBody + "}", "member",
       bodyItem("PullRequestReviewComment"), ""},
      {"POST", "/pulls/41/comments/" + reviewCommentId + "/replies", R"({"body":)" + aBody + "}", "member",
       bodyItem("PullRequestReviewComment"), ""},
      {"PATCH", "/check-runs/6400001", R"({"output":{"text":)" + eBody + "}}", "", "",
       "Invalid request.\n\nOnly 65535 characters are allowed; 65537 were supplied."},
  });
  issue = Parsed(send("GET", "/issues/45"));
  EXPECT_EQ(At(issue, "title"), q(title));
  EXPECT_EQ(At(issue, "body"), q(body));
  EXPECT_EQ(send("PATCH", "/issues/45", R"({"title":)" + q(chars(256)) + "}").status, 200);
}

TEST_F(TextLengthsE2E, MutationsRefuseWhatTheRestOperationsRefuse) {
  auto ask = [](const std::string& doc, const std::string& vars) {
    json::Object o;
    o["query"] = doc;
    o["variables"] = json::Parse(vars).value;
    const testhttp::Response r = testhttp::Do(port, "POST", "/graphql", json::ToString(o));
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 400);
    return Parsed(r);
  };
  const std::string long65537 = q(chars(65537, true)), long257 = q(chars(257));
  const std::string comments41 = send("GET", "/issues/41/comments").body;
  const struct {
    std::string field, doc, input, message;
  } cases[] = {
      {"addComment", "AddCommentInput", R"({"subjectId":"tb-pr-41-node-id","body":)" + long65537 + "}",
       "Body is too long (maximum is 65536 characters)"},
      {"createIssue", "CreateIssueInput", R"({"repositoryId":"tb-repo-node-id","title":)" + long257 + "}",
       "title is too long (maximum is 256 characters)"},
      {"createIssue", "CreateIssueInput",
       R"({"repositoryId":"tb-repo-node-id","title":"t","body":)" + long65537 + "}",
       "body is too long (maximum is 65536 characters)"},
      {"createPullRequest", "CreatePullRequestInput",
       R"({"repositoryId":"tb-repo-node-id","headRefName":"tb-fix-pagination","baseRefName":"tb-base-branch","title":)" +
           long257 + "}",
       "title is too long (maximum is 256 characters)"},
      {"addPullRequestReview", "AddPullRequestReviewInput",
       R"({"pullRequestId":"tb-pr-42-node-id","event":"COMMENT","body":)" + long65537 + "}",
       "Body is too long (maximum is 65536 characters)"},
      {"addPullRequestReview", "AddPullRequestReviewInput",
       R"({"pullRequestId":"tb-pr-41-node-id","comments":[{"path":"pkg/page/cursor.go","position":4,"body":)" +
           long65537 + "}]}",
       "Body is too long (maximum is 65536 characters)"},
  };
  for (const auto& c : cases) {
    const json::Value a = ask("mutation($input:" + c.doc + "!){" + c.field + "(input:$input){clientMutationId}}",
                              R"({"input":)" + c.input + "}");
    EXPECT_EQ(At(a, "errors.0.type"), q("UNPROCESSABLE")) << c.field << " " << json::ToString(a).substr(0, 400);
    EXPECT_EQ(At(a, "errors.0.message"), q(c.message)) << c.field;
    EXPECT_EQ(At(a, "data." + c.field), "null") << c.field;
  }
  EXPECT_EQ(send("GET", "/issues/41/comments").body, comments41);
  EXPECT_EQ(send("GET", "/issues/45").status, 404);

  // updateIssue on an issue of its own; the comment that fits is kept.
  const std::string id = At(Parsed(send("POST", "/issues", R"({"title":"t"})")), "node_id");
  const json::Value refused = ask("mutation($input:UpdateIssueInput!){updateIssue(input:$input){clientMutationId}}",
                                  R"({"input":{"id":)" + id + R"(,"body":)" + long65537 + "}}");
  EXPECT_EQ(At(refused, "errors.0.message"), q("body is too long (maximum is 65536 characters)"));
  EXPECT_EQ(At(Parsed(send("GET", "/issues/45")), "body"), "null");
  const json::Value kept = ask("mutation($input:AddCommentInput!){addComment(input:$input){clientMutationId}}",
                               R"({"input":{"subjectId":)" + id + R"(,"body":)" + q(chars(65536, true)) + "}}");
  EXPECT_EQ(At(kept, "errors"), "null") << json::ToString(kept).substr(0, 400);
  EXPECT_EQ(At(Parsed(send("GET", "/issues/45/comments")), "0.body"), q(chars(65536, true)));
}

}  // namespace
