// The memory large answers and documents use goes back to the system, on the
// real route table: a large answer's values in storage of their own, given
// back once its bytes are made; documents of several MiB by a give-back
// after them.
#include "e2e/large_issues.hpp"
#include "runtime/answer_bound.hpp"
#include "runtime/answer_room.hpp"
#include "runtime/free_memory.hpp"
#include "support/eventually.hpp"
#include "support/http.hpp"
#include "twin/served_twin.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

std::string chain(int levels) {
  std::string inner = "name";
  for (int level = 0; level < levels; ++level)
    inner = "pullRequests(first: 4) { nodes { repository { " + inner + " } } }";
  return "{ repository(owner: \\\"tb-owner\\\", name: \\\"tb-repo\\\") { " + inner + " } }";
}

std::string graphqlBody(const std::string& query) { return "{\"query\":\"" + query + "\"}"; }

class MemoryBurstRoad : public twin_test::ServedTwin {
 protected:
  testhttp::Response graphql(const std::string& query) {
    const std::string body = graphqlBody(query);
    testhttp::Conn c(port);
    const std::string request = "POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return c.sendRaw(request) ? c.read(false, 120000) : testhttp::Response{};
  }
};

// The road as the listener's scale sees it, every answer let go: what the
// process's large answers hold once an answer is built and weighed, its
// bytes not made yet.
struct Watching final : runtime::AnswerScale {
  uint64_t Room() override { return runtime::AnswerRoom::kUnbounded; }
  bool Fits(const runtime::HttpResponse&) override { return true; }
  bool Wait(runtime::HttpResponse&) override { return false; }
  void Weigh(runtime::HttpResponse&) override { beingMade = runtime::LargeAnswersBeingMade(); }
  size_t beingMade = 0;
};

// The values of a large answer (a GraphQL answer's tree, a long list's rows)
// hold storage of their own from when they are built until the answer's
// bytes are made, and not after; its bytes are made in storage of their own
// too, held with the answer, the same bytes as an answer made the usual way.
// A small answer's values and bytes take none.
TEST_F(MemoryBurstRoad, ALargeAnswersValuesHoldStorageOfTheirOwnUntilItsBytesAreMade) {
  // Thirty issues whose bodies hold 64 KiB each: their rows hold about 2 MB.
  ASSERT_TRUE(e2e::OpenLargeIssues(port, 30));
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    std::string body;
    bool large;
  } cases[] = {
      {"eight levels of pull requests", "POST", "/graphql", graphqlBody(chain(8)), true},
      {"the viewer's login", "POST", "/graphql", graphqlBody("{ viewer { login } }"), false},
      {"a list of large issues", "GET", "/repos/tb-owner/tb-repo/issues?per_page=100", "", true},
      {"the two oldest issues", "GET", "/repos/tb-owner/tb-repo/issues?per_page=2&direction=asc", "", false},
  };
  server->SetAnswerReuse(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(runtime::LargeAnswersBeingMade(), 0u);
    ASSERT_EQ(runtime::AnswerBytesHeld(), 0u);
    runtime::HttpRequest req;
    req.method = c.method;
    req.target = c.target;
    req.body = c.body;
    req.headers["Content-Type"] = {"application/json"};
    runtime::HttpRequest again = req;
    Watching scale;
    runtime::HttpResponse resp;
    server->ServeHTTP(std::move(req), resp, &scale);
    ASSERT_EQ(resp.status, 200) << resp.Bytes().substr(0, 300);
    EXPECT_EQ(resp.Bytes().find("\"errors\""), std::string::npos) << resp.Bytes().substr(0, 300);
    EXPECT_EQ(resp.Bytes().size() >= runtime::kAnswerBytesApart, c.large) << resp.Bytes().size();
    EXPECT_EQ(scale.beingMade, c.large ? 1u : 0u) << "what its values held before its bytes were made";
    EXPECT_EQ(runtime::LargeAnswersBeingMade(), 0u) << "its values still hold storage once its bytes are made";
    EXPECT_EQ(runtime::AnswerBytesHeld(), c.large ? 1u : 0u) << "what its bytes hold";
    runtime::HttpResponse plain;
    server->ServeHTTP(std::move(again), plain);
    EXPECT_TRUE(plain.body == resp.Bytes()) << "made apart, its bytes are not the answer's";
    resp = runtime::HttpResponse();
    EXPECT_EQ(runtime::AnswerBytesHeld(), 0u) << "its bytes outlived the answer";
  }
}

// Through the listener: an answer's values go once its bytes are made, not
// once they are sent, so a client that does not read holds only the bytes
// (a list of about 11.8 MB, more than the socket buffers take), and they go
// once sent. Nor does a large answer ask for a give-back of the free
// memory, and small documents after it, however many, ask for none either.
TEST_F(MemoryBurstRoad, ALargeAnswerNotReadHoldsItsBytesAloneAndAsksForNoGiveBack) {
  ASSERT_TRUE(e2e::OpenLargeIssues(port, 30));
  runtime::MemoryBurst& burst = runtime::MemoryBurst::Process();
  // What the tests before this one held has gone back, or needed not.
  ASSERT_TRUE(testwait::Eventually([&] { return !burst.Settling(); }));
  const uint64_t before = burst.GiveBacks();

  testhttp::Conn unread(port);
  ASSERT_TRUE(unread.sendRaw("GET /repos/tb-owner/tb-repo/issues?per_page=100 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(unread.readable(120000));
  EXPECT_TRUE(testwait::Eventually([] { return runtime::LargeAnswersBeingMade() == 0; }))
      << "its values are held while its bytes wait on the reader";
  EXPECT_EQ(runtime::AnswerBytesHeld(), 1u) << "its bytes went before they were sent";
  const testhttp::Response large = unread.read(false, 120000);
  ASSERT_EQ(large.status, 200);
  EXPECT_GT(large.body.size(), size_t{11} << 20);
  EXPECT_EQ(large.body.substr(large.body.size() - 2), "]\n");
  EXPECT_TRUE(testwait::Eventually([] { return runtime::AnswerBytesHeld() == 0; })) << "its bytes outlived their sending";

  for (int i = 0; i < 200; ++i) ASSERT_EQ(graphql("{ viewer { login } }").status, 200);
  EXPECT_FALSE(burst.Settling()) << "a large answer or small documents asked for a give-back";
  EXPECT_EQ(burst.GiveBacks(), before);
}

// Documents count the room they ask for: a few documents of several MiB
// each, their answers small, ask for one give-back together once they are
// done, not one each.
TEST_F(MemoryBurstRoad, LargeDocumentsAskForOneGiveBackTogether) {
  runtime::MemoryBurst& burst = runtime::MemoryBurst::Process();
  ASSERT_TRUE(testwait::Eventually([&] { return !burst.Settling(); }));
  const uint64_t before = burst.GiveBacks();
  const std::string padding(6 << 20, 'p');
  for (int i = 0; i < 3; ++i) {
    const std::string body = "{\"query\":\"query($v: String) { viewer { login } }\",\"variables\":{\"v\":\"" +
                             padding + "\"}}";
    testhttp::Conn c(port);
    ASSERT_TRUE(c.sendRaw("POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    ASSERT_EQ(c.read(false, 120000).status, 200) << i;
  }
  EXPECT_TRUE(testwait::Eventually([&] { return burst.GiveBacks() > before; })) << "no give-back after the documents";
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(burst.GiveBacks(), before + 1);
}

}  // namespace
