// What the GraphQL mutations share: the in-process REST road that every
// REST-backed mutation takes (gqlCallREST, driven by one gqlRestRoad value
// per mutation), and the payload forms of a pull request, which are the read
// form (projections.hpp) with each mutation's own differences named as
// options of gqlPullPayloadForm.
//
// The road: read the input, find the record its id names, check it, run the
// REST handler as a function on a copy of the request's context (never
// routed: no "request" event, no route count, no network shaping), then map
// a refusal to an error or answer the payload. The REST handler alone
// decides who may, stores the change and emits its effects; the road writes
// nothing itself.
//
// Thread-safety: runs inside a resolver, under the server lock.
#pragma once

#include "gqlwire/gqlwire.hpp"
#include "json/json.hpp"
#include "runtime/ctx.hpp"
#include "twin/graphql/projections.hpp"
#include "twin/routes.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace twin {

// ---- the road ----------------------------------------------------------------------

// The mutation's input as the resolver read it.
struct gqlMutationInput {
  gqlwire::Any input;  // the input object, else null
  std::string id;      // the node id field's text, else ""
  gqlwire::Any echo;   // clientMutationId as sent, null when absent

  // An input field's text, "" when it is absent or not text.
  std::string Text(std::string_view field) const;
};

// Where the REST operation is sent.
struct gqlRestTarget {
  std::string owner;
  std::string repo;
  std::string number;  // decimal text, "" for a route without a number
};

// What the REST handler answered: its status (200 when it wrote none) and
// its body when that is a JSON object.
struct gqlRestAnswer {
  int status = 200;
  runtime::ConstRecord body;
  // The message of an "errors" item refusing a text past its length (it
  // names the limit), else the body's "message" when it is non-empty text,
  // else "".
  std::string Message() const;
  // The "message" of the first item of the body's "errors", else "".
  std::string FirstErrorMessage() const;
};

// The settings of one REST-backed mutation, in the order of its road. The
// found record is held by value (a ConstRecord) across the REST call, which may
// replace the stored one.
struct gqlRestRoad {
  // The input field that holds the node id.
  std::string_view idField;
  // The record the id names, or null; an empty id finds nothing.
  std::function<runtime::ConstRecord(const runtime::Ctx&, const std::string& id)> find;
  // The register it is a record of: one the caller may not see
  // (gqlNodeVisible) is not found, as an id of nothing is. The check is
  // always made, and a road that names no register finds nothing, unless
  // the road opts out below.
  std::string_view reg;
  // Set only by a road whose find itself gives nothing the caller may not
  // see (a record of either of two registers, say): the check above is then
  // find's, and the road makes none of its own.
  bool findJudgesVisibility = false;
  // Checks the found record and fills the target; an error ends the
  // mutation before the REST call.
  std::function<gqlwire::ErrorPtr(const runtime::Ctx&, const json::Object& found, const gqlMutationInput&,
                                  gqlRestTarget&)>
      target;
  // The REST operation: its method, handler and number parameter's name
  // ("" for none), and the body built from the input.
  std::string_view method;
  OperationHandler handler = nullptr;
  std::string_view numberParam;
  std::function<json::Object(const gqlMutationInput&)> body;
  // The error of a status of 300 or more.
  std::function<gqlwire::ErrorPtr(const runtime::Ctx&, const gqlRestAnswer&, const json::Object& found,
                                  const gqlMutationInput&)>
      refuse;
  // The payload of a success.
  std::function<gqlwire::Result(const runtime::Ctx&, const gqlRestAnswer&, const runtime::ConstRecord& found,
                                const gqlMutationInput&)>
      succeed;
};

// The input argument (anything but an object counts as none), the text of
// its id field and its clientMutationId as sent.
gqlMutationInput gqlReadInput(const gqlwire::Args& args, std::string_view idField);

// Runs the road for one mutation field.
gqlwire::Result gqlCallREST(gqlwire::Request& req, const gqlwire::Args& args, const gqlRestRoad& road);
// The same on a given context (for tests of the road itself).
gqlwire::Result gqlCallREST(const runtime::Ctx& ctx, const gqlwire::Args& args, const gqlRestRoad& road);

// The roads of the pull request mutations.
const gqlRestRoad& gqlReopenPullRequestRoad();
const gqlRestRoad& gqlClosePullRequestRoad();
const gqlRestRoad& gqlMergePullRequestRoad();
const gqlRestRoad& gqlCreatePullRequestRoad();
const gqlRestRoad& gqlAddPullRequestReviewRoad();

