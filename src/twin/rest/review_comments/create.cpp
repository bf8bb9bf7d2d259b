// POST /repos/{owner}/{repo}/pulls/{pull_number}/comments: a review comment
// on a pull request's patch, anchored on a diff position, on a line (or a
// range of lines) of one side, or on the whole file; or, with
// "in_reply_to", an answer in the thread of another comment of the same
// pull request, taking that comment's anchor.
//
// The comment is stored under its new id, the pull request's
// review_comments count goes up by one, subscribers are notified, and the
// answer is 201 with the stored record and a `Location` header.
//
// Who may comment: a known caller (else 401) who can read the repository (a
// private one is not found for anyone else), on a pull request that is not
// locked and a repository that takes comments. The caller is recorded as the
// user their login resolves to. The pull number is written in its canonical
// decimal form, so a comment made through /pulls/041 is listed, read and
// answered under /pulls/41. Refusals draw no id and write nothing.
#include "runtime/ctx.hpp"
#include "runtime/values.hpp"
#include "twin/error_envelope.hpp"
#include "twin/hosts.hpp"
#include "twin/registers.hpp"
#include "twin/repository_standing.hpp"
#include "twin/resource_ids.hpp"
#include "twin/rest/issues/wire.hpp"
#include "twin/rest/lookup.hpp"
#include "twin/rest/pulls/wire.hpp"
#include "twin/rest/review_comments/patch.hpp"
#include "twin/rest/review_comments/wire.hpp"
#include "twin/rest/reviews/wire.hpp"
#include "twin/routes.hpp"
#include "twin/text_limits.hpp"

#include <optional>
#include <string>
#include <vector>

