// The twin runtime's server: built from one TwinSpec, it owns the router,
// the world (Store, Registers), the logs and the front door through which
// every request passes: ingress gate, control plane, mounts, and the request
// road that runs a handler under the one server lock.
//
// Thread-safety: ServeHTTP may be called from any number of connection
// threads at once. `mu_` (the server lock) guards the world: Store, Registers,
// the router's use and the scenario state. The activity log, the egress log
// and the route counters have small locks of their own, never held while mu_
// is taken.
#pragma once

#include "runtime/ctx.hpp"
#include "runtime/logs.hpp"
#include "runtime/router.hpp"
#include "runtime/store.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <vector>

namespace runtime {

class Server;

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

// Everything that makes a twin this twin.
struct TwinSpec {
  std::string ClockEpoch;  // "", "fixed" or "startup"
  std::vector<std::string> APIBasePaths;
  std::optional<MissingCredential> MissingCred;
  std::vector<std::string> CredRequired;  // "METHOD /template"
  std::vector<std::string> ServiceHosts;
  std::vector<ExtraRoutesHook> ExtraRoutes;
  std::map<std::string, std::string> OwnerScoped;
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
};

// The answer being built. JSON values are kept and encoded by Finish, after
// the server lock is released.
class HttpResponse : public ResponseWriter {
 public:
  HeaderMap& Header() override { return headers; }
  void WriteHeader(int s) override;
  void Write(std::string_view bytes) override;
  void WriteJSON(int status, json::Value v, const json::WriteOptions& opts = {}) override;
  int Status() const override { return status; }

  // Encodes a pending JSON value into body (and turns an encoding failure
  // into the 500 answer). Call without the server lock.
  void Finish();

  int status = 0;
  HeaderMap headers;
  std::string body;
  std::optional<json::Value> pendingJSON;
  json::WriteOptions pendingOpts;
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

  void Handle(std::string_view method, std::string_view templ, Handler h);

  // The front door: ingress gate, then dispatch. Never throws.
  void ServeHTTP(const HttpRequest& req, HttpResponse& resp);

  // Runs a function as one world step without a request.
  void RunStep(std::string_view name, const std::function<void(Ctx&)>& f);
  // A context without a request (for seeding hooks and world steps). Call
  // with the server lock held; it cannot answer.
  Ctx stepCtx();
  // Records a control event; call with the server lock held.
  void control(std::string_view op, std::optional<json::Object> detail);

  // The no-route answer for a method and path.
  std::pair<int, json::Value> noRouteAnswer(std::string_view method, std::string_view path) const;

  // Control plane and mounts: handlers the later layers install.
  // The control plane runs under the server lock.
  using ControlHandler = std::function<void(const HttpRequest&, std::string_view path, HttpResponse&)>;
  void SetControlPlane(ControlHandler h) { controlPlane_ = std::move(h); }
  void Mount(std::string prefix, MountHandler h) { mounts_.push_back({std::move(prefix), std::move(h)}); }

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

  // Caps on what one request may bring.
  static constexpr size_t kMaxHeaderBytes = 1 << 20;
  size_t maxBodyBytes() const { return maxBodyBytes_; }
  void setMaxBodyBytes(size_t n) { maxBodyBytes_ = n; }

 private:
  void serveHTTP(const HttpRequest& req, HttpResponse& resp);
  void serveDirect(const HttpRequest& req, const std::string& path, const std::string& rawQuery, HttpResponse& resp);
  void writeNoRoute(HttpResponse& resp, std::string_view method, std::string_view path);
  std::pair<std::vector<std::string>, std::string> routeBody(std::string_view method, std::string_view templ) const;
  bool answersMissingCredential(HttpResponse& resp, const std::string& routeKey, const Credential& cred);
  void fillCtxSettings(Ctx& c);

  TwinSpec spec_;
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
  std::mutex mu_;
};

// Twin time written for logs: RFC 3339 with up to nine fractional digits.
std::string FormatEventTime(const Instant& t);

// Reads an environment variable ("" when unset).
std::string Getenv(const char* name);

}  // namespace runtime
