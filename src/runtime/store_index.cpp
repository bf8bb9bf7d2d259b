// The store's secondary indexes: made on first read, kept current by every
// change made through the store.
#include "runtime/store.hpp"

#include <utility>

namespace runtime {

void Store::settleTouched() noexcept {
  // The rule: a record opened by Edit is changed no more once the request
  // (or the step outside one) that opened it is over. So it is filed for
  // good before the next one begins, and index reads stop filing it again;
  // without this, every record ever opened would be filed again on every
  // index read. A refile that fails drops its register's indexes, which the
  // next read makes again from the present records: nothing is left to do.
  for (auto& [reg, keys] : touched_) {
    while (!keys.empty()) refile(reg, *keys.begin());  // refile drops the key
  }
  touched_.clear();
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
  // What is filed is written down before it is filed, so that unfile finds
  // every entry a filing that fails half way has made.
  const auto at = filed.insert_or_assign(std::string(key), std::move(entries)).first;
  for (const IndexEntry& e : at->second) {
    auto m = map.find(e.key);
    if (m == map.end()) m = map.emplace(e.key, IndexMap::mapped_type{}).first;
    m->second[e.value].emplace(key);
  }
}

void Store::fileAgain(IndexSet& set, std::string_view key, const Record& rec) {
  for (auto& [tag, index] : set) {
    index.unfile(key);
    index.file(key, rec);
  }
}

void Store::refile(std::string_view reg, std::string_view key) noexcept {
  if (auto ix = indexes_.find(reg); ix != indexes_.end()) {
    Record rec;
    if (auto d = data_.find(reg); d != data_.end())
      if (auto it = d->second.find(key); it != d->second.end()) rec = it->second;
    try {
      fileAgain(ix->second, key, rec);
    } catch (...) {
      indexes_.erase(ix);
    }
  }
  if (auto t = touched_.find(reg); t != touched_.end()) {
    if (auto k = t->second.find(key); k != t->second.end()) t->second.erase(k);
  }
}

const Store::IndexMap* Store::index(std::string_view reg, const void* tag, Indexer indexer) const {
  if (ownerField(reg)) return nullptr;
  ++reads_;
  const Register* r = find(reg);
  auto ix = indexes_.find(reg);
  const SecondaryIndex* found = nullptr;
  if (ix != indexes_.end())
    if (auto it = ix->second.find(tag); it != ix->second.end()) found = &it->second;
  if (!found) {
    // Made apart and moved in once whole: a failure half way leaves no part
    // of an index for a later read to trust. The walk is the world's work,
    // not the reading document's (it happens once, for whichever read comes
    // first), so it counts no read: a document costs the same whatever ran
    // before it.
    SecondaryIndex made{indexer, {}, {}};
    if (r)
      for (const auto& [k, rec] : *r) made.file(k, rec);
    if (ix == indexes_.end()) ix = indexes_.emplace(std::string(reg), IndexSet{}).first;
    found = &ix->second.emplace(tag, std::move(made)).first->second;
  }
  // Records changed in place since they were filed: their present content
  // decides (kept here until stored again, as the change may go on).
  if (auto t = touched_.find(reg); t != touched_.end()) {
    try {
      for (const std::string& k : t->second) {
        Record rec;
        if (r)
          if (auto kt = r->find(k); kt != r->end()) rec = kt->second;
        fileAgain(ix->second, k, rec);
      }
    } catch (...) {
      indexes_.erase(ix);
      throw;
    }
  }
  return &found->map;
}

std::pair<Store::IndexMap::const_iterator, Store::IndexMap::const_iterator> Store::IndexPrefix(
    const IndexMap& index, std::string_view prefix) {
  auto from = index.lower_bound(prefix);
  auto to = from;
  while (to != index.end() && std::string_view(to->first).starts_with(prefix)) ++to;
  return {from, to};
}

}  // namespace runtime
