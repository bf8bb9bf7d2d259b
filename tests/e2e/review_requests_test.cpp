// Review requests on the boot world through the real binary: the seeded
// request of pull request 41, requesting a collaborator (the printed effect
// and the full repository objects of head and base), the refusals, and
// withdrawing. Each test starts from a reset world.
#include "e2e/answer_json.hpp"
#include "e2e/shared_twin.hpp"
#include "support/http.hpp"

#include "json/json.hpp"

#include <gtest/gtest.h>

using namespace e2e;

namespace {

class ReviewRequestsE2E : public SharedTwin<ReviewRequestsE2E> {
 public:
  static constexpr const char* kEvents = "--events=public";
  static constexpr bool kResetEachTest = true;

 protected:
  static testhttp::Response send(const std::string& method, const std::string& number, const std::string& body = "",
                                 const std::string& actor = "") {
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
    if (!actor.empty()) headers.emplace_back("X-Velmor-Actor", actor);
    return testhttp::Do(port, method, "/repos/tb-owner/tb-repo/pulls/" + number + "/requested_reviewers", body,
                        headers);
  }
  static std::string q(const std::string& s) { return json::StringLiteral(s); }
  // The request's origin as the test client's Host header names it.
  static std::string origin() { return "http://127.0.0.1"; }
};

TEST_F(ReviewRequestsE2E, RequestListAndWithdrawACollaborator) {
  const testhttp::Response seeded = send("GET", "41");
  ASSERT_EQ(seeded.status, 200) << seeded.body;
  const json::Value s = Parsed(seeded);
  EXPECT_EQ(At(s, "users.0.login"), q("tb-reviewer-login"));
  EXPECT_EQ(At(s, "users.0.url"), q(origin() + "/users/tb-reviewer-login"));  // answers lead back to the twin
  EXPECT_EQ(At(s, "users.1"), "null");
  EXPECT_EQ(At(s, "teams"), "[]");

  const std::string effect = "{*} FX  pull_request:tb-owner/tb-repo#41 {*}";
  const size_t before = printed(effect, 0);
  const testhttp::Response made = send("POST", "41", R"({"reviewers":["tb-maintainer"]})");
  ASSERT_EQ(made.status, 201) << made.body;
  const json::Value m = Parsed(made);
  const std::pair<const char*, std::string> fields[] = {
      {"requested_reviewers.0.login", q("tb-reviewer-login")},
      {"requested_reviewers.1.login", q("tb-maintainer")},
      {"head.repo.full_name", q("tb-owner/tb-repo")},
      {"head.repo.git_url", q("git://example.com/tb-owner/tb-repo.git")},
      {"head.repo.url", q(origin() + "/repos/tb-owner/tb-repo")},
      {"head.repo.hooks_url", q(origin() + "/repos/tb-owner/tb-repo/hooks")},
      {"base.repo.collaborators", "null"},
      {"base.repo.private", "true"},
      {"base.repo.owner.login", q("tb-owner")},
      {"base.ref", q("tb-base-branch")},
      {"updated_at", q("2026-02-01T00:00:00Z")},
  };
  for (const auto& [path, want] : fields) EXPECT_EQ(At(m, path), want) << path;
  EXPECT_EQ(printed(effect, before + 1), before + 1) << twin->Stdout();
  EXPECT_EQ(At(Parsed(send("GET", "41")), "users.1.login"), q("tb-maintainer"));

  const testhttp::Response removed = send("DELETE", "41", R"({"reviewers":["tb-maintainer","tb-reviewer-login"]})");
  ASSERT_EQ(removed.status, 200) << removed.body;
  const json::Value r = Parsed(removed);
  EXPECT_EQ(At(r, "requested_reviewers"), "[]");
  EXPECT_EQ(r.as_object().size(), 36u);
  EXPECT_EQ(At(r, "url"), q(origin() + "/repos/tb-owner/tb-repo/pulls/41"));
  EXPECT_EQ(send("GET", "41").body, "{\"teams\":[],\"users\":[]}\n");
}

TEST_F(ReviewRequestsE2E, Refusals) {
  const std::string notCollaborator =
      "Reviews may only be requested from collaborators. One or more of the users or teams you specified is not a "
      "collaborator of the tb-owner/tb-repo repository.";
  const struct {
    std::string method, number, body, actor;
    int status;
    std::string message;
  } cases[] = {
      {"POST", "42", R"({"reviewers":["tb-reviewer-login"]})", "", 422,
       "Review cannot be requested from pull request author."},
      {"POST", "41", R"({"reviewers":["stranger"]})", "", 422, notCollaborator},
      {"POST", "41", R"({"team_reviewers":["reviewers"]})", "", 422, notCollaborator},
      {"POST", "41", "{}", "", 422, "No reviewers or team reviewers were specified."},
      // tb-contributor may not read the private repository: nothing is there.
      {"POST", "41", R"({"reviewers":["tb-maintainer"]})", "tb-contributor", 404, "Not Found"},
      {"DELETE", "41", "{}", "", 422, "Invalid request.\n\n\"reviewers\" wasn't supplied."},
      {"DELETE", "41", R"({"reviewers":["tb-reviewer-login"]})", "tb-contributor", 404, "Not Found"},
      {"DELETE", "99", R"({"reviewers":[]})", "", 404, "Not Found"},
  };
  for (const auto& c : cases) {
    const testhttp::Response a = send(c.method, c.number, c.body, c.actor);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.body;
    EXPECT_EQ(At(Parsed(a), "message"), q(c.message)) << c.method << " " << c.body;
  }
  // Nothing changed.
  EXPECT_EQ(At(Parsed(send("GET", "41")), "users.1"), "null");
}

}  // namespace
