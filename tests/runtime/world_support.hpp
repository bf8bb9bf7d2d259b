// Shared helpers of the seeding, scenario and control-plane tests: a small
// register manifest, file trees for scenario packs, gzip, environment guards,
// a virtual wall clock for tapes, and the world's whole state as text.
#pragma once

#include "support/gzip.hpp"

#include "runtime/embedded.hpp"
#include "runtime/manifest.hpp"
#include "runtime/scenario.hpp"
#include "runtime/scenarios.hpp"
#include "runtime/server.hpp"

#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace worldtest {

// state_user as the twin declares it, a note register with one required and
// four optional fields, a plain register without fields, and the two
// reserved kinds.
inline runtime::SeedManifest TestManifest() {
  using runtime::FieldSpec;
  runtime::SeedManifest m;
  m.Registers.push_back({"state_clock", "clock", {}, {}});
  m.Registers.push_back({"state_free", "document_collection", {}, {}});
  m.Registers.push_back({"state_note", "document_collection", {"id"},
                         {{"a", "string", "", false},
                          {"b", "string", "", false},
                          {"body", "string", "", true},
                          {"c", "string", "", false},
                          {"d", "string", "", false}}});
  m.Registers.push_back({"state_rand", "entropy", {}, {}});
  m.Registers.push_back({"state_user", "document_collection", {"login"},
                         {{"avatar_url", "string", "", true},
                          {"gravatar_id", "string", "", false},
                          {"html_url", "string", "", true},
                          {"id", "integer", "", true},
                          {"login", "string", "", true},
                          {"node_id", "string", "", true},
                          {"site_admin", "boolean", "", true},
                          {"type", "string", "", true},
                          {"url", "string", "", true},
                          {"user_view_type", "string", "", false}}});
  return m;
}

// A complete state_user record as JSON text.
inline std::string UserJSON(const std::string& login, int id) {
  return "{\"avatar_url\":\"https://avatars.example.com/u/" + std::to_string(id) +
         "\",\"gravatar_id\":\"\",\"html_url\":\"https://example.com/" + login + "\",\"id\":" + std::to_string(id) +
         ",\"login\":\"" + login + "\",\"node_id\":\"n-" + login +
         "\",\"site_admin\":false,\"type\":\"User\",\"url\":\"https://api.example.com/users/" + login +
         "\",\"user_view_type\":\"public\"}";
}

inline std::shared_ptr<const runtime::EmbeddedFS> Tree(std::map<std::string, std::string> files) {
  return std::make_shared<const runtime::EmbeddedFS>(std::move(files));
}

using testgzip::Gzip;

// Sets (or, with nullopt, removes) an environment variable for a scope.
class EnvGuard {
 public:
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Clears every variable the runtime reads while a Server is built.
struct CleanEnv {
  EnvGuard a{"VELMOR_SEED_GATE", std::nullopt};
  EnvGuard b{"VELMOR_SCENARIO", std::nullopt};
  EnvGuard c{"VELMOR_NETWORK", std::nullopt};
  EnvGuard d{"VELMOR_EGRESS_RETAIN", std::nullopt};
  EnvGuard e{"VELMOR_SEED", std::nullopt};
  EnvGuard f{"VELMOR_EVENTS", std::nullopt};
  EnvGuard g{"VELMOR_GATEWAY_TOKEN", std::nullopt};
  EnvGuard h{"VELMOR_PRESERVE_SERVICE_URLS", std::nullopt};
};

// Virtual wall time: sleeping jumps to the deadline at once. After `budget`
// sleeps it blocks until the tape is stopped.
class VirtualClock : public runtime::TapeClock {
 public:
  explicit VirtualClock(int budget) : budget_(budget) {}
  TimePoint Now() override {
    std::lock_guard<std::mutex> lk(mu_);
    return now_;
  }
  void SleepUntil(TimePoint t, const std::function<bool()>& stopped) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      sleeps_.push_back(t - TimePoint());
      if (budget_-- > 0) {
        if (t > now_) now_ = t;
        return;
      }
      parked_ = true;
    }
    cv_.notify_all();
    while (!stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits (without a time limit) until the tape has used its budget.
  void WaitParked() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return parked_; });
  }
  void WaitReleased() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return released_; });
  }
  // Whether a parked tape was stopped.
  bool Released() {
    std::lock_guard<std::mutex> lk(mu_);
    return released_;
  }
  std::vector<std::chrono::milliseconds> Sleeps() {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<std::chrono::milliseconds> out;
    for (auto d : sleeps_) out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_{};
  int budget_;
  bool parked_ = false, released_ = false;
  std::vector<TimePoint::duration> sleeps_;
};

// Everything the world's life may change, as text: the clock, random seed and
// counter "k", the active scenario, the records of state_note and
// state_user, the network shaping, both logs, and the heap's setting.
inline std::string Everything(runtime::Server& s) {
  std::lock_guard<std::mutex> lk(s.mu());
  runtime::Registers regs = s.regs();
  regs.SetJournal(nullptr);
  std::string out = "clock " + runtime::FormatRFC3339Nano(regs.Now()) + " seed " + std::to_string(regs.SeedValue()) +
                    " k " + std::to_string(regs.Counter("k")) + " draws " + std::to_string(regs.Rng().Next()) + " " +
                    std::to_string(regs.NetRng().Next()) + "\n";
  const auto active = s.ActiveScenario();
  out += "active " + (active ? active->Name + " " + std::to_string(active->Gen) : std::string("none")) + "\n";
  for (const char* reg : {"state_note", "state_user"})
    s.store().ForEach(reg, [&](const std::string& k, const runtime::Record& r) {
      out += std::string(reg) + "/" + k + " " + json::ToString(*r) + "\n";
    });
  const runtime::Server::NetworkView net = s.networkView();
  out += "network " + std::string(net.enabled ? "on " : "off ") + net.source + " " + net.digest + "\n";
  for (const runtime::EgressEvent& e : s.egress().EventsSince(0).first) out += "effect " + json::ToString(e.ToJSON()) + "\n";
  out += "effects " + std::to_string(s.egress().Len()) + "\n";
  for (const runtime::Event& e : s.activity().Events()) out += "event " + json::ToString(e.ToJSON()) + "\n";
  return out + "heap top pad " + std::to_string(runtime::HeapTopPad()) + "\n";
}

}  // namespace worldtest
