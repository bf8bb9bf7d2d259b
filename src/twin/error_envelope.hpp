// GitHub error bodies: the envelope {"message", "documentation_url",
// "status", "errors"?}, the builders that compose its messages the way the
// service words them, and the twin's answer to a path that no route matches.
//
// Every builder returns a fresh value and never fails; only ghBodyRefusal
// answers by itself. Callers send a built envelope with the HTTP status its
// "status" names, and return at once after a refusal.
//
// Thread-safety: pure functions, except ghBodyRefusal, which answers through
// the request's context under the server lock.
#pragma once

#include "json/json.hpp"
#include "runtime/ctx.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace twin {

// docsBaseURL followed by "/rest": the link of the generic answers.
std::string ghDocsRest();

// {"message", "documentation_url", "status": the status as decimal text}.
json::Object ghErrorEnvelope(std::string_view message, std::string_view documentationURL, int status);

// 422 "Invalid request.", followed by a blank line and the non-empty details
// joined by line feeds when there are any.
json::Object ghInvalidRequest(std::string_view documentationURL, const std::vector<std::string>& details);

// `"head", "title" weren't supplied.` (names sorted, each quoted); one name
// gives `"title" wasn't supplied.`.
std::string ghNotSupplied(std::vector<std::string> names);

// "" when the value is a string equal to one of the allowed texts; else the
// "is not a member of [...]" message, or the ghNotA message with "a string"
// for a value that is not a string. A null pointer means absent.
std::string ghEnumRefusal(std::string_view property, const json::Value* value,
                          const std::vector<std::string>& allowed);

// "For 'properties/NAME', VALUE is not KIND." with VALUE as ghInspect shows it.
std::string ghNotA(std::string_view property, const json::Value* value, std::string_view kind);

// A received value as the service quotes it: "nil" for absent or null, a
// string quoted with backslash escapes, anything else as compact JSON with
// sorted keys and <, > and & escaped; of a large value only what an error
// shows (json::Shown).
std::string ghInspect(const json::Value* value);

// Answers 400 and returns true when the request body is not a JSON object
// (or empty); returns false, answering nothing, when it is usable.
bool ghBodyRefusal(runtime::Ctx& c);

// 422 "Validation Failed" with the items as "errors".
json::Object ghValidationFailed(std::string_view documentationURL, json::Array items);
// {"resource", "field", "code"}.
json::Object ghFieldError(std::string_view resource, std::string_view field, std::string_view code);
// {"resource", "field", "code": "custom", "message"}.
json::Object ghCustomError(std::string_view resource, std::string_view field, std::string_view message);
// 422 with the message and no "errors".
json::Object ghUnprocessable(std::string_view documentationURL, std::string_view message);
// 422 "Unprocessable Entity" with the plain texts as "errors".
json::Object ghUnprocessableEntity(std::string_view documentationURL, const std::vector<std::string>& errors);
// 403 "Unable to create comment because issue is locked.".
json::Object ghLockedForbidden(std::string_view documentationURL);

// The answer to a request that matches no route: 404 "Not Found" with the
// generic documentation link. Method and path are not looked at.
std::pair<int, json::Value> ghNoRoute(std::string_view method, std::string_view path);

}  // namespace twin
