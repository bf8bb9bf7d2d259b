#include "twin/rest/pulls/wire.hpp"

#include "gitwire/object.hpp"
#include "runtime/values.hpp"
#include "twin/hosts.hpp"
#include "twin/pull_state.hpp"
#include "twin/registers.hpp"
#include "twin/rest/issues/wire.hpp"
#include "twin/rest/lookup.hpp"
#include "twin/rest/review_comments/wire.hpp"

#include <functional>
#include <limits>
#include <set>

namespace twin {

namespace {

using runtime::AsInt64;
using runtime::Field;
using runtime::StringField;

// The text of a field when it is a non-empty string, else the fallback.
std::string nonEmptyOr(const json::Object* rec, std::string_view key, std::string_view fallback) {
  const std::string_view s = StringField(rec, key);
  return std::string(s.empty() ? fallback : s);
}

std::string_view view(const boost::json::string& s) { return {s.data(), s.size()}; }

// The request's twin time as answers show it: UTC, whole seconds. Reading it
// makes the answer one of this request only.
std::string twinTimeText(const runtime::Ctx& c) {
  runtime::Instant now = c.Now();
  now.offset = 0;
  return runtime::FormatRFC3339(now);
}

// Sets the key only when the object lacks it (a stored null counts as set).
void ensure(json::Object& o, std::string_view key, json::Value v) {
  if (!o.contains(key)) o.emplace(key, std::move(v));
}

json::Object href(std::string_view link) {
  json::Object o;
  o["href"] = link;
  return o;
}

// The eight {"href"} objects of a pull request's "_links".
json::Object pullLinks(std::string_view self, std::string_view html, std::string_view issue, std::string_view comments,
                       std::string_view reviewComments, std::string_view reviewComment, std::string_view commits,
                       std::string_view statuses) {
  json::Object links;
  links["self"] = href(self);
  links["html"] = href(html);
  links["issue"] = href(issue);
  links["comments"] = href(comments);
  links["review_comments"] = href(reviewComments);
  links["review_comment"] = href(reviewComment);
  links["commits"] = href(commits);
  links["statuses"] = href(statuses);
  return links;
}

// The URL fields of a pull request, in its full and its list form alike, and
// their "_links".
void putPullURLs(json::Object& o, std::string_view fullName, const std::string& n, std::string_view statusSha) {
  ghPullURLFields(fullName, n, statusSha, [&](std::string_view key, json::Value v) { o[key] = std::move(v); });
}

}  // namespace

void ghPullURLFields(std::string_view fullName, std::string_view n, std::string_view statusSha,
                     const std::function<void(std::string_view, json::Value)>& put) {
  const std::string api = std::string(apiBaseURL) + "/repos/" + std::string(fullName);
  const std::string url = api + "/pulls/" + std::string(n);
  const std::string htmlURL = std::string(webBaseURL) + "/" + std::string(fullName) + "/pull/" + std::string(n);
  const std::string issueURL = api + "/issues/" + std::string(n);
  const std::string commitsURL = url + "/commits";
  const std::string reviewCommentsURL = url + "/comments";
  const std::string reviewCommentURL = api + "/pulls/comments{/number}";
  const std::string commentsURL = issueURL + "/comments";
  const std::string statusesURL = api + "/statuses/" + std::string(statusSha);
  put("url", json::Value(url));
  put("html_url", json::Value(htmlURL));
  put("diff_url", json::Value(htmlURL + ".diff"));
  put("patch_url", json::Value(htmlURL + ".patch"));
  put("issue_url", json::Value(issueURL));
  put("commits_url", json::Value(commitsURL));
  put("review_comments_url", json::Value(reviewCommentsURL));
  put("review_comment_url", json::Value(reviewCommentURL));
  put("comments_url", json::Value(commentsURL));
  put("statuses_url", json::Value(statusesURL));
  put("_links", json::Value(pullLinks(url, htmlURL, issueURL, commentsURL, reviewCommentsURL, reviewCommentURL,
                                      commitsURL, statusesURL)));
}

// ---- ids ----------------------------------------------------------------------------

std::string ghSyntheticSHA(const std::vector<std::string_view>& parts) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += '\0';
    joined += parts[i];
  }
  return runtime::Sha1Hex(joined);
}

int64_t ghSyntheticID(std::string_view text) {
  const std::string hex = runtime::Sha1Hex(text);
  uint64_t v = 0;
  for (size_t i = 0; i < 12 && i < hex.size(); ++i) {
    const char ch = hex[i];
    const uint64_t d = ch >= 'a' ? static_cast<uint64_t>(ch - 'a' + 10) : static_cast<uint64_t>(ch - '0');
    v = v << 4 | d;
  }
  return v == 0 ? 1 : static_cast<int64_t>(v);
}

std::string ghPathSegmentEscape(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char ch : s) {
    const bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                      ch == '-' || ch == '_' || ch == '.' || ch == '~' || ch == '$' || ch == '&' || ch == '+' ||
                      ch == ':' || ch == '=' || ch == '@';
    if (keep) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 0xF];
    }
  }
  return out;
}

// ---- ghSimpleUser ---------------------------------------------------------------------

