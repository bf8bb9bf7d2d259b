// Mutation.addPullRequestReview: reviews a pull request, pending (no event)
// or submitted, with draft comments on lines of its diff, through the REST
// creation of a review (POST .../pulls/{n}/reviews), and answers the review
// that operation stored, as node(id:) shows it.
//
// The event goes out in the case it was sent in (the REST operation refuses
// a lower-case "approve"), and of each draft comment only its snake_case
// keys are read: startLine and the like are not the REST operation's names.
//
// Input read (the service's "AddPullRequestReviewInput"): pullRequestId, body, event, commitOID,
// comments, clientMutationId; of each of the "DraftPullRequestReviewComment" items: path, body, side,
// start_side, position, line, start_line.
#include "twin/graphql/graphql.hpp"
#include "twin/graphql/mutation_kit.hpp"

#include "twin/registers.hpp"

namespace twin {

namespace {

using runtime::AsInt64;
using runtime::Field;

// base.repo.full_name when its first "/" has text on both sides, else the
// record's key up to its first "#" split alike; else nothing (the REST
// operation then answers not found).
gqlwire::ErrorPtr target(const runtime::Ctx& ctx, const json::Object& found, const gqlMutationInput& in,
                         gqlRestTarget& t) {
  auto split = [&](std::string_view full) {
    const size_t slash = full.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 >= full.size()) return false;
    t.owner = std::string(full.substr(0, slash));
    t.repo = std::string(full.substr(slash + 1));
    return true;
  };
  if (!split(gqlText(gqlMapAt(gqlMapAt(&found, "base"), "repo"), "full_name"))) {
    std::string key;
    ctx.Store->ForEach(kRegPullRequest, [&](const std::string& k, const runtime::Record& rec) {
      if (key.empty() && rec && runtime::StringField(*rec, "node_id") == in.id) key = k;
    });
    split(std::string_view(key).substr(0, key.find('#')));
  }
  t.number = std::to_string(AsInt64(Field(found, "number")));
  return nullptr;
}

// A value's text, "" for a value of another type.
std::string textOf(const gqlwire::Any& v) {
  const std::string* s = v.IfString();
  return s ? *s : std::string();
}

// The draft comments: of each object item, its snake_case keys as given
// (texts as text, numbers as integers); other items are skipped.
json::Array draftComments(const gqlwire::Any& list) {
  json::Array out;
  for (size_t i = 0; list.IsList() && i < list.ListSize(); ++i) {
    const gqlwire::Any item = list.Item(i);
    if (!item.IsMap()) continue;
    json::Object c;
    for (const char* key : {"path", "body", "side", "start_side"}) {
      if (const gqlwire::Any v = item.Member(key); !v.IsNull()) c[key] = textOf(v);
    }
    for (const char* key : {"position", "line", "start_line"}) {
      // AsInt64 clamps a number beyond the 64-bit range (1e300) to its bound.
      if (const gqlwire::Any v = item.Member(key); !v.IsNull()) c[key] = AsInt64(gqlwire::ToJson(v));
    }
    out.push_back(std::move(c));
  }
  return out;
}

json::Object body(const gqlMutationInput& in) {
  json::Object b;
  if (const gqlwire::Any v = in.input.Member("body"); !v.IsNull()) b["body"] = textOf(v);
  if (const std::string event = in.Text("event"); !event.empty()) b["event"] = event;
  if (const std::string commit = in.Text("commitOID"); !commit.empty()) b["commit_id"] = commit;
  if (json::Array comments = draftComments(in.input.Member("comments")); !comments.empty()) {
    b["comments"] = std::move(comments);
  }
  return b;
}

gqlwire::ErrorPtr refuse(const runtime::Ctx& ctx, const gqlRestAnswer& answer, const json::Object&,
                         const gqlMutationInput& in) {
  const std::string message = answer.Message();
  if (answer.status == 403) {
    if (const std::string who = gqlCallerLogin(ctx); !who.empty()) {
      return gqlwire::Forbidden(gqlwire::Shown(who) +
                                " does not have the correct permissions to execute `AddPullRequestReview`");
    }
    return gqlwire::Forbidden(message.empty()
                                  ? "Viewer does not have the correct permissions to execute `AddPullRequestReview`"
                                  : message);
  }
  if (answer.status == 404) return gqlNodeNotFound(in.id);
  return gqlwire::Unprocessable(message.empty() ? "Validation Failed" : message);
}

// The review the REST operation stored and answered (else its answer alone),
// as node(id:) shows it.
gqlwire::Result succeed(const runtime::Ctx& ctx, const gqlRestAnswer& answer, const runtime::ConstRecord&,
                        const gqlMutationInput& in) {
  // The echo: as text, "" for another value, null when absent.
  const gqlwire::Any echo = in.echo.IsNull() ? gqlwire::Any() : gqlwire::Any(textOf(in.echo));
  const runtime::ConstRecord review =
      answer.body ? gqlStoredAnswer(ctx, kRegReview, answer.body) : runtime::MakeRecord(json::Object{});
  const runtime::Ctx* c = &ctx;
  gqlwire::Any shown = gqlwire::Any::Lazy([c, review] { return gqlNodeValue(*c, kRegReview, review); });
  return gqlwire::Map{{"clientMutationId", echo}, {"pullRequestReview", std::move(shown)}};
}

}  // namespace

const gqlRestRoad& gqlAddPullRequestReviewRoad() {
  static const gqlRestRoad road{
      .idField = "pullRequestId",
      .find = gqlPullByNodeId,
      .reg = kRegPullRequest,
      .target = target,
      .method = "POST",
      .handler = Handle_iv_op_post_repos_owner_repo_pulls_pull_number_reviews,
      .numberParam = "pull_number",
      .body = body,
      .refuse = refuse,
      .succeed = succeed,
  };
  return road;
}

gqlwire::Result Resolve_iv_gql_mutation_add_pull_request_review(gqlwire::Request& req, const gqlwire::Any&,
                                                                const gqlwire::Args& args) {
  return gqlCallREST(req, args, gqlAddPullRequestReviewRoad());
}

}  // namespace twin
