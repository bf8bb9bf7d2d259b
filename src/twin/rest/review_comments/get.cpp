// GET /repos/{owner}/{repo}/pulls/comments/{comment_id}: one review comment.
//
// This operation writes its own form of the review comment object: stored
// values pass through where the lists normalise them, a missing node id is
// made from the id, the author association is worked out from the
// repository, the author is completed from their user record, and the body
// forms follow the commit-comment media types. A comment of another
// repository, and another's pending comment, are not found; so is any
// comment of a private repository the caller may not read. Changes nothing
// stored.
#include "runtime/ctx.hpp"
#include "runtime/http_util.hpp"
#include "runtime/values.hpp"
#include "twin/error_envelope.hpp"
#include "twin/hosts.hpp"
#include "twin/registers.hpp"
#include "twin/resource_ids.hpp"
#include "twin/rest/lookup.hpp"
#include "twin/rest/review_comments/wire.hpp"
#include "twin/rest/reviews/wire.hpp"
#include "twin/routes.hpp"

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
  return std::string(docsBaseURL) + "/rest/pulls/comments#get-a-review-comment-for-a-pull-request";
}

// Each refusal of this handler ends here, so a missing comment and one the caller may not see give
// the same answer.
void notFound(runtime::Ctx& c) { c.JSON(404, ghErrorEnvelope("Not Found", docsURL(), 404)); }

// Under the id text as sent, else by that "id" text, else (a decimal
// integer) the first whose "id" reads as it.
ConstRecord lookup(const runtime::Store& store, const std::string& text) {
  // An empty id text finds nothing and never reaches the store.
  if (text.empty()) return nullptr;
  // The exact key goes first, so a record kept under the text wins over another whose "id" equals
  // it. The search by number is last and is tried only when the text parses as an integer.
  if (ConstRecord r = store.Get(kRegReviewComment, text)) return r;
  if (ConstRecord r = store.Lookup(kRegReviewComment, "id", text)) return r;
  const std::optional<int64_t> n = runtime::ParseDecimalInt64(text);
  return n ? reviewCommentFindByID(store, *n) : nullptr;
}

// A stored pull URL decides alone: when it names another repository, the name fields are not
// consulted. Only the URL is lower-cased, so `key` has to be in lower case already. The slash and
// "/pulls/" around the key keep "octo/app" from matching a URL of "octo/app2".
bool belongsTo(const json::Object& comment, const std::string& key) {
  if (const std::string_view url = StringField(comment, "pull_request_url"); !url.empty())
    return runtime::ToLower(url).find("/repos/" + key + "/pulls/") != std::string::npos;
  // The first non-empty name settles it; a mismatch does not move on to the next field.
  for (std::string_view k : {"repository_full_name", "repo_full_name", "full_name"}) {
    if (const std::string_view name = StringField(comment, k); !name.empty()) return runtime::EqualFold(name, key);
  }
  // A comment with neither a pull URL nor a repository name is accepted under whichever repository
  // was asked for.
  return true;
}

// What follows the last "/pulls/" of the pull URL, slashes trimmed; else
// the stored pull_number.
std::string pullNumber(const json::Object& comment) {
  if (const std::string_view url = StringField(comment, "pull_request_url"); !url.empty()) {
    const size_t at = url.rfind("/pulls/");
    // A URL without "/pulls/" yields no number, even if pull_number is stored; that field is read
    // only when the URL is empty.
    if (at == std::string_view::npos) return "";
    // 7 is the length of "/pulls/". A URL ending in "/pulls/7/" gives "7"; the rest is not checked
    // to be a number.
    std::string_view rest = url.substr(at + 7);
    while (rest.starts_with('/')) rest.remove_prefix(1);
    while (rest.ends_with('/')) rest.remove_suffix(1);
    return std::string(rest);
  }
  if (const std::string_view text = StringField(comment, "pull_number"); !text.empty()) return std::string(text);
  // A number of 0 counts as none, so no link to pull request 0 is built.
  const int64_t n = AsInt64(Field(comment, "pull_number"));
  return n != 0 ? std::to_string(n) : "";
}

std::string authorLogin(const json::Object& comment) {
  // A user object is final: if its login is empty, the flat login fields below are not tried.
  if (const json::Object* user = runtime::ObjectField(comment, "user")) return std::string(StringField(*user, "login"));
  for (std::string_view k : {"user_login", "author_login", "login"})
    if (const std::string_view s = StringField(comment, k); !s.empty()) return std::string(s);
  return "";
}

