// Repository.issue, Repository.issues and Repository.issueOrPullRequest:
// one issue by number, the repository's issues filtered, ordered and paged,
// and the pull request or else the issue of a number.
//
// The three resolvers show an issue through one form whose differences are
// the members of issueForm: how users are found, how labels, milestones and
// reaction groups read, and which repository an issue shows.
//
// Answers agree where the record is the same: an issue without a stored
// state is OPEN, and closed holds whenever the state shown is not OPEN.
// A repository the caller may not read has no issues: one by number is not
// found, the list is empty, and an issue's repository there is null.
#include "twin/comment_index.hpp"
#include "twin/git_facts.hpp"
#include "twin/graphql/graphql.hpp"
#include "twin/graphql/projections.hpp"

#include "twin/hosts.hpp"
#include "twin/registers.hpp"
#include "twin/repository_standing.hpp"

#include <algorithm>
#include <unordered_map>

namespace twin {

namespace {

using runtime::AsInt64;
using runtime::ConstRecord;
using runtime::Field;
using runtime::Record;
using runtime::StringField;

const char* const kContents[] = {"THUMBS_UP", "THUMBS_DOWN", "LAUGH", "HOORAY", "CONFUSED", "HEART", "ROCKET", "EYES"};

// How each resolver finds the rest of a user beyond its embedded map.
enum class UserSource {
  Embedded,  // the embedded map alone
  Lookup,    // a map or a login text; the user record by login, then lower-cased;
             // embedded values win unless null or ""
  ExactKey,  // a map; the user record under exactly its login fills what is empty
};

enum class Groups {
  Paged,     // users a full empty connection; no createdAt, no viewerHasReacted
  Counted,   // users { totalCount } only
  Boundary,  // as every pull request answers them
};

struct issueForm {
  UserSource users;
  bool upperAssociation;  // else the stored text unchanged
  bool textAssignees;     // login texts are assignees too
  bool emptyTextLabels;   // an empty label text is a label too
  bool nullMilestoneState;
  Groups groups;
};

constexpr issueForm kOneIssue{UserSource::Embedded, false, false, true, true, Groups::Paged};
constexpr issueForm kIssueList{UserSource::Lookup, true, true, false, false, Groups::Counted};
constexpr issueForm kEitherForm{UserSource::ExactKey, false, false, true, false, Groups::Boundary};

std::string member(const gqlwire::Any& v, std::string_view key) { return gqlMemberText(v, key); }

bool emptyValue(const json::Value* v) {
  if (!v || v->is_null()) return true;
  const auto* s = v->if_string();
  return s && s->empty();
}

// A user map, or null: from an embedded map (or, for the list, a login text).
gqlwire::Any userOf(const runtime::Ctx& ctx, const json::Value* value, const gqlCaller& caller, const issueForm& f) {
  if (!value) return nullptr;
  json::Object working;
  if (const json::Object* m = value->if_object()) {
    working = *m;
  } else if (const auto* s = value->if_string(); s && !s->empty() && f.users == UserSource::Lookup) {
    working["login"] = json::Value(std::string(*s));
  } else {
    return nullptr;
  }
  const std::string login = gqlText(&working, "login");
  ConstRecord rec;
  if (!login.empty() && ctx.Store) {
    if (f.users == UserSource::Lookup) {
      rec = ctx.Store->Lookup(kRegUser, "login", login);
      if (!rec) rec = ctx.Store->Lookup(kRegUser, "login", json::ToLower(login));
    } else if (f.users == UserSource::ExactKey) {
      rec = ctx.Store->Get(kRegUser, login);
    }
  }
  if (rec) {
    for (std::string_view key : {"node_id", "id", "name", "html_url", "avatar_url"}) {
      const json::Value* own = Field(working, key);
      const bool missing = f.users == UserSource::Lookup ? emptyValue(own)
                           : key == "id"                 ? AsInt64(own) == 0
                                                         : StringField(working, key).empty();
      if (const json::Value* stored = Field(*rec, key); missing && stored) working[key] = json::Copy(*stored);
    }
  }
  return gqlwire::Map{{"id", gqlText(&working, "node_id")},
                      {"databaseId", AsInt64(Field(working, "id"))},
                      {"login", login},
                      {"name", gqlOptText(&working, "name")},
                      {"url", gqlText(&working, "html_url")},
                      {"avatarUrl", gqlText(&working, "avatar_url")},
                      {"isViewer", gqlIsViewer(caller, login)}};
}

gqlwire::Any tagged(gqlwire::Any user) {
  if (user.IsNull()) return nullptr;
  return gqlwire::Object{"User", std::move(user)};
}

std::string association(const json::Object& o, const issueForm& f) {
  if (f.upperAssociation) return gqlAssociation(&o);
  const std::string_view s = StringField(o, "author_association");
  return s.empty() ? "NONE" : std::string(s);
}

gqlwire::Any reactionGroups(const issueForm& f) {
  if (f.groups == Groups::Counted) return gqlProjectReactionGroups();
  if (f.groups == Groups::Boundary) {
    gqlwire::Request none;
    return gqlBoundaryReactionGroups(none, nullptr, gqlwire::Args{}).Value;
  }
  static const gqlwire::Any paged = [] {
    const gqlwire::Any users = gqlwire::Connect(gqlwire::List{}, gqlwire::Args{}).Value;
    gqlwire::List list;
    for (const char* content : kContents) list.push_back(gqlwire::Map{{"content", content}, {"users", users}});
    return gqlwire::Any(std::move(list));
  }();
  return paged;
}

gqlwire::List labelsOf(const json::Object& o, const issueForm& f) {
  gqlwire::List out;
  const json::Value* v = Field(o, "labels");
  if (!v || !v->is_array()) return out;
  for (const json::Value& item : v->get_array()) {
    if (const json::Object* m = item.if_object()) {
      out.push_back(gqlProjectLabel(*m));
    } else if (const auto* s = item.if_string(); s && (f.emptyTextLabels || !s->empty())) {
      out.push_back(gqlwire::Map{{"id", ""},
                                 {"name", std::string(*s)},
                                 {"description", nullptr},
                                 {"color", ""},
                                 {"isDefault", false}});
    }
  }
  return out;
}

gqlwire::Any milestoneOf(const json::Object& o, const issueForm& f) {
  const json::Object* m = gqlMapAt(&o, "milestone");
  gqlwire::Any value = gqlProjectMilestone(m);
  if (!m || !f.nullMilestoneState || !StringField(*m, "state").empty()) return value;
  gqlwire::Map copy = *value.IfMap();
  copy["state"] = nullptr;
  return copy;
}

// (owner: the comment's record, when shared; see gqlTextWhenRead)
gqlwire::Any commentOf(const runtime::Ctx& ctx, const json::Object& c, const gqlCaller& caller, const issueForm& f,
                       const ConstRecord& owner = nullptr) {
  gqlwire::Any author = userOf(ctx, Field(c, "user"), caller, f);
  const std::string login = f.users == UserSource::Lookup ? member(author, "login")
                                                          : gqlText(gqlMapAt(&c, "user"), "login");
  return gqlwire::Map{{"id", gqlText(&c, "node_id")},
                      {"databaseId", AsInt64(Field(c, "id"))},
                      {"url", gqlText(&c, "html_url")},
                      {"body", gqlTextWhenRead(c, "body", owner)},
                      {"bodyText", gqlTextWhenRead(c, "body", owner)},
                      {"createdAt", gqlText(&c, "created_at")},
                      {"updatedAt", gqlText(&c, "updated_at")},
                      {"author", tagged(std::move(author))},
                      {"authorAssociation", association(c, f)},
                      {"includesCreatedEdit", false},
                      {"isMinimized", false},
                      {"minimizedReason", nullptr},
                      {"reactionGroups", reactionGroups(f)},
                      {"viewerDidAuthor", gqlIsViewer(caller, login)}};
}

void sortById(std::vector<ConstRecord>& records) { gqlSortById(records); }

// ---- repositories of issues -----------------------------------------------------

// A repository value from its stored record alone. Null when the caller may
// not read it.
gqlwire::Any recordRepository(const runtime::Ctx& ctx, const json::Object& rec, const std::string& nameWithOwner,
                              const gqlCaller& caller, const issueForm& f, std::string_view refId,
                              std::string_view tip, bool wikiDefault) {
  if (!standingCanRead(ctx, &rec)) return nullptr;
  const std::string branch = gqlText(&rec, "default_branch");
  gqlwire::Any ref;
  if (!branch.empty()) {
    ref = gqlwire::Map{{"id", std::string(refId) + (refId.empty() ? "" : branch)},
                       {"name", branch},
                       {"target", gqlCommitValue(nameWithOwner, tip)},
                       {"branchProtectionRule", nullptr}};
  }
  const json::Value* owner = Field(rec, "owner");
  gqlwire::Map m{{"id", gqlText(&rec, "node_id")},
                 {"databaseId", AsInt64(Field(rec, "id"))},
                 {"name", gqlText(&rec, "name")},
                 {"nameWithOwner", nameWithOwner},
                 {"url", gqlText(&rec, "html_url")},
                 {"description", gqlOptText(&rec, "description")},
                 {"defaultBranchRef", std::move(ref)},
                 {"owner", tagged(userOf(ctx, owner, caller, f))},
                 {"viewerPermission",
                  gqlViewerPermission(ctx, rec, gqlText(gqlMapAt(&rec, "owner"), "login"), caller)}};
  gqlRepositoryFlags(m, rec, wikiDefault);
  return m;
}

// The lower-cased "owner/name" after the last "/repos/" of a url (trailing
// slashes dropped), or "" when it names none.
std::string repoAfterLastRepos(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  const size_t at = url.rfind("/repos/");
  if (at == std::string_view::npos) return "";
  const std::string_view rest = url.substr(at + 7);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return "";
  std::string_view name = rest.substr(slash + 1);
  name = name.substr(0, name.find('/'));
  if (name.empty()) return "";
  return json::ToLower(rest.substr(0, slash)) + "/" + json::ToLower(name);
}

// The url split at every "/", lower-cased.
std::vector<std::string> pieces(std::string_view url) {
  std::vector<std::string> out;
  const std::string lower = json::ToLower(url);
  for (size_t start = 0;;) {
    const size_t slash = lower.find('/', start);
    out.push_back(lower.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

// The repository a url names for the list: the two pieces after the first
// "repos" piece that has two non-empty ones after it.
std::string listRepoOf(std::string_view url) {
  const auto p = pieces(url);
  for (size_t i = 0; i + 2 < p.size(); ++i) {
    if (p[i] == "repos" && !p[i + 1].empty() && !p[i + 2].empty()) return p[i + 1] + "/" + p[i + 2];
  }
  return "";
}

// The repository and issue number a comment's issue_url names for the list.
bool listSubject(std::string_view url, std::string& repo, int64_t& number) {
  const auto p = pieces(url);
  for (size_t i = 0; i + 4 < p.size(); ++i) {
    if (p[i] != "repos" || p[i + 3] != "issues") continue;
    std::string_view digits = p[i + 4];
    std::string_view unsigned_ = digits;
    if (!unsigned_.empty() && (unsigned_.front() == '+' || unsigned_.front() == '-')) unsigned_.remove_prefix(1);
    const bool numeric = !unsigned_.empty() && std::all_of(unsigned_.begin(), unsigned_.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    auto n = numeric ? runtime::ParseDecimalInt64(digits) : std::nullopt;
    if (!n) return false;
    repo = p[i + 1] + "/" + p[i + 2];
    number = *n;
    return true;
  }
  return false;
}

// The "owner/repo" a url names for issueOrPullRequest: after the first
// "/repos/", else its last two pieces; lower-cased.
std::string eitherRepoOf(std::string_view url) {
  if (!url.empty() && url.back() == '/') url.remove_suffix(1);
  const std::string lower = json::ToLower(url);
  if (lower.empty()) return "";
  auto firstTwo = [](const std::vector<std::string>& p, size_t from) {
    if (p.size() - from < 2) {
      std::string whole;
      for (size_t i = from; i < p.size(); ++i) whole += (i > from ? "/" : "") + p[i];
      return whole;
    }
    return p[from] + "/" + p[from + 1];
  };
  if (const size_t at = lower.find("/repos/"); at != std::string::npos) return firstTwo(pieces(lower.substr(at + 7)), 0);
  const auto p = pieces(lower);
  return p.size() < 2 ? lower : p[p.size() - 2] + "/" + p.back();
}

// ---- the issue ------------------------------------------------------------------

struct issueInputs {
  int64_t number = 0;
  const std::vector<ConstRecord>* comments = nullptr;
  gqlwire::Any repository;
  // The comments found only when read (in place of comments): what a
  // selection that never reads them costs does not grow with their number.
  std::function<std::vector<ConstRecord>()> findComments = nullptr;
  // The issue's record, when shared (see gqlTextWhenRead).
  ConstRecord record = nullptr;
};

gqlwire::Any issueValue(const runtime::Ctx& ctx, const json::Object& rec, const gqlCaller& caller,
                        const issueForm& f, const issueInputs& in) {
  std::string state = json::ToUpper(StringField(rec, "state"));
  if (state.empty()) state = "OPEN";
  const bool closed = state != "OPEN";
  const std::string reason = json::ToUpper(StringField(rec, "state_reason"));
  gqlwire::List assignees;
  if (const json::Value* list = Field(rec, "assignees"); list && list->is_array()) {
    for (const json::Value& item : list->get_array()) {
      if (!item.is_object() && !f.textAssignees) continue;
      gqlwire::Any u = userOf(ctx, &item, caller, f);
      if (u.IsNull()) continue;
      assignees.push_back(std::move(u));
    }
  }
  // Each comment is made when read: counting them makes none.
  const runtime::Ctx* c = &ctx;
  auto commentItems = [c, caller, f](std::shared_ptr<const std::vector<ConstRecord>> rows) {
    return gqlLazyItems(rows->size(),
                        [c, rows, caller, f](size_t i) { return commentOf(*c, *(*rows)[i], caller, f, (*rows)[i]); });
  };
  gqlwire::Any comments = gqlwire::List{};
  if (in.findComments) {
    comments = gqlwire::Any::Lazy([commentItems, find = in.findComments] {
      return commentItems(std::make_shared<const std::vector<ConstRecord>>(find()));
    });
  } else if (in.comments && !in.comments->empty()) {
    comments = commentItems(std::make_shared<const std::vector<ConstRecord>>(*in.comments));
  }
  return gqlwire::Map{
      {"id", gqlText(&rec, "node_id")},
      {"databaseId", AsInt64(Field(rec, "id"))},
      {"number", in.number},
      {"title", gqlText(&rec, "title")},
      {"body", gqlTextWhenRead(rec, "body", in.record)},
      {"bodyText", gqlTextWhenRead(rec, "body", in.record)},
      {"url", gqlText(&rec, "html_url")},
      {"state", state},
      {"stateReason", reason.empty() ? gqlwire::Any() : gqlwire::Any(reason)},
      {"closed", closed},
      {"author", tagged(userOf(ctx, Field(rec, "user"), caller, f))},
      {"authorAssociation", association(rec, f)},
      {"assignees", std::move(assignees)},
      {"labels", labelsOf(rec, f)},
      {"milestone", milestoneOf(rec, f)},
      {"comments", std::move(comments)},
      {"reactionGroups", reactionGroups(f)},
      {"createdAt", gqlText(&rec, "created_at")},
      {"updatedAt", gqlText(&rec, "updated_at")},
      {"closedAt", gqlOptText(&rec, "closed_at")},
      {"locked", gqlFlag(&rec, "locked", false)},
      {"projectItems", gqlwire::List{}},
      {"repository", in.repository},
      {"issueType", nullptr},
      {"parent", nullptr},
      {"subIssues", gqlwire::List{}},
      {"subIssuesSummary", gqlwire::Map{{"total", 0}, {"completed", 0}, {"percentCompleted", 0}}},
      {"blockedBy", gqlwire::List{}},
      {"blocking", gqlwire::List{}}};
}

// Whether the caller may read the repository of that name (a
// name with no stored record tells nothing private).
bool readable(const runtime::Ctx& ctx, std::string_view name) {
  ConstRecord rec = gqlRepoRecord(ctx, name);
  return !rec || standingCanRead(ctx, rec);
}

}  // namespace

// ---- Repository.issue -----------------------------------------------------------

gqlwire::Result Resolve_iv_gql_repository_issue(gqlwire::Request& req, const gqlwire::Any& parent,
                                                const gqlwire::Args& args) {
  const auto [asked, err] = args.Int("number", 0);
  if (err) return err;
  const int64_t n = asked;  // a plain variable: lambdas below capture it
  auto notFound = [&] {
    return gqlwire::NotFound("Could not resolve to an Issue with the number of " + std::to_string(n) + ".");
  };
  const runtime::Ctx* ctx = gqlCtx(req);
  const std::string nwo = member(parent, "nameWithOwner");
  const size_t slash = nwo.find('/');
  if (!ctx || !ctx->Store || slash == std::string::npos || slash == 0 || slash + 1 == nwo.size()) return notFound();
  const std::string owner = nwo.substr(0, slash), name = nwo.substr(slash + 1);
  const std::string repoKey = json::ToLower(owner) + "/" + json::ToLower(name);
  ConstRecord rec = ctx->Store->Get(kRegIssue, repoKey + "#" + std::to_string(n));
  if (!rec || !readable(*ctx, repoKey)) return notFound();

  const gqlCaller caller = gqlReadCaller(*ctx);
  issueInputs in{n, nullptr, nullptr};
  in.record = rec;
  in.findComments = [ctx, suffix = "/repos/" + repoKey + "/issues/" + std::to_string(n)] {
    std::vector<ConstRecord> comments = issueCommentsEndingWith(*ctx->Store, suffix, UrlTrim::All);
    sortById(comments);
    return comments;
  };
  const std::string named = repoAfterLastRepos(StringField(*rec, "repository_url"));
  if (ConstRecord repo = named.empty() ? nullptr : ctx->Store->Get(kRegRepository, named)) {
    if (named == repoKey && parent.IsMap()) {
      in.repository = parent;
    } else {
      in.repository = recordRepository(*ctx, *repo, gqlText(repo.get(), "full_name"), caller, kOneIssue, "", "", true);
    }
  }
  return issueValue(*ctx, *rec, caller, kOneIssue, in);
}

// ---- Repository.issues ----------------------------------------------------------

namespace {

std::string loginOf(const json::Value* v) {
  if (!v) return "";
  if (const json::Object* m = v->if_object()) return gqlText(m, "login");
  if (const auto* s = v->if_string()) return std::string(*s);
  return "";
}

std::vector<std::string> nonEmptyTexts(const gqlwire::Any& v) {
  std::vector<std::string> out;
  if (!v.IsList()) return out;
  for (size_t i = 0; i < v.ListSize(); ++i) {
    const gqlwire::Any item = v.Item(i);
    if (const std::string* s = item.IfString(); s && !s->empty()) out.push_back(*s);
  }
  return out;
}

bool hasAssignee(const json::Object& rec, std::string_view login) {
  if (const json::Value* list = Field(rec, "assignees"); list && list->is_array()) {
    for (const json::Value& item : list->get_array()) {
      const std::string l = loginOf(&item);
      if (!l.empty() && json::EqualFold(l, login)) return true;
    }
  }
  const std::string one = loginOf(Field(rec, "assignee"));
  return !one.empty() && json::EqualFold(one, login);
}

bool hasLabels(const json::Object& rec, const std::vector<std::string>& wanted) {
  std::vector<std::string> names;
  if (const json::Value* list = Field(rec, "labels"); list && list->is_array()) {
    for (const json::Value& item : list->get_array()) {
      if (const auto* s = item.if_string()) names.push_back(json::ToLower(std::string_view(*s)));
      if (const json::Object* m = item.if_object()) names.push_back(json::ToLower(StringField(*m, "name")));
    }
  }
  return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
    return std::find(names.begin(), names.end(), json::ToLower(w)) != names.end();
  });
}

struct issueRow {
  ConstRecord rec;
  int64_t time = 0;
  int64_t number = 0;
};

// The login of a filter: "" for none; nullopt when it cannot be used ("@me"
// for an unknown caller).
std::optional<std::string> loginFilter(const gqlwire::Any& filterBy, std::string_view key, const gqlCaller& caller) {
  const std::string raw = member(filterBy, key);
  const std::string v(json::TrimSpace(raw));
  if (v.empty()) return "";
  if (json::EqualFold(v, "@me")) {
    if (!caller.known) return std::nullopt;
    return json::ToLower(caller.login);
  }
  return json::ToLower(v);
}

// The listed rows in order, or nothing when a filter leaves nothing. The
// bodies a mention filter reads are charged to the request before each is
// read; once its budget is spent the rest are left unread (the execution
// stops at the field).
std::vector<issueRow> selectIssues(gqlwire::Request& req, const runtime::Ctx& ctx, const std::string& r,
                                   const gqlwire::Args& args, const gqlCaller& caller) {
  std::vector<issueRow> rows;
  std::vector<std::string> states;
  auto addState = [](std::vector<std::string>& to, const std::string& s) {
    std::string t = json::ToUpper(json::TrimSpace(s));
    if (!t.empty() && std::find(to.begin(), to.end(), t) == to.end()) to.push_back(std::move(t));
  };
  for (const std::string& s : args.Strings("states")) addState(states, s);
  const gqlwire::Any* fb = args.Get("filterBy");
  const gqlwire::Any filterBy = fb && fb->IsMap() ? *fb : gqlwire::Any(gqlwire::Map{});
  std::optional<std::string> filters[3];
  const char* const keys[] = {"createdBy", "assignee", "mentioned"};
  for (size_t i = 0; i < 3; ++i) {
    filters[i] = loginFilter(filterBy, keys[i], caller);
    if (!filters[i]) return rows;
  }
  const std::vector<std::string> labels = nonEmptyTexts(filterBy.Member("labels"));
  if (const auto wantedStates = nonEmptyTexts(filterBy.Member("states")); !wantedStates.empty()) {
    std::vector<std::string> f;
    for (const std::string& s : wantedStates) addState(f, s);
    if (states.empty()) {
      states = f;
    } else {
      std::erase_if(states, [&](const std::string& s) { return std::find(f.begin(), f.end(), s) == f.end(); });
    }
    if (states.empty()) return rows;
  }
  bool updated = false, asc = false;
  if (const gqlwire::Any* order = args.Get("orderBy"); order && order->IsMap()) {
    updated = json::ToUpper(member(*order, "field")) == "UPDATED_AT";
    asc = json::ToUpper(member(*order, "direction")) == "ASC";
  }
  const std::string prefix = r + "#";
  bool spent = false;
  ctx.Store->ForEach(kRegIssue, [&](const std::string& key, const Record& rec) {
    if (spent || !rec || Field(*rec, "pull_request")) return;
    const json::Object& o = *rec;
    if (!json::ToLower(key).starts_with(prefix) && listRepoOf(StringField(o, "repository_url")) != r) return;
    if (!states.empty() &&
        std::find(states.begin(), states.end(), json::ToUpper(StringField(o, "state"))) == states.end()) {
      return;
    }
    if (!filters[0]->empty() && !json::EqualFold(loginOf(Field(o, "user")), *filters[0])) return;
    if (!filters[1]->empty() && !hasAssignee(o, *filters[1])) return;
    if (!filters[2]->empty()) {
      const std::string_view body = StringField(o, "body");
      if (!req.Scan(body.size())) {
        spent = true;
        return;
      }
      if (json::ToLower(body).find("@" + *filters[2]) == std::string::npos) return;
    }
    if (!hasLabels(o, labels)) return;
    const json::Value* t = Field(o, updated ? "updated_at" : "created_at");
    rows.push_back({rec, t ? runtime::ParseUnixSeconds(*t).value_or(0) : 0, AsInt64(Field(o, "number"))});
  });
  std::stable_sort(rows.begin(), rows.end(), [asc](const issueRow& a, const issueRow& b) {
    if (a.time != b.time) return asc ? a.time < b.time : a.time > b.time;
    return asc ? a.number < b.number : a.number > b.number;
  });
  return rows;
}

gqlwire::Result issues(gqlwire::Request& req, const gqlwire::Any& parent, const gqlwire::Args& args,
                       bool projectEveryRow) {
  const runtime::Ctx* ctx = gqlCtx(req);
  std::string r = member(parent, "nameWithOwner");
  if (r.empty()) r = member(parent, "full_name");
  r = json::ToLower(r);
  if (!ctx || !ctx->Store || r.empty() || !readable(*ctx, r)) return gqlwire::Connect(gqlwire::List{}, args);
  const gqlCaller caller = gqlReadCaller(*ctx);
  auto rows = std::make_shared<const std::vector<issueRow>>(selectIssues(req, *ctx, r, args, caller));
  // Rows are projected as the answer is built (what they read is shared
  // with them); each row's comments are found through the store's index,
  // and only when read.
  auto project = [ctx, r, rows, caller](size_t i) -> gqlwire::Any {
    const json::Object& rec = *(*rows)[i].rec;
    issueInputs in{(*rows)[i].number, nullptr, nullptr};
    in.record = (*rows)[i].rec;
    in.findComments = [ctx, r, number = (*rows)[i].number] {
      std::vector<ConstRecord> comments = issueCommentsOfSubject<listSubject>(*ctx->Store, r, number);
      sortById(comments);
      return comments;
    };
    const std::string named = listRepoOf(StringField(rec, "repository_url"));
    if (ConstRecord repo = named.empty() ? nullptr : ctx->Store->Get(kRegRepository, named)) {
      std::string nwo = gqlText(repo.get(), "full_name");
      if (nwo.empty()) nwo = named;
      in.repository = recordRepository(*ctx, *repo, nwo, caller, kIssueList, "", "", false);
    }
    return issueValue(*ctx, rec, caller, kIssueList, in);
  };
  return gqlConnectRows(rows->size(), args, project, projectEveryRow);
}

}  // namespace

gqlwire::Resolver gqlRepositoryIssues(bool projectEveryRow) {
  return [projectEveryRow](gqlwire::Request& req, const gqlwire::Any& parent, const gqlwire::Args& args) {
    return issues(req, parent, args, projectEveryRow);
  };
}

gqlwire::Result Resolve_iv_gql_repository_issues(gqlwire::Request& req, const gqlwire::Any& parent,
                                                 const gqlwire::Args& args) {
  return issues(req, parent, args, false);
}

// ---- Repository.issueOrPullRequest ------------------------------------------------

namespace {

// The parent repository's "owner/name", or "".
std::string eitherParent(const gqlwire::Any& parent) {
  if (!parent.IsMap()) return "";
  for (std::string_view key : {"nameWithOwner", "full_name"}) {
    if (std::string s = member(parent, key); !s.empty()) return s;
  }
  gqlwire::Any owner = parent.Member("owner");
  if (const gqlwire::Object* o = owner.IfObject()) owner = o->Value;
  const std::string login = member(owner, "login"), name = member(parent, "name");
  return login.empty() || name.empty() ? "" : login + "/" + name;
}

// The repository value of a name: its stored record alone, its default
// branch's tip from its own git record.
gqlwire::Any eitherRepository(const runtime::Ctx& ctx, const std::string& name, const gqlCaller& caller) {
  ConstRecord rec = gqlRepoRecord(ctx, name);
  if (!rec) return nullptr;
  std::string nwo = gqlText(rec.get(), "full_name");
  if (nwo.empty()) nwo = name;
  const std::string branch = gqlText(rec.get(), "default_branch");
  const std::string tip =
      branch.empty() ? "" : gqlText(gqlMapAt(gqlGitRecord(ctx, nwo).get(), "refs"), "refs/heads/" + branch);
  return recordRepository(ctx, *rec, nwo, caller, kEitherForm, "REF_", tip, true);
}

// The comments of issue or pull request n of owner/repo, by id.
std::vector<ConstRecord> eitherComments(const runtime::Ctx& ctx, const std::string& lookup, int64_t n) {
  const std::string suffix = "/issues/" + std::to_string(n);
  std::vector<ConstRecord> out = issueCommentsEndingWith(*ctx.Store, suffix, UrlTrim::One, [&](std::string_view lower) {
    return eitherRepoOf(lower.substr(0, lower.size() - suffix.size())) == lookup;
  });
  sortById(out);
  return out;
}

gqlwire::Any eitherRef(const std::string& repo, const json::Object* side) {
  const std::string ref = gqlText(side, "ref");
  return gqlwire::Map{{"id", "REF_" + ref},
                      {"name", ref},
                      {"target", gqlCommitValue(repo, gqlText(side, "sha"))},
                      {"branchProtectionRule", nullptr}};
}

gqlwire::Any eitherPull(const runtime::Ctx& ctx, const ConstRecord& record, const std::string& lookup,
                        const gqlCaller& caller) {
  const json::Object& pull = *record;
  const json::Object* base = gqlMapAt(&pull, "base");
  const json::Object* head = gqlMapAt(&pull, "head");
  std::string name = gqlText(gqlMapAt(base, "repo"), "full_name");
  if (name.empty()) name = lookup;
  const int64_t number = AsInt64(Field(pull, "number"));

  // Commits: the walk over the repository's own objects; without objects,
  // the head tip as many times as the record counts commits. Walked and
  // made only when read.
  const std::string html = gqlText(&pull, "html_url");
  const size_t at = html.find("/pull/");
  const std::string prefix = at != std::string::npos && at > 0 ? html.substr(0, at)
                             : name.empty()                    ? ""
                                                               : std::string(webBaseURL) + "/" + name;
  gqlwire::Any commits = gqlwire::Any::Lazy([c = &ctx, git = gqlGitRecord(ctx, name), headTip = gqlText(head, "sha"),
                                             baseTip = gqlText(base, "sha"), counted = AsInt64(Field(pull, "commits")),
                                             name, prefix]() -> gqlwire::Any {
    const json::Object* objects = gqlMapAt(git.get(), "objects");
    std::shared_ptr<const json::Value> ids;
    if (objects && !objects->empty()) {
      gqlFamily walk;
      walk.dropCycles = true;
      ids = gqlRangeCommits(*c, git, *objects, headTip, baseTip, walk);
    } else {
      const int64_t k = headTip.empty() ? 0 : std::clamp<int64_t>(counted, 0, kMaxRepeatedHead);
      ids = std::make_shared<const json::Value>(rgitIdTexts(std::vector<std::string>(static_cast<size_t>(k), headTip)));
    }
    return gqlCommitList(std::move(ids), gqlCommitForm{name, false, true, prefix, true, true});
  });

  const std::vector<ConstRecord> noComments;
  gqlPullInputs in;
  in.comments = &noComments;
  in.objectsRead = true;
  in.record = record;
  gqlwire::Map m = *gqlProjectPullRequest(ctx, pull, name, number, caller, kPullFamily, in).IfMap();
  // The comments, found and made only when read.
  const runtime::Ctx* c = &ctx;
  gqlwire::Any comments = gqlwire::Any::Lazy([c, lookup, number, caller] {
    auto rows = std::make_shared<const std::vector<ConstRecord>>(eitherComments(*c, lookup, number));
    return gqlLazyItems(rows->size(), [c, rows, caller](size_t i) {
      return commentOf(*c, *(*rows)[i], caller, kEitherForm, (*rows)[i]);
    });
  });
  gqlwire::List assignees;
  for (const json::Object* u : gqlMaps(&pull, "assignees")) {
    json::Value v(*u);
    assignees.push_back(userOf(ctx, &v, caller, kEitherForm));
  }
  gqlwire::List requests;
  for (const json::Object* u : gqlMaps(&pull, "requested_reviewers")) {
    json::Value v(*u);
    requests.push_back(gqlwire::Map{{"id", "RR_" + gqlText(u, "login")},
                                    {"requestedReviewer", tagged(userOf(ctx, &v, caller, kEitherForm))}});
  }
  for (const json::Object* t : gqlMaps(&pull, "requested_teams")) {
    gqlwire::Map team{{"id", gqlText(t, "node_id")}, {"slug", gqlText(t, "slug")}, {"name", gqlText(t, "name")}};
    requests.push_back(gqlwire::Map{{"id", "RR_" + gqlText(t, "slug")},
                                    {"requestedReviewer", gqlwire::Object{"Team", std::move(team)}}});
  }
  const json::Object* headOwner = gqlMapAt(gqlMapAt(head, "repo"), "owner");
  if (!headOwner) headOwner = gqlMapAt(head, "user");
  auto actor = [&](const json::Object* u) {
    if (!u) return gqlwire::Any();
    json::Value v(*u);
    return tagged(userOf(ctx, &v, caller, kEitherForm));
  };
  const gqlwire::Any repository = eitherRepository(ctx, name, caller);
  std::string headName = gqlText(gqlMapAt(head, "repo"), "full_name");
  if (headName.empty()) headName = name;
  m["commits"] = std::move(commits);
  m["comments"] = std::move(comments);
  m["assignees"] = std::move(assignees);
  m["reviewRequests"] = std::move(requests);
  m["labels"] = labelsOf(pull, kEitherForm);
  m["authorAssociation"] = association(pull, kEitherForm);
  m["author"] = actor(gqlMapAt(&pull, "user"));
  m["mergedBy"] = actor(gqlMapAt(&pull, "merged_by"));
  m["headRepositoryOwner"] = actor(headOwner);
  m["baseRef"] = eitherRef(name, base);
  m["headRef"] = eitherRef(name, head);
  m["repository"] = repository;
  m["baseRepository"] = repository;
  m["headRepository"] = eitherRepository(ctx, headName, caller);
  m["resourcePath"] = "/" + name + "/pull/" + std::to_string(number);
  return m;
}

}  // namespace

gqlwire::Result Resolve_iv_gql_repository_issue_or_pull_request(gqlwire::Request& req, const gqlwire::Any& parent,
                                                                const gqlwire::Args& args) {
  const auto [asked, err] = args.Int("number", 0);
  if (err) return err;
  const int64_t n = asked;  // a plain variable: lambdas below capture it
  auto notFound = [&] {
    return gqlwire::NotFound("Could not resolve to an issue or pull request with the number of " +
                             std::to_string(n) + ".");
  };
  const runtime::Ctx* ctx = gqlCtx(req);
  if (!ctx || !ctx->Store) return notFound();
  const std::string name = eitherParent(parent);
  const size_t slash = name.find('/');
  const std::string owner = name.substr(0, slash);
  std::string repo = slash == std::string::npos ? "" : name.substr(slash + 1);
  repo = repo.substr(0, repo.find('/'));
  const std::string lookup = json::ToLower(owner + "/" + repo);
  const std::string key = lookup + "#" + std::to_string(n);
  if (!readable(*ctx, lookup)) return notFound();

  ConstRecord pull = ctx->Store->Get(kRegPullRequest, key);
  if (!pull) {
    ctx->Store->ForEach(kRegPullRequest, [&](const std::string&, const Record& r) {
      if (!pull && r && AsInt64(Field(*r, "number")) == n &&
          json::ToLower(StringField(gqlMapAt(gqlMapAt(r.get(), "base"), "repo"), "full_name")) == lookup) {
        pull = r;
      }
    });
  }
  const gqlCaller caller = gqlReadCaller(*ctx);
  if (pull) return gqlwire::Object{"PullRequest", eitherPull(*ctx, pull, lookup, caller)};

  ConstRecord issue = ctx->Store->Get(kRegIssue, key);
  if (!issue) {
    ctx->Store->ForEach(kRegIssue, [&](const std::string&, const Record& r) {
      if (!issue && r && AsInt64(Field(*r, "number")) == n &&
          eitherRepoOf(StringField(*r, "repository_url")) == lookup) {
        issue = r;
      }
    });
  }
  if (!issue) return notFound();
  const int64_t number = AsInt64(Field(*issue, "number"));
  issueInputs in{number, nullptr, nullptr};
  in.record = issue;
  in.findComments = [ctx, lookup, number] { return eitherComments(*ctx, lookup, number); };
  std::string named = eitherRepoOf(StringField(*issue, "repository_url"));
  if (named.empty() && !owner.empty() && !repo.empty()) named = lookup;
  in.repository = named.empty() ? gqlwire::Any() : eitherRepository(*ctx, named, caller);
  return gqlwire::Object{"Issue", issueValue(*ctx, *issue, caller, kEitherForm, in)};
}

}  // namespace twin
