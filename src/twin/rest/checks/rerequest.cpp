// POST /repos/{owner}/{repo}/check-runs/{check_run_id}/rerequest: asks for a
// completed check run to be run again. The run is left as it is; the
// request is announced as an effect for the app that owns the run, and
// answered 201 {}.
//
// Only a known caller with WRITE standing on the repository may ask: the
// sender of the effect is the user the caller's login resolves to.
#include "runtime/ctx.hpp"
#include "runtime/values.hpp"
#include "twin/error_envelope.hpp"
#include "twin/registers.hpp"
#include "twin/rest/checks/wire.hpp"
#include "twin/rest/lookup.hpp"
#include "twin/routes.hpp"

namespace twin {

namespace {

using runtime::Field;
using runtime::ObjectField;
using runtime::ConstRecord;
using runtime::Record;
using runtime::StringField;

std::string docsURL() { return checksDocs("rerequest-a-check-run"); }

// The refusals of this operation; only the 404 carries "status".
void basicError(runtime::Ctx& c, int status, std::string_view message) {
  if (status == 404) return c.JSON(404, json::Value(ghErrorEnvelope(message, docsURL(), 404)));
  json::Object body;
  body["message"] = message;
  body["documentation_url"] = docsURL();
  c.JSON(status, json::Value(std::move(body)));
}

// The run under the trimmed id text exactly, else the first run whose id
// reads as that number.
ConstRecord find(const runtime::Ctx& c, std::string_view idText) {
  idText = runtime::TrimSpace(idText);
  if (idText.empty()) return nullptr;
  // The text is tried as a key before it is parsed, so a run stored under a key that is not a
  // number can still be found. Only after that does text that is no decimal number end the search.
  if (ConstRecord r = c.Store->Get(kRegCheckRun, idText)) return r;
  const std::optional<int64_t> id = runtime::ParseDecimalInt64(idText);
  if (!id) return nullptr;
  ConstRecord found;
  c.Store->ForEach(kRegCheckRun, [&](const std::string&, const Record& run) {
    // Only the first match is taken. The walk still visits the later records, and the test on
    // found keeps them from replacing it.
    if (!found && run && runtime::AsInt64(Field(run, "id")) == *id) found = run;
  });
  return found;
}

// Asks the sources in turn: the repository object's full name, its owner and name,
// repository_full_name, and last the url. The first one that names a repository decides. The key
// must be lower-cased already, since only the run's side is folded.
bool belongsTo(const json::Object& run, const std::string& key) {
  const json::Object* repository = ObjectField(run, "repository");
  if (const std::string_view full = StringField(repository, "full_name"); !full.empty())
    return runtime::ToLower(full) == key;
  const std::string_view name = StringField(repository, "name");
  const std::string_view login = StringField(ObjectField(repository, "owner"), "login");
  if (!name.empty() && !login.empty()) return runtime::ToLower(std::string(login) + "/" + std::string(name)) == key;
  if (const std::string_view full = StringField(run, "repository_full_name"); !full.empty())
    return runtime::ToLower(full) == key;
  if (const std::string_view url = StringField(run, "url"); !url.empty()) {
    const std::string lower = runtime::ToLower(url);
    if (const size_t at = lower.find("/repos/"); at != std::string::npos) {
      // Traced for ".../repos/Acme/App/check-runs/7": the 7 characters of "/repos/" are skipped
      // and "acme/app/check-runs/7" remains. The slashes are at 4 and 8, so second takes 3
      // characters from position 5 and the pair is "acme/app".
      const std::string rest = lower.substr(at + 7);
      const size_t slash = rest.find('/');
      if (slash != std::string::npos && slash > 0) {
        const size_t next = rest.find('/', slash + 1);
        // When the repository is the last segment there is no further slash, and the rest of the
        // text is taken whole.
        const std::string second = rest.substr(slash + 1, next == std::string::npos ? next : next - slash - 1);
        if (!second.empty()) return rest.substr(0, slash) + "/" + second == key;
      }
    }
  }
  // Reached when no source names a repository, which includes a url that holds no owner and name
  // after "/repos/".
  return true;
}

// An absent key or a value that is no boolean matches neither true nor false. The refusals below
// therefore need an explicit flag; a run that says nothing about ownership or rerequests is not
// refused for it.
bool boolIs(const json::Object* o, std::string_view key, bool want) {
  const json::Value* v = Field(o, key);
  return v && v->is_bool() && v->get_bool() == want;
}

}  // namespace

void Handle_iv_op_post_repos_owner_repo_check_runs_check_run_id_rerequest(runtime::Ctx& c) {
  if (!c.Store) return basicError(c, 404, "Not Found");
  const std::optional<std::string> caller = checksRequireCaller(c, docsURL());
  // Nothing is answered at this point, so checksRequireCaller is relied on to have written the
  // refusal itself.
  if (!caller) return;
  const auto repository = lookupRepository(c, c.Path("owner"), c.Path("repo"),
                                           {.search = RepoSearch::KeyOrFullName, .match = NameMatch::Lower});
  if (!repository) return basicError(c, 404, "Not Found");
  // Standing is checked before the run is looked up, so a caller without it gets 403 whether or
  // not the run exists.
  if (!checksMayWrite(c, repository->record, *caller)) return basicError(c, 403, "Forbidden");
  const ConstRecord run = find(c, c.Path("check_run_id"));
  if (!run || !belongsTo(*run, repository->key)) return basicError(c, 404, "Not Found");

  const json::Object* app = ObjectField(run.get(), "app");
  if (boolIs(run.get(), "owned_by_calling_app", false) || boolIs(app, "owned_by_calling_app", false))
    return basicError(c, 403, "Forbidden");
  // A run without a status fails this test as well, since only the exact text "completed" passes.
  if (StringField(run, "status") != "completed") return basicError(c, 403, "Forbidden");
  if (boolIs(run.get(), "rerequestable", false) || boolIs(run.get(), "not_rerequestable", true))
    return basicError(c, 422, "Unprocessable Entity");

  json::Object payload;
  payload["action"] = "rerequested";
  payload["check_run"] = json::Copy(*run);
  payload["repository"] = *repository->record;
  // The run's own installation comes before the one on its app. When neither has the key, the
  // payload carries no installation at all.
  if (const json::Value* installation = Field(run, "installation")) {
    payload["installation"] = json::Copy(*installation);
  } else if (const json::Value* appInstallation = Field(app, "installation")) {
    payload["installation"] = json::Copy(*appInstallation);
  }
  // The sender is left out when the caller's login leads to no user record; the effect is still
  // emitted.
  if (const ConstRecord sender = checksUserRecord(c, *caller)) payload["sender"] = json::Copy(*sender);
  // The payload is given away here, so each of its keys must be set before this call. The run is
  // not written back to the store.
  c.Emit("eff_check_run_rerequested", "check_run", std::move(payload));
  c.JSON(201, json::Value(json::Object{}));
}

}  // namespace twin
