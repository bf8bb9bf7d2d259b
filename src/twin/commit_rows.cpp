/*
 * Turns git commits into REST-shaped rows and keeps the stored commit, patch and branch rows in
 * step with the git objects. Landing walks from one commit through its parents, renders those
 * without a row, and moves long patches to a register of their own. Showing a file entry puts such
 * a patch back, and dropping a commit row also drops the patches that no remaining row names. One
 * renderer serves both a single rendering and a landing; the memo and the shelf passed to it make
 * the difference. Branch updates go through the branch lookup, so they change whichever key it
 * finds.
 */
#include "twin/commit_rows.hpp"

#include "twin/hosts.hpp"
#include "twin/repository_git_diff.hpp"

#include <memory>
#include <memory_resource>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace twin {

using runtime::ConstRecord;
using runtime::Record;

namespace {

json::Object identMap(const rgitIdent& id) {
  json::Object m;
  m["name"] = id.name;
  m["email"] = id.email;
  m["date"] = id.date;
  return m;
}

std::string apiRepo(std::string_view fullName) {
  return std::string(apiBaseURL) + "/repos/" + std::string(fullName);
}
std::string webRepo(std::string_view fullName) { return std::string(webBaseURL) + "/" + std::string(fullName); }

}  // namespace

rgitIdent rgitIdentFields(std::string_view line) {
  gitwire::Result<gitwire::Ident> parsed = gitwire::ParseIdent(line);
  // Running out of memory must not pass for a bad ident line, which would put the whole line in
  // the name.
  gitwire::RethrowOutOfMemory(parsed.status());
  if (!parsed.ok()) return {std::string(line), "", ""};
  // Only the Unix time is used, so the zone offset of the ident line does not show in the date.
  return {parsed->name, parsed->email, runtime::FormatRFC3339(runtime::Instant::FromUnix(parsed->when.unix))};
}

json::Value rgitUserBy(const runtime::Ctx& ctx, std::string_view key) {
  if (key.empty() || !ctx.Store) return nullptr;
  ConstRecord rec = ctx.Store->Get(kRegUser, key);
  if (!rec) return nullptr;
  return json::Object(*rec);
}

namespace {

// Landing writes this field, and both showing an entry and dropping a row look for it, so rows
// already stored depend on its spelling.
constexpr std::string_view kPatchKey = "patch_key";

// Where one landing keeps its long patches: each distinct text once in
// kRegCommitPatch. A record is keyed by the two blob ids the patch was made
// from, but is shared only when it holds the same text (a world may keep
// other records under those ids elsewhere); otherwise the text takes the
// next free key.
class PatchShelf {
 public:
  explicit PatchShelf(runtime::Ctx& ctx) : ctx_(ctx) {}

  // Looks first by the address of the shared text, which spares the store when this landing meets
  // the same patch again, then by content in the register. The text is dereferenced unchecked, so
  // the change must have a patch.
  std::string KeyFor(const rgitChange& c) {
    const std::shared_ptr<const std::string>& text = c.diff.patch;
    auto it = keys_.find(text.get());
    if (it != keys_.end()) return it->second.second;
    // A side that is null adds nothing: with only an after id of abc the base is "..abc".
    const std::string base = (c.before ? c.before->SHA : "") + ".." + (c.after ? c.after->SHA : "");
    std::string key = base;
    // Tries the base key, then "#2", "#3" and so on. If "a..b" holds another text and "a..b#2" is
    // free, the patch is stored under "a..b#2"; if "a..b#2" already holds this text, that key is
    // reused and nothing is written.
    for (int n = 2;; ++n) {
      ConstRecord rec = ctx_.Store->Get(kRegCommitPatch, key);
      if (!rec) {
        ctx_.Store->Put(kRegCommitPatch, key, runtime::MakeRecord(json::Object{{"patch", *text}}));
        break;
      }
      if (runtime::StringField(rec, "patch") == *text) break;
      key = base + "#" + std::to_string(n);
    }
    keys_.emplace(text.get(), std::make_pair(text, key));
    return key;
  }

