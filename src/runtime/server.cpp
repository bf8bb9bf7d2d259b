#include "runtime/server.hpp"

#include "json/written.hpp"
#include "runtime/answer_room.hpp"
#include "runtime/free_memory.hpp"
#include "runtime/process.hpp"
#include "runtime/service_urls.hpp"
#include "runtime/wsgateway.hpp"

#include <openssl/crypto.h>

#include <cstdlib>
#include <stdexcept>

namespace runtime {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string FormatEventTime(const Instant& t) { return FormatRFC3339Nano(t); }

namespace {

// The path of a request target, without its query: a query may carry a
// credential, and this text goes to the process log.
std::string_view requestPath(std::string_view target) { return target.substr(0, target.find('?')); }

// A method that only reads.
bool readMethod(std::string_view method) { return method == "GET" || method == "HEAD"; }

// Splits a request target into its raw path and raw query.
void splitTarget(std::string_view target, std::string_view& path, std::string_view& query) {
  // Absolute form: drop scheme and authority.
  if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
    const size_t s = target.find("//") + 2;
    const size_t slash = target.find_first_of("/?", s);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  const size_t q = target.find('?');
  path = target.substr(0, q);
  query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}


// The host name of a Host header or an origin's authority, lower-cased,
// without its port, brackets or a final dot.
std::string hostName(std::string_view authority) {
  std::string_view h = authority;
  if (!h.empty() && h.front() == '[') {
    const size_t rb = h.find(']');
    h = rb == std::string_view::npos ? h.substr(1) : h.substr(1, rb - 1);
  } else if (h.find(':') == h.rfind(':')) {
    h = h.substr(0, h.find(':'));
  }
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  return ToLower(h);
}

// Whether a host name can only mean this machine: a page on another site
// cannot make its own name resolve here and still send one of these.
bool loopbackName(const std::string& h) {
  if (h == "localhost" || h == "::1" || h == "0.0.0.0") return true;
  constexpr std::string_view kLocal = ".localhost";
  if (h.size() > kLocal.size() && h.compare(h.size() - kLocal.size(), kLocal.size(), kLocal) == 0) return true;
  if (h.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char ch : h) {
    if (ch == '.') ++dots;
    else if (ch < '0' || ch > '9') return false;
  }
  return dots == 3;
}

// An authority with its scheme's default port made explicit, lower-cased.
std::string withPort(std::string_view authority, bool https) {
  std::string a = ToLower(authority);
  const size_t rb = a.rfind(']');
  const size_t colon = a.rfind(':');
  const bool hasPort = colon != std::string::npos && (rb == std::string::npos ? a.find(':') == colon : colon > rb);
  if (!hasPort) a += https ? ":443" : ":80";
  return a;
}

// Whether a browser says the request comes from a page of another origin
// than the one it is sent to. Clients that are no browser send neither
// header and are never refused here.
bool crossSite(const HttpRequest& req) {
  if (EqualFold(HeaderGet(req.headers, "Sec-Fetch-Site"), "cross-site")) return true;
  const auto origins = HeaderValues(req.headers, "Origin");
  if (origins.empty()) return false;
  if (origins.size() != 1) return true;
  const std::string_view origin = origins.front();
  bool https = false;
  std::string_view authority;
  if (origin.rfind("http://", 0) == 0) {
    authority = origin.substr(7);
  } else if (origin.rfind("https://", 0) == 0) {
    https = true;
    authority = origin.substr(8);
  } else {
    return true;  // "null" (a sandboxed page, a file) or a scheme of no web site
  }
  if (authority.empty() || authority.find('/') != std::string_view::npos || req.host.empty()) return true;
  const bool tls = req.tls || EqualFold(HeaderGet(req.headers, "X-Forwarded-Proto"), "https");
  return https != tls || withPort(authority, https) != withPort(req.host, tls);
}

bool safeMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

// Handlers never see the gateway token.
void stripGatewayToken(HeaderMap& headers) {
  for (auto it = headers.begin(); it != headers.end();) {
    if (EqualFold(it->first, "X-Velmor-Gateway-Token")) it = headers.erase(it);
    else ++it;
  }
}

// The store's acting login for one request, "member" again afterwards.
struct ActingAs {
  ActingAs(runtime::Store& s, std::string_view actor) : store(s) { store.SetActor(actor); }
  ~ActingAs() { store.SetActor("member"); }
  ActingAs(const ActingAs&) = delete;
  ActingAs& operator=(const ActingAs&) = delete;
  runtime::Store& store;
};

// A step that is taken back runs none of its closing work.
void dropStepHooks(Ctx& c) {
  if (!c.step) return;
  c.step->hooks.clear();
  c.step->scratch.clear();
}


}  // namespace

// A handler that failed unexpectedly (call from a catch block): whatever it
// wrote is dropped, the caller gets a 500 in the runtime's message shape and
// the process log gets one line naming the request and the failure. The
// answer never shows the failure's text (an exception's what() says how the
// program is built, not what the caller did); the log line does. The answer
// is encoded here, so nothing is left to fail once it is made.
void Server::fail(HttpResponse& resp, std::string_view method, std::string_view where) const noexcept {
  std::optional<std::string> error;
  try {
    error = CurrentExceptionText();
  } catch (...) {
    // Out of memory for the text: the line names no cause.
  }
  try {
    resp = HttpResponse();
    resp.WriteJSON(500, json::Object{{"message", "internal error"}});
    resp.Finish();
  } catch (...) {
    // Out of memory while answering: a bare 500 still goes out.
    resp = HttpResponse();
    resp.status = 500;
  }
  logFault(method, where, error ? std::string_view(*error) : std::string_view("not a standard exception"));
}

void Server::logFault(std::string_view method, std::string_view where, std::string_view error) const noexcept {
  try {
    logLine("velmor: " + std::string(method) + " " + std::string(where) + ": internal error: " + std::string(error));
  } catch (...) {
    // Out of memory: the line is lost, the answer still goes out.
  }
}

// ---- HttpResponse ------------------------------------------------------------------

void HttpResponse::WriteHeader(int s) { status = s; }

void HttpResponse::Write(std::string_view bytes) {
  if (status == 0) status = 200;
  body.append(bytes);
}

void HttpResponse::WriteOwned(std::string&& bytes) {
  if (status == 0) status = 200;
  if (body.empty()) {
    body = std::move(bytes);
  } else {
    body.append(bytes);
  }
}

void HttpResponse::WriteJSON(int s, json::Value v, const json::WriteOptions& opts) {
  headers["Content-Type"] = {"application/json"};
  status = s;
  body.clear();
  keptBody.reset();
  pendingJSON = std::move(v);
  pendingOpts = opts;
  // Memory the value does not keep alive (a handler's own arena) may be gone
  // once the handler returns: such a value is encoded now.
  const boost::json::storage_ptr& sp = pendingJSON->storage();
  if (!sp.is_shared() && sp.get() != boost::json::storage_ptr().get()) Finish();
}

namespace {

// A large answer's bytes in storage of their own, written once their size
// is known, so that they never grow through the heap's blocks. Only values
// in storage of their own (runtime::AnswerStorage) are counted: counting
// every answer would cost each small one a walk of its values. False for
// bytes fewer than kAnswerBytesApart, or a value that cannot be encoded (its
// 500 is made the usual way).
bool encodeApart(const json::Value& v, const json::WriteOptions& opts, HttpResponse& resp) {
  const boost::json::storage_ptr& sp = v.storage();
  if (!sp.is_shared()) return false;
  const size_t n = json::WrittenBytes(v, opts);
  if (n < kAnswerBytesApart) return false;
  boost::json::storage_ptr bytes = AnswerBytesStorage();
  char* const out = static_cast<char*>(bytes->allocate(n + 1, 1));
  if (!json::WriteTo(v, out, n, opts)) return false;
  out[n] = '\n';
  resp.body = std::string();
  resp.apartBytes = std::string_view(out, n + 1);
  resp.apartStorage = std::move(bytes);
  return true;
}

}  // namespace

void HttpResponse::Finish(bool apart) {
  if (keptBody) {
    body = *keptBody;
    keptBody.reset();
  }
  if (!pendingJSON) return;
  int s = status;
  if (!apart || !encodeApart(*pendingJSON, pendingOpts, *this))
    body = encodeJSONAnswer(*pendingJSON, pendingOpts, &s);
  status = s;
  pendingJSON.reset();
}

// ---- RouteCounters --------------------------------------------------------------------

void RouteCounters::Count(std::string_view method, std::string_view templ) {
  std::string key(method);
  key += ' ';
  key += templ.empty() ? std::string_view("(no route)") : templ;
  std::lock_guard<std::mutex> lk(mu_);
  ++counts_[key];
}

std::map<std::string, int64_t> RouteCounters::Snapshot() const {
  std::lock_guard<std::mutex> lk(mu_);
  return counts_;
}

// ---- building --------------------------------------------------------------------------

Server::Server(TwinSpec spec) : spec_(std::move(spec)) {
  preserveURLs_ = spec_.PreserveServiceURLs || Getenv("VELMOR_PRESERVE_SERVICE_URLS") == "1";

  const std::string token = Getenv("VELMOR_GATEWAY_TOKEN");
  if (!token.empty()) {
    ingressEnabled_ = true;
    ingressDigest_ = Sha256Bytes(token);
  }

  for (const auto& e : spec_.RequestEncodings) routeEnc_[UpperASCII(e.Method) + " " + e.Template] = e;

  if (spec_.ClockEpoch == "startup") {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    regs_.SetInitialClock(Instant::FromUnix(ns / 1000000000, static_cast<int32_t>(ns % 1000000000)));
    regs_.Reset();
  } else if (!spec_.ClockEpoch.empty() && spec_.ClockEpoch != "fixed") {
    throw std::invalid_argument("invalid clock epoch: " + spec_.ClockEpoch);
  }

  if (!spec_.OwnerScoped.empty()) store_.SetOwnerScoped(spec_.OwnerScoped);
  for (const std::string& reg : spec_.ChangeLogged) store_.LogChanges(reg);
  store_.SetJournal(&journal_);
  regs_.SetJournal(&journal_);

  ws_ = std::make_shared<wsRegistry>();

  // Network shaping: a built-in profile (none in most twins), then the switch.
  if (spec_.Network) {
    net_.install(PrepareProfile(*spec_.Network), "model");
    net_.SetEnabled(spec_.Network->EnabledByDefault);
  } else {
    net_.install(nullptr, "none");
  }
  {
    const std::string v = Getenv("VELMOR_NETWORK");
    if (v == "on") {
      if (net_.Profile()) net_.SetEnabled(true);
    } else if (v == "off") {
      net_.SetEnabled(false);
    } else if (!v.empty()) {
      netEnvPath_ = v;
    }
  }

  // Egress retention: a decimal integer of 0 or more, else 100000.
  {
    const std::string v = Getenv("VELMOR_EGRESS_RETAIN");
    auto n = ParseDecimalInt64(v);
    const bool digitsOnly = !v.empty() && v.find_first_not_of("0123456789") == std::string::npos;
    egress_.SetRetain(n && digitsOnly ? *n : 100000);
  }

  env_ = spec_.Env;
  for (const char* name : {"VELMOR_NETWORK", "VELMOR_EGRESS_RETAIN", "VELMOR_SEED", "VELMOR_EVENTS", "VELMOR_SEED_GATE"}) {
    const std::string v = Getenv(name);
    if (!v.empty()) env_.push_back({name, v});
  }

  // Effect bridge: every emitted effect becomes an activity event.
  egress_.SetOnEmit([this](int64_t, const std::string& effect, const std::string& type, const std::string& owner,
                           const json::Object& payload) {
    record(effectEvent(effect, type, owner, payload, regs_.Now()));
    ++worldChanges_;
  });

  for (const auto& a : spec_.Aliases) router_.addAlias(a.Method, a.Template, a.Target, a.TargetMethod);

  for (const auto& c : spec_.CredRequired) credRequired_.insert(c);

  scenarios_ = std::make_unique<Scenarios>(*this);
  attachControlPlane();

  for (const auto& hook : spec_.ExtraRoutes) hook(*this);
}

Server::~Server() = default;

ActivityLog::Pending Server::effectEvent(const std::string& effect, const std::string& type, const std::string& owner,
                                         const json::Object& payload, Instant at) {
  // The event keeps what its line shows: a payload may carry whole records
  // and what callers wrote in them, which the egress log keeps.
  json::Object data;
  data["effect"] = ShownInLine(effect);
  data["type"] = ShownInLine(type);
  data["payload"] = payload.empty() ? json::Value(nullptr) : json::Value(PrintedMembers(payload, true));
  if (!owner.empty()) data["owner"] = ShownInLine(owner);
  return ActivityLog::Prepare("effect", FormatEventTime(at), std::move(data));
}

void Server::Handle(std::string_view method, std::string_view templ, Handler h, std::string_view spanning) {
  router_.Add(method, templ, std::move(h), spanning);
}

// ---- front door -------------------------------------------------------------------------

void Server::AllowLargeBody(std::string_view method, std::string_view templ) {
  largeBody_.insert(UpperASCII(method) + " " + std::string(templ));
}

void Server::PrepareBody(std::string_view method, std::string_view templ, std::function<void(Ctx&)> prep) {
  prepare_[UpperASCII(method) + " " + std::string(templ)] = std::move(prep);
}

bool Server::Admit(const HttpRequest& head, HttpResponse& resp, size_t* bodyCap) const {
  auto refuse = [&](std::string_view message) {
    resp = HttpResponse();
    resp.WriteJSON(403, json::Object{{"message", std::string(message)}});
    resp.Finish();
    return false;
  };
  try {
    if (ingressEnabled_) {
      const auto vals = HeaderValues(head.headers, "X-Velmor-Gateway-Token");
      bool ok = vals.size() == 1;
      if (ok) {
        const std::string d = Sha256Bytes(vals.front());
        ok = CRYPTO_memcmp(d.data(), ingressDigest_.data(), 32) == 0;
      }
      if (!ok) {
        resp = HttpResponse();
        resp.headers["Content-Type"] = {"text/plain; charset=utf-8"};
        resp.headers["X-Content-Type-Options"] = {"nosniff"};
        resp.status = 403;
        resp.body = "Forbidden\n";
        return false;
      }
    }
    if (loopbackOnly_ && !head.host.empty()) {
      const std::string h = hostName(head.host);
      bool known = loopbackName(h);
      for (const std::string& sh : spec_.ServiceHosts) known = known || h == ToLower(sh);
      if (!known) return refuse("Host not served: this twin answers loopback names only");
    }
    std::string_view rawPath, rawQuery;
    splitTarget(head.target, rawPath, rawQuery);
    const std::optional<std::string> path = PathUnescape(rawPath);
    const bool control = path && path->rfind("/_velmor/", 0) == 0;
    if ((control || !safeMethod(head.method)) && crossSite(head))
      return refuse("cross-site request refused");
    if (bodyCap) {
      *bodyCap = std::min(kMaxJSONBodyBytes, maxBodyBytes_);
      if (path && !control && !largeBody_.empty()) {
        const Resolved r = router_.Resolve(head.method, *path);
        if (r.found && largeBody_.count(r.method + " " + r.templ)) *bodyCap = maxBodyBytes_;
      }
    }
    return true;
  } catch (...) {
    // As a failing handler is: a 500 and one line naming the request.
    fail(resp, head.method, requestPath(head.target));
    resp.Finish();
    return false;
  }
}

void Server::ServeHTTP(const HttpRequest& req, HttpResponse& resp) {
  HttpRequest copy = req;
  ServeHTTP(std::move(copy), resp);
}

void Server::ServeHTTP(HttpRequest&& req, HttpResponse& resp, AnswerScale* scale) {
  ToKeep keep;
  try {
    if (!Admit(req, resp)) return;
    if (ingressEnabled_) stripGatewayToken(req.headers);
    serveHTTP(req, resp, keep, scale);
    const int status = resp.status;
    if (scale) scale->Weigh(resp);
    // The listener's road (a scale given) sends a large answer's bytes from
    // storage of their own.
    resp.Finish(scale != nullptr);
    // Its bytes are made: its line need not wait for what follows.
    fillRequest(keep.told, resp.status);
    // An answer whose encoding failed is not kept: its recorded status was
    // the one the handler wrote. Nor is one too large to keep, which is not
    // copied to find that out.
    if (keep.keep && resp.status == status && !resp.hijack && answers_.Takes(keep.key.size() + resp.Bytes().size())) {
      try {
        answers_.Keep(std::move(keep.key), keep.gen,
                      KeptAnswer{resp.status, resp.headers, std::make_shared<const std::string>(resp.Bytes()),
                                 keep.steps});
      } catch (...) {
        // Out of memory for the copy: the answer goes out, unkept.
      }
    }
  } catch (const ClientGone&) {
    // Its client left while it waited: it was never run, and nobody is
    // there to answer.
    resp = HttpResponse();
    resp.dropped = true;
    return;
  } catch (const CallerBusy&) {
    resp = HttpResponse();
    resp.WriteJSON(503, json::Object{{"message", std::string(kCallerBusy)}});
    resp.Finish();
  } catch (...) {
    fail(resp, req.method, requestPath(req.target));
    resp.Finish();
  }
  // Its bytes are made (a read's after the lock), so the status is the one
  // the client gets, a 500 for bytes that could not be made included.
  fillRequest(keep.told, resp.status);
}


void Server::serveHTTP(HttpRequest& req, HttpResponse& resp, ToKeep& keep, AnswerScale* scale) {
  std::string_view rawPath, rawQuery;
  splitTarget(req.target, rawPath, rawQuery);
  auto path = PathUnescape(rawPath);
  if (!path) {
    resp.headers["Content-Type"] = {"text/plain; charset=utf-8"};
    resp.status = 400;
    resp.body = "400 Bad Request";
    return;
  }
  if (path->rfind("/_velmor/", 0) != 0) {
    for (const auto& [prefix, h] : mounts_) {
      if (path->rfind(prefix, 0) == 0) {
        h(req, resp);
        return;
      }
    }
  } else {
    // The control plane reads and decodes its body first, as the request's
    // own work; only what it applies takes the server lock.
    if (controlPlane_) {
      controlPlane_(req, *path, resp);
    } else {
      ControlLock lock(*this, req);
      if (lock.Closed(resp)) return;
      resp.WriteJSON(404, json::Object{{"message", "unknown control endpoint " + json::Shown(*path)}});
    }
    return;
  }
  // rawQuery views req.target, which the road never moves.
  if (net_.Enabled()) {
    serveShaped(req, *path, rawQuery, resp, keep, scale);
  } else {
    serveDirect(req, *path, rawQuery, resp, keep, scale);
  }
}

bool Server::closedFor(HttpResponse& resp) const {
  if (!closed_.load()) return false;
  resp = HttpResponse();
  resp.status = 503;
  return true;
}

std::pair<std::vector<std::string>, std::string> Server::routeBody(std::string_view method,
                                                                   std::string_view templ) const {
  auto it = routeEnc_.find(UpperASCII(method) + " " + std::string(templ));
  if (it != routeEnc_.end()) return {it->second.Accepted, it->second.FormStyle};
  return {spec_.BodyAccepted, ""};
}

bool Server::answersMissingCredential(HttpResponse& resp, const std::string& routeKey, const Credential& cred) {
  if (!spec_.MissingCred || !credRequired_.count(routeKey)) return false;
  if (spec_.Auth.Scheme == "none" || cred.presented) return false;
  resp.WriteJSON(spec_.MissingCred->Status, spec_.MissingCred->Body);
  return true;
}

std::pair<int, json::Value> Server::noRouteAnswer(std::string_view method, std::string_view path) const {
  if (spec_.NoRoute) return spec_.NoRoute(method, path);
  return {404, json::Object{{"message", "No route in twin for " + json::Shown(method) + " " + json::Shown(path)}}};
}

void Server::writeNoRoute(HttpResponse& resp, std::string_view method, std::string_view path) {
  auto [status, body] = noRouteAnswer(method, path);
  resp.WriteJSON(status, std::move(body));
}

Server::ControlLock::ControlLock(Server& s, const HttpRequest& req) : s_(s), lk_(s.mu_) {
  // Whatever the control plane does (reset, scenarios, the clock, seeds)
  // ends every kept answer.
  ++s_.worldChanges_;
  auto it = req.headers.find("X-Velmor-Actor");
  s_.store_.SetActor(it != req.headers.end() && !it->second.empty() ? it->second.front() : std::string());
}

void Server::ControlLock::Release() noexcept {
  if (!lk_.owns_lock()) return;
  s_.noteCallerNames();
  s_.store_.SetActor("member");
  lk_.unlock();
}

void Server::fillCtxSettings(Ctx& c) {
  c.Store = &store_;
  c.Regs = &regs_;
  c.Egress = &egress_;
  c.Extension = ctxExtension_;
  c.bodyPolicy = spec_.BodyPolicy;
  c.bodyAccepted = spec_.BodyAccepted;
  c.bodyCTSelects = spec_.BodyCTSelects;
  c.actorKeyHeader = spec_.ActorKeyHeader;
  c.identityFamily = spec_.IdentityFamily;
  c.identityField = spec_.IdentityField;
  c.auth = spec_.Auth;
  c.journal = &journal_;
  c.step = std::make_shared<StepState>();
}

uint64_t Server::generation() const {
  // Each term only grows, so equal sums mean nothing changed in between.
  return store_.Generation() + regs_.Generation() + worldChanges_.load();
}

struct Server::Routed {
  std::string method;  // as received
  std::string actor;   // the store's acting login for the request
  Resolved r;
  std::string routeKey;  // route method, one blank, route template
  std::string answerKey;  // empty: the answer is never kept or reused
  std::optional<Ctx> ctx;
  // Decoding the body would have held more than the bound on what bodies
  // hold lets it (HttpRequest::bodyScale): answered 503, nothing run.
  bool bodyRefused = false;
  // A read of a caller with no room: it takes its caller's turn before the
  // server lock (Callers::kAnswerLine).
  bool inTurn = false;
  const Callers::Ticket* caller = nullptr;  // HttpRequest::caller
};

bool Server::isRead(const Routed& rt) {
  return rt.r.found && (readMethod(rt.r.method) || (rt.ctx && rt.ctx->readOnly));
}

bool Server::runAgain(Routed& rt, AnswerScale& scale, HttpResponse& resp) {
  Ctx& c = *rt.ctx;
  // What the read prepared goes while it waits: it holds nothing of its
  // answer, nor of its body's preparation.
  c.prepared.reset();
  c.preparedBytes = 0;
  c.lockLine = 0;
  c.readOnly = false;
  c.w = nullptr;
  c.written = false;
  c.step = std::make_shared<StepState>();
  c.reusable = false;
  c.faults.clear();
  c.memo = nullptr;
  resp = HttpResponse();
  // A read that waited runs again only for a client still there: the wait
  // looks at it once more as it ends (Callers::Ticket::Await).
  if (!scale.Wait(resp)) return false;
  if (auto it = prepare_.find(rt.routeKey); it != prepare_.end()) it->second(c);
  return true;
}

void Server::takeTurnIfNoRoom(Routed& rt, AnswerScale* scale) {
  // Its caller's room is looked at again under the lock; a read that finds
  // none only there comes back in its turn (Outcome::Turn).
  if (scale && rt.caller && isRead(rt) && scale->Room() != AnswerRoom::kUnbounded) rt.inTurn = true;
}

std::unique_lock<std::mutex> Server::lockFor(const Routed& rt) {
  // Each held until the server lock is, so that one request of its
  // caller's line at a time waits for it. A request whose client leaves
  // while it waits in a line is dropped there (ClientGone), its client
  // looked at once more as it comes to the front; one that finds its line
  // free goes straight on, unlooked at.
  Callers::Ticket::Line turn, line;
  if (rt.caller && *rt.caller) {
    if (rt.inTurn) turn = rt.caller->Take(Callers::kAnswerLine);
    if (rt.ctx && rt.ctx->lockLine) line = rt.caller->Take(rt.ctx->lockLine);
  }
  return std::unique_lock<std::mutex>(mu_);
}

Server::Routed Server::route(HttpRequest& req, const std::string& path, std::string_view rawQuery, bool withheld) {
  Routed rt;
  rt.method = req.method;
  rt.actor = actorFromHeaders(req.headers, spec_.ActorKeyHeader);
  rt.caller = req.caller;
  rt.r = router_.Resolve(req.method, path);
  if (!rt.r.found) return rt;
  Resolved& r = rt.r;
  rt.routeKey = r.method + " " + r.templ;
  // The key holds the body too (a GraphQL read's document and variables); a
  // large body is not worth keeping a copy of, and its answer is never kept.
  if (reuse_ && !withheld && req.bodyComplete && req.body.size() <= kMaxAnswerKeyBody) rt.answerKey = AnswerKey(req);

  QueryMap query = ParseQuery(rawQuery);
  auto [accepted, formStyle] = routeBody(r.method, r.templ);
  auto cred = std::make_shared<Credential>(extractCredential(req.headers, query, req.body, spec_.Auth));
  Ctx& c = rt.ctx.emplace();
  fillCtxSettings(c);
  c.origin = requestOrigin(req.tls, req.headers, req.host);
  if (r.verbChanged) {
    AliasArgs args = aliasArguments(std::string(rawQuery), req.headers, req.body, accepted);
    c.Query = std::move(args.query);
    c.Headers = std::move(args.headers);
    c.rawBody = std::move(args.body);
  } else {
    c.Query = std::move(query);
    c.Headers = std::move(req.headers);
    c.rawBody = std::move(req.body);
  }
  c.Method = req.method;
  c.PathParams = std::move(r.params);
  c.bodyAccepted = std::move(accepted);
  c.formStyle = std::move(formStyle);
  if (!preserveURLs_) c.serviceHosts = spec_.ServiceHosts;
  c.credential = std::move(cred);
  c.withheld = withheld;
  c.caller = req.caller;
  return rt;
}

void Server::prepare(Routed& rt, const HttpRequest& req) {
  if (!rt.ctx || rt.ctx->withheld) return;
  Ctx& c = *rt.ctx;
  // Decoding a body is the request's own work: it is done here, before the
  // server lock, so a large body never holds the other requests up.
  if (auto it = prepare_.find(rt.routeKey); it != prepare_.end()) {
    it->second(c);
  } else if (!c.rawBody.empty() && !largeBody_.count(rt.routeKey)) {
    c.bodyScale = req.bodyScale;
    c.BodyResult();
    c.bodyScale = nullptr;
    rt.bodyRefused = c.bodyRefused;
  }
}

void WriteBodiesBusy(HttpResponse& resp) {
  resp = HttpResponse();
  resp.WriteJSON(503, json::Object{{"message", std::string(kBodiesBusy)}});
}

Server::Outcome Server::answer(Routed& rt, const std::string& path, HttpResponse& resp, ToKeep& keep,
                               AnswerScale* scale) {
  if (!rt.r.found) {
    writeNoRoute(resp, rt.method, path);
    return Outcome::Answered;
  }
  Ctx& c = *rt.ctx;
  if (answersMissingCredential(resp, rt.routeKey, *c.credential)) return Outcome::Answered;
  // Only a read's answer waits for room; a change never does.
  if (!isRead(rt)) scale = nullptr;
  if (!rt.answerKey.empty()) {
    if (auto kept = answers_.Find(rt.answerKey, generation())) {
      // The world is as it was when the answer was made: the handler would
      // write the same bytes and change nothing but the clock's step.
      resp.status = kept->status;
      resp.headers = kept->headers;
      resp.keptBody = kept->body;
      if (scale && !scale->Fits(resp)) return Outcome::Again;
      if (kept->steps) regs_.SampleStep();
      return Outcome::Answered;
    }
  }
  // A read whose answer is known not to fit is taken back as soon as that
  // is known: while its caller has no room, its building stops once the
  // answer is large, and it runs in its caller's turn, so that one such
  // read at a time costs the others the lock.
  const AnswerRoom room(scale ? scale->Room() : AnswerRoom::kUnbounded);
  if (room.Left() != AnswerRoom::kUnbounded && !rt.inTurn) return Outcome::Turn;
  const uint64_t before = generation();
  if (reuse_) {
    c.memo = &memo_;
    c.memoGen = before;
  }
  c.w = &resp;
  // Everything the handler changes is recorded, so that a failure leaves the
  // world as it was: a handler that throws is answered 500, and nothing it
  // did stays, its effects included.
  journal_.Begin();
  // A try that waits for the body is taken back whole. Each change it made
  // moved the generation, and so does taking it back: one that changed
  // nothing leaves the kept answers and facts alone.
  auto undecided = [&] {
    journal_.Rollback();
    dropStepHooks(c);
    resp = HttpResponse();
    return Outcome::NeedsBody;
  };
  // A read taken back for want of room, as if it had not run: nothing it
  // did stays, its twin clock step included. Its answer, which may be
  // large, is let go by the road after the lock.
  auto takeBack = [&] {
    journal_.Rollback();
    dropStepHooks(c);
    return Outcome::Again;
  };
  bool threw = false;
  bool hooked = false;
  try {
    rt.r.handler(c);
    if (room.Outgrown()) return takeBack();
    // Only a refusal is given before the body has come: anything else is
    // made again, from the start, once it has.
    if (c.withheld && (resp.status == 0 || resp.status < 400)) return undecided();
    // The step's closing work belongs to the step: it runs only when the
    // handler ended well, before the commit, so that what it changes is
    // taken back with the rest if it fails.
    hooked = !c.step->hooks.empty() || !c.step->scratch.empty();
    c.EndStep();
    // A read whose answer finds no room runs again once it has room.
    if (scale && !scale->Fits(resp)) return takeBack();
  } catch (const AnswerOutgrown&) {
    return takeBack();
  } catch (const BodyWithheld&) {
    // The handler needs the body: nothing it did before counts.
    return undecided();
  } catch (...) {
    // What a handler made of a stopped building is no answer.
    if (room.Outgrown()) return takeBack();
    journal_.Rollback();
    dropStepHooks(c);
    threw = true;
    fail(resp, rt.r.method, rt.r.templ);
  }
  std::vector<Published> effects;
  // What is encoded under the lock is only what a change must keep whole.
  // Anything the request changed left an undo step (records, counters) or
  // an effect held back; the generation covers the rest. An answer to such
  // a request is encoded, and its effects made, before the change is kept:
  // either failing (out of memory) takes the change back like any other
  // failure, so a 500 never goes out for a change that stays, and no change
  // stays without its effects. Every read is encoded after the lock, as its
  // own work, and so is a read whose only step is the clock's sample (it
  // showed the time): that step is kept whatever its encoding does, as the
  // time it showed may already be seen.
  const bool changed = generation() != before || !journal_.Pending().empty() ||
                       (journal_.Steps() != 0 && !journal_.OnlyClockStep());
  if (!threw && changed) {
    try {
      resp.Finish();
      effects = prepareEffects(journal_.Pending());
    } catch (...) {
      journal_.Rollback();
      threw = true;
      fail(resp, rt.r.method, rt.r.templ);
    }
  }
  if (!threw) {
    journal_.Commit();
    publish(std::move(effects));
    resp.changed = changed;
  }
  for (const std::string& what : c.faults) logFault(rt.r.method, rt.r.templ, what);
  const bool pure = c.reusable && !threw && c.faults.empty() && !hooked;
  const bool timeRead = c.step->timeRead;
  const bool steps = c.step->now.has_value();
  if (!pure) {
    ++worldChanges_;
    return Outcome::Answered;
  }
  if (!rt.answerKey.empty() && !timeRead && generation() == before && !resp.hijack) {
    keep.key = std::move(rt.answerKey);
    keep.gen = before;
    keep.steps = steps;
    keep.keep = true;
  }
  return Outcome::Answered;
}

std::vector<Server::Published> Server::prepareEffects(const std::vector<Journal::Effect>& effects) {
  std::vector<Published> out;
  out.reserve(effects.size());
  for (const Journal::Effect& e : effects) {
    // The activity event of an effect carries the time it was emitted at.
    out.push_back(Published{EgressLog::Prepare("", e.effect, e.type, e.payload),
                            effectEvent(e.effect, e.type, "", e.payload, e.at)});
  }
  return out;
}

void Server::publish(std::vector<Published> effects) noexcept {
  for (Published& e : effects) {
    egress_.Place(std::move(e.effect));
    activity_.Place(std::move(e.event));
  }
  if (!effects.empty()) ++worldChanges_;
}

ActivityLog::Pending Server::requestRecord(std::string_view method, const std::string& path,
                                           const Resolved& r) const noexcept {
  // A record that cannot be made (out of memory) is lost with a log line,
  // never turned into a 500.
  try {
    // What a caller sent is kept as far as the printed line shows it.
    json::Object data;
    data["method"] = ShownInLine(method);
    data["path"] = ShownInLine(path);
    data["template"] = r.found ? std::string_view(r.templ) : std::string_view();
    // Set where the request runs: the members are there, so setting them
    // allocates nothing.
    data["status"] = 0;
    data["duration_ms"] = 0;
    // Room for its time, written once its answer is made.
    std::string at;
    at.reserve(kRFC3339Bytes);
    return ActivityLog::Prepare("request", std::move(at), std::move(data));
  } catch (...) {
    logFault(method, path, "request record lost");
    return {};
  }
}

void Server::placeRequest(Told& told, int status, std::chrono::steady_clock::time_point start,
                          const Instant& at) noexcept {
  Event* e = told.made.event();
  if (!e) return;
  if (json::Value* v = e->Data.if_contains("status")) *v = status;
  if (json::Value* v = e->Data.if_contains("duration_ms"))
    *v = static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  told.at = at;
  told.record = activity_.Reserve(std::move(told.made));
}

void Server::fillRequest(Told& told, int status) noexcept {
  Event* e = told.record.event();
  if (!e) return;
  try {
    counters_.Count(StringField(&e->Data, "method"), StringField(&e->Data, "template"));
  } catch (...) {
    // Out of memory: the route goes uncounted; the answer goes out.
  }
  // Its room was made with it: writing the time allocates nothing.
  FormatRFC3339Nano(told.at, e->At);
  if (json::Value* v = e->Data.if_contains("status")) *v = status;
  activity_.Fill(told.record);
}

void Server::serveDirect(HttpRequest& req, const std::string& path, std::string_view rawQuery, HttpResponse& resp,
                         ToKeep& keep, AnswerScale* scale) {
  const auto start = std::chrono::steady_clock::now();
  Routed rt = route(req, path, rawQuery);
  prepare(rt, req);
  if (rt.bodyRefused) return WriteBodiesBusy(resp);
  keep.told.made = requestRecord(rt.method, path, rt.r);
  takeTurnIfNoRoom(rt, scale);
  for (;;) {
    std::unique_lock<std::mutex> lk = lockFor(rt);
    if (closedFor(resp)) return;
    Outcome outcome;
    {
      ActingAs acting(store_, rt.actor);
      outcome = answer(rt, path, resp, keep, scale);
    }
    if (outcome == Outcome::Turn) {
      lk.unlock();
      rt.inTurn = true;
      continue;
    }
    if (outcome == Outcome::Again) {
      lk.unlock();
      if (!runAgain(rt, *scale, resp)) return;
      continue;
    }
    if (resp.status == 0) resp.status = 200;
    placeRequest(keep.told, resp.status, start, regs_.Now());
    noteCallerNames();
    return;
  }
}

void Server::serveShaped(HttpRequest& req, const std::string& path, std::string_view rawQuery, HttpResponse& resp,
                         ToKeep& keep, AnswerScale* scale) {
  const auto start = std::chrono::steady_clock::now();
  Routed rt = route(req, path, rawQuery);
  prepare(rt, req);
  if (rt.bodyRefused) return WriteBodiesBusy(resp);
  keep.told.made = requestRecord(rt.method, path, rt.r);
  std::unique_lock<std::mutex> lk = lockFor(rt);
  if (closedFor(resp)) return;
  // The shaping key: the route's method and template; " " for no route.
  const std::string key = rt.r.found ? rt.routeKey : std::string(" ");
  const auto [in, out] = net_.draw(key, regs_.NetRng());
  const std::optional<RejectSpec> reject = net_.drawReject(key, regs_.NetRng());
  lk.unlock();
  if (in.count() > 0) delay_->Sleep(in);

  HttpResponse buffered;
  takeTurnIfNoRoom(rt, scale);
  for (;;) {
    lk = lockFor(rt);
    if (closedFor(resp)) return;
    Outcome outcome = Outcome::Answered;
    {
      ActingAs acting(store_, rt.actor);
      if (reject) {
        reject->writeTo(buffered);
      } else {
        outcome = answer(rt, path, buffered, keep, scale);
      }
    }
    if (outcome == Outcome::Answered || outcome == Outcome::NeedsBody) break;
    lk.unlock();
    buffered = HttpResponse();
    if (outcome == Outcome::Turn) {
      rt.inTurn = true;
      continue;
    }
    if (!runAgain(rt, *scale, resp)) return;
  }
  const Instant at = regs_.Now();
  noteCallerNames();
  lk.unlock();

  if (buffered.status == 0) buffered.status = 200;
  // Counted before the delay: what the answer holds while it waits is its
  // caller's.
  if (scale) scale->Weigh(buffered);
  if (out.count() > 0) delay_->Sleep(out);
  resp = std::move(buffered);
  placeRequest(keep.told, resp.status, start, at);
}

bool Server::AnswerBeforeBody(const HttpRequest& head, HttpResponse& resp) {
  Told told;
  try {
    // The shaped road draws its delays with the body in hand, and a
    // credential that may come in the body is not known before it.
    if (net_.Enabled() || !spec_.Auth.Alternatives.empty()) return false;
    std::string_view rawPath, rawQuery;
    splitTarget(head.target, rawPath, rawQuery);
    const std::optional<std::string> path = PathUnescape(rawPath);
    if (!path || path->rfind("/_velmor/", 0) == 0) return false;
    for (const auto& [prefix, h] : mounts_)
      if (path->rfind(prefix, 0) == 0) return false;

    const auto start = std::chrono::steady_clock::now();
    HttpRequest req;
    req.method = head.method;
    req.target = head.target;
    req.headers = head.headers;
    req.host = head.host;
    req.tls = head.tls;
    req.bodyComplete = false;
    if (ingressEnabled_) stripGatewayToken(req.headers);
    // rawQuery views head.target, which outlives the call.
    Routed rt = route(req, *path, rawQuery, true);
    // An alias that changes the verb carries the body's fields over.
    if (rt.r.found && rt.r.verbChanged) return false;
    HttpResponse out;
    told.made = requestRecord(rt.method, *path, rt.r);
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closedFor(resp)) return true;
      ActingAs acting(store_, rt.actor);
      ToKeep keep;
      if (answer(rt, *path, out, keep) == Outcome::NeedsBody) return false;
      if (out.status == 0) out.status = 200;
      // A no-route or missing-credential answer that is no refusal waits for
      // the body like any other answer.
      if (out.status < 400) return false;
      placeRequest(told, out.status, start, regs_.Now());
    }
    resp = std::move(out);
    resp.Finish();
  } catch (...) {
    fail(resp, head.method, requestPath(head.target));
    resp.Finish();
  }
  // Recorded with the status its bytes were made with, as on the road.
  fillRequest(told, resp.status);
  return true;
}

