// What tests may do to a running listener that its users may not: land a
// request in the instant its connection is claimed to make room at the cap,
// and see how many connections are live.
//
// Thread-safety: as HttpServer's own members.
#pragma once

#include "runtime/http_server.hpp"

#include <cstddef>
#include <functional>

namespace runtime {

struct ListenerHooks {
  // Called, with the listener's lock held, each time an idle connection is
  // claimed to make room at the cap, before its reader is told. An empty
  // hook removes it.
  static void OnClaim(HttpServer& http, std::function<void()> hook);
  // The connections live now (their threads not yet ended).
  static size_t Live(HttpServer& http);
};

}  // namespace runtime
