// The in-process REST road of the GraphQL mutations and the payload forms
// of a pull request.
#include "twin/graphql/mutation_kit.hpp"

#include "twin/graphql/graphql.hpp"
#include "twin/hosts.hpp"
#include "twin/registers.hpp"
#include "twin/repository_standing.hpp"
#include "twin/text_limits.hpp"

#include <algorithm>
#include <map>

namespace twin {

namespace {

using runtime::AsInt64;
using runtime::Field;
using runtime::ConstRecord;
using runtime::Record;
using runtime::StringField;

}  // namespace

// ---- the road ----------------------------------------------------------------------

std::string gqlMutationInput::Text(std::string_view field) const {
  const gqlwire::Any v = input.Member(field);
  const std::string* s = v.IfString();
  return s ? *s : std::string();
}

// The REST texts may repeat what the caller sent: they are shown bounded.
std::string gqlRestAnswer::Message() const {
  if (std::string tooLong = textTooLongMessage(body.get()); !tooLong.empty()) return tooLong;
  return gqlwire::Shown(StringField(body.get(), "message"));
}

std::string gqlRestAnswer::FirstErrorMessage() const {
  const json::Value* errors = Field(body.get(), "errors");
  const json::Array* list = errors ? errors->if_array() : nullptr;
  if (!list || list->empty()) return "";
  return gqlwire::Shown(StringField((*list)[0].if_object(), "message"));
}

gqlwire::ErrorPtr gqlNodeNotFound(std::string_view id) {
  return gqlwire::NotFound("Could not resolve to a node with the global id of '" + gqlwire::Shown(id) + "'.");
}

namespace {

// The values of a JSON value.
int64_t valuesIn(const json::Object& o) {
  int64_t n = 1;
  for (const auto& kv : o) n += json::CountValues(kv.value());
  return n;
}

gqlwire::Result callREST(const runtime::Ctx& ctx, const gqlwire::Args& args, const gqlRestRoad& road,
                         int64_t* answered);

}  // namespace

gqlwire::Result gqlCallREST(gqlwire::Request& req, const gqlwire::Args& args, const gqlRestRoad& road) {
  runtime::Ctx* ctx = gqlCtx(req);
  if (!ctx || !ctx->Store) return gqlNodeNotFound("");
  int64_t answered = 0;
  gqlwire::Result r = callREST(*ctx, args, road, &answered);
  // The REST operation built its answer as JSON, which the engine does not
  // count: what it built counts as values made, so that a mutation whose
  // operation renders a whole pull request costs more than one that renders
  // a comment.
  req.Charge(answered * gqlwire::kValueCost);
  return r;
}

gqlwire::Result gqlCallREST(const runtime::Ctx& ctx, const gqlwire::Args& args, const gqlRestRoad& road) {
  return callREST(ctx, args, road, nullptr);
}

gqlMutationInput gqlReadInput(const gqlwire::Args& args, std::string_view idField) {
  gqlMutationInput in;
  if (const gqlwire::Any* input = args.Get("input"); input && input->IsMap()) in.input = *input;
  in.id = in.Text(idField);
  in.echo = in.input.Member("clientMutationId");
  return in;
}

namespace {

gqlwire::Result callREST(const runtime::Ctx& ctx, const gqlwire::Args& args, const gqlRestRoad& road,
                         int64_t* answered) {
  const gqlMutationInput in = gqlReadInput(args, road.idField);

  // Held by value: the REST handler may store a replacement under its key.
  const ConstRecord found = in.id.empty() ? nullptr : road.find(ctx, in.id);
  // Whoever may not see the record learns nothing of it: not whether it
  // exists, nor what state it is in, nor who may change it.
  if (!found || (!road.findJudgesVisibility && !gqlNodeVisible(ctx, road.reg, *found))) return gqlNodeNotFound(in.id);
  gqlRestTarget target;
  if (gqlwire::ErrorPtr err = road.target(ctx, *found, in, target)) return err;

  runtime::Ctx sub = ctx.WithBody(road.body(in));
  sub.Method = std::string(road.method);
  sub.PathParams = {{"owner", target.owner}, {"repo", target.repo}};
  if (!road.numberParam.empty()) sub.PathParams.emplace(std::string(road.numberParam), target.number);
  sub.Query = {};
  sub.rawBody.clear();
  sub.prepared.reset();
  auto [status, body] = sub.Capture(road.handler);
  if (answered && body) *answered = valuesIn(*body);
  const gqlRestAnswer answer{status, std::move(body)};
  if (answer.status >= 300) return road.refuse(ctx, answer, *found, in);
  return road.succeed(ctx, answer, found, in);
}

}  // namespace

runtime::ConstRecord gqlPullByNodeId(const runtime::Ctx& ctx, const std::string& id) {
  return gqlPullKeyByNodeId(ctx, id).second;
}

std::pair<std::string, runtime::ConstRecord> gqlPullKeyByNodeId(const runtime::Ctx& ctx, const std::string& id) {
  std::pair<std::string, ConstRecord> hit;
  if (id.empty() || !ctx.Store) return hit;
  ctx.Store->ForEach(kRegPullRequest, [&](const std::string& key, const Record& rec) {
    if (!hit.second && rec && StringField(*rec, "node_id") == id) hit = {key, rec};
  });
  return hit;
}

gqlRestTarget gqlPullTarget(const json::Object& pull) {
  const std::string full = gqlText(gqlMapAt(gqlMapAt(&pull, "base"), "repo"), "full_name");
  const size_t slash = full.find('/');
  gqlRestTarget t;
  t.owner = full.substr(0, slash);
  if (slash != std::string::npos) t.repo = full.substr(slash + 1);
  t.number = std::to_string(AsInt64(Field(pull, "number")));
  return t;
}

std::string gqlCallerLogin(const runtime::Ctx& ctx) { return standingCallerLogin(ctx).value_or(""); }

runtime::ConstRecord gqlRepositoryByNodeId(const runtime::Ctx& ctx, const std::string& id) {
  ConstRecord hit;
  if (id.empty() || !ctx.Store) return hit;
  ctx.Store->ForEach(kRegRepository, [&](const std::string&, const Record& rec) {
    if (!hit && rec && StringField(*rec, "node_id") == id) hit = rec;
  });
  return hit ? runtime::CopyRecord(hit) : hit;
}

std::string gqlBranchRowTip(const runtime::Ctx& ctx, std::string_view repository, std::string_view branch) {
  if (!ctx.Store || repository.empty() || branch.empty()) return "";
  const std::string key = json::ToLower(repository) + "#" + json::ToLower(branch);
  if (const ConstRecord row = ctx.Store->Get(kRegBranch, key)) return std::string(StringField(*row, "sha"));
  // Only this repository's rows: another repository's branch of the same
  // name is no tip of this one.
  ConstRecord hit;
  ctx.Store->ForEach(kRegBranch, [&](const std::string& k, const Record& row) {
    if (!hit && row && json::ToLower(k) == key) hit = row;
  });
  return hit ? std::string(StringField(*hit, "sha")) : "";
}

// ---- review selections -----------------------------------------------------------

bool gqlUrlNamesPull(std::string_view url, std::string_view repository, std::string_view segment, int64_t n) {
  const std::string lower = json::ToLower(url);
  std::string needle = repository.empty() ? "" : "/" + json::ToLower(repository);
  needle += "/" + std::string(segment) + "/" + std::to_string(n);
  for (size_t at = lower.find(needle); at != std::string::npos; at = lower.find(needle, at + 1)) {
    const size_t end = at + needle.size();
    if (end == lower.size() || lower[end] == '#' || lower[end] == '/' || lower[end] == '?') return true;
  }
  return false;
}

bool gqlReviewBelongs(const json::Object& review, std::string_view repository, int64_t n, gqlReviewRule rule) {
  if (rule == gqlReviewRule::None || n <= 0) return false;
  if (json::EqualFold(StringField(review, "state"), "PENDING")) return false;
  if (const std::string_view url = StringField(review, "pull_request_url"); !url.empty()) {
    return gqlUrlNamesPull(url, repository, "pulls", n);
  }
  if (rule == gqlReviewRule::AnyUrl) {
    if (const std::string_view url = StringField(review, "html_url"); !url.empty()) {
      return gqlUrlNamesPull(url, repository, "pull", n);
    }
    if (!Field(review, "pull_number")) return false;
  }
  return AsInt64(Field(review, "pull_number")) == n;
}

std::vector<runtime::ConstRecord> gqlReviewRows(const runtime::Ctx& ctx, std::string_view repository, int64_t n,
                                                gqlReviewRule rule) {
  std::vector<ConstRecord> rows;
  if (rule == gqlReviewRule::None || !ctx.Store) return rows;
  ctx.Store->ForEach(kRegReview, [&](const std::string&, const Record& rec) {
    if (rec && gqlReviewBelongs(*rec, repository, n, rule)) rows.push_back(rec);
  });
  gqlSortById(rows);
  return rows;
}

gqlOpinions gqlLatestOpinions(const std::vector<runtime::ConstRecord>& rows, bool byFirstOpinion) {
  // Per author: where they first spoke (for the order) and their last word.
  struct Author {
    size_t first = 0;
    size_t last = 0;
  };
  std::map<std::string, Author> authors;
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string word = json::ToUpper(StringField(*rows[i], "state"));
    if (word != "APPROVED" && word != "CHANGES_REQUESTED" && word != "DISMISSED") continue;
    const std::string_view login = StringField(gqlMapAt(rows[i].get(), "user"), "login");
    if (login.empty()) continue;
    auto [it, fresh] = authors.try_emplace(json::ToLower(login), Author{i, i});
    if (!fresh) it->second.last = i;
  }
  std::vector<Author> order;
  for (const auto& [login, a] : authors) order.push_back(a);
  std::sort(order.begin(), order.end(), [&](const Author& a, const Author& b) {
    return byFirstOpinion ? a.first < b.first : a.last < b.last;
  });
  gqlOpinions out;
  bool changes = false, approved = false;
  for (const Author& a : order) {
    const ConstRecord& r = rows[a.last];
    const std::string word = json::ToUpper(StringField(*r, "state"));
    changes = changes || word == "CHANGES_REQUESTED";
    approved = approved || word == "APPROVED";
    out.latest.push_back(r);
  }
  if (changes) {
    out.decision = "CHANGES_REQUESTED";
  } else if (approved) {
    out.decision = "APPROVED";
  }
  return out;
}

