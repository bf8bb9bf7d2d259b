// GET /repos/{owner}/{repo}/issues/{issue_number}/comments: the comments of
// one issue or pull request, in id order, after an optional `since`, in
// pages with "prev" and "next" links that keep `since`.
//
// This file renders the issue comment object in its defining form: the
// stored record with the id as a number, defaults for what is unset, the
// reactions summary, pin and minimized null, and the author as the user
// record their login names. Rows are chosen by their stored issue_url, id and
// updated_at alone, and only the page's rows are rendered. Changes nothing
// stored; a non-empty page reads the twin time (each row may need it for a
// missing created_at).
#include "runtime/ctx.hpp"
#include "runtime/http_util.hpp"
#include "runtime/values.hpp"
#include "twin/error_envelope.hpp"
#include "twin/hosts.hpp"
#include "twin/kept_identities.hpp"
#include "twin/kept_list.hpp"
#include "twin/registers.hpp"
#include "twin/rest/issues/comments_paging.hpp"
#include "twin/rest/issues/wire.hpp"
#include "twin/rest/list_page.hpp"
#include "twin/rest/lookup.hpp"
#include "twin/rest/paging.hpp"
#include "twin/routes.hpp"

#include <optional>
#include <string>

namespace twin {

namespace {

using runtime::Field;
using runtime::Record;
using runtime::StringField;

std::string docsURL() { return std::string(docsBaseURL) + "/rest/issues/comments#list-issue-comments"; }

void notFound(runtime::Ctx& c) { c.JSON(404, ghErrorEnvelope("Not Found", docsURL(), 404)); }

bool unset(const json::Object& o, std::string_view key) {
  const json::Value* v = o.if_contains(key);
  return !v || !v->is_string() || v->get_string().empty();
}

// The author as the user record their login names (that record alone), else
// the stored object; completed with links, id, node id and avatar.
json::Value user(const runtime::Ctx& c, const json::Value* stored) {
  const json::Object* o = stored ? stored->if_object() : nullptr;
  if (!o) return nullptr;
  std::string login(StringField(o, "login"));
  json::Object u = json::Copy(*o);
  if (!login.empty()) {
    if (Record found = c.Store->Lookup(kRegUser, "login", login)) {
      u = *found;
      if (const std::string_view own = StringField(u, "login"); !own.empty())
        login = std::string(own);
      else
        u["login"] = login;
    }
  }
  if (login.empty()) return json::Value(std::move(u));
  const int64_t id = runtime::AsInt64(Field(u, "id"));
  if (!u.contains("id")) u["id"] = 0;
  if (!u.contains("node_id")) u["node_id"] = "U_" + std::to_string(id);
  if (unset(u, "avatar_url")) u["avatar_url"] = std::string(avatarBaseURL) + "/u/" + std::to_string(id) + "?v=4";
  const std::string url = std::string(apiBaseURL) + "/users/" + login;
  if (unset(u, "url")) u["url"] = url;
  if (unset(u, "html_url")) u["html_url"] = std::string(webBaseURL) + "/" + login;
  issueUserTemplates(u, url, true);
  if (unset(u, "type")) u["type"] = "User";
  if (unset(u, "user_view_type")) u["user_view_type"] = "public";
  if (!u.contains("gravatar_id")) u["gravatar_id"] = "";
  if (!u.contains("site_admin")) u["site_admin"] = false;
  return json::Value(std::move(u));
}

json::Object render(const runtime::Ctx& c, const json::Object& rec, const std::string& fullName, const std::string& n) {
  json::Object out = json::Copy(rec);
  const int64_t id = runtime::AsInt64(Field(rec, "id"));
  const std::string i = std::to_string(id);
  const std::string url = std::string(apiBaseURL) + "/repos/" + fullName + "/issues/comments/" + i;
  out["id"] = id;
  if (unset(out, "node_id")) out["node_id"] = "IC_" + i;
  if (!out.contains("body")) out["body"] = "";
  if (unset(out, "url")) out["url"] = url;
  if (unset(out, "html_url")) out["html_url"] = std::string(webBaseURL) + "/" + fullName + "/issues/" + n + "#issuecomment-" + i;
  if (unset(out, "issue_url")) out["issue_url"] = std::string(apiBaseURL) + "/repos/" + fullName + "/issues/" + n;
  const std::string now = issueNowText(c);
  if (unset(out, "created_at")) out["created_at"] = now;
  if (unset(out, "updated_at")) out["updated_at"] = out.at("created_at");
  if (unset(out, "author_association")) out["author_association"] = "NONE";
  if (!out.contains("performed_via_github_app")) out["performed_via_github_app"] = nullptr;
  out["pin"] = nullptr;
  out["minimized"] = nullptr;
  const json::Value* reactions = Field(rec, "reactions");
  if (!reactions || !reactions->is_object()) out["reactions"] = issueReactionsDefault(url);
  out["user"] = user(c, Field(rec, "user"));
  return out;
}

// Whether a record under K "#" n, or whose key is that ignoring case, is in
// the register.
bool hasKey(const runtime::Store& store, std::string_view reg, const std::string& k, bool folded) {
  if (!folded) return store.Get(reg, k) != nullptr;
  bool found = false;
  store.ForEach(reg, [&](const std::string& key, const Record&) { found = found || runtime::ToLower(key) == k; });
  return found;
}

bool subjectExists(const runtime::Store& store, const std::string& key, int64_t number) {
  const std::string k = key + "#" + std::to_string(number);
  for (bool folded : {false, true})
    for (std::string_view reg : {kRegIssue, kRegPullRequest})
      if (hasKey(store, reg, k, folded)) return true;
  bool found = false;
  store.ForEach(kRegPullRequest, [&](const std::string&, const Record& rec) {
    if (found || !rec || runtime::AsInt64(Field(rec, "number")) != number) return;
    found = runtime::ToLower(StringField(runtime::ObjectField(runtime::ObjectField(*rec, "base"), "repo"),
                                         "full_name")) == key;
  });
  return found;
}

}  // namespace

void Handle_iv_op_get_repos_owner_repo_issues_issue_number_comments(runtime::Ctx& c) {
  // A pure read: its answer follows from the world and the request alone
  // (one that read the time is never kept).
  c.ReusableAnswer();
  if (!c.Store) return notFound(c);
  const auto repository = lookupRepository(c, c.Path("owner"), c.Path("repo"),
                                           {.search = RepoSearch::KeyOrFullName, .match = NameMatch::Lower});
  if (!repository) return notFound(c);
  const std::optional<int64_t> number = issuePathNumber(c.Path("issue_number"));
  if (!number || !subjectExists(*c.Store, repository->key, *number)) return notFound(c);
  const std::string n = std::to_string(*number);
  const std::string& fullName = repository->fullName;

  const CommentPaging paging = commentPaging(c);
  const std::optional<int64_t> since = commentSince(c);
  const std::string inRepo = "/repos/" + repository->key + "/issues/";
  const std::string tail = "/issues/" + n;
  // The comments chosen by their stored issue_url, id and updated_at, kept
  // in id order across requests: a page costs the page.
  KeptRule<int64_t> rule{
      KeptIdentities::IssueComments(repository->key, *number, since),
      [&](const std::string&, const json::Object& rec) -> std::optional<int64_t> {
        const std::string url = runtime::ToLower(StringField(rec, "issue_url"));
        if (url.empty() || !url.ends_with(tail) || url.find(inRepo) == std::string::npos) return std::nullopt;
        if (since) {
          const std::optional<int64_t> updated = runtime::ParseUnixSeconds(Field(rec, "updated_at"));
          if (!updated || *updated <= *since) return std::nullopt;
        }
        return runtime::AsInt64(Field(rec, "id"));
      },
      [](int64_t a, int64_t b) { return a < b; }};
  ListPage page = keptListPage(*c.Store, keptList(*c.Store, rule), paging.page, paging.perPage,
                                     [&](const std::string&, const json::Object& rec, int64_t) {
                                       return json::Value(render(c, rec, fullName, n));
                                     });

  // The links keep the filter, so that following them pages the same list.
  const std::string base =
      pagingLinkPrefix(std::string(apiBaseURL) + "/repos/" + fullName + "/issues/" + n + "/comments",
                       {{"since", runtime::QueryGet(c.Query, "since")}}, paging.perPage);
  const std::string link = pagingLinkHeader(
      paging.page, pagingPageCount(page.total, paging.perPage),
      [&](int64_t target) { return base + std::to_string(target); }, {LinkRel::Prev, LinkRel::Next});
  if (link.empty()) return c.JSON(200, json::Value(std::move(page.rows)));
  c.JSONWithHeaders(200, json::Value(std::move(page.rows)), {{"Link", link}});
}

}  // namespace twin
