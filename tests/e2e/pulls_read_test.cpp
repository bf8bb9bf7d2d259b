// Reading pull requests from the real binary on the canonical world: the
// full objects of #41 and #44 byte for byte against golden files (written
// from the twin's own answers: they hold its bytes still, they do not prove
// them the service's), the list with its filters, refusals and links,
// commits and files, the private repository's not-found answers, and which
// reads step the clock.
#include "e2e/shared_twin.hpp"
#include "support/http.hpp"

#include "json/json.hpp"

#include <gtest/gtest.h>

using namespace e2e;

namespace {

const std::string kRepo = "/repos/tb-owner/tb-repo";
const std::string kDocs = "https://docs.example.com/rest/pulls/pulls";
const std::string kApi = "https://api.example.com/repos/tb-owner/tb-repo";

json::Value Parse(const std::string& body) {
  auto r = json::Parse(body);
  return r.ok ? r.value : json::Value(nullptr);
}

// The "number" of every element of a JSON array, as "[44,43]".
std::string Numbers(const std::string& body) {
  const json::Value v = Parse(body);
  std::string out;
  if (const auto* a = v.if_array()) {
    for (size_t i = 0; i < a->size(); ++i) {
      const auto* o = (*a)[i].if_object();
      const json::Value* n = o ? o->if_contains("number") : nullptr;
      out += (i ? "," : "") + (n ? json::ToString(*n) : std::string("?"));
    }
  }
  return "[" + out + "]";
}

class PullsRead : public SharedTwin<PullsRead> {
 public:
  // The golden files and links carry the API's URLs as the service writes them.
  static constexpr bool kPreserveServiceURLs = true;

 protected:
  static testhttp::Response Get(const std::string& target,
                                const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return testhttp::Do(port, "GET", target, "", headers);
  }
};

TEST_F(PullsRead, GoldenPullRequests) {
  for (const char* n : {"41", "44"}) {
    const std::string golden = Golden(std::string("pull_") + n + ".json");
    ASSERT_FALSE(golden.empty()) << n;
    const json::Value parsed = Parse(golden);
    ASSERT_TRUE(parsed.is_object()) << n;
    EXPECT_EQ(parsed.get_object().size(), 48u) << n;

    for (const char* accept : {"", "application/vnd.github+json", "application/vnd.github.diff"}) {
      std::vector<std::pair<std::string, std::string>> headers;
      if (*accept) headers.push_back({"Accept", accept});
      auto r = Get(kRepo + "/pulls/" + n, headers);
      EXPECT_EQ(r.status, 200) << n << " " << accept;
      EXPECT_EQ(r.header("content-type"), "application/json");
      EXPECT_EQ(r.body, golden) << n << " " << accept;
    }
  }
  auto r = Get(kRepo + "/pulls/41", {{"Accept", "text/html"}});
  EXPECT_EQ(r.status, 406);
  EXPECT_EQ(r.body, R"({"documentation_url":")" + kDocs + R"(#get-a-pull-request","message":"Unacceptable"})" "\n");
}

TEST_F(PullsRead, EachOperationHasItsOwnNotFound) {
  struct Case {
    std::string target, body;
  } cases[] = {
      {kRepo + "/pulls/45", R"({"documentation_url":")" + kDocs + R"(#get-a-pull-request","message":"Not Found",)"
                            R"("status":"404"})"},
      {"/repos/tb-owner/nothing/pulls", R"({"documentation_url":")" + kDocs + R"(#list-pull-requests",)"
                                        R"("message":"Not Found","status":"404"})"},
      {kRepo + "/pulls/abc/commits", R"({"documentation_url":")" + kDocs + R"(#list-commits-on-a-pull-request",)"
                                     R"("message":"Not Found","status":"404","url":")" + kApi +
                                         R"(/pulls/abc/commits"})"},
      {kRepo + "/pulls/-3/files", R"({"documentation_url":")" + kDocs + R"(#list-pull-requests-files",)"
                                  R"("message":"Not Found","status":"404","url":")" + kApi + R"(/pulls/-3/files"})"},
  };
  for (const auto& c : cases) {
    auto r = Get(c.target);
    EXPECT_EQ(r.status, 404) << c.target;
    EXPECT_EQ(r.body, c.body + "\n") << c.target;
  }
}

