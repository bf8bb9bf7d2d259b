/*
 * Checks alias routes against the registered ones and reshapes a request's arguments so that the
 * target route can read them. Validate runs ValidatePath on each alias, then compares exact route
 * keys, parameter lists and parameter-blind shapes, stopping at the first error. For a request,
 * aliasArguments copies body fields into the query through bodyFields, or, when the body is empty,
 * builds a body from the query.
 */
#include "runtime/aliases.hpp"

#include "json/json.hpp"
#include "runtime/ctx.hpp"
#include "runtime/router.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace httproutes {

namespace {
// The size test also keeps front() and back() off an empty segment; "{}" itself counts as a
// parameter.
bool isParam(std::string_view seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }
}  // namespace

std::string Pattern(const std::string& templ) {
  std::string out;
  for (const auto& seg : runtime::splitPath(templ)) {
    if (!out.empty()) out += '/';
    out += isParam(seg) ? std::string("{}") : seg;
  }
  return out;
}

std::vector<std::string> params(const std::string& templ) {
  std::vector<std::string> out;
  for (const auto& seg : runtime::splitPath(templ))
    if (isParam(seg)) out.push_back(seg);
  return out;
}

std::optional<std::string> ValidatePath(const std::string& templ) {
  if (templ.empty() || templ[0] != '/' || templ.find_first_of("?#\\") != std::string::npos ||
      templ.find("//") != std::string::npos)
    return "invalid HTTP path template " + json::Quote(templ);
  // Starts past the leading slash. With <=, a trailing slash yields one last empty segment, which
  // passes; at the end slash becomes size(), so start moves beyond it and the loop stops.
  size_t start = 1;
  while (start <= templ.size()) {
    size_t slash = templ.find('/', start);
    if (slash == std::string::npos) slash = templ.size();
    const std::string seg = templ.substr(start, slash - start);
    if (seg == "." || seg == "..") return "HTTP path contains a dot segment: " + json::Quote(templ);
    start = slash + 1;
  }
  // The prefix is tested with its closing slash, so "/_velmorx" is not reserved.
  if (templ == "/_velmor" || templ.rfind("/_velmor/", 0) == 0)
    return "HTTP alias uses reserved control path " + json::Quote(templ);
  return std::nullopt;
}

std::optional<std::string> Validate(const std::vector<Route>& routes, const std::vector<Alias>& aliases) {
  std::set<std::string> keys;
  std::map<std::string, std::string> shapes;
  for (const auto& r : routes) {
    const std::string key = r.Method + " " + r.Template;
    keys.insert(key);
    shapes[r.Method + " " + Pattern(r.Template)] = key;
  }
  for (const auto& a : aliases) {
    if (auto err = ValidatePath(a.Template)) return err;
    if (a.Method != runtime::UpperASCII(a.Method) || a.TargetMethod != runtime::UpperASCII(a.TargetMethod))
      return "HTTP alias " + a.Method + " " + a.Template + " names a method that is not upper-case";
    const std::string target = a.ResolvedMethod() + " " + a.Target;
    // keys holds routes only, so an alias cannot target another alias.
    if (!keys.count(target)) return "HTTP alias " + a.Method + " " + a.Template + " targets missing route " + target;
    // Names and order must both match: {a}/{b} against {b}/{a} is refused.
    if (params(a.Template) != params(a.Target))
      return "HTTP alias " + a.Template + " changes target path parameters of " + a.Target;
    const std::string shape = a.Method + " " + Pattern(a.Template);
    auto it = shapes.find(shape);
    // Shapes ignore parameter names, so GET /x/{a} and GET /x/{b} collide. Sharing a shape is
    // accepted when both lead to the same target, which lets a repeated alias through.
    if (it != shapes.end() && it->second != target)
      return "HTTP alias " + a.Method + " " + a.Template + " conflicts with route " + it->second;
    shapes[shape] = target;
  }
  return std::nullopt;
}

}  // namespace httproutes

namespace runtime {

std::optional<QueryMap> bodyFields(const std::string& contentType, const std::string& body) {
  size_t i = 0;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\r' || body[i] == '\n')) ++i;
  // A leading brace or bracket selects JSON whatever the content type says, and a failed parse
  // then returns nullopt without trying the form reading.
  if (EncodingForMediaType(contentType) == "json" || (i < body.size() && (body[i] == '{' || body[i] == '['))) {
    auto obj = json::ParseObject(body);
    if (!obj) return std::nullopt;
    QueryMap out;
    for (const auto& kv : *obj) {
      const std::string k(kv.key().data(), kv.key().size());
      // Non-string values become their JSON text: 5 gives "5", true gives "true".
      out[k].push_back(kv.value().is_string() ? AsString(kv.value()) : json::ToString(kv.value()));
    }
    return out;
  }
  bool ok = true;
  QueryMap q = ParseQuery(body, &ok);
  if (!ok) return std::nullopt;
  return q;
}

AliasArgs aliasArguments(const std::string& rawQuery, const HeaderMap& headers, const std::string& body,
                         const std::vector<std::string>& accepted) {
  AliasArgs out{ParseQuery(rawQuery), body, headers};
  if (!body.empty()) {
    if (auto fields = bodyFields(HeaderGet(headers, "Content-Type"), body))
      for (auto& [k, vs] : *fields)
        if (!out.query.count(k)) out.query[k] = vs;
    return out;
  }
  if (out.query.empty()) return out;
  const bool formOk = accepted.empty() || std::find(accepted.begin(), accepted.end(), "form") != accepted.end();
  if (!formOk) {
    json::Object o;
    // Only the first value of a name survives here, as a string: a=1&a=2 becomes {"a":"1"}. The
    // form branch encodes the whole map.
    for (const auto& [k, vs] : out.query) o[k] = vs.empty() ? std::string() : vs.front();
    out.body = json::ToString(o);
    out.headers["Content-Type"] = {"application/json"};
  } else {
    out.body = EncodeQuery(out.query);
    out.headers["Content-Type"] = {"application/x-www-form-urlencoded"};
  }
  return out;
}

}  // namespace runtime
