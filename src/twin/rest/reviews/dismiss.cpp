// PUT /repos/{owner}/{repo}/pulls/{pull_number}/reviews/{review_id}/dismissals:
// a caller with push standing dismisses an approving or change-requesting
// review with a message. The review becomes DISMISSED and keeps the
// message, the time and who dismissed it; the pull request's updated_at
// takes the request's time. The answer is a fresh review object that shows
// none of the dismissal keys. Emits no effect.
//
// Only reviews of the path's pull request are reached: a review that names
// no pull request at all belongs to none, so that push standing on one
// repository cannot dismiss reviews of another.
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
using runtime::Field;
using runtime::ObjectField;
using runtime::ConstRecord;
using runtime::Record;
using runtime::StringField;

std::string docsURL() {
  return std::string(docsBaseURL) + "/rest/pulls/reviews#dismiss-a-review-for-a-pull-request";
}

void notFound(runtime::Ctx& c) { c.JSON(404, ghErrorEnvelope("Not Found", docsURL(), 404)); }

// Answers 422 with a single field error, so the handler reports one problem at a time and returns
// right after.
void validationFailed(runtime::Ctx& c, std::string_view field, std::string_view code) {
  json::Array items;
  items.push_back(ghFieldError("PullRequestReview", field, code));
  c.JSON(422, ghValidationFailed(docsURL(), std::move(items)));
}

// Under the path's review id as written, else the first in key order whose
// id reads as it (a non-zero one).
std::optional<FoundReview> findReview(const runtime::Ctx& c, const std::string& idText) {
  if (ConstRecord r = c.Store->Get(kRegReview, idText)) return FoundReview{r, idText};
  // Zero stands for text that gives no number. Stopping here keeps records whose id also reads as
  // 0 from matching it.
  const int64_t n = AsInt64(json::Value(idText));
  if (n == 0) return std::nullopt;
  std::optional<FoundReview> found;
  c.Store->ForEach(kRegReview, [&](const std::string& key, const Record& rec) {
    // The key is kept with the record because the handler writes the review back under it, and it
    // can differ from the id in the path.
    if (!found && rec && AsInt64(Field(rec, "id")) == n) found = FoundReview{rec, key};
  });
  return found;
}

// Tries three sources in turn: the URL, then pull_number, then pull_request_key. The first one
// present decides alone, so a URL for another pull is a refusal even if a later field would match.
// k must be lower case.
bool belongsToPull(const json::Object& review, const std::string& k, const std::string& number) {
  std::string url = runtime::ToLower(StringField(review, "pull_request_url"));
  if (!url.empty()) {
    if (url.back() == '/') url.pop_back();
    // For k "octo/app" and number "7" the URL must end in "/repos/octo/app/pulls/7". The leading
    // "/repos/" keeps an owner such as "myocto" out, and the slash before the number keeps pull 17
    // out.
    return url.ends_with("/repos/" + k + "/pulls/" + number);
  }
  const json::Value* pullNumber = Field(review, "pull_number");
  if (const std::string_view text = StringField(review, "pull_number"); !text.empty()) return text == number;
  if (const int64_t at = AsInt64(pullNumber); at != 0) return at == AsInt64(json::Value(number));
  const std::string key = runtime::ToLower(StringField(review, "pull_request_key"));
  return !key.empty() && key == k + "#" + number;
}

// Builds the object key by key instead of copying the record, so a stored key reaches the answer
// only if it is named here.
json::Object render(const json::Object& review, const std::string& o, const std::string& r,
                    const std::string& number, const std::string& idText) {
  // Empty text counts as absent here, whereas storedOr below takes any value the field holds,
  // whatever its type.
  auto textOr = [&](std::string_view key, std::string fallback) {
    const std::string_view v = StringField(review, key);
    return v.empty() ? std::move(fallback) : std::string(v);
  };
  auto storedOr = [&](std::string_view key, json::Value fallback) {
    const json::Value* v = Field(review, key);
    return v ? json::Copy(*v) : std::move(fallback);
  };
  // With o "octo", r "app", number "7" and idText "80" the fallback path is
  // "/octo/app/pull/7#pullrequestreview-80". The web path says "pull" where the API path below
  // says "pulls".
  const std::string html = textOr("html_url", std::string(webBaseURL) + "/" + o + "/" + r + "/pull/" + number +
                                                  "#pullrequestreview-" + idText);
  const std::string pull = textOr("pull_request_url", std::string(apiBaseURL) + "/repos/" + o + "/" + r + "/pulls/" + number);
  json::Object out;
  out["id"] = storedOr("id", json::Value(AsInt64(json::Value(idText))));
  out["node_id"] = StringField(review, "node_id");
  out["user"] = storedOr("user", nullptr);
  out["body"] = StringField(review, "body");
  out["state"] = "DISMISSED";
  out["commit_id"] = storedOr("commit_id", nullptr);
  out["html_url"] = html;
  out["pull_request_url"] = pull;
  const json::Object* links = ObjectField(review, "_links");
  // Stored links are taken whole. Otherwise they are built from the same two URLs shown above, so
  // the two places agree.
  out["_links"] = links ? json::Value(json::Copy(*links)) : json::Value(reviewsLinks(html, pull));
  out["author_association"] = StringField(review, "author_association");
  // These keys are left out when the review lacks them, rather than shown as null.
  for (std::string_view key : {"submitted_at", "body_text", "body_html"})
    if (const json::Value* v = Field(review, key)) out[key] = json::Copy(*v);
  return out;
}

}  // namespace

