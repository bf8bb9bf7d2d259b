// Mutation.addPullRequestReview: reviews a pull request, pending (no event)
// or submitted, with draft comments on lines of its diff, through the REST
// creation of a review (POST .../pulls/{n}/reviews), and answers the review
// as that operation answered it: nothing is read back, so state and
// authorAssociation are the answer's words and the author carries no
// databaseId.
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

// The review's author: the answered user map, with the keys it lacks taken
// from the user record stored under its login; no databaseId.
gqlwire::Any author(const runtime::Ctx& ctx, const json::Object* user) {
  if (!user) return nullptr;
  json::Object merged = json::Copy(*user);
  const std::string login = gqlText(user, "login");
  if (const runtime::ConstRecord rec = login.empty() ? nullptr : ctx.Store->Get(kRegUser, login)) {
    for (const auto& [k, v] : *rec) {
      if (!merged.contains(k)) merged[k] = v;
    }
  }
  const std::string caller = gqlCallerLogin(ctx);
  return gqlwire::Object{"User", gqlwire::Map{{"id", gqlText(&merged, "node_id")},
                                              {"login", login},
                                              {"name", gqlOptText(&merged, "name")},
                                              {"avatarUrl", gqlText(&merged, "avatar_url")},
                                              {"url", gqlText(&merged, "html_url")},
                                              {"isViewer", !caller.empty() && caller == login}}};
}

// The review as answered: the read form, with state and authorAssociation
// as the answer gives them and the author above.
gqlwire::Any projectReview(const runtime::Ctx& ctx, const json::Object& review, const std::string& repository) {
  const gqlwire::Any read = gqlProjectReview(ctx, review, repository, gqlReadCaller(ctx), {.embeddedUsers = true});
  gqlwire::Map m = *read.IfMap();
  m.insert_or_assign("state", gqlText(&review, "state"));
  m.insert_or_assign("authorAssociation", gqlText(&review, "author_association"));
  m.insert_or_assign("author", author(ctx, gqlMapAt(&review, "user")));
  return m;
}

gqlwire::Result succeed(const runtime::Ctx& ctx, const gqlRestAnswer& answer, const runtime::ConstRecord& found,
                        const gqlMutationInput& in) {
  // The echo: as text, "" for another value, null when absent.
  const gqlwire::Any echo = in.echo.IsNull() ? gqlwire::Any() : gqlwire::Any(textOf(in.echo));
  gqlRestTarget t;
  target(ctx, *found, in, t);
  const json::Object none;
  return gqlwire::Map{{"clientMutationId", echo},
                      {"pullRequestReview", projectReview(ctx, answer.body ? *answer.body : none,
                                                          t.owner.empty() ? "" : t.owner + "/" + t.repo)}};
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
