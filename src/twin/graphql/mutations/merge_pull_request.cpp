// Mutation.mergePullRequest: merges a pull request through the REST merge
// (PUT .../merge) and answers it as the merge left it.
//
// The repository is the pull request's base repository alone: a pull request
// without one is not found, rather than sent to its head repository, where
// the same number may name another pull request.
//
// Input read (the service's "MergePullRequestInput"): pullRequestId, mergeMethod, commitHeadline, commitBody,
// expectedHeadOid, clientMutationId.
#include "twin/graphql/graphql.hpp"
#include "twin/graphql/mutation_kit.hpp"

#include "twin/registers.hpp"

namespace twin {

namespace {

gqlwire::ErrorPtr target(const runtime::Ctx&, const json::Object& found, const gqlMutationInput& in,
                         gqlRestTarget& t) {
  t = gqlPullTarget(found);
  if (t.owner.empty() || t.repo.empty()) return gqlNodeNotFound(in.id);
  return nullptr;
}

// The input's texts under the REST body's keys, each only when non-empty;
// the method lower-cased.
json::Object body(const gqlMutationInput& in) {
  json::Object b;
  const std::pair<const char*, const char*> keys[] = {{"mergeMethod", "merge_method"},
                                                      {"commitHeadline", "commit_title"},
                                                      {"commitBody", "commit_message"},
                                                      {"expectedHeadOid", "sha"}};
  for (const auto& [field, key] : keys) {
    std::string v = in.Text(field);
    if (v.empty()) continue;
    b[key] = std::string_view(field) == "mergeMethod" ? json::ToLower(v) : v;
  }
  return b;
}

gqlwire::ErrorPtr refuse(const runtime::Ctx& ctx, const gqlRestAnswer& answer, const json::Object&,
                         const gqlMutationInput& in) {
  const std::string message = answer.Message();
  if (answer.status == 403) {
    if (const std::string who = gqlCallerLogin(ctx); !who.empty()) {
      return gqlwire::Forbidden(gqlwire::Shown(who) +
                                " does not have the correct permissions to execute `MergePullRequest`");
    }
    return gqlwire::Forbidden(message.empty() ? "Resource not accessible by integration" : message);
  }
  if (answer.status == 404) return message.empty() ? gqlNodeNotFound(in.id) : gqlwire::NotFound(message);
  return gqlwire::Unprocessable(message.empty() ? "Pull Request is not mergeable" : message);
}

}  // namespace

const gqlRestRoad& gqlMergePullRequestRoad() {
  static const gqlRestRoad road{
      .idField = "pullRequestId",
      .find = gqlPullByNodeId,
      .reg = kRegPullRequest,
      .target = target,
      .method = "PUT",
      .handler = Handle_iv_op_put_repos_owner_repo_pulls_pull_number_merge,
      .numberParam = "pull_number",
      .body = body,
      .refuse = refuse,
      .succeed = [](const runtime::Ctx& ctx, const gqlRestAnswer&, const runtime::ConstRecord& found,
                    const gqlMutationInput& in) { return gqlPullFoundAgain(ctx, in, found); },
  };
  return road;
}

gqlwire::Result Resolve_iv_gql_mutation_merge_pull_request(gqlwire::Request& req, const gqlwire::Any&,
                                                           const gqlwire::Args& args) {
  return gqlCallREST(req, args, gqlMergePullRequestRoad());
}

}  // namespace twin
