// PATCH /repos/{owner}/{repo}/pulls/comments/{comment_id}: replaces the
// body of a review comment and stamps it with the request's time.
//
// The comment is found leniently: its number is the path text read as a
// number ("12.7" reaches 12, " 12" nothing), under its decimal key, else as
// the first comment in key order with that id; the edited copy goes back
// under the key it was found under. A comment of another repository, a
// pending comment of someone else's review and any comment of a private
// repository the caller may not read are not found.
//
// Who may edit: the comment's author alone (logins equal ignoring case);
// another known caller gets 403, the repository's owner too. A comment
// without an author may be edited by a caller who may push to the
// repository it was placed in. Callers unknown to the twin get 403. Each
// refusal comes before the body is looked at and changes nothing.
//
// The answer is this operation's own form of the comment (26 keys, and
// "in_reply_to_id" for a reply): stored values pass through, and an author
// association worked out from the repository wins over a stored one.
#include "runtime/ctx.hpp"
#include "runtime/values.hpp"
#include "twin/error_envelope.hpp"
#include "twin/hosts.hpp"
#include "twin/registers.hpp"
#include "twin/repository_standing.hpp"
#include "twin/resource_ids.hpp"
#include "twin/rest/issues/wire.hpp"
#include "twin/rest/lookup.hpp"
#include "twin/rest/review_comments/wire.hpp"
#include "twin/rest/reviews/wire.hpp"
#include "twin/routes.hpp"
#include "twin/text_limits.hpp"

#include <optional>
#include <string>