// "Could not resolve to a node with the global id of '<id>'."
gqlwire::ErrorPtr gqlNodeNotFound(std::string_view id);

// The first pull request, in key order, whose node_id is the id; none for "".
runtime::ConstRecord gqlPullByNodeId(const runtime::Ctx& ctx, const std::string& id);
// The same with its key ("" and none when nothing is found).
std::pair<std::string, runtime::ConstRecord> gqlPullKeyByNodeId(const runtime::Ctx& ctx, const std::string& id);
// base.repo.full_name split at its first "/" (no "/": all of it is the
// owner); the number is the record's number in decimal.
gqlRestTarget gqlPullTarget(const json::Object& pull);
// The caller's login for a refusal's text: standingCallerLogin, else "".
std::string gqlCallerLogin(const runtime::Ctx& ctx);

// The first repository, in key order, whose node_id is the id, as a copy;
// none for "".
runtime::ConstRecord gqlRepositoryByNodeId(const runtime::Ctx& ctx, const std::string& id);
// The tip of a branch from the repository's own state_branch rows: under
// "full name#branch" (lower-cased), else the first of its rows, in key
// order, named so ignoring case; "" when it has none.
std::string gqlBranchRowTip(const runtime::Ctx& ctx, std::string_view repository, std::string_view branch);

// ---- review selections -----------------------------------------------------------

enum class gqlReviewRule {
  None,       // no reviews are read
  PullUrl,    // by pull_request_url, else (without one) by pull_number
  AnyUrl,     // by pull_request_url, else by html_url, else by pull_number
};

// Whether a URL names pull request n of the repository: "/" + repository +
// "/" + segment + "/" + n, followed by nothing, "#", "/" or "?" (ignoring
// case; without a repository, the segment and number alone).
bool gqlUrlNamesPull(std::string_view url, std::string_view repository, std::string_view segment, int64_t n);
// Whether a review row belongs to pull request n of the repository by the
// rule (pending rows never do).
bool gqlReviewBelongs(const json::Object& review, std::string_view repository, int64_t n, gqlReviewRule rule);
// The rows of pull request n that belong by the rule, ordered by id (stable).
std::vector<runtime::ConstRecord> gqlReviewRows(const runtime::Ctx& ctx, std::string_view repository, int64_t n,
                                                gqlReviewRule rule);

// Each author's latest opinion (APPROVED, CHANGES_REQUESTED or DISMISSED),
// authors without a login left out: listed in the order of each author's
// first opinion, or in the order of the rows shown; and the decision those
// opinions give (CHANGES_REQUESTED over APPROVED; DISMISSED counts for
// neither).
struct gqlOpinions {
  std::vector<runtime::ConstRecord> latest;
  gqlwire::Any decision;
};
gqlOpinions gqlLatestOpinions(const std::vector<runtime::ConstRecord>& rows, bool byFirstOpinion);

// ---- commits ------------------------------------------------------------------------

// The walk of the closing form: only objects typed exactly "commit", the
// committer's time else the author's (next-to-last field only), commits held
// up by a cycle left out.
inline constexpr gqlFamily kClosingWalk{.dropCycles = true,
                                        .exactCommitType = true,
                                        .authorTime = true,
                                        .nextToLastTimeOnly = true};

// The commit ids a payload lists: the walk over the repository's own
// objects; when that gives nothing, the head tip repeated as many times as
// the record counts commits (at most kMaxRepeatedHead, none for 0).
std::vector<std::string> gqlClosingCommitIds(const runtime::Ctx& ctx, const json::Object& pull,
                                             std::string_view repository);

// How a commit list is read through the repository git model (every object
// it serves: stored, in the scenario's pack, or a test merge commit), in the
// two ways of the draft mutations.
struct gqlModelCommitRules {
  // A body whose first line is empty has no header to read, rather than a
  // header that the first blank line after it ends.
  bool leadingBlankEndsHeader = false;
  // A head that the base reaches lists no commits, rather than the head
  // repeated.
  bool emptyRangeListsNothing = false;
};
inline constexpr gqlModelCommitRules kDraftCommits{};
inline constexpr gqlModelCommitRules kReadyCommits{.leadingBlankEndsHeader = true, .emptyRangeListsNothing = true};

// A commit body's parents (trimmed, in order, empty ones dropped) and the
// time of its last committer line, read from its header.
gqlCommitNode gqlParseCommitBody(std::string_view body, const gqlModelCommitRules& rules);

