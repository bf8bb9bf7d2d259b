// Editing pull requests of the boot world through the real binary: closing,
// retitling, retargeting onto another branch with its files re-projected
// from git, the refusals, and who may do it. Each test starts from a reset
// world.
#include "e2e/shared_twin.hpp"
#include "support/http.hpp"

#include "json/json.hpp"

#include <gtest/gtest.h>

using namespace e2e;

namespace {

// Sends partial edits as PATCH requests to the running twin and judges them mainly by the JSON
// that comes back. Requests go out through patch, object parses the answer, and text reads its
// string members; booleans and numbers are compared in serialized form instead, because text gives
// "" for them. The edits build on the state left by earlier requests in the same test, so the
// order of calls within a test matters.
class PatchPullE2E : public SharedTwin<PatchPullE2E> {
 public:
  // Needed because the edits are not undone: 42 keeps its new title and 41 its new base.
  static constexpr bool kResetEachTest = true;

 protected:
  static testhttp::Response patch(const std::string& number, const std::string& body, const std::string& actor = "") {
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
    // An empty actor leaves the header out altogether, which is how the "" rows of the refusals
    // are sent.
    if (!actor.empty()) headers.emplace_back("X-Velmor-Actor", actor);
    return testhttp::Do(port, "PATCH", "/repos/tb-owner/tb-repo/pulls/" + number, body, headers);
  }
  static json::Object object(const testhttp::Response& r) {
    auto parsed = json::Parse(r.body);
    // A body that is not a JSON object fails the test here but still yields an empty object, so
    // the caller carries on.
    EXPECT_TRUE(parsed.ok && parsed.value.is_object()) << r.body;
    return parsed.ok && parsed.value.is_object() ? parsed.value.get_object() : json::Object{};
  }
  static std::string text(const json::Object& o, std::string_view key) {
    const json::Value* v = o.if_contains(key);
    // A missing member, a null and a non-string all read as "", so a match between two text
    // results does not prove that either is there.
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  }
};

TEST_F(PatchPullE2E, CloseAndReopen) {
  auto r = patch("42", R"({"state":"closed","title":"Retry 503s, later"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  json::Object pr = object(r);
  EXPECT_EQ(text(pr, "state"), "closed");
  EXPECT_EQ(text(pr, "title"), "Retry 503s, later");
  EXPECT_EQ(text(pr, "closed_at"), text(pr, "updated_at"));
  // Without this, the comparison above would also pass with both times absent.
  EXPECT_FALSE(text(pr, "closed_at").empty());
  EXPECT_EQ(json::ToString(pr.at("merged")), "false");
  // The boot world's stored links are answered as stored, on the twin's
  // own origin.
  EXPECT_EQ(text(pr.at("_links").at("self").get_object(), "href"),
            "http://127.0.0.1/repos/tb-owner/tb-repo/pulls/42");
  // Closed is not merged.
  EXPECT_EQ(testhttp::Do(port, "GET", "/repos/tb-owner/tb-repo/pulls/42/merge").status, 404);

  r = patch("42", R"({"state":"open"})");
  ASSERT_EQ(r.status, 200) << r.body;
  pr = object(r);
  EXPECT_EQ(text(pr, "state"), "open");
  // Checked as a real null, since text could not tell it from a missing member.
  EXPECT_TRUE(pr.at("closed_at").is_null());
}

TEST_F(PatchPullE2E, RetargetReprojectsFromGit) {
  auto r = patch("41", R"({"base":"tb-add-retries"})");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Object pr = object(r);
  const json::Object& base = pr.at("base").get_object();
  EXPECT_EQ(text(base, "ref"), "tb-add-retries");
  EXPECT_EQ(text(base, "label"), "tb-owner:tb-add-retries");
  EXPECT_EQ(text(base, "sha"), "49913d2fa2488d8b8dd4d1b35ce4aad05593c458");
  // Against the other branch the pull request also reverts its retry change.
  EXPECT_EQ(json::ToString(pr.at("changed_files")), "2");
  // The retry commit is on the base's side only, so the head still adds just its own commit.
  EXPECT_EQ(json::ToString(pr.at("commits")), "1");
}

TEST_F(PatchPullE2E, Refusals) {
  struct Case {
    const char* number;
    const char* body;
    const char* actor;
    int status;
    const char* message;
  } cases[] = {
      {"41", R"({"base":"tb-fix-pagination"})", "", 422, "Validation Failed"},  // its own head
      {"41", R"({"base":null})", "", 422, "Validation Failed"},
      {"41", R"({"title":"x"})", "ghost", 401, "Bad credentials"},
      {"41", R"({"title":"x"})", "tb-contributor", 404, "Not Found"},  // may not see the private repository
      {"9999", R"({"title":"x"})", "", 404, "Not Found"},
  };
  for (const auto& c : cases) {
    auto r = patch(c.number, c.body, c.actor);
    EXPECT_EQ(r.status, c.status) << c.body << " " << c.actor;
    json::Object o = object(r);
    // Only the message is compared, so the two 422 rows do not pin which field was refused.
    EXPECT_EQ(text(o, "message"), c.message);
    EXPECT_EQ(text(o, "documentation_url"), "https://docs.example.com/rest/pulls/pulls#update-a-pull-request");
  }
}

TEST_F(PatchPullE2E, CollaboratorsEditAndABadBodyOnlyTouchesTheTime) {
  auto r = patch("43", R"({"body":null,"maintainer_can_modify":false})", "tb-maintainer");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Object pr = object(r);
  EXPECT_TRUE(pr.at("body").is_null());
  EXPECT_EQ(json::ToString(pr.at("maintainer_can_modify")), "false");

  // The empty edit gives the baseline: an unreadable body must leave the same pull request, apart
  // from the update time erased below.
  json::Object before = object(patch("44", "{}"));
  json::Object after = object(patch("44", "{this is not json"));
  before.erase("updated_at");
  after.erase("updated_at");
  EXPECT_EQ(json::ToString(after), json::ToString(before));
}

}  // namespace
