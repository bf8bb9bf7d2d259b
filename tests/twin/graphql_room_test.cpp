// The room GraphQL documents are prepared in, as the listener's requests
// use it: a refused document's errors are weighed in it while they are
// found, and its answer's bytes while it waits for the server lock.
#include "runtime/answer_bound.hpp"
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

// A read's answer as a caller with no room sees it: any answer fits (so a
// cut one would go out), and a read taken back is refused at once.
struct NoRoom final : runtime::AnswerScale {
  uint64_t Room() override { return runtime::AnswerBound::kFreeBytes; }
  bool Fits(const runtime::HttpResponse&) override { return true; }
  bool Wait(runtime::HttpResponse& resp) override {
    ++waits;
    resp = runtime::HttpResponse();
    resp.WriteJSON(503, json::Object{{"message", "taken back"}});
    return false;
  }
  void Weigh(runtime::HttpResponse&) override {}
  int waits = 0;
};

// A document whose answer outgrows its caller's room is handed back to the
// road whole, to wait for room, never answered with the part it built.
TEST_F(GraphQLRoom, AnAnswerPastItsRoomIsHandedBackNotCut) {
  // Entries enough that even counted at their least they pass the room.
  std::string fields;
  for (int i = 0; i < 32000; ++i) fields += " a" + std::to_string(i) + ":__typename";
  runtime::HttpRequest req;
  req.method = "POST";
  req.target = "/graphql";
  req.body = "{\"query\":\"{" + fields + "}\"}";
  runtime::HttpRequest again = req;
  runtime::HttpResponse whole;
  server.ServeHTTP(std::move(again), whole);
  ASSERT_EQ(whole.status, 200);
  ASSERT_GT(whole.body.size(), runtime::AnswerBound::kFreeBytes) << "the answer must be large: " << whole.body.substr(0, 300);
  // Built anew, not the kept answer of the first.
  server.SetAnswerReuse(false);
  NoRoom scale;
  runtime::HttpResponse resp;
  server.ServeHTTP(std::move(req), resp, &scale);
  EXPECT_EQ(scale.waits, 1);
  EXPECT_EQ(resp.status, 503) << resp.body.substr(0, 200);
}

}  // namespace