TEST_F(PullsRead, PrivateRepositoryIsThereOnlyForReaders) {
  const std::string targets[] = {kRepo + "/pulls/41", kRepo + "/pulls", kRepo + "/pulls/41/commits",
                                 kRepo + "/pulls/43/files"};
  // A known user who is no collaborator, and an unknown one: the not-found answers.
  for (const char* actor : {"tb-contributor", "nobody-at-all"}) {
    for (const auto& t : targets) {
      auto r = Get(t, {{"X-Velmor-Actor", actor}});
      EXPECT_EQ(r.status, 404) << actor << " " << t;
      EXPECT_NE(r.body.find("\"message\":\"Not Found\""), std::string::npos) << r.body;
    }
  }
  // A collaborator and the default acting user (the owner) read everything.
  for (const char* actor : {"tb-reviewer-login", ""}) {
    for (const auto& t : targets) {
      std::vector<std::pair<std::string, std::string>> headers;
      if (*actor) headers.push_back({"X-Velmor-Actor", actor});
      EXPECT_EQ(Get(t, headers).status, 200) << actor << " " << t;
    }
  }
}

TEST_F(PullsRead, List) {
  struct Case {
    std::string query, numbers, link;
  } cases[] = {
      {"", "[44,43,42,41]", ""},
      {"?state=closed", "[]", ""},
      {"?state=all&direction=asc", "[41,42,43,44]", ""},
      {"?sort=popularity", "[41,42,43,44]", ""},
      {"?sort=updated&direction=desc", "[44,42,41,43]", ""},
      {"?head=TB-OWNER:tb-fix-pagination", "[41]", ""},
      {"?head=TB-ADD-RETRIES", "[42]", ""},
      {"?base=TB-Base-Branch&per_page=500", "[44,43,42,41]", ""},
      {"?base=main", "[]", ""},
      {"?per_page=2", "[44,43]",
       "<" + kApi + R"(/pulls?page=2&per_page=2>; rel="next", <)" + kApi + R"(/pulls?page=2&per_page=2>; rel="last")"},
      {"?per_page=3&page=2&state=open&q=a%20b", "[41]",
       "<" + kApi + R"(/pulls?page=1&per_page=3&q=a+b&state=open>; rel="prev", <)" + kApi +
           R"(/pulls?page=1&per_page=3&q=a+b&state=open>; rel="first")"},
      {"?page=9223372036854775807", "[]",
       "<" + kApi + R"(/pulls?page=9223372036854775806&per_page=30>; rel="prev", <)" + kApi +
           R"(/pulls?page=1&per_page=30>; rel="first")"},
  };
  for (const auto& c : cases) {
    auto r = Get(kRepo + "/pulls" + c.query);
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(Numbers(r.body), c.numbers) << c.query;
    EXPECT_EQ(r.header("link"), c.link) << c.query;
    EXPECT_EQ(r.has("link"), !c.link.empty()) << c.query;
  }
  auto r = Get(kRepo + "/pulls?state=OPEN&page=0");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, R"({"documentation_url":")" + kDocs + R"(#list-pull-requests","errors":[{"code":"invalid",)"
                    R"("field":"state","message":"Invalid value for state: OPEN","resource":"PullRequest",)"
                    R"("value":"OPEN"}],"message":"Validation Failed"})" "\n");
}