const std::array<ghUserURLTemplate, 9>& ghUserURLTemplates() {
  static constexpr std::array<ghUserURLTemplate, 9> kTemplates = {{
      {"followers_url", "/followers"},
      {"following_url", "/following{/other_user}"},
      {"gists_url", "/gists{/gist_id}"},
      {"starred_url", "/starred{/owner}{/repo}"},
      {"subscriptions_url", "/subscriptions"},
      {"organizations_url", "/orgs"},
      {"repos_url", "/repos"},
      {"events_url", "/events{/privacy}"},
      {"received_events_url", "/received_events"},
  }};
  return kTemplates;
}

const std::array<ghUserURLTemplate, 36>& ghRepoURLTemplates() {
  static constexpr std::array<ghUserURLTemplate, 36> kTemplates = {{
      {"archive_url", "/{archive_format}{/ref}"},
      {"assignees_url", "/assignees{/user}"},
      {"blobs_url", "/git/blobs{/sha}"},
      {"branches_url", "/branches{/branch}"},
      {"collaborators_url", "/collaborators{/collaborator}"},
      {"comments_url", "/comments{/number}"},
      {"commits_url", "/commits{/sha}"},
      {"compare_url", "/compare/{base}...{head}"},
      {"contents_url", "/contents/{+path}"},
      {"contributors_url", "/contributors"},
      {"deployments_url", "/deployments"},
      {"downloads_url", "/downloads"},
      {"events_url", "/events"},
      {"forks_url", "/forks"},
      {"git_commits_url", "/git/commits{/sha}"},
      {"git_refs_url", "/git/refs{/sha}"},
      {"git_tags_url", "/git/tags{/sha}"},
      {"issue_comment_url", "/issues/comments{/number}"},
      {"issue_events_url", "/issues/events{/number}"},
      {"issues_url", "/issues{/number}"},
      {"keys_url", "/keys{/key_id}"},
      {"labels_url", "/labels{/name}"},
      {"languages_url", "/languages"},
      {"merges_url", "/merges"},
      {"milestones_url", "/milestones{/number}"},
      {"notifications_url", "/notifications{?since,all,participating}"},
      {"pulls_url", "/pulls{/number}"},
      {"releases_url", "/releases{/id}"},
      {"stargazers_url", "/stargazers"},
      {"statuses_url", "/statuses/{sha}"},
      {"subscribers_url", "/subscribers"},
      {"subscription_url", "/subscription"},
      {"tags_url", "/tags"},
      {"teams_url", "/teams"},
      {"trees_url", "/git/trees{/sha}"},
      {"hooks_url", "/hooks"},
  }};
  return kTemplates;
}

void ghSimpleUserFill(json::Object& user, std::string_view login) {
  // Answers build many users: a default's text is made only when the key is
  // missing.
  auto fill = [&user](std::string_view key, auto&& make) {
    if (!user.contains(key)) user.emplace(key, make());
  };
  fill("login", [&] { return json::Value(login); });
  int64_t id = AsInt64(Field(user, "id"));
  if (id == 0) {
    id = ghSyntheticID("state_user:" + runtime::ToLower(login));
    user["id"] = id;
  }
  const std::string u = std::string(apiBaseURL) + "/users/" + std::string(login);
  fill("node_id", [&] { return json::Value(legacyNodeID("User", id)); });
  fill("avatar_url", [&] { return json::Value(std::string(avatarBaseURL) + "/u/" + std::to_string(id) + "?v=4"); });
  fill("gravatar_id", [] { return json::Value(""); });
  fill("url", [&] { return json::Value(u); });
  fill("html_url", [&] { return json::Value(std::string(webBaseURL) + "/" + std::string(login)); });
  for (const ghUserURLTemplate& t : ghUserURLTemplates())
    fill(t.key, [&] { return json::Value(u + std::string(t.suffix)); });
  fill("type", [] { return json::Value("User"); });
  fill("site_admin", [] { return json::Value(false); });
  fill("user_view_type", [] { return json::Value("public"); });
}

json::Value ghSimpleUser(const runtime::Ctx& c, const json::Value& v) {
  const json::Object* given = v.if_object();
  if (!given) return v;
  const std::string login(StringField(*given, "login"));
  // The user embedded in the pull request wins over the user register: its
  // keys first, then the register's keys it lacks.
  json::Object out(given->size() + 20);
  for (const auto& kv : *given) out.emplace(kv.key(), json::Copy(kv.value()));
  if (!login.empty() && c.Store) {
    if (runtime::Record rec = c.Store->Lookup(kRegUser, "login", login)) {
      for (const auto& kv : *rec)
        if (!out.contains(kv.key())) out.emplace(kv.key(), json::Copy(kv.value()));
    }
  }
  if (!login.empty()) ghSimpleUserFill(out, login);
  return out;
}

json::Array ghSimpleUsers(const runtime::Ctx& c, const json::Array& list) {
  json::Array out;
  out.reserve(list.size());
  for (const json::Value& v : list) out.push_back(ghSimpleUser(c, v));
  return out;
}

json::Value ghSimpleUserForLogin(const runtime::Ctx& c, std::string_view login) {
  json::Object o;
  o["login"] = login;
  return ghSimpleUser(c, json::Value(std::move(o)));
}

// ---- ghPullRequestRef and ghPullRequest --------------------------------------------------

