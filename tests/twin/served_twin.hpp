// The twin on its boot world, served through the listener on a loopback port
// of its own in the test's process: the real route table and request road.
#pragma once

#include "runtime/server.hpp"
#include "support/served.hpp"
#include "twin/twin_spec.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace twin_test {

class ServedTwin : public ::testing::Test {
 protected:
  void SetUp() override { Serve(runtime::HttpLimits{}); }

  // Boots the twin and serves it under these limits.
  void Serve(const runtime::HttpLimits& limits) {
    server = twin::newTwin();
    std::string err;
    ASSERT_TRUE(server->ApplyBootWorld("", &err)) << err;
    ASSERT_TRUE(served.Start(*server, limits, &err)) << err;
    port = served.port();
  }

  std::unique_ptr<runtime::Server> server;
  testhttp::Served served;  // ends before the server
  int port = 0;
};

}  // namespace twin_test
