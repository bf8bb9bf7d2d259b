// The twin's GraphQL surface: the GitHub error dialect, the type system that
// POST /graphql serves with its constant, connection and status-check
// fields, the service's node limit, and the endpoint itself.
//
// Thread-safety: everything here is built once at start-up, before serving,
// and only read afterwards. Resolvers run under the server lock like every
// handler and only read the world.
#pragma once

#include "gqlwire/gqlwire.hpp"
#include "runtime/ctx.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace runtime {
class PreparationGate;
class Server;
}

namespace twin {

// ---- error dialect ----------------------------------------------------------------

// The code of the node-limit refusal; only the twin's cost check raises it.
inline constexpr std::string_view kCodeNodeLimit = "max_node_limit";

// The error-code map of the dialect: an error whose code is a key carries the
// mapped text as its "type". Built once, at start-up.
const std::map<std::string, std::string, std::less<>>& gqlErrorTypes();

// The service's error objects: "type", "path", "extensions", "locations" and
// "message", in that order, each only where it applies ("locations" always).
class githubErrors : public gqlwire::Dialect {
 public:
  gqlwire::OrderedMap Render(const gqlwire::Error& e) const override;
};

// The error's "extensions" object (keys in byte order), or none.
std::optional<json::Object> gqlExtensions(const gqlwire::Error& e);
// The error's "message" in the service's words.
std::string gqlMessage(const gqlwire::Error& e);

// ---- node limit -------------------------------------------------------------------

inline constexpr int64_t kMaxNodes = 500000;

// The nodes an operation may return, counted as the service documents it: a
// connection whose selection reaches nodes or edges multiplies what lies
// under it by its first (or last, the smaller when both are given; 100 when
// neither is a usable number); the counts of every connection are summed
// over all paths, aliases and fragments. Saturates at INT64_MAX.
int64_t gqlCountNodes(const gqlwire::Request& req, const std::vector<gqlwire::ExpandedField>& op);
// The host check of the twin's schema: the node-limit refusal above
// kMaxNodes, else nothing.
gqlwire::ErrorPtr gqlNodeLimit(const gqlwire::Request& req, const std::vector<gqlwire::ExpandedField>& op);

// ---- schema -----------------------------------------------------------------------

// The runtime context of an execution, or null outside a request.
runtime::Ctx* gqlCtx(const gqlwire::Request& req);

// The key under which commit and pull request values carry their
// repository's "owner/name" for the status-check rollup. No type declares a
// field of this name (the "__" prefix is reserved for introspection), so no
// client can read it.
inline constexpr std::string_view kRollupRepositoryKey = "__repository";


// The schema without its root fields and without Mutation.
gqlwire::Schema gqlSchema();
// The work one document may do under the server lock, in the engine's
// units (gqlwire::Schema::WorkBudget), every stored record a mutation's
// resolvers read counted as kReadCost and one a query's read as three times
// that (gqlTwinSchema): about a second of the Release binary's work at its
// most expensive per unit, and room for 4,000 comments added in one
// document. A document that passes it answers what it did and one
// resource-limits error.
inline constexpr int64_t kReadCost = 10;
inline constexpr int64_t kWorkBudget = 7'000'000;

// gqlSchema with the 21 root fields bound, the node limit and the work
// budget installed: what POST /graphql serves.
gqlwire::Schema gqlTwinSchema();
// A root field's resolver whose failure (an exception, which the engine
// answers as the field's error) first takes back what it changed, so that
// the rest of the document and the world go on as if it had not run. A
// payload is made after its resolver returns: a change that was made stays
// even if its payload then fails.
gqlwire::Resolver gqlTakenBackOnFailure(gqlwire::Resolver resolve);

// ---- read resolvers -------------------------------------------------------------------

gqlwire::Result Resolve_iv_gql_query_repository(gqlwire::Request& req, const gqlwire::Any& parent,
                                                const gqlwire::Args& args);
gqlwire::Result Resolve_iv_gql_query_viewer(gqlwire::Request& req, const gqlwire::Any& parent,
                                            const gqlwire::Args& args);
gqlwire::Result Resolve_iv_gql_query_node(gqlwire::Request& req, const gqlwire::Any& parent,
                                          const gqlwire::Args& args);
// Whether the caller may see a record of a register that node ids name:
// users always; a repository, and a record of one (a pull request by its
// base repository, an issue or issue comment by its URL), when the caller
// may read that repository; a pending review only by its author. An id of
// anything else names nothing, for node(id:) and every mutation alike.
bool gqlNodeVisible(const runtime::Ctx& ctx, std::string_view reg, const json::Object& rec);
// A record of such a register as node(id:) answers it, typed (the caller's
// sight of it is not judged here); null for no record or another register.
// A mutation's payload shows what it changed through this, so that an object
// answers alike however it is reached.
gqlwire::Any gqlNodeValue(const runtime::Ctx& ctx, std::string_view reg, const runtime::ConstRecord& rec);
gqlwire::Result Resolve_iv_gql_query_search(gqlwire::Request& req, const gqlwire::Any& parent,
                                            const gqlwire::Args& args);
// Query.search, projecting only the items of the page or (for a
// comparison) every item before paging.
gqlwire::Resolver gqlSearch(bool projectEveryRow);
gqlwire::Result Resolve_iv_gql_repository_pull_request(gqlwire::Request& req, const gqlwire::Any& parent,
                                                       const gqlwire::Args& args);
gqlwire::Result Resolve_iv_gql_repository_pull_requests(gqlwire::Request& req, const gqlwire::Any& parent,
                                                        const gqlwire::Args& args);
gqlwire::Result Resolve_iv_gql_repository_issue(gqlwire::Request& req, const gqlwire::Any& parent,
                                                const gqlwire::Args& args);
gqlwire::Result Resolve_iv_gql_repository_issues(gqlwire::Request& req, const gqlwire::Any& parent,
                                                 const gqlwire::Args& args);
gqlwire::Result Resolve_iv_gql_repository_issue_or_pull_request(gqlwire::Request& req, const gqlwire::Any& parent,
                                                                const gqlwire::Args& args);
// Repository.issues, projecting only the rows of the page or (for a
// comparison) every row before paging.
gqlwire::Resolver gqlRepositoryIssues(bool projectEveryRow);
// Repository.pullRequests, projecting only the rows of the page or (for a
// comparison) every row before paging.
gqlwire::Resolver gqlRepositoryPullRequests(bool projectEveryRow);

// ---- mutations --------------------------------------------------------------------

gqlwire::Result Resolve_iv_gql_mutation_close_pull_request(gqlwire::Request& req, const gqlwire::Any& parent,
                                                           const gqlwire::Args& args);
gqlwire::Result Resolve_iv_gql_mutation_reopen_pull_request(gqlwire::Request& req, const gqlwire::Any& parent,
                                                            const gqlwire::Args& args);
gqlwire::Result Resolve_iv_gql_mutation_merge_pull_request(gqlwire::Request& req, const gqlwire::Any& parent,
                                                           const gqlwire::Args& args);
gqlwire::Result Resolve_iv_gql_mutation_convert_pull_request_to_draft(gqlwire::Request& req, const gqlwire::Any& parent,
                                                                      const gqlwire::Args& args);
gqlwire::Result Resolve_iv_gql_mutation_mark_pull_request_ready_for_review(gqlwire::Request& req,
                                                                           const gqlwire::Any& parent,
                                                                           const gqlwire::Args& args);
gqlwire::Result Resolve_iv_gql_mutation_create_pull_request(gqlwire::Request& req, const gqlwire::Any& parent,
                                                            const gqlwire::Args& args);
gqlwire::Result Resolve_iv_gql_mutation_add_pull_request_review(gqlwire::Request& req, const gqlwire::Any& parent,
                                                                const gqlwire::Args& args);
gqlwire::Result Resolve_iv_gql_mutation_create_issue(gqlwire::Request& req, const gqlwire::Any& parent,
                                                   const gqlwire::Args& args);
gqlwire::Result Resolve_iv_gql_mutation_close_issue(gqlwire::Request& req, const gqlwire::Any& parent,
                                                  const gqlwire::Args& args);
gqlwire::Result Resolve_iv_gql_mutation_reopen_issue(gqlwire::Request& req, const gqlwire::Any& parent,
                                                   const gqlwire::Args& args);
gqlwire::Result Resolve_iv_gql_mutation_update_issue(gqlwire::Request& req, const gqlwire::Any& parent,
                                                   const gqlwire::Args& args);
gqlwire::Result Resolve_iv_gql_mutation_add_comment(gqlwire::Request& req, const gqlwire::Any& parent,
                                                  const gqlwire::Args& args);

// Builds the schema once and registers POST /graphql.
void registerGraphQL(runtime::Server& s);
// The same, its documents prepared in `gate`'s turns and room (a test's
// bounds) rather than in a gate of their own.
void registerGraphQL(runtime::Server& s, std::shared_ptr<runtime::PreparationGate> gate);

// The answer of POST /graphql for a request body: status and JSON value
// ("data", then "errors" rendered by the dialect, in that order).
std::pair<int, json::Value> gqlAnswer(const gqlwire::Schema& schema, std::string_view body, runtime::Ctx* ctx);
// Serves one document (a request body, or one prepared before the lock)
// with a fact ledger of its own (gqlFactLedger).
std::pair<int, gqlwire::Response> gqlServe(const gqlwire::Schema& schema, std::string_view body, runtime::Ctx* ctx);
std::pair<int, gqlwire::Response> gqlServe(const gqlwire::Schema& schema, gqlwire::Schema::Prepared prepared,
                                           runtime::Ctx* ctx);

// What the facts a document uses cost to make. A fact kept across
// documents (Ctx::Remembered) spares the reads that made it; the first time
// a document finds one it did not make, those reads are charged to it as if
// it had made it, so the same document on the same world costs the same
// whatever ran before it. One ledger a document, on the thread that runs
// it (gqlServe makes it); the work budget's meter reads it.
class gqlFactLedger {
 public:
  gqlFactLedger();
  ~gqlFactLedger();
  gqlFactLedger(const gqlFactLedger&) = delete;
  gqlFactLedger& operator=(const gqlFactLedger&) = delete;

