// GET /repos/{owner}/{repo}/pulls/{pull_number}/requested_reviewers: the
// users and teams whose review is requested on one pull request, as
// {"teams": [...], "users": [...]}. Stored entries may be plain logins and
// slugs or objects; each is completed from the user or team register and
// then from defaults whose missing ids are synthetic (a hash of the name, so
// the same world always answers the same bytes). Changes nothing stored.
#include "runtime/ctx.hpp"
#include "runtime/values.hpp"
#include "twin/error_envelope.hpp"
#include "twin/hosts.hpp"
#include "twin/registers.hpp"
#include "twin/repository_standing.hpp"
#include "twin/rest/pulls/wire.hpp"
#include "twin/routes.hpp"

#include <cstdint>
#include <string>

namespace twin {

namespace {

std::string docsURL() {
  return std::string(docsBaseURL) + "/rest/pulls/review-requests#get-all-requested-reviewers-for-a-pull-request";
}

void notFound(runtime::Ctx& c) { c.JSON(404, json::Value(ghErrorEnvelope("Not Found", docsURL(), 404))); }

// A nine-digit id from the text: 64-bit FNV-1a, unsigned, modulo 900000000,
// plus 100000000.
int64_t syntheticID(std::string_view text) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char ch : text) {
    h ^= ch;
    h *= 0x100000001b3ULL;
  }
  return static_cast<int64_t>(h % 900000000ULL) + 100000000;
}

// The repository a record stands for: its lower-cased full_name, else the
// lower-cased owner.login "/" name, else "".
std::string repoRecordKey(const json::Object* repo) {
  if (!repo) return "";
  if (const auto full = runtime::StringField(repo, "full_name"); !full.empty()) return runtime::ToLower(full);
  const json::Object* owner = runtime::ObjectField(repo, "owner");
  const auto login = runtime::StringField(owner, "login");
  const auto name = runtime::StringField(repo, "name");
  if (!owner || login.empty() || name.empty()) return "";
  return runtime::ToLower(std::string(login) + "/" + std::string(name));
}

std::string pullRepoKey(const json::Object& pull) {
  return repoRecordKey(runtime::ObjectField(runtime::ObjectField(pull, "base"), "repo"));
}

// The repository record of K: under K, else the first record (in the
// register's order) that stands for K.
runtime::ConstRecord findRepository(const runtime::Ctx& c, const std::string& k) {
  if (k.empty() || k.front() == '/' || k.back() == '/') return nullptr;
  if (auto r = c.Store->Get(kRegRepository, k)) return r;
  auto hits = c.Store->Query(kRegRepository, [&](const json::Object& o) { return repoRecordKey(&o) == k; });
  return hits.empty() ? nullptr : hits.front();
}

runtime::ConstRecord findPullRequest(const runtime::Ctx& c, const std::string& k, const std::string& t) {
  const int64_t n = runtime::AsInt64(json::Value(t));
  const std::string nText = std::to_string(n);
  std::vector<std::string> numbers;
  if (!t.empty()) numbers.push_back(t);
  if (n > 0 && nText != t) numbers.push_back(nText);
  for (const auto& num : numbers)
    if (auto r = c.Store->Get(kRegPullRequest, k + "#" + num)) return r;
  if (n <= 0) return nullptr;
  for (const auto& num : numbers)
    if (auto r = c.Store->Get(kRegPullRequest, num); r && pullRepoKey(*r) == k) return r;
  auto hits = c.Store->Query(kRegPullRequest, [&](const json::Object& o) {
    return runtime::AsInt64(runtime::Field(o, "number")) == n && pullRepoKey(o) == k;
  });
  return hits.empty() ? nullptr : hits.front();
}

// New entry objects for a stored list: a non-blank string becomes
// {keyName: string} (untrimmed), an object is copied, anything else dropped.
std::vector<json::Object> entries(const json::Value* stored, std::string_view keyName) {
  std::vector<json::Object> out;
  const json::Array* list = stored ? stored->if_array() : nullptr;
  if (!list) return out;
  for (const auto& v : *list) {
    if (const auto* s = v.if_string(); s && !runtime::TrimSpace(std::string_view(*s)).empty()) {
      json::Object o;
      o[keyName] = *s;
      out.push_back(std::move(o));
    } else if (const auto* o = v.if_object()) {
      out.push_back(*o);
    }
  }
  return out;
}

// The record named v: under v, under v lower-cased, then by the field.
runtime::ConstRecord lookup(const runtime::Ctx& c, std::string_view reg, std::string_view field, std::string_view v) {
  if (v.empty()) return nullptr;
  if (auto r = c.Store->Get(reg, v)) return r;
  const std::string lower = runtime::ToLower(v);
  if (lower != v)
    if (auto r = c.Store->Get(reg, lower)) return r;
  return c.Store->Lookup(reg, field, v);
}