// ---- commits ------------------------------------------------------------------------

std::vector<std::string> gqlClosingCommitIds(const runtime::Ctx& ctx, const json::Object& pull,
                                             std::string_view repository) {
  const json::Object* head = gqlMapAt(&pull, "head");
  const std::string headTip = gqlText(head, "sha");
  ConstRecord git = gqlGitRecord(ctx, repository);
  std::vector<std::string> ids;
  if (const json::Object* objects = gqlMapAt(git.get(), "objects"); objects && !headTip.empty()) {
    ids = gqlCommitOrder(*objects, headTip, gqlText(gqlMapAt(&pull, "base"), "sha"), kClosingWalk);
  }
  if (ids.empty() && !headTip.empty()) {
    const int64_t k = std::clamp<int64_t>(AsInt64(Field(pull, "commits")), 0, kMaxRepeatedHead);
    ids.assign(static_cast<size_t>(k), headTip);
  }
  return ids;
}

// ---- pull request payloads ------------------------------------------------------

namespace {

// A user as its embedded map alone, tagged User (or Organization where the
// form says so and the map's type is exactly that).
gqlwire::Any embeddedUser(const json::Object* user, const gqlCaller& caller, const gqlPullPayloadForm& form) {
  if (!user) return nullptr;
  const std::string login = gqlText(user, "login");
  const char* tag = form.organizationUsers && StringField(*user, "type") == "Organization" ? "Organization" : "User";
  return gqlwire::Object{tag, gqlwire::Map{{"id", gqlText(user, "node_id")},
                                           {"databaseId", AsInt64(Field(*user, "id"))},
                                           {"login", login},
                                           {"name", gqlOptText(user, "name")},
                                           {"url", gqlText(user, "html_url")},
                                           {"avatarUrl", gqlText(user, "avatar_url")},
                                           {"isViewer", gqlIsViewer(caller, login)}}};
}

// The closing form's ref: "REF_" and the repository's own name in its id,
// the given sha else the branch tip as the target.
gqlwire::Any closingRef(const runtime::Ctx& ctx, const std::string& repository, const std::string& branch,
                        std::string oid) {
  if (branch.empty()) return nullptr;
  if (oid.empty()) oid = gqlBranchTip(ctx, repository, branch);
  return gqlwire::Map{{"id", "REF_" + json::ToLower(repository) + ":" + branch},
                      {"name", branch},
                      {"target", gqlCommitValue(repository, oid)},
                      {"branchProtectionRule", nullptr}};
}

gqlwire::Any sideRef(const runtime::Ctx& ctx, const json::Object* side) {
  return closingRef(ctx, gqlText(gqlMapAt(side, "repo"), "full_name"), gqlText(side, "ref"), gqlText(side, "sha"));
}

// A stored value as it is, null when absent.
gqlwire::Any stored(const json::Object* o, std::string_view key) {
  const json::Value* v = Field(o, key);
  return v ? gqlwire::Any::FromJson(*v) : gqlwire::Any();
}

// The closing form's repository: its stored record in place of the embedded
// map; null when the caller may not read it.
gqlwire::Any closingRepository(const runtime::Ctx& ctx, const json::Object* embedded, const gqlCaller& caller,
                               const gqlPullPayloadForm& form) {
  if (!embedded) return nullptr;
  const std::string name = gqlText(embedded, "full_name");
  const ConstRecord rec = gqlRepoRecord(ctx, name);
  const json::Object& repo = rec ? *rec : *embedded;
  if (!standingCanRead(ctx, &repo)) return nullptr;
  const json::Object* owner = gqlMapAt(&repo, "owner");
  gqlwire::Map m{{"id", gqlText(&repo, "node_id")},
                 {"databaseId", AsInt64(Field(repo, "id"))},
                 {"name", gqlText(&repo, "name")},
                 {"nameWithOwner", name},
                 {"owner", embeddedUser(owner, caller, form)},
                 {"description", stored(&repo, "description")},
                 {"url", gqlText(&repo, "html_url")},
                 {"defaultBranchRef", closingRef(ctx, name, gqlText(&repo, "default_branch"), "")},
                 {"viewerPermission", gqlViewerPermission(ctx, repo, gqlText(owner, "login"), caller)}};
  gqlRepositoryFlags(m, repo, true);
  return m;
}

std::string pathOfUrl(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t slash = url.find('/', scheme + 3);
  return std::string(slash == std::string_view::npos ? url : url.substr(slash));
}

gqlwire::List reviewValues(const runtime::Ctx& ctx, const std::vector<ConstRecord>& rows, const std::string& repository,
                           const gqlCaller& caller) {
  gqlwire::List out;
  for (const ConstRecord& r : rows)
    out.push_back(gqlProjectReview(ctx, *r, repository, caller, {.embeddedUsers = true}));
  return out;
}

// The answer form's mergeStateStatus: one of the service's words, else
// UNKNOWN.
std::string knownMergeState(const json::Object& pull) {
  static const char* const kWords[] = {"clean", "dirty", "draft", "behind", "blocked", "unstable", "has_hooks"};
  const std::string word = json::ToLower(StringField(pull, "mergeable_state"));
  for (const char* w : kWords) {
    if (word == w) return json::ToUpper(word);
  }
  return "UNKNOWN";
}

// A side's repository in the answer form: the stored record its full name
// names (a copy), else the embedded map; the found repository for a side
// without one.
ConstRecord sideRepository(const runtime::Ctx& ctx, const json::Object* side, const json::Object* found) {
  const json::Object* embedded = gqlMapAt(side, "repo");
  if (!embedded) return found ? runtime::CopyRecord(found) : nullptr;
  const std::string name = gqlText(embedded, "full_name");
  if (!name.empty() && ctx.Store) {
    if (const ConstRecord rec = ctx.Store->Get(kRegRepository, json::ToLower(name))) return runtime::CopyRecord(rec);
  }
  return runtime::CopyRecord(embedded);
}

// The answer form's ref: an empty id, the side's sha as the target (also an
// empty one); null for an empty branch.
gqlwire::Any answerRef(const json::Object* side) {
  const std::string branch = gqlText(side, "ref");
  if (branch.empty()) return nullptr;
  const std::string repository = gqlText(gqlMapAt(side, "repo"), "full_name");
  return gqlwire::Map{{"id", ""},
                      {"name", branch},
                      {"target", gqlCommitValue(repository, gqlText(side, "sha"))},
                      {"branchProtectionRule", nullptr}};
}

// The answer form's repository: the map alone, its default branch's tip
// from its own branch rows; null when the caller may not read it.
gqlwire::Any answerRepository(const runtime::Ctx& ctx, const json::Object* repo, const gqlCaller& caller) {
  if (!repo || !standingCanRead(ctx, repo)) return nullptr;
  const std::string name = gqlText(repo, "full_name");
  const json::Object* owner = gqlMapAt(repo, "owner");
  const std::string branch = gqlText(repo, "default_branch");
  gqlwire::Any defaultBranchRef;
  if (!branch.empty()) {
    defaultBranchRef = gqlwire::Map{{"id", ""},
                                    {"name", branch},
                                    {"target", gqlCommitValue(name, gqlBranchRowTip(ctx, name, branch))},
                                    {"branchProtectionRule", nullptr}};
  }
  gqlwire::Map m{{"id", gqlText(repo, "node_id")},
                 {"databaseId", AsInt64(Field(*repo, "id"))},
                 {"name", gqlText(repo, "name")},
                 {"nameWithOwner", name},
                 {"owner", embeddedUser(owner, caller, {})},
                 {"description", gqlOptText(repo, "description")},
                 {"url", gqlText(repo, "html_url")},
                 {"defaultBranchRef", std::move(defaultBranchRef)},
                 {"viewerPermission", gqlViewerPermission(ctx, *repo, gqlText(owner, "login"), caller)}};
  gqlRepositoryFlags(m, *repo, true);
  return m;
}

}  // namespace

