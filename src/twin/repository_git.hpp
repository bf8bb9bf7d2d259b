// The repository git model: each repository's git content kept in the world
// as one record of `state_repository_git` {default_branch, full_name,
// objects, refs}, every object held as a structured record whose exact git
// encoding gives back its id.
//
// This file holds the model's core: finding a repository's git record,
// reading objects (from the record's objects map and, when a scenario
// supplies one, a pack store), the codec between git objects and records,
// history walks (reachability, the ordered commits of a range, a merge base),
// flattening trees into path maps and writing path maps back as trees, and
// diffing two flattened trees into file records.
//
// Everything is a plain function over records of the Store. Nothing here
// answers HTTP, emits effects, or writes any register; writers change only
// the objects map of a git record they were handed. Missing or malformed data
// gives the empty or false result stated per function, never an exception.
// Walks driven by stored data are iterative and bounded: cycles of records
// stop, deep histories and deep trees never grow the call stack.
//
// Callers: reducers, projections and readers of the twin, under the server
// lock (no locks here). A record handed out here is the live world record.
#pragma once

#include "gitwire/object.hpp"
#include "gitwire/pack.hpp"
#include "json/json.hpp"
#include "runtime/ctx.hpp"
#include "runtime/values.hpp"
#include "twin/registers.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace twin {


// ---- finding a repository and its git record ---------------------------------

// The repository key: lower-case owner, "/", lower-case repository name with
// one trailing ".git" dropped (the suffix test is case-sensitive and happens
// before lower-casing, so "X.GIT" keeps its suffix).
std::string rgitLowerFull(std::string_view owner, std::string_view repo);

// The repository's `state_repository` record: under its key, else the first
// record in key order whose full_name matches ignoring case or whose key,
// lower-cased, is the repository key. Null when there is none.
runtime::ConstRecord rgitRepoRecord(const runtime::Ctx& ctx, std::string_view owner, std::string_view repo);

// The repository's full_name when it is a non-empty string, else owner, "/"
// and repo as given (one trailing ".git" dropped).
std::string rgitFullName(const runtime::Ctx& ctx, std::string_view owner, std::string_view repo);

struct rgitLoaded {
  std::string key;           // where to put the record back
  runtime::ConstRecord rec;  // the stored git record, to read
  runtime::Record live;      // the same record once rgitEdit opened it for change
  bool found = false;
};

// The repository's own git record. The repository needs a `state_repository`
// record; its git record is the one under the repository key, else the first
// in key order whose key (lower-cased) or full_name (lower-cased) is the
// repository key. A repository without a git record of its own finds none:
// it never borrows another repository's record.
rgitLoaded rgitLoad(const runtime::Ctx& ctx, std::string_view owner, std::string_view repo);

// The repository a pull request names: base.repo.full_name when non-empty,
// else head.repo.full_name when non-empty, else "".
std::string rgitPullRepo(const json::Object& pull);

// Whether a full ref name passes git's check-ref-format rules (components
// separated by "/", none empty, none starting with "." or ending with
// ".lock"; no "..", "@{", control bytes, space, ~ ^ : ? * [ or backslash; not
// ending with "/" or "."; not "@").
bool rgitRefNameValid(std::string_view ref);

// ---- object source ------------------------------------------------------------

using rgitPack = std::shared_ptr<const gitwire::PackStore>;

// Where the pack store of the running scenario comes from: the object a
// request context carries as its extension (the git endpoints' pack sidecar
// in the running program).
class rgitPackSource : public runtime::CtxExtension {
 public:
  virtual rgitPack ActivePack() = 0;
};

// The pack store for the git record being read: the one of the context's
// pack source; none without a source (a context made without a server) or
// for a world that names no pack.
rgitPack rgitActivePack(const runtime::Ctx& ctx);

// An object record as read: the live record of the objects map, or a record
// made from a pack object (owned here, stored nowhere).
struct rgitRaw {
  const json::Object* rec = nullptr;
  std::shared_ptr<const json::Object> owned;

  explicit operator bool() const { return rec != nullptr; }
  const json::Object& operator*() const { return *rec; }
  const json::Object* operator->() const { return rec; }
};

// The objects of one repository: the objects map of its git record (null
// reads as empty) and the active pack store (or none).
class rgitSource {
 public:
  rgitSource() = default;
  rgitSource(const json::Object* objects, rgitPack pack) : objects_(objects), pack_(std::move(pack)) {}
  rgitSource(json::Object* objects, rgitPack pack) : objects_(objects), live_(objects), pack_(std::move(pack)) {}

  // The record for id: the objects map's record, else one made from the pack.
  rgitRaw raw(std::string_view id) const;
  // The object's git kind and body: the record's encoding, else the pack's.
  std::optional<gitwire::Object> get(std::string_view id) const;
  // Whether the objects map has the key (whatever its value) or the pack's
  // index lists the id.
  bool has(std::string_view id) const;

  // The objects map (null when the record has none and the source was made
  // for reading only).
  const json::Object* objects() const { return objects_; }
  // The objects map to file objects into: null for a source made for reading.
  json::Object* live() const { return live_; }
  const rgitPack& pack() const { return pack_; }

 private:
  const json::Object* objects_ = nullptr;
  json::Object* live_ = nullptr;
  rgitPack pack_;
};

// The source of a git record for reading: a missing objects map reads as
// empty and the record is left as it is.
rgitSource rgitSourceOf(const runtime::Ctx& ctx, const json::Object& gitRecord);
// The source of a git record for writing: a missing (or non-map) objects map
// is created in the record first. Pointers into the record stay valid only
// until the next key is added to the record itself.
rgitSource rgitStoreSource(const runtime::Ctx& ctx, json::Object& gitRecord);
// The objects and refs maps of a git record, created when missing or not maps.
json::Object& rgitEnsureObjects(json::Object& gitRecord);
json::Object& rgitEnsureRefs(json::Object& gitRecord);

