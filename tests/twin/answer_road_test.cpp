// The road of a read whose large answer finds no room, on the real route
// table through the listener: taken back whole, it waits, then runs again
// as it would have run once. While one reader that does not read holds its
// caller's part, the caller's next large read is taken back; the test reads
// the holder once that read waits (a stall far past the test's waits, so
// none is refused).
#include "e2e/large_issues.hpp"
#include "support/eventually.hpp"
#include "support/http.hpp"
#include "twin/served_twin.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace {

using namespace std::chrono_literals;
using testwait::Eventually;

const std::string kRepo = "/repos/tb-owner/tb-repo";
// Their list (about 11.8 MB) is more than the socket buffers take, and than
// the caller's part of the bound.
const std::string kHolder = "GET " + kRepo + "/issues?per_page=100 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
constexpr int kLargeIssues = 30;

std::string post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

class AnswerRoad : public twin_test::ServedTwin {
 protected:
  void SetUp() override {
    runtime::HttpLimits limits;
    limits.maxAnswerMemory = 1 << 20;
    limits.answerStall = 600s;
    ASSERT_NO_FATAL_FAILURE(Serve(limits));
    ASSERT_TRUE(e2e::OpenLargeIssues(port, kLargeIssues));
  }

  // Sends `request` while a reader that does not read holds the caller's
  // part (`held` runs once it does); once the request waits for room, the
  // reader reads. The request's answer.
  testhttp::Response takenBackThenRun(const std::string& request, const std::function<void()>& held = {}) {
    testhttp::Conn holder(port), waiting(port);
    // The holder's run is over once its answer is readable.
    EXPECT_TRUE(holder.sendRaw(kHolder) && holder.readable(30000)) << "the holder was not answered";
    if (held) held();
    EXPECT_TRUE(waiting.sendRaw(request));
    if (!Eventually([&] { return served.http().Answers().waiting == 1; })) {
      ADD_FAILURE() << "the read never waited for room";
      return {};
    }
    EXPECT_EQ(holder.read(false, 30000).status, 200);
    return waiting.read(false, 30000);
  }

  runtime::Instant now() {
    std::lock_guard<std::mutex> lk(server->mu());
    return server->regs().Now();
  }
  // Records the handlers have read so far.
  uint64_t reads() {
    std::lock_guard<std::mutex> lk(server->mu());
    return server->store().Reads();
  }
};

// A read that steps the twin clock, taken back and run again, steps it once:
// the step of the run taken back goes with it, whether the read was built
// or its answer was kept (a kept answer steps the clock once it goes).
TEST_F(AnswerRoad, AReadTakenBackStepsTheClockOnceWhenItRunsAgain) {
  struct Case {
    const char* name;
    std::string target;
    bool kept;  // asked once before, its answer kept
  } cases[] = {
      {"a read built", kRepo + "/issues?per_page=100&state=open", false},
      {"a kept answer", kRepo + "/issues?per_page=2", true},
  };
  for (const auto& c : cases) {
    const std::string request = "GET " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (c.kept) {
      testhttp::Conn first(port);
      ASSERT_TRUE(first.sendRaw(request));
      ASSERT_EQ(first.read(false, 30000).status, 200) << c.name;
    }
    runtime::Instant before;
    uint64_t readBefore = 0;
    const auto answered = takenBackThenRun(request, [&] {
      before = now();
      readBefore = reads();
    });
    EXPECT_EQ(answered.status, 200) << c.name;
    EXPECT_GT(answered.body.size(), size_t{64} << 10) << c.name;
    EXPECT_EQ(runtime::FormatRFC3339Nano(now()), runtime::FormatRFC3339Nano(before.AddMillis(1))) << c.name;
    EXPECT_EQ(reads() == readBefore, c.kept) << c.name << ": built, or answered from the kept answers";
  }
}

// A GraphQL query taken back is prepared again before it runs again: it
// runs as the read it is, changing nothing, so the answers kept before it
// still stand.
TEST_F(AnswerRoad, AQueryTakenBackRunsAgainAsARead) {
  const std::string kept = post("/graphql", R"({"query":"{repository(owner:\"tb-owner\",name:\"tb-repo\"){pullRequest(number:43){title}}}"})");
  auto ask = [&] {
    testhttp::Conn c(port);
    return c.sendRaw(kept) ? c.read(false, 30000).body : std::string();
  };
  const std::string title = ask();
  ASSERT_EQ(title.find("{\"data\":{\"repository\":{\"pullRequest\":{\"title\":"), 0u) << title;
  const auto answered = takenBackThenRun(
      post("/graphql", R"({"query":"{repository(owner:\"tb-owner\",name:\"tb-repo\"){issues(first:100){nodes{body}}}}"})"));
  EXPECT_EQ(answered.status, 200);
  EXPECT_GT(answered.body.size(), size_t{11} << 20);
  const uint64_t before = reads();
  EXPECT_EQ(ask(), title);
  EXPECT_EQ(reads(), before) << "the kept answer was dropped: the query ran again as a change";
}

}  // namespace