 private:
  runtime::Ctx& ctx_;
  // by the shared text, held so that its address names it alone
  std::unordered_map<const std::string*, std::pair<std::shared_ptr<const std::string>, std::string>> keys_;
};

// The commit row; with a shelf, long patches go there and their entries name them.
json::Object renderRow(const runtime::Ctx& ctx, const rgitSource& src, std::string_view id, std::string_view fullName,
                       rgitDiffMemo* memo, PatchShelf* shelf) {
  const std::string sha(id);
  const std::string api = apiRepo(fullName);
  const std::string web = webRepo(fullName);

  std::string message, tree, authorLine, committerLine;
  std::vector<std::string> parents;
  // When the source has no object for the id, the fields stay empty and a row is still made.
  if (rgitRaw rec = src.raw(id)) {
    message = runtime::StringField(*rec, "message");
    tree = runtime::StringField(*rec, "tree");
    authorLine = runtime::StringField(*rec, "author");
    committerLine = runtime::StringField(*rec, "committer");
    parents = rgitStrings(runtime::Field(*rec, "parents"));
  }
  // Drops a single line feed, so a message ending in two keeps one.
  if (!message.empty() && message.back() == '\n') message.pop_back();
  const rgitIdent author = rgitIdentFields(authorLine);
  const rgitIdent committer = rgitIdentFields(committerLine);

  // A commit without parents is compared with an empty tree, so its whole content counts as
  // changed; a merge is compared with its first parent alone.
  const rgitFlat before = parents.empty() ? rgitFlat{} : rgitCommitFlat(src, parents.front());
  const rgitFlat after = rgitCommitFlat(src, id);
  const std::vector<rgitChange> changed = rgitDiffChanges(src, before, after, memo);

  json::Object commit;
  commit["message"] = message;
  commit["author"] = identMap(author);
  commit["committer"] = identMap(committer);
  commit["tree"] = json::Object{{"sha", tree}, {"url", api + "/git/trees/" + tree}};
  commit["comment_count"] = 0;
  commit["url"] = api + "/git/commits/" + sha;
  commit["verification"] =
      json::Object{{"signature", nullptr}, {"payload", nullptr}, {"verified", false}, {"reason", "unsigned"}};

  json::Array parentRows;
  for (const std::string& p : parents)
    parentRows.push_back(json::Object{{"sha", p}, {"url", api + "/commits/" + p}, {"html_url", web + "/commit/" + p}});

  int64_t additions = 0, deletions = 0;
  json::Array files;
  for (const rgitChange& c : changed) {
    additions += c.diff.additions;
    deletions += c.diff.deletions;
    // Without a shelf every patch stays in its entry, whatever its size. With one, a patch of
    // exactly kRgitSharedPatchBytes already goes apart.
    const bool apart = shelf && c.diff.patch && c.diff.patch->size() >= kRgitSharedPatchBytes;
    // The flag leaves the patch text out when it is kept apart, so the entry gets the key instead.
    json::Object f = rgitChangeRecord(c, !apart);
    if (apart) f[kPatchKey] = shelf->KeyFor(c);
    const std::string& name = c.path;
    f["blob_url"] = web + "/blob/" + sha + "/" + name;
    f["raw_url"] = web + "/raw/" + sha + "/" + name;
    f["contents_url"] = api + "/contents/" + name + "?ref=" + sha;
    files.push_back(std::move(f));
  }

  json::Object row;
  row["sha"] = sha;
  row["node_id"] = "C_" + sha;
  row["url"] = api + "/commits/" + sha;
  row["html_url"] = web + "/commit/" + sha;
  row["comments_url"] = api + "/commits/" + sha + "/comments";
  row["commit"] = std::move(commit);
  // The ident's name serves as the user key; an empty or unknown name gives null here.
  row["author"] = rgitUserBy(ctx, author.name);
  row["committer"] = rgitUserBy(ctx, committer.name);
  row["parents"] = std::move(parentRows);
  row["stats"] = json::Object{{"additions", additions}, {"deletions", deletions}, {"total", additions + deletions}};
  row["files"] = std::move(files);
  return row;
}

}  // namespace

