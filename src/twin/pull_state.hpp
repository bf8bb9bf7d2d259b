// What a pull request derives from git: the projection of a pull request
// onto a head commit (head id, commit count, file rows with patches, line
// counts, the hidden head ref), the test merge commit that is advertised as
// its merge ref and shown as its merge_commit_sha while it is unfinished, the
// pull request effects, and the review comment count the renderers show.
//
// Callers: the reducers (repository_git_reducer.hpp), the REST pull request
// operations and the GraphQL resolvers, under the server lock (no locks
// here). Nothing answers HTTP; failures are a false flag or an empty value.
#pragma once

#include "json/json.hpp"
#include "runtime/ctx.hpp"
#include "twin/repository_git.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace twin {

// Whether a pull request record belongs to the repository: it names no
// repository, or names it by key or full name (ignoring case).
bool rgitPullBelongs(const json::Object& pull, std::string_view repoKey, std::string_view fullName);

// The `state_pull_request` key of the pull request: repository key + "#" +
// number when a record with that number is stored there, else the first key
// in key order whose record has the number and belongs to the repository,
// else the first form (for a record not stored yet).
std::string rgitPullKey(const runtime::Ctx& ctx, std::string_view owner, std::string_view repo,
                        const json::Object& pull);

// Runs `step`, which may store the pull request record through the git
// model under the key rgitPullKey derives, and leaves the world holding the
// record under `key` alone: when the derived key is another one, whatever
// was stored there before the step is put back (or the key removed), so a
// pull request never ends up stored twice.
void pullStoreOnlyUnder(runtime::Ctx& ctx, std::string_view owner, std::string_view repo,
                        const runtime::Record& pull, const std::string& key, const std::function<void()>& step);

// Projects the pull request onto headId: head.sha, statuses_url, updated_at,
// commits, the file rows (old ones deleted, new ones under repository key +
// "#" + number + "#" + filename), additions, deletions, changed_files and
// refs/pull/<n>/head; puts the git record back under its key (opening it
// with rgitEdit) and the pull under pullKey (when not empty). False, with
// nothing projected, when headId is no commit.
bool rgitProject(runtime::Ctx& ctx, rgitLoaded& git, std::string_view owner, std::string_view repo,
                 const runtime::Record& pull, const std::string& pullKey, std::string_view headId);

struct rgitMergeRef {
  std::string id;
  json::Object commit;  // the commit record, never stored
  bool ok = false;
};

// The pull request's test merge commit: the head's tree with parents [base,
// head], by the service identity at the head's committer time. Built only
// when base.sha is the tip of the base branch and both ids are commits.
rgitMergeRef rgitMergeRefCommit(const rgitSource& src, const json::Object& gitRecord, const json::Object& pull);

// The id of the pull request's test merge commit.
std::optional<std::string> ReducerPullMergeRefSha(const runtime::Ctx& ctx, std::string_view owner,
                                                  std::string_view repo, const json::Object& pull);

// Whether the pull request is finished: merged, merged_at set, or closed.
bool pullIsClosed(const json::Object& pull);

// The value to show as merge_commit_sha: the fallback for a finished pull
// request or when no test merge can be built, else the test merge id.
json::Value pullMergeCommitSha(const runtime::Ctx& ctx, std::string_view owner, std::string_view repo,
                               const json::Object& pull, json::Value fallback);

// Emits "eff_pull_request_notification" with action "synchronize".
void rgitEmitSynchronize(runtime::Ctx& ctx, std::string_view owner, std::string_view repo, const json::Object& pull,
                         std::string_view before, std::string_view after);

// The payload of a pull request effect: {action, number, pull_request,
// repository} as they are now (copies: the printer reads them on its own
// thread after the lock is released).
json::Object rgitPullEventPayload(const runtime::Ctx& ctx, std::string_view action, std::string_view owner,
                                  std::string_view repo, const json::Object& pull);

}  // namespace twin
