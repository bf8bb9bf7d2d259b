// Merging a pull request and bringing its head up to date with its base, as
// real git operations on the repository git model: new trees and commits are
// written into the repository's git record, a branch ref moves, and the
// branch and commit rows follow it. Both work on whole files: a per-path
// three-way merge in which the side being merged in wins, with no conflict
// detection.
//
// A reducer that cannot do what was asked answers the caller's fallback id,
// false and the reason, and stores nothing (a git record that lacked its
// objects or refs map may have gained an empty one). New objects are written
// to a staging map first and filed into the git record only once the whole
// operation has succeeded, so a failure half way leaves no stray objects.
//
// Inputs that would loop or grow without bound end in a failure: cycles of
// records in the replayed range, more commits to replay than
// kMergeMaxReplayCommits, trees deeper than kRgitMaxTreeDepth or with more
// entries than kRgitMaxFlatEntries, and new ref names that git would refuse.
//
// Callers: the REST merge and update-branch operations and the GraphQL merge
// mutation, under the server lock (no locks here). Nothing answers HTTP.
#pragma once

#include "json/json.hpp"
#include "runtime/ctx.hpp"
#include "twin/repository_git.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace twin {

// The most commits one rebase replays: each replay writes a whole tree, and
// the work happens under the server lock.
inline constexpr size_t kMergeMaxReplayCommits = 4096;

struct MergeResult {
  std::string id;      // the commit the branch now points at, or the fallback id
  bool ok = false;
  std::string reason;  // why nothing was done ("" on success), for logs and tests
};

// Merges the pull request into its base branch with method "merge" (also
// for an empty method), "squash" or "rebase" (exact words; anything else
// fails). commitTitle and commitMessage are the request's, empty when not
// sent. On success: the new objects are stored, refs/heads/<base.ref> and
// its branch row point at the new id, the new commits have rows, the commit
// row of fallbackId is dropped when it names no object, and the pull's
// merge_commit_sha is the new id, stored under its pull key. No other pull
// field changes and no effect is emitted: those are the caller's.
MergeResult ReducerMergePullRequest(runtime::Ctx& ctx, std::string_view owner, std::string_view repo,
                                    const runtime::Record& pull, std::string_view method,
                                    std::string_view commitTitle, std::string_view commitMessage,
                                    std::string_view fallbackId);

// Merges the base branch into the head branch (the base side wins): a
// two-parent commit [head tip, base tip] by the caller. The head tip is
// refs/heads/<head.ref>, else head.sha when that ref names no commit. On
// success: the commit is stored, refs/heads/<head.ref> and its branch row
// point at it (both created when missing), the new commit has a row, the
// pull's base.sha is the base tip it now contains, the pull is re-projected
// onto the new head and stored, and a synchronize effect announces the move.
// Does not check whether the head already contains the base (the caller
// does) and leaves mergeable and mergeable_state alone.
MergeResult ReducerUpdateBranch(runtime::Ctx& ctx, std::string_view owner, std::string_view repo,
                                const runtime::Record& pull, std::string_view fallbackId);

// Three-way merge of flat trees: ours, with every path that theirs changed,
// added or deleted since base taken from theirs. Paths changed only on our
// side keep our version; no conflict is reported.
rgitFlat rgitMergeFlat(const rgitFlat& ours, const rgitFlat& base, const rgitFlat& theirs);

// "login <email> seconds +0000" for the caller at twin time: the login of the
// caller's identity record, else the acting login; the record's email, else
// login@userNoReplyDomain. "\n", NUL, "<" and ">" are left out of the name
// and the e-mail, as git does, since they would end the line or the field.
std::string rgitCallerIdent(runtime::Ctx& ctx);

// An ident line with its date replaced by the given Unix seconds in UTC; a
// line that does not parse comes back unchanged.
std::string rgitRedate(std::string_view line, int64_t unixSeconds);

}  // namespace twin
