// Lists of one register's records, chosen and ordered by a reader's rule and
// kept across requests, so that a read of a page, a count or a summary of
// many records (a pull request's reviews, an issue's comments) costs what it
// shows rather than a walk of everything behind it.
//
// A kept list is made by one walk of the register, and kept with the
// register's stamp (runtime::Store::Stamp). On its next use at another stamp
// it is brought up to date from the changes made since
// (runtime::Store::ChangesSince): each changed record is chosen again by the
// same rule and moved to its place. When the changes cannot be told key by
// key (a reset, a rollback, too many at once, a register not settled) the
// list is made again by a walk, so a kept list always holds exactly what a
// walk would choose now: the same records in the same order. Test builds
// (QUAYSIDE_CHECK_WORLD) make it again on every use and stop the process
// where the two differ.
//
// A rule must choose a record by its key and content alone, with whatever
// else it reads named in its identity (the reader, its parameters, the
// caller where the rule depends on it). Identities are made in one place,
// kept_identities.hpp, which lists every kept list the twin keeps.
//
// Making and bringing a list up to date count no reads
// (Store::ForEachUncounted): what a read costs is what it then reads,
// whatever ran before.
//
// Thread-safety: the kept lists have one lock of their own, held while a
// list is found, brought up to date and handed out; a list handed out is
// never changed afterwards (one still held elsewhere is copied first). The
// store is read under the server lock, as every reader of it is.
#pragma once

