// POST /repos/{owner}/{repo}/pulls: opens a pull request from a head branch
// to a base branch of the repository. The request is checked in a fixed
// order and the first refusal answers; only then is the new pull request
// numbered in the number space it shares with the repository's issues,
// stored with its file rows, projected onto the git model (commits, files,
// its hidden head ref), given its test merge commit, announced with the
// "opened" effect and answered 201 with the stored record itself and a
// Location header.
//
// The GraphQL mutation that opens pull requests runs this handler in-process
// and reads its status, "message", "errors" items and success body, so each
// answer below is a contract for that caller too.
//
// Who may open one: a known caller (else 401) who can see the repository (a
// private one is not found for anyone else). A head named "login:branch" for
// a login other than the repository owner must be the caller's own login.
#include "runtime/ctx.hpp"
#include "runtime/values.hpp"
#include "twin/commit_rows.hpp"
#include "twin/error_envelope.hpp"
#include "twin/hosts.hpp"
#include "twin/pull_state.hpp"
#include "twin/registers.hpp"
#include "twin/repository_git_reducer.hpp"
#include "twin/repository_standing.hpp"
#include "twin/resource_ids.hpp"
#include "twin/rest/lookup.hpp"
#include "twin/rest/pulls/wire.hpp"
#include "twin/routes.hpp"
#include "twin/text_limits.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace twin {

