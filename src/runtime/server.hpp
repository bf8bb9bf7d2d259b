// The twin runtime's server: built from one TwinSpec, it owns the router,
// the world (Store, Registers), the logs and the front door through which
// every request passes: ingress gate, control plane, mounts, and the request
// road that runs a handler under the one server lock.
//
// Thread-safety: ServeHTTP may be called from any number of connection
// threads at once. `mu_` (the server lock) guards the world: Store, Registers
// and the scenario state (scenarios.hpp). Routes are fixed before serving
// starts, so a request is routed, parsed and given its context before the
// lock is taken, and its answer is encoded after it is released. The activity
// log, the egress log, the route counters and the answer cache have small
// locks of their own, never held while mu_ is taken.
#pragma once

#include "runtime/aliases.hpp"
#include "runtime/answer_cache.hpp"
#include "runtime/callers.hpp"
#include "runtime/ctx.hpp"
#include "runtime/logs.hpp"
#include "runtime/netshape.hpp"
#include "runtime/manifest.hpp"
#include "runtime/router.hpp"
#include "runtime/scenario.hpp"
#include "runtime/scenarios.hpp"
#include "runtime/seedgate.hpp"
#include "runtime/store.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace runtime {

class Server;
class wsRegistry;

struct MissingCredential {
  int Status = 401;
  json::Value Body;
};

struct RequestEncoding {
  std::string Method;
  std::string Template;
  std::vector<std::string> Accepted;
  std::string FormStyle;
};

struct EnvVar {
  std::string Name;
  std::string Value;
};

using NoRouteHook = std::function<std::pair<int, json::Value>(std::string_view method, std::string_view path)>;
using ExtraRoutesHook = std::function<void(Server&)>;
// A handler for a path prefix; runs without the server lock.
struct HttpRequest;
class HttpResponse;
using MountHandler = std::function<void(const HttpRequest&, HttpResponse&)>;
// A prefix mount of the TwinSpec: Build makes its handler once the Server exists.
struct MountSpec {
  std::string Prefix;
  std::function<MountHandler(Server&)> Build;
};

// Everything that makes a twin this twin.
struct TwinSpec {
  std::string ClockEpoch;  // "", "fixed" or "startup"
  std::vector<httproutes::Alias> Aliases;
  std::vector<std::string> APIBasePaths;
  std::optional<MissingCredential> MissingCred;
  std::vector<std::string> CredRequired;  // "METHOD /template"
  std::vector<std::string> ServiceHosts;
  // Keeps the service's URLs in answers as they are, as
  // VELMOR_PRESERVE_SERVICE_URLS=1 does, whatever the environment says.
  bool PreserveServiceURLs = false;
  std::vector<ExtraRoutesHook> ExtraRoutes;
  std::map<std::string, std::string> OwnerScoped;
  // Registers whose changes the store logs key by key (Store::LogChanges),
  // so that facts worked out from a few of their records outlive changes to
  // the others.
  std::vector<std::string> ChangeLogged;
  // Called, with the server lock held, when the world is reset: facts the
  // host keeps about the world before it may go (their memory with them).
  std::function<void()> WorldReset;
  std::string IdentityFamily;
  std::string IdentityField;
  std::string ActorKeyHeader;
  AuthSpec Auth;
  bool CompatAuth = false;
  std::string ModelHash;
  std::string BodyPolicy;
  std::vector<std::string> BodyAccepted;
  bool BodyCTSelects = false;
  bool CompatBodyEnc = false;
  std::vector<RequestEncoding> RequestEncodings;
  NoRouteHook NoRoute;
  std::vector<EnvVar> Env;
  std::optional<NetworkProfile> Network;  // a built-in network profile
  std::vector<MountSpec> Mounts;
  // Worlds, the register manifest seeds are checked against (none: no
  // checks), and the hook run after a seed was merged.
  std::vector<ScenarioPack> ScenarioPacks;
  std::optional<runtime::SeedManifest> SeedManifest;
  SeedAppliedHook SeedApplied;

  void AddScenarioPack(std::shared_ptr<const EmbeddedFS> fs, std::string dir) {
    ScenarioPacks.push_back({std::move(fs), std::move(dir)});
  }

  void AddExtraRoutes(ExtraRoutesHook h) { ExtraRoutes.push_back(std::move(h)); }
};

