#include "runtime/store.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <utility>

namespace runtime {

namespace {

// The name under which the journal keeps one undo step of a stored record:
// 'p' for the record a key holds (put or deleted), 'c' for the contents of
// a record changed in place.
std::string undoName(char kind, std::string_view reg, std::string_view key) {
  std::string name(1, kind);
  name.append(reg);
  name.push_back('\0');
  name.append(key);
  return name;
}

#ifdef QUAYSIDE_CHECK_WORLD
uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

uint64_t leafDigest(const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::string: {
      const boost::json::string& t = v.get_string();
      return mix(std::hash<std::string_view>{}(std::string_view(t.data(), t.size())) ^ 1);
    }
    case boost::json::kind::int64: return mix(static_cast<uint64_t>(v.get_int64()) ^ 0x200);
    case boost::json::kind::uint64: return mix(v.get_uint64() ^ 0x300);
    case boost::json::kind::double_: {
      const double d = v.get_double();
      uint64_t bits = 0;
      std::memcpy(&bits, &d, sizeof bits);
      return mix(bits ^ 0x400);
    }
    case boost::json::kind::bool_: return mix(v.get_bool() ? 0x501 : 0x500);
    default: return mix(0x600);
  }
}

// A digest of a value in which an object's member order does not count (a
// rollback may put a member back at the end). Walked without recursion: a
// stored body may be as deep as the reader allows.
uint64_t digest(const json::Value& root) {
  struct Frame {
    const json::Value* v;
    size_t next;
    uint64_t acc;
  };
  auto size = [](const json::Value& v) { return v.is_object() ? v.get_object().size() : v.get_array().size(); };
  std::vector<Frame> stack;
  // Folds the digest of the child just finished into its parent, the top frame.
  auto fold = [&stack](uint64_t d) {
    Frame& p = stack.back();
    if (p.v->is_object()) {
      const boost::json::string_view k = (p.v->get_object().begin() + static_cast<std::ptrdiff_t>(p.next - 1))->key();
      p.acc += mix(std::hash<std::string_view>{}(std::string_view(k.data(), k.size())) ^ d);
    } else {
      p.acc = mix(p.acc ^ d);
    }
  };
  if (!root.is_object() && !root.is_array()) return leafDigest(root);
  stack.push_back({&root, 0, root.is_object() ? 0x700ULL : 0x800ULL});
  while (true) {
    Frame& f = stack.back();
    if (f.next == size(*f.v)) {
      const uint64_t d = mix(f.acc + f.next);
      stack.pop_back();
      if (stack.empty()) return d;
      fold(d);
      continue;
    }
    const json::Value& child = f.v->is_object()
                                   ? (f.v->get_object().begin() + static_cast<std::ptrdiff_t>(f.next))->value()
                                   : f.v->get_array()[f.next];
    ++f.next;
    if (child.is_object() || child.is_array()) {
      stack.push_back({&child, 0, child.is_object() ? 0x700ULL : 0x800ULL});  // f is not used after this
    } else {
      fold(leafDigest(child));
    }
  }
}

uint64_t digest(const json::Object& rec) {
  // One member at a time, so the record itself is never copied into a value.
  uint64_t acc = 0x700;
  for (const auto& kv : rec) {
    const boost::json::string_view k = kv.key();
    acc += mix(std::hash<std::string_view>{}(std::string_view(k.data(), k.size())) ^ digest(kv.value()));
  }
  return mix(acc + rec.size());
}
#endif

}  // namespace

// ---- Store -------------------------------------------------------------------

void Store::SetJournal(Journal* j) {
  journal_ = j;
  if (!j) return;
  j->SetWatcher([this](Journal::Moment m) {
    // A record opened by Edit is changed no more once the request (or the
    // step outside one) that opened it is over: it is filed for good before
    // the next one begins, and index reads stop filing it again.
    if (m == Journal::Moment::Began) settleTouched();
#ifdef QUAYSIDE_CHECK_WORLD
    checkHandedOut(m);
#endif
  });
}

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

#ifdef QUAYSIDE_CHECK_WORLD
void Store::handOut(std::string_view reg, std::string_view key, const Record& rec) const {
  if (!rec || !recording()) return;
  if (stored_.count(rec.get())) return;
  if (handedOut_.count(rec.get())) return;
  // Made whole before it goes in: an allocation that fails leaves no entry
  // without its record behind.
  HandedOut h{std::string(reg), std::string(key), rec, digest(*rec), false};
  handedOut_.emplace(rec.get(), std::move(h));
}

void Store::checkHandedOut(Journal::Moment m) {
  if (m != Journal::Moment::Began) {
    // The check itself needs memory (the digest's walk); where there is
    // none, it is skipped rather than turned into the request's failure.
    try {
      verifyHandedOut(m);
    } catch (const std::bad_alloc&) {
    }
  }
  handedOut_.clear();
  stored_.clear();
}

