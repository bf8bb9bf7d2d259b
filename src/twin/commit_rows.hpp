// Commit and branch rows: the REST-shaped rows the world keeps beside the
// git objects. `state_commit` holds one commit object per commit id (the
// shape clients read from the commits endpoints); `state_branch` holds one
// row per branch, keyed by repository key, "#" and the branch name. The REST
// and GraphQL operations read these rows, so whenever the git model makes
// commits or moves a branch, the new commits get rows and the branch row
// follows the ref.
//
// Callers: the merge, update-branch and push reducers and the world
// generator, under the server lock (no locks here). Nothing fails: missing
// records give null users, empty fields or no row.
#pragma once

#include "json/json.hpp"
#include "runtime/ctx.hpp"
#include "twin/repository_git.hpp"

#include <string>
#include <string_view>

namespace twin {

struct rgitIdent {
  std::string name;
  std::string email;
  std::string date;  // RFC 3339 in UTC, whole seconds
};

// The name, e-mail and UTC date of an ident line; a line that does not parse
// gives the whole line as the name and empty e-mail and date.
rgitIdent rgitIdentFields(std::string_view line);

// A shallow copy of the `state_user` record stored under key, or null (also
// for an empty key).
json::Value rgitUserBy(const runtime::Ctx& ctx, std::string_view key);

// The commit row of a commit: ids, URLs on the host settings, the commit map,
// the users named by the idents (looked up by the ident's name exactly), the
// parents, and the files changed against the first parent with their stats.
json::Object rgitRenderCommitRow(const runtime::Ctx& ctx, const rgitSource& src, std::string_view id,
                                 std::string_view fullName);

// Stores rows for the commit and its ancestors that lack one; the walk stops
// at commits that already have rows. A stored row is the rendered row except
// that a patch of kRgitSharedPatchBytes or more is kept once in
// kRegCommitPatch, under a key its file entry names as "patch_key" in the
// patch's place (rgitCommitFileShown puts it back): a history that changes a
// large file back and forth holds each of its few distinct patches once, not
// once per commit, and each is diffed once per landing.
void rgitLandCommitRows(runtime::Ctx& ctx, const rgitSource& src, std::string_view id, std::string_view fullName);

inline constexpr size_t kRgitSharedPatchBytes = 4096;

// The register of those patches: the twin's own, outside the register
// manifest (no world seeds it), one {patch} record per distinct text.
inline constexpr std::string_view kRegCommitPatch = "state_commit_patch";

// A file entry of a stored commit row as it reads: a patch kept apart put
// back in its place; any other entry as it is.
json::Object rgitCommitFileShown(const runtime::Ctx& ctx, const json::Object& entry);

// Deletes the row of a replaced id when it differs from the new id and names
// no object, with the patches kept apart that no other row names.
void rgitDropSyntheticSha(runtime::Ctx& ctx, const rgitSource& src, std::string_view oldId, std::string_view newId);

struct rgitBranchFound {
  std::string key;
  runtime::ConstRecord row;
  bool found = false;
};

// The branch row: under repository key + "#" + branch, else the first key
// ending in "#" + branch whose repository part matches ignoring case, else
// the bare branch key when its row names this branch (or, having no name,
// the branch holds no "#") and its repo.full_name is empty or matches.
rgitBranchFound rgitBranchRow(const runtime::Ctx& ctx, std::string_view repoKey, std::string_view branch);

// Moves the branch row to tip (sha, and commit.sha when the row has a commit
// map), or creates {name, label, protected false, repo {full_name}, sha}
// under repository key + "#" + branch.
void rgitUpsertBranchRow(runtime::Ctx& ctx, std::string_view repoKey, std::string_view owner, std::string_view branch,
                         std::string_view fullName, std::string_view tip);

}  // namespace twin