// Checks run from the path inward: repository, pull, review, push standing, body, message, state.
// Each one that fails returns before anything is written.
void Handle_iv_op_put_repos_owner_repo_pulls_pull_number_reviews_review_id_dismissals(runtime::Ctx& c) {
  if (!c.Store) return notFound(c);
  // Owner and repo are lowercased once here, since the register keys, the URL comparison and the
  // fallback URLs are all built from them.
  const std::string o = runtime::ToLower(c.Path("owner"));
  const std::string r = runtime::ToLower(c.Path("repo"));
  const std::string k = o + "/" + r;
  const std::string number = c.Path("pull_number");
  const std::string idText = c.Path("review_id");
  const std::string pullKey = k + "#" + number;
  // Comes before the pull lookup, so a hidden repository gives the same 404 whether or not the
  // pull exists.
  if (repositoryHiddenFromCaller(c, o, r)) return notFound(c);
  const ConstRecord pull = c.Store->Get(kRegPullRequest, pullKey);
  if (!pull) return notFound(c);
  const auto found = findReview(c, idText);
  if (!found || !belongsToPull(*found->record, k, number)) return notFound(c);
  const ConstRecord repository = c.Store->Get(kRegRepository, k);
  const std::optional<std::string> login = standingRequirePush(c, repository, docsURL());
  if (!login) return;
  if (ghBodyRefusal(c)) return;
  const auto [body, decoded] = c.BodyResult();
  const std::string_view message = StringField(body, "message");
  // Trimming serves only this test: a message of blanks is refused, but an accepted one is stored
  // with its outer spaces.
  if (runtime::TrimSpace(message).empty()) return validationFailed(c, "message", "missing_field");
  if (std::optional<json::Object> tooLong = tooLongItem("PullRequestReview", "message", Field(body, "message")))
    return c.JSON(422, ghValidationFailed(docsURL(), json::Array{std::move(*tooLong)}));
  // Compared in upper case, so a stored "approved" qualifies. Any other state is refused, which
  // includes DISMISSED, so a second dismissal gets 422 and the first message and time stand.
  const std::string state = runtime::ToUpper(StringField(*found->record, "state"));
  if (state != "APPROVED" && state != "CHANGES_REQUESTED") return validationFailed(c, "state", "invalid");

  // Read once, so dismissed_at and the pull's updated_at are the same.
  const std::string now = reviewsNow(c);
  // The changes go into copies, and the stored records stay as they were until the two Put calls
  // below.
  Record next = runtime::CopyRecord(found->record);
  (*next)["state"] = "DISMISSED";
  (*next)["dismissal_message"] = message;
  (*next)["dismissed_at"] = now;
  // Holds the whole user record when the login has one, else an object with the login alone.
  json::Object by;
  if (Record user = c.Store->Lookup(kRegUser, "login", *login)) by = *user;
  else by["login"] = *login;
  (*next)["dismissed_by"] = std::move(by);
  Record pullNext = runtime::CopyRecord(pull);
  (*pullNext)["updated_at"] = now;
  // Rendered from the changed copy. Both new records and the answer are complete before the first
  // Put, and no check stands between the two writes that could leave only one done.
  json::Object out = render(*next, o, r, number, idText);
  c.Store->Put(kRegReview, found->key, next);
  c.Store->Put(kRegPullRequest, pullKey, pullNext);
  c.JSON(200, json::Value(std::move(out)));
}

}  // namespace twin
