/*
 * Holds the process-wide store of kept lists: a map from identity to a type-erased list, and an
 * order of use that decides which goes first when a limit is passed. Find, Put and Drop expect the
 * caller to hold Lock(), as keptList does across all its steps; DropAll, Lists and Bytes take it
 * themselves and must not be called with it held.
 */
#include "twin/kept_list.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <unordered_map>

namespace twin::kept {

namespace {

struct Slot {
  std::shared_ptr<void> list;
  const void* tag = nullptr;
  uint64_t stamp = 0;
  size_t bytes = 0;
  std::list<std::string>::iterator age;
};

// Guarded by Lock().
struct Kept {
  std::unordered_map<std::string, Slot> slots;
  std::list<std::string> ages;  // identities, least recently used first
  size_t bytes = 0;
};

Kept& kept() {
  static Kept* k = new Kept();  // process-wide, never destroyed
  return *k;
}

std::atomic<uint64_t> walks{0};

void erase(Kept& k, std::unordered_map<std::string, Slot>::iterator it) {
  k.bytes -= it->second.bytes;
  k.ages.erase(it->second.age);
  k.slots.erase(it);
}

}  // namespace

std::mutex& Lock() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

std::shared_ptr<void> Find(const std::string& identity, const void* tag, uint64_t& stamp) {
  Kept& k = kept();
  auto it = k.slots.find(identity);
  // The list is stored as void, so a tag of another Fields type must count as not found before
  // keptList casts it.
  if (it == k.slots.end() || it->second.tag != tag) return nullptr;
  k.ages.splice(k.ages.end(), k.ages, it->second.age);
  stamp = it->second.stamp;
  return it->second.list;
}

void Put(const std::string& identity, const void* tag, std::shared_ptr<void> list, uint64_t stamp, size_t bytes) {
  Kept& k = kept();
  if (auto it = k.slots.find(identity); it != k.slots.end()) erase(k, it);
  // The identity is kept twice (the map's key, the order's entry).
  bytes += 2 * (identity.size() + sizeof(std::string)) + sizeof(Slot);
  // The old list is already erased, so one too heavy to keep leaves nothing stale behind.
  if (bytes > kBytes) return;
  k.ages.push_back(identity);
  try {
    k.slots.emplace(identity, Slot{std::move(list), tag, stamp, bytes, std::prev(k.ages.end())});
  } catch (...) {
    // Takes back the order's entry, since each one must have a slot for eviction to find.
    k.ages.pop_back();
    throw;
  }
  // The new list is last in the order and fits alone, so eviction stops before reaching it.
  k.bytes += bytes;
  while (k.slots.size() > kLists || k.bytes > kBytes) erase(k, k.slots.find(k.ages.front()));
}

void Drop(const std::string& identity) {
  Kept& k = kept();
  if (auto it = k.slots.find(identity); it != k.slots.end()) erase(k, it);
}

void DropAll() {
  // Let go after the lock: a reader that waits for it does not wait for the
  // lists to be freed.
  std::unordered_map<std::string, Slot> slots;
  std::list<std::string> ages;
  {
    std::lock_guard<std::mutex> lk(Lock());
    Kept& k = kept();
    slots.swap(k.slots);
    ages.swap(k.ages);
    k.bytes = 0;
  }
}

size_t Lists() {
  std::lock_guard<std::mutex> lk(Lock());
  return kept().slots.size();
}

size_t Bytes() {
  std::lock_guard<std::mutex> lk(Lock());
  return kept().bytes;
}

uint64_t Walks() { return walks.load(std::memory_order_relaxed); }
void CountWalk() { walks.fetch_add(1, std::memory_order_relaxed); }

void Differs(const std::string& identity, size_t keptEntries, size_t walked) {
  std::fprintf(stderr, "kept list %s differs from the world: %zu entries kept, %zu walked\n", identity.c_str(),
               keptEntries, walked);
  std::abort();
}

}  // namespace twin::kept
