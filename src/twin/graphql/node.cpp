// Query.node: a pull request, issue, issue comment, repository, user or
// review by its node id.
//
// An id is opaque: it is compared byte for byte with each record's node_id,
// register by register in a fixed order, and the first register with a
// match wins. The record found must be one the caller may see: a pending
// review only by its author, a record of a private repository (its own or
// the one it names) only by a caller who may read that repository. Anything
// else is answered as an id that names nothing, so that an id tells a
// stranger nothing. Users are public: their form shows only public fields.
#include "twin/graphql/graphql.hpp"
#include "twin/graphql/item_forms.hpp"

#include "twin/registers.hpp"
#include "twin/repository_git.hpp"
#include "twin/repository_standing.hpp"

namespace twin {

namespace {

using runtime::ConstRecord;
using runtime::Record;
using runtime::StringField;

// The records of a register by their node_id, so that a lookup by id costs
// the records that hold it rather than a walk of every register.
template <const std::string_view* Reg>
struct NodesById {
  static constexpr std::string_view kRegister = *Reg;
  static void File(std::string_view, const json::Object& rec, std::vector<runtime::Store::IndexEntry>& out) {
    const std::string_view id = StringField(rec, "node_id");
    if (!id.empty()) out.push_back({std::string(id), 0});
  }
};

template <const std::string_view* Reg>
const runtime::Store::IndexMap* nodesById(const runtime::Store& store) {
  return store.Index<NodesById<Reg>>();
}

struct nodeRegister {
  std::string_view reg;
  const char* type;
  const runtime::Store::IndexMap* (*byId)(const runtime::Store&);
};

const nodeRegister kRegisters[] = {
    {kRegPullRequest, "PullRequest", nodesById<&kRegPullRequest>},
    {kRegIssue, "Issue", nodesById<&kRegIssue>},
    {kRegIssueComment, "IssueComment", nodesById<&kRegIssueComment>},
    {kRegRepository, "Repository", nodesById<&kRegRepository>},
    {kRegUser, "User", nodesById<&kRegUser>},
    {kRegReview, "PullRequestReview", nodesById<&kRegReview>},
};

// The first record of the register, in key order, whose node_id is the id
// (a non-empty one), and its key.
ConstRecord findNode(const runtime::Store& store, const nodeRegister& r, const std::string& id, std::string& key) {
  if (const runtime::Store::IndexMap* index = r.byId(store)) {
    const auto filed = index->find(id);
    if (filed == index->end() || filed->second.empty() || filed->second.begin()->second.empty()) return nullptr;
    key = *filed->second.begin()->second.begin();
    return store.Get(r.reg, key);
  }
  // A register kept apart by owner has no index: the walk finds the same.
  ConstRecord found;
  store.ForEach(r.reg, [&](const std::string& k, const Record& rec) {
    if (!found && rec && StringField(*rec, "node_id") == id) {
      found = rec;
      key = k;
    }
  });
  return found;
}

// Whether the caller may read the repository of that name; a name without
// a stored record is judged by the embedded map, when there is one.
bool readable(const runtime::Ctx& ctx, const std::string& name, const json::Object* embedded = nullptr) {
  if (name.empty()) return true;
  if (ConstRecord rec = gqlRepoRecord(ctx, name)) return standingCanRead(ctx, rec);
  return !embedded || standingCanRead(ctx, embedded);
}

bool visible(const runtime::Ctx& ctx, std::string_view reg, const json::Object& rec, const gqlCaller& caller) {
  if (reg == kRegUser) return true;
  if (reg == kRegRepository) return standingCanRead(ctx, &rec);
  if (reg == kRegPullRequest) {
    return readable(ctx, rgitPullRepo(rec), gqlMapAt(gqlMapAt(&rec, "base"), "repo"));
  }
  if (reg == kRegIssue) return readable(ctx, gqlIssueRepository(rec));
  if (reg == kRegIssueComment) return readable(ctx, gqlApiRepoName(StringField(rec, "issue_url")));
  if (reg != kRegReview) return false;
  // A pending review is its author's alone.
  if (json::EqualFold(StringField(rec, "state"), "PENDING") &&
      !gqlIsViewer(caller, StringField(gqlMapAt(&rec, "user"), "login"))) {
    return false;
  }
  return readable(ctx, gqlApiRepoName(StringField(rec, "pull_request_url")));
}

// (rec: shared with the value, so that long texts are copied only when read;
// key: its register key, when known)
gqlwire::Any project(const runtime::Ctx& ctx, const nodeRegister& r, const ConstRecord& rec, std::string_view key,
                     const gqlCaller& caller) {
  constexpr gqlItemFamily node = gqlItemFamily::Node;
  if (r.reg == kRegPullRequest) return gqlwire::Object{r.type, gqlItemPull(ctx, *rec, caller, node, rec)};
  if (r.reg == kRegIssue) return gqlwire::Object{r.type, gqlProjectIssue(ctx, *rec, key, caller, rec)};
  if (r.reg == kRegIssueComment) return gqlwire::Object{r.type, gqlItemComment(ctx, *rec, caller, node, rec)};
  if (r.reg == kRegRepository) {
    return gqlwire::Object{r.type, gqlProjectRepository(ctx, rec.get(), caller, gqlItemProjection(node))};
  }
  if (r.reg == kRegUser) return gqlItemActor(ctx, rec.get(), caller, node);
  return gqlwire::Object{r.type, gqlItemReview(ctx, *rec, caller, node)};
}

}  // namespace

bool gqlNodeVisible(const runtime::Ctx& ctx, std::string_view reg, const json::Object& rec) {
  // Only a review's visibility depends on who asks.
  return visible(ctx, reg, rec, reg == kRegReview ? gqlReadCaller(ctx) : gqlCaller{});
}

gqlwire::Result Resolve_iv_gql_query_node(gqlwire::Request& req, const gqlwire::Any&, const gqlwire::Args& args) {
  const std::string id = args.String("id");
  auto notFound = [&] {
    return gqlwire::NotFound("Could not resolve to a node with the global id of '" + gqlwire::Shown(id) + "'.");
  };
  const runtime::Ctx* ctx = gqlCtx(req);
  if (!ctx || !ctx->Store || id.empty()) return notFound();
  const gqlCaller caller = gqlReadCaller(*ctx);
  for (const nodeRegister& r : kRegisters) {
    std::string key;
    const ConstRecord found = findNode(*ctx->Store, r, id, key);
    if (!found) continue;
    if (!visible(*ctx, r.reg, *found, caller)) return notFound();
    return project(*ctx, r, found, key, caller);
  }
  return notFound();
}

gqlwire::Any gqlNodeValue(const runtime::Ctx& ctx, std::string_view reg, const runtime::ConstRecord& rec) {
  if (!rec) return nullptr;
  for (const nodeRegister& r : kRegisters) {
    if (r.reg == reg) return project(ctx, r, rec, {}, gqlReadCaller(ctx));
  }
  return nullptr;
}

}  // namespace twin
