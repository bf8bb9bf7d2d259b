/*
 * Resolves repositories, pull requests and branches to their stored records. The lookups try exact
 * store keys first and, where the policy or the record kind allows, then walk the whole register
 * and take the first match in key order. The caller's policy chooses the extra keys, how names
 * compare and what ties a pull request to a repository. Each pull request or branch found comes
 * with the key it is stored under, which a later write needs; only pointBranchRow writes.
 */
#include "twin/rest/lookup.hpp"

#include "runtime/values.hpp"
#include "twin/registers.hpp"
#include "twin/repository_standing.hpp"

#include <initializer_list>
#include <utility>
#include <vector>

namespace twin {

namespace {

using runtime::ConstRecord;
using runtime::Record;
using runtime::StringField;

// The object reached by following the keys from o; null where a step is
// missing or not an object.
const json::Object* objectAt(const json::Object* o, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const json::Value* v = runtime::Field(o, key);
    // A failed step leaves o null and the loop goes on, so the remaining steps rely on Field
    // accepting a null object.
    o = v ? v->if_object() : nullptr;
  }
  return o;
}

// Whether name matches the key, which is already lower-cased.
bool matches(NameMatch how, std::string_view name, std::string_view lowerKey) {
  // Only name is lowered in the second form, so a key holding capitals would never match there.
  return how == NameMatch::Fold ? runtime::EqualFold(name, lowerKey) : runtime::ToLower(name) == lowerKey;
}

// The first record of a register, in key order, that passes the test.
template <typename Test>
std::optional<std::pair<std::string, Record>> firstWhere(const runtime::Ctx& c, std::string_view reg, Test test) {
  std::optional<std::pair<std::string, Record>> found;
  c.Store->ForEach(reg, [&](const std::string& key, const Record& rec) {
    // The walk runs to the end even after a hit; testing found first keeps the earliest match and
    // skips the test for later records.
    if (!found && rec && test(key, *rec)) found.emplace(key, rec);
  });
  return found;
}

// owner.login "/" name of a repository object when both are non-empty.
std::string ownerSlashName(const json::Object* repo) {
  const std::string_view login = StringField(objectAt(repo, {"owner"}), "login");
  const std::string_view name = StringField(repo, "name");
  if (login.empty() || name.empty()) return "";
  return std::string(login) + "/" + std::string(name);
}

// The repository a pull request record names through base.repo, else
// head.repo: its full_name, else owner.login "/" name; "" for none.
std::string namedRepository(const json::Object& pull) {
  // Base is tried in full, owner and name pair included, before head is looked at, so a head in a
  // fork cannot override a base that names its repository.
  for (std::string_view side : {"base", "head"}) {
    const json::Object* repo = objectAt(&pull, {side, "repo"});
    if (const std::string_view full = StringField(repo, "full_name"); !full.empty()) return std::string(full);
    if (std::string pair = ownerSlashName(repo); !pair.empty()) return pair;
  }
  return "";
}

// Decides whether a pull request record counts as one of repoName's. repoName is handed to matches
// as the key, so it must already be lower-cased unless the policy folds case. The cases differ
// mainly in what they do when base.repo has no full_name: accept the record, refuse it, or turn to
// another field or the store key.
bool belongs(const PullPolicy& p, std::string_view key, const json::Object& pull, std::string_view repoName) {
  const std::string_view baseFull = StringField(objectAt(&pull, {"base", "repo"}), "full_name");
  switch (p.belongs) {
    case PullBelongs::BaseRepoOrUnnamed:
      return baseFull.empty() || matches(p.match, baseFull, repoName);
    case PullBelongs::BaseRepo:
      return matches(p.match, baseFull, repoName);
    case PullBelongs::BaseRepoOrRepoFullName: {
      const std::string_view full = baseFull.empty() ? StringField(pull, "repo_full_name") : baseFull;
      return !full.empty() && matches(p.match, full, repoName);
    }
    case PullBelongs::BaseRepoOrKey: {
      // Either source is enough: under key "o/r#7" the record belongs to "o/r" even when its base
      // names another repository.
      if (matches(p.match, baseFull, repoName)) return true;
      const size_t hash = key.find('#');
      return hash != std::string_view::npos && matches(p.match, key.substr(0, hash), repoName);
    }
    case PullBelongs::BaseRepoElseRepositoryOrUnnamed: {
      const std::string_view full = baseFull.empty() ? StringField(pull, "repository_full_name") : baseFull;
      return full.empty() || matches(p.match, full, repoName);
    }
    case PullBelongs::NamedRepoOrKey: {
      // A name in the record settles the matter alone; the key is consulted only for a record that
      // names no repository.
      if (const std::string named = namedRepository(pull); !named.empty()) return matches(p.match, named, repoName);
      const size_t hash = key.find('#');
      // A key such as "7" or "#7" has no repository part to contradict the request, so the unnamed
      // record is accepted.
      if (hash == std::string_view::npos || hash == 0) return true;
      return matches(p.match, key.substr(0, hash), repoName);
    }
  }
  return false;
}

}  // namespace

