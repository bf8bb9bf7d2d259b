/*
 * Loads the repository's git record and either reads refs and objects from it or projects a pull
 * request onto a head commit through rgitProject. Both readers share one walk over the pull
 * request register, which computes test merge commits on demand. Nothing here stores those
 * commits, so asking for an advertised merge id computes it again, and it is found only while the
 * pull request still yields the same commit.
 */
#include "twin/repository_git_reducer.hpp"

#include "twin/pull_state.hpp"
#include "twin/repository_git.hpp"

#include <functional>

namespace twin {

using runtime::Record;

namespace {

// Every open pull request of the repository whose mergeable is true, in key
// order, with its test merge commit when one can be built. `visit` returns
// false to stop the walk.
void forEachMergeRef(const runtime::Ctx& ctx, std::string_view owner, std::string_view repo, const rgitSource& src,
                     const json::Object& gitRecord,
                     const std::function<bool(const json::Object& pull, const rgitMergeRef&)>& visit) {
  const std::string repoKey = rgitLowerFull(owner, repo);
  const std::string full = rgitFullName(ctx, owner, repo);
  // The callback given to ForEach returns nothing, so once visit answers false this flag turns the
  // remaining records into no-ops.
  bool more = true;
  ctx.Store->ForEach(kRegPullRequest, [&](const std::string&, const Record& pull) {
    if (!more || !pull) return;
    if (runtime::StringField(pull, "state") != "open") return;
    const json::Value* mergeable = runtime::Field(pull, "mergeable");
    // A missing, null or non-boolean mergeable counts as not mergeable.
    if (!mergeable || !mergeable->is_bool() || !mergeable->get_bool()) return;
    if (!rgitPullBelongs(*pull, repoKey, full)) return;
    // A merge that cannot be built is skipped without ending the walk, since more keeps its value.
    rgitMergeRef ref = rgitMergeRefCommit(src, gitRecord, *pull);
    if (ref.ok) more = visit(*pull, ref);
  });
}

}  // namespace

bool ReducerHasRepository(const runtime::Ctx& ctx, std::string_view owner, std::string_view repo) {
  return rgitLoad(ctx, owner, repo).found;
}

std::optional<gitwire::Object> ReducerGitObject(const runtime::Ctx& ctx, std::string_view owner, std::string_view repo,
                                                std::string_view id) {
  return rgitObjectFor(ctx, owner, repo, id, false);
}

bool ReducerOpenPullRequest(runtime::Ctx& ctx, std::string_view owner, std::string_view repo, const Record& pull) {
  rgitLoaded git = rgitLoad(ctx, owner, repo);
  if (!git.found || !pull) return false;
  const json::Value* head = runtime::Field(pull, "head");
  if (!head || !head->is_object()) return false;
  // A head without a sha still goes on to rgitProject, as an empty id, and that result is the
  // answer.
  const std::string headId(runtime::StringField(head->get_object(), "sha"));
  return rgitProject(ctx, git, owner, repo, pull, rgitPullKey(ctx, owner, repo, *pull), headId);
}

bool ReducerRetargetPullRequest(runtime::Ctx& ctx, std::string_view owner, std::string_view repo, const Record& pull,
                                std::string_view newBase) {
  rgitLoaded git = rgitLoad(ctx, owner, repo);
  if (!git.found || !pull) return false;
  const Record live = rgitEdit(ctx, git);
  if (!live) return false;
  const std::string tip(runtime::StringField(rgitEnsureRefs(*live), "refs/heads/" + std::string(newBase)));
  // Leaving before the pull request is touched keeps it unchanged when the branch is unknown.
  if (tip.empty()) return false;

  // An existing base keeps its other members, ref included, and only its sha is replaced; a
  // missing or non-map base is built with both.
  if (json::Value* base = pull->if_contains("base"); base && base->is_object()) {
    base->get_object()["sha"] = tip;
  } else {
    (*pull)["base"] = json::Object{{"ref", newBase}, {"sha", tip}};
  }
  const std::string key = rgitPullKey(ctx, owner, repo, *pull);
  const json::Value* head = runtime::Field(pull, "head");
  const std::string headId = head && head->is_object() ? std::string(runtime::StringField(head->get_object(), "sha"))
                                                       : std::string();
  if (rgitProject(ctx, git, owner, repo, pull, key, headId)) return true;
  // After a failed projection the new base is still only in the record at hand, so it is put back
  // here; an empty key leaves nothing to store under.
  if (!key.empty()) ctx.Store->Put(kRegPullRequest, key, pull);
  return false;
}

void ReducerEmitPullRequestEvent(runtime::Ctx& ctx, std::string_view effect, std::string_view action,
                                 std::string_view owner, std::string_view repo, const json::Object& pull) {
  ctx.Emit(std::string(effect), "pull_request", rgitPullEventPayload(ctx, action, owner, repo, pull));
}

AdvertisedRefs ReducerAdvertisedRefs(const runtime::Ctx& ctx, std::string_view owner, std::string_view repo) {
  rgitLoaded git = rgitLoad(ctx, owner, repo);
  if (!git.found) return {};
  AdvertisedRefs out;
  out.found = true;
  if (const json::Value* refs = runtime::Field(git.rec, "refs"); refs && refs->is_object()) {
    for (const auto& kv : refs->get_object()) out.refs[std::string(kv.key())] = runtime::AsString(kv.value());
  }
  const rgitSource src = rgitSourceOf(ctx, *git.rec);
  forEachMergeRef(ctx, owner, repo, src, *git.rec, [&](const json::Object& pull, const rgitMergeRef& ref) {
    // Pull request number 7 is listed as "refs/pull/7/merge"; a stored ref of the same name would
    // be replaced by the computed id.
    out.refs["refs/pull/" + std::to_string(runtime::AsInt64(runtime::Field(pull, "number"))) + "/merge"] = ref.id;
    return true;
  });
  out.defaultBranch = runtime::StringField(git.rec, "default_branch");
  return out;
}

std::optional<gitwire::Object> rgitObjectFor(const runtime::Ctx& ctx, std::string_view owner, std::string_view repo,
                                             std::string_view id, bool looseOnly) {
  rgitLoaded git = rgitLoad(ctx, owner, repo);
  if (!git.found) return std::nullopt;
  const rgitSource src = rgitSourceOf(ctx, *git.rec);
  // With looseOnly, an id held by both the objects map and the pack passes, one held by the pack
  // alone ends here, and one held by neither goes on to the merge walk.
  if (looseOnly && !(src.objects() && src.objects()->contains(id)) && src.pack() && src.pack()->Has(id))
    return std::nullopt;
  if (std::optional<gitwire::Object> obj = src.get(id)) return obj;

  std::optional<gitwire::Object> merge;
  forEachMergeRef(ctx, owner, repo, src, *git.rec, [&](const json::Object&, const rgitMergeRef& ref) {
    // Returning true moves on to the next pull request; the first match ends the walk, even if its
    // commit cannot be encoded and the result stays empty.
    if (ref.id != id) return true;
    merge = rgitEncodeObject(ref.commit);
    return false;
  });
  return merge;
}

}  // namespace twin