json::Object rgitRenderCommitRow(const runtime::Ctx& ctx, const rgitSource& src, std::string_view id,
                                 std::string_view fullName) {
  // With no memo and no shelf, nothing is stored and the patches stay whole in the row.
  return renderRow(ctx, src, id, fullName, nullptr, nullptr);
}

void rgitLandCommitRows(runtime::Ctx& ctx, const rgitSource& src, std::string_view id, std::string_view fullName) {
  if (!ctx.Store) return;
  // The memo and the shelf live for the whole walk, so commits that repeat a change share its diff
  // and its patch key.
  rgitDiffMemo diffs;
  PatchShelf shelf(ctx);
  // The walk's ids are made in an arena given back whole when it ends: the
  // rows it stores are made between them, and a long history would leave as
  // many small holes among the rows.
  std::pmr::monotonic_buffer_resource room;
  // An explicit stack in place of recursion, so a long history does not deepen the call stack.
  std::pmr::vector<std::pmr::string> stack(&room);
  stack.emplace_back(id);
  std::pmr::unordered_set<std::pmr::string> visited(&room);
  while (!stack.empty()) {
    std::pmr::string next = std::move(stack.back());
    stack.pop_back();
    // An ancestor reached through two branches of a merge is pushed twice; the visited set lets it
    // through once.
    if (next.empty() || !visited.insert(next).second) continue;
    // A commit that already has a row ends this path of the walk, its ancestors being taken to
    // have theirs.
    if (!rgitIsCommit(src, next) || ctx.Store->Get(kRegCommit, next)) continue;
    // Rendering runs before the Put and shelves the long patches as it goes, so a row is stored
    // only after the patches it names.
    ctx.Store->Put(kRegCommit, next, runtime::MakeRecord(renderRow(ctx, src, next, fullName, &diffs, &shelf)));
    for (const std::string& p : rgitParents(src, next)) stack.emplace_back(p);
  }
}

json::Object rgitCommitFileShown(const runtime::Ctx& ctx, const json::Object& entry) {
  const json::Value* key = entry.if_contains(kPatchKey);
  ConstRecord kept = key && key->is_string() && ctx.Store ? ctx.Store->Get(kRegCommitPatch, key->get_string()) : nullptr;
  const json::Value* patch = kept ? kept->if_contains("patch") : nullptr;
  // With no key, no store or no usable patch record, the entry is returned unchanged, including
  // any patch_key it holds.
  if (!patch || !patch->is_string()) return entry;
  json::Object shown;
  shown.reserve(entry.size());
  // The entry is rebuilt field by field so that the patch takes the position its key had.
  for (const auto& kv : entry) {
    if (kv.key() == kPatchKey) {
      shown.insert_or_assign("patch", *patch);
    } else {
      shown.insert_or_assign(kv.key(), kv.value());
    }
  }
  return shown;
}

namespace {

// The patch keys a commit row's file entries name.
std::vector<std::string> patchKeysOf(const json::Object& row) {
  std::vector<std::string> keys;
  const json::Value* files = row.if_contains("files");
  if (!files || !files->is_array()) return keys;
  for (const json::Value& f : files->get_array()) {
    const json::Value* key = f.is_object() ? f.get_object().if_contains(kPatchKey) : nullptr;
    if (key && key->is_string()) keys.emplace_back(key->get_string());
  }
  return keys;
}

// The commit rows filed under the patch keys they name.
struct RowsByPatch {
  static constexpr std::string_view kRegister = kRegCommit;
  static void File(std::string_view, const json::Object& row, std::vector<runtime::Store::IndexEntry>& out) {
    // Only the key is ever looked up, so the number of the index entry is a constant 0.
    for (std::string& key : patchKeysOf(row)) out.push_back({std::move(key), 0});
  }
};

}  // namespace

