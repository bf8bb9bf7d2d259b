// PUT /repos/{owner}/{repo}/pulls/{pull_number}/merge: merges an open pull
// request into its base branch by a merge commit, a squash or a rebase. What
// cannot be merged is refused in a fixed order, and nothing is written before
// the last check has passed. The merge itself runs in the repository's git
// model: new commits are written, the base branch moves and its rows follow;
// the pull request is stored closed and merged with the new commit as its
// merge_commit_sha, the "closed" effect goes out, and the answer is 200 with
// that commit's id.
//
// A repository with git data whose merge cannot be made (no commit at the
// base tip or the head, nothing to rebase) is answered like any pull request
// that cannot be merged, and nothing changes: a success there would move no
// branch. Only a repository without any git data gets a synthetic merge
// commit row, with its base branch row pointed at it.
//
// The GraphQL merge mutation runs this handler in-process: it takes a status
// below 300 as success and otherwise reads the status and "message".
//
// Who may merge: a caller with push standing on the repository (else 401 or
// 403), who must also be able to see it (a private one is not found).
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
#include "twin/text_limits.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace twin {

namespace {

using runtime::ConstRecord;
using runtime::Field;
using runtime::Record;
using runtime::StringField;

// The pull request under F#n, F/n or the bare number, each only when it is
// the repository's; else the first in key order with that number whose base
// names this repository or none.
const PullPolicy kPullPolicy{.belongs = PullBelongs::BaseRepoOrUnnamed,
                             .match = NameMatch::Fold,
                             .slashKey = true,
                             .bareKey = true,
                             .keyedMustBelong = true};

std::string docURL() { return std::string(docsBaseURL) + "/rest/pulls/pulls#merge-a-pull-request"; }

void notFound(runtime::Ctx& c) { c.JSON(404, ghErrorEnvelope("Not Found", docURL(), 404)); }

void notMergeable(runtime::Ctx& c) {
  json::Object body;
  body["message"] = "Pull Request is not mergeable";
  body["documentation_url"] = docURL();
  c.JSON(405, json::Value(std::move(body)));
}

bool isTrue(const json::Object& rec, std::string_view key) {
  const json::Value* v = Field(rec, key);
  return v && v->is_bool() && v->get_bool();
}

bool isFalse(const json::Object& rec, std::string_view key) {
  const json::Value* v = Field(rec, key);
  return v && v->is_bool() && !v->get_bool();
}

// The request body's fields; null counts as absent.
struct MergeBody {
  const json::Value* title = nullptr;
  const json::Value* message = nullptr;
  const json::Value* sha = nullptr;
  const json::Value* method = nullptr;
};

const json::Value* present(const json::Object& body, std::string_view key) {
  const json::Value* v = body.if_contains(key);
  return v && !v->is_null() ? v : nullptr;
}

// The one detail line for the first field of the wrong type or value; ""
// when every field is usable.
std::string invalidDetail(const MergeBody& b) {
  const std::pair<std::string_view, const json::Value*> texts[] = {
      {"commit_title", b.title}, {"commit_message", b.message}, {"sha", b.sha}};
  for (const auto& [key, v] : texts)
    if (v && !v->is_string()) return "\"" + std::string(key) + "\" is not a string.";
  if (!b.method) return "";
  if (!b.method->is_string()) return "\"merge_method\" is not a string.";
  const std::string method = runtime::AsString(b.method);
  if (method == "merge" || method == "squash" || method == "rebase") return "";
  return "\"merge_method\" " + json::Shown(method) + " is not one of merge, squash, rebase.";
}

// The repository switch of each method; a switch that is missing or not a
// boolean allows it.
std::string_view methodSwitch(std::string_view method) {
  if (method == "rebase") return "allow_rebase_merge";
  if (method == "squash") return "allow_squash_merge";
  return "allow_merge_commit";
}

// Why the pull request cannot be merged now, in the order the service
// checks; false when it can.
bool blocked(const json::Object& pull, const json::Object& repo, std::string_view method) {
  if (StringField(pull, "state") != "open") return true;
  if (isTrue(pull, "draft") || isTrue(pull, "merged")) return true;
  if (!StringField(pull, "merged_at").empty()) return true;
  if (isFalse(pull, "mergeable")) return true;
  const std::string_view state = StringField(pull, "mergeable_state");
  if (state == "dirty" || state == "blocked") return true;
  return isFalse(repo, methodSwitch(method));
}

// The merge commit's message when the git data cannot make the commit.
std::string mergeMessage(int64_t n, const json::Object& pull, const std::string& title, const std::string& message) {
  std::string first = title;
  std::string body = message;
  if (title.empty()) {
    const json::Object* head = runtime::ObjectField(&pull, "head");
    std::string label(StringField(head, "label"));
    if (label.empty()) label = StringField(head, "ref");
    std::replace(label.begin(), label.end(), ':', '/');
    first = "Merge pull request #" + std::to_string(n) + " from " + label;
    if (body.empty()) body = StringField(pull, "title");
  }
  return body.empty() ? first : first + "\n\n" + body;
}

json::Object parentLink(const std::string& fullName, std::string_view sha) {
  json::Object p;
  p["sha"] = sha;
  p["url"] = std::string(apiBaseURL) + "/repos/" + fullName + "/commits/" + std::string(sha);
  p["html_url"] = std::string(webBaseURL) + "/" + fullName + "/commit/" + std::string(sha);
  return p;
}

// What the synthetic merge commit is made of.
struct Synthetic {
  std::string id;
  std::string fullName;
  std::string message;
  std::string callerLogin;
  std::string authorEmail;
  std::string timeText;
  std::string baseSha, headSha;
  std::string method;
  json::Value mergedBy;
};

json::Object syntheticCommitRow(const Synthetic& s) {
  const std::string api = std::string(apiBaseURL) + "/repos/" + s.fullName;
  json::Object commit;
  commit["message"] = s.message;
  commit["author"] = json::Object{{"name", s.callerLogin}, {"email", s.authorEmail}, {"date", s.timeText}};
  commit["committer"] = json::Object{{"name", "GitHub"}, {"email", serviceNoReplyEmail}, {"date", s.timeText}};
  commit["comment_count"] = 0;
  commit["url"] = api + "/git/commits/" + s.id;
  json::Array parents{json::Value(parentLink(s.fullName, s.baseSha))};
  if (s.method == "merge") parents.push_back(json::Value(parentLink(s.fullName, s.headSha)));
  json::Object row;
  row["sha"] = s.id;
  row["node_id"] = "C_" + s.id;
  row["url"] = api + "/commits/" + s.id;
  row["html_url"] = std::string(webBaseURL) + "/" + s.fullName + "/commit/" + s.id;
  row["comments_url"] = api + "/commits/" + s.id + "/comments";
  row["commit"] = std::move(commit);
  row["author"] = s.mergedBy;
  row["committer"] = nullptr;
  row["parents"] = std::move(parents);
  return row;
}

}  // namespace

