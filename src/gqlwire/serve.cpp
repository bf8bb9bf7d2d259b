// The HTTP-facing edge: request bodies, Serve and the response writer.
#include "gqlwire/gqlwire.hpp"
#include "gqlwire/internal.hpp"
#include "json/bulk_storage.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace gqlwire {

namespace {

// A JSON number of a request body from its exact text: a decimal integer in
// the 64-bit range stays an integer, else a finite float, else the text
// itself (1e400).
json::Value unnumber(std::string_view text) {
  int64_t i = 0;
  auto ri = std::from_chars(text.data(), text.data() + text.size(), i);
  if (ri.ec == std::errc() && ri.ptr == text.data() + text.size()) return i;
  double d = 0;
  auto rd = std::from_chars(text.data(), text.data() + text.size(), d);
  if (rd.ec == std::errc::result_out_of_range) {
    // Underflow reads as the nearest float (zero or a tiny one); overflow
    // has no float and stays text.
    d = std::strtod(std::string(text).c_str(), nullptr);
    if (std::isfinite(d)) return d;
    return json::Value(text);
  }
  if (rd.ec == std::errc() && std::isfinite(d)) return d;
  return json::Value(text);
}

}  // namespace

BodyDecoding DecodeBody(std::string_view bytes, Body& body, json::Scale* scale) {
  BodyDecoding d;
  if (bytes.size() > kMaxBodyBytes) return d;
  // Only an object or null can be a body: anything else is refused unread,
  // whether it parses or not, and a large array is never built.
  const size_t first = bytes.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || (bytes[first] != '{' && bytes[first] != 'n')) return d;
  // The values of a large body are made in storage of their own, given back
  // to the system whole when the request lets go of them: a large body's
  // many small values never stay behind in the allocator's free lists.
  json::ParseOptions opts(&unnumber, scale);
  std::optional<json::BulkStorage> bulk;
  if (bytes.size() > json::kBulkTextBytes) bulk.emplace().Use(opts);
  json::ParseResult r = json::Parse(bytes, opts);
  if (bulk) bulk->Seal();
  d.refused = r.refused;
  if (!r.ok) return d;
  if (r.value.is_null()) {
    d.ok = true;
    return d;
  }
  if (!r.value.is_object()) return d;
  for (auto& kv : r.value.get_object()) {
    const std::string_view key(kv.key().data(), kv.key().size());
    json::Value& v = kv.value();
    if (json::EqualFold(key, "query") || json::EqualFold(key, "operationName")) {
      std::string* dst = json::EqualFold(key, "query") ? &body.Query : &body.OperationName;
      if (v.is_string()) {
        *dst = std::string(v.get_string());
      } else if (!v.is_null()) {
        return d;
      }
    } else if (json::EqualFold(key, "variables")) {
      if (v.is_object()) {
        body.Variables = json::MakeShared(std::move(v.get_object()));
      } else if (!v.is_null()) {
        return d;
      }
    }
  }
  // The decoded body less its texts, whose copies the body keeps: what the
  // variables hold.
  if (body.Variables) d.variablesWeight = r.held - std::min(r.held, body.Query.size() + body.OperationName.size());
  d.ok = true;
  return d;
}

namespace {

// The bounds an operation's reading holds it to: those the size check
// measures once its fragments are expanded.
constexpr Bounds kBounds{kMaxExpandedSelections, kMaxBodyBytes};

ErrorPtr syntaxError(const ParseError& err) {
  auto e = NewError(CodeSyntax);
  e->Message = err.Msg;
  e->Locations.push_back(err.Pos);
  return e;
}

}  // namespace

size_t Schema::Reading::Weight() const { return body.Query.size() + variablesWeight + outline.Weight(); }

size_t Schema::Reading::ErrorsWeight() const {
  // An error of a selection: its frame, its message naming a field and a
  // type, and a short path.
  constexpr size_t kSelectionError = sizeof(Error) + 256;
  return outline.Selections() * kSelectionError;
}

Schema::Reading Schema::Read(std::string_view bytes, json::Scale* scale) const {
  Reading r;
  const BodyDecoding decoded = DecodeBody(bytes, r.body, scale);
  if (decoded.refused) {
    r.body = Body();
    r.overweight = true;
    return r;
  }
  if (!decoded.ok || json::TrimSpace(r.body.Query).empty()) {
    r.refusal.emplace(400, respond({NewError(CodeBadBody)}));
    return r;
  }
  r.variablesWeight = decoded.variablesWeight;
  r.outline = ReadOutline(r.body.Query, r.body.OperationName, kBounds);
  if (const auto& err = r.outline.Err()) {
    r.refusal.emplace(200, respond({syntaxError(*err)}));
    r.body = Body();
  }
  return r;
}

Schema::Prepared Schema::Prepare(Reading reading, json::Scale* scale) const {
  Prepared p;
  auto refused = [&](std::pair<int, Response> refusal) {
    for (const ErrorPtr& e : refusal.second.Errors) p.weight += internal::ErrorHeld(*e);
    p.refusal.emplace(std::move(refusal));
  };
  if (reading.refusal) {
    refused(std::move(*reading.refusal));
    return p;
  }
  p.weight = reading.variablesWeight + reading.outline.Weight();
  ParseResult built = Build(reading.body.Query, std::move(reading.outline));
  p.body = std::move(reading.body);
  p.body.Query = std::string();
  if (built.Err) {
    refused({200, respond({syntaxError(*built.Err)})});
    return p;
  }
  p.doc = std::move(built.Doc);
  Plan planned = plan(*p.doc, p.body.OperationName, std::move(p.body.Variables), scale);
  if (planned.overweight) {
    // What it built is let go: a preparation with more room may try again.
    p = Prepared();
    p.overweight = true;
    return p;
  }
  if (!planned.refusal.empty()) {
    refused({200, respond(std::move(planned.refusal))});
    return p;
  }
  p.op = planned.op;
  p.body.Variables = std::move(planned.vars);
  return p;
}

Schema::Prepared Schema::Prepare(std::string_view bytes) const { return Prepare(Read(bytes)); }

std::pair<int, Response> Schema::Serve(Prepared prepared, std::any context) const {
  if (prepared.refusal) return std::move(*prepared.refusal);
  return {200, run(*prepared.doc, *prepared.op, std::move(prepared.body.Variables), std::move(context))};
}

std::pair<int, Response> Schema::Serve(std::string_view bytes, std::any context) const {
  return Serve(Prepare(bytes), std::move(context));
}

bool Response::MarshalJSON(std::string& out, std::string* err) const {
  const json::WriteOptions opts{json::Order::Insertion, true};
  const size_t mark = out.size();
  out += '{';
  if (Data) {
    out += "\"data\":";
    if (!json::Write(*Data, out, opts, err)) {
      out.resize(mark);
      return false;
    }
  }
  if (!Errors.empty()) {
    if (Data) out += ',';
    out += "\"errors\":[";
    static const Plain plain;
    const gqlwire::Dialect& d = dialect ? *dialect : plain;
    for (size_t i = 0; i < Errors.size(); ++i) {
      if (i) out += ',';
      if (!d.Render(*Errors[i]).MarshalJSON(out, err)) {
        out.resize(mark);
        return false;
      }
    }
    out += ']';
  }
  out += '}';
  return true;
}

}  // namespace gqlwire
