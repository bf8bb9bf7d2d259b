// POST /repos/{owner}/{repo}/issues: opens an issue. It is numbered after
// the highest issue or pull request number of the repository (they share one
// number space), stored as a complete record of 29 keys and answered 201
// with a `Location` header. GraphQL's createIssue runs this handler
// in-process and reads its status, message, error items and body.
//
// Who may open one: a known caller (else 401) who can see the repository (a
// private one is not found for anyone else). The caller recorded as author
// is the user the caller's login names, in whatever letter case it was sent.
// Refusals store nothing and draw no id.
#include "runtime/ctx.hpp"
#include "runtime/values.hpp"
#include "twin/error_envelope.hpp"
#include "twin/hosts.hpp"
#include "twin/registers.hpp"
#include "twin/repository_standing.hpp"
#include "twin/resource_ids.hpp"
#include "twin/rest/issues/wire.hpp"
#include "twin/rest/lookup.hpp"
#include "twin/routes.hpp"
#include "twin/text_limits.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

namespace twin {

namespace {

using runtime::ConstRecord;
using runtime::Field;
using runtime::Record;
using runtime::StringField;

std::string docsURL() { return std::string(docsBaseURL) + "/rest/issues/issues#create-an-issue"; }

void answerError(runtime::Ctx& c, std::string_view message, int status) {
  c.JSON(status, ghErrorEnvelope(message, docsURL(), status));
}

// The repository a stored issue names: its repository_url after the first
// "/repos/", slashes trimmed from both ends ("" without one).
std::string_view repoOf(const json::Object& issue) {
  const std::string_view url = StringField(issue, "repository_url");
  const size_t at = url.find("/repos/");
  if (at == std::string_view::npos) return "";
  std::string_view rest = url.substr(at + 7);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return rest;
}

std::string_view pullRepoOf(const json::Object& pull) {
  return StringField(runtime::ObjectField(runtime::ObjectField(pull, "base"), "repo"), "full_name");
}

// Issues and pull requests filed by the numbers their repository uses: under
// "k" and the lower-cased key up to its last "#" with the number after it,
// when that reads as a decimal number; and under "r" and the case-folded
// name of the repository the record names, with its number.
template <bool kIssues>
struct NumbersByRepository {
  static constexpr std::string_view kRegister = kIssues ? kRegIssue : kRegPullRequest;
  static void File(std::string_view key, const json::Object& rec, std::vector<runtime::Store::IndexEntry>& out) {
    const std::string lower = runtime::ToLower(key);
    if (const size_t hash = lower.rfind('#'); hash != std::string::npos) {
      if (auto n = runtime::ParseDecimalInt64(std::string_view(lower).substr(hash + 1)))
        out.push_back({"k" + lower.substr(0, hash), *n});
    }
    out.push_back({"r" + json::FoldCase(kIssues ? repoOf(rec) : pullRepoOf(rec)), runtime::AsInt64(Field(rec, "number"))});
  }
};

const runtime::Store::IndexMap* numbersIndex(const runtime::Store& store, std::string_view reg) {
  return reg == kRegIssue ? store.Index<NumbersByRepository<true>>() : store.Index<NumbersByRepository<false>>();
}

// The highest number the repository uses: in the keys K "#" n of issues and
// pull requests, and in the numbers of the records that name it (ignoring
// case). Found in an index of both registers, not by walking them.
int64_t highestNumber(const runtime::Store& store, const std::string& key, const std::string& fullName) {
  int64_t highest = 0;
  for (std::string_view reg : {kRegIssue, kRegPullRequest}) {
    // The twin keeps no register apart by owner, so the index is always there.
    const runtime::Store::IndexMap* index = numbersIndex(store, reg);
    if (!index) continue;
    for (const std::string& at : {"k" + key, "r" + json::FoldCase(fullName)}) {
      auto it = index->find(at);
      if (it != index->end() && !it->second.empty()) highest = std::max(highest, it->second.rbegin()->first);
    }
  }
  return highest;
}

// The author as the new issue shows it: the whole user record, with its
// links, node id and avatar added where it has none of its own.
json::Object simpleUser(const json::Object& record) {
  json::Object u = json::Copy(record);
  auto unset = [&](std::string_view key) {
    const json::Value* v = u.if_contains(key);
    return !v || !v->is_string() || v->get_string().empty();
  };
  const std::string login(StringField(u, "login"));
  if (unset("url") && !login.empty()) u["url"] = std::string(apiBaseURL) + "/users/" + login;
  const std::string base(StringField(u, "url"));
  if (!login.empty() && unset("html_url")) u["html_url"] = std::string(webBaseURL) + "/" + login;
  if (!base.empty()) issueUserTemplates(u, base, true);
  if (const int64_t id = runtime::AsInt64(Field(u, "id")); id != 0) {
    if (unset("node_id")) u["node_id"] = legacyNodeID("User", id);
    if (unset("avatar_url")) u["avatar_url"] = std::string(avatarBaseURL) + "/u/" + std::to_string(id) + "?v=4";
  }
  if (!u.contains("gravatar_id")) u["gravatar_id"] = "";
  if (!u.contains("site_admin")) u["site_admin"] = false;
  if (unset("type")) u["type"] = "User";
  if (unset("user_view_type")) u["user_view_type"] = "public";
  return u;
}

// OWNER for the repository's owner, COLLABORATOR for a login listed as a
// text among the collaborators, else NONE.
std::string association(const json::Object& repo, std::string_view owner, std::string_view login) {
  if (login.empty()) return "NONE";
  if (runtime::EqualFold(repositoryOwnerLogin(repo, owner), login)) return "OWNER";
  return issueTextCollaborator(repo, login) ? "COLLABORATOR" : "NONE";
}

}  // namespace

void Handle_iv_op_post_repos_owner_repo_issues(runtime::Ctx& c) {
  const std::string owner = c.Path("owner");
  const std::string repo = c.Path("repo");

  const std::optional<std::string> caller = standingRequireIdentity(c, docsURL());
  if (!caller) return;
  const auto repository = lookupRepository(c, owner, repo, {.search = RepoSearch::KeyOnly});
  if (!repository) return answerError(c, "Not Found", 404);
  const json::Object& repoRec = *repository->record;
  if (issuesDisabled(repoRec)) return answerError(c, "Issues are disabled for this repo", 410);
  if (ghBodyRefusal(c)) return;
  const json::Object& body = c.BodyObject();

  const json::Value* title = body.if_contains("title");
  if (!title) return c.JSON(422, ghInvalidRequest(docsURL(), {ghNotSupplied({"title"})}));
  if (!title->is_string() || title->get_string().empty()) {
    return c.JSON(422, ghValidationFailed(docsURL(), json::Array{ghFieldError("Issue", "title", "missing_field")}));
  }
  if (json::Array tooLong = issueTextRefusals(title, body.if_contains("body"), Keeps::AnyValue); !tooLong.empty())
    return c.JSON(422, ghValidationFailed(docsURL(), std::move(tooLong)));

  // Numbers are found again by every create; the one lock keeps two creates
  // apart. At the top of the range there is no next number to give.
  const int64_t highest = highestNumber(*c.Store, repository->key, repository->fullName);
  if (highest == std::numeric_limits<int64_t>::max()) {
    return c.JSON(422, ghValidationFailed(docsURL(), json::Array{ghFieldError("Issue", "number", "invalid")}));
  }
  const int64_t number = highest + 1;
  const int64_t id = idMint(c, kIdIssue);
  const std::string now = issueNowText(c);
  const ConstRecord author = issueCallerRecord(c, *caller);

  json::Object rec;
  rec["id"] = id;
  rec["node_id"] = legacyNodeID("Issue", id);
  rec["number"] = number;
  rec["state"] = "open";
  rec["title"] = json::Copy(*title);
  const json::Value* text = body.if_contains("body");
  rec["body"] = text ? json::Copy(*text) : json::Value(nullptr);
  rec["user"] = author ? json::Value(simpleUser(*author)) : json::Value(nullptr);
  rec["labels"] = json::Array{};
  rec["assignees"] = json::Array{};
  rec["locked"] = false;
  rec["comments"] = 0;
  rec["created_at"] = now;
  rec["updated_at"] = now;
  for (std::string_view key : {"state_reason", "assignee", "milestone", "active_lock_reason", "closed_at",
                               "closed_by", "performed_via_github_app"})
    rec[key] = nullptr;
  rec["author_association"] = association(repoRec, owner, *caller);
  issueURLFields(repository->fullName, number, [&](std::string_view key, std::string v) { rec[key] = std::move(v); });
  rec["reactions"] = issueReactionsDefault(StringField(rec, "url"));

  json::Object answer = json::Copy(rec);
  issueSummaries(answer);
  const std::string location(StringField(rec, "url"));
  c.Store->Put(kRegIssue, repository->key + "#" + std::to_string(number), runtime::MakeRecord(std::move(rec)));
  c.JSONWithHeaders(201, json::Value(std::move(answer)), {{"Location", location}});
}

}  // namespace twin