#include "json/json.hpp"
#include "runtime/store.hpp"
#include "runtime/values.hpp"
#include "twin/kept_identities.hpp"

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace twin {

template <class Fields>
struct KeptEntry {
  Fields fields;
  std::string key;
};

template <class Fields>
struct KeptRule {
  // Names the reader, its rule and every parameter the rule reads (two
  // rules that may choose differently never share one), and the register
  // the rule chooses from.
  KeptIdentity identity;
  // The fields of a record the list holds; nothing for one it leaves out.
  std::function<std::optional<Fields>(const std::string& key, const json::Object& rec)> select;
  // A strict weak order of the fields; entries equal under it go in key
  // order (the order a stable sort of a walk in key order gives).
  std::function<bool(const Fields&, const Fields&)> before;
};

template <class Fields>
class KeptList {
 public:
  const std::vector<KeptEntry<Fields>>& Entries() const { return entries_; }
  size_t Size() const { return entries_.size(); }
  const std::string& Key(size_t i) const { return entries_[i].key; }
  // The record of entry i as the store holds it now (a read, counted).
  runtime::ConstRecord Record(const runtime::Store& store, size_t i) const {
    return store.Get(reg_, entries_[i].key);
  }

  // ---- for keptList ----
  std::string reg_;
  std::vector<KeptEntry<Fields>> entries_;
  size_t heap_ = 0;  // what the entries' texts hold beyond the entries themselves
};

namespace kept {

// The lock every kept list is found and brought up to date under.
std::mutex& Lock();
// The list kept under the identity and the stamp it holds the register at;
// null when none is kept (or one of another type: `tag`).
std::shared_ptr<void> Find(const std::string& identity, const void* tag, uint64_t& stamp);
// Keeps the list (replacing one under the identity), weighing `bytes`; the
// least used go first while the lists weigh more than kBytes together or
// number more than kLists; a list heavier than kBytes alone is not kept.
void Put(const std::string& identity, const void* tag, std::shared_ptr<void> list, uint64_t stamp, size_t bytes);
void Drop(const std::string& identity);
// Drops every kept list: the next use of each makes it by a walk.
void DropAll();
// How many lists are kept, and what they weigh together.
size_t Lists();
size_t Bytes();
// How many lists were made by a walk (not found or brought up to date), in
// this process; never reset.
uint64_t Walks();
void CountWalk();
// A kept list and the world differ (test builds): names both and aborts.
[[noreturn]] void Differs(const std::string& identity, size_t kept, size_t walked);

inline constexpr size_t kLists = 4096;
inline constexpr size_t kBytes = size_t{64} << 20;

// The storage a text holds beyond itself (none while it fits in place).
inline size_t textHeap(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

// The storage an entry's texts hold beyond the entry: its key's, and its
// fields' (a field set with texts names them by HeapBytes(); an author
// and id pair by its author).
template <class Fields>
size_t entryHeap(const KeptEntry<Fields>& e) {
  size_t n = textHeap(e.key);
  if constexpr (requires { e.fields.HeapBytes(); }) {
    n += e.fields.HeapBytes();
  } else if constexpr (requires { textHeap(e.fields.first); }) {
    n += textHeap(e.fields.first);
  }
  return n;
}

// What a list holds in memory: its entries' room and their texts.
template <class Fields>
size_t weightOf(const KeptList<Fields>& list) {
  return list.entries_.capacity() * sizeof(KeptEntry<Fields>) + list.heap_ + sizeof(KeptList<Fields>) +
         list.reg_.capacity();
}

template <class Fields>
inline constexpr char kTag = 0;

template <class Fields>
bool entryBefore(const KeptRule<Fields>& rule, const KeptEntry<Fields>& a, const KeptEntry<Fields>& b) {
  if (rule.before(a.fields, b.fields)) return true;
  if (rule.before(b.fields, a.fields)) return false;
  return a.key < b.key;
}

template <class Fields>
std::shared_ptr<KeptList<Fields>> walk(const runtime::Store& store, const KeptRule<Fields>& rule) {
  auto list = std::make_shared<KeptList<Fields>>();
  list->reg_ = std::string(rule.identity.Register());
  store.ForEachUncounted(rule.identity.Register(), [&](const std::string& key, const runtime::ConstRecord& rec) {
    if (!rec) return;
    if (std::optional<Fields> f = rule.select(key, *rec)) {
      list->entries_.push_back({std::move(*f), key});
      list->heap_ += entryHeap(list->entries_.back());
    }
  });
  std::sort(list->entries_.begin(), list->entries_.end(),
            [&](const KeptEntry<Fields>& a, const KeptEntry<Fields>& b) { return entryBefore(rule, a, b); });
  return list;
}

// Brings the list up to date with the changed keys, in one pass over it:
// the entries of every key that held a record before are dropped, and the
// changed records the rule chooses now are merged in at their places. False
// when that would cost about as much as a walk (each change is chosen again
// as a walk chooses a record).
template <class Fields>
bool catchUp(const runtime::Store& store, const KeptRule<Fields>& rule, KeptList<Fields>& list,
             const std::vector<runtime::Store::Change>& changes) {
  const std::string_view reg = rule.identity.Register();
  if (changes.size() > 64 + store.Count(reg)) return false;
  auto before = [&](const KeptEntry<Fields>& a, const KeptEntry<Fields>& b) { return entryBefore(rule, a, b); };
  auto& entries = list.entries_;
  // (A key that held no record before the change holds no entry.)
  std::unordered_set<std::string_view> gone;
  for (const runtime::Store::Change& change : changes)
    if (change.before) gone.insert(change.key);
  if (!gone.empty()) {
    std::erase_if(entries, [&](const KeptEntry<Fields>& e) {
      if (!gone.count(e.key)) return false;
      list.heap_ -= entryHeap(e);
      return true;
    });
  }
  std::vector<KeptEntry<Fields>> added;
  for (const runtime::Store::Change& change : changes) {
    const runtime::ConstRecord rec = store.GetUncounted(reg, change.key);
    if (!rec) continue;
    if (std::optional<Fields> f = rule.select(change.key, *rec)) {
      added.push_back({std::move(*f), change.key});
      list.heap_ += entryHeap(added.back());
    }
  }
  std::sort(added.begin(), added.end(), before);
  if (added.size() <= 8) {
    for (KeptEntry<Fields>& e : added) {
      const auto at = std::upper_bound(entries.begin(), entries.end(), e, before);
      entries.insert(at, std::move(e));
    }
  } else {
    const auto middle = static_cast<std::ptrdiff_t>(entries.size());
    entries.insert(entries.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
    std::inplace_merge(entries.begin(), entries.begin() + middle, entries.end(), before);
  }
  return true;
}

#ifdef QUAYSIDE_CHECK_WORLD
template <class Fields>
void verify(const runtime::Store& store, const KeptRule<Fields>& rule, const KeptList<Fields>& list) {
  const std::shared_ptr<KeptList<Fields>> walked = walk(store, rule);
  bool same = walked->entries_.size() == list.entries_.size() && walked->heap_ == list.heap_;
  for (size_t i = 0; same && i < list.entries_.size(); ++i) {
    same = walked->entries_[i].key == list.entries_[i].key;
    if constexpr (std::equality_comparable<Fields>) same = same && walked->entries_[i].fields == list.entries_[i].fields;
  }
  if (!same) Differs(rule.identity.Text(), list.entries_.size(), walked->entries_.size());
}
#endif

}  // namespace kept

// The list the rule chooses from the register as it is now: kept, brought
// up to date, or made by a walk (and kept unless the register is not
// settled). Called under the server lock.
template <class Fields>
std::shared_ptr<const KeptList<Fields>> keptList(const runtime::Store& store, const KeptRule<Fields>& rule) {
  std::lock_guard<std::mutex> lk(kept::Lock());
  const std::string_view reg = rule.identity.Register();
  const std::string& identity = rule.identity.Text();
  const uint64_t stamp = store.Stamp(reg);
  std::shared_ptr<KeptList<Fields>> list;
  if (stamp) {
    uint64_t keptStamp = 0;
    if (auto found = kept::Find(identity, &kept::kTag<Fields>, keptStamp)) {
      list = std::static_pointer_cast<KeptList<Fields>>(std::move(found));
      if (keptStamp != stamp) {
        std::optional<std::vector<runtime::Store::Change>> changes = store.ChangesSince(reg, keptStamp);
        // The kept one and this one are all that hold it: it changes in place.
        if (changes && list.use_count() > 2) list = std::make_shared<KeptList<Fields>>(*list);
        try {
          if (!changes || !kept::catchUp(store, rule, *list, *changes)) list = nullptr;
        } catch (...) {
          kept::Drop(identity);  // half brought up to date: kept no longer
          throw;
        }
      }
    }
  }
  if (!list) {
    kept::CountWalk();
    list = kept::walk(store, rule);
  }
  if (stamp) kept::Put(identity, &kept::kTag<Fields>, list, stamp, kept::weightOf(*list));
#ifdef QUAYSIDE_CHECK_WORLD
  kept::verify(store, rule, *list);
#endif
  return list;
}

}  // namespace twin
