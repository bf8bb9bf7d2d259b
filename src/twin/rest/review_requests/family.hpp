// The objects the review-request operations share: the derived ids and node
// ids they fill missing ids with, the user object they complete users to,
// and the full repository object (ghRepository) that the head and base of
// an answered pull request carry.
//
// Nothing here changes the world or reads it: every function returns a fresh
// value built from what it is handed. A value of the wrong JSON type counts
// as absent and falls back to a default; nothing fails.
//
// Thread-safety: pure functions.
#pragma once

#include "json/json.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace twin::reqrev {

// The first four bytes of the text's SHA-1 as a big-endian number, shifted
// right by one (0 .. 2^31-1), 0 replaced by 1.
int64_t derivedID(std::string_view text);

// Standard padded Base64 of the prefix followed by the decimal id.
std::string nodeID(std::string_view prefix, int64_t id);

// The text after the first "/", the whole text without one.
std::string_view nameOf(std::string_view fullName);

// Lower-case hex SHA-1 of the text.
std::string hex40(std::string_view text);

// The 19-key user object of a login; an id below 1 becomes
// derivedID("user:" + lower-case login).
json::Object userDefaults(std::string_view login, int64_t id);

// A stored user completed: not an object gives userDefaults(login, 0); an
// object keeps every key it has (null included), gains the defaults it
// lacks, and its login is set to its own non-empty login, else the given one.
json::Object fillUser(const json::Value* stored, std::string_view login);

// The 81 default keys of a repository's full object; an id below 1 becomes
// derivedID("repo:" + lower-case full name).
json::Object repoDefaults(std::string_view fullName, int64_t id);

// The full repository object (ghRepository): the stored embed's keys, then
// the repository record's (when its full_name names the same repository
// ignoring case; never its collaborator lists), then the defaults, with the
// owner completed by fillUser. repository may be null.
json::Object fillRepo(const json::Value* stored, std::string_view fullName, const json::Object* repository);

}  // namespace twin::reqrev
