// Every kept list the twin keeps (kept_list.hpp), one entry each: the
// identity a list is kept under, and the register it reads.
//
// A list's identity names its reader, its rule and every parameter the rule
// reads, so that two rules that may choose or order differently never share
// a list. An identity is made here alone (KeptIdentity has no public
// constructor): each entry takes exactly the parts its rule reads, typed,
// so a part left out does not compile, and writes them joined so that no
// two part lists give one text (each part preceded by its length) after a
// name no other entry uses, so that lists of two kinds never meet.
//
// A new kept list is a new entry here, with its parts documented.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace twin {

enum class ReviewCommentOrder;  // rest/review_comments/wire.hpp
enum class UrlTrim;             // comment_index.hpp

// The identity of one kept list and the register it reads: made by
// KeptIdentities alone.
class KeptIdentity {
 public:
  std::string_view Register() const { return reg_; }
  const std::string& Text() const { return text_; }

 private:
  friend struct KeptIdentities;
  KeptIdentity(std::string_view reg, std::string text) : reg_(reg), text_(std::move(text)) {}

  std::string_view reg_;  // one of registers.hpp's names, which live as long as the program
  std::string text_;
};

struct KeptIdentities {
  // ---- review comments (the review comment register) ----

  // The review comments listed on pull request `number` of the repository
  // of key `repoKey` (lower case) as reviewCommentListedOn places them,
  // updated after `since` (Unix seconds; none: every one), each with its
  // sort fields by `order` and its review's id, in the list's order
  // (`desc`: a time descending). Whom each is shown to is judged as the list
  // is read.
  static KeptIdentity PullReviewComments(std::string_view repoKey, int64_t number, std::optional<int64_t> since,
                                         ReviewCommentOrder order, bool desc);
  // The same comments with the same fields, by their review's id (then key),
  // so that the comments of one review are one range.
  static KeptIdentity PullReviewCommentsByReview(std::string_view repoKey, int64_t number,
                                                 std::optional<int64_t> since, ReviewCommentOrder order);

  // ---- reviews (the review register) ----

  // The reviews of pull request `number` of `fullPath` ("owner/repo" as the
  // path names it) that `caller` (its standing login; none: anonymous) may
  // see, with a submission time, in time order (then id).
  static KeptIdentity PullReviewsTimed(std::string_view fullPath, int64_t number,
                                       const std::optional<std::string>& caller);
  // The same without a submission time, by id.
  static KeptIdentity PullReviewsUntimed(std::string_view fullPath, int64_t number,
                                         const std::optional<std::string>& caller);
  // The reviews GraphQL lists for pull request `n` of `repository` (any
  // case; gqlListedReviewOf), pending ones left out, whose pull_request_url,
  // lower-cased, holds `within` (empty: any), by id.
  static KeptIdentity GqlPullReviews(std::string_view repository, int64_t n, std::string_view within);
  // Those of them that approve, ask for changes or were dismissed, by author
  // (lower case), then id.
  static KeptIdentity GqlReviewOpinions(std::string_view repository, int64_t n, std::string_view within);

  // ---- issue comments (the issue comment register) ----

  // The comments of issue or pull request `number` of the repository of key
  // `repoKey` (lower case) by their issue_url, updated after `since` (Unix
  // seconds; none: every one), by id.
  static KeptIdentity IssueComments(std::string_view repoKey, int64_t number, std::optional<int64_t> since);
  // The comments of every number of the repository of key `repoKey`, by the
  // number their issue_url names after "/repos/<repoKey>/issues/" or after
  // "/repos/<otherName>/issues/": `otherName` is the repository's full name
  // lower-cased when it differs from the key, else empty (none read).
  static KeptIdentity IssueCommentCounts(std::string_view repoKey, std::string_view otherName);
  // The comments of the repository of key `repoKey` (issue_url holds
  // "/repos/<repoKey>/issues/"), updated after `since` (none: every one), by
  // `sortField` ("created_at" or "updated_at", as Unix seconds), then id,
  // ascending or (`desc`) descending.
  static KeptIdentity RepositoryIssueComments(std::string_view repoKey, std::optional<int64_t> since,
                                              std::string_view sortField, bool desc);
  // The comments of subject `n` of `repository` by the subject their
  // issue_url names (gqlIssueSubject, case folded), by id, then node_id.
  static KeptIdentity GqlCommentsBySubject(std::string_view repository, int64_t n);
  // The comments whose issue_url, lower-cased, ends with
  // "/<repository>/issues/<n>" (repository lower-cased), by id.
  static KeptIdentity GqlCommentsByURL(std::string_view repository, int64_t n);
  // The comments whose issue_url, trimmed of trailing "/" by `trim` and
  // lower-cased, ends with `suffix` (lower case), by id.
  static KeptIdentity IssueCommentsEndingWith(std::string_view suffix, UrlTrim trim);
  // The comments of issue or pull request `n` whose issue_url, one trailing
  // "/" dropped and lower-cased, ends "/issues/<n>" and names the repository
  // `lookup` ("owner/repo" lower case, as issueOrPullRequest reads a url)
  // before it, by id.
  static KeptIdentity EitherIssueComments(std::string_view lookup, int64_t n);
};

}  // namespace twin
