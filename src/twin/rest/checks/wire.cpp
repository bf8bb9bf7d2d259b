/*
 * Helpers that check-run handlers call to vet input, read links and shape answers. Most only
 * compute a value from their arguments; checksRequireCaller can also write the response through
 * the context. The length checks stop at the first oversized text and hand back its refusal,
 * leaving the caller to send it. For a link, checksLinkSegments feeds checksReposPair, which picks
 * out the repository.
 */
#include "twin/rest/checks/wire.hpp"

#include "runtime/values.hpp"
#include "twin/hosts.hpp"
#include "twin/registers.hpp"
#include "twin/repository_standing.hpp"

namespace twin {

namespace {

using runtime::StringField;

// One side of a pull request (its head or base) as a check run lists it.
json::Object minimalRef(const json::Value* side) {
  // A missing or non-object side leaves `o` null, and `repo` with it; the result still has ref,
  // sha and repo, so its shape never varies.
  const json::Object* o = side ? side->if_object() : nullptr;
  const json::Object* repo = runtime::ObjectField(o, "repo");
  json::Object r;
  r["id"] = repo ? runtime::AsInt64(runtime::Field(repo, "id")) : int64_t{0};
  r["name"] = StringField(repo, "name");
  r["url"] = StringField(repo, "url");
  json::Object out;
  out["ref"] = StringField(o, "ref");
  out["sha"] = StringField(o, "sha");
  out["repo"] = std::move(r);
  return out;
}

}  // namespace

std::optional<ChecksLengthRefusal> checksTextRefusal(const json::Object* o,
                                                     std::initializer_list<std::string_view> keys, TextLength length) {
  // Key order decides which refusal is reported when several texts are too long.
  for (std::string_view key : keys)
    if (std::string sentence = checkRunRefusal(runtime::Field(o, key), length); !sentence.empty())
      return ChecksLengthRefusal{std::move(sentence), std::string(key)};
  return std::nullopt;
}

std::optional<ChecksLengthRefusal> checksRunTextRefusal(const json::Object& body) {
  return checksTextRefusal(&body, {"name", "external_id", "details_url", "started_at", "completed_at"});
}

std::string checksAnnotationRefusal(const json::Object& annotation) {
  for (const auto& [key, length] : {std::pair{"path", kTextLength}, std::pair{"title", kAnnotationTitleLength},
                                    std::pair{"message", kAnnotationDetailsLength},
                                    std::pair{"raw_details", kAnnotationDetailsLength}})
    if (std::string sentence = checkRunRefusal(runtime::Field(annotation, key), length); !sentence.empty())
      return sentence;
  return "";
}

std::string checksDocs(std::string_view anchor) {
  return std::string(docsBaseURL) + "/rest/checks/runs#" + std::string(anchor);
}

std::optional<int64_t> checksRunID(std::string_view text) {
  // Trimming comes first, so " 42 " reads as 42; text that is no such number gives nullopt, not 0.
  return runtime::ParseDecimalInt64(runtime::TrimSpace(text));
}

// The views point into the text behind `link`, which must outlive them. Empty pieces are kept:
// "a//b/" gives "a", "", "b", "".
std::vector<std::string_view> checksLinkSegments(std::string_view link) {
  std::vector<std::string_view> segments;
  if (link.empty()) return segments;
  for (size_t start = 0;;) {
    const size_t slash = link.find('/', start);
    if (slash == std::string_view::npos) {
      segments.push_back(link.substr(start));
      return segments;
    }
    segments.push_back(link.substr(start, slash - start));
    start = slash + 1;
  }
}

std::string checksReposPair(const std::vector<std::string_view>& segments) {
  // Writing `i + 2 < size` avoids the unsigned wrap that `size - 2` would have on short lists.
  // "repos" is matched case-sensitively, and a match followed by an empty segment is passed over:
  // "repos", "", "x", "repos", "Ann", "Lib" gives "ann/lib".
  for (size_t i = 0; i + 2 < segments.size(); ++i)
    if (segments[i] == "repos" && !segments[i + 1].empty() && !segments[i + 2].empty())
      return runtime::ToLower(std::string(segments[i + 1]) + "/" + std::string(segments[i + 2]));
  return "";
}

runtime::ConstRecord checksUserRecord(const runtime::Ctx& c, std::string_view login) {
  if (!c.Store || login.empty()) return nullptr;
  // The keyed read comes first; the lookup by field gets the login as sent, not lower-cased.
  if (runtime::ConstRecord r = c.Store->Get(kRegUser, runtime::ToLower(login))) return r;
  return c.Store->Lookup(kRegUser, "login", login);
}

std::optional<std::string> checksRequireCaller(runtime::Ctx& c, std::string_view documentationURL) {
  // On nullopt the 401 is already written, so the handler must return without answering again.
  return standingRequireIdentity(c, documentationURL);
}

bool checksMayWrite(const runtime::Ctx& c, const runtime::ConstRecord& repo, std::string_view login) {
  // Only reports the standing; sending the refusal is left to the caller.
  return standingHasPush(standingPermission(c, repo, login));
}

json::Object ghPullRequestMinimal(const json::Object& pull) {
  json::Object out;
  out["id"] = runtime::AsInt64(runtime::Field(pull, "id"));
  out["number"] = runtime::AsInt64(runtime::Field(pull, "number"));
  out["url"] = StringField(pull, "url");
  out["head"] = minimalRef(runtime::Field(pull, "head"));
  out["base"] = minimalRef(runtime::Field(pull, "base"));
  return out;
}

}  // namespace twin
