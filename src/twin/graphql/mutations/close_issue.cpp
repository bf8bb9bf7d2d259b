// Mutation.closeIssue: closes an issue, with an optional reason, through the
// REST update of an issue, and answers it as the update left it. Only issues
// are found: the id of a pull request is not found.
//
// Input read (the service's "CloseIssueInput"): issueId, stateReason, clientMutationId.
#include "twin/graphql/graphql.hpp"
#include "twin/graphql/mutation_kit.hpp"

#include "twin/registers.hpp"

namespace twin {

namespace {

// Owner and repository from the record's key, the number from the record;
// no owner when the key does not split.
gqlIssuePlace placeOf(const runtime::Ctx& ctx, const json::Object& issue) {
  gqlIssuePlace place;
  std::string tail;
  if (!gqlSplitKey(gqlKeyOf(ctx, kRegIssue, issue), place.owner, place.repo, tail)) return {};
  place.number = runtime::AsInt64(runtime::Field(issue, "number"));
  return place;
}

// "state_reason" is the reason trimmed and lower-cased, when there is one.
json::Object body(const gqlMutationInput& in) {
  json::Object b{{"state", "closed"}};
  const std::string reason = json::ToLower(json::TrimSpace(in.Text("stateReason")));
  if (!reason.empty()) b["state_reason"] = reason;
  return b;
}

}  // namespace

const gqlRestRoad& gqlCloseIssueRoad() {
  static const gqlRestRoad road = gqlIssueUpdateRoad(
      {.idField = "issueId", .mutation = "CloseIssue", .placer = placeOf, .body = body});
  return road;
}

gqlwire::Result Resolve_iv_gql_mutation_close_issue(gqlwire::Request& req, const gqlwire::Any&,
                                                    const gqlwire::Args& args) {
  return gqlCallREST(req, args, gqlCloseIssueRoad());
}

}  // namespace twin
