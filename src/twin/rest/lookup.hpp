// Finding the repository and the pull request a REST path names, for the
// handlers under /repos/{owner}/{repo} whose search fits a policy below.
//
// Operations search in slightly different ways (which keys they try, which
// stored records they take for the repository's, whether case is folded or
// lower-cased), and those differences are part of each operation's answer.
// A handler states its differences as a policy and calls
//
//   const auto repo = lookupRepository(c, owner, repo, RepoPolicy{...});
//   if (!repo) return notFound(c);          // the operation's own 404
//   const auto pull = lookupPullRequest(c, repo->key, number, PullPolicy{...});
//   if (!pull) return notFound(c);
//   ... pull->record, and pull->key to store a changed copy back under ...
//
// The defaults are the common search, so a new operation usually names only
// what differs: RepoPolicy{} is "the record under the repository key, else
// the first in key order whose key or full_name equals it ignoring case, and
// a private repository is not there for a caller who may not read it";
// PullPolicy{} is "the record under key#n, else the first in key order whose
// number is n and whose base.repo.full_name is empty or equals the
// repository ignoring case". Reading the path's number (and which bad
// numbers are a 404 before anything is looked up) stays with the handler.
//
// Terms: the repository key K is the lower-cased owner, "/" and the
// lower-cased repo of the path; "ignoring case" is Unicode simple case
// folding (runtime::EqualFold), "lower-cased" Unicode lower case.
//
// Not covered: searches that differ in more than a policy can state, and
// that stay beside their handlers. Issue comment create and list, lock and
// unlock find an issue or a pull request by number, trying both registers
// in their own orders; review comment create and reply, and review submit,
// find the pull request under their own key forms and by the repository its
// record names; review edit and the review-request list take the repository
// record whose full name or owner and name match; dismissal reads the
// repository record under K alone.
//
// Nothing here changes the world or answers the request. Callers: REST
// handlers, under the server lock.
#pragma once

#include "runtime/ctx.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace twin {

// How two names are compared: folded (EqualFold) or lower-cased on both
// sides and then compared byte for byte.
enum class NameMatch { Fold, Lower };

// ---- repository ---------------------------------------------------------------

// What is searched when no record is stored under K.
enum class RepoSearch {
  KeyOnly,            // nothing: the record under K or no repository
  KeyOrFullName,      // the first record in key order whose key or full_name matches K
  FullNameOrOwnerName,  // the first whose full_name, or owner.login "/" name (both
                        // non-empty), matches K
};

struct RepoPolicy {
  RepoSearch search = RepoSearch::KeyOrFullName;
  NameMatch match = NameMatch::Fold;
  // Also the record under the path's "owner/repo" exactly as sent, after K
  // and before the search.
  bool keyAsSent = false;
  // A private repository the caller may not read is not found
  // (standingCanRead), so that a stranger cannot tell it exists.
  bool hidePrivate = true;
};

struct FoundRepository {
  runtime::ConstRecord record;
  std::string key;       // K
  std::string fullName;  // the record's full_name when non-empty, else owner "/" repo as sent
};

// The repository of the path's owner and repo; nullopt when there is none
// (always for an empty owner and repo) or it is hidden from the caller.
std::optional<FoundRepository> lookupRepository(const runtime::Ctx& c, std::string_view owner, std::string_view repo,
                                                const RepoPolicy& policy = {});

// Whether the path's repository is one the caller may not see: a private
// repository, as the common search (RepoPolicy{}) finds it, that
// standingCanRead refuses. An operation that finds its objects by keys of
// its own asks this where a missing repository would get its not-found
// answer, and gives that answer, so that a stranger learns nothing of what
// exists in it. It needs the headers and the path alone.
bool repositoryHiddenFromCaller(const runtime::Ctx& c, std::string_view owner, std::string_view repo);

// The login of the repository's owner: its owner.login, else its
// full_name's part before a "/" that is not its first character, else the
// fallback (the path's owner, as the caller chooses).
std::string repositoryOwnerLogin(const json::Object& repo, std::string_view fallback);

// A path's repository name without its trailing ".git", as git clients send it.
void stripGitSuffix(std::string& repo);

// The search alone, for a full name "owner/repo" (K is it lower-cased);
// null for an empty name or "/". No standing check.
runtime::ConstRecord findRepositoryRecord(const runtime::Ctx& c, std::string_view fullName,
                                          const RepoPolicy& policy = {});

// ---- pull request -----------------------------------------------------------------

// Which stored pull requests count as the repository's (R is the repository
// name the lookup is given).
enum class PullBelongs {
  BaseRepoOrUnnamed,  // base.repo.full_name is empty or matches R
  BaseRepo,           // base.repo.full_name matches R
  BaseRepoOrRepoFullName,  // base.repo.full_name, else repo_full_name, matches R
  BaseRepoOrKey,           // base.repo.full_name matches R, or the key begins with R "#"
  // base.repo.full_name, else repository_full_name, is empty or matches R
  BaseRepoElseRepositoryOrUnnamed,
  // The repository the record names (base.repo, else head.repo: its
  // full_name, else owner.login "/" name) matches R; a record that names
  // none is the repository's when its key's part before "#" matches R, or
  // its key has no such part.
  NamedRepoOrKey,
};

struct PullPolicy {
  PullBelongs belongs = PullBelongs::BaseRepoOrUnnamed;
  NameMatch match = NameMatch::Fold;
  // First of all the record under R "#" and the number text exactly as sent
  // (when the text is not empty), before the number counts.
  bool keyAsSent = false;
  // Also under R "/" n, after R "#" n.
  bool slashKey = false;
  // Also under the bare n, when that record has number n and belongs.
  bool bareKey = false;
  // Records under R "#" n and R "/" n must belong too.
  bool keyedMustBelong = false;
};

struct FoundPullRequest {
  runtime::ConstRecord record;
  std::string key;  // the key it is stored under: a changed copy goes back there
};

// The pull request number `number` of the repository named repoName (its key
// K, or its lower-cased full name), searched in this order: the as-sent key
// (keyAsSent), R "#" n, R "/" n (slashKey), the bare n (bareKey), then the
// first record in key order whose "number" reads as n and that belongs.
// A number below 1 finds nothing after the as-sent key.
std::optional<FoundPullRequest> lookupPullRequest(const runtime::Ctx& c, std::string_view repoName, int64_t number,
                                                  const PullPolicy& policy = {}, std::string_view numberText = {});

// ---- branch row ---------------------------------------------------------------

struct FoundBranchRow {
  runtime::ConstRecord record;
  std::string key;  // where a moved copy goes back
};

// The branch row of the repository named fullName: the row under the
// lower-cased full name "#" name, under fullName "#" name, else the first key
// in key order ending in "#" name whose part before it equals fullName
// ignoring case, else the row under the bare name unless its
// repo.full_name names another repository. An empty name finds nothing.
std::optional<FoundBranchRow> lookupBranchRow(const runtime::Ctx& c, std::string_view fullName,
                                              std::string_view name);

// Stores a copy of the found row pointing at sha (its commit.sha too, when
// it has a commit object) under the row's key.
void pointBranchRow(runtime::Ctx& c, const FoundBranchRow& row, std::string_view sha);

}  // namespace twin
