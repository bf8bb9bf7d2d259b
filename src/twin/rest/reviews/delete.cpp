// DELETE /repos/{owner}/{repo}/pulls/{pull_number}/reviews/{review_id}:
// deletes a pending review with every review comment that names it, and
// answers the review as it stood. A submitted review is refused (422) and
// stays.
//
// Only the review's author deletes it (reviews/lifecycle.hpp). The answer
// is rendered before anything is deleted. Emits no effect and reads no
// clock.
#include "runtime/ctx.hpp"
#include "runtime/values.hpp"
#include "twin/error_envelope.hpp"
#include "twin/hosts.hpp"
#include "twin/registers.hpp"
#include "twin/repository_standing.hpp"
#include "twin/resource_ids.hpp"
#include "twin/rest/lookup.hpp"
#include "twin/rest/reviews/lifecycle.hpp"
#include "twin/rest/reviews/wire.hpp"
#include "twin/routes.hpp"

#include <optional>
#include <string>
#include <vector>

namespace twin {

namespace {

using runtime::AsInt64;
using runtime::Field;
using runtime::ObjectField;
using runtime::Record;
using runtime::StringField;

std::string docsURL() {
  return std::string(docsBaseURL) + "/rest/pulls/reviews#delete-a-pending-review-for-a-pull-request";
}

void notFound(runtime::Ctx& c) { c.JSON(404, ghErrorEnvelope("Not Found", docsURL(), 404)); }

// Decides in order: the number must equal n, then the base repository's full_name settles the
// match if it is stored, and only without it does the register key get a say. k is compared as
// given against lowercased text, so the caller must pass it in lower case.
bool pullMatches(const json::Object& pull, const std::string& key, const std::string& k, int64_t n) {
  if (AsInt64(Field(pull, "number")) != n) return false;
  const std::string_view base = StringField(ObjectField(ObjectField(pull, "base"), "repo"), "full_name");
  if (!base.empty()) return runtime::ToLower(base) == k;
  const std::string lower = runtime::ToLower(key);
  // A key without '#' names no repository, so the number alone is enough. With k "octo/app", the
  // key "Octo/App#7" passes and "octo/app2#7" does not, because the '#' is part of the prefix.
  return lower.find('#') == std::string::npos || lower.starts_with(k + "#");
}

// A record under the key "k#n" counts at once, without a look at its fields. The scan runs only
// when that key is empty and finds pulls filed under other keys by their content.
bool pullExists(const runtime::Ctx& c, const std::string& k, int64_t n) {
  if (c.Store->Get(kRegPullRequest, k + "#" + std::to_string(n))) return true;
  bool found = false;
  c.Store->ForEach(kRegPullRequest, [&](const std::string& key, const Record& rec) {
    // Testing found first means that after a match the remaining records are visited but no longer
    // compared.
    found = found || (rec && pullMatches(*rec, key, k, n));
  });
  return found;
}

bool belongsToPull(const json::Object& review, const std::string& k, int64_t n) {
  std::string_view url = StringField(review, "pull_request_url");
  if (url.empty()) return true;
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  // The slashes carry the match: "/pulls/7" does not end a URL for pull 17, and "/repos/octo/app/"
  // is not found in one for "octo/app2". The URL is lowercased because k is lower case, and its
  // trailing slashes are gone by now, since they would defeat ends_with.
  const std::string lower = runtime::ToLower(url);
  return lower.ends_with("/pulls/" + std::to_string(n)) && lower.find("/repos/" + k + "/") != std::string::npos;
}

// Starts from the stored link when that is an object, so its other keys survive, and sets href
// only where it is empty. A null entry gives a link with href alone.
json::Object link(const json::Value* entry, std::string_view url) {
  json::Object out;
  if (const json::Object* o = entry ? entry->if_object() : nullptr) out = *o;
  if (StringField(out, "href").empty()) out["href"] = url;
  return out;
}

// The stored author (an object; anything else is none) over the user record
// of its login, else of the caller's login, with the defaults of that login.
json::Value user(const runtime::Ctx& c, const json::Object& review) {
  const json::Object* source = ObjectField(review, "user");
  std::string login(StringField(source, "login"));
  if (login.empty()) login = standingCallerLogin(c).value_or("");
  // Null values and empty strings in the stored author do not overwrite what the user record
  // supplied. An empty gravatar_id is let through as a real value.
  auto shown = [](const json::Value& v, std::string_view key) {
    return !v.is_null() && !(v.is_string() && v.get_string().empty() && key != "gravatar_id");
  };
  json::Object out;
  if (!login.empty()) {
    if (Record rec = c.Store->Lookup(kRegUser, "login", login)) out = *rec;
  }
  // Must run after the user record is copied in: keys written here replace the record's, which
  // gives the stored author priority.
  if (source)
    for (const auto& kv : *source)
      if (shown(kv.value(), kv.key())) out[kv.key()] = json::Copy(kv.value());
  // With no login to be had there is nothing to derive defaults from, so the answer is whatever
  // the stored author showed, or null if that was nothing.
  if (login.empty()) return out.empty() ? json::Value(nullptr) : json::Value(std::move(out));
  reviewsUserDefaults(out, login, std::string(webBaseURL) + "/images/error/" + login + "_happy.gif", false);
  // Comes last so that it sees the id that the record, the stored author and the defaults have
  // left in place. An id of 0 counts as none, and node_id then stays absent.
  if (!out.contains("node_id"))
    if (const int64_t id = AsInt64(Field(out, "id")); id != 0) out["node_id"] = legacyNodeID("User", id);
  return out;
}

// Fills gaps in a copy of the stored review. Keys tested with contains keep any stored value, even
// an empty body, while the text keys tested for emptiness are also replaced when stored as "".
json::Object render(const runtime::Ctx& c, const json::Object& review, const json::Object& repo,
                    const std::string& fullName, int64_t n, int64_t r) {
  json::Object out = json::Copy(review);
  out.erase("submitted_at");
  if (!out.contains("id")) out["id"] = r;
  if (StringField(out, "node_id").empty()) out["node_id"] = legacyNodeID("PullRequestReview", r);
  if (!out.contains("body")) out["body"] = "";
  out["state"] = "PENDING";
  if (!out.contains("commit_id")) out["commit_id"] = nullptr;
  const std::string ns = std::to_string(n);
  if (StringField(out, "html_url").empty())
    out["html_url"] =
        std::string(webBaseURL) + "/" + fullName + "/pull/" + ns + "#pullrequestreview-" + std::to_string(r);
  if (StringField(out, "pull_request_url").empty())
    out["pull_request_url"] = std::string(apiBaseURL) + "/repos/" + fullName + "/pulls/" + ns;
  // Worked out before author_association, which is derived from the login shown here. It is moved
  // into out only afterwards, since the move empties it.
  json::Value author = user(c, review);
  if (StringField(out, "author_association").empty())
    out["author_association"] =
        reviewsAssociation(&repo, StringField(author.if_object(), "login"), {.fullNameOwner = true});
  out["user"] = std::move(author);
  // Read back after the fallbacks above, so the links agree with the URLs in the answer. Both
  // views point into strings held by out, so neither key may be reassigned while they are in use.
  const std::string_view html = StringField(out, "html_url");
  const std::string_view pull = StringField(out, "pull_request_url");
  if (const json::Object* stored = ObjectField(review, "_links")) {
    // Stored links other than these two are kept as they are.
    json::Object links = json::Copy(*stored);
    links["html"] = link(stored->if_contains("html"), html);
    links["pull_request"] = link(stored->if_contains("pull_request"), pull);
    out["_links"] = std::move(links);
  } else {
    out["_links"] = reviewsLinks(html, pull);
  }
  return out;
}

}  // namespace

void Handle_iv_op_delete_repos_owner_repo_pulls_pull_number_reviews_review_id(runtime::Ctx& c) {
  if (!c.Store) return notFound(c);
  const std::string owner = c.Path("owner");
  const std::string repo = c.Path("repo");
  const auto repository = lookupRepository(c, owner, repo, {.search = RepoSearch::KeyOnly});
  if (!repository) return notFound(c);
  const std::optional<int64_t> number = reviewsPathNumber(c.Path("pull_number"));
  if (!number || !pullExists(c, repository->key, *number)) return notFound(c);
  const std::optional<int64_t> reviewID = reviewsPathNumber(c.Path("review_id"));
  if (!reviewID) return notFound(c);
  const auto found = reviewsFindWithKey(c, *reviewID);
  if (!found || !belongsToPull(*found->record, repository->key, *number)) return notFound(c);
  // Two refusals are told apart: a hidden review answers 404 here, while a missing login ends the
  // request with no answer from this handler. The pending check follows, so only a caller who
  // passed the gate can get the 422.
  const ReviewAuthorGate gate = reviewsRequireAuthor(c, *found->record, repository->record.get(), docsURL());
  if (gate.hidden) return notFound(c);
  if (!gate.login) return;
  if (!reviewIsPending(*found->record))
    return c.JSON(422, ghErrorEnvelope("Can not delete a submitted review.", docsURL(), 422));

  json::Object out = render(c, *found->record, *repository->record, repository->fullName, *number, *reviewID);
  // Deletes under the key the review was found by, not under a key built from the path's id.
  c.Store->Delete(kRegReview, found->key);
  // Keys are gathered first and deleted after the scan, so the register is not changed while
  // ForEach walks it.
  std::vector<std::string> comments;
  c.Store->ForEach(kRegReviewComment, [&](const std::string& key, const Record& rec) {
    if (rec && AsInt64(Field(rec, "pull_request_review_id")) == *reviewID) comments.push_back(key);
  });
  for (const std::string& key : comments) c.Store->Delete(kRegReviewComment, key);
  c.JSON(200, json::Value(std::move(out)));
}

}  // namespace twin
