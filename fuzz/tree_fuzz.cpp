// Fuzzes ParseTree, and checks that what it accepts encodes again and reads
// back as the same entries.
#include "gitwire/object.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto entries = gitwire::ParseTree(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!entries.ok()) return 0;
  auto body = gitwire::EncodeTree(*entries);
  if (!body.ok()) __builtin_trap();
  auto back = gitwire::ParseTree(*body);
  if (!back.ok() || back->size() != entries->size()) __builtin_trap();
  auto names = [](const std::vector<gitwire::TreeEntry>& v) {
    std::vector<std::string> n;
    for (const auto& e : v) n.push_back(e.name + '\0' + e.sha);
    std::sort(n.begin(), n.end());
    return n;
  };
  if (names(*entries) != names(*back)) __builtin_trap();
  return 0;
}
