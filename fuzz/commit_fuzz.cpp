// Fuzzes ParseCommit: pushed commit bodies.
#include "gitwire/object.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto c = gitwire::ParseCommit(std::string_view(reinterpret_cast<const char*>(data), size));
  // A body may be refused, but a commit that parses must name its tree; otherwise the run traps.
  if (c.ok() && c->tree.empty()) __builtin_trap();
  return 0;
}
