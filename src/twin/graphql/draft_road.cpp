// The road of the two mutations that move a pull request into or out of the
// draft state, and the commits their payloads read through the
// repository git model.
//
// Who may: the same standing the REST writes of a pull request ask for
// (push standing on the stored repository record), never a copy of the
// repository embedded in the pull request, which may be stale.
#include "twin/graphql/graphql.hpp"
#include "twin/graphql/mutation_kit.hpp"
#include "twin/registers.hpp"
#include "twin/repository_git_reducer.hpp"
#include "twin/repository_standing.hpp"

namespace twin {

namespace {

using runtime::ConstRecord;
using runtime::Record;
using runtime::StringField;

}  // namespace

gqlCommitNode gqlParseCommitBody(std::string_view body, const gqlModelCommitRules& rules) {
  gqlCommitNode c;
  if (rules.leadingBlankEndsHeader && body.starts_with('\n')) return c;
  const std::string_view header = body.substr(0, body.find("\n\n"));
  for (size_t start = 0; start <= header.size();) {
    size_t end = header.find('\n', start);
    if (end == std::string_view::npos) end = header.size();
    const std::string_view line = header.substr(start, end - start);
    start = end + 1;
    // Continuation lines of a multi-line header start with a blank.
    if (line.empty() || line.front() == ' ') continue;
    if (line.starts_with("parent ")) {
      const std::string_view parent = json::TrimSpace(line.substr(7));
      if (!parent.empty()) c.parents.emplace_back(parent);
    } else if (line.starts_with("committer ")) {
      c.when = gqlIdentTime(line.substr(10), kPullFamily);
    }
  }
  return c;
}

std::vector<std::string> gqlModelCommitIds(const runtime::Ctx& ctx, const json::Object& pull,
                                           const gqlModelCommitRules& rules) {
  const std::string full = gqlText(gqlMapAt(gqlMapAt(&pull, "base"), "repo"), "full_name");
  const std::string head = gqlText(gqlMapAt(&pull, "head"), "sha");
  const size_t slash = full.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == full.size()) return gqlRepeatedHead(pull);
  const std::string owner = full.substr(0, slash);
  const std::string repo = full.substr(slash + 1);
  if (!ReducerHasRepository(ctx, owner, repo)) return gqlRepeatedHead(pull);

  gqlCommitMemo commits([&](const std::string& id) -> std::optional<gqlCommitNode> {
    const std::optional<gitwire::Object> obj = ReducerGitObject(ctx, owner, repo, id);
    if (!obj || obj->kind != "commit") return std::nullopt;
    return gqlParseCommitBody(obj->body, rules);
  });
  if (!commits.Get(head)) return gqlRepeatedHead(pull);
  std::vector<std::string> ids = gqlCommitOrder(commits, head, gqlText(gqlMapAt(&pull, "base"), "sha"), false);
  if (ids.empty() && !rules.emptyRangeListsNothing) return gqlRepeatedHead(pull);
  return ids;
}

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
  return gqlPullPayload(ctx, in, changed, *road.form);
}

}  // namespace twin
