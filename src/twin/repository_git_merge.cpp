/*
 * Carries out the two operations that move a pull request's branches: landing the head on the base
 * branch, and merging the base into the head. Both start in openMerge, which gets the editable git
 * record and the pull's base and head, then flatten whole trees, combine them with rgitMergeFlat
 * and build new trees and commits in a local staging object. Until fileStaged runs, a failure
 * leaves through failed with no object filed and no ref moved. After it the order matters: ref,
 * branch row, a new source over the record, commit rows, the fallback id's row, and lastly the
 * pull request itself.
 */
#include "twin/repository_git_merge.hpp"

#include "gitwire/object.hpp"
#include "twin/commit_rows.hpp"
#include "twin/hosts.hpp"
#include "twin/pull_state.hpp"
#include "twin/repository_standing.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace twin {

using runtime::ConstRecord;
using runtime::Record;
using runtime::StringField;

namespace {

// Null both when the key is absent and when its value is no object, so callers test a single
// pointer. The result points into rec and must not outlive it.
json::Object* objectField(json::Object& rec, std::string_view key) {
  json::Value* v = rec.if_contains(key);
  return v ? v->if_object() : nullptr;
}

MergeResult failed(std::string_view fallbackId, std::string reason) {
  return {std::string(fallbackId), false, std::move(reason)};
}

// Name and e-mail of an ident line must not end the line or the field.
std::string identField(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Unwanted characters are dropped, not replaced: "a<b>" becomes "ab". The four are ASCII, so
  // going byte by byte cannot split a UTF-8 sequence.
  for (char ch : s)
    if (ch != '\n' && ch != '\0' && ch != '<' && ch != '>') out += ch;
  return out;
}

// Filters nothing, so name and email must already be free of line ends and angle brackets. The
// zone is fixed at +0000 because the seconds are Unix time, for example "ann <a@b> 100 +0000".
std::string identLine(std::string_view name, std::string_view email, int64_t unixSeconds) {
  return std::string(name) + " <" + std::string(email) + "> " + std::to_string(unixSeconds) + " +0000";
}

std::string serviceIdent(int64_t unixSeconds) { return identLine("GitHub", serviceNoReplyEmail, unixSeconds); }

// The commits reachable from head and not from base, in the order
// rgitCommitsBetween gives, and whether that is all of them: commits on a
// cycle of records never come out of it, and a replay or a commit list that
// silently missed them would be wrong.
struct Range {
  std::vector<std::string> commits;
  bool whole = true;
};

// Checks the listed range against a second, independent count. rgitReach collects what head and
// base each reach; the ids in the first set but not the second are what the list should hold. If
// head reaches {A, B, C} and base {A}, two commits are expected, and a list of one makes whole
// false. With an empty base everything head reaches counts.
Range rangeOf(const rgitSource& src, std::string_view head, std::string_view base) {
  Range r;
  r.commits = rgitCommitsBetween(src, head, base);
  rgitIdSet inBase, inHead;
  if (!base.empty()) rgitReach(src, base, inBase);
  rgitReach(src, head, inHead);
  size_t size = 0;
  for (const std::string& id : inHead)
    if (!inBase.count(id)) ++size;
  r.whole = size == r.commits.size();
  return r;
}

// A commit record with the given fields.
json::Object commitRecord(const std::string& tree, json::Array parents, const std::string& author,
                          const std::string& committer, const std::string& message) {
  json::Object c;
  c["type"] = "commit";
  c["tree"] = tree;
  c["parents"] = std::move(parents);
  c["author"] = author;
  c["committer"] = committer;
  c["message"] = message;
  return c;
}

// The result ends in a newline either way: "T" with body "B" gives "T\n\nB\n", and with no body
// "T\n", without a dangling blank line.
std::string withBody(const std::string& title, const std::string& body) {
  return body.empty() ? title + "\n" : title + "\n\n" + body + "\n";
}

// Files the staged objects into the git record's objects map.
void fileStaged(const runtime::Ctx& ctx, const rgitLoaded& git, json::Object& staged) {
  // The point of no return for a reducer: call it only when no failure can follow. The values are
  // moved out one by one, so staged is cleared rather than left holding emptied entries.
  json::Object& objects = rgitEnsureObjects(*git.live);
  for (auto& kv : staged) rgitFileObject(ctx, git, objects, kv.key(), std::move(kv.value()));
  staged.clear();
}

// The messages of the squashed commits: each without one trailing newline,
// prefixed "* ", separated by blank lines.
std::string squashBody(const rgitSource& src, const std::vector<std::string>& commits) {
  std::string body;
  for (size_t i = 0; i < commits.size(); ++i) {
    std::string msg;
    if (rgitRaw rec = src.raw(commits[i])) msg = StringField(*rec, "message");
    // Only one newline goes, so "a\n" and "b" join as "* a\n\n* b". The end of the whole text gets
    // none here, since withBody adds it.
    if (!msg.empty() && msg.back() == '\n') msg.pop_back();
    if (i) body += "\n\n";
    body += "* " + msg;
  }
  return body;
}

}  // namespace