namespace {

using runtime::Field;
using runtime::ConstRecord;
using runtime::Record;
using runtime::StringField;


std::string docURL() { return std::string(docsBaseURL) + "/rest/pulls/pulls#create-a-pull-request"; }

std::string_view textOf(const json::Value* v) {
  const auto* s = v ? v->if_string() : nullptr;
  return s ? std::string_view(s->data(), s->size()) : std::string_view();
}

// The part of a key before its last "#" (all of it when there is none).
std::string_view beforeLastHash(std::string_view key) { return key.substr(0, key.rfind('#')); }

json::Object validationFailed(json::Array items) { return ghValidationFailed(docURL(), std::move(items)); }

void refuse(runtime::Ctx& c, json::Object item) {
  c.JSON(422, validationFailed(json::Array{json::Value(std::move(item))}));
}

// The type refusals of the body, in the order the service reports them; the
// fields not supplied come last.
std::vector<std::string> schemaRefusals(const json::Object& body) {
  std::vector<std::string> lines;
  std::vector<std::string> missing;
  for (std::string_view field : {"title", "head", "base"}) {
    const json::Value* v = body.if_contains(field);
    if (v && !v->is_string()) lines.push_back(ghNotA(field, v, "a string"));
    if (!v && field != "title") missing.emplace_back(field);
  }
  if (const json::Value* issue = body.if_contains("issue")) {
    bool integral = issue->is_int64() || issue->is_uint64();
    if (const double* d = issue->if_double()) integral = std::isfinite(*d) && std::trunc(*d) == *d;
    if (!integral) lines.push_back(ghNotA("issue", issue, "an integer"));
  }
  if (!missing.empty()) lines.push_back(ghNotSupplied(std::move(missing)));
  return lines;
}

// A branch row of the repository: under lower full name "#" branch, else the
// first in key order that names the branch and belongs to the repository.
ConstRecord findBranch(const runtime::Ctx& c, const std::string& fullName, const std::string& lowerFull,
                       const std::string& name) {
  if (ConstRecord r = c.Store->Get(kRegBranch, lowerFull + "#" + name)) return r;
  ConstRecord found;
  c.Store->ForEach(kRegBranch, [&](const std::string& key, const Record& row) {
    if (found || !row) return;
    // A row without a name is named by its key.
    const std::string_view rowName = StringField(row, "name");
    if (!rowName.empty() ? rowName != name : key != name && !std::string_view(key).ends_with("#" + name)) return;
    bool ours;
    if (const json::Object* repo = runtime::ObjectField(row.get(), "repo")) {
      const std::string_view full = StringField(repo, "full_name");
      ours = full.empty() || runtime::EqualFold(full, fullName);
    } else {
      ours = key.find('#') == std::string::npos || runtime::EqualFold(beforeLastHash(key), fullName);
    }
    if (ours) found = row;
  });
  return found;
}

// A branch row's tip: its "sha", else its commit's "sha".
std::string branchSha(const ConstRecord& row) {
  const std::string_view sha = StringField(row, "sha");
  if (!sha.empty()) return std::string(sha);
  return std::string(StringField(runtime::ObjectField(row.get(), "commit"), "sha"));
}

bool isCollaborator(const json::Object& repo, std::string_view login) {
  const json::Value* list = Field(repo, "collaborators");
  if (!list || !list->is_array()) return false;
  for (const json::Value& entry : list->get_array()) {
    const std::string_view named = entry.is_string() ? textOf(&entry) : StringField(entry.if_object(), "login");
    if (!named.empty() && runtime::EqualFold(named, login)) return true;
  }
  return false;
}

std::string association(const runtime::Ctx& c, const json::Object& repo) {
  const std::optional<std::string> login = standingCallerLogin(c);
  if (!login) return "NONE";
  if (runtime::EqualFold(*login, StringField(runtime::ObjectField(&repo, "owner"), "login"))) return "OWNER";
  return isCollaborator(repo, *login) ? "COLLABORATOR" : "NONE";
}

// The author: the caller's identity record as stored, else the ghost user.
json::Value author(const runtime::Ctx& c) {
  if (ConstRecord identity = standingCallerRecord(c)) return json::Value(json::Copy(*identity));
  json::Object ghost;
  ghost["login"] = "ghost";
  ghost["id"] = 0;
  ghost["node_id"] = "MDQ6VXNlcjA=";
  ghost["type"] = "User";
  ghost["site_admin"] = false;
  ghost["gravatar_id"] = "";
  ghost["avatar_url"] = std::string(avatarBaseURL) + "/u/0?v=4";
  ghost["html_url"] = std::string(webBaseURL) + "/ghost";
  ghost["url"] = std::string(apiBaseURL) + "/users/ghost";
  ghost["user_view_type"] = "public";
  return json::Value(std::move(ghost));
}

// A copy of an object-valued field, or null.
json::Value objectOrNull(const json::Object* rec, std::string_view key) {
  const json::Object* o = runtime::ObjectField(rec, key);
  return o ? json::Value(json::Copy(*o)) : json::Value(nullptr);
}

json::Object side(std::string label, const std::string& ref, const std::string& sha, const json::Object& repo,
                  json::Value user) {
  json::Object o;
  o["label"] = std::move(label);
  o["ref"] = ref;
  o["sha"] = sha;
  o["repo"] = repo;
  o["user"] = std::move(user);
  return o;
}

// The decimal id, left-filled with "A" to seven characters.
std::string padded(int64_t id) {
  std::string s = std::to_string(id);
  if (s.size() < 7) s.insert(0, 7 - s.size(), 'A');
  return s;
}

// Whether a stored pull request is the repository's: by its base
// repository's full name, else by its key.
bool inRepository(const json::Object& pull, std::string_view key, std::string_view fullName) {
  const std::string_view full = StringField(runtime::ObjectField(runtime::ObjectField(&pull, "base"), "repo"), "full_name");
  if (!full.empty()) return runtime::EqualFold(full, fullName);
  return key.find('#') == std::string_view::npos || runtime::EqualFold(beforeLastHash(key), fullName);
}

std::string_view refOf(const json::Object& pull, std::string_view which) {
  return StringField(runtime::ObjectField(&pull, which), "ref");
}

// The file rows of the head commit, and its line counts.
struct HeadFiles {
  std::vector<json::Object> rows;
  int64_t additions = 0, deletions = 0;
};

HeadFiles headFiles(const runtime::Ctx& c, const std::string& headSha, int64_t number) {
  HeadFiles out;
  const ConstRecord commit = c.Store->Get(kRegCommit, headSha);
  if (!commit) return out;
  if (const json::Value* files = Field(commit, "files"); files && files->is_array()) {
    for (const json::Value& f : files->get_array()) {
      const json::Object* entry = f.if_object();
      if (!entry || StringField(entry, "filename").empty()) continue;
      json::Object row = rgitCommitFileShown(c, *entry);
      row["pull_number"] = number;
      out.additions = saturatingAdd(out.additions, runtime::AsInt64(Field(row, "additions")));
      out.deletions = saturatingAdd(out.deletions, runtime::AsInt64(Field(row, "deletions")));
      out.rows.push_back(std::move(row));
    }
  }
  if (const json::Object* stats = runtime::ObjectField(commit.get(), "stats")) {
    out.additions = runtime::AsInt64(Field(stats, "additions"));
    out.deletions = runtime::AsInt64(Field(stats, "deletions"));
  }
  return out;
}

}  // namespace

