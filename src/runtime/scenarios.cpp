// The world's life apart from requests: applying scenarios and the boot
// world, resetting, scenario tapes, and seeding through the seed gate.
#include "runtime/scenarios.hpp"

#include "runtime/buildinfo.hpp"
#include "runtime/free_memory.hpp"
#include "runtime/server.hpp"

#include "json/bulk_storage.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <list>

namespace runtime {

namespace {

// A seed document without a manifest: register -> key -> record, decoded
// without further checks. Null registers and records count as empty.
std::optional<World> decodeUnchecked(std::string_view doc, std::string* err) {
  json::ParseResult parsed = json::ParseLarge(doc);
  if (!parsed.ok) {
    *err = parsed.error;
    return std::nullopt;
  }
  auto kindOf = [](const json::Value& v) -> std::string {
    if (v.is_array()) return "array";
    if (v.is_string()) return "string";
    if (v.is_bool()) return "bool";
    return "number";
  };
  World seed;
  if (parsed.value.is_null()) return seed;
  if (!parsed.value.is_object()) {
    *err = "json: cannot unmarshal " + kindOf(parsed.value) +
           " into Go value of type map[string]map[string]map[string]interface {}";
    return std::nullopt;
  }
  // Records are moved out of the parsed document: a world may be large.
  for (auto& reg : parsed.value.get_object()) {
    auto& records = seed[std::string(reg.key())];
    if (reg.value().is_null()) continue;
    if (!reg.value().is_object()) {
      *err = "json: cannot unmarshal " + kindOf(reg.value()) +
             " into Go value of type map[string]map[string]interface {}";
      return std::nullopt;
    }
    for (auto& rec : reg.value().get_object()) {
      if (rec.value().is_null()) continue;
      if (!rec.value().is_object()) {
        *err = "json: cannot unmarshal " + kindOf(rec.value()) + " into Go value of type map[string]interface {}";
        return std::nullopt;
      }
      records[std::string(rec.key())] = MakeRecord(std::move(rec.value().get_object()));
    }
  }
  return seed;
}

// glibc's default top pad, and the one used while a large world is built.
constexpr int kDefaultTopPad = 128 * 1024;
constexpr int kLargeWorldTopPad = 64 << 20;

std::atomic<int> topPad{kDefaultTopPad};

void setTopPad(int n) {
  mallopt(M_TOP_PAD, n);
  topPad.store(n);
}

// The heap grows in large steps while a large world is built, and in small
// ones again however the building ends.
class LargeWorldHeap {
 public:
  LargeWorldHeap() { setTopPad(kLargeWorldTopPad); }
  ~LargeWorldHeap() { setTopPad(kDefaultTopPad); }
  LargeWorldHeap(const LargeWorldHeap&) = delete;
  LargeWorldHeap& operator=(const LargeWorldHeap&) = delete;
};

std::string firstError(const std::vector<SeedError>& errs) {
  const SeedError& e = errs.front();
  return e.Register + "/" + e.Key + ": " + e.Message;
}

}  // namespace

int HeapTopPad() { return topPad.load(); }

// Taking a large world apart (a push of many commits holds millions of
// values) takes seconds, which neither the request that replaced it nor the
// requests waiting for the server lock should wait for: worlds go on a
// worker of their own. Once none is left to let go, what they held goes back
// to the system when it is worth it: a reset after a few requests, as test
// suites make between their cases, pays only for counting it.
Scenarios::Scenarios(Server& server)
    : s_(server),
      letGo_(std::make_unique<BackgroundWorker>([] { GiveBackFreeMemorySoon(size_t{32} << 20); })) {
  gate_ = parseSeedGateMode(Getenv("VELMOR_SEED_GATE"));
  initialRngSeed_ = s_.regs().SeedValue();
  LoadedScenarios loaded = loadScenarioPacks(s_.spec().ScenarioPacks);
  scenarios_ = std::move(loaded.byName);
  names_ = std::move(loaded.names);
  loadErr_ = std::move(loaded.err);
}

// ---- seeding ----------------------------------------------------------------------------------

std::optional<std::string> Scenarios::Seed(std::string_view name, std::string_view doc) {
  std::lock_guard<std::mutex> lk(s_.mu());
  return seedLocked(name, doc);
}

std::optional<std::string> Scenarios::seedLocked(std::string_view name, std::string_view doc) {
  World seed;
  if (auto err = parseSeed(name, doc, seed)) return err;
  return applyParsedSeed(name, seed);
}

std::optional<std::string> Scenarios::parseSeed(std::string_view name, std::string_view doc, World& seed) const {
  if (s_.spec().SeedManifest) {
    ParsedSeed parsed = s_.spec().SeedManifest->ParseSeed(doc);
    if (!parsed.errors.empty())
      return std::string(name) + " rejected: " + std::to_string(parsed.errors.size()) + " invalid entries (first: " +
             firstError(parsed.errors) + ")";
    if (!parsed.seed) return std::nullopt;  // a blank document seeds nothing
    seed = std::move(*parsed.seed);
  } else {
    std::string err;
    auto decoded = decodeUnchecked(doc, &err);
    if (!decoded) return std::string(name) + ": " + err;
    seed = std::move(*decoded);
  }
  return std::nullopt;
}

std::optional<std::string> Scenarios::applyParsedSeed(std::string_view name, World& seed) {
  std::vector<SeedError> errs = applySeed(seed);
  if (!errs.empty())
    return std::string(name) + " rejected: " + std::to_string(errs.size()) + " incomplete record(s) (first: " +
           firstError(errs) + ")";
  return std::nullopt;
}

std::vector<SeedError> Scenarios::applySeed(World& seed) {
  if (gate_ != SeedGateMode::Off && s_.spec().SeedManifest) {
    const std::vector<SeedGap> gaps = s_.spec().SeedManifest->SeedGaps(
        seed, [this](std::string_view reg, std::string_view key, const json::Object& rec) {
          return s_.store().PostMergeFields(reg, key, rec);
        });
    if (!gaps.empty()) {
      if (gate_ == SeedGateMode::Reject) {
        std::vector<SeedError> errs;
        for (const auto& g : gaps) errs.push_back({g.Register, g.Key, g.message()});
        return errs;
      }
      warnGaps(gaps);
    }
  }

  const bool hook = s_.spec().SeedApplied && !quietSeed_;
  std::vector<SeedChange> changes;
  if (hook) changes = seedBefore(seed);
  s_.store().Seed(seed);
  if (!hook) {
    ++reseedGen_;
    return {};
  }
  for (auto& ch : changes)
    if (ConstRecord now = s_.store().Get(ch.Register, ch.Key)) ch.After = CopyRecord(now);
  s_.store().SetActor("member");
  Ctx c = s_.stepCtx();
  s_.spec().SeedApplied(c, changes);
  c.EndStep();
  return {};
}

std::vector<SeedChange> Scenarios::seedBefore(const World& seed) const {
  std::vector<SeedChange> changes;
  for (const auto& [reg, records] : seed) {
    for (const auto& [key, rec] : records) {
      ConstRecord before = s_.store().Get(reg, key);
      changes.push_back({reg, key, before ? CopyRecord(before) : nullptr, nullptr});
    }
  }
  return changes;
}

void Scenarios::warnGaps(const std::vector<SeedGap>& gaps) {
  for (const auto& g : gaps) {
    std::string id = g.Register + '\0' + g.Key + '\0';
    for (size_t i = 0; i < g.MissingRequired.size(); ++i) {
      if (i) id += ',';
      id += g.MissingRequired[i];
    }
    if (!warnedGaps_.insert(std::move(id)).second) continue;
    s_.logLine(seedGapWarning(g));
  }
}


// ---- the Server's world life ------------------------------------------------------------------

const Scenario* Scenarios::FindScenario(std::string_view name) const {
  auto it = scenarios_.find(std::string(name));
  return it == scenarios_.end() ? nullptr : &it->second;
}

std::vector<std::pair<std::string, std::string>> Scenarios::ScenarioList() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& name : names_) out.emplace_back(name, scenarios_.at(name).Description());
  return out;
}