void Store::verifyHandedOut(Journal::Moment m) const {
  for (const auto& [obj, h] : handedOut_) {
    // A record opened through Edit may have changed, unless the request
    // was taken back: then it must be as it was.
    if (h.opened && m == Journal::Moment::Committed) continue;
    if (digest(*h.rec) == h.digest) continue;
    std::fprintf(stderr,
                 m == Journal::Moment::Committed
                     ? "quayside: record %s/%s was changed in place without Store::Edit\n"
                     : "quayside: record %s/%s is not as it was after a rollback\n",
                 h.reg.c_str(), h.key.c_str());
    std::abort();
  }
}
#endif

void Store::SetActor(std::string_view login) { actor_ = login.empty() ? "member" : std::string(login); }

void Store::SetOwnerScoped(std::map<std::string, std::string> ownerScoped) {
  ++gen_;
  ownerScoped_.clear();
  for (auto& [k, v] : ownerScoped) ownerScoped_.emplace(k, v);
  // A register's records may now be kept apart by owner: made again on use.
  indexes_.clear();
  touched_.clear();
}

const std::string* Store::ownerField(std::string_view reg) const {
  if (ownerScoped_.empty()) return nullptr;
  auto it = ownerScoped_.find(reg);
  return it == ownerScoped_.end() ? nullptr : &it->second;
}

std::string Store::ownerOf(std::string_view reg, const json::Object* rec) const {
  const std::string* field = ownerField(reg);
  if (!field) return {};
  std::string_view owner = StringField(rec, *field);
  return owner.empty() ? actor_ : std::string(owner);
}

const Store::Register* Store::find(std::string_view reg) const {
  if (ownerField(reg)) {
    auto it = ownerData_.find(reg);
    if (it == ownerData_.end()) return nullptr;
    auto jt = it->second.find(actor_);
    return jt == it->second.end() ? nullptr : &jt->second;
  }
  auto it = data_.find(reg);
  return it == data_.end() ? nullptr : &it->second;
}

Store::Register* Store::findMut(std::string_view reg) {
  return const_cast<Register*>(static_cast<const Store*>(this)->find(reg));
}

Store::Register& Store::ensure(std::string_view reg, const json::Object* rec) {
  if (ownerField(reg)) {
    auto& owners = ownerData_[std::string(reg)];
    return owners[ownerOf(reg, rec)];
  }
  auto it = data_.find(reg);
  if (it == data_.end()) it = data_.emplace(std::string(reg), Register{}).first;
  return it->second;
}

Record Store::Get(std::string_view reg, std::string_view key) const {
  ++reads_;
  const Register* r = find(reg);
  if (!r) return nullptr;
  auto it = r->find(key);
  if (it == r->end()) return nullptr;
  handOut(reg, key, it->second);
  return it->second;
}

void Store::Put(std::string_view reg, std::string_view key, Record rec) {
  ++gen_;
  if (!rec) rec = NewRecord();
  if (const std::string* field = ownerField(reg)) {
    const std::string owner = ownerOf(reg, rec.get());
    (*rec)[*field] = owner;
  }
#ifdef QUAYSIDE_CHECK_WORLD
  if (recording() && !handedOut_.count(rec.get())) stored_.insert(rec.get());
#endif
  Register& r = ensure(reg, rec.get());
  auto it = r.find(key);
  // A register's map stays where it is for the life of the world (only
  // Clear, which no request makes, drops one), so an undo step may hold it.
  // The step is recorded before the change: a change that then fails leaves
  // a step that finds the register as it was and changes nothing.
  if (it == r.end()) {
    if (recording())
      journal_->OnUndo(
          [this, &r, g = std::string(reg), k = std::string(key)] {
            ++gen_;
            r.erase(k);
            refile(g, k);
          },
          undoName('p', reg, key));
    r.emplace(std::string(key), std::move(rec));
  } else {
    if (recording())
      journal_->OnUndo(
          [this, &r, g = std::string(reg), k = it->first, old = it->second]() mutable {
            ++gen_;
            r.insert_or_assign(k, std::move(old));
            refile(g, k);
          },
          undoName('p', reg, key));
    it->second = std::move(rec);
  }
  refile(reg, key);
}

void Store::Delete(std::string_view reg, std::string_view key) {
  ++gen_;
  Register* r = findMut(reg);
  if (!r) return;
  auto it = r->find(key);
  if (it == r->end()) return;
  if (recording())
    journal_->OnUndo(
        [this, r, g = std::string(reg), k = it->first, old = it->second]() mutable {
          ++gen_;
          r->insert_or_assign(k, std::move(old));
          refile(g, k);
        },
        undoName('p', reg, key));
  r->erase(it);
  refile(reg, key);
}

