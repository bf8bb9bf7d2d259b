// The twin's world: the Store of named registers of records, and the
// Registers that hold the per-kind counters, the twin clock and the seeded
// random streams.
//
// Thread-safety: neither object locks. Every call happens while the server
// lock is held (request road, seeding, reset, control plane).
#pragma once

#include "runtime/journal.hpp"
#include "runtime/values.hpp"

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>
#ifdef QUAYSIDE_CHECK_WORLD
#include <unordered_map>
#include <unordered_set>
#endif

namespace runtime {

// register -> key -> record
using World = std::map<std::string, std::map<std::string, Record>>;

class Store {
 public:
  Store();
  // Not copied: a copy would share the stamps of what the two then change
  // apart (see Stamp).
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Sets the acting login; empty means "member". Only owner-scoped registers
  // look at it.
  void SetActor(std::string_view login);
  const std::string& Actor() const { return actor_; }
  // Register name -> name of the owner field.
  void SetOwnerScoped(std::map<std::string, std::string> ownerScoped);

  // The stored record object itself, or nullptr: to read only, so that the
  // compiler refuses a change made through it. A record that any other read
  // hands out (Lookup, All, Query, ForEach) is never changed through it
  // either; Edit is the way to change one in place.
  ConstRecord Get(std::string_view reg, std::string_view key) const;
  // The one way to change a stored record in place: while the journal is
  // active, the record's present content is kept first, so that a rollback
  // puts it back into the same object; then the stored record is handed out
  // (nullptr when there is none). Counts one read, as Get does. `growing`
  // may name one member that is an object to which this request only adds
  // keys at its end or whose existing keys it only overwrites through
  // OnUndo-recorded steps: only its size is kept, and a rollback drops the
  // keys added past it (so a large map costs nothing to keep).
  //
  // Test builds (QUAYSIDE_CHECK_WORLD) check this when a request ends: every
  // record handed out during it by a read, and not opened here, must be as
  // it was when first handed out; after a rollback, every record handed out
  // must be as it was; a record that is not is named and the process aborts.
  // Records the request itself stored are its own and not checked.
  Record Edit(std::string_view reg, std::string_view key, std::string_view growing = {});
  // Stores the given object under the key (no copy).
  void Put(std::string_view reg, std::string_view key, Record rec);
  // Removes the record under the key; hands it out to read (nullptr when
  // there was none), with no read counted.
  ConstRecord Delete(std::string_view reg, std::string_view key);
  // Every stored record of the register (callers sort their own rows).
  std::vector<Record> All(std::string_view reg) const;
  // Every key of the register in byte order.
  std::vector<std::string> Keys(std::string_view reg) const;
  // By exact key first, else the first record in key order whose text field
  // equals the value exactly; an empty value finds nothing.
  Record Lookup(std::string_view reg, std::string_view field, std::string_view value) const;
  std::vector<Record> Query(std::string_view reg, const std::function<bool(const json::Object&)>& pred) const;
  size_t Count(std::string_view reg) const;

  // Applies a world by merging: a seed record's fields are written into an
  // existing record under the same key (the existing object is kept), else the
  // seed record object itself is stored.
  void Seed(const World& world);
  // The existing record a seed record for that register and key would merge into.
  Record seedTarget(std::string_view reg, std::string_view key, const json::Object& rec) const;
  // The field names the stored record would have after a seed merge.
  std::set<std::string> PostMergeFields(std::string_view reg, std::string_view key, const json::Object& rec) const;

  // Empties every register; settings and the acting login stay.
  void Clear();

  // Iterates a register's (key, record) pairs in key order without copying.
  void ForEach(std::string_view reg, const std::function<void(const std::string&, const Record&)>& f) const;
  // ForEach and Get counted as no read (see Reads): for a fact kept across
  // requests and brought up to date from the changes since (ChangesSince),
  // whose making is the world's work rather than its reader's, so that what
  // a read costs does not depend on what ran before it (as with Index).
  void ForEachUncounted(std::string_view reg,
                        const std::function<void(const std::string&, const ConstRecord&)>& f) const;
  ConstRecord GetUncounted(std::string_view reg, std::string_view key) const;

