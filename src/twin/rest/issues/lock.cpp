// PUT and DELETE /repos/{owner}/{repo}/issues/{issue_number}/lock: lock the
// conversation of an issue, or of the pull request with that number when no
// issue has it, with an optional reason; unlock it. Both answer 204 and
// write locked, active_lock_reason and updated_at, whatever the current
// state.
//
// The two find the repository and the record in deliberately different
// ways, kept as clients have come to rely on them:
//   lock    repository by key, else by key or full_name ignoring case; the
//           record key uses the number text as sent (so " 43" finds
//           nothing), then a key ignoring case, then a record of that number
//           (read leniently) in this repository; every issue is tried before
//           any pull request;
//   unlock  repository by the trimmed key only; the number trimmed, a
//           decimal of at least 1; issue key, pull request key, pull
//           requests by number, issues by number.
//
// Who may: a caller with push standing on the repository; anyone else gets
// 403 (callers unknown to the twin included), before a bad lock_reason is
// looked at. A private repository is not found for a caller who cannot read
// it. Refusals change nothing.
#include "runtime/ctx.hpp"
#include "runtime/values.hpp"
#include "twin/error_envelope.hpp"
#include "twin/hosts.hpp"
#include "twin/registers.hpp"
#include "twin/repository_standing.hpp"
#include "twin/rest/issues/wire.hpp"
#include "twin/rest/lookup.hpp"
#include "twin/routes.hpp"

#include <optional>
#include <string>
#include <vector>

