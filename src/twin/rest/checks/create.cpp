// POST /repos/{owner}/{repo}/check-runs: a client reports a check run on a
// commit. The body is judged in a fixed order, each refusal with its own
// sentence; the run is stored with its output, annotations and actions,
// joins the check suite of earlier runs on the commit, lists the open pull
// requests whose head is the commit, is announced as an effect and answered
// with 201.
//
// Only a known caller with WRITE standing on the repository may report a
// run: a check run decides whether a pull request may merge, so a stranger
// must not be able to post a green one. The run's app and the effect's
// sender are the user the caller's login resolves to.
#include "runtime/ctx.hpp"
#include "runtime/values.hpp"
#include "twin/error_envelope.hpp"
#include "twin/hosts.hpp"
#include "twin/registers.hpp"
#include "twin/resource_ids.hpp"
#include "twin/rest/checks/wire.hpp"
#include "twin/rest/lookup.hpp"
#include "twin/routes.hpp"
#include "twin/text_limits.hpp"

#include <algorithm>
#include <array>

namespace twin {

namespace {

using runtime::Field;
using runtime::ObjectField;
using runtime::ConstRecord;
using runtime::Record;
using runtime::StringField;

std::string docsURL() { return checksDocs("create-a-check-run"); }

void refuse(runtime::Ctx& c, int status, std::string_view message) {
  c.JSON(status, json::Value(ghErrorEnvelope(message, docsURL(), status)));
}

// The 422 "Invalid request." body of one sentence.
void invalid(runtime::Ctx& c, std::string_view sentence) {
  // The blank line splits the message into the fixed heading and the one sentence that explains
  // the refusal.
  refuse(c, 422, "Invalid request.\n\n" + std::string(sentence));
}

// A repository whose permissions say checks or push may not be used.
bool hasChecksWrite(const json::Object& repo) {
  // A record without a "permissions" object refuses nothing here. With one, either key can refuse
  // by itself: false, "read" or "none" does so, while an absent key or any other value does not.
  // For example, checks "write" with push false is refused.
  const json::Object* permissions = ObjectField(repo, "permissions");
  if (!permissions) return true;
  for (std::string_view key : {"checks", "push"}) {
    const json::Value* v = Field(permissions, key);
    if (!v) continue;
    if (v->is_bool() && !v->get_bool()) return false;
    if (const auto* s = v->if_string(); s && (*s == "read" || *s == "none")) return false;
  }
  return true;
}

bool commitExists(const runtime::Ctx& c, std::string_view sha) {
  // Two direct lookups, by the text as given and by its lower-case form, come before the scan. The
  // scan is needed for a commit whose "sha" matches ignoring case although it is stored under some
  // other key.
  if (c.Store->Get(kRegCommit, sha) || c.Store->Get(kRegCommit, runtime::ToLower(sha))) return true;
  bool found = false;
  c.Store->ForEach(kRegCommit, [&](const std::string&, const Record& commit) {
    // The callback has no way to end the walk, so the flag merely skips the work for the remaining
    // records.
    if (!found && commit && runtime::EqualFold(StringField(commit, "sha"), sha)) found = true;
  });
  return found;
}

// A non-empty text, or nothing.
std::string_view text(const json::Object& o, std::string_view key) { return StringField(o, key); }

// Present and not null.
const json::Value* given(const json::Object* o, std::string_view key) {
  // Treating null as absent lets a client send "output": null or "actions": null and pass as if
  // the field had been left out.
  const json::Value* v = Field(o, key);
  return v && !v->is_null() ? v : nullptr;
}

// Matched exactly, so "Success" is refused. "stale" is not in the list and gets its own sentence
// in stateProblem.
constexpr std::array<std::string_view, 7> kConclusions = {"action_required", "cancelled", "failure",  "neutral",
                                                          "success",         "skipped",   "timed_out"};

// The first broken rule of the body, as its sentence; "" when it passes.
std::string bodyProblem(const json::Object& body) {
  // A name of the wrong JSON type reads as empty text, so the number 5 is also answered as not
  // supplied. The name is judged completely before head_sha, so a body that fails on both hears
  // about the name.
  if (text(body, "name").empty()) return "\"name\" wasn't supplied.";
  if (std::string p = checkRunRefusal(Field(body, "name")); !p.empty()) return p;
  if (text(body, "head_sha").empty()) return "\"head_sha\" wasn't supplied.";
  return "";
}

std::string stateProblem(const json::Object& body) {
  const std::string_view conclusion = text(body, "conclusion");
  // Without a conclusion a run may not claim to be finished, either by status or by completed_at.
  // The handler relies on this: a run it stores with a null conclusion is never "completed" and
  // has no completion time.
  if (conclusion.empty()) {
    if (text(body, "status") == "completed") return "\"conclusion\" wasn't supplied for a completed check run.";
    if (!text(body, "completed_at").empty())
      return "\"conclusion\" wasn't supplied for a check run with a completed_at.";
  }
  // The status is checked even when a conclusion is given and will override it: "queued" with
  // "success" passes and is stored as completed, but "waiting" with "success" is refused. An empty
  // status text is refused as well, unlike an absent or null one.
  if (const json::Value* status = given(&body, "status")) {
    const std::string s = runtime::AsString(status);
    if (s == "waiting" || s == "requested" || s == "pending")
      return "\"" + s + "\" is not a valid status for a check run created by an app.";
    if (s != "queued" && s != "in_progress" && s != "completed")
      return "\"" + json::Shown(s) + "\" is not a valid status.";
  }
  if (!conclusion.empty()) {
    if (conclusion == "stale") return "\"stale\" is not a valid conclusion; only GitHub can set it.";
    if (std::find(kConclusions.begin(), kConclusions.end(), conclusion) == kConclusions.end())
      return "\"" + json::Shown(conclusion) + "\" is not a valid conclusion.";
  }
  return "";
}

// Checks one entry in a fixed order and returns the first broken rule. Once it returns "", the
// entry is known to be an object with a path, both lines, a known level and a message, which
// annotationRecord takes for granted.
std::string annotationProblem(const json::Value& entry) {
  const json::Object* a = entry.if_object();
  if (!a) return "\"annotations\" entries must be objects.";
  if (text(*a, "path").empty()) return "\"path\" wasn't supplied for an annotation.";
  if (!given(a, "start_line") || !given(a, "end_line"))
    return "\"start_line\" and \"end_line\" wasn't supplied for an annotation.";
  const std::string_view level = text(*a, "annotation_level");
  if (level != "notice" && level != "warning" && level != "failure")
    return "\"annotation_level\" is not a valid annotation level.";
  if (text(*a, "message").empty()) return "\"message\" wasn't supplied for an annotation.";
  if (runtime::AsInt64(Field(a, "start_line")) != runtime::AsInt64(Field(a, "end_line")) &&
      (given(a, "start_column") || given(a, "end_column")))
    return "\"start_column\" and \"end_column\" are only valid when start_line equals end_line.";
  return checksAnnotationRefusal(*a);
}

// Passing means that "output" is absent, null or an object, and that its annotations, if given,
// are an array of valid entries. The handler later reads both without testing their types again.
std::string outputProblem(const json::Object& body) {
  const json::Value* output = given(&body, "output");
  if (!output) return "";
  if (!output->is_object()) return "\"output\" is not an object.";
  // The title is held to the default length, while summary and text share the larger-purpose limit
  // kCheckOutputLength, hence two calls.
  if (auto tooLong = checksTextRefusal(&output->get_object(), {"title"})) return tooLong->sentence;
  if (auto tooLong = checksTextRefusal(&output->get_object(), {"summary", "text"}, kCheckOutputLength))
    return tooLong->sentence;
  const json::Value* annotations = given(&output->get_object(), "annotations");
  if (!annotations) return "";
  if (!annotations->is_array()) return "\"annotations\" is not an array.";
  // The size is judged before any entry is looked at, so 51 entries are refused as a whole, even
  // if the first one is also malformed.
  if (annotations->get_array().size() > 50) return "Only 50 annotations may be created per request.";
  for (const json::Value& entry : annotations->get_array())
    if (std::string p = annotationProblem(entry); !p.empty()) return p;
  return "";
}

std::string actionsProblem(const json::Object& body) {
  const json::Value* actions = given(&body, "actions");
  if (!actions) return "";
  if (!actions->is_array()) return "\"actions\" is not an array.";
  // As with annotations, the count comes first: 3 actions go on to the entry checks and 4 are
  // refused at once.
  if (actions->get_array().size() > 3) return "Only 3 actions may be created per check run.";
  for (const json::Value& entry : actions->get_array()) {
    const json::Object* a = entry.if_object();
    if (!a) return "\"actions\" entries must be objects.";
    // A field of the wrong type reads as empty here and is answered like a missing one.
    const std::string_view label = text(*a, "label"), description = text(*a, "description"),
                           identifier = text(*a, "identifier");
    if (label.empty() || description.empty() || identifier.empty())
      return "\"label\", \"description\" and \"identifier\" wasn't supplied for an action.";
    // Limits count the bytes of the UTF-8 text.
    if (label.size() > 20 || description.size() > 40 || identifier.size() > 20)
      return "An action's \"label\"/\"identifier\" is limited to 20 characters and \"description\" to 40.";
  }
  // The actions are kept as they came, whatever else their entries hold.
  return checkRunRefusal(actions, kTextLength, Keeps::AnyValue);
}

// The check suite of an earlier run on the commit in this repository, else
// a new one.
int64_t suiteID(runtime::Ctx& c, std::string_view headSha, const std::string& fullName) {
  // The closing "/check-runs/" makes the match end at the full repository name, so "o/app" does
  // not take the suite of "o/app2". Both sides are lower-cased, so the spelling of owner and name
  // does not matter.
  const std::string prefix = runtime::ToLower(std::string(apiBaseURL) + "/repos/" + fullName + "/check-runs/");
  int64_t suite = 0;
  c.Store->ForEach(kRegCheckRun, [&](const std::string&, const Record& run) {
    // Zero means that no suite has been found yet. The first matching run with a non-zero suite id
    // settles it; a matching run without one leaves the zero in place and the walk goes on.
    if (suite != 0 || !run || !runtime::EqualFold(StringField(run, "head_sha"), headSha)) return;
    const std::string_view url = StringField(run, "url");
    // A run that has no url is not excluded and counts as belonging to this repository.
    if (!url.empty() && !runtime::ToLower(url).starts_with(prefix)) return;
    suite = runtime::AsInt64(Field(ObjectField(run.get(), "check_suite"), "id"));
  });
  // The suite counter advances only when no earlier run supplied an id, so runs that join a suite
  // use up no number.
  return suite != 0 ? suite : idMint(c, kIdCheckSuite);
}

// The repository a pull request is based in, lower-cased; "" for none.
std::string prRepoKey(const json::Object& pull) {
  // The base repository's full name is preferred, and the pull request's own url is the fallback.
  const std::string_view full = StringField(ObjectField(ObjectField(pull, "base"), "repo"), "full_name");
  if (!full.empty()) return runtime::ToLower(full);
  const std::string_view url = StringField(pull, "url");
  const size_t at = url.find("/repos/");
  if (at == std::string_view::npos) return "";
  // Skips the 7 characters of "/repos/". From "/repos/Octo/App/pulls/7" the rest is
  // "Octo/App/pulls/7", with slashes at 4 and 8, which gives "octo/app". If nothing follows the
  // name, next is npos and the whole rest is taken.
  const std::string_view rest = url.substr(at + 7);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return "";
  const size_t next = rest.find('/', slash + 1);
  return runtime::ToLower(rest.substr(0, next));
}

// The value as a text when given (a value of another kind is ""), else null.
json::Value textOrNull(const json::Object* o, std::string_view key) {
  const json::Value* v = given(o, key);
  return v ? json::Value(runtime::AsString(v)) : json::Value(nullptr);
}

// Presents the reporting user as the run's app: the id, node id and name are the user's own, the
// slug is the lower-cased login, and the owner is a copy of the whole record. With no user record
// the app is null.
json::Value appOf(const ConstRecord& user) {
  if (!user) return nullptr;
  json::Object app;
  app["id"] = runtime::AsInt64(Field(user, "id"));
  app["node_id"] = StringField(user, "node_id");
  app["name"] = StringField(user, "login");
  app["slug"] = runtime::ToLower(StringField(user, "login"));
  app["owner"] = json::Copy(*user);
  return app;
}

json::Object repoMinimal(const json::Object& repo, const std::string& fullName) {
  json::Object out;
  out["id"] = runtime::AsInt64(Field(repo, "id"));
  out["name"] = StringField(repo, "name");
  out["full_name"] = fullName;
  const json::Value* priv = Field(repo, "private");
  // A "private" that is missing or not a boolean is reported as false.
  out["private"] = priv && priv->is_bool() ? priv->get_bool() : false;
  const json::Object* owner = ObjectField(repo, "owner");
  out["owner"] = owner ? json::Value(json::Copy(*owner)) : json::Value(nullptr);
  // Both links are built from the full name passed in; links held in the record are not read.
  out["html_url"] = std::string(webBaseURL) + "/" + fullName;
  out["url"] = std::string(apiBaseURL) + "/repos/" + fullName;
  return out;
}

// One annotation record of the request's entry.
json::Object annotationRecord(const json::Object& a, int64_t id, std::string_view headSha,
                              const std::string& fullName) {
  json::Object out;
  const int64_t start = runtime::AsInt64(Field(a, "start_line")), end = runtime::AsInt64(Field(a, "end_line"));
  out["check_run_id"] = id;
  out["path"] = text(a, "path");
  out["start_line"] = start;
  out["end_line"] = end;
  out["annotation_level"] = text(a, "annotation_level");
  out["message"] = text(a, "message");
  out["title"] = textOrNull(&a, "title");
  out["raw_details"] = textOrNull(&a, "raw_details");
  for (std::string_view key : {"start_column", "end_column"}) {
    const json::Value* v = given(&a, key);
    // A column is stored only for an annotation on a single line, the same rule annotationProblem
    // enforces; otherwise the key is present with null.
    out[key] = start == end && v ? json::Value(runtime::AsInt64(v)) : json::Value(nullptr);
  }
  out["blob_href"] =
      std::string(webBaseURL) + "/" + fullName + "/blob/" + std::string(headSha) + "/" + std::string(text(a, "path"));
  return out;
}

}  // namespace

// Runs in two phases: first every refusal, in a fixed order, then the writes. A new check belongs
// before the first idMint, because a refusal after that point would leave a counter advanced or
// records half stored.
void Handle_iv_op_post_repos_owner_repo_check_runs(runtime::Ctx& c) {
  if (!c.Store) return refuse(c, 404, "Not Found");
  const std::optional<std::string> caller = checksRequireCaller(c, docsURL());
  // No answer is written here; that is left to checksRequireCaller. The caller is settled before
  // the repository is looked up, so an unknown caller is turned away without learning whether it
  // exists.
  if (!caller) return;
  const auto repository = lookupRepository(c, c.Path("owner"), c.Path("repo"), {.search = RepoSearch::KeyOrFullName});
  if (!repository) return refuse(c, 404, "Not Found");
  // Both conditions must hold: the repository's own permissions must not refuse, whoever is
  // calling, and the caller must have write standing. This precedes the body checks, so a caller
  // without access gets 403 whatever was sent.
  if (!hasChecksWrite(*repository->record) || !checksMayWrite(c, repository->record, *caller))
    return refuse(c, 403, "Resource not accessible by personal access token");

  if (c.BodyResult().second != runtime::BodyOK) return invalid(c, "The request body is not a valid JSON object.");
  // Read in place: a body is never copied (it may nest as deep as the reader allows).
  const json::Object& body = c.BodyObject();
  if (std::string p = bodyProblem(body); !p.empty()) return invalid(c, p);
  const std::string headSha(text(body, "head_sha"));
  // Runs after bodyProblem, which guarantees a non-empty head_sha. The refusal is a 422 like the
  // others but goes through refuse, so it lacks the "Invalid request." heading.
  if (!commitExists(c, headSha)) return refuse(c, 422, "No commit found for SHA: " + json::Shown(headSha));
  // The order decides which sentence a body with several faults gets: a bad status is reported
  // before 51 annotations, and those before a fourth action.
  for (auto check : {stateProblem, outputProblem, actionsProblem})
    if (std::string p = check(body); !p.empty()) return invalid(c, p);
  // The texts no check reads are bounded where they are kept.
  if (auto tooLong = checksRunTextRefusal(body)) return invalid(c, tooLong->sentence);

  // Every check has passed: from here on the world changes.
  const std::string& fullName = repository->fullName;
  const int64_t id = idMint(c, kIdCheckRun);
  const std::string ids = std::to_string(id);
  // The clock is read once, so a run sent with a conclusion and no times gets identical started_at
  // and completed_at.
  const std::string now = runtime::FormatRFC3339(c.Now());
  // These views point into the request body and are used while the run is being built.
  const std::string_view conclusion = text(body, "conclusion");
  const std::string_view startedAt = text(body, "started_at"), completedAt = text(body, "completed_at");

  json::Object run;
  run["id"] = id;
  run["name"] = text(body, "name");
  run["head_sha"] = headSha;
  run["node_id"] = legacyNodeID("CheckRun", id);
  // A conclusion forces "completed", whatever status was sent. Without one, the earlier checks
  // leave "queued", "in_progress" or no status, and the last becomes "queued".
  if (!conclusion.empty()) {
    run["status"] = "completed";
    run["conclusion"] = conclusion;
  } else {
    const std::string_view status = text(body, "status");
    run["status"] = status.empty() ? std::string_view("queued") : status;
    run["conclusion"] = nullptr;
  }
  run["started_at"] = startedAt.empty() ? std::string_view(now) : startedAt;
  // The client's time wins, then the current time for a concluded run, then null for one still
  // open.
  if (!completedAt.empty()) {
    run["completed_at"] = completedAt;
  } else if (!conclusion.empty()) {
    run["completed_at"] = now;
  } else {
    run["completed_at"] = nullptr;
  }
  run["external_id"] = textOrNull(&body, "external_id");
  run["details_url"] = textOrNull(&body, "details_url");
  run["url"] = std::string(apiBaseURL) + "/repos/" + fullName + "/check-runs/" + ids;
  run["html_url"] = std::string(webBaseURL) + "/" + fullName + "/runs/" + ids;
  // This run is not in the store until its Put further down, so suiteID sees earlier runs alone.
  run["check_suite"] = json::Object{{"id", suiteID(c, headSha, fullName)}};
  const ConstRecord user = checksUserRecord(c, *caller);
  run["app"] = appOf(user);

  // Null when the request has no output. The helpers accept that, so the stored output still has
  // all its keys, with null texts and a count of 0.
  const json::Object* requestOutput = ObjectField(body, "output");
  const json::Value* annotations = given(requestOutput, "annotations");
  json::Object output;
  for (std::string_view key : {"title", "summary", "text"}) output[key] = textOrNull(requestOutput, key);
  output["annotations_count"] = annotations ? static_cast<int64_t>(annotations->get_array().size()) : int64_t{0};
  // Built from the run's url, which must therefore be set first.
  output["annotations_url"] = std::string(run["url"].get_string()) + "/annotations";
  run["output"] = std::move(output);
  if (annotations) {
    // A later entry on the same path and lines replaces the earlier record,
    // while the count above says how many were sent.
    for (const json::Value& entry : annotations->get_array()) {
      json::Object row = annotationRecord(entry.get_object(), id, headSha, fullName);
      const std::string key = ids + ":" + std::string(row["path"].get_string()) + ":" +
                              std::to_string(row["start_line"].get_int64()) + ":" +
                              std::to_string(row["end_line"].get_int64());
      c.Store->Put(kRegCheckAnnotation, key, runtime::MakeRecord(std::move(row)));
    }
  }

  json::Array pulls;
  std::vector<std::pair<int64_t, json::Object>> open;
  c.Store->ForEach(kRegPullRequest, [&](const std::string&, const Record& pull) {
    if (!pull || StringField(pull, "state") != "open") return;
    const json::Object* head = ObjectField(pull.get(), "head");
    if (!head || !runtime::EqualFold(StringField(head, "sha"), headSha)) return;
    // A pull request whose base repository cannot be named gives "" and is left out.
    if (prRepoKey(*pull) != repository->key) return;
    open.emplace_back(runtime::AsInt64(Field(pull, "number")), ghPullRequestMinimal(*pull));
  });
  // Sorting by number makes the list independent of the order in which the store walks its
  // records; equal numbers keep that order.
  std::stable_sort(open.begin(), open.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [number, item] : open) pulls.push_back(std::move(item));
  run["pull_requests"] = std::move(pulls);

  // The actions go into this copy alone, so they are stored but appear neither in the webhook
  // payload nor in the answer. The copy is taken after pull_requests is set so that both versions
  // have it.
  json::Object stored = json::Copy(run);
  const json::Value* actions = given(&body, "actions");
  stored["actions"] = actions ? json::Copy(*actions) : json::Value(json::Array{});
  c.Store->Put(kRegCheckRun, ids, runtime::MakeRecord(std::move(stored)));

  json::Object payload;
  payload["action"] = "created";
  // The run is copied here, not moved, because the 201 answer below still needs it.
  payload["check_run"] = run;
  payload["repository"] = repoMinimal(*repository->record, fullName);
  payload["sender"] = user ? json::Value(json::Copy(*user)) : json::Value(nullptr);
  c.Emit("effect_check_run_webhook", "github-app-webhook/check_run", std::move(payload));
  c.JSON(201, json::Value(std::move(run)));
}

}  // namespace twin
