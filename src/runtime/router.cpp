#include "runtime/router.hpp"

#include "runtime/aliases.hpp"

#include <algorithm>

namespace runtime {

json::Object RouteInfo::ToJSON() const {
  json::Object o;
  o["method"] = Method;
  o["template"] = Template;
  if (!Target.empty()) o["target"] = Target;
  if (!TargetMethod.empty()) o["target_method"] = TargetMethod;
  return o;
}

std::string UpperASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::vector<std::string> splitPath(std::string_view path) {
  size_t b = 0, e = path.size();
  while (b < e && path[b] == '/') ++b;
  while (e > b && path[e - 1] == '/') --e;
  std::vector<std::string> segs;
  if (b == e) return segs;
  std::string_view t = path.substr(b, e - b);
  size_t start = 0;
  for (;;) {
    const size_t slash = t.find('/', start);
    if (slash == std::string_view::npos) {
      segs.emplace_back(t.substr(start));
      break;
    }
    segs.emplace_back(t.substr(start, slash - start));
    start = slash + 1;
  }
  return segs;
}

namespace {

bool isParam(const std::string& seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }

// True when a is more literal than b (at the first position where one has a
// literal and the other a parameter, the literal wins).
bool moreLiteral(const Route& a, const Route& b) {
  for (size_t i = 0; i < a.segs.size() && i < b.segs.size(); ++i) {
    const bool pa = isParam(a.segs[i]), pb = isParam(b.segs[i]);
    if (pa != pb) return !pa;
  }
  return false;
}

bool segMatches(const std::string& tseg, const std::string& seg) { return isParam(tseg) || tseg == seg; }

// Whether a spanning route matches a path longer than its template: the
// segments before the spanning parameter match from the front, those after
// it from the back, and the parameter takes what lies between.
bool spanMatches(const Route& r, const std::vector<std::string>& segs) {
  if (r.spanAt == kNoSpan || segs.size() <= r.segs.size()) return false;
  const size_t tail = r.segs.size() - r.spanAt - 1;
  for (size_t i = 0; i < r.spanAt; ++i)
    if (!segMatches(r.segs[i], segs[i])) return false;
  for (size_t i = 1; i <= tail; ++i)
    if (!segMatches(r.segs[r.segs.size() - i], segs[segs.size() - i])) return false;
  return true;
}

// The path parameters a matched template binds; a spanning parameter takes
// every extra segment of a longer path, joined with "/".
std::map<std::string, std::string> bindParams(const Route& r, const std::vector<std::string>& segs) {
  std::map<std::string, std::string> params;
  const size_t extra = segs.size() - r.segs.size();
  size_t at = 0;
  for (size_t i = 0; i < r.segs.size(); ++i) {
    const std::string& t = r.segs[i];
    std::string value = segs[at++];
    if (i == r.spanAt)
      for (size_t k = 0; k < extra; ++k) value += "/" + segs[at++];
    if (isParam(t)) params[t.substr(1, t.size() - 2)] = std::move(value);
  }
  return params;
}

}  // namespace

void Router::Add(std::string_view method, std::string_view templ, Handler h, std::string_view spanning) {
  Route r;
  r.method = UpperASCII(method);
  r.templ = std::string(templ);
  r.segs = splitPath(templ);
  if (!spanning.empty()) {
    const std::string named = "{" + std::string(spanning) + "}";
    for (size_t i = 0; i < r.segs.size(); ++i)
      if (r.segs[i] == named) r.spanAt = i;
  }
  r.handler = std::move(h);
  routes_.push_back(std::move(r));
}

void Router::addAlias(std::string_view method, std::string_view templ, std::string_view target,
                      std::string_view targetMethod) {
  Route r;
  r.method = UpperASCII(method);
  r.templ = std::string(templ);
  r.segs = splitPath(templ);
  r.target = std::string(target);
  r.targetMethod = targetMethod.empty() ? r.method : UpperASCII(targetMethod);
  routes_.push_back(std::move(r));
}

std::optional<std::string> Router::validateAliases(const std::vector<std::string>& mountPrefixes) const {
  std::vector<httproutes::Route> plain;
  std::vector<httproutes::Alias> aliases;
  for (const auto& r : routes_) {
    if (r.target.empty()) {
      plain.push_back({r.method, r.templ});
      continue;
    }
    for (const auto& prefix : mountPrefixes)
      if (r.templ.rfind(prefix, 0) == 0) return "HTTP alias " + r.templ + " is shadowed by mount " + prefix;
    aliases.push_back({r.method, r.templ, r.target, r.targetMethod});
  }
  return httproutes::Validate(plain, aliases);
}

Resolved Router::Resolve(std::string_view method, std::string_view path) const {
  const std::vector<std::string> segs = splitPath(path);
  const std::string m = UpperASCII(method);
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    if (r.method != m || r.segs.size() != segs.size()) continue;
    bool match = true;
    for (size_t i = 0; i < segs.size() && match; ++i)
      if (!isParam(r.segs[i]) && r.segs[i] != segs[i]) match = false;
    if (!match) continue;
    if (!best || moreLiteral(r, *best)) best = &r;
  }
  // Only a path that nothing matches segment for segment may reach a
  // spanning route; the first registered one wins.
  for (size_t i = 0; !best && i < routes_.size(); ++i)
    if (routes_[i].method == m && spanMatches(routes_[i], segs)) best = &routes_[i];
  Resolved res;
  if (!best) return res;
  if (!best->target.empty()) {
    // An alias answers with its target's handler and the alias's own parameters.
    const Route* target = nullptr;
    for (const auto& r : routes_)
      if (r.target.empty() && r.method == best->targetMethod && r.templ == best->target) {
        target = &r;
        break;
      }
    if (!target) return res;
    res.found = true;
    res.route = target;
    res.handler = target->handler;
    res.method = target->method;
    res.templ = target->templ;
    res.verbChanged = target->method != best->method;
    res.params = bindParams(*best, segs);
    return res;
  }
  res.found = true;
  res.route = best;
  res.handler = best->handler;
  res.method = best->method;
  res.templ = best->templ;
  res.params = bindParams(*best, segs);
  return res;
}

std::vector<RouteInfo> Router::Routes() const {
  std::vector<RouteInfo> out;
  for (const auto& r : routes_) {
    RouteInfo ri{r.method, r.templ, r.target, r.targetMethod != r.method ? r.targetMethod : std::string()};
    if (r.target.empty()) ri.TargetMethod.clear();
    out.push_back(std::move(ri));
  }
  std::stable_sort(out.begin(), out.end(), [](const RouteInfo& a, const RouteInfo& b) {
    if (a.Template != b.Template) return a.Template < b.Template;
    return a.Method < b.Method;
  });
  return out;
}

}  // namespace runtime
