// The room GraphQL documents are prepared in, as the listener's requests
// use it: a refused document's errors are weighed in it while they are
// found, and its answer's bytes while it waits for the server lock.
#include "runtime/preparation_gate.hpp"
#include "runtime/server.hpp"
#include "support/eventually.hpp"
#include "support/http.hpp"
#include "support/served.hpp"
#include "twin/graphql/graphql.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using testwait::Eventually;
using runtime::PreparationGate;

// A document refused for its unknown fields, one error each: read, it holds
// what the mid-size part takes (about 0.8 MB), its errors more (2.7 MB).
std::string refusedDocument() {
  std::string fields;
  for (int i = 0; i < 3000; ++i) fields += " f" + std::to_string(i);
  return "{\"query\":\"{viewer{" + fields + "}}\"}";
}

// A twin of the GraphQL endpoint alone (a refused document needs no
// world), its documents prepared in a gate the test looks at.
class GraphQLRoom : public ::testing::Test {
 protected:
  void SetUp() override {
    twin::registerGraphQL(server, gate);
    std::string err;
    ASSERT_TRUE(served.Start(server, runtime::HttpLimits{}, &err)) << err;
    port = served.port();
  }

  const PreparationGate::Limits limits{};
  std::shared_ptr<PreparationGate> gate = std::make_shared<PreparationGate>(limits);
  runtime::Server server{runtime::TwinSpec{}};
  testhttp::Served served;  // ends before the server
  int port = 0;
};

TEST_F(GraphQLRoom, ARefusedDocumentsErrorsAreWeighedInTheRoom) {
  const std::string document = refusedDocument();
  const auto alone = testhttp::Do(port, "POST", "/graphql", document);
  EXPECT_EQ(alone.status, 200);
  EXPECT_EQ(alone.body.rfind("{\"errors\":[", 0), 0u) << alone.body.substr(0, 200);

  // The largest part's room taken whole: errors past the mid-size part find
  // none, and the document waits for room for them, holding nothing.
  std::optional<PreparationGate::Room> taken(gate->Reserve(limits.rooms.back()));
  testhttp::Conn refused(port);
  ASSERT_TRUE(refused.sendRaw("POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                              std::to_string(document.size()) + "\r\n\r\n" + document));
  EXPECT_TRUE(Eventually([&] { return gate->RoomWaiting() == 1; })) << "its errors were not weighed";
  EXPECT_EQ(gate->RoomHeld(), limits.rooms.back());
  {
    // Prepared once room comes, it waits for the server lock holding its
    // answer's bytes.
    std::lock_guard<std::mutex> lk(server.mu());
    taken.reset();
    EXPECT_TRUE(Eventually([&] { return gate->RoomHeld() == alone.body.size() && gate->RoomWaiting() == 0; }))
        << gate->RoomHeld() << " bytes held, its answer " << alone.body.size();
  }
  const auto answered = refused.read(false, 30000);
  EXPECT_EQ(answered.status, 200);
  EXPECT_TRUE(answered.body == alone.body);
  EXPECT_TRUE(Eventually([&] { return gate->RoomHeld() == 0; }));
}

}  // namespace
