// POST /repos/{owner}/{repo}/pulls/{pull_number}/requested_reviewers: a
// caller who may push asks users and teams to review a pull request. Every
// requested user must be a known collaborator other than the author, every
// team one with access to the repository (teams only on repositories owned
// by an organization). The requests are merged case-insensitively into the
// stored ones (earlier requests keep their places), every entry is rebuilt
// from the user and team registers, updated_at is stamped, an effect is
// emitted, and the pull request is answered with full repository objects in
// its head and base. A refused request changes nothing and emits nothing.
#include "runtime/ctx.hpp"
#include "runtime/values.hpp"
#include "twin/error_envelope.hpp"
#include "twin/hosts.hpp"
#include "twin/registers.hpp"
#include "twin/repository_standing.hpp"
#include "twin/rest/lookup.hpp"
#include "twin/rest/pulls/wire.hpp"
#include "twin/rest/review_requests/family.hpp"
#include "twin/routes.hpp"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace twin {

namespace {

std::string docsURL() {
  return std::string(docsBaseURL) + "/rest/pulls/review-requests#request-reviewers-for-a-pull-request";
}

void notFound(runtime::Ctx& c) { c.JSON(404, json::Value(ghErrorEnvelope("Not Found", docsURL(), 404))); }
void refuse(runtime::Ctx& c, std::string_view message) { c.JSON(422, json::Value(ghUnprocessable(docsURL(), message))); }

// A body field as a list of texts: an array's items (a non-string item is
// ""), a non-empty string as one item; blank items dropped, kept ones as sent.
std::vector<std::string> stringList(const json::Object* body, std::string_view key) {
  std::vector<std::string> raw;
  const json::Value* v = runtime::Field(body, key);
  if (const auto* a = v ? v->if_array() : nullptr) {
    for (const auto& item : *a) raw.push_back(runtime::AsString(item));
  } else if (const auto* s = v ? v->if_string() : nullptr; s && !s->empty()) {
    raw.emplace_back(*s);
  }
  // raw is still empty here when the field is absent or is neither an array nor a string, so the
  // handler sees such a field as no request at all rather than as a malformed one.
  std::vector<std::string> out;
  for (auto& s : raw)
    if (!runtime::TrimSpace(s).empty()) out.push_back(std::move(s));
  return out;
}

// An entry of a collaborator list may be a bare login or an object with a "login"; anything else
// reads as "". The result is a view into v, so it must not outlive the record it came from.
std::string_view loginOf(const json::Value& v) {
  if (const auto* s = v.if_string()) return *s;
  if (const auto* o = v.if_object()) return runtime::StringField(*o, "login");
  return {};
}

// Matches in lower case throughout. The owner counts without being listed, and after that a match
// in either list is enough, so a record that has just one of the two keys works too.
bool isCollaborator(const json::Object& repo, std::string_view login, std::string_view ownerLogin) {
  // An empty login has to be turned away before the lists are read: an entry without a login also
  // reads as "" and would otherwise match it.
  if (login.empty()) return false;
  const std::string lower = runtime::ToLower(login);
  if (lower == runtime::ToLower(ownerLogin)) return true;
  for (const char* key : {"collaborators", "collaborator_logins"}) {
    const json::Value* v = runtime::Field(repo, key);
    if (const auto* a = v ? v->if_array() : nullptr)
      for (const auto& item : *a)
        if (runtime::ToLower(loginOf(item)) == lower) return true;
  }
  return false;
}

// Needs a team record for the slug and, if that record lists its repositories, this repository
// among them. Slugs are checked one at a time, and the handler refuses the whole request on the
// first false.
bool teamHasAccess(const runtime::Ctx& c, const json::Object& repo, std::string_view slug, std::string_view fullName) {
  if (slug.empty()) return false;
  if (const auto* owner = runtime::ObjectField(repo, "owner")) {
    const auto type = runtime::StringField(owner, "type");
    // An owner record without a type passes; only a type that is given and is not Organization, in
    // whatever letter case, refuses the team.
    if (!type.empty() && !runtime::EqualFold(type, "Organization")) return false;
  }
  const auto team = c.Store->Lookup(kRegTeam, "slug", slug);
  if (!team) return false;
  const json::Array* list = nullptr;
  for (const char* key : {"repositories", "repository_names", "repos"}) {
    const json::Value* v = runtime::Field(*team, key);
    // The first key that holds an array decides, even an empty one: a team with "repositories" set
    // to [] has access to nothing, whatever "repos" says.
    if ((list = v ? v->if_array() : nullptr)) break;
  }
  // A team record without a repository list is taken to reach every repository.
  if (!list) return true;
  const size_t slash = fullName.find('/');
  // For "acme/site" this is "site", so a list may name the repository with or without its owner.
  // Without a slash it stays empty, and the slash test in the loop keeps an unnamed item, whose
  // text is also empty, from matching it.
  const std::string_view bare = slash == std::string_view::npos ? std::string_view() : fullName.substr(slash + 1);
  for (const auto& item : *list) {
    std::string_view text;
    if (const auto* s = item.if_string()) {
      text = *s;
    } else if (const auto* o = item.if_object()) {
      text = runtime::StringField(*o, "full_name");
      if (text.empty()) text = runtime::StringField(*o, "name");
    }
    if (runtime::EqualFold(text, fullName) || (slash != std::string_view::npos && runtime::EqualFold(text, bare)))
      return true;
  }
  return false;
}

// first then second, without empty items or items already in (ignoring
// letter case); each kept in its own case.
std::vector<std::string> unionCI(const std::vector<std::string>& first, const std::vector<std::string>& second) {
  std::vector<std::string> out;
  // Holds lower-cased names only for the comparison. With {"Ann"} first and {"ann", "Bob"} second
  // the result is {"Ann", "Bob"}: the earlier spelling and place win.
  std::set<std::string> seen;
  for (const auto* list : {&first, &second})
    for (const auto& s : *list)
      if (!s.empty() && seen.insert(runtime::ToLower(s)).second) out.push_back(s);
  return out;
}

// Reads the names out of a stored request list, whose items may be plain texts or objects.
// fallbackKey is tried only when key yields nothing, and an empty one switches that off. Items
// without a name are skipped, so they are gone once the handler writes the merged list back.
std::vector<std::string> existing(const json::Value* stored, std::string_view key, std::string_view fallbackKey) {
  std::vector<std::string> out;
  const json::Array* a = stored ? stored->if_array() : nullptr;
  if (!a) return out;
  for (const auto& item : *a) {
    std::string_view s;
    if (const auto* str = item.if_string()) {
      s = *str;
    } else if (const auto* o = item.if_object()) {
      s = runtime::StringField(*o, key);
      if (s.empty() && !fallbackKey.empty()) s = runtime::StringField(*o, fallbackKey);
    }
    if (!s.empty()) out.emplace_back(s);
  }
  return out;
}

// Builds the stored form of one requested user from the current register. A login without a record
// still gets an object: logins from earlier requests are not checked against the register again,
// so this can happen.
json::Object userObject(const runtime::Ctx& c, const std::string& login) {
  if (const auto rec = c.Store->Lookup(kRegUser, "login", login)) {
    const json::Value v(*rec);
    return reqrev::fillUser(&v, login);
  }
  return reqrev::userDefaults(login, 0);
}

json::Object teamDefaults(std::string_view slug, std::string_view ownerLogin, int64_t id) {
  // An id below 1 stands for "none known". The slug is lower-cased first, so spellings that differ
  // only in letter case derive their id from the same text.
  if (id < 1) id = reqrev::derivedID("team:" + runtime::ToLower(slug));
  const std::string t = std::string(apiBaseURL) + "/teams/" + std::to_string(id);
  json::Object o;
  o["description"] = nullptr;
  o["parent"] = nullptr;
  o["id"] = id;
  o["node_id"] = reqrev::nodeID("04:Team", id);
  o["name"] = slug;
  o["slug"] = slug;
  o["privacy"] = "closed";
  o["permission"] = "pull";
  o["url"] = t;
  o["html_url"] = std::string(webBaseURL) + "/orgs/" + std::string(ownerLogin) + "/teams/" + std::string(slug);
  // The braces are literal: this is a URI template that the client expands.
  o["members_url"] = t + "/members{/member}";
  o["repositories_url"] = t + "/repos";
  return o;
}

// The register's team record completed with defaults; the record itself is left alone because the
// keys are added to a copy.
json::Object teamObject(const runtime::Ctx& c, const std::string& slug, std::string_view ownerLogin) {
  const auto rec = c.Store->Lookup(kRegTeam, "slug", slug);
  if (!rec) return teamDefaults(slug, ownerLogin, 0);
  json::Object out = json::Copy(*rec);
  // The record's own id goes into the defaults so that added links agree with it: a record with id
  // 7 and no "url" gets one ending in /teams/7. Only absent keys are added, so a stored null stays
  // null.
  for (const auto& kv : teamDefaults(slug, ownerLogin, runtime::AsInt64(runtime::Field(*rec, "id"))))
    if (!out.contains(kv.key())) out.emplace(kv.key(), json::Copy(kv.value()));
  // A slug that is present but empty passes the contains test above, so it is replaced separately.
  if (runtime::StringField(out, "slug").empty()) out["slug"] = slug;
  return out;
}

// "acme/site" gives "acme"; "site" and "/site" have no owner part and give the fallback.
std::string ownerPartOr(std::string_view fullName, std::string_view fallback) {
  const size_t slash = fullName.find('/');
  return std::string(slash == std::string_view::npos || slash == 0 ? fallback : fullName.substr(0, slash));
}

// The head or base of the answer: the stored side's keys, then defaults on
// the base repository, with the full repository object and a completed user.
json::Object fillRef(const json::Value* stored, const std::string& fullName, const std::string& ownerLogin,
                     const std::string& defaultRef, const json::Object& repository) {
  const json::Object* s = stored ? stored->if_object() : nullptr;
  const auto storedRef = runtime::StringField(s, "ref");
  // The ref is settled before the sha because an invented sha is hashed from it, for example from
  // "ref:acme/site:topic".
  const std::string ref(storedRef.empty() ? std::string_view(defaultRef) : storedRef);
  const auto storedSha = runtime::StringField(s, "sha");
  const std::string sha =
      storedSha.empty() ? reqrev::hex40("ref:" + runtime::ToLower(fullName) + ":" + ref) : std::string(storedSha);
  // A side that is missing or is not an object is built whole; otherwise the stored keys stay and
  // only gaps are filled.
  if (!s) {
    json::Object out;
    out["label"] = ownerLogin + ":" + ref;
    out["ref"] = ref;
    out["sha"] = sha;
    out["user"] = reqrev::userDefaults(ownerLogin, 0);
    out["repo"] = reqrev::fillRepo(nullptr, fullName, &repository);
    return out;
  }
  json::Object out = json::Copy(*s);
  if (!out.contains("label")) out["label"] = ownerLogin + ":" + ref;
  if (!out.contains("ref")) out["ref"] = ref;
  if (!out.contains("sha")) out["sha"] = sha;
  // A side stored without a repository gets the defaults first, and the
  // repository record then only adds the keys they lack.
  if (!out.contains("repo")) out["repo"] = reqrev::repoDefaults(fullName, 0);
  json::Object repo = reqrev::fillRepo(out.if_contains("repo"), fullName, &repository);
  out["repo"] = std::move(repo);
  json::Object user = reqrev::fillUser(out.if_contains("user"), ownerLogin);
  out["user"] = std::move(user);
  return out;
}

// The owner test must come before isCollaborator, which accepts the owner as well and would turn
// OWNER into COLLABORATOR. Any other login that is not empty is a CONTRIBUTOR.
std::string authorAssociation(const json::Object& repo, std::string_view ownerLogin, std::string_view login) {
  if (login.empty()) return "NONE";
  if (runtime::EqualFold(login, ownerLogin)) return "OWNER";
  if (isCollaborator(repo, login, ownerLogin)) return "COLLABORATOR";
  return "CONTRIBUTOR";
}

// Tests for presence, not for a useful value: a stored null or empty text is kept.
void setDefault(json::Object& o, std::string_view key, json::Value v) {
  if (!o.contains(key)) o.emplace(key, std::move(v));
}

// Completes a copy of the stored pull request for the answer; none of the filled-in keys reach the
// store. Order matters inside: the repository name and owner feed both sides, the head's sha feeds
// the links, and the id feeds the node id.
json::Object renderPR(const json::Object& pull, const json::Object& repository, const std::string& owner,
                      const std::string& repo, int64_t pathNumber) {
  json::Object out = json::Copy(pull);
  const json::Object* storedBase = runtime::ObjectField(pull, "base");
  // The base's own repository name wins, then the repository record's, then the path's.
  std::string fullName(runtime::StringField(runtime::ObjectField(storedBase, "repo"), "full_name"));
  if (fullName.empty()) fullName = runtime::StringField(repository, "full_name");
  if (fullName.empty()) fullName = owner + "/" + repo;
  const std::string ownerLogin = repositoryOwnerLogin(repository, ownerPartOr(fullName, owner));
  const int64_t stored = runtime::AsInt64(runtime::Field(pull, "number"));
  const int64_t n = stored >= 1 ? stored : pathNumber;
  const std::string nText = std::to_string(n);

  out["head"] = fillRef(runtime::Field(pull, "head"), fullName, ownerLogin, "topic", repository);
  json::Object base = fillRef(storedBase ? runtime::Field(pull, "base") : nullptr, fullName, ownerLogin,
                              std::string(runtime::StringField(repository, "default_branch")), repository);
  // The ref can still be empty, for instance when neither the stored base nor default_branch names
  // one. The label contains the ref, so both are rewritten together.
  if (runtime::StringField(base, "ref").empty()) {
    base["ref"] = "main";
    base["label"] = ownerLogin + ":main";
  }
  out["base"] = std::move(base);
  // Read from the finished head rather than the stored one, since fillRef may have had to invent
  // the sha. It can still be empty, because fillRef keeps a "sha" key that is present but empty.
  std::string headSha(runtime::StringField(runtime::ObjectField(out, "head"), "sha"));
  if (headSha.empty()) headSha = reqrev::hex40("ref:" + runtime::ToLower(fullName) + ":head");

  const json::Object* storedUser = runtime::ObjectField(pull, "user");
  std::string login(runtime::StringField(storedUser, "login"));
  // A pull request without an author login is answered as the owner's, in "user" and
  // "author_association" alike.
  if (login.empty()) login = ownerLogin;
  out["user"] = reqrev::fillUser(runtime::Field(pull, "user"), login);

  // A missing or zero id is replaced before node_id is made from it.
  if (runtime::AsInt64(runtime::Field(pull, "id")) < 1)
    out["id"] = reqrev::derivedID("pull:" + runtime::ToLower(fullName) + "#" + nText);
  const int64_t id = runtime::AsInt64(runtime::Field(out, "id"));
  setDefault(out, "node_id", json::Value(reqrev::nodeID("011:PullRequest", id)));
  setDefault(out, "number", json::Value(n));
  setDefault(out, "state", json::Value("open"));
  setDefault(out, "locked", json::Value(false));
  setDefault(out, "title", json::Value(""));
  setDefault(out, "draft", json::Value(false));
  setDefault(out, "assignees", json::Value(json::Array{}));
  setDefault(out, "labels", json::Value(json::Array{}));
  setDefault(out, "author_association", json::Value(authorAssociation(repository, ownerLogin, login)));
  for (const char* k : {"body", "active_lock_reason", "assignee", "milestone", "auto_merge", "closed_at", "merged_at",
                        "created_at", "updated_at"})
    setDefault(out, k, json::Value(nullptr));
  setDefault(out, "requested_reviewers", json::Value(json::Array{}));
  setDefault(out, "requested_teams", json::Value(json::Array{}));
  // Tests for an empty text instead of a missing key, so a stored null is replaced too, unlike the
  // keys that go through setDefault.
  if (runtime::StringField(out, "merge_commit_sha").empty())
    out["merge_commit_sha"] = reqrev::hex40("merge:" + runtime::ToLower(fullName) + "#" + nText);

  // Stored links win, and a stored _links stands whole.
  ghPullURLFields(fullName, nText, headSha,
                  [&](std::string_view k, json::Value v) { setDefault(out, k, std::move(v)); });
  return out;
}

}  // namespace