// The commit ids a payload lists: the walk of gqlCommitOrder over the
// objects the model serves for base.repo.full_name (smallest id first
// within a cycle); the head repeated (gqlRepeatedHead) when the repository
// has no git data or the head is no commit, and by the rules when the range
// is empty.
std::vector<std::string> gqlModelCommitIds(const runtime::Ctx& ctx, const json::Object& pull,
                                           const gqlModelCommitRules& rules);

// ---- pull request payloads ------------------------------------------------------

// How a mutation's payload shows a pull request, beside the read form. Every
// form reads the repository from base.repo.full_name alone, shows users as
// their embedded maps, and lists no comments.
struct gqlPullPayloadForm {
  gqlReviewRule reviews = gqlReviewRule::PullUrl;
  // latestReviews in the order of each author's first opinion, else in the
  // order of the rows.
  bool latestByFirstOpinion = true;
  // The closing form's differences:
  // the commits of kClosingWalk and gqlClosingCommitIds;
  bool closingCommits = false;
  // headRepositoryOwner from head.repo.owner alone;
  bool headOwnerFromRepo = false;
  // closed when the stored state is "closed", whatever merged says;
  bool closedFromState = false;
  // resourcePath cut from html_url (from the first "/" after "://");
  bool resourcePathFromUrl = false;
  // refs with ids "REF_" + each side's own lower-cased repository + ":" +
  // branch, and a target whose oid falls back to the branch tip;
  bool refIds = false;
  // review request ids "RR_" + node_id, and teams with name, slug and url;
  bool requestIds = false;
  // users tagged Organization when their type is exactly "Organization";
  bool organizationUsers = false;
  // mergeStateStatus from the trimmed mergeable_state;
  bool trimmedMergeState = false;
  // createdAt, updatedAt, closedAt and mergedAt as stored, null when absent;
  bool storedTimes = false;
  // repositories from their stored record alone when there is one (else the
  // embedded map), named as embedded, with the ref form above as their
  // default branch, and descriptions of labels and milestones as stored.
  bool storedRepositories = false;
  // commits read through the repository git model by these rules (null:
  // the read form's walk over the repository's own objects).
  const gqlModelCommitRules* modelCommits = nullptr;
  // The answer form's differences (a REST answer shown as answered, nothing
  // looked up beside it):
  // assignees, labels and review requests empty, milestone and mergedBy null;
  bool nothingLookedUp = false;
  // CLOSED, and closed, only for a state of exactly "closed";
  bool exactClosedState = false;
  // mergeStateStatus one of the service's words, else UNKNOWN;
  bool knownMergeStates = false;
  // authorAssociation as answered, NONE when empty;
  bool answeredAssociation = false;
  // commits: the head tip repeated as many times as the answer counts
  // commits (at most kMaxRepeatedHead, none for 0), on the head side's
  // repository (with sideRepositories);
  bool answeredCommits = false;
  // each side's repository: its stored record (a copy) else its embedded
  // map, else the repository the mutation found; each shown alone, with
  // refs of empty ids and a default branch tip from its own branch rows.
  bool sideRepositories = false;
};

inline constexpr gqlPullPayloadForm kReopenPayload{};
inline constexpr gqlPullPayloadForm kMergePayload{.reviews = gqlReviewRule::None};
inline constexpr gqlPullPayloadForm kClosePayload{.reviews = gqlReviewRule::AnyUrl,
                                                  .latestByFirstOpinion = false,
                                                  .closingCommits = true,
                                                  .headOwnerFromRepo = true,
                                                  .closedFromState = true,
                                                  .resourcePathFromUrl = true,
                                                  .refIds = true,
                                                  .requestIds = true,
                                                  .organizationUsers = true,
                                                  .trimmedMergeState = true,
                                                  .storedTimes = true,
                                                  .storedRepositories = true};

inline constexpr gqlPullPayloadForm kDraftPayload{.reviews = gqlReviewRule::None, .modelCommits = &kDraftCommits};
inline constexpr gqlPullPayloadForm kReadyPayload{.reviews = gqlReviewRule::None, .modelCommits = &kReadyCommits};

inline constexpr gqlPullPayloadForm kCreatePayload{.reviews = gqlReviewRule::None,
                                                   .resourcePathFromUrl = true,
                                                   .nothingLookedUp = true,
                                                   .exactClosedState = true,
                                                   .knownMergeStates = true,
                                                   .answeredAssociation = true,
                                                   .answeredCommits = true,
                                                   .sideRepositories = true};

