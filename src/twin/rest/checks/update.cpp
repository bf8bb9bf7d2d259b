// PATCH /repos/{owner}/{repo}/check-runs/{check_run_id}: moves a check run
// through its life (queued, in progress, completed with a conclusion),
// renames it, changes its links, adds output text and annotations and
// replaces its actions. The stored run is changed in place and answered.
//
// Only a known caller with WRITE standing on the repository may change a
// run: flipping a run to success must not be open to anyone.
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
#include <cmath>

namespace twin {

namespace {

using runtime::Field;
using runtime::ObjectField;
using runtime::ConstRecord;
using runtime::Record;
using runtime::StringField;

std::string docsURL() { return checksDocs("update-a-check-run"); }

void notFound(runtime::Ctx& c) { c.JSON(404, json::Value(ghErrorEnvelope("Not Found", docsURL(), 404))); }

// 422 with one item naming the field, and no "status".
void validationFailed(runtime::Ctx& c, const std::string& message, std::string_view field) {
  json::Object item;
  item["resource"] = "CheckRun";
  item["code"] = "invalid";
  item["field"] = field;
  json::Object body;
  body["message"] = message;
  body["documentation_url"] = docsURL();
  body["errors"] = json::Array{json::Value(std::move(item))};
  c.JSON(422, json::Value(std::move(body)));
}

// Treats an explicit null like a key that was not sent. A body with status "completed" and
// conclusion null is therefore still refused for its missing conclusion.
const json::Value* given(const json::Object* o, std::string_view key) {
  const json::Value* v = Field(o, key);
  return v && !v->is_null() ? v : nullptr;
}

// The repository an API link names ("" for none); web links name nothing.
std::string repoFromURL(std::string_view link) { return checksReposPair(checksLinkSegments(link)); }

// Whether the run is the repository's: the first rule that names a
// repository decides; a run that names none belongs.
bool belongsToRepo(const json::Object& run, const std::string& key) {
  const json::Value* repository = Field(run, "repository");
  // An empty text names nothing and falls through to the next rule. Only the repository texts are
  // folded to lower case here; the key must arrive lower-cased.
  if (const auto* s = repository ? repository->if_string() : nullptr; s && !s->empty())
    return runtime::ToLower(std::string_view(s->data(), s->size())) == key;
  if (const std::string_view full = StringField(repository ? repository->if_object() : nullptr, "full_name");
      !full.empty())
    return runtime::ToLower(full) == key;
  if (const std::string named = repoFromURL(StringField(run, "url")); !named.empty()) return named == key;
  const json::Object* output = ObjectField(run, "output");
  if (!output) return true;
  const std::string named = repoFromURL(StringField(output, "annotations_url"));
  // Last source to be asked. No name here means that none of the rules named a repository, and the
  // run then counts as belonging.
  return named.empty() || named == key;
}

// A whole number in the signed 64-bit range: an integer, a float with no
// fraction, or a decimal text (blanks around it and a sign allowed).
std::optional<int64_t> toInt(const json::Value* v) {
  // Examples: 3.0 gives 3, 3.5 gives none, the text " 12 " gives 12. Booleans, lists, objects and
  // null give none.
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) {
    // The test has to precede the cast. An unsigned value above the signed maximum would otherwise
    // turn into a negative number.
    if (v->get_uint64() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v->get_uint64());
  }
  if (v->is_double()) {
    const double d = v->get_double();
    // 2^63 itself is out of range; NaN fails every comparison.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || std::trunc(d) != d) return std::nullopt;
    // Reached only inside the range tested above; converting a double that does not fit into
    // int64_t is undefined behaviour in C++.
    return static_cast<int64_t>(d);
  }
  if (const auto* s = v->if_string()) return runtime::ParseDecimalInt64(runtime::TrimSpace(std::string_view(*s)));
  return std::nullopt;
}

// Returns the full sentence for the caller, or "" when the status is acceptable. The other
// functions here whose names end in Problem keep the same convention, which lets listProblem call
// them through one pointer type.
std::string statusProblem(const json::Value& status) {
  const std::string s = runtime::AsString(status);
  if (s == "queued" || s == "in_progress" || s == "completed") return "";
  if (s == "pending" || s == "waiting" || s == "requested")
    return "Invalid request.\n\nOnly GitHub Actions can set a status of waiting, pending, or requested.";
  return "Invalid request.\n\n\"" + json::Shown(s) + "\" is not a valid status.";
}

// "stale" is missing on purpose: conclusionProblem answers it with a sentence of its own before
// this list is searched.
constexpr std::array<std::string_view, 7> kConclusions = {"action_required", "cancelled", "failure",  "neutral",
                                                          "success",         "skipped",   "timed_out"};

std::string conclusionProblem(const json::Value& conclusion) {
  const std::string s = runtime::AsString(conclusion);
  if (s == "stale") return "Invalid request.\n\nOnly GitHub can set a conclusion of stale.";
  if (std::find(kConclusions.begin(), kConclusions.end(), s) != kConclusions.end()) return "";
  return "Invalid request.\n\n\"" + json::Shown(s) + "\" is not a valid conclusion.";
}

// Reports only the first problem, in the order of the tests. An entry that passes is an object
// whose start_line and end_line both convert through toInt. annotationRow depends on exactly that,
// so loosening these tests means changing it too.
std::string annotationProblem(const json::Value& entry) {
  const json::Object* a = entry.if_object();
  if (!a) return "Invalid request.\n\nEach annotation must be an object.";
  if (StringField(a, "path").empty()) return "Invalid request.\n\nannotation path is required.";
  const std::optional<int64_t> start = toInt(Field(a, "start_line"));
  if (!start) return "Invalid request.\n\nannotation start_line is required and must be an integer.";
  const std::optional<int64_t> end = toInt(Field(a, "end_line"));
  if (!end) return "Invalid request.\n\nannotation end_line is required and must be an integer.";
  const std::string_view level = StringField(a, "annotation_level");
  if (level != "notice" && level != "warning" && level != "failure")
    return "Invalid request.\n\nannotation_level must be one of notice, warning, failure.";
  if (StringField(a, "message").empty()) return "Invalid request.\n\nannotation message is required.";
  if (*start != *end && (given(a, "start_column") || given(a, "end_column")))
    return "Invalid request.\n\nstart_column and end_column are only valid when start_line equals end_line.";
  if (std::string tooLong = checksAnnotationRefusal(*a); !tooLong.empty()) return "Invalid request.\n\n" + tooLong;
  return "";
}

std::string actionProblem(const json::Value& entry) {
  const json::Object* a = entry.if_object();
  if (!a) return "Invalid request.\n\nEach action must be an object.";
  // The three texts are tested in this order and all are required, so an action lacking both label
  // and identifier is reported for its label.
  for (const auto& [key, limit] :
       {std::pair<std::string_view, size_t>{"label", 20}, {"description", 40}, {"identifier", 20}}) {
    const std::string_view v = StringField(a, key);
    if (v.empty()) return "Invalid request.\n\naction " + std::string(key) + " is required.";
    // Limits count the bytes of the UTF-8 text.
    if (v.size() > limit)
      return "Invalid request.\n\naction " + std::string(key) + " must be at most " + std::to_string(limit) +
             " characters.";
  }
  return "";
}

// The first problem of a list: not a list, too long, or an entry's own.
std::string listProblem(const json::Value& list, std::string_view notList, size_t most, std::string_view tooMany,
                        std::string (*entryProblem)(const json::Value&)) {
  if (!list.is_array()) return std::string(notList);
  // The length is tested before any entry is read: a list of 51 annotations is refused for its
  // size, whatever its entries hold.
  if (list.get_array().size() > most) return std::string(tooMany);
  for (const json::Value& entry : list.get_array())
    if (std::string p = entryProblem(entry); !p.empty()) return p;
  return "";
}

// An empty text is stored as null, so a caller can clear such a field by sending "".
json::Value nullableString(const json::Object* o, std::string_view key) {
  const std::string_view v = StringField(o, key);
  return v.empty() ? json::Value(nullptr) : json::Value(v);
}

// Turns one accepted annotation into the record that is stored. It may be called only for entries
// that annotationProblem has passed.
json::Object annotationRow(const json::Object& a, int64_t id, const std::string& blobBase) {
  json::Object row;
  // Dereferenced without a test because validation has already shown that both lines convert.
  const int64_t start = *toInt(Field(a, "start_line")), end = *toInt(Field(a, "end_line"));
  row["check_run_id"] = id;
  row["path"] = StringField(a, "path");
  row["start_line"] = start;
  row["end_line"] = end;
  for (std::string_view key : {"start_column", "end_column"}) {
    // Columns are kept only when the annotation covers one line. A column that is missing or does
    // not read as a whole number is stored as null, not refused.
    const std::optional<int64_t> col = start == end ? toInt(Field(a, key)) : std::nullopt;
    row[key] = col ? json::Value(*col) : json::Value(nullptr);
  }
  row["annotation_level"] = StringField(a, "annotation_level");
  row["title"] = nullableString(&a, "title");
  row["message"] = StringField(a, "message");
  row["raw_details"] = nullableString(&a, "raw_details");
  // The base ends in a slash, so the path is simply appended: "src/a.c" ends up after ".../blob/",
  // the head SHA and "/".
  row["blob_href"] = blobBase + std::string(StringField(a, "path"));
  return row;
}

// The open pull requests whose head is the run's commit and whose base is
// this repository (or names none), by number.
json::Array matchingPRs(const runtime::Ctx& c, std::string_view headSha, const std::string& key) {
  json::Array out;
  // Two empty texts compare as equal. Without this exit, a run with no head_sha would pick up each
  // open pull request that lacks a head SHA too.
  if (headSha.empty()) return out;
  std::vector<std::pair<int64_t, json::Object>> found;
  c.Store->ForEach(kRegPullRequest, [&](const std::string&, const Record& pull) {
    if (!pull || StringField(pull, "state") != "open") return;
    if (!runtime::EqualFold(StringField(ObjectField(pull.get(), "head"), "sha"), headSha)) return;
    const std::string_view base = StringField(ObjectField(ObjectField(pull.get(), "base"), "repo"), "full_name");
    // A pull request whose base names no repository is kept. The key is lower-case, so the base
    // name is folded before the comparison.
    if (!base.empty() && runtime::ToLower(base) != key) return;
    json::Object item = ghPullRequestMinimal(*pull);
    // The pull request's url exactly as stored, null when it has none.
    const json::Value* url = Field(pull, "url");
    item["url"] = url ? json::Copy(*url) : json::Value(nullptr);
    found.emplace_back(runtime::AsInt64(Field(pull, "number")), std::move(item));
  });
  // Sorted by number; pull requests with the same number stay in the order the store gave them.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [number, item] : found) out.push_back(std::move(item));
  return out;
}

json::Value storedOrNull(const json::Object& o, std::string_view key) {
  const json::Value* v = Field(o, key);
  return v ? json::Copy(*v) : json::Value(nullptr);
}

// Only the keys named here are answered. What else the stored run holds, such as its actions, is
// kept in the store but not shown. The handler fills the defaults beforehand, so this function
// supplies just nulls and an empty pull request list.
json::Object response(const json::Object& run) {
  json::Object out;
  out["id"] = runtime::AsInt64(Field(run, "id"));
  for (std::string_view key : {"node_id", "head_sha", "name", "status", "conclusion", "started_at", "completed_at",
                               "external_id", "details_url", "url", "html_url"})
    out[key] = storedOrNull(run, key);
  const json::Object* suite = ObjectField(run, "check_suite");
  out["check_suite"] = suite ? json::Value(json::Copy(*suite)) : json::Value(nullptr);
  const json::Object* app = ObjectField(run, "app");
  out["app"] = app ? json::Value(json::Copy(*app)) : json::Value(nullptr);
  const json::Object* stored = ObjectField(run, "output");
  json::Object output;
  for (std::string_view key : {"title", "summary", "text", "annotations_url"})
    output[key] = stored ? storedOrNull(*stored, key) : json::Value(nullptr);
  output["annotations_count"] = runtime::AsInt64(Field(stored, "annotations_count"));
  out["output"] = std::move(output);
  const json::Value* pulls = Field(run, "pull_requests");
  out["pull_requests"] = pulls && pulls->is_array() ? json::Copy(*pulls) : json::Value(json::Array{});
  return out;
}

}  // namespace

