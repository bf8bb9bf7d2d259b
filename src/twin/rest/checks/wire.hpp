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
#include "twin/text_limits.hpp"

#include <cstdint>
#include <initializer_list>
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

// The first text of a check-run body past its length (text_limits.hpp),
// among the values of `o` under these keys, in their order: the sentence
// "Only N characters are allowed; M were supplied." and the key; nullopt
// when each fits. A value that is not text is never kept as it is (the run
// stores "", null or its default instead), so it is not measured.
struct ChecksLengthRefusal {
  std::string sentence;
  std::string field;
};
std::optional<ChecksLengthRefusal> checksTextRefusal(const json::Object* o,
                                                     std::initializer_list<std::string_view> keys,
                                                     TextLength length = kTextLength);
// The first of a run's own texts past its length, as checksTextRefusal
// finds it: its name, external_id, details_url, started_at and
// completed_at, the texts that creating and updating a run both keep as
// they come.
std::optional<ChecksLengthRefusal> checksRunTextRefusal(const json::Object& body);
// The sentence refusing the first of an annotation's texts past its length:
// its path, title (255 characters), message and raw details (64 KB); "" when
// each fits.
std::string checksAnnotationRefusal(const json::Object& annotation);

// The pull request as a check run lists it: {id, number, url (its url text,
// else ""), head, base}, each side {ref, sha, repo {id, name, url}} with
// empty texts and 0 for what the record lacks.
json::Object ghPullRequestMinimal(const json::Object& pull);

}  // namespace twin
