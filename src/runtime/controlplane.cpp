// The control plane and the runtime's prefix mounts.
#include "runtime/controlplane.hpp"

#include "json/validate.hpp"
#include "runtime/wsgateway.hpp"

#include "runtime/buildinfo.hpp"
#include "runtime/server.hpp"

#include <algorithm>
#include <limits>
#include <set>

namespace runtime {

namespace {

std::string joinList(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ", ";
    out += parts[i];
  }
  return out;
}

json::Value textListOrNull(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  json::Array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

// {"message": "body must be " SHAPE [" — " ERR]} with status 400.
void badBody(HttpResponse& resp, std::string_view shape, const std::optional<std::string>& err) {
  std::string m = "body must be " + std::string(shape);
  if (err) m += " \xE2\x80\x94 " + *err;
  resp.WriteJSON(400, json::Object{{"message", m}});
}

// ---- ws-drop -------------------------------------------------------------------------------

struct WsDropBody {
  bool all = false;
  std::vector<int64_t> connections;
  // Set by any list under the key, even an empty one, so that the event's detail can show [] for a
  // list given empty and null for none.
  bool connectionsGiven = false;
  std::vector<std::string> tickers;
  bool tickersGiven = false;
  bool graceful = false;
};

// Folds signed, unsigned and floating numbers into "number". Null would land there too, so callers
// deal with null before they ask.
const char* kindName(const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
    case boost::json::kind::string: return "string";
    case boost::json::kind::bool_: return "bool";
    default: return "number";
  }
}

// Only a number shows its value: {"all": 3} gives "json: cannot unmarshal number 3 into Go struct
// field wsDropBody.all of type bool", while {"all": "x"} says just "string".
std::string typeError(const json::Value& v, std::string_view field, std::string_view type) {
  std::string what = kindName(v);
  if (what == "number") {
    what += ' ';
    what += v.is_int64() ? std::to_string(v.get_int64())
            : v.is_uint64() ? std::to_string(v.get_uint64())
                            : json::FormatDouble(v.get_double());
  }
  return "json: cannot unmarshal " + what + " into Go struct field wsDropBody." + std::string(field) + " of type " +
         std::string(type);
}

// Reads the body like a struct decoder: keys exactly or ignoring case, null
// as absent, the first type error reported. A scale weighs what decoding it
// holds; *refused is set when it refuses.
std::optional<std::string> decodeWsDrop(std::string_view body, WsDropBody& out, json::Scale* scale, bool* refused) {
  // Empty bytes are an error of their own. The text null is none: it leaves out at its defaults,
  // which wsDrop then turns down for selecting nothing.
  if (body.empty()) return std::string("request body is empty");
  // A body that is no object (nor null) is only checked, never built: none
  // of it is read.
  const size_t first = body.find_first_not_of(" \t\r\n");
  // Lets 'n' through so that the parser can recognise null; a body of blanks alone also goes on,
  // having no first character to judge by.
  if (first != std::string_view::npos && body[first] != '{' && body[first] != 'n') {
    json::CheckResult checked = json::Check(body);
    if (!checked.ok) return checked.error;
    const char c = body[first];
    // One character settles the kind because the text has passed the check: whatever is not an
    // array, string or bool here can only be a number.
    const char* kind = c == '[' ? "array" : c == '"' ? "string" : c == 't' || c == 'f' ? "bool" : "number";
    return std::string("json: cannot unmarshal ") + kind + " into Go value of type runtime.wsDropBody";
  }
  json::ParseResult parsed = json::Parse(body, json::ParseOptions{nullptr, scale});
  // The return value does not tell of a refusal: it looks like success with out untouched, so the
  // caller has to read *refused first.
  if (parsed.refused) {
    *refused = true;
    return std::nullopt;
  }
  if (!parsed.ok) return parsed.error;
  if (parsed.value.is_null()) return std::nullopt;
  if (!parsed.value.is_object())
    return std::string("json: cannot unmarshal ") + kindName(parsed.value) + " into Go value of type runtime.wsDropBody";
  // Keeps the first error but reads on, so out may be partly filled when an error comes back;
  // wsDrop uses none of it then.
  std::optional<std::string> err;
  auto note = [&](std::string e) {
    if (!err) err = std::move(e);
  };
  for (const auto& kv : parsed.value.get_object()) {
    const std::string_view key(kv.key().data(), kv.key().size());
    const json::Value& v = kv.value();
    // A null member is passed over rather than resetting its field: {"all": true, "ALL": null}
    // still means all.
    if (v.is_null()) continue;
    if (EqualFold(key, "all") || EqualFold(key, "graceful")) {
      const bool isAll = EqualFold(key, "all");
      if (!v.is_bool()) note(typeError(v, isAll ? "all" : "graceful", "bool"));
      else (isAll ? out.all : out.graceful) = v.get_bool();
    } else if (EqualFold(key, "connections")) {
      if (!v.is_array()) {
        note(typeError(v, "connections", "[]int64"));
        continue;
      }
      // Two spellings of the key are two members here, and the later list replaces the earlier:
      // {"connections": [1], "Connections": [2]} leaves just 2.
      out.connections.clear();
      out.connectionsGiven = true;
      for (const auto& e : v.get_array()) {
        // A null id counts as 0 and keeps its place. An unsigned value passes up to
        // 9223372036854775807; one higher, or a number held as a double, is noted as a type error
        // and left out.
        if (e.is_int64()) out.connections.push_back(e.get_int64());
        else if (e.is_uint64() && e.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
          out.connections.push_back(static_cast<int64_t>(e.get_uint64()));
        else if (e.is_null()) out.connections.push_back(0);
        else note(typeError(e, "connections", "int64"));
      }
    } else if (EqualFold(key, "tickers")) {
      if (!v.is_array()) {
        note(typeError(v, "tickers", "[]string"));
        continue;
      }
      out.tickers.clear();
      out.tickersGiven = true;
      for (const auto& e : v.get_array()) {
        if (e.is_string()) out.tickers.emplace_back(e.get_string());
        else if (e.is_null()) out.tickers.emplace_back();
        else note(typeError(e, "tickers", "string"));
      }
    }
  }
  return err;
}

// Decoded, and its event's detail made, before the lock (a body may list
// millions of ids); the lock is taken for the drop and its event.
void wsDrop(Server& s, const HttpRequest& req, HttpResponse& resp) {
  WsDropBody body;
  bool refused = false;
  const std::optional<std::string> err = decodeWsDrop(req.body, body, req.bodyScale, &refused);
  // Tested before err: a refused body has no error and no selection, so the next check would
  // answer it 400 as if it were badly formed.
  if (refused) return WriteBodiesBusy(resp);
  // A body must select something: {"graceful": true} or {"connections": []} decodes without error
  // and still gets the 400, with the shape alone as its message.
  if (err || !(body.all || !body.connections.empty() || !body.tickers.empty())) {
    badBody(resp, kWsDropShape, err);
    return;
  }
  json::Object detail;
  detail["all"] = body.all;
  if (body.connectionsGiven) {
    json::Array a;
    for (int64_t id : body.connections) a.emplace_back(id);
    detail["connections"] = std::move(a);
  } else {
    detail["connections"] = nullptr;
  }
  if (body.tickersGiven) {
    json::Array a;
    for (const auto& t : body.tickers) a.emplace_back(t);
    detail["tickers"] = std::move(a);
  } else {
    detail["tickers"] = nullptr;
  }
  detail["graceful"] = body.graceful;
  Server::ControlLock lock(s, req);
  if (lock.Closed(resp)) return;
  json::Array dropped;
  for (int64_t id : s.ws()->drop(body.all, body.connections, body.tickers, body.graceful)) dropped.emplace_back(id);
  // Copied, not moved, since the answer below sends the same ids.
  detail["dropped"] = dropped;
  s.control("ws-drop", std::move(detail));
  resp.WriteJSON(200, json::Object{{"dropped", dropped}});
}

// ---- network ---------------------------------------------------------------------------------

// The shaping in force, taken under the lock; its bytes (the profile's shown
// text, as large as its rejection bodies) are made after it.
void showNetwork(Server& s, const HttpRequest& req, HttpResponse& resp) {
  NetShaper::Status status;
  {
    Server::ControlLock lock(s, req);
    if (lock.Closed(resp)) return;
    status = s.net().Shown();
  }
  resp.headers["Content-Type"] = {"application/json"};
  resp.status = 200;
  resp.body = status.JSON() + "\n";
}

// Decoded, checked and its profile prepared before the lock; the lock is
// taken to apply it. The profile it replaces goes after the lock.
void setNetwork(Server& s, const HttpRequest& req, HttpResponse& resp) {
  // Declared before the lock, so destroyed after it: applyNetwork leaves the replaced profile in
  // change, and freeing a large one must not keep the lock.
  NetworkChange change = DecodeNetworkChange(req.body, req.bodyScale);
  if (change.Refused) return WriteBodiesBusy(resp);
  if (change.Error) {
    resp.WriteJSON(400, json::Object{{"message", *change.Error}});
    return;
  }
  Server::ControlLock lock(s, req);
  if (lock.Closed(resp)) return;
  if (auto err = s.applyNetwork(change, "control")) {
    resp.WriteJSON(400, json::Object{{"message", *err}});
    return;
  }
  // Read back after the change and under the same lock, so the event records the state that
  // resulted, not what the body asked for.
  const Server::NetworkView v = s.networkView();
  s.control("network", json::Object{{"enabled", v.enabled}, {"digest", v.digest}});
  resp.WriteHeader(204);
}

// ---- the other paths -------------------------------------------------------------------------

void controlPlane(Server& s, const HttpRequest& req, std::string_view path, HttpResponse& resp) {
  // Counted before any check, so requests that end in 404 or 405 count too. Made-up paths share
  // one label.
  s.counters().Count(req.method, "control:" + ControlCountLabel(path));

  // An empty list means any method. An unknown path has one as well, so it passes here and gets
  // the 404 at the bottom rather than a 405.
  const std::vector<std::string> allowed = ControlMethods(path);
  if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), req.method) == allowed.end()) {
    const std::string list = joinList(allowed);
    resp.headers["Allow"] = {list};
    resp.WriteJSON(405, json::Object{{"message", json::Shown(req.method) + " " + json::Shown(path) +
                                                     " is not allowed \xE2\x80\x94 this endpoint takes " + list}});
    return;
  }
  // The paths with a body read and decode it before they take the lock.
  if (path == "/_velmor/network") return req.method == "GET" ? showNetwork(s, req, resp) : setNetwork(s, req, resp);
  // Like the network handlers, wsDrop takes ControlLock itself, so it has to branch off before the
  // lock below is taken.
  if (path == "/_velmor/ws-drop") return wsDrop(s, req, resp);

  Server::ControlLock lock(s, req);
  if (lock.Closed(resp)) return;
  if (path == "/_velmor/routes") {
    json::Array routes;
    for (const auto& r : s.router().Routes()) routes.push_back(r.ToJSON());
    // Route entries keep their field order.
    resp.WriteJSON(200, json::Object{{"routes", std::move(routes)}}, {json::Order::Insertion, false});
  } else if (path == "/_velmor/version") {
    resp.WriteJSON(200, VersionDocument(s));
  } else if (path == "/_velmor/reset") {
    if (auto err = s.scenarios().resetBaselineLocked()) resp.WriteJSON(500, json::Object{{"message", "reset: " + *err}});
    else resp.WriteHeader(204);
  } else {
    resp.WriteJSON(404, json::Object{{"message", "unknown control endpoint " + json::Shown(path)}});
  }
}