// ---- world steps -------------------------------------------------------------------------

Ctx Server::stepCtx() {
  Ctx c;
  fillCtxSettings(c);
  return c;
}

void Server::control(std::string_view op, std::optional<json::Object> detail) {
  json::Object data;
  data["op"] = std::string(op);
  data["detail"] = detail ? json::Value(PrintedMembers(*detail, false)) : json::Value(nullptr);
  if (detail) json::Dispose(*detail);  // it may nest as deep as the reader allows
  record(ActivityLog::Prepare("control", FormatEventTime(regs_.Now()), std::move(data)));
}

void Server::record(ActivityLog::Pending&& event) {
  if (activityStage_) {
    activityStage_->push_back(std::move(event));
  } else {
    activity_.Place(std::move(event));
  }
}

void Server::RunStep(std::string_view name, const std::function<void(Ctx&)>& f) {
  std::lock_guard<std::mutex> lk(mu_);
  ++worldChanges_;
  store_.SetActor("member");
  Ctx c = stepCtx();
  f(c);
  c.EndStep();
  control(name, std::nullopt);
  noteCallerNames();
}

bool Server::ApplyBootWorld(const std::string& requested, std::string* err) {
  const bool ok = scenarios_->ApplyBootWorld(requested, err);
  std::lock_guard<std::mutex> lk(mu_);
  noteCallerNames();
  return ok;
}