  // The journal that records, while it is active, how to take back each Put
  // and Delete (null: none). Seeding and Clear are never recorded: they run
  // outside requests.
  void SetJournal(Journal* j);
  Journal* journal() const { return journal_; }

  // Grows with every change made through this object (Put, Delete, Seed,
  // Clear, settings); never shrinks. A change made in place through Edit
  // is not seen here: the request road counts those.
  uint64_t Generation() const { return gen_; }

  // Grows by one for every record a read walks past (ForEach, All, Keys,
  // Query and the scan of Lookup) and for every Get: a count of the reads'
  // work, never reset.
  uint64_t Reads() const { return reads_; }

  // A number that names what the register holds now, for a fact worked out
  // from its records alone and kept across requests (the commits between
  // two commits, say): no other content of any register of any store in
  // the process ever gets the same number, so a fact kept under it is found
  // only while the register holds what it was worked out from. It changes
  // with every change made through this object to the register (Put,
  // Delete, Edit, a seed, the journal's undo of them) or to the whole store
  // (Clear, taking out or putting back the contents, the owner settings).
  // 0, "keep nothing", while the register may still change unseen: a
  // journaled request that changed it has not ended (it may go on changing
  // a record it stored or opened), a record opened by Edit is not settled,
  // or the register is owner-scoped (what it holds depends on the actor).
  // Reads nothing: it is no read's work.
  uint64_t Stamp(std::string_view reg) const;

  // ---- what changed since a stamp ---------------------------------------------
  // A logged register (LogChanges) keeps the keys of its latest changes, so
  // that a fact worked out from a few of its records can outlive changes to
  // the others: its keeper asks what changed since the stamp the fact was
  // made under, and keeps the fact while none of that touched what it read.
  struct Change {
    std::string key;
    // The record objects the key held before the change and holds after it
    // (null: none). Only compared with a record the caller holds, never
    // read, nor with each other: they may be gone, and another record may
    // have been given the address of one that is.
    const json::Object* before = nullptr;
    const json::Object* after = nullptr;
    // Every change the key had was made in place (Edit, or the object it
    // held stored again): it holds the same object as before.
    bool inPlace = false;
    // Not empty: a change in place (Edit) to a record that, in this member
    // (an object throughout), only gained keys at its end; its other
    // members may have changed in any way. Empty: the record may have
    // changed in any way.
    std::string grew;
  };
  // Logs the register's changes from now on (a setting: Clear keeps it).
  void LogChanges(std::string_view reg);
  // The changes made to a logged register since its stamp was `stamp`, one
  // a key, in key order (none while it still has that stamp). Nothing when
  // the log cannot tell: the register is not logged or not settled (Stamp
  // 0), the stamp is not one it had within the log's reach (the last
  // kChangeSteps stamps, kChangeKeys keys), or a change could not be noted
  // key by key (too many keys at once, no memory, a step taken back).
  std::optional<std::vector<Change>> ChangesSince(std::string_view reg, uint64_t stamp) const;
  // Says that a key of a member named as growing by Edit was given another
  // value: the record then counts as changed in any way.
  void Rewrote(std::string_view reg, std::string_view key);
  static constexpr size_t kChangeSteps = 16384;
  static constexpr size_t kChangeKeys = 16384;

