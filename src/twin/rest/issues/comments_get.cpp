// GET /repos/{owner}/{repo}/issues/comments/{comment_id}: one issue comment
// of the repository, by its key, else by its numeric id. A comment whose
// issue_url names another repository is not found here.
//
// The answer is the stored record with pin and minimized null, the
// reactions summary when none is stored, and the author (a user object or a
// login text) completed from the user record their login names, that
// record's keys winning. Changes nothing stored and never reads the time.
#include "runtime/ctx.hpp"
#include "runtime/values.hpp"
#include "twin/error_envelope.hpp"
#include "twin/hosts.hpp"
#include "twin/registers.hpp"
#include "twin/rest/issues/wire.hpp"
#include "twin/rest/lookup.hpp"
#include "twin/routes.hpp"

#include <string>

namespace twin {

namespace {

using runtime::Field;
using runtime::ConstRecord;
using runtime::Record;
using runtime::StringField;

void notFound(runtime::Ctx& c) {
  c.JSON(404, ghErrorEnvelope("Not Found", std::string(docsBaseURL) + "/rest/issues/comments#get-an-issue-comment",
                              404));
}

ConstRecord find(const runtime::Store& store, const std::string& text) {
  if (ConstRecord rec = store.Get(kRegIssueComment, text)) return rec;
  const int64_t id = runtime::AsInt64(json::Value(text));
  if (id == 0) return nullptr;
  ConstRecord found;
  store.ForEach(kRegIssueComment, [&](const std::string&, const Record& rec) {
    if (!found && rec && runtime::AsInt64(Field(rec, "id")) == id) found = rec;
  });
  return found;
}

json::Value simpleUser(const runtime::Ctx& c, const json::Value& stored) {
  const json::Object* o = stored.if_object();
  if (!o && !stored.is_string()) return stored;
  json::Object u = o ? json::Copy(*o) : json::Object{};
  const std::string login = o ? std::string(StringField(o, "login")) : runtime::AsString(stored);
  if (login.empty()) return u.empty() ? json::Value(nullptr) : json::Value(std::move(u));
  if (Record found = c.Store->Lookup(kRegUser, "login", login))
    for (const auto& [k, v] : *found) u[k] = v;
  u["login"] = login;
  if (!u.contains("avatar_url")) u["avatar_url"] = std::string(avatarBaseURL) + "/u/" + login + "?v=4";
  issueCommentUserDefaults(u, login);
  return json::Value(std::move(u));
}

}  // namespace

void Handle_iv_op_get_repos_owner_repo_issues_comments_comment_id(runtime::Ctx& c) {
  // A pure read: its answer follows from the world and the request alone.
  c.ReusableAnswer();
  if (!c.Store) return notFound(c);
  const auto repository = lookupRepository(c, c.Path("owner"), c.Path("repo"), {.search = RepoSearch::KeyOnly});
  if (!repository) return notFound(c);
  const ConstRecord rec = find(*c.Store, c.Path("comment_id"));
  if (!rec) return notFound(c);
  if (runtime::ToLower(StringField(rec, "issue_url")).find("/repos/" + repository->key + "/issues/") ==
      std::string::npos)
    return notFound(c);

  json::Object out = json::Copy(*rec);
  if (const json::Value* stored = Field(rec, "user")) out["user"] = simpleUser(c, *stored);
  else out["user"] = nullptr;
  if (!out.contains("performed_via_github_app")) out["performed_via_github_app"] = nullptr;
  if (!out.contains("reactions")) {
    json::Object r = issueReactionsDefault(StringField(rec, "url"));
    out["reactions"] = std::move(r);
  }
  out["pin"] = nullptr;
  out["minimized"] = nullptr;
  c.JSON(200, json::Value(std::move(out)));
}

}  // namespace twin
