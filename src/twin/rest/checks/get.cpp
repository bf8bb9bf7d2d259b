// GET /repos/{owner}/{repo}/check-runs/{check_run_id}: one check run as the
// check-run object (ghCheckRun), every key the stored record lacks filled
// with its default. Changes nothing; reads no time.
#include "runtime/ctx.hpp"
#include "runtime/values.hpp"
#include "twin/error_envelope.hpp"
#include "twin/hosts.hpp"
#include "twin/registers.hpp"
#include "twin/resource_ids.hpp"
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

void notFound(runtime::Ctx& c) { c.JSON(404, ghErrorEnvelope("Not Found", checksDocs("get-a-check-run"), 404)); }

// The run under its decimal id, else any run whose id reads as it.
ConstRecord findRun(const runtime::Ctx& c, int64_t id) {
  // A run stored under its own decimal id is found here without a walk. The walk below serves
  // records kept under some other key, whose id field still reads as the number.
  if (ConstRecord r = c.Store->Get(kRegCheckRun, std::to_string(id))) return r;
  ConstRecord found;
  c.Store->ForEach(kRegCheckRun, [&](const std::string&, const Record& run) {
    // Testing found first keeps the earliest match. The walk goes on over the remaining records,
    // so without that test a later run with the same id would replace it.
    if (!found && run && runtime::AsInt64(Field(run, "id")) == id) found = run;
  });
  return found;
}

// The repository a link names, lower-cased: the two segments after the
// first "repos" followed by two non-empty ones (API links), else the two
// before the first "runs" (web links); "" for none.
std::string repoFromURL(std::string_view link) {
  link = runtime::TrimSpace(link);
  // The query and fragment go before the slashes are trimmed, so a slash standing just before "?"
  // is trimmed as well. A link ending in "/acme/app/runs/5/?x=1" is read as ending in
  // "/acme/app/runs/5".
  if (const size_t cut = link.find_first_of("?#"); cut != std::string_view::npos) link = link.substr(0, cut);
  while (!link.empty() && link.front() == '/') link.remove_prefix(1);
  while (!link.empty() && link.back() == '/') link.remove_suffix(1);
  const std::vector<std::string_view> seg = checksLinkSegments(link);
  if (std::string pair = checksReposPair(seg); !pair.empty()) return pair;
  // Starting at 2 keeps both look-backs inside the list. For the segments "acme", "app", "runs",
  // "5" the match is at the third one and gives "acme/app". A "check-runs" segment is not equal to
  // "runs" and is passed over.
  for (size_t i = 2; i < seg.size(); ++i)
    if (seg[i] == "runs" && !seg[i - 2].empty() && !seg[i - 1].empty())
      return runtime::ToLower(std::string(seg[i - 2]) + "/" + std::string(seg[i - 1]));
  return "";
}

// The first source that names a repository decides; a run that names none
// belongs to every repository.
bool belongsToRepo(const json::Object& run, const std::string& key) {
  // The key must already be lower-cased, since only the named side is folded here. The link
  // comparisons further down need no folding because repoFromURL hands back lower-cased text.
  auto is = [&](std::string_view named) { return runtime::ToLower(named) == key; };
  const json::Value* repository = Field(run, "repository");
  if (const auto* s = repository ? repository->if_string() : nullptr; s && !s->empty())
    return is(std::string_view(s->data(), s->size()));
  // A repository object may hold only part of a name. Without full_name it needs both name and
  // owner.login to decide; with one of them missing, the run's links are asked next.
  if (const json::Object* o = repository ? repository->if_object() : nullptr) {
    if (const std::string_view full = StringField(o, "full_name"); !full.empty()) return is(full);
    const std::string_view name = StringField(o, "name");
    const std::string_view login = StringField(ObjectField(o, "owner"), "login");
    if (!name.empty() && !login.empty()) return is(std::string(login) + "/" + std::string(name));
  }
  // The order matters: the first link that yields a pair settles the answer, even when a later
  // link would name another repository. A link that yields none is skipped, not counted as a
  // mismatch.
  for (std::string_view link : {"repository_url", "url", "html_url"})
    if (const std::string named = repoFromURL(StringField(run, link)); !named.empty()) return named == key;
  if (const json::Object* output = ObjectField(run, "output"))
    if (const std::string named = repoFromURL(StringField(output, "annotations_url")); !named.empty())
      return named == key;
  return true;
}

// The stored value of a key, null when absent.
json::Value storedOrNull(const json::Object* o, std::string_view key) {
  const json::Value* v = Field(o, key);
  return v ? json::Copy(*v) : json::Value(nullptr);
}

// A stored non-empty text, else the default.
json::Value textOr(const json::Object& o, std::string_view key, std::string fallback) {
  // A key that is present but holds an empty text gets the default too, so these fields are not
  // answered as "".
  const std::string_view v = StringField(o, key);
  return v.empty() ? json::Value(fallback) : json::Value(v);
}