  // ---- indexes ----------------------------------------------------------------
  // A secondary index of one register, so that a read that wants the few
  // records with some property finds them without walking the register. Each
  // record files itself under the index keys that the index's Indexer gives
  // for its stored key and content, with a number each. The index is made by
  // one walk on its first read (whole or not at all) and kept current from
  // then on by every change made through this object (Put, Delete, Seed, the
  // journal's undo of them, Clear) and by the changes in place that Edit
  // announces (a record opened by Edit is filed again on every read until a
  // Put or Delete of its key, or until the next request begins).
  struct IndexEntry {
    std::string key;
    int64_t value = 0;
  };
  using Indexer = void (*)(std::string_view key, const json::Object& rec, std::vector<IndexEntry>& out);
  // index key -> number -> stored keys of the records filed so
  using IndexMap = std::map<std::string, std::map<int64_t, std::set<std::string, std::less<>>>, std::less<>>;
  // An index is declared once, as a type that names the register and how a
  // record files itself, and the type is the index's name:
  //   struct RunsByHead {
  //     static constexpr std::string_view kRegister = "state_check_run";
  //     static void File(std::string_view key, const json::Object& rec, std::vector<IndexEntry>& out);
  //   };
  //   const IndexMap* runs = store.Index<RunsByHead>();
  // So no reader can pair an index with another indexer and be served an
  // index that a reader of another indexer made.
  //
  // The index of the register, made with the type's indexer on first use;
  // null for an owner-scoped register. Valid until the next change to the
  // world. Counts as one read, however many records the walk that makes it
  // reads: so what a read costs does not depend on whether an earlier one
  // made the index. Throws when it cannot be made or brought up to date (out
  // of memory), leaving none.
  template <class Def>
  const IndexMap* Index() const {
    return index(Def::kRegister, &kIndexTag<Def>, &Def::File);
  }
  // The entries of an index whose keys start with prefix, in key order.
  static std::pair<IndexMap::const_iterator, IndexMap::const_iterator> IndexPrefix(const IndexMap& index,
                                                                                  std::string_view prefix);

 private:
  // Get's read, handing out the stored object for Edit and Seed to change.
  Record get(std::string_view reg, std::string_view key) const;
  using Register = std::map<std::string, Record, std::less<>>;
  using Node = Register::node_type;

  const Register* find(std::string_view reg) const;
  Register* findMut(std::string_view reg);
  Register& ensure(std::string_view reg, const json::Object* rec);
  std::string ownerOf(std::string_view reg, const json::Object* rec) const;
  const std::string* ownerField(std::string_view reg) const;
  bool recording() const { return journal_ && journal_->Active(); }
  // A node of the key holding no record yet, for an undo step to fill.
  static Node spareNode(std::string_view key);
  // Records the step that puts the kept node (the key and the record it
  // held) back into the register.
  void keepForUndo(Register& r, std::string_view reg, const std::shared_ptr<Node>& kept, std::string name);
  // Keeps the record's present content for a rollback (see Edit).
  void preserve(const Record& rec, std::string_view reg, std::string_view key, std::string_view growing);

  std::map<std::string, Register, std::less<>> data_;
  std::map<std::string, std::map<std::string, Register, std::less<>>, std::less<>> ownerData_;
  std::map<std::string, std::string, std::less<>> ownerScoped_;
  std::string actor_ = "member";
  uint64_t gen_ = 0;
  // The stamps (see Stamp): register -> its own, drawn at its last change;
  // a register without one has the store's, drawn at the last change of the
  // whole store.
  std::map<std::string, uint64_t, std::less<>> stamps_;
  uint64_t storeStamp_;
  // Registers changed by the journaled request under way (all of them when
  // one could not be noted for lack of memory): stamped anew when it ends.
  std::set<std::string, std::less<>> unsettled_;
  bool allUnsettled_ = false;
  // Notes a change to the register (never fails): while a request records
  // its changes, the register is unsettled until it ends; else stamped anew.
  // A logged register also notes the key and how it changed (Change).
  void changed(std::string_view reg) noexcept;
  // How a key's record changed, for the change log: replaced by another
  // object or by none, opened by Edit, or stored again as the object it
  // already held (changed in place since, through an Edit or not at all).
  enum class How { Replaced, Edited, PutBack };
  void changedKey(std::string_view reg, std::string_view key, const json::Object* before, const json::Object* after,
                  How how, std::string_view grew = {}) noexcept;
  // A change the log cannot name key by key (an undo step's).
  void changedUnnoted(std::string_view reg) noexcept;
  void restamp(std::string_view reg) noexcept;
  void restampAll() noexcept;
  // Stamps anew the registers the request that ended changed.
  void settleStamps() noexcept;

