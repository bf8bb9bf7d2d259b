// GET /repos/{owner}/{repo}/issues: the issues of one repository, and its
// pull requests shown as issues (they share one number space), filtered,
// sorted, cut into pages with a `Link` header.
//
// This file owns the issue object as lists show it: for an issue record, a
// copy of the record with its links, counts and users rendered and defaults
// where keys are missing; for a pull request, a fresh object of the pull
// request's issue identity, fifteen of its keys, its link object and its
// web page. Where one number has both, the issue record wins.
//
// Rows are chosen and ordered by the few fields the filters and the order
// read, worked out from the stored record exactly as the renderer shows them
// (a missing state is "open", a missing time the request's time; users are
// looked up only when a filter reads them), and only the rows of the page
// are rendered (list_page.hpp). Changes nothing stored; steps the twin clock
// once the repository is known and issues are on, and reads its time only
// for rows without times of their own.
#include "runtime/ctx.hpp"
#include "runtime/values.hpp"
#include "twin/error_envelope.hpp"
#include "twin/hosts.hpp"
#include "twin/kept_identities.hpp"
#include "twin/kept_list.hpp"
#include "twin/registers.hpp"
#include "twin/resource_ids.hpp"
#include "twin/rest/issues/wire.hpp"
#include "twin/rest/list_page.hpp"
#include "twin/rest/lookup.hpp"
#include "twin/rest/paging.hpp"
#include "twin/routes.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace twin {

