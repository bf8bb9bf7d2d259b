// Mutation.updateIssue: changes an issue's title, body and state through the
// REST update of an issue and answers it as the update left it. Only issues
// are found (the REST update also takes pull request numbers, this mutation
// does not), and only the title, body and state are sent: assignees, labels
// and milestones of the input are not read. When the owner, repository and
// number derived do not name the very issue found, nothing is sent and the
// issue is not found.
//
// Input read (the service's "UpdateIssueInput"): id, title, body, state, clientMutationId.
#include "twin/graphql/graphql.hpp"
#include "twin/graphql/mutation_kit.hpp"

#include "twin/registers.hpp"

namespace twin {

namespace {

using runtime::StringField;

// Owner and repository from the record's key, else from its repository_url;
// the number from the record.
gqlIssuePlace placeOf(const runtime::Ctx& ctx, const json::Object& issue) {
  gqlIssuePlace place;
  std::string tail;
  const std::string_view url = StringField(issue, "repository_url");
  if (!gqlSplitKey(gqlKeyOf(ctx, kRegIssue, issue), place.owner, place.repo, tail)) {
    gqlReposScope(url, place.owner, place.repo);
  }
  place.number = runtime::AsInt64(runtime::Field(issue, "number"));
  return place;
}

// Each of title, body and state when given and not null, as text ("" for
// any other type); the state lower-cased.
json::Object body(const gqlMutationInput& in) {
  json::Object b;
  for (const char* key : {"title", "body", "state"}) {
    if (in.input.Member(key).IsNull()) continue;
    const std::string text = in.Text(key);
    b[key] = std::string_view(key) == "state" ? json::ToLower(text) : text;
  }
  return b;
}

// clientMutationId is echoed only as non-empty text.
gqlwire::Any echo(const gqlMutationInput& in) {
  const std::string* s = in.echo.IfString();
  return s && !s->empty() ? in.echo : gqlwire::Any();
}

}  // namespace

const gqlRestRoad& gqlUpdateIssueRoad() {
  static const gqlRestRoad road = gqlIssueUpdateRoad({.idField = "id",
                                                      .mutation = "UpdateIssue",
                                                      .placer = placeOf,
                                                      .body = body,
                                                      .echo = echo});
  return road;
}

gqlwire::Result Resolve_iv_gql_mutation_update_issue(gqlwire::Request& req, const gqlwire::Any&,
                                                     const gqlwire::Args& args) {
  return gqlCallREST(req, args, gqlUpdateIssueRoad());
}

}  // namespace twin
