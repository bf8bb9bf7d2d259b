/*
 * Builds the JSON bodies and message texts of error answers. The 422 and 403 builders and the
 * no-route answer all go through one envelope function, and some then add an "errors" list. The
 * text helpers return plain strings for a caller to place in a message, an empty string meaning
 * there is nothing to report. Only the body check sends an answer itself.
 */
#include "twin/error_envelope.hpp"

#include "twin/hosts.hpp"

#include <algorithm>

namespace twin {

std::string ghDocsRest() { return std::string(docsBaseURL) + "/rest"; }

json::Object ghErrorEnvelope(std::string_view message, std::string_view documentationURL, int status) {
  json::Object o;
  o["message"] = message;
  o["documentation_url"] = documentationURL;
  o["status"] = std::to_string(status);
  return o;
}

// The flag is cleared by the first non-empty detail, not the first one, so leading empty details
// do not use up the blank line: "", "a", "b" gives "Invalid request.", a blank line, then a and b
// on lines of their own.
json::Object ghInvalidRequest(std::string_view documentationURL, const std::vector<std::string>& details) {
  std::string message = "Invalid request.";
  bool first = true;
  for (const auto& d : details) {
    if (d.empty()) continue;
    message += first ? "\n\n" : "\n";
    message += d;
    first = false;
  }
  return ghErrorEnvelope(message, documentationURL, 422);
}

// Takes the names by value because it sorts them; the caller's order is untouched.
std::string ghNotSupplied(std::vector<std::string> names) {
  if (names.empty()) return "";
  std::sort(names.begin(), names.end());
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += json::Quote(names[i]);
  }
  out += names.size() == 1 ? " wasn't supplied." : " weren't supplied.";
  return out;
}

std::string ghInspect(const json::Value* value) {
  if (!value || value->is_null()) return "nil";
  if (const auto* s = value->if_string()) return json::ShownQuote(std::string_view(s->data(), s->size()));
  // Only as much of the encoding is written as the error can show.
  json::WriteOptions opts{json::Order::Sorted, true};
  opts.stopAfter = json::kMaxShown + 8;
  std::string out;
  // A value that cannot be encoded is shown as nil rather than failing the error answer.
  if (!json::Write(*value, out, opts)) return "nil";
  return json::Shown(out);
}

std::string ghNotA(std::string_view property, const json::Value* value, std::string_view kind) {
  return "For 'properties/" + std::string(property) + "', " + ghInspect(value) + " is not " + std::string(kind) + ".";
}

// Matching is exact, case included. For property state, value "Open" and allowed open and closed,
// the text is: For 'properties/state', "Open" is not a member of ["open", "closed"].
std::string ghEnumRefusal(std::string_view property, const json::Value* value,
                          const std::vector<std::string>& allowed) {
  const auto* s = value ? value->if_string() : nullptr;
  if (!s) return ghNotA(property, value, "a string");
  const std::string_view text(s->data(), s->size());
  if (std::find(allowed.begin(), allowed.end(), text) != allowed.end()) return "";
  std::string list;
  for (size_t i = 0; i < allowed.size(); ++i) {
    if (i > 0) list += ", ";
    list += json::Quote(allowed[i]);
  }
  return "For 'properties/" + std::string(property) + "', " + json::ShownQuote(text) + " is not a member of [" + list +
         "].";
}

bool ghBodyRefusal(runtime::Ctx& c) {
  const auto [body, code] = c.BodyResult();
  (void)body;
  switch (code) {
    case runtime::BodyOK:
      return false;
    case runtime::BodyNotObject:
      c.JSON(400, ghErrorEnvelope("Body should be a JSON object", ghDocsRest(), 400));
      return true;
    case runtime::BodyMalformed:
    case runtime::BodyUnsupported:
    // Any code not listed is refused as well, so a new one cannot pass as a usable body.
    default:
      c.JSON(400, ghErrorEnvelope("Problems parsing JSON", ghDocsRest(), 400));
      return true;
  }
}

json::Object ghValidationFailed(std::string_view documentationURL, json::Array items) {
  json::Object o = ghErrorEnvelope("Validation Failed", documentationURL, 422);
  o["errors"] = std::move(items);
  return o;
}

// Gives a bare item without message, status or link, so it is not an answer by itself.
json::Object ghFieldError(std::string_view resource, std::string_view field, std::string_view code) {
  json::Object o;
  o["resource"] = resource;
  o["field"] = field;
  o["code"] = code;
  return o;
}

json::Object ghCustomError(std::string_view resource, std::string_view field, std::string_view message) {
  json::Object o;
  o["resource"] = resource;
  o["field"] = field;
  o["code"] = "custom";
  o["message"] = message;
  return o;
}

json::Object ghUnprocessable(std::string_view documentationURL, std::string_view message) {
  return ghErrorEnvelope(message, documentationURL, 422);
}

// The errors here are strings, not objects, and an empty list still gives an empty "errors" array.
json::Object ghUnprocessableEntity(std::string_view documentationURL, const std::vector<std::string>& errors) {
  json::Object o = ghErrorEnvelope("Unprocessable Entity", documentationURL, 422);
  json::Array list;
  for (const auto& e : errors) list.emplace_back(e);
  o["errors"] = std::move(list);
  return o;
}

json::Object ghLockedForbidden(std::string_view documentationURL) {
  return ghErrorEnvelope("Unable to create comment because issue is locked.", documentationURL, 403);
}

// The HTTP status and the "status" text in the body must agree, so both are given as 404.
std::pair<int, json::Value> ghNoRoute(std::string_view, std::string_view) {
  return {404, ghErrorEnvelope("Not Found", ghDocsRest(), 404)};
}

}  // namespace twin
