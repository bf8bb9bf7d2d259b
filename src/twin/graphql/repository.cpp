// Query.repository and Query.viewer: a repository by owner and name, and
// the caller as a user.
#include "twin/graphql/graphql.hpp"
#include "twin/graphql/projections.hpp"

#include "twin/registers.hpp"
#include "twin/repository_standing.hpp"

namespace twin {

namespace {

using runtime::AsInt64;
using runtime::ConstRecord;
using runtime::Field;
using runtime::Record;
using runtime::StringField;

// The stored value under a key as it is, when the record has the key.
gqlwire::Any storedOrNull(const json::Object* o, std::string_view key) {
  // A missing key gives a null Any; a key that is present passes its value on in its JSON type, so
  // nothing here turns it into text.
  const json::Value* v = Field(o, key);
  return v ? gqlwire::Any::FromJson(*v) : gqlwire::Any();
}

// The owner of the repository as a user: its login always, the rest from
// its user record, else from the repository's owner map.
gqlwire::Any ownerValue(const runtime::Ctx& ctx, const json::Object* ownerMap, const std::string& login,
                        const gqlCaller& caller) {
  // Each key is set up front, so an owner with no user record and no owner map still has all six,
  // four of them null.
  gqlwire::Map m{{"id", nullptr},       {"avatarUrl", nullptr}, {"url", nullptr},
                 {"name", nullptr},     {"login", login},       {"isViewer", gqlIsViewer(caller, login)}};
  // An empty login is not looked up, which leaves the owner map as the only source.
  ConstRecord rec = login.empty() ? nullptr : ctx.Store->Lookup(kRegUser, "login", login);
  // One source serves all three fields: a user record that lacks one of them is not topped up from
  // the owner map.
  const json::Object* from = rec ? rec.get() : ownerMap;
  if (from) {
    m["id"] = gqlOptText(from, "node_id");
    m["avatarUrl"] = gqlOptText(from, "avatar_url");
    m["url"] = gqlOptText(from, "html_url");
  }
  if (rec && Field(*rec, "name")) m["name"] = storedOrNull(rec.get(), "name");
  // The schema declares owner as the interface RepositoryOwner, so the value has to name its
  // concrete type.
  return gqlwire::Object{"User", std::move(m)};
}

// The default branch's ref from its branch row (no git record is read).
gqlwire::Any defaultBranchRef(const runtime::Ctx& ctx, const json::Object& repo, const std::string& n) {
  const std::string branch = gqlText(&repo, "default_branch");
  if (branch.empty()) return nullptr;
  // For "Octo/Hello" and "main" the keys tried are "octo/hello#main", then "Octo/Hello#main". Only
  // the repository part changes case, since git branch names are case-sensitive.
  ConstRecord row = ctx.Store->Get(kRegBranch, json::ToLower(n) + "#" + branch);
  if (!row) row = ctx.Store->Get(kRegBranch, n + "#" + branch);
  if (!row) {
    // Last resort, a walk over the whole register for rows kept under some other key. ForEach is
    // not stopped early, so the test of row makes the first match win and the later ones return at
    // once.
    ctx.Store->ForEach(kRegBranch, [&](const std::string&, const Record& rec) {
      if (row || !rec) return;
      std::string_view full = StringField(runtime::ObjectField(*rec, "repo"), "full_name");
      if (full.empty()) full = StringField(*rec, "full_name");
      if (json::EqualFold(full, n) && StringField(*rec, "name") == branch) row = rec;
    });
  }
  gqlwire::Any target, id;
  // Without a row the ref is still returned with its name, and only id and target are null.
  if (row) {
    if (const std::string sha = gqlText(row.get(), "sha"); !sha.empty()) target = gqlCommitValue(n, sha);
    id = gqlOptText(row.get(), "node_id");
  }
  return gqlwire::Map{{"id", std::move(id)}, {"name", branch}, {"target", std::move(target)},
                      {"branchProtectionRule", nullptr}};
}

}  // namespace

gqlwire::Result Resolve_iv_gql_query_repository(gqlwire::Request& req, const gqlwire::Any&,
                                                const gqlwire::Args& args) {
  const std::string owner = args.String("owner");
  const std::string name = args.String("name");
  const std::string asked = owner + "/" + name;
  // An absent store, an unknown name and an unreadable repository all end in this one error, so
  // the answer does not tell a caller that a private repository exists. It shows the name as it
  // was asked for, in the caller's own letter case.
  auto notFound = [&] {
    return gqlwire::NotFound("Could not resolve to a Repository with the name '" + gqlwire::Shown(asked) + "'.");
  };
  const runtime::Ctx* ctx = gqlCtx(req);
  if (!ctx || !ctx->Store) return notFound();
  ConstRecord rec = ctx->Store->Get(kRegRepository, json::ToLower(asked));
  if (!rec) rec = gqlFirstByFullName(*ctx, kRegRepository, asked);
  // A private repository is not there for a caller who may not read it.
  if (!rec || !standingCanRead(*ctx, rec)) return notFound();

  // From here on the stored spelling is used: asking for "octo/hello" can answer "Octo/Hello". The
  // owner argument steps in only when the record has no full_name.
  std::string n = gqlText(rec.get(), "full_name");
  if (n.empty()) n = owner + "/" + gqlText(rec.get(), "name");
  const json::Object* ownerMap = gqlMapAt(rec.get(), "owner");
  std::string login = gqlText(ownerMap, "login");
  const size_t slash = n.find('/');
  // The text before the slash stands in for a missing login. A name such as "/hello" has nothing
  // there (slash is 0), so the argument is used instead.
  if (login.empty()) login = slash != std::string::npos && slash > 0 ? n.substr(0, slash) : owner;
  std::string repoName = gqlText(rec.get(), "name");
  // The same fallback for the other half: "octo/hello" gives "hello", while "octo/" ends at its
  // slash and gives the name argument.
  if (repoName.empty()) repoName = slash != std::string::npos && slash + 1 < n.size() ? n.substr(slash + 1) : name;

  // Read once, so that isViewer and viewerPermission are judged against the same caller.
  const gqlCaller caller = gqlReadCaller(*ctx);
  const json::Object& r = *rec;
  gqlwire::Map m{
      {"id", gqlText(&r, "node_id")},
      {"databaseId", AsInt64(Field(r, "id"))},
      {"name", repoName},
      {"nameWithOwner", n},
      {"url", gqlText(&r, "html_url")},
      {"description", storedOrNull(&r, "description")},
      {"owner", ownerValue(*ctx, ownerMap, login, caller)},
      {"viewerPermission", gqlViewerPermission(*ctx, r, login, caller)},
      {"defaultBranchRef", defaultBranchRef(*ctx, r, n)}};
  // Here a repository that does not say has no wiki.
  gqlRepositoryFlags(m, r, false);
  return m;
}

gqlwire::Result Resolve_iv_gql_query_viewer(gqlwire::Request& req, const gqlwire::Any&, const gqlwire::Args&) {
  const runtime::Ctx* ctx = gqlCtx(req);
  if (!ctx) return nullptr;
  // The store is tested first because the record lookup is made only with one. Without a record
  // the viewer is known by the presented login alone, and the other stored fields are null.
  ConstRecord rec = ctx->Store ? standingCallerRecord(*ctx) : nullptr;
  if (!rec) {
    return gqlwire::Map{{"login", ctx->PresentedLogin()}, {"isViewer", true}, {"id", nullptr}, {"databaseId", nullptr},
                        {"url", nullptr}, {"avatarUrl", nullptr}, {"name", nullptr}};
  }
  std::string login = gqlText(rec.get(), "login");
  // A record without a login still answers with the one the caller presented.
  if (login.empty()) login = ctx->PresentedLogin();
  return gqlwire::Map{{"login", login},
                      {"id", gqlText(rec.get(), "node_id")},
                      {"databaseId", AsInt64(Field(*rec, "id"))},
                      {"url", gqlText(rec.get(), "html_url")},
                      {"avatarUrl", gqlText(rec.get(), "avatar_url")},
                      {"isViewer", true},
                      {"name", storedOrNull(rec.get(), "name")}};
}

}  // namespace twin