namespace twin {

namespace {

using runtime::AsInt64;
using runtime::Field;
using runtime::ConstRecord;
using runtime::Record;
using runtime::StringField;

constexpr std::string_view kResource = "PullRequestReviewComment";

std::string docsURL() {
  return std::string(docsBaseURL) + "/rest/pulls/comments#create-a-review-comment-for-a-pull-request";
}

void refuse(runtime::Ctx& c, std::string_view message, int status) {
  c.JSON(status, ghErrorEnvelope(message, docsURL(), status));
}

void refuseField(runtime::Ctx& c, std::string_view field, std::string_view code) {
  c.JSON(422, ghValidationFailed(docsURL(), json::Array{ghFieldError(kResource, field, code)}));
}

void refuseAnchor(runtime::Ctx& c, std::string_view field) {
  json::Object item = ghFieldError(kResource, field, "invalid");
  item["message"] = std::string(field) + " is invalid";
  c.JSON(422, ghValidationFailed(docsURL(), json::Array{std::move(item)}));
}

// The repository a pull request or file row names, lower-cased: its
// base.repo.full_name, else repository_full_name, else the two segments
// after "/repos/" in the first of its URLs that has them; "" for none.
std::string pullRepoKey(const json::Object& rec) {
  if (const std::string_view base =
          StringField(runtime::ObjectField(runtime::ObjectField(rec, "base"), "repo"), "full_name");
      !base.empty())
    return runtime::ToLower(base);
  if (const std::string_view full = StringField(rec, "repository_full_name"); !full.empty())
    return runtime::ToLower(full);
  for (std::string_view k : {"url", "pull_request_url", "contents_url", "blob_url", "raw_url"}) {
    const std::string_view text = StringField(rec, k);
    const size_t at = text.find("/repos/");
    if (at == std::string_view::npos) continue;
    const std::string_view rest = text.substr(at + 7);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) continue;
    const std::string_view second = rest.substr(slash + 1).substr(0, rest.substr(slash + 1).find('/'));
    return runtime::ToLower(std::string(rest.substr(0, slash)) + "/" + std::string(second));
  }
  return "";
}

bool pullMatches(const json::Object& rec, const std::string& key, int64_t number, bool strict) {
  if (const json::Value* n = Field(rec, "number")) {
    if (AsInt64(n) != number) return false;
  } else if (strict) {
    return false;
  }
  const std::string named = pullRepoKey(rec);
  return named.empty() || named == key;
}

struct FoundPull {
  std::string key;
  ConstRecord record;
};

std::optional<FoundPull> findPull(const runtime::Store& store, const std::string& key, const std::string& n) {
  const int64_t number = runtime::ParseDecimalInt64(n).value_or(0);
  for (const std::string& k : {key + "#" + n, key + "/" + n, key + ":" + n, n}) {
    if (ConstRecord r = store.Get(kRegPullRequest, k); r && pullMatches(*r, key, number, false)) return FoundPull{k, r};
  }
  std::optional<FoundPull> found;
  store.ForEach(kRegPullRequest, [&](const std::string& k, const Record& r) {
    if (!found && r && pullMatches(*r, key, number, true)) found = FoundPull{k, r};
  });
  return found;
}

bool knownCommit(const runtime::Store& store, const std::string& key, const std::string& sha) {
  for (const std::string& k : {sha, key + "@" + sha, key + "#" + sha, key + "/" + sha, key + ":" + sha})
    if (store.Get(kRegCommit, k)) return true;
  bool found = false;
  store.ForEach(kRegCommit, [&](const std::string& k, const Record& r) {
    found = found || (r && StringField(r, "sha") == sha) || runtime::EqualFold(k, sha);
  });
  return found;
}

bool pullHasSha(const json::Object& pull, const std::string& sha) {
  if (StringField(runtime::ObjectField(pull, "head"), "sha") == sha) return true;
  if (StringField(pull, "head_sha") == sha) return true;
  if (const json::Value* list = Field(pull, "commits"); list && list->is_array()) {
    for (const json::Value& e : list->get_array()) {
      if (const auto* s = e.if_string(); s && std::string_view(s->data(), s->size()) == sha) return true;
      if (StringField(e.if_object(), "sha") == sha) return true;
    }
  }
  return false;
}

std::string_view fileName(const json::Object& row) {
  const std::string_view name = StringField(row, "filename");
  return name.empty() ? StringField(row, "path") : name;
}

bool fileMatches(const json::Object& row, const std::string& key, int64_t number, const std::string& path,
                 bool strict) {
  const std::string_view name = fileName(row);
  if (name.empty() ? strict : name != path) return false;
  if (const json::Value* n = Field(row, "pull_number")) {
    if (AsInt64(n) != number) return false;
  } else if (strict) {
    return false;
  }
  const std::string named = pullRepoKey(row);
  return named.empty() || named == key;
}

ConstRecord findFile(const runtime::Store& store, const std::string& key, const std::string& n,
                     const std::string& path) {
  const int64_t number = runtime::ParseDecimalInt64(n).value_or(0);
  const std::string kn = key + "#" + n;
  for (const std::string& k : {kn + "#" + path, kn + ":" + path, kn + "/" + path, kn + "|" + path, n + "#" + path,
                               n + ":" + path, n + "/" + path, key + "/" + path, path}) {
    if (ConstRecord r = store.Get(kRegPullRequestFile, k); r && fileMatches(*r, key, number, path, false)) return r;
  }
  ConstRecord found;
  store.ForEach(kRegPullRequestFile, [&](const std::string&, const Record& r) {
    if (!found && r && fileMatches(*r, key, number, path, true)) found = r;
  });
  if (found) return found;
  store.ForEach(kRegPullRequestFile, [&](const std::string&, const Record& r) {
    if (!found && r && fileName(*r) == path && pullRepoKey(*r).empty() && !r->contains("pull_number")) found = r;
  });
  return found;
}

// The author as the comment shows them: nineteen keys made from the login
// and id, eight of them replaced by the user record's own values.
json::Value userObject(const std::string& login, const ConstRecord& identity) {
  const int64_t id = AsInt64(Field(identity, "id"));
  const std::string url = std::string(apiBaseURL) + "/users/" + login;
  json::Object u;
  u["login"] = login;
  u["id"] = id;
  u["node_id"] = legacyNodeID("User", id);
  u["avatar_url"] = std::string(webBaseURL) + "/images/error/" + login + "_happy.gif";
  u["gravatar_id"] = "";
  u["url"] = url;
  u["html_url"] = std::string(webBaseURL) + "/" + login;
  for (const auto& t : ghUserURLTemplates()) u[t.key] = url + std::string(t.suffix);
  u["type"] = "User";
  u["site_admin"] = false;
  u["user_view_type"] = "public";
  for (std::string_view k :
       {"node_id", "avatar_url", "gravatar_id", "url", "html_url", "type", "site_admin", "user_view_type"})
    if (const json::Value* v = Field(identity, k); v && !v->is_null()) u[k] = json::Copy(*v);
  return json::Value(std::move(u));
}

std::string authorAssociation(const std::string& login, const json::Object& repo, std::string_view pathOwner) {
  if (login.empty()) return "NONE";
  std::string ownerLogin(StringField(runtime::ObjectField(repo, "owner"), "login"));
  if (ownerLogin.empty()) ownerLogin = std::string(pathOwner);
  if (runtime::EqualFold(ownerLogin, login)) return "OWNER";
  if (const json::Value* list = Field(repo, "collaborators"); list && list->is_array()) {
    for (const json::Value& e : list->get_array()) {
      const auto* s = e.if_string();
      const std::string_view name = s ? std::string_view(s->data(), s->size()) : StringField(e.if_object(), "login");
      if (!name.empty() && runtime::EqualFold(name, login)) return "COLLABORATOR";
    }
  }
  return "NONE";
}

json::Value optionalInt(const std::optional<int64_t>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

std::optional<int64_t> givenInt(const json::Object& body, std::string_view key) {
  const json::Value* v = body.if_contains(key);
  if (!v || v->is_null()) return std::nullopt;
  return AsInt64(v);
}

std::optional<std::string> givenText(const json::Object& body, std::string_view key) {
  const json::Value* v = body.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

json::Value storedOrNull(const json::Object& o, std::string_view key) {
  const json::Value* v = Field(o, key);
  return v ? json::Copy(*v) : json::Value(nullptr);
}

}  // namespace

void Handle_iv_op_post_repos_owner_repo_pulls_pull_number_comments(runtime::Ctx& c) {
  const std::string owner = c.Path("owner");
  const std::string repo = c.Path("repo");
  const std::string n = c.Path("pull_number");
  const std::optional<std::string> caller = standingRequireIdentity(c, docsURL());
  if (!caller) return;
  if (!c.Store) return refuse(c, "Not Found", 404);
  const auto repository =
      lookupRepository(c, owner, repo, {.search = RepoSearch::KeyOrFullName, .match = NameMatch::Lower});
  if (!repository) return refuse(c, "Not Found", 404);
  const std::string& key = repository->key;
  const json::Object& repoRec = *repository->record;
  const std::optional<FoundPull> pull = findPull(*c.Store, key, n);
  if (!pull) return refuse(c, "Not Found", 404);
  if (const json::Value* locked = Field(pull->record, "locked"); locked && locked->is_bool() && locked->get_bool())
    return c.JSON(403, ghLockedForbidden(docsURL()));
  const json::Value* pullFlag = Field(runtime::ObjectField(repoRec, "permissions"), "pull");
  const json::Value* blocked = Field(repoRec, "blocked");
  if ((pullFlag && pullFlag->is_bool() && !pullFlag->get_bool()) ||
      (blocked && blocked->is_bool() && blocked->get_bool()))
    return refuse(c, "Forbidden", 403);

  if (ghBodyRefusal(c)) return;
  // Read in place: a body is never copied (it may nest as deep as the reader allows).
  const json::Object& body = c.BodyObject();

  std::vector<std::string> messages;
  std::vector<std::string> missing;
  for (std::string_view k : {"body", "commit_id", "path"}) {
    const json::Value* v = body.if_contains(k);
    if (!v)
      missing.emplace_back(k);
    else if (!v->is_string())
      messages.push_back(ghNotA(k, v, "a string"));
  }
  const std::string side0 = givenText(body, "side").value_or("RIGHT");
  const std::vector<std::pair<std::string_view, std::vector<std::string>>> allowed = {
      {"side", {"LEFT", "RIGHT"}}, {"start_side", {"LEFT", "RIGHT", "side"}}, {"subject_type", {"line", "file"}}};
  for (const auto& [k, values] : allowed) {
    const json::Value* v = body.if_contains(k);
    if (!v || v->is_null()) continue;
    if (std::string m = ghEnumRefusal(k, v, values); !m.empty()) messages.push_back(std::move(m));
  }
  if (!missing.empty()) messages.push_back(ghNotSupplied(missing));
  if (!messages.empty()) return c.JSON(422, ghInvalidRequest(docsURL(), messages));

  json::Array empty;
  for (std::string_view k : {"body", "commit_id", "path"})
    if (body.at(k).get_string().empty()) empty.push_back(ghFieldError(kResource, k, "missing_field"));
  if (!empty.empty()) return c.JSON(422, ghValidationFailed(docsURL(), std::move(empty)));
  if (tooLong(body.if_contains("body"), kBodyLength))
    return c.JSON(422, ghValidationFailed(docsURL(), json::Array{bodyTooLongItem(kResource)}));

  ReviewCommentAnchorAsk ask;
  ask.subjectType = givenText(body, "subject_type").value_or("line");
  ask.side = side0;
  ask.startSide = givenText(body, "start_side");
  if (ask.startSide == "side") ask.startSide = ask.side;
  ask.position = givenInt(body, "position");
  ask.line = givenInt(body, "line");
  ask.startLine = givenInt(body, "start_line");
  const std::optional<int64_t> inReplyTo = givenInt(body, "in_reply_to");
  const std::string now = reviewsNow(c);

  // The canonical pull number: what the path names as a decimal number
  // (041 is 41), else the text as sent.
  const std::optional<int64_t> number = runtime::ParseDecimalInt64(n);
  const std::string canonical = number && *number > 0 ? std::to_string(*number) : n;

  json::Object rec;
  std::string path = std::string(body.at("path").get_string());
  std::string commit = std::string(body.at("commit_id").get_string());
  if (inReplyTo) {
    // A thread of this very pull request, seen by the caller: another
    // repository's diff is never copied in.
    const ConstRecord parent = reviewCommentFindByID(*c.Store, *inReplyTo);
    if (!parent || !number || !reviewCommentOnPull(*parent, owner, repo, *number) ||
        !reviewCommentVisible(c, *parent))
      return refuseField(c, "in_reply_to", "invalid");
    const int64_t root = AsInt64(Field(parent, "in_reply_to_id"));
    rec["in_reply_to_id"] = root != 0 ? root : *inReplyTo;
    path = std::string(StringField(parent, "path"));
    commit = std::string(StringField(parent, "commit_id"));
    rec["diff_hunk"] = std::string(StringField(parent, "diff_hunk"));
    for (std::string_view k : {"position", "line", "start_line"}) {
      rec[k] = storedOrNull(*parent, k);
      rec["original_" + std::string(k)] = storedOrNull(*parent, k);
    }
    rec["start_side"] = storedOrNull(*parent, "start_side");
    const json::Value* side = Field(parent, "side");
    rec["side"] = side && !side->is_null() ? json::Copy(*side) : json::Value(ask.side);
    const std::string_view subject = StringField(parent, "subject_type");
    rec["subject_type"] = subject.empty() ? ask.subjectType : std::string(subject);
  } else {
    if (!knownCommit(*c.Store, key, commit) && !pullHasSha(*pull->record, commit))
      return refuseField(c, "commit_id", "invalid");
    const ConstRecord file = findFile(*c.Store, key, n, path);
    if (!file) return refuseAnchor(c, "path");
    const ReviewCommentPlacement placed = reviewCommentPlace(StringField(file, "patch"), ask);
    if (!placed.invalidField.empty()) return refuseAnchor(c, placed.invalidField);
    rec["diff_hunk"] = placed.diffHunk;
    rec["position"] = rec["original_position"] = optionalInt(placed.position);
    rec["line"] = rec["original_line"] = optionalInt(placed.line);
    rec["start_line"] = rec["original_start_line"] = optionalInt(placed.startLine);
    rec["side"] = placed.side;
    rec["start_side"] = placed.startSide ? json::Value(*placed.startSide) : json::Value(nullptr);
    rec["subject_type"] = ask.subjectType;
  }

  const int64_t id = idMint(c, kIdReviewComment);
  const int64_t reviewID = idMint(c, kIdReview);
  const std::string& fullName = repository->fullName;
  const std::string i = std::to_string(id);
  const std::string url = std::string(apiBaseURL) + "/repos/" + fullName + "/pulls/comments/" + i;
  const std::string html = std::string(webBaseURL) + "/" + fullName + "/pull/" + canonical + "#discussion_r" + i;
  const std::string pullURL = std::string(apiBaseURL) + "/repos/" + fullName + "/pulls/" + canonical;
  rec["id"] = id;
  rec["node_id"] = legacyNodeID("PullRequestReviewComment", id);
  rec["url"] = url;
  rec["pull_request_review_id"] = reviewID;
  rec["path"] = path;
  rec["commit_id"] = commit;
  rec["original_commit_id"] = commit;
  rec["user"] = userObject(*caller, issueCallerRecord(c, *caller));
  rec["body"] = body.at("body");
  rec["created_at"] = now;
  rec["updated_at"] = now;
  rec["html_url"] = html;
  rec["pull_request_url"] = pullURL;
  rec["author_association"] = authorAssociation(*caller, repoRec, owner);
  json::Object reactions = issueReactionsDefault(url);
  rec["reactions"] = std::move(reactions);
  rec["_links"] = reviewCommentLinks(nullptr, url, html, pullURL);
  c.Store->Put(kRegReviewComment, i, runtime::MakeRecord(rec));

  const Record updated = reviewCommentRaiseCount(c, pull->key, pull->record, now);

  json::Object payload;
  payload["action"] = "created";
  payload["comment"] = rec;
  payload["pull_request"] = json::Copy(*updated);
  payload["repository"] = json::Object{{"full_name", fullName}};
  payload["created"] = runtime::ParseUnixSeconds(json::Value(now)).value_or(0);
  c.Emit("eff_review_comment_notifications",
         "github-notifications/subscribers-of-" + owner + "/" + repo + "/pulls/" + canonical, std::move(payload));
  // (A fresh id has no reactions, unless a seed recorded some for it.)
  if (auto counted = ReviewReactions(*c.Store).Counted(rec, id, url)) rec["reactions"] = std::move(*counted);
  c.JSONWithHeaders(201, json::Value(std::move(rec)), {{"Location", url}});
}

}  // namespace twin
