// DELETE /repos/{owner}/{repo}/pulls/{pull_number}/requested_reviewers:
// withdraws review requests from a pull request. The body names the logins
// (required, possibly none) and team slugs to withdraw; each must name a
// known user or team. Matching entries are dropped, updated_at is stamped,
// and the pull request is answered in a 36-key form built on the path as
// written. Withdrawing needs the same standing as requesting.
#include "runtime/ctx.hpp"
#include "runtime/values.hpp"
#include "twin/error_envelope.hpp"
#include "twin/hosts.hpp"
#include "twin/registers.hpp"
#include "twin/repository_standing.hpp"
#include "twin/rest/pulls/wire.hpp"
#include "twin/routes.hpp"

#include <optional>
#include <set>
#include <string>

namespace twin {

namespace {

std::string docsURL() {
  return std::string(docsBaseURL) + "/rest/pulls/review-requests#remove-requested-reviewers-from-a-pull-request";
}

// A missing store, an unknown or unreadable repository and an unknown pull request all get this
// same answer, so a caller cannot tell a hidden repository from an absent one.
void notFound(runtime::Ctx& c) {
  json::Object body;
  body["message"] = "Not Found";
  body["documentation_url"] = docsURL();
  c.JSON(404, json::Value(std::move(body)));
}

// Each failed check of the request body ends here with the same text, whichever check it was.
void invalid(runtime::Ctx& c) {
  c.JSON(422, json::Value(ghInvalidRequest(docsURL(), {"\"reviewers\" wasn't supplied."})));
}

// A body value as a set of texts; nullopt when it is not an array of strings.
std::optional<std::set<std::string>> stringSet(const json::Value& v) {
  const auto* a = v.if_array();
  if (!a) return std::nullopt;
  std::set<std::string> out;
  for (const auto& item : *a) {
    const auto* s = item.if_string();
    // One item that is not a string rejects the whole list. An empty array is valid and gives an
    // empty set, and duplicates collapse into one.
    if (!s) return std::nullopt;
    out.emplace(*s);
  }
  return out;
}

// The stored list without the entries named in the set (by their `key`, or
// as plain texts); not a list gives an empty list.
json::Array filter(const json::Value* stored, const std::set<std::string>& names, std::string_view key) {
  // Names are compared exactly, case included, and the order of the kept entries stays. With names
  // {"ann"} and key "login", the list ["ann", {"login": "Ann"}, 7] becomes [{"login": "Ann"}, 7].
  json::Array out;
  const auto* a = stored ? stored->if_array() : nullptr;
  if (!a) return out;
  for (const auto& item : *a) {
    std::string name;
    if (const auto* o = item.if_object()) {
      name = runtime::AsString(runtime::Field(*o, key));
    } else if (const auto* s = item.if_string()) {
      name = *s;
    } else {
      // An entry that is neither object nor string has no name to match, so it stays.
      out.push_back(item);
      continue;
    }
    if (name.empty() || !names.count(name)) out.push_back(item);
  }
  return out;
}

const json::Value& storedOr(const json::Object& o, std::string_view key, const json::Value& fallback) {
  // A key stored as null counts as present and gives that null, not the fallback. The returned
  // reference leads into o or to fallback, so both must outlive its use.
  const json::Value* v = o.if_contains(key);
  return v ? *v : fallback;
}

json::Value refEnd(const json::Object& pull, std::string_view side, std::string_view refKey, std::string_view ownerLogin,
                   const json::Value& ownerObject, const json::Object& summary) {
  // A stored end is answered whole; the pieces below are put together just for a pull request that
  // lacks it.
  if (const auto* stored = runtime::ObjectField(pull, side)) return json::Value(json::Copy(*stored));
  const std::string ref = runtime::AsString(runtime::Field(pull, refKey));
  json::Object end;
  // Owner "acme" and ref "main" give "acme:main"; if either is empty, the label is the bare ref.
  end["label"] = !ownerLogin.empty() && !ref.empty() ? std::string(ownerLogin) + ":" + ref : ref;
  end["ref"] = ref;
  end["sha"] = runtime::AsString(runtime::Field(pull, "head_sha"));
  end["repo"] = summary;
  end["user"] = ownerObject;
  return json::Value(std::move(end));
}

json::Object render(const json::Object& pull, const json::Object& repository, const std::string& owner,
                    const std::string& repo, const std::string& numberText, const std::string& now) {
  const json::Value null;
  // The record's number wins and the path is the fallback, while the URLs use the path text. With
  // number 7 stored and "007" in the path, the answer has number 7 and URLs with 007.
  int64_t num = runtime::AsInt64(runtime::Field(pull, "number"));
  if (num == 0) num = runtime::AsInt64(json::Value(numberText));
  const std::string nt = numberText.empty() ? std::to_string(num) : numberText;
  const json::Object* ownerObj = runtime::ObjectField(repository, "owner");
  // This value, null when the repository has no owner object, stands in for a missing user of the
  // pull request and of its two ends.
  const json::Value ownerValue = ownerObj ? json::Value(json::Copy(*ownerObj)) : json::Value(nullptr);
  std::string ownerLogin(runtime::StringField(ownerObj, "login"));
  if (ownerLogin.empty()) ownerLogin = owner;

  json::Object summary;
  summary["id"] = runtime::AsInt64(runtime::Field(repository, "id"));
  const json::Value* name = runtime::Field(repository, "name");
  summary["name"] = name ? runtime::AsString(name) : repo;
  const json::Value* full = runtime::Field(repository, "full_name");
  summary["full_name"] = full ? runtime::AsString(full) : owner + "/" + repo;

  json::Object o;
  o["id"] = runtime::AsInt64(runtime::Field(pull, "id"));
  o["node_id"] = runtime::AsString(runtime::Field(pull, "node_id"));
  o["number"] = num;
  const auto state = runtime::StringField(pull, "state");
  o["state"] = state.empty() ? std::string_view("open") : state;
  const json::Value no(false), empty("");
  o["locked"] = storedOr(pull, "locked", no);
  o["title"] = storedOr(pull, "title", empty);
  o["body"] = storedOr(pull, "body", null);
  o["draft"] = storedOr(pull, "draft", no);
  o["active_lock_reason"] = storedOr(pull, "active_lock_reason", null);
  o["merge_commit_sha"] = storedOr(pull, "merge_commit_sha", null);
  const json::Value* user = runtime::Field(pull, "user");
  o["user"] = user && user->is_object() ? json::Copy(*user) : ownerValue;
  o["assignee"] = storedOr(pull, "assignee", null);
  // These two are answered as arrays even when the stored value is missing or of another type.
  for (const char* k : {"assignees", "labels"}) {
    const json::Value* v = runtime::Field(pull, k);
    o[k] = v && v->is_array() ? json::Copy(*v) : json::Value(json::Array{});
  }
  o["milestone"] = storedOr(pull, "milestone", null);
  // The handler has just written both request lists as arrays through filter, so the answer shows
  // what is left after the removal.
  o["requested_reviewers"] = storedOr(pull, "requested_reviewers", null);
  o["requested_teams"] = storedOr(pull, "requested_teams", null);
  o["auto_merge"] = storedOr(pull, "auto_merge", null);
  const auto assoc = runtime::StringField(pull, "author_association");
  o["author_association"] = assoc.empty() ? std::string_view("NONE") : assoc;
  o["head"] = refEnd(pull, "head", "head_ref", ownerLogin, ownerValue, summary);
  o["base"] = refEnd(pull, "base", "base_ref", ownerLogin, ownerValue, summary);
  const json::Value nowValue(now);
  o["created_at"] = storedOr(pull, "created_at", nowValue);
  o["updated_at"] = now;
  o["closed_at"] = storedOr(pull, "closed_at", null);
  o["merged_at"] = storedOr(pull, "merged_at", null);

  // Reads the head built above, so it must come after that assignment. refEnd returns an object on
  // both of its paths, which get_object relies on.
  std::string sh = runtime::AsString(runtime::Field(o["head"].get_object(), "sha"));
  if (sh.empty()) sh = runtime::AsString(runtime::Field(pull, "head_sha"));
  // Built on the path as written; a stored _links stands whole.
  const json::Object* storedLinks = runtime::ObjectField(pull, "_links");
  // The callback receives each URL field by key and writes it into the answer, replacing a value
  // already set under that key.
  ghPullURLFields(owner + "/" + repo, nt, sh, [&](std::string_view k, json::Value v) {
    o[k] = k == "_links" && storedLinks ? json::Value(json::Copy(*storedLinks)) : std::move(v);
  });
  return o;
}

}  // namespace

void Handle_iv_op_delete_repos_owner_repo_pulls_pull_number_requested_reviewers(runtime::Ctx& c) {
  if (!c.Store) return notFound(c);
  const std::string owner = c.Path("owner");
  const std::string repo = c.Path("repo");
  const std::string numberText = c.Path("pull_number");
  // The lower-cased form serves for register keys and comparisons; owner and repo keep their
  // spelling for the answer.
  const std::string r = runtime::ToLower(owner) + "/" + runtime::ToLower(repo);
  const auto repository = c.Store->Get(kRegRepository, r);
  // A private repository the caller may not read is not there.
  if (!repository || !standingCanRead(c, repository)) return notFound(c);

  // The first try uses the path text as it stands, for example "acme/site#7". The scan below finds
  // records kept under other keys.
  std::string pullKey = r + "#" + numberText;
  auto pull = c.Store->Get(kRegPullRequest, pullKey);
  if (!pull) {
    const int64_t n = runtime::AsInt64(json::Value(numberText));
    // Zero stands for no usable number. Scanning for it could match records that have no number
    // themselves.
    if (n != 0) {
      // The first in key order, so that the choice is the same on every run.
      for (const auto& k : c.Store->Keys(kRegPullRequest)) {
        auto rec = c.Store->Get(kRegPullRequest, k);
        if (!rec || runtime::AsInt64(runtime::Field(*rec, "number")) != n) continue;
        const auto* baseRepo = runtime::ObjectField(runtime::ObjectField(*rec, "base"), "repo");
        // Pull request numbers repeat across repositories, so the base repository has to match as
        // well.
        if (runtime::ToLower(runtime::AsString(runtime::Field(baseRepo, "full_name"))) != r) continue;
        pull = rec;
        // The key moves along with the record, because the Put below writes to pullKey; with the
        // old key it would add a second record and leave this one unchanged.
        pullKey = k;
        break;
      }
    }
  }
  if (!pull) return notFound(c);
  // Withdrawing a request needs the standing that making one needs.
  if (!standingRequirePush(c, repository, docsURL())) return;

  auto [body, decoded] = c.BodyResult();
  if (decoded != runtime::BodyOK || !body) return invalid(c);
  const json::Value* reviewersValue = runtime::Field(*body, "reviewers");
  // The key has to be there, but an empty array passes and withdraws no user.
  if (!reviewersValue) return invalid(c);
  const auto logins = stringSet(*reviewersValue);
  if (!logins) return invalid(c);
  std::set<std::string> slugs;
  // Absent or null means no teams: slugs stays empty and filter keeps the stored team entries.
  if (const json::Value* teamsValue = runtime::Field(*body, "team_reviewers"); teamsValue && !teamsValue->is_null()) {
    auto s = stringSet(*teamsValue);
    if (!s) return invalid(c);
    slugs = std::move(*s);
  }
  // All names are checked before anything is written, so a rejected request changes nothing. A
  // known user who was not requested passes; the list then stays the same, though updated_at still
  // moves.
  for (const auto& l : *logins)
    if (l.empty() || !c.Store->Lookup(kRegUser, "login", l)) return invalid(c);
  for (const auto& s : slugs)
    if (s.empty() || !c.Store->Lookup(kRegTeam, "slug", s)) return invalid(c);

  // Changes go into a copy, while filter reads the old lists from the untouched pull.
  auto updated = runtime::CopyRecord(pull);
  (*updated)["requested_reviewers"] = filter(runtime::Field(*pull, "requested_reviewers"), *logins, "login");
  (*updated)["requested_teams"] = filter(runtime::Field(*pull, "requested_teams"), slugs, "slug");
  // Taken once, so the stored updated_at and the answered one are equal.
  const std::string now = runtime::FormatRFC3339(c.Now());
  (*updated)["updated_at"] = now;
  c.Store->Put(kRegPullRequest, pullKey, updated);
  c.JSON(200, json::Value(render(*updated, *repository, owner, repo, numberText, now)));
}

}  // namespace twin
