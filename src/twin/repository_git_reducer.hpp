// Reducers and readers of the repository git model that the REST, GraphQL
// and git HTTP operations call: opening and retargeting a pull request (each
// re-projects it), announcing a pull request event, the refs a repository
// advertises (branches, tags, pull heads and the merge refs of open,
// mergeable pull requests) and object bytes by id (test merge commits
// included). Reducers change the world and answer a success flag; none
// answers HTTP.
//
// Callers: request handlers, under the server lock (no locks here).
#pragma once

#include "gitwire/object.hpp"
#include "json/json.hpp"
#include "runtime/ctx.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace twin {

// Whether the repository has git data of its own (rgitLoad finds it).
bool ReducerHasRepository(const runtime::Ctx& ctx, std::string_view owner, std::string_view repo);

// The kind and body of object id as rgitObjectFor finds it, packed objects
// included (the readers of commit lists see every object the model serves).
std::optional<gitwire::Object> ReducerGitObject(const runtime::Ctx& ctx, std::string_view owner, std::string_view repo,
                                                std::string_view id);

// Projects a newly stored pull request onto its head.sha. False when the
// repository has no git record, head is no map or head.sha is no commit.
bool ReducerOpenPullRequest(runtime::Ctx& ctx, std::string_view owner, std::string_view repo,
                            const runtime::Record& pull);

// Points base.sha at the tip of branch newBase and re-projects. False, with
// the stored pull request unchanged, when the branch has no tip; false, with
// the new base stored, when the head is no commit.
bool ReducerRetargetPullRequest(runtime::Ctx& ctx, std::string_view owner, std::string_view repo,
                                const runtime::Record& pull, std::string_view newBase);

// Emits one effect of type "pull_request" with {action, number,
// pull_request, repository}.
void ReducerEmitPullRequestEvent(runtime::Ctx& ctx, std::string_view effect, std::string_view action,
                                 std::string_view owner, std::string_view repo, const json::Object& pull);

struct AdvertisedRefs {
  std::map<std::string, std::string> refs;  // ref name -> id, in byte order
  std::string defaultBranch;
  bool found = false;
};

// The stored refs plus "refs/pull/<n>/merge" for every open pull request of
// the repository whose mergeable is true and whose test merge can be built.
AdvertisedRefs ReducerAdvertisedRefs(const runtime::Ctx& ctx, std::string_view owner, std::string_view repo);

// The kind and body of object id: a stored (or packed) object, else the test
// merge commit of an advertised merge ref. With looseOnly, an object that
// only the pack holds is not found (it is served as part of the pack).
std::optional<gitwire::Object> rgitObjectFor(const runtime::Ctx& ctx, std::string_view owner, std::string_view repo,
                                             std::string_view id, bool looseOnly);

}  // namespace twin
