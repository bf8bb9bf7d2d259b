// Repository.issue, Repository.issues and Repository.issueOrPullRequest:
// one issue by number, the repository's issues filtered, ordered and paged,
// and the pull request or else the issue of a number.
//
// The three resolvers find issues each their own way and show every issue
// they find through the one issue form (gqlProjectIssue), as node lookup,
// search and the mutations' payloads do: an issue answers alike however it
// is reached. The pull request of issueOrPullRequest keeps a form of its
// own for its users, labels, comments and repositories.
//
// A repository the caller may not read has no issues: one by number is not
// found, the list is empty, and an issue's repository there is null.
#include "twin/comment_index.hpp"
#include "twin/git_facts.hpp"
#include "twin/graphql/graphql.hpp"
#include "twin/graphql/item_forms.hpp"
#include "twin/graphql/projections.hpp"

#include "twin/hosts.hpp"
#include "twin/kept_identities.hpp"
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

// Callers take an empty result to mean that the member is absent, which is why the fallbacks below
// test for empty text.
std::string member(const gqlwire::Any& v, std::string_view key) { return gqlMemberText(v, key); }

// ---- the pull request's own forms ---------------------------------------------------

// A user map, or null: from an embedded map, the user record under exactly
// its login filling what it leaves empty.
gqlwire::Any eitherUser(const runtime::Ctx& ctx, const json::Value* value, const gqlCaller& caller) {
  // An absent value and one that is not an object, such as a bare login string, both give null
  // here.
  const json::Object* m = value ? value->if_object() : nullptr;
  if (!m) return nullptr;
  // The fields are filled in on a copy, because the embedded map is part of a record that other
  // readers share.
  json::Object working = *m;
  const std::string login = gqlText(&working, "login");
  // The login goes into the lookup without lower-casing, and an empty login skips it, so such a
  // user shows only what its embedded map holds.
  if (ConstRecord rec = login.empty() || !ctx.Store ? nullptr : ctx.Store->Get(kRegUser, login)) {
    for (std::string_view key : {"node_id", "id", "name", "html_url", "avatar_url"}) {
      // The embedded map wins: a stored value is copied only where the text is empty or the id
      // reads as 0. With an embedded id of 7 and no name, the id stays 7 and the name comes from
      // the stored user.
      const bool missing = key == "id" ? AsInt64(Field(working, key)) == 0 : StringField(working, key).empty();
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

// Names the concrete type for fields that answer an actor. Null is passed through first, since
// wrapping it would turn a missing user into a User object with nothing inside.
gqlwire::Any tagged(gqlwire::Any user) {
  if (user.IsNull()) return nullptr;
  return gqlwire::Object{"User", std::move(user)};
}

// The stored author association unchanged, else NONE.
std::string eitherAssociation(const json::Object& o) {
  const std::string_view s = StringField(o, "author_association");
  return s.empty() ? "NONE" : std::string(s);
}

// (owner: the comment's record, when shared; see gqlTextWhenRead)
gqlwire::Any eitherComment(const runtime::Ctx& ctx, const json::Object& c, const gqlCaller& caller,
                           const ConstRecord& owner) {
  // body and bodyText are both the stored body, with no rendering between them. The record is
  // handed on as owner because the two texts are fetched only when read, after this function has
  // returned.
  return gqlwire::Map{{"id", gqlText(&c, "node_id")},
                      {"databaseId", AsInt64(Field(c, "id"))},
                      {"url", gqlText(&c, "html_url")},
                      {"body", gqlTextWhenRead(c, "body", owner)},
                      {"bodyText", gqlTextWhenRead(c, "body", owner)},
                      {"createdAt", gqlText(&c, "created_at")},
                      {"updatedAt", gqlText(&c, "updated_at")},
                      {"author", tagged(eitherUser(ctx, Field(c, "user"), caller))},
                      {"authorAssociation", eitherAssociation(c)},
                      {"includesCreatedEdit", false},
                      {"isMinimized", false},
                      {"minimizedReason", nullptr},
                      {"reactionGroups", gqlReactionGroups(&c)},
                      {"viewerDidAuthor", gqlIsViewer(caller, gqlText(gqlMapAt(&c, "user"), "login"))}};
}

// ---- repositories named by urls ---------------------------------------------------

// The url split at every "/", lower-cased.
std::vector<std::string> pieces(std::string_view url) {
  // Empty pieces are kept, so "a//B/" gives "a", "", "b" and "". The result has at least one
  // piece, since an empty url gives a single empty one.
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
  // Writing the bound as i + 2 < size keeps both following pieces in range and avoids unsigned
  // wrap-around on short urls. "x/repos/Octo/Hi/issues/5" gives "octo/hi"; a "repos" followed by
  // an empty piece is passed over and the search goes on.
  for (size_t i = 0; i + 2 < p.size(); ++i) {
    if (p[i] == "repos" && !p[i + 1].empty() && !p[i + 2].empty()) return p[i + 1] + "/" + p[i + 2];
  }
  return "";
}

// The "owner/repo" a url names for issueOrPullRequest: after the first
// "/repos/", else its last two pieces; lower-cased.
std::string eitherRepoOf(std::string_view url) {
  // Just one trailing slash is dropped, so that "Octo/Hi/" still ends in the repository's name
  // when the last two pieces are taken below.
  if (!url.empty() && url.back() == '/') url.remove_suffix(1);
  const std::string lower = json::ToLower(url);
  if (lower.empty()) return "";
  // With fewer than two pieces left, what there is comes back joined instead of being read past
  // the end. from must not exceed the number of pieces, or the unsigned subtraction wraps.
  auto firstTwo = [](const std::vector<std::string>& p, size_t from) {
    if (p.size() - from < 2) {
      std::string whole;
      for (size_t i = from; i < p.size(); ++i) whole += (i > from ? "/" : "") + p[i];
      return whole;
    }
    return p[from] + "/" + p[from + 1];
  };
  // 7 is the length of "/repos/". "x/repos/Octo/Hi/issues/5" leaves "octo/hi/issues/5", whose
  // first two pieces are "octo/hi". The first "/repos/" decides alone, whereas listRepoOf goes on
  // to a later one when the pieces after it are empty.
  if (const size_t at = lower.find("/repos/"); at != std::string::npos) return firstTwo(pieces(lower.substr(at + 7)), 0);
  const auto p = pieces(lower);
  // Without "/repos/" the end of the url counts: "x/Octo/Hi" gives "octo/hi", and a text with no
  // slash comes back whole.
  return p.size() < 2 ? lower : p[p.size() - 2] + "/" + p.back();
}

// Whether the caller may read the repository of that name (a
// name with no stored record tells nothing private).
bool readable(const runtime::Ctx& ctx, std::string_view name) {
  // A missing record counts as readable here, so callers must still cope with finding no
  // repository. eitherRepository differs: it answers null for a missing record.
  ConstRecord rec = gqlRepoRecord(ctx, name);
  return !rec || standingCanRead(ctx, rec);
}

}  // namespace

// ---- Repository.issue -----------------------------------------------------------

gqlwire::Result Resolve_iv_gql_repository_issue(gqlwire::Request& req, const gqlwire::Any& parent,
                                                const gqlwire::Args& args) {
  // An error in the argument itself is returned before anything is looked up.
  const auto [asked, err] = args.Int("number", 0);
  if (err) return err;
  const int64_t n = asked;  // a plain variable: lambdas below capture it
  // Every failure past the argument check answers with this one message, so a caller cannot tell
  // an unreadable repository from a number that does not exist.
  auto notFound = [&] {
    return gqlwire::NotFound("Could not resolve to an Issue with the number of " + std::to_string(n) + ".");
  };
  const runtime::Ctx* ctx = gqlCtx(req);
  const std::string nwo = member(parent, "nameWithOwner");
  const size_t slash = nwo.find('/');
  // Both halves of "owner/name" must be non-empty, otherwise the key built below would name no
  // repository.
  if (!ctx || !ctx->Store || slash == std::string::npos || slash == 0 || slash + 1 == nwo.size()) return notFound();
  const std::string owner = nwo.substr(0, slash), name = nwo.substr(slash + 1);
  // Issues are looked up under a lower-cased repository name: "Octo/Hi" and number 5 give the key
  // "octo/hi#5". This is a single lookup with no scan behind it, unlike issueOrPullRequest.
  const std::string repoKey = json::ToLower(owner) + "/" + json::ToLower(name);
  ConstRecord rec = ctx->Store->Get(kRegIssue, repoKey + "#" + std::to_string(n));
  if (!rec || !readable(*ctx, repoKey)) return notFound();

  return gqlProjectIssue(*ctx, *rec, repoKey + "#" + std::to_string(n), gqlReadCaller(*ctx), rec);
}

// ---- Repository.issues ----------------------------------------------------------

namespace {

// A user may be stored as an object with a login or as the bare login string. Other shapes give
// "", which the filters treat as no user.
std::string loginOf(const json::Value* v) {
  if (!v) return "";
  if (const json::Object* m = v->if_object()) return gqlText(m, "login");
  if (const auto* s = v->if_string()) return std::string(*s);
  return "";
}

// A value that is not a list gives no texts, and items that are null, empty or not strings are
// dropped, so a filter made only of these counts as not given.
std::vector<std::string> nonEmptyTexts(const gqlwire::Any& v) {
  std::vector<std::string> out;
  if (!v.IsList()) return out;
  for (size_t i = 0; i < v.ListSize(); ++i) {
    const gqlwire::Any item = v.Item(i);
    if (const std::string* s = item.IfString(); s && !s->empty()) out.push_back(*s);
  }
  return out;
}

// Either the "assignees" list or the single "assignee" field is enough for a match, since a record
// may carry just one of them. Logins compare without regard to case, and an empty stored login
// does not match.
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

// Every wanted label must be on the issue, whatever its case; an empty wanted list therefore
// accepts every issue. Stored labels may be plain strings or objects with a "name", and both are
// collected before comparing.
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

// One selected issue with its sort values worked out in advance, so that sorting does not parse
// dates again. The record and its store key are kept because projection needs both after the walk
// over the store is over.
struct issueRow {
  ConstRecord rec;
  std::string key;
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
    // Returning "" here would mean no filter and list everyone's issues. The separate nullopt lets
    // selectIssues answer an empty list instead.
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
  // Returning this still empty is how the early exits below say that the filters exclude
  // everything.
  std::vector<issueRow> rows;
  std::vector<std::string> states;
  // States are trimmed, upper-cased and kept once each, so " open" and "OPEN" become a single
  // entry and blank texts none.
  auto addState = [](std::vector<std::string>& to, const std::string& s) {
    std::string t = json::ToUpper(json::TrimSpace(s));
    if (!t.empty() && std::find(to.begin(), to.end(), t) == to.end()) to.push_back(std::move(t));
  };
  for (const std::string& s : args.Strings("states")) addState(states, s);
  const gqlwire::Any* fb = args.Get("filterBy");
  // An absent or unusable filterBy becomes an empty map, so the reads below need no case of their
  // own for it.
  const gqlwire::Any filterBy = fb && fb->IsMap() ? *fb : gqlwire::Any(gqlwire::Map{});
  std::optional<std::string> filters[3];
  // The order matters: the walk below reads filters[0] as the creator, filters[1] as the assignee
  // and filters[2] as the mentioned login.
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
      // When both places name states, an issue must satisfy both. OPEN and CLOSED in the argument
      // with CLOSED in filterBy leaves CLOSED; OPEN with CLOSED leaves nothing.
      std::erase_if(states, [&](const std::string& s) { return std::find(f.begin(), f.end(), s) == f.end(); });
    }
    // This return is needed because an empty states list means "any state" in the walk below;
    // without it, two lists with nothing in common would list every issue.
    if (states.empty()) return rows;
  }
  // Without an orderBy the newest created issue comes first. A field other than UPDATED_AT sorts
  // by creation, and a direction other than ASC sorts downwards.
  bool updated = false, asc = false;
  if (const gqlwire::Any* order = args.Get("orderBy"); order && order->IsMap()) {
    updated = json::ToUpper(member(*order, "field")) == "UPDATED_AT";
    asc = json::ToUpper(member(*order, "direction")) == "ASC";
  }
  // The "#" closes the repository name, so "octo/hi#" does not match keys of "octo/hi2".
  const std::string prefix = r + "#";
  // The callback has no way here to end the walk, so once the budget refuses a body this flag
  // turns the remaining visits into immediate returns.
  bool spent = false;
  ctx.Store->ForEach(kRegIssue, [&](const std::string& key, const Record& rec) {
    // A record with a "pull_request" field stands for a pull request and is kept out of the list
    // of issues.
    if (spent || !rec || Field(*rec, "pull_request")) return;
    const json::Object& o = *rec;
    // An issue belongs to the repository if either its key or its repository_url says so. r is
    // already lower-case, so both sides are compared in lower case.
    if (!json::ToLower(key).starts_with(prefix) && listRepoOf(StringField(o, "repository_url")) != r) return;
    if (!states.empty() &&
        std::find(states.begin(), states.end(), json::ToUpper(StringField(o, "state"))) == states.end()) {
      return;
    }
    if (!filters[0]->empty() && !json::EqualFold(loginOf(Field(o, "user")), *filters[0])) return;
    if (!filters[1]->empty() && !hasAssignee(o, *filters[1])) return;
    // The body is looked at after the repository, state, creator and assignee tests, so issues
    // those tests reject are not charged for their text. The charge comes before the lower-casing,
    // which is the work it pays for.
    if (!filters[2]->empty()) {
      const std::string_view body = StringField(o, "body");
      if (!req.Scan(body.size())) {
        spent = true;
        return;
      }
      if (json::ToLower(body).find("@" + *filters[2]) == std::string::npos) return;
    }
    if (!hasLabels(o, labels)) return;
    // A missing or unreadable time counts as 0, which puts the issue last in descending order and
    // first in ascending order.
    const json::Value* t = Field(o, updated ? "updated_at" : "created_at");
    rows.push_back({rec, key, t ? runtime::ParseUnixSeconds(*t).value_or(0) : 0, AsInt64(Field(o, "number"))});
  });
  // Equal times fall back to the number in the same direction: two issues created in the same
  // second, numbers 4 and 5, list as 5, 4 when descending. The comparison must stay strict, as the
  // sort requires.
  std::stable_sort(rows.begin(), rows.end(), [asc](const issueRow& a, const issueRow& b) {
    if (a.time != b.time) return asc ? a.time < b.time : a.time > b.time;
    return asc ? a.number < b.number : a.number > b.number;
  });
  return rows;
}

// The issues of the repository named r (lower-cased).
gqlwire::Result issueList(gqlwire::Request& req, const std::string& r, const gqlwire::Args& args,
                          bool projectEveryRow) {
  // Where the single-issue resolver reports an error, the list answers an empty connection. The
  // permission check comes before any issue is looked at.
  const runtime::Ctx* ctx = gqlCtx(req);
  if (!ctx || !ctx->Store || r.empty() || !readable(*ctx, r)) return gqlwire::Connect(gqlwire::List{}, args);
  const gqlCaller caller = gqlReadCaller(*ctx);
  // The rows are held by a shared pointer because the projection may run after this function has
  // returned. ctx is captured as a plain pointer, so it has to outlive the building of the answer.
  auto rows = std::make_shared<const std::vector<issueRow>>(selectIssues(req, *ctx, r, args, caller));
  // Rows are projected as the answer is built (what they read is shared
  // with them).
  auto project = [ctx, rows, caller](size_t i) -> gqlwire::Any {
    return gqlProjectIssue(*ctx, *(*rows)[i].rec, (*rows)[i].key, caller, (*rows)[i].rec);
  };
  return gqlConnectRows(rows->size(), args, project, projectEveryRow);
}

gqlwire::Result issues(gqlwire::Request& req, const gqlwire::Any& parent, const gqlwire::Args& args,
                       bool projectEveryRow) {
  // Lower-casing here makes parents that spell the name differently share one list, and
  // selectIssues relies on it when it compares names with r.
  std::string r = member(parent, "nameWithOwner");
  if (r.empty()) r = member(parent, "full_name");
  r = json::ToLower(r);
  // The two ways of projecting go under different names, so a list made in one way is not mistaken
  // for the other's, which would defeat a comparison between them.
  return gqlSharedList(projectEveryRow ? "issues, every row projected" : "issues", r, args,
                       [&] { return issueList(req, r, args, projectEveryRow); });
}

}  // namespace