// Starts from ours and applies what theirs did since base, in two passes because a deletion shows
// only as a path missing from theirs. With base {a:1, b:1}, ours {a:2, b:2, c:1} and theirs {a:1,
// b:3}, a stays 2 (theirs left it alone), b becomes 3 and c stays. Had theirs lacked b, b would be
// erased despite our edit.
rgitFlat rgitMergeFlat(const rgitFlat& ours, const rgitFlat& base, const rgitFlat& theirs) {
  rgitFlat out = ours;
  for (const auto& [path, file] : theirs) {
    auto b = base.find(path);
    if (b != base.end() && b->second == file) continue;  // theirs left it alone
    out.insert_or_assign(path, file);
  }
  for (const auto& [path, file] : base)
    if (!theirs.count(path)) out.erase(path);  // theirs deleted it
  return out;
}

// The e-mail fallback is built from the login before filtering, and identField then runs over both
// parts, so the fallback is filtered like a recorded address.
std::string rgitCallerIdent(runtime::Ctx& ctx) {
  const ConstRecord identity = standingCallerRecord(ctx);
  std::string login(StringField(identity, "login"));
  if (login.empty()) login = ctx.Actor();
  std::string email(StringField(identity, "email"));
  if (email.empty()) email = login + "@" + std::string(userNoReplyDomain);
  return identLine(identField(login), identField(email), ctx.Now().sec);
}

std::string rgitRedate(std::string_view line, int64_t unixSeconds) {
  gitwire::Result<gitwire::Ident> ident = gitwire::ParseIdent(line);
  // Running out of memory must not pass for a malformed line: it is raised again here, before the
  // check that hands the line back unchanged.
  gitwire::RethrowOutOfMemory(ident.status());
  if (!ident.ok()) return std::string(line);
  return identLine(ident->name, ident->email, unixSeconds);
}

namespace {

// What both reducers start from: the repository's git record (with its
// object and ref maps in place, so no key is added to the record itself and
// references into it stay valid), the pull request's base and head.
struct MergeInputs {
  rgitLoaded git;
  rgitSource src;
  // Both point into the pull record given to openMerge, so that record must stay alive and keep
  // these two members while the inputs are in use.
  json::Object* base = nullptr;
  json::Object* head = nullptr;
  std::string baseBranch;
};

// Fills in; the reason when something is missing.
std::optional<std::string> openMerge(runtime::Ctx& ctx, std::string_view owner, std::string_view repo,
                                     const Record& pull, MergeInputs& in) {
  in.git = rgitLoad(ctx, owner, repo);
  if (!in.git.found || !in.git.rec) return std::string("no git record");
  const Record live = rgitEdit(ctx, in.git);
  if (!live) return std::string("no git record");
  // Both maps are put in place before the source is made and before references are handed out; the
  // reducers call the same two functions again later just to reach the maps.
  rgitEnsureObjects(*live);
  rgitEnsureRefs(*live);
  in.src = rgitStoreSource(ctx, *live);
  if (!pull) return std::string("no pull request");
  in.base = objectField(*pull, "base");
  in.head = objectField(*pull, "head");
  if (!in.base || !in.head) return std::string("the pull request has no base or head");
  in.baseBranch = std::string(StringField(*in.base, "ref"));
  return std::nullopt;
}

}  // namespace