ConstRecord findRepositoryRecord(const runtime::Ctx& c, std::string_view fullName, const RepoPolicy& policy) {
  // A lone "/" is what an empty owner and an empty name join to.
  if (!c.Store || fullName.empty() || fullName == "/") return nullptr;
  const std::string key = runtime::ToLower(fullName);
  // A hit by key is returned as it is; the record's own full_name is not compared.
  if (ConstRecord r = c.Store->Get(kRegRepository, key)) return r;
  if (policy.keyAsSent) {
    if (ConstRecord r = c.Store->Get(kRegRepository, fullName)) return r;
  }
  auto test = [&](const std::string& k, const json::Object& rec) {
    const std::string_view full = StringField(rec, "full_name");
    if (policy.search == RepoSearch::KeyOrFullName)
      return matches(policy.match, k, key) || matches(policy.match, full, key);
    if (matches(policy.match, full, key)) return true;
    // Tried whenever full_name fails to match, even if full_name is present and names something
    // else.
    const std::string pair = ownerSlashName(&rec);
    return !pair.empty() && matches(policy.match, pair, key);
  };
  if (policy.search == RepoSearch::KeyOnly) return nullptr;
  auto found = firstWhere(c, kRegRepository, test);
  return found ? found->second : nullptr;
}

void stripGitSuffix(std::string& repo) {
  // Removes one suffix, matching case: "a.git.git" becomes "a.git", and ".git" becomes empty.
  if (repo.ends_with(".git")) repo.resize(repo.size() - 4);
}

std::string repositoryOwnerLogin(const json::Object& repo, std::string_view fallback) {
  const std::string_view login = StringField(objectAt(&repo, {"owner"}), "login");
  if (!login.empty()) return std::string(login);
  const std::string_view full = StringField(repo, "full_name");
  const size_t slash = full.find('/');
  // "o/r" yields "o", while "/r" has an empty owner part and falls through to the fallback.
  if (slash != std::string_view::npos && slash > 0) return std::string(full.substr(0, slash));
  return std::string(fallback);
}

std::optional<FoundRepository> lookupRepository(const runtime::Ctx& c, std::string_view owner, std::string_view repo,
                                                const RepoPolicy& policy) {
  std::string sent = std::string(owner) + "/" + std::string(repo);
  ConstRecord rec = findRepositoryRecord(c, sent, policy);
  // A repository hidden from the caller gives the same empty result as a missing one, so callers
  // cannot tell them apart.
  if (!rec || (policy.hidePrivate && !standingCanRead(c, rec))) return std::nullopt;
  FoundRepository out;
  // Built from the requested name, so it can differ from the key the record is stored under when
  // the record was found another way. It must be computed before sent is moved from below.
  out.key = runtime::ToLower(sent);
  const std::string_view full = StringField(rec, "full_name");
  out.fullName = full.empty() ? std::move(sent) : std::string(full);
  out.record = std::move(rec);
  return out;
}

// False also covers a repository that does not exist, so it is no proof of existence.
bool repositoryHiddenFromCaller(const runtime::Ctx& c, std::string_view owner, std::string_view repo) {
  const ConstRecord rec = findRepositoryRecord(c, std::string(owner) + "/" + std::string(repo));
  return rec && !standingCanRead(c, rec);
}