json::Object ghPullRequestRef(const runtime::Ctx& c, const json::Object& pull, std::string_view side,
                              const ghPullRefDefaults& d) {
  // A stored side that is not an object counts as absent.
  const json::Object* s = runtime::ObjectField(pull, side);
  const std::string ref = nonEmptyOr(s, "ref", d.ref);
  json::Object out;
  out["label"] = nonEmptyOr(s, "label", d.ownerLogin + ":" + ref);
  out["ref"] = ref;
  out["sha"] = nonEmptyOr(s, "sha", d.sha);
  const json::Value* repo = Field(s, "repo");
  out["repo"] = repo ? *repo : d.repo;
  const json::Value* user = Field(s, "user");
  out["user"] = user ? ghSimpleUser(c, *user) : d.user;
  return out;
}

namespace {

// Readers of the stored pull request with the full object's defaults.
namespace ivGetPull {

std::string String(const json::Object& rec, std::string_view key, std::string_view fallback) {
  const json::Value* v = Field(rec, key);
  return v && v->is_string() ? std::string(view(v->get_string())) : std::string(fallback);
}

bool Bool(const json::Object& rec, std::string_view key, bool fallback) {
  const json::Value* v = Field(rec, key);
  return v && v->is_bool() ? v->get_bool() : fallback;
}

json::Value Nullable(const json::Object& rec, std::string_view key) {
  const json::Value* v = Field(rec, key);
  return v ? json::Copy(*v) : json::Value(nullptr);
}

json::Value Array(const json::Object& rec, std::string_view key) {
  const json::Value* v = Field(rec, key);
  return v && v->is_array() ? json::Copy(*v) : json::Value(json::Array());
}

int64_t Int(const json::Object& rec, std::string_view key, int64_t fallback) {
  const json::Value* v = Field(rec, key);
  return !v || v->is_null() ? fallback : AsInt64(v);
}

// OWNER for the repository's owner, COLLABORATOR for a login named as text
// in its collaborators, else NONE (a stored association wins before this).
std::string AuthorAssociation(const json::Object& repo, std::string_view login) {
  if (login.empty()) return "NONE";
  std::string owner(StringField(runtime::ObjectField(repo, "owner"), "login"));
  if (owner.empty()) {
    const std::string_view full = StringField(repo, "full_name");
    const size_t slash = full.find('/');
    if (slash != std::string_view::npos && slash > 0) owner = std::string(full.substr(0, slash));
  }
  if (!owner.empty() && runtime::EqualFold(owner, login)) return "OWNER";
  if (const json::Value* list = Field(repo, "collaborators"); list && list->is_array()) {
    for (const json::Value& e : list->get_array()) {
      if (const auto* s = e.if_string(); s && runtime::EqualFold(view(*s), login)) return "COLLABORATOR";
    }
  }
  return "NONE";
}

}  // namespace ivGetPull

}  // namespace

PullCommentCounts pullCommentCounts(const runtime::Ctx& c, const std::string& repoKey, int64_t number) {
  if (!c.Store) return {};
  return {issueCommentCount(*c.Store, repoKey, number), reviewCommentCountOn(c, repoKey, number)};
}