void Handle_iv_op_put_repos_owner_repo_pulls_pull_number_merge(runtime::Ctx& c) {
  if (!c.Store) return notFound(c);
  if (ghBodyRefusal(c)) return;
  // Read in place: a body is never copied (it may nest as deep as the reader allows).
  const json::Object& body = c.BodyObject();

  const std::string owner = c.Path("owner");
  std::string repo = c.Path("repo");
  stripGitSuffix(repo);
  const std::optional<int64_t> number = runtime::ParseDecimalInt64(runtime::TrimSpace(c.Path("pull_number")));

  const auto repository = lookupRepository(c, owner, repo);
  if (!repository || !number) return notFound(c);
  const std::string& fullName = repository->fullName;
  const auto found = lookupPullRequest(c, runtime::ToLower(fullName), *number, kPullPolicy);
  if (!found) return notFound(c);
  const json::Object& repoRec = *repository->record;
  const json::Object& stored = *found->record;

  const std::optional<std::string> login = standingRequirePush(c, repository->record, docURL());
  if (!login) return;

  MergeBody fields{present(body, "commit_title"), present(body, "commit_message"), present(body, "sha"),
                   present(body, "merge_method")};
  if (std::string detail = invalidDetail(fields); !detail.empty())
    return c.JSON(422, ghInvalidRequest(docURL(), {detail}));
  const std::string title = runtime::AsString(fields.title);
  const std::string message = runtime::AsString(fields.message);
  const std::string sha = runtime::AsString(fields.sha);
  const std::string method = fields.method ? runtime::AsString(fields.method) : std::string("merge");

  if (blocked(stored, repoRec, method)) return notMergeable(c);
  const json::Object* head = runtime::ObjectField(&stored, "head");
  const json::Object* base = runtime::ObjectField(&stored, "base");
  if (!sha.empty() && !runtime::EqualFold(sha, StringField(head, "sha"))) {
    return c.JSON(409, ghErrorEnvelope("Head branch was modified. Review and try the merge again.", docURL(), 409));
  }
  // The title and message are kept in the merge commit: once the merge could
  // go ahead, one past its length is refused as a field of the wrong kind is.
  for (const auto& [key, v] : {std::pair{"commit_title", fields.title}, std::pair{"commit_message", fields.message}})
    if (std::string tooLong = tooLongMessage("\"" + std::string(key) + "\"", v); !tooLong.empty())
      return c.JSON(422, ghInvalidRequest(docURL(), {tooLong + "."}));

  runtime::Instant now = c.Now();
  now.offset = 0;
  Synthetic s;
  s.fullName = fullName;
  s.timeText = runtime::FormatRFC3339(now);
  s.callerLogin = *login;
  s.method = method;
  s.baseSha = StringField(base, "sha");
  s.headSha = StringField(head, "sha");
  const ConstRecord mergedBy = standingCallerRecord(c);
  s.mergedBy = mergedBy ? json::Value(json::Copy(*mergedBy)) : json::Value(nullptr);
  const std::string_view email = StringField(mergedBy, "email");
  s.authorEmail = !email.empty() ? std::string(email) : *login + "@" + std::string(userNoReplyDomain);
  s.message = mergeMessage(*number, stored, title, message);
  const std::vector<std::string> parts = {"merge",    runtime::ToLower(fullName), std::to_string(*number),
                                          s.baseSha,  s.headSha,                  method,
                                          std::to_string(now.sec), s.message};
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) joined += (i ? "\n" : "") + parts[i];
  s.id = gitwire::Hash("commit", joined);

  const Record merged = runtime::CopyRecord(found->record);
  json::Object& pr = *merged;
  pr["state"] = "closed";
  pr["merged"] = true;
  pr["merged_at"] = s.timeText;
  pr["closed_at"] = s.timeText;
  pr["updated_at"] = s.timeText;
  pr["merged_by"] = s.mergedBy;
  pr["merge_commit_sha"] = s.id;

  std::string finalSha = s.id;
  if (ReducerHasRepository(c, owner, repo)) {
    c.Store->Put(kRegPullRequest, found->key, merged);
    MergeResult result;
    pullStoreOnlyUnder(c, owner, repo, merged, found->key, [&] {
      result = ReducerMergePullRequest(c, owner, repo, merged, method, title, message, s.id);
    });
    if (!result.ok || result.id.empty()) {
      // The git data cannot take this merge: the pull request stays as it was.
      c.Store->Put(kRegPullRequest, found->key, runtime::CopyRecord(found->record));
      return notMergeable(c);
    }
    finalSha = result.id;
  } else {
    c.Store->Put(kRegCommit, s.id, runtime::MakeRecord(syntheticCommitRow(s)));
    // The base branch row follows the synthetic commit; no row is created.
    if (auto row = lookupBranchRow(c, fullName, StringField(base, "ref"))) pointBranchRow(c, *row, s.id);
  }
  pr["merge_commit_sha"] = finalSha;
  c.Store->Put(kRegPullRequest, found->key, merged);
  ReducerEmitPullRequestEvent(c, "eff_merge_notification", "closed", owner, repo, pr);

  json::Object answer;
  answer["merged"] = true;
  answer["message"] = "Pull Request successfully merged";
  answer["sha"] = finalSha;
  c.JSON(200, json::Value(std::move(answer)));
}

}  // namespace twin
