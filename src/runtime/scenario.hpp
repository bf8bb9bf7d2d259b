// Scenarios: named worlds (a clock, a random seed, a seed document, a
// network body and a tape of timed frames) read from scenario packs, plain
// or gzip-compressed JSON files in a folder of a built-in file tree.
//
// Thread-safety: decoding and loading are pure apart from the process-wide
// cache of decoded files, which has a lock of its own. Applying scenarios,
// resetting and the tape are the Scenarios class's (scenarios.hpp).
#pragma once

#include "json/json.hpp"
#include "runtime/embedded.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runtime {

// One timed tape frame. Its texts are views into the document its scenario
// keeps alive (Scenario::Bytes).
struct ScenarioFrame {
  int64_t AtMs = 0;          // "at_ms": wall-clock milliseconds after the pass began
  std::string_view Seed;     // "seed": raw JSON seed document, "" when absent
  std::string_view Network;  // "network": raw JSON network body, "" when absent
};

struct Scenario {
  std::string Name;        // "name"; from the file name when empty
  std::string Summary;     // "summary"
  std::string Capability;  // "capability"
  // The document's bytes, which Seed, Network and the tape's texts view: a
  // large world is then held once (a built-in file's own pages), not copied.
  std::shared_ptr<const void> Bytes;
  std::string_view Seed;     // "seed": raw JSON, "" when absent
  std::string Clock;         // "clock": RFC 3339
  std::optional<int64_t> RngSeed;  // "rng_seed"
  std::string_view Network;  // "network": raw JSON, "" when absent
  std::vector<ScenarioFrame> Tape;  // "tape"
  bool Loop = false;       // "loop"
  // Every other top-level key with its value; null when there is none.
  std::shared_ptr<const json::Object> Extra;

  // The summary, or the capability when the summary is empty.
  const std::string& Description() const { return Summary.empty() ? Capability : Summary; }
};

// Decodes a scenario document: known keys matched exactly or ignoring case,
// null counting as absent, a wrong type an error; the other top-level keys
// become Extra. Nullopt with *err on failure. The scenario views the
// document's bytes: `owner` keeps them alive, and without one the scenario
// keeps a copy of its own.
std::optional<Scenario> DecodeScenario(std::string_view doc, std::string* err,
                                       std::shared_ptr<const void> owner = nullptr);

// A folder of a built-in file tree ("" is the root).
struct ScenarioPack {
  std::shared_ptr<const EmbeddedFS> FS;
  std::string Dir;
};

// The applied scenario: replaced as a whole, read without the server lock.
struct ActiveScenarioState {
  std::string Name;
  uint64_t Gen = 0;
  std::shared_ptr<const json::Object> Extra;
};

struct LoadedScenarios {
  std::map<std::string, Scenario> byName;
  std::vector<std::string> names;  // byte order
  std::optional<std::string> err;  // the first load error (then nothing is loaded)
};

// Reads every *.json and *.json.gz file of every pack, in pack order and file
// name order; a later file of the same name replaces an earlier one.
LoadedScenarios loadScenarioPacks(const std::vector<ScenarioPack>& packs);

// Reads and decodes one file of a pack (through the process-wide cache). The
// scenario of a plain file views the tree's own bytes and keeps the tree.
std::optional<Scenario> parseScenarioFile(const std::shared_ptr<const EmbeddedFS>& fs, std::string_view dir,
                                          std::string_view file, std::string* err);

// A scenario file above this size is a large world: it is not kept in the
// cache of decoded files, and its bytes are handed back to the system once
// read (releaseScenarioBytes).
inline constexpr size_t kLargeScenarioBytes = size_t{8} << 20;

// Hands the whole pages among the bytes back to the system when they are the
// program's own read-only pages (a built-in file), which are read back from
// the program when needed again (a reset to a large world); any other bytes
// are left as they are.
void releaseScenarioBytes(std::string_view bytes);

// The gzip-decompressed bytes (concatenated members allowed), or nullopt with
// *err "NAME: not gzip: ..." or "NAME: inflate: ...".
std::optional<std::string> inflateScenario(std::string_view fileName, std::string_view bytes, std::string* err);

// Wall-clock time for scenario tapes. The real clock sleeps on the server's
// tape condition; tests install a virtual one.
class TapeClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~TapeClock() = default;
  virtual TimePoint Now() = 0;
  // Waits until t, or until stopped() turns true (checked whenever woken).
  // Called without any lock held.
  virtual void SleepUntil(TimePoint t, const std::function<bool()>& stopped) = 0;
};

// The shortest pass of a looping tape: a tape whose frames are all due at
// once must not re-apply them in a busy loop.
inline constexpr std::chrono::milliseconds kMinTapePass{1000};

}  // namespace runtime
