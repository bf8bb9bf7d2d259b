// Query.search: the pull requests, then the issues, of the one repository a
// query names, as one connection with issueCount.
//
// Rows are matched, ordered and counted on the few fields the query reads;
// only the rows of the page are projected. Records of a repository the
// caller may not read are not found, and an issue record that carries
// "pull_request" is the pull request's shadow, not an issue of its own, so
// a pull request is never found twice.
#include "twin/graphql/graphql.hpp"
#include "twin/graphql/item_forms.hpp"
#include "twin/graphql/search_query.hpp"

#include "twin/registers.hpp"
#include "twin/repository_standing.hpp"

#include <algorithm>
#include <map>

namespace twin {

namespace {

using runtime::AsInt64;
using runtime::ConstRecord;
using runtime::Field;
using runtime::Record;
using runtime::StringField;

struct searchRow {
  ConstRecord rec;
  std::string key;  // issues: the register key
  std::string repository;
  int64_t number = 0;
  bool pull = false;
};

// Whether the caller may read a repository, asked once per name.
class Readability {
 public:
  explicit Readability(const runtime::Ctx& ctx) : ctx_(ctx) {}
  bool operator()(const std::string& name) {
    const std::string key = json::ToLower(name);
    auto it = seen_.find(key);
    if (it == seen_.end()) {
      const ConstRecord rec = gqlRepoRecord(ctx_, name);
      it = seen_.emplace(key, !rec || standingCanRead(ctx_, rec)).first;
    }
    return it->second;
  }

 private:
  const runtime::Ctx& ctx_;
  std::map<std::string, bool> seen_;
};

std::vector<searchRow> selectRows(const runtime::Ctx& ctx, const searchQuery& q) {
  const searchKinds kinds = ivGqlQuerySearchKinds(q);
  Readability readable(ctx);
  std::vector<searchRow> pulls, issues;
  if (kinds.pulls) {
    ctx.Store->ForEach(kRegPullRequest, [&](const std::string&, const Record& rec) {
      if (!rec || !ivGqlQuerySearchMatch(*rec, q)) return;
      std::string repository(
          StringField(runtime::ObjectField(runtime::ObjectField(*rec, "base"), "repo"), "full_name"));
      if (!readable(repository)) return;
      pulls.push_back({rec, "", std::move(repository), AsInt64(Field(*rec, "number")), true});
    });
    std::stable_sort(pulls.begin(), pulls.end(),
                     [](const searchRow& a, const searchRow& b) { return a.number > b.number; });
  }
  if (kinds.issues) {
    ctx.Store->ForEach(kRegIssue, [&](const std::string& key, const Record& rec) {
      if (!rec || Field(*rec, "pull_request") || !ivGqlQuerySearchIssueMatch(key, *rec, q)) return;
      std::string repository = ivGqlQuerySearchIssueFullName(key, *rec);
      if (!readable(repository)) return;
      issues.push_back({rec, key, std::move(repository), ivGqlQuerySearchIssueNumber(key, *rec), false});
    });
    std::sort(issues.begin(), issues.end(), [](const searchRow& a, const searchRow& b) {
      if (a.number != b.number) return a.number > b.number;
      return a.key > b.key;
    });
  }
  // Issues come after every pull request, whatever their numbers.
  pulls.insert(pulls.end(), std::make_move_iterator(issues.begin()), std::make_move_iterator(issues.end()));
  return pulls;
}

gqlwire::Result search(gqlwire::Request& req, const gqlwire::Args& args, bool projectEveryRow) {
  const runtime::Ctx* ctx = gqlCtx(req);
  auto rows = std::make_shared<std::vector<searchRow>>();
  gqlCaller caller;
  if (ctx && ctx->Store) {
    caller = gqlReadCaller(*ctx);
    *rows = selectRows(*ctx, ivGqlQuerySearchParse(args.String("query"), caller.known ? caller.login : ""));
  }
  // Counting needs no row made: a row is projected only when the page's
  // nodes or edges are read.
  auto project = [ctx, rows, caller](size_t i) -> gqlwire::Any {
    const searchRow& row = (*rows)[i];
    if (row.pull) return gqlwire::Object{"PullRequest", gqlItemPull(*ctx, *row.rec, caller, gqlItemFamily::Search, row.rec)};
    return gqlwire::Object{"Issue", gqlProjectIssue(*ctx, *row.rec, row.key, caller, row.rec)};
  };
  const size_t count = rows->size();
  gqlwire::Result r = gqlConnectRows(count, args, project, projectEveryRow);
  const gqlwire::Map* connection = r.Value.IfMap();
  if (r.Err || !connection) return r;
  gqlwire::Map m = *connection;
  m["issueCount"] = count;
  return m;
}

}  // namespace

gqlwire::Resolver gqlSearch(bool projectEveryRow) {
  return [projectEveryRow](gqlwire::Request& req, const gqlwire::Any&, const gqlwire::Args& args) {
    return search(req, args, projectEveryRow);
  };
}

gqlwire::Result Resolve_iv_gql_query_search(gqlwire::Request& req, const gqlwire::Any&, const gqlwire::Args& args) {
  return search(req, args, false);
}

}  // namespace twin