// Finds the repository and pull request, checks the caller's standing, reads the body, checks
// users and then teams, and only then merges, stores, emits and answers. Each refusal returns
// before the Put, which is what keeps a refused request without effect; a new check belongs above
// it.
void Handle_iv_op_post_repos_owner_repo_pulls_pull_number_requested_reviewers(runtime::Ctx& c) {
  if (!c.Store) return notFound(c);
  const std::string owner = c.Path("owner");
  const std::string repo = c.Path("repo");
  const std::string key = runtime::ToLower(owner) + "/" + runtime::ToLower(repo);
  const auto repository = c.Store->Get(kRegRepository, key);
  // A private repository the caller may not read is not there.
  if (!repository || !standingCanRead(c, repository)) return notFound(c);
  const auto number = runtime::ParseDecimalInt64(runtime::TrimSpace(c.Path("pull_number")));
  if (!number || *number < 1) return notFound(c);
  // Made from the parsed number, not from the path text, so blanks around the number do not get
  // into the key.
  const std::string numberText = std::to_string(*number);

  std::string pullKey = key + "#" + numberText;
  auto pull = c.Store->Get(kRegPullRequest, pullKey);
  if (!pull) {
    // The record may be stored under a key of another form. The scan takes the first one with this
    // number whose key starts with the repository's, ignoring letter case, or whose base names the
    // repository.
    for (const auto& k : c.Store->Keys(kRegPullRequest)) {
      auto r = c.Store->Get(kRegPullRequest, k);
      if (!r || runtime::AsInt64(runtime::Field(*r, "number")) != *number) continue;
      const auto* baseRepo = runtime::ObjectField(runtime::ObjectField(*r, "base"), "repo");
      if (runtime::ToLower(k).rfind(key + "#", 0) == 0 ||
          runtime::ToLower(runtime::StringField(baseRepo, "full_name")) == key) {
        pull = r;
        // The key must follow the record that was found; otherwise the Put below would store a
        // second copy under the constructed key.
        pullKey = k;
        break;
      }
    }
  }
  if (!pull) return notFound(c);
  // Asked only after the pull request is found, so a caller without push access still gets 404 for
  // a number that does not exist.
  if (!standingRequirePush(c, repository, docsURL())) return;

  auto [body, decoded] = c.BodyResult();
  // A body that does not decode becomes null and so gives two empty lists, which ends in the "No
  // reviewers" refusal. b only borrows from body.
  const json::Object* b = decoded == runtime::BodyOK ? body.get() : nullptr;
  const auto reviewers = stringList(b, "reviewers");
  const auto slugs = stringList(b, "team_reviewers");
  if (reviewers.empty() && slugs.empty()) return refuse(c, "No reviewers or team reviewers were specified.");

  std::string fullName(runtime::StringField(*repository, "full_name"));
  if (fullName.empty()) fullName = owner + "/" + repo;
  const std::string ownerLogin = repositoryOwnerLogin(*repository, owner);
  const std::string notCollaborator =
      "Reviews may only be requested from collaborators. One or more of the users or teams you specified is not a "
      "collaborator of the " +
      fullName + " repository.";

  std::vector<std::string> logins;
  // Logins are resolved before any check, so the comparisons, the stored entries and the effect
  // all use the resolved form instead of the text as sent.
  for (const auto& r : reviewers) logins.push_back(standingResolveLogin(c, r));
  // The whole list passes this check before the author check starts: a request naming both the
  // author and an unknown user gets this message.
  for (const auto& l : logins)
    if (!standingKnownUser(c, l) || !isCollaborator(*repository, l, ownerLogin)) return refuse(c, notCollaborator);
  if (const auto* author = runtime::ObjectField(*pull, "user")) {
    const std::string a = standingResolveLogin(c, runtime::StringField(author, "login"));
    if (!a.empty())
      for (const auto& l : logins)
        if (runtime::EqualFold(a, l)) return refuse(c, "Review cannot be requested from pull request author.");
  }
  for (const auto& s : slugs)
    if (!teamHasAccess(c, *repository, s, fullName)) return refuse(c, notCollaborator);

  // Stored names go first, so they keep their place and spelling when requested again.
  const auto allLogins = unionCI(existing(runtime::Field(*pull, "requested_reviewers"), "login", ""), logins);
  const auto allSlugs = unionCI(existing(runtime::Field(*pull, "requested_teams"), "slug", "name"), slugs);
  // The change is made on a copy, and the stored record is replaced in one step by the Put.
  auto updated = runtime::CopyRecord(pull);
  json::Array users, teams;
  for (const auto& l : allLogins) users.emplace_back(userObject(c, l));
  for (const auto& s : allSlugs) teams.emplace_back(teamObject(c, s, ownerLogin));
  (*updated)["requested_reviewers"] = std::move(users);
  (*updated)["requested_teams"] = std::move(teams);
  (*updated)["updated_at"] = runtime::FormatRFC3339(c.Now());
  c.Store->Put(kRegPullRequest, pullKey, updated);

  json::Object payload;
  payload["pull_number"] = *number;
  // The effect names what this request asked for, not the merged lists: someone who was already
  // requested, or is named twice, appears here again.
  json::Array requestedLogins, requestedSlugs;
  for (const auto& l : logins) requestedLogins.emplace_back(l);
  for (const auto& s : slugs) requestedSlugs.emplace_back(s);
  payload["requested_reviewers"] = std::move(requestedLogins);
  payload["requested_teams"] = std::move(requestedSlugs);
  // The subject keeps the owner and repository as spelled in the path, whereas the store key is
  // lower-cased.
  c.Emit("effect_review_request_notification", "pull_request:" + owner + "/" + repo + "#" + numberText,
         std::move(payload));

  // Rendered from the updated record, so the answer shows the merged lists and the new updated_at.
  c.JSON(201, json::Value(renderPR(*updated, *repository, owner, repo, *number)));
}

}  // namespace twin
