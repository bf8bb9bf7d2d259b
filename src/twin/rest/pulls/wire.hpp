// The pull-request wire objects of the REST surface, built once here so that
// every operation that answers one (reads, edits, reviews, issues, GraphQL
// projections) starts from the same rendering and states only where it
// differs:
//
//   ghSimpleUser         a user inside a pull request (completed from the user
//                        register, 19 keys with defaults)
//   ghPullRequestRef     the head or base of a pull request (exactly 5 keys)
//   ghPullRequest        the full pull request (exactly 48 keys)
//   ghPullRequestSimple  a pull request as the list shows it (the stored
//                        record with its links, defaults and users rendered,
//                        the detail keys removed)
//   ghLabel              a label as the list shows it
//   ghDiffEntry          one changed file of a pull request
//
// The list form is not the full object cut down: its users have no made-up
// ids, its head has no default ref and its defaults differ (see the list
// operation's tests). The two renderings share no helpers on purpose.
//
// Nothing here changes the world: stored records are read and copied, never
// written; every object returned is fresh and aliases no live record. Stored
// values of the wrong kind fall back to defaults and never fail.
//
// Callers: REST handlers and GraphQL resolvers, under the server lock (no
// locks here).
#pragma once

#include "json/json.hpp"
#include "runtime/ctx.hpp"
#include "twin/resource_ids.hpp"  // legacyNodeID, used by every rendering

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace twin {

// ---- ids ------------------------------------------------------------------------

// Lower-case hex SHA-1 of the texts joined by one NUL byte.
std::string ghSyntheticSHA(const std::vector<std::string_view>& parts);

// The first six bytes of the SHA-1 of the text as a big-endian number
// (0 .. 2^48-1), 0 replaced by 1. ghSyntheticID("abc") is 186475638834950.
int64_t ghSyntheticID(std::string_view text);

// A name placed in a URL path as one segment: letters, digits and
// - _ . ~ $ & + : = @ stay, every other byte becomes %XX (upper-case hex).
std::string ghPathSegmentEscape(std::string_view s);

// ---- URL fields ---------------------------------------------------------------------

// The ten URL fields of a pull request of repository fullName and number
// text n (url, html_url, diff_url, patch_url, issue_url, commits_url,
// review_comments_url, review_comment_url, comments_url, statuses_url, the
// last naming statusSha) and then its "_links" of eight {"href"} objects,
// handed to put in that order. Every rendering of a pull request takes its
// links from here and decides only whether a stored value wins.
void ghPullURLFields(std::string_view fullName, std::string_view n, std::string_view statusSha,
                     const std::function<void(std::string_view key, json::Value value)>& put);

// ---- ghSimpleUser -----------------------------------------------------------------

// The nine URL templates of a user object, each its key and what follows
// the user's API URL, in the order user objects list them (followers_url
// "/followers" ... received_events_url "/received_events").
struct ghUserURLTemplate {
  std::string_view key, suffix;
};
const std::array<ghUserURLTemplate, 9>& ghUserURLTemplates();

// The 36 URL templates of a repository object (archive_url ... trees_url),
// each its key and what follows the repository's API URL.
const std::array<ghUserURLTemplate, 36>& ghRepoURLTemplates();

// Adds the user defaults for login to the object, in place: every key the
// object lacks is added, and an "id" that does not read as a non-zero integer
// is replaced by the synthetic id of "state_user:" and the lower-cased login.
// node_id and avatar_url are built from that id.
void ghSimpleUserFill(json::Object& user, std::string_view login);

// A user completed for the wire: a value that is not an object comes back
// unchanged (null stays null). For an object: the user register's record
// found by its login, overlaid by the object's own keys, then the defaults
// of ghSimpleUserFill when it has a non-empty login.
json::Value ghSimpleUser(const runtime::Ctx& c, const json::Value& v);

// Each entry of the list completed, into a new list of the same length.
json::Array ghSimpleUsers(const runtime::Ctx& c, const json::Array& list);

// The completed user of {"login": login}.
json::Value ghSimpleUserForLogin(const runtime::Ctx& c, std::string_view login);

// ---- ghPullRequestRef and ghPullRequest -------------------------------------------

// What a side falls back to when the stored pull request does not say.
struct ghPullRefDefaults {
  std::string ref;         // the repository's default branch, or "main"
  std::string ownerLogin;  // a missing label is ownerLogin + ":" + ref
  std::string sha;         // the side's synthetic SHA
  json::Value repo;        // the repository object
  json::Value user;        // the owner user (or null)
};

// The head or base ("head" / "base") of a pull request: exactly label, ref,
// sha, repo and user; other keys of the stored side are not shown.
json::Object ghPullRequestRef(const runtime::Ctx& c, const json::Object& pull, std::string_view side,
                              const ghPullRefDefaults& d);

// The counts a pull request shows, as its two comment lists hold them for
// the caller (every page): its issue comments (GET issues/{n}/comments) and
// its review comments (GET pulls/{n}/comments, without others' pending
// ones), in the repository of key K (lower case). A pull request's reads
// and edits show these in place of the stored "comments" and
// "review_comments", so that a list and its count cannot disagree; the
// stored ones are still kept up to date, for the answers and effects that
// carry the stored record as it is.
struct PullCommentCounts {
  int64_t comments = 0;
  int64_t reviewComments = 0;
};
PullCommentCounts pullCommentCounts(const runtime::Ctx& c, const std::string& repoKey, int64_t number);

// The full pull request object (exactly 48 keys) for the stored record of
// the repository record, as asked for by the path values owner, repo and
// pull number. Reads twin time once (the default created_at), and the git
// model for the merge commit of an unfinished pull request.
json::Object ghPullRequest(runtime::Ctx& c, const json::Object& repository, const json::Object& pull,
                           std::string_view owner, std::string_view repo, std::string_view pullNumber);

// ---- ghPullRequestSimple and ghLabel ------------------------------------------------

// The repository values every row of a list shares, worked out once.
struct ghPullListRepo {
  const json::Object* record = nullptr;  // the repository record (may be null)
  std::string fullName;       // its full_name, else owner/repo as sent
  std::string lowerFullName;  // lower-case owner "/" lower-case repo of the path
  std::string ownerLogin;     // owner.login, else fullName up to the first "/"
  std::string defaultBranch;  // default_branch when a string, else ""
  // The request's twin time, read on first use: rows without a time of their
  // own show it, and reading it makes the answer one of this request only.
  const runtime::Ctx* ctx = nullptr;
  mutable std::optional<json::Value> time;
  const json::Value& twinTime() const;
};
ghPullListRepo ghPullListRepoOf(const runtime::Ctx& c, const json::Object* record, std::string_view owner,
                                std::string_view repo);

// What a list row shows of its head or base without rendering the side.
struct ghPullListSide {
  std::string ref;    // the stored ref when a non-empty string, else the default ref
  std::string label;  // the stored label when a non-empty string, else login ":" ref (ref alone without a login)
};

// The fields a list filters and sorts on, worked out from the stored record
// (stored under key) as ghPullRequestSimple shows them, without rendering
// it: the renderer takes these very values, so a list that chooses and
// orders records by them sees what the rendered rows would show. Values
// returned by reference are the stored ones, or the default the row gets
// when the record lacks the key; they stay valid while the record and r do.
// Each is looked up only when asked for: a list reads these from every
// record of a register.
int64_t ghPullListNumberOf(std::string_view key, const json::Object& pull);
// A missing state shows as "open".
const json::Value& ghPullListStateOf(const json::Object& pull);
// created_at or updated_at (timeKey); a missing time shows as the request's time.
const json::Value& ghPullListTimeOf(const json::Object& pull, std::string_view timeKey, const ghPullListRepo& r);
// The head's and the base's ref and label as the row shows them.
ghPullListSide ghPullListHeadOf(const json::Object& pull, const ghPullListRepo& r);
ghPullListSide ghPullListBaseOf(const json::Object& pull, const ghPullListRepo& r);

// One row of the list: a copy of the stored record (stored under key) with
// its number, defaults, merge_commit_sha, head and base, users, teams,
// labels, author association and links rendered, and the fourteen detail
// keys removed. Other stored keys pass through.
json::Object ghPullRequestSimple(const runtime::Ctx& c, std::string_view key, const json::Object& pull,
                                 const ghPullListRepo& r);

// A label as lists show it: a stored non-empty text becomes {"name": text},
// an object is copied; url, description, color and default are added when
// missing. Anything else gives nothing.
std::optional<json::Object> ghLabel(const json::Value& stored, std::string_view fullName);

// ---- ghDiffEntry ----------------------------------------------------------------------

// One changed file of pull request `number` of repository fullName whose head
// commit is headSha: sha (stored, null for a removed file, else the blob id of
// the number, the file name and the patch), filename, status, counts, the
// blob, raw and contents URLs, and patch / previous_filename when stored.
json::Object ghDiffEntry(const json::Object& row, int64_t number, std::string_view fullName,
                         std::string_view headSha);

// The blob id shown for a file whose row has no sha: the git blob id of the
// number, a newline, the file name, a newline and the patch.
std::string ghDiffEntryBlobSHA(int64_t number, std::string_view filename, std::string_view patch);

}  // namespace twin
