#include "runtime/store.hpp"

#include <atomic>
#include <iterator>
#include <memory>
#include <utility>

namespace runtime {

namespace {

// Stamps are drawn from one source for every store of the process, so that
// no two contents of any registers ever share one.
uint64_t drawStamp() noexcept {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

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

}  // namespace

// ---- Store -------------------------------------------------------------------

Store::Store() : storeStamp_(drawStamp()) {}

void Store::SetJournal(Journal* j) {
  journal_ = j;
  if (!j) return;
  j->SetWatcher([this](Journal::Moment m) {
    // A record opened by Edit is changed no more once the request (or the
    // step outside one) that opened it is over: it is filed for good before
    // the next one begins, and index reads stop filing it again.
    if (m == Journal::Moment::Began) settleTouched();
    // What the request changed is as it stays (or as it was again).
    settleStamps();
#ifdef QUAYSIDE_CHECK_WORLD
    checkHandedOut(m);
#endif
  });
}

void Store::SetActor(std::string_view login) { actor_ = login.empty() ? "member" : std::string(login); }

void Store::SetOwnerScoped(std::map<std::string, std::string> ownerScoped) {
  ++gen_;
  restampAll();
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

ConstRecord Store::Get(std::string_view reg, std::string_view key) const { return get(reg, key); }

Record Store::get(std::string_view reg, std::string_view key) const {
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
  const json::Object* was = it == r.end() ? nullptr : it->second.get();
  changedKey(reg, key, was, rec.get(), was == rec.get() ? How::PutBack : How::Replaced);
  // A register's map stays where it is for the life of the world (only
  // Clear, which no request makes, drops one), so an undo step may hold it.
  // The step is recorded before the change: a change that then fails leaves
  // a step that finds the register as it was and changes nothing.
  if (it == r.end()) {
    // The step names the register and key by texts the journal keeps: a
    // long request stores many new keys, and their steps allocate nothing
    // of their own.
    if (recording())
      journal_->OnUndo(
          [this, &r, g = journal_->Keep(reg), k = journal_->Keep(key)] {
            ++gen_;
            changedUnnoted(g);
            if (auto at = r.find(k); at != r.end()) r.erase(at);
            refile(g, k);
          },
          undoName('p', reg, key));
    r.emplace(std::string(key), std::move(rec));
  } else {
    if (recording()) {
      std::string name = undoName('p', reg, key);
      if (!journal_->Holds(name)) {
        // The record stays in its node (a walk of the register may be on
        // it); the step gets a node of its own, made now, for the case that
        // the key holds none by the time it runs.
        auto kept = std::make_shared<Node>(spareNode(key));
        keepForUndo(r, reg, kept, std::move(name));
        kept->mapped() = it->second;
      }
    }
    it->second = std::move(rec);
  }
  refile(reg, key);
}

ConstRecord Store::Delete(std::string_view reg, std::string_view key) {
  ++gen_;
  Register* r = findMut(reg);
  auto it = r ? r->find(key) : Register::iterator();
  if (!r || it == r->end()) {
    changed(reg);  // nothing to delete: nothing to note either
    return nullptr;
  }
  ConstRecord removed = it->second;
  changedKey(reg, key, removed.get(), nullptr, How::Replaced);
  if (recording()) {
    // The record's own node goes to the step, to be put back as it is.
    auto kept = std::make_shared<Node>();
    keepForUndo(*r, reg, kept, undoName('p', reg, key));
    *kept = r->extract(it);
  } else {
    r->erase(it);
  }
  refile(reg, key);
  return removed;
}

Store::Node Store::spareNode(std::string_view key) {
  Register one;
  one.emplace(std::string(key), nullptr);
  return one.extract(one.begin());
}

void Store::keepForUndo(Register& r, std::string_view reg, const std::shared_ptr<Node>& kept, std::string name) {
  // Putting the node back allocates nothing, whether the key holds another
  // record by then (a later step of the same name was not kept) or none: a
  // rollback runs when memory is short, and this step cannot fail there.
  journal_->OnUndo(
      [this, &r, g = std::string(reg), kept] {
        ++gen_;
        changedUnnoted(g);
        if (kept->empty()) return;
        if (auto at = r.find(kept->key()); at != r.end()) r.erase(at);
        const auto put = r.insert(std::move(*kept));
        refile(g, put.position->first);
      },
      std::move(name));
}

Record Store::Edit(std::string_view reg, std::string_view key, std::string_view growing) {
  Record rec = get(reg, key);
  if (!rec) return nullptr;
  const json::Value* member = growing.empty() ? nullptr : rec->if_contains(growing);
  changedKey(reg, key, rec.get(), rec.get(), How::Edited, member && member->is_object() ? growing : std::string_view());
  // The change in place that follows is filed by the indexes' next reads,
  // including those of an index first made after this (the change may go on
  // after it is made).
  if (!ownerField(reg)) {
    auto t = touched_.find(reg);
    if (t == touched_.end()) t = touched_.emplace(std::string(reg), std::set<std::string, std::less<>>{}).first;
    t->second.emplace(key);
  }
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
  // The copy is made in the record's own storage and with room for every
  // member, the growing one's key included: moving it back and putting the
  // growing member into its place then allocate nothing, so the step cannot
  // fail in a rollback, which runs when memory is short.
  json::Object kept(rec->storage());
  kept.reserve(rec->size());
  bool grows = false;
  size_t size = 0;
  for (const auto& kv : *rec) {
    if (!grows && !growing.empty() && kv.key() == growing && kv.value().is_object()) {
      grows = true;
      size = kv.value().get_object().size();
      kept.emplace(kv.key(), nullptr);
      continue;
    }
    kept.emplace(kv.key(), json::Copy(kv.value(), kept.storage()));
  }
  journal_->OnUndo(
      [this, rec, kept = json::Held<json::Object>(std::move(kept)), grows, size, member = std::string(growing),
       g = std::string(reg),
       k = std::string(key)]() mutable {
        ++gen_;
        changedUnnoted(g);
        json::Value map(rec->storage());  // moved into and out of without a copy
        if (json::Value* v = grows ? rec->if_contains(member) : nullptr; v && v->is_object()) map = std::move(*v);
        json::Dispose(*rec);  // a record may nest as deep as the reader allows
        *rec = std::move(kept.get());
        if (json::Value* slot = grows ? rec->if_contains(member) : nullptr) {
          if (map.is_object()) {
            // Keys added to an object go to its end, and erasing the last
            // one moves nothing else.
            json::Object& o = map.get_object();
            while (o.size() > size) o.erase(std::prev(o.end()));
            *slot = std::move(map);
          } else {
            rec->erase(member);  // the member is gone (no change made it so through Edit)
          }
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

void Store::ForEachUncounted(std::string_view reg,
                             const std::function<void(const std::string&, const ConstRecord&)>& f) const {
  if (const Register* r = find(reg)) {
    for (const auto& [k, v] : *r) {
      handOut(reg, k, v);
      f(k, v);
    }
  }
}

ConstRecord Store::GetUncounted(std::string_view reg, std::string_view key) const {
  const uint64_t before = reads_;
  ConstRecord rec = get(reg, key);
  reads_ = before;
  return rec;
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
  return get(reg, key);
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
          for (const auto& kv : *rec) (*existing)[kv.key()] = json::Copy(kv.value(), existing->storage());
        Put(reg, key, existing);
      } else {
        Put(reg, key, rec);
      }
    }
  }
}

Store::Contents Store::TakeContents() noexcept {
  ++gen_;
  restampAll();
  Contents out;
  out.data.swap(data_);
  out.ownerData.swap(ownerData_);
  out.indexes.swap(indexes_);
  out.touched.swap(touched_);
  return out;
}

void Store::PutBack(Contents&& kept) noexcept {
  ++gen_;
  restampAll();
  data_.swap(kept.data);
  ownerData_.swap(kept.ownerData);
  indexes_.swap(kept.indexes);
  touched_.swap(kept.touched);
}

void Store::Clear() {
  ++gen_;
  restampAll();
  data_.clear();
  ownerData_.clear();
  indexes_.clear();
  touched_.clear();
}

// ---- stamps ------------------------------------------------------------------

uint64_t Store::Stamp(std::string_view reg) const {
  if (allUnsettled_ || unsettled_.count(reg) || ownerField(reg)) return 0;
  if (auto t = touched_.find(reg); t != touched_.end() && !t->second.empty()) return 0;
  return storedStamp(reg);
}

void Store::changedKey(std::string_view reg, std::string_view key, const json::Object* before,
                       const json::Object* after, How how, std::string_view grew) noexcept {
  if (auto log = changeLogs_.find(reg); log != changeLogs_.end()) noteChange(log->second, key, before, after, how, grew);
  changed(reg);
}

void Store::changedUnnoted(std::string_view reg) noexcept {
  if (auto log = changeLogs_.find(reg); log != changeLogs_.end()) log->second.pendingWhole = true;
  changed(reg);
}

void Store::changed(std::string_view reg) noexcept {
  if (!recording()) return restamp(reg);
  if (allUnsettled_ || unsettled_.count(reg)) return;
  try {
    unsettled_.emplace(reg);
  } catch (...) {
    allUnsettled_ = true;  // no memory to name it: every register waits
  }
}

void Store::restamp(std::string_view reg) noexcept {
  const uint64_t to = drawStamp();
  closeStep(reg, to);
  if (auto it = stamps_.find(reg); it != stamps_.end()) {
    it->second = to;
    return;
  }
  try {
    stamps_.emplace(std::string(reg), to);
  } catch (...) {
    restampAll();  // no memory for its own: every register gets a new one
  }
}

void Store::restampAll() noexcept {
  stamps_.clear();
  storeStamp_ = drawStamp();
  // No stamp before this one leads here key by key.
  for (auto& [reg, log] : changeLogs_) {
    log.steps.clear();
    log.keys = 0;
    log.pending.clear();
    log.pendingWhole = false;
  }
}

uint64_t Store::storedStamp(std::string_view reg) const {
  auto it = stamps_.find(reg);
  return it == stamps_.end() ? storeStamp_ : it->second;
}

// ---- the change log --------------------------------------------------------------

void Store::LogChanges(std::string_view reg) {
  if (changeLogs_.find(reg) == changeLogs_.end()) changeLogs_.emplace(std::string(reg), ChangeLog{});
}

void Store::Rewrote(std::string_view reg, std::string_view key) {
  const Register* r = find(reg);
  auto it = r ? r->find(key) : Register::const_iterator();
  const json::Object* rec = r && it != r->end() ? it->second.get() : nullptr;
  changedKey(reg, key, rec, rec, How::Edited);
}

void Store::mergeChange(Change& into, const json::Object* after, bool inPlace, std::string_view grew) noexcept {
  // In place throughout, the key held one object all along: still only
  // grown when it was opened again for the same member.
  const bool grown = into.inPlace && inPlace && !into.grew.empty() && into.grew == grew;
  into.after = after;
  into.inPlace = into.inPlace && inPlace;
  if (!grown) into.grew.clear();
}

void Store::noteChange(ChangeLog& log, std::string_view key, const json::Object* before, const json::Object* after,
                       How how, std::string_view grew) noexcept {
  if (log.pendingWhole) return;
  const bool inPlace = how != How::Replaced;
  const std::string_view growing = how == How::Edited ? grew : std::string_view();
  auto it = log.pending.find(key);
  if (it != log.pending.end()) {
    // The object opened by Edit, stored again: changed as its Edit said.
    // (The key holds the object noted last, so it is alive to compare.)
    if (how == How::PutBack && it->second.after == after) return;
    mergeChange(it->second, after, inPlace, growing);
    return;
  }
  if (log.pending.size() >= kChangeKeys) {
    log.pendingWhole = true;  // too many to name: the step is whole
    log.pending.clear();
    return;
  }
  try {
    log.pending.emplace(std::string(key), Change{std::string(key), before, after, inPlace, std::string(growing)});
  } catch (...) {
    log.pendingWhole = true;  // no memory to name it
  }
}

void Store::settleStamps() noexcept {
  if (allUnsettled_) {
    restampAll();
  } else {
    for (const std::string& reg : unsettled_) restamp(reg);
  }
  unsettled_.clear();
  allUnsettled_ = false;
}


void Store::closeStep(std::string_view reg, uint64_t to) noexcept {
  auto it = changeLogs_.find(reg);
  if (it == changeLogs_.end()) return;
  ChangeLog& log = it->second;
  const bool whole = log.pendingWhole;
  log.pendingWhole = false;
  if (whole) {
    // No stamp before this step leads past it key by key: the steps before
    // it are of no more use.
    log.pending.clear();
    log.steps.clear();
    log.keys = 0;
    return;
  }
  try {
    ChangeStep step;
    step.from = storedStamp(reg);
    step.to = to;
    step.changes.reserve(log.pending.size());
    for (auto& [key, change] : log.pending) step.changes.push_back(std::move(change));
    log.keys += step.changes.size();
    log.steps.push_back(std::move(step));
  } catch (...) {
    log.steps.clear();  // the step cannot be kept: none before it leads here
    log.keys = 0;
  }
  log.pending.clear();
  while (!log.steps.empty() && (log.steps.size() > kChangeSteps || log.keys > kChangeKeys)) {
    log.keys -= log.steps.front().changes.size();
    log.steps.pop_front();
  }
}

std::optional<std::vector<Store::Change>> Store::ChangesSince(std::string_view reg, uint64_t stamp) const {
  if (stamp == 0 || Stamp(reg) == 0) return std::nullopt;
  auto it = changeLogs_.find(reg);
  if (it == changeLogs_.end()) return std::nullopt;
  const std::deque<ChangeStep>& steps = it->second.steps;
  const uint64_t now = storedStamp(reg);
  if (stamp == now) return std::vector<Change>{};
  size_t first = steps.size();
  while (first > 0 && steps[first - 1].from != stamp) --first;
  if (first == 0) return std::nullopt;
  --first;
  // The steps from there must lead, one to the next, to the stamp of now.
  for (size_t i = first; i + 1 < steps.size(); ++i)
    if (steps[i].to != steps[i + 1].from) return std::nullopt;
  if (steps.back().to != now) return std::nullopt;
  std::map<std::string_view, Change> merged;
  for (size_t i = first; i < steps.size(); ++i) {
    for (const Change& c : steps[i].changes) {
      auto [at, added] = merged.try_emplace(c.key, c);
      if (!added) mergeChange(at->second, c.after, c.inPlace, c.grew);
    }
  }
  std::vector<Change> out;
  out.reserve(merged.size());
  for (auto& [key, c] : merged) out.push_back(std::move(c));
  return out;
}
}  // namespace runtime
