// Fuzzes applyDelta. Input: a two-byte big-endian base length, the base,
// then the delta.
#include "gitwire/pack_internal.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t baseLen = std::min<size_t>((size_t{data[0]} << 8) | data[1], size - 2);
  const std::string_view base(reinterpret_cast<const char*>(data + 2), baseLen);
  const std::string_view delta(reinterpret_cast<const char*>(data + 2 + baseLen), size - 2 - baseLen);
  auto r = gitwire::applyDelta(base, delta, 64 << 20);
  (void)r;
  return 0;
}
