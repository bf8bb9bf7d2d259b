// GET /repos/{owner}/{repo}/pulls/{pull_number}: one pull request as the
// full pull request object (ghPullRequest, pulls/wire.hpp). The stored record
// is never answered as it stands: the answer is built fresh from it, the
// repository, the user register and the git model. Changes nothing stored;
// reads twin time once on every answer of 200.
#include "runtime/ctx.hpp"
#include "runtime/values.hpp"
#include "twin/error_envelope.hpp"
#include "twin/hosts.hpp"
#include "twin/rest/lookup.hpp"
#include "twin/rest/pulls/wire.hpp"
#include "twin/routes.hpp"

#include <array>

namespace twin {

namespace {

std::string docsURL() { return std::string(docsBaseURL) + "/rest/pulls/pulls#get-a-pull-request"; }

// Whether one of the media types the answer can be given as is asked for.
// Whatever is asked for, the answer is the JSON object.
bool acceptable(const runtime::Ctx& c) {
  static constexpr std::array<std::string_view, 11> kAccepted = {
      "application/vnd.github.raw+json", "application/vnd.github.text+json", "application/vnd.github.html+json",
      "application/vnd.github.full+json", "application/vnd.github.diff",     "application/vnd.github.patch",
      "application/vnd.github+json",     "application/vnd.github.v3+json",  "application/json",
      "*/*",                             "application/*"};
  const std::string header = runtime::HeaderGet(c.Headers, "Accept");
  const std::string_view accept = runtime::TrimSpace(header);
  if (accept.empty()) return true;
  size_t start = 0;
  while (start <= accept.size()) {
    size_t comma = accept.find(',', start);
    if (comma == std::string_view::npos) comma = accept.size();
    std::string_view item = runtime::TrimSpace(accept.substr(start, comma - start));
    item = runtime::TrimSpace(item.substr(0, item.find(';')));
    if (!item.empty()) {
      const std::string lower = runtime::ToLower(item);
      for (std::string_view m : kAccepted)
        if (lower == m) return true;
    }
    start = comma + 1;
  }
  return false;
}

void notFound(runtime::Ctx& c) { c.JSON(404, ghErrorEnvelope("Not Found", docsURL(), 404)); }

void unacceptable(runtime::Ctx& c) {
  json::Object body;
  body["message"] = "Unacceptable";
  body["documentation_url"] = docsURL();
  c.JSON(406, json::Value(std::move(body)));
}

}  // namespace

void Handle_iv_op_get_repos_owner_repo_pulls_pull_number(runtime::Ctx& c) {
  // A pure read: its answer follows from the world and the request alone.
  c.ReusableAnswer();
  if (!c.Store) return notFound(c);
  const std::string owner = c.Path("owner");
  const std::string repo = c.Path("repo");
  const std::string numberText = c.Path("pull_number");

  // The repository under its key alone; the pull request by the number text
  // as sent, then by the number in canonical decimal (so 041 and 41.0 find
  // #41), then by a record anywhere whose number and repository match.
  const auto repository = lookupRepository(c, owner, repo, {.search = RepoSearch::KeyOnly});
  if (!repository) return notFound(c);
  const int64_t number = runtime::AsInt64(json::Value(numberText));
  const auto pull = lookupPullRequest(
      c, repository->key, number,
      {.belongs = PullBelongs::BaseRepoOrRepoFullName, .match = NameMatch::Lower, .keyAsSent = true}, numberText);
  if (!pull) return notFound(c);
  // After the lookups: a missing pull request is a 404 whatever is accepted.
  if (!acceptable(c)) return unacceptable(c);

  c.JSON(200, json::Value(ghPullRequest(c, *repository->record, *pull->record, owner, repo, numberText)));
}

}  // namespace twin
