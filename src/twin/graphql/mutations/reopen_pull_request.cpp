// Mutation.reopenPullRequest: reopens a closed, unmerged pull request through
// the REST update of a pull request ({"state": "open"}) and answers it as the
// update left it.
//
// Input read (the service's "ReopenPullRequestInput"): pullRequestId, clientMutationId.
#include "twin/graphql/graphql.hpp"
#include "twin/graphql/mutation_kit.hpp"

#include "twin/registers.hpp"

namespace twin {

namespace {

// The forbidden text: the caller's login, or "The viewer" without one.
gqlwire::ErrorPtr refuse(const runtime::Ctx& ctx, const gqlRestAnswer& answer, const json::Object& found,
                         const gqlMutationInput& in) {
  if (answer.status == 403) {
    std::string who = gqlCallerLogin(ctx);
    if (who.empty()) who = "The viewer";
    return gqlwire::Forbidden(gqlwire::Shown(who) + " does not have the correct permissions to execute `ReopenPullRequest`");
  }
  if (answer.status == 404) return gqlNodeNotFound(in.id);
  std::string message = answer.FirstErrorMessage();
  if (message.empty()) message = answer.Message();
  if (message.empty()) {
    message = "state cannot be changed. The " + gqlText(gqlMapAt(&found, "head"), "ref") + " branch has been merged.";
  }
  return gqlwire::Unprocessable(message);
}

}  // namespace

const gqlRestRoad& gqlReopenPullRequestRoad() {
  static const gqlRestRoad road{
      .idField = "pullRequestId",
      .find = gqlPullByNodeId,
      .reg = kRegPullRequest,
      .target = [](const runtime::Ctx&, const json::Object& found, const gqlMutationInput&,
                   gqlRestTarget& t) -> gqlwire::ErrorPtr {
        t = gqlPullTarget(found);
        return nullptr;
      },
      .method = "PATCH",
      .handler = Handle_iv_op_patch_repos_owner_repo_pulls_pull_number,
      .numberParam = "pull_number",
      .body = [](const gqlMutationInput&) { return json::Object{{"state", "open"}}; },
      .refuse = refuse,
      .succeed = [](const runtime::Ctx& ctx, const gqlRestAnswer&, const runtime::ConstRecord& found,
                    const gqlMutationInput& in) { return gqlPullFoundAgain(ctx, in, found); },
  };
  return road;
}

gqlwire::Result Resolve_iv_gql_mutation_reopen_pull_request(gqlwire::Request& req, const gqlwire::Any&,
                                                            const gqlwire::Args& args) {
  return gqlCallREST(req, args, gqlReopenPullRequestRoad());
}

}  // namespace twin
