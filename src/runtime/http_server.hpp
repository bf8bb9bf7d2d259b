// The HTTP/1.1 listener in front of a Server: one thread per connection up to
// a cap on live connections, keep-alive, Expect: 100-continue, header and
// body caps, timeouts on reads that do not come, graceful shutdown.
// This, its body reader (http_body.cpp) and http_client.cpp are the only
// sources that know the HTTP library.
//
// Thread-safety: Listen, then Serve on one thread; Shutdown may be called from
// any other thread (a signal watcher) and returns once every connection's
// thread has ended and been joined; EndGraceNow from a third.
#pragma once

#include "runtime/answer_bound.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace runtime {

class Server;

// What one peer may hold. The defaults leave every ordinary client alone (a
// test suite keeps a few dozen connections, sends its headers at once and
// its bodies without pause) and bound what a hostile one can take.
//
// Every bound here that requests share is shared between callers
// (Callers: a user the world knows, from one peer; a peer's names the world
// does not know are one caller): one caller's requests hold at most half
// (Callers::ShareOf) of the connections and their requests under way, of
// the large bodies' bytes and of the answers' room, and wait at most
// maxCallerWaiting at once; past those its own next request is refused 503,
// never another caller's.
struct HttpLimits {
  // Connections served at once. At the cap, a new connection gets in at
  // the cost of an idle one: the longest idle of a caller holding more than
  // half of them first; else the longest idle of those that have sent
  // nothing yet (for silentAfter at least); else the one whose wait for its
  // next request began the longest ago, whoever's (connections that have
  // sent nothing, or whose head has not all come, count with their peer's
  // names the world does not know). A request head that has begun is on
  // its way for headGrace from its first byte and is never chosen then;
  // past it, one not all come is idle since its first byte, and is closed
  // unanswered when chosen. Only when no connection is idle is the new one
  // answered 503 and closed.
  size_t maxConnections = 1024;
  // A caller's requests waiting at once (for answer room, for its turn to
  // the lock, for a preparation turn or room): one more is answered 503 at
  // once. A waiting request whose client closes its connection is dropped
  // unanswered as soon as that is seen (within Callers::kLookEvery).
  size_t maxCallerWaiting = 128;
  // From a request's first byte to the end of its headers.
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(30);
  // From a request's first byte, the time its head has to come whole before
  // the cap may close its connection for a newcomer: a client's head that
  // leaves in two writes waits up to a delayed acknowledgement (about
  // 40 ms) between them.
  std::chrono::milliseconds headGrace = std::chrono::milliseconds(250);
  // A connection that has sent nothing counts as silent at the cap (the
  // first to pay after a caller past half) once it has waited this long:
  // a client's request leaves a moment after its connection is made, and
  // until it comes the connection is the newest idle one.
  std::chrono::milliseconds silentAfter = std::chrono::milliseconds(20);
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(120);
  // A body that stops arriving: no byte for this long.
  std::chrono::milliseconds bodyStallTimeout = std::chrono::seconds(60);
  // A body must arrive in full within bodyTimeout of the end of its
  // headers, plus one second for every minBodyRate bytes of it that have
  // arrived: a body that keeps coming at that rate or faster is never cut
  // (a large push takes the time its size needs), one that drips is cut
  // once bodyTimeout has passed, answered 408 and closed. 0: no allowance
  // per byte. Only body bytes earn time, never a chunked body's framing.
  // A body answered before it was read in full is drained under the same
  // deadline, never more of it than its route's cap.
  std::chrono::milliseconds bodyTimeout = std::chrono::seconds(30);
  uint64_t minBodyRate = uint64_t{1} << 20;
  // A 408 cuts a body past its deadline; what the peer still sends of it
  // is read and dropped for this long at most, so that a sender still
  // writing reads the answer rather than a reset.
  std::chrono::milliseconds cutLinger = std::chrono::seconds(2);
  // The memory the large bodies (those that do not come with their head)
  // of all requests under way may hold together: a body counts the room
  // it holds for the bytes that have arrived, reserved as they come (never
  // more than 1 MiB past them, and only what they need where the bound is
  // short), until its request ends, so a head alone holds nothing. A
  // body whose bytes would take the bodies past the bound is answered 503
  // (at its head when it declares more than the whole bound). What decoding
  // a body holds (HttpRequest::bodyScale), small bodies' included, joins
  // its share as it is built, and a body whose decoding would take the
  // bodies past the bound is answered 503 alike.
  uint64_t maxBodyMemory = uint64_t{1} << 30;
  // The memory large answers (over 64 KiB) may hold together, from the
  // moment they are admitted until their peers have taken them, so that
  // slow readers hold no more; half of it for the answers of one caller
  // (Callers: one user from one peer). A read whose large
  // answer finds no room is taken back, holding nothing but its request
  // body, and runs again once room comes; it is refused 503 when the
  // answers it waits on have not moved for answerStall, or at once when the
  // bodies its caller's waiting reads keep would pass half of
  // maxBodyMemory (AnswerBound). A small answer, or a change's, never
  // waits.
  uint64_t maxAnswerMemory = uint64_t{128} << 20;
  std::chrono::milliseconds answerStall = std::chrono::seconds(2);
  // An answer must be taken by its peer within writeTimeout of the start
  // of its write, plus one second for every minBodyRate bytes of it; past
  // that the connection is closed.
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(30);
};

class HttpServer {
 public:
  explicit HttpServer(Server& server);
  ~HttpServer();

  // Call before Serve.
  void SetLimits(const HttpLimits& limits);

  // Binds the address (":8080" listens on every interface, dual-stack).
  // On failure returns false with the system's error text in *err.
  bool Listen(const std::string& addr, std::string* err);
  // The bound address in the platform's form ("[::]:8080", "127.0.0.1:41234").
  std::string BoundAddress() const;
  unsigned short BoundPort() const;

  // Accepts and serves until Shutdown. Returns once the accept loop ends.
  void Serve();
  // Stops accepting, lets requests in flight finish within the grace period,
  // then shuts every connection down and joins its thread. `cut`, when
  // given, is called (without any of the listener's locks) once no answer
  // can reach its peer any more: every connection has ended, or those left
  // have been shut down.
  void Shutdown(std::chrono::milliseconds grace = std::chrono::seconds(2), const std::function<void()>& cut = {});
  // Ends a running Shutdown's grace period now (a second signal).
  void EndGraceNow();
  // What the bound on large answers counts now, in all (AnswerBound).
  AnswerBound::Counts Answers() const;

 private:
  friend struct ListenerHooks;  // tests' reach into the listener
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace runtime