// The PullRequest value of a record in a payload; `found` is the repository
// the mutation found, for the sideRepositories option.
gqlwire::Any gqlProjectPullPayload(const runtime::Ctx& ctx, const json::Object& pull, const gqlPullPayloadForm& form,
                                   const json::Object* found = nullptr);

// {clientMutationId, pullRequest} of a record in a form (a static one): the
// pull request is projected only when the selection reads it, as the
// answer is built, from the record held here.
gqlwire::Result gqlPullPayload(const runtime::Ctx& ctx, const gqlMutationInput& in, runtime::ConstRecord pull,
                               const gqlPullPayloadForm& form);
// The payload of the pull request found again by its node id after the REST
// change, else as it was found before.
gqlwire::Result gqlPullFoundAgain(const runtime::Ctx& ctx, const gqlMutationInput& in,
                                  const runtime::ConstRecord& found, const gqlPullPayloadForm& form);

// ---- the draft road -------------------------------------------------------------

// The settings of a mutation that moves a pull request into or out of the
// draft state. It runs no REST operation: it judges the caller and the state
// itself and stores a copy of the pull request.
struct gqlDraftRoad {
  bool draft = true;           // the draft flag stored
  std::string_view operation;  // named in the refusal ("ConvertPullRequestToDraft")
  bool echoTextOnly = false;   // clientMutationId only when it is text, else null
  const gqlPullPayloadForm* form = nullptr;
};

// Finds the pull request by pullRequestId; refuses a caller who is no known
// user (forbidden), who may not read a private repository (not found, as if
// it were not there) or who may not push to its stored repository record
// (forbidden; no stored record grants nothing); refuses a pull request that
// is not open or is merged; else stores a copy with the draft flag and
// updated_at the request's time under the same key, and answers it.
gqlwire::Result gqlSetDraft(const runtime::Ctx& ctx, const gqlwire::Args& args, const gqlDraftRoad& road);
gqlwire::Result gqlSetDraft(gqlwire::Request& req, const gqlwire::Args& args, const gqlDraftRoad& road);

// ---- issue roads ----------------------------------------------------------------------

// The roads of the issue mutations and of addComment.
const gqlRestRoad& gqlCreateIssueRoad();
const gqlRestRoad& gqlCloseIssueRoad();
const gqlRestRoad& gqlReopenIssueRoad();
const gqlRestRoad& gqlUpdateIssueRoad();
const gqlRestRoad& gqlAddCommentRoad();


// The first record of a register, in key order, whose node_id is the id (the
// stored record itself); none for "".
runtime::ConstRecord gqlRecordByNodeId(const runtime::Ctx& ctx, std::string_view reg, const std::string& id);
// The key under which this very record is stored in the register, else "".
std::string gqlKeyOf(const runtime::Ctx& ctx, std::string_view reg, const json::Object& record);
// Whether the target's lower-cased owner/repo, "#" and number is the key of
// the record found: a mutation acts only on the record its id names.
bool gqlTargetIsFound(const runtime::Ctx& ctx, std::string_view reg, const gqlRestTarget& t,
                      const json::Object& found);
// A register key "owner/repo#n" split before its last "#" at the first "/"
// (neither side empty); owner and repo lower-cased, tail the text after "#".
bool gqlSplitKey(std::string_view key, std::string& owner, std::string& repo, std::string& tail);
// "owner/name" from the last two segments of a repository URL (blanks and
// "/" trimmed from both ends), else "".
std::string gqlRepoNameOfUrl(std::string_view url);
// The first two segments after the first "/repos/" of a URL ("/" trimmed
// from both ends), case kept; false unless both are non-empty.
bool gqlReposScope(std::string_view url, std::string& owner, std::string& repo);
// "<caller or presented login> does not have the correct permissions to
// execute `<mutation>`".
gqlwire::ErrorPtr gqlNoPermission(const runtime::Ctx& ctx, std::string_view mutation);
// The refusal of the three issue updates: 403 the permission text above, 404
// not found, else the answer's message or "Issues are disabled for this repo".
gqlwire::ErrorPtr gqlIssueUpdateRefusal(const runtime::Ctx& ctx, const gqlRestAnswer& answer,
                                        const gqlMutationInput& in, std::string_view mutation);

// ---- issue payloads ------------------------------------------------------------------

