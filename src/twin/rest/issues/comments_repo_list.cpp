// GET /repos/{owner}/{repo}/issues/comments: the comments of every issue and
// pull request of a repository, after an optional `since`, sorted by
// creation or update time (descending only with a `sort` and
// direction=desc), in pages with next, last, first and prev links that keep
// the request's query.
//
// Rows are chosen and ordered by their stored issue_url, times and id
// alone, and only the page's rows are rendered, in this list's own form:
// stored values win, defaults only for the url, html_url, body, author
// association and reactions, and the author as the user record their login
// names. Changes nothing stored and never reads the time.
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

#include <algorithm>
#include <optional>
#include <string>

namespace twin {

namespace {

using runtime::Field;
using runtime::Record;
using runtime::StringField;

std::string docsURL() {
  return std::string(docsBaseURL) + "/rest/issues/comments#list-issue-comments-for-a-repository";
}

bool unset(const json::Object& o, std::string_view key) {
  const json::Value* v = o.if_contains(key);
  return !v || !v->is_string() || v->get_string().empty();
}

int64_t unixOf(const json::Object& rec, std::string_view key) {
  return runtime::ParseUnixSeconds(Field(rec, key)).value_or(0);
}

// The author as the user record their login names (that record alone), else
// the stored object; links and kind added where absent.
json::Value user(const runtime::Ctx& c, const json::Value& stored) {
  const json::Object* o = stored.if_object();
  if (!o) return nullptr;
  const std::string login(StringField(o, "login"));
  json::Object u = json::Copy(*o);
  if (!login.empty()) {
    if (Record found = c.Store->Lookup(kRegUser, "login", login)) u = *found;
  }
  if (login.empty()) return json::Value(std::move(u));
  issueCommentUserDefaults(u, login);
  return json::Value(std::move(u));
}

// The last path segment of the stored issue_url, a trailing "/" removed.
std::string_view issueNumber(const json::Object& rec) {
  std::string_view url = StringField(rec, "issue_url");
  if (!url.empty() && url.back() == '/') url.remove_suffix(1);
  const size_t slash = url.rfind('/');
  return slash == std::string_view::npos ? url : url.substr(slash + 1);
}

json::Object render(const runtime::Ctx& c, const json::Object& rec, const std::string& fullName) {
  json::Object out = json::Copy(rec);
  const std::string i = std::to_string(runtime::AsInt64(Field(rec, "id")));
  if (unset(out, "url")) out["url"] = std::string(apiBaseURL) + "/repos/" + fullName + "/issues/comments/" + i;
  if (unset(out, "html_url")) {
    if (const std::string_view s = issueNumber(rec); !s.empty())
      out["html_url"] = std::string(webBaseURL) + "/" + fullName + "/issues/" + std::string(s) + "#issuecomment-" + i;
  }
  if (!out.contains("body")) out["body"] = "";
  if (!out.contains("author_association")) out["author_association"] = "NONE";
  if (!out.contains("performed_via_github_app")) out["performed_via_github_app"] = nullptr;
  out["pin"] = nullptr;
  out["minimized"] = nullptr;
  const json::Value* reactions = Field(rec, "reactions");
  if (!reactions || !reactions->is_object()) out["reactions"] = issueReactionsDefault(StringField(out, "url"));
  if (const json::Value* stored = Field(rec, "user")) out["user"] = user(c, *stored);
  else out["user"] = nullptr;
  return out;
}

struct Row {
  int64_t time;
  int64_t id;
  bool operator==(const Row&) const = default;
};

}  // namespace

void Handle_iv_op_get_repos_owner_repo_issues_comments(runtime::Ctx& c) {
  // A pure read: its answer follows from the world and the request alone.
  c.ReusableAnswer();
  const auto repository = c.Store ? lookupRepository(c, c.Path("owner"), c.Path("repo"),
                                                     {.search = RepoSearch::KeyOnly})
                                  : std::nullopt;
  if (!repository) return c.JSON(404, ghErrorEnvelope("Not Found", docsURL(), 404));
  const std::string& fullName = repository->fullName;

  const CommentPaging paging = commentPaging(c);
  const std::optional<int64_t> since = commentSince(c);
  const std::string_view sortField = runtime::QueryGet(c.Query, "sort") == "updated" ? "updated_at" : "created_at";
  const bool desc = c.Query.contains("sort") &&
                    runtime::TrimSpace(runtime::QueryGet(c.Query, "direction")) == std::string_view("desc");
  const std::string inRepo = "/repos/" + repository->key + "/issues/";

  // The repository's comments, chosen by their stored issue_url, times and
  // id and kept across requests in the list's order: a page costs the page.
  KeptRule<Row> rule{
      KeptIdentities::RepositoryIssueComments(repository->key, since, sortField, desc),
      [&](const std::string&, const json::Object& rec) -> std::optional<Row> {
        const std::string url = runtime::ToLower(StringField(rec, "issue_url"));
        if (url.empty() || url.find(inRepo) == std::string::npos) return std::nullopt;
        if (since && unixOf(rec, "updated_at") <= *since) return std::nullopt;
        return Row{unixOf(rec, sortField), runtime::AsInt64(Field(rec, "id"))};
      },
      [desc](const Row& a, const Row& b) {
        if (a.time != b.time) return desc ? a.time > b.time : a.time < b.time;
        return desc ? a.id > b.id : a.id < b.id;
      }};
  ListPage page = keptListPage(*c.Store, keptList(*c.Store, rule), paging.page, paging.perPage,
                               [&](const std::string&, const json::Object& rec, const Row&) {
                                 return json::Value(render(c, rec, fullName));
                               });

  const int64_t last = std::max<int64_t>(1, pagingPageCount(page.total, paging.perPage));
  std::string link;
  if (last > 1) {
    runtime::QueryMap query;
    for (const auto& [name, values] : c.Query)
      if (name != "page" && name != "per_page") query[name] = values;
    query["per_page"] = {std::to_string(paging.perPage)};
    const std::string base = std::string(apiBaseURL) + "/repos/" + fullName + "/issues/comments?";
    link = pagingLinkHeader(
        paging.page, last,
        [&](int64_t target) {
          query["page"] = {std::to_string(target)};
          return base + runtime::EncodeQuery(query);
        },
        {LinkRel::Next, LinkRel::Last, LinkRel::First, LinkRel::Prev});
  }
  if (link.empty()) return c.JSON(200, json::Value(std::move(page.rows)));
  c.JSONWithHeaders(200, json::Value(std::move(page.rows)), {{"Link", link}});
}

}  // namespace twin
