// The websocket gateway a twin may mount under a path prefix: it streams the
// world's egress effects to subscribed clients as numbered channel messages,
// answers a small JSON command protocol (subscribe, unsubscribe, list and
// update subscriptions), sends snapshots of a channel on subscription and
// after every reseed of the world, pings as a heartbeat, and lets the control
// plane drop connections.
//
// Framing is written here over the raw socket rather than with the HTTP
// library's websocket stream: clients of the emulated service may send
// unmasked frames and fragments, which that stream refuses or joins.
//
// Thread-safety: each connection runs three tasks: its reading loop (on the
// upgrade request's thread), the fan-out poller and the heartbeat. Locks of a
// connection, in the order they may be taken: `snapMu_` (keeps a delivery
// batch, a command's answer with its snapshot and a resnapshot together),
// then the server lock (taken only through Server::RunStep), then `mu_` (the
// subscriptions; never held while a frame is written), then `wmu_` (keeps
// each frame whole; innermost). The registry lock is held only to add,
// remove or list connections, never while calling into one. The gateway
// never reads the world outside a "ws-snapshot" world step.
#pragma once

#include "json/json.hpp"
#include "runtime/ctx.hpp"
#include "runtime/logs.hpp"
#include "runtime/server.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace runtime {

// What a mounting twin decides about its gateway. ChannelFor and DropEvent
// are called from every connection's fan-out, outside the server lock, so
// they must only look at their arguments; KnownMarket and SnapshotFor run
// inside a world step and may read the world. A callback that throws counts
// as "no channel", "withhold", "unknown market" and "no snapshot", and is
// logged.
struct WSGatewayConfig {
  // Channels a client may subscribe to.
  std::set<std::string> Channels;
  // Channels that need at least one market ticker to subscribe.
  std::set<std::string> MarketRequired;
  // Whether a market ticker exists in the world (optional; runs inside a
  // world step, so it may read the Store).
  std::function<bool(Ctx&, const std::string& ticker)> KnownMarket;
  // The channel an egress event of a type is delivered on; "" means none.
  // Required.
  std::function<std::string(const std::string& egressType)> ChannelFor;
  // True withholds the event from a connection of that actor (optional).
  std::function<bool(const EgressEvent&, const std::string& actor)> DropEvent;
  // Fields removed from a message that belongs to another user.
  std::vector<std::string> CallerFields;
  // Channels whose messages carry no "seq".
  std::set<std::string> UnnumberedChannels;
  // Where an event's market ticker is looked for in its message, in order.
  std::vector<std::string> TickerKeys;
  // Payload of the heartbeat pings; empty means no heartbeat.
  std::string HeartbeatBody;
  // Interval of the heartbeat pings (positive when a body is set).
  std::chrono::milliseconds HeartbeatEvery{0};
  // Interval at which each connection polls the egress log (positive).
  std::chrono::milliseconds Poll{0};
  // The snapshot of a channel for the sorted tickers (none: every market);
  // optional; runs inside a world step.
  std::function<std::vector<EgressEvent>(Ctx&, const std::string& channel, const std::vector<std::string>& tickers)>
      SnapshotFor;
  // How long one frame may take to leave for a client that does not read;
  // past it the connection is shut down, so a stalled reader holds no more
  // than its socket buffers.
  std::chrono::milliseconds WriteTimeout{10000};
};

// One subscription of a connection.
struct wsSub {
  std::string channel;
  // Market tickers; absent means every market.
  std::optional<std::set<std::string>> tickers;
  // Last sequence number sent on this subscription.
  int64_t seq = 0;
  // Events at or below this egress sequence are not delivered.
  int64_t afterSeq = 0;
  // Per ticker, the egress sequence at or below which its events are not
  // delivered (a snapshot of that ticker already covered them).
  std::map<std::string, int64_t> tickerAfter;

  int64_t next() { return ++seq; }
};

// A client command, decoded.
struct wsCommand {
  int64_t id = 0;
  std::string cmd;
  std::vector<std::string> channels;
  std::string marketTicker;
  std::vector<std::string> marketTickers;
  std::vector<int64_t> sids;
  std::string action;
};

// Decodes one command frame: a JSON object whose keys match the fields
// exactly or ignoring case, null counting as absent, unknown keys ignored.
// nullopt when the frame is not such an object or a field has the wrong type.
std::optional<wsCommand> wsDecodeCommand(std::string_view frame);
// "market_ticker" when not empty plus every "market_tickers" entry; absent
// when there are none.
std::optional<std::set<std::string>> wsTickerSet(const wsCommand& c);
// A ticker set's entries in byte order (none for an absent set).
std::vector<std::string> wsTickerList(const std::optional<std::set<std::string>>& set);
// A copy of msg without the named fields.
json::Object wsStripFields(const json::Object& msg, const std::vector<std::string>& fields);
// The Sec-WebSocket-Accept value of a Sec-WebSocket-Key.
std::string wsAcceptKey(std::string_view key);

class wsGateway;
class wsRegistry;

// One open websocket connection.
class wsConn : public std::enable_shared_from_this<wsConn> {
 public:
  wsConn(std::shared_ptr<wsGateway> gw, int fd, std::string pending, std::string actor, std::string remote);
  wsConn(const wsConn&) = delete;
  wsConn& operator=(const wsConn&) = delete;

  int64_t id() const { return id_; }
  const std::string& actor() const { return actor_; }
  const std::string& remote() const { return remote_; }
  std::chrono::system_clock::time_point openedAt() const { return openedAt_; }