// The flag is captured by value, since the returned resolver is called long after this function
// has ended.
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
  // Parents come in several shapes: "nameWithOwner" is tried first, then "full_name", then the
  // owner's login joined with "name". If either half of the last form is missing the result is "",
  // not half a name.
  if (!parent.IsMap()) return "";
  for (std::string_view key : {"nameWithOwner", "full_name"}) {
    if (std::string s = member(parent, key); !s.empty()) return s;
  }
  gqlwire::Any owner = parent.Member("owner");
  // The owner may be wrapped with its type name; the login sits on the value inside, so the
  // wrapper is taken off first.
  if (const gqlwire::Object* o = owner.IfObject()) owner = o->Value;
  const std::string login = member(owner, "login"), name = member(parent, "name");
  return login.empty() || name.empty() ? "" : login + "/" + name;
}

// The repository value of a name: its stored record alone, its default
// branch's tip from its own git record; null when the caller may not read
// it.
gqlwire::Any eitherRepository(const runtime::Ctx& ctx, const std::string& name, const gqlCaller& caller) {
  // The record is fetched once and judged here, without readable(), because that function accepts
  // a missing record and there would be nothing to show.
  ConstRecord rec = gqlRepoRecord(ctx, name);
  if (!rec || !standingCanRead(ctx, rec)) return nullptr;
  std::string nwo = gqlText(rec.get(), "full_name");
  if (nwo.empty()) nwo = name;
  const std::string branch = gqlText(rec.get(), "default_branch");
  // ref stays null for a repository with no default branch. Otherwise the tip is found under the
  // full ref name, so "main" is looked up as "refs/heads/main".
  gqlwire::Any ref;
  if (!branch.empty()) {
    const std::string tip = gqlText(gqlMapAt(gqlGitRecord(ctx, nwo).get(), "refs"), "refs/heads/" + branch);
    ref = gqlwire::Map{{"id", "REF_" + branch},
                       {"name", branch},
                       {"target", gqlCommitValue(nwo, tip)},
                       {"branchProtectionRule", nullptr}};
  }
  gqlwire::Map m{{"id", gqlText(rec.get(), "node_id")},
                 {"databaseId", AsInt64(Field(*rec, "id"))},
                 {"name", gqlText(rec.get(), "name")},
                 {"nameWithOwner", nwo},
                 {"url", gqlText(rec.get(), "html_url")},
                 {"description", gqlOptText(rec.get(), "description")},
                 {"defaultBranchRef", std::move(ref)},
                 {"owner", tagged(eitherUser(ctx, Field(*rec, "owner"), caller))},
                 {"viewerPermission",
                  gqlViewerPermission(ctx, *rec, gqlText(gqlMapAt(rec.get(), "owner"), "login"), caller)}};
  gqlRepositoryFlags(m, *rec, true);
  return m;
}

