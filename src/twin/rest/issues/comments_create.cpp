// POST /repos/{owner}/{repo}/issues/{issue_number}/comments: comments on an
// issue, or on the pull request with that number (issues are looked at
// first). The comment is stored as a record of twelve keys, the subject's
// comment count goes up by one, and the answer is 201 with a `Location`
// header. GraphQL's addComment runs this handler in-process and reads its
// status, message and body, so the order of the checks is part of what it
// answers.
//
// Who may comment: a known caller (else 401) who can read the repository (a
// private one is not found for anyone else). A locked subject takes comments
// only from callers with push standing. The caller is recorded as the user
// their login resolves to, whatever letter case it was sent in. Refusals
// change nothing and draw no id.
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
#include <vector>

namespace twin {

namespace {

using runtime::Field;
using runtime::ConstRecord;
using runtime::Record;
using runtime::StringField;

std::string docsURL() { return std::string(docsBaseURL) + "/rest/issues/comments#create-an-issue-comment"; }

void answerError(runtime::Ctx& c, std::string_view message, int status) {
  c.JSON(status, ghErrorEnvelope(message, docsURL(), status));
}

// The first two non-empty pieces of the text after a marker, slashes
// trimmed, as "owner/repo"; "" when there are none.
std::string repoAfter(std::string_view text, std::string_view marker) {
  const size_t at = text.find(marker);
  if (at == std::string_view::npos) return "";
  std::string_view rest = text.substr(at + marker.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return "";
  std::string_view second = rest.substr(slash + 1);
  second = second.substr(0, second.find('/'));
  if (second.empty()) return "";
  return std::string(rest.substr(0, slash)) + "/" + std::string(second);
}

// The repository a subject found by number names, lower-cased: its base
// repository, else the first of its URLs that names one after "/repos/" or
// after the web host.
std::string repoOf(const json::Object& rec) {
  const std::string_view base =
      StringField(runtime::ObjectField(runtime::ObjectField(rec, "base"), "repo"), "full_name");
  if (!base.empty()) return runtime::ToLower(base);
  const std::string webHost = std::string(webBaseURL.substr(webBaseURL.find("://") + 3)) + "/";
  for (std::string_view key : {"repository_url", "url", "html_url", "issue_url"}) {
    const std::string text = runtime::ToLower(StringField(rec, key));
    if (text.empty()) continue;
    for (std::string_view marker : {std::string_view("/repos/"), std::string_view(webHost)}) {
      if (std::string found = repoAfter(text, marker); !found.empty()) return found;
    }
  }
  return "";
}

struct Subject {
  std::string_view reg;
  std::string key;
  ConstRecord record;
};

// The issue, else the pull request: under K "#" n, else the first in key
// order whose number is n and which names this repository.
std::optional<Subject> findSubject(const runtime::Store& store, const std::string& key, int64_t number) {
  const std::string exact = key + "#" + std::to_string(number);
  for (std::string_view reg : {kRegIssue, kRegPullRequest}) {
    if (ConstRecord rec = store.Get(reg, exact)) return Subject{reg, exact, rec};
    std::optional<Subject> found;
    store.ForEach(reg, [&](const std::string& k, const Record& rec) {
      if (found || !rec || runtime::AsInt64(Field(rec, "number")) != number) return;
      if (repoOf(*rec) == key) found = Subject{reg, k, rec};
    });
    if (found) return found;
  }
  return std::nullopt;
}

// The author as the new comment shows it: the caller's user record, its
// links and kind added where unset.
json::Value simpleUser(const ConstRecord& record, const std::string& login) {
  if (!record || login.empty()) return nullptr;
  json::Object u = json::Copy(*record);
  u["login"] = login;
  auto unsetThen = [&](std::string_view k, std::string v) {
    const json::Value* cur = u.if_contains(k);
    if (!cur || !cur->is_string() || cur->get_string().empty()) u[k] = std::move(v);
  };
  const std::string url = std::string(apiBaseURL) + "/users/" + login;
  unsetThen("url", url);
  unsetThen("html_url", std::string(webBaseURL) + "/" + login);
  issueUserTemplates(u, url, true);
  unsetThen("type", "User");
  unsetThen("user_view_type", "public");
  if (!u.contains("gravatar_id")) u["gravatar_id"] = "";
  if (!u.contains("site_admin")) u["site_admin"] = false;
  return json::Value(std::move(u));
}

// OWNER for the repository's owner (by owner.login, else the first half of
// a full_name of two halves), COLLABORATOR for any listed entry, else NONE.
std::string association(const json::Object& repo, std::string_view login) {
  if (login.empty()) return "NONE";
  const std::string lower = runtime::ToLower(login);
  if (runtime::ToLower(StringField(runtime::ObjectField(repo, "owner"), "login")) == lower) return "OWNER";
  const std::string_view full = StringField(repo, "full_name");
  if (const size_t slash = full.find('/'); slash != std::string_view::npos && full.find('/', slash + 1) == std::string_view::npos &&
                                           runtime::ToLower(full.substr(0, slash)) == lower)
    return "OWNER";
  if (const json::Value* list = Field(repo, "collaborators"); list && list->is_array()) {
    for (const json::Value& entry : list->get_array()) {
      const auto* s = entry.if_string();
      const std::string_view name = s ? std::string_view(s->data(), s->size()) : StringField(entry.if_object(), "login");
      if (!name.empty() && runtime::ToLower(name) == lower) return "COLLABORATOR";
    }
  }
  return "NONE";
}

}  // namespace

void Handle_iv_op_post_repos_owner_repo_issues_issue_number_comments(runtime::Ctx& c) {
  const std::string owner = c.Path("owner");
  const std::string repo = c.Path("repo");
  const std::optional<std::string> caller = standingRequireIdentity(c, docsURL());
  if (!caller) return;
  const auto repository =
      lookupRepository(c, owner, repo, {.search = RepoSearch::KeyOrFullName, .match = NameMatch::Lower});
  if (!repository) return answerError(c, "Not Found", 404);
  const json::Object& repoRec = *repository->record;
  const std::optional<int64_t> number = issuePathNumber(c.Path("issue_number"));
  if (!number) return answerError(c, "Not Found", 404);
  const std::optional<Subject> subject = findSubject(*c.Store, repository->key, *number);
  if (!subject) return answerError(c, "Not Found", 404);

  const json::Value* locked = Field(subject->record, "locked");
  if (locked && locked->is_bool() && locked->get_bool() && !standingMayPush(c, &repoRec, *caller))
    return c.JSON(403, ghLockedForbidden(docsURL()));

  if (ghBodyRefusal(c)) return;
  const json::Object& body = c.BodyObject();
  const json::Value* text = body.if_contains("body");
  if (!text) return c.JSON(422, ghInvalidRequest(docsURL(), {ghNotSupplied({"body"})}));
  if (!text->is_string()) return c.JSON(422, ghInvalidRequest(docsURL(), {ghNotA("body", text, "a string")}));
  if (text->get_string().empty()) {
    return c.JSON(422,
                  ghValidationFailed(docsURL(), json::Array{ghFieldError("IssueComment", "body", "missing_field")}));
  }
  if (tooLong(text, kBodyLength))
    return c.JSON(422, ghValidationFailed(docsURL(), json::Array{bodyTooLongItem("IssueComment")}));

  const int64_t id = idMint(c, kIdIssueComment);
  const std::string now = issueNowText(c);
  // The URLs are built on the full name when it has exactly two halves.
  std::string fullName = owner + "/" + repo;
  if (const std::string_view full = StringField(repoRec, "full_name");
      std::count(full.begin(), full.end(), '/') == 1)
    fullName = std::string(full);
  const std::string n = std::to_string(*number);
  const std::string url = std::string(apiBaseURL) + "/repos/" + fullName + "/issues/comments/" + std::to_string(id);
  const bool pull = subject->reg == kRegPullRequest;

  json::Object rec;
  rec["id"] = id;
  rec["node_id"] = legacyNodeID("IssueComment", id);
  rec["url"] = url;
  rec["html_url"] = std::string(webBaseURL) + "/" + fullName + (pull ? "/pull/" : "/issues/") + n +
                    "#issuecomment-" + std::to_string(id);
  rec["issue_url"] = std::string(apiBaseURL) + "/repos/" + fullName + "/issues/" + n;
  rec["body"] = json::Copy(*text);
  rec["user"] = simpleUser(issueCallerRecord(c, *caller), *caller);
  rec["author_association"] = association(repoRec, *caller);
  rec["created_at"] = now;
  rec["updated_at"] = now;
  rec["performed_via_github_app"] = nullptr;
  rec["reactions"] = issueReactionsDefault(url);

  json::Object answer = json::Copy(rec);
  answer["pin"] = nullptr;
  answer["minimized"] = nullptr;
  c.Store->Put(kRegIssueComment, std::to_string(id), runtime::MakeRecord(std::move(rec)));

  // The count saturates rather than wrap.
  const Record copy = runtime::CopyRecord(subject->record);
  const int64_t count = runtime::AsInt64(Field(copy, "comments"));
  (*copy)["comments"] = count == std::numeric_limits<int64_t>::max() ? count : count + 1;
  (*copy)["updated_at"] = now;
  c.Store->Put(subject->reg, subject->key, copy);
  c.JSONWithHeaders(201, json::Value(std::move(answer)), {{"Location", url}});
}

}  // namespace twin
