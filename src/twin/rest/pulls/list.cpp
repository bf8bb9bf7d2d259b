// GET /repos/{owner}/{repo}/pulls: the pull requests of one repository in
// the list form (ghPullRequestSimple, pulls/wire.hpp), filtered by state,
// head and base, sorted by creation or update time, cut into pages with a
// `Link` header that keeps the request's other query parameters.
//
// The rows are chosen and ordered by the few fields the filters and the
// order read, worked out as the list form shows them (a missing state is
// "open", a missing created_at the request's time: pulls/wire.hpp), and
// only the rows of the page are rendered (list_page.hpp).
// Changes nothing stored; steps the twin clock once, after the parameters
// pass, and reads its time only for rows without times of their own.
#include "runtime/ctx.hpp"
#include "runtime/values.hpp"
#include "twin/error_envelope.hpp"
#include "twin/git_facts.hpp"
#include "twin/hosts.hpp"
#include "twin/registers.hpp"
#include "twin/rest/list_page.hpp"
#include "twin/rest/lookup.hpp"
#include "twin/rest/paging.hpp"
#include "twin/rest/pulls/wire.hpp"
#include "twin/routes.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace twin {

namespace {

using runtime::Field;
using runtime::Record;
using runtime::StringField;

std::string docsURL() { return std::string(docsBaseURL) + "/rest/pulls/pulls#list-pull-requests"; }

// Whether the key, lower-cased, begins with the lower-case full name and
// "#". Every record of the register is asked: an ASCII key is compared in
// place, any other is lower-cased first.
bool keyStartsWith(std::string_view key, std::string_view lowerFull) {
  const size_t n = lowerFull.size();
  bool ascii = key.size() > n;
  for (size_t i = 0; ascii && i <= n; ++i) ascii = static_cast<unsigned char>(key[i]) < 0x80;
  if (!ascii) return runtime::ToLower(key).rfind(std::string(lowerFull) + "#", 0) == 0;
  for (size_t i = 0; i < n; ++i) {
    char ch = key[i];
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (ch != lowerFull[i]) return false;
  }
  return key[n] == '#';
}

// Whether a stored pull request is one of the repository's: by its key, or
// by the repository its base, its repository_full_name or its repository
// object names.
bool belongs(const std::string& key, const json::Object& pull, const std::string& lowerFull) {
  if (keyStartsWith(key, lowerFull)) return true;
  const json::Object* base = runtime::ObjectField(&pull, "base");
  if (runtime::ToLower(StringField(runtime::ObjectField(base, "repo"), "full_name")) == lowerFull) return true;
  if (runtime::ToLower(StringField(pull, "repository_full_name")) == lowerFull) return true;
  return runtime::ToLower(StringField(runtime::ObjectField(&pull, "repository"), "full_name")) == lowerFull;
}

struct Params {
  std::string state = "open";
  std::string sort = "created";
  std::string direction;
  int64_t perPage = 30;
  int64_t page = 1;
  std::optional<std::string> head, base;
};

// The first value of a parameter; an empty one counts as absent.
std::optional<std::string> param(const runtime::Ctx& c, std::string_view name) {
  std::string v = runtime::QueryGet(c.Query, name);
  if (v.empty()) return std::nullopt;
  return v;
}

// A decimal integer of at least 1 (sign allowed, no blanks).
std::optional<int64_t> positive(const std::string& text) {
  std::optional<int64_t> v = runtime::ParseDecimalInt64(text);
  if (!v || *v < 1) return std::nullopt;
  return v;
}

void validationFailed(runtime::Ctx& c, std::string_view name, const std::string& value) {
  json::Object item;
  item["resource"] = "PullRequest";
  item["field"] = name;
  item["code"] = "invalid";
  item["value"] = json::Shown(value);
  item["message"] = "Invalid value for " + std::string(name) + ": " + json::Shown(value);
  json::Object body;
  body["message"] = "Validation Failed";
  body["documentation_url"] = docsURL();
  body["errors"] = json::Array{json::Value(std::move(item))};
  c.JSON(422, json::Value(std::move(body)));
}

// The parameters, tested in the order state, sort, direction, per_page,
// page; the first refused one answers 422 and gives nothing.
std::optional<Params> readParams(runtime::Ctx& c) {
  Params p;
  auto refuse = [&](std::string_view name, const std::string& value) -> std::optional<Params> {
    validationFailed(c, name, value);
    return std::nullopt;
  };
  if (auto v = param(c, "state")) {
    if (*v != "open" && *v != "closed" && *v != "all") return refuse("state", *v);
    p.state = *v;
  }
  const std::optional<std::string> sort = param(c, "sort");
  if (sort) {
    if (*sort != "created" && *sort != "updated" && *sort != "popularity" && *sort != "long-running")
      return refuse("sort", *sort);
    p.sort = *sort;
  }
  // Newest first only for creation order; every other order starts oldest.
  p.direction = !sort || *sort == "created" ? "desc" : "asc";
  if (auto v = param(c, "direction")) {
    if (*v != "asc" && *v != "desc") return refuse("direction", *v);
    p.direction = *v;
  }
  if (auto v = param(c, "per_page")) {
    std::optional<int64_t> n = positive(*v);
    if (!n) return refuse("per_page", *v);
    p.perPage = std::min<int64_t>(*n, 100);
  }
  if (auto v = param(c, "page")) {
    std::optional<int64_t> n = positive(*v);
    if (!n) return refuse("page", *v);
    p.page = *n;
  }
  p.head = param(c, "head");
  p.base = param(c, "base");
  return p;
}

// Whether the list shows the pull request: its state, head and base as its
// row shows them.
bool keep(const json::Object& pull, const ghPullListRepo& r, const Params& p) {
  if (p.state != "all") {
    const json::Value& state = ghPullListStateOf(pull);
    if (!state.is_string() || state.get_string() != p.state) return false;
  }
  if (p.head) {
    // owner:branch is compared with the label, a bare branch with the ref.
    const ghPullListSide head = ghPullListHeadOf(pull, r);
    const std::string& field = p.head->find(':') != std::string::npos ? head.label : head.ref;
    if (!runtime::EqualFold(field, *p.head)) return false;
  }
  if (p.base && !runtime::EqualFold(ghPullListBaseOf(pull, r).ref, *p.base)) return false;
  return true;
}

// The order of the rows: the sort time in Unix seconds (updated_at for
// "updated", created_at for every other order; 0 when it does not read as a
// time), then the number.
struct Order {
  int64_t time = 0;
  int64_t number = 0;
};
Order orderOf(const std::string& key, const json::Object& pull, const ghPullListRepo& r, const std::string& sort) {
  const json::Value& time = ghPullListTimeOf(pull, sort == "updated" ? "updated_at" : "created_at", r);
  return {runtime::ParseUnixSeconds(time).value_or(0), ghPullListNumberOf(key, pull)};
}

// The list URL with the request's query but page and per_page, then the
// effective page size and the target page, names in byte order.
std::string linkHeader(const runtime::Ctx& c, const std::string& fullName, const Params& p, size_t total) {
  const int64_t last = std::max<int64_t>(1, pagingPageCount(total, p.perPage));
  runtime::QueryMap query;
  for (const auto& [name, values] : c.Query)
    if (name != "page" && name != "per_page") query[name] = values;
  query["per_page"] = {std::to_string(p.perPage)};
  const std::string base = std::string(apiBaseURL) + "/repos/" + fullName + "/pulls?";
  return pagingLinkHeader(p.page, last, [&](int64_t target) {
    query["page"] = {std::to_string(target)};
    return base + runtime::EncodeQuery(query);
  });
}

void notFound(runtime::Ctx& c) { c.JSON(404, ghErrorEnvelope("Not Found", docsURL(), 404)); }

}  // namespace