json::Object ghPullRequest(runtime::Ctx& c, const json::Object& repository, const json::Object& pull,
                           std::string_view owner, std::string_view repo, std::string_view pullNumber) {
  using namespace ivGetPull;

  // Derived repository values.
  std::string full(StringField(repository, "full_name"));
  if (full.empty()) full = std::string(owner) + "/" + std::string(repo);
  std::string ownerLogin(owner), repoName(repo);
  if (const size_t slash = full.find('/'); slash != std::string::npos) {
    ownerLogin = full.substr(0, slash);
    repoName = full.substr(slash + 1);
  }
  if (const std::string_view l = StringField(runtime::ObjectField(repository, "owner"), "login"); !l.empty()) {
    ownerLogin = std::string(l);
  }
  const std::string defaultRef = nonEmptyOr(&repository, "default_branch", "main");
  const std::string lowerFull = runtime::ToLower(full);
  // The repository object and the owner user are only defaults of the
  // head, the base and the author; most stored pull requests carry all
  // three, so they are built only when some side lacks them.
  const json::Object* headSide = runtime::ObjectField(pull, "head");
  const json::Object* baseSide = runtime::ObjectField(pull, "base");
  const bool needRepo = !Field(headSide, "repo") || !Field(baseSide, "repo");
  const bool needOwner = !Field(headSide, "user") || !Field(baseSide, "user") || !Field(pull, "user");
  json::Value repoValue;
  if (needRepo) {
    json::Object repoObject = json::Copy(repository);
    ensure(repoObject, "name", json::Value(repoName));
    ensure(repoObject, "full_name", json::Value(full));
    ensure(repoObject, "id", json::Value(ghSyntheticID("state_repository:" + lowerFull)));
    repoValue = std::move(repoObject);
  }

  const int64_t number = Int(pull, "number", AsInt64(json::Value(pullNumber)));
  const std::string n = std::to_string(number);
  // A synthetic SHA stands in only where the stored record has none.
  auto synthetic = [](const json::Object* side, std::vector<std::string_view> parts) {
    return StringField(side, "sha").empty() ? ghSyntheticSHA(parts) : std::string();
  };
  const std::string headSHA = synthetic(headSide, {"head", full, n});
  const std::string baseSHA = synthetic(baseSide, {"base", full, defaultRef});

  const json::Value ownerUser =
      ownerLogin.empty() || !needOwner ? json::Value(nullptr) : ghSimpleUserForLogin(c, ownerLogin);
  const json::Value* storedId = Field(pull, "id");
  const int64_t id = storedId && !storedId->is_null()
                         ? AsInt64(storedId)
                         : ghSyntheticID("state_pull_request:" + lowerFull + "#" + n);
  // Stepped on every answer: the clock's step is part of the operation's
  // contract with later timestamps. The time itself is read only when the
  // answer shows it.
  c.StepClock();

  json::Object head = ghPullRequestRef(c, pull, "head", {defaultRef, ownerLogin, headSHA, repoValue, ownerUser});
  json::Object base = ghPullRequestRef(c, pull, "base", {defaultRef, ownerLogin, baseSHA, repoValue, ownerUser});
  const std::string headSha(StringField(head, "sha"));
  const json::Value* storedUser = Field(pull, "user");
  json::Value user = storedUser ? ghSimpleUser(c, *storedUser) : ownerUser;

  json::Object out;
  out.reserve(48);
  // Identity and links.
  out["id"] = id;
  out["node_id"] = String(pull, "node_id", legacyNodeID("PullRequest", id));
  out["number"] = number;
  putPullURLs(out, full, n, headSha);

  // State and content.
  out["state"] = String(pull, "state", "open");
  out["locked"] = Bool(pull, "locked", false);
  out["title"] = String(pull, "title", "");
  out["body"] = Nullable(pull, "body");
  out["labels"] = Array(pull, "labels");
  out["milestone"] = Nullable(pull, "milestone");
  out["active_lock_reason"] = Nullable(pull, "active_lock_reason");
  out["draft"] = Bool(pull, "draft", false);
  out["auto_merge"] = Nullable(pull, "auto_merge");

  // People.
  const std::string userLogin = user.is_object() ? std::string(StringField(user.get_object(), "login")) : "";
  const json::Value* assignee = Field(pull, "assignee");
  const json::Value* assignees = Field(pull, "assignees");
  const json::Value* reviewers = Field(pull, "requested_reviewers");
  const json::Value* mergedBy = Field(pull, "merged_by");
  out["assignee"] = assignee ? ghSimpleUser(c, *assignee) : json::Value(nullptr);
  out["assignees"] = assignees && assignees->is_array() ? ghSimpleUsers(c, assignees->get_array()) : json::Array();
  out["requested_reviewers"] =
      reviewers && reviewers->is_array() ? ghSimpleUsers(c, reviewers->get_array()) : json::Array();
  out["requested_teams"] = Array(pull, "requested_teams");
  out["author_association"] = String(pull, "author_association", AuthorAssociation(repository, userLogin));
  out["merged_by"] = mergedBy ? ghSimpleUser(c, *mergedBy) : json::Value(nullptr);
  out["user"] = std::move(user);

  // Times.
  const json::Value* storedCreated = Field(pull, "created_at");
  const std::string created =
      storedCreated && storedCreated->is_string() ? String(pull, "created_at", "") : twinTimeText(c);
  out["created_at"] = created;
  out["updated_at"] = String(pull, "updated_at", created);
  out["closed_at"] = Nullable(pull, "closed_at");
  out["merged_at"] = Nullable(pull, "merged_at");

  // Merge state: a finished pull request has nothing left to merge.
  const bool finished = pullIsClosed(pull);
  const std::string_view storedMergeableState = StringField(pull, "mergeable_state");
  out["merged"] = Bool(pull, "merged", false);
  out["mergeable"] = finished ? json::Value(nullptr) : Nullable(pull, "mergeable");
  out["rebaseable"] = finished ? json::Value(nullptr) : Nullable(pull, "rebaseable");
  out["mergeable_state"] = finished || storedMergeableState.empty() ? std::string("unknown")
                                                                    : std::string(storedMergeableState);
  const json::Value* storedMergeSha = Field(pull, "merge_commit_sha");
  out["merge_commit_sha"] =
      pullMergeCommitSha(c, owner, repo, pull,
                         storedMergeSha ? json::Copy(*storedMergeSha) : json::Value(ghSyntheticSHA({"merge", full, n})));
  out["maintainer_can_modify"] = Bool(pull, "maintainer_can_modify", true);

  // Counts: what the pull request's comment lists hold for this caller.
  const PullCommentCounts counts =
      pullCommentCounts(c, runtime::ToLower(std::string(owner) + "/" + std::string(repo)), number);
  out["comments"] = counts.comments;
  out["review_comments"] = counts.reviewComments;
  out["commits"] = Int(pull, "commits", 1);
  out["additions"] = Int(pull, "additions", 0);
  out["deletions"] = Int(pull, "deletions", 0);
  out["changed_files"] = Int(pull, "changed_files", 0);

  out["head"] = std::move(head);
  out["base"] = std::move(base);
  return out;
}

// ---- ghPullRequestSimple and ghLabel ---------------------------------------------------------

