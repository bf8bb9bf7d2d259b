// POST /repos/{owner}/{repo}/pulls/{pull_number}/comments/{comment_id}/replies:
// an answer to the first comment of a thread on a pull request. The reply
// takes the whole anchor of the comment it answers; a COMMENTED review that
// holds it is stored beside it, the pull request's review_comments count
// goes up by one, subscribers are notified, and the answer is 201 with the
// reply and a `Location` header.
//
// Who may reply: a known caller (else 401) who can read the repository (a
// private one is not found for anyone else), on a pull request that is not
// locked (a lock closes the conversation for replies as for new comments).
// Another's pending comment is not there to answer. The caller is recorded
// as the user their login resolves to. Refusals draw no id and write
// nothing.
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
  return std::string(docsBaseURL) + "/rest/pulls/comments#create-a-reply-for-a-review-comment";
}

void notFound(runtime::Ctx& c) { c.JSON(404, ghErrorEnvelope("Not Found", docsURL(), 404)); }

struct FoundPull {
  std::string key;
  ConstRecord record;
};

// Under K "#" m, else the first key in key order that, lower-cased, begins
// with K "#" and whose record's number is m.
std::optional<FoundPull> findPull(const runtime::Store& store, const std::string& key, int64_t m) {
  const std::string exact = key + "#" + std::to_string(m);
  if (ConstRecord r = store.Get(kRegPullRequest, exact)) return FoundPull{exact, r};
  std::optional<FoundPull> found;
  store.ForEach(kRegPullRequest, [&](const std::string& k, const Record& r) {
    if (!found && r && runtime::ToLower(k).starts_with(key + "#") && AsInt64(Field(r, "number")) == m)
      found = FoundPull{k, r};
  });
  return found;
}

bool isReply(const json::Object& comment) {
  const json::Value* v = Field(comment, "in_reply_to_id");
  return v && !v->is_null() && AsInt64(v) != 0;
}

// The parent's value of the key as stored (null included), else the default.
json::Value inherit(const json::Object& parent, std::string_view key, json::Value fallback) {
  const json::Value* v = Field(parent, key);
  return v ? json::Copy(*v) : fallback;
}

bool unsetText(const json::Object& o, std::string_view key) { return StringField(o, key).empty(); }

// The caller's user record, completed with links, avatar, node id and kind
// where they are not a non-empty text.
json::Value simpleUser(const ConstRecord& identity) {
  if (!identity) return nullptr;
  json::Object u = json::Copy(*identity);
  const std::string login(StringField(u, "login"));
  const std::string id = std::to_string(AsInt64(Field(u, "id")));
  const std::string url = std::string(apiBaseURL) + "/users/" + login;
  if (unsetText(u, "node_id")) u["node_id"] = runtime::Base64Encode("04:User" + id);
  if (unsetText(u, "avatar_url")) u["avatar_url"] = std::string(avatarBaseURL) + "/u/" + id + "?v=4";
  if (unsetText(u, "url")) u["url"] = url;
  if (unsetText(u, "html_url")) u["html_url"] = std::string(webBaseURL) + "/" + login;
  for (const auto& t : ghUserURLTemplates())
    if (unsetText(u, t.key)) u[t.key] = url + std::string(t.suffix);
  if (unsetText(u, "type")) u["type"] = "User";
  if (unsetText(u, "user_view_type")) u["user_view_type"] = "public";
  if (!u.contains("site_admin")) u["site_admin"] = false;
  if (!u.contains("gravatar_id")) u["gravatar_id"] = "";
  return json::Value(std::move(u));
}

std::string authorAssociation(const std::string& login, const json::Object& repo, std::string_view pathOwner) {
  if (login.empty()) return "NONE";
  if (const std::string_view owner = StringField(runtime::ObjectField(repo, "owner"), "login");
      !owner.empty() && runtime::EqualFold(owner, login))
    return "OWNER";
  const std::string_view full = StringField(repo, "full_name");
  if (const size_t slash = full.find('/');
      slash != std::string_view::npos && slash > 0 && runtime::EqualFold(full.substr(0, slash), login))
    return "OWNER";
  if (issueTextCollaborator(repo, login)) return "COLLABORATOR";
  if (runtime::EqualFold(pathOwner, login)) return "OWNER";
  return "NONE";
}

}  // namespace

