// Alias routes and service-host URL rewriting, through the front door of a
// test twin that switches both on; and the two escapes links are written with.
#include "runtime/http_util.hpp"
#include "runtime/server.hpp"
#include "runtime/service_urls.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace runtime;

namespace {

std::pair<int, std::string> serve(Server& s, const std::string& method, const std::string& target,
                                  const std::string& body = "", HeaderMap h = {}, HeaderMap* outHeaders = nullptr,
                                  const std::string& host = "twin.local:9000") {
  HttpRequest req{method, target, std::move(h), body, true, host, false};
  HttpResponse resp;
  s.ServeHTTP(req, resp);
  resp.Finish();
  if (outHeaders) *outHeaders = resp.headers;
  return {resp.status, resp.body};
}

TEST(AliasValidation, PathAndRouteRules) {
  struct Case {
    const char* templ;
    const char* err;
  } paths[] = {
      {"/ok/{id}", nullptr},
      {"/_velmor/x", "HTTP alias uses reserved control path \"/_velmor/x\""},
      {"/_velmor", "HTTP alias uses reserved control path \"/_velmor\""},
      {"/a/../b", "HTTP path contains a dot segment: \"/a/../b\""},
      {"/a//b", "invalid HTTP path template \"/a//b\""},
      {"/a?b", "invalid HTTP path template \"/a?b\""},
      {"a", "invalid HTTP path template \"a\""},
  };
  for (const auto& c : paths) {
    auto err = httproutes::ValidatePath(c.templ);
    if (c.err) {
      ASSERT_TRUE(err.has_value()) << c.templ;
      EXPECT_EQ(*err, c.err);
    } else {
      EXPECT_FALSE(err.has_value()) << *err;
    }
  }
  std::vector<httproutes::Route> routes{{"GET", "/y/{id}"}, {"GET", "/z/{id}"}};
  EXPECT_FALSE(httproutes::Validate(routes, {{"POST", "/x/{id}", "/y/{id}", "GET"}}));
  EXPECT_EQ(*httproutes::Validate(routes, {{"POST", "/x/{key}", "/y/{id}", "GET"}}),
            "HTTP alias /x/{key} changes target path parameters of /y/{id}");
  EXPECT_EQ(*httproutes::Validate(routes, {{"POST", "/x/{id}", "/w/{id}", "GET"}}),
            "HTTP alias POST /x/{id} targets missing route GET /w/{id}");
  EXPECT_EQ(*httproutes::Validate(routes, {{"post", "/x/{id}", "/y/{id}", "GET"}}),
            "HTTP alias post /x/{id} names a method that is not upper-case");
  EXPECT_EQ(*httproutes::Validate(routes, {{"POST", "/x/{id}", "/y/{id}", "GET"}, {"POST", "/x/{id}/", "/z/{id}", "GET"}}),
            "HTTP alias POST /x/{id}/ conflicts with route GET /y/{id}");
  // Same shape as a plain route, targeting that same route: fine.
  EXPECT_FALSE(httproutes::Validate(routes, {{"GET", "/y/{id}", "/y/{id}", ""}}));
  EXPECT_EQ(httproutes::Pattern("/repos/{owner}/{repo}/pulls"), "repos/{}/{}/pulls");
}

class AliasTwin : public ::testing::Test {
 protected:
  void SetUp() override {
    TwinSpec spec;
    spec.BodyPolicy = "json";
    spec.Aliases = {{"GET", "/form/{id}", "/take/{id}", "POST"},
                    {"GET", "/jsononly/{id}", "/json/{id}", "POST"},
                    {"POST", "/read/{id}", "/show/{id}", "GET"}};
    spec.RequestEncodings = {{"POST", "/json/{id}", {"json"}, ""}};
    spec.ServiceHosts = {"api.example.com"};
    server = std::make_unique<Server>(spec);
    auto echo = [](Ctx& c) {
      json::Object q;
      for (auto& [k, v] : c.Query) {
        json::Array a;
        for (auto& x : v) a.push_back(json::Value(x));
        q[k] = std::move(a);
      }
      c.JSON(200, json::Object{{"id", c.Path("id")},
                               {"body", c.RawBody()},
                               {"ct", HeaderGet(c.Headers, "Content-Type")},
                               {"query", q}});
    };
    server->Handle("POST", "/take/{id}", echo);
    server->Handle("POST", "/json/{id}", echo);
    server->Handle("GET", "/show/{id}", echo);
    server->Handle("GET", "/links", [](Ctx& c) {
      c.JSONWithHeaders(200,
                        json::Object{{"url", "https://api.example.com/repos/o/r?x=1#f"},
                                     {"sub", "http://uploads.api.example.com/a"},
                                     {"longer", "https://api.example.community/a"},
                                     {"spaced", "https://api.example.com/a b"},
                                     {"plain", "api.example.com/x"},
                                     {"n", json::Value(12345678901234567.0)},
                                     {"big", std::uint64_t{18446744073709551615u}}},
                        {{"Location", "https://api.example.com/next"},
                         {"Link", "<https://api.example.com/p?page=2>; rel=\"next\", "
                                  "<https://api.example.com/p?page=5>; rel=\"last\"; title=\"https://api.example.com/q\""}});
    });
    ASSERT_FALSE(server->router().validateAliases({"/_replay/"}));
  }
  std::unique_ptr<Server> server;
};

TEST_F(AliasTwin, VerbChangingAliasesCarryArguments) {
  auto [st, body] = serve(*server, "GET", "/form/7?a=1&a=2&b=3");
  EXPECT_EQ(st, 200);
  EXPECT_EQ(body,
            "{\"body\":\"a=1&a=2&b=3\",\"ct\":\"application/x-www-form-urlencoded\",\"id\":\"7\","
            "\"query\":{\"a\":[\"1\",\"2\"],\"b\":[\"3\"]}}\n");
  auto [st2, body2] = serve(*server, "GET", "/jsononly/8?a=1&a=2&b=3");
  EXPECT_NE(body2.find("\"body\":\"{\\\"a\\\":\\\"1\\\",\\\"b\\\":\\\"3\\\"}\""), std::string::npos) << body2;
  EXPECT_NE(body2.find("\"ct\":\"application/json\""), std::string::npos);
  auto [st3, body3] = serve(*server, "POST", "/read/9?s=kept", "{\"n\": 5, \"s\": \"t\"}");
  EXPECT_NE(body3.find("\"query\":{\"n\":[\"5\"],\"s\":[\"kept\"]}"), std::string::npos) << body3;
  auto routes = server->router().Routes();
  bool sawAlias = false;
  for (auto& r : routes)
    if (r.Template == "/form/{id}") {
      sawAlias = true;
      EXPECT_EQ(r.Target, "/take/{id}");
      EXPECT_EQ(r.TargetMethod, "POST");
    }
  EXPECT_TRUE(sawAlias);
  auto counts = server->counters().Snapshot();
  EXPECT_EQ(counts["GET /take/{id}"], 1);  // counted under the target route
}

TEST_F(AliasTwin, ServiceURLsPointAtTheTwin) {
  HeaderMap h;
  auto [st, body] = serve(*server, "GET", "/links", "", {}, &h);
  EXPECT_EQ(body,
            "{\"big\":18446744073709551615,\"longer\":\"https://api.example.community/a\",\"n\":12345678901234568,"
            "\"plain\":\"api.example.com/x\",\"spaced\":\"https://api.example.com/a b\","
            "\"sub\":\"http://twin.local:9000/a\",\"url\":\"http://twin.local:9000/repos/o/r?x=1#f\"}\n");
  EXPECT_EQ(h["Location"].front(), "http://twin.local:9000/next");
  EXPECT_EQ(h["Link"].front(),
            "<http://twin.local:9000/p?page=2>; rel=\"next\", <http://twin.local:9000/p?page=5>; rel=\"last\"; "
            "title=\"https://api.example.com/q\"");
  auto [st2, body2] = serve(*server, "GET", "/links", "", {{"X-Forwarded-Proto", {"HTTPS"}}});
  EXPECT_NE(body2.find("https://twin.local:9000/repos/o/r"), std::string::npos);
  // The no-route answer is the runtime's own and is never rewritten.
  EXPECT_EQ(serve(*server, "GET", "/nothing").first, 404);
}

// The origin comes from the request's Host header: only a plain host name or
// address with a port may stand in the answer's links; any other Host leaves
// the service's URLs as they are, so a header cannot add links or parameters
// to a Link header or turn URLs into something else.
TEST_F(AliasTwin, OnlyAPlainHostBecomesTheOrigin) {
  struct Case {
    std::string host, origin;  // origin empty: nothing rewritten
  } cases[] = {
      {"127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"Twin-1.local", "http://Twin-1.local"},
      {"[::1]:9000", "http://[::1]:9000"},
      {"", "http://localhost"},
      {"a.test:65535", "http://a.test:65535"},
      {"a.test:123456", ""},
      {"a.test:x", ""},
      {"a.test, <https://evil.test/>", ""},
      {"a.test;rel=x", ""},
      {"a\"b", ""},
      {"a.test/path", ""},
      {"user@a.test", ""},
      {"a b", ""},
      {"[::1", ""},
      {"[zz]:1", ""},
  };
  for (const auto& c : cases) {
    HeaderMap h;
    auto [st, body] = serve(*server, "GET", "/links", "", {}, &h, c.host);
    EXPECT_EQ(st, 200) << c.host;
    const std::string origin = c.origin.empty() ? "https://api.example.com" : c.origin;
    EXPECT_NE(body.find("\"url\":\"" + origin + "/repos/o/r?x=1#f\""), std::string::npos) << c.host << body;
    EXPECT_EQ(h["Location"].front(), origin + "/next") << c.host;
    EXPECT_EQ(h["Link"].front().rfind("<" + origin + "/p?page=2>; rel=\"next\", <" + origin + "/p?page=5>", 0), 0u)
        << c.host;
  }
}

// One URL at a time, the exact host's short road and the general one alike.
TEST(ServiceURLs, WhichURLsAreRewritten) {
  const auto r = ServiceURLRewriter::For({"Api.Example.com"}, "http://127.0.0.1:8080");
  ASSERT_TRUE(r);
  struct Case {
    const char* in;
    const char* out;  // null: unchanged
  } cases[] = {
      {"https://api.example.com", "http://127.0.0.1:8080"},
      {"https://API.example.COM/a?b#c", "http://127.0.0.1:8080/a?b#c"},
      {"http://api.example.com?q=1", "http://127.0.0.1:8080?q=1"},
      {"https://api.example.com#f", "http://127.0.0.1:8080#f"},
      {"https://api.example.com:443/x", "http://127.0.0.1:8080/x"},
      {"https://u:p@api.example.com/x", "http://u:p@127.0.0.1:8080/x"},
      {"https://uploads.api.example.com/x", "http://127.0.0.1:8080/x"},
      {"https://api.example.com:44x/x", nullptr},
      {"https://api.example.com./x", nullptr},
      {"https://api.example.community/x", nullptr},
      {"https://xapi.example.com/x", nullptr},
      {"https://api.example.com/a\tb", nullptr},
      {"https://api.example.com/a\x7f", nullptr},
      {"https://api.example.com/\xc2\xa0", nullptr},  // a no-break space
      {"https://api.example.com/caf\xc3\xa9", "http://127.0.0.1:8080/caf\xc3\xa9"},
      {"HTTPS://api.example.com/x", nullptr},
      {"ftp://api.example.com/x", nullptr},
      {"https://example.com/api.example.com", nullptr},
      {"h", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(r->URL(c.in), c.out ? c.out : c.in) << c.in;
  EXPECT_FALSE(ServiceURLRewriter::For({}, "http://127.0.0.1:8080"));
  EXPECT_FALSE(ServiceURLRewriter::For({"api.example.com"}, ""));
}

TEST(ServiceURLs, PreserveSwitchesRewritingOff) {
  TwinSpec spec;
  spec.ServiceHosts = {"api.example.com"};
  for (const char* v : {"1", "true"}) {
    ::setenv("VELMOR_PRESERVE_SERVICE_URLS", v, 1);
    Server s(spec);
    ::unsetenv("VELMOR_PRESERVE_SERVICE_URLS");
    s.Handle("GET", "/u", [](Ctx& c) { c.JSON(200, json::Value("https://api.example.com/x")); });
    const bool preserved = std::string(v) == "1";
    EXPECT_EQ(serve(s, "GET", "/u").second,
              preserved ? "\"https://api.example.com/x\"\n" : "\"http://twin.local:9000/x\"\n");
  }
}

// A query value and path text escaped for a link: each gives back what it
// was, and nothing but URL characters is left.
TEST(ServiceURLs, QueryAndPathEscapes) {
  const std::string text = "a b+c%d#e/f?g:h\xC3\xBC~";
  EXPECT_EQ(QueryEscape(text), "a+b%2Bc%25d%23e%2Ff%3Fg%3Ah%C3%BC~");
  EXPECT_EQ(PathEscape(text), "a%20b+c%25d%23e/f%3Fg:h%C3%BC~");
  bool ok = false;
  const QueryMap back = ParseQuery("v=" + QueryEscape(text), &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(back.at("v").front(), text);
  EXPECT_EQ(PathUnescape(PathEscape(text)).value_or(""), text);
}

}  // namespace
