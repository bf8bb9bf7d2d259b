// A review's life on the boot world through the real binary: tb-maintainer
// opens a pending review of pull request 42, rewords it and submits it;
// the owner dismisses it; a second pending review is deleted with its
// comment. Others meet the not-found answer where the review is not theirs,
// and the refusals of each step answer as the service does. Each test
// starts from a reset world.
#include "e2e/answer_json.hpp"
#include "e2e/shared_twin.hpp"
#include "support/http.hpp"

#include "json/json.hpp"

#include <gtest/gtest.h>

using namespace e2e;

namespace {

constexpr const char* kRetries = "49913d2fa2488d8b8dd4d1b35ce4aad05593c458";  // head of 42
const std::string kDocs = "https://docs.example.com/rest/pulls/reviews#";

class ReviewLifecycleE2E : public SharedTwin<ReviewLifecycleE2E> {
 public:
  static constexpr const char* kEvents = "--events=public";
  static constexpr bool kResetEachTest = true;

 protected:
  static testhttp::Response send(const std::string& method, const std::string& target, const std::string& body,
                                 const std::string& actor = "") {
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
    if (!actor.empty()) headers.emplace_back("X-Velmor-Actor", actor);
    return testhttp::Do(port, method, "/repos/tb-owner/tb-repo/pulls/42/reviews" + target, body, headers);
  }
  // A pending review of tb-maintainer with one comment on line 30 of retry.go.
  static std::string openPending() {
    const testhttp::Response r = send(
        "POST", "", R"({"body":"Draft.","comments":[{"path":"pkg/http/retry.go","body":"Close it?","line":30}]})",
        "tb-maintainer");
    EXPECT_EQ(r.status, 200) << r.body;
    return At(Parsed(r), "id");
  }
  static std::string q(const std::string& s) { return json::StringLiteral(s); }
  static std::string envelope(const std::string& message, const std::string& anchor, int status) {
    json::Object o;
    o["message"] = message;
    o["documentation_url"] = kDocs + anchor;
    o["status"] = std::to_string(status);
    return json::ToString(json::Value(o)) + "\n";
  }
};

TEST_F(ReviewLifecycleE2E, EditSubmitAndDismiss) {
  const std::string id = openPending();
  const std::string one = "/" + id;
  // Not the owner's to touch, nor to know of.
  EXPECT_EQ(send("PUT", one, R"({"body":"x"})").body,
            envelope("Not Found", "update-a-review-for-a-pull-request", 404));
  EXPECT_EQ(send("POST", one + "/events", R"({"event":"APPROVE"})").body,
            envelope("Not Found", "submit-a-review-for-a-pull-request", 404));
  // The repository is private: a stranger finds nothing at all.
  EXPECT_EQ(send("PUT", one, R"({"body":"x"})", "nobody-at-all").status, 404);

  const testhttp::Response edited = send("PUT", one, R"({"body":"Reworded."})", "tb-maintainer");
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(At(Parsed(edited), "body"), q("Reworded."));
  EXPECT_EQ(At(Parsed(edited), "state"), q("PENDING"));

  const testhttp::Response submitted =
      send("POST", one + "/events", R"({"event":"REQUEST_CHANGES","body":"Please close it."})", "tb-maintainer");
  ASSERT_EQ(submitted.status, 200) << submitted.body;
  const json::Value v = Parsed(submitted);
  const std::pair<const char*, std::string> fields[] = {
      {"id", id},
      {"state", q("CHANGES_REQUESTED")},
      {"body", q("Please close it.")},
      {"commit_id", q(kRetries)},
      {"user.login", q("tb-maintainer")},
      {"author_association", q("COLLABORATOR")},
  };
  for (const auto& [path, want] : fields) EXPECT_EQ(At(v, path), want) << path;
  EXPECT_NE(At(v, "submitted_at"), "null");
  EXPECT_EQ(send("POST", one + "/events", R"({"event":"COMMENT","body":"again"})", "tb-maintainer").status, 422);
  EXPECT_EQ(send("DELETE", one, "", "tb-maintainer").body,
            envelope("Can not delete a submitted review.", "delete-a-pending-review-for-a-pull-request", 422));
  // Submitted: now the owner sees it.
  EXPECT_EQ(At(Parsed(send("GET", one, "")), "state"), q("CHANGES_REQUESTED"));

  // tb-contributor may not read the private repository: nothing is there.
  EXPECT_EQ(send("PUT", one + "/dismissals", R"({"message":"Stale."})", "tb-contributor").body,
            envelope("Not Found", "dismiss-a-review-for-a-pull-request", 404));
  EXPECT_EQ(send("PUT", one + "/dismissals", "{}").status, 422);
  const testhttp::Response dismissed = send("PUT", one + "/dismissals", R"({"message":"Stale."})");
  ASSERT_EQ(dismissed.status, 200) << dismissed.body;
  EXPECT_EQ(At(Parsed(dismissed), "state"), q("DISMISSED"));
  EXPECT_EQ(At(Parsed(dismissed), "dismissal_message"), "null");
  const testhttp::Response again = send("PUT", one + "/dismissals", R"({"message":"Stale."})");
  EXPECT_EQ(again.status, 422);
  EXPECT_EQ(At(Parsed(again), "errors.0.field"), q("state"));
  EXPECT_EQ(At(Parsed(send("GET", one, "")), "state"), q("DISMISSED"));
}

TEST_F(ReviewLifecycleE2E, DeleteAPendingReviewWithItsComment) {
  const std::string one = "/" + openPending();
  EXPECT_EQ(send("DELETE", one, "").status, 404);  // the owner's eyes never saw it
  const testhttp::Response r = send("DELETE", one, "", "tb-maintainer");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(At(Parsed(r), "state"), q("PENDING"));
  EXPECT_EQ(At(Parsed(r), "body"), q("Draft."));
  EXPECT_EQ(send("GET", one + "/comments", "", "tb-maintainer").status, 404);
  EXPECT_EQ(send("DELETE", one, "", "tb-maintainer").status, 404);
  EXPECT_EQ(send("GET", "", "", "tb-maintainer").body, "[]\n");
}

}  // namespace
