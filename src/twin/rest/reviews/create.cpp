// POST /repos/{owner}/{repo}/pulls/{pull_number}/reviews: creates a review
// of a pull request, pending (no event) or already submitted ("APPROVE",
// "REQUEST_CHANGES", "COMMENT"), with comments placed on lines of the pull
// request's files (reviews/anchor.hpp). The request is checked in a fixed
// order and the first refusal answers; only then are ids drawn, the review
// and its comments stored, the notification effect recorded and the review
// answered. The pull request itself is not changed.
//
// The GraphQL mutation that adds reviews runs this handler in-process and
// reads its status, "message" and success body, so each answer below is a
// contract for that caller too.
//
// Who may review: a known caller (else 401) who can see the repository (a
// private one is not found for anyone else), and on a locked pull request
// only one who may push. The caller is the review's author, also when the
// acting login matches the user only ignoring case.
#include "runtime/ctx.hpp"
#include "runtime/values.hpp"
#include "twin/error_envelope.hpp"
#include "twin/hosts.hpp"
#include "twin/registers.hpp"
#include "twin/repository_standing.hpp"
#include "twin/resource_ids.hpp"
#include "twin/rest/lookup.hpp"
#include "twin/rest/pulls/wire.hpp"
#include "twin/rest/reviews/anchor.hpp"
#include "twin/rest/reviews/wire.hpp"
#include "twin/routes.hpp"
#include "twin/text_limits.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace twin {

