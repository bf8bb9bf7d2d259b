// Alias routes: one method and template answered by another registered
// route, possibly under another verb, with the template checks that keep an
// alias from shadowing control paths or changing its target's parameters.
//
// Thread-safety: registration and validation run before serving; the
// argument carrying runs on the request thread under the server lock.
#pragma once

#include "runtime/http_util.hpp"

#include <optional>
#include <string>
#include <vector>

namespace httproutes {

struct Route {
  std::string Method;
  std::string Template;
};

struct Alias {
  std::string Method;
  std::string Template;
  std::string Target;
  std::string TargetMethod;  // empty: the alias's own method
  std::string ResolvedMethod() const { return TargetMethod.empty() ? Method : TargetMethod; }
};

// "/repos/{owner}/{repo}/pulls" -> "repos/{}/{}/pulls".
std::string Pattern(const std::string& templ);
// The parameter segments (braces kept), in order.
std::vector<std::string> params(const std::string& templ);
// An error text, or nullopt when the template is acceptable for an alias.
std::optional<std::string> ValidatePath(const std::string& templ);
std::optional<std::string> Validate(const std::vector<Route>& routes, const std::vector<Alias>& aliases);

}  // namespace httproutes

namespace runtime {

struct AliasArgs {
  QueryMap query;
  std::string body;
  HeaderMap headers;
};

// Carries a request's arguments across an alias that changes the verb.
AliasArgs aliasArguments(const std::string& rawQuery, const HeaderMap& headers, const std::string& body,
                         const std::vector<std::string>& accepted);
// The flat fields of a body, or nullopt when it does not parse.
std::optional<QueryMap> bodyFields(const std::string& contentType, const std::string& body);

}  // namespace runtime
