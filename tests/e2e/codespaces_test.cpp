// Creating codespaces for the boot world's pull requests through the real
// binary: the generated names and ids, the defaults, the body variants and
// the refusals with their exact bodies. Each test starts from a reset world;
// the API's URLs keep the service's host so that answers compare whole.
#include "e2e/answer_json.hpp"
#include "e2e/shared_twin.hpp"
#include "support/http.hpp"

#include "json/json.hpp"

#include <gtest/gtest.h>

using namespace e2e;

namespace {

constexpr const char* kCodespaceDocs =
    "https://docs.example.com/rest/codespaces/codespaces#create-a-codespace-from-a-pull-request";

class CodespacesE2E : public SharedTwin<CodespacesE2E> {
 public:
  static constexpr bool kResetEachTest = true;
  static constexpr bool kPreserveServiceURLs = true;

 protected:
  static testhttp::Response create(const std::string& body, const std::string& token = "t",
                                   const std::string& actor = "", const std::string& path = "/pulls/42/codespaces") {
    std::vector<std::pair<std::string, std::string>> h;
    if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
    if (!actor.empty()) h.emplace_back("X-Velmor-Actor", actor);
    h.emplace_back("Content-Type", "application/json");
    return testhttp::Do(port, "POST", "/repos/tb-owner/tb-repo" + path, body, h);
  }
};

TEST_F(CodespacesE2E, CreatedOnTheHeadBranchWithItsDefaults) {
  testhttp::Response r = create("");
  ASSERT_EQ(r.status, 201) << r.body;
  const json::Value cs = Parsed(r);
  const std::string name = "tb-owner-tb-owner-tb-repo-66dygbdaaa";
  const std::string url = "https://api.example.com/user/codespaces/" + name;
  const std::pair<const char*, std::string> want[] = {
      {"name", "\"" + name + "\""},
      {"id", "1"},
      {"environment_id", "\"00000001-0000-4000-8001-000000000001\""},
      {"state", "\"Queued\""},
      {"location", "\"WestUs2\""},
      {"idle_timeout_minutes", "30"},
      {"retention_period_minutes", "43200"},
      {"git_status",
       R"({"ahead":0,"behind":0,"has_uncommitted_changes":false,"has_unpushed_changes":false,"ref":"tb-add-retries"})"},
      {"url", "\"" + url + "\""},
      {"machines_url", "\"" + url + "/machines\""},
      {"start_url", "\"" + url + "/start\""},
      {"stop_url", "\"" + url + "/stop\""},
      {"web_url", "\"https://" + name + ".codespaces.example.com\""},
      {"pulls_url", "\"https://api.example.com/repos/tb-owner/tb-repo/pulls/42\""},
      {"machine",
       R"({"cpus":4,"display_name":"4 cores, 16 GB RAM, 64 GB storage","memory_in_bytes":17179869184,)"
       R"("name":"standardLinux","operating_system":"linux","prebuild_availability":"none",)"
       R"("storage_in_bytes":68719476736})"},
      {"devcontainer_path", "null"},
      {"display_name", "null"},
      {"prebuild", "null"},
      {"recent_folders", "[]"},
      {"runtime_constraints", R"({"allowed_port_privacy_settings":["public","private"]})"},
      {"pending_operation", "false"},
      {"owner.login", "\"tb-owner\""},
      {"owner.id", "1038"},
      {"owner.node_id", "\"tb-tb-owner-node-id\""},
      {"owner.gravatar_id", "\"\""},
      {"owner.following_url", "\"https://api.example.com/users/tb-owner/following{/other_user}\""},
      {"repository.full_name", "\"tb-owner/tb-repo\""},
      {"repository.name", "\"tb-repo\""},
      {"repository.private", "true"},
      {"repository.owner.login", "\"tb-owner\""},
      {"repository.compare_url", "\"https://api.example.com/repos/tb-owner/tb-repo/compare/{base}...{head}\""},
      {"repository.default_branch", "\"tb-base-branch\""},
  };
  for (const auto& [path, value] : want) EXPECT_EQ(At(cs, path), value) << path;
  EXPECT_EQ(cs.get_object().size(), 30u);
  EXPECT_EQ(At(cs, "owner"), At(cs, "billable_owner"));
  EXPECT_EQ(cs.get_object().at("owner").get_object().size(), 19u);
  EXPECT_EQ(cs.get_object().at("repository").get_object().size(), 47u);
  EXPECT_EQ(At(cs, "created_at"), At(cs, "updated_at"));
  EXPECT_EQ(At(cs, "created_at"), At(cs, "last_used_at"));
  EXPECT_TRUE(Like(At(cs, "created_at"), "\"2026-02-01T00:00:{d}Z\"")) << At(cs, "created_at");

  // Nothing checks for an existing one: the next is another codespace.
  const json::Value second = Parsed(create("null"));
  EXPECT_EQ(At(second, "name"), "\"tb-owner-tb-owner-tb-repo-vwj5rifaaa\"");
  EXPECT_EQ(At(second, "environment_id"), "\"00000002-0000-4000-8002-000000000002\"");
}

TEST_F(CodespacesE2E, BodyVariants) {
  struct Case {
    const char* body;
    const char* path;
    const char* value;
  } cases[] = {
      {R"({"geo":"UsWest","location":"WestEurope"})", "location", "\"WestUs2\""},
      {R"({"location":"westeurope"})", "location", "\"WestUs2\""},
      {R"({"location":"SouthEastAsia"})", "location", "\"SouthEastAsia\""},
      {R"({"geo":"EuropeWest"})", "location", "\"WestEurope\""},
      {R"({"idle_timeout_minutes":null})", "idle_timeout_minutes", "30"},
      {R"({"idle_timeout_minutes":"45"})", "idle_timeout_minutes", "45"},
      {R"({"idle_timeout_minutes":true})", "idle_timeout_minutes", "0"},
      {R"({"retention_period_minutes":60.9})", "retention_period_minutes", "60"},
      {R"({"machine":"premiumLinux"})", "machine.name", "\"premiumLinux\""},
      {R"({"machine":""})", "machine.name", "\"standardLinux\""},
      {R"({"display_name":"mine","devcontainer_path":7})", "display_name", "\"mine\""},
      {R"({"display_name":"mine","devcontainer_path":7})", "devcontainer_path", "null"},
  };
  for (const auto& c : cases) {
    testhttp::Response r = create(c.body);
    ASSERT_EQ(r.status, 201) << c.body << r.body;
    EXPECT_EQ(At(Parsed(r), c.path), c.value) << c.body;
  }
  // Upper-case path names: a lower-case name, the URL in the case sent.
  testhttp::Response r = testhttp::Do(port, "POST", "/repos/TB-Owner/TB-Repo/pulls/41/codespaces", "",
                                      {{"Authorization", "Bearer t"}});
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_TRUE(Like(At(Parsed(r), "name"), "\"tb-owner-tb-owner-tb-repo-ioiaao7baa\"")) << r.body;
  EXPECT_EQ(At(Parsed(r), "git_status.ref"), "\"tb-fix-pagination\"");
}

TEST_F(CodespacesE2E, Refusals) {
  struct Case {
    const char* body;
    const char* token;
    const char* actor;
    const char* path;
    int status;
    const char* message;
  } cases[] = {
      {"", "", "", "/pulls/42/codespaces", 401, "Requires authentication"},
      // A credential for a login that names no user.
      {"", "t", "ghost", "/pulls/42/codespaces", 401, "Requires authentication"},
      {"[]", "t", "", "/pulls/42/codespaces", 400, "Problems parsing JSON"},
      {"\"x\"", "t", "", "/pulls/42/codespaces", 400, "Problems parsing JSON"},
      {"{oops", "t", "", "/pulls/42/codespaces", 400, "Problems parsing JSON"},
      {"", "t", "", "/pulls/9999/codespaces", 404, "Not Found"},
      {"", "t", "", "/pulls/x/codespaces", 404, "Not Found"},
      // The repository is private: a known user without standing cannot see it.
      {"", "t", "tb-contributor", "/pulls/42/codespaces", 404, "Not Found"},
  };
  for (const auto& c : cases) {
    testhttp::Response r = create(c.body, c.token, c.actor, c.path);
    EXPECT_EQ(r.status, c.status) << c.body << " " << c.actor << " " << c.path;
    EXPECT_EQ(r.body, Envelope(kCodespaceDocs, c.message, c.status)) << c.body << " " << c.actor;
  }
  // None was made: the first codespace still gets the first id.
  EXPECT_EQ(At(Parsed(create("")), "id"), "1");
}

}  // namespace
