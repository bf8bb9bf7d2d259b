// Room for large answers, as a caller sees it: while one reader that does
// not read holds its caller's part, that caller's reads whose answers turn
// out large wait and are refused once the answer stands still, whatever
// the document spells, as the operation that runs decides; its small reads
// and its changes are answered at once.
#include "e2e/large_issues.hpp"
#include "e2e/twin_process.hpp"
#include "support/http.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace e2e;

namespace {

const std::string kBusy = "{\"message\":\"too many answer bytes in flight, try again later\"}\n";

// The twin's issues whose bodies are large, as GraphQL asks for them.
const std::string kBodies =
    "repository(owner:\\\"tb-owner\\\",name:\\\"tb-repo\\\"){issues(first:100){nodes{body}}}";

std::string document(const std::string& query, const std::string& operation = "") {
  std::string body = "{\"query\":\"" + query + "\"";
  if (!operation.empty()) body += ",\"operationName\":\"" + operation + "\"";
  return body + "}";
}

std::string post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

TEST(AnswerRoom, WhatRunsDecidesWhetherARequestWaits) {
  TwinProcess twin({{"--addr", "127.0.0.1:0", "--events", "off"}, {{"VELMOR_MAX_ANSWER_MEMORY", "1048576"}}});
  const int port = twin.WaitForPort();
  ASSERT_GT(port, 0) << twin.Stderr();
  // Their list (11.8 MB) is more than a caller's half of the bound, and so
  // is the GraphQL answer of their bodies.
  ASSERT_TRUE(OpenLargeIssues(port, 30));
  testhttp::Conn holder(port);
  ASSERT_TRUE(holder.sendRaw("GET /repos/tb-owner/tb-repo/issues?per_page=100 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(holder.readable(30000));

  // Reads whose answers are large: a document of queries alone, and one
  // that runs its query beside a mutation it does not run (the word and an
  // escape in its text too).
  testhttp::Conn query(port), beside(port);
  ASSERT_TRUE(query.sendRaw(post("/graphql", document("{" + kBodies + "}"))));
  ASSERT_TRUE(beside.sendRaw(post(
      "/graphql", document("query Q{" + kBodies + "} mutation M{__typename} # \\u0041", "Q"))));
  // Answered at once beside them: small reads, and a change whose answer
  // is large.
  EXPECT_EQ(testhttp::Do(port, "POST", "/graphql", document("{viewer{login}}")).body,
            "{\"data\":{\"viewer\":{\"login\":\"tb-owner\"}}}\n");
  EXPECT_EQ(testhttp::Do(port, "GET", "/repos/tb-owner/tb-repo/pulls/43").status, 200);
  // A subscription runs nothing: refused at once, small, never built.
  EXPECT_EQ(testhttp::Do(port, "POST", "/graphql", document("subscription S{" + kBodies + "}")).body,
            "{\"errors\":[{\"locations\":[],\"message\":\"Schema is not configured for subscription\"}]}\n");
  const auto created = testhttp::Do(
      port, "POST", "/graphql",
      document("mutation{createIssue(input:{repositoryId:\\\"tb-repo-node-id\\\",title:\\\"at once\\\"})"
               "{issue{number repository{issues(first:100){nodes{body}}}}}}"));
  EXPECT_EQ(created.status, 200);
  EXPECT_EQ(created.body.find("{\"data\":{\"createIssue\":{\"issue\":{\"number\":75,"), 0u) << created.body.substr(0, 200);
  EXPECT_GT(created.body.size(), size_t{11} << 20);
  EXPECT_FALSE(query.readable(0)) << "a read with a large answer went out while its caller's part was held";
  EXPECT_FALSE(beside.readable(0)) << "a query beside a mutation it does not run went out";

  // The holder's answer stands still: both are refused, unrun.
  EXPECT_EQ(query.read(false, 30000).body, kBusy);
  EXPECT_EQ(beside.read(false, 30000).body, kBusy);
  EXPECT_EQ(holder.read(false, 30000).status, 200);
  const auto again = testhttp::Do(port, "POST", "/graphql", document("query Q{" + kBodies + "} mutation M{__typename}", "Q"));
  EXPECT_EQ(again.status, 200);
  EXPECT_GT(again.body.size(), size_t{11} << 20);
  EXPECT_EQ(twin.Stop(), 0);
}
