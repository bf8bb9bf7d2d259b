// Storage for a large JSON value built in one go and then mostly read, such
// as a large world's records or a large answer, and the parser that fills it.
//
// While it is being filled, values take their room from a few large blocks,
// one step of a pointer each, on huge pages where the system allows: no
// per-value bookkeeping and few page faults. Blocks grow as the storage does
// (the first is one huge page, each next as large as all before it, up to
// 32 MiB), so a storage holds little more address space than its values use.
// Once sealed, new values come from the heap and are freed as usual; room in
// the blocks is never reused, and the blocks go back to the system with the
// last value that uses the storage. Copies made with a value's own storage
// keep the blocks alive: a copy meant to outlive the large value names the
// default storage.
//
// A storage may take its first values from the heap, freed as usual, and
// turn to blocks only once they pass a given size: one whose values turn out
// few (a small answer) never maps a block, and one whose values turn out
// many leaves no more than that in the heap's free lists.
//
// Thread-safety: filled by one thread and sealed before any of its values is
// handed to another (publishing them takes a lock or a barrier anyway), or
// used by one thread alone from its first value to its last; a sealed
// storage may be used from any thread. The count of storages holding blocks
// (Options::holding) may be read from any thread.
#pragma once

#include "json/json.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>

namespace json {

class BulkStorage {
 public:
  struct Options {
    // The values take their room from the heap until they have asked it for
    // this many bytes, and from the blocks after.
    std::size_t fromHeap = 0;
    // When set, counts this storage from when it maps its first block until
    // its blocks go back: storages of one kind holding blocks now.
    std::atomic<std::size_t>* holding = nullptr;
  };
  // A new storage, counted by the values that use it and by this handle.
  BulkStorage() : BulkStorage(Options{}) {}
  explicit BulkStorage(const Options& options);
  const boost::json::storage_ptr& Storage() const { return storage_; }
  // From now on new values come from the heap.
  void Seal();
  // Makes a reading with these options build its values here, weighed as
  // values in storage whose freed room is not used again until it goes.
  void Use(ParseOptions& opts) const {
    opts.storage = storage_;
    opts.keepsFreed = true;
  }

  struct Blocks;  // the room handed out while filling

 private:
  std::shared_ptr<Blocks> blocks_;
  boost::json::storage_ptr storage_;
};

// Parses as Parse does, every value of the result in the given storage.
ParseResult ParseInto(std::string_view text, boost::json::storage_ptr storage);

// Texts longer than this are large documents to ParseLarge.
inline constexpr std::size_t kBulkTextBytes = std::size_t{8} << 20;

// Parses as Parse does; the values of a text longer than kBulkTextBytes are
// built in a new BulkStorage, sealed once they are.
ParseResult ParseLarge(std::string_view text);

}  // namespace json
