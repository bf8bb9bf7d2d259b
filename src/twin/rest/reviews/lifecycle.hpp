// What the operations that change an existing review share: finding the
// review with the key it is stored under (a changed copy goes back there),
// the gate that lets only a review's author touch it, the author
// association of a review's user, and the plain defaults of a user object.
//
// Who may change a review: a known caller (else 401 "Bad credentials") who
// is its author, compared ignoring case; anyone else is answered as if the
// review did not exist, since others cannot even see a pending review. A
// review that names no author can be changed by a caller with push standing
// on the repository (else 403).
//
// Nothing here writes the world. Callers: REST handlers, under the server
// lock.
#pragma once

#include "json/json.hpp"
#include "runtime/ctx.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace twin {

struct FoundReview {
  runtime::ConstRecord record;
  std::string key;
};

// The review stored under the decimal id, else the first in key order whose
// "id" reads as it.
std::optional<FoundReview> reviewsFindWithKey(const runtime::Ctx& c, int64_t id);

// The outcome of the author gate: the caller's login when the caller may
// change the review; otherwise hidden (the caller answers its own 404) or
// answered already (401 or 403).
struct ReviewAuthorGate {
  std::optional<std::string> login;
  bool hidden = false;
};
ReviewAuthorGate reviewsRequireAuthor(runtime::Ctx& c, const json::Object& review, const json::Object* repo,
                                      std::string_view documentationURL);

// How an operation works out an author association.
struct ReviewAssociationRule {
  // The owner when the repository names none in owner.login ("" for none).
  std::string_view ownerFallback = {};
  // The part of full_name before its first "/" also names an owner.
  bool fullNameOwner = false;
  // A collaborator entry that is an object counts by its "login".
  bool objectCollaborators = false;
};
// OWNER, COLLABORATOR or NONE for a login (NONE for an empty one or no
// repository), names compared ignoring case.
std::string reviewsAssociation(const json::Object* repo, std::string_view login, const ReviewAssociationRule& rule);

// Writes the defaults of a user object for login: login, avatar_url (as
// given), gravatar_id "", url, html_url, the nine URL templates, type,
// site_admin and user_view_type. A key already present keeps its value,
// unless replaceUnset and it holds null or "" (an empty gravatar_id stays).
void reviewsUserDefaults(json::Object& user, std::string_view login, std::string_view avatarURL, bool replaceUnset);

// {"html": {"href": html}, "pull_request": {"href": pull}}.
json::Object reviewsLinks(std::string_view htmlURL, std::string_view pullURL);

}  // namespace twin