gqlwire::Any gqlProjectPullPayload(const runtime::Ctx& ctx, const json::Object& pull, const gqlPullPayloadForm& form,
                                   const json::Object* found) {
  const gqlCaller caller = gqlReadCaller(ctx);
  const std::string repository = gqlText(gqlMapAt(gqlMapAt(&pull, "base"), "repo"), "full_name");
  const int64_t n = AsInt64(Field(pull, "number"));
  const std::vector<ConstRecord> none;
  const std::vector<ConstRecord> rows = gqlReviewRows(ctx, repository, n, form.reviews);
  gqlPullInputs inputs{.comments = &none, .reviews = &rows};
  std::vector<std::string> commitIds;
  if (form.modelCommits) {
    commitIds = gqlModelCommitIds(ctx, pull, *form.modelCommits);
    inputs.commitIds = &commitIds;
  }
  const gqlFamily family{.embeddedUsers = true, .recordDefaultBranch = true};
  const gqlwire::Any read = gqlProjectPullRequest(ctx, pull, "", n, caller, family, inputs);
  const gqlwire::Map* readMap = read.IfMap();
  if (!readMap) return read;
  gqlwire::Map m = *readMap;
  auto set = [&](const char* field, gqlwire::Any v) { m.insert_or_assign(field, std::move(v)); };

  // Users as their embedded maps; the head's owner from its repository,
  // else (outside the closing form) from the head's user.
  const json::Object* head = gqlMapAt(&pull, "head");
  set("author", embeddedUser(gqlMapAt(&pull, "user"), caller, form));
  set("mergedBy", embeddedUser(gqlMapAt(&pull, "merged_by"), caller, form));
  const json::Object* headOwner = gqlMapAt(gqlMapAt(head, "repo"), "owner");
  if (!headOwner && !form.headOwnerFromRepo) headOwner = gqlMapAt(head, "user");
  set("headRepositoryOwner", embeddedUser(headOwner, caller, form));

  const gqlOpinions opinions = gqlLatestOpinions(rows, form.latestByFirstOpinion);
  gqlwire::List latest = reviewValues(ctx, opinions.latest, repository, caller);
  set("latestReviews", latest);
  set("latestOpinionatedReviews", std::move(latest));
  set("reviewDecision", opinions.decision);

  if (form.closingCommits) {
    gqlwire::List commits;
    const ConstRecord repo = gqlRepoRecord(ctx, repository);
    std::string web = gqlText(repo.get(), "html_url");
    if (web.empty() && !repository.empty()) web = std::string(webBaseURL) + "/" + repository;
    for (const std::string& s : gqlClosingCommitIds(ctx, pull, repository)) {
      gqlwire::Map c = gqlCommitValue(repository, s);
      c.emplace("abbreviatedOid", s.substr(0, 7));
      c.emplace("id", "C_" + s);
      c.emplace("url", web.empty() ? std::string() : web + "/commit/" + s);
      commits.push_back(gqlwire::Map{{"commit", std::move(c)}});
    }
    set("commits", std::move(commits));
  }
  if (form.closedFromState) set("closed", json::EqualFold(StringField(pull, "state"), "closed"));
  if (form.resourcePathFromUrl) set("resourcePath", pathOfUrl(StringField(pull, "html_url")));
  if (form.refIds) {
    set("baseRef", sideRef(ctx, gqlMapAt(&pull, "base")));
    set("headRef", sideRef(ctx, head));
  }
  if (form.organizationUsers) {
    gqlwire::List assignees;
    for (const json::Object* u : gqlMaps(&pull, "assignees")) assignees.push_back(embeddedUser(u, caller, form));
    set("assignees", std::move(assignees));
  }
  if (form.requestIds) {
    gqlwire::List requests;
    for (const json::Object* u : gqlMaps(&pull, "requested_reviewers")) {
      requests.push_back(gqlwire::Map{{"id", "RR_" + gqlText(u, "node_id")},
                                      {"requestedReviewer", embeddedUser(u, caller, form)}});
    }
    for (const json::Object* t : gqlMaps(&pull, "requested_teams")) {
      gqlwire::Map team{{"id", gqlText(t, "node_id")},
                        {"name", gqlText(t, "name")},
                        {"slug", gqlText(t, "slug")},
                        {"url", gqlText(t, "html_url")}};
      requests.push_back(gqlwire::Map{{"id", "RR_" + gqlText(t, "node_id")},
                                      {"requestedReviewer", gqlwire::Object{"Team", std::move(team)}}});
    }
    set("reviewRequests", std::move(requests));
  }
  if (form.trimmedMergeState && !gqlFlag(&pull, "draft", false)) {
    const std::string word = json::ToUpper(json::TrimSpace(StringField(pull, "mergeable_state")));
    set("mergeStateStatus", word.empty() ? "UNKNOWN" : word);
  }
  if (form.storedRepositories) {
    const gqlwire::Any base = closingRepository(ctx, gqlMapAt(gqlMapAt(&pull, "base"), "repo"), caller, form);
    set("baseRepository", base);
    set("repository", base);
    set("headRepository", closingRepository(ctx, gqlMapAt(head, "repo"), caller, form));
    gqlwire::List labels;
    for (const json::Object* l : gqlMaps(&pull, "labels")) {
      gqlwire::Map label = *gqlProjectLabel(*l).IfMap();
      label.insert_or_assign("description", stored(l, "description"));
      labels.push_back(std::move(label));
    }
    set("labels", std::move(labels));
    if (const json::Object* milestone = gqlMapAt(&pull, "milestone")) {
      gqlwire::Map ms = *gqlProjectMilestone(milestone).IfMap();
      ms.insert_or_assign("description", stored(milestone, "description"));
      ms.insert_or_assign("dueOn", stored(milestone, "due_on"));
      set("milestone", std::move(ms));
    }
  }
  if (form.nothingLookedUp) {
    set("assignees", gqlwire::List{});
    set("labels", gqlwire::List{});
    set("reviewRequests", gqlwire::List{});
    set("milestone", nullptr);
    set("mergedBy", nullptr);
  }
  if (form.exactClosedState) {
    const bool closed = StringField(pull, "state") == "closed";
    set("closed", closed);
    set("state", gqlFlag(&pull, "merged", false) ? "MERGED" : closed ? "CLOSED" : "OPEN");
  }
  if (form.knownMergeStates && !gqlFlag(&pull, "draft", false)) set("mergeStateStatus", knownMergeState(pull));
  if (form.answeredAssociation) {
    const std::string word = gqlText(&pull, "author_association");
    set("authorAssociation", word.empty() ? "NONE" : word);
  }
  if (form.sideRepositories) {
    const ConstRecord baseRepo = sideRepository(ctx, gqlMapAt(&pull, "base"), found);
    const ConstRecord headRepo = sideRepository(ctx, head, found);
    const gqlwire::Any base = answerRepository(ctx, baseRepo.get(), caller);
    set("repository", base);
    set("baseRepository", base);
    set("headRepository", answerRepository(ctx, headRepo.get(), caller));
    set("headRepositoryOwner", embeddedUser(gqlMapAt(headRepo.get(), "owner"), caller, form));
    const std::string headFull = gqlText(headRepo.get(), "full_name");
    set("isCrossRepository", !json::EqualFold(headFull, gqlText(baseRepo.get(), "full_name")));
    set("baseRef", answerRef(gqlMapAt(&pull, "base")));
    set("headRef", answerRef(head));
    if (form.answeredCommits) {
      const std::string tip = gqlText(head, "sha");
      const int64_t k = std::clamp<int64_t>(AsInt64(Field(pull, "commits")), 0, kMaxRepeatedHead);
      gqlwire::List commits;
      for (int64_t i = 0; i < k; ++i) {
        gqlwire::Map c = gqlCommitValue(headFull, tip);
        c.emplace("abbreviatedOid", tip.substr(0, 7));
        c.emplace("id", "C_" + tip);
        c.emplace("url", std::string(webBaseURL) + "/" + headFull + "/commit/" + tip);
        commits.push_back(gqlwire::Map{{"commit", std::move(c)}});
      }
      set("commits", std::move(commits));
    }
  }
  if (form.storedTimes) {
    const std::pair<const char*, const char*> times[] = {
        {"createdAt", "created_at"}, {"updatedAt", "updated_at"}, {"closedAt", "closed_at"}, {"mergedAt", "merged_at"}};
    for (const auto& [field, key] : times) {
      set(field, stored(&pull, key));
    }
  }
  return m;
}

