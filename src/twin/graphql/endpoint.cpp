// POST /graphql: the twin's schema with its root fields, served through the
// engine with the request's context, answered in the service's dialect.
#include "twin/graphql/graphql.hpp"

#include "json/held.hpp"
#include "runtime/answer_room.hpp"
#include "runtime/free_memory.hpp"
#include "runtime/preparation_gate.hpp"
#include "runtime/server.hpp"
#include "runtime/service_urls.hpp"

namespace twin {

namespace {

struct RootField {
  const char* type;
  const char* field;
  const char* returns;
  gqlwire::Result (*resolve)(gqlwire::Request&, const gqlwire::Any&, const gqlwire::Args&);
};

// The root fields in the order they are added; the first Mutation field
// creates the Mutation type, and Repository's come after its own twenty.
const RootField kRootFields[] = {
    {"Mutation", "addComment", "AddCommentPayload", Resolve_iv_gql_mutation_add_comment},
    {"Mutation", "addPullRequestReview", "AddPullRequestReviewPayload", Resolve_iv_gql_mutation_add_pull_request_review},
    {"Mutation", "closeIssue", "CloseIssuePayload", Resolve_iv_gql_mutation_close_issue},
    {"Mutation", "closePullRequest", "ClosePullRequestPayload", Resolve_iv_gql_mutation_close_pull_request},
    {"Mutation", "convertPullRequestToDraft", "ConvertPullRequestToDraftPayload",
     Resolve_iv_gql_mutation_convert_pull_request_to_draft},
    {"Mutation", "createIssue", "CreateIssuePayload", Resolve_iv_gql_mutation_create_issue},
    {"Mutation", "createPullRequest", "CreatePullRequestPayload", Resolve_iv_gql_mutation_create_pull_request},
    {"Mutation", "markPullRequestReadyForReview", "MarkPullRequestReadyForReviewPayload",
     Resolve_iv_gql_mutation_mark_pull_request_ready_for_review},
    {"Mutation", "mergePullRequest", "MergePullRequestPayload", Resolve_iv_gql_mutation_merge_pull_request},
    {"Mutation", "reopenIssue", "ReopenIssuePayload", Resolve_iv_gql_mutation_reopen_issue},
    {"Mutation", "reopenPullRequest", "ReopenPullRequestPayload", Resolve_iv_gql_mutation_reopen_pull_request},
    {"Mutation", "updateIssue", "UpdateIssuePayload", Resolve_iv_gql_mutation_update_issue},
    {"Query", "node", "Node", Resolve_iv_gql_query_node},
    {"Query", "repository", "Repository", Resolve_iv_gql_query_repository},
    {"Query", "search", "SearchResultItemConnection", Resolve_iv_gql_query_search},
    {"Query", "viewer", "User", Resolve_iv_gql_query_viewer},
    {"Repository", "issue", "Issue", Resolve_iv_gql_repository_issue},
    {"Repository", "issueOrPullRequest", "IssueOrPullRequest", Resolve_iv_gql_repository_issue_or_pull_request},
    {"Repository", "issues", "IssueConnection", Resolve_iv_gql_repository_issues},
    {"Repository", "pullRequest", "PullRequest", Resolve_iv_gql_repository_pull_request},
    {"Repository", "pullRequests", "PullRequestConnection", Resolve_iv_gql_repository_pull_requests},
};

}  // namespace

namespace {

// What f() does to the world, taken back when it throws.
template <typename F>
auto takenBackOnFailure(gqlwire::Request& req, const F& f) -> decltype(f()) {
  runtime::Ctx* c = gqlCtx(req);
  if (!c) return f();
  runtime::Savepoint before(*c);
  try {
    return f();
  } catch (...) {
    before.Rollback();
    throw;
  }
}

}  // namespace

gqlwire::Resolver gqlTakenBackOnFailure(gqlwire::Resolver resolve) {
  return [resolve = std::move(resolve)](gqlwire::Request& req, const gqlwire::Any& parent,
                                        const gqlwire::Args& args) -> gqlwire::Result {
    return takenBackOnFailure(req, [&] { return resolve(req, parent, args); });
  };
}

namespace {

// A record a query reads weighs three times one a mutation reads. A query's
// reads are walks of whole registers that look at the text of every record
// they pass (search, the filters and projections of a list), a mutation's
// mostly the look-ups of the records it changes; measured on the Release
// binary, the slowest query the budget admits on a world of 2,000 issues and
// 5,000 comments stays near a second at this weight, and a mutation of 4,000
// comments still fits at kReadCost.
constexpr int64_t kQueryReadCost = 3 * kReadCost;

// What a body weighs while it is read, before its reader knows what its
// document will hold: the request's bytes, the query copied out and the
// reader's own notes, a few times the text; and at least a few pages. What
// its variables hold is weighed as they are built, on top (RoomScale).
constexpr size_t kReadingWeight = 4;
constexpr size_t kLeastWeight = size_t{4} << 10;
// About the most a body of small values holds for each byte of its text
// while it is read: an array of small numbers holds 12 times its text once
// read and twice that while it is read, a list of small objects 15 and 20.
constexpr size_t kMostWeight = 24;

// Weighs a reading's decoding in its room: the room grows with what the
// decoding holds while its part has room for it now, and the reading stops
// when it has none.
class RoomScale final : public json::Scale {
 public:
  RoomScale(runtime::PreparationGate& gate, runtime::PreparationGate::Room& room, size_t base)
      : gate_(gate), room_(room), base_(base) {}
  bool Hold(size_t bytes) override {
    held_ = bytes;
    return base_ + bytes <= room_.Bytes() || gate_.Fit(room_, base_ + bytes);
  }
  // What the reading held when it last told.
  size_t Held() const { return held_; }

