// Stored records as GraphQL objects: the reading rules every read resolver
// keeps, and the shared forms of users, labels, milestones, comments,
// reviews, repositories, refs, commits and pull requests that the read
// resolvers and the mutations answer with.
//
// Two families of resolvers show pull requests slightly differently (one
// pull request by number, and the list); their differences are the members
// of gqlFamily, over one core, so that each difference is stated once.
//
// A repository that the caller may not read (standingCanRead) is never
// shown: its nested values are null. Nothing here reads another
// repository's data for a repository: comments, reviews, refs and commits
// are those of the repository named, or none.
//
// Thread-safety: called by resolvers under the server lock; reads the world
// and never changes it. Values returned share nothing with stored records.
#pragma once

#include "twin/kept_list.hpp"

#include "gqlwire/gqlwire.hpp"
#include "json/json.hpp"
#include "runtime/ctx.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace twin {

// ---- reading rules ------------------------------------------------------------

// text: the stored text, else "".
std::string gqlText(const json::Object* o, std::string_view key);
// text, copied only when a selection reads it: owner is the record o is,
// shared with the value until then (a null owner, or one that is not o:
// copied now). A projection copies no text its selection never reads.
gqlwire::Any gqlTextWhenRead(const json::Object& o, std::string_view key, const runtime::ConstRecord& owner);
// The stored value as it is (null when absent), made alike.
gqlwire::Any gqlValueWhenRead(const json::Object& o, std::string_view key, const runtime::ConstRecord& owner);
// optional text: the stored non-empty text, else null.
gqlwire::Any gqlOptText(const json::Object* o, std::string_view key);
// flag: the stored boolean, else the default.
bool gqlFlag(const json::Object* o, std::string_view key, bool def);
// map: the stored object, else null.
const json::Object* gqlMapAt(const json::Object* o, std::string_view key);
// list of maps: the stored list's objects, in order.
std::vector<const json::Object*> gqlMaps(const json::Object* o, std::string_view key);

// The caller, read once per resolver: the login standingCallerLogin gives
// (the stored login, whatever the case of the acting login) and whether
// there is one.
struct gqlCaller {
  std::string login;
  bool known = false;
};
gqlCaller gqlReadCaller(const runtime::Ctx& ctx);
// The viewer test: a known caller whose login equals the other ignoring case.
bool gqlIsViewer(const gqlCaller& caller, std::string_view login);

// A parent value's text under a key, "" when it is not text.
std::string gqlMemberText(const gqlwire::Any& v, std::string_view key);

// Records sorted by the integer of their id (stable).
void gqlSortById(std::vector<runtime::ConstRecord>& records);

// A list of `count` items, each made by item(index) when it is first read:
// counting the list makes none. item runs while the answer is built, so it
// must own or share what it reads.
gqlwire::Any gqlLazyItems(size_t count, std::function<gqlwire::Any(size_t)> item);

// Pages a list of `count` rows, projecting by item only the rows of the
// page, and only when the page's nodes or edges are read (item runs while
// the answer is built, so it must own or share what it reads); or, for a
// comparison, every row before paging.
gqlwire::Result gqlConnectRows(size_t count, const gqlwire::Args& args, std::function<gqlwire::Any(size_t)> item,
                               bool projectEveryRow);

// A repository's list (its pull requests, its issues) as a document answers
// it under a repository of that name with those arguments: while an earlier
// answer to the same list is still in use, that answer (make is not called);
// else make's. A chain of lists and their rows' repositories asks the same
// list again under every row, and its rows are selected and projected once.
// An answer is held without being kept alive, so one no longer in use is
// made again and a document holds no more than its answers do; one made
// before a mutation's field began (the data may have changed) never answers
// after it.
gqlwire::Result gqlSharedList(std::string_view list, std::string_view repository, const gqlwire::Args& args,
                              const std::function<gqlwire::Result()>& make);
// The key such a list is kept under in the document's ledger; none when its
// arguments are too long to be worth keeping (the list is then made each
// time it is asked), so that the keys a document keeps stay small.
std::optional<std::string> gqlSharedListKey(std::string_view list, std::string_view repository,
                                            const gqlwire::Args& args);

// ---- family rules -------------------------------------------------------------