namespace {

using runtime::Field;
using runtime::Record;
using runtime::StringField;

std::string docsURL() { return std::string(docsBaseURL) + "/rest/issues/issues#list-repository-issues"; }

void answerError(runtime::Ctx& c, std::string_view message, int status) {
  c.JSON(status, ghErrorEnvelope(message, docsURL(), status));
}

std::string param(const runtime::Ctx& c, std::string_view name) {
  return std::string(runtime::TrimSpace(runtime::QueryGet(c.Query, name)));
}

struct Params {
  std::string state = "open";
  std::string sort = "created";
  bool asc = false;
  std::string creator, assignee, mentioned;
  std::vector<std::string> labels;
  std::optional<int64_t> since;
  int64_t perPage = 30;
  int64_t page = 1;
};

// state, sort, direction and filter, in that order: the first value outside
// its list answers 422 and gives nothing. Nothing else is refused.
std::optional<Params> readParams(runtime::Ctx& c) {
  struct Choice {
    std::string_view name;
    std::vector<std::string_view> allowed;
  };
  static const std::array<Choice, 4> kChoices = {{
      {"state", {"open", "closed", "all"}},
      {"sort", {"created", "updated", "comments"}},
      {"direction", {"asc", "desc"}},
      {"filter", {"assigned", "created", "mentioned", "subscribed", "repos", "all"}},
  }};
  std::array<std::string, 4> values;
  for (size_t i = 0; i < kChoices.size(); ++i) {
    values[i] = runtime::ToLower(param(c, kChoices[i].name));
    const auto& allowed = kChoices[i].allowed;
    if (values[i].empty() || std::find(allowed.begin(), allowed.end(), values[i]) != allowed.end()) continue;
    json::Object item = ghFieldError("Issue", kChoices[i].name, "invalid");
    item["value"] = json::Shown(values[i]);
    item["message"] = "Invalid value for " + std::string(kChoices[i].name) + ": " + json::Shown(values[i]);
    c.JSON(422, ghValidationFailed(docsURL(), json::Array{json::Value(std::move(item))}));
    return std::nullopt;
  }
  Params p;
  if (!values[0].empty()) p.state = values[0];
  if (!values[1].empty()) p.sort = values[1];
  p.asc = values[2] == "asc";
  p.creator = param(c, "creator");
  p.assignee = param(c, "assignee");
  p.mentioned = param(c, "mentioned");
  const std::string labels = runtime::QueryGet(c.Query, "labels");
  for (size_t start = 0; start <= labels.size();) {
    size_t comma = labels.find(',', start);
    if (comma == std::string::npos) comma = labels.size();
    const std::string_view label = runtime::TrimSpace(std::string_view(labels).substr(start, comma - start));
    if (!label.empty()) p.labels.emplace_back(label);
    start = comma + 1;
  }
  if (const std::string since = param(c, "since"); !since.empty()) p.since = runtime::ParseUnixSeconds(json::Value(since));
  const std::optional<int64_t> perPage = runtime::ParseDecimalInt64(param(c, "per_page"));
  if (perPage && *perPage > 0) p.perPage = std::min<int64_t>(*perPage, 100);
  const std::optional<int64_t> page = runtime::ParseDecimalInt64(param(c, "page"));
  if (page && *page > 0) p.page = *page;
  return p;
}

// What every row of one request shares.
struct Scope {
  const runtime::Ctx* c = nullptr;
  std::string key;       // K
  std::string fullName;  // the base of every URL
  // The counted comments by issue number (commentCounts).
  std::shared_ptr<const KeptList<int64_t>> comments;
  int64_t commentsOf(int64_t number) const {
    const auto& entries = comments->Entries();
    const auto from = std::lower_bound(entries.begin(), entries.end(), number,
                                       [](const KeptEntry<int64_t>& e, int64_t n) { return e.fields < n; });
    const auto to = std::upper_bound(from, entries.end(), number,
                                     [](int64_t n, const KeptEntry<int64_t>& e) { return n < e.fields; });
    return static_cast<int64_t>(to - from);
  }
  // The request's time, read when a row first needs it.
  mutable std::optional<json::Value> now;
  const json::Value& nowValue() const {
    if (!now) now = json::Value(issueNowText(*c));
    return *now;
  }
};

// The comments of each number of this repository, by the number in its
// issue_url after "/repos/" K "/issues/" (or the lower-cased full name in
// place of K, when it differs), kept in number order across requests.
std::shared_ptr<const KeptList<int64_t>> commentCounts(const runtime::Store& store, const std::string& key,
                                                       const std::string& fullName) {
  std::vector<std::string> patterns{"/repos/" + key + "/issues/"};
  const std::string lowerFull = runtime::ToLower(runtime::TrimSpace(fullName));
  if (!lowerFull.empty() && lowerFull != key) patterns.push_back("/repos/" + lowerFull + "/issues/");
  KeptRule<int64_t> rule{KeptIdentities::IssueCommentCounts(key, patterns.size() > 1 ? lowerFull : ""),
                         [&](const std::string&, const json::Object& comment) -> std::optional<int64_t> {
                           const json::Value* url = Field(comment, "issue_url");
                           if (!url || !url->is_string()) return std::nullopt;
                           const std::string lower = runtime::ToLower(std::string_view(url->get_string()));
                           for (const std::string& pattern : patterns) {
                             const size_t at = lower.find(pattern);
                             if (at == std::string::npos) continue;
                             const size_t from = at + pattern.size();
                             const std::string_view rest =
                                 std::string_view(lower).substr(from, lower.find_first_of("/?#", from) - from);
                             if (const auto n = runtime::ParseDecimalInt64(rest); n && *n > 0) return *n;
                             return std::nullopt;
                           }
                           return std::nullopt;
                         },
                         [](int64_t a, int64_t b) { return a < b; }};
  return keptList(store, rule);
}

// The listing number: the record's number, else the number after the last
// "#" of its key.
int64_t listingNumber(std::string_view key, const json::Object& rec) {
  if (const int64_t n = runtime::AsInt64(Field(rec, "number")); n != 0) return n;
  const size_t hash = key.rfind('#');
  if (hash == std::string_view::npos) return 0;
  return runtime::ParseDecimalInt64(runtime::TrimSpace(key.substr(hash + 1))).value_or(0);
}

bool keyInRepository(std::string_view key, const std::string& prefix) {
  return runtime::ToLower(key).starts_with(prefix);
}

// ---- the fields rows show, read as the renderer writes them -------------------------

// The shown value of a key that defaults to the request's time.
const json::Value& timeOf(const json::Object& rec, std::string_view key, const Scope& s) {
  const json::Value* v = Field(rec, key);
  return v ? *v : s.nowValue();
}

std::string_view textOr(const json::Value* v, std::string_view absent) {
  if (!v) return absent;
  const auto* s = v->if_string();
  return s ? std::string_view(s->data(), s->size()) : std::string_view();
}

json::Value renderUser(const runtime::Ctx& c, const json::Value* stored) {
  return issueShownUser(c, stored, IssueUserForm::List);
}
json::Array renderUsers(const runtime::Ctx& c, const json::Value* stored) {
  return issueShownUsers(c, stored, IssueUserForm::List);
}


// ---- the issue object ---------------------------------------------------------------

// Keys set whatever the record holds, and keys set only where it lacks them.
void fill(json::Object& out, int64_t number, const Scope& s) {
  const runtime::Ctx& c = *s.c;
  issueURLFields(s.fullName, number, [&](std::string_view key, std::string v) { out[key] = std::move(v); });
  out["number"] = number;
  auto absent = [&](std::string_view key, json::Value v) {
    if (!out.contains(key)) out[key] = std::move(v);
  };
  absent("id", json::Value(saturatingAdd(number, 4000000)));
  absent("node_id", json::Value(idIssueNodeID(runtime::AsInt64(out.at("id")))));
  absent("state", json::Value("open"));
  absent("title", json::Value(""));
  absent("locked", json::Value(false));
  absent("author_association", json::Value("NONE"));
  for (std::string_view key : {"state_reason", "body", "active_lock_reason", "closed_at", "milestone",
                               "performed_via_github_app"})
    absent(key, json::Value(nullptr));
  for (std::string_view key : {"created_at", "updated_at"})
    if (!out.contains(key)) out[key] = s.nowValue();
  absent("labels", json::Value(json::Array{}));
  out["comments"] = s.commentsOf(number);
  issueSummaries(out);
  out["user"] = renderUser(c, out.if_contains("user"));
  out["assignee"] = renderUser(c, out.if_contains("assignee"));
  out["assignees"] = renderUsers(c, out.if_contains("assignees"));
  out["closed_by"] = renderUser(c, out.if_contains("closed_by"));
  const json::Value* reactions = out.if_contains("reactions");
  if (!reactions || !reactions->is_object()) out["reactions"] = issueReactionsDefault(StringField(out, "url"));
}

json::Object renderIssue(const json::Object& rec, int64_t number, const Scope& s, const boost::json::storage_ptr& sp) {
  json::Object out = json::Copy(rec, sp);
  out.erase("pull_request");
  fill(out, number, s);
  return out;
}

json::Object renderPull(const json::Object& rec, int64_t number, const Scope& s) {
  json::Object out;
  const auto [id, nodeId] = idIssueIdentityForPull(&rec, number);
  out["id"] = id;
  out["node_id"] = nodeId;
  for (std::string_view key : {"state", "title", "body", "user", "labels", "assignee", "assignees", "milestone",
                               "locked", "active_lock_reason", "created_at", "updated_at", "closed_at",
                               "author_association", "reactions"})
    if (const json::Value* v = Field(rec, key)) out[key] = json::Copy(*v);
  for (std::string_view key : {"state_reason", "closed_by", "performed_via_github_app"}) out[key] = nullptr;
  json::Object link = issuePullRequestLink(rec, s.fullName, number, true);
  const json::Value page = link.at("html_url");
  out["pull_request"] = std::move(link);
  fill(out, number, s);
  out["html_url"] = page;
  return out;
}

// ---- choosing and ordering -----------------------------------------------------------

struct Row {
  int64_t number = 0;
  int64_t created = 0;
  int64_t updated = 0;
  int64_t comments = 0;
  bool pull = false;
};

// Whether the row shows all the labels asked for (ignoring case).
bool hasLabels(const json::Value& labels, const std::vector<std::string>& wanted) {
  const json::Array* list = labels.if_array();
  if (!list) return false;
  std::vector<std::string_view> names;
  for (const json::Value& entry : *list) {
    std::string_view name;
    if (const auto* t = entry.if_string()) name = std::string_view(t->data(), t->size());
    else if (const json::Object* o = entry.if_object()) name = StringField(o, "name");
    if (!name.empty()) names.push_back(name);
  }
  return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return runtime::EqualFold(n, w); });
  });
}

