// The error model, ordered maps and the plain dialect.
#include "gqlwire/gqlwire.hpp"

#include <algorithm>

namespace gqlwire {

namespace {

// The facts in the order Text lists them, with their JSON names.
template <typename F>
void eachFact(const Error& e, F f) {
  // Text and factList both walk this list. Selections is missing because it is a list of texts,
  // and each of them adds it separately.
  f("typeName", e.TypeName);
  f("fieldName", e.FieldName);
  f("argName", e.ArgName);
  f("value", e.Value);
  f("fragmentName", e.FragmentName);
  f("operation", e.Operation);
  f("operationKind", e.OperationKind);
}

// Builds a plain object with its keys in byte order.
json::Object sortedObject(std::vector<std::pair<std::string_view, json::Value>> kvs) {
  // The JSON object keeps insertion order, so sorting before inserting is what fixes the order of
  // the keys.
  std::sort(kvs.begin(), kvs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Object o;
  o.reserve(kvs.size());
  for (auto& [k, v] : kvs) o.emplace(k, std::move(v));
  return o;
}

// Empty facts are left out. The keys are views of string literals, so they stay valid after the
// return.
std::vector<std::pair<std::string_view, json::Value>> factList(const Error& e) {
  std::vector<std::pair<std::string_view, json::Value>> kvs;
  eachFact(e, [&](std::string_view name, const std::string& v) {
    if (!v.empty()) kvs.emplace_back(name, json::Value(v));
  });
  if (!e.Selections.empty()) {
    json::Array a;
    for (const auto& s : e.Selections) a.emplace_back(s);
    kvs.emplace_back("selections", std::move(a));
  }
  return kvs;
}

}  // namespace

// A message replaces everything else. Without one, an out-of-range argument reads as its code
// followed by " typeName=Int argName=first value=3000000000".
std::string Error::Text() const {
  if (!Message.empty()) return Message;
  std::string out = Code;
  eachFact(*this, [&](std::string_view name, const std::string& v) {
    if (v.empty()) return;
    out += ' ';
    out += name;
    out += '=';
    out += v;
  });
  if (!Selections.empty()) {
    out += " selections=";
    for (size_t i = 0; i < Selections.size(); ++i) {
      if (i) out += ',';
      out += Selections[i];
    }
  }
  return out;
}

json::Object Error::Facts() const { return sortedObject(factList(*this)); }

// Sets the code alone; callers add facts, or a message through withMessage.
ErrorPtr NewError(std::string_view code) {
  auto e = std::make_shared<Error>();
  e->Code = std::string(code);
  return e;
}

namespace {
ErrorPtr withMessage(std::string_view code, std::string message) {
  auto e = NewError(code);
  e->Message = std::move(message);
  return e;
}
}  // namespace

ErrorPtr NotFound(std::string message) { return withMessage(CodeNotFound, std::move(message)); }
ErrorPtr Forbidden(std::string message) { return withMessage(CodeForbidden, std::move(message)); }
ErrorPtr Unprocessable(std::string message) { return withMessage(CodeUnprocessable, std::move(message)); }
// The executor also uses this for a field whose resolver threw, with a fixed message instead of
// the exception's text.
ErrorPtr Fail(std::string message) { return withMessage(CodeResolver, std::move(message)); }

json::Array Locations(const Error& e) {
  json::Array a;
  for (const auto& p : e.Locations) {
    json::Object o;
    // Column goes in before line to keep the keys in byte order, as sortedObject does for the
    // facts.
    o.emplace("column", p.Column);
    o.emplace("line", p.Line);
    a.emplace_back(std::move(o));
  }
  return a;
}

// Setting a key again replaces its value but keeps its first place in the order.
void OrderedMap::Set(std::string_view key, json::Value v) {
  obj_.insert_or_assign(boost::json::string_view(key.data(), key.size()), std::move(v));
}

// Null when the key is absent. The pointer leads into the map's own storage, so don't hold it
// across a later Set.
const json::Value* OrderedMap::Get(std::string_view key) const {
  return obj_.if_contains(boost::json::string_view(key.data(), key.size()));
}

bool OrderedMap::MarshalJSON(std::string& out, std::string* err) const {
  return json::Write(obj_, out, json::WriteOptions{json::Order::Insertion, true}, err);
}

// The order of the Set calls is the order in which MarshalJSON writes the entries.
OrderedMap Plain::Render(const Error& e) const {
  OrderedMap m;
  m.Set("message", json::Value(e.Text()));
  if (!e.Locations.empty()) m.Set("locations", Locations(e));
  // Tests whether a path was set, not whether it has entries: the empty path given to name clashes
  // is still written.
  if (e.Path) m.Set("path", *e.Path);
  auto kvs = factList(e);
  // The code joins the facts before sorting, so it lands among them, for instance after "argName"
  // and before "fieldName".
  kvs.emplace_back("code", json::Value(e.Code));
  m.Set("extensions", sortedObject(std::move(kvs)));
  return m;
}

}  // namespace gqlwire
