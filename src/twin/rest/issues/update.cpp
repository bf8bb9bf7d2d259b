// PATCH /repos/{owner}/{repo}/issues/{issue_number}: changes the title, body
// and state of an issue, or of the pull request with that number when no
// issue has it. Closing records when and by whom (an issue also why),
// reopening clears them, and a merged pull request cannot be reopened.
// GraphQL's closeIssue, reopenIssue and updateIssue run this handler
// in-process and read its status, message, error items and body; the body is
// never refused by itself (anything but an object reads as {}).
//
// Who may change it: the author of the issue or pull request, or a caller
// with push standing on the repository (a collaborator entry's own
// permission counts; "permissions": {"push": false} leaves authors only).
// Anyone else gets 403, callers unknown to the twin included; a private
// repository is not found for a caller who cannot read it.
//
// The answer is this operation's own rendering of the record written: an
// issue as stored with defaults where keys are missing or empty, a pull
// request as a fresh object with its own id and node id and the issue's web
// page. Users are completed without the user register. Refusals change
// nothing.
#include "runtime/ctx.hpp"
#include "runtime/values.hpp"
#include "twin/error_envelope.hpp"
#include "twin/hosts.hpp"
#include "twin/registers.hpp"
#include "twin/repository_standing.hpp"
#include "twin/rest/issues/wire.hpp"
#include "twin/rest/lookup.hpp"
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

std::string docsURL() { return std::string(docsBaseURL) + "/rest/issues/issues#update-an-issue"; }

void answerError(runtime::Ctx& c, std::string_view message, int status) {
  c.JSON(status, ghErrorEnvelope(message, docsURL(), status));
}

bool nonEmptyText(const json::Value* v) { return v && v->is_string() && !v->get_string().empty(); }

// A user completed from its own keys: a value that is not an object comes
// back unchanged; an object with a login gets its links, avatar and kind
// where they are missing or empty.
json::Value completeUser(const json::Value* stored) {
  if (!stored) return nullptr;
  const json::Object* o = stored->if_object();
  if (!o) return json::Copy(*stored);
  json::Object u = json::Copy(*o);
  const std::string login(StringField(u, "login"));
  if (login.empty()) return json::Value(std::move(u));
  auto unsetThen = [&](std::string_view key, std::string v) {
    if (!nonEmptyText(u.if_contains(key))) u[key] = std::move(v);
  };
  const std::string url = std::string(apiBaseURL) + "/users/" + login;
  unsetThen("url", url);
  unsetThen("html_url", std::string(webBaseURL) + "/" + login);
  unsetThen("avatar_url", std::string(avatarBaseURL) + "/u/" + login);
  issueUserTemplates(u, url, true);
  if (!u.contains("gravatar_id")) u["gravatar_id"] = "";
  unsetThen("user_view_type", "public");
  unsetThen("type", "User");
  if (!u.contains("site_admin")) u["site_admin"] = false;
  return json::Value(std::move(u));
}

json::Array completeUsers(const json::Value* stored) {
  json::Array out;
  if (const json::Array* list = stored ? stored->if_array() : nullptr)
    for (const json::Value& entry : *list) out.push_back(completeUser(&entry));
  return out;
}

// The stored association, else OWNER or COLLABORATOR (any entry of the
// collaborators) for the record's author, else NONE.
std::string association(const json::Object& rec, const json::Object& repo) {
  if (const std::string_view stored = StringField(rec, "author_association"); !stored.empty())
    return std::string(stored);
  const std::string_view login = StringField(runtime::ObjectField(rec, "user"), "login");
  if (login.empty()) return "NONE";
  if (runtime::EqualFold(StringField(runtime::ObjectField(repo, "owner"), "login"), login)) return "OWNER";
  const json::Value* list = Field(repo, "collaborators");
  if (list && list->is_array()) {
    for (const json::Value& entry : list->get_array()) {
      const auto* s = entry.if_string();
      const std::string_view name = s ? std::string_view(s->data(), s->size()) : StringField(entry.if_object(), "login");
      if (!name.empty() && runtime::EqualFold(name, login)) return "COLLABORATOR";
    }
  }
  return "NONE";
}

// The keys both forms show alike.
void common(json::Object& out, const json::Object& rec, const json::Object& repo, int64_t number) {
  out["number"] = number;
  out["state"] = StringField(rec, "state").empty() ? std::string("open") : std::string(StringField(rec, "state"));
  const json::Value* labels = Field(rec, "labels");
  out["labels"] = labels && labels->is_array() ? json::Copy(*labels) : json::Value(json::Array{});
  out["assignees"] = completeUsers(Field(rec, "assignees"));
  const json::Value* locked = Field(rec, "locked");
  out["locked"] = locked && locked->is_bool() ? json::Copy(*locked) : json::Value(false);
  out["author_association"] = association(rec, repo);
  issueSummaries(out);
}