// A request as the front door sees it, independent of the HTTP library.
struct HttpRequest {
  std::string method;  // as received (case kept)
  std::string target;  // request target: path and query, raw
  HeaderMap headers;   // canonical names
  std::string body;
  bool bodyComplete = true;
  std::string host;    // Host header value
  bool tls = false;
  // Weighs what decoding the body holds, before the server lock: the
  // listener's bound on what the bodies of all requests hold together
  // (HttpLimits::maxBodyMemory). None: not weighed.
  json::Scale* bodyScale = nullptr;
  // Who sent it (Callers): the listener resolves it once from the head,
  // and every wait on the road waits as this caller's, dropping the request
  // once its client has gone. None: a request made in process.
  const Callers::Ticket* caller = nullptr;
};

// The answer to a body that would take what the bodies of all requests under
// way hold past the listener's bound, by its bytes or by what decoding it
// holds: 503, nothing read or changed.
inline constexpr std::string_view kBodiesBusy = "too many request body bytes in flight, try again later";

// The answer being built. JSON values are kept and encoded by Finish, after
// the server lock is released. A JSON value owns its whole tree (a copy of a
// stored record is a deep copy), so a kept value never reaches into the live
// world; a value whose memory belongs to a resource it does not keep alive is
// encoded at once instead.
class HttpResponse : public ResponseWriter {
 public:
  HeaderMap& Header() override { return headers; }
  void WriteHeader(int s) override;
  void Write(std::string_view bytes) override;
  void WriteOwned(std::string&& bytes) override;
  void WriteJSON(int status, json::Value v, const json::WriteOptions& opts = {}) override;
  int Status() const override { return status; }

  // Encodes a pending JSON value into body (and turns an encoding failure
  // into the 500 answer). Call without the server lock. `apart`: bytes of
  // kAnswerBytesApart or more made from values in storage of their own (a
  // large answer's, free_memory.hpp) are made in storage of their own too,
  // in place of body (apartBytes).
  void Finish(bool apart = false);
  // The answer's bytes: its body, or the bytes made apart.
  std::string_view Bytes() const { return apartBytes.empty() ? std::string_view(body) : apartBytes; }

  int status = 0;
  HeaderMap headers;
  std::string body;
  // A large answer's bytes made by Finish in storage of their own, taken
  // from a mapping of their own and given back to the system whole with the
  // response, once they are sent (body is empty then).
  std::string_view apartBytes;
  boost::json::storage_ptr apartStorage;
  json::OptionalValue pendingJSON;  // disposed of without recursion: it may be deep
  json::WriteOptions pendingOpts;
  // Kept answer bytes, shared with the answer cache; Finish copies them into
  // body.
  std::shared_ptr<const std::string> keptBody;
  // The request changed the world: this answer, made under the server lock,
  // acknowledges the change and is never held back for room.
  bool changed = false;
  // Its client left while the request waited: nothing is written.
  bool dropped = false;

  // Set by a handler that takes the connection over (a websocket upgrade):
  // the listener then writes nothing itself and hands the connection's
  // socket, and the bytes it had already read past the request, to this
  // function on the request's thread; the connection is closed when it
  // returns.
  std::function<void(int fd, std::string pending)> hijack;
};

// Answers kBodiesBusy (replacing whatever resp held).
void WriteBodiesBusy(HttpResponse& resp);

// What bounds the answers waiting for their readers (the listener's bound on
// what they hold). One object serves a request from its start to its end:
// a read's answer is looked at once under the server lock, once it is built
// (Fits), and every answer is weighed before its bytes are made (Weigh).
class AnswerScale {
 public:
  virtual ~AnswerScale() = default;
  // Under the server lock, before a read is run: the room its answer has
  // (AnswerRoom), past which the answer cannot go now.
  virtual uint64_t Room() = 0;
  // Under the server lock, once a read's answer is built and before what it
  // did is kept: whether it may go. A small answer (AnswerBound::Large)
  // always may.
  // False: the road takes the read back whole (it never ran), lets the lock
  // go and calls Wait.
  virtual bool Fits(const HttpResponse& resp) = 0;
  // Holding no lock, once a read was taken back: waits for room for it.
  // True: the road runs the read again; false: it is refused, its answer
  // written into resp, and nothing of it runs.
  virtual bool Wait(HttpResponse& resp) = 0;
  // After the server lock, before a pending JSON answer is encoded or a kept
  // one copied: counts what it holds. Never waits.
  virtual void Weigh(HttpResponse& resp) = 0;
};

// Per-route request counts ("METHOD template" -> n), with a lock of its own.
class RouteCounters {
 public:
  void Count(std::string_view method, std::string_view templ);
  std::map<std::string, int64_t> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, int64_t> counts_;
};

