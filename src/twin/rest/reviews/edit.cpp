// PUT /repos/{owner}/{repo}/pulls/{pull_number}/reviews/{review_id}:
// replaces the body of a review in any state (pending, submitted or
// dismissed) and answers the review. Only "body" changes in the world.
//
// Only the review's author edits it (reviews/lifecycle.hpp). The answer
// shows every stored key with its defaults, never body_text or body_html
// (they may describe the old body). Emits no effect.
#include "runtime/ctx.hpp"
#include "runtime/values.hpp"
#include "twin/error_envelope.hpp"
#include "twin/hosts.hpp"
#include "twin/registers.hpp"
#include "twin/repository_standing.hpp"
#include "twin/rest/lookup.hpp"
#include "twin/rest/reviews/lifecycle.hpp"
#include "twin/rest/reviews/wire.hpp"
#include "twin/routes.hpp"
#include "twin/text_limits.hpp"

#include <optional>
#include <string>

namespace twin {

namespace {

using runtime::AsInt64;
using runtime::ConstRecord;
using runtime::Field;
using runtime::ObjectField;
using runtime::Record;
using runtime::StringField;

std::string docsURL() {
  return std::string(docsBaseURL) + "/rest/pulls/reviews#update-a-review-for-a-pull-request";
}

void notFound(runtime::Ctx& c) { c.JSON(404, ghErrorEnvelope("Not Found", docsURL(), 404)); }

void bodyMissing(runtime::Ctx& c) {
  c.JSON(422, ghErrorEnvelope("Invalid request.\n\n\"body\" wasn't supplied.", docsURL(), 422));
}

// The suffix must already be lower-case, since only the URL is lowered here. Because it starts at
// "/repos/", a URL ending in "/pulls/17" does not pass for pull request 7.
bool endsWithPull(std::string_view url, const std::string& suffix) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return runtime::ToLower(url).ends_with(suffix);
}

// The first evidence present decides alone: pull_request_url, then pull_number, then the href
// under _links. A pull_request_url for another pull request refuses the review even if its
// pull_number matches, and a review that names nothing passes.
bool reviewBelongs(const json::Object& review, const std::string& suffix, int64_t n) {
  if (const std::string_view url = StringField(review, "pull_request_url"); !url.empty())
    return endsWithPull(url, suffix);
  if (const json::Value* v = Field(review, "pull_number")) return AsInt64(v) == n;
  const std::string_view href = StringField(ObjectField(ObjectField(review, "_links"), "pull_request"), "href");
  return href.empty() || endsWithPull(href, suffix);
}

// Under R "#" n, else any record numbered n that names the repository
// R (base.repo.full_name, else repository_full_name) or names none.
bool pullRequestExists(const runtime::Ctx& c, const std::string& k, int64_t n) {
  if (c.Store->Get(kRegPullRequest, k + "#" + std::to_string(n))) return true;
  bool found = false;
  c.Store->ForEach(kRegPullRequest, [&](const std::string&, const Record& rec) {
    if (found || !rec || AsInt64(Field(rec, "number")) != n) return;
    std::string_view named = StringField(ObjectField(ObjectField(*rec, "base"), "repo"), "full_name");
    if (named.empty()) named = StringField(rec, "repository_full_name");
    found = named.empty() || runtime::ToLower(named) == k;
  });
  return found;
}

// The author: the stored object (else the caller's record), laid over the
// user record of its login and over that login's defaults.
std::pair<json::Value, std::string> renderUser(const runtime::Ctx& c, const json::Object& review) {
  const json::Object* stored = ObjectField(review, "user");
  std::string login(StringField(stored, "login"));
  // Declared at this level because stored may point into this record until the copies below are
  // made.
  ConstRecord identity;
  if (login.empty()) {
    identity = standingCallerRecord(c);
    if (identity) {
      login = std::string(StringField(identity, "login"));
      // A stored object without a login stays the top layer; the caller's record then supplies
      // only the login used for the layers beneath it.
      if (!stored) stored = identity.get();
    }
  }
  if (login.empty() && !stored) return {nullptr, ""};
  json::Object user;
  if (!login.empty()) {
    // user is empty here, so every default is written; the user record and then the stored object
    // overwrite them key by key, with null and empty values too.
    reviewsUserDefaults(user, login, std::string(webBaseURL) + "/images/error/octocat_happy.gif", false);
    if (Record rec = c.Store->Lookup(kRegUser, "login", login))
      for (const auto& kv : *rec) user[kv.key()] = json::Copy(kv.value());
  }
  if (stored)
    for (const auto& kv : *stored) user[kv.key()] = json::Copy(kv.value());
  // Needed even after the defaults, since a later layer may have overwritten this key with an
  // empty value.
  if (StringField(user, "user_view_type").empty()) user["user_view_type"] = "public";
  std::string answered(StringField(user, "login"));
  return {json::Value(std::move(user)), std::move(answered)};
}

}  // namespace