namespace twin {

namespace {

using runtime::Field;
using runtime::ConstRecord;
using runtime::Record;
using runtime::StringField;

struct Found {
  std::string_view reg;
  std::string key;
  ConstRecord record;
};

void answerError(runtime::Ctx& c, std::string_view anchor, std::string_view message, int status) {
  c.JSON(status, ghErrorEnvelope(message, std::string(docsBaseURL) + "/rest/issues/issues#" + std::string(anchor),
                                 status));
}

std::string_view baseRepo(const json::Object& rec) {
  return StringField(runtime::ObjectField(runtime::ObjectField(rec, "base"), "repo"), "full_name");
}

// Lock: the repository a record names: the text after the first "/repos/"
// of its repository_url (all of it without one), else its base repository.
std::string_view lockRecRepo(const json::Object& rec) {
  const std::string_view url = StringField(rec, "repository_url");
  if (!url.empty()) {
    const size_t at = url.find("/repos/");
    return at == std::string_view::npos ? url : url.substr(at + 7);
  }
  return baseRepo(rec);
}

std::optional<Found> lockLocate(const runtime::Store& store, std::string_view reg, const std::string& key,
                                int64_t number, std::string_view name) {
  if (ConstRecord rec = store.Get(reg, key)) return Found{reg, key, rec};
  std::optional<Found> found;
  store.ForEach(reg, [&](const std::string& k, const Record& rec) {
    if (!found && rec && runtime::EqualFold(k, key)) found = Found{reg, k, rec};
  });
  if (found || number <= 0) return found;
  store.ForEach(reg, [&](const std::string& k, const Record& rec) {
    if (found || !rec || runtime::AsInt64(Field(rec, "number")) != number) return;
    const std::string_view named = lockRecRepo(*rec);
    if (named.empty() || runtime::EqualFold(named, name)) found = Found{reg, k, rec};
  });
  return found;
}

// Unlock: the repository a record names, lower-cased: its base repository,
// else the last two pieces of its repository_url.
std::string unlockRecRepo(const json::Object& rec) {
  if (const std::string_view base = baseRepo(rec); !base.empty()) return runtime::ToLower(base);
  std::string_view url = StringField(rec, "repository_url");
  while (!url.empty() && url.front() == '/') url.remove_prefix(1);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  const size_t last = url.rfind('/');
  if (last == std::string_view::npos) return "";
  const size_t before = last == 0 ? std::string_view::npos : url.rfind('/', last - 1);
  return runtime::ToLower(before == std::string_view::npos ? url : url.substr(before + 1));
}

std::optional<Found> unlockLocate(const runtime::Store& store, const std::string& key, int64_t number) {
  const std::string recKey = key + "#" + std::to_string(number);
  for (std::string_view reg : {kRegIssue, kRegPullRequest})
    if (ConstRecord rec = store.Get(reg, recKey)) return Found{reg, recKey, rec};
  std::optional<Found> found;
  for (std::string_view reg : {kRegPullRequest, kRegIssue}) {
    store.ForEach(reg, [&](const std::string& k, const Record& rec) {
      if (found || !rec || runtime::AsInt64(Field(rec, "number")) != number) return;
      const std::string named = unlockRecRepo(*rec);
      if (named.empty() || named == key) found = Found{reg, k, rec};
    });
    if (found) return found;
  }
  return std::nullopt;
}

bool mayLock(const runtime::Ctx& c, const json::Object& repo) {
  const std::optional<std::string> caller = standingCallerLogin(c);
  return caller && standingMayPush(c, &repo, *caller);
}

void store(runtime::Ctx& c, const Found& found, bool locked, json::Value reason) {
  const Record copy = runtime::CopyRecord(found.record);
  (*copy)["locked"] = locked;
  (*copy)["active_lock_reason"] = std::move(reason);
  (*copy)["updated_at"] = issueNowText(c);
  c.Store->Put(found.reg, found.key, copy);
  c.JSON(204, std::nullopt);
}

}  // namespace

void Handle_iv_op_put_repos_owner_repo_issues_issue_number_lock(runtime::Ctx& c) {
  constexpr std::string_view kAnchor = "lock-an-issue";
  if (!c.Store) return answerError(c, kAnchor, "Not Found", 404);
  const std::string owner = c.Path("owner");
  const std::string repo = c.Path("repo");
  const std::string numberText = c.Path("issue_number");
  const std::string name = owner + "/" + repo;
  const int64_t number = runtime::AsInt64(json::Value(numberText));
  const auto repository = lookupRepository(c, owner, repo);
  if (!repository) return answerError(c, kAnchor, "Not Found", 404);
  const std::string key = runtime::ToLower(name + "#" + numberText);
  std::optional<Found> found = lockLocate(*c.Store, kRegIssue, key, number, name);
  if (!found) found = lockLocate(*c.Store, kRegPullRequest, key, number, name);
  if (!found) return answerError(c, kAnchor, "Not Found", 404);
  if (!mayLock(c, *repository->record)) return answerError(c, kAnchor, "Forbidden", 403);

  auto [decoded, decode] = c.BodyResult();
  json::Value reason = nullptr;
  if (const json::Value* given = decoded && decode == runtime::BodyOK ? decoded->if_contains("lock_reason") : nullptr;
      given && !given->is_null()) {
    const std::string refusal = ghEnumRefusal("lock_reason", given, {"off-topic", "too heated", "resolved", "spam"});
    if (!refusal.empty()) {
      json::Object body = ghInvalidRequest(std::string(docsBaseURL) + "/rest/issues/issues#" + std::string(kAnchor),
                                           {refusal});
      return c.JSON(422, json::Value(std::move(body)));
    }
    reason = *given;
  }
  store(c, *found, true, std::move(reason));
}

void Handle_iv_op_delete_repos_owner_repo_issues_issue_number_lock(runtime::Ctx& c) {
  constexpr std::string_view kAnchor = "unlock-an-issue";
  if (!c.Store) return answerError(c, kAnchor, "Not Found", 404);
  const std::string owner(runtime::TrimSpace(c.Path("owner")));
  const std::string repo(runtime::TrimSpace(c.Path("repo")));
  const auto repository = lookupRepository(c, owner, repo, {.search = RepoSearch::KeyOnly});
  if (!repository) return answerError(c, kAnchor, "Not Found", 404);
  const std::optional<int64_t> number = runtime::ParseDecimalInt64(runtime::TrimSpace(c.Path("issue_number")));
  if (!number || *number < 1) return answerError(c, kAnchor, "Not Found", 404);
  const std::optional<Found> found = unlockLocate(*c.Store, repository->key, *number);
  if (!found) return answerError(c, kAnchor, "Not Found", 404);
  if (!mayLock(c, *repository->record)) return answerError(c, kAnchor, "Forbidden", 403);
  store(c, *found, false, nullptr);
}

}  // namespace twin