MergeResult ReducerMergePullRequest(runtime::Ctx& ctx, std::string_view owner, std::string_view repo,
                                    const Record& pull, std::string_view method, std::string_view commitTitle,
                                    std::string_view commitMessage, std::string_view fallbackId) {
  MergeInputs in;
  if (auto why = openMerge(ctx, owner, repo, pull, in)) return failed(fallbackId, *why);
  rgitLoaded& git = in.git;
  const rgitSource& src = in.src;
  json::Object* head = in.head;
  const std::string& baseBranch = in.baseBranch;
  // Copied out, like baseTip below, because the refs and the pull are changed further on while the
  // old ids are still needed.
  const std::string headId(StringField(*head, "sha"));
  // "owner:branch" names the head as "owner/branch" in the default title.
  std::string headLabel(StringField(*head, "label"));
  std::replace(headLabel.begin(), headLabel.end(), ':', '/');
  // The tip comes from the branch ref, not from the pull's base.sha, so commits landed on the base
  // since the pull was opened are kept.
  const std::string baseTip(StringField(rgitEnsureRefs(*git.live), "refs/heads/" + baseBranch));
  if (!rgitIsCommit(src, baseTip)) return failed(fallbackId, "the base branch has no commit");
  if (!rgitIsCommit(src, headId)) return failed(fallbackId, "the head is no commit");

  const std::string how = method.empty() ? std::string("merge") : std::string(method);
  if (how != "merge" && how != "squash" && how != "rebase") return failed(fallbackId, "unknown merge method");

  const std::string number = std::to_string(runtime::AsInt64(runtime::Field(*pull, "number")));
  const std::string pullTitle(StringField(*pull, "title"));
  const int64_t now = ctx.Now().sec;
  const std::string caller = rgitCallerIdent(ctx);
  const std::string service = serviceIdent(now);
  const std::string defaultTitle = "Merge pull request #" + number + " from " + headLabel;
  const std::string title(commitTitle);
  const std::string message(commitMessage);

  json::Object staged;  // new objects, filed into the git record only on success
  std::string newId;
  if (how == "merge" || how == "squash") {
    const std::string mergeBase = rgitMergeBase(src, baseTip, headId);
    std::optional<rgitFlat> ours = rgitWholeCommitFlat(src, baseTip);
    std::optional<rgitFlat> common = rgitWholeCommitFlat(src, mergeBase);
    std::optional<rgitFlat> theirs = rgitWholeCommitFlat(src, headId);
    if (!ours || !common || !theirs) return failed(fallbackId, "a tree is too large to merge");
    // The base branch is ours and the head is theirs, so where both changed a path since the merge
    // base, the head's version lands.
    const std::string tree = rgitWriteTree(staged, rgitMergeFlat(*ours, *common, *theirs));
    if (tree.empty()) return failed(fallbackId, "the merged tree cannot be written");

    json::Object commit;
    if (how == "merge") {
      const std::string firstLine = title.empty() ? defaultTitle : title;
      // The pull's title serves as body only when neither text was sent. A title alone gives a
      // commit with no body; a message alone goes under the default title.
      const std::string body = !title.empty() || !message.empty() ? message : pullTitle;
      commit = commitRecord(tree, json::Array{json::Value(baseTip), json::Value(headId)}, caller, service,
                            withBody(firstLine, body));
    } else {
      const std::string suffix = " (#" + number + ")";
      std::string squashTitle, body;
      // Texts equal to the defaults of a plain merge count as not sent. For pull 7 titled "Add x",
      // the squash is then headed "Add x (#7)" above the list of its commits, not "Merge pull
      // request #7 from ...".
      if ((title.empty() && message.empty()) || (title == defaultTitle && message == pullTitle)) {
        Range range = rangeOf(src, headId, baseTip);
        if (!range.whole) return failed(fallbackId, "the history of the head has a cycle");
        squashTitle = pullTitle + suffix;
        body = squashBody(src, range.commits);
      } else {
        // A title that was sent is used as it is, with no number added; the suffix goes only on
        // the title taken from the pull.
        squashTitle = title.empty() ? pullTitle + suffix : title;
        body = message;
      }
      // The record can be dereferenced without a check because headId passed rgitIsCommit above.
      rgitRaw headRec = src.raw(headId);
      // The base tip is the sole parent, so the head's commits do not become ancestors of the base
      // branch. The author is the head commit's, redated to now.
      commit = commitRecord(tree, json::Array{json::Value(baseTip)},
                            rgitRedate(StringField(*headRec, "author"), now), service,
                            withBody(squashTitle, body));
    }
    newId = rgitStoreObject(staged, std::move(commit));
    if (newId.empty()) return failed(fallbackId, "the merge commit cannot be written");
  } else {
    Range range = rangeOf(src, headId, baseTip);
    if (!range.whole) return failed(fallbackId, "the history of the head has a cycle");
    // An empty range means the base already reaches everything the head does; going on would
    // report the unchanged base tip as a new commit.
    if (range.commits.empty()) return failed(fallbackId, "nothing to rebase");
    // Tested before any tree is flattened or written: 4096 commits pass, 4097 do not.
    if (range.commits.size() > kMergeMaxReplayCommits) return failed(fallbackId, "too many commits to rebase");

    // The tree of the new line so far, starting at the base tip. Each round applies only what one
    // commit changed against its first parent: if a commit turned a from 1 to 2 and this holds
    // {a:1, b:9}, it becomes {a:2, b:9}.
    std::optional<rgitFlat> accumulated = rgitWholeCommitFlat(src, baseTip);
    if (!accumulated) return failed(fallbackId, "a tree is too large to merge");
    std::string tip = baseTip;
    // Each commit's first parent is usually the commit replayed just before.
    std::string lastId;
    // The tree of the original commit lastId, not the replayed one. Using accumulated instead
    // would mix the base's changes into the next commit's difference.
    rgitFlat lastFlat;
    for (const std::string& c : range.commits) {
      rgitRaw rec = src.raw(c);
      const std::vector<std::string> parents = rgitStrings(runtime::Field(*rec, "parents"));
      const std::string firstParent = parents.empty() ? std::string() : parents.front();
      // The empty test matters in the first round, where lastId is empty too: a commit without
      // parents would otherwise match it and take lastFlat.
      std::optional<rgitFlat> before = !firstParent.empty() && firstParent == lastId
                                           ? std::optional<rgitFlat>(lastFlat)
                                           : rgitWholeCommitFlat(src, firstParent);
      std::optional<rgitFlat> after = rgitWholeCommitFlat(src, c);
      if (!before || !after) return failed(fallbackId, "a tree is too large to merge");
      *accumulated = rgitMergeFlat(*accumulated, *before, *after);
      const std::string tree = rgitWriteTree(staged, *accumulated);
      if (tree.empty()) return failed(fallbackId, "a replayed tree cannot be written");
      // Chains onto the previous replayed commit, the base tip in the first round. The author line
      // keeps its original date and the message is unchanged; only the committer is the caller. A
      // merge commit in the range comes out with a single parent.
      tip = rgitStoreObject(staged, commitRecord(tree, json::Array{json::Value(tip)},
                                                 std::string(StringField(*rec, "author")), caller,
                                                 std::string(StringField(*rec, "message"))));
      if (tip.empty()) return failed(fallbackId, "a replayed commit cannot be written");
      lastId = c;
      lastFlat = std::move(*after);
    }
    newId = tip;
  }

  // Everything below only adds: the operation can no longer fail.
  fileStaged(ctx, git, staged);
  // Moved after the objects are filed, so the ref does not name a commit the record lacks.
  rgitEnsureRefs(*git.live)["refs/heads/" + baseBranch] = newId;
  const std::string repoKey = rgitLowerFull(owner, repo);
  const std::string full = rgitFullName(ctx, owner, repo);
  rgitUpsertBranchRow(ctx, repoKey, owner, baseBranch, full, newId);
  // The earlier source was made before the new objects were filed; the rows are landed from one
  // made afterwards.
  const rgitSource filed = rgitStoreSource(ctx, *git.live);
  rgitLandCommitRows(ctx, filed, newId, full);
  rgitDropSyntheticSha(ctx, filed, fallbackId, newId);
  (*pull)["merge_commit_sha"] = newId;
  // Put after merge_commit_sha is set, so the stored pull carries the new id.
  ctx.Store->Put(kRegPullRequest, rgitPullKey(ctx, owner, repo, *pull), pull);
  ctx.Store->Put(kRegRepositoryGit, git.key, git.live);
  return {newId, true, ""};
}

