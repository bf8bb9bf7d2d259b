// GET /repos/{owner}/{repo}/issues/{issue_number}: one issue, or, when no
// issue has the number, the pull request with it shown as an issue.
//
// The answer is built key by key into a fresh object of exactly 32 keys (33
// with the pull request's link object), so no other stored key reaches it:
// values of the wrong kind fall back to defaults, users are completed with
// the avatar by id, and the author association is worked out from the
// repository when not stored. Changes nothing stored; steps the twin clock on
// every answer of 200 and reads its time only for a record without times.
#include "runtime/ctx.hpp"
#include "runtime/values.hpp"
#include "twin/error_envelope.hpp"
#include "twin/hosts.hpp"
#include "twin/registers.hpp"
#include "twin/resource_ids.hpp"
#include "twin/rest/issues/wire.hpp"
#include "twin/rest/lookup.hpp"
#include "twin/routes.hpp"

#include <optional>
#include <string>

namespace twin {

namespace {

using runtime::Field;
using runtime::ConstRecord;
using runtime::Record;
using runtime::StringField;

std::string docsURL() { return std::string(docsBaseURL) + "/rest/issues/issues#get-an-issue"; }

void answerError(runtime::Ctx& c, std::string_view message, int status) {
  c.JSON(status, ghErrorEnvelope(message, docsURL(), status));
}

// The stored association, else OWNER or COLLABORATOR (a text entry of the
// collaborators) for the shown author, else NONE.
std::string association(const json::Object& rec, const json::Value& shownUser, const json::Object& repo) {
  if (const std::string_view stored = StringField(rec, "author_association"); !stored.empty())
    return std::string(stored);
  const std::string_view login = shownUser.is_object() ? StringField(shownUser.get_object(), "login") : "";
  if (login.empty()) return "NONE";
  const json::Object* owner = runtime::ObjectField(repo, "owner");
  if (owner && runtime::EqualFold(StringField(owner, "login"), login)) return "OWNER";
  return issueTextCollaborator(repo, login) ? "COLLABORATOR" : "NONE";
}

json::Value storedOr(const json::Object& rec, std::string_view key, json::Value fallback) {
  const json::Value* v = Field(rec, key);
  return v ? json::Copy(*v) : fallback;
}

std::string textOr(const json::Object& rec, std::string_view key, std::string fallback) {
  const std::string_view v = StringField(rec, key);
  return v.empty() ? fallback : std::string(v);
}

json::Object render(const runtime::Ctx& c, const FoundRepository& repository, const json::Object& rec, bool pull,
                    int64_t number) {
  json::Object out;
  std::string page;
  issueURLFields(repository.fullName, number, [&](std::string_view key, std::string v) {
    if (key == "html_url") page = v;
    out[key] = std::move(v);
  });
  if (pull) {
    const auto [id, nodeId] = idIssueIdentityForPull(&rec, number);
    out["id"] = id;
    out["node_id"] = nodeId;
    json::Object link = issuePullRequestLink(rec, repository.fullName, number, true);
    out["html_url"] = link.at("html_url");
    out["pull_request"] = std::move(link);
  } else {
    out["id"] = runtime::AsInt64(Field(rec, "id"));
    out["node_id"] = StringField(rec, "node_id");
  }
  out["number"] = number;
  out["state"] = textOr(rec, "state", "open");
  out["title"] = StringField(rec, "title");
  for (std::string_view key :
       {"state_reason", "body", "milestone", "active_lock_reason", "closed_at", "performed_via_github_app"})
    out[key] = storedOr(rec, key, nullptr);
  for (std::string_view key : {"user", "assignee", "closed_by"})
    out[key] = issueShownUser(c, Field(rec, key), IssueUserForm::One);
  out["assignees"] = issueShownUsers(c, Field(rec, "assignees"), IssueUserForm::One);
  const json::Value* labels = Field(rec, "labels");
  out["labels"] = labels && labels->is_array() ? json::Copy(*labels) : json::Value(json::Array{});
  const json::Value* locked = Field(rec, "locked");
  out["locked"] = locked && locked->is_bool() ? json::Copy(*locked) : json::Value(false);
  out["comments"] = issueCommentCount(*c.Store, repository.key, number);
  for (std::string_view key : {"created_at", "updated_at"})
    out[key] = StringField(rec, key).empty() ? json::Value(issueNowText(c)) : json::Value(StringField(rec, key));
  out["author_association"] = association(rec, out.at("user"), *repository.record);
  const json::Value* reactions = Field(rec, "reactions");
  out["reactions"] = reactions && reactions->is_object() ? *reactions
                                                         : json::Value(issueReactionsDefault(StringField(out, "url")));
  issueSummaries(out);
  return out;
}

}  // namespace

void Handle_iv_op_get_repos_owner_repo_issues_issue_number(runtime::Ctx& c) {
  // A pure read: its answer follows from the world and the request alone.
  c.ReusableAnswer();
  if (!c.Store) return answerError(c, "Not Found", 404);
  const auto repository = lookupRepository(c, c.Path("owner"), c.Path("repo"), {.search = RepoSearch::KeyOnly});
  if (!repository) return answerError(c, "Not Found", 404);

  // The pull request under K#n, else any whose number is n and whose base
  // names this repository. A number below 1 names nothing.
  const std::optional<int64_t> number = issuePathNumber(c.Path("issue_number"));
  std::optional<FoundPullRequest> pull;
  if (number) pull = lookupPullRequest(c, repository->key, *number, {.belongs = PullBelongs::BaseRepo});
  if (!pull && issuesDisabled(*repository->record)) return answerError(c, "Issues are disabled for this repo", 410);

  const ConstRecord issue =
      number && *number > 0 ? c.Store->Get(kRegIssue, repository->key + "#" + std::to_string(*number)) : nullptr;
  if (!issue && !pull) return answerError(c, "Not Found", 404);

  c.StepClock();
  c.JSON(200, render(c, *repository, issue ? *issue : *pull->record, !issue, *number));
}

}  // namespace twin