  // True when any subscription's ticker set holds one of the tickers.
  bool carriesAny(const std::vector<std::string>& tickers);
  // Sends (when graceful) a close frame 1001 "velmor drop" within one second,
  // then shuts the connection down. Safe from any thread; never waits on the
  // world.
  void drop(bool graceful);

 private:
  friend class wsGateway;
  friend class wsRegistry;

  enum class WriteResult { Ok, Failed, Broken };
  struct Frame {
    uint8_t opcode = 0;
    std::string payload;
  };

  // The connection's life on the request's thread; returns once every task
  // of the connection has ended and nothing will touch the socket again.
  void run();
  void readLoop();
  bool readFrame(Frame& f);
  bool fill();
  bool need(size_t n);

  bool writeFrame(uint8_t opcode, std::string_view payload, bool failureShutsDown = true);
  WriteResult writeLocked(uint8_t opcode, std::string_view payload, std::chrono::steady_clock::time_point deadline);
  void writeJSON(const json::Object& v);
  void writeError(int64_t id, int code, std::string_view msg);
  void writeMarketError(int64_t id, const std::string& ticker);

  void handleCommand(std::string_view frame);
  void cmdSubscribe(const wsCommand& c);
  void cmdUnsubscribe(const wsCommand& c);
  void cmdListSubscriptions(const wsCommand& c);
  void cmdUpdateSubscription(const wsCommand& c);

  struct AddResult {
    std::optional<std::string> unknownMarket;
    int64_t sid = 0;
    std::vector<json::Object> envelopes;
  };
  AddResult addSub(const std::string& channel, const std::optional<std::set<std::string>>& tickers,
                   const std::vector<std::string>& list);
  std::optional<std::string> unknownMarket(Ctx& c, const std::vector<std::string>& sorted);
  std::vector<EgressEvent> snapshotFor(Ctx& c, const std::string& channel, const std::vector<std::string>& tickers);

  void fanOut();
  void heartbeat();
  std::pair<std::vector<EgressEvent>, int64_t> eventsSince(int64_t cursor);
  std::vector<json::Object> envelopes(const EgressEvent& ev);
  std::vector<json::Object> snapEnvelopes(int64_t sid, wsSub& sub, const std::vector<EgressEvent>& events);
  int64_t resnapshot(int64_t cursor);

  void shutdown();
  bool isDone() const { return closing_.load(); }
  // Waits up to d; true once the connection is shutting down.
  bool waitDone(std::chrono::milliseconds d);

  std::shared_ptr<wsGateway> gw_;
  const WSGatewayConfig& cfg_;
  int fd_;
  std::string rbuf_;  // bytes read and not yet taken (reading loop only)
  size_t roff_ = 0;
  std::string actor_;
  int64_t id_ = 0;  // set once by the registry before run
  std::string remote_;
  std::chrono::system_clock::time_point openedAt_;

  std::timed_mutex wmu_;  // keeps frames whole; innermost
  std::mutex snapMu_;     // delivery batches, answers with snapshots, resnapshots
  std::mutex mu_;         // guards subs_ and nextSid_
  std::map<int64_t, wsSub> subs_;
  int64_t nextSid_ = 0;

  // doneMu_ guards done_; once done_ is set the socket is shut down and the
  // connection is out of the registry. closing_ mirrors it for lock-free
  // checks in loops.
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;
  std::atomic<bool> closing_{false};

  // Fan-out state (fan-out task only, set before it starts).
  int64_t cursor_ = 0;
  uint64_t gen_ = 0;
};

// The open connections of a server (the `ws` of the Server).
class wsRegistry {
 public:
  // Assigns the next id (1, 2, ...) and registers the connection.
  int64_t add(const std::shared_ptr<wsConn>& c);
  void remove(int64_t id);
  // The registered connections sorted by id.
  std::vector<std::shared_ptr<wsConn>> open() const;
  // Drops every connection selected by all, by its id or by carrying one of
  // the tickers; the ids dropped in id order (empty when none). Safe with
  // the server lock held.
  std::vector<int64_t> drop(bool all, const std::vector<int64_t>& ids, const std::vector<std::string>& tickers,
                            bool graceful);

 private:
  mutable std::mutex mu_;  // guards next_ and conns_
  int64_t next_ = 0;
  std::map<int64_t, std::shared_ptr<wsConn>> conns_;
};

class wsGateway : public std::enable_shared_from_this<wsGateway> {
 public:
  wsGateway(Server& s, WSGatewayConfig cfg, std::shared_ptr<wsRegistry> registry);

  // The handshake; on success the connection is taken over and lives on the
  // request's thread until it ends.
  void ServeHTTP(const HttpRequest& req, HttpResponse& resp);

  Server& server() { return s_; }
  const WSGatewayConfig& config() const { return cfg_; }
  wsRegistry& registry() { return *registry_; }

 private:
  friend class wsConn;
  void serveConn(int fd, std::string pending, std::string key, std::string actor);
  // The one place a failure of a connection or of a twin's callback (call
  // from a catch block) becomes a log line; the caller goes on as before.
  void fail(std::string_view what) noexcept;

  Server& s_;
  WSGatewayConfig cfg_;
  std::shared_ptr<wsRegistry> registry_;
};

// A mount of the gateway under prefix for a TwinSpec. The configuration is
// checked when the Server builds the mount: ChannelFor and a positive Poll are
// required, and a heartbeat body needs a positive interval; a bad one throws
// std::invalid_argument there.
MountSpec WSGatewayMount(std::string prefix, WSGatewayConfig cfg, std::shared_ptr<wsRegistry> registry);

}  // namespace runtime
