// GET /repos/{owner}/{repo}/pulls/{pull_number}/merge: whether a pull request
// has been merged, told by status alone: 204 when it is, 404 otherwise. A
// missing repository, a missing pull request and an unmerged one give the
// same bare 404. Reads the world, changes nothing, never reads twin time.
#include "runtime/ctx.hpp"
#include "runtime/values.hpp"
#include "twin/repository_standing.hpp"
#include "twin/routes.hpp"

namespace twin {

namespace {

using runtime::Field;
using runtime::Record;
using runtime::StringField;

constexpr std::string_view kRepositories = "state_repository";
constexpr std::string_view kPullRequests = "state_pull_request";

// A repository record stored under another key still counts when its full
// name, or its owner's login and its name, spell the key.
bool repositoryMatches(const json::Object& rec, const std::string& key) {
  if (runtime::ToLower(StringField(rec, "full_name")) == key) return true;
  const json::Value* owner = Field(rec, "owner");
  const std::string_view login = owner && owner->is_object() ? StringField(owner->get_object(), "login") : "";
  const std::string_view name = StringField(rec, "name");
  if (login.empty() || name.empty()) return false;
  return runtime::ToLower(login) + "/" + runtime::ToLower(name) == key;
}

Record findRepository(const runtime::Ctx& c, const std::string& key) {
  if (!c.Store) return nullptr;
  if (!key.empty() && key != "/") {
    if (Record r = c.Store->Get(kRepositories, key)) return r;
  }
  auto hits = c.Store->Query(kRepositories, [&](const json::Object& rec) { return repositoryMatches(rec, key); });
  return hits.empty() ? nullptr : hits.front();
}

// The lower-cased base.repo.full_name of a pull request ("" without one).
std::string pullRepoKey(const json::Object& pull) {
  const json::Value* base = Field(pull, "base");
  if (!base || !base->is_object()) return "";
  const json::Value* repo = Field(base->get_object(), "repo");
  if (!repo || !repo->is_object()) return "";
  return runtime::ToLower(StringField(repo->get_object(), "full_name"));
}

bool pullMatches(const json::Object& rec, const std::string& key, int64_t number) {
  return runtime::AsInt64(Field(rec, "number")) == number && pullRepoKey(rec) == key;
}

Record findPullRequest(const runtime::Ctx& c, const std::string& key, const std::string& numberText, int64_t number) {
  if (!c.Store) return nullptr;
  if (!numberText.empty()) {
    if (Record r = c.Store->Get(kPullRequests, key + "#" + numberText)) return r;
  }
  if (number <= 0) return nullptr;
  const std::string canonical = std::to_string(number);
  if (canonical != numberText) {
    if (Record r = c.Store->Get(kPullRequests, key + "#" + canonical)) return r;
  }
  auto hits = c.Store->Query(kPullRequests, [&](const json::Object& rec) { return pullMatches(rec, key, number); });
  return hits.empty() ? nullptr : hits.front();
}

// Only "merged" decides: true, or a text that reads "true" in any case once
// trimmed. "state" and "merged_at" are not looked at.
bool isMerged(const json::Object& pull) {
  const json::Value* v = Field(pull, "merged");
  if (!v) return false;
  if (v->is_bool()) return v->get_bool();
  if (const auto* s = v->if_string()) return runtime::EqualFold(runtime::TrimSpace({s->data(), s->size()}), "true");
  return false;
}

void notFound(runtime::Ctx& c) { c.JSON(404, std::nullopt); }
void notMerged(runtime::Ctx& c) { c.JSON(404, std::nullopt); }

}  // namespace

void Handle_iv_op_get_repos_owner_repo_pulls_pull_number_merge(runtime::Ctx& c) {
  // A pure read: its answer follows from the world and the request alone.
  c.ReusableAnswer();
  const std::string key = runtime::ToLower(c.Path("owner") + "/" + c.Path("repo"));
  const std::string numberText(runtime::TrimSpace(c.Path("pull_number")));
  const int64_t number = runtime::AsInt64(json::Value(numberText));

  const Record repo = findRepository(c, key);
  // A private repository is not there for a caller who may not read it.
  if (!repo || !standingCanRead(c, repo)) return notFound(c);

  const Record pull = findPullRequest(c, key, numberText, number);
  if (!pull) return notFound(c);

  if (!isMerged(*pull)) return notMerged(c);
  c.JSON(204, std::nullopt);
}

}  // namespace twin
