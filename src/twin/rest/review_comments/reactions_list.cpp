// GET /repos/{owner}/{repo}/pulls/comments/{comment_id}/reactions: the
// reactions of one review comment, optionally of one content only, in the
// order of their ids, one page at a time.
//
// The comment is found under its number in decimal ("012" and " 12 " reach
// 12). A comment of another repository, a pending comment of someone else's
// review and any comment of a private repository the caller may not read are
// not found. "content", "per_page" and "page" are checked strictly: a value
// that is not one of the eight contents, or not a number above 0, is refused
// with 422 (a body without "status"). Rows are chosen and sorted on their
// stored fields; only the page's rows are written. Changes nothing stored.
#include "runtime/ctx.hpp"
#include "runtime/http_util.hpp"
#include "runtime/values.hpp"
#include "twin/error_envelope.hpp"
#include "twin/hosts.hpp"
#include "twin/registers.hpp"
#include "twin/rest/lookup.hpp"
#include "twin/rest/paging.hpp"
#include "twin/rest/pulls/wire.hpp"
#include "twin/rest/review_comments/wire.hpp"
#include "twin/rest/reviews/wire.hpp"
#include "twin/routes.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace twin {

namespace {

using runtime::AsInt64;
using runtime::Field;
using runtime::ConstRecord;
using runtime::Record;
using runtime::StringField;

std::string docsURL() {
  return std::string(docsBaseURL) + "/rest/reactions/reactions#list-reactions-for-a-pull-request-review-comment";
}

void notFound(runtime::Ctx& c) {
  json::Object body = ghErrorEnvelope("Not Found", docsURL(), 404);
  body["url"] = docsURL();
  c.JSON(404, json::Value(std::move(body)));
}

void invalid(runtime::Ctx& c, std::string_view field, const std::string& value) {
  json::Object item{{"resource", "Reaction"},
                    {"field", field},
                    {"code", "invalid"},
                    {"message", "Invalid value for " + std::string(field)},
                    {"value", value}};
  json::Object body = ghValidationFailed(docsURL(), json::Array{json::Value(std::move(item))});
  body.erase("status");
  c.JSON(422, json::Value(std::move(body)));
}

const std::string* firstValue(const runtime::Ctx& c, const std::string& name) {
  const auto it = c.Query.find(name);
  return it == c.Query.end() || it->second.empty() ? nullptr : &it->second.front();
}

// The parameter as a number above 0, at most `limit` and at most 1000000;
// the default when absent; nullopt (after answering 422) when unreadable.
std::optional<int64_t> pageNumber(runtime::Ctx& c, const std::string& name, int64_t fallback, int64_t limit) {
  const std::string* v = firstValue(c, name);
  if (!v) return fallback;
  const std::optional<int64_t> n = runtime::ParseDecimalInt64(runtime::TrimSpace(*v));
  if (!n || *n <= 0) {
    invalid(c, name, *v);
    return std::nullopt;
  }
  return std::min({*n, limit, int64_t{1000000}});
}

// A stored user with its links, avatar and kind filled in where they are
// absent, null or empty; null for a user that is not an object.
json::Value reactionUser(const json::Value* stored) {
  const json::Object* o = stored ? stored->if_object() : nullptr;
  if (!o) return nullptr;
  json::Object u = json::Copy(*o);
  const int64_t id = AsInt64(Field(*o, "id"));
  const std::string_view storedLogin = StringField(*o, "login");
  const std::string login = storedLogin.empty() ? "user-" + std::to_string(id) : std::string(storedLogin);
  const std::string url = std::string(apiBaseURL) + "/users/" + login;
  auto fill = [&](std::string_view key, json::Value v) {
    const json::Value* have = u.if_contains(key);
    if (!have || have->is_null() || (have->is_string() && have->get_string().empty())) u[key] = std::move(v);
  };
  fill("login", json::Value(login));
  fill("id", id);
  fill("node_id", json::Value("U_" + login));
  fill("avatar_url", json::Value(std::string(avatarBaseURL) + "/u/" + std::to_string(id) + "?v=4"));
  fill("url", json::Value(url));
  fill("html_url", json::Value(std::string(webBaseURL) + "/" + login));
  for (const auto& t : ghUserURLTemplates()) fill(t.key, json::Value(url + std::string(t.suffix)));
  fill("type", "User");
  fill("user_view_type", "public");
  for (const auto& [key, v] : {std::pair<const char*, json::Value>{"gravatar_id", ""},
                               {"site_admin", false},
                               {"name", nullptr},
                               {"email", nullptr}})
    if (!u.contains(key)) u[key] = v;
  return json::Value(std::move(u));
}

struct Row {
  int64_t id;
  runtime::ConstRecord record;
};

json::Object render(const Row& row, const std::string& now) {
  json::Object out;
  out["id"] = row.id;
  const std::string_view node = StringField(*row.record, "node_id");
  out["node_id"] = node.empty() ? "REA_" + std::to_string(row.id) : std::string(node);
  out["user"] = reactionUser(Field(*row.record, "user"));
  out["content"] = std::string(StringField(*row.record, "content"));
  const std::string_view created = StringField(*row.record, "created_at");
  out["created_at"] = created.empty() ? now : std::string(created);
  return out;
}

}  // namespace

