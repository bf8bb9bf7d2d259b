// Mutation.createPullRequest: opens a pull request in the repository named
// by its node id through the REST creation of a pull request (POST .../pulls)
// and answers the pull request stored under the node id of that operation's
// answer (else the answer itself), as node(id:) shows it.
//
// Only the fields below are read; a head repository id, reviewers and the
// like are ignored. clientMutationId is echoed, never used to recognise a
// repeated call: a second identical call meets the duplicate refusal.
//
// Input read (the service's "CreatePullRequestInput"): repositoryId, headRefName, baseRefName, title,
// body, draft, maintainerCanModify, clientMutationId.
#include "twin/graphql/graphql.hpp"
#include "twin/graphql/mutation_kit.hpp"

#include "twin/registers.hpp"

namespace twin {

namespace {

// The owner and name from full_name when its "/" is neither first nor last,
// else from owner.login and name; both must be non-empty.
gqlwire::ErrorPtr target(const runtime::Ctx&, const json::Object& found, const gqlMutationInput& in,
                         gqlRestTarget& t) {
  const std::string full = gqlText(&found, "full_name");
  if (const size_t slash = full.find('/'); slash != std::string::npos && slash > 0 && slash + 1 < full.size()) {
    t.owner = full.substr(0, slash);
    t.repo = full.substr(slash + 1);
  } else {
    t.owner = gqlText(gqlMapAt(&found, "owner"), "login");
    t.repo = gqlText(&found, "name");
  }
  if (t.owner.empty() || t.repo.empty()) return gqlNodeNotFound(in.id);
  return nullptr;
}

// head, base and title always as text; body, draft and maintainer_can_modify
// as sent when present and not null, for the REST operation to judge.
json::Object body(const gqlMutationInput& in) {
  json::Object b{{"head", in.Text("headRefName")}, {"base", in.Text("baseRefName")}, {"title", in.Text("title")}};
  const std::pair<const char*, const char*> passed[] = {
      {"body", "body"}, {"draft", "draft"}, {"maintainerCanModify", "maintainer_can_modify"}};
  for (const auto& [field, key] : passed) {
    const gqlwire::Any v = in.input.Member(field);
    if (!v.IsNull()) b[key] = gqlwire::ToJson(v);
  }
  return b;
}

gqlwire::ErrorPtr refuse(const runtime::Ctx& ctx, const gqlRestAnswer& answer, const json::Object& found,
                         const gqlMutationInput& in) {
  if (answer.status == 403) {
    return gqlNoPermission(ctx, "CreatePullRequest");
  }
  if (answer.status == 404) return gqlNodeNotFound(in.id);
  // Every error item's message, else the answer's own.
  std::string message;
  const json::Value* errors = runtime::Field(answer.body.get(), "errors");
  if (const json::Array* list = errors ? errors->if_array() : nullptr) {
    for (const json::Value& item : *list) {
      const std::string_view text = runtime::StringField(item.if_object(), "message");
      if (!text.empty()) message += (message.empty() ? "" : " ") + std::string(text);
    }
  }
  if (message.empty()) message = answer.Message();
  if (message.empty()) {
    gqlRestTarget t;
    target(ctx, found, in, t);
    message = "A pull request already exists for " + t.owner + ":" + in.Text("headRefName") + ".";
  }
  return gqlwire::Unprocessable(gqlwire::Shown(message));
}

gqlwire::Result succeed(const runtime::Ctx& ctx, const gqlRestAnswer& answer, const runtime::ConstRecord&,
                        const gqlMutationInput& in) {
  runtime::ConstRecord pull = gqlPullByNodeId(ctx, gqlText(answer.body.get(), "node_id"));
  if (!pull) pull = answer.body ? answer.body : runtime::MakeRecord(json::Object{});
  return gqlPullPayload(ctx, in, pull);
}

}  // namespace

const gqlRestRoad& gqlCreatePullRequestRoad() {
  static const gqlRestRoad road{
      .idField = "repositoryId",
      .find = gqlRepositoryByNodeId,
      .reg = kRegRepository,
      .target = target,
      .method = "POST",
      .handler = Handle_iv_op_post_repos_owner_repo_pulls,
      .numberParam = "",
      .body = body,
      .refuse = refuse,
      .succeed = succeed,
  };
  return road;
}

gqlwire::Result Resolve_iv_gql_mutation_create_pull_request(gqlwire::Request& req, const gqlwire::Any&,
                                                            const gqlwire::Args& args) {
  return gqlCallREST(req, args, gqlCreatePullRequestRoad());
}

}  // namespace twin