// ---- callers -----------------------------------------------------------------------------

void Server::noteCallerNames() noexcept {
  if (spec_.IdentityFamily.empty()) return;
  // The stamp names what the users are (no other content ever has it); 0:
  // a change of them not yet settled, which the next look sees.
  const uint64_t stamp = store_.Stamp(spec_.IdentityFamily);
  if (stamp == 0 || stamp == namesStamp_) return;
  try {
    auto names = std::make_shared<CallerNames>();
    const std::string field = spec_.IdentityField.empty() ? "login" : spec_.IdentityField;
    store_.ForEachUncounted(spec_.IdentityFamily, [&](const std::string& key, const ConstRecord& rec) {
      const std::string login = ToLower(StringField(rec, field));
      if (login.empty()) return;
      // A key names its user before another user's login does, as a look-up
      // finds it.
      names->insert_or_assign(ToLower(key), login);
      names->emplace(login, login);
    });
    std::lock_guard<std::mutex> lk(namesMu_);
    names_ = std::move(names);
    namesStamp_ = stamp;
  } catch (...) {
    // No memory for the copy: the names stay as they were until the next
    // change.
  }
}

std::string Server::CallerLogin(const HeaderMap& headers) const {
  std::string login = ToLower(actorFromHeaders(headers, spec_.ActorKeyHeader));
  std::shared_ptr<const CallerNames> names;
  {
    std::lock_guard<std::mutex> lk(namesMu_);
    names = names_;
  }
  // Before the world's users are known every name stands for itself.
  if (!names) return login;
  if (auto it = names->find(login); it != names->end()) return it->second;
  return std::string(kUnknownLogin);
}

}  // namespace runtime