// The comments of issue or pull request n of owner/repo, by id.
std::shared_ptr<const KeptList<int64_t>> eitherComments(const runtime::Ctx& ctx, const std::string& lookup,
                                                        int64_t n) {
  // The leading slash in the suffix keeps number 5 apart from 15: "/issues/15" does not end in
  // "/issues/5". The suffix picks comments of that number in any repository, and the callback then
  // keeps those whose remaining url names lookup, as "x/repos/octo/hi" does for "octo/hi".
  const std::string suffix = "/issues/" + std::to_string(n);
  return issueCommentListEndingWith(*ctx.Store, suffix, UrlTrim::One, KeptIdentities::EitherIssueComments(lookup, n),
                                    [&](std::string_view lower) {
                                      return eitherRepoOf(lower.substr(0, lower.size() - suffix.size())) == lookup;
                                    });
}

gqlwire::Any eitherRef(const std::string& repo, const json::Object* side) {
  const std::string ref = gqlText(side, "ref");
  return gqlwire::Map{{"id", "REF_" + ref},
                      {"name", ref},
                      {"target", gqlCommitValue(repo, gqlText(side, "sha"))},
                      {"branchProtectionRule", nullptr}};
}

// Starts from the shared pull request form and then overwrites the members that this field shows
// in its own way. Commits and comments are left lazy, so a query that does not select them does
// not pay for finding them.
gqlwire::Any eitherPull(const runtime::Ctx& ctx, const ConstRecord& record, const std::string& lookup,
                        const gqlCaller& caller) {
  const json::Object& pull = *record;
  const json::Object* base = gqlMapAt(&pull, "base");
  const json::Object* head = gqlMapAt(&pull, "head");
  // The base repository's name as the record spells it is preferred; lookup is lower-cased and
  // serves only when the record has none.
  std::string name = gqlText(gqlMapAt(base, "repo"), "full_name");
  if (name.empty()) name = lookup;
  const int64_t number = AsInt64(Field(pull, "number"));

  // Commits: the walk over the repository's own objects; without objects,
  // the head tip as many times as the record counts commits. Walked and
  // made only when read.
  const std::string html = gqlText(&pull, "html_url");
  // The prefix is the repository's web address, cut from the pull request's own url before
  // "/pull/". If that url is unusable it is built from the name, and with no name it stays empty.
  const size_t at = html.find("/pull/");
  const std::string prefix = at != std::string::npos && at > 0 ? html.substr(0, at)
                             : name.empty()                    ? ""
                                                               : std::string(webBaseURL) + "/" + name;
  // Everything is captured by value, and ctx as a pointer, because this runs when the field is
  // read, after the locals here are gone.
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
      // The stored count is not used as it stands: a negative one becomes 0 and a large one stops
      // at kMaxRepeatedHead, which bounds the list built next. A count of 3 repeats the tip three
      // times; without a tip the list is empty.
      const int64_t k = headTip.empty() ? 0 : std::clamp<int64_t>(counted, 0, kMaxRepeatedHead);
      ids = std::make_shared<const json::Value>(rgitIdTexts(std::vector<std::string>(static_cast<size_t>(k), headTip)));
    }
    return gqlCommitList(std::move(ids), gqlCommitForm{name, false, true, prefix, true, true});
  });

  // The shared form is given an empty comment list because its comments are replaced below, so
  // looking them up for it would be wasted work.
  const std::vector<ConstRecord> noComments;
  gqlPullInputs in;
  in.comments = &noComments;
  in.objectsRead = true;
  in.record = record;
  // A copy of the projected map is taken so that its members can be overwritten below. This relies
  // on the projection answering a map for every pull request.
  gqlwire::Map m = *gqlProjectPullRequest(ctx, pull, name, number, caller, kPullFamily, in).IfMap();
  // The comments, found and made only when read.
  const runtime::Ctx* c = &ctx;
  gqlwire::Any comments = gqlwire::Any::Lazy([c, lookup, number, caller] {
    const auto list = eitherComments(*c, lookup, number);
    // The list holds identities, and each record is fetched only when its item is read. A comment
    // whose record is no longer found shows as null and keeps its place.
    return gqlLazyItems(list->Size(), [c, list, caller](size_t i) -> gqlwire::Any {
      const ConstRecord rec = list->Record(*c->Store, i);
      return rec ? eitherComment(*c, *rec, caller, rec) : gqlwire::Any();
    });
  });
  gqlwire::List assignees;
  // eitherUser takes a JSON value, so each user map is copied into one. The copy may die at the
  // end of the step, since eitherUser builds its answer from a copy of its own.
  for (const json::Object* u : gqlMaps(&pull, "assignees")) {
    json::Value v(*u);
    assignees.push_back(eitherUser(ctx, &v, caller));
  }
  // Requested users come first and teams after them, in one list. The ids derive from the login or
  // the slug, so the request for a user "ann" is "RR_ann".
  gqlwire::List requests;
  for (const json::Object* u : gqlMaps(&pull, "requested_reviewers")) {
    json::Value v(*u);
    requests.push_back(gqlwire::Map{{"id", "RR_" + gqlText(u, "login")},
                                    {"requestedReviewer", tagged(eitherUser(ctx, &v, caller))}});
  }
  for (const json::Object* t : gqlMaps(&pull, "requested_teams")) {
    gqlwire::Map team{{"id", gqlText(t, "node_id")}, {"slug", gqlText(t, "slug")}, {"name", gqlText(t, "name")}};
    requests.push_back(gqlwire::Map{{"id", "RR_" + gqlText(t, "slug")},
                                    {"requestedReviewer", gqlwire::Object{"Team", std::move(team)}}});
  }
  // The head repository may be absent from the record, for instance when the fork is gone; the
  // head's own user then stands in as its owner.
  const json::Object* headOwner = gqlMapAt(gqlMapAt(head, "repo"), "owner");
  if (!headOwner) headOwner = gqlMapAt(head, "user");
  auto actor = [&](const json::Object* u) {
    if (!u) return gqlwire::Any();
    json::Value v(*u);
    return tagged(eitherUser(ctx, &v, caller));
  };
  // Built once and used for both "repository" and "baseRepository", as a pull request belongs to
  // its base repository. It is null when no record of that name is stored.
  const gqlwire::Any repository = eitherRepository(ctx, name, caller);
  std::string headName = gqlText(gqlMapAt(head, "repo"), "full_name");
  if (headName.empty()) headName = name;
  // These assignments must follow the shared projection, since they replace members it has already
  // set.
  m["commits"] = std::move(commits);
  m["comments"] = std::move(comments);
  m["assignees"] = std::move(assignees);
  m["reviewRequests"] = std::move(requests);
  m["labels"] = gqlProjectLabels(pull, true);
  m["authorAssociation"] = eitherAssociation(pull);
  m["author"] = actor(gqlMapAt(&pull, "user"));
  m["mergedBy"] = actor(gqlMapAt(&pull, "merged_by"));
  m["headRepositoryOwner"] = actor(headOwner);
  // Both refs resolve their target commit under the base repository's name, also when the head
  // comes from another repository.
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
  // Anything after a second slash is cut off, so "octo/hi/x" looks in "octo/hi". A parent with no
  // slash leaves the repository part empty.
  repo = repo.substr(0, repo.find('/'));
  const std::string lookup = json::ToLower(owner + "/" + repo);
  const std::string key = lookup + "#" + std::to_string(n);
  // Checked before either register is searched, and answered with the same message as a missing
  // number, so the reply does not give away that the repository exists.
  if (!readable(*ctx, lookup)) return notFound();

  ConstRecord pull = ctx->Store->Get(kRegPullRequest, key);
  if (!pull) {
    // The direct key is the quick way; this walk finds a pull request filed under another key by
    // its number and base repository. The test on pull keeps the first match if there are several.
    ctx->Store->ForEach(kRegPullRequest, [&](const std::string&, const Record& r) {
      if (!pull && r && AsInt64(Field(*r, "number")) == n &&
          json::ToLower(StringField(gqlMapAt(gqlMapAt(r.get(), "base"), "repo"), "full_name")) == lookup) {
        pull = r;
      }
    });
  }
  const gqlCaller caller = gqlReadCaller(*ctx);
  // A pull request wins when an issue record has the same number, so the issue register is
  // searched only after this point.
  if (pull) return gqlwire::Object{"PullRequest", eitherPull(*ctx, pull, lookup, caller)};

  ConstRecord issue = ctx->Store->Get(kRegIssue, key);
  // The key travels with the record because the projection is given both. When the walk below
  // finds the issue elsewhere, issueKey must change to the key it is really stored under.
  std::string issueKey = key;
  if (!issue) {
    ctx->Store->ForEach(kRegIssue, [&](const std::string& k, const Record& r) {
      if (!issue && r && AsInt64(Field(*r, "number")) == n &&
          eitherRepoOf(StringField(*r, "repository_url")) == lookup) {
        // As with pull requests, the first match stays. Here the repository is read from the url
        // with eitherRepoOf, so a url without "/repos/" can match by its last two pieces.
        issue = r;
        issueKey = k;
      }
    });
  }
  if (!issue) return notFound();
  return gqlwire::Object{"Issue", gqlProjectIssue(*ctx, *issue, issueKey, caller, issue)};
}

}  // namespace twin