void Handle_iv_op_put_repos_owner_repo_pulls_pull_number_reviews_review_id(runtime::Ctx& c) {
  if (!c.Store) return notFound(c);
  const std::string owner = c.Path("owner");
  const std::string repo = c.Path("repo");
  const std::optional<int64_t> number = reviewsPathNumber(c.Path("pull_number"));
  if (!number) return notFound(c);
  const auto repository = lookupRepository(c, owner, repo, {.search = RepoSearch::KeyOnly});
  ConstRecord repoRecord = repository ? repository->record : nullptr;
  const std::string k = runtime::ToLower(owner + "/" + repo);
  if (!repoRecord) {
    // No record under the key: any whose full_name is the path's.
    c.Store->ForEach(kRegRepository, [&](const std::string&, const Record& rec) {
      if (!repoRecord && rec && runtime::ToLower(StringField(rec, "full_name")) == k) repoRecord = rec;
    });
    // A record taken from the scan must also pass the read check, and failing it gives the same
    // 404 as having no record at all.
    if (!repoRecord || !standingCanRead(c, repoRecord)) return notFound(c);
  }
  if (!pullRequestExists(c, k, *number)) return notFound(c);
  const std::optional<int64_t> reviewID = reviewsPathNumber(c.Path("review_id"));
  if (!reviewID) return notFound(c);
  // The key is kept with the record because a review with id 80 may sit under a key other than
  // "80", and the edited copy must replace that same entry.
  const auto found = reviewsFindWithKey(c, *reviewID);
  const std::string n = std::to_string(*number);
  if (!found || !reviewBelongs(*found->record, runtime::ToLower("/repos/" + owner + "/" + repo + "/pulls/" + n),
                               *number))
    return notFound(c);
  const ReviewAuthorGate gate = reviewsRequireAuthor(c, *found->record, repoRecord.get(), docsURL());
  if (gate.hidden) return notFound(c);
  // An empty login without hidden means the gate has already written its 401 or 403, so a second
  // answer must not follow.
  if (!gate.login) return;

  const auto [body, decoded] = c.BodyResult();
  const json::Value* text = decoded == runtime::BodyOK ? Field(body, "body") : nullptr;
  // An undecodable body, a missing key, a non-string and "" all get this answer; text of spaces
  // alone is accepted.
  if (!text || !text->is_string() || text->get_string().empty()) return bodyMissing(c);
  if (tooLong(text, kBodyLength))
    return c.JSON(422, ghValidationFailed(docsURL(), json::Array{bodyTooLongItem("PullRequestReview")}));

  // The stored record is not changed in place: the new body goes into a copy, and the defaults
  // below go into a second copy that is answered but not stored.
  Record next = runtime::CopyRecord(found->record);
  (*next)["body"] = json::Copy(*text);

  json::Object out = json::Copy(*next);
  const int64_t stored = AsInt64(Field(out, "id"));
  // A stored id that reads as 0 gives way to the path's id, and the chosen one also builds node_id
  // and html_url: for 80, a missing node_id becomes "PRR_kwDO80".
  const int64_t id = stored != 0 ? stored : *reviewID;
  out["id"] = id;
  if (StringField(out, "node_id").empty()) out["node_id"] = "PRR_kwDO" + std::to_string(id);
  auto [user, login] = renderUser(c, out);
  out["user"] = std::move(user);
  if (StringField(out, "state").empty()) out["state"] = "PENDING";
  if (!out.contains("commit_id")) out["commit_id"] = nullptr;
  if (StringField(out, "html_url").empty())
    out["html_url"] = std::string(webBaseURL) + "/" + owner + "/" + repo + "/pull/" + n + "#pullrequestreview-" +
                      std::to_string(id);
  if (StringField(out, "pull_request_url").empty())
    out["pull_request_url"] = std::string(apiBaseURL) + "/repos/" + owner + "/" + repo + "/pulls/" + n;
  // Comes after both URLs are filled, since the links are built from them. An empty _links object
  // counts as missing.
  if (const json::Object* links = ObjectField(out, "_links"); !links || links->empty())
    out["_links"] = reviewsLinks(StringField(out, "html_url"), StringField(out, "pull_request_url"));
  if (StringField(out, "author_association").empty()) {
    if (login.empty()) login = standingCallerLogin(c).value_or("");
    // The path's owner stands in when the repository record has no owner.login; with no login at
    // all the result is NONE.
    out["author_association"] = reviewsAssociation(repoRecord.get(), login, {.ownerFallback = owner});
  }
  if (StringField(out, "submitted_at").empty()) out.erase("submitted_at");
  out.erase("body_text");
  out.erase("body_html");
  // Written only after every refusal has returned, so a refused request leaves the stored review
  // unchanged.
  c.Store->Put(kRegReview, found->key, next);
  c.JSON(200, json::Value(std::move(out)));
}

}  // namespace twin
