// GET /repos/{owner}/{repo}/commits/{ref}/check-runs: the check runs of the
// commit a branch, "heads/" or "tags/" ref, or SHA names, filtered by name,
// status and app, by default only the latest run of each name in a check
// suite, newest id first, paged with a `Link` header.
//
// Runs are chosen, reduced to the latest and ordered by the few stored
// fields those steps read; only the runs of the page are rendered
// (list_page.hpp). Changes nothing; reads no time.
#include "runtime/ctx.hpp"
#include "runtime/values.hpp"
#include "twin/error_envelope.hpp"
#include "twin/hosts.hpp"
#include "twin/registers.hpp"
#include "twin/rest/checks/wire.hpp"
#include "twin/rest/list_page.hpp"
#include "twin/rest/lookup.hpp"
#include "twin/rest/paging.hpp"
#include "twin/routes.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace twin {

namespace {

using runtime::Field;
using runtime::ObjectField;
using runtime::Record;
using runtime::StringField;

std::string docsURL() { return checksDocs("list-check-runs-for-a-git-reference"); }

void notFound(runtime::Ctx& c, const std::string& message) {
  c.JSON(404, json::Value(ghErrorEnvelope(message, docsURL(), 404)));
}

// Serves the two parameters with a fixed set of words, status and filter. The numeric parameters
// do not come here; unreadable numbers fall back to a default or to no filter.
void invalidValue(runtime::Ctx& c, std::string_view name, const std::string& value) {
  json::Object item;
  item["resource"] = "CheckRun";
  item["field"] = name;
  item["code"] = "invalid";
  item["value"] = json::Shown(value);
  item["message"] = "Invalid value for " + std::string(name) + ": " + json::Shown(value);
  json::Array items;
  items.push_back(json::Value(std::move(item)));
  c.JSON(422, json::Value(ghValidationFailed(docsURL(), std::move(items))));
}

// The full name a repository record, a branch row or a pull request's base
// names: the first non-empty of full_name, repo_full_name, the key
// "repo.full_name" and repo.full_name; else owner.login "/" name.
std::string repoFullName(const json::Object* o) {
  for (std::string_view key : {"full_name", "repo_full_name", "repo.full_name"})
    if (const std::string_view v = StringField(o, key); !v.empty()) return std::string(v);
  if (const std::string_view v = StringField(ObjectField(o, "repo"), "full_name"); !v.empty()) return std::string(v);
  const std::string_view login = StringField(ObjectField(o, "owner"), "login");
  const std::string_view name = StringField(o, "name");
  if (!login.empty() && !name.empty()) return std::string(login) + "/" + std::string(name);
  // Empty means that no repository is named. branchSha and pullRequests read that as no
  // restriction, and the handler puts the path's owner and repo in its place.
  return "";
}

// Seven to forty hex digits count as a SHA. "deadbee" passes with seven; "abc123" has only six, so
// resolveRef looks it up as a branch name.
bool isHexSha(std::string_view x) {
  if (x.size() < 7 || x.size() > 40) return false;
  return std::all_of(x.begin(), x.end(), [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
  });
}

// The SHA of the repository's branch of that name (ignoring case).
std::optional<std::string> branchSha(const runtime::Ctx& c, std::string_view name, const std::string& fullName) {
  if (name.empty()) return std::nullopt;
  std::optional<std::string> sha;
  c.Store->ForEach(kRegBranch, [&](const std::string&, const Record& branch) {
    // The sha test ends the search in effect: once a value is taken, later rows return at once. A
    // matching row without a sha leaves it unset, so another row of the same name can still
    // answer.
    if (sha || !branch || !runtime::EqualFold(StringField(branch, "name"), name)) return;
    const std::string full = repoFullName(branch.get());
    // A branch row that names no repository is accepted for whichever one is asked for. Only a row
    // that names a different repository is turned away.
    if (!full.empty() && !runtime::EqualFold(full, fullName)) return;
    if (const std::string_view s = StringField(branch, "sha"); !s.empty()) sha = std::string(s);
  });
  return sha;
}

bool commitExists(const runtime::Ctx& c, std::string_view x) {
  // The tries run from direct to exhaustive: the key as sent, the key in lower case, the sha
  // field, and last a walk that ignores case. Each is reached only when the ones before it miss.
  // The walk compares whole texts and not prefixes.
  if (c.Store->Get(kRegCommit, x) || c.Store->Get(kRegCommit, runtime::ToLower(x))) return true;
  if (c.Store->Lookup(kRegCommit, "sha", x)) return true;
  bool found = false;
  c.Store->ForEach(kRegCommit, [&](const std::string&, const Record& commit) {
    if (!found && commit && runtime::EqualFold(StringField(commit, "sha"), x)) found = true;
  });
  return found;
}

// Lets a SHA resolve when no commit record exists for it but some check run reports it as its
// head. Without this, runs stored for such a commit could not be listed.
bool checkRunSha(const runtime::Ctx& c, std::string_view x) {
  bool found = false;
  c.Store->ForEach(kRegCheckRun, [&](const std::string&, const Record& run) {
    if (!found && run && runtime::EqualFold(StringField(run, "head_sha"), x)) found = true;
  });
  return found;
}

std::optional<std::string> resolveRef(const runtime::Ctx& c, std::string_view x, const std::string& fullName) {
  // "refs/heads/main" becomes "heads/main" here, so the long and short spellings take the same
  // path below.
  if (x.starts_with("refs/")) x.remove_prefix(5);
  // The cut is at the first slash, which keeps slashes inside the name: "heads/feature/x" looks
  // for "feature/x". Tag refs are looked up in the branch register as well.
  if (x.starts_with("heads/") || x.starts_with("tags/")) return branchSha(c, x.substr(x.find('/') + 1), fullName);
  // Text in SHA form is decided here and is not tried as a branch name afterwards; a branch with
  // such a name is reached through "heads/". The SHA is returned as the caller typed it, so later
  // comparisons with stored values must ignore case.
  if (isHexSha(x)) {
    if (commitExists(c, x) || checkRunSha(c, x)) return std::string(x);
    return std::nullopt;
  }
  return branchSha(c, x, fullName);
}

// Runs without a suite all read the same number here, so in the latest filter they are grouped by
// name alone among themselves.
int64_t suiteID(const json::Object& run) { return runtime::AsInt64(Field(ObjectField(run, "check_suite"), "id")); }

int64_t appID(const json::Object& run) { return runtime::AsInt64(Field(ObjectField(run, "app"), "id")); }

// The completion time counts before the start time. A run that finished at 10:05 loses to one that
// started at 10:07 and is still going. When neither time can be read the result is 0, which leaves
// the choice among such runs to the id.
int64_t recency(const json::Object& run) {
  if (auto t = runtime::ParseUnixSeconds(Field(run, "completed_at"))) return *t;
  return runtime::ParseUnixSeconds(Field(run, "started_at")).value_or(0);
}

// A query parameter's first value; empty counts as not given.
std::optional<std::string> param(const runtime::Ctx& c, std::string_view name) {
  std::string v = runtime::QueryGet(c.Query, name);
  if (v.empty()) return std::nullopt;
  return v;
}

// Filled once by the handler and only read afterwards by the selection, the paging and the links.
// After parsing, perPage lies in 1 to 100 and page is at least 1. An unset optional means that no
// filter of that kind applies.
struct Params {
  std::optional<std::string> checkName, status;
  bool all = false;
  std::optional<int64_t> appID;
  int64_t perPage = 30;
  int64_t page = 1;
};

json::Object minimalRepo(const json::Object& repo, const std::string& fullName) {
  json::Object r;
  if (const json::Value* id = Field(repo, "id")) r["id"] = runtime::AsInt64(id);
  const std::string_view name = StringField(repo, "name");
  const size_t slash = fullName.find('/');
  // The record's own name comes first. Without it the part after the slash is used, so "acme/app"
  // gives "app"; a full name without a slash is used whole.
  r["name"] = !name.empty() ? std::string(name) : slash == std::string::npos ? fullName : fullName.substr(slash + 1);
  r["full_name"] = fullName;
  r["url"] = std::string(apiBaseURL) + "/repos/" + fullName;
  return r;
}

// The open pull requests whose head is the run's commit and whose base is
// this repository (or names none), by number.
json::Array pullRequests(const runtime::Ctx& c, std::string_view headSha, const std::string& fullName,
                         const json::Object& repoObject) {
  // The number is kept beside each item so that the sort does not have to read it back out of the
  // rendered object.
  std::vector<std::pair<int64_t, json::Object>> found;
  c.Store->ForEach(kRegPullRequest, [&](const std::string&, const Record& pull) {
    if (!pull || StringField(pull, "state") != "open") return;
    const json::Object* head = ObjectField(pull.get(), "head");
    if (!head || !runtime::EqualFold(StringField(head, "sha"), headSha)) return;
    // A pull request without a base object, or with a base that names no repository, is kept. Only
    // a base that names another repository drops it.
    if (const json::Object* base = ObjectField(pull.get(), "base")) {
      const std::string baseName = repoFullName(base);
      if (!baseName.empty() && !runtime::EqualFold(baseName, fullName)) return;
    }
    json::Object item = ghPullRequestMinimal(*pull);
    const int64_t number = runtime::AsInt64(Field(pull, "number"));
    item["url"] = std::string(apiBaseURL) + "/repos/" + fullName + "/pulls/" + std::to_string(number);
    // Both sides get the object of the repository being listed. The two get_object() calls depend
    // on ghPullRequestMinimal having supplied head and base as objects.
    item["head"].get_object()["repo"] = repoObject;
    item["base"].get_object()["repo"] = repoObject;
    found.emplace_back(number, std::move(item));
  });
  // A stable sort keeps pull requests with equal numbers in the order the store handed them out.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Array out;
  for (auto& [number, item] : found) out.push_back(std::move(item));
  return out;
}

// Starts from a copy of the stored run and fills gaps, so keys not named here pass through to the
// caller. Two tests for a gap are used: node_id, head_sha, url and status are replaced when empty,
// while html_url and the keys tested with contains keep whatever is stored, null included.
json::Object render(const runtime::Ctx& c, const json::Object& run, const std::string& fullName, const std::string& sha,
                    const json::Object& repoObject) {
  json::Object out = json::Copy(run);
  const int64_t id = runtime::AsInt64(Field(run, "id"));
  const std::string ids = std::to_string(id);
  // Also the base of the default annotations_url below. That default follows the listed repository
  // and the id, even when the run stores a url of its own.
  const std::string urlDefault = std::string(apiBaseURL) + "/repos/" + fullName + "/check-runs/" + ids;
  out["id"] = id;
  // This list's node id default is the fixed head and the decimal id.
  if (StringField(run, "node_id").empty()) out["node_id"] = "MDg6Q2hlY2tSdW4" + ids;
  if (StringField(run, "head_sha").empty()) out["head_sha"] = sha;
  if (StringField(run, "url").empty()) out["url"] = urlDefault;
  if (!run.contains("html_url")) out["html_url"] = std::string(webBaseURL) + "/" + fullName + "/runs/" + ids;
  if (StringField(run, "status").empty()) out["status"] = "queued";
  for (std::string_view key :
       {"details_url", "conclusion", "started_at", "completed_at", "external_id", "check_suite", "app"})
    if (!run.contains(key)) out[key] = nullptr;

  const json::Object* stored = ObjectField(run, "output");
  json::Object output = stored ? json::Copy(*stored) : json::Object{};
  for (std::string_view key : {"title", "summary", "text"})
    if (!output.contains(key)) output[key] = nullptr;
  const json::Value* count = Field(stored, "annotations_count");
  // An absent count is answered as 0, with no walk over the annotation records for each row of the
  // page.
  output["annotations_count"] = count ? runtime::AsInt64(count) : int64_t{0};
  if (StringField(stored, "annotations_url").empty()) output["annotations_url"] = urlDefault + "/annotations";
  out["output"] = std::move(output);

  const json::Value* pulls = Field(run, "pull_requests");
  // A stored array is kept even when it is empty; otherwise the list is worked out from the open
  // pull requests. This reads head_sha from the answer and not from the run, so it must come after
  // the default for head_sha has been filled in.
  if (!pulls || !pulls->is_array())
    out["pull_requests"] = pullRequests(c, StringField(out, "head_sha"), fullName, repoObject);
  return out;
}

// Builds the header from the path and query as the caller sent them. On page 2 of 4 it gives next
// 3, last 4, prev 1 and first 1. On page 9 of 4 there is no next or last, while prev is 8 and
// first is 1.
std::string linkHeader(const runtime::Ctx& c, const std::string& owner, const std::string& repo, const std::string& ref,
                       const Params& p, size_t total) {
  const int64_t last = std::max<int64_t>(1, pagingPageCount(total, p.perPage));
  // With a single page there is nothing to link to. The empty text tells the handler to answer
  // without a Link header.
  if (last == 1) return "";
  runtime::QueryMap query;
  // The filters travel along, so that each linked page is cut from the same selection. per_page is
  // written back as the number really used: a request for 500 is linked with 100.
  for (const auto& [name, values] : c.Query)
    if (name != "page" && name != "per_page") query[name] = values;
  query["per_page"] = {std::to_string(p.perPage)};
  // The path's texts as they were sent, escaped again: a ref may hold any
  // byte a branch name holds ("#", "%", text beyond ASCII).
  const std::string base = std::string(apiBaseURL) + "/repos/" + runtime::PathEscape(owner) + "/" +
                           runtime::PathEscape(repo) + "/commits/" + runtime::PathEscape(ref) + "/check-runs?";
  std::string link;
  // Each call overwrites "page" in the one shared query map and encodes it at once, so the order
  // of the calls is the order of the links in the header.
  auto add = [&](int64_t target, std::string_view rel) {
    query["page"] = {std::to_string(target)};
    if (!link.empty()) link += ", ";
    link += "<" + base + runtime::EncodeQuery(query) + ">; rel=\"" + std::string(rel) + "\"";
  };
  if (p.page < last) {
    add(p.page + 1, "next");
    add(last, "last");
  }
  if (p.page >= 2) {
    add(p.page - 1, "prev");
    add(1, "first");
  }
  return link;
}

// What selection, the latest filter and the order read of a run.
struct Facts {
  // The id alone is enough for the order. The filters read the record itself, and the latest runs
  // are settled in a set before listPage starts.
  int64_t id = 0;
};

}  // namespace

