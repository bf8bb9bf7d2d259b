// PUT /repos/{owner}/{repo}/pulls/{pull_number}/update-branch: brings an
// open pull request's head branch up to date with its base by merging the
// base into the head. Refusals come in a fixed order and nothing is written
// before the last check has passed; the answer is 202 with a fixed message.
//
// The merge runs in the repository's git model: a two-parent commit [head,
// base] lands on the head branch, the pull request is re-projected onto it
// and the synchronize effect goes out. A repository with git data whose
// merge cannot be made is refused like a conflicting one, and nothing
// changes: a success there would move no branch, and the branch rows would
// no longer match what git clients fetch. Only a repository without any git
// data gets a synthetic merge commit row, with the head branch row pointed
// at it.
//
// Who may update: the update writes commits into someone's head branch, so
// the caller needs push standing on the repository (else 401 or 403), and
// must be able to see it (a private one is not found).
#include "gitwire/object.hpp"
#include "runtime/ctx.hpp"
#include "runtime/values.hpp"
#include "twin/error_envelope.hpp"
#include "twin/hosts.hpp"
#include "twin/pull_state.hpp"
#include "twin/registers.hpp"
#include "twin/repository_git_merge.hpp"
#include "twin/repository_git_reducer.hpp"
#include "twin/repository_standing.hpp"
#include "twin/rest/lookup.hpp"
#include "twin/routes.hpp"

#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace twin {

namespace {

using runtime::Field;
using runtime::ConstRecord;
using runtime::Record;
using runtime::StringField;

// The most commits the up-to-date walk visits; past it the branch counts as
// not up to date.
constexpr size_t kMaxVisited = 4096;

// The pull request under F#n or the bare number, each only when it is the
// repository's; else the first in key order with that number whose base
// names this repository or none.
const PullPolicy kPullPolicy{.belongs = PullBelongs::BaseRepoOrUnnamed,
                             .match = NameMatch::Fold,
                             .bareKey = true,
                             .keyedMustBelong = true};

std::string docURL() { return std::string(docsBaseURL) + "/rest/pulls/pulls#update-a-pull-request-branch"; }

void notFound(runtime::Ctx& c) { c.JSON(404, ghErrorEnvelope("Not Found", docURL(), 404)); }

void unprocessable(runtime::Ctx& c, std::string_view message) {
  c.JSON(422, ghErrorEnvelope(message, docURL(), 422));
}

// The working copy: every key of the record, with head and base as objects
// of their own (an empty one when missing or not an object).
Record copyPull(const ConstRecord& stored) {
  Record copy = runtime::CopyRecord(stored);
  for (const char* side : {"head", "base"}) {
    const json::Object* sub = runtime::ObjectField(copy.get(), side);
    (*copy)[side] = sub ? json::Copy(*sub) : json::Object{};
  }
  return copy;
}

json::Object& sub(const Record& pull, std::string_view side) { return pull->at(side).get_object(); }

// The parent ids a commit row lists: texts, or objects with a "sha" text.
std::vector<std::string> parentShas(const json::Object& row) {
  std::vector<std::string> out;
  const json::Value* parents = Field(row, "parents");
  if (!parents || !parents->is_array()) return out;
  for (const json::Value& p : parents->get_array()) {
    std::string_view sha = p.is_string() ? std::string_view(p.get_string()) : StringField(p.if_object(), "sha");
    if (!sha.empty()) out.emplace_back(sha);
  }
  return out;
}

// Whether `from` reaches `target` through the parents of commit rows. A
// cycle cannot loop (visited ids are skipped) and the walk is bounded.
bool reaches(const runtime::Ctx& c, const std::string& from, const std::string& target) {
  if (from.empty() || target.empty()) return false;
  std::vector<std::string> stack{from};
  std::unordered_set<std::string> visited;
  while (!stack.empty() && visited.size() < kMaxVisited) {
    std::string sha = std::move(stack.back());
    stack.pop_back();
    if (sha.empty() || !visited.insert(sha).second) continue;
    if (runtime::EqualFold(sha, target)) return true;
    if (ConstRecord row = c.Store->Get(kRegCommit, sha)) {
      for (std::string& p : parentShas(*row)) stack.push_back(std::move(p));
    }
  }
  return false;
}

json::Object parentLink(const std::string& fullName, const std::string& sha) {
  json::Object p;
  p["sha"] = sha;
  p["url"] = std::string(apiBaseURL) + "/repos/" + fullName + "/commits/" + sha;
  p["html_url"] = std::string(webBaseURL) + "/" + fullName + "/commit/" + sha;
  return p;
}

// What the synthetic merge commit is made of.
struct Synthetic {
  std::string fullName, headSha, baseSha, baseRef, headRef;
  std::string login, email, timeText;
  json::Value user;  // the caller's user record, or null

