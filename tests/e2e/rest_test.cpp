// The REST surface as it stands: the GitHub not-found body for paths no route
// matches, the route listing, and the merged state of a pull request.
#include "e2e/shared_twin.hpp"
#include "support/http.hpp"

#include <gtest/gtest.h>

using namespace e2e;

namespace {

class Rest : public SharedTwin<Rest> {
 protected:
};

TEST_F(Rest, PathsWithoutARouteGetTheNotFoundBody) {
  struct Case {
    const char* method;
    const char* target;
  } cases[] = {
      {"GET", "/nothing"},
      {"DELETE", "/repos/o/r/pulls"},
      {"POST", "/repos/o/r/pulls/1/merge"},
      {"GET", "/repos/o/r/pulls/1/merge/extra"},
      {"POST", "/_velmor"},
  };
  for (const auto& c : cases) {
    auto r = testhttp::Do(port, c.method, c.target);
    EXPECT_EQ(r.status, 404) << c.method << " " << c.target;
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body,
              "{\"documentation_url\":\"https://docs.example.com/rest\",\"message\":\"Not Found\","
              "\"status\":\"404\"}\n")
        << c.target;
  }
}

TEST_F(Rest, RouteListing) {
  auto r = testhttp::Do(port, "GET", "/_velmor/routes");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("{\"method\":\"GET\",\"template\":\"/repos/{owner}/{repo}/pulls/{pull_number}/merge\"}"),
            std::string::npos)
      << r.body;
}

TEST_F(Rest, MergedStateAnswersWithStatusAlone) {
  // The boot world holds no merged pull request: every form is the bare 404.
  for (const char* target : {"/repos/tb-owner/tb-repo/pulls/41/merge", "/repos/tb-owner/tb-repo/pulls/9999/merge",
                             "/repos/nobody/nothing/pulls/1/merge", "/repos/tb-owner/tb-repo/pulls/x/merge"}) {
    auto r = testhttp::Do(port, "GET", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "") << target;
    EXPECT_FALSE(r.has("content-type")) << target;
  }
}

}  // namespace
