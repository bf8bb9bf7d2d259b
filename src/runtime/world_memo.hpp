// Facts worked out from the world by pure reads (the records a list chooses
// and their order), kept while the world stays at the generation they were
// worked out in, so that the next page of the same list, or the same list
// asked for another number of rows, costs its page and not the register.
//
// A fact is kept under a key that its caller makes of everything the fact
// depends on besides the world (the list's filters and order, the path as
// sent); the acting login is added by Ctx::Remembered. The first fact of a
// newer generation drops every older one, and a fact of an older generation
// is never found, so a change to the world (through the Store, the
// Registers, or any handler that did not declare a pure read) retires every
// fact at once.
//
// Thread-safety: none; used under the server lock only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace runtime {

class WorldMemo {
 public:
  // The fact kept under key at exactly generation gen, or null.
  std::shared_ptr<const void> Find(const std::string& key, uint64_t gen) const {
    if (gen != gen_) return nullptr;
    auto it = facts_.find(key);
    return it == facts_.end() ? nullptr : it->second;
  }
  // Keeps a fact of generation gen; at most kMaxFacts of one generation.
  void Keep(std::string key, uint64_t gen, std::shared_ptr<const void> fact) {
    if (gen < gen_) return;
    if (gen > gen_ || facts_.size() >= kMaxFacts) {
      facts_.clear();
      gen_ = gen;
    }
    facts_.insert_or_assign(std::move(key), std::move(fact));
  }

 private:
  static constexpr size_t kMaxFacts = 64;
  uint64_t gen_ = 0;
  std::unordered_map<std::string, std::shared_ptr<const void>> facts_;
};

}  // namespace runtime