std::optional<std::string> Scenarios::ApplyScenario(std::string_view name) {
  std::lock_guard<std::mutex> lk(s_.mu());
  return applyScenarioLocked(name);
}

std::optional<std::string> Scenarios::applyScenarioLocked(std::string_view name) {
  const Scenario* found = FindScenario(name);
  if (!found) {
    std::string have;
    for (size_t i = 0; i < names_.size(); ++i) {
      if (i) have += ", ";
      have += names_[i];
    }
    return "unknown scenario " + json::Quote(name) + " (have: " + have + ")";
  }
  return rebuildLocked(found);
}

// Everything a new world replaces: copied first (which may fail, before
// anything changed), then taken out of the server (which cannot), leaving
// the store and the egress log empty and the activity the build records
// held apart. Put back whole when building fails; dropped, the world
// before with it, once the new world stands.
struct Scenarios::Aside {
  // What is left of the world that goes: the old one, or the one that could
  // not be built.
  struct Gone {
    Store::Contents store;
    EgressLog::Contents egress;
  };

  explicit Aside(Scenarios& o)
      : owner(o),
        gone(std::make_shared<Gone>()),
        job(letGoJob(o, gone)),
        regs(o.s_.regs()),
        active(o.active_.load()),
        scenarioGen(o.scenarioGen_),
        reseedGen(o.reseedGen_.load()),
        netSaved(o.netSaved_),
        savedNet(o.savedNet_),
        net(o.s_.net().Keep()),
        store(o.s_.store().TakeContents()),
        egress(o.s_.egress().TakeContents()) {
    warnedGaps.swap(o.warnedGaps_);
    o.s_.StageActivity(&activity);
  }
  Aside(const Aside&) = delete;
  Aside& operator=(const Aside&) = delete;