struct gqlFamily {
  // Users: embedded maps alone (authors filled from their user record, and
  // tagged by their "type"), rather than the user record overlaid by the
  // embedded map and always tagged User.
  bool embeddedUsers = false;
  // Branch names: a side's "ref", else its "label" after the first ":".
  bool refFromLabel = false;
  // url: html_url, else built on the web host; body: the stored value as it is.
  bool urlFallback = false;
  bool rawBody = false;
  // createdAt and updatedAt (of pull requests and comments): null when empty.
  bool optionalTimes = false;
  // Comments belong by the subject their issue_url names (repository and
  // number), ordered by id then node_id; else by the issue_url's ending.
  bool commentsBySubject = false;
  // The default branch of a repository from its own record alone, never
  // from its git record.
  bool recordDefaultBranch = false;
  // Commit items: no id, and no url when the repository or the id is empty.
  bool bareCommits = false;
  // A committer's time: the field after its mail's ">" (seconds or an
  // RFC 3339 time); else the next-to-last field, else the last one.
  bool timeAfterMail = false;
  // Commits held up by a cycle of parents are left out, rather than listed
  // smallest id first.
  bool dropCycles = false;
  // url of users, repositories, pull requests, comments and reviews:
  // html_url, else the record's own url.
  bool apiUrls = false;
  // The head tip repeated also when the range is empty (a head its base
  // already reaches).
  bool repeatHeadAlways = false;
};

// The family of one pull request by number.
inline constexpr gqlFamily kPullFamily{};
// The family of the pull request list.
inline constexpr gqlFamily kPullListFamily{true, true, true, true, true, true, true, true, true};

// ---- small forms --------------------------------------------------------------

// A user value tagged User, from an embedded user map; null without a map.
gqlwire::Any gqlProjectUser(const runtime::Ctx& ctx, const json::Object* user, const gqlCaller& caller,
                            const gqlFamily& family = kPullFamily);
gqlwire::Any gqlProjectLabel(const json::Object& label);
// The labels a record stores under "labels", in order: a map as
// gqlProjectLabel shows it, a text as the label of that name {id "", name,
// description null, color "", isDefault false} (an empty text only with
// emptyNames); anything else is none.
gqlwire::List gqlProjectLabels(const json::Object& record, bool emptyNames);
gqlwire::Any gqlProjectMilestone(const json::Object* milestone);
// The author association word: the stored text upper-cased, else "NONE".
std::string gqlAssociation(const json::Object* o);
// A comment as GraphQL shows it, its reaction groups those of any subject
// (gqlReactionGroups). (owner: the comment's record, when shared; see
// gqlTextWhenRead)
gqlwire::Any gqlProjectIssueComment(const runtime::Ctx& ctx, const json::Object& comment, const gqlCaller& caller,
                                    const gqlFamily& family = kPullFamily, const runtime::ConstRecord& owner = nullptr);
gqlwire::Any gqlProjectReview(const runtime::Ctx& ctx, const json::Object& review, const std::string& repository,
                              const gqlCaller& caller, const gqlFamily& family = kPullFamily);

// ---- repository and refs ----------------------------------------------------------

// The first record of a register, in key order, whose full_name matches the
// name ignoring case.
runtime::ConstRecord gqlFirstByFullName(const runtime::Ctx& ctx, std::string_view reg, std::string_view name);
// The state_repository record of "owner/name": under the lower-cased name,
// under the name, else the first in key order whose full_name matches
// ignoring case. Null for an empty name.
runtime::ConstRecord gqlRepoRecord(const runtime::Ctx& ctx, std::string_view name);
// The repository's own state_repository_git record, found alike; never
// another repository's.
runtime::ConstRecord gqlGitRecord(const runtime::Ctx& ctx, std::string_view name);
// The commit id of refs/heads/<branch> in the repository's own git record
// (read from its refs: no test merge is built); "" when there is none.
std::string gqlBranchTip(const runtime::Ctx& ctx, std::string_view name, std::string_view branch);

// viewerPermission: ADMIN for the owner; a collaborator's own level
// (standingPermission: a text entry is WRITE); READ for anyone else and for
// an unknown caller.
std::string gqlViewerPermission(const runtime::Ctx& ctx, const json::Object& repo, std::string_view ownerLogin,
                                const gqlCaller& caller);

// Sets the ten flags of a repository value from a repository record, with
// the default of hasWikiEnabled given.
void gqlRepositoryFlags(gqlwire::Map& m, const json::Object& repo, bool wikiDefault);

// A repository value from an embedded repository map, the stored record
// laid over it; null without a map or when the caller may not read it.
gqlwire::Any gqlProjectRepository(const runtime::Ctx& ctx, const json::Object* repo, const gqlCaller& caller,
                                  const gqlFamily& family = kPullFamily);
// The ref form: {id "N:refs/heads/B", name, target {oid} or null,
// branchProtectionRule null}; null for an empty branch.
gqlwire::Any gqlProjectRef(std::string_view repository, std::string_view branch, std::string_view tip);
// A commit value {oid} that knows its repository (for its check runs).
gqlwire::Map gqlCommitValue(std::string_view repository, std::string_view oid);

