// GET /repos/{owner}/{repo}/pulls/{pull_number}/reviews/{review_id}/comments:
// the comments of one review (ghReviewComment, reviews/wire.hpp) in
// ascending id order, paged with a `Link` header. The comments of a pending
// review are listed to its author alone; anyone else gets the not-found
// answer, as for the review itself.
//
// Comments are chosen by the review id they carry and ordered by id and
// key; only the rows of the page are rendered (list_page.hpp). Changes
// nothing stored; steps twin time once every check has passed.
#include "runtime/ctx.hpp"
#include "runtime/http_util.hpp"
#include "runtime/values.hpp"
#include "twin/error_envelope.hpp"
#include "twin/hosts.hpp"
#include "twin/registers.hpp"
#include "twin/repository_standing.hpp"
#include "twin/rest/list_page.hpp"
#include "twin/rest/lookup.hpp"
#include "twin/rest/paging.hpp"
#include "twin/rest/review_comments/wire.hpp"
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

std::string docsURL() {
  return std::string(docsBaseURL) + "/rest/pulls/reviews#list-comments-for-a-pull-request-review";
}

void notFound(runtime::Ctx& c) {
  json::Object body = ghErrorEnvelope("Not Found", docsURL(), 404);
  body["url"] = docsURL();
  c.JSON(404, json::Value(std::move(body)));
}

// A paging parameter: the default when empty, not a decimal integer or
// below the minimum; at most the maximum.
int64_t queryInt(const runtime::Ctx& c, std::string_view name, int64_t fallback, int64_t min, int64_t max) {
  const std::string raw = runtime::QueryGet(c.Query, name);
  const std::optional<int64_t> v = reviewsPathNumber(raw);
  if (raw.empty() || !v || *v < min) return fallback;
  return *v > max ? max : *v;
}

struct Order {
  int64_t id = 0;
};

}  // namespace

void Handle_iv_op_get_repos_owner_repo_pulls_pull_number_reviews_review_id_comments(runtime::Ctx& c) {
  // A pure read: its answer follows from the world and the request alone.
  c.ReusableAnswer();
  if (!c.Store) return notFound(c);
  const std::string owner = c.Path("owner");
  const std::string repo = c.Path("repo");
  const std::optional<int64_t> number = reviewsPathNumber(c.Path("pull_number"));
  if (!number) return notFound(c);
  // No repository record is needed, but a private one hides its reviews
  // from whoever may not read it.
  const ConstRecord repository = findRepositoryRecord(c, owner + "/" + repo);
  if (repository && !standingCanRead(c, repository)) return notFound(c);
  const auto pull = lookupPullRequest(c, runtime::ToLower(owner + "/" + repo), *number, {.match = NameMatch::Lower});
  if (!pull) return notFound(c);
  const std::optional<int64_t> reviewID = reviewsPathNumber(c.Path("review_id"));
  if (!reviewID) return notFound(c);
  const ConstRecord review = reviewsFindByID(c, *reviewID);
  if (!review) return notFound(c);

  const std::string_view baseFull =
      StringField(runtime::ObjectField(runtime::ObjectField(pull->record.get(), "base"), "repo"), "full_name");
  ReviewCommentContext x;
  x.fullName = baseFull.empty() ? owner + "/" + repo : std::string(baseFull);
  x.number = *number;
  x.reviewID = *reviewID;
  const std::string n = std::to_string(*number);
  if (const std::string_view url = StringField(review, "pull_request_url");
      !url.empty() && !runtime::ToLower(url).ends_with("/repos/" + runtime::ToLower(x.fullName) + "/pulls/" + n))
    return notFound(c);
  if (!reviewVisibleTo(c, *review)) return notFound(c);
  x.reviewUser = Field(review, "user");

  const int64_t perPage = queryInt(c, "per_page", 30, 1, 100);
  const int64_t page = queryInt(c, "page", 1, 1, 1000000);
  x.accept = runtime::ToLower(runtime::HeaderGet(c.Headers, "Accept"));
  // Every answer past the checks steps the clock; rows read its time only
  // when they lack their own.
  c.StepClock();
  const ReviewReactions reactions(*c.Store);
  x.reactions = &reactions;

  ListPage rows = listPage<Order>(
      *c.Store, kRegReviewComment, page, perPage,
      [&](const std::string& key, const Record& comment) -> std::optional<Order> {
        if (!comment || AsInt64(Field(comment, "pull_request_review_id")) != *reviewID) return std::nullopt;
        const int64_t id = AsInt64(Field(comment, "id"));
        return Order{id != 0 ? id : reviewsPathNumber(key).value_or(0)};
      },
      // Keys are handed over in byte order and the sort is stable, so equal
      // ids stay in key order.
      [](const Order& a, const Order& b) { return a.id < b.id; },
      [&](const std::string& key, const Record& comment, const Order& o) {
        return json::Value(ghReviewComment(c, *comment, key, o.id, x));
      });

  if (static_cast<uint64_t>(perPage) >= rows.total) return c.JSON(200, json::Value(std::move(rows.rows)));
  const int64_t last = pagingPageCount(rows.total, perPage);
  const std::string base = std::string(apiBaseURL) + "/repos/" + x.fullName + "/pulls/" + n + "/reviews/" +
                           std::to_string(*reviewID) + "/comments?per_page=" + std::to_string(perPage) + "&page=";
  std::string link;
  auto add = [&](int64_t target, std::string_view rel) {
    if (!link.empty()) link += ", ";
    link += "<" + base + std::to_string(target) + ">; rel=\"" + std::string(rel) + "\"";
  };
  if (page < last) {
    add(page + 1, "next");
    add(last, "last");
  }
  if (page >= 2) {
    add(1, "first");
    add(page - 1, "prev");
  }
  c.JSONWithHeaders(200, json::Value(std::move(rows.rows)), {{"Link", link}});
}

}  // namespace twin
