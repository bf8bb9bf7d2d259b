// POST /repos/{owner}/{repo}/pulls/{pull_number}/codespaces: creates a
// codespace on the pull request's head branch, owned by the caller, and
// answers it with 201. The codespace has a generated name (the caller's,
// the owner's and the repository's names and a suffix drawn from its id), a
// machine with fixed sizes and the caller as owner; it is stored under its
// name and nothing else changes (no effect, no git state).
//
// Who may create one: a caller with a credential who is a known user (a
// codespace belongs to somebody), and who can see the repository (a private
// one is not found).
#include "runtime/ctx.hpp"
#include "runtime/values.hpp"
#include "twin/error_envelope.hpp"
#include "twin/hosts.hpp"
#include "twin/registers.hpp"
#include "twin/repository_standing.hpp"
#include "twin/rest/lookup.hpp"
#include "twin/rest/pulls/wire.hpp"
#include "twin/routes.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace twin {

namespace {

using runtime::ConstRecord;
using runtime::Field;
using runtime::Record;
using runtime::StringField;

// The pull request under K "#" and the number as sent, else the first whose
// number reads as the path's and whose repository (base.repo.full_name,
// else repository_full_name) is unnamed or this one.
const PullPolicy kPullPolicy{.belongs = PullBelongs::BaseRepoElseRepositoryOrUnnamed,
                             .match = NameMatch::Fold,
                             .keyAsSent = true,
                             .keyedMustBelong = true};

std::string docURL() {
  return std::string(docsBaseURL) + "/rest/codespaces/codespaces#create-a-codespace-from-a-pull-request";
}

void basicError(runtime::Ctx& c, int status, std::string_view message) {
  c.JSON(status, ghErrorEnvelope(message, docURL(), status));
}

std::string nonEmpty(const json::Object* rec, std::string_view key, std::string_view fallback) {
  const std::string_view v = StringField(rec, key);
  return std::string(v.empty() ? fallback : v);
}

// A string field as stored, empty texts included; "" for anything else.
std::string text(const json::Object* rec, std::string_view key) { return std::string(StringField(rec, key)); }

json::Value boolOr(const json::Object* rec, std::string_view key, bool fallback) {
  const json::Value* v = rec ? Field(*rec, key) : nullptr;
  return v && v->is_bool() ? json::Copy(*v) : json::Value(fallback);
}

// The 19-key user of a codespace, from a user record (maybe none) and the
// login to use without one.
json::Object simpleUser(const json::Object* user, std::string_view fallbackLogin) {
  const std::string login = nonEmpty(user, "login", fallbackLogin);
  const std::string url = nonEmpty(user, "url", std::string(apiBaseURL) + "/users/" + login);
  json::Object o;
  o["login"] = login;
  o["id"] = user ? runtime::AsInt64(Field(*user, "id")) : 0;
  o["node_id"] = text(user, "node_id");
  o["avatar_url"] = text(user, "avatar_url");
  o["gravatar_id"] = "";
  o["url"] = url;
  o["html_url"] = nonEmpty(user, "html_url", std::string(webBaseURL) + "/" + login);
  o["followers_url"] = url + "/followers";
  o["following_url"] = url + "/following{/other_user}";
  o["gists_url"] = url + "/gists{/gist_id}";
  o["starred_url"] = url + "/starred{/owner}{/repo}";
  o["subscriptions_url"] = url + "/subscriptions";
  o["organizations_url"] = url + "/orgs";
  o["repos_url"] = url + "/repos";
  o["events_url"] = url + "/events{/privacy}";
  o["received_events_url"] = url + "/received_events";
  o["type"] = nonEmpty(user, "type", "User");
  o["site_admin"] = boolOr(user, "site_admin", false);
  o["user_view_type"] = nonEmpty(user, "user_view_type", "public");
  return o;
}

// The minimal repository object, from the repository record and the path's
// owner and repo as sent.
json::Object minimalRepo(const json::Object& rec, const std::string& owner, const std::string& repo) {
  const std::string full = nonEmpty(&rec, "full_name", owner + "/" + repo);
  const size_t slash = full.find('/');
  const std::string ownerPart = slash == std::string::npos ? owner : full.substr(0, slash);
  const std::string namePart =
      nonEmpty(&rec, "name", slash == std::string::npos ? std::string_view(repo) : std::string_view(full).substr(slash + 1));
  const std::string api = std::string(apiBaseURL) + "/repos/" + full;
  json::Object o;
  o["id"] = runtime::AsInt64(Field(rec, "id"));
  o["node_id"] = text(&rec, "node_id");
  o["name"] = namePart;
  o["full_name"] = full;
  o["private"] = boolOr(&rec, "private", false);
  o["owner"] = simpleUser(runtime::ObjectField(rec, "owner"), ownerPart);
  o["html_url"] = std::string(webBaseURL) + "/" + full;
  const json::Value* description = Field(rec, "description");
  o["description"] = description ? json::Copy(*description) : json::Value(nullptr);
  o["fork"] = boolOr(&rec, "fork", false);
  o["url"] = api;
  for (const ghUserURLTemplate& t : ghRepoURLTemplates()) o[std::string(t.key)] = api + std::string(t.suffix);
  o["default_branch"] = text(&rec, "default_branch");
  return o;
}

// Where the codespace runs: a known geography wins, then a known location,
// else the default; both compared exactly.
std::string location(const json::Object* body) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kRegions{{
      {"UsEast", "EastUs"}, {"UsWest", "WestUs2"}, {"EuropeWest", "WestEurope"}, {"SoutheastAsia", "SouthEastAsia"}}};
  const std::string_view geo = StringField(body, "geo");
  for (const auto& [g, loc] : kRegions)
    if (geo == g) return std::string(loc);
  const std::string_view asked = StringField(body, "location");
  for (const auto& [g, loc] : kRegions)
    if (asked == loc) return std::string(loc);
  return "WestUs2";
}

