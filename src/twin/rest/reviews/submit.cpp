// POST /repos/{owner}/{repo}/pulls/{pull_number}/reviews/{review_id}/events:
// submits a pending review as APPROVE, REQUEST_CHANGES or COMMENT. The
// review takes its state and submission time, and its missing wire keys are
// stored with it; the reviewer leaves the pull request's requested
// reviewers, and the pull request's updated_at takes the request's time.
//
// Only the review's author submits it (reviews/lifecycle.hpp); a review
// that names no author is submitted by a caller with push standing, who
// then is its reviewer, so the own-pull-request refusals look at the one
// who submits. Emits no effect.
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
  return std::string(docsBaseURL) + "/rest/pulls/reviews#submit-a-review-for-a-pull-request";
}

void notFound(runtime::Ctx& c) { c.JSON(404, ghErrorEnvelope("Not Found", docsURL(), 404)); }

void refuse(runtime::Ctx& c, const std::string& message) {
  c.JSON(422, ghUnprocessableEntity(docsURL(), {message}));
}

// "owner/repo" of the first "/repos/" of a URL, lower-cased; "" without one.
std::string repoFromURL(std::string_view url) {
  // For "/repos/Octo/Hello/pulls/7", at + 7 skips the marker, the slashes in the rest are at 4 and
  // 10, and "octo/hello" comes back. Without a second slash the whole rest is taken.
  const std::string u = runtime::ToLower(url);
  const size_t at = u.find("/repos/");
  if (at == std::string::npos) return "";
  const std::string rest = u.substr(at + 7);
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) return "";
  const size_t end = rest.find('/', slash + 1);
  return rest.substr(0, end);
}

// An empty result means the pull request names no repository in a form read here, which findPull
// accepts as a match.
std::string pullRepoKey(const json::Object& pull) {
  const std::string_view base = StringField(ObjectField(ObjectField(pull, "base"), "repo"), "full_name");
  if (!base.empty()) return runtime::ToLower(base);
  if (std::string k = repoFromURL(StringField(pull, "url")); !k.empty()) return k;
  return repoFromURL(StringField(pull, "html_url"));
}

// Returns the key with the record because the changed pull request is later written back under it.
// A record found by its key is taken without checking its number; the scan keeps the first match.
std::optional<std::pair<ConstRecord, std::string>> findPull(const runtime::Ctx& c, const std::string& k, int64_t n) {
  const std::string key = k + "#" + std::to_string(n);
  if (ConstRecord p = c.Store->Get(kRegPullRequest, key)) return std::pair{p, key};
  std::optional<std::pair<ConstRecord, std::string>> found;
  c.Store->ForEach(kRegPullRequest, [&](const std::string& at, const Record& rec) {
    if (found || !rec || AsInt64(Field(rec, "number")) != n) return;
    const std::string named = pullRepoKey(*rec);
    if (named.empty() || named == k) found = std::pair{rec, at};
  });
  return found;
}

bool reviewOnPull(const json::Object& review, const std::string& k, int64_t n) {
  std::string_view url = StringField(review, "pull_request_url");
  if (!url.empty()) {
    const std::string named = repoFromURL(url);
    if (!named.empty() && named != k) return false;
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    // With trailing slashes gone, a URL ending in "/pulls/7" yields "7"; a last segment that is
    // not a decimal number makes the review fail the test.
    const size_t slash = url.rfind('/');
    const auto last = runtime::ParseDecimalInt64(slash == std::string_view::npos ? url : url.substr(slash + 1));
    return last && *last == n;
  }
  // The first of these fields present decides, even when the second would match. A review with no
  // URL and neither field passes.
  for (std::string_view field : {"pull_number", "pull_request_number"})
    if (const json::Value* v = Field(review, field)) return AsInt64(v) == n;
  return true;
}