void addMissing(json::Object& to, const runtime::ConstRecord& from) {
  if (!from) return;
  for (const auto& kv : *from)
    if (!to.contains(kv.key())) to.emplace(kv.key(), json::Copy(kv.value()));
}

void setDefault(json::Object& o, std::string_view key, json::Value v) {
  if (!o.contains(key)) o.emplace(key, std::move(v));
}

json::Array users(const runtime::Ctx& c, const json::Value* stored) {
  json::Array out;
  for (auto& e : entries(stored, "login")) {
    const std::string login(runtime::StringField(e, "login"));
    if (login.empty()) continue;
    addMissing(e, lookup(c, kRegUser, "login", login));
    int64_t id = runtime::AsInt64(runtime::Field(e, "id"));
    if (id == 0) id = syntheticID("user:" + runtime::ToLower(login));
    const std::string d = std::string(apiBaseURL) + "/users/" + login;
    setDefault(e, "login", json::Value(login));
    setDefault(e, "id", json::Value(id));
    setDefault(e, "node_id", json::Value("U_" + std::to_string(id)));
    setDefault(e, "avatar_url", json::Value(std::string(avatarBaseURL) + "/u/" + std::to_string(id) + "?v=4"));
    setDefault(e, "gravatar_id", json::Value(""));
    setDefault(e, "url", json::Value(d));
    setDefault(e, "html_url", json::Value(std::string(webBaseURL) + "/" + login));
    for (const auto& t : ghUserURLTemplates()) setDefault(e, t.key, json::Value(d + std::string(t.suffix)));
    setDefault(e, "type", json::Value("User"));
    setDefault(e, "site_admin", json::Value(false));
    setDefault(e, "user_view_type", json::Value("public"));
    out.emplace_back(std::move(e));
  }
  return out;
}

json::Array teams(const runtime::Ctx& c, const json::Value* stored, const std::string& owner) {
  json::Array out;
  for (auto& e : entries(stored, "slug")) {
    const std::string slug(runtime::StringField(e, "slug"));
    if (slug.empty()) continue;
    addMissing(e, lookup(c, kRegTeam, "slug", slug));
    int64_t id = runtime::AsInt64(runtime::Field(e, "id"));
    if (id == 0) id = syntheticID("team:" + runtime::ToLower(slug));
    int64_t org = runtime::AsInt64(runtime::Field(e, "organization_id"));
    if (org == 0) org = syntheticID("org:" + runtime::ToLower(owner));
    const std::string u =
        std::string(apiBaseURL) + "/organizations/" + std::to_string(org) + "/team/" + std::to_string(id);
    setDefault(e, "description", json::Value(nullptr));
    setDefault(e, "parent", json::Value(nullptr));
    setDefault(e, "id", json::Value(id));
    setDefault(e, "node_id", json::Value("T_" + std::to_string(id)));
    setDefault(e, "slug", json::Value(slug));
    setDefault(e, "name", json::Value(slug));
    setDefault(e, "permission", json::Value("pull"));
    setDefault(e, "privacy", json::Value("closed"));
    setDefault(e, "notification_setting", json::Value("notifications_enabled"));
    setDefault(e, "organization_id", json::Value(org));
    setDefault(e, "type", json::Value("organization"));
    setDefault(e, "url", json::Value(u));
    setDefault(e, "html_url", json::Value(std::string(webBaseURL) + "/orgs/" + owner + "/teams/" + slug));
    setDefault(e, "members_url", json::Value(u + "/members{/member}"));
    setDefault(e, "repositories_url", json::Value(u + "/repos"));
    out.emplace_back(std::move(e));
  }
  return out;
}

}  // namespace

void Handle_iv_op_get_repos_owner_repo_pulls_pull_number_requested_reviewers(runtime::Ctx& c) {
  c.ReusableAnswer();
  if (!c.Store) return notFound(c);
  const std::string owner = c.Path("owner");
  const std::string k = runtime::ToLower(owner + "/" + c.Path("repo"));
  const std::string t(runtime::TrimSpace(c.Path("pull_number")));

  const auto repository = findRepository(c, k);
  // A private repository is not there for a caller who may not read it.
  if (!repository || !standingCanRead(c, repository)) return notFound(c);
  const auto pull = findPullRequest(c, k, t);
  if (!pull) return notFound(c);

  json::Object body;
  body["users"] = users(c, runtime::Field(*pull, "requested_reviewers"));
  body["teams"] = teams(c, runtime::Field(*pull, "requested_teams"), owner);
  c.JSON(200, json::Value(std::move(body)));
}

}  // namespace twin