// A stored association wins here, while the edit operation's `association` puts owner and
// collaborator first and the stored value last.
std::string authorAssociation(const json::Object& comment, const json::Object& repo, std::string_view pathOwner) {
  if (const std::string_view stored = StringField(comment, "author_association"); !stored.empty())
    return std::string(stored);
  const std::string author = authorLogin(comment);
  // Returning early keeps an empty author from being compared with the owner or with an empty
  // collaborator entry.
  if (author.empty()) return "NONE";
  // Tested before the collaborators, so an owner who is also listed there reads OWNER.
  if (runtime::EqualFold(author, repositoryOwnerLogin(repo, pathOwner))) return "OWNER";
  if (const json::Value* list = Field(repo, "collaborators"); list && list->is_array()) {
    for (const json::Value& entry : list->get_array())
      if (const auto* s = entry.if_string(); s && runtime::EqualFold(std::string_view(s->data(), s->size()), author))
        return "COLLABORATOR";
  }
  return "NONE";
}

bool unsetText(const json::Object& o, std::string_view key) { return StringField(o, key).empty(); }

// Fills a copy of the stored user in three steps: its own fields, then the user record found by
// login, then defaults. The stored comment stays unchanged. A user that is not an object gives
// null, even when `authorLogin` finds a name in a flat field.
json::Value user(const runtime::Ctx& c, const json::Value* stored) {
  const json::Object* o = stored ? stored->if_object() : nullptr;
  if (!o) return nullptr;
  json::Object u = json::Copy(*o);
  const std::string login(StringField(*o, "login"));
  if (!login.empty()) {
    if (const Record known = c.Store->Lookup(kRegUser, "login", login)) {
      // Only these fields are taken from the user record, so nothing else kept there reaches the
      // answer. A field present but empty is not taken from it either: a stored node_id of ""
      // skips the record's value and is made from the id below.
      for (std::string_view k : {"id", "node_id", "type", "site_admin", "avatar_url", "gravatar_id", "html_url", "url",
                                 "user_view_type"})
        if (!u.contains(k))
          if (const json::Value* v = Field(known, k)) u[k] = json::Copy(*v);
    }
  }
  // Read after the merge, so an id supplied by the user record also goes into the node id and
  // avatar URL made below. With no id in either place it is 0.
  const int64_t id = AsInt64(Field(u, "id"));
  u["id"] = id;
  if (unsetText(u, "node_id")) u["node_id"] = legacyNodeID("User", id);
  // The three URLs are made up only for a user with a login; without one, unset URLs stay as they
  // are.
  if (unsetText(u, "avatar_url") && !login.empty())
    u["avatar_url"] = std::string(avatarBaseURL) + "/u/" + std::to_string(id) + "?v=4";
  if (!u.contains("gravatar_id")) u["gravatar_id"] = "";
  if (unsetText(u, "url") && !login.empty()) u["url"] = std::string(apiBaseURL) + "/users/" + login;
  if (unsetText(u, "html_url") && !login.empty()) u["html_url"] = std::string(webBaseURL) + "/" + login;
  if (unsetText(u, "type")) u["type"] = "User";
  if (!u.contains("site_admin")) u["site_admin"] = false;
  if (unsetText(u, "user_view_type")) u["user_view_type"] = "public";
  return json::Value(std::move(u));
}

// Null when absent or null, else the value as an integer.
json::Value nullableInt(const json::Object& o, std::string_view key) {
  const json::Value* v = Field(o, key);
  if (!v || v->is_null()) return nullptr;
  return AsInt64(v);
}

std::string textOr(const json::Object& o, std::string_view key, std::string fallback) {
  const std::string_view v = StringField(o, key);
  return v.empty() ? fallback : std::string(v);
}

