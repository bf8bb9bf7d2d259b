// GET /repos/{owner}/{repo}/pulls/{pull_number}/merge: whether a pull request
// has been merged, told by status alone: 204 when it is, 404 otherwise. A
// missing repository, a missing pull request and an unmerged one give the
// same bare 404. Reads the world, changes nothing, never reads twin time.
#include "runtime/ctx.hpp"
#include "runtime/values.hpp"
#include "twin/rest/lookup.hpp"
#include "twin/routes.hpp"

namespace twin {

namespace {

using runtime::Field;

// Only "merged" decides: true, or a text that reads "true" in any case once
// trimmed. "state" and "merged_at" are not looked at.
bool isMerged(const json::Object& pull) {
  const json::Value* v = Field(pull, "merged");
  if (!v) return false;
  if (v->is_bool()) return v->get_bool();
  if (const auto* s = v->if_string()) return runtime::EqualFold(runtime::TrimSpace({s->data(), s->size()}), "true");
  return false;
}

// Not found and not merged answer alike: 404 with no body.
void notFound(runtime::Ctx& c) { c.JSON(404, std::nullopt); }

}  // namespace

void Handle_iv_op_get_repos_owner_repo_pulls_pull_number_merge(runtime::Ctx& c) {
  // A pure read: its answer follows from the world and the request alone.
  c.ReusableAnswer();
  const std::string numberText(runtime::TrimSpace(c.Path("pull_number")));
  const int64_t number = runtime::AsInt64(json::Value(numberText));

  // The repository also by its full name or its owner's login and name; the
  // pull request by the number text as sent, then by the number, then by a
  // record anywhere whose number and base repository match.
  const auto repo = lookupRepository(c, c.Path("owner"), c.Path("repo"),
                                     {.search = RepoSearch::FullNameOrOwnerName, .match = NameMatch::Lower});
  if (!repo) return notFound(c);
  const auto pull = lookupPullRequest(
      c, repo->key, number, {.belongs = PullBelongs::BaseRepo, .match = NameMatch::Lower, .keyAsSent = true},
      numberText);
  if (!pull) return notFound(c);

  if (!isMerged(*pull->record)) return notFound(c);
  c.JSON(204, std::nullopt);
}

}  // namespace twin