std::string headRef(const json::Object& pull, const json::Object& repo) {
  if (const std::string_view ref = StringField(runtime::ObjectField(pull, "head"), "ref"); !ref.empty())
    return std::string(ref);
  if (const std::string_view ref = StringField(pull, "head_ref"); !ref.empty()) return std::string(ref);
  return text(&repo, "default_branch");
}

// Ten characters drawn from the id by a multiplicative hash, so that names
// differ from one codespace to the next.
std::string suffix(int64_t id) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  const uint64_t v = static_cast<uint64_t>(id) * 2654435761ULL + 1013904223ULL;
  std::string out;
  for (int i = 0; i < 10; ++i) out += kAlphabet[(v >> (5 * i)) % kAlphabet.size()];
  return out;
}

json::Object machine(const json::Object* body, const json::Object& repo) {
  json::Object m;
  m["name"] = nonEmpty(body, "machine", nonEmpty(&repo, "default_codespace_machine", "standardLinux"));
  m["display_name"] = "4 cores, 16 GB RAM, 64 GB storage";
  m["operating_system"] = "linux";
  m["storage_in_bytes"] = int64_t{68719476736};
  m["memory_in_bytes"] = int64_t{17179869184};
  m["cpus"] = 4;
  m["prebuild_availability"] = "none";
  return m;
}

// The body's integer field, or the default when it is absent or null.
int64_t minutes(const json::Object* body, std::string_view key, int64_t fallback) {
  const json::Value* v = body ? body->if_contains(key) : nullptr;
  return v && !v->is_null() ? runtime::AsInt64(v) : fallback;
}

json::Value stringOrNull(const json::Object* body, std::string_view key) {
  const json::Value* v = body ? body->if_contains(key) : nullptr;
  return v && v->is_string() ? json::Copy(*v) : json::Value(nullptr);
}

bool switchedOff(const json::Object* rec, std::string_view key) {
  const json::Value* v = rec ? Field(*rec, key) : nullptr;
  return v && v->is_bool() && !v->get_bool();
}

}  // namespace

