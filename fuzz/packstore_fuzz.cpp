// Fuzzes OpenPack and PackStore::Get: an index and a pack from a scenario.
// Input: a two-byte big-endian index length, the index, then the pack. An odd
// first pack byte count reads the pack through the buffered path.
#include "gitwire/pack.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// A source the store cannot read in place.
class Buffered : public gitwire::RandomAccess {
 public:
  explicit Buffered(std::string b) : bytes_(std::move(b)) {}
  gitwire::Status ReadAt(uint64_t pos, char* out, size_t n, size_t* got) const override {
    *got = pos >= bytes_.size() ? 0 : std::min<uint64_t>(n, bytes_.size() - pos);
    if (*got > 0) std::memcpy(out, bytes_.data() + pos, *got);
    return gitwire::Status::OK();
  }

 private:
  std::string bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t idxLen = std::min<size_t>((size_t{data[0]} << 8) | data[1], size - 2);
  std::string idx(reinterpret_cast<const char*>(data + 2), idxLen);
  std::string pack(reinterpret_cast<const char*>(data + 2 + idxLen), size - 2 - idxLen);
  std::shared_ptr<const gitwire::RandomAccess> src;
  if (pack.size() % 2 == 1) {
    src = std::make_shared<Buffered>(pack);
  } else {
    src = gitwire::MemorySource(pack);
  }
  gitwire::PackLimits limits;
  limits.maxObjectBytes = 16 << 20;
  auto store = gitwire::OpenPack(src, *gitwire::MemorySource(idx), static_cast<int64_t>(pack.size()), limits);
  if (!store.ok()) return 0;
  const size_t n = std::min<size_t>((*store)->ObjectCount(), 64);
  for (size_t i = 0; i < n; ++i) {
    const std::string id = (*store)->IdAt(i);
    // A hostile index may list ids out of order, so Has may miss them.
    auto obj = (*store)->Get(id);
    (void)obj;
    (void)(*store)->Has(id);
  }
  return 0;
}