  // The change log of a logged register: its steps, oldest first, each from
  // one stamp to the next, and the changes noted since its last stamp.
  struct ChangeStep {
    uint64_t from = 0;
    uint64_t to = 0;
    std::vector<Change> changes;  // by key
  };
  struct ChangeLog {
    std::deque<ChangeStep> steps;
    size_t keys = 0;  // the changes the steps hold
    std::map<std::string, Change, std::less<>> pending;
    bool pendingWhole = false;
  };
  std::map<std::string, ChangeLog, std::less<>> changeLogs_;
  // Notes a change of a logged register's key into its pending changes.
  static void noteChange(ChangeLog& log, std::string_view key, const json::Object* before, const json::Object* after,
                         How how, std::string_view grew) noexcept;
  // One change after another of the same key, as one.
  static void mergeChange(Change& into, const json::Object* after, bool inPlace, std::string_view grew) noexcept;
  // Closes the pending changes into a step from the register's stamp to
  // `to` (the register's stamp is still the old one).
  void closeStep(std::string_view reg, uint64_t to) noexcept;
  uint64_t storedStamp(std::string_view reg) const;
  Journal* journal_ = nullptr;
  mutable uint64_t reads_ = 0;

  // One address per index type: what the store knows an index by.
  template <class Def>
  static constexpr char kIndexTag = 0;
  const IndexMap* index(std::string_view reg, const void* tag, Indexer indexer) const;

  struct SecondaryIndex {
    Indexer indexer;
    IndexMap map;
    std::map<std::string, std::vector<IndexEntry>, std::less<>> filed;  // stored key -> its entries
    void unfile(std::string_view key);
    void file(std::string_view key, const Record& rec);
  };
  using IndexSet = std::map<const void*, SecondaryIndex>;  // index type's tag -> index
  // Files the record (or none) under the key again in every index of a set.
  static void fileAgain(IndexSet& set, std::string_view key, const Record& rec);
  // register -> its indexes; made by reads, so mutable
  mutable std::map<std::string, IndexSet, std::less<>> indexes_;
  // register -> keys of records opened by Edit for a change in place and not
  // stored again since: filed again on every read of the register's indexes
  // (whether the index was made before the Edit or after it), until the next
  // request begins
  mutable std::map<std::string, std::set<std::string, std::less<>>, std::less<>> touched_;
  // Files the record the key now holds (or none) again in every index of
  // the register, and drops the key from the touched ones. An index that
  // cannot be brought up to date (out of memory) is dropped with the others
  // of its register, to be made again whole by the next read: an index is
  // always whole or absent, never a part.
  void refile(std::string_view reg, std::string_view key) noexcept;
  // Files every touched record again, for good (see SetJournal).
  void settleTouched() noexcept;

#ifdef QUAYSIDE_CHECK_WORLD
  // A record handed out during the request: where, and a digest of its
  // content when it was first handed out.
  struct HandedOut {
    std::string reg;
    std::string key;
    Record rec;  // held, so that the object's address names it alone
    uint64_t digest = 0;
    bool opened = false;  // through Edit
  };
  mutable std::unordered_map<const json::Object*, HandedOut> handedOut_;
  // Objects this request stored before anything handed them out.
  std::unordered_set<const json::Object*> stored_;
  void handOut(std::string_view reg, std::string_view key, const Record& rec) const;
  void checkHandedOut(Journal::Moment m);
  void verifyHandedOut(Journal::Moment m) const;
#else
  void handOut(std::string_view, std::string_view, const Record&) const {}
#endif