Record Store::Edit(std::string_view reg, std::string_view key, std::string_view growing) {
  Record rec = Get(reg, key);
  if (!rec) return nullptr;
  // The change in place that follows is filed by the indexes' next read.
  if (auto ix = indexes_.find(reg); ix != indexes_.end() && !ix->second.empty()) touched_[ix->first].emplace(key);
  preserve(rec, reg, key, growing);
#ifdef QUAYSIDE_CHECK_WORLD
  if (auto it = handedOut_.find(rec.get()); it != handedOut_.end()) it->second.opened = true;
#endif
  return rec;
}

void Store::preserve(const Record& rec, std::string_view reg, std::string_view key, std::string_view growing) {
  if (!recording()) return;
  // A copy already kept in this span restores the record as it was.
  std::string name = undoName('c', reg, key);
  if (journal_->Holds(name)) return;
  json::Object kept;
  bool grows = false;
  size_t size = 0;
  for (const auto& kv : *rec) {
    if (!growing.empty() && kv.key() == growing && kv.value().is_object()) {
      grows = true;
      size = kv.value().get_object().size();
      continue;
    }
    kept.emplace(kv.key(), kv.value());
  }
  journal_->OnUndo(
      [this, rec, kept = std::move(kept), grows, size, member = std::string(growing), g = std::string(reg),
       k = std::string(key)]() mutable {
        ++gen_;
        json::Value map;
        if (json::Value* v = grows ? rec->if_contains(member) : nullptr; v && v->is_object()) map = std::move(*v);
        *rec = std::move(kept);
        if (map.is_object()) {
          // Keys added to an object go to its end, and erasing the last one
          // moves nothing else.
          json::Object& o = map.get_object();
          while (o.size() > size) o.erase(std::prev(o.end()));
          rec->emplace(member, std::move(map));
        }
        refile(g, k);
      },
      std::move(name));
}

std::vector<Record> Store::All(std::string_view reg) const {
  std::vector<Record> out;
  if (const Register* r = find(reg)) {
    reads_ += r->size();
    out.reserve(r->size());
    for (const auto& [k, v] : *r) {
      handOut(reg, k, v);
      out.push_back(v);
    }
  }
  return out;
}

std::vector<std::string> Store::Keys(std::string_view reg) const {
  std::vector<std::string> out;
  if (const Register* r = find(reg)) {
    reads_ += r->size();
    out.reserve(r->size());
    for (const auto& [k, v] : *r) out.push_back(k);
  }
  return out;
}

Record Store::Lookup(std::string_view reg, std::string_view field, std::string_view value) const {
  if (value.empty()) return nullptr;
  const Register* r = find(reg);
  if (!r) return nullptr;
  auto it = r->find(value);
  if (it != r->end()) {
    handOut(reg, it->first, it->second);
    return it->second;
  }
  for (const auto& [k, rec] : *r) {
    ++reads_;
    const json::Value* v = Field(rec, field);
    if (v && v->is_string() && std::string_view(v->get_string().data(), v->get_string().size()) == value) {
      handOut(reg, k, rec);
      return rec;
    }
  }
  return nullptr;
}

std::vector<Record> Store::Query(std::string_view reg, const std::function<bool(const json::Object&)>& pred) const {
  std::vector<Record> out;
  if (const Register* r = find(reg)) {
    reads_ += r->size();
    for (const auto& [k, v] : *r) {
      if (!pred(*v)) continue;
      handOut(reg, k, v);
      out.push_back(v);
    }
  }
  return out;
}

size_t Store::Count(std::string_view reg) const {
  const Register* r = find(reg);
  return r ? r->size() : 0;
}

void Store::ForEach(std::string_view reg, const std::function<void(const std::string&, const Record&)>& f) const {
  if (const Register* r = find(reg)) {
    for (const auto& [k, v] : *r) {
      ++reads_;
      handOut(reg, k, v);
      f(k, v);
    }
  }
}

Record Store::seedTarget(std::string_view reg, std::string_view key, const json::Object& rec) const {
  if (ownerField(reg)) {
    auto it = ownerData_.find(reg);
    if (it == ownerData_.end()) return nullptr;
    auto jt = it->second.find(ownerOf(reg, &rec));
    if (jt == it->second.end()) return nullptr;
    auto kt = jt->second.find(key);
    return kt == jt->second.end() ? nullptr : kt->second;
  }
  return Get(reg, key);
}

std::set<std::string> Store::PostMergeFields(std::string_view reg, std::string_view key,
                                             const json::Object& rec) const {
  std::set<std::string> out;
  if (Record existing = seedTarget(reg, key, rec))
    for (const auto& kv : *existing) out.emplace(kv.key().data(), kv.key().size());
  for (const auto& kv : rec) out.emplace(kv.key().data(), kv.key().size());
  return out;
}

