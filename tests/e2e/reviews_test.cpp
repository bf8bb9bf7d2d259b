// Reviews of the boot world's pull requests through the real binary: a
// submitted review with its ids, links and printed effect; a pending review
// whose comment is anchored in pull request 42's patch and carries its hunk,
// seen by its author alone; the review list with body forms and pages; and
// the refusals. Each test starts from a reset world.
#include "e2e/answer_json.hpp"
#include "e2e/shared_twin.hpp"
#include "support/http.hpp"

#include "json/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

using namespace e2e;

namespace {

constexpr const char* kRetries = "49913d2fa2488d8b8dd4d1b35ce4aad05593c458";  // head of 42
constexpr const char* kPull42 = "http://127.0.0.1/repos/tb-owner/tb-repo/pulls/42";
constexpr const char* kDocs = "https://docs.example.com/rest/pulls/reviews#create-a-review-for-a-pull-request";

class ReviewsE2E : public SharedTwin<ReviewsE2E> {
 public:
  static constexpr const char* kEvents = "--events=public";
  static constexpr bool kResetEachTest = true;

 protected:
  static testhttp::Response send(const std::string& method, const std::string& target, const std::string& body,
                                 const std::string& actor = "", const std::string& accept = "") {
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
    if (!actor.empty()) headers.emplace_back("X-Velmor-Actor", actor);
    if (!accept.empty()) headers.emplace_back("Accept", accept);
    return testhttp::Do(port, method, "/repos/tb-owner/tb-repo/pulls/" + target, body, headers);
  }
  static testhttp::Response review(const std::string& body, const std::string& actor = "",
                                   const std::string& number = "42") {
    return send("POST", number + "/reviews", body, actor);
  }
  static std::string q(const std::string& s) { return json::StringLiteral(s); }
};

TEST_F(ReviewsE2E, ASubmittedCommentReview) {
  const testhttp::Response r = review(R"({"event":"COMMENT","body":"Looks right."})");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value v = Parsed(r);
  const std::pair<const char*, std::string> fields[] = {
      {"id", "9100001"},
      {"node_id", q("PRR_UHVsbFJlcXVlc3RSZXZpZXc5MTAwMDAx")},
      {"state", q("COMMENTED")},
      {"commit_id", q(kRetries)},
      {"html_url", q("https://example.com/tb-owner/tb-repo/pull/42#pullrequestreview-9100001")},
      {"pull_request_url", q(kPull42)},
      {"author_association", q("OWNER")},
      {"user.login", q("tb-owner")},
      {"user.id", "1038"},
  };
  for (const auto& [path, want] : fields) EXPECT_EQ(At(v, path), want) << path;
  EXPECT_TRUE(Like(At(v, "submitted_at"), "\"2026-02-01T00:00:{d}Z\"")) << At(v, "submitted_at");
  EXPECT_TRUE(twin->out().WaitFor(
      [](const std::string& out) {
        for (const std::string& line : Lines(out))
          if (Like(line, "{*} FX  github-notifications/subscribers-of-tb-owner/tb-repo/pulls/42 action=submitted "
                         "created={d} id=evt_1 pull_request={\"number\":42,{*} review={*} sender={*}"))
            return true;
        return false;
      },
      5s))
      << twin->Stdout();

  // Read back: one review, then the same under its own path.
  const testhttp::Response list = send("GET", "42/reviews", "", "tb-maintainer", "application/vnd.github.html+json");
  ASSERT_EQ(list.status, 200) << list.body;
  const json::Value rows = Parsed(list);
  EXPECT_EQ(At(rows, "0.id"), "9100001");
  EXPECT_EQ(At(rows, "0.body_html"), q("<p>Looks right.</p>"));
  EXPECT_EQ(At(rows, "0.body"), "null");
  EXPECT_EQ(At(rows, "0.submitted_at"), At(v, "submitted_at"));
  const json::Value one = Parsed(send("GET", "42/reviews/9100001", "", "tb-maintainer"));
  for (const char* path : {"id", "node_id", "state", "commit_id", "html_url", "body", "submitted_at", "user.login"})
    EXPECT_EQ(At(one, path), At(v, path)) << path;
}

TEST_F(ReviewsE2E, APendingReviewAnchoredInThePatch) {
  // Line 30 of the new side lies in the one hunk of retry.go.
  const testhttp::Response files = send("GET", "42/files", "");
  ASSERT_EQ(files.status, 200);
  const json::Value fileRows = Parsed(files);
  ASSERT_EQ(At(fileRows, "0.filename"), q("pkg/http/retry.go"));
  const std::string patch = At(fileRows, "0.patch");
  ASSERT_TRUE(Like(patch, "\"@@ -18,6 +18,35 @@{*}")) << patch;

  const testhttp::Response r = review(
      R"({"body":"Two things.","comments":[{"path":"pkg/http/retry.go","body":"Close it first?","line":30},)"
      R"({"path":"pkg/http/retry.go","body":"Why 4?","position":6}]})",
      "tb-maintainer");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value v = Parsed(r);
  EXPECT_EQ(At(v, "state"), q("PENDING"));
  EXPECT_EQ(At(v, "submitted_at"), "null");
  EXPECT_EQ(At(v, "author_association"), q("COLLABORATOR"));

  const std::string comments = "42/reviews/9100001/comments";
  const testhttp::Response mine = send("GET", comments, "", "tb-maintainer", "application/vnd.github.full+json");
  ASSERT_EQ(mine.status, 200) << mine.body;
  const json::Value rows = Parsed(mine);
  const std::pair<const char*, std::string> fields[] = {
      {"0.id", "8200001"},
      {"0.diff_hunk", patch},
      {"0.line", "30"},
      {"0.original_line", "30"},
      {"0.side", q("RIGHT")},
      {"0.commit_id", q(kRetries)},
      {"0.pull_request_review_id", "9100001"},
      {"0.body_html", q("<p>Close it first?</p>")},
      {"0.user.login", q("tb-maintainer")},
      {"0.reactions.total_count", "0"},
      {"0.html_url", q("https://example.com/tb-owner/tb-repo/pull/42#discussion_r8200001")},
      {"1.id", "8200002"},
      {"1.position", "6"},
      {"1.line", "null"},
      {"1.diff_hunk", patch},
  };
  for (const auto& [path, want] : fields) EXPECT_EQ(At(rows, path), want) << path;

  // Pending: the author's alone, the repository's owner included.
  EXPECT_EQ(send("GET", comments, "").status, 404);
  EXPECT_EQ(send("GET", "42/reviews/9100001", "").status, 404);
  EXPECT_EQ(send("GET", "42/reviews", "").body, "[]\n");
  EXPECT_EQ(At(Parsed(send("GET", "42/reviews", "", "tb-maintainer")), "0.state"), q("PENDING"));
}

TEST_F(ReviewsE2E, ListPages) {
  for (const char* body : {"one", "two", "three"})
    ASSERT_EQ(review(std::string(R"({"event":"COMMENT","body":")") + body + "\"}").status, 200);
  const testhttp::Response first = send("GET", "42/reviews?per_page=2", "");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.header("link"), std::string("<") + kPull42 + "/reviews?page=2&per_page=2>; rel=\"next\", <" +
                                      kPull42 + "/reviews?page=2&per_page=2>; rel=\"last\"");
  const json::Value rows = Parsed(first);
  EXPECT_EQ(At(rows, "0.body") + At(rows, "1.body"), q("one") + q("two"));
  const json::Value second = Parsed(send("GET", "42/reviews?per_page=2&page=2", ""));
  EXPECT_EQ(At(second, "0.body"), q("three"));
  EXPECT_EQ(At(second, "1"), "null");
}