  // The new world stands: its activity goes into the emptied log, and its
  // tape (or none) becomes the live one.
  void Commit() noexcept {
    owner.s_.StageActivity(nullptr);
    owner.s_.activity().Restart(std::move(activity));
    owner.liveTape(tape);
    committed = true;
  }

  ~Aside() {
    Server& s = owner.s_;
    s.StageActivity(nullptr);
    if (!committed) putBack(s);
    // What is left here is the world that is gone: it is let go off the
    // request's road, in the room made for it before anything changed.
    gone->store = std::move(store);
    gone->egress = std::move(egress);
    gone.reset();
    owner.letGo_->Post(std::move(job));
  }

  // The job that lets a world go, holding the room it is moved into, and
  // the thread it runs on: made first, so that a failure to make them fails
  // the new world before anything changed.
  static BackgroundWorker::Job letGoJob(Scenarios& o, std::shared_ptr<Gone> room) {
    o.letGo_->Start();
    return BackgroundWorker::Job([room = std::move(room)]() mutable { room.reset(); });
  }

  void putBack(Server& s) noexcept {
    s.store().PutBack(std::move(store));
    s.regs().PutBack(std::move(regs));
    s.egress().PutBack(std::move(egress));
    s.net().PutBack(std::move(net));
    owner.active_.store(std::move(active));
    owner.scenarioGen_ = scenarioGen;
    owner.reseedGen_.store(reseedGen);
    owner.netSaved_ = netSaved;
    owner.savedNet_ = std::move(savedNet);
    owner.warnedGaps_.swap(warnedGaps);
  }

  Scenarios& owner;
  std::shared_ptr<Gone> gone;
  BackgroundWorker::Job job;
  Registers regs;
  std::shared_ptr<const ActiveScenarioState> active;
  uint64_t scenarioGen;
  uint64_t reseedGen;
  bool netSaved;
  SavedNet savedNet;
  NetShaper::Kept net;
  Store::Contents store;
  EgressLog::Contents egress;
  std::set<std::string> warnedGaps;
  // The activity the new world records, added to the log once it stands.
  std::vector<ActivityLog::Pending> activity;
  // The new world's tape, waiting for it to stand (0: none).
  uint64_t tape = 0;
  bool committed = false;
};

std::optional<std::string> Scenarios::rebuildLocked(const Scenario* sc) {
  std::optional<std::string> err;
  {
    Aside aside(*this);
    resetLocked();
    if (sc) err = buildScenarioLocked(*sc, &aside.tape);
    if (!err) aside.Commit();
  }
  return err;
}

std::optional<std::string> Scenarios::buildScenarioLocked(const Scenario& sc, uint64_t* tape) {
  if (!sc.Clock.empty()) {
    auto clock = ParseRFC3339(sc.Clock);
    if (!clock)
      return "scenario " + sc.Name + ": bad clock: parsing time " + json::Quote(sc.Clock) +
             ": not an RFC 3339 date and time";
    s_.regs().SetClock(*clock);
  }
  if (sc.RngSeed) s_.regs().Seed(*sc.RngSeed);
  if (!sc.Seed.empty())
    if (auto err = seedScenarioLocked(sc)) return err;

  ++scenarioGen_;
  active_.store(std::make_shared<const ActiveScenarioState>(ActiveScenarioState{sc.Name, scenarioGen_, sc.Extra}));

  if (!sc.Network.empty()) {
    if (!netSaved_) saveNetBeforeScenario();
    if (auto err = s_.setNetworkJSON(sc.Network, "scenario")) return "scenario " + sc.Name + ": network: " + *err;
  }
  s_.control("scenario", json::Object{{"name", sc.Name}, {"frames", static_cast<int64_t>(sc.Tape.size())}});
  if (!sc.Tape.empty()) *tape = prepareTape(sc);
  return std::nullopt;
}

