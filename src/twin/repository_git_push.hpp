// The push reducer of the repository git model: what a git push does to the
// world once its commands and objects have been read. Each ref command is
// checked on its own (ref namespace and name, protection, the id the client
// believes the ref has, the new object and everything it reaches), then the
// ref moves, the branch row follows it, the new commits get rows, and the
// open pull requests whose head branch moved are re-projected, each with one
// synchronize effect.
//
// Pushed objects enter the repository's objects map only when a ref that
// reaches them moves, and only together with everything they reach: every
// stored object has its whole history stored, so a later push may stop its
// connectivity walk at any stored object.
//
// Callers: the git-receive-pack endpoint (and tests), under the server lock
// (no locks here). Nothing answers HTTP; each command gets a result line.
#pragma once

#include "json/json.hpp"
#include "runtime/ctx.hpp"

#include <map>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

namespace twin {

// One ref command of a push: the id the client believes the ref has (40
// zeros: none), the id it should get (40 zeros: delete) and the full ref name.
struct PushCommand {
  std::string Old;
  std::string New;
  std::string Ref;
  bool operator==(const PushCommand&) const = default;
};

inline constexpr std::string_view kZeroId = "0000000000000000000000000000000000000000";

// The reasons a command is refused, each with its leading blank, as git
// clients show them after "ng <ref>".
inline constexpr std::string_view kNgUnpacker = " n/a (unpacker error)";
inline constexpr std::string_view kNgHidden = " deny updating a hidden ref";
inline constexpr std::string_view kNgProtected = " protected branch hook declined";
inline constexpr std::string_view kNgFailed = " failed to update ref";
inline constexpr std::string_view kNgMissing = " missing necessary objects";
inline constexpr std::string_view kNgFunny = " funny refname";

struct PushResult {
  bool ok = false;
  std::string unpackStatus;        // empty: "unpack ok"
  std::vector<std::string> lines;  // "ok <ref>" or "ng <ref> <reason>", one per command
};

// The records a pack brings, by id, in byte order of the ids. The ids and
// the map's nodes are made in an arena of their own and given back whole
// with it: a push of a long history stores its records one by one between
// them, and held one allocation each, they would leave as many small holes
// among the stored records when the push ends, which the next request
// served from that heap would pay to sort.
struct rgitPushedObjects {
  // Orders the ids as texts, and finds one by any text.
  struct ById {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a < b; }
  };
  rgitPushedObjects() : records(&arena) {}
  rgitPushedObjects(const rgitPushedObjects&) = delete;
  rgitPushedObjects& operator=(const rgitPushedObjects&) = delete;

  std::pmr::monotonic_buffer_resource arena;  // before what lives in it
  std::pmr::map<std::pmr::string, json::Object, ById> records;
};

// Applies the commands in order. `pushed` holds the pack's objects as
// records (keyed by their ids, each already checked to encode back to its
// id); `unpackError`, when not empty, refuses every command with the
// unpacker line and changes nothing.
//   1. only refs/heads/... and refs/tags/... may change (else hidden), and
//      only under a well-formed name (else "funny refname");
//   2. a protected branch is declined;
//   3. Old must be the ref's current id (40 zeros when it has none);
//   4. New of 40 zeros deletes the ref (and a branch's row);
//   5. a new ref whose name has an existing ref as a folder, or is the folder
//      of one, is refused as git refuses it ("cannot lock ref ...");
//   6. else New must be a commit or tag (a branch: a commit) whose objects
//      are all stored or pushed; the ref moves, a branch's row follows, the
//      new commits get rows and the open pull requests following the branch
//      are re-projected with a synchronize effect each.
// A failing command does not stop the others.
PushResult ReducerPush(runtime::Ctx& ctx, std::string_view owner, std::string_view repo,
                       const std::vector<PushCommand>& commands, rgitPushedObjects& pushed,
                       const std::string& unpackError);

}  // namespace twin