// Stands in when the run has no app object, so that the answer's app is an object in either case.
json::Object defaultApp() {
  json::Object app;
  app["id"] = 1;
  app["name"] = "Velmor Review Bot";
  app["node_id"] = "MDM6QXBwMQ==";
  app["slug"] = "velmor-review-bot";
  return app;
}

// Annotation records of the run, by their check_run_id.
int64_t countAnnotations(const runtime::Ctx& c, int64_t id) {
  // This walks the whole annotation register, which is why render calls it only when the run
  // carries no count of its own.
  int64_t n = 0;
  c.Store->ForEach(kRegCheckAnnotation, [&](const std::string&, const Record& a) {
    if (a && runtime::AsInt64(Field(a, "check_run_id")) == id) ++n;
  });
  return n;
}

// The answer is built key by key and not copied from the record, so a stored key that is not named
// here stays out of it. A new field of the stored run has to be added here to be seen by callers.
json::Object render(const runtime::Ctx& c, const json::Object& run, int64_t id, const std::string& fullName) {
  json::Object out;
  const std::string ids = std::to_string(id);
  out["id"] = id;
  out["name"] = StringField(run, "name");
  out["head_sha"] = StringField(run, "head_sha");
  out["node_id"] = textOr(run, "node_id", legacyNodeID("CheckRun", id));
  out["status"] = textOr(run, "status", "queued");
  for (std::string_view key : {"conclusion", "started_at", "completed_at", "external_id", "details_url"})
    out[key] = storedOrNull(&run, key);
  // Settled before the output block because the default annotations_url is this url plus
  // "/annotations". A run with its own stored url therefore gets an annotations link under that
  // url. textOr yields a text on both paths, which the later get_string() relies on.
  const json::Value url = textOr(run, "url", std::string(apiBaseURL) + "/repos/" + fullName + "/check-runs/" + ids);
  out["url"] = url;
  out["html_url"] = textOr(run, "html_url", std::string(webBaseURL) + "/" + fullName + "/runs/" + ids);
  if (const json::Object* suite = ObjectField(run, "check_suite")) {
    out["check_suite"] = json::Copy(*suite);
  } else {
    // A run without a suite object is given one that carries the run's own number: run 7 answers
    // {"id": 7}.
    out["check_suite"] = json::Object{{"id", id}};
  }
  const json::Object* app = ObjectField(run, "app");
  out["app"] = app ? *app : defaultApp();

  const json::Object* stored = ObjectField(run, "output");
  json::Object output;
  for (std::string_view key : {"title", "summary", "text"}) output[key] = storedOrNull(stored, key);
  const json::Value* count = Field(stored, "annotations_count");
  // A stored 0 is a count and is answered as it stands. Only an absent or null count sends the
  // question to the annotation records.
  output["annotations_count"] = count && !count->is_null() ? runtime::AsInt64(count) : countAnnotations(c, id);
  const std::string_view annotationsURL = StringField(stored, "annotations_url");
  output["annotations_url"] = annotationsURL.empty() ? json::Value(std::string(url.get_string()) + "/annotations")
                                                     : json::Value(annotationsURL);
  out["output"] = std::move(output);

  const json::Value* pulls = Field(run, "pull_requests");
  out["pull_requests"] = pulls && pulls->is_array() ? json::Copy(*pulls) : json::Value(json::Array{});
  // Unlike the other keys, deployment has no default: it is left out entirely when the record has
  // none or holds null.
  if (const json::Value* deployment = Field(run, "deployment"); deployment && !deployment->is_null())
    out["deployment"] = json::Copy(*deployment);
  return out;
}

}  // namespace

void Handle_iv_op_get_repos_owner_repo_check_runs_check_run_id(runtime::Ctx& c) {
  // A pure read: its answer follows from the world and the request alone.
  c.ReusableAnswer();
  if (!c.Store) return notFound(c);
  const std::string owner = runtime::ToLower(runtime::TrimSpace(c.Path("owner")));
  const std::string repo = runtime::ToLower(runtime::TrimSpace(c.Path("repo")));
  // Tested after trimming, so a path segment made of blanks alone is refused before the lookup.
  if (owner.empty() || repo.empty()) return notFound(c);
  const auto repository = lookupRepository(c, owner, repo, {.search = RepoSearch::KeyOrFullName});
  if (!repository) return notFound(c);

  const std::optional<int64_t> id = checksRunID(c.Path("check_run_id"));
  // Zero and negative numbers stop here, so findRun compares stored ids only with a number of 1 or
  // more.
  if (!id || *id <= 0) return notFound(c);
  const ConstRecord run = findRun(c, *id);
  // A run of another repository gets the same 404 as a run that does not exist, so the answer does
  // not tell the two apart.
  if (!run || !belongsToRepo(*run, repository->key)) return notFound(c);
  c.JSON(200, json::Value(render(c, *run, *id, repository->fullName)));
}

}  // namespace twin
