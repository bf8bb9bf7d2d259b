// GET /repos/{owner}/{repo}/check-runs/{check_run_id}/annotations: the
// annotations of one check run (ghCheckAnnotation), sorted by file and lines
// and paged; only the rows of the page are rendered (list_page.hpp).
// Changes nothing; reads no time.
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
#include <optional>

namespace twin {

namespace {

using runtime::Field;
using runtime::ObjectField;
using runtime::ConstRecord;
using runtime::Record;
using runtime::StringField;

// Every miss in the handler ends here with the same body, so a run of another repository cannot be
// told from a run that does not exist. The documentation link is repeated under "url".
void notFound(runtime::Ctx& c) {
  json::Object body = ghErrorEnvelope("Not Found", checksDocs("list-check-run-annotations"), 404);
  body["url"] = body["documentation_url"];
  c.JSON(404, json::Value(std::move(body)));
}

// The repository an API link names ("" for none); web links name nothing
// here.
std::string repoFromURL(std::string_view link) { return checksReposPair(checksLinkSegments(link)); }

// Whether the run is the repository's: the first rule that names a
// repository decides; a run that names none belongs.
bool belongsToRepo(const json::Object& run, const std::string& key) {
  // The field may be a plain text holding the full name or an object with "full_name"; both forms
  // are tried before any link. The names are lower-cased before the comparison, so key has to be
  // lower-case already.
  const json::Value* repository = Field(run, "repository");
  if (const auto* s = repository ? repository->if_string() : nullptr; s && !s->empty())
    return runtime::ToLower(std::string_view(s->data(), s->size())) == key;
  if (const std::string_view full = StringField(repository ? repository->if_object() : nullptr, "full_name");
      !full.empty())
    return runtime::ToLower(full) == key;
  // The run's own link is asked before its annotations link. A link that names no repository gives
  // "" and lets the next rule decide, while one that names another repository ends the search with
  // false.
  if (const std::string named = repoFromURL(StringField(run, "url")); !named.empty()) return named == key;
  if (const json::Object* output = ObjectField(run, "output"))
    if (const std::string named = repoFromURL(StringField(output, "annotations_url")); !named.empty())
      return named == key;
  return true;
}

// A paging parameter: its trimmed first value as a decimal integer, else
// nothing.
std::optional<int64_t> intQuery(const runtime::Ctx& c, std::string_view name) {
  // A missing or unreadable value such as "abc" gives nothing, which lets the caller choose a
  // default. Zero and negative numbers pass through, so the caller has to bound the range too.
  return runtime::ParseDecimalInt64(runtime::TrimSpace(runtime::QueryGet(c.Query, name)));
}

// The order of the rows: path, start line, end line.
struct Order {
  // Holds just what sorting needs, so a record can be placed in the list without its row being
  // rendered.
  std::string path;
  int64_t start = 0;
  int64_t end = 0;
};

// The value keeps whatever JSON type it was stored with. An absent field becomes null, so the key
// appears in every row.
json::Value storedOrNull(const json::Object& o, std::string_view key) {
  const json::Value* v = Field(o, key);
  return v ? json::Copy(*v) : json::Value(nullptr);
}

// A stored column of 0 stays 0; null is kept for a column that is absent or null. The line numbers
// of a row differ: they are always read as integers.
json::Value columnOf(const json::Object& o, std::string_view key) {
  const json::Value* v = Field(o, key);
  return v && !v->is_null() ? json::Value(runtime::AsInt64(v)) : json::Value(nullptr);
}

json::Object row(const json::Object& a, std::string_view owner, std::string_view repo, std::string_view headSha) {
  json::Object out;
  out["path"] = storedOrNull(a, "path");
  const std::string_view href = StringField(a, "blob_href");
  // A stored link wins. Otherwise one is built from the request's owner and repo, the run's head
  // commit and the path: o, r, abc and src/a.c give "/o/r/blob/abc/src/a.c" after the web base.
  out["blob_href"] = href.empty()
                         ? json::Value(std::string(webBaseURL) + "/" + std::string(owner) + "/" + std::string(repo) +
                                       "/blob/" + std::string(headSha) + "/" + std::string(StringField(a, "path")))
                         : json::Value(href);
  out["start_line"] = runtime::AsInt64(Field(a, "start_line"));
  out["end_line"] = runtime::AsInt64(Field(a, "end_line"));
  out["start_column"] = columnOf(a, "start_column");
  out["end_column"] = columnOf(a, "end_column");
  for (std::string_view key : {"annotation_level", "title", "message", "raw_details"}) out[key] = storedOrNull(a, key);
  return out;
}

// Page 2 of 5 gets prev=1, first=1, next=3 and last=5, in that order. Page 1 has no prev or first,
// and the last page has no next or last. The links carry the per_page in force after its bounds
// were applied, not the text of the request.
std::string linkHeader(std::string_view owner, std::string_view repo, int64_t id, int64_t perPage, int64_t page,
                       int64_t pages) {
  const std::string base = std::string(apiBaseURL) + "/repos/" + std::string(owner) + "/" + std::string(repo) +
                           "/check-runs/" + std::to_string(id) + "/annotations?per_page=" + std::to_string(perPage) +
                           "&page=";
  std::string link;
  auto add = [&](int64_t target, std::string_view rel) {
    if (!link.empty()) link += ", ";
    link += "<" + base + std::to_string(target) + ">; rel=\"" + std::string(rel) + "\"";
  };
  if (page > 1) {
    add(page - 1, "prev");
    add(1, "first");
  }
  if (page < pages) {
    add(page + 1, "next");
    add(pages, "last");
  }
  return link;
}

}  // namespace

void Handle_iv_op_get_repos_owner_repo_check_runs_check_run_id_annotations(runtime::Ctx& c) {
  // A pure read: its answer follows from the world and the request alone.
  c.ReusableAnswer();
  if (!c.Store) return notFound(c);
  const std::string owner = c.Path("owner");
  const std::string repo = c.Path("repo");
  const auto repository = lookupRepository(c, owner, repo, {.search = RepoSearch::KeyOnly});
  if (!repository) return notFound(c);
  const std::optional<int64_t> id = checksRunID(c.Path("check_run_id"));
  if (!id) return notFound(c);
  // Runs are stored under their decimal id, so the parsed number is turned back into text to form
  // the key.
  const ConstRecord run = c.Store->Get(kRegCheckRun, std::to_string(*id));
  if (!run || !belongsToRepo(*run, repository->key)) return notFound(c);

  // A missing, unreadable, zero or negative per_page becomes 30, and anything above 100 becomes
  // 100: "abc" and "-5" give 30, "500" gives 100.
  int64_t perPage = intQuery(c, "per_page").value_or(30);
  if (perPage <= 0) perPage = 30;
  perPage = std::min<int64_t>(perPage, 100);
  const int64_t page = std::max<int64_t>(intQuery(c, "page").value_or(1), 1);

  // A row is the run's by its check_run_id, or, without one, by its key.
  const std::string prefix = std::to_string(*id) + ":";
  const std::string headSha(StringField(run, "head_sha"));
  // Three callables drive the listing: the first picks the run's records and gives their sort key,
  // the second orders those keys, and the third renders a row.
  ListPage rows = listPage<Order>(
      *c.Store, kRegCheckAnnotation, page, perPage,
      [&](const std::string& key, const Record& a) -> std::optional<Order> {
        if (!a) return std::nullopt;
        const json::Value* runID = Field(a, "check_run_id");
        // A check_run_id that is present outranks the key. The colon in the prefix matters for
        // records without one: run 12 must not pick up the key "123:a.c:1:1".
        const bool mine = runID && !runID->is_null() ? runtime::AsInt64(runID) == *id : key.starts_with(prefix);
        if (!mine) return std::nullopt;
        return Order{std::string(StringField(a, "path")), runtime::AsInt64(Field(a, "start_line")),
                     runtime::AsInt64(Field(a, "end_line"))};
      },
      [](const Order& a, const Order& b) {
        // Paths compare byte by byte, so "a10" sorts before "a9", whereas lines compare as
        // numbers.
        if (a.path != b.path) return a.path < b.path;
        if (a.start != b.start) return a.start < b.start;
        return a.end < b.end;
      },
      [&](const std::string&, const Record& a, const Order&) { return json::Value(row(*a, owner, repo, headSha)); });

  const int64_t pages = pagingPageCount(rows.total, perPage);
  // A result that fits on one page is sent without a Link header.
  if (pages <= 1) return c.JSON(200, json::Value(std::move(rows.rows)));
  c.JSONWithHeaders(200, json::Value(std::move(rows.rows)),
                    {{"Link", linkHeader(owner, repo, *id, perPage, page, pages)}});
}

}  // namespace twin
