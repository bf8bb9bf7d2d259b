// GET /repos/{owner}/{repo}/pulls/{pull_number}/files: the files a pull
// request changes (ghDiffEntry, pulls/wire.hpp), ordered by file name and
// paged. The rows come from `state_pull_request_file` in both of their key
// forms: the projection's (repository key, "#", number, "#", file name) and
// the boot world's (number, "#", file name). A pull request of more than
// 3000 changed files is refused as too large to list. Changes nothing stored
// and never reads twin time.
#include "gitwire/object.hpp"
#include "runtime/ctx.hpp"
#include "runtime/values.hpp"
#include "twin/error_envelope.hpp"
#include "twin/hosts.hpp"
#include "twin/registers.hpp"
#include "twin/rest/lookup.hpp"
#include "twin/rest/paging.hpp"
#include "twin/rest/pulls/wire.hpp"
#include "twin/routes.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace twin {

namespace {

using runtime::AsInt64;
using runtime::Field;
using runtime::Record;
using runtime::StringField;

// Above this many changed files the list is not rendered at all.
constexpr int64_t kMaxFiles = 3000;

std::string docsURL() { return std::string(docsBaseURL) + "/rest/pulls/pulls#list-pull-requests-files"; }

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A row whose contents_url points into a repository must point into this
// one; a row without one (or of another form) passes.
bool urlNamesRepo(const json::Object& row, const std::string& lowerFull) {
  const std::string_view url = StringField(row, "contents_url");
  const size_t at = url.find("/repos/");
  if (at == std::string_view::npos) return true;
  const std::string_view rest = url.substr(at + 7);
  const size_t first = rest.find('/');
  if (first == std::string_view::npos) return true;  // a single segment
  const std::string_view owner = rest.substr(0, first);
  std::string_view name = rest.substr(first + 1);
  name = name.substr(0, name.find('/'));
  if (owner.empty() || name.empty()) return true;
  return runtime::ToLower(std::string(owner) + "/" + std::string(name)) == lowerFull;
}

bool belongsTo(const std::string& key, const json::Object& row, const std::string& lowerFull, int64_t number) {
  const std::string k = runtime::ToLower(key);
  const std::string n = std::to_string(number);
  if (startsWith(k, lowerFull + "#" + n + "#")) return true;
  // A key that names a repository must name this one.
  const size_t hash = k.find('#');
  if (hash != std::string::npos && hash > 0) {
    const std::string_view prefix = std::string_view(k).substr(0, hash);
    if (prefix.find('/') != std::string_view::npos && prefix != lowerFull) return false;
  }
  const json::Value* pullNumber = Field(row, "pull_number");
  if (pullNumber && !pullNumber->is_null()) return AsInt64(pullNumber) == number && urlNamesRepo(row, lowerFull);
  if (key.size() <= n.size() || !startsWith(key, n)) return false;
  const char after = key[n.size()];
  return (after == '#' || after == ':' || after == '/' || after == '|') && urlNamesRepo(row, lowerFull);
}

// head.sha, else merge_commit_sha, else a commit id made from the pull
// request's name, so the file URLs always name some commit.
std::string headSHA(const json::Object& pull, const std::string& lowerFull, int64_t number) {
  std::string_view sha = StringField(runtime::ObjectField(&pull, "head"), "sha");
  if (sha.empty()) sha = StringField(pull, "merge_commit_sha");
  if (!sha.empty()) return std::string(sha);
  return gitwire::Hash("commit", "head " + lowerFull + "#" + std::to_string(number));
}

// A paging parameter: trimmed, a decimal integer of at least 1, else the
// default. Bad values are never refused here.
int64_t intQuery(const runtime::Ctx& c, std::string_view name, int64_t fallback) {
  const std::string raw = runtime::QueryGet(c.Query, name);
  const std::optional<int64_t> v = runtime::ParseDecimalInt64(runtime::TrimSpace(raw));
  return v && *v >= 1 ? *v : fallback;
}

void notFound(runtime::Ctx& c, const std::string& owner, const std::string& repo, const std::string& pullNumber) {
  json::Object body = ghErrorEnvelope("Not Found", docsURL(), 404);
  body["url"] = std::string(apiBaseURL) + "/repos/" + owner + "/" + repo + "/pulls/" + pullNumber + "/files";
  c.JSON(404, json::Value(std::move(body)));
}

void diffNotRenderable(runtime::Ctx& c) {
  json::Object item;
  item["resource"] = "PullRequest";
  item["field"] = "diff";
  item["code"] = "too_large";
  item["index"] = 0;
  item["message"] = "The diff could not be rendered as a file list.";
  json::Object body;
  body["message"] = "Sorry, the diff exceeded the maximum number of files.";
  body["documentation_url"] = docsURL();
  body["errors"] = json::Array{json::Value(std::move(item))};
  c.JSON(422, json::Value(std::move(body)));
}

}  // namespace

void Handle_iv_op_get_repos_owner_repo_pulls_pull_number_files(runtime::Ctx& c) {
  // A pure read: its answer follows from the world and the request alone.
  c.ReusableAnswer();
  const std::string owner = c.Path("owner");
  const std::string repo = c.Path("repo");
  const std::string pullNumber = c.Path("pull_number");
  const std::optional<int64_t> number = runtime::ParseDecimalInt64(runtime::TrimSpace(pullNumber));
  if (!c.Store || !number || *number <= 0) return notFound(c, owner, repo, pullNumber);

  // Names compared lower-cased; a pull request whose base names no
  // repository is any repository's.
  const auto repository =
      lookupRepository(c, owner, repo, {.search = RepoSearch::KeyOrFullName, .match = NameMatch::Lower});
  if (!repository) return notFound(c, owner, repo, pullNumber);
  const auto pull = lookupPullRequest(c, repository->key, *number, {.match = NameMatch::Lower});
  if (!pull) return notFound(c, owner, repo, pullNumber);
  if (AsInt64(Field(pull->record, "changed_files")) > kMaxFiles) return diffNotRenderable(c);

  const std::string& fullName = repository->fullName;
  const std::string lowerFull = runtime::ToLower(fullName);
  const std::string head = headSHA(*pull->record, lowerFull, *number);

  std::vector<Record> rows;
  c.Store->ForEach(kRegPullRequestFile, [&](const std::string& key, const Record& row) {
    if (row && belongsTo(key, *row, lowerFull, *number)) rows.push_back(row);
  });
  std::stable_sort(rows.begin(), rows.end(), [](const Record& a, const Record& b) {
    return StringField(a, "filename") < StringField(b, "filename");
  });

  const int64_t perPage = std::min<int64_t>(intQuery(c, "per_page", 30), 100);
  const int64_t page = intQuery(c, "page", 1);
  const int64_t pages = rows.empty() ? 1 : pagingPageCount(rows.size(), perPage);
  const auto [begin, end] = pagingWindow(page, perPage, rows.size());
  json::Array answer;
  answer.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) answer.push_back(ghDiffEntry(*rows[i], *number, fullName, head));

  if (pages < 2) return c.JSON(200, json::Value(std::move(answer)));
  const std::string base =
      std::string(apiBaseURL) + "/repos/" + fullName + "/pulls/" + std::to_string(*number) + "/files?page=";
  const std::string link = pagingLinkHeader(page, pages, [&](int64_t target) {
    return base + std::to_string(target) + "&per_page=" + std::to_string(perPage);
  });
  c.JSONWithHeaders(200, json::Value(std::move(answer)), {{"Link", link}});
}

}  // namespace twin
