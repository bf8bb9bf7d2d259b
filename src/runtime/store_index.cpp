// The store's secondary indexes: made on first read, kept current by every
// change made through the store.
#include "runtime/store.hpp"

#include <new>
#include <utility>

namespace runtime {

void Store::settleTouched() {
  try {
    for (auto& [reg, keys] : touched_) {
      while (!keys.empty()) refile(reg, *keys.begin());  // refile drops the key
    }
    touched_.clear();
  } catch (const std::bad_alloc&) {
    // What is left stays touched, and index reads go on filing it again.
  }
}

void Store::SecondaryIndex::unfile(std::string_view key) {
  auto f = filed.find(key);
  if (f == filed.end()) return;
  for (const IndexEntry& e : f->second) {
    auto m = map.find(e.key);
    if (m == map.end()) continue;
    auto v = m->second.find(e.value);
    if (v == m->second.end()) continue;
    v->second.erase(f->first);
    if (v->second.empty()) m->second.erase(v);
    if (m->second.empty()) map.erase(m);
  }
  filed.erase(f);
}

void Store::SecondaryIndex::file(std::string_view key, const Record& rec) {
  if (!rec) return;
  std::vector<IndexEntry> entries;
  indexer(key, *rec, entries);
  if (entries.empty()) return;
  for (const IndexEntry& e : entries) {
    auto m = map.find(e.key);
    if (m == map.end()) m = map.emplace(e.key, IndexMap::mapped_type{}).first;
    m->second[e.value].emplace(key);
  }
  filed.insert_or_assign(std::string(key), std::move(entries));
}

void Store::refile(std::string_view reg, std::string_view key) {
  auto ix = indexes_.find(reg);
  if (ix == indexes_.end()) return;
  Record rec;
  if (auto d = data_.find(reg); d != data_.end())
    if (auto it = d->second.find(key); it != d->second.end()) rec = it->second;
  for (auto& [name, index] : ix->second) {
    index.unfile(key);
    index.file(key, rec);
  }
  if (auto t = touched_.find(reg); t != touched_.end()) {
    if (auto k = t->second.find(key); k != t->second.end()) t->second.erase(k);
  }
}

const Store::IndexMap* Store::Index(std::string_view reg, std::string_view name, const Indexer& indexer) const {
  if (ownerField(reg)) return nullptr;
  ++reads_;
  auto ix = indexes_.find(reg);
  if (ix == indexes_.end()) ix = indexes_.emplace(std::string(reg), decltype(ix->second){}).first;
  auto it = ix->second.find(name);
  const Register* r = find(reg);
  if (it == ix->second.end()) {
    it = ix->second.emplace(std::string(name), SecondaryIndex{indexer, {}, {}}).first;
    if (r) {
      reads_ += r->size();
      for (const auto& [k, rec] : *r) it->second.file(k, rec);
    }
  }
  // Records changed in place since they were filed: their present content
  // decides (kept here until stored again, as the change may go on).
  if (auto t = touched_.find(reg); t != touched_.end()) {
    for (const std::string& k : t->second) {
      Record rec;
      if (r)
        if (auto kt = r->find(k); kt != r->end()) rec = kt->second;
      for (auto& [n, index] : ix->second) {
        index.unfile(k);
        index.file(k, rec);
      }
    }
  }
  return &it->second.map;
}

std::pair<Store::IndexMap::const_iterator, Store::IndexMap::const_iterator> Store::IndexPrefix(
    const IndexMap& index, std::string_view prefix) {
  auto from = index.lower_bound(prefix);
  auto to = from;
  while (to != index.end() && std::string_view(to->first).starts_with(prefix)) ++to;
  return {from, to};
}

}  // namespace runtime
