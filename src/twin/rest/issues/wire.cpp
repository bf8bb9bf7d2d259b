/*
 * Turns a repository name, a number and stored values into the JSON pieces of issue answers, and
 * settles a few checks on rights and input. A stored user passes through three stages: userSource
 * finds what it names, issueStoredUser merges the record with the stored object, and
 * issueShownUser adds the missing links and kind. issueStoredUserLogin stops after the first
 * stage, so filtering by login builds no object. Some functions return new objects, while others
 * write into one the caller has already begun, so what that object holds beforehand decides which
 * defaults appear. No state is kept between calls.
 */
#include "twin/rest/issues/wire.hpp"

#include "runtime/values.hpp"
#include "twin/comment_index.hpp"
#include "twin/hosts.hpp"
#include "twin/registers.hpp"
#include "twin/repository_standing.hpp"

namespace twin {

namespace {

using runtime::Field;
using runtime::StringField;

std::string str(std::string_view a) { return std::string(a); }

bool nonEmptyText(const json::Value* v) { return v && v->is_string() && !v->get_string().empty(); }

}  // namespace

std::string issueURL(std::string_view fullName, int64_t number) {
  return str(apiBaseURL) + "/repos/" + str(fullName) + "/issues/" + std::to_string(number);
}

// The put callback decides whether a built URL replaces a stored one: the update handler keeps
// non-empty stored URLs for an issue but takes each built one for a pull request. Braces such as
// {/name} are literal template text for clients to expand. For "octo/hello" and 7, labels_url ends
// in "/repos/octo/hello/issues/7/labels{/name}".
void issueURLFields(std::string_view fullName, int64_t number,
                    const std::function<void(std::string_view key, std::string value)>& put) {
  const std::string url = issueURL(fullName, number);
  put("url", url);
  put("repository_url", str(apiBaseURL) + "/repos/" + str(fullName));
  put("labels_url", url + "/labels{/name}");
  put("comments_url", url + "/comments");
  put("events_url", url + "/events");
  put("timeline_url", url + "/timeline");
  put("html_url", str(webBaseURL) + "/" + str(fullName) + "/issues/" + std::to_string(number));
}

// The parameter hides the function of the same name, so the caller must pass the finished URL.
json::Object issueReactionsDefault(std::string_view issueURL) {
  json::Object r;
  r["url"] = str(issueURL) + "/reactions";
  for (std::string_view key : {"total_count", "+1", "-1", "laugh", "confused", "heart", "hooray", "eyes", "rocket"})
    r[key] = 0;
  return r;
}

// These assignments are unconditional: when out began as a copy of a record, values stored under
// the three keys are lost.
void issueSummaries(json::Object& out) {
  out["sub_issues_summary"] = json::Object{{"total", 0}, {"completed", 0}, {"percent_completed", 0}};
  out["issue_dependencies_summary"] =
      json::Object{{"blocked_by", 0}, {"blocking", 0}, {"total_blocked_by", 0}, {"total_blocking", 0}};
  out["pinned_comment"] = nullptr;
}

json::Object issuePullRequestLink(const json::Object& pull, std::string_view fullName, int64_t number,
                                  bool useStored) {
  const std::string n = std::to_string(number);
  // The web path says "/pull/" and the API path "/pulls/"; the diff and patch links are this page
  // plus a suffix, as in "/octo/hello/pull/12.diff".
  const std::string page = str(webBaseURL) + "/" + str(fullName) + "/pull/" + n;
  auto pick = [&](std::string_view key, std::string fallback) -> json::Value {
    if (useStored) {
      if (const std::string_view stored = StringField(pull, key); !stored.empty()) return json::Value(stored);
    }
    return json::Value(std::move(fallback));
  };
  json::Object link;
  link["url"] = pick("url", str(apiBaseURL) + "/repos/" + str(fullName) + "/pulls/" + n);
  link["html_url"] = pick("html_url", page);
  link["diff_url"] = pick("diff_url", page + ".diff");
  link["patch_url"] = pick("patch_url", page + ".patch");
  // merged_at comes from the record even when useStored is false, because it is a fact about the
  // pull request and cannot be built from name and number.
  const json::Value* merged = Field(pull, "merged_at");
  link["merged_at"] = merged ? json::Copy(*merged) : json::Value(nullptr);
  return link;
}

void issueUserTemplates(json::Object& user, std::string_view base, bool replaceUnset) {
  static constexpr std::pair<std::string_view, std::string_view> kTemplates[] = {
      {"events_url", "/events{/privacy}"},
      {"followers_url", "/followers"},
      {"following_url", "/following{/other_user}"},
      {"gists_url", "/gists{/gist_id}"},
      {"organizations_url", "/orgs"},
      {"received_events_url", "/received_events"},
      {"repos_url", "/repos"},
      {"starred_url", "/starred{/owner}{/repo}"},
      {"subscriptions_url", "/subscriptions"},
  };
  for (const auto& [key, tail] : kTemplates) {
    const json::Value* v = user.if_contains(key);
    // Without replaceUnset only absence counts, so a stored null or "" survives; with it, both are
    // overwritten.
    if (!v || (replaceUnset && !nonEmptyText(v))) user[key] = str(base) + str(tail);
  }
}

namespace {

// What a stored user value names, without copying anything: nothing
// (any false), or the user record found by its login (may be null) with the
// stored object written over it (own), or with the bare login text.
struct UserSource {
  bool any = false;
  runtime::Record found;
  // own and text point into the stored value, so a UserSource must not outlive it.
  const json::Object* own = nullptr;
  std::string_view text;
};

UserSource userSource(const runtime::Ctx& c, const json::Value* stored, bool trimBlank) {
  UserSource src;
  if (!stored) return src;
  if (const auto* s = stored->if_string()) {
    src.text = std::string_view(s->data(), s->size());
    // Trimming only decides whether the text counts as blank; the lookup gets it as stored. Two
    // spaces name nobody with trimBlank, but without it they are a login.
    if (src.text.empty() || (trimBlank && runtime::TrimSpace(src.text).empty())) return src;
    src.any = true;
    src.found = c.Store ? c.Store->Lookup(kRegUser, "login", src.text) : nullptr;
    return src;
  }
  src.own = stored->if_object();
  if (!src.own) return src;
  src.any = true;
  const std::string_view login = StringField(src.own, "login");
  // An object without a login still names a user, but is not looked up and stands by itself.
  if (!login.empty() && c.Store) src.found = c.Store->Lookup(kRegUser, "login", login);
  return src;
}

}  // namespace

std::optional<json::Object> issueStoredUser(const runtime::Ctx& c, const json::Value* stored, bool trimBlank) {
  const UserSource src = userSource(c, stored, trimBlank);
  if (!src.any) return std::nullopt;
  if (!src.own) return src.found ? *src.found : json::Object{{"login", src.text}};
  if (!src.found) return *src.own;
  json::Object out = json::Copy(*src.found);
  // The merge is by top-level key and the stored object wins even with null: {"login": "bob",
  // "type": "User"} overlaid with {"type": null} keeps the login and ends with a null type, which
  // issueShownUser then leaves alone.
  for (const auto& [key, value] : *src.own) out[key] = value;
  return out;
}

std::optional<std::string> issueStoredUserLogin(const runtime::Ctx& c, const json::Value* stored, bool trimBlank) {
  const UserSource src = userSource(c, stored, trimBlank);
  if (!src.any) return std::nullopt;
  // The stored object's own login wins over the record's, as in issueStoredUser.
  if (src.own) return std::string(StringField(src.own, "login"));
  // A found record's own login is returned instead of the stored text, matching the object
  // issueStoredUser would give.
  return std::string(src.found ? StringField(src.found, "login") : src.text);
}

json::Value issueShownUser(const runtime::Ctx& c, const json::Value* stored, IssueUserForm form) {
  std::optional<json::Object> user = issueStoredUser(c, stored, form == IssueUserForm::List);
  if (!user) return nullptr;
  const std::string_view login = StringField(*user, "login");
  // The links are all built on the login, so a user without one is returned uncompleted.
  if (login.empty()) return json::Value(std::move(*user));
  // login is a view into the user object, which fill is about to change, so the text is copied
  // first.
  const std::string l(login);
  const std::string url = str(apiBaseURL) + "/users/" + l;
  auto fill = [&](std::string_view key, json::Value v) {
    if (!user->contains(key)) (*user)[key] = std::move(v);
  };
  fill("url", json::Value(url));
  fill("html_url", json::Value(str(webBaseURL) + "/" + l));
  issueUserTemplates(*user, url, false);
  fill("gravatar_id", json::Value(""));
  fill("type", json::Value("User"));
  fill("site_admin", json::Value(false));
  fill("user_view_type", json::Value("public"));
  const int64_t id = runtime::AsInt64(Field(*user, "id"));
  // With id 42 both forms end in "/u/42?v=4"; for bob without an id, List gives "/bob.png" and One
  // gives "/u/0?v=4".
  fill("avatar_url", json::Value(id == 0 && form == IssueUserForm::List
                                     ? str(webBaseURL) + "/" + l + ".png"
                                     : str(avatarBaseURL) + "/u/" + std::to_string(id) + "?v=4"));
  return json::Value(std::move(*user));
}

json::Array issueShownUsers(const runtime::Ctx& c, const json::Value* stored, IssueUserForm form) {
  json::Array out;
  const json::Array* list = stored ? stored->if_array() : nullptr;
  if (!list) return out;
  // Order is kept: ["bob", 5, ""] yields one user, since a number and an empty text name nobody.
  for (const json::Value& entry : *list)
    if (json::Value u = issueShownUser(c, &entry, form); !u.is_null()) out.push_back(std::move(u));
  return out;
}

// key must be the lower-cased repository key, not the full name, as it goes into the suffix
// unchanged. The slash before the number keeps issue 7 from counting comments of issue 17.
int64_t issueCommentCount(const runtime::Store& store, const std::string& key, int64_t number) {
  return issueCommentsEndingWithCount(store, "/repos/" + key + "/issues/" + std::to_string(number));
}

runtime::ConstRecord issueCallerRecord(const runtime::Ctx& c, std::string_view login) {
  return standingUserRecord(c, login);
}

bool issueTextCollaborator(const json::Object& repo, std::string_view login) {
  if (login.empty()) return false;
  const json::Value* list = Field(repo, "collaborators");
  if (!list || !list->is_array()) return false;
  for (const json::Value& entry : list->get_array()) {
    const auto* s = entry.if_string();
    if (s && runtime::EqualFold(std::string_view(s->data(), s->size()), login)) return true;
  }
  return false;
}

// A missing or non-boolean has_issues counts as enabled.
bool issuesDisabled(const json::Object& repo) {
  const json::Value* v = Field(repo, "has_issues");
  return v && v->is_bool() && !v->get_bool();
}

// Zero and negative numbers are returned too ("-3" gives -3), so callers must check the range
// before building a key.
std::optional<int64_t> issuePathNumber(std::string_view text) {
  return runtime::ParseDecimalInt64(runtime::TrimSpace(text));
}

std::string issueNowText(const runtime::Ctx& c) {
  runtime::Instant now = c.Now();
  // now is a local copy, so clearing its offset to get UTC text leaves the context's time
  // untouched.
  now.offset = 0;
  return runtime::FormatRFC3339(now);
}

bool issueCommentMayChange(const runtime::Ctx& c, const json::Object* repo, const json::Object& comment,
                           std::string_view login) {
  if (login.empty()) return false;
  const std::string_view author = StringField(runtime::ObjectField(comment, "user"), "login");
  // Only the stored author is resolved here; login is compared as given, so the caller must pass
  // an already resolved one.
  if (!author.empty() && runtime::EqualFold(standingResolveLogin(c, author), login)) return true;
  return repo && standingMayPush(c, repo, login);
}

void issueCommentUserDefaults(json::Object& u, std::string_view login) {
  const std::string url = str(apiBaseURL) + "/users/" + str(login);
  // v is taken by value, so moving from it leaves url intact for the template call below.
  auto setIfAbsent = [&](std::string_view key, auto v) {
    if (!u.contains(key)) u[key] = std::move(v);
  };
  setIfAbsent("url", url);
  setIfAbsent("html_url", str(webBaseURL) + "/" + str(login));
  issueUserTemplates(u, url, false);
  setIfAbsent("type", "User");
  setIfAbsent("user_view_type", "public");
  setIfAbsent("gravatar_id", "");
  setIfAbsent("site_admin", false);
}

}  // namespace twin
