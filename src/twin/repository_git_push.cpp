#include "twin/repository_git_push.hpp"

#include "twin/commit_rows.hpp"
#include "twin/pull_state.hpp"
#include "twin/repository_git.hpp"
#include "twin/repository_git_reducer.hpp"

#include <optional>
#include <unordered_map>
#include <utility>

namespace twin {

using runtime::ConstRecord;
using runtime::Record;

namespace {

constexpr std::string_view kHeads = "refs/heads/";
constexpr std::string_view kTags = "refs/tags/";

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool isLowerHexId(std::string_view id) {
  if (id.size() != 40) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The object a tag names and the kind it says that object has (either may
// be empty when the tag lacks the header).
std::pair<std::string, std::string> tagTarget(std::string_view text) {
  std::string object, kind;
  const size_t end = text.find("\n\n");
  std::string_view headers = text.substr(0, end);
  while (!headers.empty()) {
    const size_t nl = headers.find('\n');
    const std::string_view line = headers.substr(0, nl);
    if (startsWith(line, "object ") && object.empty()) object = line.substr(7);
    if (startsWith(line, "type ") && kind.empty()) kind = line.substr(5);
    if (nl == std::string_view::npos) break;
    headers.remove_prefix(nl + 1);
  }
  return {object, kind};
}

// Walks what a new ref value reaches and collects the objects that the
// repository does not hold yet. The walk stops at every stored object (its
// history is complete, see the header) and fails at an object that is
// neither stored, pushed, nor a test merge commit the repository can build,
// or that is not of the kind the object naming it says.
class Connectivity {
 public:
  Connectivity(runtime::Ctx& ctx, std::string_view owner, std::string_view repo, rgitPushedObjects& pushed)
      : ctx_(ctx), owner_(owner), repo_(repo), pushed_(pushed.records) {}

  // The kind of the object (stored, pushed or buildable), or "" when it is
  // nowhere.
  std::string KindOf(const rgitSource& src, const std::string& id) {
    if (const json::Object* rec = pending(id)) return std::string(runtime::StringField(*rec, "type"));
    if (rgitRaw rec = src.raw(id)) return std::string(runtime::StringField(*rec, "type"));
    if (const json::Object* rec = materialize(id)) return std::string(runtime::StringField(*rec, "type"));
    return "";
  }

  // Whether everything start reaches is stored or pushed; *fresh gets the
  // ids of the objects to store for it, start included when it is new.
  bool Reach(const rgitSource& src, const std::string& start, std::vector<std::string>* fresh) {
    std::unordered_map<std::string, std::string> seen;  // id -> kind
    std::vector<std::pair<std::string, std::string>> stack{{start, ""}};
    while (!stack.empty()) {
      auto [id, want] = std::move(stack.back());
      stack.pop_back();
      if (auto it = seen.find(id); it != seen.end()) {
        if (!want.empty() && it->second != want) return false;
        continue;
      }
      const json::Object* rec = nullptr;
      std::string kind;
      if (stored(src, id)) {
        if (!want.empty()) kind = storedKind(src, id);
        seen.emplace(id, kind.empty() ? want : kind);
        if (!want.empty() && kind != want) return false;
        continue;
      }
      rec = pending(id);
      if (!rec) rec = materialize(id);
      if (!rec) return false;
      kind = runtime::StringField(*rec, "type");
      if (!want.empty() && kind != want) return false;
      seen.emplace(id, kind);
      fresh->push_back(id);
      if (kind == "commit") {
        stack.emplace_back(std::string(runtime::StringField(*rec, "tree")), "tree");
        for (std::string& p : rgitStrings(runtime::Field(*rec, "parents"))) stack.emplace_back(std::move(p), "commit");
      } else if (kind == "tree") {
        for (rgitTriple& e : rgitEntryTriples(*rec)) {
          if (e[0] == "160000") continue;  // a submodule's commit lives elsewhere
          stack.emplace_back(std::move(e[2]), e[0] == "40000" || e[0] == "040000" ? "tree" : "blob");
        }
      } else if (kind == "tag") {
        auto [object, objectKind] = tagTarget(runtime::StringField(*rec, "text"));
        stack.emplace_back(std::move(object), std::move(objectKind));
      }
    }
    return true;
  }

  // Files the objects of a successful command into the objects map. Each
  // leaves the pending ones as it is filed: a later command of the same push
  // (a branch on an older commit of the same history, a tag on this one)
  // finds it stored, never as the husk its move left behind.
  void Store(json::Object& objects, const std::vector<std::string>& fresh) {
    for (const std::string& id : fresh) {
      if (objects.contains(id)) continue;
      if (auto it = pushed_.find(id); it != pushed_.end()) {
        objects.insert_or_assign(id, std::move(it->second));
        pushed_.erase(it);
      } else if (auto made = made_.find(id); made != made_.end()) {
        objects.insert_or_assign(id, std::move(made->second));
        made_.erase(made);
      }
    }
  }

 private:
  static bool stored(const rgitSource& src, const std::string& id) { return src.has(id); }

  static std::string storedKind(const rgitSource& src, const std::string& id) {
    rgitRaw rec = src.raw(id);
    return rec ? std::string(runtime::StringField(*rec, "type")) : std::string();
  }

  const json::Object* pending(const std::string& id) const {
    if (auto it = pushed_.find(id); it != pushed_.end()) return &it->second;
    if (auto it = made_.find(id); it != made_.end()) return &it->second;
    return nullptr;
  }

  // A test merge commit the repository advertises but never stored: a client
  // that built on a merge ref does not send it back, so it is stored with the
  // history that names it.
  const json::Object* materialize(const std::string& id) {
    if (!isLowerHexId(id)) return nullptr;
    std::optional<gitwire::Object> obj = rgitObjectFor(ctx_, owner_, repo_, id, false);
    if (!obj || gitwire::Hash(obj->kind, obj->body) != id) return nullptr;
    std::optional<json::Object> rec = gitStructured(obj->kind, obj->body);
    if (!rec) return nullptr;
    std::optional<gitwire::Object> back = rgitEncodeObject(*rec);
    if (!back || gitwire::Hash(back->kind, back->body) != id) return nullptr;
    return &made_.insert_or_assign(id, std::move(*rec)).first->second;
  }

  runtime::Ctx& ctx_;
  std::string owner_, repo_;
  decltype(rgitPushedObjects::records)& pushed_;
  std::map<std::string, json::Object> made_;
};

// An existing ref that the new ref name would sit beneath ("a" for "a/b") or
// above ("a/b" for "a"): git keeps refs as files, where one name cannot be
// both a file and a folder, so it refuses the pair (and a clone of a
// repository holding both fails).
std::optional<std::string> folderConflict(const json::Object& refs, std::string_view name) {
  for (const auto& kv : refs) {
    const std::string_view other(kv.key().data(), kv.key().size());
    const std::string_view shorter = other.size() < name.size() ? other : name;
    const std::string_view longer = other.size() < name.size() ? name : other;
    if (longer.size() > shorter.size() && startsWith(longer, shorter) && longer[shorter.size()] == '/')
      return std::string(other);
  }
  return std::nullopt;
}

// Re-projects the open pull requests that follow the branch onto tip, each
// with a synchronize effect whose "before" is its previous head.
void syncPulls(runtime::Ctx& ctx, rgitLoaded& git, std::string_view owner, std::string_view repo,
               std::string_view branch, const std::string& tip) {
  const std::string repoKey = rgitLowerFull(owner, repo);
  const std::string full = rgitFullName(ctx, owner, repo);
  // A snapshot of the keys: projecting puts records back into the register.
  for (const std::string& key : ctx.Store->Keys(kRegPullRequest)) {
    ConstRecord pull = ctx.Store->Get(kRegPullRequest, key);
    if (!pull || runtime::StringField(pull, "state") != "open") continue;
    const json::Value* head = runtime::Field(pull, "head");
    const json::Object* h = head ? head->if_object() : nullptr;
    if (!h || runtime::StringField(*h, "ref") != branch) continue;
    const json::Value* headRepo = runtime::Field(*h, "repo");
    const json::Object* hr = headRepo ? headRepo->if_object() : nullptr;
    const std::string_view headFull = hr ? runtime::StringField(*hr, "full_name") : std::string_view();
    if (!headFull.empty() && !runtime::EqualFold(headFull, full) && !runtime::EqualFold(headFull, repoKey)) continue;
    const std::string before(runtime::StringField(*h, "sha"));
    // The stored record itself is projected onto the tip.
    const Record live = ctx.Store->Edit(kRegPullRequest, key);
    if (rgitProject(ctx, git, owner, repo, live, key, tip)) rgitEmitSynchronize(ctx, owner, repo, *live, before, tip);
  }
}

}  // namespace

PushResult ReducerPush(runtime::Ctx& ctx, std::string_view owner, std::string_view repo,
                       const std::vector<PushCommand>& commands, rgitPushedObjects& pushed,
                       const std::string& unpackError) {
  PushResult out;
  auto refuseAll = [&](std::string status) {
    out.unpackStatus = std::move(status);
    for (const PushCommand& c : commands) out.lines.push_back("ng " + c.Ref + std::string(kNgUnpacker));
    return out;
  };
  if (!unpackError.empty()) return refuseAll(unpackError);
  rgitLoaded git = ctx.Store ? rgitLoad(ctx, owner, repo) : rgitLoaded{};
  if (!git.found || !git.rec) return refuseAll("repository not found");

  // Both maps exist before any pointer into the record is taken: adding a
  // key to the record may move its members.
  const Record live = rgitEdit(ctx, git);
  if (!live) return refuseAll("repository not found");
  rgitEnsureObjects(*live);
  rgitEnsureRefs(*live);
  const std::string repoKey = rgitLowerFull(owner, repo);
  const std::string full = rgitFullName(ctx, owner, repo);
  Connectivity walk(ctx, owner, repo, pushed);

  for (const PushCommand& c : commands) {
    auto ng = [&](std::string_view reason) { out.lines.push_back("ng " + c.Ref + std::string(reason)); };
    const bool isHead = startsWith(c.Ref, kHeads);
    if (!isHead && !startsWith(c.Ref, kTags)) {
      ng(kNgHidden);
      continue;
    }
    if (!rgitRefNameValid(c.Ref)) {
      ng(kNgFunny);
      continue;
    }
    const std::string branch = isHead ? c.Ref.substr(kHeads.size()) : std::string();
    if (isHead) {
      rgitBranchFound row = rgitBranchRow(ctx, repoKey, branch);
      const json::Value* prot = row.found ? runtime::Field(row.row, "protected") : nullptr;
      if (prot && prot->is_bool() && prot->get_bool()) {
        ng(kNgProtected);
        continue;
      }
    }
    json::Object& refs = rgitEnsureRefs(*live);
    const json::Value* cur = refs.if_contains(c.Ref);
    const std::string current = cur && cur->is_string() ? std::string(cur->get_string()) : std::string(kZeroId);
    if (c.Old != current) {
      ng(kNgFailed);
      continue;
    }

    if (c.New == kZeroId) {
      refs.erase(c.Ref);
      if (isHead) {
        rgitBranchFound row = rgitBranchRow(ctx, repoKey, branch);
        if (row.found) ctx.Store->Delete(kRegBranch, row.key);
      }
      out.lines.push_back("ok " + c.Ref);
      continue;
    }

    if (c.Old == kZeroId) {
      if (std::optional<std::string> other = folderConflict(refs, c.Ref)) {
        ng(" cannot lock ref '" + c.Ref + "': '" + *other + "' exists; cannot create '" + c.Ref + "'");
        continue;
      }
    }

    rgitSource src = rgitStoreSource(ctx, *live);
    const std::string kind = isLowerHexId(c.New) ? walk.KindOf(src, c.New) : std::string();
    if (kind != "commit" && kind != "tag") {
      ng(kNgMissing);
      continue;
    }
    // git itself refuses to point a branch at anything but a commit.
    if (isHead && kind != "commit") {
      ng(kNgFailed);
      continue;
    }
    std::vector<std::string> fresh;
    if (!walk.Reach(src, c.New, &fresh)) {
      ng(kNgMissing);
      continue;
    }
    walk.Store(*src.live(), fresh);
    // The ids go before the rows are made, which then fill the room they
    // leave instead of standing between them.
    std::vector<std::string>().swap(fresh);
    rgitEnsureRefs(*live).insert_or_assign(c.Ref, c.New);
    if (isHead) {
      rgitUpsertBranchRow(ctx, repoKey, owner, branch, full, c.New);
      rgitLandCommitRows(ctx, rgitStoreSource(ctx, *live), c.New, full);
      syncPulls(ctx, git, owner, repo, branch, c.New);
    }
    out.lines.push_back("ok " + c.Ref);
  }

  ctx.Store->Put(kRegRepositoryGit, git.key, live);
  out.ok = true;
  return out;
}

}  // namespace twin