json::Object renderIssue(const runtime::Ctx& c, const json::Object& rec, const FoundRepository& repository,
                         int64_t number) {
  json::Object out = json::Copy(rec);
  const json::Value* id = Field(rec, "id");
  out["id"] = id ? json::Copy(*id) : json::Value(number);
  if (!nonEmptyText(Field(rec, "node_id"))) out["node_id"] = "I_" + std::to_string(number);
  common(out, rec, *repository.record, number);
  out["comments"] = issueCommentCount(*c.Store, repository.key, number);
  for (std::string_view key :
       {"state_reason", "body", "milestone", "closed_at", "active_lock_reason", "performed_via_github_app"})
    if (!out.contains(key)) out[key] = nullptr;
  if (!out.contains("title")) out["title"] = "";
  for (std::string_view key : {"user", "assignee", "closed_by"}) out[key] = completeUser(Field(rec, key));
  const json::Value* reactions = Field(rec, "reactions");
  if (!reactions || !reactions->is_object())
    out["reactions"] = issueReactionsDefault(issueURL(repository.fullName, number));
  if (!nonEmptyText(Field(rec, "created_at"))) {
    const json::Value* updated = Field(rec, "updated_at");
    out["created_at"] = updated && updated->is_string() ? json::Copy(*updated) : json::Value("");
  }
  issueURLFields(repository.fullName, number, [&](std::string_view key, std::string v) {
    if (!nonEmptyText(Field(rec, key))) out[key] = std::move(v);
  });
  return out;
}

json::Object renderPull(const runtime::Ctx& c, const json::Object& rec, const FoundRepository& repository,
                        int64_t number) {
  json::Object out;
  const json::Value* id = Field(rec, "id");
  out["id"] = id ? json::Copy(*id) : json::Value(number);
  const std::string_view nodeId = StringField(rec, "node_id");
  out["node_id"] = nodeId.empty() ? "PR_" + std::to_string(number) : std::string(nodeId);
  common(out, rec, *repository.record, number);
  out["comments"] = issueCommentCount(*c.Store, repository.key, number);
  for (std::string_view key : {"state_reason", "closed_by", "performed_via_github_app"}) out[key] = nullptr;
  const json::Value* title = Field(rec, "title");
  out["title"] = title ? json::Copy(*title) : json::Value("");
  for (std::string_view key : {"body", "milestone", "active_lock_reason", "closed_at", "created_at", "updated_at"}) {
    const json::Value* v = Field(rec, key);
    out[key] = v ? json::Copy(*v) : json::Value(nullptr);
  }
  for (std::string_view key : {"user", "assignee"}) out[key] = completeUser(Field(rec, key));
  const json::Value* reactions = Field(rec, "reactions");
  out["reactions"] = reactions && reactions->is_object()
                         ? *reactions
                         : json::Value(issueReactionsDefault(issueURL(repository.fullName, number)));
  issueURLFields(repository.fullName, number, [&](std::string_view key, std::string v) { out[key] = std::move(v); });
  out["pull_request"] = issuePullRequestLink(rec, repository.fullName, number, false);
  return out;
}

// The author of the record, or a caller with push standing.
bool mayChange(const runtime::Ctx& c, const json::Object& repo, const json::Object& target, const std::string& login) {
  const std::string_view author = StringField(runtime::ObjectField(target, "user"), "login");
  if (!author.empty() && runtime::EqualFold(standingResolveLogin(c, author), login)) return true;
  return standingMayPush(c, &repo, login);
}

// The refusals of the body's state and state_reason, in the order the
// service checks them; nothing when the body passes.
std::optional<json::Object> stateRefusal(const json::Object& body) {
  const json::Value* state = body.if_contains("state");
  const json::Value* reason = body.if_contains("state_reason");
  std::vector<std::string> details;
  if (state && !state->is_string()) details.push_back(ghNotA("state", state, "a string"));
  if (reason && !reason->is_null() && !reason->is_string())
    details.push_back(ghNotA("state_reason", reason, "a string or null"));
  if (!details.empty()) return ghInvalidRequest(docsURL(), details);
  if (reason && reason->is_string()) {
    const std::string_view r(reason->get_string().data(), reason->get_string().size());
    if (r != "completed" && r != "not_planned" && r != "reopened" && r != "duplicate")
      return ghUnprocessable(docsURL(), "Please specify a valid state reason.");
  }
  if (state) {
    if (std::string refusal = ghEnumRefusal("state", state, {"open", "closed"}); !refusal.empty())
      return ghInvalidRequest(docsURL(), {refusal});
  }
  return std::nullopt;
}

}  // namespace

