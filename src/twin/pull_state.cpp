/*
 * Keeps a pull request's stored record, its file rows and its hidden head ref in step with the git
 * record, and works out the id of its test merge. rgitProject does the writing: it checks the head
 * commit, rewrites the pull's derived fields, replaces the file rows from a diff of base against
 * head, then stores both records. The merge functions only read: they share mergeInputs and
 * mergeCommitRecord, so the full commit and the bare id agree. Pull records are found by number
 * through rgitPullKey, since a seeded one may sit under a different key.
 */
#include "twin/pull_state.hpp"

#include "twin/git_facts.hpp"
#include "twin/hosts.hpp"

#include <vector>

namespace twin {

using runtime::ConstRecord;
using runtime::Record;

namespace {

// Reads a string nested one level down, such as base.sha, as an owned copy that stays valid while
// the record is edited. An absent side gives an empty string.
std::string sideText(const json::Object& pull, std::string_view side, std::string_view key) {
  const json::Object* s = runtime::ObjectField(pull, side);
  return s ? std::string(runtime::StringField(*s, key)) : std::string();
}

// substr clamps to the length of s, so a text shorter than the prefix compares unequal instead of
// throwing.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The file rows a projection replaces: those under the pull request's own
// key prefix, and those in the seeded form (number + "#" + filename) that
// point at this repository or at none.
std::vector<std::string> staleFileRows(const runtime::Store& store, const std::string& repoKey, int64_t n) {
  // The closing "#" keeps numbers apart: "octo/app#7#" matches the rows of pull 7 but not
  // "octo/app#70#a.txt".
  const std::string own = repoKey + "#" + std::to_string(n) + "#";
  const std::string seeded = std::to_string(n) + "#";
  const std::string marker = "/repos/" + repoKey + "/";
  std::vector<std::string> keys;
  // Keys are only collected here and the caller deletes them afterwards, so the store is not
  // changed while it is being walked.
  store.ForEach(kRegPullRequestFile, [&](const std::string& k, const Record& row) {
    if (startsWith(k, own)) {
      keys.push_back(k);
    } else if (startsWith(k, seeded)) {
      const std::string_view contents = runtime::StringField(row, "contents_url");
      // Only the URL is lowered, so repoKey must already be in lower case. The slash that ends the
      // marker keeps "octo/app" from matching "octo/app2".
      if (contents.empty() || runtime::ToLower(contents).find(marker) != std::string::npos) keys.push_back(k);
    }
  });
  return keys;
}

}  // namespace

bool rgitPullBelongs(const json::Object& pull, std::string_view repoKey, std::string_view fullName) {
  const std::string repo = rgitPullRepo(pull);
  return repo.empty() || runtime::EqualFold(repo, repoKey) || runtime::EqualFold(repo, fullName);
}

std::string rgitPullKey(const runtime::Ctx& ctx, std::string_view owner, std::string_view repo,
                        const json::Object& pull) {
  const int64_t n = runtime::AsInt64(runtime::Field(pull, "number"));
  const std::string repoKey = rgitLowerFull(owner, repo);
  const std::string key = repoKey + "#" + std::to_string(n);
  if (!ctx.Store) return key;
  // The number is compared as well as the key, because a record found under this key may carry
  // another number; the scan below then decides.
  if (ConstRecord rec = ctx.Store->Get(kRegPullRequest, key); rec && runtime::AsInt64(runtime::Field(rec, "number")) == n)
    return key;
  const std::string full = rgitFullName(ctx, owner, repo);
  std::string found;
  // ForEach has no early exit here, so once found is set the first test skips the remaining
  // records and the first match stands.
  ctx.Store->ForEach(kRegPullRequest, [&](const std::string& k, const Record& rec) {
    if (!found.empty() || !rec) return;
    if (runtime::AsInt64(runtime::Field(rec, "number")) == n && rgitPullBelongs(*rec, repoKey, full)) found = k;
  });
  return found.empty() ? key : found;
}

void pullStoreOnlyUnder(runtime::Ctx& ctx, std::string_view owner, std::string_view repo, const Record& pull,
                        const std::string& key, const std::function<void()>& step) {
  if (!ctx.Store || !pull) return step();
  // Worked out before the step runs: a record stored by the step could change what rgitPullKey
  // finds.
  const std::string derived = rgitPullKey(ctx, owner, repo, *pull);
  // A copy of what is under the derived key: the step may put the pull there.
  const ConstRecord found = derived == key ? nullptr : ctx.Store->Get(kRegPullRequest, derived);
  // A deep copy is needed because the step may edit the stored record in place, which would change
  // a mere handle to it too.
  const Record before = found ? runtime::CopyRecord(found) : nullptr;
  step();
  if (derived != key) {
    if (before) {
      ctx.Store->Put(kRegPullRequest, derived, before);
    } else {
      ctx.Store->Delete(kRegPullRequest, derived);
    }
  }
  // Done last and in both cases, so the pull is stored under key even when the step stored nothing
  // or stored it elsewhere.
  ctx.Store->Put(kRegPullRequest, key, pull);
}

// The tests that return false all come before the first change to the pull or its file rows, so a
// refused call leaves those as they were.
bool rgitProject(runtime::Ctx& ctx, rgitLoaded& git, std::string_view owner, std::string_view repo, const Record& pull,
                 const std::string& pullKey, std::string_view headId) {
  if (!ctx.Store || !git.rec || !pull) return false;
  const Record gitRecord = rgitEdit(ctx, git);
  if (!gitRecord) return false;
  // Built from the record that rgitEdit returned, so the reads below and the ref added at the end
  // concern the same git record.
  rgitSource src = rgitStoreSource(ctx, *gitRecord);
  if (!rgitIsCommit(src, headId)) return false;
  // The pull request is edited in place (a push hands over the stored record).
  if (!pullKey.empty()) ctx.Store->Edit(kRegPullRequest, pullKey);

  json::Value* head = pull->if_contains("head");
  // A head that is missing or not an object is replaced by an empty object, so that the id always
  // has a place to go.
  if (!head || !head->is_object()) head = &(pull->insert_or_assign("head", json::Object()).first->value());
  head->get_object()["sha"] = headId;
  const std::string baseId = sideText(*pull, "base", "sha");

  const std::string repoKey = rgitLowerFull(owner, repo);
  const std::string full = rgitFullName(ctx, owner, repo);
  const std::string api = std::string(apiBaseURL) + "/repos/" + full;
  const std::string web = std::string(webBaseURL) + "/" + full;
  const std::string headSha(headId);
  const int64_t n = runtime::AsInt64(runtime::Field(*pull, "number"));

  (*pull)["statuses_url"] = api + "/statuses/" + headSha;
  runtime::Instant now = ctx.Now();
  // A zero offset makes updated_at come out in UTC.
  now.offset = 0;
  (*pull)["updated_at"] = runtime::FormatRFC3339(now);
  (*pull)["commits"] = static_cast<int64_t>(rgitCommitsBetween(src, headId, baseId).size());

  // When base.sha is not a commit the diff runs against an empty tree instead of failing.
  const rgitFlat before = rgitIsCommit(src, baseId) ? rgitCommitFlat(src, baseId) : rgitFlat{};
  const rgitFlat after = rgitCommitFlat(src, headId);
  std::vector<json::Object> files = rgitDiffFlat(src, before, after);

  // Must come before the new rows are stored: they share the same key prefix and would be deleted
  // too. Leaving it out would keep rows for files that are no longer in the diff.
  for (const std::string& k : staleFileRows(*ctx.Store, repoKey, n)) ctx.Store->Delete(kRegPullRequestFile, k);
  int64_t additions = 0, deletions = 0;
  const int64_t changed = static_cast<int64_t>(files.size());
  for (json::Object& f : files) {
    additions += runtime::AsInt64(runtime::Field(f, "additions"));
    deletions += runtime::AsInt64(runtime::Field(f, "deletions"));
    // An owned copy, since f is moved away in the Put call that still needs the name for its key.
    const std::string name(runtime::StringField(f, "filename"));
    f["pull_number"] = n;
    f["blob_url"] = web + "/blob/" + headSha + "/" + name;
    f["raw_url"] = web + "/raw/" + headSha + "/" + name;
    f["contents_url"] = api + "/contents/" + name + "?ref=" + headSha;
    ctx.Store->Put(kRegPullRequestFile, repoKey + "#" + std::to_string(n) + "#" + name,
                   runtime::MakeRecord(std::move(f)));
  }
  (*pull)["additions"] = additions;
  (*pull)["deletions"] = deletions;
  (*pull)["changed_files"] = changed;

  // Adding "refs" to the record may move its members: src is not used after.
  rgitEnsureRefs(*gitRecord)["refs/pull/" + std::to_string(n) + "/head"] = headId;
  ctx.Store->Put(kRegRepositoryGit, git.key, gitRecord);
  if (!pullKey.empty()) ctx.Store->Put(kRegPullRequest, pullKey, pull);
  return true;
}

namespace {

// What the test merge commit is made of, read from the pull request and the
// git record; ok only when base.sha is the tip of the base branch and both
// ids are commits.
struct MergeInputs {
  std::string baseId, headId, tree;
  int64_t time = 0;  // the head's committer time
  bool ok = false;
};

// Returns the default value, with ok false, at the first thing that does not hold, so callers must
// test ok before using the ids.
MergeInputs mergeInputs(const rgitSource& src, const json::Object& gitRecord, const json::Object& pull) {
  const json::Object* base = runtime::ObjectField(pull, "base");
  const json::Object* head = runtime::ObjectField(pull, "head");
  const json::Object* refs = runtime::ObjectField(gitRecord, "refs");
  if (!base || !head || !refs) return {};
  MergeInputs in;
  in.baseId = std::string(runtime::StringField(*base, "sha"));
  in.headId = std::string(runtime::StringField(*head, "sha"));
  // A base.ref of "main" is looked up as "refs/heads/main". Once that branch moves on, base.sha is
  // no longer its tip and no test merge is offered.
  const std::string_view tip =
      runtime::StringField(*refs, "refs/heads/" + std::string(runtime::StringField(*base, "ref")));
  if (tip != in.baseId || !rgitIsCommit(src, in.baseId) || !rgitIsCommit(src, in.headId)) return {};
  // raw is dereferenced without a null test; the commit check on headId just above is what allows
  // it.
  in.tree = std::string(runtime::StringField(*src.raw(in.headId), "tree"));
  in.time = rgitCommitTime(src, in.headId);
  in.ok = true;
  return in;
}

// Depends on its inputs alone and not on the clock, so the same base and head give the same id on
// each call. The order of the parents and the newline ending the message are part of what is
// hashed.
json::Object mergeCommitRecord(const MergeInputs& in) {
  const std::string ident = "GitHub <" + std::string(serviceNoReplyEmail) + "> " + std::to_string(in.time) + " +0000";
  json::Object commit;
  commit["type"] = "commit";
  commit["tree"] = in.tree;
  commit["parents"] = json::Array{json::Value(in.baseId), json::Value(in.headId)};
  commit["author"] = ident;
  commit["committer"] = ident;
  commit["message"] = "Merge " + in.headId + " into " + in.baseId + "\n";
  return commit;
}

// Test merge ids by everything they are made of (two commit ids, the head's
// tree and committer time): a pull request read again, or listed again,
// neither encodes nor hashes its merge commit anew.
rgitFactMemo& mergeIds() {
  static rgitFactMemo* memo = new rgitFactMemo(8192);  // process-wide, never destroyed
  return *memo;
}

}  // namespace

// Skips the memo because the caller wants the commit record as well as its id. The record is
// encoded first and moved into the result afterwards.
rgitMergeRef rgitMergeRefCommit(const rgitSource& src, const json::Object& gitRecord, const json::Object& pull) {
  const MergeInputs in = mergeInputs(src, gitRecord, pull);
  if (!in.ok) return {};
  json::Object commit = mergeCommitRecord(in);
  std::optional<gitwire::Object> obj = rgitEncodeObject(commit);
  if (!obj) return {};
  return {gitwire::Hash(obj->kind, obj->body), std::move(commit), true};
}

std::optional<std::string> ReducerPullMergeRefSha(const runtime::Ctx& ctx, std::string_view owner,
                                                  std::string_view repo, const json::Object& pull) {
  rgitLoaded git = rgitLoad(ctx, owner, repo);
  if (!git.found) return std::nullopt;
  const MergeInputs in = mergeInputs(rgitSourceOf(ctx, *git.rec), *git.rec, pull);
  if (!in.ok) return std::nullopt;
  // The key must cover each input that mergeCommitRecord uses; one added there but not here would
  // let an outdated id be returned.
  const std::string key = rgitFactKey({"merge", in.baseId, in.headId, in.tree, std::to_string(in.time)});
  if (std::optional<std::string> id = mergeIds().Find(key)) return id;
  std::optional<gitwire::Object> obj = rgitEncodeObject(mergeCommitRecord(in));
  // A failed encoding is not remembered, so the next call tries again.
  if (!obj) return std::nullopt;
  std::string id = gitwire::Hash(obj->kind, obj->body);
  mergeIds().Put(key, id);
  return id;
}

// Any one of the three signs is enough: a pull whose state is "open" but whose merged_at is set
// counts as finished.
bool pullIsClosed(const json::Object& pull) {
  const json::Value* merged = runtime::Field(pull, "merged");
  if (merged && merged->is_bool() && merged->get_bool()) return true;
  if (!runtime::StringField(pull, "merged_at").empty()) return true;
  return runtime::StringField(pull, "state") == "closed";
}

json::Value pullMergeCommitSha(const runtime::Ctx& ctx, std::string_view owner, std::string_view repo,
                               const json::Object& pull, json::Value fallback) {
  // Tested first, so a finished pull keeps the value passed in and the git record is not loaded
  // for it.
  if (pullIsClosed(pull)) return fallback;
  if (std::optional<std::string> id = ReducerPullMergeRefSha(ctx, owner, repo, pull)) return json::Value(*id);
  return fallback;
}

json::Object rgitPullEventPayload(const runtime::Ctx& ctx, std::string_view action, std::string_view owner,
                                  std::string_view repo, const json::Object& pull) {
  json::Object payload;
  payload["action"] = action;
  payload["number"] = runtime::AsInt64(runtime::Field(pull, "number"));
  payload["pull_request"] = pull;
  const ConstRecord repoRec = rgitRepoRecord(ctx, owner, repo);
  if (repoRec) {
    payload["repository"] = json::Copy(*repoRec);
  } else {
    // The key is present even without a repository record, holding null.
    payload["repository"] = nullptr;
  }
  return payload;
}

// Adds the two ids, as given, to the common payload, then hands the payload over by move.
void rgitEmitSynchronize(runtime::Ctx& ctx, std::string_view owner, std::string_view repo, const json::Object& pull,
                         std::string_view before, std::string_view after) {
  json::Object payload = rgitPullEventPayload(ctx, "synchronize", owner, repo, pull);
  payload["before"] = before;
  payload["after"] = after;
  ctx.Emit("eff_pull_request_notification", "pull_request", std::move(payload));
}

}  // namespace twin
