#include "twin/git_facts.hpp"

namespace twin {

std::optional<std::string> rgitFactMemo::Find(const std::string& key) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = facts_.find(key);
  if (it == facts_.end()) return std::nullopt;
  return it->second;
}

void rgitFactMemo::Put(const std::string& key, std::string value) {
  std::lock_guard<std::mutex> lk(mu_);
  if (capacity_ == 0) return;
  if (auto it = facts_.find(key); it != facts_.end()) {
    it->second = std::move(value);
    return;
  }
  // The key goes in the order first, and comes out again when the fact cannot
  // be kept (out of memory): every kept fact is in the order, so eviction never
  // reads an empty order.
  order_.push_back(key);
  try {
    facts_.emplace(key, std::move(value));
  } catch (...) {
    order_.pop_back();
    throw;
  }
  while (facts_.size() > capacity_) {
    facts_.erase(order_.front());
    order_.pop_front();
  }
}

size_t rgitFactMemo::Size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return facts_.size();
}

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

}  // namespace twin