// How a user embedded in an issue, its comments or its repository is shown.
enum class gqlIssueUsers {
  RecordFirst,    // the user record by login wins, the embedded map fills what it lacks
  RecordAlone,    // the user record by login alone gives the fields; the login stays the embedded one
  ExactKeyAlone,  // as RecordAlone, the record under exactly the login as key
  Light,          // the embedded map alone, with no name
};
// Which comments are the issue's.
enum class gqlIssueComments {
  SameUrl,      // issue_url equal to the issue's url, ignoring case
  PathSuffix,   // issue_url, one trailing "/" dropped, ending "/owner/repo/issues/n"
  ReposSuffix,  // issue_url ending "/repos/owner/repo/issues/n" (a trailing "/" never does)
};
// What each reaction group's users hold.
enum class gqlIssueGroups {
  EmptyList,   // an empty list: every field under users reads null
  NoPageInfo,  // totalCount 0, nodes [], edges []
  Counted,     // totalCount 0 alone
  Paged,       // the whole empty connection
};
// The milestone's state when it has none: "", "OPEN" or null; or no milestone at all.
enum class gqlMilestoneState { Empty, Open, Null, NoMilestone };

struct gqlIssuePayloadForm {
  gqlIssueUsers users = gqlIssueUsers::RecordAlone;
  gqlIssueComments comments = gqlIssueComments::ReposSuffix;
  gqlIssueGroups groups = gqlIssueGroups::Paged;
  gqlMilestoneState milestoneState = gqlMilestoneState::Null;
  // The state of a record without one ("OPEN" or "").
  const char* missingState = "";
  bool upperAssociation = false;
  bool taggedAssignees = false;
  // The repository: hasWikiEnabled's default; the default branch ref's id
  // node_id + ":" + branch (else ""); name from full_name.
  bool wikiDefault = true;
  bool refIdFromNode = false;
  bool nameFromFullName = false;
  // The light subject of a new comment: OPEN or CLOSED only, reasons with
  // "_" for blanks and "-", no milestone, labels without isDefault, and a
  // repository with fewer fields whose owner is typed by its type.
  bool light = false;
};

// Where an issue stands, as its mutation derived it: owner, repo and number
// for its comments, and the "owner/name" of its repository ("" for none).
struct gqlIssuePlace {
  std::string owner{};
  std::string repo{};
  int64_t number = 0;
  std::string repoName{};
};

// The Issue value of a record in a payload form.
gqlwire::Any gqlProjectIssuePayload(const runtime::Ctx& ctx, const json::Object& issue, const gqlIssuePlace& place,
                                    const gqlIssuePayloadForm& form);
// The IssueComment value of a comment record in a payload form.
gqlwire::Any gqlProjectIssueCommentPayload(const runtime::Ctx& ctx, const json::Object& comment,
                                           const gqlIssuePayloadForm& form);
// The subject's comment records by the form's rule, ordered by id (stable).
std::vector<runtime::ConstRecord> gqlIssueCommentRows(const runtime::Ctx& ctx, const json::Object& issue,
                                                      const gqlIssuePlace& place, gqlIssueComments rule);
// {clientMutationId, issue}, the issue projected only when the selection
// reads it (the form a static one, as above).
gqlwire::Result gqlIssuePayload(const runtime::Ctx& ctx, const gqlwire::Any& echo, runtime::ConstRecord issue,
                                const gqlIssuePlace& place, const gqlIssuePayloadForm& form);
// Where a mutation places a stored issue (its comments and repository).
using gqlIssuePlacer = gqlIssuePlace (*)(const runtime::Ctx&, const json::Object&);
// The payload of the issue found again by its node id after the REST
// change, else as it was found before.
gqlwire::Result gqlIssueFoundAgain(const runtime::Ctx& ctx, const gqlMutationInput& in, const gqlwire::Any& echo,
                                   const runtime::ConstRecord& found, gqlIssuePlacer placer,
                                   const gqlIssuePayloadForm& form);

// The settings of closeIssue, reopenIssue and updateIssue: an issue found by
// node id, sent to the REST update of an issue where the placer puts it, and
// only when that is the key of the very issue found (else not found, with no
// call); refused by gqlIssueUpdateRefusal; answered by gqlIssueFoundAgain.
struct gqlIssueUpdate {
  std::string_view idField;
  std::string_view mutation;  // named in the permission refusal
  gqlIssuePlacer placer;
  json::Object (*body)(const gqlMutationInput&);
  const gqlIssuePayloadForm* form;
  // clientMutationId as the payload shows it (null: the input's as sent).
  gqlwire::Any (*echo)(const gqlMutationInput&) = nullptr;
};
gqlRestRoad gqlIssueUpdateRoad(const gqlIssueUpdate& settings);

}  // namespace twin