gqlwire::Result gqlPullPayload(const runtime::Ctx& ctx, const gqlMutationInput& in, runtime::ConstRecord pull,
                               const gqlPullPayloadForm& form) {
  const runtime::Ctx* c = &ctx;
  const gqlPullPayloadForm* f = &form;
  return gqlwire::Map{{"clientMutationId", in.echo},
                      {"pullRequest", gqlwire::Any::Lazy([c, pull, f] { return gqlProjectPullPayload(*c, *pull, *f); })}};
}

gqlwire::Result gqlPullFoundAgain(const runtime::Ctx& ctx, const gqlMutationInput& in,
                                  const runtime::ConstRecord& found, const gqlPullPayloadForm& form) {
  const ConstRecord now = gqlPullByNodeId(ctx, in.id);
  return gqlPullPayload(ctx, in, now ? now : found, form);
}

// ---- issue roads ----------------------------------------------------------------------

runtime::ConstRecord gqlRecordByNodeId(const runtime::Ctx& ctx, std::string_view reg, const std::string& id) {
  ConstRecord hit;
  if (id.empty() || !ctx.Store) return hit;
  ctx.Store->ForEach(reg, [&](const std::string&, const Record& rec) {
    if (!hit && rec && StringField(*rec, "node_id") == id) hit = rec;
  });
  return hit;
}

