// GET /repos/{owner}/{repo}/pulls/{pull_number}/comments: the review
// comments of one pull request, placed by their pull URL, in id, created or
// updated order (the exact words "created", "updated" and "desc"), after an
// optional `since`, in pages.
//
// Rows are chosen and sorted on their stored id, times and pull URL alone;
// only the page is rendered, and its reactions are counted in one walk.
// A private repository is not found for callers who may not read it.
// Changes nothing stored.
#include "runtime/ctx.hpp"
#include "runtime/values.hpp"
#include "twin/error_envelope.hpp"
#include "twin/hosts.hpp"
#include "twin/registers.hpp"
#include "twin/rest/list_page.hpp"
#include "twin/rest/lookup.hpp"
#include "twin/rest/review_comments/wire.hpp"
#include "twin/routes.hpp"

#include <optional>
#include <string>
#include <vector>

namespace twin {

namespace {

using runtime::Record;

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
  auto before = [&](const ReviewCommentListFields& a, const ReviewCommentListFields& b) {
    return reviewCommentListBefore(a, b, desc);
  };
  std::vector<const json::Object*> shown;
  ListPage page = listPage<ReviewCommentListFields>(
      *c.Store, kRegReviewComment, q.page, q.perPage,
      [&](const std::string&, const Record& rec) -> std::optional<ReviewCommentListFields> {
        if (!rec || !reviewCommentListedOn(*rec, repository->key, *number)) return std::nullopt;
        return reviewCommentListFields(c, *rec, q, order);
      },
      before,
      [&](const std::string&, const Record& rec, const ReviewCommentListFields&) {
        shown.push_back(rec.get());
        const std::string_view stored = runtime::StringField(*rec, "pull_request_url");
        return json::Value(reviewCommentListRow(c, *rec, repository->fullName,
                                                stored.empty() ? pullURL : std::string(stored), *number, media));
      });
  reviewCommentListAnswer(c, std::move(page), shown, q,
                          std::string(apiBaseURL) + "/repos/" + repository->fullName + "/pulls/" + n + "/comments");
}

}  // namespace twin