// The order matters: the id goes into the URLs, the URLs into "_links" and the reactions, and
// created_at stands in for a missing updated_at.
json::Object render(const runtime::Ctx& c, const json::Object& comment, const FoundRepository& repo,
                    std::string_view pathOwner, std::string_view idText) {
  json::Object out;
  int64_t id = AsInt64(Field(comment, "id"));
  // A record without an id takes it from the path: one stored under key "12" answers with id 12.
  if (id == 0) id = AsInt64(json::Value(idText));
  const std::string i = std::to_string(id);
  const std::string& fullName = repo.fullName;
  const std::string n = pullNumber(comment);
  out["id"] = id;
  out["node_id"] = textOr(comment, "node_id", legacyNodeID("PullRequestReviewComment", id));
  const std::string url = textOr(comment, "url", std::string(apiBaseURL) + "/repos/" + fullName + "/pulls/comments/" + i);
  std::string pullURL(StringField(comment, "pull_request_url"));
  // A comment placed only by pull_number 7 gets a URL ending in "/pulls/7". With no number at all,
  // this and html_url stay empty text unless stored.
  if (pullURL.empty() && !n.empty()) pullURL = std::string(apiBaseURL) + "/repos/" + fullName + "/pulls/" + n;
  const std::string html =
      textOr(comment, "html_url",
             n.empty() ? "" : std::string(webBaseURL) + "/" + fullName + "/pull/" + n + "#discussion_r" + i);
  out["url"] = url;
  out["html_url"] = html;
  out["pull_request_url"] = pullURL;
  // These texts are written as "" when absent, whereas the numbers below become null.
  for (std::string_view k : {"diff_hunk", "path", "commit_id"}) out[k] = std::string(StringField(comment, k));
  out["original_commit_id"] = textOr(comment, "original_commit_id", std::string(StringField(comment, "commit_id")));
  for (std::string_view k : {"pull_request_review_id", "line", "original_line", "start_line", "original_start_line",
                             "position", "original_position"})
    out[k] = nullableInt(comment, k);
  const json::Value* startSide = Field(comment, "start_side");
  out["start_side"] = startSide ? json::Copy(*startSide) : json::Value(nullptr);
  out["user"] = user(c, Field(comment, "user"));
  out["author_association"] = authorAssociation(comment, *repo.record, pathOwner);
  out["created_at"] = textOr(comment, "created_at", "");
  // Must run before updated_at is set, which copies this value when it has none of its own.
  if (out["created_at"].get_string().empty()) out["created_at"] = reviewsNow(c);
  out["updated_at"] = textOr(comment, "updated_at", std::string(out["created_at"].get_string()));
  out["side"] = textOr(comment, "side", "RIGHT");
  out["subject_type"] = textOr(comment, "subject_type", "line");
  out["_links"] = reviewCommentLinks(runtime::ObjectField(comment, "_links"), url, html, pullURL);
  // Left out for a comment that is not a reply, instead of being written as null.
  if (const json::Value* r = Field(comment, "in_reply_to_id"); r && !r->is_null()) out["in_reply_to_id"] = AsInt64(r);
  // Recorded reactions are counted as the lists count them; before any,
  // the stored summary as it is (none when none is stored).
  if (auto counted = ReviewReactions(*c.Store).Counted(comment, id, url))
    out["reactions"] = std::move(*counted);
  else if (const json::Value* r = Field(comment, "reactions"); r && !r->is_null())
    out["reactions"] = json::Copy(*r);

  const std::string body(StringField(comment, "body"));
  // Lower-cased because the media types below are matched in lower case, anywhere in the header.
  const std::string accept = runtime::ToLower(runtime::HeaderGet(c.Headers, "Accept"));
  const std::string text = textOr(comment, "body_text", body);
  const std::string bodyHTML = textOr(comment, "body_html", body.empty() ? "" : "<p>" + body + "</p>");
  // When the header names several forms, full wins over text and text over html, whatever their
  // order in it. The text and html forms leave out "body"; a header naming none of the three gets
  // "body" alone.
  if (accept.find("commitcomment.full+json") != std::string::npos) {
    out["body"] = body;
    out["body_text"] = text;
    out["body_html"] = bodyHTML;
  } else if (accept.find("commitcomment.text+json") != std::string::npos) {
    out["body_text"] = text;
  } else if (accept.find("commitcomment.html+json") != std::string::npos) {
    out["body_html"] = bodyHTML;
  } else {
    out["body"] = body;
  }
  return out;
}

}  // namespace

void Handle_iv_op_get_repos_owner_repo_pulls_comments_comment_id(runtime::Ctx& c) {
  // A pure read: its answer follows from the world and the request (the
  // acting user included) alone.
  c.ReusableAnswer();
  // Comes before the lookups because `lookup` and `render` use the store without checking it.
  if (!c.Store) return notFound(c);
  const std::string owner = c.Path("owner");
  const auto repository =
      lookupRepository(c, owner, c.Path("repo"), {.search = RepoSearch::FullNameOrOwnerName});
  if (!repository) return notFound(c);
  const std::string idText = c.Path("comment_id");
  const ConstRecord comment = lookup(*c.Store, idText);
  // The null test has to stay first, as the other two read the comment. The repository test uses
  // the key, while `render` builds its URLs from the full name.
  if (!comment || !belongsTo(*comment, repository->key) || !reviewCommentVisible(c, *comment)) return notFound(c);
  c.JSON(200, json::Value(render(c, *comment, *repository, owner, idText)));
}

}  // namespace twin
