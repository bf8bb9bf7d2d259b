// The memory a burst of large answers used goes back to the system, as after
// a burst of large bodies, on the real route table through the listener.
#include "runtime/free_memory.hpp"
#include "support/eventually.hpp"
#include "support/http.hpp"
#include "twin/served_twin.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

class MemoryBurstRoad : public twin_test::ServedTwin {
 protected:
  testhttp::Response graphql(const std::string& query) {
    const std::string body = "{\"query\":\"" + query + "\"}";
    testhttp::Conn c(port);
    const std::string request = "POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return c.sendRaw(request) ? c.read(false, 120000) : testhttp::Response{};
  }
};

// An answer counts what its values held while it was made, far more than
// its bytes: eight levels of pull requests through their repository, from a
// document of a few hundred bytes, are a 3.2 MB answer that holds about
// 24 MB while it is made: past what asks for the give-back, which its bytes
// alone are not. Once it is sent (and half a second has passed with no such
// work) the free memory is asked back, once; small documents after it,
// however many, ask for none.
TEST_F(MemoryBurstRoad, ALargeAnswerAsksForTheGiveBackAndSmallDocumentsDoNot) {
  std::string chain = "name";
  for (int level = 0; level < 8; ++level) chain = "pullRequests(first: 4) { nodes { repository { " + chain + " } } }";
  runtime::MemoryBurst& burst = runtime::MemoryBurst::Process();
  // What the tests before this one held has gone back, or needed not.
  ASSERT_TRUE(testwait::Eventually([&] { return !burst.Settling(); }));
  const uint64_t before = burst.GiveBacks();

  const testhttp::Response large = graphql("{ repository(owner: \\\"tb-owner\\\", name: \\\"tb-repo\\\") { " + chain + " } }");
  ASSERT_EQ(large.status, 200);
  EXPECT_EQ(large.body.find("\"errors\""), std::string::npos) << large.body.substr(0, 300);
  EXPECT_GT(large.body.size(), size_t{3} << 20);
  EXPECT_LT(large.body.size(), size_t{16} << 20) << "its bytes alone would ask for the give-back";
  EXPECT_TRUE(testwait::Eventually([&] { return burst.GiveBacks() > before; })) << "no give-back after the answer";

  for (int i = 0; i < 200; ++i) ASSERT_EQ(graphql("{ viewer { login } }").status, 200);
  EXPECT_FALSE(burst.Settling()) << "small documents asked for a give-back";
  EXPECT_EQ(burst.GiveBacks(), before + 1);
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
