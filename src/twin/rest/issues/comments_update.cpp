// PATCH /repos/{owner}/{repo}/issues/comments/{comment_id}: replaces the body
// of an issue comment. The comment is found by its id in canonical decimal
// ("0012" and " 12 " find 12) and must belong to the path's repository when
// its issue_url names one.
//
// Who may edit: the comment's author, or a caller with push standing on the
// repository; anyone else gets 403 (callers unknown to the twin included),
// before the body is looked at. A private repository is not found for a
// caller who cannot read it. Refusals change nothing.
//
// The answer is the written record as stored, with the author completed
// from their user record where the stored object lacks keys, and defaults
// only where keys are absent.
#include "runtime/ctx.hpp"
#include "runtime/values.hpp"
#include "twin/error_envelope.hpp"
#include "twin/hosts.hpp"
#include "twin/registers.hpp"
#include "twin/repository_standing.hpp"
#include "twin/rest/issues/wire.hpp"
#include "twin/rest/lookup.hpp"
#include "twin/routes.hpp"
#include "twin/text_limits.hpp"

#include <optional>
#include <string>

namespace twin {

namespace {

using runtime::Field;
using runtime::ConstRecord;
using runtime::Record;
using runtime::StringField;

std::string docsURL() { return std::string(docsBaseURL) + "/rest/issues/comments#update-an-issue-comment"; }

void answerError(runtime::Ctx& c, std::string_view message, int status) {
  c.JSON(status, ghErrorEnvelope(message, docsURL(), status));
}

json::Value user(const runtime::Ctx& c, const json::Value* stored) {
  const json::Object* o = stored ? stored->if_object() : nullptr;
  if (!o) return nullptr;
  json::Object u = json::Copy(*o);
  const std::string login(StringField(o, "login"));
  if (login.empty()) return json::Value(std::move(u));
  if (Record found = c.Store->Lookup(kRegUser, "login", login))
    for (const auto& [k, v] : *found)
      if (!u.contains(k)) u[k] = v;
  issueCommentUserDefaults(u, login);
  if (const int64_t id = runtime::AsInt64(Field(u, "id")); id != 0 && !u.contains("avatar_url"))
    u["avatar_url"] = std::string(avatarBaseURL) + "/u/" + std::to_string(id) + "?v=4";
  return json::Value(std::move(u));
}

json::Object render(const runtime::Ctx& c, const json::Object& rec) {
  json::Object out = json::Copy(rec);
  for (std::string_view key : {"performed_via_github_app", "minimized", "pin"})
    if (!out.contains(key)) out[key] = nullptr;
  out["user"] = user(c, Field(rec, "user"));
  if (!out.contains("author_association")) out["author_association"] = "NONE";
  if (!out.contains("reactions")) {
    json::Object r;
    const std::string_view url = StringField(rec, "url");
    if (!url.empty()) r["url"] = std::string(url) + "/reactions";
    for (std::string_view key : {"total_count", "+1", "-1", "laugh", "confused", "heart", "hooray", "eyes", "rocket"})
      r[key] = 0;
    out["reactions"] = std::move(r);
  }
  return out;
}

}  // namespace

void Handle_iv_op_patch_repos_owner_repo_issues_comments_comment_id(runtime::Ctx& c) {
  if (!c.Store) return answerError(c, "Not Found", 404);
  const auto repository = lookupRepository(c, c.Path("owner"), c.Path("repo"), {.search = RepoSearch::KeyOnly});
  if (!repository) return answerError(c, "Not Found", 404);

  const std::string idText = c.Path("comment_id");
  const std::optional<int64_t> id = runtime::ParseDecimalInt64(runtime::TrimSpace(idText));
  const std::string key = id ? std::to_string(*id) : idText;
  const ConstRecord comment = c.Store->Get(kRegIssueComment, key);
  if (!comment) return answerError(c, "Not Found", 404);
  const std::string issueURL = runtime::ToLower(StringField(comment, "issue_url"));
  const bool placed = !issueURL.empty();
  if (placed && issueURL.find("/repos/" + repository->key + "/issues/") == std::string::npos)
    return answerError(c, "Not Found", 404);

  const std::optional<std::string> caller = standingCallerLogin(c);
  if (!caller ||
      !issueCommentMayChange(c, placed ? repository->record.get() : nullptr, *comment, *caller))
    return answerError(c, "Forbidden", 403);

  if (ghBodyRefusal(c)) return;
  const json::Object& body = c.BodyObject();
  const json::Value* text = body.if_contains("body");
  if (!text) return c.JSON(422, ghInvalidRequest(docsURL(), {ghNotSupplied({"body"})}));
  if (!text->is_string()) return c.JSON(422, ghInvalidRequest(docsURL(), {ghNotA("body", text, "a string")}));
  if (text->get_string().empty()) {
    return c.JSON(422,
                  ghValidationFailed(docsURL(), json::Array{ghFieldError("IssueComment", "body", "missing_field")}));
  }
  if (tooLong(text, kBodyLength))
    return c.JSON(422, ghValidationFailed(docsURL(), json::Array{bodyTooLongItem("IssueComment")}));

  const Record copy = runtime::CopyRecord(comment);
  (*copy)["body"] = json::Copy(*text);
  (*copy)["updated_at"] = issueNowText(c);
  c.Store->Put(kRegIssueComment, key, copy);
  c.JSON(200, json::Value(render(c, *copy)));
}

}  // namespace twin