namespace ivPullsList {

std::string ownerOf(std::string_view full) {
  const size_t slash = full.find('/');
  return std::string(slash == std::string_view::npos ? full : full.substr(0, slash));
}

std::string nameOf(std::string_view full) {
  const size_t slash = full.find('/');
  return std::string(slash == std::string_view::npos ? full : full.substr(slash + 1));
}

namespace {

// The repository record for a full name, as the list finds its own: under
// the name lower-cased, else as sent, else by key or full_name ignoring case.
runtime::ConstRecord findRepo(const runtime::Ctx& c, std::string_view name) {
  return findRepositoryRecord(c, name, {.keyAsSent = true});
}

runtime::ConstRecord findUser(const runtime::Ctx& c, std::string_view login) {
  if (login.empty() || !c.Store) return nullptr;
  if (runtime::ConstRecord r = c.Store->Get(kRegUser, login)) return r;
  if (runtime::ConstRecord r = c.Store->Get(kRegUser, runtime::ToLower(login))) return r;
  runtime::ConstRecord found;
  c.Store->ForEach(kRegUser, [&](const std::string& key, const runtime::Record& rec) {
    if (found || !rec) return;
    if (runtime::EqualFold(key, login) || runtime::EqualFold(StringField(rec, "login"), login)) found = rec;
  });
  return found;
}

runtime::ConstRecord findTeam(const runtime::Ctx& c, std::string_view slug) {
  if (slug.empty() || !c.Store) return nullptr;
  if (runtime::ConstRecord r = c.Store->Get(kRegTeam, slug)) return r;
  runtime::ConstRecord found;
  c.Store->ForEach(kRegTeam, [&](const std::string& key, const runtime::Record& rec) {
    if (found || !rec) return;
    if (runtime::EqualFold(key, slug) || runtime::EqualFold(StringField(rec, "slug"), slug)) found = rec;
  });
  return found;
}

// Adds every key of the record that the object lacks.
void addMissing(json::Object& o, const runtime::ConstRecord& rec) {
  if (!rec) return;
  for (const auto& kv : *rec) ensure(o, kv.key(), kv.value());
}

// The digits after the last "#" of a key; 0 without them.
int64_t numberFromKey(std::string_view key) {
  const size_t hash = key.rfind('#');
  if (hash == std::string_view::npos) return 0;
  return runtime::ParseDecimalInt64(key.substr(hash + 1)).value_or(0);
}

// A stored user as the list shows it: a login text becomes an object, the
// user register fills what it lacks, and the URL defaults are built from the
// login as the object spells it. No id or node id is made up. Nothing for a
// value that names no user.
std::optional<json::Object> user(const runtime::Ctx& c, const json::Value* v) {
  json::Object o;
  if (const auto* s = v ? v->if_string() : nullptr; s && !s->empty()) {
    o["login"] = *s;
  } else if (const auto* obj = v ? v->if_object() : nullptr) {
    o = *obj;
  } else {
    return std::nullopt;
  }
  const json::Value* l = Field(o, "login");
  const bool hadLogin = l && l->is_string();
  std::string login = hadLogin ? std::string(view(l->get_string())) : std::string();
  addMissing(o, findUser(c, login));
  if (!hadLogin) login = std::string(StringField(o, "login"));
  if (login.empty()) return o;

  ensure(o, "gravatar_id", json::Value(""));
  ensure(o, "avatar_url", json::Value(std::string(avatarBaseURL) + "/u/" + ghPathSegmentEscape(login)));
  ensure(o, "url", json::Value(std::string(apiBaseURL) + "/users/" + login));
  ensure(o, "html_url", json::Value(std::string(webBaseURL) + "/" + login));
  const std::string u(StringField(o, "url"));
  for (const ghUserURLTemplate& t : ghUserURLTemplates()) ensure(o, t.key, json::Value(u + std::string(t.suffix)));
  ensure(o, "type", json::Value("User"));
  ensure(o, "site_admin", json::Value(false));
  ensure(o, "user_view_type", json::Value("public"));
  return o;
}

// The login the user rendered from a stored value shows (as StringField
// reads it), without rendering it: nothing when user() yields nothing. A
// login text is the login; an object's login is its own when a string (the
// user register only adds keys an object lacks, and it is looked up by that
// login), else "" (without a login no register record is found).
std::optional<std::string> userLogin(const json::Value* v) {
  if (const auto* s = v ? v->if_string() : nullptr; s && !s->empty()) return std::string(view(*s));
  if (const auto* obj = v ? v->if_object() : nullptr) return std::string(StringField(*obj, "login"));
  return std::nullopt;
}

json::Value userOrNull(const runtime::Ctx& c, const json::Value* v) {
  std::optional<json::Object> u = user(c, v);
  return u ? json::Value(std::move(*u)) : json::Value(nullptr);
}

json::Array userList(const runtime::Ctx& c, const json::Value* v) {
  json::Array out;
  if (!v || !v->is_array()) return out;
  for (const json::Value& e : v->get_array()) {
    if (std::optional<json::Object> u = user(c, &e)) out.push_back(std::move(*u));
  }
  return out;
}

json::Array teamList(const runtime::Ctx& c, const json::Value* v) {
  json::Array out;
  if (!v || !v->is_array()) return out;
  for (const json::Value& e : v->get_array()) {
    json::Object o;
    if (const auto* s = e.if_string(); s && !s->empty()) {
      o["slug"] = *s;
    } else if (const auto* obj = e.if_object()) {
      o = *obj;
    } else {
      continue;
    }
    addMissing(o, findTeam(c, StringField(o, "slug")));
    const std::string slug(StringField(o, "slug"));
    if (!slug.empty()) {
      ensure(o, "name", json::Value(slug));
      ensure(o, "description", json::Value(nullptr));
      ensure(o, "permission", json::Value("pull"));
      ensure(o, "type", json::Value("organization"));
    }
    out.push_back(std::move(o));
  }
  return out;
}

json::Array labels(const json::Value* v, std::string_view fullName) {
  json::Array out;
  if (!v || !v->is_array()) return out;
  for (const json::Value& e : v->get_array()) {
    if (std::optional<json::Object> l = ghLabel(e, fullName)) out.push_back(std::move(*l));
  }
  return out;
}

// A repository object as the list shows it: the stored object (or none),
// completed from the repository register and given its name, links, private
// flag and owner user.
json::Object repoEmbed(const runtime::Ctx& c, const json::Object* stored, std::string_view fullName) {
  json::Object o = stored ? json::Copy(*stored) : json::Object();
  std::string full(fullName);
  if (full.empty()) full = std::string(StringField(o, "full_name"));
  addMissing(o, findRepo(c, full));
  if (full.empty()) full = std::string(StringField(o, "full_name"));
  if (full.empty()) return o;

  ensure(o, "name", json::Value(nameOf(full)));
  ensure(o, "full_name", json::Value(full));
  ensure(o, "private", json::Value(false));
  ensure(o, "html_url", json::Value(std::string(webBaseURL) + "/" + full));
  ensure(o, "url", json::Value(std::string(apiBaseURL) + "/repos/" + full));
  const json::Value* owner = Field(o, "owner");
  if (owner && owner->is_object()) {
    o["owner"] = userOrNull(c, owner);
  } else if (!owner) {
    json::Value login(json::Object{{"login", ownerOf(full)}});
    o["owner"] = userOrNull(c, &login);
  }
  return o;
}

// The tip of the repository's branch named ref (ignoring case) from the
// branch rows; "" when no row gives one.
std::string branchSha(const runtime::Ctx& c, std::string_view lowerFull, std::string_view ref) {
  if (ref.empty() || !c.Store) return "";
  const std::string prefix = std::string(lowerFull) + "#";
  std::string found;
  c.Store->ForEach(kRegBranch, [&](const std::string& key, const runtime::Record& rec) {
    if (!found.empty() || !rec) return;
    if (!runtime::EqualFold(StringField(rec, "name"), ref)) return;
    const bool belongs = runtime::ToLower(key).rfind(prefix, 0) == 0 ||
                         runtime::ToLower(StringField(runtime::ObjectField(*rec, "repo"), "full_name")) == lowerFull ||
                         runtime::ToLower(StringField(rec, "repository_full_name")) == lowerFull;
    if (!belongs) return;
    std::string_view sha = StringField(rec, "sha");
    if (sha.empty()) sha = StringField(runtime::ObjectField(*rec, "commit"), "sha");
    if (!sha.empty()) found = std::string(sha);
  });
  return found;
}

// The ref and label of a stored head or base: the stored ones when they
// are non-empty strings; else the default ref, and the login of the side's
// user (the stored user, else the owner login) with ":" and the ref, or the
// ref alone without a login.
ghPullListSide sideFacts(const json::Value* stored, const ghPullListRepo& r, std::string_view defaultRef) {
  const json::Object* side = stored ? stored->if_object() : nullptr;
  ghPullListSide f;
  f.ref = nonEmptyOr(side, "ref", defaultRef);
  f.label = std::string(StringField(side, "label"));
  if (f.label.empty()) {
    std::optional<std::string> login = userLogin(Field(side, "user"));
    if (!login && !r.ownerLogin.empty()) login = r.ownerLogin;
    f.label = login && !login->empty() ? *login + ":" + f.ref : f.ref;
  }
  return f;
}

// The head or base as the list shows it: the stored side with every key
// kept, its ref, user, label, sha and repository filled in.
json::Object ref(const runtime::Ctx& c, const json::Value* stored, const ghPullListRepo& r,
                 const ghPullListSide& facts) {
  const json::Object* side = stored ? stored->if_object() : nullptr;
  // Every stored key is kept but the user and the repository, which are
  // rendered from the stored values below (copying them first would be
  // wasted work on the largest part of the row).
  json::Object o;
  if (side) {
    o.reserve(side->size() + 2);
    for (const auto& kv : *side)
      if (kv.key() != "user" && kv.key() != "repo") o.emplace(kv.key(), json::Copy(kv.value()));
  }
  o["ref"] = facts.ref;

  std::optional<json::Object> u = user(c, Field(side, "user"));
  if (!u && !r.ownerLogin.empty()) {
    json::Value login(json::Object{{"login", r.ownerLogin}});
    u = user(c, &login);
  }
  o["user"] = u ? json::Value(std::move(*u)) : json::Value(nullptr);

  o["label"] = facts.label;
  if (StringField(o, "sha").empty()) o["sha"] = branchSha(c, r.lowerFullName, facts.ref);

  const json::Value* repo = Field(side, "repo");
  if (repo && repo->is_object()) {
    const json::Object& embedded = repo->get_object();
    json::Object rendered = repoEmbed(c, &embedded, StringField(embedded, "full_name"));
    o["repo"] = std::move(rendered);
  } else if (repo && repo->is_null()) {
    o["repo"] = nullptr;
  } else {
    o["repo"] = repoEmbed(c, nullptr, r.fullName);
  }
  return o;
}

// OWNER, COLLABORATOR (a login named as text in the collaborators), else
// CONTRIBUTOR; NONE only without a login.
std::string assoc(const json::Object* repo, std::string_view login) {
  if (login.empty()) return "NONE";
  std::string owner(StringField(runtime::ObjectField(repo, "owner"), "login"));
  if (owner.empty()) owner = ownerOf(StringField(repo, "full_name"));
  if (runtime::EqualFold(owner, login)) return "OWNER";
  if (const json::Value* list = Field(repo, "collaborators"); list && list->is_array()) {
    for (const json::Value& e : list->get_array()) {
      if (const auto* s = e.if_string(); s && runtime::EqualFold(view(*s), login)) return "COLLABORATOR";
    }
  }
  return "CONTRIBUTOR";
}

// Stored keys the list form does not copy: the fourteen details of the full
// object it never shows, and the keys it always renders anew.
const std::set<std::string_view> kReplacedKeys = {
    // never shown
    "mergeable", "mergeable_state", "rebaseable", "commits", "additions", "deletions", "changed_files", "merged_by",
    "maintainer_can_modify", "comments", "review_comments", "merged", "repository_full_name", "repository",
    // always rendered
    "number", "merge_commit_sha", "head", "base", "user", "assignee", "assignees", "requested_reviewers",
    "requested_teams", "labels", "url", "html_url", "diff_url", "patch_url", "issue_url", "commits_url",
    "review_comments_url", "review_comment_url", "comments_url", "statuses_url", "_links"};

}  // namespace

}  // namespace ivPullsList

