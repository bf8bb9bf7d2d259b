// What the GraphQL mutations share: the in-process REST road that every
// REST-backed mutation takes (gqlCallREST, driven by one gqlRestRoad value
// per mutation), and their payloads. A payload shows the object the mutation
// changed exactly as node(id:) shows it (gqlNodeValue), read again after the
// change: an object reached two ways answers alike.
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

// ---- payloads ----------------------------------------------------------------------

// The record a REST operation stored and answered: the register's record
// under the answer's id in decimal when its node_id is the answer's, else
// the answer itself.
runtime::ConstRecord gqlStoredAnswer(const runtime::Ctx& ctx, std::string_view reg, const runtime::ConstRecord& answer);


// {clientMutationId, pullRequest}: the pull request as node(id:) shows it,
// projected only when the selection reads it, as the answer is built, from
// the record held here.
gqlwire::Result gqlPullPayload(const runtime::Ctx& ctx, const gqlMutationInput& in, runtime::ConstRecord pull);
// The payload of the pull request found again by its node id after the REST
// change, else as it was found before.
gqlwire::Result gqlPullFoundAgain(const runtime::Ctx& ctx, const gqlMutationInput& in,
                                  const runtime::ConstRecord& found);

// ---- the draft road -------------------------------------------------------------

// The settings of a mutation that moves a pull request into or out of the
// draft state. It runs no REST operation: it judges the caller and the state
// itself and stores a copy of the pull request.
struct gqlDraftRoad {
  bool draft = true;           // the draft flag stored
  std::string_view operation;  // named in the refusal ("ConvertPullRequestToDraft")
  bool echoTextOnly = false;   // clientMutationId only when it is text, else null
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

// Where an issue update is sent: owner, repo and number, as its mutation
// derived them from the issue.
struct gqlIssuePlace {
  std::string owner{};
  std::string repo{};
  int64_t number = 0;
};

// {clientMutationId, issue}: the issue as node(id:) shows it, projected only
// when the selection reads it.
gqlwire::Result gqlIssuePayload(const runtime::Ctx& ctx, const gqlwire::Any& echo, runtime::ConstRecord issue);
// Where a mutation places a stored issue.
using gqlIssuePlacer = gqlIssuePlace (*)(const runtime::Ctx&, const json::Object&);
// The payload of the issue found again by its node id after the REST
// change, else as it was found before.
gqlwire::Result gqlIssueFoundAgain(const runtime::Ctx& ctx, const gqlMutationInput& in, const gqlwire::Any& echo,
                                   const runtime::ConstRecord& found);

// The settings of closeIssue, reopenIssue and updateIssue: an issue found by
// node id, sent to the REST update of an issue where the placer puts it, and
// only when that is the key of the very issue found (else not found, with no
// call); refused by gqlIssueUpdateRefusal; answered by gqlIssueFoundAgain.
struct gqlIssueUpdate {
  std::string_view idField;
  std::string_view mutation;  // named in the permission refusal
  gqlIssuePlacer placer;
  json::Object (*body)(const gqlMutationInput&);
  // clientMutationId as the payload shows it (null: the input's as sent).
  gqlwire::Any (*echo)(const gqlMutationInput&) = nullptr;
};
gqlRestRoad gqlIssueUpdateRoad(const gqlIssueUpdate& settings);

}  // namespace twin
