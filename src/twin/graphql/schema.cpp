// The twin's GraphQL type system, declared from one table in the order that
// clients see through __type(name:) { fields { name } }, with the resolvers
// of its connection, constant and derived fields.
#include "twin/graphql/graphql.hpp"
#include "twin/graphql/projections.hpp"

#include "json/json.hpp"

#include <sstream>

namespace twin {

namespace {

// One declaration. Fields are "name:Type" or "name:[Type]", blank-separated.
//   S scalar, E enum: no body
//   O object: fields
//   C connection pair of the node type `name`: extra fields after pageInfo
//   I interface: members "|" fields
//   U union: members
struct Decl {
  // Selects the case in declare(). A letter with no case there declares nothing and raises no
  // error, so a new kind needs both a row and a case.
  char kind;
  // For kind C this is the node type, not the name of a declared type: "Label" yields
  // LabelConnection and LabelEdge, while Label itself needs its own O or U row.
  const char* name;
  // Must not be null, as declare() makes a string_view of it; a row without a body uses "".
  const char* body;
};

// Declaration order matters where an interface names its members: each
// interface comes after all of them, so that the members list it.
const Decl kTypes[] = {
    {'S', "URI", ""},
    {'S', "DateTime", ""},
    {'S', "HTML", ""},
    {'S', "GitObjectID", ""},
    {'E', "PullRequestState", ""},
    {'E', "IssueState", ""},
    {'E', "IssueStateReason", ""},
    {'E', "MergeableState", ""},
    {'E', "MergeStateStatus", ""},
    {'E', "PullRequestReviewState", ""},
    {'E', "PullRequestReviewDecision", ""},
    {'E', "PullRequestReviewEvent", ""},
    {'E', "CommentAuthorAssociation", ""},
    {'E', "ReactionContent", ""},
    {'E', "StatusState", ""},
    {'E', "CheckStatusState", ""},
    {'E', "CheckConclusionState", ""},
    {'E', "RepositoryPermission", ""},
    {'E', "PullRequestMergeMethod", ""},
    {'E', "SearchType", ""},
    {'E', "IssueOrderField", ""},
    {'E', "OrderDirection", ""},
    {'E', "PullRequestOrderField", ""},
    {'E', "ReportedContentClassifiers", ""},
    {'O', "Query", ""},
    {'O', "PageInfo", "hasNextPage:Boolean endCursor:String hasPreviousPage:Boolean startCursor:String"},
    {'O', "User", "id:ID login:String name:String databaseId:Int url:URI avatarUrl:URI isViewer:Boolean"},
    {'C', "User", ""},
    {'O', "Bot", "id:ID login:String url:URI avatarUrl:URI"},
    {'O', "Organization", "id:ID login:String name:String url:URI avatarUrl:URI"},
    // url and avatarUrl: a member of Actor must have Actor's fields.
    {'O', "Mannequin", "id:ID login:String url:URI avatarUrl:URI"},
    {'O', "Team", "id:ID name:String slug:String organization:Organization"},
    {'I', "Actor", "User Bot Organization Mannequin | login:String url:URI avatarUrl:URI"},
    {'I', "RepositoryOwner", "User Organization | id:ID login:String url:URI"},
    {'U', "RequestedReviewer", "User Team Bot Mannequin"},
    {'O', "Label", "id:ID name:String description:String color:String isDefault:Boolean"},
    {'C', "Label", ""},
    {'O', "Milestone", "id:ID number:Int title:String description:String dueOn:DateTime state:String"},
    {'O', "Ref", "name:String id:ID branchProtectionRule:BranchProtectionRule target:Commit"},
    {'O', "Commit", "oid:GitObjectID id:ID url:URI abbreviatedOid:String statusCheckRollup:StatusCheckRollup"},
    {'O', "PullRequestCommit", "commit:Commit"},
    {'C', "PullRequestCommit", ""},
    {'O', "PullRequestReview",
     "id:ID databaseId:Int author:Actor authorAssociation:CommentAuthorAssociation submittedAt:DateTime body:String "
     "state:PullRequestReviewState commit:Commit url:URI reactionGroups:[ReactionGroup] includesCreatedEdit:Boolean"},
    {'C', "PullRequestReview", ""},
    {'O', "ReviewRequest", "requestedReviewer:RequestedReviewer id:ID"},
    {'C', "ReviewRequest", ""},
    {'O', "PullRequest",
     "id:ID databaseId:Int number:Int title:String body:String bodyText:String url:URI resourcePath:URI "
     "state:PullRequestState closed:Boolean merged:Boolean author:Actor authorAssociation:CommentAuthorAssociation "
     "isDraft:Boolean maintainerCanModify:Boolean locked:Boolean mergeable:MergeableState "
     "mergeStateStatus:MergeStateStatus reviewDecision:PullRequestReviewDecision additions:Int deletions:Int "
     "changedFiles:Int commits:PullRequestCommitConnection baseRefName:String headRefName:String "
     "headRefOid:GitObjectID baseRefOid:GitObjectID baseRef:Ref headRef:Ref headRepositoryOwner:RepositoryOwner "
     "headRepository:Repository baseRepository:Repository repository:Repository isCrossRepository:Boolean "
     "reviewRequests:ReviewRequestConnection reviews:PullRequestReviewConnection "
     "latestReviews:PullRequestReviewConnection latestOpinionatedReviews:PullRequestReviewConnection "
     "assignees:UserConnection labels:LabelConnection milestone:Milestone comments:IssueCommentConnection "
     "reactionGroups:[ReactionGroup] createdAt:DateTime updatedAt:DateTime closedAt:DateTime mergedAt:DateTime "
     "mergedBy:Actor mergeCommit:Commit autoMergeRequest:AutoMergeRequest isInMergeQueue:Boolean "
     "isMergeQueueEnabled:Boolean projectItems:ProjectV2ItemConnection statusCheckRollup:StatusCheckRollup "
     "viewerDidAuthor:Boolean"},
    {'C', "PullRequest", ""},
    {'O', "IssueComment",
     "id:ID databaseId:Int url:URI body:String bodyText:String createdAt:DateTime updatedAt:DateTime author:Actor "
     "authorAssociation:CommentAuthorAssociation includesCreatedEdit:Boolean isMinimized:Boolean "
     "minimizedReason:String reactionGroups:[ReactionGroup] viewerDidAuthor:Boolean"},
    {'C', "IssueComment", ""},
    {'O', "Issue",
     "id:ID databaseId:Int number:Int title:String body:String bodyText:String url:URI state:IssueState "
     "stateReason:IssueStateReason closed:Boolean author:Actor authorAssociation:CommentAuthorAssociation "
     "assignees:UserConnection labels:LabelConnection milestone:Milestone comments:IssueCommentConnection "
     "reactionGroups:[ReactionGroup] createdAt:DateTime updatedAt:DateTime closedAt:DateTime locked:Boolean "
     "projectItems:ProjectV2ItemConnection repository:Repository issueType:IssueType parent:Issue "
     "subIssues:IssueConnection subIssuesSummary:SubIssuesSummary blockedBy:IssueConnection "
     "blocking:IssueConnection"},
    {'O', "IssueType", "id:ID name:String description:String color:String"},
    {'O', "SubIssuesSummary", "total:Int completed:Int percentCompleted:Float"},
    {'C', "Issue", ""},
    {'U', "IssueOrPullRequest", "Issue PullRequest"},
    {'O', "Repository",
     "id:ID databaseId:Int name:String nameWithOwner:String owner:RepositoryOwner description:String url:URI "
     "isPrivate:Boolean isFork:Boolean isArchived:Boolean hasIssuesEnabled:Boolean hasWikiEnabled:Boolean "
     "viewerPermission:RepositoryPermission defaultBranchRef:Ref parent:Repository mergeCommitAllowed:Boolean "
     "rebaseMergeAllowed:Boolean squashMergeAllowed:Boolean autoMergeAllowed:Boolean deleteBranchOnMerge:Boolean"},
    {'U', "SearchResultItem", "PullRequest Issue"},
    {'C', "SearchResultItem", "issueCount:Int"},
    {'O', "CreatePullRequestPayload", "pullRequest:PullRequest clientMutationId:String"},
    {'O', "MergePullRequestPayload", "pullRequest:PullRequest clientMutationId:String"},
    {'O', "ClosePullRequestPayload", "pullRequest:PullRequest clientMutationId:String"},
    {'O', "ReopenPullRequestPayload", "pullRequest:PullRequest clientMutationId:String"},
    {'O', "MarkPullRequestReadyForReviewPayload", "pullRequest:PullRequest clientMutationId:String"},
    {'O', "ConvertPullRequestToDraftPayload", "pullRequest:PullRequest clientMutationId:String"},
    {'O', "AddPullRequestReviewPayload", "pullRequestReview:PullRequestReview clientMutationId:String"},
    {'O', "AddCommentPayload", "commentEdge:IssueCommentEdge subject:Node clientMutationId:String"},
    {'O', "CreateIssuePayload", "issue:Issue clientMutationId:String"},
    {'O', "CloseIssuePayload", "issue:Issue clientMutationId:String"},
    {'O', "ReopenIssuePayload", "issue:Issue clientMutationId:String"},
    {'O', "UpdateIssuePayload", "issue:Issue clientMutationId:String"},
    // Status checks.
    {'O', "Workflow", "name:String"},
    {'O', "WorkflowRun", "event:String workflow:Workflow url:URI runNumber:Int"},
    {'O', "App", "name:String slug:String"},
    {'O', "CheckSuite", "workflowRun:WorkflowRun app:App"},
    {'O', "CheckRun",
     "id:ID databaseId:Int name:String status:CheckStatusState conclusion:CheckConclusionState startedAt:DateTime "
     "completedAt:DateTime detailsUrl:URI url:URI title:String isRequired:Boolean checkSuite:CheckSuite"},
    {'O', "StatusContext",
     "context:String state:StatusState targetUrl:URI createdAt:DateTime description:String isRequired:Boolean"},
    {'U', "StatusCheckRollupContext", "CheckRun StatusContext"},
    {'C', "StatusCheckRollupContext",
     "checkRunCount:Int checkRunCountsByState:[CheckRunStateCount] statusContextCount:Int "
     "statusContextCountsByState:[StatusContextStateCount]"},
    {'O', "CheckRunStateCount", "state:String count:Int"},
    {'O', "StatusContextStateCount", "state:String count:Int"},
    {'O', "StatusCheckRollup", "state:StatusState contexts:StatusCheckRollupContextConnection"},
    // Types that clients select and the twin never fills.
    {'O', "ReactionGroup", "content:ReactionContent users:UserConnection createdAt:DateTime viewerHasReacted:Boolean"},
    {'O', "BranchProtectionRule", "requiresStrictStatusChecks:Boolean requiredApprovingReviewCount:Int"},
    {'O', "AutoMergeRequest",
     "authorEmail:String commitBody:String commitHeadline:String mergeMethod:PullRequestMergeMethod "
     "enabledAt:DateTime enabledBy:Actor"},
    {'O', "ProjectV2", "id:ID title:String"},
    {'O', "ProjectV2ItemFieldSingleSelectValue", "optionId:String name:String"},
    {'U', "ProjectV2ItemFieldValue", "ProjectV2ItemFieldSingleSelectValue"},
    {'O', "ProjectV2Item", "id:ID project:ProjectV2 fieldValueByName:ProjectV2ItemFieldValue"},
    {'C', "ProjectV2Item", ""},
    {'I', "Node",
     "PullRequest Issue Repository User IssueComment PullRequestReview Label CheckRun Team Organization Bot | id:ID"},
};

// Splits at any run of whitespace, so the blanks around an interface's "|" vanish. Long bodies in
// the table are adjacent literals that the compiler joins with nothing between them, so each piece
// but the last must end in a blank: "body:String" followed by "state:X" would become the single
// word "body:Stringstate:X".
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  // The loop ends at the first failed read, so an empty body gives an empty vector and its type is
  // declared without fields.
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Turns a body into field definitions in the order written, which is the order clients see. A list
// type keeps its brackets: "nodes:[Label]" becomes the name "nodes" and the type "[Label]".
std::vector<gqlwire::FieldDef> fields(std::string_view body) {
  std::vector<gqlwire::FieldDef> out;
  for (const auto& w : words(body)) {
    // Each word needs its colon. Without one, find returns npos, npos + 1 wraps to 0, and the
    // whole word would serve as both the name and the type.
    const size_t colon = w.find(':');
    out.push_back(gqlwire::F(w.substr(0, colon), w.substr(colon + 1)));
  }
  return out;
}

// Turns one row into one type, or into two for kind C. Rows name types that come later in the
// table (Ref names BranchProtectionRule, PullRequest names AutoMergeRequest), so a field's type is
// only a name at this point and need not be declared yet.
void declare(gqlwire::Schema& s, const Decl& d) {
  const std::string_view body = d.body;
  switch (d.kind) {
    case 'S': s.Scalar(d.name); break;
    case 'E': s.Enum(d.name); break;
    case 'O': s.Object(d.name, fields(body)); break;
    case 'U': s.Union(d.name, words(body)); break;
    case 'I': {
      // "User Organization | id:ID login:String" splits into the members User and Organization and
      // the fields id and login. The bar is required: without it both halves would be the whole
      // body, and the members would be read as fields too.
      const size_t bar = body.find('|');
      s.Interface(d.name, words(body.substr(0, bar)), fields(body.substr(bar + 1)));
      break;
    }
    // Builds both types of a connection from the node's name. SearchResultItem with
    // "issueCount:Int" gives SearchResultItemConnection with totalCount, nodes, edges, pageInfo
    // and issueCount, and SearchResultItemEdge with node and cursor. The extra fields go on the
    // connection only, never on the edge.
    case 'C': {
      // A std::string rather than the table's char pointer, so that the + below joins text.
      const std::string x = d.name;
      auto conn = fields("totalCount:Int nodes:[" + x + "] edges:[" + x + "Edge] pageInfo:PageInfo");
      // The loop keeps the temporary vector alive until it ends, so its elements can be moved out.
      // They are appended, which puts the extra fields after pageInfo.
      for (auto& f : fields(body)) conn.push_back(std::move(f));
      s.Object(x + "Connection", std::move(conn));
      s.Object(x + "Edge", fields("node:" + x + " cursor:String"));
      break;
    }
  }
}

// ---- connection fields ----------------------------------------------------------------

// The items a connection field pages: a list as stored, or the "nodes" list
// of a connection object a projection built; null (or anything else) counts
// as no items. (A commit list made by position is paged as it is, below.)
gqlwire::Any gqlConnItems(const gqlwire::Any& v) {
  // A stored list is used whole, even when empty; the caller tells "no items" by IsList() being
  // false, not by size.
  if (v.IsList()) return v;
  // Only "nodes" is taken from a connection object, so any totalCount or pageInfo beside it is
  // ignored and Connect works from the list and the arguments. A map whose "nodes" is no list
  // falls through to null.
  if (v.IsMap()) {
    gqlwire::Any nodes = v.Member("nodes");
    if (nodes.IsList()) return nodes;
  }
  return nullptr;
}

// A connection pages the list in place, by position: a slice reads only
// the items of its page, however long the list and however many aliases
// slice it.
gqlwire::Resolver gqlConnection(std::string key) {
  // The resolver stays in the schema long after this call returns, so it owns its key instead of
  // pointing at the argument. The member is read from the parent at each call, and nothing is kept
  // between requests.
  return [key = std::move(key)](gqlwire::Request&, const gqlwire::Any& parent,
                                const gqlwire::Args& args) -> gqlwire::Result {
    const gqlwire::Any member = parent.Member(key);
    // Asked before the general case: a commit list made by position brings its own count (first)
    // and the function that makes an item (second). Any other member goes on to gqlConnItems.
    if (auto commits = gqlCommitPages(member)) return gqlwire::Connect(commits->first, args, std::move(commits->second));
    const gqlwire::Any items = gqlConnItems(member);
    // A missing or null member is still passed to Connect, as an empty list with the client's
    // arguments, instead of making the field itself null.
    if (!items.IsList()) return gqlwire::Connect({}, args);
    // items is captured by value because the item function may be called after this resolver has
    // returned, when a reference to the local would dangle.
    return gqlwire::Connect(items.ListSize(), args, [items](size_t i) { return items.Item(i); });
  };
}

gqlwire::Result gqlAbbreviatedOid(gqlwire::Request&, const gqlwire::Any& parent, const gqlwire::Args&) {
  // Kept in a named local because s below points into it; calling IfString on the temporary would
  // leave that pointer dangling.
  const gqlwire::Any oid = parent.Member("oid");
  const std::string* s = oid.IfString();
  // A commit whose oid is absent or not a string gives an empty string, not null.
  if (!s) return std::string();
  // "0123456789abcdef" gives "0123456". substr stops at the end of the text, so an oid shorter
  // than seven characters comes back whole.
  return s->substr(0, 7);
}

// Gives a field of the table its resolver; its type stays the one declared.
void bindField(gqlwire::Schema& s, std::string_view type, std::string_view name, gqlwire::Resolver resolve) {
  // Takes a copy of the declared field. Neither the type lookup nor the field lookup is checked,
  // so both must already be in the schema: this can run only after the table is declared, and a
  // misspelt name is undefined behaviour, not an error message.
  gqlwire::FieldDef d = *s.Lookup(type)->Fields.find(name)->second;
  // Only the resolver of the copy changes; it then goes back under the same type and name, so the
  // table remains the one place that states the field's type.
  d.Resolve = std::move(resolve);
  s.Field(type, std::move(d));
}

void bindConnections(gqlwire::Schema& s, std::string_view type, std::initializer_list<const char*> keys) {
  // The key does double duty: it is the schema field that gets the resolver and the member read
  // from the parent value. A projection must therefore store its list under the field's own name,
  // such as "labels" or "reviews".
  for (const char* key : keys) bindField(s, type, key, gqlConnection(key));
}

}  // namespace

// The request carries its context as a std::any, and this is how resolvers get it back. The result
// can be null, so callers test it before use, as the repository, viewer and search resolvers do.
runtime::Ctx* gqlCtx(const gqlwire::Request& req) {
  // The pointer form of any_cast gives null on a mismatch where the reference form would throw.
  // The match is on the exact type: a stored const runtime::Ctx* would not be found. The pointer
  // held may itself be null and is returned as it is.
  if (auto* const* c = std::any_cast<runtime::Ctx*>(&req.Ctx)) return *c;
  return nullptr;
}

// Builds the schema in three steps whose order matters: declare each row of the table, replace the
// resolvers of chosen fields, then hand the result to gqlBoundary.
gqlwire::Schema gqlSchema() {
  gqlwire::Schema s = gqlwire::NewSchema("Query", "Mutation", std::make_shared<githubErrors>());
  // Runs to the end before any bindField, which needs its type and field to exist. Table order
  // becomes declaration order, so moving a row can change what clients see and which members an
  // interface lists.
  for (const Decl& d : kTypes) declare(s, d);

  // The six constant fields: what the twin never stores, whatever a record holds.
  bindField(s, "Ref", "branchProtectionRule", gqlwire::Const(nullptr));
  // Each constant replaces the field's resolver and does not look at the parent, so a projection
  // that sets "parent" has no effect on the answer.
  bindField(s, "Repository", "parent", gqlwire::Const(nullptr));
  bindField(s, "PullRequest", "autoMergeRequest", gqlwire::Const(nullptr));
  // The Boolean constants answer false rather than null, so clients get a definite no.
  bindField(s, "PullRequest", "isInMergeQueue", gqlwire::Const(false));
  bindField(s, "PullRequest", "isMergeQueueEnabled", gqlwire::Const(false));
  bindField(s, "PullRequestReview", "includesCreatedEdit", gqlwire::Const(false));

  // Each name listed must be a field of the PullRequest row, because bindField does not check. One
  // resolver serves them all, whether the parent holds a commit list made by position, a plain
  // list or an object with "nodes".
  bindConnections(s, "PullRequest",
                  {"commits", "reviewRequests", "reviews", "latestReviews", "latestOpinionatedReviews", "assignees",
                   "labels", "comments"});
  // The same binding for Issue. subIssues, blockedBy and blocking all page as IssueConnection,
  // whose nodes are issues again, so a query can nest them.
  bindConnections(s, "Issue",
                  {"assignees", "labels", "comments", "projectItems", "subIssues", "blockedBy", "blocking"});
  // Set directly instead of through bindField, so the type is written out here a second time and
  // has to stay the String that the Commit row declares.
  s.Field("Commit", gqlwire::F("abbreviatedOid", "String", gqlAbbreviatedOid));

  // Comes last so that it receives the schema with all the declarations and resolvers above in
  // place.
  gqlBoundary(s);
  return s;
}

}  // namespace twin