TEST_F(PullsRead, CommitsAndFiles) {
  auto commits = Get(kRepo + "/pulls/41/commits");
  ASSERT_EQ(commits.status, 200);
  const json::Value list = Parse(commits.body);
  ASSERT_TRUE(list.is_array() && list.get_array().size() == 1) << commits.body;
  const json::Object& c = list.get_array()[0].get_object();
  EXPECT_EQ(c.size(), 9u);
  EXPECT_EQ(json::ToString(c.at("sha")), "\"a764a92a780c462d2f9da21248a5bee287937d58\"");
  EXPECT_FALSE(commits.has("link"));

  auto refused = Get(kRepo + "/pulls/41/commits?page=0");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body, R"({"documentation_url":")" + kDocs + R"(#list-commits-on-a-pull-request",)"
                          R"("errors":[{"code":"invalid","field":"page","resource":"PullRequest"}],)"
                          R"("message":"Validation Failed"})" "\n");

  struct Case {
    std::string number, files;
  } cases[] = {
      {"41", "pkg/page/cursor.go modified +12 -4 =16"},
      {"43", "pkg/store/index.go added +142 -0 =142; pkg/store/store.go modified +8 -140 =148"},
      {"44", "go.sum modified +57 -57 =114"},
  };
  for (const auto& k : cases) {
    auto r = Get(kRepo + "/pulls/" + k.number + "/files");
    ASSERT_EQ(r.status, 200) << k.number;
    std::string got;
    const json::Value files = Parse(r.body);
    ASSERT_TRUE(files.is_array()) << r.body;
    for (const json::Value& f : files.get_array()) {
      const json::Object& o = f.get_object();
      if (!got.empty()) got += "; ";
      got += std::string(o.at("filename").as_string()) + " " + std::string(o.at("status").as_string()) + " +" +
             json::ToString(o.at("additions")) + " -" + json::ToString(o.at("deletions")) + " =" +
             json::ToString(o.at("changes"));
      EXPECT_EQ(o.at("sha").as_string().size(), 40u);
      EXPECT_TRUE(o.at("patch").is_string());
    }
    EXPECT_EQ(got, k.files) << k.number;
    EXPECT_FALSE(r.has("link"));
  }
}

TEST(PullsReadClock, OnlyTheListAndTheFullObjectReadTheClock) {
  TwinProcess twin({{"--addr", "127.0.0.1:0", "--events=reads"}, {}});
  const int port = twin.WaitForPort();
  ASSERT_GT(port, 0) << twin.Stderr();
  struct Step {
    std::string target, accept, line;
  } steps[] = {
      {kRepo + "/pulls/41/commits", "", "00:00:00.000 REQ GET " + kRepo + "/pulls/41/commits -> 200"},
      {kRepo + "/pulls/43/files", "", "00:00:00.000 REQ GET " + kRepo + "/pulls/43/files -> 200"},
      {kRepo + "/pulls?state=OPEN", "", "00:00:00.000 REQ GET " + kRepo + "/pulls -> 422"},
      {kRepo + "/pulls/45", "", "00:00:00.000 REQ GET " + kRepo + "/pulls/45 -> 404"},
      {kRepo + "/pulls", "", "00:00:00.001 REQ GET " + kRepo + "/pulls -> 200"},
      {kRepo + "/pulls/41", "", "00:00:00.002 REQ GET " + kRepo + "/pulls/41 -> 200"},
      {kRepo + "/pulls/41", "text/html", "00:00:00.002 REQ GET " + kRepo + "/pulls/41 -> 406"},
      {kRepo + "/pulls/44", "", "00:00:00.003 REQ GET " + kRepo + "/pulls/44 -> 200"},
  };
  for (const auto& s : steps) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!s.accept.empty()) headers.push_back({"Accept", s.accept});
    EXPECT_GT(testhttp::Do(port, "GET", s.target, "", headers).status, 0) << s.target;
  }
  ASSERT_TRUE(twin.out().WaitFor([&](const std::string& text) { return Lines(text).size() >= std::size(steps); },
                                 10s))
      << twin.Stdout();
  const auto lines = Lines(twin.Stdout());
  for (size_t i = 0; i < std::size(steps); ++i)
    EXPECT_TRUE(Like(lines[i], steps[i].line + " ({d}ms)")) << lines[i] << " vs " << steps[i].line;
  twin.Stop();
}

}  // namespace