class Server {
 public:
  explicit Server(TwinSpec spec);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // `spanning`: the parameter that may take several segments (Router::Add).
  void Handle(std::string_view method, std::string_view templ, Handler h, std::string_view spanning = {});
  // The object every Ctx of this server carries as Ctx::Extension.
  void SetCtxExtension(std::shared_ptr<CtxExtension> e) { ctxExtension_ = std::move(e); }

  // The front door: ingress gate, then dispatch, then the answer's encoding
  // (resp is finished). Never throws. The request is moved through the road;
  // the overload for a request the caller keeps copies it once. A scale,
  // when given, looks at a read's answer for room and weighs the answer before it is
  // encoded.
  void ServeHTTP(HttpRequest&& req, HttpResponse& resp, AnswerScale* scale = nullptr);
  void ServeHTTP(const HttpRequest& req, HttpResponse& resp);

  // Whether answers of pure reads, and the facts they work out from the
  // world (Ctx::Remembered), are kept and reused (on by default).
  void SetAnswerReuse(bool on) { reuse_ = on; }

  // Runs a function as one world step without a request.
  void RunStep(std::string_view name, const std::function<void(Ctx&)>& f);
  // A context without a request (for seeding hooks and world steps). Call
  // with the server lock held; it cannot answer.
  Ctx stepCtx();
  // Records a control event; call with the server lock held.
  void control(std::string_view op, std::optional<json::Object> detail);
  // While a new world is built, the activity it records (its control events
  // and effects) is held in *into rather than added to the log, so that a
  // build that fails leaves no trace there; null ends the holding. Call with
  // the server lock held.
  void StageActivity(std::vector<ActivityLog::Pending>* into) { activityStage_ = into; }

  // The no-route answer for a method and path.
  std::pair<int, json::Value> noRouteAnswer(std::string_view method, std::string_view path) const;

  // Control plane and mounts: handlers the later layers install.
  // The control plane runs without the server lock, reads and decodes its
  // body first, and takes the lock (ControlLock) for what it applies.
  using ControlHandler = std::function<void(const HttpRequest&, std::string_view path, HttpResponse&)>;
  void SetControlPlane(ControlHandler h) { controlPlane_ = std::move(h); }
  void Mount(std::string prefix, MountHandler h) { mounts_.push_back({std::move(prefix), std::move(h)}); }

  // ---- the world's life: scenarios, tapes and seeding (scenarios.hpp) ----
  runtime::Scenarios& scenarios() { return *scenarios_; }
  const runtime::Scenarios& scenarios() const { return *scenarios_; }
  // Shorthands of scenarios() the twin and its tests use.
  bool ApplyBootWorld(const std::string& requested, std::string* err);
  std::optional<std::string> ApplyScenario(std::string_view name) { return scenarios_->ApplyScenario(name); }
  std::shared_ptr<const ActiveScenarioState> ActiveScenario() const { return scenarios_->ActiveScenario(); }
  uint64_t reseedGen() const { return scenarios_->reseedGen(); }
  // Returns the world to the canonical scenario; call with the server lock held.
  void ResetWorld() { scenarios_->ResetWorldLocked(); }
  ~Server();

  // The login a request's head acts as, as the twin resolves it, in lower
  // case: its acting header's, else the default user's; a key the world
  // stores a user under ("member") is that user's login, and a name the
  // world does not know is kUnknownLogin (every such name one caller). Safe
  // without the server lock: it reads a copy of the names, made under the
  // lock as the users change.
  std::string CallerLogin(const HeaderMap& headers) const;

  // The process log: one line to standard error behind a local date and
  // time; a sink replaces it (tests).
  void logLine(std::string_view line) const;
  void SetLogSink(std::function<void(std::string_view)> sink);

  // ---- network shaping as the control plane and scenarios see it ----
  struct NetworkView {
    bool enabled = false;
    std::string source;  // "" when nothing is installed
    std::string digest;
    int64_t endpoints = 0;
  };
  NetworkView networkView() const;
  // Applies a network body {enabled?, profile?} (server lock held).
  std::optional<std::string> setNetworkJSON(std::string_view body, std::string_view source);
  // Applies a decoded network body (server lock held): its error, or the
  // error of switching shaping on with no profile, or nullopt. The profile
  // it replaces is left in change.Profile, to be let go after the lock.
  std::optional<std::string> applyNetwork(NetworkChange& change, std::string_view source);

