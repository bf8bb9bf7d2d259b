// Seed documents against the twin's register manifest.
#include "twin/manifest.hpp"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)twin::RegisterManifest().ParseSeed(in);
  return 0;
}