  // The reads charged for facts found so far by this thread's document,
  // and for records it walked that the store never counted (0 without a
  // ledger).
  static uint64_t Replayed();
  // A fact the document used, made now or found, and the reads it cost.
  static void Used(const std::shared_ptr<const void>& fact, uint64_t cost, bool made);
  // Records a resolver walked that the store never counted (the commits of
  // a git record's objects, say): charged to the document as that many
  // reads, and to every kept fact being made as its cost.
  static void Walked(uint64_t records);
  // Every record walked so far on this thread: only grows.
  static uint64_t WalkedSoFar();
  // The document's execution as the work meter last saw it, and what one
  // read weighs in it: so that a walk can tell how far the budget lets it
  // go (the meter calls this whenever it reads).
  static void Watch(const gqlwire::Request& req, int64_t unitsPerRead);
  // The reads the document may still be charged before its work budget
  // stops it (the reads it made since the engine last charged it aside);
  // UINT64_MAX when nothing bounds it: no document, or the answer of a
  // mutation that ran, which is given whole.
  static uint64_t Allowance();
  // A value this thread's document made once for the key and keeps until
  // it ends; null when it has none (or there is no ledger).
  static std::shared_ptr<const void> Kept(const std::string& key);
  static void Keep(const std::string& key, std::shared_ptr<const void> value);
  // How many fields of a mutation have begun in this thread's document: a
  // value read from the data before one began may not answer after it.
  static uint64_t Changes();
  static void Changing();