TEST_F(ReviewsE2E, Refusals) {
  ASSERT_EQ(review("{}", "tb-maintainer").status, 200);
  struct Case {
    std::string actor, number, body, message, error;
  } cases[] = {
      {"tb-maintainer", "42", "{}", "Unprocessable Entity", "User can only have one pending review per pull request"},
      {"", "42", R"({"event":"LGTM"})", "Invalid request.\n\n\"LGTM\" is not a valid event.", "Invalid value for event"},
      {"tb-reviewer-login", "42", R"({"event":"APPROVE"})", "Unprocessable Entity",
       "Can not approve your own pull request"},
      {"", "42", R"({"event":"APPROVE","comments":[{"path":"README.md","body":"x","line":1}]})", "Unprocessable Entity",
       "pull_request_review_thread.path diff too large"},
      {"", "42", R"({"event":"APPROVE","comments":[{"path":"pkg/http/retry.go","body":"x","line":60}]})",
       "Unprocessable Entity", "pull_request_review_thread.line must be part of the diff"},
  };
  for (const Case& k : cases) {
    const testhttp::Response r = review(k.body, k.actor, k.number);
    EXPECT_EQ(r.status, 422) << k.body;
    json::Object want;
    want["message"] = k.message;
    want["documentation_url"] = kDocs;
    want["errors"] = json::Array{json::Value(k.error)};
    want["status"] = "422";
    EXPECT_EQ(r.body, json::ToString(json::Value(want)) + "\n") << k.body;
  }
  // Nothing was stored by them: the next review is the second.
  const testhttp::Response next = review(R"({"event":"APPROVE"})");
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(At(Parsed(next), "id"), "9100002");
  // The repository is private: who may not read it finds no pull request.
  EXPECT_EQ(review(R"({"event":"APPROVE"})", "tb-contributor", "41").status, 404);
  EXPECT_EQ(review("{}", "nobody-at-all").status, 401);
}

}  // namespace