std::string gqlKeyOf(const runtime::Ctx& ctx, std::string_view reg, const json::Object& record) {
  std::string key;
  ctx.Store->ForEach(reg, [&](const std::string& k, const Record& rec) {
    if (key.empty() && rec.get() == &record) key = k;
  });
  return key;
}

bool gqlTargetIsFound(const runtime::Ctx& ctx, std::string_view reg, const gqlRestTarget& t,
                      const json::Object& found) {
  if (t.owner.empty() || t.repo.empty()) return false;
  const ConstRecord at = ctx.Store->Get(reg, json::ToLower(t.owner) + "/" + json::ToLower(t.repo) + "#" + t.number);
  return at.get() == &found;
}

bool gqlSplitKey(std::string_view key, std::string& owner, std::string& repo, std::string& tail) {
  const size_t hash = key.rfind('#');
  if (hash == std::string_view::npos) return false;
  const std::string_view head = key.substr(0, hash);
  const size_t slash = head.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == head.size()) return false;
  owner = json::ToLower(head.substr(0, slash));
  repo = json::ToLower(head.substr(slash + 1));
  tail = std::string(key.substr(hash + 1));
  return true;
}

std::string gqlRepoNameOfUrl(std::string_view url) {
  std::string_view s = json::TrimSpace(url);
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  const size_t last = s.rfind('/');
  if (last == std::string_view::npos || last + 1 == s.size()) return "";
  const std::string_view name = s.substr(last + 1);
  const std::string_view before = s.substr(0, last);
  const std::string_view owner = before.substr(before.rfind('/') == std::string_view::npos ? 0 : before.rfind('/') + 1);
  if (owner.empty()) return "";
  return std::string(owner) + "/" + std::string(name);
}