void Store::Seed(const World& world) {
  ++gen_;
  for (const auto& [reg, records] : world) {
    for (const auto& [key, rec] : records) {
      if (!rec) continue;
      if (Record existing = seedTarget(reg, key, *rec)) {
        if (existing != rec)
          for (const auto& kv : *rec) (*existing)[kv.key()] = kv.value();
        Put(reg, key, existing);
      } else {
        Put(reg, key, rec);
      }
    }
  }
}

void Store::Clear() {
  ++gen_;
  data_.clear();
  ownerData_.clear();
  indexes_.clear();
  touched_.clear();
}

// ---- indexes -------------------------------------------------------------------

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

// ---- random streams ------------------------------------------------------------

uint64_t RandomStream::Next() {
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

double RandomStream::Float64() {
  for (;;) {
    const double f = static_cast<double>(Int63()) / 9223372036854775808.0;
    if (f < 1.0) return f;
  }
}

// ---- Registers -------------------------------------------------------------------

Instant BuiltinEpoch() { return Instant::FromUnix(1767225600); }  // 2026-01-01T00:00:00Z

namespace {
constexpr uint64_t kNetSalt = 0x4E455457;  // "NETW"
}

Registers::Registers() : initialClock_(BuiltinEpoch()) { Reset(); }

void Registers::keepAll() {
  if (!recording()) return;
  journal_->OnUndo([this, seqs = seqs_, clock = clock_, steps = steps_, rng = rng_, netRng = netRng_,
                    seed = seed_]() mutable {
    ++gen_;
    seqs_ = std::move(seqs);
    clock_ = clock;
    steps_ = steps;
    rng_ = rng;
    netRng_ = netRng;
    seed_ = seed;
  });
}

int64_t Registers::NextSeq(std::string_view kind) {
  ++gen_;
  auto it = seqs_.find(kind);
  // Recorded before the counter is made or moved.
  if (recording())
    journal_->OnUndo([this, k = std::string(kind), old = it == seqs_.end() ? 0 : it->second] {
      ++gen_;
      if (old == 0) {
        seqs_.erase(k);
      } else {
        seqs_[k] = old;
      }
    });
  if (it == seqs_.end()) it = seqs_.emplace(std::string(kind), 0).first;
  if (it->second < std::numeric_limits<int64_t>::max()) ++it->second;
  return it->second;
}

void Registers::AdvanceSeqTo(std::string_view kind, int64_t value) {
  if (recording() && Counter(kind) < value)
    journal_->OnUndo([this, k = std::string(kind), old = Counter(kind)] {
      ++gen_;
      if (old == 0) {
        seqs_.erase(k);
      } else {
        seqs_[k] = old;
      }
    });
  auto it = seqs_.find(kind);
  if (it == seqs_.end()) {
    if (value <= 0) return;
    seqs_.emplace(std::string(kind), value);
  } else if (it->second < value) {
    it->second = value;
  } else {
    return;
  }
  ++gen_;  // a counter moved: answers kept before no longer hold
}

int64_t Registers::Counter(std::string_view kind) const {
  auto it = seqs_.find(kind);
  return it == seqs_.end() ? 0 : it->second;
}

std::string UUIDShaped(int64_t n) {
  const auto u = static_cast<uint64_t>(n);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%08llx-%04llx-4%03llx-8%03llx-%012llx",
                static_cast<unsigned long long>(u & 0xFFFFFFFFULL),
                static_cast<unsigned long long>((u >> 32) & 0xFFFFULL),
                static_cast<unsigned long long>((u >> 48) & 0xFFFULL),
                static_cast<unsigned long long>(u & 0xFFFULL), static_cast<unsigned long long>(u));
  return buf;
}

std::string Registers::NextUUID(std::string_view kind) { return UUIDShaped(NextSeq(kind)); }

Instant Registers::Now() const { return clock_.AddMillis(steps_); }

Instant Registers::SampleStep() {
  if (recording()) journal_->OnUndo([this, old = steps_] { steps_ = old; });
  if (steps_ < std::numeric_limits<int64_t>::max()) ++steps_;
  return Now();
}

void Registers::SetClock(Instant clock) {
  keepAll();
  ++gen_;
  clock_ = clock;
  steps_ = 0;
}

void Registers::Seed(int64_t n) {
  keepAll();
  ++gen_;
  seed_ = n;
  rng_ = RandomStream(static_cast<uint64_t>(n));
  netRng_ = RandomStream(static_cast<uint64_t>(n) ^ kNetSalt);
}

void Registers::Reset() {
  keepAll();
  ++gen_;
  seqs_.clear();
  clock_ = initialClock_;
  steps_ = 0;
  rng_ = RandomStream(static_cast<uint64_t>(seed_));
  netRng_ = RandomStream(static_cast<uint64_t>(seed_) ^ kNetSalt);
}

}  // namespace runtime
