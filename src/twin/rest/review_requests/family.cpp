// The shared objects of the review-request operations (family.hpp).
#include "twin/rest/review_requests/family.hpp"

#include "runtime/values.hpp"
#include "twin/hosts.hpp"
#include "twin/rest/pulls/wire.hpp"

#include <array>
#include <cstdlib>

namespace twin::reqrev {

namespace {

// The host name of the web address, without scheme, port or path.
std::string_view webHost() {
  std::string_view h = webBaseURL;
  // The scheme goes first, because its "://" holds both the slash and the colon that the next two
  // cuts search for.
  if (const size_t s = h.find("://"); s != std::string_view::npos) h.remove_prefix(s + 3);
  // Where no "/" or ":" is found, find gives npos and substr keeps the whole rest, so an address
  // without path or port comes through unchanged.
  h = h.substr(0, h.find('/'));
  return h.substr(0, h.find(':'));
}

// Adds each key of `from` that `to` lacks.
void addMissing(json::Object& to, const json::Object& from) {
  // The test is on the key and not on the value, so a key held as null keeps its null and gets no
  // default.
  for (const auto& kv : from)
    if (!to.contains(kv.key())) to.emplace(kv.key(), json::Copy(kv.value()));
}

// The owner part of a full name: before its first "/" when that is not the
// first character, else empty.
std::string_view ownerPart(std::string_view fullName) {
  // "acme/site" gives "acme", while "acme" and "/site" give an empty view. The result points into
  // the text of fullName and must not outlive it.
  const size_t slash = fullName.find('/');
  return slash == std::string_view::npos || slash == 0 ? std::string_view() : fullName.substr(0, slash);
}

}  // namespace

int64_t derivedID(std::string_view text) {
  const std::string hex = runtime::Sha1Hex(text);
  // Eight hex digits are four bytes. A digest starting with 00000001 gives top 1, which the shift
  // turns into 0 and the last line into 1; 0 must not come out, since userDefaults and
  // repoDefaults take ids below 1 as missing.
  const uint32_t top = static_cast<uint32_t>(std::strtoul(hex.substr(0, 8).c_str(), nullptr, 16));
  const int64_t id = static_cast<int64_t>(top >> 1);
  return id == 0 ? 1 : id;
}

std::string nodeID(std::string_view prefix, int64_t id) {
  // Prefix "04:User" with id 7 encodes the text "04:User7", which gives "MDQ6VXNlcjc=".
  return runtime::Base64Encode(std::string(prefix) + std::to_string(id));
}

std::string_view nameOf(std::string_view fullName) {
  const size_t slash = fullName.find('/');
  return slash == std::string_view::npos ? fullName : fullName.substr(slash + 1);
}

std::string hex40(std::string_view text) { return runtime::Sha1Hex(text); }

json::Object userDefaults(std::string_view login, int64_t id) {
  // Hashing the lower-cased login gives "Ann" and "ann" the same id. The id is settled before
  // node_id and avatar_url are built, so all three agree.
  if (id < 1) id = derivedID("user:" + runtime::ToLower(login));
  const std::string u = std::string(apiBaseURL) + "/users/" + std::string(login);
  json::Object o;
  o["login"] = login;
  o["id"] = id;
  o["node_id"] = nodeID("04:User", id);
  o["avatar_url"] = std::string(avatarBaseURL) + "/u/" + std::to_string(id) + "?v=4";
  o["gravatar_id"] = "";
  o["url"] = u;
  o["html_url"] = std::string(webBaseURL) + "/" + std::string(login);
  for (const auto& t : ghUserURLTemplates()) o[t.key] = u + std::string(t.suffix);
  o["type"] = "User";
  o["site_admin"] = false;
  o["user_view_type"] = "public";
  return o;
}

json::Object fillUser(const json::Value* stored, std::string_view login) {
  const json::Object* s = stored ? stored->if_object() : nullptr;
  // A user stored as a plain string also ends here, and its text is not read: the login argument
  // decides.
  if (!s) return userDefaults(login, 0);
  const std::string_view own = runtime::StringField(*s, "login");
  const std::string effective(own.empty() ? login : own);
  json::Object out = json::Copy(*s);
  // The stored id is handed on, so that a missing node_id or avatar_url is built from it and not
  // from a derived one.
  addMissing(out, userDefaults(effective, runtime::AsInt64(runtime::Field(*s, "id"))));
  // Set after the merge, because addMissing leaves an existing but empty login as it is.
  out["login"] = effective;
  return out;
}

json::Object repoDefaults(std::string_view fullName, int64_t id) {
  if (id < 1) id = derivedID("repo:" + runtime::ToLower(fullName));
  const std::string f(fullName);
  const std::string r = std::string(apiBaseURL) + "/repos/" + f;
  const std::string w = std::string(webBaseURL) + "/" + f;
  const std::string host(webHost());
  // The owner defaults to the part before the "/", the whole name without one.
  const size_t slash = fullName.find('/');
  const std::string_view owner = slash == std::string_view::npos ? fullName : fullName.substr(0, slash);

  json::Object o;
  for (const char* k : {"description", "mirror_url", "homepage", "language", "pushed_at", "created_at", "updated_at",
                        "license"})
    o[k] = nullptr;
  o["id"] = id;
  o["node_id"] = nodeID("010:Repository", id);
  o["name"] = nameOf(fullName);
  o["full_name"] = f;
  o["private"] = false;
  o["owner"] = userDefaults(owner, 0);
  o["html_url"] = w;
  o["fork"] = false;
  o["url"] = r;
  for (const ghUserURLTemplate& t : ghRepoURLTemplates()) o[t.key] = r + std::string(t.suffix);
  o["git_url"] = "git://" + host + "/" + f + ".git";
  // The colon here separates host and path, which is why webHost drops the port.
  o["ssh_url"] = "git@" + host + ":" + f + ".git";
  o["clone_url"] = w + ".git";
  o["svn_url"] = w;
  for (const char* k : {"forks_count", "forks", "stargazers_count", "watchers_count", "watchers", "size"}) o[k] = 0;
  o["default_branch"] = "main";
  o["open_issues_count"] = 0;
  o["open_issues"] = 0;
  o["is_template"] = false;
  o["topics"] = json::Array{};
  for (const char* k : {"has_issues", "has_projects", "has_wiki"}) o[k] = true;
  o["has_pages"] = false;
  o["has_downloads"] = true;
  o["has_discussions"] = false;
  o["has_pull_requests"] = true;
  o["archived"] = false;
  o["disabled"] = false;
  o["visibility"] = "public";
  o["allow_forking"] = true;
  o["web_commit_signoff_required"] = false;
  o["pull_request_creation_policy"] = "anyone";
  return o;
}

json::Object fillRepo(const json::Value* stored, std::string_view fullName, const json::Object* repository) {
  const json::Object* embed = stored ? stored->if_object() : nullptr;
  json::Object out = embed ? json::Copy(*embed) : json::Object{};
  const std::string_view embedName = embed ? runtime::StringField(*embed, "full_name") : std::string_view();
  const std::string effective(embedName.empty() ? fullName : embedName);
  // A record of another repository is passed over, so its fields cannot mix into this embed.
  if (repository && json::EqualFold(runtime::StringField(*repository, "full_name"), effective)) {
    for (const auto& kv : *repository) {
      if (kv.key() == "collaborators" || kv.key() == "collaborator_logins") continue;
      if (!out.contains(kv.key())) out.emplace(kv.key(), json::Copy(kv.value()));
    }
  }
  // The id is read from out after the record is merged, so an id that came from the record also
  // shapes the default node_id.
  addMissing(out, repoDefaults(effective, runtime::AsInt64(runtime::Field(out, "id"))));
  const json::Value* owner = out.if_contains("owner");
  // The owner pointer leads into out, so the completed object is built apart before the assignment
  // replaces what it points to.
  json::Object filled = fillUser(owner, ownerPart(effective));
  out["owner"] = std::move(filled);
  return out;
}

}  // namespace twin::reqrev
