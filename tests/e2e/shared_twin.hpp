// A test suite's own twin: one real binary started on a free loopback port
// before the suite's first test and stopped after its last. A suite names
// its event scope (kEvents), whether each test starts from a freshly reset
// world (kResetEachTest) and whether the API's URLs keep the service's host
// (kPreserveServiceURLs, for suites that compare answers with the service's
// own bytes) by declaring its own public constants.
#pragma once

#include "e2e/twin_process.hpp"
#include "support/http.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

// The bytes of a reviewed answer in tests/e2e/golden/ ("" when missing).
inline std::string Golden(const std::string& name) {
  std::ifstream in(std::string(QUAYSIDE_SOURCE_DIR) + "/tests/e2e/golden/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <class Suite>
class SharedTwin : public ::testing::Test {
 protected:
  static constexpr const char* kEvents = "--events=off";
  static constexpr bool kResetEachTest = false;
  static constexpr bool kPreserveServiceURLs = false;

  static void SetUpTestSuite() {
    TwinProcess::Options opts{{"--addr", "127.0.0.1:0", Suite::kEvents}, {}};
    if (Suite::kPreserveServiceURLs) opts.env.push_back({"VELMOR_PRESERVE_SERVICE_URLS", "1"});
    twin = new TwinProcess(std::move(opts));
    port = twin->WaitForPort();
  }
  static void TearDownTestSuite() {
    twin->Stop();
    delete twin;
    twin = nullptr;
  }
  void SetUp() override {
    ASSERT_GT(port, 0) << twin->Stderr();
    if (Suite::kResetEachTest) {
      ASSERT_EQ(testhttp::Do(port, "POST", "/_velmor/reset").status, 204);
    }
  }

  // A JSON request to the boot world's repository: target follows
  // "/repos/tb-owner/tb-repo", sent as the actor when one is named.
  static testhttp::Response send(const std::string& method, const std::string& target, const std::string& body = "",
                                 const std::string& actor = "") {
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
    if (!actor.empty()) headers.emplace_back("X-Velmor-Actor", actor);
    return testhttp::Do(port, method, "/repos/tb-owner/tb-repo" + target, body, headers);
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