void Handle_iv_op_patch_repos_owner_repo_issues_issue_number(runtime::Ctx& c) {
  if (!c.Store) return answerError(c, "Not Found", 404);
  const auto repository = lookupRepository(c, c.Path("owner"), c.Path("repo"), {.search = RepoSearch::KeyOnly});
  if (!repository) return answerError(c, "Not Found", 404);
  const json::Object& repoRec = *repository->record;
  const std::string& key = repository->key;

  // The pull request under K#n, else the first in key order whose number is
  // n and whose base or key names this repository. A number below 1 names
  // nothing.
  const std::optional<int64_t> number = issuePathNumber(c.Path("issue_number"));
  std::optional<FoundPullRequest> pull;
  if (number) {
    pull = lookupPullRequest(c, key, *number, {.belongs = PullBelongs::BaseRepoOrKey, .match = NameMatch::Lower});
  }
  if (!pull && issuesDisabled(repoRec)) return answerError(c, "Issues are disabled for this repo", 410);
  const std::string issueKey = number ? key + "#" + std::to_string(*number) : std::string();
  const ConstRecord issue = number && *number > 0 ? c.Store->Get(kRegIssue, issueKey) : nullptr;
  if (!issue && !pull) return answerError(c, "Not Found", 404);
  const json::Object& target = issue ? *issue : *pull->record;

  const std::optional<std::string> caller = standingCallerLogin(c);
  if (!caller || !mayChange(c, repoRec, target, *caller)) return answerError(c, "Forbidden", 403);

  const json::Object& body = c.BodyObject();

  if (std::optional<json::Object> refusal = stateRefusal(body)) return c.JSON(422, std::move(*refusal));
  const json::Value* state = body.if_contains("state");
  const std::string_view wanted = state ? std::string_view(state->get_string().data(), state->get_string().size())
                                        : std::string_view();
  const json::Value* merged = Field(target, "merged");
  if (!issue && wanted == "open" && merged && merged->is_bool() && merged->get_bool()) {
    return c.JSON(422, ghValidationFailed(docsURL(), json::Array{ghCustomError(
                                                         "PullRequest", "state",
                                                         "state cannot be changed. The pull request cannot be "
                                                         "reopened.")}));
  }
  if (json::Array tooLong = issueTextRefusals(body.if_contains("title"), body.if_contains("body"), Keeps::AnyValue);
      !tooLong.empty())
    return c.JSON(422, ghValidationFailed(docsURL(), std::move(tooLong)));

  const std::string now = issueNowText(c);
  const Record copy = runtime::CopyRecord(&target);
  json::Object& rec = *copy;
  const std::string_view storedState = StringField(rec, "state");
  const std::string current = storedState.empty() ? std::string("open") : std::string(storedState);
  const bool closing = wanted == "closed" && current == "open";
  const bool reopening = wanted == "open" && current == "closed";
  if (const json::Value* title = body.if_contains("title"); title && !title->is_null())
    rec["title"] = title->is_string() ? json::Copy(*title) : json::Value(std::to_string(runtime::AsInt64(title)));
  if (const json::Value* text = body.if_contains("body")) rec["body"] = json::Copy(*text);
  const json::Value* reason = body.if_contains("state_reason");

  if (issue) {
    if (closing) {
      const ConstRecord closer = issueCallerRecord(c, *caller);
      rec["state"] = "closed";
      rec["closed_at"] = now;
      rec["closed_by"] = closer ? json::Value(json::Copy(*closer)) : json::Value(nullptr);
      rec["state_reason"] = reason ? json::Copy(*reason) : json::Value("completed");
    } else if (reopening) {
      rec["state"] = "open";
      rec["closed_at"] = nullptr;
      rec["closed_by"] = nullptr;
      rec["state_reason"] = reason ? json::Copy(*reason) : json::Value("reopened");
    } else if (state) {
      rec["state"] = json::Copy(*state);
    }
    rec["updated_at"] = now;
    rec["number"] = *number;
    c.Store->Put(kRegIssue, issueKey, copy);
    return c.JSON(200, renderIssue(c, rec, *repository, *number));
  }
  if (closing) {
    rec["state"] = "closed";
    rec["closed_at"] = now;
  } else if (reopening) {
    rec["state"] = "open";
    rec["closed_at"] = nullptr;
  } else if (state) {
    rec["state"] = json::Copy(*state);
  }
  rec["updated_at"] = now;
  c.Store->Put(kRegPullRequest, pull->key, copy);
  c.JSON(200, renderPull(c, rec, *repository, *number));
}

}  // namespace twin