void rgitDropSyntheticSha(runtime::Ctx& ctx, const rgitSource& src, std::string_view oldId, std::string_view newId) {
  // An id that still names an object keeps its row, since that row describes a real commit.
  if (!ctx.Store || oldId.empty() || oldId == newId || src.has(oldId)) return;
  // The row goes first, and its patch keys are read from the record Delete returns. The index then
  // no longer counts this row, so a key it still contains is named by another one.
  const ConstRecord row = ctx.Store->Delete(kRegCommit, oldId);
  const std::vector<std::string> keys = row ? patchKeysOf(*row) : std::vector<std::string>{};
  if (keys.empty()) return;
  // A patch goes with the last row that names it.
  std::vector<std::string> unnamed;
  // Without an index there is no telling whether another row names a patch, so none is deleted.
  if (const runtime::Store::IndexMap* named = ctx.Store->Index<RowsByPatch>())
    for (const std::string& key : keys)
      if (!named->contains(key)) unnamed.push_back(key);
  // Deleting waits until every key has been checked, so the index is not read between changes to
  // the store.
  for (const std::string& key : unnamed) ctx.Store->Delete(kRegCommitPatch, key);
}

rgitBranchFound rgitBranchRow(const runtime::Ctx& ctx, std::string_view repoKey, std::string_view branch) {
  if (!ctx.Store) return {};
  const std::string exact = std::string(repoKey) + "#" + std::string(branch);
  if (ConstRecord row = ctx.Store->Get(kRegBranch, exact)) return {exact, row, true};

  const std::string suffix = "#" + std::string(branch);
  rgitBranchFound found;
  ctx.Store->ForEach(kRegBranch, [&](const std::string& k, const Record& row) {
    // ForEach runs on after a match, so this test is what keeps the first one.
    if (found.found || !row || k.size() < suffix.size()) return;
    if (k.compare(k.size() - suffix.size(), suffix.size(), suffix) != 0) return;
    // Only the repository part ignores case: "Octo/Repo#main" answers for "octo/repo" and "main",
    // but not for "Main". A key "octo/repo#x#main" leaves "octo/repo#x" before the suffix and does
    // not match.
    if (runtime::EqualFold(std::string_view(k).substr(0, k.size() - suffix.size()), repoKey)) found = {k, row, true};
  });
  if (found.found) return found;

  // A row keyed by the bare branch name is that branch's only when it says
  // so: a branch may be named like another's key ("owner/repo#main").
  if (ConstRecord row = ctx.Store->Get(kRegBranch, branch)) {
    const json::Value* repo = runtime::Field(row, "repo");
    const json::Object* repoObj = repo ? repo->if_object() : nullptr;
    const std::string_view full = repoObj ? runtime::StringField(*repoObj, "full_name") : std::string_view();
    const json::Value* name = runtime::Field(row, "name");
    // A row with a name must carry exactly this branch name. A row without one is believed only if
    // the branch has no "#", as its key could otherwise belong to another repository's branch.
    const bool named = name ? name->is_string() && name->get_string() == branch
                            : branch.find('#') == std::string_view::npos;
    if (named && (full.empty() || runtime::EqualFold(full, repoKey))) return {std::string(branch), row, true};
  }
  return {};
}

void rgitUpsertBranchRow(runtime::Ctx& ctx, std::string_view repoKey, std::string_view owner, std::string_view branch,
                         std::string_view fullName, std::string_view tip) {
  if (!ctx.Store) return;
  rgitBranchFound found = rgitBranchRow(ctx, repoKey, branch);
  if (found.found) {
    // The row is stored back under the key it was found by, which may differ in case or be the
    // bare branch name; writing to the exact key would leave two rows for one branch.
    const Record row = ctx.Store->Edit(kRegBranch, found.key);
    (*row)["sha"] = tip;
    if (json::Value* commit = row->if_contains("commit"))
      if (json::Object* c = commit->if_object()) (*c)["sha"] = tip;
    ctx.Store->Put(kRegBranch, found.key, row);
    return;
  }
  json::Object row;
  row["name"] = branch;
  row["label"] = std::string(owner) + ":" + std::string(branch);
  row["protected"] = false;
  row["repo"] = json::Object{{"full_name", fullName}};
  row["sha"] = tip;
  ctx.Store->Put(kRegBranch, std::string(repoKey) + "#" + std::string(branch), runtime::MakeRecord(std::move(row)));
}

}  // namespace twin
