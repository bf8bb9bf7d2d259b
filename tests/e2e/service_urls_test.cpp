// The API's URLs lead back to the twin that answered: bodies and Link
// headers of the real binary carry the request's own origin (scheme, Host
// and port), pages can be followed link by link, and URLs on other hosts
// (html_url, avatars, documentation) keep theirs. The service's own bytes,
// under VELMOR_PRESERVE_SERVICE_URLS=1, are compared in pulls_read_test.
#include "e2e/shared_twin.hpp"
#include "support/http.hpp"

#include "json/json.hpp"

#include <gtest/gtest.h>

using namespace e2e;

namespace {

const std::string kRepo = "/repos/tb-owner/tb-repo";

// The text at a dotted path of a JSON object ("" when absent).
std::string Text(const std::string& body, const std::vector<std::string>& path) {
  auto r = json::Parse(body);
  const json::Value* v = r.ok ? &r.value : nullptr;
  for (const auto& k : path) {
    const auto* o = v ? v->if_object() : nullptr;
    v = o ? o->if_contains(k) : nullptr;
  }
  const auto* s = v ? v->if_string() : nullptr;
  return s ? std::string(s->data(), s->size()) : std::string();
}

class ServiceURLs : public SharedTwin<ServiceURLs> {
 protected:
  static testhttp::Response Get(const std::string& target,
                                const std::vector<std::pair<std::string, std::string>>& headers) {
    return testhttp::Do(port, "GET", target, "", headers);
  }
  static std::string Self() { return "127.0.0.1:" + std::to_string(port); }
};

// One reviewed answer with its URLs on the twin's default address.
TEST_F(ServiceURLs, RewrittenGolden) {
  const std::string golden = Golden("pull_41_rewritten.json");
  ASSERT_FALSE(golden.empty());
  auto r = Get(kRepo + "/pulls/41", {{"Host", "127.0.0.1:8080"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, golden);
  EXPECT_EQ(r.body.find("api.example.com"), std::string::npos);
}

// The origin is the request's: its scheme (TLS at a proxy in front of the
// twin shows as X-Forwarded-Proto), its host and its port. The same target
// asked with another origin gets its own links, never a kept answer made for
// another one.
TEST_F(ServiceURLs, EachRequestGetsItsOwnOrigin) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string origin;
  } cases[] = {
      {{{"Host", Self()}}, "http://" + Self()},
      {{{"Host", Self()}, {"X-Forwarded-Proto", "HTTPS"}}, "https://" + Self()},
      {{{"Host", "localhost:" + std::to_string(port)}}, "http://localhost:" + std::to_string(port)},
      {{}, "http://127.0.0.1"},
      {{{"Host", Self()}}, "http://" + Self()},
  };
  for (const auto& c : cases) {
    auto r = Get(kRepo + "/pulls/41", c.headers);
    ASSERT_EQ(r.status, 200) << c.origin;
    EXPECT_EQ(Text(r.body, {"url"}), c.origin + kRepo + "/pulls/41");
    EXPECT_EQ(Text(r.body, {"_links", "commits", "href"}), c.origin + kRepo + "/pulls/41/commits");
    EXPECT_EQ(Text(r.body, {"base", "repo", "url"}), c.origin + kRepo);
    EXPECT_EQ(Text(r.body, {"user", "url"}), c.origin + "/users/tb-contributor");
    // Only the API's host: the web, avatars and documentation keep theirs.
    EXPECT_EQ(Text(r.body, {"html_url"}), "https://example.com/tb-owner/tb-repo/pull/41");
    EXPECT_EQ(Text(r.body, {"user", "avatar_url"}).rfind("https://avatars.example.com/", 0), 0u);
  }
  auto missing = Get(kRepo + "/pulls/abc/commits", {{"Host", Self()}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Text(missing.body, {"url"}), "http://" + Self() + kRepo + "/pulls/abc/commits");
  EXPECT_EQ(Text(missing.body, {"documentation_url"}),
            "https://docs.example.com/rest/pulls/pulls#list-commits-on-a-pull-request");
}

// A paging client follows the Link header from page to page.
TEST_F(ServiceURLs, PagesFollowTheLinkHeader) {
  const std::string origin = "http://" + Self();
  auto first = Get(kRepo + "/pulls?per_page=1", {{"Host", Self()}});
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.header("link"), "<" + origin + kRepo + R"(/pulls?page=2&per_page=1>; rel="next", <)" + origin +
                                      kRepo + R"(/pulls?page=4&per_page=1>; rel="last")");
  std::vector<std::string> numbers;
  testhttp::Response page = first;
  for (int guard = 0; guard < 10; ++guard) {
    auto parsed = json::Parse(page.body);
    ASSERT_TRUE(parsed.ok && parsed.value.is_array() && parsed.value.get_array().size() == 1) << page.body;
    numbers.push_back(json::ToString(parsed.value.get_array()[0].get_object().at("number")));
    const std::string link = page.header("link");
    const size_t next = link.find(R"(>; rel="next")");
    if (next == std::string::npos) break;
    const size_t open = link.rfind('<', next);
    const std::string target = link.substr(open + 1, next - open - 1);
    ASSERT_EQ(target.rfind(origin, 0), 0u) << target;
    page = Get(target.substr(origin.size()), {{"Host", Self()}});
    ASSERT_EQ(page.status, 200) << target;
  }
  EXPECT_EQ(numbers, (std::vector<std::string>{"44", "43", "42", "41"}));
}

}  // namespace
