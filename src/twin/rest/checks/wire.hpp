// What the check-run operations share: the documentation links of their
// answers, the gate in front of the three writes, the user a write speaks
// for, and the pull request as a check run lists it (ghPullRequestMinimal).
//
// Everything else (lookups, ownership tests, renderers, link readers) is
// each operation's own, because each answers in its own way.
//
// Thread-safety: runs inside a request, under the server lock; nothing here
// changes the world.
#pragma once

#include "json/json.hpp"
#include "runtime/ctx.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace twin {

// docsBaseURL "/rest/checks/runs#" and the anchor.
std::string checksDocs(std::string_view anchor);

// A path's run id: the text without surrounding white space, read as a
// signed decimal 64-bit integer (sign and leading zeros allowed).
std::optional<int64_t> checksRunID(std::string_view text);

// The segments of a link split at every "/" (an empty text gives none).
std::vector<std::string_view> checksLinkSegments(std::string_view link);
// The lower-cased "owner/repo" after the first segment "repos" that is
// followed by two non-empty segments; "" for none. The API links of runs
// have this form.
std::string checksReposPair(const std::vector<std::string_view>& segments);

// The user record a login names: the one stored under the lower-cased
// login, else the first whose "login" is that login; null for none.
runtime::ConstRecord checksUserRecord(const runtime::Ctx& c, std::string_view login);

// The gate of the writes. The caller must be known (else 401 "Bad
// credentials" with the operation's link, answered here) and is then given
// back; whether they may write is asked of checksMayWrite once the
// repository is found, and each write refuses in its own words.
std::optional<std::string> checksRequireCaller(runtime::Ctx& c, std::string_view documentationURL);
// WRITE standing (or above) of the login on the repository.
bool checksMayWrite(const runtime::Ctx& c, const runtime::ConstRecord& repo, std::string_view login);

// The first value of a check-run body past its bound (text_limits.hpp),
// found in this order: the run's name, external_id, details_url, started_at
// and completed_at; its output's title and images; each annotation's path,
// title (255 characters), message and raw_details (64 KB); the actions as a
// whole. The output's summary and text are each operation's own check. Read
// once the body's kinds have passed; nullopt when every value fits.
struct ChecksLengthRefusal {
  std::string sentence;  // "Only N characters are allowed; M were supplied."
  std::string field;     // the body's key that holds the value
};
std::optional<ChecksLengthRefusal> checksLengthRefusal(const json::Object& body);

// The pull request as a check run lists it: {id, number, url (its url text,
// else ""), head, base}, each side {ref, sha, repo {id, name, url}} with
// empty texts and 0 for what the record lacks.
json::Object ghPullRequestMinimal(const json::Object& pull);

}  // namespace twin
