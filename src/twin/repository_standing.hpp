// Repository standing: whether a login names a known user, who the caller
// is, the permission level of a login on a repository, and the gates REST
// operations put in front of their work.
//
// Levels are the six texts NONE, READ, TRIAGE, WRITE, MAINTAIN, ADMIN (a
// collaborator's own "permission" text is upper-cased and may be another
// word). Records are read loosely: a field of the wrong JSON type counts as
// absent. Nothing here changes the world; the gates answer by themselves
// (401 or 403) and tell the caller, which then returns at once.
//
// Thread-safety: runs inside a request, under the server lock.
#pragma once

#include "json/json.hpp"
#include "runtime/ctx.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace twin {

// True when a state_user record is stored under the lower-cased login, or
// is found by that login.
bool standingKnownUser(const runtime::Ctx& c, std::string_view login);

// The "login" of the matching user record, else the login unchanged (so the
// key "member" resolves to the login stored under it).
std::string standingResolveLogin(const runtime::Ctx& c, std::string_view login);

// The level of a login on a repository (repo may be null: then any known
// user has READ).
std::string standingPermission(const runtime::Ctx& c, const json::Object* repo, std::string_view login);
inline std::string standingPermission(const runtime::Ctx& c, const runtime::ConstRecord& repo, std::string_view login) {
  return standingPermission(c, repo.get(), login);
}

// ADMIN, MAINTAIN and WRITE may push.
bool standingHasPush(std::string_view level);

// Whether the login may push to the repository: push standing (ADMIN,
// MAINTAIN or WRITE, a collaborator entry's own permission counting), unless
// the repository's "permissions" says push false, which refuses everyone,
// its owner included.
bool standingMayPush(const runtime::Ctx& c, const json::Object* repo, std::string_view login);

// The caller's known login: the identity login, else the presented login
// resolved; nullopt when neither names a user. This is the one rule for who
// the caller is, on every surface (REST, GraphQL, git): an acting login that
// names a user only ignoring case ("TB-Maintainer") is that user, shown by
// the login stored for them.
std::optional<std::string> standingCallerLogin(const runtime::Ctx& c);

// The user record of a known login: the record stored under the lower-cased
// login, else the one found by that login; null when there is none.
runtime::ConstRecord standingUserRecord(const runtime::Ctx& c, std::string_view login);

// The caller's own user record, by the same rule: the identity record when
// it names the caller (an acting login spelled as stored, or a key such as
// "member"), else the record of the login standingCallerLogin resolves;
// null when there is no known caller.
runtime::ConstRecord standingCallerRecord(const runtime::Ctx& c);

// The caller's login, or nullopt after answering 401 "Bad credentials".
std::optional<std::string> standingRequireIdentity(runtime::Ctx& c, std::string_view documentationURL);

// The caller's login when the caller may push to the repository; nullopt
// after answering 401 (no known caller) or 403 "Must have write access to
// repository." (a repository whose "permissions" says push false refuses
// even its owner).
std::optional<std::string> standingRequirePush(runtime::Ctx& c, const json::Object* repo,
                                               std::string_view documentationURL);
inline std::optional<std::string> standingRequirePush(runtime::Ctx& c, const runtime::ConstRecord& repo,
                                                      std::string_view documentationURL) {
  return standingRequirePush(c, repo.get(), documentationURL);
}

// The two refusals of the gates.
void standingRefuseUnidentified(runtime::Ctx& c, std::string_view documentationURL);
void standingRefuseNoWriteAccess(runtime::Ctx& c, std::string_view documentationURL);

// Whether the caller may read the repository at all. A repository that is
// not private (its "private" is not true) is readable by anyone; a private
// one only by a known caller who owns it or is among its collaborators with
// a level other than NONE. Reads of a private repository answer their
// operation's not-found answer when this is false, so that nothing tells a
// stranger the repository exists.
bool standingCanRead(const runtime::Ctx& c, const json::Object* repo);
inline bool standingCanRead(const runtime::Ctx& c, const runtime::ConstRecord& repo) {
  return standingCanRead(c, repo.get());
}

}  // namespace twin
