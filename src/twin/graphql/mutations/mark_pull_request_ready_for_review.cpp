// Mutation.markPullRequestReadyForReview: takes an open pull request out of
// the draft state (again, when it is not one) and answers it; its merge
// state is the stored one, which may still read DRAFT.
//
// Input read (the service's "MarkPullRequestReadyForReviewInput"): pullRequestId, clientMutationId (only text
// is echoed).
#include "twin/graphql/graphql.hpp"
#include "twin/graphql/mutation_kit.hpp"

namespace twin {

gqlwire::Result Resolve_iv_gql_mutation_mark_pull_request_ready_for_review(gqlwire::Request& req, const gqlwire::Any&,
                                                                           const gqlwire::Args& args) {
  static constexpr gqlDraftRoad road{
      .draft = false, .operation = "MarkPullRequestReadyForReview", .echoTextOnly = true};
  return gqlSetDraft(req, args, road);
}

}  // namespace twin