ghPullListRepo ghPullListRepoOf(const runtime::Ctx& c, const json::Object* record, std::string_view owner,
                                std::string_view repo) {
  ghPullListRepo r;
  r.ctx = &c;
  r.record = record;
  r.fullName = std::string(StringField(record, "full_name"));
  if (r.fullName.empty()) r.fullName = std::string(owner) + "/" + std::string(repo);
  r.ownerLogin = std::string(StringField(runtime::ObjectField(record, "owner"), "login"));
  if (r.ownerLogin.empty()) r.ownerLogin = ivPullsList::ownerOf(r.fullName);
  const json::Value* branch = Field(record, "default_branch");
  r.defaultBranch = branch && branch->is_string() ? std::string(view(branch->get_string())) : std::string();
  r.lowerFullName = runtime::ToLower(owner) + "/" + runtime::ToLower(repo);
  return r;
}

int64_t ghPullListNumberOf(std::string_view key, const json::Object& pull) {
  const int64_t number = AsInt64(Field(pull, "number"));
  return number != 0 ? number : ivPullsList::numberFromKey(key);
}

// The row keeps the stored state and times as they are (none of them is
// replaced), and gets these defaults only when they are missing.
const json::Value& ghPullListStateOf(const json::Object& pull) {
  static const json::Value kOpen("open");
  const json::Value* v = Field(pull, "state");
  return v ? *v : kOpen;
}

