// PATCH /repos/{owner}/{repo}/pulls/{pull_number}: changes a pull request's
// title, body, state (close or reopen), base branch and
// maintainer_can_modify flag, stores the changed record and answers it. A new
// base also retargets the pull request in the repository's git model, which
// re-projects its files and counts.
//
// The answer is this operation's own rendering of the stored record, not the
// full object GET answers: every stored key is answered as stored (links
// included), and only missing keys get defaults (users of five keys, no
// synthetic ids, no test merge lookup). GraphQL mutations run this handler
// in-process and read its status and "message".
//
// Who may edit: a known caller (else 401) who can see the repository (a
// private one is not found for anyone else) and who has write standing on it
// or is the pull request's author or its head's owner (else 403).
#include "runtime/ctx.hpp"
#include "runtime/values.hpp"
#include "twin/error_envelope.hpp"
#include "twin/hosts.hpp"
#include "twin/repository_git_reducer.hpp"
#include "twin/pull_state.hpp"
#include "twin/registers.hpp"
#include "twin/repository_standing.hpp"
#include "twin/rest/lookup.hpp"
#include "twin/rest/pulls/wire.hpp"
#include "twin/routes.hpp"
#include "twin/text_limits.hpp"

#include <optional>
#include <string>
#include <vector>

namespace twin {

namespace {

using runtime::Field;
using runtime::ConstRecord;
using runtime::Record;
using runtime::StringField;


std::string docURL() { return std::string(docsBaseURL) + "/rest/pulls/pulls#update-a-pull-request"; }

// A branch row of the repository: under its key, else a key ending in
// "#" + name whose repository part matches, else a row of that name (ignoring
// case) of this repository or of none.
ConstRecord branch(const runtime::Ctx& c, const std::string& fullName, const std::string& name) {
  if (!c.Store || name.empty()) return nullptr;
  if (ConstRecord r = c.Store->Get(kRegBranch, runtime::ToLower(fullName) + "#" + name)) return r;
  const std::string suffix = "#" + name;
  ConstRecord found;
  c.Store->ForEach(kRegBranch, [&](const std::string& k, const Record& r) {
    if (found || !r || !std::string_view(k).ends_with(suffix)) return;
    if (runtime::EqualFold(std::string_view(k).substr(0, k.size() - suffix.size()), fullName)) found = r;
  });
  if (found) return found;
  c.Store->ForEach(kRegBranch, [&](const std::string&, const Record& r) {
    if (found || !r || !runtime::EqualFold(StringField(r, "name"), name)) return;
    const std::string_view full = StringField(runtime::ObjectField(r.get(), "repo"), "full_name");
    if (full.empty() || runtime::EqualFold(full, fullName)) found = r;
  });
  return found;
}

// The collaborator logins: string entries and the login of object entries,
// when not empty.
std::vector<std::string> collaborators(const json::Object& repo) {
  std::vector<std::string> out;
  const json::Value* list = Field(repo, "collaborators");
  if (!list || !list->is_array()) return out;
  for (const json::Value& entry : list->get_array()) {
    std::string_view login;
    if (const auto* s = entry.if_string()) {
      login = std::string_view(s->data(), s->size());
    } else if (const json::Object* o = entry.if_object()) {
      login = StringField(o, "login");
    }
    if (!login.empty()) out.emplace_back(login);
  }
  return out;
}

bool isCollaborator(const json::Object& repo, std::string_view login) {
  if (login.empty()) return false;
  for (const std::string& c : collaborators(repo))
    if (runtime::EqualFold(c, login)) return true;
  return false;
}

// The owner and collaborators with write standing, and the people whose pull
// request it is: its author and the owner of its head.
bool canWrite(const runtime::Ctx& c, const json::Object& repo, const json::Object& pull, const std::string& login) {
  if (standingHasPush(standingPermission(c, &repo, login))) return true;
  for (const json::Object* side : {&pull, runtime::ObjectField(&pull, "head")}) {
    const std::string_view author = StringField(runtime::ObjectField(side, "user"), "login");
    if (!author.empty() && runtime::EqualFold(standingResolveLogin(c, author), login)) return true;
  }
  return false;
}

json::Object simpleUser(const runtime::Ctx& c, const std::string& login) {
  json::Object u{{"login", login}, {"id", 1}, {"node_id", "U_" + login}, {"type", "User"}, {"site_admin", false}};
  ConstRecord rec = c.Store ? c.Store->Get(kRegUser, login) : nullptr;
  if (!rec) return u;
  for (std::string_view key : {"id", "site_admin"})
    if (const json::Value* v = Field(rec, key)) u[key] = json::Copy(*v);
  for (std::string_view key : {"node_id", "login", "type"})
    if (const std::string_view s = StringField(rec, key); !s.empty()) u[key] = s;
  return u;
}

// A copy of a sub-object, or a new empty object when it is not one.
json::Object sub(const json::Object& rec, std::string_view key) {
  const json::Object* o = runtime::ObjectField(&rec, key);
  return o ? json::Copy(*o) : json::Object{};
}

json::Object basicError(std::string_view message, int status) { return ghErrorEnvelope(message, docURL(), status); }

json::Object validationError(json::Object item) { return ghValidationFailed(docURL(), json::Array{std::move(item)}); }

std::string nowText(runtime::Ctx& c) {
  runtime::Instant now = c.Now();
  now.offset = 0;
  return runtime::FormatRFC3339(now);
}

// The stored record with every key as stored and defaults where keys are
// missing.
json::Object render(runtime::Ctx& c, const json::Object& repo, const std::string& fullName,
                    const json::Object& record) {
  json::Object out = json::Copy(record);
  const int64_t number = runtime::AsInt64(Field(record, "number"));
  const std::string n = std::to_string(number);
  const std::string owner = repositoryOwnerLogin(repo, fullName.substr(0, fullName.find('/')));
  auto fill = [&](std::string_view key, const auto& v) {
    if (!out.contains(key)) out[key] = v;
  };

  for (std::string_view side : {"head", "base"}) {
    json::Object s = sub(record, side);
    for (std::string_view key : {"label", "ref", "sha"})
      if (!s.contains(key)) s[key] = "";
    if (!s.contains("repo")) s["repo"] = repo;
    if (!s.contains("user")) s["user"] = nullptr;
    out[side] = std::move(s);
  }
  const std::string headSha(StringField(out.at("head").get_object(), "sha"));

  // Stored links win: only the missing URL fields and a missing "_links" are
  // added.
  ghPullURLFields(fullName, n, headSha, [&](std::string_view key, json::Value v) {
    if (!out.contains(key)) out[key] = std::move(v);
  });

  fill("id", number);
  fill("node_id", "PR_" + n);
  fill("number", number);
  fill("user", simpleUser(c, owner));
  if (!out.contains("author_association")) {
    const std::string_view login = StringField(runtime::ObjectField(&record, "user"), "login");
    std::string association = "NONE";
    if (!login.empty() && runtime::EqualFold(login, owner)) {
      association = "OWNER";
    } else if (isCollaborator(repo, login)) {
      association = "COLLABORATOR";
    }
    out["author_association"] = association;
  }
  fill("mergeable", nullptr);
  fill("rebaseable", nullptr);
  fill("mergeable_state", "unknown");
  fill("merge_commit_sha", nullptr);
  fill("maintainer_can_modify", false);
  for (std::string_view key : {"commits", "comments", "review_comments", "additions", "deletions", "changed_files"})
    fill(key, 0);
  const std::string now = nowText(c);
  fill("created_at", now);
  fill("updated_at", now);
  fill("state", "open");
  fill("title", "");
  for (std::string_view key : {"body", "milestone", "active_lock_reason", "auto_merge", "assignee", "merged_by",
                               "merged_at", "closed_at"})
    fill(key, nullptr);
  for (std::string_view key : {"draft", "merged", "locked"}) fill(key, false);
  for (std::string_view key : {"labels", "assignees", "requested_reviewers", "requested_teams"})
    fill(key, json::Array{});
  return out;
}

}  // namespace

void Handle_iv_op_patch_repos_owner_repo_pulls_pull_number(runtime::Ctx& c) {
  const std::string owner = c.Path("owner");
  std::string repo = c.Path("repo");
  stripGitSuffix(repo);
  const int64_t number = runtime::AsInt64(json::Value(c.Path("pull_number")));

  // Who asks comes first, so that nobody unknown learns what exists.
  const std::optional<std::string> caller = standingCallerLogin(c);
  if (!caller) return standingRefuseUnidentified(c, docURL());
  // Pull requests are keyed by the repository's own full name, also with
  // "/" or by the bare number; one whose base names no repository is any
  // repository's.
  const auto repository = lookupRepository(c, owner, repo);
  if (!repository) return c.JSON(404, basicError("Not Found", 404));
  const json::Object& repoRec = *repository->record;
  const std::string& fullName = repository->fullName;
  const auto found =
      lookupPullRequest(c, runtime::ToLower(fullName), number, {.slashKey = true, .bareKey = true});
  if (!found) return c.JSON(404, basicError("Not Found", 404));
  const json::Object& stored = *found->record;

  if (!canWrite(c, repoRec, stored, *caller)) return c.JSON(403, basicError("Forbidden", 403));

  // The body is read only once everything the path and the caller decide
  // has passed, so those refusals never wait for it.
  const json::Object& body = c.BodyObject();

  const json::Value* baseValue = body.if_contains("base");
  std::string baseName;
  ConstRecord baseRow;
  if (baseValue) {
    if (const auto* s = baseValue->if_string()) baseName.assign(s->data(), s->size());
    baseRow = branch(c, fullName, baseName);
    const json::Object* storedBase = runtime::ObjectField(&stored, "base");
    const json::Value* storedRef = Field(storedBase, "ref");
    const bool known = baseRow || (storedRef && storedRef->is_string() && storedRef->get_string() == baseName) ||
                       runtime::EqualFold(baseName, StringField(repoRec, "default_branch"));
    const json::Value* headRef = Field(runtime::ObjectField(&stored, "head"), "ref");
    const bool isHead = headRef && headRef->is_string() && headRef->get_string() == baseName;
    if (baseName.empty() || !known || isHead) {
      json::Object item = ghFieldError("PullRequest", "base", "invalid");
      item["message"] = "Invalid value for base";
      return c.JSON(422, validationError(std::move(item)));
    }
  }

  const json::Value* stateValue = body.if_contains("state");
  const boost::json::string* stateText = stateValue ? stateValue->if_string() : nullptr;
  const std::string_view state = stateText ? std::string_view(stateText->data(), stateText->size()) : "";
  const json::Value* merged = Field(stored, "merged");
  if (state == "open" && merged && merged->is_bool() && merged->get_bool()) {
    return c.JSON(422, validationError(ghCustomError("PullRequest", "state",
                                                     "state cannot be changed. The pull request cannot be reopened.")));
  }
  if (json::Array tooLong = issueTextRefusals(body.if_contains("title"), body.if_contains("body"), Keeps::Text);
      !tooLong.empty())
    return c.JSON(422, ghValidationFailed(docURL(), std::move(tooLong)));

  const Record copy = runtime::CopyRecord(found->record);
  json::Object& pr = *copy;
  if (const json::Value* v = body.if_contains("title"); v && v->is_string()) pr["title"] = json::Copy(*v);
  if (const json::Value* v = body.if_contains("body"); v && (v->is_string() || v->is_null())) pr["body"] = json::Copy(*v);
  if (const json::Value* v = body.if_contains("maintainer_can_modify"); v && v->is_bool())
    pr["maintainer_can_modify"] = json::Copy(*v);
  if (baseValue) {
    json::Object base = sub(pr, "base");
    base["ref"] = baseName;
    base["label"] = repositoryOwnerLogin(repoRec, owner) + ":" + baseName;
    if (const std::string_view sha = StringField(baseRow, "sha"); !sha.empty()) base["sha"] = sha;
    if (!base.contains("repo")) base["repo"] = repoRec;
    pr["base"] = std::move(base);
  }
  const std::string now = nowText(c);
  const std::string_view storedState = StringField(pr, "state");
  const std::string current = storedState.empty() ? std::string("open") : std::string(storedState);
  if (state == "closed" && current == "open") {
    pr["state"] = "closed";
    pr["closed_at"] = now;
    if (!pr.contains("merged")) pr["merged"] = false;
  } else if (state == "open" && current == "closed") {
    pr["state"] = "open";
    pr["closed_at"] = nullptr;
  }
  pr["updated_at"] = now;
  if (baseValue) {
    if (const json::Value* v = pr.if_contains("mergeable"); !v || !v->is_bool()) pr["mergeable"] = true;
    if (StringField(pr, "mergeable_state").empty()) pr["mergeable_state"] = "clean";
    if (const json::Value* v = pr.if_contains("rebaseable"); !v || !v->is_bool()) pr["rebaseable"] = true;
  }

  c.Store->Put(kRegPullRequest, found->key, copy);
  if (baseValue) {
    // A base without a branch ref in the git data is no failure: the pull
    // request keeps its new base name and the branch row's sha. The git
    // model stores the record under the key it derives; the world keeps it
    // under the key it was found by alone.
    pullStoreOnlyUnder(c, owner, repo, copy, found->key,
                       [&] { ReducerRetargetPullRequest(c, owner, repo, copy, baseName); });
    c.Store->Put(kRegPullRequest, found->key, copy);
  }
  json::Object answer = render(c, repoRec, fullName, pr);
  // The counts its comment lists hold, as every form of a pull request shows them.
  const PullCommentCounts counts = pullCommentCounts(c, repository->key, runtime::AsInt64(Field(pr, "number")));
  answer["comments"] = counts.comments;
  answer["review_comments"] = counts.reviewComments;
  c.JSON(200, std::move(answer));
}

}  // namespace twin