// ---- commits --------------------------------------------------------------------

// The commits between base and head over a git record's objects map:
// reachable from head without passing through what base reaches, parents
// first, the earliest committer time first, equal times by the smaller id;
// where only a cycle remains, the smallest remaining id goes next.
std::vector<std::string> gqlCommitOrder(const json::Object& objects, std::string_view head, std::string_view base,
                                        const gqlFamily& family = kPullFamily);
// The time of a committer line as the family reads it.
int64_t gqlIdentTime(std::string_view committer, const gqlFamily& family);

// One commit as a walk reads it: its parent ids in order and the time that
// orders it.
struct gqlCommitNode {
  std::vector<std::string> parents;
  int64_t when = 0;
};

// The commits one walk reads, each loaded at most once (an id that names no
// commit included): a walk may meet a commit many times, and loading one may
// mean decoding an object.
class gqlCommitMemo {
 public:
  using Loader = std::function<std::optional<gqlCommitNode>(const std::string& id)>;
  explicit gqlCommitMemo(Loader load) : load_(std::move(load)) {}
  // The commit, or null when the id is empty or names no commit.
  const gqlCommitNode* Get(std::string_view id);
  // How many ids were looked up so far.
  size_t Loaded() const { return memo_.size(); }
  // Calls f with every id looked up that named no commit.
  template <class F>
  void ForEachMissing(F&& f) const {
    for (const std::string* id : missing_) f(*id);
  }

  // An id as a walk met it: the commit (none: no commit) and the walk's
  // marks, valid for the walk that set them (gqlCommitOrder), so that a walk
  // looks each id up once rather than in sets of its own.
  struct Entry {
    std::optional<gqlCommitNode> commit;
    uint64_t excludedBy = 0;  // the walk that found base reaches it
    uint64_t placedBy = 0;    // the walk that took it into the range, at `place`
    size_t place = 0;
  };
  // The entry of a non-empty id, loaded now when it was not.
  Entry& Load(std::string_view id);
  // A new walk's number, for its marks.
  uint64_t NewWalk() { return ++walks_; }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  Loader load_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> memo_;
  std::vector<const std::string*> missing_;  // keys of memo_ that name no commit
  uint64_t walks_ = 0;
};

// What a commit a walk loads is charged, in reads of the document: walking
// 40,000 commits takes the Release binary 0.10–0.45 s (2.5–11 µs a commit,
// the more when the range is walked among freshly freed memory), up to two
// and a half of a query's reads each (kQueryReadCost, 4.3 µs of a budget
// that is about a second).
inline constexpr uint64_t kWalkReadsPerCommit = 2;
// gqlCommitOrder over the commits a memo reads; with dropCycles, commits
// held up by a cycle of parents are left out. Every commit the walk loads
// is charged to the document as kWalkReadsPerCommit reads
// (gqlFactLedger::Walked). A walk that would cost more than the document's
// budget still allows (gqlFactLedger::Allowance) ends there with no
// commits, and sets *cut (when given): the budget then stops the document
// at its field.
std::vector<std::string> gqlCommitOrder(gqlCommitMemo& commits, std::string_view head, std::string_view base,
                                        bool dropCycles, bool* cut = nullptr);
// gqlCommitOrder over the objects of a stored git record (owner holds
// objects), walked once for each record, head, base and way of reading
// while what the walk read stays as it is (a fact kept with the git
// records' stamp, rgitCommitRange: a change that only adds objects the
// walk never looked for, as a push does, keeps it): a document that lists
// the same range many times, and the documents after it, walk it once. The first use in a document
// charges it what the walk cost, whether the walk was made then or before.
// The ids come as a JSON array of texts, shared with the walk kept.
std::shared_ptr<const json::Value> gqlRangeCommits(const runtime::Ctx& ctx, const runtime::ConstRecord& owner,
                                                   const json::Object& objects, std::string_view head,
                                                   std::string_view base, const gqlFamily& family);

// How the items of a commit list read: {commit {oid, the repository's key
// for its check runs, abbreviatedOid (when asked), id "C_" + oid (when
// asked), url urlBase + "/commit/" + oid (when asked; for an empty oid when
// urlOfEmpty)}}.
struct gqlCommitForm {
  std::string repository;
  bool abbreviated = true;
  bool withId = true;
  std::string urlBase;
  bool url = true;
  bool urlOfEmpty = true;
};
// A pull request's commits as its commits connection pages them: by
// position over the ids (a JSON array of texts, read in place), each item
// made only when the page that holds it is read, so that counting a long
// list makes none. It counts as the values of the list of every item it
// stands for (gqlwire::CountValuesMade), so an answer costs what that list
// cost.
gqlwire::Any gqlCommitList(std::shared_ptr<const json::Value> ids, gqlCommitForm form);
// The number of items of a value gqlCommitList made, and the maker of the
// item at a position (a deferred value, made when read); none for any other
// value.
std::optional<std::pair<size_t, std::function<gqlwire::Any(size_t)>>> gqlCommitPages(const gqlwire::Any& v);