 public:
  // Every record and index the store holds, taken out whole: a new world is
  // built in the emptied store while the one before is kept aside, and put
  // back if building the new one fails half way. Neither moves a record.
  class Contents {
    friend class Store;
    std::map<std::string, Register, std::less<>> data;
    std::map<std::string, std::map<std::string, Register, std::less<>>, std::less<>> ownerData;
    std::map<std::string, IndexSet, std::less<>> indexes;
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> touched;
  };
  // Leaves the store empty, as Clear does, and hands out what it held.
  Contents TakeContents() noexcept;
  // Makes the contents taken out the store's again; what it held is dropped.
  void PutBack(Contents&& kept) noexcept;
};

// A seedable pseudo-random stream (SplitMix64): wholly determined by its seed.
class RandomStream {
 public:
  explicit RandomStream(uint64_t seed = 0) : state_(seed) {}
  uint64_t Next();
  // A uniform non-negative 63-bit integer.
  int64_t Int63() { return static_cast<int64_t>(Next() >> 1); }
  // A uniform number in [0, 1): a 63-bit integer divided by 2^63, drawn again
  // while the result rounds to 1.
  double Float64();

 private:
  uint64_t state_;
};

class Registers {
 public:
  Registers();

  int64_t NextSeq(std::string_view kind);
  std::string NextUUID(std::string_view kind);
  // Raises the counter of a kind to at least value in one step (a counter
  // already higher stays), so that the next NextSeq gives more than value.
  void AdvanceSeqTo(std::string_view kind, int64_t value);
  // Twin time (clock plus steps in ms), nothing advanced.
  Instant Now() const;
  // Advances one 1 ms step and returns the new twin time.
  Instant SampleStep();
  void SetClock(Instant clock);
  void SetInitialClock(Instant clock) { initialClock_ = clock; }
  Instant InitialClock() const { return initialClock_; }
  void Seed(int64_t n);
  int64_t SeedValue() const { return seed_; }
  void Reset();
  // The network stream decides only delays and refusals, never an answer.
  RandomStream& NetRng() { return netRng_; }
  // Handing out the world's stream counts as a change: a draw may follow.
  RandomStream& Rng() {
    keepAll();
    ++gen_;
    return rng_;
  }
  // Makes these registers the kept ones again (kept by a copy made before a
  // change of the whole world that failed half way); the generation still
  // grows.
  void PutBack(Registers&& kept) noexcept;
  // Current counter of a kind (0 when never advanced).
  int64_t Counter(std::string_view kind) const;
  // The journal that records, while it is active, how to take back every
  // change (counters, clock, seed, the world's stream); null: none.
  void SetJournal(Journal* j) { journal_ = j; }
  // Grows with every change but the clock's steps (NextSeq, SetClock, Seed,
  // Reset, Rng); never shrinks. A step moves only the twin time, which the
  // request context tracks on its own.
  uint64_t Generation() const { return gen_; }

 private:
  std::map<std::string, int64_t, std::less<>> seqs_;
  Instant clock_;
  Instant initialClock_;
  int64_t steps_ = 0;
  RandomStream rng_;
  RandomStream netRng_;
  int64_t seed_ = 1;
  uint64_t gen_ = 0;
  Journal* journal_ = nullptr;

  bool recording() const { return journal_ && journal_->Active(); }
  // Gives a counter the value it had (0: none), as an undo step.
  void restoreCounter(const std::string& kind, int64_t old);
  // Records how to put every field but the generation back as it is now.
  void keepAll();
};

// The built-in epoch 2026-01-01T00:00:00Z.
Instant BuiltinEpoch();
// The UUID-shaped text of a counter value ("%08x-%04x-4%03x-8%03x-%012x").
std::string UUIDShaped(int64_t n);

}  // namespace runtime
