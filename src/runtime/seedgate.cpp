// Seeding a document into the world through the register manifest and the
// seed gate. Every Server member here runs with the server lock held.
#include "runtime/seedgate.hpp"

#include "runtime/process.hpp"
#include "runtime/server.hpp"

namespace runtime {

SeedGateMode parseSeedGateMode(std::string_view text) {
  const std::string m = ToLower(TrimSpace(text));
  if (m == "reject" || m == "strict") return SeedGateMode::Reject;
  if (m == "off" || m == "none") return SeedGateMode::Off;
  return SeedGateMode::Warn;
}

std::string_view SeedGateModeString(SeedGateMode m) {
  switch (m) {
    case SeedGateMode::Reject: return "reject";
    case SeedGateMode::Off: return "off";
    default: return "warn";
  }
}

std::string seedGapWarning(const SeedGap& gap) {
  return "velmor: WARNING \xE2\x80\x94 incomplete seed: " + gap.Register + " " + gap.message() +
         ". The twin will serve this record as though it were whole; a client that assumes the model's shape "
         "will fail on the missing keys. VELMOR_SEED_GATE=reject refuses such a seed instead.";
}

namespace {

// A seed document without a manifest: register -> key -> record, decoded
// without further checks. Null registers and records count as empty.
std::optional<World> decodeUnchecked(std::string_view doc, std::string* err) {
  json::ParseResult parsed = json::Parse(doc);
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
  for (const auto& reg : parsed.value.get_object()) {
    auto& records = seed[std::string(reg.key())];
    if (reg.value().is_null()) continue;
    if (!reg.value().is_object()) {
      *err = "json: cannot unmarshal " + kindOf(reg.value()) +
             " into Go value of type map[string]map[string]interface {}";
      return std::nullopt;
    }
    for (const auto& rec : reg.value().get_object()) {
      if (rec.value().is_null()) continue;
      if (!rec.value().is_object()) {
        *err = "json: cannot unmarshal " + kindOf(rec.value()) + " into Go value of type map[string]interface {}";
        return std::nullopt;
      }
      records[std::string(rec.key())] = MakeRecord(rec.value().get_object());
    }
  }
  return seed;
}

std::string firstError(const std::vector<SeedError>& errs) {
  const SeedError& e = errs.front();
  return e.Register + "/" + e.Key + ": " + e.Message;
}

}  // namespace

void Server::initSeeding() { seedGate_ = parseSeedGateMode(Getenv("VELMOR_SEED_GATE")); }

std::optional<std::string> Server::seedRaw(std::string_view name, std::string_view doc) {
  World seed;
  if (spec_.SeedManifest) {
    ParsedSeed parsed = spec_.SeedManifest->ParseSeed(doc);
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
  std::vector<SeedError> errs = applySeed(seed);
  if (!errs.empty())
    return std::string(name) + " rejected: " + std::to_string(errs.size()) + " incomplete record(s) (first: " +
           firstError(errs) + ")";
  return std::nullopt;
}

std::vector<SeedError> Server::applySeed(World& seed) {
  if (seedGate_ != SeedGateMode::Off && spec_.SeedManifest) {
    const std::vector<SeedGap> gaps = spec_.SeedManifest->SeedGaps(
        seed, [this](std::string_view reg, std::string_view key, const json::Object& rec) {
          return store_.PostMergeFields(reg, key, rec);
        });
    if (!gaps.empty()) {
      if (seedGate_ == SeedGateMode::Reject) {
        std::vector<SeedError> errs;
        for (const auto& g : gaps) errs.push_back({g.Register, g.Key, g.message()});
        return errs;
      }
      warnGaps(gaps);
    }
  }

  const bool hook = spec_.SeedApplied && !quietSeed_;
  std::vector<SeedChange> changes;
  if (hook) changes = seedBefore(seed);
  store_.Seed(seed);
  if (!hook) {
    ++reseedGen_;
    return {};
  }
  for (auto& ch : changes)
    if (Record now = store_.Get(ch.Register, ch.Key)) ch.After = CopyRecord(now);
  store_.SetActor("member");
  Ctx c = stepCtx();
  spec_.SeedApplied(c, changes);
  c.EndStep();
  return {};
}

std::vector<SeedChange> Server::seedBefore(const World& seed) const {
  std::vector<SeedChange> changes;
  for (const auto& [reg, records] : seed) {
    for (const auto& [key, rec] : records) {
      Record before = store_.Get(reg, key);
      changes.push_back({reg, key, before ? CopyRecord(before) : nullptr, nullptr});
    }
  }
  return changes;
}

void Server::warnGaps(const std::vector<SeedGap>& gaps) {
  for (const auto& g : gaps) {
    std::string id = g.Register + '\0' + g.Key + '\0';
    for (size_t i = 0; i < g.MissingRequired.size(); ++i) {
      if (i) id += ',';
      id += g.MissingRequired[i];
    }
    if (!warnedGaps_.insert(std::move(id)).second) continue;
    logLine(seedGapWarning(g));
  }
}

void Server::SetLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lk(logMu_);
  logSink_ = std::move(sink);
}

void Server::logLine(std::string_view line) {
  {
    std::lock_guard<std::mutex> lk(logMu_);
    if (logSink_) {
      logSink_(line);
      return;
    }
  }
  LogLine(line);
}

}  // namespace runtime