 private:
  gqlFactLedger* outer_;
  std::unordered_map<const void*, std::shared_ptr<const void>> paid_;
  std::unordered_map<std::string, std::shared_ptr<const void>> kept_;
  uint64_t replayed_ = 0;
  uint64_t changes_ = 0;
  const gqlwire::Request* req_ = nullptr;  // the execution the meter last read
  int64_t unitsPerRead_ = 0;
};

// Ctx::Remembered for the resolvers: the fact, kept with the reads that made
// it, entered in the document's ledger.
template <class T, class Compute>
std::shared_ptr<const T> gqlRemembered(const runtime::Ctx& ctx, const std::string& key, Compute&& compute) {
  bool made = false;
  auto kept = ctx.Remembered<std::pair<T, uint64_t>>(key, [&] {
    made = true;
    auto spent = [&] {
      return (ctx.Store ? ctx.Store->Reads() : 0) + gqlFactLedger::WalkedSoFar();
    };
    const uint64_t before = spent();
    T fact = compute();
    return std::pair<T, uint64_t>(std::move(fact), spent() - before);
  });
  gqlFactLedger::Used(kept, kept->second, made);
  return std::shared_ptr<const T>(kept, &kept->first);
}
// The answer's value of a served document; a fault inside a resolver is the
// request's to log.
std::pair<int, json::Value> gqlRender(const gqlwire::Schema& schema, std::pair<int, gqlwire::Response> served,
                                      runtime::Ctx* ctx);

// ---- status checks (used by the schema) ---------------------------------------------

// The check runs of a commit of a repository ("owner/name"), ordered by id.
std::vector<runtime::ConstRecord> gqlBoundaryCheckRuns(const runtime::Ctx& ctx, std::string_view repository,
                                                       std::string_view sha);
// One run's state word, and the rollup's state of a list of runs.
std::string gqlBoundaryCheckState(const json::Object& run);
std::string gqlBoundaryRollupState(const std::vector<std::string>& states);

// The eight empty reaction groups every pull request answers.
gqlwire::Result gqlBoundaryReactionGroups(gqlwire::Request& req, const gqlwire::Any& parent,
                                          const gqlwire::Args& args);
// The eight reaction groups of a subject whose record may count its
// reactions by content ("reactions": {"+1": n, ...}): in the service's
// order, each {content, users: a connection that counts that content's
// reactions and lists none, createdAt null, viewerHasReacted false}. A
// subject that counts none (or null) answers the groups above.
gqlwire::Any gqlReactionGroups(const json::Object* subject);

// Declares the status-check and constant types and binds their resolvers.
void gqlBoundary(gqlwire::Schema& s);

}  // namespace twin
