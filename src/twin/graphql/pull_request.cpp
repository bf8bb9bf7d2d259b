// Repository.pullRequest and Repository.pullRequests: one pull request of a
// repository by number, and the repository's pull requests filtered,
// ordered and paged.
#include "twin/graphql/graphql.hpp"
#include "twin/git_facts.hpp"
#include "twin/graphql/projections.hpp"

#include "twin/registers.hpp"
#include "twin/repository_standing.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_map>

namespace twin {

namespace {

using runtime::AsInt64;
using runtime::ConstRecord;
using runtime::Field;
using runtime::Record;
using runtime::StringField;

std::string member(const gqlwire::Any& v, std::string_view key) { return gqlMemberText(v, key); }

// The repository a pull request record names: base.repo.full_name, else
// the owner part of base.label.
std::string pullRepo(const json::Object& pull) {
  const json::Object* base = gqlMapAt(&pull, "base");
  if (std::string full = gqlText(gqlMapAt(base, "repo"), "full_name"); !full.empty()) return full;
  const std::string label = gqlText(base, "label");
  const size_t colon = label.find(':');
  return colon == std::string::npos || colon == 0 ? "" : label.substr(0, colon);
}

// Whether the caller may read the repository of that name (a name with no
// stored record tells nothing private).
bool readable(const runtime::Ctx& ctx, std::string_view name) {
  ConstRecord rec = gqlRepoRecord(ctx, name);
  return !rec || standingCanRead(ctx, rec);
}

}  // namespace

gqlwire::Result Resolve_iv_gql_repository_pull_request(gqlwire::Request& req, const gqlwire::Any& parent,
                                                       const gqlwire::Args& args) {
  const auto [asked, err] = args.Int("number", 0);
  if (err) return err;
  const int64_t n = asked;  // a plain variable: lambdas below capture it
  std::string p = member(parent, "nameWithOwner");
  if (p.empty()) p = member(parent, "full_name");
  auto notFound = [&] {
    return gqlwire::NotFound("Could not resolve to a PullRequest with the number of " + std::to_string(n) + ".");
  };
  const runtime::Ctx* ctx = gqlCtx(req);
  // A repository without a name holds no pull requests: a lookup by number
  // alone would answer another repository's.
  if (!ctx || !ctx->Store || p.empty() || !readable(*ctx, p)) return notFound();

  const std::string number = std::to_string(n);
  ConstRecord rec = ctx->Store->Get(kRegPullRequest, json::ToLower(p) + "#" + number);
  if (!rec) rec = ctx->Store->Get(kRegPullRequest, p + "#" + number);
  if (!rec) {
    ctx->Store->ForEach(kRegPullRequest, [&](const std::string&, const Record& r) {
      if (!rec && r && AsInt64(Field(*r, "number")) == n && json::EqualFold(pullRepo(*r), p)) rec = r;
    });
  }
  if (!rec) return notFound();
  gqlPullInputs in;
  in.record = rec;
  return gqlProjectPullRequest(*ctx, *rec, p, n, gqlReadCaller(*ctx), kPullFamily, in);
}

// ---- the list -------------------------------------------------------------------

namespace {

// The parent repository's full name, or "".
std::string parentFullName(const gqlwire::Any& parent) {
  for (std::string_view key : {"nameWithOwner", "full_name", "fullName"}) {
    if (std::string s = member(parent, key); !s.empty()) return s;
  }
  const std::string login = member(parent.Member("owner"), "login");
  const std::string name = member(parent, "name");
  return login.empty() || name.empty() ? "" : login + "/" + name;
}

// Whether two names are equal ignoring case, without case folding when
// both are ASCII (as repository names almost always are): the list tests
// every stored pull request with it.
bool sameName(std::string_view a, std::string_view b) {
  bool ascii = true;
  if (a.size() == b.size()) {
    size_t i = 0;
    for (; i < a.size(); ++i) {
      const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
      if (x >= 0x80 || y >= 0x80) break;
      if (x != y && std::tolower(x) != std::tolower(y)) return false;
    }
    if (i == a.size()) return true;
  }
  for (std::string_view s : {a, b}) {
    for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  }
  return !ascii && json::EqualFold(a, b);
}

// The repository a pull request record names for the list: base.repo's
// full_name, else its owner.login "/" name.
std::string listRepoOf(const json::Object& pull) {
  const json::Object* repo = gqlMapAt(gqlMapAt(&pull, "base"), "repo");
  if (std::string full = gqlText(repo, "full_name"); !full.empty()) return full;
  const std::string login = gqlText(gqlMapAt(repo, "owner"), "login");
  const std::string name = gqlText(repo, "name");
  return login.empty() || name.empty() ? "" : login + "/" + name;
}

std::string bareRef(std::string_view s) {
  const size_t colon = s.find(':');
  return std::string(colon == std::string_view::npos ? s : s.substr(colon + 1));
}

std::string sideRef(const json::Object& pull, std::string_view side) {
  const json::Object* o = gqlMapAt(&pull, side);
  if (std::string ref = gqlText(o, "ref"); !ref.empty()) return ref;
  return bareRef(gqlText(o, "label"));
}

std::string listState(const json::Object& pull) {
  if (const json::Value* m = Field(pull, "merged"); m && m->is_bool() && m->get_bool()) return "MERGED";
  return json::EqualFold(StringField(pull, "state"), "closed") ? "CLOSED" : "OPEN";
}

bool ascending(const gqlwire::Args& args) {
  const gqlwire::Any* order = args.Get("orderBy");
  if (!order || !order->IsMap()) return false;
  const gqlwire::Any dir = order->Member("direction");
  const std::string* s = dir.IfString();
  return s && json::EqualFold(*s, "ASC");
}

struct Row {
  ConstRecord rec;
  int64_t created = 0;
  int64_t number = 0;
};

std::vector<Row> chooseRows(const runtime::Ctx& ctx, const std::string& p, const std::vector<std::string>& states,
                            const std::string& baseRef, const std::string& headRef, bool asc);

// The rows that pass the filters, in the list's order. Only the fields the
// filters and the order read are looked at.
// A pure read keeps them for the next page while the world holds.
std::shared_ptr<const std::vector<Row>> selectRows(const runtime::Ctx& ctx, const std::string& p,
                                                   const gqlwire::Args& args) {
  std::vector<std::string> states;
  for (const std::string& s : args.Strings("states")) {
    std::string t = json::ToUpper(json::TrimSpace(s));
    if (!t.empty()) states.push_back(std::move(t));
  }
  const std::string baseRef = bareRef(args.String("baseRefName"));
  const std::string headRef = bareRef(args.String("headRefName"));
  const bool asc = ascending(args);
  std::string factKey = rgitFactKey({"graphql pullRequests", p, baseRef, headRef, asc ? "asc" : "desc"});
  for (const std::string& state : states) factKey += rgitFactKey({state});
  return gqlRemembered<std::vector<Row>>(ctx, factKey, [&] { return chooseRows(ctx, p, states, baseRef, headRef, asc); });
}

std::vector<Row> chooseRows(const runtime::Ctx& ctx, const std::string& p, const std::vector<std::string>& states,
                            const std::string& baseRef, const std::string& headRef, bool asc) {
  std::vector<Row> rows;
  ctx.Store->ForEach(kRegPullRequest, [&](const std::string&, const Record& rec) {
    if (!rec) return;
    const json::Object& pull = *rec;
    const json::Object* repo = gqlMapAt(gqlMapAt(&pull, "base"), "repo");
    const std::string_view full = StringField(repo, "full_name");
    if (full.empty() ? !sameName(listRepoOf(pull), p) : !sameName(full, p)) return;
    if (!states.empty() && std::find(states.begin(), states.end(), listState(pull)) == states.end()) return;
    if (!baseRef.empty() && !json::EqualFold(sideRef(pull, "base"), baseRef)) return;
    if (!headRef.empty() && !json::EqualFold(sideRef(pull, "head"), headRef)) return;
    const json::Value* created = Field(pull, "created_at");
    rows.push_back({rec, created ? runtime::ParseUnixSeconds(*created).value_or(0) : 0,
                    AsInt64(Field(pull, "number"))});
  });
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.created != b.created) return a.created > b.created;
    return a.number > b.number;
  });
  if (asc) std::reverse(rows.begin(), rows.end());
  return rows;
}