void Handle_iv_op_post_repos_owner_repo_pulls(runtime::Ctx& c) {
  if (!c.Store) return c.JSON(404, ghErrorEnvelope("Not Found", docURL(), 404));
  const std::optional<std::string> caller = standingRequireIdentity(c, docURL());
  if (!caller) return;

  const std::string owner = c.Path("owner");
  std::string repo = c.Path("repo");
  stripGitSuffix(repo);

  const auto repository = lookupRepository(c, owner, repo);
  if (!repository) return c.JSON(404, ghErrorEnvelope("Not Found", docURL(), 404));
  const json::Object& repoRec = *repository->record;
  const std::string& fullName = repository->fullName;
  const std::string lowerFull = runtime::ToLower(fullName);
  const std::string ownerName = repositoryOwnerLogin(repoRec, owner);

  // Only those who may push open pull requests when the repository says so.
  if (runtime::ToLower(StringField(repoRec, "pull_request_creation_policy")) == "collaborators_only" &&
      !standingHasPush(standingPermission(c, &repoRec, *caller))) {
    return c.JSON(403, ghErrorEnvelope("Must have write access to repository", docURL(), 403));
  }

  // Anything but a decoded object counts as an absent body: every field is
  // then missing. It is read only once the path and the caller have passed.
  const json::Object& body = c.BodyObject();
  if (std::vector<std::string> lines = schemaRefusals(body); !lines.empty())
    return c.JSON(422, ghInvalidRequest(docURL(), lines));

  const std::string headText(runtime::TrimSpace(textOf(body.if_contains("head"))));
  const std::string base(runtime::TrimSpace(textOf(body.if_contains("base"))));
  if (headText.empty() || base.empty()) {
    json::Array items;
    if (headText.empty()) items.push_back(json::Value(ghFieldError("PullRequest", "head", "missing_field")));
    if (base.empty()) items.push_back(json::Value(ghFieldError("PullRequest", "base", "missing_field")));
    return c.JSON(422, validationFailed(std::move(items)));
  }

  std::string title(textOf(body.if_contains("title")));
  const json::Value* issueValue = body.if_contains("issue");
  const int64_t issue = issueValue ? runtime::AsInt64(issueValue) : 0;
  if (runtime::TrimSpace(title).empty()) {
    if (issue <= 0) return refuse(c, ghFieldError("PullRequest", "title", "missing_field"));
    const ConstRecord issueRec = c.Store->Get(kRegIssue, lowerFull + "#" + std::to_string(issue));
    title = StringField(issueRec, "title");
  }
  if (json::Array tooLong = issueTextRefusals(body.if_contains("title"), body.if_contains("body"), Keeps::Text);
      !tooLong.empty())
    return c.JSON(422, validationFailed(std::move(tooLong)));

  // "login:branch" names the head's owner; a ":" in first place names none.
  std::string headOwner;
  std::string headBranch = headText;
  if (const size_t colon = headText.find(':'); colon != std::string::npos) {
    headOwner = headText.substr(0, colon);
    headBranch = headText.substr(colon + 1);
  }
  const bool foreignHead = !headOwner.empty() && !runtime::EqualFold(headOwner, ownerName);
  // A head may only be put in the name of the repository owner or of the
  // caller: anyone else's login would attribute the branch to them.
  if (foreignHead && !runtime::EqualFold(headOwner, *caller))
    return refuse(c, ghFieldError("PullRequest", "head", "invalid"));

  const ConstRecord headRow = findBranch(c, fullName, lowerFull, headBranch);
  if (!headRow) return refuse(c, ghFieldError("PullRequest", "head", "invalid"));
  const ConstRecord baseRow = findBranch(c, fullName, lowerFull, base);
  if (!baseRow) return refuse(c, ghFieldError("PullRequest", "base", "invalid"));

  const std::string headSha = branchSha(headRow);
  const std::string baseSha = branchSha(baseRow);
  if ((!foreignHead && base == headBranch) || headSha.empty() || headSha == baseSha)
    return refuse(c, ghCustomError("PullRequest", "head",
                                   "No commits between " + json::Shown(base) + " and " + json::Shown(headBranch)));

  int64_t highest = 0;
  bool duplicate = false;
  c.Store->ForEach(kRegPullRequest, [&](const std::string& key, const Record& pull) {
    if (duplicate || !pull || !inRepository(*pull, key, fullName)) return;
    highest = std::max(highest, runtime::AsInt64(Field(pull, "number")));
    const json::Value* merged = Field(pull, "merged");
    const bool isMerged = merged && merged->is_bool() && merged->get_bool();
    if (StringField(pull, "state") == "open" && !isMerged && runtime::EqualFold(refOf(*pull, "head"), headBranch) &&
        runtime::EqualFold(refOf(*pull, "base"), base)) {
      duplicate = true;
    }
  });
  if (duplicate)
    return refuse(c, ghCustomError("PullRequest", "base",
                                   "A pull request already exists for " + json::Shown(headBranch) + "."));
  c.Store->ForEach(kRegIssue, [&](const std::string& key, const Record& rec) {
    if (!rec) return;
    if (key.find('#') == std::string::npos || runtime::EqualFold(beforeLastHash(key), fullName))
      highest = std::max(highest, runtime::AsInt64(Field(rec, "number")));
  });

  // The number: past every number the repository's pull requests and issues
  // use and past every number handed out before, in one step however large
  // they are. At the top of the range no number is left.
  const std::string sequence = "issue_number:" + lowerFull;
  if (!c.Regs || std::max(highest, c.Regs->Counter(sequence)) == std::numeric_limits<int64_t>::max()) {
    return refuse(c, ghCustomError("PullRequest", "number", "No number is left for a new pull request."));
  }
  c.Regs->AdvanceSeqTo(sequence, highest);
  const int64_t number = c.NextSeq(sequence);
  const std::string n = std::to_string(number);
  const int64_t id = idMint(c, kIdPullRequest);
  runtime::Instant now = c.Now();
  now.offset = 0;
  const std::string nowText = runtime::FormatRFC3339(now);
  const HeadFiles files = headFiles(c, headSha, number);

  const Record record = runtime::NewRecord();
  json::Object& pr = *record;
  pr["id"] = id;
  pr["node_id"] = "PR_kwDOAAAAAM5" + padded(id);
  pr["number"] = number;
  pr["state"] = "open";
  pr["locked"] = false;
  pr["title"] = title;
  pr["user"] = author(c);
  const json::Value* bodyText = body.if_contains("body");
  pr["body"] = bodyText && bodyText->is_string() ? json::Copy(*bodyText) : json::Value(nullptr);
  json::Value headUser = objectOrNull(&repoRec, "owner");
  if (foreignHead) {
    if (Record user = c.Store->Lookup(kRegUser, "login", headOwner)) headUser = *user;
  }
  pr["head"] = side((headOwner.empty() ? ownerName : headOwner) + ":" + headBranch, headBranch, headSha, repoRec,
                    std::move(headUser));
  pr["base"] = side(ownerName + ":" + base, base, baseSha, repoRec, objectOrNull(&repoRec, "owner"));
  for (std::string_view flag : {"draft", "maintainer_can_modify"}) {
    const json::Value* v = body.if_contains(flag);
    pr[flag] = v && v->is_bool() ? v->get_bool() : false;
  }
  pr["merged"] = false;
  pr["mergeable"] = true;
  pr["mergeable_state"] = "clean";
  pr["rebaseable"] = true;
  pr["created_at"] = nowText;
  pr["updated_at"] = nowText;
  for (std::string_view key : {"closed_at", "merged_at", "merged_by", "merge_commit_sha", "active_lock_reason",
                               "assignee", "milestone", "auto_merge"})
    pr[key] = nullptr;
  for (std::string_view key : {"assignees", "labels", "requested_reviewers", "requested_teams"})
    pr[key] = json::Array{};
  pr["author_association"] = association(c, repoRec);
  pr["comments"] = 0;
  pr["review_comments"] = 0;
  pr["commits"] = 1;
  pr["additions"] = files.additions;
  pr["deletions"] = files.deletions;
  pr["changed_files"] = static_cast<int64_t>(files.rows.size());
  ghPullURLFields(fullName, n, headSha, [&](std::string_view key, json::Value v) { pr[key] = std::move(v); });

  const std::string key = lowerFull + "#" + n;
  c.Store->Put(kRegPullRequest, key, record);
  for (const json::Object& row : files.rows) {
    c.Store->Put(kRegPullRequestFile, key + "#" + std::string(StringField(row, "filename")),
                 runtime::MakeRecord(row));
  }
  // Without git data, or with a head the git data does not hold, the counts
  // of the head commit's row stay.
  pullStoreOnlyUnder(c, owner, repo, record, key, [&] { ReducerOpenPullRequest(c, owner, repo, record); });
  pr["merge_commit_sha"] = pullMergeCommitSha(c, owner, repo, pr, nullptr);
  c.Store->Put(kRegPullRequest, key, record);
  ReducerEmitPullRequestEvent(c, "eff_pull_request_notification", "opened", owner, repo, pr);

  const std::string url(StringField(pr, "url"));
  c.JSONWithHeaders(201, json::Value(pr), {{"Location", url}});
}

}  // namespace twin
