/*
 * Builds the text under which each kept list is found again and pairs it with the register the
 * list is drawn from. Each function turns its typed parts into text, puts a name of its own first
 * and joins them with rgitFactKey. Nothing is stored or looked up here: the result goes into a
 * KeptRule, whose Text() keptList uses to find the list and whose Register() it uses to read the
 * store. Parts must be spelled alike on each call, or equal requests would keep separate lists.
 */
#include "twin/kept_identities.hpp"

#include "json/json.hpp"
#include "twin/git_facts.hpp"
#include "twin/registers.hpp"

namespace twin {

namespace {

// No bound is "-", which no number spells, so it stays apart from a bound of 0, written "0".
std::string sinceText(std::optional<int64_t> since) { return since ? std::to_string(*since) : "-"; }

// "-" for no caller, so that no login spells it.
std::string callerText(const std::optional<std::string>& caller) { return caller ? "+" + *caller : "-"; }

}  // namespace

KeptIdentity KeptIdentities::PullReviewComments(std::string_view repoKey, int64_t number, std::optional<int64_t> since,
                                                ReviewCommentOrder order, bool desc) {
  return {kRegReviewComment,
          rgitFactKey({"pull review comments", repoKey, std::to_string(number), sinceText(since),
                       std::to_string(static_cast<int>(order)), desc ? "desc" : "asc"})};
}

// The direction is no part here, since the list is ordered by review id and then key.
KeptIdentity KeptIdentities::PullReviewCommentsByReview(std::string_view repoKey, int64_t number,
                                                        std::optional<int64_t> since, ReviewCommentOrder order) {
  return {kRegReviewComment,
          rgitFactKey({"pull review comments by review", repoKey, std::to_string(number), sinceText(since),
                       std::to_string(static_cast<int>(order))})};
}

// The path is written as given, so two spellings of one repository that differ in case get two
// lists.
KeptIdentity KeptIdentities::PullReviewsTimed(std::string_view fullPath, int64_t number,
                                              const std::optional<std::string>& caller) {
  return {kRegReview, rgitFactKey({"pull reviews timed", fullPath, std::to_string(number), callerText(caller)})};
}

KeptIdentity KeptIdentities::PullReviewsUntimed(std::string_view fullPath, int64_t number,
                                                const std::optional<std::string>& caller) {
  return {kRegReview, rgitFactKey({"pull reviews untimed", fullPath, std::to_string(number), callerText(caller)})};
}

KeptIdentity KeptIdentities::GqlPullReviews(std::string_view repository, int64_t n, std::string_view within) {
  return {kRegReview, rgitFactKey({"gql reviews", json::ToLower(repository), std::to_string(n), within})};
}

// Takes the same parts as GqlPullReviews over the same register, so only the leading name keeps
// the two lists apart.
KeptIdentity KeptIdentities::GqlReviewOpinions(std::string_view repository, int64_t n, std::string_view within) {
  return {kRegReview, rgitFactKey({"gql review opinions", json::ToLower(repository), std::to_string(n), within})};
}

KeptIdentity KeptIdentities::IssueComments(std::string_view repoKey, int64_t number, std::optional<int64_t> since) {
  return {kRegIssueComment, rgitFactKey({"issue comments", repoKey, std::to_string(number), sinceText(since)})};
}

// An empty otherName is still written as a part, which keeps the number of parts fixed.
KeptIdentity KeptIdentities::IssueCommentCounts(std::string_view repoKey, std::string_view otherName) {
  return {kRegIssueComment, rgitFactKey({"issue comment counts", repoKey, otherName})};
}

KeptIdentity KeptIdentities::RepositoryIssueComments(std::string_view repoKey, std::optional<int64_t> since,
                                                     std::string_view sortField, bool desc) {
  return {kRegIssueComment, rgitFactKey({"repository issue comments", repoKey, sinceText(since), sortField,
                                         desc ? "desc" : "asc"})};
}

// Folded, not just lower-cased, in line with the rule's case-folded comparison of subjects.
KeptIdentity KeptIdentities::GqlCommentsBySubject(std::string_view repository, int64_t n) {
  return {kRegIssueComment, rgitFactKey({"gql comments by subject", json::FoldCase(repository), std::to_string(n)})};
}

KeptIdentity KeptIdentities::GqlCommentsByURL(std::string_view repository, int64_t n) {
  return {kRegIssueComment, rgitFactKey({"gql comments by url", json::ToLower(repository), std::to_string(n)})};
}

KeptIdentity KeptIdentities::IssueCommentsEndingWith(std::string_view suffix, UrlTrim trim) {
  return {kRegIssueComment,
          rgitFactKey({"issue comments ending with", suffix, std::to_string(static_cast<int>(trim))})};
}

KeptIdentity KeptIdentities::EitherIssueComments(std::string_view lookup, int64_t n) {
  return {kRegIssueComment, rgitFactKey({"either issue comments", lookup, std::to_string(n)})};
}

}  // namespace twin
