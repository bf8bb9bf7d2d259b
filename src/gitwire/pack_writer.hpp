// Writes git packs (version 2) and version-2 pack indexes.
//
// The twin only reads packs; this writer exists so that tests, fuzz seeds and
// benchmarks can make packs of any shape (long delta chains, thin packs,
// damaged entries) without a git binary. It trusts its caller.
//
// Callers: tests, fuzz targets, benchmarks. Thread-safety: a PackWriter
// belongs to one thread; the free functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gitwire {

// The header of a pack entry: type and declared size.
std::string PackEntryHeader(int type, uint64_t size);

// A delta that turns base into target: a copy of their common prefix, an
// insert of the middle of target, a copy of their common suffix.
std::string EncodeDelta(std::string_view base, std::string_view target);

class PackWriter {
 public:
  // level: the zlib level of the entries (1 is fast, -1 zlib's default).
  explicit PackWriter(int level = 1) : level_(level) {}

  // Each Add returns the entry's offset in the pack. Entries added with a
  // known object are listed in Index().
  uint64_t AddObject(std::string_view kind, std::string_view body);
  // An offset delta against the entry at baseOffset, whose object has the
  // given kind and body.
  uint64_t AddOfsDelta(uint64_t baseOffset, std::string_view kind, std::string_view baseBody,
                       std::string_view target);
  // A reference delta against the object with id baseId (which need not be in
  // the pack: a thin pack).
  uint64_t AddRefDelta(std::string_view baseId, std::string_view kind, std::string_view baseBody,
                       std::string_view target);
  // An entry of any type and declared size, with the given base reference
  // bytes (an encoded distance or 20 raw id bytes) and data to compress;
  // listed in the index under `id` when it is not empty.
  uint64_t AddEntry(int type, uint64_t declaredSize, std::string_view baseRef, std::string_view data,
                    std::string_view id = {});
  // Bytes appended as they are, counted as an entry.
  uint64_t AddRaw(std::string_view bytes);

  // The offset the next entry will have.
  uint64_t NextOffset() const { return 12 + body_.size(); }

  // The pack: "PACK", the version, the entry count (or `count`), the entries
  // and the SHA-1 trailer.
  std::string Finish(uint32_t version = 2, std::optional<uint32_t> count = std::nullopt) const;

  // The version-2 index of Finish()'s pack (its trailer is taken from `pack`).
  // Offsets above largeFrom go to the large-offset table.
  std::string Index(std::string_view pack, uint64_t largeFrom = 0x7fffffff) const;

  // The offset-delta distance encoding.
  static std::string EncodeDistance(uint64_t distance);

 private:
  struct Listed {
    std::string rawId;
    uint64_t offset;
    uint32_t crc;
  };
  uint64_t Append(std::string entryBytes, std::string_view id);

  int level_;
  std::string body_;  // entries after the 12-byte header
  uint32_t count_ = 0;
  std::vector<Listed> listed_;
};

}  // namespace gitwire
