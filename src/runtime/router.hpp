// The route table: (method, path template, handler) in registration order,
// and the resolution of a request path to the most literal matching route.
// A route may let one named parameter span several segments (a git ref such
// as "heads/main" in the middle of a path); it is tried only for paths that
// no route matches segment for segment, so every other path resolves as if
// the spanning form did not exist.
//
// Thread-safety: routes are added before serving starts; Resolve is then
// read-only and runs under the server lock.
#pragma once

#include "runtime/ctx.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runtime {

struct RouteInfo {
  std::string Method;
  std::string Template;
  std::string Target;        // alias routes only
  std::string TargetMethod;  // alias routes only, when it differs

  // {"method", "template", "target"?, "target_method"?} in that order.
  json::Object ToJSON() const;
};

inline constexpr size_t kNoSpan = static_cast<size_t>(-1);

struct Route {
  std::string method;    // upper-case
  std::string templ;     // as registered
  std::vector<std::string> segs;
  size_t spanAt = kNoSpan;   // index in segs of the parameter that may span segments
  std::string target;        // alias routes
  std::string targetMethod;  // alias routes
  Handler handler;
};

struct Resolved {
  Handler handler;
  std::map<std::string, std::string> params;
  std::string method;
  std::string templ;
  bool verbChanged = false;
  bool found = false;
  const Route* route = nullptr;
};

// Removes leading and trailing "/" and splits at every "/".
std::vector<std::string> splitPath(std::string_view path);

class Router {
 public:
  // `spanning` names a parameter of templ that may take several segments,
  // joined with "/" (empty: every parameter is one segment).
  void Add(std::string_view method, std::string_view templ, Handler h, std::string_view spanning = {});
  // Appends an alias route, unvalidated (targetMethod "" means method).
  void addAlias(std::string_view method, std::string_view templ, std::string_view target,
                std::string_view targetMethod);
  // Checks every alias; the first failure's text, or nullopt.
  std::optional<std::string> validateAliases(const std::vector<std::string>& mountPrefixes) const;
  Resolved Resolve(std::string_view method, std::string_view path) const;
  std::vector<RouteInfo> Routes() const;
  const std::vector<Route>& All() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

// Upper-cases ASCII letters.
std::string UpperASCII(std::string_view s);

}  // namespace runtime
