// Mutation.createIssue: opens an issue in the repository its id names through
// the REST issue creation, and answers the issue stored under the number the
// REST answer gives. Only the title and body are sent: assignees, labels and
// milestones of the input are not read.
//
// Input read (the service's "CreateIssueInput"): repositoryId, title, body, clientMutationId.
#include "twin/graphql/graphql.hpp"
#include "twin/graphql/mutation_kit.hpp"

#include "twin/registers.hpp"

namespace twin {

namespace {

using runtime::Field;
using runtime::StringField;

// owner and name from full_name (a "/" neither first nor last), else
// owner.login and name.
void ownerName(const json::Object& repo, std::string& owner, std::string& name) {
  const std::string full = gqlText(&repo, "full_name");
  const size_t slash = full.find('/');
  if (slash != std::string::npos && slash > 0 && slash + 1 < full.size()) {
    owner = full.substr(0, slash);
    name = full.substr(slash + 1);
    return;
  }
  owner = gqlText(gqlMapAt(&repo, "owner"), "login");
  name = gqlText(&repo, "name");
}

gqlwire::ErrorPtr target(const runtime::Ctx&, const json::Object& found, const gqlMutationInput&, gqlRestTarget& t) {
  ownerName(found, t.owner, t.repo);
  return nullptr;
}

// The title always ("" unless given and not null), the body when given and
// not null, both as sent.
json::Object body(const gqlMutationInput& in) {
  json::Object b{{"title", ""}};
  for (const char* key : {"title", "body"}) {
    if (const gqlwire::Any v = in.input.Member(key); !v.IsNull()) b[key] = gqlwire::ToJson(v);
  }
  return b;
}

// The first error item with a message, or one about the title; else the
// answer's message; else the fallback.
std::string message(const gqlRestAnswer& answer, const char* fallback) {
  if (const json::Value* errors = Field(answer.body.get(), "errors"); errors && errors->is_array()) {
    for (const json::Value& item : errors->get_array()) {
      const json::Object* o = item.if_object();
      if (!o) continue;
      if (const std::string_view m = StringField(*o, "message"); !m.empty()) return gqlwire::Shown(m);
      if (json::EqualFold(StringField(*o, "field"), "title")) return "Title can't be blank";
    }
  }
  const std::string m = answer.Message();
  return m.empty() ? fallback : m;
}

gqlwire::ErrorPtr refuse(const runtime::Ctx&, const gqlRestAnswer& answer, const json::Object&,
                         const gqlMutationInput&) {
  if (answer.status == 403) return gqlwire::Forbidden(message(answer, "Resource not accessible by integration"));
  if (answer.status == 404) return gqlwire::NotFound(message(answer, "Not Found"));
  return gqlwire::Unprocessable(message(answer, "Validation Failed"));
}

// The issue stored under the answer's number, else the answer itself.
gqlwire::Result succeed(const runtime::Ctx& ctx, const gqlRestAnswer& answer, const runtime::ConstRecord& found,
                        const gqlMutationInput& in) {
  std::string owner, name;
  ownerName(*found, owner, name);
  const int64_t n = runtime::AsInt64(Field(answer.body.get(), "number"));
  runtime::ConstRecord issue = n > 0 ? ctx.Store->Get(kRegIssue, json::ToLower(owner + "/" + name) + "#" +
                                                                std::to_string(n))
                                : nullptr;
  if (!issue) issue = answer.body ? answer.body : runtime::MakeRecord(json::Object{});
  return gqlIssuePayload(ctx, in.echo, issue);
}

}  // namespace

const gqlRestRoad& gqlCreateIssueRoad() {
  static const gqlRestRoad road{
      .idField = "repositoryId",
      .find = [](const runtime::Ctx& ctx, const std::string& id) { return gqlRecordByNodeId(ctx, kRegRepository, id); },
      .reg = kRegRepository,
      .target = target,
      .method = "POST",
      .handler = Handle_iv_op_post_repos_owner_repo_issues,
      .numberParam = "",
      .body = body,
      .refuse = refuse,
      .succeed = succeed,
  };
  return road;
}

gqlwire::Result Resolve_iv_gql_mutation_create_issue(gqlwire::Request& req, const gqlwire::Any&,
                                                     const gqlwire::Args& args) {
  return gqlCallREST(req, args, gqlCreateIssueRoad());
}

}  // namespace twin