bool gqlReposScope(std::string_view url, std::string& owner, std::string& repo) {
  const size_t at = url.find("/repos/");
  if (at == std::string_view::npos) return false;
  std::string_view rest = url.substr(at + 7);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  std::string_view second = rest.substr(slash + 1);
  second = second.substr(0, second.find('/'));
  if (second.empty()) return false;
  owner = std::string(rest.substr(0, slash));
  repo = std::string(second);
  return true;
}

gqlwire::ErrorPtr gqlNoPermission(const runtime::Ctx& ctx, std::string_view mutation) {
  std::string who = gqlCallerLogin(ctx);
  if (who.empty()) who = ctx.PresentedLogin();
  return gqlwire::Forbidden(gqlwire::Shown(who) + " does not have the correct permissions to execute `" +
                            std::string(mutation) + "`");
}

gqlwire::ErrorPtr gqlIssueUpdateRefusal(const runtime::Ctx& ctx, const gqlRestAnswer& answer,
                                        const gqlMutationInput& in, std::string_view mutation) {
  if (answer.status == 403) return gqlNoPermission(ctx, mutation);
  if (answer.status == 404) return gqlNodeNotFound(in.id);
  const std::string message = answer.Message();
  return gqlwire::Unprocessable(message.empty() ? "Issues are disabled for this repo" : message);
}