namespace twin {

namespace {

using runtime::AsInt64;
using runtime::Field;
using runtime::ConstRecord;
using runtime::Record;
using runtime::StringField;

std::string docsURL() {
  return std::string(docsBaseURL) + "/rest/pulls/comments#update-a-review-comment-for-a-pull-request";
}

void answerError(runtime::Ctx& c, std::string_view message, int status) {
  c.JSON(status, ghErrorEnvelope(message, docsURL(), status));
}

std::string textOr(const json::Object& o, std::string_view key, const std::string& fallback) {
  const std::string_view v = StringField(o, key);
  return v.empty() ? fallback : std::string(v);
}

json::Value storedOrNull(const json::Object& o, std::string_view key) {
  const json::Value* v = Field(o, key);
  return v ? json::Copy(*v) : json::Value(nullptr);
}

// The last "/"-separated segment of the pull URL (trailing "/" removed)
// when it reads as a decimal integer, as written; else "".
std::string pullNumberText(const json::Object& comment) {
  std::string_view url = StringField(comment, "pull_request_url");
  while (url.ends_with('/')) url.remove_suffix(1);
  const std::string_view last = url.substr(url.rfind('/') == std::string_view::npos ? 0 : url.rfind('/') + 1);
  return runtime::ParseDecimalInt64(last) ? std::string(last) : "";
}

std::string association(const runtime::Ctx& c, const json::Object& comment, const json::Object& repo,
                        std::string_view pathOwner) {
  std::string author(StringField(runtime::ObjectField(comment, "user"), "login"));
  if (author.empty()) author = standingCallerLogin(c).value_or("");
  if (!author.empty() && runtime::EqualFold(author, repositoryOwnerLogin(repo, pathOwner))) return "OWNER";
  if (issueTextCollaborator(repo, author)) return "COLLABORATOR";
  return textOr(comment, "author_association", "NONE");
}

// A known caller who wrote the comment; for a comment that names no author,
// a known caller who may push to the repository it was placed in (a comment
// placed nowhere has nobody who may).
bool mayEdit(const runtime::Ctx& c, const json::Object& comment, const json::Object& repo) {
  const std::optional<std::string> caller = standingCallerLogin(c);
  if (!caller) return false;
  const std::string_view author = StringField(runtime::ObjectField(comment, "user"), "login");
  if (!author.empty()) return runtime::EqualFold(standingResolveLogin(c, author), *caller);
  return !StringField(comment, "pull_request_url").empty() && standingMayPush(c, &repo, *caller);
}

json::Object render(const runtime::Ctx& c, const json::Object& comment, const FoundRepository& repo,
                    std::string_view pathOwner, int64_t number) {
  json::Object out;
  int64_t id = AsInt64(Field(comment, "id"));
  if (id == 0) id = number;
  const std::string i = std::to_string(id);
  const std::string& fullName = repo.fullName;
  const std::string url = textOr(comment, "url", std::string(apiBaseURL) + "/repos/" + fullName + "/pulls/comments/" + i);
  const std::string pullURL = textOr(comment, "pull_request_url", std::string(apiBaseURL) + "/repos/" + fullName + "/pulls");
  const std::string html = textOr(
      comment, "html_url", std::string(webBaseURL) + "/" + fullName + "/pull/" + pullNumberText(comment) + "#discussion_r" + i);
  out["id"] = id;
  out["node_id"] = textOr(comment, "node_id", legacyNodeID("PullRequestReviewComment", id));
  out["url"] = url;
  out["html_url"] = html;
  out["pull_request_url"] = pullURL;
  for (std::string_view k : {"diff_hunk", "path", "commit_id"}) out[k] = std::string(StringField(comment, k));
  out["original_commit_id"] = textOr(comment, "original_commit_id", std::string(StringField(comment, "commit_id")));
  for (std::string_view k : {"pull_request_review_id", "position", "original_position", "line", "original_line",
                             "start_line", "original_start_line", "start_side"})
    out[k] = storedOrNull(comment, k);
  if (comment.contains("user")) {
    out["user"] = storedOrNull(comment, "user");
  } else {
    const ConstRecord identity = standingCallerRecord(c);
    out["user"] = identity ? json::Value(json::Copy(*identity)) : json::Value(nullptr);
  }
  out["author_association"] = association(c, comment, *repo.record, pathOwner);
  out["body"] = std::string(StringField(comment, "body"));
  out["updated_at"] = std::string(StringField(comment, "updated_at"));
  out["created_at"] = textOr(comment, "created_at", std::string(out["updated_at"].get_string()));
  out["side"] = textOr(comment, "side", "RIGHT");
  out["subject_type"] = textOr(comment, "subject_type", "line");
  if (auto counted = ReviewReactions(*c.Store).Counted(comment, id, url)) {
    out["reactions"] = std::move(*counted);
  } else if (const json::Value* r = Field(comment, "reactions"); r && r->is_object()) {
    out["reactions"] = json::Copy(*r);
  } else {
    json::Object zeros{{"url", url + "/reactions"}, {"total_count", 0}};
    for (const std::string& k : reviewReactionContents()) zeros[k] = 0;
    out["reactions"] = std::move(zeros);
  }
  if (const json::Value* l = Field(comment, "_links"); l && l->is_object()) {
    out["_links"] = json::Copy(*l);
  } else {
    out["_links"] = reviewCommentLinks(nullptr, url, html, pullURL);
  }
  if (const json::Value* r = Field(comment, "in_reply_to_id"); r && !r->is_null()) out["in_reply_to_id"] = json::Copy(*r);
  return out;
}

}  // namespace

void Handle_iv_op_patch_repos_owner_repo_pulls_comments_comment_id(runtime::Ctx& c) {
  const std::string owner = c.Path("owner");
  const int64_t number = AsInt64(json::Value(c.Path("comment_id")));
  if (!c.Store) return answerError(c, "Not Found", 404);
  const auto repository = lookupRepository(c, owner, c.Path("repo"));
  if (!repository) return answerError(c, "Not Found", 404);
  std::string key;
  const ConstRecord comment = number > 0 ? reviewCommentFindByID(*c.Store, number, &key) : nullptr;
  if (!comment || !reviewCommentInRepository(*comment, repository->key) || !reviewCommentVisible(c, *comment))
    return answerError(c, "Not Found", 404);

  if (!mayEdit(c, *comment, *repository->record)) return answerError(c, "Forbidden", 403);

  auto [decoded, decode] = c.BodyResult();
  const json::Value* text = decoded && decode == runtime::BodyOK ? decoded->if_contains("body") : nullptr;
  if (!text || !text->is_string() || text->get_string().empty())
    return c.JSON(422, ghInvalidRequest(docsURL(), {ghNotSupplied({"body"})}));
  if (tooLong(text, kBodyLength))
    return c.JSON(422, ghValidationFailed(docsURL(), json::Array{bodyTooLongItem("PullRequestReviewComment")}));

  const Record copy = runtime::CopyRecord(comment);
  (*copy)["body"] = json::Copy(*text);
  (*copy)["updated_at"] = reviewsNow(c);
  c.Store->Put(kRegReviewComment, key, copy);
  c.JSON(200, json::Value(render(c, *copy, *repository, owner, number)));
}

}  // namespace twin
