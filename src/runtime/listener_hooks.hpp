// What tests may do to a running listener that its users may not: land a
// request in the instant its connection is claimed to make room at the cap,
// see how many connections are live, how many wait having read all their
// peers sent and how many count with a caller, and what the large bodies
// hold.
//
// Thread-safety: as HttpServer's own members.
#pragma once

#include "runtime/http_server.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace runtime {

struct ListenerHooks {
  // Called, with the listener's lock held, each time an idle connection is
  // claimed to make room at the cap, before its reader is told. An empty
  // hook removes it.
  static void OnClaim(HttpServer& http, std::function<void()> hook);
  // The connections live now (their threads not yet ended).
  static size_t Live(HttpServer& http);
  // The connections whose reader waits for (more of) its next request
  // with nothing come unread: each has read all its peer sent.
  static size_t Waiting(HttpServer& http);
  // The connections that count with a caller (Callers::Key) at the cap.
  static size_t HeldBy(HttpServer& http, std::string_view caller);
  // The bytes the large bodies of requests under way hold together.
  static uint64_t BodyBytes(HttpServer& http);
};

}  // namespace runtime
