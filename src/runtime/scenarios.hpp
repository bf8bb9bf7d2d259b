// The world's life apart from requests: the scenarios loaded from the twin's
// packs, applying one (and the boot world), resetting, the tape of timed
// frames a scenario may carry, and seeding documents through the seed gate.
// The Server owns one and keeps the request road; this class reaches the
// world only through the Server's accessors.
//
// Thread-safety: the members without "Locked" in their name take the server
// lock (Server::mu()) themselves; call them without it. The "Locked" ones are
// for callers that already hold it (the control plane, world steps). Which
// guard covers each field is written beside it.
#pragma once

#include "runtime/background.hpp"
#include "runtime/manifest.hpp"
#include "runtime/netshape.hpp"
#include "runtime/scenario.hpp"
#include "runtime/seedgate.hpp"
#include "runtime/store.hpp"
#include "runtime/tasks.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace runtime {

class Server;

// The heap's top pad (glibc's M_TOP_PAD) as the world's life last set it:
// raised while a large world is built, and back to glibc's default however
// the building ends.
int HeapTopPad();

class Scenarios {
 public:
  // Loads the scenario packs of the server's TwinSpec and reads the seed gate
  // mode; the world is left as it is.
  explicit Scenarios(Server& server);
  // Ends any running tape and joins its threads.
  ~Scenarios();
  Scenarios(const Scenarios&) = delete;
  Scenarios& operator=(const Scenarios&) = delete;

  // ---- without the server lock ----
  // Applies the boot world: the requested scenario name, else VELMOR_SCENARIO,
  // else the canonical world. False with the message in *err when unknown.
  bool ApplyBootWorld(const std::string& requested, std::string* err);
  // Applies a scenario; the error text, or nullopt. Whole or not at all: a
  // scenario that fails (its clock, seed or network refused, or memory run
  // out) leaves everything as it was: the world, counters and clock, the
  // active scenario and its tape, the network shaping, both logs and the
  // heap's setting.
  std::optional<std::string> ApplyScenario(std::string_view name);
  // Empties the world (whole or not at all, as ApplyScenario).
  void Reset();
  // Parses, gates and applies one seed document; the name labels messages.
  std::optional<std::string> Seed(std::string_view name, std::string_view doc);
  // (name, summary) of every loaded scenario, by name.
  std::vector<std::pair<std::string, std::string>> ScenarioList() const;
  // The first error of loading the scenario packs, if any.
  const std::optional<std::string>& ScenarioLoadError() const { return loadErr_; }
  const Scenario* FindScenario(std::string_view name) const;
  // The applied scenario, or null.
  std::shared_ptr<const ActiveScenarioState> ActiveScenario() const { return active_.load(); }
  // Counts the times the world was reseeded or reset.
  uint64_t reseedGen() const { return reseedGen_.load(); }
  SeedGateMode seedGate() const { return gate_; }
  // Replaces the wall clock of tapes (tests).
  void SetTapeClock(std::shared_ptr<TapeClock> c);
  // The worker the replaced worlds are let go on (tests wait for it).
  BackgroundWorker& WorldsLetGo() { return *letGo_; }

  // ---- with the server lock held ----
  // Empties the world and applies the canonical one.
  std::optional<std::string> resetBaselineLocked();
  // The same, logging a failure (POST /_velmor/reset answers it instead).
  void ResetWorldLocked();
  // The operator changed the network shaping: a reset no longer returns to
  // the shaping saved before a scenario changed it.
  void forgetSavedNetworkLocked();

 private:
  // What a new world replaces, kept aside while it is built.
  struct Aside;
  std::optional<std::string> applyScenarioLocked(std::string_view name);
  // Builds the world anew: empty, then the scenario's when one is given.
  // Everything it replaces is kept aside meanwhile and put back when it
  // fails, by a throw or by an error of the scenario's own checks.
  std::optional<std::string> rebuildLocked(const Scenario* sc);
  // Applies the scenario to the emptied world; *tape gets the generation of
  // its tape, started and waiting for the world to stand (0: none).
  std::optional<std::string> buildScenarioLocked(const Scenario& sc, uint64_t* tape);
  // The reset of a rebuild (which empties the store and logs first).
  void resetLocked();
  std::optional<std::string> bootWorld(const std::string& requested);
  std::optional<std::string> seedLocked(std::string_view name, std::string_view doc);
  std::optional<std::string> parseSeed(std::string_view name, std::string_view doc, World& seed) const;
  std::optional<std::string> applyParsedSeed(std::string_view name, World& seed);
  std::optional<std::string> seedScenarioLocked(const Scenario& sc);
  std::vector<SeedError> applySeed(World& seed);
  std::vector<SeedChange> seedBefore(const World& seed) const;
  void warnGaps(const std::vector<SeedGap>& gaps);
  void saveNetBeforeScenario();
  void restoreNetAfterReset();

  // The tape. A tape's task runs while its generation is the live one. The
  // task of a world being built starts before the world stands and waits
  // for it (the server lock), so that nothing can fail once it stands.
  //
  // Starts the scenario's tape task under a new generation, not yet live.
  uint64_t prepareTape(const Scenario& sc);
  // Makes the generation live (0: none), which ends every other tape.
  void liveTape(uint64_t gen);
  void runTape(uint64_t gen, Scenario sc);
  bool applyTapeFrame(uint64_t gen, const std::string& name, const ScenarioFrame& f);
  void controlIfLive(uint64_t gen, std::string_view op, json::Object detail);
  bool tapeLive(uint64_t gen);
  TapeClock::TimePoint tapeNow();
  bool tapeSleepUntil(uint64_t gen, TapeClock::TimePoint t);

  Server& s_;

  // Fixed when built; read without a lock.
  std::map<std::string, Scenario> scenarios_;
  std::vector<std::string> names_;
  std::optional<std::string> loadErr_;
  SeedGateMode gate_ = SeedGateMode::Warn;
  int64_t initialRngSeed_ = 1;

  // Guarded by the server lock.
  std::set<std::string> warnedGaps_;
  // The parsed seeds of the small scenarios applied so far, by name.
  std::map<std::string, std::shared_ptr<const World>, std::less<>> parsedSeeds_;
  bool quietSeed_ = false;
  uint64_t scenarioGen_ = 0;
  struct SavedNet {
    std::shared_ptr<const PreparedProfile> profile;
    bool enabled = false;
    std::string source;
  };
  bool netSaved_ = false;
  SavedNet savedNet_;

  // Written under the server lock, read without one.
  std::atomic<std::shared_ptr<const ActiveScenarioState>> active_;
  std::atomic<uint64_t> reseedGen_{0};

  // tapeMu_ guards tapeGen_, tapeIssued_, tapeTasks_ and tapeClock_; it is
  // taken after the server lock, never before it.
  std::mutex tapeMu_;
  std::condition_variable tapeCv_;
  uint64_t tapeGen_ = 0;     // the live generation
  uint64_t tapeIssued_ = 0;  // the last generation handed out
  TaskGroup tapeTasks_;
  std::shared_ptr<TapeClock> tapeClock_;

  // Lets go of the worlds replaced, on a thread of its own; once none is
  // left to let go, the memory the allocator keeps free goes back to the
  // system when it is worth it (32 MiB), so the twin holds about what a
  // fresh one holds.
  std::unique_ptr<BackgroundWorker> letGo_;
};

}  // namespace runtime
