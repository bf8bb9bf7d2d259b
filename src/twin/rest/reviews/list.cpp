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
#include "twin/kept_identities.hpp"
#include "twin/kept_list.hpp"
#include "twin/repository_standing.hpp"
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
  bool operator==(const Order&) const = default;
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
// by id). Within each kind it is one (time, id, key; or id, key), so each
// kind is kept in order on its own and the two are merged with the test:
// wherever the test is consistent the result is the order it asks for.
// The page's window of the merge: only the rows up to its end are walked.
struct Merged {
  const KeptList<Order>& timed;
  const KeptList<Order>& untimed;
  size_t total() const { return timed.Size() + untimed.Size(); }
  // The (list, index) of each row in [begin, end) of the merged order.
  template <class Visit>
  void window(size_t begin, size_t end, Visit&& visit) const {
    size_t i = 0, j = 0;
    for (size_t at = 0; at < end && (i < timed.Size() || j < untimed.Size()); ++at) {
      bool fromUntimed = i >= timed.Size();
      if (!fromUntimed && j < untimed.Size()) {
        const Choice a{&untimed.Key(j), nullptr, untimed.Entries()[j].fields};
        const Choice b{&timed.Key(i), nullptr, timed.Entries()[i].fields};
        fromUntimed = before(a, b);
      }
      const KeptList<Order>& from = fromUntimed ? untimed : timed;
      const size_t index = fromUntimed ? j++ : i++;
      if (at >= begin) visit(from, index);
    }
  }
};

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

  // Kept across requests for this caller (a pending review is its author's
  // alone), each kind in its order: a page costs the page.
  const std::optional<std::string> caller = standingCallerLogin(c);
  auto kind = [&](bool timed) {
    return KeptRule<Order>{
        timed ? KeptIdentities::PullReviewsTimed(fullPath, *number, caller)
              : KeptIdentities::PullReviewsUntimed(fullPath, *number, caller),
        [&, timed](const std::string& key, const json::Object& review) -> std::optional<Order> {
          if (!belongs(review, tail, *number, fullPath) || !reviewVisibleTo(c, review)) return std::nullopt;
          const std::optional<int64_t> at = runtime::ParseUnixSeconds(Field(review, "submitted_at"));
          if (at.has_value() != timed) return std::nullopt;
          return Order{idOf(key, review), at.value_or(0), at.has_value()};
        },
        [](const Order& a, const Order& b) {
          if (a.hasAt && b.hasAt && a.at != b.at) return a.at < b.at;
          return a.id < b.id;
        }};
  };
  const auto timed = keptList(*c.Store, kind(true));
  const auto untimed = keptList(*c.Store, kind(false));
  const Merged merged{*timed, *untimed};
  ListPage rows;
  rows.total = merged.total();
  {
    const auto [begin, end] = pagingWindow(page, perPage, rows.total);
    rows.rows.reserve(end - begin);
    PageRows add(rows);
    merged.window(begin, end, [&](const KeptList<Order>& from, size_t i) {
      if (const runtime::ConstRecord review = from.Record(*c.Store, i))
        add.Add(json::Value(ghReview(c, *review, from.Entries()[i].fields.id, repository->fullName, *number, form)));
    });
  }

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