// The reserved "/_replay/" prefix: the runtime's no-route answer, HTML-escaped.
void replayMount(Server& s, const HttpRequest& req, HttpResponse& resp) {
  s.counters().Count(req.method, "control:/_replay/");
  std::string_view target = req.target;
  target = target.substr(0, target.find('?'));
  // For the message only: /_replay/a%20b?x=1 reads as "/_replay/a b". A target that cannot be
  // unescaped is shown as it was sent.
  const std::string path = PathUnescape(target).value_or(std::string(target));
  resp.WriteJSON(404,
                 json::Object{{"message", "No route in twin for " + json::Shown(req.method) + " " + json::Shown(path)}},
                 {json::Order::Sorted, true});
}

}  // namespace

// ControlCountLabel takes a path listed here as known. A path open to every method has to be named
// there instead, because its empty list looks the same as an unknown path's.
std::vector<std::string> ControlMethods(std::string_view path) {
  if (path == "/_velmor/reset" || path == "/_velmor/ws-drop") return {"POST"};
  if (path == "/_velmor/network") return {"GET", "POST"};
  return {};
}

std::string ControlCountLabel(std::string_view path) {
  if (path == "/_velmor/routes" || path == "/_velmor/version" || !ControlMethods(path).empty())
    return std::string(path);
  return "(unknown)";
}