void Handle_iv_op_get_repos_owner_repo_pulls_comments_comment_id_reactions(runtime::Ctx& c) {
  if (!c.Store) return notFound(c);
  const auto repository = lookupRepository(c, c.Path("owner"), c.Path("repo"), {.search = RepoSearch::KeyOnly});
  if (!repository) return notFound(c);
  const std::optional<int64_t> number = runtime::ParseDecimalInt64(runtime::TrimSpace(c.Path("comment_id")));
  if (!number) return notFound(c);
  const ConstRecord comment = c.Store->Get(kRegReviewComment, std::to_string(*number));
  if (!comment || !reviewCommentInRepository(*comment, repository->key) || !reviewCommentVisible(c, *comment))
    return notFound(c);

  const std::string* content = firstValue(c, "content");
  const std::vector<std::string>& contents = reviewReactionContents();
  if (content && std::find(contents.begin(), contents.end(), *content) == contents.end())
    return invalid(c, "content", *content);
  const std::optional<int64_t> perPage = pageNumber(c, "per_page", 30, 100);
  if (!perPage) return;
  const std::optional<int64_t> page = pageNumber(c, "page", 1, 1000000);
  if (!page) return;

  std::vector<Row> rows;
  for (const std::string& key : ReviewReactions(*c.Store).Keys(*number, content)) {
    const ConstRecord r = c.Store->Get(kRegReaction, key);
    if (!r) continue;
    int64_t id = AsInt64(Field(r, "id"));
    if (id == 0) id = AsInt64(json::Value(key));
    rows.push_back(Row{id, r});
  }
  // Keys come in byte order, so a stable sort by id leaves equal ids in it.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.id < b.id; });

  const auto [from, to] = pagingWindow(*page, *perPage, rows.size());
  const std::string now = reviewsNow(c);
  json::Array out;
  for (size_t i = from; i < to; ++i) out.push_back(json::Value(render(rows[i], now)));
  if (static_cast<size_t>(*perPage) >= rows.size()) return c.JSON(200, json::Value(std::move(out)));

  const std::string prefix = pagingLinkPrefix(std::string(apiBaseURL) + "/repos/" + repository->key +
                                                  "/pulls/comments/" + std::to_string(*number) + "/reactions",
                                              {{"content", content ? std::string_view(*content) : ""}}, *perPage);
  const std::string link = pagingLinkHeader(
      *page, pagingPageCount(rows.size(), *perPage), [&](int64_t p) { return prefix + std::to_string(p); },
      {LinkRel::Next, LinkRel::Last, LinkRel::First, LinkRel::Prev});
  c.JSONWithHeaders(200, json::Value(std::move(out)), {{"Link", link}});
}

}  // namespace twin
