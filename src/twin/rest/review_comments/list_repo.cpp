// GET /repos/{owner}/{repo}/pulls/comments: every review comment of a
// repository, placed by the repository its pull URL names (or, for a URL
// without one, by a pull request of that number stored here), in id,
// created or updated order, after an optional `since`, in pages.
//
// Rows are chosen and sorted on their stored id, times and pull URL alone;
// only the page is rendered, and its reactions are counted from its comments' own.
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
  return std::string(docsBaseURL) + "/rest/pulls/comments#list-review-comments-in-a-repository";
}

void notFound(runtime::Ctx& c) { c.JSON(404, ghErrorEnvelope("Not Found", docsURL(), 404)); }

ReviewCommentOrder sortKey(std::string_view sort) {
  const std::string s = runtime::ToLower(runtime::TrimSpace(sort));
  if (s == "created" || s == "created_at") return ReviewCommentOrder::Created;
  if (s == "updated") return ReviewCommentOrder::Updated;
  return ReviewCommentOrder::Id;
}

}  // namespace

void Handle_iv_op_get_repos_owner_repo_pulls_comments(runtime::Ctx& c) {
  // A pure read: its answer follows from the world and the request (the
  // acting user included) alone.
  c.ReusableAnswer();
  if (!c.Store) return notFound(c);
  const auto repository = lookupRepository(c, c.Path("owner"), c.Path("repo"));
  if (!repository) return notFound(c);
  const std::string& key = repository->key;

  const ReviewCommentListQuery q = reviewCommentListQuery(c);
  const ReviewCommentOrder order = sortKey(q.sort);
  const bool desc = runtime::EqualFold(runtime::TrimSpace(q.direction), "desc");
  const ReviewCommentMedia media = reviewCommentListMedia(c);
  // The id order ignores the direction.
  auto before = [&](const ReviewCommentListFields& a, const ReviewCommentListFields& b) {
    return reviewCommentListBefore(a, b, desc && order != ReviewCommentOrder::Id);
  };
  std::vector<const json::Object*> shown;
  ListPage page = listPage<ReviewCommentListFields>(
      *c.Store, kRegReviewComment, q.page, q.perPage,
      [&](const std::string&, const Record& rec) -> std::optional<ReviewCommentListFields> {
        if (!rec) return std::nullopt;
        const auto ref = reviewCommentParsePullRef(reviewCommentPullURL(*rec));
        if (!ref) return std::nullopt;
        if (ref->repo.empty() ? !c.Store->Get(kRegPullRequest, key + "#" + std::to_string(ref->number))
                              : ref->repo != key)
          return std::nullopt;
        auto f = reviewCommentListFields(c, *rec, q, order);
        if (f) f->number = ref->number;
        return f;
      },
      before,
      [&](const std::string&, const Record& rec, const ReviewCommentListFields& f) {
        shown.push_back(rec.get());
        std::string pullURL(reviewCommentPullURL(*rec));
        if (pullURL.empty())
          pullURL = std::string(apiBaseURL) + "/repos/" + repository->fullName + "/pulls/" + std::to_string(f.number);
        return json::Value(reviewCommentListRow(c, *rec, repository->fullName, std::move(pullURL), f.number, media));
      });
  reviewCommentListAnswer(c, std::move(page), shown, q,
                          std::string(apiBaseURL) + "/repos/" + repository->fullName + "/pulls/comments");
}

}  // namespace twin