json::Object VersionDocument(Server& s) {
  const TwinSpec& spec = s.spec();
  const Server::NetworkView net = s.networkView();
  json::Object d;
  d["api_base_paths"] = textListOrNull(spec.APIBasePaths);
  d["auth_scheme"] = spec.Auth.Scheme;
  d["body_accepted"] = textListOrNull(spec.BodyAccepted);
  d["body_ct_selects"] = spec.BodyCTSelects;
  d["commit"] = std::string(BuildCommit());
  d["compat_auth"] = spec.CompatAuth;
  d["compat_body_encoding"] = spec.CompatBodyEnc;
  d["contract"] = kControlContract;
  // Counts distinct names: the set folds repeats, so {"a", "a", "b"} gives 2.
  d["credential_required"] =
      static_cast<int64_t>(std::set<std::string>(spec.CredRequired.begin(), spec.CredRequired.end()).size());
  d["egress_retain"] = s.egress().Retain();
  if (s.env().empty()) {
    d["env"] = nullptr;
  } else {
    json::Array env;
    for (const auto& e : s.env()) env.push_back(json::Object{{"name", e.Name}, {"value", e.Value}});
    d["env"] = std::move(env);
  }
  d["initial_clock"] = FormatRFC3339Nano(s.regs().InitialClock());
  d["model_hash"] = spec.ModelHash;
  d["network"] =
      json::Object{{"enabled", net.enabled}, {"endpoints", net.endpoints}, {"profile_digest", net.digest}};
  d["preserve_service_urls"] = s.preserveURLs();
  d["product"] = std::string(ProductName());
  d["service_hosts"] = textListOrNull(spec.ServiceHosts);
  d["version"] = std::string(BuildVersion());
  d["world"] = std::string(CanonicalWorld());
  return d;
}

