// Shared helpers of the seeding, scenario and control-plane tests: a small
// register manifest, file trees for scenario packs, gzip, environment guards.
#pragma once

#include "support/gzip.hpp"

#include "runtime/embedded.hpp"
#include "runtime/manifest.hpp"
#include "runtime/scenario.hpp"

#include <zlib.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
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

}  // namespace worldtest