  // The server lock as a control request holds it: what the request does
  // ends every kept answer, and the store acts as its X-Velmor-Actor until
  // the lock is let go (at the end of its scope, or by Release).
  class ControlLock {
   public:
    ControlLock(Server& s, const HttpRequest& req);
    ~ControlLock() { Release(); }
    ControlLock(const ControlLock&) = delete;
    ControlLock& operator=(const ControlLock&) = delete;
    void Release() noexcept;
    // True, with the 503 written, when the process is stopping past its
    // grace: what the control plane would apply is not run.
    bool Closed(HttpResponse& resp) const { return s_.closedFor(resp); }

   private:
    Server& s_;
    std::unique_lock<std::mutex> lk_;
  };
  std::vector<std::string> mountPrefixes() const;
  NetShaper& net() { return net_; }
  // The websocket connections of every gateway this server mounts.
  const std::shared_ptr<wsRegistry>& ws() const { return ws_; }
  // Replaces how injected delays are waited (tests).
  void SetDelayer(std::shared_ptr<Delayer> d) { delay_ = std::move(d); }
  // Ends the injected delays under way (and later ones): for a shutdown past
  // its grace period.
  void InterruptDelays() { delay_->Interrupt(); }
  // From now on no request that has not taken the server lock runs: each is
  // answered 503 unrun. For a shutdown past its grace period, whose
  // connections are cut and can take no answer.
  void CloseRoad() { closed_.store(true); }

  // ---- process life (defined in process.cpp) ----
  // Reads the command line (args: those after the program name), answers a
  // one-shot mode or boots, listens (on --addr, else addr) and serves until
  // SIGINT or SIGTERM. Returns the error text that ends the process with
  // status 1, or nullopt for status 0.
  std::optional<std::string> Run(const std::string& addr, const std::vector<std::string>& args);
  // Starts a task that prints the activity log's events in the scope to out;
  // an empty scope starts nothing. The returned function stops the printer
  // and waits for it to finish its last line.
  std::function<void()> startEventPrinter(std::ostream& out, const PrintScope& scope);

  Router& router() { return router_; }
  runtime::Store& store() { return store_; }
  Registers& regs() { return regs_; }
  EgressLog& egress() { return egress_; }
  ActivityLog& activity() { return activity_; }
  RouteCounters& counters() { return counters_; }
  std::mutex& mu() { return mu_; }
  const TwinSpec& spec() const { return spec_; }
  const std::vector<EnvVar>& env() const { return env_; }
  bool preserveURLs() const { return preserveURLs_; }
  bool ingressEnabled() const { return ingressEnabled_; }

  // Caps on what one request may bring. The large body cap is for the routes
  // declared with AllowLargeBody (git pushes); every other request (JSON of
  // REST and GraphQL, the control plane) brings at most the JSON cap.
  static constexpr size_t kMaxHeaderBytes = 1 << 20;
  // A request target far longer than any route's is answered 414 before it
  // is routed, as web front ends do: nothing a caller sends in it is kept.
  static constexpr size_t kMaxTargetBytes = 8 << 10;
  static constexpr size_t kMaxJSONBodyBytes = 16u << 20;
  size_t maxBodyBytes() const { return maxBodyBytes_; }
  void setMaxBodyBytes(size_t n) { maxBodyBytes_ = n; }
  void AllowLargeBody(std::string_view method, std::string_view templ);
  // Work a route does on its request's body before the server lock is taken
  // (decoding, inflating), leaving its result in Ctx::prepared; it must not
  // touch the world. A route without one gets its body decoded as
  // Ctx::BodyResult would, unless it is a large body route.
  // A read taken back for want of answer room is prepared again, from its
  // body, once it may run again.
  void PrepareBody(std::string_view method, std::string_view templ, std::function<void(Ctx&)> prep);

  // What the front door decides from a request's head alone, before any of
  // its body is read: the gateway token, the Host a loopback listener
  // answers, a browser's cross-site request. A refusal is written into
  // resp (finished) and false returned; else *bodyCap (when given) is the
  // most body bytes the request may bring. Never throws.
  bool Admit(const HttpRequest& head, HttpResponse& resp, size_t* bodyCap = nullptr) const;
  // Answers a request from its head alone, before any of its body is read,
  // when what it decides needs no body: its route is found (or none is),
  // and its handler, run with the body withheld, gives a refusal (4xx or
  // 5xx) without reading the body. That answer is the request's, recorded
  // as any other; true then, with resp finished. Otherwise (the handler
  // reads the body, or would answer anything but a refusal) nothing of
  // the run stays (world, clock, effects, logs) and false is returned: the
  // body is read and the request served as usual. Admit comes first. Never
  // throws.
  bool AnswerBeforeBody(const HttpRequest& head, HttpResponse& resp);
  // Whether the listener is bound to a loopback address only: then a Host
  // that names anything else (DNS rebinding) is refused.
  void SetLoopbackListener(bool on) { loopbackOnly_ = on; }