// The handlers capture this, so the Server must stay at its address and outlive them.
void Server::attachControlPlane() {
  SetControlPlane([this](const HttpRequest& req, std::string_view path, HttpResponse& resp) {
    controlPlane(*this, req, path, resp);
  });
  for (const auto& m : spec_.Mounts)
    if (m.Build) Mount(m.Prefix, m.Build(*this));
  Mount("/_replay/", [this](const HttpRequest& req, HttpResponse& resp) { replayMount(*this, req, resp); });
}

std::vector<std::string> Server::mountPrefixes() const {
  std::vector<std::string> out;
  for (const auto& m : mounts_) out.push_back(m.first);
  return out;
}

// ---- network shaping as the control plane and scenarios see it ---------------------------

Server::NetworkView Server::networkView() const {
  NetworkView v;
  v.enabled = net_.Enabled();
  // The shaper's "none" turns into empty text, so users of the view test for empty instead of that
  // word.
  v.source = net_.Source() == "none" ? std::string() : net_.Source();
  v.digest = net_.DigestText();
  v.endpoints = static_cast<int64_t>(net_.EndpointCount());
  return v;
}

std::optional<std::string> Server::setNetworkJSON(std::string_view body, std::string_view source) {
  NetworkChange change = DecodeNetworkChange(body);
  return applyNetwork(change, source);
}

// Returns the reason when a change is turned down, with the shaping as it was. On success
// change.Profile holds what install gave back, the profile that was replaced, and the caller
// decides when it is freed.
std::optional<std::string> Server::applyNetwork(NetworkChange& change, std::string_view source) {
  if (change.Error) return change.Error;
  // Nothing changes until every check has passed.
  if (change.Enabled && *change.Enabled && !change.Profile && !net_.Profile())
    return std::string("cannot enable shaping: no network profile installed");
  // The profile goes in before the switch, so a change that brings both is enabled with its own
  // profile in place.
  if (change.Profile) change.Profile = net_.install(std::move(change.Profile), std::string(source));
  if (change.Enabled) net_.SetEnabled(*change.Enabled);
  // A change from elsewhere, such as "control", makes the scenarios forget the network they had
  // saved; a scenario's own change keeps it.
  if (source != "scenario") scenarios_->forgetSavedNetworkLocked();
  return std::nullopt;
}

}  // namespace runtime
