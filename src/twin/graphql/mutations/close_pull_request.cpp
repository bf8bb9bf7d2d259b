// Mutation.closePullRequest: closes a pull request through the REST update
// of a pull request ({"state": "closed"}) and answers it as the update left
// it. A merged pull request is refused before the update runs.
//
// Input read (the service's "ClosePullRequestInput"): pullRequestId, clientMutationId.
#include "twin/graphql/graphql.hpp"
#include "twin/graphql/mutation_kit.hpp"

#include "twin/registers.hpp"

namespace twin {

namespace {

constexpr const char* kAlreadyMerged = "Pull request is already merged.";

// By the id as a register key, else by node_id.
runtime::ConstRecord find(const runtime::Ctx& ctx, const std::string& id) {
  return ctx.Store->Lookup(kRegPullRequest, "node_id", id);
}

gqlwire::ErrorPtr target(const runtime::Ctx&, const json::Object& found, const gqlMutationInput& in,
                         gqlRestTarget& t) {
  if (gqlFlag(&found, "merged", false)) return gqlwire::Unprocessable(kAlreadyMerged);
  t = gqlPullTarget(found);
  if (t.owner.empty() || t.repo.empty() || runtime::AsInt64(runtime::Field(found, "number")) <= 0) {
    return gqlNodeNotFound(in.id);
  }
  return nullptr;
}

gqlwire::ErrorPtr refuse(const runtime::Ctx& ctx, const gqlRestAnswer& answer, const json::Object&,
                         const gqlMutationInput& in) {
  if (answer.status == 403) {
    return gqlNoPermission(ctx, "ClosePullRequest");
  }
  if (answer.status == 404) return gqlNodeNotFound(in.id);
  const std::string message = answer.Message();
  return gqlwire::Unprocessable(message.empty() ? kAlreadyMerged : message);
}

// The pull request found again (a copy), else the REST answer.
gqlwire::Result succeed(const runtime::Ctx& ctx, const gqlRestAnswer& answer, const runtime::ConstRecord&,
                        const gqlMutationInput& in) {
  const runtime::ConstRecord stored = find(ctx, in.id);
  const runtime::ConstRecord now = stored ? runtime::CopyRecord(stored) : answer.body;
  if (!now) return gqlNodeNotFound(in.id);
  return gqlPullPayload(ctx, in, now);
}

}  // namespace

const gqlRestRoad& gqlClosePullRequestRoad() {
  static const gqlRestRoad road{
      .idField = "pullRequestId",
      .find = find,
      .reg = kRegPullRequest,
      .target = target,
      .method = "PATCH",
      .handler = Handle_iv_op_patch_repos_owner_repo_pulls_pull_number,
      .numberParam = "pull_number",
      .body = [](const gqlMutationInput&) { return json::Object{{"state", "closed"}}; },
      .refuse = refuse,
      .succeed = succeed,
  };
  return road;
}

gqlwire::Result Resolve_iv_gql_mutation_close_pull_request(gqlwire::Request& req, const gqlwire::Any&,
                                                           const gqlwire::Args& args) {
  return gqlCallREST(req, args, gqlClosePullRequestRoad());
}

}  // namespace twin