 private:
  // A request as the road holds it before it takes the lock.
  struct Routed;
  // A request's activity record. It is made before the server lock, takes
  // its place in the log where the request ran, under the lock (on the
  // shaped road once its delays are over), and is completed, with the twin
  // time of then and the status its client gets, once the answer's bytes
  // are made: the log tells requests in the order they changed the world,
  // and what each was answered, and the lock is held only for its place.
  struct Told {
    ActivityLog::Pending made;
    ActivityLog::Reserved record;
    Instant at;
  };
  // What the road does once an answer is encoded: keep it when it may be
  // reused, and complete the request's activity record.
  struct ToKeep {
    std::string key;
    uint64_t gen = 0;
    bool steps = false;
    bool keep = false;
    Told told;
  };
  void serveHTTP(HttpRequest& req, HttpResponse& resp, ToKeep& keep, AnswerScale* scale);
  // Answers 503 unrun, and returns true, once the road is closed (lock held).
  bool closedFor(HttpResponse& resp) const;
  // Takes the server lock for a routed request: its caller's turn first
  // when it is to take it (Routed::inTurn), then its caller's lock line
  // when it has one (Ctx::lockLine). Throws ClientGone or CallerBusy from
  // those waits.
  std::unique_lock<std::mutex> lockFor(const Routed& rt);
  // A read whose caller has no room now takes its caller's turn from its
  // first wait for the lock, so that its caller's reads queue there rather
  // than beside other callers' requests.
  void takeTurnIfNoRoom(Routed& rt, AnswerScale* scale);
  // Whether a routed request is a read: GET, HEAD, or one its preparation
  // found cannot change the world (Ctx::readOnly). Only a read's answer is
  // looked at for room (AnswerScale::Fits): a change never waits.
  static bool isRead(const Routed& rt);
  // A read taken back for want of answer room (Outcome::Again), the server
  // lock let go: its context is readied to run again (what it prepared let
  // go), it waits for room, and its body is prepared again. False, with the
  // refusal written, when it is refused.
  bool runAgain(Routed& rt, AnswerScale& scale, HttpResponse& resp);
  void serveDirect(HttpRequest& req, const std::string& path, std::string_view rawQuery, HttpResponse& resp,
                   ToKeep& keep, AnswerScale* scale);
  void serveShaped(HttpRequest& req, const std::string& path, std::string_view rawQuery, HttpResponse& resp,
                   ToKeep& keep, AnswerScale* scale);
  // Resolves the route and builds the handler's context (no lock needed);
  // `withheld`: the body has not been read (Ctx::withheld).
  Routed route(HttpRequest& req, const std::string& path, std::string_view rawQuery, bool withheld = false);
  // Decodes or prepares a routed request's body, before the server lock.
  void prepare(Routed& rt, const HttpRequest& req);
  enum class Outcome {
    Answered,
    // A context whose body is withheld could not be answered without it
    // (or only with an answer that waits for it): nothing of the run stays.
    NeedsBody,
    // A read whose answer found no room (AnswerScale::Fits), or was found
    // past its room as it was built (AnswerRoom): nothing of the run stays
    // but its answer, left for the road to let go after the lock, and it
    // runs again once it has room.
    Again,
    // A read whose caller has no room, come to the lock without its
    // caller's turn: nothing ran; it takes the lock again in the turn.
    Turn,
  };
  // Answers a routed request: no-route answer, missing credential, a kept
  // answer or the handler, whose changes are committed when it ends well
  // and taken back when it throws (lock held). A read's answer is looked at
  // by `scale`, when given, before anything of it is kept.
  Outcome answer(Routed& rt, const std::string& path, HttpResponse& resp, ToKeep& keep, AnswerScale* scale = nullptr);
  // A held-back effect made ready to go out: its egress entry and its
  // activity event.
  struct Published {
    EgressLog::Pending effect;
    ActivityLog::Pending event;
  };
  // Makes a request's held-back effects ready, before its commit (lock held).
  std::vector<Published> prepareEffects(const std::vector<Journal::Effect>& effects);
  // Sends the effects of a committed request, which cannot fail (lock held).
  void publish(std::vector<Published> effects) noexcept;
  // Adds an event of a world step to the activity log, or to the stage
  // while a new world is built (lock held).
  void record(ActivityLog::Pending&& event);
  static ActivityLog::Pending effectEvent(const std::string& effect, const std::string& type, const std::string& owner,
                                          const json::Object& payload, Instant at);
  // The world's generation: grows with every change an answer may follow.
  uint64_t generation() const;
  // Makes a request's activity record, before the server lock. A record
  // that cannot be made (no memory) is lost with a log line.
  ActivityLog::Pending requestRecord(std::string_view method, const std::string& path,
                                     const Resolved& r) const noexcept;
  // Places a request's record, with the status written so far, the time
  // it took and the twin time `at`.
  void placeRequest(Told& told, int status, std::chrono::steady_clock::time_point start, const Instant& at) noexcept;
  // Completes a placed record with the status its client gets, and counts
  // the request for its route.
  void fillRequest(Told& told, int status) noexcept;
  void writeNoRoute(HttpResponse& resp, std::string_view method, std::string_view path);
  std::pair<std::vector<std::string>, std::string> routeBody(std::string_view method, std::string_view templ) const;
  bool answersMissingCredential(HttpResponse& resp, const std::string& routeKey, const Credential& cred);
  void fillCtxSettings(Ctx& c);
  // Turns the exception being handled into the 500 answer and one log line
  // naming the request (method and route, or path without its query).
  void fail(HttpResponse& resp, std::string_view method, std::string_view where) const noexcept;
  // The one log line of a handler's fault, thrown or caught (Ctx::Fault).
  void logFault(std::string_view method, std::string_view where, std::string_view error) const noexcept;