const json::Value& ghPullListRepo::twinTime() const {
  if (!time) time = json::Value(ctx ? twinTimeText(*ctx) : std::string());
  return *time;
}

const json::Value& ghPullListTimeOf(const json::Object& pull, std::string_view timeKey, const ghPullListRepo& r) {
  const json::Value* v = Field(pull, timeKey);
  return v ? *v : r.twinTime();
}

ghPullListSide ghPullListHeadOf(const json::Object& pull, const ghPullListRepo& r) {
  return ivPullsList::sideFacts(Field(pull, "head"), r, "");
}

ghPullListSide ghPullListBaseOf(const json::Object& pull, const ghPullListRepo& r) {
  return ivPullsList::sideFacts(Field(pull, "base"), r, r.defaultBranch);
}

json::Object ghPullRequestSimple(const runtime::Ctx& c, std::string_view key, const json::Object& pull,
                                 const ghPullListRepo& r) {
  using namespace ivPullsList;
  // A copy of the stored record without the keys that are always rendered
  // anew or removed: they would only be copied to be replaced.
  json::Object row;
  row.reserve(pull.size() + 24);
  for (const auto& kv : pull)
    if (!kReplacedKeys.count(kv.key())) row.emplace(kv.key(), json::Copy(kv.value()));

  const int64_t number = ghPullListNumberOf(key, pull);
  row["number"] = number;
  ensure(row, "id", json::Value(number));
  ensure(row, "node_id", json::Value("PR_kwDO" + std::to_string(AsInt64(Field(row, "id")))));
  ensure(row, "state", ghPullListStateOf(pull));
  ensure(row, "locked", json::Value(false));
  ensure(row, "draft", json::Value(false));
  ensure(row, "title", json::Value(""));
  ensure(row, "body", json::Value(nullptr));
  ensure(row, "active_lock_reason", json::Value(nullptr));
  ensure(row, "closed_at", json::Value(nullptr));
  ensure(row, "merged_at", json::Value(nullptr));
  ensure(row, "created_at", ghPullListTimeOf(pull, "created_at", r));
  ensure(row, "updated_at", ghPullListTimeOf(pull, "updated_at", r));

  // The defaults above (an open state, no merged_at) finish no pull request,
  // so the stored record tells the same as the row rendered so far.
  const json::Value* storedMergeSha = Field(pull, "merge_commit_sha");
  json::Value mergeSha = pullMergeCommitSha(c, ownerOf(r.fullName), nameOf(r.fullName), pull,
                                            storedMergeSha ? json::Copy(*storedMergeSha) : json::Value(nullptr));
  row["merge_commit_sha"] = std::move(mergeSha);
  ensure(row, "milestone", json::Value(nullptr));
  ensure(row, "auto_merge", json::Value(nullptr));

  json::Object head = ref(c, Field(pull, "head"), r, ghPullListHeadOf(pull, r));
  json::Object base = ref(c, Field(pull, "base"), r, ghPullListBaseOf(pull, r));
  std::string statusSha(StringField(head, "sha"));
  if (statusSha.empty()) statusSha = std::string(StringField(base, "sha"));
  row["head"] = std::move(head);
  row["base"] = std::move(base);

  json::Value renderedUser = userOrNull(c, Field(pull, "user"));
  const std::string login =
      renderedUser.is_object() ? std::string(StringField(renderedUser.get_object(), "login")) : std::string();
  row["user"] = std::move(renderedUser);
  const json::Value* assignee = Field(pull, "assignee");
  row["assignee"] = assignee && assignee->is_object() ? userOrNull(c, assignee) : json::Value(nullptr);
  row["assignees"] = userList(c, Field(pull, "assignees"));
  row["requested_reviewers"] = userList(c, Field(pull, "requested_reviewers"));
  row["requested_teams"] = teamList(c, Field(pull, "requested_teams"));
  row["labels"] = labels(Field(pull, "labels"), r.fullName);
  if (StringField(pull, "author_association").empty()) row["author_association"] = assoc(r.record, login);

  const std::string n = std::to_string(number);
  putPullURLs(row, r.fullName, n, statusSha);

  return row;
}

