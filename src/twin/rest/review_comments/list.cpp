// GET /repos/{owner}/{repo}/pulls/{pull_number}/comments: the review
// comments of one pull request, placed by their pull URL, in id, created or
// updated order (the exact words "created", "updated" and "desc"), after an
// optional `since`, in pages.
//
// Rows are chosen and sorted on their stored id, times and pull URL alone;
// only the page is rendered, and its reactions are counted from its comments' own.
// A private repository is not found for callers who may not read it.
// Changes nothing stored.
#include "runtime/ctx.hpp"
#include "runtime/values.hpp"
#include "twin/error_envelope.hpp"
#include "twin/hosts.hpp"
#include "twin/kept_identities.hpp"
#include "twin/kept_list.hpp"
#include "twin/rest/list_page.hpp"
#include "twin/rest/lookup.hpp"
#include "twin/rest/review_comments/wire.hpp"
#include "twin/routes.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace twin {

namespace {

using runtime::Record;

// A row's sort fields and the id of its review (0 for none).
struct Row {
  int64_t id = 0;
  int64_t at = 0;
  int64_t rid = 0;
  bool operator==(const Row&) const = default;
};

std::string docsURL() {
  return std::string(docsBaseURL) + "/rest/pulls/comments#list-review-comments-on-a-pull-request";
}

void notFound(runtime::Ctx& c) {
  json::Object body = ghErrorEnvelope("Not Found", docsURL(), 404);
  body["url"] = docsURL();
  c.JSON(404, json::Value(std::move(body)));
}

}  // namespace

void Handle_iv_op_get_repos_owner_repo_pulls_pull_number_comments(runtime::Ctx& c) {
  // A pure read: its answer follows from the world and the request (the
  // acting user included) alone.
  c.ReusableAnswer();
  if (!c.Store) return notFound(c);
  const auto repository = lookupRepository(c, c.Path("owner"), c.Path("repo"));
  if (!repository) return notFound(c);
  const std::optional<int64_t> number = runtime::ParseDecimalInt64(runtime::TrimSpace(c.Path("pull_number")));
  if (!number || *number <= 0) return notFound(c);
  if (!lookupPullRequest(c, repository->key, *number, {.belongs = PullBelongs::BaseRepoOrKey})) return notFound(c);
  const std::string n = std::to_string(*number);
  const std::string pullURL = std::string(apiBaseURL) + "/repos/" + repository->fullName + "/pulls/" + n;

  const ReviewCommentListQuery q = reviewCommentListQuery(c);
  const ReviewCommentOrder order = q.sort == "created"   ? ReviewCommentOrder::Created
                                   : q.sort == "updated" ? ReviewCommentOrder::Updated
                                                         : ReviewCommentOrder::Id;
  const bool desc = q.direction == "desc" && order != ReviewCommentOrder::Id;
  const ReviewCommentMedia media = reviewCommentListMedia(c);
  // The comments listed on the pull request (after `since`), kept across
  // requests in the list's order, and again by their review: a page costs
  // the page. Whom a comment is shown to follows its review, a record of
  // another register, so that is judged as the list is read: the comments
  // of the pull request's pending reviews the caller may not see (few: one
  // a reviewer) are left out by their review's id.
  auto select = [&](const std::string&, const json::Object& rec) -> std::optional<Row> {
    if (!reviewCommentListedOn(rec, repository->key, *number)) return std::nullopt;
    std::optional<ReviewCommentListFields> f = reviewCommentListFieldsShown(rec, q, order);
    if (!f) return std::nullopt;
    return Row{f->id, f->at, reviewCommentReviewId(rec)};
  };
  const auto listed = keptList(
      *c.Store, KeptRule<Row>{KeptIdentities::PullReviewComments(repository->key, *number, q.sinceAt, order, desc),
                              select, [desc](const Row& a, const Row& b) {
                                return reviewCommentListBefore({a.id, a.at, 0}, {b.id, b.at, 0}, desc);
                              }});
  const std::vector<int64_t> hidden = reviewCommentHiddenReviews(c, repository->key, *number);
  ListPage page;
  page.total = listed->Size();
  if (!hidden.empty()) {
    const auto byReview = keptList(
        *c.Store,
        KeptRule<Row>{KeptIdentities::PullReviewCommentsByReview(repository->key, *number, q.sinceAt, order), select,
                      [](const Row& a, const Row& b) { return a.rid < b.rid; }});
    const auto& entries = byReview->Entries();
    for (const int64_t rid : hidden) {
      auto by = [](const KeptEntry<Row>& e, int64_t v) { return e.fields.rid < v; };
      auto after = [](int64_t v, const KeptEntry<Row>& e) { return v < e.fields.rid; };
      const auto from = std::lower_bound(entries.begin(), entries.end(), rid, by);
      page.total -= static_cast<size_t>(std::upper_bound(from, entries.end(), rid, after) - from);
    }
  }
  std::vector<const json::Object*> shown;
  {
    const auto [begin, end] = pagingWindow(q.page, q.perPage, page.total);
    page.rows.reserve(end - begin);
    PageRows rows(page);
    size_t at = 0;
    for (size_t i = 0; i < listed->Size() && at < end; ++i) {
      const int64_t rid = listed->Entries()[i].fields.rid;
      if (rid != 0 && std::find(hidden.begin(), hidden.end(), rid) != hidden.end()) continue;
      if (at++ < begin) continue;
      const runtime::ConstRecord rec = listed->Record(*c.Store, i);
      if (!rec) continue;
      shown.push_back(rec.get());
      const std::string_view stored = runtime::StringField(*rec, "pull_request_url");
      rows.Add(json::Value(reviewCommentListRow(c, *rec, repository->fullName,
                                                stored.empty() ? pullURL : std::string(stored), *number, media)));
    }
  }
  reviewCommentListAnswer(c, std::move(page), shown, q,
                          std::string(apiBaseURL) + "/repos/" + repository->fullName + "/pulls/" + n + "/comments");
}

}  // namespace twin