void Handle_iv_op_get_repos_owner_repo_commits_ref_check_runs(runtime::Ctx& c) {
  // A pure read: its answer follows from the world and the request alone.
  c.ReusableAnswer();
  if (!c.Store) return notFound(c, "Not Found");
  // Kept exactly as sent, because linkHeader puts these same texts back into the links.
  const std::string owner = c.Path("owner"), repo = c.Path("repo"), ref = c.Path("ref");
  const auto repository =
      lookupRepository(c, owner, repo, {.search = RepoSearch::FullNameOrOwnerName, .keyAsSent = true});
  if (!repository) return notFound(c, "Not Found");
  std::string fullName = repoFullName(repository->record.get());
  if (fullName.empty()) fullName = owner + "/" + repo;

  // The ref is resolved before the query parameters are read, so an unknown ref answers 404 even
  // when status or filter is invalid too.
  const std::optional<std::string> sha = resolveRef(c, ref, fullName);
  if (!sha) return notFound(c, "No commit found for SHA: " + json::Shown(ref));

  Params p;
  p.checkName = param(c, "check_name");
  p.status = param(c, "status");
  if (p.status && *p.status != "queued" && *p.status != "in_progress" && *p.status != "completed")
    return invalidValue(c, "status", *p.status);
  if (auto filter = param(c, "filter")) {
    if (*filter != "latest" && *filter != "all") return invalidValue(c, "filter", *filter);
    p.all = *filter == "all";
  }
  // A text that is not a number leaves appID unset, so the list is then not narrowed by app.
  if (auto v = param(c, "app_id")) p.appID = runtime::ParseDecimalInt64(runtime::TrimSpace(*v));
  if (auto v = param(c, "per_page")) {
    // The clamp follows the default: "abc" gives 30, "0" gives 1 and "500" gives 100. The lower
    // bound of 1 also keeps the page count from being worked out with a page size of zero.
    p.perPage = std::clamp<int64_t>(runtime::ParseDecimalInt64(runtime::TrimSpace(*v)).value_or(30), 1, 100);
  }
  if (auto v = param(c, "page"))
    p.page = std::max<int64_t>(runtime::ParseDecimalInt64(runtime::TrimSpace(*v)).value_or(1), 1);

  // Used by both the latest walk and the page selection, so the two agree on the candidates.
  // Because the filters apply before the reduction to the latest, status=completed keeps the
  // latest completed run of a name even when a newer queued one exists. The name must match
  // exactly, case included.
  auto chosen = [&](const json::Object& run) {
    if (!runtime::EqualFold(StringField(run, "head_sha"), *sha)) return false;
    if (p.checkName) {
      const json::Value* name = Field(run, "name");
      if (!name || !name->is_string() || name->get_string() != *p.checkName) return false;
    }
    if (p.status) {
      const json::Value* status = Field(run, "status");
      if (!status || !status->is_string() || status->get_string() != *p.status) return false;
    }
    return !p.appID || appID(run) == *p.appID;
  };
  // The latest filter: per name and check suite, the run of greatest
  // recency, then of greatest id; each run's facts are read once.
  struct Best {
    // Points at the record the store handed out and does not own it. Null marks a group that has
    // no run yet, so the first candidate is taken whatever its recency.
    const json::Object* run = nullptr;
    int64_t recency = 0, id = 0;
  };
  std::unordered_map<std::string, Best> best;
  std::unordered_set<const json::Object*> latest;
  if (!p.all) {
    c.Store->ForEach(kRegCheckRun, [&](const std::string&, const Record& run) {
      if (!run || !chosen(*run)) return;
      std::string group(StringField(run, "name"));
      // The zero byte keeps name and suite apart. Without it, name "a1" in suite 2 and name "a" in
      // suite 12 would both form "a12" and one of the runs would be lost.
      group += '\0';
      group += std::to_string(suiteID(*run));
      const Best mine{run.get(), recency(*run), runtime::AsInt64(Field(run, "id"))};
      Best& b = best[group];
      // With equal recency the greater id wins: runs 5 and 6 that both finished at second 100
      // leave run 6. On a full tie the run seen first stays.
      if (!b.run || mine.recency > b.recency || (mine.recency == b.recency && mine.id > b.id)) b = mine;
    });
    // Membership is by the address of the record. The walk inside listPage must therefore meet the
    // same record objects as the walk above.
    for (const auto& [group, b] : best) latest.insert(b.run);
  }

  // Built once per request and shared by each row that has to work out its pull requests.
  const json::Object repoObject = minimalRepo(*repository->record, fullName);
  ListPage page = listPage<Facts>(
      *c.Store, kRegCheckRun, p.page, p.perPage,
      [&](const std::string&, const Record& run) -> std::optional<Facts> {
        // The set is consulted only under the latest filter. With filter=all it is never filled,
        // and testing it would reject every run.
        if (!run || !chosen(*run) || (!p.all && !latest.count(run.get()))) return std::nullopt;
        return Facts{runtime::AsInt64(Field(run, "id"))};
      },
      [](const Facts& a, const Facts& b) { return a.id > b.id; },
      [&](const std::string&, const Record& run, const Facts&) {
        return json::Value(render(c, *run, fullName, *sha, repoObject));
      });

  // In the rows' storage, so that they are moved in, not copied.
  json::Object body(page.rows.storage());
  body["total_count"] = static_cast<int64_t>(page.total);
  body["check_runs"] = std::move(page.rows);
  // The rows have been moved into the body by now, but the total is a separate value and can still
  // be read.
  const std::string link = linkHeader(c, owner, repo, ref, p, page.total);
  if (link.empty()) return c.JSON(200, json::Value(std::move(body)));
  c.JSONWithHeaders(200, json::Value(std::move(body)), {{"Link", link}});
}

}  // namespace twin