std::optional<json::Object> ghLabel(const json::Value& stored, std::string_view fullName) {
  json::Object o;
  if (const auto* s = stored.if_string(); s && !s->empty()) {
    o["name"] = *s;
  } else if (const auto* obj = stored.if_object()) {
    o = *obj;
  } else {
    return std::nullopt;
  }
  const std::string name(StringField(o, "name"));
  ensure(o, "url",
         json::Value(std::string(apiBaseURL) + "/repos/" + std::string(fullName) + "/labels/" +
                     ghPathSegmentEscape(name)));
  ensure(o, "description", json::Value(nullptr));
  ensure(o, "color", json::Value("ededed"));
  ensure(o, "default", json::Value(false));
  return o;
}

// ---- ghDiffEntry --------------------------------------------------------------------------

std::string ghDiffEntryBlobSHA(int64_t number, std::string_view filename, std::string_view patch) {
  return gitwire::Hash("blob", std::to_string(number) + "\n" + std::string(filename) + "\n" + std::string(patch));
}

json::Object ghDiffEntry(const json::Object& row, int64_t number, std::string_view fullName,
                         std::string_view headSha) {
  const json::Value* filenameV = Field(row, "filename");
  const std::string filename = filenameV && filenameV->is_string() ? std::string(view(filenameV->get_string())) : "";
  const std::string status = nonEmptyOr(&row, "status", "modified");
  const json::Value* patch = Field(row, "patch");
  const bool hasPatch = patch && patch->is_string();
  const std::string patchText = hasPatch ? std::string(view(patch->get_string())) : std::string();

  json::Object out;
  const json::Value* sha = Field(row, "sha");
  if (sha && sha->is_string() && !sha->get_string().empty()) {
    out["sha"] = json::Copy(*sha);
  } else if ((sha && sha->is_null()) || status == "removed") {
    out["sha"] = nullptr;
  } else {
    out["sha"] = ghDiffEntryBlobSHA(number, filename, patchText);
  }
  out["filename"] = filename;
  out["status"] = status;
  const int64_t additions = AsInt64(Field(row, "additions"));
  const int64_t deletions = AsInt64(Field(row, "deletions"));
  out["additions"] = additions;
  out["deletions"] = deletions;
  const json::Value* changes = Field(row, "changes");
  int64_t sum = 0;
  if (changes && !changes->is_null()) {
    sum = AsInt64(changes);
  } else if (__builtin_add_overflow(additions, deletions, &sum)) {
    // Stored counts near the 64-bit bounds: stay at the bound they lean on.
    sum = additions > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  out["changes"] = sum;
  const std::string web = std::string(webBaseURL) + "/" + std::string(fullName);
  const std::string head(headSha);
  out["blob_url"] = nonEmptyOr(&row, "blob_url", web + "/blob/" + head + "/" + filename);
  out["raw_url"] = nonEmptyOr(&row, "raw_url", web + "/raw/" + head + "/" + filename);
  out["contents_url"] = nonEmptyOr(&row, "contents_url", std::string(apiBaseURL) + "/repos/" +
                                                             std::string(fullName) + "/contents/" + filename +
                                                             "?ref=" + head);
  if (hasPatch) out["patch"] = json::Copy(*patch);
  if (const std::string_view prev = StringField(row, "previous_filename"); !prev.empty()) {
    out["previous_filename"] = prev;
  }
  return out;
}

}  // namespace twin