// The mirror of the merge above: the head is ours and the base is theirs, so the base's version
// wins on paths both changed. It checks everything that can fail before fileStaged.
MergeResult ReducerUpdateBranch(runtime::Ctx& ctx, std::string_view owner, std::string_view repo, const Record& pull,
                                std::string_view fallbackId) {
  MergeInputs in;
  if (auto why = openMerge(ctx, owner, repo, pull, in)) return failed(fallbackId, *why);
  rgitLoaded& git = in.git;
  const rgitSource& src = in.src;
  json::Object* base = in.base;
  json::Object* head = in.head;
  const std::string& baseBranch = in.baseBranch;
  const std::string headBranch(StringField(*head, "ref"));
  const std::string headRef = "refs/heads/" + headBranch;
  const json::Object& refs = rgitEnsureRefs(*git.live);
  std::string headTip(StringField(refs, headRef));
  // headTip is replaced before it is checked, so the failure below means that neither the ref nor
  // the pull's head.sha names a commit.
  if (!rgitIsCommit(src, headTip)) headTip = StringField(*head, "sha");
  const std::string baseTip(StringField(refs, "refs/heads/" + baseBranch));
  if (!rgitIsCommit(src, headTip)) return failed(fallbackId, "the head is no commit");
  if (!rgitIsCommit(src, baseTip)) return failed(fallbackId, "the base branch has no commit");
  // The head branch may be created here; git would refuse a name like
  // "refs/heads/" alone, and every client would be served it.
  if (!refs.contains(headRef) && !rgitRefNameValid(headRef))
    return failed(fallbackId, "the head branch name is not a valid ref name");

  // Taken before the new commit exists. Paths the base left alone since this point keep the head's
  // version.
  const std::string mergeBase = rgitMergeBase(src, headTip, baseTip);
  std::optional<rgitFlat> ours = rgitWholeCommitFlat(src, headTip);
  std::optional<rgitFlat> common = rgitWholeCommitFlat(src, mergeBase);
  std::optional<rgitFlat> theirs = rgitWholeCommitFlat(src, baseTip);
  if (!ours || !common || !theirs) return failed(fallbackId, "a tree is too large to merge");
  json::Object staged;
  const std::string tree = rgitWriteTree(staged, rgitMergeFlat(*ours, *common, *theirs));
  if (tree.empty()) return failed(fallbackId, "the merged tree cannot be written");
  const std::string caller = rgitCallerIdent(ctx);
  // The head tip is the first parent, so following first parents stays on the head branch's own
  // history. The caller is both author and committer.
  const std::string newId =
      rgitStoreObject(staged, commitRecord(tree, json::Array{json::Value(headTip), json::Value(baseTip)}, caller,
                                           caller, "Merge branch '" + baseBranch + "' into " + headBranch + "\n"));
  if (newId.empty()) return failed(fallbackId, "the merge commit cannot be written");

  fileStaged(ctx, git, staged);
  rgitEnsureRefs(*git.live)[headRef] = newId;
  const std::string repoKey = rgitLowerFull(owner, repo);
  const std::string full = rgitFullName(ctx, owner, repo);
  rgitUpsertBranchRow(ctx, repoKey, owner, headBranch, full, newId);
  const rgitSource filed = rgitStoreSource(ctx, *git.live);
  rgitLandCommitRows(ctx, filed, newId, full);
  rgitDropSyntheticSha(ctx, filed, fallbackId, newId);

  // The head now contains the base tip: compare against it, or the files and
  // commits of the pull request would count the base's own changes as its own.
  (*base)["sha"] = baseTip;
  // A projection that returns true is announced as a move from the old head tip to the new commit.
  // Otherwise the git record is put in the store here, so the moved ref and the new objects are
  // kept although no event goes out.
  if (rgitProject(ctx, git, owner, repo, pull, rgitPullKey(ctx, owner, repo, *pull), newId)) {
    rgitEmitSynchronize(ctx, owner, repo, *pull, headTip, newId);
  } else {
    ctx.Store->Put(kRegRepositoryGit, git.key, git.live);
  }
  return {newId, true, ""};
}

}  // namespace twin