std::optional<FoundPullRequest> lookupPullRequest(const runtime::Ctx& c, std::string_view repoName, int64_t number,
                                                  const PullPolicy& policy, std::string_view numberText) {
  if (!c.Store) return std::nullopt;
  const std::string prefix(repoName);
  // Runs before the number check, so a record stored under the literal text is found even when
  // number is below 1. Neither its number field nor its repository is checked.
  if (policy.keyAsSent && !numberText.empty()) {
    std::string key = prefix + "#" + std::string(numberText);
    if (ConstRecord r = c.Store->Get(kRegPullRequest, key)) return FoundPullRequest{r, std::move(key)};
  }
  if (number < 1) return std::nullopt;
  const std::string n = std::to_string(number);
  auto hasNumber = [&](const json::Object& rec) { return runtime::AsInt64(runtime::Field(rec, "number")) == number; };

  std::vector<std::string> keyed{prefix + "#" + n};
  if (policy.slashKey) keyed.push_back(prefix + "/" + n);
  for (std::string& key : keyed) {
    ConstRecord r = c.Store->Get(kRegPullRequest, key);
    if (r && (!policy.keyedMustBelong || belongs(policy, key, *r, repoName)))
      return FoundPullRequest{r, std::move(key)};
  }
  if (policy.bareKey) {
    ConstRecord r = c.Store->Get(kRegPullRequest, n);
    // A bare key such as "41" says nothing of the repository, so the record must confirm both its
    // number and where it belongs.
    if (r && hasNumber(*r) && belongs(policy, n, *r, repoName)) return FoundPullRequest{r, n};
  }
  auto found = firstWhere(c, kRegPullRequest, [&](const std::string& key, const json::Object& rec) {
    return hasNumber(rec) && belongs(policy, key, rec, repoName);
  });
  if (!found) return std::nullopt;
  return FoundPullRequest{found->second, found->first};
}

std::optional<FoundBranchRow> lookupBranchRow(const runtime::Ctx& c, std::string_view fullName,
                                              std::string_view name) {
  if (!c.Store || name.empty()) return std::nullopt;
  const std::string ref(name);
  const std::string full(fullName);
  // The lower-cased repository is tried first, then the name as given; the branch name keeps its
  // case in both.
  for (std::string key : {runtime::ToLower(full) + "#" + ref, full + "#" + ref}) {
    if (ConstRecord r = c.Store->Get(kRegBranch, key)) return FoundBranchRow{r, std::move(key)};
  }
  const std::string suffix = "#" + ref;
  auto found = firstWhere(c, kRegBranch, [&](const std::string& key, const json::Object&) {
    // Only the repository part ignores case. For branch "main", key "O/R#main" leaves "O/R" and
    // matches "o/r", while "o/r#x#main" leaves "o/r#x" and does not.
    return key.size() >= suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0 &&
           runtime::EqualFold(std::string_view(key).substr(0, key.size() - suffix.size()), fullName);
  });
  if (found) return FoundBranchRow{found->second, found->first};
  ConstRecord bare = c.Store->Get(kRegBranch, ref);
  const std::string_view owner = StringField(runtime::ObjectField(bare.get(), "repo"), "full_name");
  // A row keyed by branch name alone is accepted if it names no repository or names this one.
  if (bare && (owner.empty() || runtime::EqualFold(owner, fullName))) return FoundBranchRow{bare, ref};
  return std::nullopt;
}

void pointBranchRow(runtime::Ctx& c, const FoundBranchRow& row, std::string_view sha) {
  // The change is made on a copy and stored under the key the row was found by, so that entry is
  // replaced and no second row appears for the branch.
  Record moved = runtime::CopyRecord(row.record);
  (*moved)["sha"] = sha;
  // Only sha changes inside commit; its other members keep their earlier values, and a missing or
  // non-object commit is left alone.
  if (json::Value* commit = moved->if_contains("commit"); commit && commit->is_object()) {
    json::Object copy = json::Copy(commit->get_object());
    copy["sha"] = sha;
    *commit = std::move(copy);
  }
  c.Store->Put(kRegBranch, row.key, moved);
}

}  // namespace twin
