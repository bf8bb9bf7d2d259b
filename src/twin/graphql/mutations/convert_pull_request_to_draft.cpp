// Mutation.convertPullRequestToDraft: turns an open pull request into a
// draft (again, when it already is one) and answers it.
//
// Input read (the service's "ConvertPullRequestToDraftInput"): pullRequestId, clientMutationId.
#include "twin/graphql/graphql.hpp"
#include "twin/graphql/mutation_kit.hpp"

namespace twin {

gqlwire::Result Resolve_iv_gql_mutation_convert_pull_request_to_draft(gqlwire::Request& req, const gqlwire::Any&,
                                                                      const gqlwire::Args& args) {
  static constexpr gqlDraftRoad road{
      .draft = true, .operation = "ConvertPullRequestToDraft", .echoTextOnly = false};
  return gqlSetDraft(req, args, road);
}

}  // namespace twin
