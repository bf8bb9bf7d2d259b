// The wire side of git over HTTP that is not an endpoint: pkt-lines, the
// reader of a git-receive-pack request (optional gzip, ref commands, the
// pack and the checks every pushed object must pass before the world may
// hold it), and the pack sidecar: a pack and index that a scenario names,
// opened once per applied scenario and served to dumb clients.
//
// Every function here takes bytes from the network or from a scenario and
// never throws, recurses on input or allocates beyond the stated bounds.
//
// Thread-safety: the pkt-line and request functions are pure. A
// GitPackSidecar has a lock of its own, held for the whole of Active (the
// opening of the files included) and never while the caller waits for the
// server lock.
#pragma once

#include "gitwire/object.hpp"
#include "gitwire/pack.hpp"
#include "json/json.hpp"
#include "runtime/ctx.hpp"
#include "runtime/embedded.hpp"
#include "twin/repository_git.hpp"
#include "twin/repository_git_push.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runtime {
class Server;
}

namespace twin {

// ---- pkt-lines ------------------------------------------------------------------

inline constexpr std::string_view kPktFlush = "0000";

struct PktLines {
  std::vector<std::string> payloads;
  size_t end = 0;     // where the bytes after the flush packet begin
  std::string error;  // empty when a flush packet ended the reading
  bool ok() const { return error.empty(); }
};

// Reads pkt-lines up to the first flush packet. Each packet is four
// hexadecimal digits (either case) of length, counting themselves, then the
// payload. Failures:
//   pkt-line: EOF                  (the body ends where a length or payload
//                                   should start, or inside a payload)
//   pkt-line: bad length "<4 bytes quoted>"  (missing bytes quoted as \x00)
//   pkt-line: length <1..3>
PktLines ReadPkts(std::string_view body);

// One packet: the payload's length plus 4 as four lower-case hexadecimal
// digits, then the payload (at most 65531 bytes).
std::string PktLine(std::string_view payload);

// ---- the receive-pack request --------------------------------------------------------

// The most a push body may inflate to when it comes gzip-compressed (the same
// as the front door's cap on a plain body).
inline constexpr size_t kMaxPushBodyBytes = size_t{256} << 20;
// The most objects one pushed pack may carry, and the most ref commands one
// push may hold (each command may walk the branch rows and the pull
// requests under the server lock).
inline constexpr uint32_t kMaxPushObjects = 1000000;
inline constexpr size_t kMaxPushCommands = 5000;

struct Gunzipped {
  bool gzip = false;      // the body began with a readable gzip header
  bool tooLarge = false;  // it inflates to more than the cap
  std::string bytes;      // what the decompressor yielded (also when the stream broke off)
};

// Inflates a gzip body (concatenated members included) up to cap bytes.
// A body whose first gzip header cannot be read is not gzip.
Gunzipped GunzipBody(std::string_view body, size_t cap);

struct ReceivePackRequest {
  std::string refusal;  // not empty: the 400 answer's body
  bool probe = false;   // the body is a flush packet and nothing else
  std::vector<PushCommand> commands;
  std::string_view pack;  // the bytes after the flush packet (a view into the body)
};

// Reads the ref commands and finds the pack. Each payload loses one
// trailing "\n" (the first also everything from its first NUL: the client's
// capabilities) and must split on white space into exactly three fields, the
// two ids of 40 characters each. Refusals: the pkt-line error and "\n",
// "bad ref command\n", "no ref commands\n", "more than 5000 ref commands\n".
ReceivePackRequest ReadReceivePack(std::string_view body);

// The bounds on a pushed pack.
gitwire::PackLimits PushPackLimits();

struct Unpacked {
  // id -> record; never null (held apart, so that moving this keeps the
  // records in their arena)
  std::unique_ptr<rgitPushedObjects> objects = std::make_unique<rgitPushedObjects>();
  std::string error;  // the unpack status; empty when unpacked
};

// Reads a pushed pack into object records (no bytes: no objects, no error).
// Besides the pack reader's own failures, the unpack fails when the pack
// holds more than kMaxPushObjects objects, or when any object would not be
// stored exactly or is malformed:
//   object <id>: <why a tree or commit does not parse>
//   object <id>: tree has a duplicate entry "<name>"
//   object <id>: tree entry "<name>" has mode <mode>
//   object <id>: tree entry "<name>" is reserved        (".git" in any case)
//   object <id>: tag names no object
//   object <id>: would be stored as <other id>          (not in git's canonical form)
Unpacked UnpackPush(std::string_view pack, const gitwire::ObjectLookup& lookup);

// ---- the pack sidecar -----------------------------------------------------------------

// A pack and its index named by the applied scenario (its extra key
// "git_pack"), opened from the scenario packs' file trees the first time a
// request needs them after the scenario was applied. A failure to open is
// logged once per scenario ("quayside: git_pack <pack path>: <why>") and the
// repository is then served without a pack; a failure for lack of memory is
// the request's own (it answers 500) and the next request tries again. The
// server owns its sidecar and hands it to every request as the context's
// extension (gitPackInstall).
class GitPackSidecar : public rgitPackSource {
 public:
  explicit GitPackSidecar(runtime::Server& server) : server_(server) {}
  GitPackSidecar(const GitPackSidecar&) = delete;
  GitPackSidecar& operator=(const GitPackSidecar&) = delete;

  // The store of the applied scenario (null when it names none or it failed
  // to open) and its name ("pack-" and the checksum), when name is given.
  rgitPack Active(std::string* name = nullptr);
  rgitPack ActivePack() override { return Active(); }
  // The bytes of the scenario's own file for the pack name and an extension
  // (".pack", ".idx"); nullopt when it cannot be read.
  std::optional<std::string_view> Bytes(std::string_view ext);

 private:
  struct World {
    std::string name;  // the scenario's "git_pack", "" for none
    uint64_t gen = 0;
  };
  World world() const;
  // The tree and path holding name + ext, searching the scenario packs from
  // the last to the first (a later pack's file replaces an earlier one).
  std::optional<std::pair<std::shared_ptr<const runtime::EmbeddedFS>, std::string>> find(std::string_view name,
                                                                                         std::string_view ext) const;
  // Opens the pack and index files; *packPath gets the pack file's path.
  // Failures: "open <path>: file does not exist", "<pack path>: <why>".
  gitwire::Result<std::shared_ptr<gitwire::PackStore>> open(const std::string& name, std::string* packPath) const;
  // The folder named in messages about a file no pack holds: the last pack's.
  std::string defaultDir() const;

  runtime::Server& server_;  // the server whose routes own this sidecar
  // mu_ guards everything below.
  std::mutex mu_;
  bool loaded_ = false;
  World loadedFor_;
  rgitPack store_;
};

// The path of a pack sidecar file in a scenario folder: the folder, "/", the
// name and the extension (the name alone when the folder is empty).
std::string gitPackPath(std::string_view dir, std::string_view name, std::string_view ext);

// Gives the server a sidecar of its own, which every request context of that
// server then carries; returns it.
std::shared_ptr<GitPackSidecar> gitPackInstall(runtime::Server& server);

// The sidecar the context carries (null when its server has none, as in a
// context made without a server). Readers of the git model reach its store
// through rgitActivePack.
std::shared_ptr<GitPackSidecar> gitPackSidecarFor(const runtime::Ctx& ctx);

}  // namespace twin
