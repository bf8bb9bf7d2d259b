// Mutation.reopenIssue: reopens an issue through the REST update of an issue
// ({"state": "open"}) and answers it as the update left it. The repository
// is read from the issue's URLs; when they and its number do not name the
// very issue found, nothing is sent and the issue is not found, so that the
// update never changes another issue or a pull request in its place.
//
// Input read (the service's "ReopenIssueInput"): issueId, clientMutationId.
#include "twin/graphql/graphql.hpp"
#include "twin/graphql/mutation_kit.hpp"

#include "twin/registers.hpp"

namespace twin {

namespace {

using runtime::StringField;

// Owner and repository, case kept: the first two segments after "/repos/"
// of repository_url, else of url; else the last two before "/issues/" of
// html_url.
gqlIssuePlace placeOf(const runtime::Ctx&, const json::Object& issue) {
  gqlIssuePlace place;
  place.number = runtime::AsInt64(runtime::Field(issue, "number"));
  if (!gqlReposScope(StringField(issue, "repository_url"), place.owner, place.repo) &&
      !gqlReposScope(StringField(issue, "url"), place.owner, place.repo)) {
    const std::string_view html = StringField(issue, "html_url");
    if (const size_t at = html.find("/issues/"); at != std::string_view::npos && at > 0) {
      const std::string name = gqlRepoNameOfUrl(html.substr(0, at));
      if (const size_t slash = name.find('/'); slash != std::string::npos) {
        place.owner = name.substr(0, slash);
        place.repo = name.substr(slash + 1);
      }
    }
  }
  return place;
}

json::Object body(const gqlMutationInput&) { return json::Object{{"state", "open"}}; }

}  // namespace

const gqlRestRoad& gqlReopenIssueRoad() {
  static const gqlRestRoad road = gqlIssueUpdateRoad(
      {.idField = "issueId", .mutation = "ReopenIssue", .placer = placeOf, .body = body});
  return road;
}

gqlwire::Result Resolve_iv_gql_mutation_reopen_issue(gqlwire::Request& req, const gqlwire::Any&,
                                                     const gqlwire::Args& args) {
  return gqlCallREST(req, args, gqlReopenIssueRoad());
}

}  // namespace twin
