// A bounded memo of facts derived from git objects (a test merge id, a flat
// tree, the files between two commits): each is a pure function of the
// objects named by their ids, so it is worked out once and then looked up.
//
// The key must name everything the fact was computed from: the object ids,
// and any field of a stored object record that was read on the way (a
// world may hold a record under an id that is not its content's hash; with
// the fields in the key such a world gets the answer its own records give,
// never another world's). Mutable state (refs, branch rows, whether an
// object is present at all) is never part of a fact: callers check it on
// every use, before the memo is asked. A reset need not drop the memo.
//
// A fact that a walk over many records works out (the commits between two
// commits) cannot name every field it read in its key, and depends on
// which records are there: it is kept with the stamp of the register it
// read (runtime::Store::Stamp) and with what its walk read. It is found as
// it is while the register keeps that stamp, and after a change while the
// changes made since (runtime::Store::ChangesSince) touched nothing the walk
// read: a push to one branch leaves the ranges of the others standing.
//
// Thread-safety: one small lock of its own; any thread may use a memo.
#pragma once

#include "json/json.hpp"
#include "runtime/store.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace twin {

template <class V>
class rgitFacts {
 public:
  // At most `capacity` facts are kept, weighing at most `maxWeight` together;
  // the oldest go first, and a fact heavier than that alone is not kept.
  explicit rgitFacts(size_t capacity, size_t maxWeight = std::numeric_limits<size_t>::max())
      : capacity_(capacity), maxWeight_(maxWeight) {}

  std::optional<V> Find(const std::string& key) const {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = facts_.find(key);
    if (it == facts_.end()) return std::nullopt;
    return it->second.value;
  }

  void Put(const std::string& key, V value, size_t weight = 1) {
    std::lock_guard<std::mutex> lk(mu_);
    if (capacity_ == 0 || weight > maxWeight_) return;
    if (auto it = facts_.find(key); it != facts_.end()) {
      weight_ -= it->second.weight;
      it->second = Kept{std::move(value), weight};
      weight_ += weight;
    } else {
      // The key goes in the order first, and comes out again when the fact
      // cannot be kept (out of memory): every kept fact is in the order, so
      // eviction never reads an empty order.
      order_.push_back(key);
      try {
        facts_.emplace(key, Kept{std::move(value), weight});
      } catch (...) {
        order_.pop_back();
        throw;
      }
      weight_ += weight;
    }
    while (facts_.size() > capacity_ || weight_ > maxWeight_) {
      auto oldest = facts_.find(order_.front());
      weight_ -= oldest->second.weight;
      facts_.erase(oldest);
      order_.pop_front();
    }
  }

  size_t Size() const {
    std::lock_guard<std::mutex> lk(mu_);
    return facts_.size();
  }

 private:
  struct Kept {
    V value;
    size_t weight = 0;
  };
  mutable std::mutex mu_;
  size_t capacity_;
  size_t maxWeight_;
  size_t weight_ = 0;
  std::unordered_map<std::string, Kept> facts_;
  std::deque<std::string> order_;  // keys, oldest first
};

using rgitFactMemo = rgitFacts<std::string>;

// The key of a fact from its parts, joined so that no two part lists give
// the same key.
std::string rgitFactKey(std::initializer_list<std::string_view> parts);

// ---- the commits between two commits -------------------------------------------

// Texts a walk read (keys of records it found, ids it looked for and did
// not find), each with a letter of the reader's that says which, kept as
// 64-bit digests: a change to a text that merely shares a digest with one
// of them makes the fact anew, and never keeps a wrong one.
class rgitReadSet {
 public:
  void Add(char kind, std::string_view text);
  // Sorts what was added; Has needs it.
  void Seal();
  bool Has(char kind, std::string_view text) const;
  size_t Size() const { return digests_.size(); }

 private:
  std::vector<uint64_t> digests_;
};

// The commits reachable from a head and not from a base, as one reader lists
// them (an array of texts: commit ids, or the keys of their rows, in the
// reader's order; JSON, so that an answer can read them in place), the
// records the walk that found them read (a kept fact carries the cost that
// made it, so a reader that charges its walks can charge the same whether
// it found the fact or made it), and what the walk read, for telling
// whether a change touched it.
struct rgitRangeFact {
  json::Value ids = json::Array();
  uint64_t cost = 0;
  rgitReadSet read;
  // A record the walk read inside (a git record's objects): which object it
  // was, and the ids the walk looked for in it and found nothing under.
  std::weak_ptr<const json::Object> within;
  std::vector<std::string> absent;
  // The walk ended before it was done (its reader's budget): never kept.
  bool cut = false;
};

// The texts as a JSON array, for rgitRangeFact::ids.
json::Value rgitIdTexts(const std::vector<std::string>& ids);

struct rgitRangeFound {
  std::shared_ptr<const rgitRangeFact> fact;
  bool made = false;  // by this call's make(), not found kept
};

// Whether the changes made to the register since a fact was made leave
// what its walk read as it was.
using rgitRangeCheck =
    std::function<bool(const rgitRangeFact& fact, const std::vector<runtime::Store::Change>& changes)>;

// The fact kept under `key` (which names the reader, the rules it walks by,
// the head and the base) while the register `reg` of the store holds what
// it was worked out from (the same stamp, or changes since that `unchanged`
// finds harmless), else the one make() works out from that register now,
// kept then unless the register is unsettled (stamp 0) or the walk was cut. At most
// kRgitRangeFacts facts of kRgitRangeIds ids together are kept; a fact of
// more ids is made every time it is asked for. Called under the server lock
// (it reads the store).
rgitRangeFound rgitCommitRange(const runtime::Store* store, std::string_view reg, const std::string& key,
                               const rgitRangeCheck& unchanged, const std::function<rgitRangeFact()>& make);

// Room for the ranges of a few long pull requests at once (7 of 40,000
// commits, say, about 40 MB): a document that lists more than the memo
// holds walks again every range it lists, each evicting the next.
inline constexpr size_t kRgitRangeFacts = 1024;
inline constexpr size_t kRgitRangeIds = size_t{1} << 19;

// How many facts rgitCommitRange has made in this process: the walks made,
// never reset.
uint64_t rgitRangeWalks();

}  // namespace twin