std::optional<std::string> Scenarios::seedScenarioLocked(const Scenario& sc) {
  if (sc.Seed.size() > kLargeScenarioBytes) {
    // A large world's text is parsed on each apply rather than kept twice,
    // and its pages are handed back after. Its records are built in bulk
    // storage (json::ParseLarge); what else the apply allocates (the parser's
    // stack, the gate's field sets, the store's tables) takes the heap, which
    // grows in large steps meanwhile rather than a page at a time.
    std::optional<std::string> err;
    {
      const LargeWorldHeap heap;
      err = seedLocked(sc.Name, sc.Seed);
    }
    releaseScenarioBytes(sc.Seed);
    return err;
  }
  // A small one is parsed once: a reset copies its records, which costs a
  // fraction of reading the text again. Scenarios never change once loaded,
  // so the parsed seed of a name stays its seed.
  auto it = parsedSeeds_.find(sc.Name);
  if (it == parsedSeeds_.end()) {
    World parsed;
    if (auto err = parseSeed(sc.Name, sc.Seed, parsed)) return err;
    it = parsedSeeds_.emplace(sc.Name, std::make_shared<const World>(std::move(parsed))).first;
  }
  World seed;
  for (const auto& [reg, records] : *it->second) {
    auto& into = seed[reg];
    for (const auto& [key, rec] : records) into.emplace_hint(into.end(), key, rec ? CopyRecord(rec) : nullptr);
  }
  return applyParsedSeed(sc.Name, seed);
}

void Scenarios::resetLocked() {
  // A world that set its own random seed must not leak it past a reset.
  s_.regs().Seed(initialRngSeed_);
  s_.regs().Reset();
  restoreNetAfterReset();
  active_.store(nullptr);
  ++reseedGen_;
  if (s_.spec().WorldReset) s_.spec().WorldReset();
  s_.control("reset", std::nullopt);
}

void Scenarios::Reset() {
  std::lock_guard<std::mutex> lk(s_.mu());
  rebuildLocked(nullptr);
}

std::optional<std::string> Scenarios::resetBaselineLocked() { return applyScenarioLocked(CanonicalWorld()); }

void Scenarios::ResetWorldLocked() {
  if (auto err = resetBaselineLocked()) s_.logLine("velmor: reset: " + *err);
}

std::optional<std::string> Scenarios::bootWorld(const std::string& requested) {
  std::string name = requested;
  if (name.empty()) name = Getenv("VELMOR_SCENARIO");
  if (name.empty()) name = std::string(CanonicalWorld());
  if (loadErr_) return loadErr_;
  if (auto err = ApplyScenario(name)) return err;
  const Scenario* sc = FindScenario(name);
  s_.logLine("velmor: world " + json::Quote(name) + " loaded \xE2\x80\x94 " + (sc ? sc->Description() : std::string()));
  return std::nullopt;
}

bool Scenarios::ApplyBootWorld(const std::string& requested, std::string* err) {
  {
    std::lock_guard<std::mutex> lk(s_.mu());
    quietSeed_ = true;
  }
  auto e = bootWorld(requested);
  {
    std::lock_guard<std::mutex> lk(s_.mu());
    quietSeed_ = false;
  }
  if (err) *err = e.value_or("");
  return !e;
}

// ---- tapes ------------------------------------------------------------------------------------

void Scenarios::SetTapeClock(std::shared_ptr<TapeClock> c) {
  std::lock_guard<std::mutex> lk(tapeMu_);
  tapeClock_ = std::move(c);
}

void Scenarios::liveTape(uint64_t gen) {
  {
    std::lock_guard<std::mutex> lk(tapeMu_);
    tapeGen_ = gen ? gen : ++tapeIssued_;
  }
  tapeCv_.notify_all();
}

bool Scenarios::tapeLive(uint64_t gen) {
  std::lock_guard<std::mutex> lk(tapeMu_);
  return tapeGen_ == gen;
}

