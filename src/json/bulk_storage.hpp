// Storage for a large JSON value built in one go and then mostly read, such
// as a large world's records, and the parser that fills it.
//
// While it is being filled, values take their room from a few large blocks,
// one step of a pointer each, on huge pages where the system allows: no
// per-value bookkeeping and few page faults. Once sealed, new values come from
// the heap and are freed as usual; room in the blocks is never reused, and the
// blocks go back to the system with the last value that uses the storage.
// Copies made with a value's own storage keep the blocks alive: a copy meant
// to outlive the large value names the default storage.
//
// Thread-safety: filled by one thread and sealed before any of its values is
// handed to another (publishing them takes a lock or a barrier anyway); a
// sealed storage may be used from any thread.
#pragma once

#include "json/json.hpp"

#include <cstddef>
#include <memory>
#include <string_view>

namespace json {

class BulkStorage {
 public:
  // A new storage, counted by the values that use it and by this handle.
  BulkStorage();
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
