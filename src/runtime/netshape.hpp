// Network shaping: per-route injected latency before and after a request is
// handled, and canned failure answers at a given rate, all drawn from the
// network random stream so the same seed gives the same delays.
//
// Thread-safety: the enabled flag and the profile pointer are atomics read
// without the server lock; everything else (install, draws, correlation
// state) runs with the server lock held.
#pragma once

#include "json/json.hpp"
#include "runtime/store.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace runtime {

class ResponseWriter;

struct DelaySpec {
  double BaseMs = 0;
  double JitterMs = 0;
  double Correlation = 0;
  std::map<std::string, double> QuantilesMs;  // "p50", "p90", "p99"
};

struct RejectSpec {
  double Rate = 0;
  int64_t Status = 0;
  std::string Body;  // raw JSON text exactly as given ("" when absent)
  std::string BodyText;
  std::string ContentType;

  // Writes the rejection answer.
  void writeTo(ResponseWriter& w) const;
};

struct EndpointShape {
  std::optional<DelaySpec> In;
  std::optional<DelaySpec> Out;
  std::optional<RejectSpec> Reject;
};

struct NetworkProfile {
  std::string ID;
  bool EnabledByDefault = false;
  std::optional<EndpointShape> Default;
  std::optional<std::map<std::string, EndpointShape>> Endpoints;
  std::map<std::string, DelaySpec> Effects;

  // The first failure's text, or nullopt.
  std::optional<std::string> validate() const;
  // Compact JSON in field order ("body" compacted); escapeHTML as asked.
  std::string ToJSON(bool escapeHTML) const;
  // "sha256:" and the hex digest of ToJSON(true).
  std::string Digest() const { return DigestOf(ToJSON(true)); }
  // The same, of a ToJSON(true) already made.
  static std::string DigestOf(std::string_view compact);
};

// A profile as the shaper keeps it, with the texts it is known and shown by,
// made once before it is installed: they take as long as its rejection
// bodies take to read, and are never made under the server lock. Never
// changed once made.
struct PreparedProfile {
  NetworkProfile profile;
  std::string digest;  // profile.Digest()
  // Its JSON form as GET /_velmor/network shows it: ToJSON's, with each
  // rejection body as the writer writes what the reader reads of it.
  std::string shown;
};
// Prepares a profile; a scale weighs what reading its rejection bodies
// holds. Null when the scale refuses.
std::shared_ptr<const PreparedProfile> PrepareProfile(NetworkProfile p, json::Scale* scale = nullptr);

// A network body decoded, checked and its profile prepared: everything that
// applying it does not need the shaping in force for, so that it is done
// before the server lock (Server::applyNetwork applies it under the lock).
struct NetworkChange {
  std::optional<bool> Enabled;
  std::shared_ptr<const PreparedProfile> Profile;  // null: the body sets none
  std::optional<std::string> Error;  // the body is refused with this text
  // The scale refused what decoding the body would hold: nothing else is set.
  bool Refused = false;
};
// Decodes a network body: the errors of a body and of its profile, in the
// order setting it reports them. A scale weighs what the decoding holds (the
// profile made and, while each is read, its rejection bodies).
NetworkChange DecodeNetworkChange(std::string_view body, json::Scale* scale = nullptr);

// Inverse distribution through the quantiles (milliseconds).
double icdfMs(const std::map<std::string, double>& q, double u);

class NetShaper {
 public:
  bool Enabled() const { return enabled_.load(); }
  void SetEnabled(bool on) { enabled_.store(on); }
  std::shared_ptr<const PreparedProfile> Installed() const { return std::atomic_load(&installed_); }
  // The installed profile itself (sharing the prepared one's life), or null.
  std::shared_ptr<const NetworkProfile> Profile() const;
  const std::string& Source() const { return source_; }
  std::string DigestText() const;  // "" with no profile
  size_t EndpointCount() const;

  // Installs a profile (or none) with its source label; the correlation
  // state starts over. The flag is left alone. Returns the profile it
  // replaced, for its holder to let go of where it likes.
  std::shared_ptr<const PreparedProfile> install(std::shared_ptr<const PreparedProfile> p, std::string source);

  // (inbound, outbound) delays for a shaping key.
  std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> draw(const std::string& key, RandomStream& rng);
  std::optional<RejectSpec> drawReject(const std::string& key, RandomStream& rng);
  std::chrono::nanoseconds sample(const std::optional<DelaySpec>& spec, const std::string& stateKey,
                                  RandomStream& rng);

  // What GET /_velmor/network shows, taken under the lock; its text is made
  // from it afterwards.
  struct Status {
    bool enabled = false;
    std::shared_ptr<const PreparedProfile> profile;
    std::string source;  // "none" when nothing was installed
    // {"enabled", "profile", "source"}: the answer's JSON text (no newline).
    std::string JSON() const;
  };
  Status Shown() const;

  // The whole shaping state (flag, profile with its digest, correlation
  // state and source), kept while a new world is built and put back if that
  // fails.
  struct Kept {
    bool enabled = false;
    std::shared_ptr<const PreparedProfile> profile;
    std::map<std::string, double> ar;
    std::string source;
  };
  Kept Keep() const;
  void PutBack(Kept&& kept) noexcept;

 private:
  const EndpointShape* shapeFor(const NetworkProfile& p, const std::string& key) const;

  std::atomic<bool> enabled_{false};
  std::shared_ptr<const PreparedProfile> installed_;  // swapped atomically
  std::map<std::string, double> ar_;
  std::string source_ = "none";
};

// Waits the injected delays; tests install a fake.
class Delayer {
 public:
  virtual ~Delayer() = default;
  virtual void Sleep(std::chrono::nanoseconds d) = 0;
  // Ends every sleep under way and every later one at once: a shutdown past
  // its grace period must not wait out an injected delay, which a network
  // profile may make as long as it likes.
  virtual void Interrupt() {}
};
class realDelayer : public Delayer {
 public:
  void Sleep(std::chrono::nanoseconds d) override;
  void Interrupt() override;

 private:
  std::mutex mu_;  // guards interrupted_
  std::condition_variable cv_;
  bool interrupted_ = false;
};

// Removes white space outside strings; with escapeHTML also writes <, > and &
// inside strings as \u003c, \u003e, \u0026, and U+2028/U+2029 as escapes.
std::string compactJSON(std::string_view raw, bool escapeHTML);

}  // namespace runtime