namespace {

using runtime::AsInt64;
using runtime::ConstRecord;
using runtime::Field;
using runtime::Record;
using runtime::StringField;

std::string docsURL() {
  return std::string(docsBaseURL) + "/rest/pulls/reviews#create-a-review-for-a-pull-request";
}

void notFound(runtime::Ctx& c) { c.JSON(404, ghErrorEnvelope("Not Found", docsURL(), 404)); }

void forbidden(runtime::Ctx& c) {
  json::Object body;
  body["message"] = "Forbidden";
  body["documentation_url"] = docsURL();
  c.JSON(403, json::Value(std::move(body)));
}

// 422 with the message and the one error text.
void refuse(runtime::Ctx& c, std::string_view message, std::string_view error) {
  json::Object body = ghUnprocessableEntity(docsURL(), {std::string(error)});
  body["message"] = message;
  c.JSON(422, json::Value(std::move(body)));
}
void invalid(runtime::Ctx& c, std::string_view what) {
  refuse(c, "Invalid request.\n\nInvalid value for " + std::string(what) + ".", "Invalid value for " + std::string(what));
}
void unprocessable(runtime::Ctx& c, std::string_view error) { refuse(c, "Unprocessable Entity", error); }

bool isTrue(const json::Object& o, std::string_view key) {
  const json::Value* v = o.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

// Present and neither null nor of the kind asked for.
bool wrongKind(const json::Object& body, std::string_view key, bool (json::Value::*is)() const noexcept) {
  const json::Value* v = body.if_contains(key);
  return v && !v->is_null() && !(v->*is)();
}

// A whole number that a 64-bit integer holds exactly.
bool isIntegral(const json::Value& v) {
  if (v.is_int64()) return true;
  if (v.is_uint64()) return v.get_uint64() <= static_cast<uint64_t>(INT64_MAX);
  if (!v.is_double()) return false;
  const double d = v.get_double();
  return std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0;
}

// Whether a comment entry is well formed: an object with a non-blank path
// and a text body, whole numbers for its lines and position, and LEFT or
// RIGHT for its sides.
bool entryOK(const json::Value& v) {
  const json::Object* e = v.if_object();
  if (!e) return false;
  const json::Value* path = e->if_contains("path");
  if (!path || !path->is_string() || runtime::TrimSpace(runtime::AsString(path)).empty()) return false;
  const json::Value* body = e->if_contains("body");
  if (!body || !body->is_string()) return false;
  for (std::string_view key : {"line", "position", "start_line"}) {
    const json::Value* n = e->if_contains(key);
    if (n && !n->is_null() && !isIntegral(*n)) return false;
  }
  for (std::string_view key : {"side", "start_side"}) {
    const json::Value* s = e->if_contains(key);
    if (!s || s->is_null()) continue;
    const std::string side = runtime::AsString(s);
    if (!s->is_string() || (side != "LEFT" && side != "RIGHT")) return false;
  }
  return true;
}

// The login of a "user" object, or "".
std::string_view userLogin(const json::Object& rec) {
  return StringField(runtime::ObjectField(&rec, "user"), "login");
}

// A pending review of the caller on pull request n of any repository (a
// review that names no pull request counts for every one).
bool pendingAnywhere(const runtime::Ctx& c, const std::string& caller, int64_t n) {
  const std::string tail = "/pulls/" + std::to_string(n);
  bool found = false;
  c.Store->ForEach(kRegReview, [&](const std::string&, const Record& r) {
    if (found || !r || !reviewIsPending(*r) || !runtime::EqualFold(userLogin(*r), caller)) return;
    std::string url = runtime::ToLower(StringField(r, "pull_request_url"));
    if (!url.empty() && url.back() == '/') url.pop_back();
    found = url.empty() || url.ends_with(tail);
  });
  return found;
}

// A pending review of the caller on exactly this pull request's URL.
bool pendingHere(const runtime::Ctx& c, const std::string& caller, const std::string& pullURL) {
  const std::string want = runtime::ToLower(pullURL);
  bool found = false;
  c.Store->ForEach(kRegReview, [&](const std::string&, const Record& r) {
    if (found || !r || !runtime::EqualFold(StringField(r, "state"), "PENDING")) return;
    const std::string url = runtime::ToLower(StringField(r, "pull_request_url"));
    found = !url.empty() && url == want && runtime::EqualFold(userLogin(*r), caller);
  });
  return found;
}

std::string headSHA(const json::Object& pull) {
  const std::string_view sha = StringField(runtime::ObjectField(&pull, "head"), "sha");
  return std::string(sha.empty() ? StringField(pull, "head_sha") : sha);
}

bool knownCommit(const runtime::Ctx& c, const std::string& sha, const std::string& head) {
  if (!head.empty() && runtime::EqualFold(head, sha)) return true;
  return c.Store->Get(kRegCommit, sha) || c.Store->Lookup(kRegCommit, "sha", sha);
}

// The file rows of pull request n: rows keyed or marked as its own, else
// the rows that name no pull request at all; in key order. Rows keyed under
// another repository are never its own.
std::vector<Record> pullFiles(const runtime::Ctx& c, const std::string& lowerFull, int64_t n) {
  const std::string num = std::to_string(n);
  std::vector<Record> own, unnamed;
  c.Store->ForEach(kRegPullRequestFile, [&](const std::string& key, const Record& row) {
    if (!row) return;
    const std::string k = runtime::ToLower(key);
    // A key that names a repository names this one, whatever else the row
    // says: another repository's pull request of the same number is not
    // this one.
    if (const size_t hash = k.find('#'); hash != std::string::npos) {
      const std::string_view keyRepo = std::string_view(k).substr(0, hash);
      if (keyRepo.find('/') != std::string_view::npos && keyRepo != lowerFull) return;
    }
    const json::Value* pullNumber = Field(row, "pull_number");
    const bool numbered = pullNumber && !pullNumber->is_null();
    const std::string url = runtime::ToLower(StringField(row, "pull_request_url"));
    const bool mine = k.starts_with(lowerFull + "#" + num + "#") || k.starts_with(num + "#") ||
                      (numbered && AsInt64(pullNumber) == n) ||
                      (!url.empty() && url.ends_with("/pulls/" + num) &&
                       url.find(lowerFull + "/pulls/") != std::string::npos);
    if (mine) {
      own.push_back(row);
    } else if (key.find('#') == std::string::npos && !numbered && url.empty()) {
      unnamed.push_back(row);
    }
  });
  return own.empty() ? unnamed : own;
}

const json::Object* fileFor(const std::vector<Record>& files, std::string_view path) {
  for (const Record& row : files) {
    std::string_view name = StringField(row, "filename");
    if (name.empty()) name = StringField(row, "path");
    if (name == path) return row.get();
  }
  return nullptr;
}

// "ADMIN" for the owner, "WRITE" for anyone on the collaborator list,
// else "READ": the standing the author association is told by.
std::string listedStanding(const json::Object& repo, std::string_view owner, const std::string& caller) {
  std::string_view ownerLogin = StringField(runtime::ObjectField(&repo, "owner"), "login");
  if (ownerLogin.empty()) ownerLogin = owner;
  if (runtime::EqualFold(caller, ownerLogin)) return "ADMIN";
  if (const json::Value* list = Field(repo, "collaborators"); list && list->is_array()) {
    for (const json::Value& entry : list->get_array()) {
      const std::string_view login = entry.is_string() ? std::string_view(entry.get_string())
                                                       : StringField(entry.if_object(), "login");
      if (!login.empty() && runtime::EqualFold(login, caller)) return "WRITE";
    }
  }
  return "READ";
}

std::string association(std::string_view standing, const json::Object& pull, const std::string& caller) {
  if (standing == "ADMIN") return "OWNER";
  if (standing == "WRITE") return "COLLABORATOR";
  return runtime::EqualFold(userLogin(pull), caller) ? "CONTRIBUTOR" : "NONE";
}

// The caller's user object: a copy of the caller's user record with its id
// as an integer and the user defaults it lacks; null without a record.
json::Value callerUser(const runtime::Ctx& c) {
  const ConstRecord rec = standingCallerRecord(c);
  const std::string login(StringField(rec, "login"));
  if (login.empty()) return nullptr;
  json::Object user = json::Copy(*rec);
  const int64_t id = AsInt64(Field(user, "id"));
  user["id"] = id;
  if (StringField(user, "node_id").empty()) user["node_id"] = legacyNodeID("User", id);
  if (StringField(user, "type").empty()) user["type"] = "User";
  if (!user.contains("site_admin")) user["site_admin"] = false;
  const std::string u = std::string(apiBaseURL) + "/users/" + login;
  if (!user.contains("url")) user["url"] = u;
  if (!user.contains("html_url")) user["html_url"] = std::string(webBaseURL) + "/" + login;
  for (const ghUserURLTemplate& t : ghUserURLTemplates())
    if (!user.contains(t.key)) user[t.key] = u + std::string(t.suffix);
  return user;
}

// prefix "_" and the unpadded URL-safe Base64 of the type name and the id.
std::string nodeID(std::string_view prefix, std::string_view typeName, int64_t id) {
  std::string b = runtime::Base64Encode(std::string(typeName) + std::to_string(id));
  while (!b.empty() && b.back() == '=') b.pop_back();
  for (char& ch : b) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  return std::string(prefix) + "_" + b;
}

// A stored line number and its "original_" twin: both the entry's when it
// gives one, else `missing` and no twin (or a null twin).
void putLine(json::Object& rec, const json::Object& entry, std::string_view key, bool twinWhenMissing) {
  const json::Value* v = entry.if_contains(key);
  const std::string twin = "original_" + std::string(key);
  if (v && !v->is_null()) {
    rec[key] = AsInt64(v);
    rec[twin] = AsInt64(v);
    return;
  }
  rec[key] = nullptr;
  if (twinWhenMissing) rec[twin] = nullptr;
}

// The refusal of the first text past its length: the review's body, then
// each comment's.
std::optional<json::Object> bodiesTooLong(const json::Value* text, const json::Array* entries) {
  if (tooLong(text, kBodyLength)) return bodyTooLongItem("PullRequestReview");
  for (size_t i = 0; entries && i < entries->size(); ++i) {
    if (tooLong(runtime::Field((*entries)[i].get_object(), "body"), kBodyLength))
      return bodyTooLongItem("PullRequestReviewComment");
  }
  return std::nullopt;
}

}  // namespace

void Handle_iv_op_post_repos_owner_repo_pulls_pull_number_reviews(runtime::Ctx& c) {
  if (!c.Store) return notFound(c);
  const std::optional<std::string> caller = standingRequireIdentity(c, docsURL());
  if (!caller) return;
  const std::string owner = c.Path("owner");
  const std::string repo = c.Path("repo");
  const std::optional<int64_t> number = reviewsPathNumber(c.Path("pull_number"));
  if (!number || *number < 1) return notFound(c);
  const int64_t n = *number;
  const auto repository = lookupRepository(c, owner, repo);
  if (!repository) return notFound(c);
  const auto found = lookupPullRequest(c, repository->key, n, {.bareKey = true});
  if (!found) return notFound(c);
  const json::Object& repoRec = *repository->record;
  const json::Object& pull = *found->record;

  const json::Object* permissions = runtime::ObjectField(&repoRec, "permissions");
  const json::Value* pullAllowed = permissions ? permissions->if_contains("pull") : nullptr;
  // On a locked pull request only those who may push speak.
  if ((pullAllowed && pullAllowed->is_bool() && !pullAllowed->get_bool()) || isTrue(repoRec, "blocked") ||
      (isTrue(pull, "locked") && !standingHasPush(standingPermission(c, &repoRec, *caller))))
    return forbidden(c);

  if (c.BodyResult().second != runtime::BodyOK && !runtime::TrimSpace(c.RawBody()).empty())
    return refuse(c, "Invalid request.\n\nBody should be a JSON object.", "Invalid request body");
  // Read in place: a body is never copied (it may nest as deep as the reader allows).
  const json::Object& body = c.BodyObject();

  if (wrongKind(body, "event", &json::Value::is_string)) return invalid(c, "event");
  const std::string event(runtime::TrimSpace(runtime::AsString(body.if_contains("event"))));
  if (!event.empty() && event != "APPROVE" && event != "REQUEST_CHANGES" && event != "COMMENT")
    return refuse(c, "Invalid request.\n\n" + json::ShownQuote(event) + " is not a valid event.",
                  "Invalid value for event");
  if (wrongKind(body, "body", &json::Value::is_string)) return invalid(c, "body");
  if (wrongKind(body, "commit_id", &json::Value::is_string)) return invalid(c, "commit_id");
  if (wrongKind(body, "comments", &json::Value::is_array)) return invalid(c, "comments");
  const json::Value* comments = body.if_contains("comments");
  const json::Array* entries = comments ? comments->if_array() : nullptr;
  if (entries) {
    for (const json::Value& e : *entries)
      if (!entryOK(e)) return invalid(c, "comments");
  }

  if (event.empty() && pendingAnywhere(c, *caller, n))
    return unprocessable(c, "User can only have one pending review per pull request");
  const std::string text = runtime::AsString(body.if_contains("body"));
  if ((event == "REQUEST_CHANGES" || event == "COMMENT") && runtime::TrimSpace(text).empty())
    return unprocessable(c, "Body can't be blank");
  if (std::optional<json::Object> tooLong = bodiesTooLong(body.if_contains("body"), entries))
    return c.JSON(422, ghValidationFailed(docsURL(), json::Array{std::move(*tooLong)}));
  if (event == "APPROVE" || event == "REQUEST_CHANGES") {
    std::string_view author = userLogin(pull);
    if (author.empty()) author = StringField(pull, "user_login");
    if (!author.empty() && runtime::EqualFold(author, *caller))
      return unprocessable(c, event == "APPROVE" ? "Can not approve your own pull request"
                                                 : "Can not request changes on your own pull request");
  }
  const std::string commitID(runtime::TrimSpace(runtime::AsString(body.if_contains("commit_id"))));
  const std::string head = headSHA(pull);
  if (!commitID.empty() && !knownCommit(c, commitID, head)) return invalid(c, "commit_id");

  // Every comment lands on a file of the pull request, in its patch.
  std::vector<std::string> hunks;
  if (entries && !entries->empty()) {
    const std::vector<Record> files = pullFiles(c, repository->key, n);
    for (const json::Value& e : *entries) {
      const json::Object& entry = e.get_object();
      const json::Object* file = fileFor(files, runtime::AsString(entry.if_contains("path")));
      if (!file) return unprocessable(c, "pull_request_review_thread.path diff too large");
      const std::string_view patch = StringField(file, "patch");
      if (!reviewAnchorOK(patch, entry)) return unprocessable(c, "pull_request_review_thread.line must be part of the diff");
      hunks.push_back(reviewDiffHunk(patch, entry));
    }
  }
  const std::string pullURL = std::string(apiBaseURL) + "/repos/" + owner + "/" + repo + "/pulls/" + std::to_string(n);
  if (pendingHere(c, *caller, pullURL))
    return unprocessable(c, "You can only have one pending review per pull request");

  // Nothing was written and no id drawn before this point.
  const int64_t id = idMint(c, kIdReview);
  const std::string state = event == "APPROVE"           ? "APPROVED"
                            : event == "COMMENT"         ? "COMMENTED"
                            : event == "REQUEST_CHANGES" ? "CHANGES_REQUESTED"
                                                         : "PENDING";
  const std::string webPull = std::string(webBaseURL) + "/" + owner + "/" + repo + "/pull/" + std::to_string(n);
  const std::string htmlURL = webPull + "#pullrequestreview-" + std::to_string(id);
  const json::Value user = callerUser(c);
  const std::string assoc = association(listedStanding(repoRec, owner, *caller), pull, *caller);
  const std::string commit = commitID.empty() ? head : commitID;
  const std::string now = reviewsNow(c);

  json::Object review;
  review["id"] = id;
  review["node_id"] = nodeID("PRR", "PullRequestReview", id);
  review["user"] = user;
  review["body"] = text;
  review["state"] = state;
  review["commit_id"] = commit.empty() ? json::Value(nullptr) : json::Value(commit);
  review["html_url"] = htmlURL;
  review["pull_request_url"] = pullURL;
  json::Object links, html, pr;
  html["href"] = htmlURL;
  pr["href"] = pullURL;
  links["html"] = std::move(html);
  links["pull_request"] = std::move(pr);
  review["_links"] = std::move(links);
  review["author_association"] = assoc;
  if (!event.empty()) review["submitted_at"] = now;
  c.Store->Put(kRegReview, std::to_string(id), runtime::MakeRecord(review));

  const std::string repoAPI = std::string(apiBaseURL) + "/repos/" + owner + "/" + repo;
  for (size_t i = 0; entries && i < entries->size(); ++i) {
    const json::Object& entry = (*entries)[i].get_object();
    const int64_t cid = idMint(c, kIdReviewComment);
    const std::string cids = std::to_string(cid);
    const Record rec = runtime::NewRecord();
    json::Object& cm = *rec;
    cm["id"] = cid;
    cm["node_id"] = nodeID("PRRC", "PullRequestReviewComment", cid);
    cm["pull_request_review_id"] = id;
    cm["pull_request_url"] = pullURL;
    cm["pull_request_review_url"] = pullURL + "/reviews/" + std::to_string(id);
    cm["url"] = repoAPI + "/pulls/comments/" + cids;
    cm["html_url"] = webPull + "#discussion_r" + cids;
    cm["path"] = runtime::AsString(entry.if_contains("path"));
    cm["body"] = runtime::AsString(entry.if_contains("body"));
    cm["commit_id"] = commit;
    cm["original_commit_id"] = commit;
    cm["diff_hunk"] = hunks[i];
    cm["user"] = user;
    cm["created_at"] = now;
    cm["updated_at"] = now;
    cm["author_association"] = assoc;
    cm["in_reply_to_id"] = nullptr;
    putLine(cm, entry, "line", false);
    putLine(cm, entry, "position", true);
    putLine(cm, entry, "start_line", false);
    const std::string side = runtime::AsString(entry.if_contains("side"));
    cm["side"] = side.empty() ? "RIGHT" : side;
    const std::string startSide = runtime::AsString(entry.if_contains("start_side"));
    cm["start_side"] = startSide.empty() ? json::Value(nullptr) : json::Value(startSide);
    cm["reactions"] = ghReactionRollup(nullptr, repoAPI + "/pulls/comments/" + cids + "/reactions");
    c.Store->Put(kRegReviewComment, cids, rec);
  }

  const std::string type = "github-notifications/subscribers-of-" + owner + "/" + repo + "/pulls/" + std::to_string(n);
  json::Object payload;
  payload["id"] = "evt_" + std::to_string(c.NextSeq("event:id"));
  payload["type"] = type;
  payload["action"] = event.empty() ? "created" : "submitted";
  payload["created"] = c.Now().sec;
  payload["review"] = review;
  json::Object pullRef, repoRef;
  pullRef["number"] = n;
  pullRef["url"] = pullURL;
  repoRef["full_name"] = owner + "/" + repo;
  payload["pull_request"] = std::move(pullRef);
  payload["repository"] = std::move(repoRef);
  payload["sender"] = user;
  c.Emit("eff_pull_request_review_notification", type, std::move(payload));
  c.JSON(200, json::Value(std::move(review)));
}

}  // namespace twin
