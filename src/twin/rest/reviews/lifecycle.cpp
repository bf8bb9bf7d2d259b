/*
 * Finds a review with its store key, decides whether the caller may change it, and builds defaults
 * for the parts of a review answer that a record may lack. The edit and submit handlers keep the
 * key from reviewsFindWithKey for their final write and pass the record to reviewsRequireAuthor,
 * going on only when the gate holds a login. The gate may write the response itself; the other
 * functions return a value or fill the object they are given, and keep no state between calls.
 */
#include "twin/rest/reviews/lifecycle.hpp"

#include "runtime/values.hpp"
#include "twin/hosts.hpp"
#include "twin/registers.hpp"
#include "twin/repository_standing.hpp"
#include "twin/rest/pulls/wire.hpp"
#include "twin/rest/reviews/wire.hpp"

namespace twin {

using runtime::AsInt64;
using runtime::Field;
using runtime::ConstRecord;
using runtime::Record;
using runtime::StringField;

std::optional<FoundReview> reviewsFindWithKey(const runtime::Ctx& c, int64_t id) {
  if (!c.Store) return std::nullopt;
  const std::string key = std::to_string(id);
  // The key alone decides here: a record under "80" is returned for 80 even if its own id differs.
  if (ConstRecord r = c.Store->Get(kRegReview, key)) return FoundReview{r, key};
  std::optional<FoundReview> found;
  c.Store->ForEach(kRegReview, [&](const std::string& k, const Record& rec) {
    if (!found && rec && AsInt64(Field(rec, "id")) == id) found = FoundReview{rec, k};
  });
  return found;
}

ReviewAuthorGate reviewsRequireAuthor(runtime::Ctx& c, const json::Object& review, const json::Object* repo,
                                      std::string_view documentationURL) {
  ReviewAuthorGate gate;
  std::optional<std::string> caller = standingRequireIdentity(c, documentationURL);
  if (!caller) return gate;
  const std::string author = reviewAuthorLogin(review);
  // Push standing is not consulted for a review with a named author: a mismatch only sets hidden
  // and leaves the 404 to the caller.
  if (!author.empty()) {
    if (runtime::EqualFold(*caller, author)) gate.login = std::move(caller);
    else gate.hidden = true;
    return gate;
  }
  if (standingMayPush(c, repo, *caller)) gate.login = std::move(caller);
  else standingRefuseNoWriteAccess(c, documentationURL);
  return gate;
}

std::string reviewsAssociation(const json::Object* repo, std::string_view login, const ReviewAssociationRule& rule) {
  if (login.empty() || !repo) return "NONE";
  std::string_view owner = StringField(runtime::ObjectField(repo, "owner"), "login");
  if (owner.empty()) owner = rule.ownerFallback;
  if (!owner.empty() && runtime::EqualFold(owner, login)) return "OWNER";
  if (rule.fullNameOwner) {
    const std::string_view full = StringField(repo, "full_name");
    const size_t slash = full.find('/');
    // For "octo/hello" the slash is at 4 and "octo" is compared; a name starting with "/" has no
    // owner part.
    if (slash != std::string_view::npos && slash > 0 && runtime::EqualFold(full.substr(0, slash), login))
      return "OWNER";
  }
  // Reached only when no owner test matched, so an owner who is also listed stays OWNER.
  if (const json::Value* list = Field(repo, "collaborators"); list && list->is_array()) {
    for (const json::Value& entry : list->get_array()) {
      std::string_view name;
      if (const auto* s = entry.if_string()) name = *s;
      else if (rule.objectCollaborators) name = StringField(entry.if_object(), "login");
      if (!name.empty() && runtime::EqualFold(name, login)) return "COLLABORATOR";
    }
  }
  return "NONE";
}

void reviewsUserDefaults(json::Object& user, std::string_view login, std::string_view avatarURL, bool replaceUnset) {
  const std::string url = std::string(apiBaseURL) + "/users/" + std::string(login);
  auto put = [&](std::string_view key, json::Value v) {
    const json::Value* have = user.if_contains(key);
    const bool unset = have && (have->is_null() || (have->is_string() && have->get_string().empty()));
    // An empty gravatar_id is a real answer ("no gravatar"), never unset.
    const bool emptyGravatar = key == "gravatar_id" && have && have->is_string();
    // With replaceUnset, a null site_admin becomes false; without it, the null stays. A null
    // gravatar_id is replaced too, as only its string form is exempt.
    if (!have || (replaceUnset && unset && !emptyGravatar)) user[key] = std::move(v);
  };
  put("login", json::Value(login));
  put("avatar_url", json::Value(avatarURL));
  put("gravatar_id", json::Value(""));
  put("url", json::Value(url));
  put("html_url", json::Value(std::string(webBaseURL) + "/" + std::string(login)));
  for (const ghUserURLTemplate& t : ghUserURLTemplates()) put(t.key, json::Value(url + std::string(t.suffix)));
  put("type", json::Value("User"));
  put("site_admin", json::Value(false));
  put("user_view_type", json::Value("public"));
}

json::Object reviewsLinks(std::string_view htmlURL, std::string_view pullURL) {
  json::Object html, pull, links;
  html["href"] = htmlURL;
  pull["href"] = pullURL;
  links["html"] = std::move(html);
  links["pull_request"] = std::move(pull);
  return links;
}

}  // namespace twin