// Runs in three stages: who may ask, whether the whole body is acceptable, and then the change.
// The handler writes nothing to the store before the last stage, so a refused body leaves the run
// and its annotations as they were. Keep new checks above the point where the run is copied.
void Handle_iv_op_patch_repos_owner_repo_check_runs_check_run_id(runtime::Ctx& c) {
  if (!c.Store) return notFound(c);
  const std::optional<std::string> caller = checksRequireCaller(c, docsURL());
  // The refusal is left to checksRequireCaller; nothing more is answered here.
  if (!caller) return;
  const std::string owner = c.Path("owner"), repo = c.Path("repo");
  const auto repository = lookupRepository(c, owner, repo, {.search = RepoSearch::KeyOnly});
  if (!repository) return notFound(c);
  // Comes before the run is read, so a caller without write standing learns nothing about which
  // ids exist.
  if (!checksMayWrite(c, repository->record, *caller))
    return c.JSON(403,
                  json::Value(ghErrorEnvelope("Resource not accessible by personal access token", docsURL(), 403)));
  const std::optional<int64_t> id = checksRunID(c.Path("check_run_id"));
  if (!id) return notFound(c);
  // The number written back as text is the one form used for reading the run, storing it, keying
  // its annotations and building its links, however the path spelled the id.
  const std::string ids = std::to_string(*id);
  const ConstRecord stored = c.Store->Get(kRegCheckRun, ids);
  if (!stored || !belongsToRepo(*stored, repository->key)) return notFound(c);

  // A body that is no JSON object is read as an object without keys; read
  // in place, never copied (it may nest as deep as the reader allows).
  const json::Object& body = c.BodyObject();

  const json::Value* status = given(&body, "status");
  if (status)
    if (std::string p = statusProblem(*status); !p.empty()) return validationFailed(c, p, "status");
  const json::Value* conclusion = given(&body, "conclusion");
  if (conclusion)
    if (std::string p = conclusionProblem(*conclusion); !p.empty()) return validationFailed(c, p, "conclusion");
  // Empty when no status was sent, so the comparisons with "completed", "in_progress" and "queued"
  // below all fail.
  const std::string statusText = status ? runtime::AsString(status) : "";
  // The rule runs one way only: status "completed" needs a conclusion, but a conclusion may come
  // without a status and completes the run by itself.
  if (!conclusion && statusText == "completed")
    return validationFailed(c, "Invalid request.\n\nconclusion is required when status is completed.", "conclusion");
  // A completion time is tied to a conclusion in the same way. Without this refusal the time would
  // be dropped silently, since it is read only where a conclusion is applied.
  if (!conclusion && !StringField(body, "completed_at").empty())
    return validationFailed(c, "Invalid request.\n\nconclusion is required when completed_at is provided.",
                            "conclusion");
  const json::Object* requestOutput = ObjectField(body, "output");
  std::optional<ChecksLengthRefusal> outputTooLong = checksTextRefusal(requestOutput, {"title"});
  // The title is measured first against the default limit, then summary and text against
  // kCheckOutputLength. The second call is skipped once the first has refused, so the title's
  // refusal is the one reported.
  if (!outputTooLong) outputTooLong = checksTextRefusal(requestOutput, {"summary", "text"}, kCheckOutputLength);
  if (outputTooLong)
    return validationFailed(c, "Invalid request.\n\n" + outputTooLong->sentence, outputTooLong->field);
  // Taken from the request's output and not from the stored one: annotations are added by each
  // request and never resent from the record.
  const json::Value* annotations = given(requestOutput, "annotations");
  if (annotations)
    if (std::string p =
            listProblem(*annotations, "Invalid request.\n\noutput.annotations must be an array.", 50,
                        "Invalid request.\n\nNo more than 50 annotations are allowed per request.", annotationProblem);
        !p.empty())
      return validationFailed(c, p, "annotations");
  // A null here counts as not sent and leaves the stored actions alone, while an empty array
  // passes the checks and replaces them with none.
  const json::Value* actions = given(&body, "actions");
  if (actions)
    if (std::string p = listProblem(*actions, "Invalid request.\n\nactions must be an array.", 3,
                                    "Invalid request.\n\nNo more than 3 actions are allowed.", actionProblem);
        !p.empty())
      return validationFailed(c, p, "actions");
  // The actions are kept as they came, whatever else their entries hold.
  if (std::string tooLong = checkRunRefusal(actions, kTextLength, Keeps::AnyValue); !tooLong.empty())
    return validationFailed(c, "Invalid request.\n\n" + tooLong, "actions");
  // The texts no check reads are bounded where they are kept.
  if (auto tooLong = checksRunTextRefusal(body))
    return validationFailed(c, "Invalid request.\n\n" + tooLong->sentence, tooLong->field);

  // Every check has passed: from here on the run changes.
  json::Object run = json::Copy(*stored);
  // Serves as the default for completed_at or started_at, whichever this request turns out to
  // need.
  const std::string now = runtime::FormatRFC3339(c.Now());
  // An absent or empty name leaves the old one in place, so a run cannot be renamed to nothing.
  if (const std::string_view name = StringField(body, "name"); !name.empty()) run["name"] = name;
  // Tests for the key and not for a value: sending null or "" clears the link, while leaving the
  // key out keeps what is stored.
  for (std::string_view key : {"details_url", "external_id"})
    if (body.contains(key)) run[key] = nullableString(&body, key);
  if (actions) run["actions"] = json::Copy(*actions);

  // A conclusion outranks the status sent with it. A body with status "queued" and conclusion
  // "success" still ends as completed.
  if (conclusion) {
    run["status"] = "completed";
    run["conclusion"] = json::Copy(*conclusion);
    const std::string_view completedAt = StringField(body, "completed_at");
    run["completed_at"] = completedAt.empty() ? std::string_view(now) : completedAt;
  } else if (statusText == "in_progress" || statusText == "queued") {
    // Going back to an open state drops the old result and completion time together, so that the
    // run does not show a conclusion it no longer has. started_at is not cleared.
    run["status"] = statusText;
    run["conclusion"] = nullptr;
    run["completed_at"] = nullptr;
  } else if (StringField(run, "status").empty()) {
    // Reached when the request sets neither a status nor a conclusion. A status already stored
    // stays; only a run without one becomes queued.
    run["status"] = "queued";
  }
  if (const std::string_view startedAt = StringField(body, "started_at"); !startedAt.empty())
    run["started_at"] = startedAt;
  // Must follow both the status change and the caller's own started_at. The time is filled in only
  // when the run is now in progress and still has no start, so a start already recorded is kept.
  if (StringField(run, "started_at").empty() && StringField(run, "status") == "in_progress") run["started_at"] = now;

  const std::string runURL = std::string(apiBaseURL) + "/repos/" + owner + "/" + repo + "/check-runs/" + ids;
  const json::Object* storedOutput = ObjectField(run, "output");
  // The stored output is the starting point, so texts the request does not mention survive. A
  // request that sends only a summary keeps the old title and text.
  json::Object output = storedOutput ? json::Copy(*storedOutput) : json::Object{};
  if (requestOutput)
    for (std::string_view key : {"title", "summary", "text"})
      if (requestOutput->contains(key)) output[key] = nullableString(requestOutput, key);
  // The count continues from the stored one: a run at 50 that receives 30 more annotations ends at
  // 80.
  int64_t count = runtime::AsInt64(Field(output, "annotations_count"));
  if (annotations) {
    // The head SHA comes from the run, since this request cannot change it, and each annotation
    // row links to its file at that commit.
    const std::string blobBase =
        std::string(webBaseURL) + "/" + owner + "/" + repo + "/blob/" + std::string(StringField(run, "head_sha")) + "/";
    // Rows on the same path and lines replace each other; the count still
    // counts every annotation sent.
    for (const json::Value& entry : annotations->get_array()) {
      json::Object row = annotationRow(entry.get_object(), *id, blobBase);
      const std::string key = ids + ":" + std::string(row["path"].get_string()) + ":" +
                              std::to_string(row["start_line"].get_int64()) + ":" +
                              std::to_string(row["end_line"].get_int64());
      c.Store->Put(kRegCheckAnnotation, key, runtime::MakeRecord(std::move(row)));
    }
    // The sum may not wrap round, because the starting count comes from the record and is not
    // bounded here.
    count = saturatingAdd(count, static_cast<int64_t>(annotations->get_array().size()));
  }
  output["annotations_count"] = count;
  // A stored link is kept. Otherwise it is built from the path's owner and repository as they were
  // sent, and from then on it is part of the stored run.
  if (StringField(output, "annotations_url").empty()) output["annotations_url"] = runURL + "/annotations";
  for (std::string_view key : {"title", "summary", "text"})
    if (!output.contains(key)) output[key] = nullptr;
  run["output"] = std::move(output);

  // Worked out afresh on each update, so pull requests opened since the last one are picked up.
  json::Array pulls = matchingPRs(c, StringField(run, "head_sha"), repository->key);
  // Matches replace the stored list as a whole. When nothing matches, the earlier list stays, and
  // an empty array is written only if the run has no list at all.
  if (!pulls.empty()) {
    run["pull_requests"] = std::move(pulls);
  } else if (const json::Value* kept = Field(run, "pull_requests"); !kept || !kept->is_array()) {
    run["pull_requests"] = json::Array{};
  }
  // The identity fields are filled before the answer is built, so that the answer and the stored
  // record carry the same values. Texts already stored for node_id, url and html_url are not
  // overwritten.
  run["id"] = *id;
  if (StringField(run, "node_id").empty()) run["node_id"] = legacyNodeID("CheckRun", *id);
  if (StringField(run, "url").empty()) run["url"] = runURL;
  if (StringField(run, "html_url").empty())
    run["html_url"] = std::string(webBaseURL) + "/" + owner + "/" + repo + "/runs/" + ids;

  // The answer has to be taken first, because the next line moves the run into the store and
  // leaves nothing to read from.
  json::Object answer = response(run);
  // Replaces the record read at the start under the same key. The annotation rows were stored
  // earlier, so the count written here already includes them.
  c.Store->Put(kRegCheckRun, ids, runtime::MakeRecord(std::move(run)));
  c.JSON(200, json::Value(std::move(answer)));
}

}  // namespace twin