// What the rows of a page share, read once: the repository's own git
// record. (Each row's reviews and comments come from the kept lists, and
// only when read.)
struct Subjects {
  ConstRecord git;  // the repository's own git record

  Subjects(const runtime::Ctx& ctx, const std::string& p) : git(gqlGitRecord(ctx, p)) {}
};

// The pull requests of the repository named p.
gqlwire::Result pullRequestList(gqlwire::Request& req, const std::string& p, const gqlwire::Args& args,
                                bool projectEveryRow) {
  const runtime::Ctx* ctx = gqlCtx(req);
  if (!ctx || !ctx->Store || p.empty() || !readable(*ctx, p)) return gqlwire::Connect(gqlwire::List{}, args);
  const std::shared_ptr<const std::vector<Row>> chosen = selectRows(*ctx, p, args);
  const gqlCaller caller = gqlReadCaller(*ctx);
  // The rows are projected only when the page's nodes or edges are read, as
  // the answer is built: what the projection reads is shared with it.
  auto subjects = std::make_shared<std::optional<Subjects>>();
  auto project = [ctx, p, chosen, caller, subjects](size_t i) -> gqlwire::Any {
    const std::vector<Row>& rows = *chosen;
    // The objects of the repository's own git record, read once.
    if (!*subjects) subjects->emplace(*ctx, p);
    gqlPullInputs inputs;
    inputs.objects = gqlMapAt((*subjects)->git.get(), "objects");
    inputs.objectsRead = true;
    inputs.objectsOwner = (*subjects)->git;
    const json::Object& pull = *rows[i].rec;
    const std::string n = listRepoOf(pull);
    // The reviews listed for the row whose url names a pull request of
    // this repository, from the kept lists.
    gqlPullInputs in = inputs;
    in.reviewsOf = n;
    in.reviewsWithin = "/" + json::ToLower(p) + "/pulls/";
    in.record = rows[i].rec;
    return gqlProjectPullRequest(*ctx, pull, n, rows[i].number, caller, kPullListFamily, in);
  };
  return gqlConnectRows(chosen->size(), args, project, projectEveryRow);
}

gqlwire::Result pullRequests(gqlwire::Request& req, const gqlwire::Any& parent, const gqlwire::Args& args,
                             bool projectEveryRow) {
  const std::string p = parentFullName(parent);
  return gqlSharedList(projectEveryRow ? "pullRequests, every row projected" : "pullRequests", p, args,
                       [&] { return pullRequestList(req, p, args, projectEveryRow); });
}

}  // namespace

gqlwire::Resolver gqlRepositoryPullRequests(bool projectEveryRow) {
  return [projectEveryRow](gqlwire::Request& req, const gqlwire::Any& parent, const gqlwire::Args& args) {
    return pullRequests(req, parent, args, projectEveryRow);
  };
}

gqlwire::Result Resolve_iv_gql_repository_pull_requests(gqlwire::Request& req, const gqlwire::Any& parent,
                                                        const gqlwire::Args& args) {
  return pullRequests(req, parent, args, false);
}

}  // namespace twin
