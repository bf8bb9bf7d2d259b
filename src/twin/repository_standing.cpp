/*
 * Works out the level a login has on a repository record and turns it into yes or no checks, or
 * into 401 and 403 answers. Logins are resolved to the spelling in the user register before they
 * are compared. The level then comes from ownership, next from the collaborator entries, and last
 * from a default that differs between the permission and the read check. The require functions
 * write the error response themselves before returning nothing, so a handler must then stop
 * without answering again.
 */
#include "twin/repository_standing.hpp"

#include "twin/error_envelope.hpp"
#include "twin/registers.hpp"

namespace twin {

namespace {

using runtime::Field;
using runtime::StringField;

// An absent or non-boolean value matches neither true nor false, so asking for false holds only
// when false is written out.
bool boolIs(const json::Object* rec, std::string_view key, bool want) {
  const json::Value* v = Field(rec, key);
  return v && v->is_bool() && v->get_bool() == want;
}

// The level by the collaborator entries, or "" when no entry names the login.
std::string collaboratorLevel(const runtime::Ctx& c, const json::Object* repo, std::string_view login) {
  const json::Value* list = Field(repo, "collaborators");
  if (!list || !list->is_array()) return "";
  for (const json::Value& entry : list->get_array()) {
    if (const auto* s = entry.if_string()) {
      // A bare login carries no level of its own and counts as WRITE. The first entry that matches
      // decides, and later duplicates are not read.
      if (runtime::EqualFold(standingResolveLogin(c, std::string_view(s->data(), s->size())), login)) return "WRITE";
      continue;
    }
    const json::Object* o = entry.if_object();
    if (!o) continue;
    if (!runtime::EqualFold(standingResolveLogin(c, StringField(o, "login")), login)) continue;
    const std::string_view permission = StringField(o, "permission");
    // A stated permission wins over the flags; upper case is needed because levels are compared
    // exactly, so "admin" becomes "ADMIN".
    if (!permission.empty()) return runtime::ToUpper(permission);
    const json::Object* flags = runtime::ObjectField(o, "permissions");
    if (!flags) return "WRITE";
    // Several flags may be set at once, so they are tested from strongest to weakest: push and
    // triage both true give WRITE. A flags map with none of these true gives READ.
    if (boolIs(flags, "admin", true)) return "ADMIN";
    if (boolIs(flags, "maintain", true)) return "MAINTAIN";
    if (boolIs(flags, "push", true)) return "WRITE";
    if (boolIs(flags, "triage", true)) return "TRIAGE";
    return "READ";
  }
  return "";
}

// The level of a login, with the level a known user gets when the
// repository names them nowhere.
std::string levelOf(const runtime::Ctx& c, const json::Object* repo, std::string_view login,
                    std::string_view stranger) {
  if (login.empty()) return "NONE";
  const std::string resolved = standingResolveLogin(c, login);
  if (!standingKnownUser(c, resolved)) return "NONE";
  // Without a repository record a known user gets READ, whatever default was passed in.
  if (!repo) return "READ";
  // Ownership is tested before the collaborators, so an owner also listed there with "read" stays
  // ADMIN.
  if (runtime::EqualFold(StringField(runtime::ObjectField(repo, "owner"), "login"), resolved)) return "ADMIN";
  std::string level = collaboratorLevel(c, repo, resolved);
  return level.empty() ? std::string(stranger) : level;
}

}  // namespace

bool standingKnownUser(const runtime::Ctx& c, std::string_view login) {
  if (login.empty() || !c.Store) return false;
  if (c.Store->Get(kRegUser, runtime::ToLower(login))) return true;
  // Finds users whose record is not keyed by the lower-cased login.
  return c.Store->Lookup(kRegUser, "login", login) != nullptr;
}

std::string standingResolveLogin(const runtime::Ctx& c, std::string_view login) {
  if (login.empty() || !c.Store) return std::string(login);
  if (auto rec = c.Store->Get(kRegUser, runtime::ToLower(login))) {
    const std::string_view l = StringField(rec, "login");
    if (!l.empty()) return std::string(l);
  }
  if (auto rec = c.Store->Lookup(kRegUser, "login", login)) {
    const std::string_view l = StringField(rec, "login");
    if (!l.empty()) return std::string(l);
  }
  // An unknown login comes back unchanged, so a result does not prove that the user exists;
  // standingKnownUser has to tell.
  return std::string(login);
}

std::string standingPermission(const runtime::Ctx& c, const json::Object* repo, std::string_view login) {
  // A known user the repository does not name gets READ here even when it is private;
  // standingCanRead passes "NONE" instead.
  return levelOf(c, repo, login, "READ");
}

bool standingHasPush(std::string_view level) { return level == "ADMIN" || level == "MAINTAIN" || level == "WRITE"; }

std::optional<std::string> standingCallerLogin(const runtime::Ctx& c) {
  // The caller's login wins when it names a known user, and is returned as it stands; otherwise
  // the presented login is resolved and must be known too.
  if (auto login = c.CallerLogin(); login && standingKnownUser(c, *login)) return login;
  std::string presented = standingResolveLogin(c, c.PresentedLogin());
  if (standingKnownUser(c, presented)) return presented;
  return std::nullopt;
}

runtime::ConstRecord standingUserRecord(const runtime::Ctx& c, std::string_view login) {
  if (!c.Store || login.empty()) return nullptr;
  if (runtime::ConstRecord r = c.Store->Get(kRegUser, runtime::ToLower(login))) return r;
  return c.Store->Lookup(kRegUser, "login", login);
}

runtime::ConstRecord standingCallerRecord(const runtime::Ctx& c) {
  // The identity record itself when it names a known login (one lookup of
  // the caller, where CallerLogin and CallerIdentity would make two).
  if (runtime::Record id = c.CallerIdentity()) {
    // identityField names the member that holds the login, with "login" used when it is empty.
    const std::string_view login =
        runtime::StringField(id, c.identityField.empty() ? "login" : std::string_view(c.identityField));
    if (!login.empty() && standingKnownUser(c, login)) return id;
  }
  const std::optional<std::string> login = standingCallerLogin(c);
  return login ? standingUserRecord(c, *login) : nullptr;
}

void standingRefuseUnidentified(runtime::Ctx& c, std::string_view documentationURL) {
  c.JSON(401, ghErrorEnvelope("Bad credentials", documentationURL, 401));
}

void standingRefuseNoWriteAccess(runtime::Ctx& c, std::string_view documentationURL) {
  c.JSON(403, ghErrorEnvelope("Must have write access to repository.", documentationURL, 403));
}

std::optional<std::string> standingRequireIdentity(runtime::Ctx& c, std::string_view documentationURL) {
  auto login = standingCallerLogin(c);
  if (!login) standingRefuseUnidentified(c, documentationURL);
  return login;
}

std::optional<std::string> standingRequirePush(runtime::Ctx& c, const json::Object* repo,
                                               std::string_view documentationURL) {
  auto login = standingCallerLogin(c);
  if (!login) {
    standingRefuseUnidentified(c, documentationURL);
    return std::nullopt;
  }
  if (standingMayPush(c, repo, *login)) return login;
  standingRefuseNoWriteAccess(c, documentationURL);
  return std::nullopt;
}

bool standingMayPush(const runtime::Ctx& c, const json::Object* repo, std::string_view login) {
  // An explicit push false on the repository overrides every level, so even its owner is refused;
  // when the flag is absent, the level decides.
  if (boolIs(runtime::ObjectField(repo, "permissions"), "push", false)) return false;
  return standingHasPush(standingPermission(c, repo, login));
}

bool standingCanRead(const runtime::Ctx& c, const json::Object* repo) {
  // A null repository, or one whose private is not exactly true, is readable without a known
  // caller.
  if (!repo || !boolIs(repo, "private", true)) return true;
  auto login = standingCallerLogin(c);
  if (!login) return false;
  // With "NONE" as the default, a known user named neither as owner nor as collaborator is
  // refused, and so is a collaborator whose permission is "none".
  return levelOf(c, repo, *login, "NONE") != "NONE";
}

}  // namespace twin
