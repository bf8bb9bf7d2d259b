// The file diffs of the repository git model, for callers that make many of
// them from one source: each change's line counts and patch, with the patch
// text shared by every change made from the same pair of blobs (see
// rgitDiffFlat in repository_git.hpp for the file records themselves).
//
// Callers: the commit rows and the pull request projection, under the server
// lock. Missing objects read as empty texts, as in rgitBlobText.
#pragma once

#include "json/json.hpp"
#include "twin/repository_git.hpp"

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <string>
#include <unordered_map>
#include <vector>

namespace twin {

// The line counts and patch of one file between two blobs. The text is
// shared: every row made from the same pair of blobs holds the same one.
struct rgitFileDiff {
  int64_t additions = 0;
  int64_t deletions = 0;
  std::shared_ptr<const std::string> patch;  // null: none (binary, or no diff could be made)
};

// The diffs already made from one source, by the ids of their two blobs: a
// history that changes a file back and forth costs one diff per pair of
// blobs, not one per commit. Within one source an id always names the same
// record, but two sources (another repository, another world) may hold
// different records under one id, so a memo serves one source only, for as
// long as its caller (the landing of a push's commit rows, say) runs.
class rgitDiffMemo {
 public:
  // The arena takes its blocks from `upstream`.
  explicit rgitDiffMemo(std::pmr::memory_resource* upstream = std::pmr::get_default_resource()) : room_(upstream) {}
  // The diff of before's text against after's (either null: no file), made
  // on the first ask.
  const rgitFileDiff& Get(const rgitSource& src, const rgitFile* before, const rgitFile* after);

 private:
  // The keys and the map's nodes are made in an arena the memo gives back
  // whole: a memo lives while a push lands its rows, made between them.
  std::pmr::monotonic_buffer_resource room_;  // before what lives in it
  std::pmr::unordered_map<std::pmr::string, rgitFileDiff> diffs_{&room_};
  // The key of a look-up, outside the arena (its room reused from one to
  // the next).
  std::pmr::string lookup_{std::pmr::new_delete_resource()};
};

// One path that differs between two flat trees.
struct rgitChange {
  std::string path;
  const rgitFile* before = nullptr;  // null: added
  const rgitFile* after = nullptr;   // null: removed
  rgitFileDiff diff;
};

// The paths that differ between two flat trees, in path order (pointers into
// the flat trees). With a memo, a pair of blobs already diffed is not diffed
// again.
std::vector<rgitChange> rgitDiffChanges(const rgitSource& src, const rgitFlat& oldFlat, const rgitFlat& newFlat,
                                        rgitDiffMemo* memo = nullptr);

// The file record of a change: {filename, status, sha, additions, deletions,
// changes, patch?}, the patch left out when withPatch is false.
json::Object rgitChangeRecord(const rgitChange& c, bool withPatch = true);

}  // namespace twin