// The review's author object: the stored one, or the caller's record when
// the stored one names no login; completed for its login (else reviewer),
// with the defaults written over null and empty values too.
json::Value simpleUser(const runtime::Ctx& c, const json::Object& review, const std::string& reviewer) {
  const json::Object* source = ObjectField(review, "user");
  ConstRecord identity;
  // Without a stored login the caller's record replaces the whole stored object, not just its
  // missing keys; if there is no such record, the stored object stays the source.
  if (StringField(source, "login").empty()) {
    identity = standingCallerRecord(c);
    if (identity) source = identity.get();
  }
  json::Object user = source ? json::Copy(*source) : json::Object();
  std::string login(StringField(user, "login"));
  if (login.empty()) login = reviewer;
  if (login.empty()) return user.empty() ? json::Value(nullptr) : json::Value(std::move(user));
  user["login"] = login;
  reviewsUserDefaults(user, login, std::string(webBaseURL) + "/" + login + ".png", true);
  // The id is rewritten as an integer, and it must be nonzero to build a node_id: 5 gives
  // "MDQ6VXNlcj5".
  if (const int64_t id = AsInt64(Field(user, "id")); id != 0) {
    user["id"] = id;
    if (StringField(user, "node_id").empty()) user["node_id"] = "MDQ6VXNlcj" + std::to_string(id);
  }
  return user;
}

}  // namespace