TapeClock::TimePoint Scenarios::tapeNow() {
  std::shared_ptr<TapeClock> clock;
  {
    std::lock_guard<std::mutex> lk(tapeMu_);
    clock = tapeClock_;
  }
  return clock ? clock->Now() : std::chrono::steady_clock::now();
}

bool Scenarios::tapeSleepUntil(uint64_t gen, TapeClock::TimePoint t) {
  std::unique_lock<std::mutex> lk(tapeMu_);
  if (tapeGen_ != gen) return false;
  if (std::shared_ptr<TapeClock> clock = tapeClock_) {
    lk.unlock();
    clock->SleepUntil(t, [&] { return !tapeLive(gen); });
    lk.lock();
  } else {
    tapeCv_.wait_until(lk, t, [&] { return tapeGen_ != gen; });
  }
  return tapeGen_ == gen;
}

uint64_t Scenarios::prepareTape(const Scenario& sc) {
  std::lock_guard<std::mutex> lk(tapeMu_);
  const uint64_t gen = ++tapeIssued_;
  tapeTasks_.Start([this, gen, sc] { runTape(gen, sc); });
  return gen;
}

void Scenarios::runTape(uint64_t gen, Scenario sc) {
  // Started while its world was being built, under the server lock: once
  // that is released, the world stands and this tape is live, or the build
  // failed and it never will be.
  {
    std::lock_guard<std::mutex> lk(s_.mu());
    if (!tapeLive(gen)) return;
  }
  // Far-future frames are capped so that the deadline arithmetic cannot overflow.
  constexpr int64_t kMaxAtMs = int64_t{100} * 365 * 24 * 3600 * 1000;
  for (;;) {
    const TapeClock::TimePoint passStart = tapeNow();
    for (const auto& f : sc.Tape) {
      const int64_t at = std::clamp<int64_t>(f.AtMs, 0, kMaxAtMs);
      if (!tapeSleepUntil(gen, passStart + std::chrono::milliseconds(at))) return;
      if (!applyTapeFrame(gen, sc.Name, f)) return;
    }
    if (!sc.Loop) {
      controlIfLive(gen, "scenario_tape_done", json::Object{{"name", sc.Name}});
      return;
    }
    if (!tapeSleepUntil(gen, passStart + kMinTapePass)) return;
  }
}

bool Scenarios::applyTapeFrame(uint64_t gen, const std::string& name, const ScenarioFrame& f) {
  std::lock_guard<std::mutex> lk(s_.mu());
  if (!tapeLive(gen)) return false;
  std::optional<std::string> err;
  if (!f.Network.empty()) {
    if (!netSaved_) saveNetBeforeScenario();
    if (auto e = s_.setNetworkJSON(f.Network, "scenario")) err = "scenario " + name + ": network: " + *e;
  }
  if (!err && !f.Seed.empty()) err = seedLocked("scenario tape frame", f.Seed);
  if (err) {
    s_.control("scenario_tape_error", json::Object{{"error", *err}});
    return false;
  }
  s_.control("scenario_frame", std::nullopt);
  return true;
}

void Scenarios::controlIfLive(uint64_t gen, std::string_view op, json::Object detail) {
  std::lock_guard<std::mutex> lk(s_.mu());
  if (tapeLive(gen)) s_.control(op, std::move(detail));
}

Scenarios::~Scenarios() {
  // The threads are joined outside tapeMu_: a running tape takes it.
  TaskGroup tasks = [this] {
    std::lock_guard<std::mutex> lk(tapeMu_);
    tapeGen_ = ++tapeIssued_;
    return std::move(tapeTasks_);
  }();
  tapeCv_.notify_all();
  tasks.JoinAll();
}

// ---- network shaping a scenario changed ----------------------------------------------------------

void Scenarios::saveNetBeforeScenario() {
  savedNet_ = SavedNet{s_.net().Installed(), s_.net().Enabled(), s_.net().Source()};
  netSaved_ = true;
}

void Scenarios::restoreNetAfterReset() {
  if (!netSaved_) return;
  s_.net().install(savedNet_.profile, savedNet_.source);
  s_.net().SetEnabled(savedNet_.enabled);
  savedNet_ = SavedNet{};
  netSaved_ = false;
}

void Scenarios::forgetSavedNetworkLocked() {
  netSaved_ = false;
  savedNet_ = SavedNet{};
}

}  // namespace runtime
