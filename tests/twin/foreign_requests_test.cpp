// Requests a web page of another site can make a browser send to the twin on
// loopback, and requests under a host name that is not this machine's (a
// rebound DNS name): each is refused with 403 and leaves the world as it was,
// while the same requests from the twin's own origin, reads from anywhere and
// clients that send no Origin are served as before.
#include "support/http.hpp"
#include "twin/served_twin.hpp"
#include "twin/world_dump.hpp"

#include <gtest/gtest.h>

namespace {

// Sends hand-written HTTP requests to a running twin and checks which of them its host and origin
// rules let through. Each test passes its headers whole, so Host, Origin and Sec-Fetch-Site can be
// foreign, contradictory or absent. The first test makes one accepted edit, dumps the world, plays
// the requests to be refused and compares the dump again. The second plays the accepted ones and
// ends with a reset from the twin's own origin.
class ForeignRequests : public twin_test::ServedTwin {
 protected:
  void SetUp() override {
    // The base class goes first, since the port read on the next line comes from it.
    ServedTwin::SetUp();
    self = "127.0.0.1:" + std::to_string(port);
  }

  // One request with exactly these headers (Host among them).
  testhttp::Response send(const std::string& method, const std::string& target,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          const std::string& body = "") {
    std::string req = method + " " + target + " HTTP/1.1\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    // Content-Length is worked out here, also for an empty body, so callers must leave it out of
    // their headers.
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    testhttp::Conn c(port);
    if (!c.sendRaw(req)) return {};
    // The reader has to know about HEAD, whose answer has no body even when its headers give a
    // length.
    return c.read(method == "HEAD");
  }

  // The network's source and switch are added to the dump so that a profile that got through would
  // show up in the comparison.
  std::string world() {
    const runtime::Server::NetworkView net = server->networkView();
    return twin_test::WorldDump(*server) + "network " + net.source + " " + (net.enabled ? "on" : "off") + "\n";
  }

  std::string self;
};

constexpr const char* kPull = "/repos/tb-owner/tb-repo/pulls/41";

// A push that deletes a branch: the commands and a flush, no pack.
std::string deleteBranch() {
  // The NUL is added as a single character; written inside a literal it would end the C string and
  // lose the capabilities after it. Forty zeros as the new id mean deletion.
  const std::string line = std::string("4c4cddaf968855aa80d6734c00c2b5fee903e96a ") + std::string(40, '0') +
                           " refs/heads/tb-wip-refactor" + '\0' + "report-status\n";
  char len[5];
  // The length counts its own four digits: the line is 123 bytes, so 127 is written as 007f.
  std::snprintf(len, sizeof len, "%04zx", line.size() + 4);
  return len + line + "0000";
}

TEST_F(ForeignRequests, AreRefusedAndChangeNothing) {
  // Something a reset would undo, made from the twin's own origin.
  ASSERT_EQ(send("PATCH", kPull, {{"Host", self}, {"Origin", "http://" + self}, {"Sec-Fetch-Site", "same-origin"}},
                 R"({"title":"changed here"})")
                .status,
            200);
  // Taken after the accepted edit, so a reset that got through would bring back the old title and
  // differ from this.
  const std::string before = world();
  const std::string evil = "http://evil.example";
  const std::string profile = R"({"enabled":true,"profile":{"default":{"reject":{"rate":1,"status":500,)"
                              R"("body":"<script>alert(1)</script>","content_type":"text/html"}}}})";
  // An origin has to agree in scheme, host and port, so https or port 1 on the same address is
  // foreign, and so is the literal null. Reading the control plane from another site is refused
  // too, although the next test lets a foreign origin read a pull request.
  struct Case {
    const char* name;
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  } cases[] = {
      {"a reset posted as text", "POST", "/_velmor/reset",
       {{"Host", self}, {"Origin", evil}, {"Content-Type", "text/plain"}}, ""},
      {"a network profile", "POST", "/_velmor/network", {{"Host", self}, {"Origin", evil}}, profile},
      {"a control read", "GET", "/_velmor/version", {{"Host", self}, {"Sec-Fetch-Site", "cross-site"}}, ""},
      {"an edit from a sandboxed page", "PATCH", kPull, {{"Host", self}, {"Origin", "null"}}, R"({"title":"x"})"},
      {"an edit from another port", "PATCH", kPull, {{"Host", self}, {"Origin", "http://127.0.0.1:1"}}, R"({"title":"x"})"},
      {"an edit from another scheme", "PATCH", kPull, {{"Host", self}, {"Origin", "https://" + self}}, R"({"title":"x"})"},
      {"a branch deleted by a push", "POST", "/tb-owner/tb-repo.git/git-receive-pack",
       {{"Host", self}, {"Origin", evil}, {"Content-Type", "application/x-git-receive-pack-request"}}, deleteBranch()},
      {"a mutation without Origin", "POST", "/graphql", {{"Host", self}, {"Sec-Fetch-Site", "cross-site"}},
       R"({"query":"mutation { closePullRequest(input:{pullRequestId:\"x\"}) { clientMutationId } }"})"},
      {"a rebound name's read", "GET", kPull, {{"Host", "evil.example:" + std::to_string(port)}}, ""},
      {"a rebound name's reset", "POST", "/_velmor/reset", {{"Host", "evil.example"}}, ""},
      {"a name that merely starts like loopback", "PATCH", kPull, {{"Host", "127.0.0.1.evil.example"}},
       R"({"title":"x"})"},
      {"localhost as a subdomain elsewhere", "GET", kPull, {{"Host", "localhost.evil.example"}}, ""},
  };
  for (const auto& c : cases) {
    const testhttp::Response r = send(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, 403) << c.name << ": " << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json") << c.name;
  }
  // Compared once after all the cases, so a difference here does not say which request caused it.
  EXPECT_EQ(twin_test::FirstDifference(before, world()), "");
}

// Host names are matched without regard to case, a final dot or the port, and names under
// localhost count as loopback. The origin check ignores case as well: LOCALHOST matches a Host of
// localhost.
TEST_F(ForeignRequests, ReadsLoopbackNamesAndClientsWithoutOriginAreServed) {
  const std::string portText = std::to_string(port);
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  } cases[] = {
      {"a read from another site", "GET", {{"Host", self}, {"Origin", "http://evil.example"}}, ""},
      {"localhost", "GET", {{"Host", "localhost:" + portText}}, ""},
      {"LOCALHOST with a final dot", "GET", {{"Host", "LOCALHOST.:" + portText}}, ""},
      {"a name under localhost", "GET", {{"Host", "app.localhost:" + portText}}, ""},
      {"IPv6 loopback", "GET", {{"Host", "[::1]:" + portText}}, ""},
      {"another loopback address", "GET", {{"Host", "127.1.2.3"}}, ""},
      {"an edit with no Origin", "PATCH", {{"Host", self}}, R"({"title":"from a client"})"},
      {"an edit from the twin's own origin", "PATCH", {{"Host", "localhost:" + portText}, {"Origin", "http://LOCALHOST:" + portText}},
       R"({"title":"from its page"})"},
      {"an edit a browser calls same-site", "PATCH", {{"Host", self}, {"Sec-Fetch-Site", "same-site"}},
       R"({"title":"same site"})"},
  };
  for (const auto& c : cases) {
    const testhttp::Response r = send(c.method, kPull, c.headers, c.body);
    EXPECT_EQ(r.status, 200) << c.name << ": " << r.body;
  }
  // The twin's own origin reaches its control plane.
  EXPECT_EQ(send("POST", "/_velmor/reset", {{"Host", self}, {"Origin", "http://" + self}}).status, 204);
}

}  // namespace