  TwinSpec spec_;
  std::shared_ptr<CtxExtension> ctxExtension_;
  bool preserveURLs_ = false;
  std::set<std::string> credRequired_;
  Router router_;
  runtime::Store store_;
  Registers regs_;
  EgressLog egress_;
  ActivityLog activity_{1000};
  RouteCounters counters_;
  bool ingressEnabled_ = false;
  std::string ingressDigest_;  // SHA-256 of the gateway token, never the token
  std::map<std::string, RequestEncoding> routeEnc_;
  std::vector<EnvVar> env_;
  ControlHandler controlPlane_;
  std::vector<std::pair<std::string, MountHandler>> mounts_;
  size_t maxBodyBytes_ = 256u << 20;
  std::set<std::string> largeBody_;  // "METHOD /template"
  std::map<std::string, std::function<void(Ctx&)>> prepare_;  // by "METHOD /template"
  std::atomic<bool> loopbackOnly_{false};
  std::atomic<bool> closed_{false};  // CloseRoad
  std::mutex mu_;
  // The undo record of the request under way (guarded by mu_).
  Journal journal_;
  // Where the events of a world being built are held (guarded by mu_).
  std::vector<ActivityLog::Pending>* activityStage_ = nullptr;
  // Changes the Store and Registers do not count: every handler run that is
  // not a declared pure read (it may change records in place), every control
  // plane request, world step and effect.
  std::atomic<uint64_t> worldChanges_{0};
  std::atomic<bool> reuse_{true};
  // Facts of pure reads at the current generation (guarded by mu_).
  WorldMemo memo_;
  AnswerCache answers_;
  // Every user key and login in lower case ("member", "tb-owner"), with the
  // login each names, for CallerLogin; remade (lock held) when the users
  // change.
  using CallerNames = std::map<std::string, std::string, std::less<>>;
  mutable std::mutex namesMu_;  // guards names_ only
  std::shared_ptr<const CallerNames> names_;
  uint64_t namesStamp_ = 0;
  void noteCallerNames() noexcept;

  void attachControlPlane();

  // Network shaping: the shaper's profile and flag are atomics; the rest of
  // its state is guarded by mu_.
  NetShaper net_;
  std::shared_ptr<wsRegistry> ws_;
  std::shared_ptr<Delayer> delay_ = std::make_shared<realDelayer>();
  std::string netEnvPath_;
  mutable std::mutex logMu_;  // guards logSink_ only
  std::function<void(std::string_view)> logSink_;
  // Built last and so destroyed first: its tape threads use the world.
  std::unique_ptr<runtime::Scenarios> scenarios_;
};

// Twin time written for logs: RFC 3339 with up to nine fractional digits.
std::string FormatEventTime(const Instant& t);

// Reads an environment variable ("" when unset).
std::string Getenv(const char* name);

}  // namespace runtime