// The head tip repeated at most this many times when no range can be walked,
// as the REST commit list stops at 250.
inline constexpr int64_t kMaxRepeatedHead = 250;
// The commit list of a pull request whose range cannot be walked: its head
// tip as many times as the record counts commits, at least once and at most
// kMaxRepeatedHead; none for an empty tip.
std::vector<std::string> gqlRepeatedHead(const json::Object& pull);
// The same for a head tip and the number of commits a record counts.
std::vector<std::string> gqlRepeatedHead(const std::string& tip, int64_t commits);

// ---- pull request -------------------------------------------------------------------

// What one projection may take from its resolver instead of reading the
// world again: the git objects of the repository and the comments and
// reviews already found for the pull request (nullptr: read them here).
struct gqlPullInputs {
  const json::Object* objects = nullptr;  // null with objectsRead: none
  bool objectsRead = false;
  // The record that holds objects, kept so that the commits can be listed
  // as the answer is built (without it they are listed at once).
  runtime::ConstRecord objectsOwner = nullptr;
  const std::vector<runtime::ConstRecord>* comments = nullptr;
  const std::vector<runtime::ConstRecord>* reviews = nullptr;
  // Without reviews: the reviews listed for the number in this repository
  // (empty: the pull request's own) whose pull_request_url, lower-cased,
  // holds `reviewsWithin` (empty: any), read from the kept lists.
  std::string reviewsOf;
  std::string reviewsWithin;
  // The commit ids to list, already read (nullptr: walk the objects here).
  const std::vector<std::string>* commitIds = nullptr;
  // The pull request's record, when shared (see gqlTextWhenRead).
  runtime::ConstRecord record = nullptr;
};

// The pull request value of a record, for the repository named P and the
// number n. Its reviews, comments and commits are read only when a
// selection reads them.
gqlwire::Any gqlProjectPullRequest(const runtime::Ctx& ctx, const json::Object& pull, const std::string& parentName,
                                   int64_t n, const gqlCaller& caller, const gqlFamily& family = kPullFamily,
                                   const gqlPullInputs& inputs = {});

// The reviews of pull request n of a repository, pending ones left out, by
// id, kept across requests (kept_list.hpp): those whose pull_request_url
// ends with "/N/pulls/n" or holds it followed by "/", and, lower-cased,
// holds `within` (empty: any).
std::shared_ptr<const KeptList<int64_t>> gqlPullReviewList(const runtime::Ctx& ctx, std::string_view repository,
                                                           int64_t n, std::string_view within = {});
// The latest review of each author among those of gqlPullReviewList that
// approve, ask for changes or were dismissed, by id (then author): read at
// the cost of the authors, not of the reviews.
std::vector<runtime::ConstRecord> gqlLatestOpinions(const runtime::Ctx& ctx, std::string_view repository, int64_t n,
                                                    std::string_view within = {});
// Whether a review is listed for pull request n of the repository: its url
// test above, and not pending.
bool gqlListedReviewOf(const json::Object& review, std::string_view repository, int64_t n);
// The comment records of issue or pull request n of a repository, by the
// family's rule. None for an empty repository name.
std::vector<runtime::ConstRecord> gqlSubjectComments(const runtime::Ctx& ctx, std::string_view repository, int64_t n,
                                                     const gqlFamily& family);
// What orders the comments of a subject: id, then node_id (empty unless
// the family orders by it), then key.
struct gqlCommentOrder {
  int64_t id = 0;
  std::string nodeId;
  bool operator==(const gqlCommentOrder&) const = default;
  size_t HeapBytes() const { return kept::textHeap(nodeId); }
};
// The same, kept across requests (kept_list.hpp), in the family's order.
std::shared_ptr<const KeptList<gqlCommentOrder>> gqlSubjectCommentList(const runtime::Ctx& ctx,
                                                                        std::string_view repository, int64_t n,
                                                                        const gqlFamily& family);
// The repository and number that a comment's issue_url names ("/issues/"
// and digits, the path before it giving at least owner and name); false
// when it names none.
bool gqlIssueSubject(std::string_view url, std::string& repository, int64_t& number);
// Comments in the list family's order: id, then node_id.
void gqlSortComments(std::vector<runtime::ConstRecord>& comments, const gqlFamily& family);

}  // namespace twin