void Handle_iv_op_post_repos_owner_repo_pulls_pull_number_codespaces(runtime::Ctx& c) {
  if (!c.Store) return basicError(c, 404, "Not Found");
  // A codespace is somebody's: a credential alone, for a login that names
  // no user, would make one that belongs to nobody.
  if (!c.APIKey()) return basicError(c, 401, "Requires authentication");
  const std::optional<std::string> login = standingCallerLogin(c);
  if (!login) return basicError(c, 401, "Requires authentication");

  auto [decoded, result] = c.BodyResult();
  const json::Object* body = result == runtime::BodyOK ? decoded.get() : nullptr;
  if (result != runtime::BodyOK && !(result == runtime::BodyNotObject && runtime::TrimSpace(c.RawBody()) == "null"))
    return basicError(c, 400, "Problems parsing JSON");

  const std::string owner = c.Path("owner");
  const std::string repo = c.Path("repo");
  const std::string numberText = c.Path("pull_number");
  const auto repository = lookupRepository(c, owner, repo);
  if (!repository) return basicError(c, 404, "Not Found");
  const auto found = lookupPullRequest(c, repository->key, runtime::AsInt64(json::Value(numberText)), kPullPolicy,
                                       numberText);
  if (!found) return basicError(c, 404, "Not Found");
  const json::Object& repoRec = *repository->record;
  const json::Object& pull = *found->record;
  const json::Object* permissions = runtime::ObjectField(repoRec, "permissions");
  if (switchedOff(&repoRec, "codespaces_enabled") || switchedOff(permissions, "codespaces") ||
      switchedOff(permissions, "pull"))
    return basicError(c, 403, "You are not authorized to create codespaces for this repository");

  const ConstRecord identity = standingCallerRecord(c);
  const std::string callerLogin = nonEmpty(identity.get(), "login", *login);

  const int64_t id = c.NextSeq("codespace:id");
  std::string name = runtime::ToLower(owner) + "-" + runtime::ToLower(repo) + "-" + suffix(id);
  if (!callerLogin.empty()) name = runtime::ToLower(callerLogin) + "-" + name;
  const std::string environment = c.NextUUID("codespace:environment_id");
  runtime::Instant now = c.Now();
  now.offset = 0;
  const std::string at = runtime::FormatRFC3339(now);
  const std::string url = std::string(apiBaseURL) + "/user/codespaces/" + name;
  std::string pullsURL(StringField(pull, "url"));
  if (pullsURL.empty())
    pullsURL = std::string(apiBaseURL) + "/repos/" + nonEmpty(&repoRec, "full_name", owner + "/" + repo) + "/pulls/" +
               numberText;

  json::Object cs;
  for (const char* key : {"prebuild", "template", "retention_expires_at", "publish_url"}) cs[key] = nullptr;
  cs["id"] = id;
  cs["name"] = name;
  cs["environment_id"] = environment;
  cs["owner"] = simpleUser(identity.get(), callerLogin);
  cs["billable_owner"] = simpleUser(identity.get(), callerLogin);
  cs["repository"] = minimalRepo(repoRec, owner, repo);
  cs["machine"] = machine(body, repoRec);
  cs["devcontainer_path"] = stringOrNull(body, "devcontainer_path");
  cs["display_name"] = stringOrNull(body, "display_name");
  for (const char* key : {"created_at", "updated_at", "last_used_at"}) cs[key] = at;
  cs["state"] = "Queued";
  cs["url"] = url;
  cs["git_status"] = json::Object{{"ahead", 0},
                                  {"behind", 0},
                                  {"has_unpushed_changes", false},
                                  {"has_uncommitted_changes", false},
                                  {"ref", headRef(pull, repoRec)}};
  cs["location"] = location(body);
  cs["idle_timeout_minutes"] = minutes(body, "idle_timeout_minutes", 30);
  cs["retention_period_minutes"] = minutes(body, "retention_period_minutes", 43200);
  cs["web_url"] = "https://" + name + "." + std::string(codespaceWebDomain);
  cs["machines_url"] = url + "/machines";
  cs["start_url"] = url + "/start";
  cs["stop_url"] = url + "/stop";
  cs["pulls_url"] = pullsURL;
  cs["recent_folders"] = json::Array{};
  cs["runtime_constraints"] = json::Object{{"allowed_port_privacy_settings", json::Array{"public", "private"}}};
  cs["pending_operation"] = false;

  Record stored = runtime::MakeRecord(std::move(cs));
  c.Store->Put(kRegCodespace, name, stored);
  c.JSON(201, json::Value(json::Copy(*stored)));
}

}  // namespace twin