  std::string id() const {
    return gitwire::Hash("commit", "tree 0000000000000000000000000000000000000000\nparent " + headSha + "\nparent " +
                                       baseSha + "\n\nMerge branch '" + baseRef + "' into " + headRef + "\n");
  }
};

json::Object syntheticCommitRow(const Synthetic& s, const std::string& id) {
  const std::string api = std::string(apiBaseURL) + "/repos/" + s.fullName;
  json::Value ident = nullptr;
  if (!s.login.empty()) ident = json::Object{{"name", s.login}, {"email", s.email}, {"date", s.timeText}};
  json::Object commit;
  commit["message"] = "Merge branch '" + s.baseRef + "' into " + s.headRef;
  commit["author"] = ident;
  commit["committer"] = ident;
  commit["tree"] = json::Object{{"sha", id}, {"url", api + "/git/trees/" + id}};
  commit["comment_count"] = 0;
  commit["url"] = api + "/git/commits/" + id;
  commit["verification"] =
      json::Object{{"signature", nullptr}, {"payload", nullptr}, {"verified", false}, {"reason", "unsigned"}};
  json::Array parents;
  for (const std::string* sha : {&s.headSha, &s.baseSha})
    if (!sha->empty()) parents.push_back(json::Value(parentLink(s.fullName, *sha)));
  json::Object row;
  row["sha"] = id;
  row["node_id"] = "C_" + id;
  row["url"] = api + "/commits/" + id;
  row["html_url"] = std::string(webBaseURL) + "/" + s.fullName + "/commit/" + id;
  row["comments_url"] = api + "/commits/" + id + "/comments";
  row["commit"] = std::move(commit);
  row["author"] = s.user;
  row["committer"] = s.user;
  row["parents"] = std::move(parents);
  return row;
}

// Points the head branch row at id, creating it when the repository has none.
void moveHeadBranch(runtime::Ctx& c, const std::string& fullName, const std::string& headRef, const std::string& id) {
  if (headRef.empty()) return;
  if (auto row = lookupBranchRow(c, fullName, headRef)) return pointBranchRow(c, *row, id);
  const size_t slash = fullName.find('/');
  json::Object row;
  row["name"] = headRef;
  row["label"] = fullName.substr(0, slash) + ":" + headRef;
  row["protected"] = false;
  row["repo"] = json::Object{{"full_name", fullName}};
  row["sha"] = id;
  c.Store->Put(kRegBranch, runtime::ToLower(fullName) + "#" + headRef, runtime::MakeRecord(std::move(row)));
}

}  // namespace

