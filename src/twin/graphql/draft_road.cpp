// The road of the two mutations that move a pull request into or out of the
// draft state.
//
// Who may: the same standing the REST writes of a pull request ask for
// (push standing on the stored repository record), never a copy of the
// repository embedded in the pull request, which may be stale.
#include "twin/graphql/graphql.hpp"
#include "twin/graphql/mutation_kit.hpp"
#include "twin/registers.hpp"
#include "twin/repository_standing.hpp"

namespace twin {

namespace {

using runtime::ConstRecord;
using runtime::Record;
using runtime::StringField;

}  // namespace

gqlwire::Result gqlSetDraft(gqlwire::Request& req, const gqlwire::Args& args, const gqlDraftRoad& road) {
  runtime::Ctx* ctx = gqlCtx(req);
  if (!ctx || !ctx->Store) return gqlNodeNotFound("");
  return gqlSetDraft(*ctx, args, road);
}

gqlwire::Result gqlSetDraft(const runtime::Ctx& ctx, const gqlwire::Args& args, const gqlDraftRoad& road) {
  gqlMutationInput in = gqlReadInput(args, "pullRequestId");
  if (road.echoTextOnly && !in.echo.IfString()) in.echo = gqlwire::Any();
  const auto [key, found] = gqlPullKeyByNodeId(ctx, in.id);
  // What the caller may not see is not found, before anything tells who
  // may change it.
  if (!found || !gqlNodeVisible(ctx, kRegPullRequest, *found)) return gqlNodeNotFound(in.id);

  const std::optional<std::string> caller = standingCallerLogin(ctx);
  if (!caller) return gqlNoPermission(ctx, road.operation);
  const ConstRecord repo = gqlRepoRecord(ctx, gqlText(gqlMapAt(gqlMapAt(found.get(), "base"), "repo"), "full_name"));
  if (!repo || !standingMayPush(ctx, repo.get(), *caller)) return gqlNoPermission(ctx, road.operation);
  if (!json::EqualFold(StringField(*found, "state"), "open") || gqlFlag(found.get(), "merged", false)) {
    return gqlwire::Unprocessable("Pull request is not open.");
  }

  // A copy, so that whoever still holds the old record sees it unchanged.
  const Record changed = runtime::CopyRecord(found);
  runtime::Instant now = ctx.Now();
  now.offset = 0;
  (*changed)["draft"] = road.draft;
  (*changed)["updated_at"] = runtime::FormatRFC3339(now);
  ctx.Store->Put(kRegPullRequest, key, changed);
  return gqlPullPayload(ctx, in, changed);
}

}  // namespace twin
