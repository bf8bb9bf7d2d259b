// DELETE /repos/{owner}/{repo}/pulls/comments/{comment_id}: removes a
// review comment together with every reaction recorded for it, and lowers
// the review comment count of the pull request its pull URL names (never
// below 0).
//
// The comment is found under the id text as sent, else under its canonical
// decimal form ("012" and " 12 " reach 12); there is no search by "id". A
// comment of another repository, a pending comment of someone else's review
// and any comment of a private repository the caller may not read are not
// found.
//
// Who may delete: the comment's author, or a caller who may push to the
// repository; a comment without an author needs push, and a comment placed
// in no repository only its author. Everyone else, callers unknown to the
// twin included, gets 403. Refusals change nothing. Replies keep naming the
// deleted comment.
#include "runtime/ctx.hpp"
#include "runtime/values.hpp"
#include "twin/error_envelope.hpp"
#include "twin/hosts.hpp"
#include "twin/registers.hpp"
#include "twin/repository_standing.hpp"
#include "twin/rest/issues/wire.hpp"
#include "twin/rest/lookup.hpp"
#include "twin/rest/review_comments/wire.hpp"
#include "twin/routes.hpp"

#include <optional>
#include <string>
#include <vector>

namespace twin {

namespace {

using runtime::AsInt64;
using runtime::Field;
using runtime::ConstRecord;
using runtime::Record;
using runtime::StringField;

void answerError(runtime::Ctx& c, std::string_view message, int status) {
  c.JSON(status, ghErrorEnvelope(
                     message, std::string(docsBaseURL) + "/rest/pulls/comments#delete-a-review-comment-for-a-pull-request",
                     status));
}

// One review comment fewer on the pull request the comment's pull URL
// names (the path's repository when the URL names none), if it is stored.
void lowerCount(runtime::Ctx& c, const json::Object& comment, const std::string& repoKey) {
  const auto ref = reviewCommentParsePullRef(reviewCommentPullURL(comment));
  if (!ref) return;
  const std::string key = (ref->repo.empty() ? repoKey : ref->repo) + "#" + std::to_string(ref->number);
  const ConstRecord pull = c.Store->Get(kRegPullRequest, key);
  if (!pull) return;
  const Record copy = runtime::CopyRecord(pull);
  const int64_t n = AsInt64(Field(copy, "review_comments"));
  (*copy)["review_comments"] = n > 0 ? n - 1 : int64_t{0};
  c.Store->Put(kRegPullRequest, key, copy);
}

}  // namespace

void Handle_iv_op_delete_repos_owner_repo_pulls_comments_comment_id(runtime::Ctx& c) {
  if (!c.Store) return answerError(c, "Not Found", 404);
  const auto repository = lookupRepository(c, c.Path("owner"), c.Path("repo"), {.search = RepoSearch::KeyOnly});
  if (!repository) return answerError(c, "Not Found", 404);
  std::string key;
  const ConstRecord comment = reviewCommentGetByText(*c.Store, kRegReviewComment, c.Path("comment_id"), &key);
  if (!comment || !reviewCommentInRepository(*comment, repository->key) || !reviewCommentVisible(c, *comment))
    return answerError(c, "Not Found", 404);

  const std::optional<std::string> caller = standingCallerLogin(c);
  const bool placed = !StringField(comment, "pull_request_url").empty();
  if (!caller || !issueCommentMayChange(c, placed ? repository->record.get() : nullptr, *comment, *caller))
    return answerError(c, "Forbidden", 403);

  int64_t id = AsInt64(Field(comment, "id"));
  if (id == 0) id = AsInt64(json::Value(key));
  // (A reaction whose comment_id is null reads as 0, which no deleted
  // comment's id is here.)
  std::vector<std::string> reactions;
  if (id != 0) reactions = ReviewReactions(*c.Store).Keys(id);
  lowerCount(c, *comment, repository->key);
  c.Store->Delete(kRegReviewComment, key);
  for (const std::string& k : reactions) c.Store->Delete(kRegReaction, k);
  c.JSON(204, std::nullopt);
}

}  // namespace twin