void Handle_iv_op_post_repos_owner_repo_pulls_pull_number_comments_comment_id_replies(runtime::Ctx& c) {
  const std::string owner = c.Path("owner");
  const std::string repo = c.Path("repo");
  const int64_t m = AsInt64(json::Value(c.Path("pull_number")));
  const int64_t parentID = AsInt64(json::Value(c.Path("comment_id")));
  const std::optional<std::string> caller = standingRequireIdentity(c, docsURL());
  if (!caller) return;
  if (!c.Store) return notFound(c);
  const auto repository = lookupRepository(c, owner, repo);
  if (!repository) return notFound(c);
  const std::optional<FoundPull> pull = findPull(*c.Store, repository->key, m);
  if (!pull) return notFound(c);
  if (const json::Value* locked = Field(pull->record, "locked"); locked && locked->is_bool() && locked->get_bool())
    return c.JSON(403, ghLockedForbidden(docsURL()));
  const ConstRecord parent = reviewCommentFindByID(*c.Store, parentID);
  if (!parent || !reviewCommentOnPull(*parent, owner, repo, m) || isReply(*parent) ||
      !reviewCommentVisible(c, *parent))
    return notFound(c);

  auto [decoded, decode] = c.BodyResult();
  const json::Value* text = decoded && decode == runtime::BodyOK ? decoded->if_contains("body") : nullptr;
  if (!text || !text->is_string())
    return c.JSON(422, ghInvalidRequest(docsURL(), {ghNotSupplied({"body"})}));
  if (tooLong(text, kBodyLength))
    return c.JSON(422, ghValidationFailed(docsURL(), json::Array{bodyTooLongItem("PullRequestReviewComment")}));

  const int64_t id = idMint(c, kIdReviewComment);
  const int64_t reviewID = idMint(c, kIdReview);
  const std::string now = reviewsNow(c);
  const std::string mText = std::to_string(m);
  const std::string i = std::to_string(id);
  const std::string url = std::string(apiBaseURL) + "/repos/" + owner + "/" + repo + "/pulls/comments/" + i;
  const std::string html = std::string(webBaseURL) + "/" + owner + "/" + repo + "/pull/" + mText + "#discussion_r" + i;
  const std::string pullURL = std::string(apiBaseURL) + "/repos/" + owner + "/" + repo + "/pulls/" + mText;
  const json::Value user = simpleUser(issueCallerRecord(c, *caller));
  const std::string association = authorAssociation(*caller, *repository->record, owner);

  json::Object reply;
  reply["id"] = id;
  reply["node_id"] = legacyNodeID("PullRequestReviewComment", id);
  reply["url"] = url;
  reply["pull_request_review_id"] = reviewID;
  reply["in_reply_to_id"] = parentID;
  for (std::string_view k : {"diff_hunk", "path", "commit_id"}) reply[k] = inherit(*parent, k, "");
  reply["original_commit_id"] = inherit(*parent, "original_commit_id", inherit(*parent, "commit_id", ""));
  for (std::string_view k : {"position", "line", "start_line", "start_side"}) reply[k] = inherit(*parent, k, nullptr);
  for (std::string_view k : {"position", "line", "start_line"}) {
    const std::string original = "original_" + std::string(k);
    reply[original] = inherit(*parent, original, inherit(*parent, k, nullptr));
  }
  reply["side"] = inherit(*parent, "side", "RIGHT");
  reply["subject_type"] = inherit(*parent, "subject_type", "line");
  reply["user"] = user;
  reply["body"] = json::Copy(*text);
  reply["created_at"] = now;
  reply["updated_at"] = now;
  reply["html_url"] = html;
  reply["pull_request_url"] = pullURL;
  reply["author_association"] = association;
  reply["_links"] = reviewCommentLinks(nullptr, url, html, pullURL);
  reply["reactions"] = issueReactionsDefault(url);
  c.Store->Put(kRegReviewComment, i, runtime::MakeRecord(reply));

  const std::string reviewHTML =
      std::string(webBaseURL) + "/" + owner + "/" + repo + "/pull/" + mText + "#pullrequestreview-" +
      std::to_string(reviewID);
  json::Object review;
  review["id"] = reviewID;
  review["node_id"] = legacyNodeID("PullRequestReview", reviewID);
  review["user"] = user;
  review["body"] = "";
  review["state"] = "COMMENTED";
  review["html_url"] = reviewHTML;
  review["pull_request_url"] = pullURL;
  review["submitted_at"] = now;
  review["commit_id"] = inherit(*parent, "commit_id", "");
  review["author_association"] = association;
  review["_links"] = json::Object{{"html", json::Object{{"href", reviewHTML}}},
                                  {"pull_request", json::Object{{"href", pullURL}}}};
  c.Store->Put(kRegReview, std::to_string(reviewID), runtime::MakeRecord(std::move(review)));

  reviewCommentRaiseCount(c, pull->key, pull->record, now);

  json::Object payload;
  payload["action"] = "created";
  payload["comment"] = reply;
  payload["pull_request"] = json::Object{{"number", m}, {"url", pullURL}};
  payload["repository"] = json::Object{{"full_name", owner + "/" + repo}};
  payload["created"] = runtime::ParseUnixSeconds(json::Value(now)).value_or(0);
  c.Emit("eff_review_comment_reply_notifications",
         "github-notifications/subscribers-of-" + owner + "/" + repo + "/pulls/" + mText, std::move(payload));
  // (A fresh id has no reactions, unless a seed recorded some for it.)
  if (auto counted = ReviewReactions(*c.Store).Counted(reply, id, url)) reply["reactions"] = std::move(*counted);
  c.JSONWithHeaders(201, json::Value(std::move(reply)), {{"Location", url}});
}

}  // namespace twin
