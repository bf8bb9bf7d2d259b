// A Server answering through the listener on a loopback port of its own, in
// the test's process, until this ends.
#pragma once

#include "runtime/http_server.hpp"
#include "runtime/server.hpp"

#include <memory>
#include <string>
#include <thread>

namespace testhttp {

class Served {
 public:
  Served() = default;
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;
  ~Served() {
    if (!serving_.joinable()) return;
    http_->Shutdown();
    serving_.join();
  }

  // Listens and serves; false, the reason in *err, when it cannot listen.
  bool Start(runtime::Server& server, const runtime::HttpLimits& limits, std::string* err) {
    http_ = std::make_unique<runtime::HttpServer>(server);
    http_->SetLimits(limits);
    if (!http_->Listen("127.0.0.1:0", err)) return false;
    port_ = http_->BoundPort();
    serving_ = std::thread([this] { http_->Serve(); });
    return true;
  }

  runtime::HttpServer& http() { return *http_; }
  int port() const { return port_; }

 private:
  std::unique_ptr<runtime::HttpServer> http_;
  std::thread serving_;
  int port_ = 0;
};

}  // namespace testhttp