// The login of a user as the row shows it; nothing when it shows null.
std::optional<std::string> shownLogin(const runtime::Ctx& c, const json::Value* stored) {
  return issueStoredUserLogin(c, stored, true);
}

bool assigneeMatches(const runtime::Ctx& c, const json::Object& rec, const std::string& wanted) {
  std::vector<std::string> assignees;
  if (const json::Value* list = Field(rec, "assignees"); list && list->is_array())
    for (const json::Value& entry : list->get_array())
      if (auto login = shownLogin(c, &entry)) assignees.push_back(std::move(*login));
  const std::optional<std::string> assignee = shownLogin(c, Field(rec, "assignee"));
  const std::string word = runtime::ToLower(wanted);
  if (word == "none") return assignees.empty() && !assignee;
  if (word == "*") return !assignees.empty() || assignee;
  for (const std::string& a : assignees)
    if (runtime::EqualFold(a, wanted)) return true;
  return assignee && runtime::EqualFold(*assignee, wanted);
}

// The row of a record the filters keep, from the values its issue object
// shows (the issue form and the pull request form show these keys alike).
std::optional<Row> choose(const json::Object& rec, int64_t number, const Params& p, const Scope& s) {
  const runtime::Ctx& c = *s.c;
  if (!p.mentioned.empty()) {
    const std::string body = runtime::ToLower(textOr(Field(rec, "body"), ""));
    if (body.find("@" + runtime::ToLower(p.mentioned)) == std::string::npos) return std::nullopt;
  }
  if (p.state != "all" && !runtime::EqualFold(textOr(Field(rec, "state"), "open"), p.state)) return std::nullopt;
  if (!p.creator.empty()) {
    const std::optional<std::string> login = shownLogin(c, Field(rec, "user"));
    if (!login || !runtime::EqualFold(*login, p.creator)) return std::nullopt;
  }
  if (!p.assignee.empty() && !assigneeMatches(c, rec, p.assignee)) return std::nullopt;
  if (!p.labels.empty()) {
    const json::Value* labels = Field(rec, "labels");
    if (!hasLabels(labels ? json::Copy(*labels) : json::Value(json::Array{}), p.labels)) return std::nullopt;
  }
  Row row;
  row.number = number;
  row.created = runtime::ParseUnixSeconds(timeOf(rec, "created_at", s)).value_or(0);
  row.updated = runtime::ParseUnixSeconds(timeOf(rec, "updated_at", s)).value_or(row.created);
  if (p.since && row.updated < *p.since) return std::nullopt;
  row.comments = s.commentsOf(number);
  return row;
}

