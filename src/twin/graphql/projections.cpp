// The shared forms of the read resolvers: users, labels, milestones,
// comments, reviews, repositories, refs, commits and pull requests.
#include "twin/graphql/projections.hpp"

#include "twin/comment_index.hpp"
#include "twin/git_facts.hpp"
#include "twin/graphql/graphql.hpp"
#include "twin/hosts.hpp"
#include "twin/kept_identities.hpp"
#include "twin/registers.hpp"
#include "twin/repository_git.hpp"
#include "twin/repository_standing.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <queue>
#include <optional>
#include <set>
#include <unordered_map>
#include <tuple>
#include <unordered_set>

namespace twin {

namespace {

using runtime::AsInt64;
using runtime::ConstRecord;
using runtime::Field;
using runtime::Record;
using runtime::StringField;

// The part of a name before its first "/", when that "/" is not the first
// character; else "".
std::string ownerPart(std::string_view name) {
  const size_t slash = name.find('/');
  if (slash == std::string_view::npos || slash == 0) return "";
  return std::string(name.substr(0, slash));
}

ConstRecord recordOf(const runtime::Ctx& ctx, std::string_view reg, std::string_view name) {
  if (!ctx.Store || name.empty()) return nullptr;
  if (ConstRecord r = ctx.Store->Get(reg, json::ToLower(name))) return r;
  if (ConstRecord r = ctx.Store->Get(reg, name)) return r;
  return gqlFirstByFullName(ctx, reg, name);
}

// The git record of a repository "owner/name" as the git model finds it:
// its own, never another repository's; none for a name that does not split.
rgitLoaded ownGit(const runtime::Ctx& ctx, std::string_view name) {
  const std::string owner = ownerPart(name);
  if (owner.empty() || owner.size() + 1 >= name.size() || !ctx.Store) return {};
  return rgitLoad(ctx, owner, name.substr(owner.size() + 1));
}

// The url of a record: html_url, else (for a family of API urls) its url.
std::string urlOf(const json::Object& m, const gqlFamily& family) {
  std::string url = gqlText(&m, "html_url");
  if (url.empty() && family.apiUrls) url = gqlText(&m, "url");
  return url;
}

// The keys of a map that userFields reads.
constexpr std::string_view kUserKeys[] = {"node_id", "id", "name", "html_url", "url", "avatar_url"};

// Those keys of a map, copied: all that userFields shows of a map laid over
// or filled from another (a user record holds many more, never shown).
json::Object userKeys(const json::Object& m) {
  json::Object out;
  for (std::string_view key : kUserKeys) {
    if (const json::Value* v = Field(m, key)) out[key] = json::Copy(*v);
  }
  return out;
}

// The seven fields of a user from the map they are read from.
gqlwire::Map userFields(const json::Object& m, std::string_view login, const gqlCaller& caller,
                        const gqlFamily& family = kPullFamily) {
  return gqlwire::Map{{"id", gqlText(&m, "node_id")},
                      {"databaseId", AsInt64(Field(m, "id"))},
                      {"login", std::string(login)},
                      {"name", gqlOptText(&m, "name")},
                      {"url", urlOf(m, family)},
                      {"avatarUrl", gqlText(&m, "avatar_url")},
                      {"isViewer", gqlIsViewer(caller, login)}};
}

// The user record of a login: under the login as a key, else the first
// whose login matches ignoring case (key order).
ConstRecord userRecordFold(const runtime::Ctx& ctx, std::string_view login) {
  if (login.empty() || !ctx.Store) return nullptr;
  if (ConstRecord r = ctx.Store->Get(kRegUser, login)) return r;
  ConstRecord found;
  ctx.Store->ForEach(kRegUser, [&](const std::string&, const Record& rec) {
    if (!found && rec && json::EqualFold(StringField(*rec, "login"), login)) found = rec;
  });
  return found;
}

// The user record laid under the embedded map: the embedded map wins where
// it holds a non-null value.
gqlwire::Any overlaidUser(const runtime::Ctx& ctx, const json::Object& user, const gqlCaller& caller) {
  const std::string login = gqlText(&user, "login");
  ConstRecord rec = userRecordFold(ctx, login);
  if (!rec) return gqlwire::Object{"User", userFields(user, login, caller)};
  json::Object working = userKeys(*rec);
  for (std::string_view key : kUserKeys) {
    const json::Value* v = Field(user, key);
    if (v && !v->is_null()) working[key] = json::Copy(*v);
  }
  return gqlwire::Object{"User", userFields(working, login, caller)};
}

// The embedded map as userFields reads it, with what it lacks taken from the
// user record of its exact login.
json::Object filledUser(const runtime::Ctx& ctx, const json::Object& user) {
  json::Object m = userKeys(user);
  const std::string login = gqlText(&user, "login");
  auto missing = [&](std::string_view key) { return StringField(user, key).empty(); };
  const json::Value* name = Field(user, "name");
  const bool noName = !name || name->is_null();
  if (login.empty() || !ctx.Store) return m;
  if (!missing("node_id") && !noName && AsInt64(Field(user, "id")) != 0 && !missing("html_url") &&
      !missing("avatar_url")) {
    return m;
  }
  ConstRecord rec = ctx.Store->Lookup(kRegUser, "login", login);
  if (!rec) return m;
  for (std::string_view key : {"node_id", "html_url", "avatar_url"}) {
    if (missing(key)) m[key] = gqlText(rec.get(), key);
  }
  if (AsInt64(Field(user, "id")) == 0) {
    if (const json::Value* id = Field(*rec, "id")) m["id"] = json::Copy(*id);
  }
  if (noName) {
    const json::Value* stored = Field(*rec, "name");
    m["name"] = stored ? json::Copy(*stored) : json::Value(nullptr);
  }
  return m;
}

// The type word of an embedded user, lower-cased.
std::string typeWord(const json::Object& user) { return json::ToLower(StringField(user, "type")); }

// An author: filled up, tagged by its type.
gqlwire::Any actorValue(const runtime::Ctx& ctx, const json::Object* user, const gqlCaller& caller) {
  if (!user) return nullptr;
  const json::Object m = filledUser(ctx, *user);
  const std::string type = typeWord(*user);
  const char* tag = type == "bot"            ? "Bot"
                    : type == "mannequin"    ? "Mannequin"
                    : type == "organization" ? "Organization"
                                             : "User";
  return gqlwire::Object{tag, userFields(m, gqlText(user, "login"), caller)};
}

// The head repository's owner of the list family: filled up, tagged
// Organization or User.
gqlwire::Any repositoryOwnerValue(const runtime::Ctx& ctx, const json::Object* user, const gqlCaller& caller) {
  if (!user) return nullptr;
  const json::Object m = filledUser(ctx, *user);
  const char* tag = typeWord(*user) == "organization" ? "Organization" : "User";
  return gqlwire::Object{tag, userFields(m, gqlText(user, "login"), caller)};
}

// A comment author of the list family: filled up, always tagged User.
gqlwire::Any commentAuthorValue(const runtime::Ctx& ctx, const json::Object* user, const gqlCaller& caller) {
  if (!user) return nullptr;
  return gqlwire::Object{"User", userFields(filledUser(ctx, *user), gqlText(user, "login"), caller)};
}

gqlwire::Any timeValue(const json::Object& o, std::string_view key, const gqlFamily& family) {
  if (family.optionalTimes) return gqlOptText(&o, key);
  return gqlText(&o, key);
}

void sortById(std::vector<ConstRecord>& records) { gqlSortById(records); }

// ---- commits ----------------------------------------------------------------

const json::Object* commitObj(const json::Object& objects, std::string_view id) {
  if (id.empty()) return nullptr;
  const json::Value* v = Field(objects, id);
  const json::Object* o = v ? v->if_object() : nullptr;
  if (!o) return nullptr;
  if (!json::EqualFold(StringField(*o, "type"), "commit")) return nullptr;
  return o;
}

std::vector<std::string> parentsOf(const json::Object& commit) {
  std::vector<std::string> out;
  const json::Value* list = Field(commit, "parents");
  if (!list || !list->is_array()) return out;
  for (const json::Value& p : list->get_array()) {
    if (const auto* s = p.if_string(); s && !s->empty()) out.emplace_back(s->data(), s->size());
  }
  return out;
}

std::optional<int64_t> decimal(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return runtime::ParseDecimalInt64(s);
}

}  // namespace

runtime::ConstRecord gqlFirstByFullName(const runtime::Ctx& ctx, std::string_view reg, std::string_view name) {
  ConstRecord found;
  ctx.Store->ForEach(reg, [&](const std::string&, const Record& rec) {
    if (!found && rec && json::EqualFold(StringField(*rec, "full_name"), name)) found = rec;
  });
  return found;
}

// ---- reading rules ------------------------------------------------------------

std::string gqlMemberText(const gqlwire::Any& v, std::string_view key) {
  const gqlwire::Any m = v.Member(key);
  const std::string* s = m.IfString();
  return s ? *s : std::string();
}

void gqlSortById(std::vector<runtime::ConstRecord>& records) {
  std::stable_sort(records.begin(), records.end(), [](const ConstRecord& a, const ConstRecord& b) {
    return AsInt64(Field(*a, "id")) < AsInt64(Field(*b, "id"));
  });
}

gqlwire::Any gqlLazyItems(size_t count, std::function<gqlwire::Any(size_t)> item) {
  return gqlwire::Any::Items(count, std::move(item));
}

gqlwire::Result gqlConnectRows(size_t count, const gqlwire::Args& args, std::function<gqlwire::Any(size_t)> item,
                               bool projectEveryRow) {
  if (!projectEveryRow) return gqlwire::Connect(count, args, std::move(item));
  gqlwire::List all;
  all.reserve(count);
  for (size_t i = 0; i < count; ++i) all.push_back(item(i));
  return gqlwire::Connect(all, args);
}

namespace {

// Whether a value is small enough to be part of a shared list's key: its
// texts, names and items together at most `left` bytes (taken from it),
// nested at most two deep. Weighed without being copied, so a huge argument
// costs no more than the look that stops at it.
bool keyable(const gqlwire::Any& v, size_t& left, int depth) {
  auto take = [&](size_t n) {
    if (n > left) return false;
    left -= n;
    return true;
  };
  if (depth > 2) return false;
  if (const std::string* text = v.IfString()) return take(text->size() + 1);
  if (v.kind() == gqlwire::Any::Kind::Map) {
    for (const auto& [name, item] : *v.IfMap())
      if (!take(name.size() + 1) || !keyable(item, left, depth + 1)) return false;
    return true;
  }
  if (v.IsList()) {
    const size_t n = v.ListSize();
    if (!take(n)) return false;
    for (size_t i = 0; i < n; ++i)
      if (!keyable(v.Item(i), left, depth + 1)) return false;
    return true;
  }
  if (v.IsMap()) return false;  // a record: never an argument
  return take(8);
}

}  // namespace

std::optional<std::string> gqlSharedListKey(std::string_view list, std::string_view repository,
                                            const gqlwire::Args& args) {
  // A key this long covers every list a client pages or filters.
  constexpr size_t kMostKeyedBytes = 512;
  size_t left = kMostKeyedBytes;
  for (const auto& [name, value] : args.Values) {
    if (name.size() >= left) return std::nullopt;
    left -= name.size();
    if (!keyable(value, left, 0)) return std::nullopt;
  }
  // The arguments as JSON, so that no two sets of them share a key; and
  // the mutation field being answered, so that no list outlives a change.
  json::Object given;
  for (const auto& [name, value] : args.Values) given[name] = gqlwire::ToJson(value);
  return "shared list\n" + std::to_string(gqlFactLedger::Changes()) + "\n" + std::string(list) + "\n" +
         std::string(repository) + "\n" + json::ToString(json::Value(std::move(given)));
}

gqlwire::Result gqlSharedList(std::string_view list, std::string_view repository, const gqlwire::Args& args,
                              const std::function<gqlwire::Result()>& make) {
  // Arguments too long to key by: the list is made again, as any list is
  // that is asked once.
  const std::optional<std::string> shared = gqlSharedListKey(list, repository, args);
  if (!shared) return make();
  const std::string& key = *shared;
  struct Held {
    gqlwire::Any::Weak answer;
  };
  if (auto held = std::static_pointer_cast<const Held>(gqlFactLedger::Kept(key))) {
    if (std::optional<gqlwire::Any> answer = held->answer.Get()) return std::move(*answer);
  }
  gqlwire::Result r = make();
  if (!r.Err) gqlFactLedger::Keep(key, std::make_shared<const Held>(Held{r.Value.Hold()}));
  return r;
}

std::string gqlText(const json::Object* o, std::string_view key) { return std::string(StringField(o, key)); }

gqlwire::Any gqlTextWhenRead(const json::Object& o, std::string_view key, const runtime::ConstRecord& owner) {
  if (owner.get() != &o) return gqlText(&o, key);
  return gqlwire::Any::Lazy([owner, key = std::string(key)] { return gqlwire::Any(gqlText(owner.get(), key)); });
}

gqlwire::Any gqlValueWhenRead(const json::Object& o, std::string_view key, const runtime::ConstRecord& owner) {
  auto value = [](const json::Object& rec, std::string_view k) {
    const json::Value* v = Field(rec, k);
    return v ? gqlwire::Any::FromJson(*v) : gqlwire::Any();
  };
  if (owner.get() != &o) return value(o, key);
  return gqlwire::Any::Lazy([owner, key = std::string(key), value] { return value(*owner, key); });
}

gqlwire::Any gqlOptText(const json::Object* o, std::string_view key) {
  const std::string_view s = StringField(o, key);
  if (s.empty()) return nullptr;
  return std::string(s);
}

bool gqlFlag(const json::Object* o, std::string_view key, bool def) {
  const json::Value* v = Field(o, key);
  return v && v->is_bool() ? v->get_bool() : def;
}

const json::Object* gqlMapAt(const json::Object* o, std::string_view key) { return runtime::ObjectField(o, key); }

std::vector<const json::Object*> gqlMaps(const json::Object* o, std::string_view key) {
  std::vector<const json::Object*> out;
  const json::Value* v = Field(o, key);
  if (!v || !v->is_array()) return out;
  for (const json::Value& item : v->get_array()) {
    if (const auto* m = item.if_object()) out.push_back(m);
  }
  return out;
}

gqlCaller gqlReadCaller(const runtime::Ctx& ctx) {
  gqlCaller c;
  // Who the caller is follows the REST rule, so that every surface shows the
  // same user for the same acting login.
  if (auto login = standingCallerLogin(ctx); login && !login->empty()) {
    c.login = *login;
    c.known = true;
  }
  return c;
}

bool gqlIsViewer(const gqlCaller& caller, std::string_view login) {
  return caller.known && !login.empty() && !caller.login.empty() && json::EqualFold(caller.login, login);
}

// ---- small forms --------------------------------------------------------------

gqlwire::Any gqlProjectUser(const runtime::Ctx& ctx, const json::Object* user, const gqlCaller& caller,
                            const gqlFamily& family) {
  if (!user) return nullptr;
  if (family.embeddedUsers) return gqlwire::Object{"User", userFields(*user, gqlText(user, "login"), caller, family)};
  return overlaidUser(ctx, *user, caller);
}

gqlwire::Any gqlProjectLabel(const json::Object& label) {
  return gqlwire::Map{{"id", gqlText(&label, "node_id")},
                      {"name", gqlText(&label, "name")},
                      {"description", gqlOptText(&label, "description")},
                      {"color", gqlText(&label, "color")},
                      {"isDefault", gqlFlag(&label, "default", false)}};
}

gqlwire::List gqlProjectLabels(const json::Object& record, bool emptyNames) {
  gqlwire::List out;
  const json::Value* v = Field(record, "labels");
  if (!v || !v->is_array()) return out;
  for (const json::Value& item : v->get_array()) {
    if (const json::Object* m = item.if_object()) {
      out.push_back(gqlProjectLabel(*m));
    } else if (const auto* s = item.if_string(); s && (emptyNames || !s->empty())) {
      out.push_back(gqlwire::Map{{"id", ""},
                                 {"name", std::string(*s)},
                                 {"description", nullptr},
                                 {"color", ""},
                                 {"isDefault", false}});
    }
  }
  return out;
}

gqlwire::Any gqlProjectMilestone(const json::Object* m) {
  if (!m) return nullptr;
  return gqlwire::Map{{"id", gqlText(m, "node_id")},
                      {"number", AsInt64(Field(m, "number"))},
                      {"title", gqlText(m, "title")},
                      {"description", gqlOptText(m, "description")},
                      {"dueOn", gqlOptText(m, "due_on")},
                      {"state", json::ToUpper(StringField(m, "state"))}};
}

std::string gqlAssociation(const json::Object* o) {
  const std::string_view s = StringField(o, "author_association");
  return s.empty() ? "NONE" : json::ToUpper(s);
}

gqlwire::Any gqlProjectIssueComment(const runtime::Ctx& ctx, const json::Object& c, const gqlCaller& caller,
                                    const gqlFamily& family, const runtime::ConstRecord& owner) {
  const json::Object* user = gqlMapAt(&c, "user");
  gqlwire::Any author =
      family.embeddedUsers ? commentAuthorValue(ctx, user, caller) : gqlProjectUser(ctx, user, caller);
  return gqlwire::Map{{"id", gqlText(&c, "node_id")},
                      {"databaseId", AsInt64(Field(c, "id"))},
                      {"url", urlOf(c, family)},
                      {"body", gqlTextWhenRead(c, "body", owner)},
                      {"bodyText", gqlTextWhenRead(c, "body", owner)},
                      {"createdAt", timeValue(c, "created_at", family)},
                      {"updatedAt", timeValue(c, "updated_at", family)},
                      {"author", std::move(author)},
                      {"authorAssociation", gqlAssociation(&c)},
                      {"includesCreatedEdit", false},
                      {"isMinimized", false},
                      {"minimizedReason", nullptr},
                      {"reactionGroups", gqlReactionGroups(&c)},
                      {"viewerDidAuthor", gqlIsViewer(caller, StringField(user, "login"))}};
}

gqlwire::Any gqlProjectReview(const runtime::Ctx& ctx, const json::Object& r, const std::string& repository,
                              const gqlCaller& caller, const gqlFamily& family) {
  const std::string commit = gqlText(&r, "commit_id");
  return gqlwire::Map{{"id", gqlText(&r, "node_id")},
                      {"databaseId", AsInt64(Field(r, "id"))},
                      {"url", urlOf(r, family)},
                      {"body", gqlText(&r, "body")},
                      {"state", json::ToUpper(StringField(r, "state"))},
                      {"submittedAt", gqlOptText(&r, "submitted_at")},
                      {"authorAssociation", gqlAssociation(&r)},
                      {"author", gqlProjectUser(ctx, gqlMapAt(&r, "user"), caller, family)},
                      {"commit", commit.empty() ? gqlwire::Any() : gqlwire::Any(gqlCommitValue(repository, commit))}};
}

// ---- repository and refs ----------------------------------------------------------

runtime::ConstRecord gqlRepoRecord(const runtime::Ctx& ctx, std::string_view name) {
  return recordOf(ctx, kRegRepository, name);
}

runtime::ConstRecord gqlGitRecord(const runtime::Ctx& ctx, std::string_view name) {
  return recordOf(ctx, kRegRepositoryGit, name);
}

std::string gqlBranchTip(const runtime::Ctx& ctx, std::string_view name, std::string_view branch) {
  if (branch.empty()) return "";
  return gqlText(gqlMapAt(ownGit(ctx, name).rec.get(), "refs"), "refs/heads/" + std::string(branch));
}

std::string gqlViewerPermission(const runtime::Ctx& ctx, const json::Object& repo, std::string_view ownerLogin,
                                const gqlCaller& caller) {
  if (!caller.known) return "READ";
  if (!ownerLogin.empty() && json::EqualFold(ownerLogin, caller.login)) return "ADMIN";
  const std::string level = standingPermission(ctx, &repo, caller.login);
  // A repository the caller can see is at least readable to them.
  return level.empty() || level == "NONE" ? "READ" : level;
}

gqlwire::Any gqlProjectRepository(const runtime::Ctx& ctx, const json::Object* repo, const gqlCaller& caller,
                                  const gqlFamily& family) {
  if (!repo) return nullptr;
  std::string n = gqlText(repo, "full_name");
  // The stored record laid over the embedded map, read by key. A record
  // that holds every key of the map reads as the overlay does, so it is read
  // in place; only a map with keys of its own is copied and overlaid.
  const ConstRecord rec = gqlRepoRecord(ctx, n);
  const json::Object* at = repo;
  json::Object overlaid;
  if (rec) {
    at = rec.get();
    if (!std::all_of(repo->begin(), repo->end(), [&](const auto& kv) { return rec->contains(kv.key()); })) {
      overlaid = json::Copy(*repo);
      for (const auto& [k, v] : *rec) overlaid[k] = v;
      at = &overlaid;
    }
    if (const std::string full = gqlText(rec.get(), "full_name"); !full.empty()) n = full;
  }
  const json::Object& working = *at;
  if (!standingCanRead(ctx, &working)) return nullptr;

  const json::Object* owner = gqlMapAt(&working, "owner");
  std::string ownerLogin = gqlText(owner, "login");
  if (ownerLogin.empty()) ownerLogin = ownerPart(n);

  std::string branch = gqlText(&working, "default_branch");
  if (branch.empty() && !family.recordDefaultBranch) branch = gqlText(ownGit(ctx, n).rec.get(), "default_branch");
  gqlwire::Any defaultBranchRef = gqlProjectRef(n, branch, gqlBranchTip(ctx, n, branch));

  std::string name = gqlText(&working, "name");
  if (name.empty()) {
    const size_t slash = n.find('/');
    if (slash != std::string::npos && slash + 1 < n.size()) name = n.substr(slash + 1);
  }
  gqlwire::Map m{
      {"id", gqlText(&working, "node_id")},
      {"databaseId", AsInt64(Field(working, "id"))},
      {"name", name},
      {"nameWithOwner", n},
      {"url", urlOf(working, family)},
      {"description", gqlOptText(&working, "description")},
      {"defaultBranchRef", std::move(defaultBranchRef)},
      {"owner", gqlProjectUser(ctx, owner, caller, family)},
      {"viewerPermission", gqlViewerPermission(ctx, working, ownerLogin, caller)}};
  gqlRepositoryFlags(m, working, true);
  return m;
}

void gqlRepositoryFlags(gqlwire::Map& m, const json::Object& repo, bool wikiDefault) {
  struct Flag {
    const char* field;
    const char* key;
    bool def;
  };
  const Flag flags[] = {{"isPrivate", "private", false},
                        {"isFork", "fork", false},
                        {"isArchived", "archived", false},
                        {"hasIssuesEnabled", "has_issues", true},
                        {"hasWikiEnabled", "has_wiki", wikiDefault},
                        {"mergeCommitAllowed", "allow_merge_commit", true},
                        {"squashMergeAllowed", "allow_squash_merge", true},
                        {"rebaseMergeAllowed", "allow_rebase_merge", true},
                        {"autoMergeAllowed", "allow_auto_merge", false},
                        {"deleteBranchOnMerge", "delete_branch_on_merge", false}};
  for (const Flag& f : flags) m.insert_or_assign(f.field, gqlFlag(&repo, f.key, f.def));
}

gqlwire::Any gqlProjectRef(std::string_view repository, std::string_view branch, std::string_view tip) {
  if (branch.empty()) return nullptr;
  return gqlwire::Map{{"id", std::string(repository) + ":refs/heads/" + std::string(branch)},
                      {"name", std::string(branch)},
                      {"target", tip.empty() ? gqlwire::Any() : gqlwire::Any(gqlCommitValue(repository, tip))},
                      {"branchProtectionRule", nullptr}};
}

gqlwire::Map gqlCommitValue(std::string_view repository, std::string_view oid) {
  return gqlwire::Map{{"oid", std::string(oid)}, {std::string(kRollupRepositoryKey), std::string(repository)}};
}

// ---- commits --------------------------------------------------------------------

namespace {

// The words of a text split at white space as a stream reads words in the
// "C" locale (blank, tab, newline, vertical tab, form feed, return): in
// place, without a stream, since every commit a walk loads is read so.
std::vector<std::string_view> words(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

int64_t gqlIdentTime(std::string_view committer, const gqlFamily& family) {
  if (family.timeAfterMail) {
    const size_t gt = committer.find('>');
    if (gt == std::string_view::npos) return 0;
    const std::vector<std::string_view> fields = words(committer.substr(gt + 1));
    if (fields.empty()) return 0;
    return runtime::ParseUnixSeconds(json::Value(fields[0])).value_or(0);
  }
  const std::vector<std::string_view> fields = words(committer);
  if (fields.size() >= 2) {
    if (auto t = decimal(fields[fields.size() - 2])) return *t;
  }
  if (!fields.empty()) {
    if (auto t = decimal(fields.back())) return *t;
  }
  return 0;
}

std::vector<std::string> gqlRepeatedHead(const json::Object& pull) {
  return gqlRepeatedHead(gqlText(gqlMapAt(&pull, "head"), "sha"), AsInt64(Field(pull, "commits")));
}

std::vector<std::string> gqlRepeatedHead(const std::string& tip, int64_t commits) {
  if (tip.empty()) return {};
  const int64_t k = std::clamp<int64_t>(commits, 1, kMaxRepeatedHead);
  return std::vector<std::string>(static_cast<size_t>(k), tip);
}

const gqlCommitNode* gqlCommitMemo::Get(std::string_view id) {
  if (id.empty()) return nullptr;
  Entry& e = Load(id);
  return e.commit ? &*e.commit : nullptr;
}

gqlCommitMemo::Entry& gqlCommitMemo::Load(std::string_view id) {
  auto it = memo_.find(id);
  if (it == memo_.end()) {
    std::string key(id);
    Entry e;
    e.commit = load_(key);
    it = memo_.emplace(std::move(key), std::move(e)).first;
    if (!it->second.commit) missing_.push_back(&it->first);
  }
  return it->second;
}


namespace {

// The commits of an objects map as a walk reads them.
gqlCommitMemo commitMemo(const json::Object& objects, const gqlFamily& family) {
  return gqlCommitMemo([&objects, family](const std::string& id) -> std::optional<gqlCommitNode> {
    const json::Object* c = commitObj(objects, id);
    if (!c) return std::nullopt;
    return gqlCommitNode{parentsOf(*c), gqlIdentTime(StringField(*c, "committer"), family)};
  });
}

// Whether the changes to the git records since a walk leave what it read
// as it was: its record is still the same object, and every change to it
// only added objects to its objects map, none of them an id the walk looked
// for and found no object under. (An object already there is given another
// value only through Store::Rewrote, which counts as any change.) What is
// looked at is those ids alone, however much was added.
bool objectsUnchanged(const ConstRecord& owner, const json::Object& objects, const rgitRangeFact& fact,
                      const std::vector<runtime::Store::Change>& changes) {
  if (fact.within.lock() != owner) return false;
  bool grew = false;
  for (const runtime::Store::Change& change : changes) {
    if (change.before != owner.get() && change.after != owner.get()) continue;
    if (!change.inPlace || change.grew != "objects") return false;
    grew = true;
  }
  if (grew) {
    for (const std::string& id : fact.absent)
      if (objects.contains(id)) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> gqlCommitOrder(const json::Object& objects, std::string_view head, std::string_view base,
                                        const gqlFamily& family) {
  gqlCommitMemo commits = commitMemo(objects, family);
  return gqlCommitOrder(commits, head, base, family.dropCycles, nullptr);
}

std::shared_ptr<const json::Value> gqlRangeCommits(const runtime::Ctx& ctx, const ConstRecord& owner,
                                                   const json::Object& objects, std::string_view head,
                                                   std::string_view base, const gqlFamily& family) {
  // The walk a document keeps holds its record, so no other record takes
  // its address while the document runs; a commit's id names its content,
  // so the range of a head and base in the same objects stays the same.
  struct Walk {
    ConstRecord owner;
    std::shared_ptr<const rgitRangeFact> range;
  };
  const std::string readBits{static_cast<char>('0' + family.dropCycles), static_cast<char>('0' + family.timeAfterMail)};
  char where[64];
  std::snprintf(where, sizeof where, "%p %p", static_cast<const void*>(owner.get()), static_cast<const void*>(&objects));
  const std::string key = "range commits\n" + std::string(where) + "\n" + readBits + "\n" + std::string(head) + "\n" +
                          std::string(base);
  if (auto kept = std::static_pointer_cast<const Walk>(gqlFactLedger::Kept(key))) {
    return std::shared_ptr<const json::Value>(kept, &kept->range->ids);
  }
  static const auto kNone = std::make_shared<const json::Value>(json::Array());
  // Across documents the record is named by its address too: the fact
  // holds on to the record's control block, so while it is alive no other
  // record takes that address, and it is this one, changed since only as
  // the git records' change log says.
  const rgitRangeFound found = rgitCommitRange(
      ctx.Store, kRegRepositoryGit, rgitFactKey({"graphql range commits", where, readBits, head, base}),
      [&](const rgitRangeFact& fact, const std::vector<runtime::Store::Change>& changes) {
        return objectsUnchanged(owner, objects, fact, changes);
      },
      [&] {
        rgitRangeFact fact;
        const uint64_t before = gqlFactLedger::WalkedSoFar();
        gqlCommitMemo commits = commitMemo(objects, family);
        fact.ids = rgitIdTexts(gqlCommitOrder(commits, head, base, family.dropCycles, &fact.cut));
        fact.cost = gqlFactLedger::WalkedSoFar() - before;
        // An id under which an object that is no commit stands stays so.
        commits.ForEachMissing([&](const std::string& id) {
          if (!objects.contains(id)) fact.absent.push_back(id);
        });
        fact.within = owner;
        return fact;
      });
  // The budget ended the walk: nothing to keep, and the document stops at
  // this field.
  if (found.fact->cut) return kNone;
  // A walk made before costs this document what it cost then, as the walk
  // made now was charged as it went; as far as the budget lets a walk go,
  // and then as much as the walk that the budget cuts short.
  if (!found.made) {
    const uint64_t allowance = gqlFactLedger::Allowance();
    if (found.fact->cost > allowance) {
      gqlFactLedger::Walked((allowance / kWalkReadsPerCommit + 1) * kWalkReadsPerCommit);
      return kNone;
    }
    gqlFactLedger::Walked(found.fact->cost);
  }
  auto walk = std::make_shared<const Walk>(Walk{owner, found.fact});
  gqlFactLedger::Keep(key, walk);
  return std::shared_ptr<const json::Value>(walk, &walk->range->ids);
}

namespace {

// The tag of a commit list's value (gqlCommitList).
constexpr std::string_view kCommitListTag = "commit list by position";

gqlwire::Any commitItem(const gqlCommitForm& form, const std::string& s) {
  gqlwire::Map cv = gqlCommitValue(form.repository, s);
  if (form.abbreviated) cv.emplace("abbreviatedOid", s.substr(0, 7));
  if (form.withId) cv.emplace("id", "C_" + s);
  if (s.empty() ? form.urlOfEmpty : form.url) cv.emplace("url", form.urlBase + "/commit/" + s);
  return gqlwire::Map{{"commit", std::move(cv)}};
}

bool flag(const gqlwire::Any& m, std::string_view key) {
  const gqlwire::Any v = m.Member(key);
  const bool* b = v.IfBool();
  return b && *b;
}

}  // namespace

gqlwire::Any gqlCommitList(std::shared_ptr<const json::Value> ids, gqlCommitForm form) {
  const int64_t before = gqlwire::ValuesMade();
  const size_t count = ids && ids->is_array() ? ids->get_array().size() : 0;
  gqlwire::Any list = gqlwire::Object{
      std::string(kCommitListTag),
      gqlwire::Map{{"ids", gqlwire::Any::Ref(std::move(ids))},
                   {"repository", std::move(form.repository)},
                   {"abbreviated", form.abbreviated},
                   {"withId", form.withId},
                   {"urlBase", std::move(form.urlBase)},
                   {"url", form.url},
                   {"urlOfEmpty", form.urlOfEmpty}}};
  // As much as the list of every item, made at once, counted.
  gqlwire::CountValuesMade(before + 1 + static_cast<int64_t>(count) - gqlwire::ValuesMade());
  return list;
}

std::optional<std::pair<size_t, std::function<gqlwire::Any(size_t)>>> gqlCommitPages(const gqlwire::Any& v) {
  const gqlwire::Object* o = v.IfObject();
  if (!o || o->Type != kCommitListTag) return std::nullopt;
  const gqlwire::Any& m = o->Value;
  gqlCommitForm form{gqlMemberText(m, "repository"), flag(m, "abbreviated"), flag(m, "withId"),
                     gqlMemberText(m, "urlBase"),    flag(m, "url"),         flag(m, "urlOfEmpty")};
  const gqlwire::Any ids = m.Member("ids");
  // An item is one value for its list, whichever page reads it (so a field
  // asked again on it is answered from the first, as on an item of a list
  // made whole): the document keeps the items made, and the list, so that
  // its address names no other.
  struct Made {
    gqlwire::Any list;
    std::unordered_map<size_t, gqlwire::Any> items;
  };
  char key[64];
  std::snprintf(key, sizeof key, "commit items %p", v.Identity());
  auto made = std::const_pointer_cast<Made>(std::static_pointer_cast<const Made>(gqlFactLedger::Kept(key)));
  if (!made) {
    made = std::make_shared<Made>(Made{v, {}});
    gqlFactLedger::Keep(key, made);
  }
  auto item = [ids, form = std::move(form), made](size_t i) {
    if (auto it = made->items.find(i); it != made->items.end()) return it->second;
    const gqlwire::Any id = ids.Item(i);
    const std::string* s = id.IfString();
    gqlwire::Any lazy = gqlwire::Any::Lazy([form, s = s ? *s : std::string()] { return commitItem(form, s); });
    made->items.emplace(i, lazy);
    return lazy;
  };
  return std::make_pair(ids.ListSize(), std::function<gqlwire::Any(size_t)>(std::move(item)));
}

std::vector<std::string> gqlCommitOrder(gqlCommitMemo& commits, std::string_view head, std::string_view base,
                                        bool dropCycles, bool* cut) {
  // Every commit the walk looks up is work, charged when it ends; the walk
  // ends with nothing once it costs more than the budget still allows.
  const uint64_t allowance = gqlFactLedger::Allowance();
  struct Charge {
    gqlCommitMemo& commits;
    size_t before;
    uint64_t cost() const { return (commits.Loaded() - before) * kWalkReadsPerCommit; }
    ~Charge() { gqlFactLedger::Walked(cost()); }
  } charge{commits, commits.Loaded()};
  if (cut) *cut = false;
  auto spent = [&] {
    if (charge.cost() <= allowance) return false;
    if (cut) *cut = true;
    return true;
  };
  std::vector<std::string> out;
  const std::string headId(head), baseId(base);
  if (!commits.Get(headId) || spent()) return out;
  const uint64_t walk = commits.NewWalk();
  // Ids are read in place (the memo keeps each commit's parents where they
  // are while it lives): a walk of many commits copies none of them.
  // What base reaches; walked with a stack, each id once.
  if (!baseId.empty()) {
    std::vector<std::string_view> stack{baseId};
    while (!stack.empty()) {
      const std::string_view id = stack.back();
      stack.pop_back();
      if (id.empty()) continue;
      gqlCommitMemo::Entry& e = commits.Load(id);
      if (spent()) return out;
      if (e.excludedBy == walk) continue;
      e.excludedBy = walk;
      if (e.commit) stack.insert(stack.end(), e.commit->parents.begin(), e.commit->parents.end());
    }
  }
  // The range: commits head reaches without passing through them, each
  // with its place in `range`. (An id base reaches was looked up then.)
  // Each id is met with the place of the commit that names it as a parent,
  // so that the edges between commits of the range are known as they are
  // met: one for every time a commit names a parent in the range.
  constexpr size_t kNoChild = static_cast<size_t>(-1);
  std::vector<std::pair<std::string_view, const gqlCommitNode*>> range;
  std::vector<size_t> waiting;               // parents in the range not listed yet, by place
  std::vector<std::vector<size_t>> children;  // the places of the commits naming it, by place
  {
    std::vector<std::pair<std::string_view, size_t>> stack{{headId, kNoChild}};
    while (!stack.empty()) {
      const auto [id, child] = stack.back();
      stack.pop_back();
      if (id.empty()) continue;
      gqlCommitMemo::Entry& e = commits.Load(id);
      if (spent()) return out;
      if (e.excludedBy == walk || !e.commit) continue;
      if (e.placedBy != walk) {
        const gqlCommitNode* c = &*e.commit;
        e.placedBy = walk;
        e.place = range.size();
        range.emplace_back(id, c);
        waiting.push_back(0);
        children.emplace_back();
        for (const std::string& p : c->parents) stack.emplace_back(p, e.place);
      }
      if (child != kNoChild) {
        ++waiting[child];
        children[e.place].push_back(child);
      }
    }
  }
  // Kahn's walk: the ready commits in a heap on (time, id); a commit is ready
  // once every parent of it in the range is listed.
  const size_t n = range.size();
  using Entry = std::tuple<int64_t, std::string_view, size_t>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> ready;
  for (size_t i = 0; i < n; ++i) {
    if (waiting[i] == 0) ready.emplace(range[i].second->when, range[i].first, i);
  }
  // The remaining commits by id, for when only a cycle remains: sorted the
  // first time one does.
  std::vector<size_t> byId;
  std::vector<char> listed(n, 0);
  size_t smallest = 0;
  out.reserve(n);
  for (size_t left = n; left > 0; --left) {
    size_t next = n;
    while (!ready.empty() && next == n) {
      const size_t i = std::get<2>(ready.top());
      ready.pop();
      if (!listed[i]) next = i;
    }
    // Only a cycle leaves nothing ready: the smallest remaining id goes next,
    // or the walk ends there.
    if (next == n && dropCycles) break;
    if (next == n) {
      if (byId.empty()) {
        byId.resize(n);
        for (size_t i = 0; i < n; ++i) byId[i] = i;
        std::sort(byId.begin(), byId.end(), [&](size_t a, size_t b) { return range[a].first < range[b].first; });
      }
      while (listed[byId[smallest]]) ++smallest;
      next = byId[smallest];
    }
    listed[next] = 1;
    for (const size_t child : children[next]) {
      if (listed[child]) continue;
      if (--waiting[child] == 0) ready.emplace(range[child].second->when, range[child].first, child);
    }
    out.emplace_back(range[next].first);
  }
  return out;
}

// ---- comments and reviews ----------------------------------------------------------

bool gqlIssueSubject(std::string_view url, std::string& repository, int64_t& number) {
  const size_t at = url.rfind("/issues/");
  if (at == std::string_view::npos) return false;
  std::string_view rest = url.substr(at + 8);
  const size_t end = rest.find_first_of("/?#");
  const std::string_view digits = rest.substr(0, end);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  std::string_view before = url.substr(0, at);
  while (!before.empty() && before.front() == '/') before.remove_prefix(1);
  while (!before.empty() && before.back() == '/') before.remove_suffix(1);
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t slash = before.find('/', start);
    parts.push_back(before.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() < 2) return false;
  repository = std::string(parts[parts.size() - 2]) + "/" + std::string(parts.back());
  number = runtime::ParseDecimalInt64(digits).value_or(INT64_MAX);
  return true;
}

void gqlSortComments(std::vector<runtime::ConstRecord>& comments, const gqlFamily& family) {
  if (!family.commentsBySubject) return sortById(comments);
  std::stable_sort(comments.begin(), comments.end(), [](const ConstRecord& a, const ConstRecord& b) {
    const int64_t ia = AsInt64(Field(*a, "id")), ib = AsInt64(Field(*b, "id"));
    if (ia != ib) return ia < ib;
    return StringField(*a, "node_id") < StringField(*b, "node_id");
  });
}

namespace {

// gqlIssueSubject with the repository case folded: the subjects whose
// names are equal ignoring case are one.
bool foldedSubject(std::string_view url, std::string& repository, int64_t& number) {
  if (!gqlIssueSubject(url, repository, number)) return false;
  repository = json::FoldCase(repository);
  return true;
}

}  // namespace

std::shared_ptr<const KeptList<gqlCommentOrder>> gqlSubjectCommentList(const runtime::Ctx& ctx,
                                                                        std::string_view repository, int64_t n,
                                                                        const gqlFamily& family) {
  // The comments the family's index files under the subject, in its order
  // (gqlSortComments), kept across requests.
  const bool bySubject = family.commentsBySubject;
  const std::string folded = json::FoldCase(repository);
  const std::string suffix = "/" + json::ToLower(repository) + "/issues/" + std::to_string(n);
  KeptRule<gqlCommentOrder> rule{
      bySubject ? KeptIdentities::GqlCommentsBySubject(repository, n) : KeptIdentities::GqlCommentsByURL(repository, n),
      [&](const std::string&, const json::Object& rec) -> std::optional<gqlCommentOrder> {
        const json::Value* v = Field(rec, "issue_url");
        if (!v || !v->is_string()) return std::nullopt;
        if (bySubject) {
          std::string repo;
          int64_t number = 0;
          if (!foldedSubject(v->get_string(), repo, number) || number != n || repo != folded) return std::nullopt;
          return gqlCommentOrder{AsInt64(Field(rec, "id")), std::string(StringField(rec, "node_id"))};
        }
        if (!json::ToLower(v->get_string()).ends_with(suffix)) return std::nullopt;
        return gqlCommentOrder{AsInt64(Field(rec, "id")), {}};
      },
      [](const gqlCommentOrder& a, const gqlCommentOrder& b) {
        if (a.id != b.id) return a.id < b.id;
        return a.nodeId < b.nodeId;
      }};
  return keptList(*ctx.Store, rule);
}

std::vector<runtime::ConstRecord> gqlSubjectComments(const runtime::Ctx& ctx, std::string_view repository, int64_t n,
                                                     const gqlFamily& family) {
  std::vector<ConstRecord> out;
  if (repository.empty() || !ctx.Store) return out;
  const auto list = gqlSubjectCommentList(ctx, repository, n, family);
  out.reserve(list->Size());
  for (size_t i = 0; i < list->Size(); ++i)
    if (ConstRecord rec = list->Record(*ctx.Store, i)) out.push_back(std::move(rec));
  return out;
}

std::shared_ptr<const KeptList<int64_t>> gqlPullReviewList(const runtime::Ctx& ctx, std::string_view repository,
                                                           int64_t n, std::string_view within) {
  KeptRule<int64_t> rule{KeptIdentities::GqlPullReviews(repository, n, within),
                         [&](const std::string&, const json::Object& rec) -> std::optional<int64_t> {
                           if (!within.empty() &&
                               json::ToLower(StringField(rec, "pull_request_url")).find(within) == std::string::npos)
                             return std::nullopt;
                           if (!gqlListedReviewOf(rec, repository, n)) return std::nullopt;
                           return AsInt64(Field(rec, "id"));
                         },
                         [](int64_t a, int64_t b) { return a < b; }};
  return keptList(*ctx.Store, rule);
}

bool gqlListedReviewOf(const json::Object& review, std::string_view repository, int64_t n) {
  const std::string path = "/" + json::ToLower(repository) + "/pulls/" + std::to_string(n);
  const std::string url = json::ToLower(StringField(review, "pull_request_url"));
  if (!url.ends_with(path) && url.find(path + "/") == std::string::npos) return false;
  return !json::EqualFold(StringField(review, "state"), "PENDING");
}

namespace {

// A review that states an opinion: its author's latest such one counts.
bool opinionated(const json::Object& review) {
  const std::string word = json::ToUpper(StringField(review, "state"));
  return word == "APPROVED" || word == "CHANGES_REQUESTED" || word == "DISMISSED";
}

std::string reviewerOf(const json::Object& review) {
  return json::ToLower(StringField(gqlMapAt(&review, "user"), "login"));
}

// The opinionated reviews of gqlPullReviewList by author, each author's by
// id: the latest of each is the last of its run.
using Opinion = std::pair<std::string, int64_t>;  // author, id

std::shared_ptr<const KeptList<Opinion>> opinionList(const runtime::Ctx& ctx,
                                                                             std::string_view repository, int64_t n,
                                                                             std::string_view within) {
  using Fields = Opinion;
  KeptRule<Fields> rule{
      KeptIdentities::GqlReviewOpinions(repository, n, within),
      [&](const std::string&, const json::Object& rec) -> std::optional<Fields> {
        if (!within.empty() &&
            json::ToLower(StringField(rec, "pull_request_url")).find(within) == std::string::npos)
          return std::nullopt;
        if (!gqlListedReviewOf(rec, repository, n) || !opinionated(rec)) return std::nullopt;
        return Fields{reviewerOf(rec), AsInt64(Field(rec, "id"))};
      },
      [](const Fields& a, const Fields& b) { return a < b; }};
  return keptList(*ctx.Store, rule);
}

}  // namespace

std::vector<runtime::ConstRecord> gqlLatestOpinions(const runtime::Ctx& ctx, std::string_view repository, int64_t n,
                                                    std::string_view within) {
  const auto list = opinionList(ctx, repository, n, within);
  const auto& entries = list->Entries();
  // The last of each author's run, found by a search per author.
  struct Latest {
    int64_t id;
    const std::string* login;
    size_t at;
  };
  std::vector<Latest> latest;
  for (size_t i = 0; i < entries.size();) {
    const std::string& login = entries[i].fields.first;
    const size_t end = static_cast<size_t>(
        std::upper_bound(entries.begin() + static_cast<std::ptrdiff_t>(i), entries.end(), login,
                         [](const std::string& l, const KeptEntry<Opinion>& e) { return l < e.fields.first; }) -
        entries.begin());
    latest.push_back({entries[end - 1].fields.second, &login, end - 1});
    i = end;
  }
  std::sort(latest.begin(), latest.end(), [](const Latest& a, const Latest& b) {
    if (a.id != b.id) return a.id < b.id;
    return *a.login < *b.login;
  });
  std::vector<ConstRecord> out;
  out.reserve(latest.size());
  for (const Latest& l : latest)
    if (ConstRecord rec = list->Record(*ctx.Store, l.at)) out.push_back(std::move(rec));
  return out;
}

// ---- pull request -------------------------------------------------------------------

namespace {

// The branch name of a side: its ref, else (for the list family) the part
// of its label after the first ":".
std::string branchOf(const json::Object* side, const gqlFamily& family) {
  std::string ref = gqlText(side, "ref");
  if (!ref.empty() || !family.refFromLabel) return ref;
  const std::string label = gqlText(side, "label");
  const size_t colon = label.find(':');
  return colon == std::string::npos ? label : label.substr(colon + 1);
}

// The review requests: users, then teams.
gqlwire::List reviewRequests(const runtime::Ctx& ctx, const json::Object& pull, const gqlCaller& caller,
                             const gqlFamily& family) {
  gqlwire::List out;
  for (const json::Object* u : gqlMaps(&pull, "requested_reviewers")) {
    out.push_back(gqlwire::Map{{"id", gqlText(u, "node_id")},
                               {"requestedReviewer", gqlProjectUser(ctx, u, caller, family)}});
  }
  for (const json::Object* t : gqlMaps(&pull, "requested_teams")) {
    gqlwire::Map team{{"id", gqlText(t, "node_id")}, {"slug", gqlText(t, "slug")}, {"name", gqlOptText(t, "name")}};
    out.push_back(gqlwire::Map{{"id", gqlText(t, "node_id")},
                               {"requestedReviewer", gqlwire::Object{"Team", std::move(team)}}});
  }
  return out;
}

}  // namespace

gqlwire::Any gqlProjectPullRequest(const runtime::Ctx& ctx, const json::Object& pull, const std::string& parentName,
                                   int64_t n, const gqlCaller& caller, const gqlFamily& family,
                                   const gqlPullInputs& inputs) {
  const json::Object* base = gqlMapAt(&pull, "base");
  const json::Object* head = gqlMapAt(&pull, "head");
  const json::Object* baseRepo = gqlMapAt(base, "repo");
  const json::Object* headRepo = gqlMapAt(head, "repo");
  std::string repoName = gqlText(baseRepo, "full_name");
  if (repoName.empty()) repoName = parentName;
  json::Object standIn;
  if (!baseRepo && !repoName.empty()) {
    standIn["full_name"] = repoName;
    baseRepo = &standIn;
  }
  const std::string baseRef = branchOf(base, family);
  const std::string headRef = branchOf(head, family);
  const std::string baseTip = gqlText(base, "sha");
  const std::string headTip = gqlText(head, "sha");
  const bool merged = gqlFlag(&pull, "merged", false);
  const bool draft = gqlFlag(&pull, "draft", false);

  std::string state = "OPEN";
  if (merged) {
    state = "MERGED";
  } else if (json::ToLower(StringField(pull, "state")) == "closed") {
    state = "CLOSED";
  }
  std::string mergeable = "UNKNOWN";
  if (const json::Value* m = Field(pull, "mergeable"); m && m->is_bool()) {
    mergeable = m->get_bool() ? "MERGEABLE" : "CONFLICTING";
  }
  std::string mergeStateStatus = "UNKNOWN";
  if (draft) {
    mergeStateStatus = "DRAFT";
  } else if (const std::string_view s = StringField(pull, "mergeable_state"); !s.empty()) {
    mergeStateStatus = json::ToUpper(s);
  }

  // Reviews, comments and commits are made only when a selection reads
  // them (as the answer is built): what they read is copied or shared here.
  const runtime::Ctx* c = &ctx;
  const gqlFamily fam = family;

  // Reviews, and the latest opinion of each author: one part behind four
  // fields.
  struct ReviewPart {
    gqlwire::Any reviews, latest, decision;
  };
  auto reviewRecords = inputs.reviews ? std::make_shared<const std::vector<ConstRecord>>(*inputs.reviews) : nullptr;
  auto reviewPart = std::make_shared<std::optional<ReviewPart>>();
  // Read from the kept lists unless the resolver handed the records in:
  // the reviews of the repository and number named, with a url holding
  // `within` where that is given.
  const std::string reviewsRepo = inputs.reviewsOf.empty() ? repoName : inputs.reviewsOf;
  const std::string within = inputs.reviewsWithin;
  auto decide = [](const std::vector<ConstRecord>& latestRecords) {
    bool changes = false, approved = false;
    for (const ConstRecord& r : latestRecords) {
      const std::string word = json::ToUpper(StringField(*r, "state"));
      changes = changes || word == "CHANGES_REQUESTED";
      approved = approved || word == "APPROVED";
    }
    if (changes) return gqlwire::Any("CHANGES_REQUESTED");
    if (approved) return gqlwire::Any("APPROVED");
    return gqlwire::Any();
  };
  auto reviewsOf = [c, fam, caller, repoName, n, reviewRecords, reviewPart, reviewsRepo, within,
                    decide]() -> const ReviewPart& {
    if (*reviewPart) return **reviewPart;
    gqlwire::Any reviews;
    std::vector<ConstRecord> latestRecords;
    if (reviewRecords) {
      gqlwire::List all;
      std::map<std::string, ConstRecord> filed;
      for (const ConstRecord& r : *reviewRecords) {
        all.push_back(gqlProjectReview(*c, *r, repoName, caller, fam));
        if (opinionated(*r)) filed[reviewerOf(*r)] = r;
      }
      for (auto& [login, r] : filed) latestRecords.push_back(r);
      sortById(latestRecords);
      reviews = std::move(all);
    } else if (!reviewsRepo.empty() && c->Store) {
      // Each review is made when read: counting them makes none, and the
      // latest of each author come from the kept opinions.
      const auto listed = gqlPullReviewList(*c, reviewsRepo, n, within);
      reviews = gqlLazyItems(listed->Size(), [c, fam, caller, repoName, listed](size_t i) -> gqlwire::Any {
        const ConstRecord r = listed->Record(*c->Store, i);
        return r ? gqlProjectReview(*c, *r, repoName, caller, fam) : gqlwire::Any();
      });
      latestRecords = gqlLatestOpinions(*c, reviewsRepo, n, within);
    } else {
      reviews = gqlwire::List{};
    }
    gqlwire::List latest;
    for (const ConstRecord& r : latestRecords) latest.push_back(gqlProjectReview(*c, *r, repoName, caller, fam));
    gqlwire::Any decision = decide(latestRecords);
    reviewPart->emplace(ReviewPart{std::move(reviews), std::move(latest), std::move(decision)});
    return **reviewPart;
  };

  // Comments: each made when read, so counting them makes none.
  auto commentRecords = inputs.comments ? std::make_shared<const std::vector<ConstRecord>>(*inputs.comments) : nullptr;
  gqlwire::Any comments = gqlwire::Any::Lazy([c, fam, caller, repoName, n, commentRecords]() -> gqlwire::Any {
    if (commentRecords) {
      return gqlLazyItems(commentRecords->size(), [c, fam, caller, commentRecords](size_t i) {
        return gqlProjectIssueComment(*c, *(*commentRecords)[i], caller, fam, (*commentRecords)[i]);
      });
    }
    if (repoName.empty() || !c->Store) return gqlwire::List{};
    const auto list = gqlSubjectCommentList(*c, repoName, n, fam);
    return gqlLazyItems(list->Size(), [c, fam, caller, list](size_t i) -> gqlwire::Any {
      const ConstRecord r = list->Record(*c->Store, i);
      return r ? gqlProjectIssueComment(*c, *r, caller, fam, r) : gqlwire::Any();
    });
  });

  // Commits: the range over the repository's own objects, else the head tip
  // repeated as many times as the record counts commits (at most 250).
  auto givenIds = inputs.commitIds ? std::make_shared<const std::vector<std::string>>(*inputs.commitIds) : nullptr;
  const bool readObjects = !inputs.objectsRead;
  const ConstRecord objectsOwner = inputs.objectsOwner;
  const json::Object* givenObjects = inputs.objects;
  const int64_t commitCount = AsInt64(Field(pull, "commits"));
  using Ids = std::shared_ptr<const json::Value>;
  auto texts = [](const std::vector<std::string>& ids) { return std::make_shared<const json::Value>(rgitIdTexts(ids)); };
  auto commitIds = [c, fam, repoName, headTip, baseTip, givenIds, readObjects, objectsOwner, givenObjects,
                    commitCount, texts]() -> Ids {
    if (givenIds) return texts(*givenIds);
    Ids ids;
    const json::Object* objects = givenObjects;
    ConstRecord git = objectsOwner;
    if (readObjects) {
      git = gqlGitRecord(*c, repoName);
      objects = gqlMapAt(git.get(), "objects");
    }
    const bool walkable = objects && commitObj(*objects, headTip);
    if (walkable) {
      ids = git ? gqlRangeCommits(*c, git, *objects, headTip, baseTip, fam)
                : texts(gqlCommitOrder(*objects, headTip, baseTip, fam));
    }
    if ((!ids || ids->get_array().empty()) && (!walkable || fam.repeatHeadAlways)) {
      ids = texts(gqlRepeatedHead(headTip, commitCount));
    }
    return ids ? ids : texts({});
  };
  // Each commit is made when read: counting them makes none.
  const gqlCommitForm form{repoName,
                           true,
                           !fam.bareCommits,
                           std::string(webBaseURL) + "/" + repoName,
                           !fam.bareCommits || !repoName.empty(),
                           !fam.bareCommits};
  auto commitList = [form](Ids ids) { return gqlCommitList(std::move(ids), form); };
  // Objects handed in without their owner are read now, while they are
  // surely alive.
  // (Not a conditional expression: g++ 12 destroys a closure copied into
  // one branch twice when a copy of a later capture throws.)
  gqlwire::Any commits;
  if (givenObjects && !objectsOwner) {
    commits = commitList(commitIds());
  } else {
    commits = gqlwire::Any::Lazy(
        [commitIds = std::move(commitIds), commitList = std::move(commitList)] { return commitList(commitIds()); });
  }

  // Users.
  const json::Object* author = gqlMapAt(&pull, "user");
  gqlwire::Any authorValue =
      family.embeddedUsers ? actorValue(ctx, author, caller) : gqlProjectUser(ctx, author, caller, family);
  const json::Object* headOwner = gqlMapAt(headRepo, "owner");
  if (!headOwner) headOwner = gqlMapAt(head, "user");
  gqlwire::Any headOwnerValue;
  if (family.embeddedUsers) {
    headOwnerValue = repositoryOwnerValue(ctx, headOwner ? headOwner : author, caller);
  } else {
    headOwnerValue = gqlProjectUser(ctx, headOwner, caller, family);
  }
  gqlwire::List assignees;
  for (const json::Object* u : gqlMaps(&pull, "assignees")) assignees.push_back(gqlProjectUser(ctx, u, caller, family));
  gqlwire::List labels;
  for (const json::Object* l : gqlMaps(&pull, "labels")) labels.push_back(gqlProjectLabel(*l));

  gqlwire::Any baseRepository = gqlProjectRepository(ctx, baseRepo, caller, family);
  const std::string headFull = gqlText(headRepo, "full_name");
  const std::string mergeSha = gqlText(&pull, "merge_commit_sha");
  const int64_t number = AsInt64(Field(pull, "number"));
  std::string url = urlOf(pull, family);
  if (url.empty() && family.urlFallback) {
    url = std::string(webBaseURL) + "/" + repoName + "/pull/" + std::to_string(number);
  }
  gqlwire::Any body = family.rawBody ? gqlValueWhenRead(pull, "body", inputs.record)
                                     : gqlTextWhenRead(pull, "body", inputs.record);

  return gqlwire::Map{
      {std::string(kRollupRepositoryKey), repoName},
      {"id", gqlText(&pull, "node_id")},
      {"databaseId", AsInt64(Field(pull, "id"))},
      {"number", number},
      {"title", gqlText(&pull, "title")},
      {"body", std::move(body)},
      {"bodyText", gqlTextWhenRead(pull, "body", inputs.record)},
      {"url", url},
      {"resourcePath", "/" + repoName + "/pull/" + std::to_string(n)},
      {"state", state},
      {"closed", state != "OPEN"},
      {"merged", merged},
      {"author", std::move(authorValue)},
      {"authorAssociation", gqlAssociation(&pull)},
      {"isDraft", draft},
      {"maintainerCanModify", gqlFlag(&pull, "maintainer_can_modify", false)},
      {"locked", gqlFlag(&pull, "locked", false)},
      {"mergeable", mergeable},
      {"mergeStateStatus", mergeStateStatus},
      {"reviewDecision", gqlwire::Any::Lazy([reviewsOf] { return reviewsOf().decision; })},
      {"additions", AsInt64(Field(pull, "additions"))},
      {"deletions", AsInt64(Field(pull, "deletions"))},
      {"changedFiles", AsInt64(Field(pull, "changed_files"))},
      {"commits", std::move(commits)},
      {"baseRefName", baseRef},
      {"headRefName", headRef},
      {"headRefOid", headTip},
      {"baseRefOid", baseTip},
      {"baseRef", gqlProjectRef(repoName, baseRef, baseTip)},
      {"headRef", gqlProjectRef(repoName, headRef, headTip)},
      {"headRepositoryOwner", std::move(headOwnerValue)},
      {"headRepository", gqlProjectRepository(ctx, headRepo, caller, family)},
      {"baseRepository", baseRepository},
      {"repository", baseRepository},
      {"isCrossRepository", !headFull.empty() && !json::EqualFold(headFull, repoName)},
      {"reviewRequests", reviewRequests(ctx, pull, caller, family)},
      {"reviews", gqlwire::Any::Lazy([reviewsOf] { return reviewsOf().reviews; })},
      {"latestReviews", gqlwire::Any::Lazy([reviewsOf] { return reviewsOf().latest; })},
      {"latestOpinionatedReviews", gqlwire::Any::Lazy([reviewsOf] { return reviewsOf().latest; })},
      {"assignees", std::move(assignees)},
      {"labels", std::move(labels)},
      {"milestone", gqlProjectMilestone(gqlMapAt(&pull, "milestone"))},
      {"comments", std::move(comments)},
      {"createdAt", timeValue(pull, "created_at", family)},
      {"updatedAt", timeValue(pull, "updated_at", family)},
      {"closedAt", gqlOptText(&pull, "closed_at")},
      {"mergedAt", gqlOptText(&pull, "merged_at")},
      {"mergedBy", gqlProjectUser(ctx, gqlMapAt(&pull, "merged_by"), caller, family)},
      {"mergeCommit", merged && !mergeSha.empty() ? gqlwire::Any(gqlCommitValue(repoName, mergeSha)) : gqlwire::Any()},
      {"viewerDidAuthor", gqlIsViewer(caller, StringField(author, "login"))}};
}

}  // namespace twin
