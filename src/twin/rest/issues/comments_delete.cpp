// DELETE /repos/{owner}/{repo}/issues/comments/{comment_id}: removes an
// issue comment (found under the id exactly as sent) and lowers the comment
// count of its issue, else of its pull request, never below 0.
//
// The subject is read from the comment's issue_url (".../repos/OWNER/REPO/
// issues/N") and must be the path's repository; a numeric N is read as a
// number, so ".../issues/041" lowers the count of #41.
//
// Who may delete: the comment's author, or a caller with push standing on
// the repository; anyone else gets 403, callers unknown to the twin
// included. A private repository is not found for a caller who cannot read
// it. Refusals change nothing.
#include "runtime/ctx.hpp"
#include "runtime/values.hpp"
#include "twin/error_envelope.hpp"
#include "twin/hosts.hpp"
#include "twin/registers.hpp"
#include "twin/repository_standing.hpp"
#include "twin/rest/issues/wire.hpp"
#include "twin/rest/lookup.hpp"
#include "twin/routes.hpp"

#include <optional>
#include <string>
#include <vector>

namespace twin {

namespace {

using runtime::Field;
using runtime::ConstRecord;
using runtime::Record;
using runtime::StringField;

void answerError(runtime::Ctx& c, std::string_view message, int status) {
  c.JSON(status, ghErrorEnvelope(message, std::string(docsBaseURL) + "/rest/issues/comments#delete-an-issue-comment",
                                 status));
}

struct Subject {
  std::string owner, repo, number;
};

// The first "repos" segment followed by at least four segments, the third
// of them "issues": (owner, repo, number) when all three are non-empty.
std::optional<Subject> subjectOf(std::string_view url) {
  while (!url.empty() && url.front() == '/') url.remove_prefix(1);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  std::vector<std::string_view> parts;
  for (size_t from = 0;;) {
    const size_t slash = url.find('/', from);
    parts.push_back(url.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  for (size_t i = 0; i + 4 < parts.size(); ++i) {
    if (parts[i] != "repos" || parts[i + 3] != "issues") continue;
    if (parts[i + 1].empty() || parts[i + 2].empty() || parts[i + 4].empty()) return std::nullopt;
    std::string number(parts[i + 4]);
    if (const auto n = runtime::ParseDecimalInt64(number)) number = std::to_string(*n);
    return Subject{std::string(parts[i + 1]), std::string(parts[i + 2]), std::move(number)};
  }
  return std::nullopt;
}

// One comment fewer on the record under the key, if there is one; the count
// never goes below 0.
bool decrement(runtime::Ctx& c, std::string_view reg, const std::string& key, const std::string& now) {
  const ConstRecord rec = c.Store->Get(reg, key);
  if (!rec) return false;
  const Record copy = runtime::CopyRecord(rec);
  const int64_t n = runtime::AsInt64(Field(copy, "comments"));
  (*copy)["comments"] = n > 0 ? n - 1 : int64_t{0};
  (*copy)["updated_at"] = now;
  c.Store->Put(reg, key, copy);
  return true;
}

}  // namespace

void Handle_iv_op_delete_repos_owner_repo_issues_comments_comment_id(runtime::Ctx& c) {
  if (!c.Store) return answerError(c, "Not Found", 404);
  const std::string owner = c.Path("owner");
  const std::string repo = c.Path("repo");
  const auto repository = lookupRepository(c, owner, repo, {.search = RepoSearch::KeyOnly});
  if (!repository) return answerError(c, "Not Found", 404);
  const std::string id = c.Path("comment_id");
  const ConstRecord comment = c.Store->Get(kRegIssueComment, id);
  if (!comment) return answerError(c, "Not Found", 404);
  const std::optional<Subject> subject = subjectOf(StringField(comment, "issue_url"));
  if (!subject || !runtime::EqualFold(subject->owner, owner) || !runtime::EqualFold(subject->repo, repo))
    return answerError(c, "Not Found", 404);

  const std::optional<std::string> caller = standingCallerLogin(c);
  if (!caller || !issueCommentMayChange(c, repository->record.get(), *comment, *caller))
    return answerError(c, "Forbidden", 403);

  c.Store->Delete(kRegIssueComment, id);
  const std::string key = runtime::ToLower(subject->owner + "/" + subject->repo) + "#" + subject->number;
  const std::string now = issueNowText(c);
  if (!decrement(c, kRegIssue, key, now)) decrement(c, kRegPullRequest, key, now);
  c.JSON(204, std::nullopt);
}

}  // namespace twin