void Handle_iv_op_post_repos_owner_repo_pulls_pull_number_reviews_review_id_events(runtime::Ctx& c) {
  if (!c.Store) return notFound(c);
  const std::string owner = c.Path("owner");
  const std::string repo = c.Path("repo");
  const std::string k = runtime::ToLower(owner) + "/" + runtime::ToLower(repo);
  const std::optional<int64_t> number = reviewsPathNumber(c.Path("pull_number"));
  const std::optional<int64_t> reviewID = reviewsPathNumber(c.Path("review_id"));
  // The repository record may be absent: the request then goes on with the pull request alone, and
  // the helpers below receive null.
  const ConstRecord repository = findRepositoryRecord(c, k);
  if (!number || (repository && !standingCanRead(c, repository))) return notFound(c);
  const auto pull = findPull(c, k, *number);
  if (!pull || !reviewID) return notFound(c);
  const auto found = reviewsFindWithKey(c, *reviewID);
  if (!found || !reviewOnPull(*found->record, k, *number)) return notFound(c);
  const ReviewAuthorGate gate = reviewsRequireAuthor(c, *found->record, repository.get(), docsURL());
  if (gate.hidden) return notFound(c);
  if (!gate.login) return;

  const auto [body, decoded] = c.BodyResult();
  const json::Object* in = decoded == runtime::BodyOK ? body.get() : nullptr;
  const std::string event(runtime::TrimSpace(StringField(in, "event")));
  static const std::pair<std::string_view, std::string_view> kEvents[] = {
      {"APPROVE", "APPROVED"}, {"REQUEST_CHANGES", "CHANGES_REQUESTED"}, {"COMMENT", "COMMENTED"}};
  std::string_view state;
  // Matching is exact after the trim: " APPROVE " passes, while "approve" leaves state empty and
  // is refused.
  for (const auto& [name, to] : kEvents)
    if (event == name) state = to;
  if (state.empty()) return refuse(c, "\"" + json::Shown(event) + "\" is not a valid event");
  const std::string text(StringField(in, "body"));
  const bool blank = runtime::TrimSpace(text).empty();
  if (event != "APPROVE" && blank) return refuse(c, "Body can't be blank");
  if (tooLong(Field(in, "body"), kBodyLength))
    return c.JSON(422, ghValidationFailed(docsURL(), json::Array{bodyTooLongItem("PullRequestReview")}));
  const json::Object& stored = *found->record;
  // Case and outer spaces are ignored, so " pending " can still be submitted, as can a review with
  // no state.
  const std::string was = runtime::ToUpper(runtime::TrimSpace(StringField(stored, "state")));
  if (!was.empty() && was != "PENDING") return refuse(c, "Review has already been submitted");
  std::string reviewer = reviewAuthorLogin(stored);
  // A review whose user is not an object or names no login is credited to the caller the gate let
  // through.
  if (!ObjectField(stored, "user") || reviewer.empty()) reviewer = *gate.login;
  const std::string_view author = StringField(ObjectField(*pull->first, "user"), "login");
  // With author "Ann" and reviewer "ann", APPROVE and REQUEST_CHANGES stop here while COMMENT goes
  // on. A pull request with no author login skips the test.
  if (event != "COMMENT" && !author.empty() && runtime::EqualFold(author, reviewer))
    return refuse(c, event == "APPROVE" ? "Can not approve your own pull request"
                                        : "Can not request changes on your own pull request");

  // Taken once so that the review's submitted_at and the pull request's updated_at are equal.
  const std::string now = reviewsNow(c);
  const std::string n = std::to_string(*number);
  const std::string id = std::to_string(*reviewID);
  Record next = runtime::CopyRecord(found->record);
  json::Object& rv = *next;
  rv["state"] = state;
  rv["submitted_at"] = now;
  // Only an approval can arrive here with blank text; it keeps the stored body, or gets "" when
  // the key is absent. Other text is stored untrimmed.
  if (!blank) rv["body"] = text;
  else if (!rv.contains("body")) rv["body"] = "";
  if (AsInt64(Field(rv, "id")) == 0) rv["id"] = *reviewID;
  if (StringField(rv, "node_id").empty()) rv["node_id"] = "MDE3OlB1bGxSZXF1ZXN0UmV2aWV3" + id;
  // A review without a commit is tied to the pull request's head as it stands at submission, or to
  // null when that has no sha.
  if (StringField(rv, "commit_id").empty()) {
    const std::string_view head = StringField(ObjectField(*pull->first, "head"), "sha");
    rv["commit_id"] = head.empty() ? json::Value(nullptr) : json::Value(head);
  }
  if (StringField(rv, "pull_request_url").empty()) {
    const std::string_view url = StringField(*pull->first, "url");
    rv["pull_request_url"] =
        url.empty() ? std::string(apiBaseURL) + "/repos/" + owner + "/" + repo + "/pulls/" + n : std::string(url);
  }
  if (StringField(rv, "html_url").empty()) {
    std::string base(StringField(*pull->first, "html_url"));
    if (base.empty()) base = std::string(webBaseURL) + "/" + owner + "/" + repo + "/pull/" + n;
    rv["html_url"] = base + "#pullrequestreview-" + id;
  }
  // Must follow both URL steps, as the links take those values. An object already stored is kept,
  // even an empty one.
  if (!ObjectField(rv, "_links"))
    rv["_links"] = reviewsLinks(StringField(rv, "html_url"), StringField(rv, "pull_request_url"));
  // The completed user also yields the login for the association and for the reviewer removal
  // below, so it is built before both.
  json::Value user = simpleUser(c, rv, reviewer);
  std::string login(StringField(user.if_object(), "login"));
  if (login.empty()) login = reviewer;
  rv["user"] = std::move(user);
  if (StringField(rv, "author_association").empty())
    rv["author_association"] = reviewsAssociation(repository.get(), login, {.objectCollaborators = true});

  Record pullNext = runtime::CopyRecord(pull->first);
  if (json::Value* asked = pullNext->if_contains("requested_reviewers"); asked && asked->is_array()) {
    json::Array kept;
    // Entries may be objects with a login or plain strings. For login "ann", [{"login": "Ann"},
    // "bob"] becomes ["bob"]; an entry with no readable name is kept.
    for (const json::Value& entry : asked->get_array()) {
      std::string_view name = StringField(entry.if_object(), "login");
      if (name.empty() && entry.is_string()) name = entry.get_string();
      if (login.empty() || name.empty() || !runtime::EqualFold(name, login)) kept.push_back(entry);
    }
    *asked = std::move(kept);
  }
  (*pullNext)["updated_at"] = now;

  json::Object out = json::Copy(rv);
  // The answer shows id as an integer and body as a string even when the stored values have
  // another type.
  out["id"] = AsInt64(Field(rv, "id"));
  out["body"] = StringField(rv, "body");
  // Both copies are finished before either write, so no refusal above can leave the review
  // submitted with its pull request unchanged.
  c.Store->Put(kRegReview, found->key, next);
  c.Store->Put(kRegPullRequest, pull->second, pullNext);
  c.JSON(200, json::Value(std::move(out)));
}

}  // namespace twin