void Handle_iv_op_get_repos_owner_repo_pulls(runtime::Ctx& c) {
  // A pure read: its answer follows from the world and the request alone.
  c.ReusableAnswer();
  if (!c.Store) return notFound(c);
  const std::string owner = c.Path("owner");
  const std::string repo = c.Path("repo");

  // Also under the path's owner/repo exactly as sent.
  const auto repository = lookupRepository(c, owner, repo, {.keyAsSent = true});
  if (!repository) return notFound(c);

  const std::optional<Params> p = readParams(c);
  if (!p) return;

  // Every answer past the checks steps the clock; rows read its time only
  // when they lack their own.
  c.StepClock();
  const ghPullListRepo r = ghPullListRepoOf(c, repository->record.get(), owner, repo);

  // Rows are chosen and ordered by their facts, kept for the next page of the
  // same list while the world holds; only the page is rendered.
  const bool desc = p->direction == "desc";
  const auto before = [desc](const Order& a, const Order& b) {
    if (a.time != b.time) return desc ? a.time > b.time : a.time < b.time;
    return desc ? a.number > b.number : a.number < b.number;
  };
  // (An absent head or base filters as an empty one: neither filters.)
  const std::string factKey = rgitFactKey({"pulls list", owner, repo, p->state, p->sort, p->direction,
                                           p->head.value_or(""), p->base.value_or("")});
  const auto chosen = c.Remembered<std::vector<ListChoice<Order>>>(factKey, [&] {
    return listChoose<Order>(
        *c.Store, {kRegPullRequest},
        [&](std::string_view, const std::string& key, const Record& pull) -> std::optional<Order> {
          if (!pull || !belongs(key, *pull, r.lowerFullName) || !keep(*pull, r, *p)) return std::nullopt;
          return orderOf(key, *pull, r, p->sort);
        },
        stableOrderBy<Order>(before));
  });
  ListPage page = listRender(*chosen, p->page, p->perPage, [&](const std::string& key, const Record& pull, const Order&) {
    return json::Value(ghPullRequestSimple(c, key, *pull, r));
  });

  const std::string link = linkHeader(c, r.fullName, *p, page.total);
  if (link.empty()) return c.JSON(200, json::Value(std::move(page.rows)));
  c.JSONWithHeaders(200, json::Value(std::move(page.rows)), {{"Link", link}});
}

}  // namespace twin
