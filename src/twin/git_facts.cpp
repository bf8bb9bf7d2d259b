#include "twin/git_facts.hpp"

#include <algorithm>
#include <atomic>

namespace twin {

std::string rgitFactKey(std::initializer_list<std::string_view> parts) {
  // Each part is preceded by its length: "a\0b" and ("a", "b") stay apart.
  std::string key;
  for (std::string_view p : parts) {
    key += std::to_string(p.size());
    key += ':';
    key += p;
  }
  return key;
}

namespace {

// A kept range and the stamp of the register it was last found to hold
// what the range was worked out from.
struct KeptRange {
  std::shared_ptr<const rgitRangeFact> fact;
  uint64_t stamp = 0;
};
using RangeFacts = rgitFacts<KeptRange>;

RangeFacts& ranges() {
  static RangeFacts* memo = new RangeFacts(kRgitRangeFacts, kRgitRangeIds);  // process-wide, never destroyed
  return *memo;
}

std::atomic<uint64_t> walks{0};

// What a fact weighs against kRgitRangeIds: its ids and the ids it found
// nothing under, and its read digests at about a sixth of an id each.
size_t weightOf(const rgitRangeFact& fact) {
  return (fact.ids.is_array() ? fact.ids.get_array().size() : 0) + fact.absent.size() + fact.read.Size() / 6;
}

uint64_t digestOf(char kind, std::string_view text) {
  // FNV-1a, 64 bits: a collision only makes a fact anew.
  uint64_t h = 1469598103934665603ull;
  auto take = [&h](unsigned char c) {
    h ^= c;
    h *= 1099511628211ull;
  };
  take(static_cast<unsigned char>(kind));
  for (unsigned char c : text) take(c);
  return h;
}

}  // namespace

void rgitReadSet::Add(char kind, std::string_view text) { digests_.push_back(digestOf(kind, text)); }

void rgitReadSet::Seal() {
  std::sort(digests_.begin(), digests_.end());
  digests_.erase(std::unique(digests_.begin(), digests_.end()), digests_.end());
  digests_.shrink_to_fit();
}

bool rgitReadSet::Has(char kind, std::string_view text) const {
  return std::binary_search(digests_.begin(), digests_.end(), digestOf(kind, text));
}

rgitRangeFound rgitCommitRange(const runtime::Store* store, std::string_view reg, const std::string& key,
                               const rgitRangeCheck& unchanged, const std::function<rgitRangeFact()>& make) {
  const uint64_t stamp = store ? store->Stamp(reg) : 0;
  if (stamp) {
    if (std::optional<KeptRange> kept = ranges().Find(key)) {
      if (kept->stamp == stamp) return {std::move(kept->fact), false};
      std::optional<std::vector<runtime::Store::Change>> changes = store->ChangesSince(reg, kept->stamp);
      if (changes && unchanged(*kept->fact, *changes)) {
        // Still what the register holds: found at this stamp from now on,
        // without looking at these changes again.
        ranges().Put(key, KeptRange{kept->fact, stamp}, weightOf(*kept->fact));
        return {std::move(kept->fact), false};
      }
    }
  }
  walks.fetch_add(1, std::memory_order_relaxed);
  auto fact = std::make_shared<rgitRangeFact>(make());
  fact->read.Seal();
  std::shared_ptr<const rgitRangeFact> made = std::move(fact);
  if (stamp && !made->cut) ranges().Put(key, KeptRange{made, stamp}, weightOf(*made));
  return {std::move(made), true};
}

json::Value rgitIdTexts(const std::vector<std::string>& ids) {
  json::Array out;
  out.reserve(ids.size());
  for (const std::string& id : ids) out.emplace_back(id);
  return out;
}

uint64_t rgitRangeWalks() { return walks.load(std::memory_order_relaxed); }

}  // namespace twin