int64_t sortKey(const Row& r, const std::string& sort) {
  if (sort == "updated") return r.updated;
  if (sort == "comments") return r.comments;
  return r.created;
}

// The list URL with the request's query but page and per_page, then the
// page size and the target page, names in byte order.
std::string linkHeader(const runtime::Ctx& c, const std::string& fullName, const Params& p, size_t total) {
  const int64_t last = std::max<int64_t>(1, pagingPageCount(total, p.perPage));
  if (last <= 1) return "";
  runtime::QueryMap query;
  for (const auto& [name, values] : c.Query)
    if (name != "page" && name != "per_page") query[name] = values;
  query["per_page"] = {std::to_string(p.perPage)};
  const std::string base = std::string(apiBaseURL) + "/repos/" + fullName + "/issues?";
  return pagingLinkHeader(
      p.page, last,
      [&](int64_t target) {
        query["page"] = {std::to_string(target)};
        return base + runtime::EncodeQuery(query);
      },
      {LinkRel::Next, LinkRel::Last, LinkRel::First, LinkRel::Prev});
}

}  // namespace

void Handle_iv_op_get_repos_owner_repo_issues(runtime::Ctx& c) {
  // A pure read: its answer follows from the world and the request alone.
  c.ReusableAnswer();
  if (!c.Store) return answerError(c, "Not Found", 404);
  const auto repository = lookupRepository(c, c.Path("owner"), c.Path("repo"), {.search = RepoSearch::KeyOnly});
  if (!repository) return answerError(c, "Not Found", 404);
  if (issuesDisabled(*repository->record)) return answerError(c, "Issues are disabled for this repo", 410);

  // Every answer from here on steps the clock, refusals included; rows read
  // its time only when they lack their own.
  c.StepClock();
  const std::optional<Params> p = readParams(c);
  if (!p) return;

  Scope s;
  s.c = &c;
  s.key = repository->key;
  s.fullName = repository->fullName;
  s.comments = commentCounts(*c.Store, s.key, s.fullName);

  // One number shows once: the first record with it wins (issues before pull
  // requests, keys in byte order), also when the filters then leave it out.
  const std::string prefix = s.key + "#";
  std::unordered_set<int64_t> seen;
  ListPage page = listPageOf<Row>(
      *c.Store, {kRegIssue, kRegPullRequest}, p->page, p->perPage,
      [&](std::string_view reg, const std::string& key, const Record& rec) -> std::optional<Row> {
        if (!rec) return std::nullopt;
        const bool pull = reg == kRegPullRequest;
        if (!keyInRepository(key, prefix) &&
            !(pull && runtime::EqualFold(
                          StringField(runtime::ObjectField(runtime::ObjectField(*rec, "base"), "repo"), "full_name"),
                          s.key)))
          return std::nullopt;
        const int64_t number = listingNumber(key, *rec);
        if (!seen.insert(number).second) return std::nullopt;
        std::optional<Row> row = choose(*rec, number, *p, s);
        if (row) row->pull = pull;
        return row;
      },
      [&](const Row& a, const Row& b) {
        const int64_t ka = sortKey(a, p->sort), kb = sortKey(b, p->sort);
        if (ka != kb) return p->asc ? ka < kb : ka > kb;
        return p->asc ? a.number < b.number : a.number > b.number;
      },
      [&](const std::string&, const Record& rec, const Row& row, const boost::json::storage_ptr& sp) {
        return json::Value(row.pull ? renderPull(*rec, row.number, s) : renderIssue(*rec, row.number, s, sp));
      });

  const std::string link = linkHeader(c, s.fullName, *p, page.total);
  if (link.empty()) return c.JSON(200, json::Value(std::move(page.rows)));
  c.JSONWithHeaders(200, json::Value(std::move(page.rows)), {{"Link", link}});
}

}  // namespace twin
