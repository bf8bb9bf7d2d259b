#include "twin/git_facts.hpp"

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

using RangeFacts = rgitFacts<std::shared_ptr<const rgitRangeFact>>;

RangeFacts& ranges() {
  static RangeFacts* memo = new RangeFacts(kRgitRangeFacts, kRgitRangeIds);  // process-wide, never destroyed
  return *memo;
}

std::atomic<uint64_t> walks{0};

}  // namespace

rgitRangeFound rgitCommitRange(uint64_t stamp, const std::string& key, const std::function<rgitRangeFact()>& make) {
  const std::string full = stamp ? rgitFactKey({std::to_string(stamp)}) + key : std::string();
  if (stamp) {
    if (std::optional<std::shared_ptr<const rgitRangeFact>> kept = ranges().Find(full)) return {std::move(*kept), false};
  }
  walks.fetch_add(1, std::memory_order_relaxed);
  auto fact = std::make_shared<const rgitRangeFact>(make());
  if (stamp) ranges().Put(full, fact, fact->ids.is_array() ? fact->ids.get_array().size() : 0);
  return {std::move(fact), true};
}

json::Value rgitIdTexts(const std::vector<std::string>& ids) {
  json::Array out;
  out.reserve(ids.size());
  for (const std::string& id : ids) out.emplace_back(id);
  return out;
}

uint64_t rgitRangeWalks() { return walks.load(std::memory_order_relaxed); }

}  // namespace twin