void Handle_iv_op_put_repos_owner_repo_pulls_pull_number_update_branch(runtime::Ctx& c) {
  if (!c.Store) return notFound(c);
  const std::string owner = c.Path("owner");
  std::string repo = c.Path("repo");
  stripGitSuffix(repo);
  const std::optional<int64_t> number = runtime::ParseDecimalInt64(runtime::TrimSpace(c.Path("pull_number")));
  if (!number || *number < 1) return notFound(c);

  const auto repository = lookupRepository(c, owner, repo);
  if (!repository) return notFound(c);
  const std::string& fullName = repository->fullName;
  const auto found = lookupPullRequest(c, runtime::ToLower(fullName), *number, kPullPolicy);
  if (!found) return notFound(c);
  const std::optional<std::string> login = standingRequirePush(c, repository->record, docURL());
  if (!login) return;

  const Record pull = copyPull(found->record);
  const std::string headRef(StringField(sub(pull, "head"), "ref"));
  const std::string baseRef(StringField(sub(pull, "base"), "ref"));
  const auto headRow = lookupBranchRow(c, fullName, headRef);
  std::string headSha(StringField(sub(pull, "head"), "sha"));
  if (headSha.empty() && headRow) headSha = StringField(headRow->record, "sha");

  // A body that does not decode to an object is no refusal: it says nothing.
  if (auto [body, result] = c.BodyResult(); result == runtime::BodyOK && body) {
    const json::Value* expected = body->if_contains("expected_head_sha");
    if (expected && !expected->is_null()) {
      const std::string want(runtime::TrimSpace(runtime::AsString(expected)));
      if (headSha.empty() || !runtime::EqualFold(want, headSha))
        return unprocessable(c, "expected_head_sha does not match the pull request's current head ref");
    }
  }
  if (StringField(pull, "state") != "open")
    return unprocessable(c, "The pull request is closed and its branch cannot be updated");
  if (const json::Value* merged = Field(*pull, "merged"); merged && merged->is_bool() && merged->get_bool())
    return unprocessable(c, "The pull request is merged and its branch cannot be updated");
  if (runtime::EqualFold(StringField(pull, "mergeable_state"), "dirty"))
    return unprocessable(c, "merge conflict between base and head");
  std::string baseSha;
  if (auto baseRow = lookupBranchRow(c, fullName, baseRef)) baseSha = StringField(baseRow->record, "sha");
  if (baseSha.empty()) baseSha = StringField(sub(pull, "base"), "sha");
  if (!baseSha.empty() && !headSha.empty() && (runtime::EqualFold(baseSha, headSha) || reaches(c, headSha, baseSha)))
    return unprocessable(c, "This branch is already up to date with the base branch");

  if (ReducerHasRepository(c, owner, repo)) {
    MergeResult result;
    pullStoreOnlyUnder(c, owner, repo, pull, found->key,
                       [&] { result = ReducerUpdateBranch(c, owner, repo, pull, ""); });
    // The git data cannot take this merge: refused, with nothing changed.
    if (!result.ok) {
      c.Store->Put(kRegPullRequest, found->key, runtime::CopyRecord(found->record));
      return unprocessable(c, "merge conflict between base and head");
    }
    if (auto again = lookupPullRequest(c, runtime::ToLower(fullName), *number, kPullPolicy);
        again && runtime::EqualFold(StringField(again->record, "mergeable_state"), "behind")) {
      Record clean = runtime::CopyRecord(again->record);
      (*clean)["mergeable_state"] = "clean";
      c.Store->Put(kRegPullRequest, again->key, clean);
    }
  } else {
    runtime::Instant now = c.Now();
    now.offset = 0;
    const ConstRecord identity = standingCallerRecord(c);
    const std::string_view email = StringField(identity, "email");
    const Record user = c.Store->Lookup(kRegUser, "login", *login);
    const Synthetic s{.fullName = fullName,
                      .headSha = headSha,
                      .baseSha = baseSha,
                      .baseRef = baseRef,
                      .headRef = headRef,
                      .login = *login,
                      .email = !email.empty() ? std::string(email) : *login + "@" + std::string(userNoReplyDomain),
                      .timeText = runtime::FormatRFC3339(now),
                      .user = user ? json::Value(json::Copy(*user)) : json::Value(nullptr)};
    const std::string id = s.id();
    c.Store->Put(kRegCommit, id, runtime::MakeRecord(syntheticCommitRow(s, id)));
    moveHeadBranch(c, fullName, headRef, id);
    json::Object& pr = *pull;
    sub(pull, "head")["sha"] = id;
    pr["merge_commit_sha"] = id;
    pr["updated_at"] = s.timeText;
    const int64_t commits = runtime::AsInt64(Field(pr, "commits"));
    pr["commits"] = commits == std::numeric_limits<int64_t>::max() ? commits : commits + 1;
    pr["mergeable"] = true;
    pr["mergeable_state"] = "clean";
    c.Store->Put(kRegPullRequest, found->key, pull);
  }

  json::Object answer;
  answer["message"] = "Updating pull request branch.";
  answer["url"] = std::string(webBaseURL) + "/repos/" + owner + "/" + repo + "/pulls/" + std::to_string(*number);
  c.JSON(202, json::Value(std::move(answer)));
}

}  // namespace twin