// Opens the repository's git record for a change in place (through
// Store::Edit), before anything is changed: a request that fails then leaves
// it as it was. Its objects map only grows (objects are added at its end, and
// one already there is replaced only through rgitFileObject), so only its
// size is kept, whatever its bytes. The opened record is git.live, and is
// returned (null without a store or a record).
runtime::Record rgitEdit(const runtime::Ctx& ctx, rgitLoaded& git);
// Files an object record under its id in the live objects map of the git
// record opened by rgitEdit (git.live), in a way a failing request takes
// back. An equal record already there stays; another one is replaced, and
// the store is told the record changed more than by growing.
void rgitFileObject(const runtime::Ctx& ctx, const rgitLoaded& git, json::Object& objects, std::string_view id,
                    json::Value record);

bool rgitIsCommit(const rgitSource& src, std::string_view id);
// The parent ids of the record (empty when it has none or does not exist).
std::vector<std::string> rgitParents(const rgitSource& src, std::string_view id);
// The committer time in Unix seconds; 0 when missing or unparsable.
int64_t rgitCommitTime(const rgitSource& src, std::string_view id);

// ---- codec ------------------------------------------------------------------------

// A list read leniently: every item, non-strings as "" (not a list: empty).
std::vector<std::string> rgitStrings(const json::Value* v);
using rgitTriple = std::array<std::string, 3>;  // mode, name, id
// A tree record's entries: rows of at least three items, the first three
// read as strings (non-strings as ""); shorter rows are skipped.
std::vector<rgitTriple> rgitEntryTriples(const json::Object& rec);

// The git encoding of a record; nullopt for an unknown type or a tree whose
// entries cannot be encoded.
std::optional<gitwire::Object> rgitEncodeObject(const json::Object& rec);
// The record form of a git object; nullopt for an unknown kind or a tree body
// that does not parse.
std::optional<json::Object> gitStructured(std::string_view kind, std::string_view body);
// Encodes and hashes the record and files it in the objects map under its id
// (replacing what was there); "" when it cannot be encoded (nothing stored).
std::string rgitStoreObject(json::Object& objects, json::Object record);

// ---- history ----------------------------------------------------------------------

using rgitIdSet = std::unordered_set<std::string>;

// Adds to the set every commit reachable from start (start included).
void rgitReach(const rgitSource& src, std::string_view start, rgitIdSet& set);
// The commits reachable from head and not from base, parents before their
// children and, among those that could come next, the oldest committer time
// first (equal times: the smaller id). A cycle of records ends the list.
std::vector<std::string> rgitCommitsBetween(const rgitSource& src, std::string_view head, std::string_view base);
// The first commit, breadth first from b, that a reaches; "" when none.
std::string rgitMergeBase(const rgitSource& src, std::string_view a, std::string_view b);

// ---- trees ------------------------------------------------------------------------

struct rgitFile {
  std::string Mode;
  std::string SHA;
  bool operator==(const rgitFile&) const = default;
};
// Path (names joined by "/") -> file, in byte order of the paths. Directories
// do not appear; every other entry does.
using rgitFlat = std::map<std::string, rgitFile>;

// How deep flattening descends (git's own default limit of tree depth), and
// how many entries one flattening visits at most: a tree that names the same
// subtree twice at every level would otherwise list an exponential number of
// paths.
inline constexpr size_t kRgitMaxTreeDepth = 4096;
inline constexpr size_t kRgitMaxFlatEntries = size_t{1} << 20;

// The flat tree of a commit (empty when id is no commit). *whole, when
// given, tells whether it holds every file (see rgitFlattenGuard).
rgitFlat rgitCommitFlat(const rgitSource& src, std::string_view commitId, bool* whole = nullptr);
// The flat tree of a commit when it holds every file, else nullopt: a tree
// cut short by the limits must not be written back as if it were whole.
std::optional<rgitFlat> rgitWholeCommitFlat(const rgitSource& src, std::string_view commitId);
// Adds the files of a tree to flat, paths prefixed; the one guarded walk of
// git trees. A tree already on the path being walked (in onPath) is not
// entered again, and neither is a tree deeper than kRgitMaxTreeDepth; the
// walk stops after kRgitMaxFlatEntries entries. Returns false when either
// limit left files out (a skipped repeat of a tree on the path does not).
bool rgitFlattenGuard(const rgitSource& src, std::string_view treeId, std::string_view prefix, rgitFlat& flat,
                      std::set<std::string>& onPath);
// Writes the trees of a flat tree into the objects map and returns the root
// tree id ("" when an entry cannot be encoded). When a file and a directory
// share a name, the file is written and the directory's paths are left out.
std::string rgitWriteTree(json::Object& objects, const rgitFlat& flat);
// Writes the tree of the directory named by prefix ("" or ending in "/").
std::string rgitWriteTreeDir(json::Object& objects, const rgitFlat& flat, std::string_view prefix);

// A blob's text and whether it counts as binary; ("", false) for anything
// that is no blob.
std::pair<std::string, bool> rgitBlobText(const rgitSource& src, std::string_view id);
// The paths that differ between two flat trees, in path order, as file
// records {filename, status, sha, additions, deletions, changes, patch?}.
std::vector<json::Object> rgitDiffFlat(const rgitSource& src, const rgitFlat& oldFlat, const rgitFlat& newFlat);

}  // namespace twin
