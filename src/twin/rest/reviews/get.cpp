// GET /repos/{owner}/{repo}/pulls/{pull_number}/reviews/{review_id}: one
// review of one pull request. The answer is the review object of the list
// (reviews/wire.hpp) with defaults of its own: the path's review id, the
// stored state in its stored case ("PENDING" when there is none), the
// author as stored, a computed author association, body_text and body_html
// chosen each on its own, and, for a submitted review without a submission
// time, the request's time.
//
// A pending review is found by its author alone; anyone else gets the
// not-found answer, as the list leaves it out for them. Changes nothing
// stored; reads twin time only for the default submission time.
#include "runtime/ctx.hpp"
#include "runtime/http_util.hpp"
#include "runtime/values.hpp"
#include "twin/error_envelope.hpp"
#include "twin/hosts.hpp"
#include "twin/registers.hpp"
#include "twin/rest/lookup.hpp"
#include "twin/rest/reviews/wire.hpp"
#include "twin/routes.hpp"

#include <optional>
#include <string>

namespace twin {

namespace {

using runtime::AsInt64;
using runtime::ConstRecord;
using runtime::Field;
using runtime::Record;
using runtime::StringField;

std::string docsURL() { return std::string(docsBaseURL) + "/rest/pulls/reviews#get-a-review-for-a-pull-request"; }

void notFound(runtime::Ctx& c) { c.JSON(404, ghErrorEnvelope("Not Found", docsURL(), 404)); }

// Whether a review names the repository o/r (both lower-cased): one of its
// URLs holds "/o/r", or its base repository or its "repository" text is it;
// a review that names no place at all passes.
bool namesRepository(const json::Object& review, const std::string& o, const std::string& r) {
  const std::string full = o + "/" + r;
  bool seen = false;
  for (std::string_view field : {"url", "html_url", "repository_url", "issue_url", "pull_request_url"}) {
    const std::string v = runtime::ToLower(StringField(review, field));
    if (v.empty()) continue;
    if (v.find("/" + full) != std::string::npos) return true;
    seen = true;
  }
  const json::Object* baseRepo = runtime::ObjectField(runtime::ObjectField(&review, "base"), "repo");
  if (const std::string v = runtime::ToLower(StringField(baseRepo, "full_name")); !v.empty()) {
    if (v == full) return true;
    seen = true;
  }
  const std::string named = runtime::ToLower(StringField(review, "repository"));
  return named.empty() ? !seen : named == full;
}

// Whether the review is one of pull request n of o/r: by its pull request
// URL when it has one, else by its number field, else by its web URL.
bool onPull(const json::Object& review, const std::string& o, const std::string& r, int64_t n) {
  std::string_view url = StringField(review, "pull_request_url");
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (!url.empty())
    return runtime::ToLower(url).ends_with("/repos/" + o + "/" + r + "/pulls/" + std::to_string(n));
  for (std::string_view field : {"pull_number", "pull_request_number"}) {
    if (const json::Value* v = Field(review, field)) return AsInt64(v) == n && namesRepository(review, o, r);
  }
  const std::string html = runtime::ToLower(StringField(review, "html_url"));
  return !html.empty() && html.find("/" + o + "/" + r + "/pull/" + std::to_string(n)) != std::string::npos;
}

// The author as stored: an object unchanged; a login text as the user
// record that has it, else {"login"}; anything else null. The login comes
// along.
std::pair<json::Value, std::string> author(const runtime::Ctx& c, const json::Object& review) {
  const json::Value* user = Field(review, "user");
  if (user && user->is_object()) return {*user, std::string(StringField(user->if_object(), "login"))};
  const std::string login(user ? runtime::AsString(user) : "");
  if (login.empty()) return {nullptr, ""};
  if (Record found = c.Store->Lookup(kRegUser, "login", login)) {
    const json::Value* stored = Field(found, "login");
    return {json::Value(json::Copy(*found)), stored && stored->is_string() ? std::string(stored->get_string()) : ""};
  }
  json::Object o;
  o["login"] = login;
  return {json::Value(std::move(o)), login};
}

// OWNER for the path's owner or the repository's, COLLABORATOR for a login
// among its collaborator texts, else NONE.
std::string association(const json::Object& repo, const std::string& o, std::string_view login) {
  if (login.empty()) return "NONE";
  const std::string l = runtime::ToLower(login);
  if (l == o || runtime::ToLower(StringField(runtime::ObjectField(&repo, "owner"), "login")) == l) return "OWNER";
  const std::string full = runtime::ToLower(StringField(repo, "full_name"));
  if (const size_t slash = full.find('/'); slash != std::string::npos && slash > 0 && full.substr(0, slash) == l)
    return "OWNER";
  if (const json::Value* list = Field(repo, "collaborators"); list && list->is_array()) {
    for (const json::Value& entry : list->get_array())
      if (entry.is_string() && runtime::ToLower(runtime::AsString(entry)) == l) return "COLLABORATOR";
  }
  return "NONE";
}

std::string textOr(const json::Object& o, std::string_view key, std::string fallback) {
  const std::string_view v = StringField(o, key);
  return v.empty() ? std::move(fallback) : std::string(v);
}

json::Object href(std::string_view url) {
  json::Object o;
  o["href"] = url;
  return o;
}

}  // namespace

void Handle_iv_op_get_repos_owner_repo_pulls_pull_number_reviews_review_id(runtime::Ctx& c) {
  // A pure read (an answer that shows the request's time is never reused).
  c.ReusableAnswer();
  if (!c.Store) return notFound(c);
  const std::string owner = c.Path("owner");
  const std::string repo = c.Path("repo");
  const std::optional<int64_t> number = reviewsPathNumber(c.Path("pull_number"));
  const std::optional<int64_t> reviewID = reviewsPathNumber(c.Path("review_id"));
  if (!number || !reviewID) return notFound(c);

  const std::string o = runtime::ToLower(owner);
  const std::string r = runtime::ToLower(repo);
  const auto repository =
      lookupRepository(c, owner, repo, {.search = RepoSearch::FullNameOrOwnerName, .match = NameMatch::Lower});
  if (!repository) return notFound(c);
  if (!lookupPullRequest(c, repository->key, *number, {.match = NameMatch::Lower})) return notFound(c);
  const ConstRecord stored = reviewsFindByID(c, *reviewID);
  if (!stored || !onPull(*stored, o, r, *number) || !reviewVisibleTo(c, *stored)) return notFound(c);
  const json::Object review = json::Copy(*stored);

  const std::string n = std::to_string(*number);
  const std::string id = std::to_string(*reviewID);
  auto [user, login] = author(c, review);
  json::Object out;
  out["id"] = *reviewID;
  out["node_id"] = textOr(review, "node_id", "PRR_" + id);
  out["user"] = std::move(user);
  const std::string body(StringField(review, "body"));
  out["body"] = body;
  const std::string state = textOr(review, "state", "PENDING");
  out["state"] = state;
  const json::Value* commit = Field(review, "commit_id");
  out["commit_id"] = commit ? json::Copy(*commit) : json::Value(nullptr);
  const std::string htmlURL =
      textOr(review, "html_url", std::string(webBaseURL) + "/" + owner + "/" + repo + "/pull/" + n +
                                     "#pullrequestreview-" + id);
  const std::string pullURL =
      textOr(review, "pull_request_url", std::string(apiBaseURL) + "/repos/" + owner + "/" + repo + "/pulls/" + n);
  out["html_url"] = htmlURL;
  out["pull_request_url"] = pullURL;
  const json::Object* links = runtime::ObjectField(&review, "_links");
  auto linkOr = [&](std::string_view name, const std::string& fallback) {
    const std::string_view h = StringField(runtime::ObjectField(links, name), "href");
    return href(h.empty() ? std::string_view(fallback) : h);
  };
  json::Object linkObj;
  linkObj["html"] = linkOr("html", htmlURL);
  linkObj["pull_request"] = linkOr("pull_request", pullURL);
  out["_links"] = std::move(linkObj);
  out["author_association"] = textOr(review, "author_association", association(*repository->record, o, login));

  const std::string accept = runtime::ToLower(runtime::HeaderGet(c.Headers, "Accept"));
  const bool full = accept.find("full+json") != std::string::npos;
  if (full || accept.find("text+json") != std::string::npos) {
    const json::Value* text = Field(review, "body_text");
    out["body_text"] = text ? json::Copy(*text) : json::Value(body);
  }
  if (full || accept.find("html+json") != std::string::npos) {
    const json::Value* html = Field(review, "body_html");
    out["body_html"] = html ? json::Copy(*html) : json::Value("<p>" + body + "</p>");
  }
  // Exactly "PENDING": a state stored in another case counts as submitted.
  if (state != "PENDING") {
    const std::string_view at = StringField(review, "submitted_at");
    out["submitted_at"] = at.empty() ? reviewsNow(c) : std::string(at);
  }
  c.JSON(200, json::Value(std::move(out)));
}

}  // namespace twin
