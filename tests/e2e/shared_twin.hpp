// A test suite's own twin: one real binary started on a free loopback port
// before the suite's first test and stopped after its last. A suite names
// its event scope (kEvents) and whether each test starts from a freshly
// reset world (kResetEachTest) by declaring its own public constants.
#pragma once

#include "e2e/twin_process.hpp"
#include "support/http.hpp"

#include <gtest/gtest.h>

namespace e2e {

template <class Suite>
class SharedTwin : public ::testing::Test {
 protected:
  static constexpr const char* kEvents = "--events=off";
  static constexpr bool kResetEachTest = false;

  static void SetUpTestSuite() {
    twin = new TwinProcess({{"--addr", "127.0.0.1:0", Suite::kEvents}, {}});
    port = twin->WaitForPort();
  }
  static void TearDownTestSuite() {
    twin->Stop();
    delete twin;
    twin = nullptr;
  }
  void SetUp() override {
    ASSERT_GT(port, 0) << twin->Stderr();
    if (Suite::kResetEachTest) ASSERT_EQ(testhttp::Do(port, "POST", "/_velmor/reset").status, 204);
  }

  // How many lines the event printer has shown that match the pattern,
  // waiting a little for at least `want` of them.
  static size_t printed(const std::string& pattern, size_t want) {
    auto count = [&](const std::string& out) {
      size_t n = 0;
      for (const std::string& line : Lines(out)) n += Like(line, pattern) ? 1 : 0;
      return n;
    };
    twin->out().WaitFor([&](const std::string& out) { return count(out) >= want; }, 5s);
    return count(twin->Stdout());
  }

  static inline TwinProcess* twin = nullptr;
  static inline int port = 0;
};

}  // namespace e2e
