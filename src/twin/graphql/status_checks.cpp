// Status checks, reaction groups and the types at the edge of what the twin
// models: rollups computed from the check runs of the world, fixed reaction
// groups, and empty project items.
#include "twin/graphql/graphql.hpp"

#include "runtime/store.hpp"
#include "twin/registers.hpp"

#include <algorithm>

namespace twin {

namespace {

// Each state here gets one entry in checkRunCountsByState, with 0 where no run has it. A run whose
// state is not in the table still counts in checkRunCount, so the entries can add up to less than
// the total.
const char* const kCheckRunStates[] = {"ACTION_REQUIRED", "CANCELLED", "COMPLETED",       "FAILURE", "IN_PROGRESS",
                                       "NEUTRAL",         "PENDING",   "QUEUED",          "SKIPPED", "STALE",
                                       "STARTUP_FAILURE", "SUCCESS",   "TIMED_OUT",       "WAITING"};
const char* const kStatusContextStates[] = {"EXPECTED", "ERROR", "FAILURE", "PENDING", "SUCCESS"};
// Position matters: gqlReactionGroups pairs entry i with kStoredKeys[i] and the count n[i], so the
// two tables must keep the same length and order.
const char* const kReactionContents[] = {"THUMBS_UP", "THUMBS_DOWN", "LAUGH", "HOORAY",
                                         "CONFUSED",  "HEART",       "ROCKET", "EYES"};

// The repository a check run belongs to: "owner/name" of its API url
// (…/repos/owner/name/check-runs/id); empty when the url names none.
std::string_view runRepository(const json::Object& run) {
  const std::string_view url = runtime::StringField(run, "url");
  const size_t at = url.find("/repos/");
  if (at == std::string_view::npos) return {};
  const std::string_view rest = url.substr(at + 7);
  // For "/repos/o/r/check-runs/5" the rest is "o/r/check-runs/5", owner is 1, name is 3 and the
  // result is "o/r". With no second slash, name is npos and substr takes all that is left.
  const size_t owner = rest.find('/');
  if (owner == 0 || owner == std::string_view::npos) return {};
  const size_t name = rest.find('/', owner + 1);
  const std::string_view full = rest.substr(0, name);
  // Turns away an empty name: "o/" has size 2, which is not above owner + 1 = 2.
  return full.size() > owner + 1 ? full : std::string_view{};
}

// The check runs filed under their head_sha, case folded.
struct RunsByHead {
  static constexpr std::string_view kRegister = kRegCheckRun;
  static void File(std::string_view, const json::Object& run, std::vector<runtime::Store::IndexEntry>& out) {
    const std::string_view sha = runtime::StringField(run, "head_sha");
    // A run without a sha is not filed, which loses nothing: gqlBoundaryCheckRuns returns no runs
    // for an empty sha. The number is 0 for each run, as the order comes from the later sort by
    // id.
    if (!sha.empty()) out.push_back({json::FoldCase(sha), 0});
  }
};

const runtime::Store::IndexMap* runsByHead(const runtime::Store& store) { return store.Index<RunsByHead>(); }

// The text under a key of a parent value, when it is text.
std::string textMember(const gqlwire::Any& parent, std::string_view key) {
  const gqlwire::Any v = parent.Member(key);
  const std::string* s = v.IfString();
  return s ? *s : std::string();
}

// A rollup's runs as records, from the StatusCheckRollup value.
std::vector<const json::Object*> runsOf(const gqlwire::Any& rollup) {
  // The pointers are borrowed from the records the rollup value holds, so they must not be kept
  // once that value is gone.
  std::vector<const json::Object*> runs;
  if (!rollup.IsList()) return runs;
  for (size_t i = 0; i < rollup.ListSize(); ++i) {
    const gqlwire::Any item = rollup.Item(i);
    if (const json::Object* r = item.IfRecord()) runs.push_back(r);
  }
  return runs;
}

// The rollup of a commit or pull request value: its runs, or null.
gqlwire::Resolver gqlBoundaryRollup(std::string shaKey) {
  return [shaKey = std::move(shaKey)](gqlwire::Request& req, const gqlwire::Any& parent,
                                      const gqlwire::Args&) -> gqlwire::Result {
    const runtime::Ctx* ctx = gqlCtx(req);
    if (!ctx || !ctx->Store) return nullptr;
    // A text missing from the parent comes back empty and finds no runs, so the field is null
    // rather than a rollup with nothing in it.
    const auto runs =
        gqlBoundaryCheckRuns(*ctx, textMember(parent, kRollupRepositoryKey), textMember(parent, shaKey));
    if (runs.empty()) return nullptr;
    gqlwire::List list;
    list.reserve(runs.size());
    // The list holds the found records by shared pointer, and both state and contexts are worked
    // out from it without asking the store again.
    for (const auto& r : runs) list.push_back(gqlwire::Any::Ref(std::shared_ptr<const json::Object>(r)));
    return list;
  };
}

gqlwire::Result rollupState(gqlwire::Request&, const gqlwire::Any& parent, const gqlwire::Args&) {
  std::vector<std::string> states;
  for (const json::Object* run : runsOf(parent)) states.push_back(gqlBoundaryCheckState(*run));
  return gqlBoundaryRollupState(states);
}

template <size_t N, typename Count>
gqlwire::List gqlBoundaryCounts(const char* const (&table)[N], Count count) {
  gqlwire::List out;
  out.reserve(N);
  for (const char* state : table) out.push_back(gqlwire::Map{{"state", state}, {"count", count(state)}});
  return out;
}

gqlwire::Result rollupContexts(gqlwire::Request&, const gqlwire::Any& parent, const gqlwire::Args& args) {
  gqlwire::List items;
  std::vector<std::string> states;
  // Walks the list directly instead of through runsOf because each item is also needed as a value,
  // to be wrapped under the type name CheckRun.
  for (size_t i = 0; parent.IsList() && i < parent.ListSize(); ++i) {
    gqlwire::Any item = parent.Item(i);
    const json::Object* run = item.IfRecord();
    if (!run) continue;
    states.push_back(gqlBoundaryCheckState(*run));
    items.push_back(gqlwire::Object{"CheckRun", std::move(item)});
  }
  gqlwire::Result page = gqlwire::Connect(items, args);
  // The page's map is dereferenced next, so a failed Connect has to return first.
  if (page.Err) return page;
  gqlwire::Map conn = *page.Value.IfMap();
  // The counts cover all runs of the rollup, not just the page: with 30 runs and a page of 10 this
  // is 30.
  conn.insert_or_assign("checkRunCount", static_cast<int64_t>(items.size()));
  conn.insert_or_assign("checkRunCountsByState", gqlBoundaryCounts(kCheckRunStates, [&](std::string_view state) {
                          // For the states SUCCESS, SUCCESS and QUEUED this gives 2 for SUCCESS, 1
                          // for QUEUED and 0 for the other entries.
                          return static_cast<int64_t>(std::count(states.begin(), states.end(), state));
                        }));
  // Only check runs are put in items, so the status context figures are fixed at 0.
  conn.insert_or_assign("statusContextCount", 0);
  conn.insert_or_assign("statusContextCountsByState",
                        gqlBoundaryCounts(kStatusContextStates, [](std::string_view) { return 0; }));
  return conn;
}

// An enum word as the service writes it; null for no text.
gqlwire::Resolver gqlEnum(std::string key) {
  return [key = std::move(key)](gqlwire::Request&, const gqlwire::Any& parent,
                                const gqlwire::Args&) -> gqlwire::Result {
    const std::string s = textMember(parent, key);
    if (s.empty()) return nullptr;
    return json::ToUpper(s);
  };
}

// A time as stored; null for no text.
gqlwire::Resolver gqlBoundaryTime(std::string key) {
  return [key = std::move(key)](gqlwire::Request&, const gqlwire::Any& parent,
                                const gqlwire::Args&) -> gqlwire::Result {
    std::string s = textMember(parent, key);
    if (s.empty()) return nullptr;
    return s;
  };
}

gqlwire::FieldDef gqlBoundaryKey(std::string name, std::string_view type, std::string key) {
  return gqlwire::F(std::move(name), type, gqlwire::Key(std::move(key)));
}

gqlwire::Result checkSuite(gqlwire::Request&, const gqlwire::Any& parent, const gqlwire::Args&) {
  // The suite is made up from the run itself, whose own app stands in it. An app that is absent or
  // not a map becomes an empty map, so the field is a map either way.
  gqlwire::Any app = parent.Member("app");
  if (!app.IsMap()) app = gqlwire::Map{};
  return gqlwire::Map{{"app", std::move(app)}};
}


gqlwire::Result gqlBoundaryEmptyConnection(gqlwire::Request&, const gqlwire::Any&, const gqlwire::Args& args) {
  return gqlwire::Connect({}, args);
}

}  // namespace

gqlwire::Result gqlBoundaryReactionGroups(gqlwire::Request&, const gqlwire::Any&, const gqlwire::Args&) {
  return gqlReactionGroups(nullptr);
}

// Starts from eight shared empty groups and copies them only when the subject has a count above
// zero. A null subject, or one without a reactions object, gets the shared value itself.
gqlwire::Any gqlReactionGroups(const json::Object* subject) {
  // The stored counts under the REST names of the contents, in the order
  // of kReactionContents.
  static const char* const kStoredKeys[] = {"+1", "-1", "laugh", "hooray", "confused", "heart", "rocket", "eyes"};
  // The same eight empty groups for every subject that counts none: built once.
  static const gqlwire::Any empty = [] {
    const gqlwire::Any users = gqlwire::Connect({}, gqlwire::Args{}).Value;
    gqlwire::List list;
    for (const char* content : kReactionContents) {
      list.push_back(gqlwire::Map{
          {"content", content}, {"users", users}, {"createdAt", nullptr}, {"viewerHasReacted", false}});
    }
    return gqlwire::Any(std::move(list));
  }();
  const json::Object* counts = subject ? runtime::ObjectField(*subject, "reactions") : nullptr;
  int64_t n[std::size(kStoredKeys)] = {};
  bool any = false;
  for (size_t i = 0; counts && i < std::size(kStoredKeys); ++i) {
    // A negative count is raised to 0, so it can neither set any nor reach totalCount.
    n[i] = std::max<int64_t>(runtime::AsInt64(runtime::Field(*counts, kStoredKeys[i])), 0);
    any = any || n[i] > 0;
  }
  if (!any) return empty;
  // The shared value must stay empty for later callers, so the list, the group and its users map
  // are each copied before a change. With {"heart": 2} stored, n[5] is 2, so only list[5], HEART,
  // is rebuilt with a totalCount of 2.
  gqlwire::List list = *empty.IfList();
  for (size_t i = 0; i < list.size(); ++i) {
    if (n[i] == 0) continue;
    gqlwire::Map group = *list[i].IfMap();
    gqlwire::Map users = *group["users"].IfMap();
    users["totalCount"] = n[i];
    group["users"] = std::move(users);
    list[i] = std::move(group);
  }
  return list;
}

std::vector<runtime::ConstRecord> gqlBoundaryCheckRuns(const runtime::Ctx& ctx, std::string_view repository,
                                                       std::string_view sha) {
  std::vector<runtime::ConstRecord> runs;
  // Without this guard an empty sha and repository would equal the empty fields of a run that has
  // no head_sha and no usable url.
  if (sha.empty() || repository.empty() || !ctx.Store) return runs;
  // The index is keyed by sha alone, and repositories can share a commit, so the repository is
  // tested here. The sha test is needed for the walk of the whole register below, which runs when
  // there is no index.
  auto keep = [&](runtime::ConstRecord run) {
    if (run && json::EqualFold(runtime::StringField(*run, "head_sha"), sha) &&
        json::EqualFold(runRepository(*run), repository)) {
      runs.push_back(std::move(run));
    }
  };
  // A list of pull requests asks for the runs of every head it shows: each
  // finds its own few through the index, never by passing every run.
  if (const runtime::Store::IndexMap* index = runsByHead(*ctx.Store)) {
    // The sha must be folded just as RunsByHead::File folds it, or runs stored in another case
    // would be missed.
    if (auto it = index->find(json::FoldCase(sha)); it != index->end()) {
      for (const auto& [number, keys] : it->second)
        for (const std::string& key : keys) keep(ctx.Store->Get(kRegCheckRun, key));
    }
  } else {
    for (auto& run : ctx.Store->All(kRegCheckRun)) keep(std::move(run));
  }
  // Ordered by numeric id, so 9 comes before 10 and the order does not depend on which branch
  // found the runs. Runs with equal ids keep the order they were found in.
  std::stable_sort(runs.begin(), runs.end(), [](const runtime::ConstRecord& a, const runtime::ConstRecord& b) {
    return runtime::AsInt64(runtime::Field(a, "id")) < runtime::AsInt64(runtime::Field(b, "id"));
  });
  return runs;
}

// The conclusion counts only once the run is completed: "completed" with "failure" gives FAILURE,
// "in_progress" gives IN_PROGRESS whatever the conclusion holds. A completed run without a
// conclusion gives COMPLETED, and one without a status PENDING.
std::string gqlBoundaryCheckState(const json::Object& run) {
  if (json::EqualFold(runtime::StringField(run, "status"), "completed")) {
    const std::string_view conclusion = runtime::StringField(run, "conclusion");
    return conclusion.empty() ? "COMPLETED" : json::ToUpper(conclusion);
  }
  const std::string_view status = runtime::StringField(run, "status");
  return status.empty() ? "PENDING" : json::ToUpper(status);
}

// Expects the upper-case words of gqlBoundaryCheckState. Failure outranks pending, which outranks
// success, so a failure returns at once while a pending state must let the loop go on: SUCCESS,
// QUEUED, FAILURE turns to PENDING at the second and ends as FAILURE. An empty list gives SUCCESS.
std::string gqlBoundaryRollupState(const std::vector<std::string>& states) {
  std::string result = "SUCCESS";
  for (const auto& s : states) {
    if (s == "STALE" || s == "FAILURE" || s == "CANCELLED" || s == "TIMED_OUT" || s == "ACTION_REQUIRED" ||
        s == "STARTUP_FAILURE") {
      return "FAILURE";
    }
    // Any word not known as passed counts as pending, including COMPLETED, the state of a finished
    // run without a conclusion.
    if (s != "SKIPPED" && s != "SUCCESS" && s != "NEUTRAL") result = "PENDING";
  }
  return result;
}

void gqlBoundary(gqlwire::Schema& s) {
  // Status checks.
  s.Field("CheckSuite", gqlwire::F("workflowRun", "WorkflowRun", gqlwire::Const(nullptr)));
  // The two ids cross over: the GraphQL id is the stored node_id, while the stored id is served as
  // databaseId.
  s.Field("CheckRun", gqlBoundaryKey("id", "ID", "node_id"));
  s.Field("CheckRun", gqlBoundaryKey("databaseId", "Int", "id"));
  s.Field("CheckRun", gqlwire::F("status", "CheckStatusState", gqlEnum("status")));
  s.Field("CheckRun", gqlwire::F("conclusion", "CheckConclusionState", gqlEnum("conclusion")));
  s.Field("CheckRun", gqlwire::F("startedAt", "DateTime", gqlBoundaryTime("started_at")));
  s.Field("CheckRun", gqlwire::F("completedAt", "DateTime", gqlBoundaryTime("completed_at")));
  s.Field("CheckRun", gqlBoundaryKey("detailsUrl", "URI", "details_url"));
  s.Field("CheckRun", gqlBoundaryKey("url", "URI", "html_url"));
  s.Field("CheckRun", gqlBoundaryKey("title", "String", "name"));
  s.Field("CheckRun", gqlwire::F("isRequired", "Boolean", gqlwire::Const(false)));
  s.Field("CheckRun", gqlwire::F("checkSuite", "CheckSuite", checkSuite));
  s.Field("StatusContext", gqlwire::F("isRequired", "Boolean", gqlwire::Const(false)));
  s.Field("StatusCheckRollup", gqlwire::F("state", "StatusState", rollupState));
  s.Field("StatusCheckRollup", gqlwire::F("contexts", "StatusCheckRollupContextConnection", rollupContexts));
  // The two parents name their sha differently, oid here and headRefOid on a pull request. Both
  // must also carry the repository under kRollupRepositoryKey, or the rollup is null.
  s.Field("Commit", gqlwire::F("statusCheckRollup", "StatusCheckRollup", gqlBoundaryRollup("oid")));
  s.Field("PullRequest", gqlwire::F("statusCheckRollup", "StatusCheckRollup", gqlBoundaryRollup("headRefOid")));
  // Reaction groups and project items.
  s.Field("PullRequest", gqlwire::F("reactionGroups", "[ReactionGroup]", gqlBoundaryReactionGroups));
  s.Field("PullRequestReview", gqlwire::F("reactionGroups", "[ReactionGroup]", gqlBoundaryReactionGroups));
  s.Field("PullRequest", gqlwire::F("projectItems", "ProjectV2ItemConnection", gqlBoundaryEmptyConnection));
}

}  // namespace twin
