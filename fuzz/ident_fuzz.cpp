// Fuzzes ParseIdent: author and committer lines of pushed commits.
#include "gitwire/object.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto id = gitwire::ParseIdent(std::string_view(reinterpret_cast<const char*>(data), size));
  if (id.ok() && id->when.zone.empty()) __builtin_trap();
  return 0;
}
