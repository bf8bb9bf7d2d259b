// Git pack files (versions 2 and 3), git's delta format and the version-2
// pack index, read two ways:
//   - ReadPack reads a whole pack held in memory (the pack of a push) into
//     objects by id, resolving deltas and asking the caller for the bases of
//     a thin pack;
//   - OpenPack opens a pack with its index for random access (PackStore) and
//     reads single objects on demand through a bounded cache.
//
// Packs are outside input. Every malformed, truncated or oversized pack gives
// an error value with the message git clients are shown; nothing here throws,
// recurses on input, or allocates more than the limits allow.
//
// Callers: anyone. Thread-safety: ReadPack is pure. A PackStore may be used
// from many threads at once: its tables never change after opening, the pack
// is read only through positioned reads, and its cache has a small lock of its
// own, held only around cache lookups and updates (never while reading or
// inflating, and never while the caller's lookup runs).
#pragma once

#include "gitwire/object.hpp"
#include "gitwire/status.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace gitwire {

// Bounds on what one pack may make the library hold. A PackStore uses only
// maxObjectBytes; its chains are bounded by PackStore::kMaxDeltaDepth.
struct PackLimits {
  // The inflated data of one entry, and one delta's result.
  uint64_t maxObjectBytes = uint64_t{512} << 20;
  // ReadPack: all inflated entries and resolved objects held at once.
  uint64_t maxTotalBytes = uint64_t{2} << 30;
  // ReadPack: deltas stacked above one base object.
  int maxDeltaDepth = 4096;
};

// A source that reads bytes at a position, like a file read with pread.
// Implementations must allow concurrent ReadAt calls.
class RandomAccess {
 public:
  virtual ~RandomAccess() = default;
  // Reads up to n bytes at pos into out and sets *got. Fewer than n bytes
  // only at the end of the data; a failure to read gives an IOError.
  virtual Status ReadAt(uint64_t pos, char* out, size_t n, size_t* got) const = 0;
  // The whole content when it is held in memory, so that readers can use it
  // in place; nullopt for other sources.
  virtual std::optional<std::string_view> Contiguous() const { return std::nullopt; }
};

// A source over bytes it owns.
std::shared_ptr<const RandomAccess> MemorySource(std::string bytes);
// A source over bytes the caller keeps alive and unchanged for as long as the
// source (and any PackStore reading it) lives: embedded files, mapped memory.
std::shared_ptr<const RandomAccess> ViewSource(std::string_view bytes);

// A source over a file opened read-only; reads with pread.
struct FileSource {
  std::shared_ptr<const RandomAccess> source;
  int64_t size = 0;
};
Result<FileSource> OpenFileSource(const std::string& path);

// Asked for an object by id (40 lower-case hexadecimal digits): fills `out`
// and returns true when it knows the object.
using ObjectLookup = std::function<bool(const std::string& id, Object& out)>;

// Reads a whole pack into its objects, keyed by the id computed from each
// object (never taken from the pack). `lookup` (may be empty) is asked for the
// bases of reference deltas that the pack does not hold. Failures include:
//   pack: not a packfile
//   pack: checksum mismatch
//   pack: version <v>
//   pack: <n> objects in <len> bytes
//   pack: object <j>: <why>            (entry j, counting from 0, is unreadable)
//   pack: <k> delta(s) name a base that is neither in the pack nor known
//   pack: delta chain deeper than <max> at <offset>
//   pack: inflated objects exceed <max> bytes
Result<std::map<std::string, Object>> ReadPack(std::string_view pack, const ObjectLookup& lookup = nullptr,
                                               const PackLimits& limits = {});

class PackStore;

// Opens a pack with its version-2 index. The store reads everything it needs
// from `index` now; it keeps `pack` and reads entries from it on demand.
// Failures include:
//   pack: <size> bytes, too small for a packfile
//   pack: idx header: <why>
//   pack: idx magic <8 hex digits>, want a v2 index
//   pack: idx version <v>, want 2
//   pack: idx fanout is not non-decreasing at <i>
//   pack: idx sha table: <why>, pack: idx offset table: <why>,
//   pack: idx large-offset table: <why>, pack: trailer: <why>
// The pack's header and checksum and the index's checksums are not verified:
// damaged objects fail one by one when read.
Result<std::shared_ptr<PackStore>> OpenPack(std::shared_ptr<const RandomAccess> pack,
                                            const RandomAccess& index, int64_t packSize,
                                            const PackLimits& limits = {});

class PackStore {
 public:
  static constexpr int kMaxDeltaDepth = 64;
  static constexpr int64_t kCacheBudget = int64_t{64} << 20;   // bytes of cached bodies
  static constexpr int64_t kMaxCachedBlob = int64_t{4} << 20;  // larger blobs are never cached

  PackStore(const PackStore&) = delete;
  PackStore& operator=(const PackStore&) = delete;

  // The object with this id (hexadecimal of either case). Failures include
  //   pack: <id> not in index
  //   pack: delta chain deeper than 64 at <offset>
  //   pack: offset <offset> outside the pack (size <size>)
  //   pack: REF_DELTA base <id>: <why>
  // and the entry and delta errors of the object's chain.
  Result<Object> Get(std::string_view id) const;
  // Whether the index lists the id.
  bool Has(std::string_view id) const;
  // "pack-" and the pack's trailing checksum in hexadecimal.
  const std::string& Name() const { return name_; }

  // The number of objects the index lists, and the id at an index position
  // (0 <= i < ObjectCount(), in index order).
  size_t ObjectCount() const { return offsets_.size(); }
  std::string IdAt(size_t i) const;

  // The cache's current contents, for tests and diagnostics.
  size_t CachedObjects() const;
  int64_t CachedBytes() const;

 private:
  friend Result<std::shared_ptr<PackStore>> OpenPack(std::shared_ptr<const RandomAccess>,
                                                     const RandomAccess&, int64_t, const PackLimits&);
  PackStore() = default;

  // The index position of an id, or nullopt when it is not listed.
  std::optional<size_t> find(std::string_view id) const;
  Result<Object> resolve(std::string_view id, int depth) const;
  Result<Object> at(int64_t position, int depth) const;
  void remember(const std::string& id, const Object& obj) const;
  std::optional<Object> cached(const std::string& id) const;

  // Fixed when the store is opened.
  std::shared_ptr<const RandomAccess> pack_;
  int64_t packSize_ = 0;
  std::string name_;
  std::array<uint32_t, 256> fanout_{};
  std::string shas_;               // 20 raw bytes per object, in index order
  std::vector<uint64_t> offsets_;  // pack position per object, in index order
  PackLimits limits_;

  // mu_ guards cache_ and cacheBytes_, and nothing else.
  mutable std::mutex mu_;
  mutable std::unordered_map<std::string, Object> cache_;
  mutable int64_t cacheBytes_ = 0;
};

}  // namespace gitwire
