// GET /repos/{owner}/{repo}/pulls/{pull_number}: one pull request as the
// full pull request object (ghPullRequest, wire_pulls.hpp). The stored record
// is never answered as it stands: the answer is built fresh from it, the
// repository, the user register and the git model. Changes nothing stored;
// reads twin time once on every answer of 200.
#include "runtime/ctx.hpp"
#include "runtime/values.hpp"
#include "twin/error_envelope.hpp"
#include "twin/hosts.hpp"
#include "twin/repository_standing.hpp"
#include "twin/rest/wire_pulls.hpp"
#include "twin/routes.hpp"

#include <array>

namespace twin {

namespace {

using runtime::Field;
using runtime::Record;
using runtime::StringField;

constexpr std::string_view kRepositories = "state_repository";
constexpr std::string_view kPullRequests = "state_pull_request";

std::string docsURL() { return std::string(docsBaseURL) + "/rest/pulls/pulls#get-a-pull-request"; }

// The lower-cased repository a pull request record names: base.repo's
// full_name, else its own repo_full_name; "" when it names none.
std::string repoFullName(const json::Object& pull) {
  const json::Value* base = Field(pull, "base");
  const json::Value* repo = base && base->is_object() ? Field(base->get_object(), "repo") : nullptr;
  std::string_view full = repo && repo->is_object() ? StringField(repo->get_object(), "full_name") : "";
  if (full.empty()) full = StringField(pull, "repo_full_name");
  return runtime::ToLower(full);
}

// By the number text exactly as it came, then by the number in canonical
// decimal (so 041 and 41.0 find #41), then by a record anywhere whose number
// and repository match.
Record find(const runtime::Ctx& c, const std::string& repoKey, const std::string& numberText) {
  if (Record r = c.Store->Get(kPullRequests, repoKey + "#" + numberText)) return r;
  const int64_t n = runtime::AsInt64(json::Value(numberText));
  if (n == 0) return nullptr;
  if (Record r = c.Store->Get(kPullRequests, repoKey + "#" + std::to_string(n))) return r;
  auto hits = c.Store->Query(kPullRequests, [&](const json::Object& rec) {
    return runtime::AsInt64(Field(rec, "number")) == n && repoFullName(rec) == repoKey;
  });
  return hits.empty() ? nullptr : hits.front();
}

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
  const std::string repoKey = runtime::ToLower(owner) + "/" + runtime::ToLower(repo);

  const Record repository = c.Store->Get(kRepositories, repoKey);
  // A private repository is not there for a caller who may not read it.
  if (!repository || !standingCanRead(c, repository)) return notFound(c);
  const Record pull = find(c, repoKey, numberText);
  if (!pull) return notFound(c);
  // After the lookups: a missing pull request is a 404 whatever is accepted.
  if (!acceptable(c)) return unacceptable(c);

  c.JSON(200, json::Value(ghPullRequest(c, *repository, *pull, owner, repo, numberText)));
}

}  // namespace twin