gqlwire::Result gqlIssueFoundAgain(const runtime::Ctx& ctx, const gqlMutationInput& in, const gqlwire::Any& echo,
                                   const runtime::ConstRecord& found, gqlIssuePlacer placer,
                                   const gqlIssuePayloadForm& form) {
  const ConstRecord now = gqlRecordByNodeId(ctx, kRegIssue, in.id);
  const ConstRecord issue = now ? now : found;
  return gqlIssuePayload(ctx, echo, issue, placer(ctx, *issue), form);
}

gqlRestRoad gqlIssueUpdateRoad(const gqlIssueUpdate& u) {
  return gqlRestRoad{
      .idField = u.idField,
      .find = [](const runtime::Ctx& ctx, const std::string& id) { return gqlRecordByNodeId(ctx, kRegIssue, id); },
      .reg = kRegIssue,
      .target = [u](const runtime::Ctx& ctx, const json::Object& found, const gqlMutationInput& in,
                    gqlRestTarget& t) -> gqlwire::ErrorPtr {
        const gqlIssuePlace place = u.placer(ctx, found);
        t = {place.owner, place.repo, std::to_string(place.number)};
        if (!gqlTargetIsFound(ctx, kRegIssue, t, found)) return gqlNodeNotFound(in.id);
        return nullptr;
      },
      .method = "PATCH",
      .handler = Handle_iv_op_patch_repos_owner_repo_issues_issue_number,
      .numberParam = "issue_number",
      .body = u.body,
      .refuse = [u](const runtime::Ctx& ctx, const gqlRestAnswer& answer, const json::Object&,
                    const gqlMutationInput& in) { return gqlIssueUpdateRefusal(ctx, answer, in, u.mutation); },
      .succeed = [u](const runtime::Ctx& ctx, const gqlRestAnswer&, const runtime::ConstRecord& found,
                     const gqlMutationInput& in) {
        return gqlIssueFoundAgain(ctx, in, u.echo ? u.echo(in) : in.echo, found, u.placer, *u.form);
      },
  };
}

gqlwire::Result gqlIssuePayload(const runtime::Ctx& ctx, const gqlwire::Any& echo, runtime::ConstRecord issue,
                                const gqlIssuePlace& place, const gqlIssuePayloadForm& form) {
  const runtime::Ctx* c = &ctx;
  const gqlIssuePayloadForm* f = &form;
  return gqlwire::Map{
      {"clientMutationId", echo},
      {"issue", gqlwire::Any::Lazy([c, issue, place, f] { return gqlProjectIssuePayload(*c, *issue, place, *f); })}};
}

}  // namespace twin