 private:
  runtime::PreparationGate& gate_;
  runtime::PreparationGate::Room& room_;
  size_t base_;
  size_t held_ = 0;
};

}  // namespace

gqlwire::Schema gqlTwinSchema() {
  gqlwire::Schema s = gqlSchema();
  for (const RootField& r : kRootFields) {
    s.Field(r.type, gqlwire::F(r.field, r.returns, gqlTakenBackOnFailure(gqlwire::Resolver(r.resolve))));
  }
  s.Check = gqlNodeLimit;
  // A mutation whose answer cannot be made (out of memory) is taken back
  // whole, as its field then says it failed.
  s.AroundMutation = [](gqlwire::Request& req, const std::function<json::Value()>& answer) {
    gqlFactLedger::Changing();
    return takenBackOnFailure(req, answer);
  };
  // Every record a resolver reads is work, whoever wrote the loop (and
  // every record a fact it found cost to make).
  s.Meter = [](const gqlwire::Request& req) -> int64_t {
    const runtime::Ctx* ctx = gqlCtx(req);
    const uint64_t reads = (ctx && ctx->Store ? ctx->Store->Reads() : 0) + gqlFactLedger::Replayed();
    const bool mutation = req.Op && req.Op->Kind == "mutation";
    const int64_t perRead = mutation ? kReadCost : kQueryReadCost;
    gqlFactLedger::Watch(req, perRead);
    return perRead * static_cast<int64_t>(reads);
  };
  s.WorkBudget = kWorkBudget;
  // While the caller has no room for a large answer, a query stops once its
  // answer is known to be large: the read is taken back and waits.
  s.AnswerRoom = [] {
    const uint64_t room = runtime::AnswerRoom::Left();
    return room >= SIZE_MAX ? SIZE_MAX : static_cast<size_t>(room);
  };
  // A query's answer is made in storage of its own once it is large, and
  // goes back to the system whole once its bytes are written.
  s.AnswerStorage = [] { return runtime::AnswerStorage(); };
  return s;
}

namespace {

bool onlyQueries(const gqlwire::Document& doc) {
  for (const std::string& kind : doc.Kinds)
    if (kind != "query") return false;
  return true;
}

}  // namespace

std::pair<int, json::Value> gqlRender(const gqlwire::Schema& schema, std::pair<int, gqlwire::Response> served,
                                      runtime::Ctx* ctx) {
  auto& [status, resp] = served;
  if (ctx) {
    for (std::string& what : resp.Failures) ctx->Fault(std::move(what));
  }
  // In the storage the data was made in, so that the data is moved in, not
  // copied.
  json::Object out(resp.Data ? resp.Data->storage() : boost::json::storage_ptr());
  if (resp.Data) out.emplace("data", std::move(*resp.Data));
  if (!resp.Errors.empty()) {
    json::Array errors(out.storage());
    errors.reserve(resp.Errors.size());
    // Each error goes once it is rendered, so that a long list is not held
    // twice meanwhile.
    for (auto& e : resp.Errors) {
      errors.emplace_back(std::move(schema.Dialect->Render(*e).Json()));
      e.reset();
    }
    out.emplace("errors", std::move(errors));
  }
  return {status, json::Value(std::move(out))};
}

namespace {
thread_local gqlFactLedger* currentLedger = nullptr;
}  // namespace

gqlFactLedger::gqlFactLedger() : outer_(currentLedger) { currentLedger = this; }
gqlFactLedger::~gqlFactLedger() { currentLedger = outer_; }

uint64_t gqlFactLedger::Replayed() { return currentLedger ? currentLedger->replayed_ : 0; }

namespace {
thread_local uint64_t walkedSoFar = 0;
}  // namespace

void gqlFactLedger::Walked(uint64_t records) {
  walkedSoFar += records;
  if (currentLedger) currentLedger->replayed_ += records;
}

uint64_t gqlFactLedger::WalkedSoFar() { return walkedSoFar; }

void gqlFactLedger::Watch(const gqlwire::Request& req, int64_t unitsPerRead) {
  if (!currentLedger) return;
  currentLedger->req_ = &req;
  currentLedger->unitsPerRead_ = unitsPerRead;
}

uint64_t gqlFactLedger::Allowance() {
  const gqlFactLedger* l = currentLedger;
  if (!l || !l->req_ || !l->req_->schema || !l->req_->Bounded || l->unitsPerRead_ <= 0) return UINT64_MAX;
  const int64_t left = l->req_->schema->WorkBudget - l->req_->Spent;
  return left <= 0 ? 0 : static_cast<uint64_t>(left / l->unitsPerRead_);
}

std::shared_ptr<const void> gqlFactLedger::Kept(const std::string& key) {
  if (!currentLedger) return nullptr;
  auto it = currentLedger->kept_.find(key);
  return it == currentLedger->kept_.end() ? nullptr : it->second;
}

void gqlFactLedger::Keep(const std::string& key, std::shared_ptr<const void> value) {
  if (currentLedger) currentLedger->kept_.insert_or_assign(key, std::move(value));
}

uint64_t gqlFactLedger::Changes() { return currentLedger ? currentLedger->changes_ : 0; }

void gqlFactLedger::Changing() {
  if (currentLedger) ++currentLedger->changes_;
}

void gqlFactLedger::Used(const std::shared_ptr<const void>& fact, uint64_t cost, bool made) {
  gqlFactLedger* l = currentLedger;
  // Held until the document ends, so that its address names no other fact.
  if (!l || !fact || !l->paid_.emplace(fact.get(), fact).second) return;
  if (!made) l->replayed_ += cost;
}

std::pair<int, gqlwire::Response> gqlServe(const gqlwire::Schema& schema, std::string_view body, runtime::Ctx* ctx) {
  gqlFactLedger ledger;
  return schema.Serve(body, ctx);
}

std::pair<int, gqlwire::Response> gqlServe(const gqlwire::Schema& schema, gqlwire::Schema::Prepared prepared,
                                           runtime::Ctx* ctx) {
  gqlFactLedger ledger;
  return schema.Serve(std::move(prepared), ctx);
}

std::pair<int, json::Value> gqlAnswer(const gqlwire::Schema& schema, std::string_view body, runtime::Ctx* ctx) {
  return gqlRender(schema, gqlServe(schema, body, ctx), ctx);
}

namespace {

// GraphQL answers keep the engine's order and escape <, > and &.
json::WriteOptions answerOptions(const runtime::Ctx& c) {
  json::WriteOptions opts{json::Order::Insertion, true};
  opts.rewrite = runtime::ServiceURLRewriter::For(c.serviceHosts, c.origin);
  return opts;
}

// The bytes of the answer to a document refused before it runs (errors
// alone, as a refusal holds), as its value would be written
// ({"errors":[...]} and a newline): each error is written as it is rendered
// and let go, so that the list is held neither as values nor twice.
std::pair<int, std::string> refusalBytes(const gqlwire::Schema& schema, std::pair<int, gqlwire::Response> served,
                                         runtime::Ctx& c) {
  auto& [status, resp] = served;
  for (std::string& what : resp.Failures) c.Fault(std::move(what));
  const json::WriteOptions opts = answerOptions(c);
  // Room for about what an error writes, so that a long list is not grown
  // by copies; what is left over goes at the end.
  constexpr size_t kErrorBytes = 224;
  std::string out;
  out.reserve(64 + resp.Errors.size() * kErrorBytes);
  out += '{';
  if (!resp.Errors.empty()) {
    out += "\"errors\":[";
    for (size_t i = 0; i < resp.Errors.size(); ++i) {
      if (i) out += ',';
      const json::Value e(std::move(schema.Dialect->Render(*resp.Errors[i]).Json()));
      resp.Errors[i].reset();
      std::string err;
      if (!json::Write(e, out, opts, &err)) {
        int s = status;
        std::string failed = runtime::encodeJSONFailure(err, &s);
        return {s, std::move(failed)};
      }
    }
    out += ']';
  }
  out += "}\n";
  // Kept until its request ends, and weighed by its size.
  if (out.capacity() - out.size() > out.size() / 8) out.shrink_to_fit();
  return {status, std::move(out)};
}

// A prepared document and the room it holds until its request is done with
// it.
struct HeldDocument {
  gqlwire::Schema::Prepared prepared;
  runtime::PreparationGate::Room room;
  // The answer of a document refused before it runs, made before the lock:
  // its errors need no world.
  std::optional<std::pair<int, std::string>> refusal;
  bool reusable = false;  // its answer may be kept (Ctx::ReusableAnswer)
};

}  // namespace

void registerGraphQL(runtime::Server& server) {
  // A prepared document weighs many times its text, and every request waits
  // for the server lock (and its network delays) with its own: the room
  // bounds what they hold together, and the turns how many are read and
  // built at once.
  runtime::PreparationGate::Limits limits;
  limits.turns = runtime::PreparationGate::DefaultTurns();
  registerGraphQL(server, std::make_shared<runtime::PreparationGate>(limits));
}

void registerGraphQL(runtime::Server& server, std::shared_ptr<runtime::PreparationGate> gate) {
  auto schema = std::make_shared<const gqlwire::Schema>(gqlTwinSchema());
  // The body is read and its query parsed before the server lock.
  server.PrepareBody("POST", "/graphql", [schema, gate](runtime::Ctx& c) {
    const size_t base = kReadingWeight * c.RawBody().size() + kLeastWeight;
    runtime::PreparationGate::Room room = gate->Reserve(base, c.caller);
    runtime::PreparationGate::Turn turn = gate->Enter(room, c.caller);
    auto held = std::make_shared<HeldDocument>();
    // The room a try found it needs as a whole, for the next.
    size_t want = 0;
    for (;;) {
      gqlwire::Schema::Reading reading;
      for (;;) {
        RoomScale scale(*gate, room, base);
        reading = schema->Read(c.RawBody(), &scale);
        if (!reading.overweight) break;
        // Its variables would hold more than the room has now: what they
        // held is let go, and the reading waits, holding no turn, for room
        // for what such a body holds at most, then reads again (and should
        // that not do, for twice what it held, so that it reads a few times
        // at most).
        turn.End();
        room.End();
        room = gate->Reserve(std::max(base + 2 * scale.Held(), kMostWeight * c.RawBody().size()), c.caller);
        turn = gate->Enter(room, c.caller);
      }
      const size_t weight = reading.Weight();
      const size_t errorsWeight = reading.ErrorsWeight();
      const size_t needed = std::max(want, weight);
      if (!gate->Fit(room, needed)) {
        // Built, it would hold more than the room has now: what it read is
        // let go, and it waits for room as a whole, holding no turn, so that
        // others are read meanwhile; then it is read again.
        reading = gqlwire::Schema::Reading();
        want = needed;
        turn.End();
        room.End();
        room = gate->Reserve(needed, c.caller);
        turn = gate->Enter(room, c.caller);
        continue;
      }
      // The errors that refuse it are weighed as they are found.
      RoomScale errors(*gate, room, weight);
      held->prepared = schema->Prepare(std::move(reading), &errors);
      if (!held->prepared.overweight) break;
      // They would hold more than the room has now: what they held is let
      // go, and the document waits, holding no turn, for room for them as a
      // whole (an error a selection, or twice what they held), then is read
      // and prepared again. So documents full of errors are checked a few
      // at a time, by the room they take.
      want = weight + std::max(errorsWeight, 2 * errors.Held());
      turn.End();
      room.End();
      room = gate->Reserve(want, c.caller);
      turn = gate->Enter(room, c.caller);
    }
    // Only a mutation that runs can change the world: a document refused
    // before it runs, or whose operation to run is anything else, is a read,
    // whatever else the document holds.
    c.readOnly = held->prepared.refusal || !held->prepared.op || held->prepared.op->Kind != "mutation";
    // Read, the request's bytes are done with but for a read's, which is
    // prepared again should it wait for room for its answer: every mutation
    // runs its REST operation on a copy of this context, which should not
    // carry them.
    if (!c.readOnly) c.rawBody = std::string();
    // A document of queries alone is a pure read: its answer follows from
    // the world and the request (body included) alone. One that holds a
    // mutation anywhere is not, whichever operation it names.
    held->reusable = held->prepared.doc && onlyQueries(*held->prepared.doc);
    if (held->prepared.refusal) {
      // What was built of it goes before its errors are written.
      std::pair<int, gqlwire::Response> refusal = std::move(*held->prepared.refusal);
      held->prepared = gqlwire::Schema::Prepared();
      held->refusal = refusalBytes(*schema, std::move(refusal), c);
    }
    turn.End();
    // A refusal holds its answer in the room instead of its errors.
    gate->Settle(room, held->refusal ? held->refusal->second.size() : held->prepared.Weight());
    // A document heavier than the small ones queues for the server lock
    // behind at most one other of its part and caller.
    c.lockLine = runtime::PreparationGate::LockLine(room);
    c.preparedBytes = room.Bytes();
    held->room = std::move(room);
    c.prepared = std::move(held);
  });
  server.Handle("POST", "/graphql", [schema](runtime::Ctx& c) {
    auto* found = std::any_cast<std::shared_ptr<HeldDocument>>(&c.prepared);
    HeldDocument* held = found ? found->get() : nullptr;
    if (held && held->reusable) c.ReusableAnswer();
    if (held && held->refusal) {
      // Its bytes were made before the lock.
      std::pair<int, std::string> refusal = std::move(*held->refusal);
      held->refusal.reset();
      held->room.End();
      return c.WriteOwned(refusal.first, "application/json", std::move(refusal.second));
    }
    std::pair<int, gqlwire::Response> served =
        held ? gqlServe(*schema, std::move(held->prepared), &c) : gqlServe(*schema, c.RawBody(), &c);
    if (served.second.Outgrown) runtime::AnswerRoom::Stop();
    std::pair<int, json::Value> answer = gqlRender(*schema, std::move(served), &c);
    // Run, the document is gone, and so is the room it held.
    if (held) held->room.End();
    auto& [status, value] = answer;
    // GraphQL answers keep the engine's order and escape <, > and &.
    c.JSONWithOptions(status, std::move(value), json::WriteOptions{json::Order::Insertion, true});
  });
}

}  // namespace twin
