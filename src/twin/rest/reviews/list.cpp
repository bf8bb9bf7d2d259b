// GET /repos/{owner}/{repo}/pulls/{pull_number}/reviews: the reviews of one
// pull request (ghReview, reviews/wire.hpp), oldest submission first, paged
// with a `Link` header, with the body texts the Accept header asks for. A
// pending review is listed to its author alone.
//
// Reviews are chosen by the pull request they name and ordered by their
// submission time, id and key, worked out from the stored record as the row
// shows them; only the rows of the page are rendered (list_page.hpp).
// Changes nothing stored and never reads twin time.
#include "runtime/ctx.hpp"
#include "runtime/http_util.hpp"
#include "runtime/values.hpp"
#include "twin/error_envelope.hpp"
#include "twin/hosts.hpp"
#include "twin/registers.hpp"
#include "twin/rest/list_page.hpp"
#include "twin/rest/lookup.hpp"
#include "twin/rest/paging.hpp"
#include "twin/rest/reviews/wire.hpp"
#include "twin/routes.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace twin {

namespace {

using runtime::AsInt64;
using runtime::Field;
using runtime::Record;
using runtime::StringField;

std::string docsURL() { return std::string(docsBaseURL) + "/rest/pulls/reviews#list-reviews-for-a-pull-request"; }

void notFound(runtime::Ctx& c) {
  json::Object body = ghErrorEnvelope("Not Found", docsURL(), 404);
  body["url"] = docsURL();
  c.JSON(404, json::Value(std::move(body)));
}

// Whether the review names the pull request: by its pull request or web
// URL (one that names another pull request settles it), else by a number
// field together with its repository_full_name.
bool belongs(const json::Object& review, const std::string& tail, int64_t number, const std::string& fullPath) {
  for (std::string_view field : {"pull_request_url", "html_url"}) {
    std::string_view v = StringField(review, field);
    while (!v.empty() && v.back() == '/') v.remove_suffix(1);
    if (v.empty()) continue;
    const std::string url = runtime::ToLower(v);
    if (url.ends_with(tail) || url.find(tail + "#") != std::string::npos) return true;
    if (url.find("/repos/") != std::string::npos && url.find("/pulls/") != std::string::npos) return false;
  }
  for (std::string_view field : {"pull_request_number", "pull_number", "number"}) {
    const json::Value* v = Field(review, field);
    if (!v || AsInt64(v) != number) continue;
    const std::string_view repo = StringField(review, "repository_full_name");
    return repo.empty() || runtime::EqualFold(repo, fullPath);
  }
  return false;
}

struct Order {
  int64_t id = 0;
  int64_t at = 0;
  bool hasAt = false;
};

// The stored id, else the key read as a decimal number, else 0.
int64_t idOf(const std::string& key, const json::Object& review) {
  const int64_t id = AsInt64(Field(review, "id"));
  return id != 0 ? id : runtime::ParseDecimalInt64(key).value_or(0);
}

using Choice = ListChoice<Order>;

// Row a goes before row b: by submission time when both have one, else by
// id, else by key.
bool before(const Choice& a, const Choice& b) {
  if (a.fields.hasAt && b.fields.hasAt && a.fields.at != b.fields.at) return a.fields.at < b.fields.at;
  if (a.fields.id != b.fields.id) return a.fields.id < b.fields.id;
  return *a.key < *b.key;
}

// That test is no strict weak order when rows with and without a time
// mix (two submitted rows compare by time, each against an unsubmitted one
// by id), so no library sort may be given it. Within each kind it is one
// (time, id, key; or id, key), so each kind is sorted on its own and the
// two are merged with the test: wherever the test is consistent the result
// is the order it asks for.
void order(std::vector<Choice>& rows) {
  std::vector<Choice> timed, untimed;
  for (Choice& r : rows) (r.fields.hasAt ? timed : untimed).push_back(std::move(r));
  std::sort(timed.begin(), timed.end(), before);
  std::sort(untimed.begin(), untimed.end(), before);
  rows.clear();
  size_t i = 0, j = 0;
  while (i < timed.size() && j < untimed.size())
    rows.push_back(before(untimed[j], timed[i]) ? std::move(untimed[j++]) : std::move(timed[i++]));
  while (i < timed.size()) rows.push_back(std::move(timed[i++]));
  while (j < untimed.size()) rows.push_back(std::move(untimed[j++]));
}

// A paging parameter: trimmed, a decimal integer of at least 1, else the
// default.
int64_t paging(const runtime::Ctx& c, std::string_view name, int64_t fallback) {
  const std::optional<int64_t> v = reviewsPathNumber(runtime::QueryGet(c.Query, name));
  return v && *v >= 1 ? *v : fallback;
}

}  // namespace

void Handle_iv_op_get_repos_owner_repo_pulls_pull_number_reviews(runtime::Ctx& c) {
  // A pure read: its answer follows from the world and the request (and its
  // caller) alone.
  c.ReusableAnswer();
  if (!c.Store) return notFound(c);
  const std::string owner = c.Path("owner");
  const std::string repo = c.Path("repo");

  const auto repository = lookupRepository(c, owner, repo);
  if (!repository) return notFound(c);
  const std::optional<int64_t> number = reviewsPathNumber(c.Path("pull_number"));
  if (!number || *number < 1) return notFound(c);
  if (!lookupPullRequest(c, repository->key, *number)) return notFound(c);

  const std::string fullPath = owner + "/" + repo;
  const std::string tail = runtime::ToLower("/repos/" + fullPath + "/pulls/" + std::to_string(*number));
  const std::string rawPerPage = runtime::QueryGet(c.Query, "per_page");
  const int64_t perPage = std::min<int64_t>(paging(c, "per_page", 30), 100);
  const int64_t page = paging(c, "page", 1);
  const ReviewBodyForm form = reviewBodyForm(c);

  ListPage rows = listPageOrdered<Order>(
      *c.Store, kRegReview, page, perPage,
      [&](const std::string& key, const Record& review) -> std::optional<Order> {
        if (!review || !belongs(*review, tail, *number, fullPath) || !reviewVisibleTo(c, *review))
          return std::nullopt;
        const std::optional<int64_t> at = runtime::ParseUnixSeconds(Field(review, "submitted_at"));
        return Order{idOf(key, *review), at.value_or(0), at.has_value()};
      },
      order,
      [&](const std::string&, const Record& review, const Order& o) {
        return json::Value(ghReview(c, *review, o.id, repository->fullName, *number, form));
      });

  const int64_t pages = rows.total == 0 ? 1 : pagingPageCount(rows.total, perPage);
  if (pages <= 1) return c.JSON(200, json::Value(std::move(rows.rows)));
  const std::string base = std::string(apiBaseURL) + "/repos/" + repository->fullName + "/pulls/" +
                           std::to_string(*number) + "/reviews?page=";
  const std::string sizeSuffix = rawPerPage.empty() ? "" : "&per_page=" + std::to_string(perPage);
  const std::string link =
      pagingLinkHeader(page, pages, [&](int64_t target) { return base + std::to_string(target) + sizeSuffix; });
  c.JSONWithHeaders(200, json::Value(std::move(rows.rows)), {{"Link", link}});
}

}  // namespace twin
