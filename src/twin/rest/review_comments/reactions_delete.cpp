// DELETE /repos/{owner}/{repo}/pulls/comments/{comment_id}/reactions/{reaction_id}:
// withdraws one reaction of a review comment.
//
// The comment and the reaction are each found under the id text as sent,
// else under its canonical decimal form ("012" reaches 12). A comment of
// another repository, a pending comment of someone else's review, a
// reaction of another comment, and anything in a private repository the
// caller may not read are not found.
//
// Who may withdraw it: the reaction's user alone; another known caller gets
// 403, the repository's owner too. A reaction that names no user may be
// withdrawn by a caller who may push to the repository. Callers unknown to
// the twin get 403. Refusals change nothing.
#include "runtime/ctx.hpp"
#include "runtime/values.hpp"
#include "twin/error_envelope.hpp"
#include "twin/hosts.hpp"
#include "twin/registers.hpp"
#include "twin/repository_standing.hpp"
#include "twin/rest/lookup.hpp"
#include "twin/rest/review_comments/wire.hpp"
#include "twin/routes.hpp"

#include <optional>
#include <string>

namespace twin {

namespace {

using runtime::AsInt64;
using runtime::Field;
using runtime::ConstRecord;
using runtime::Record;

void answerError(runtime::Ctx& c, std::string_view message, int status) {
  c.JSON(status,
         ghErrorEnvelope(message,
                         std::string(docsBaseURL) + "/rest/reactions/reactions#delete-a-pull-request-comment-reaction",
                         status));
}

}  // namespace

void Handle_iv_op_delete_repos_owner_repo_pulls_comments_comment_id_reactions_reaction_id(runtime::Ctx& c) {
  if (!c.Store) return answerError(c, "Not Found", 404);
  const auto repository = lookupRepository(c, c.Path("owner"), c.Path("repo"), {.search = RepoSearch::KeyOnly});
  if (!repository) return answerError(c, "Not Found", 404);
  const std::string commentText = c.Path("comment_id");
  std::string commentKey;
  const ConstRecord comment = reviewCommentGetByText(*c.Store, kRegReviewComment, commentText, &commentKey);
  if (!comment || !reviewCommentInRepository(*comment, repository->key) || !reviewCommentVisible(c, *comment))
    return answerError(c, "Not Found", 404);
  int64_t commentID = AsInt64(Field(comment, "id"));
  if (commentID == 0) commentID = AsInt64(json::Value(runtime::TrimSpace(commentText)));

  std::string key;
  const ConstRecord reaction = reviewCommentGetByText(*c.Store, kRegReaction, c.Path("reaction_id"), &key);
  if (!reaction) return answerError(c, "Not Found", 404);
  if (const json::Value* of = Field(reaction, "comment_id");
      of && !of->is_null() && (commentID == 0 || AsInt64(of) != commentID))
    return answerError(c, "Not Found", 404);

  const std::optional<std::string> caller = standingCallerLogin(c);
  if (!caller) return answerError(c, "Forbidden", 403);
  const std::string_view user = reviewReactionUserLogin(*reaction);
  const bool may = user.empty() ? standingMayPush(c, repository->record.get(), *caller)
                                : runtime::EqualFold(standingResolveLogin(c, user), *caller);
  if (!may) return answerError(c, "Forbidden", 403);

  c.Store->Delete(kRegReaction, key);
  c.JSON(204, std::nullopt);
}

}  // namespace twin
