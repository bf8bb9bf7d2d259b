// The canonical world through the running process: with the gate that
// refuses incomplete seeds, every reset seeds it again whole.
#include "e2e/twin_process.hpp"
#include "support/http.hpp"

#include <gtest/gtest.h>

using namespace e2e;

namespace {

TEST(CanonicalWorld, ResetsSeedItWholeUnderTheRejectingGate) {
  TwinProcess twin({{"--addr", "127.0.0.1:0", "--events=off"}, {{"VELMOR_SEED_GATE", "reject"}}});
  const int port = twin.WaitForPort();
  ASSERT_GT(port, 0) << twin.Stderr();
  for (int i = 0; i < 2; ++i) {
    testhttp::Response reset = testhttp::Do(port, "POST", "/_velmor/reset");
    EXPECT_EQ(reset.status, 204) << reset.body;  // an incomplete record would answer 500 "reset: ..."
  }
  EXPECT_EQ(twin.Stop(), 0);
  EXPECT_EQ(twin.Stderr().find("incomplete"), std::string::npos) << twin.Stderr();
}

}  // namespace
