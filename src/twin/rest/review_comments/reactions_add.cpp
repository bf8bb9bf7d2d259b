// POST /repos/{owner}/{repo}/pulls/comments/{comment_id}/reactions: the
// caller reacts to a review comment with one of the eight contents.
//
// Reacting is idempotent per comment, content and user: when the caller has
// already reacted so, that reaction is answered with 200 and nothing is
// written; otherwise a new reaction is stored and answered with 201. The
// comment's own stored reactions summary is left as it is (the lists count
// the reaction records).
//
// Who may react: a known caller (else 401) who can read the repository; the
// reaction's user is the user the caller's login resolves to, so every
// reaction has one. The comment is found under its number in decimal, else
// by its id; a comment whose URLs name another repository, and a pending
// comment of someone else's review, are not found. Refusals write nothing
// and draw no id.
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
  return std::string(docsBaseURL) + "/rest/reactions/reactions#create-reaction-for-a-pull-request-review-comment";
}

void notFound(runtime::Ctx& c) { c.JSON(404, ghErrorEnvelope("Not Found", docsURL(), 404)); }

// Whether one of the comment's URLs names the repository ("/repos/K"
// followed by "/" or at the end); a comment with none of them is
// everywhere.
bool commentInRepo(const json::Object& comment, const std::string& repoKey) {
  const std::string r = "/repos/" + repoKey;
  bool any = false;
  auto names = [&](std::string_view text, bool atEnd) {
    if (text.empty()) return false;
    any = true;
    const std::string lower = runtime::ToLower(text);
    return lower.find(r + "/") != std::string::npos || (atEnd && lower.ends_with(r));
  };
  for (std::string_view k : {"pull_request_url", "url", "html_url", "repository_url"})
    if (names(StringField(comment, k), true)) return true;
  const std::string_view self =
      StringField(runtime::ObjectField(runtime::ObjectField(comment, "_links"), "self"), "href");
  if (names(self, false)) return true;
  return !any;
}

// The caller's user record, with its links, avatar (by login) and kind
// filled in where they are absent; a stored empty text stays.
json::Value adder(const runtime::Ctx& c, const std::string& login) {
  const ConstRecord identity = issueCallerRecord(c, login);
  if (!identity) return nullptr;
  json::Object u = json::Copy(*identity);
  if (StringField(u, "login").empty()) u["login"] = login;
  const std::string name(StringField(u, "login"));
  const std::string url = std::string(apiBaseURL) + "/users/" + name;
  auto fill = [&](std::string_view key, json::Value v) {
    if (!u.contains(key)) u[key] = std::move(v);
  };
  fill("type", "User");
  fill("site_admin", false);
  fill("avatar_url", json::Value(std::string(avatarBaseURL) + "/u/" + name + "?v=4"));
  fill("url", json::Value(url));
  fill("html_url", json::Value(std::string(webBaseURL) + "/" + name));
  for (const auto& t : ghUserURLTemplates()) fill(t.key, json::Value(url + std::string(t.suffix)));
  fill("gravatar_id", "");
  fill("user_view_type", "public");
  return json::Value(std::move(u));
}

json::Object render(const json::Object& reaction, const json::Value& user) {
  json::Object out;
  out["id"] = AsInt64(Field(reaction, "id"));
  out["node_id"] = std::string(StringField(reaction, "node_id"));
  const json::Value* stored = Field(reaction, "user");
  out["user"] = stored && stored->is_object() ? json::Copy(*stored) : user;
  out["content"] = std::string(StringField(reaction, "content"));
  out["created_at"] = std::string(StringField(reaction, "created_at"));
  return out;
}

}  // namespace

void Handle_iv_op_post_repos_owner_repo_pulls_comments_comment_id_reactions(runtime::Ctx& c) {
  const std::optional<std::string> caller = standingRequireIdentity(c, docsURL());
  if (!caller) return;
  if (!c.Store) return notFound(c);
  const auto repository = lookupRepository(c, c.Path("owner"), c.Path("repo"), {.search = RepoSearch::KeyOnly});
  if (!repository) return notFound(c);
  const std::optional<int64_t> number = runtime::ParseDecimalInt64(runtime::TrimSpace(c.Path("comment_id")));
  if (!number) return notFound(c);
  const ConstRecord comment = reviewCommentFindByID(*c.Store, *number);
  if (!comment || !commentInRepo(*comment, repository->key) || !reviewCommentVisible(c, *comment))
    return notFound(c);

  auto [decoded, decode] = c.BodyResult();
  const json::Value* content = decoded && decode == runtime::BodyOK ? decoded->if_contains("content") : nullptr;
  if (!content) return c.JSON(422, ghInvalidRequest(docsURL(), {ghNotSupplied({"content"})}));
  if (std::string detail = ghEnumRefusal("content", content, reviewReactionContents()); !detail.empty())
    return c.JSON(422, ghInvalidRequest(docsURL(), {detail}));
  const std::string text(content->get_string());

  const json::Value user = adder(c, *caller);
  ConstRecord existing;
  for (const std::string& key : ReviewReactions(*c.Store).Keys(*number, &text)) {
    const ConstRecord r = c.Store->Get(kRegReaction, key);
    if (r && runtime::EqualFold(reviewReactionUserLogin(*r), *caller)) {
      existing = r;
      break;
    }
  }
  if (existing) return c.JSON(200, json::Value(render(*existing, user)));

  const int64_t id = idMint(c, kIdReaction);
  json::Object rec;
  rec["id"] = id;
  rec["node_id"] = legacyNodeID("Reaction", id);
  rec["content"] = text;
  rec["created_at"] = reviewsNow(c);
  rec["comment_id"] = *number;
  rec["user"] = user;
  const Record stored = runtime::MakeRecord(std::move(rec));
  c.Store->Put(kRegReaction, std::to_string(id), stored);
  c.JSON(201, json::Value(render(*stored, user)));
}

}  // namespace twin
