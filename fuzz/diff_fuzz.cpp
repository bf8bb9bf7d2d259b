// Fuzzes UnifiedText with two texts (the input split at its first 0xff byte,
// else in half) and checks the counts against the patch's lines.
#include "gitwire/diff.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t cut = in.find('\xff');
  const std::string_view a = in.substr(0, cut == std::string_view::npos ? size / 2 : cut);
  const std::string_view b = in.substr(cut == std::string_view::npos ? size / 2 : cut + 1);
  const gitwire::Result<gitwire::Patch> diffed = gitwire::UnifiedText(a, b);
  if (!diffed.ok()) return 0;  // out of memory
  const gitwire::Patch& p = *diffed;
  int64_t plus = 0, minus = 0;
  size_t pos = 0;
  while (pos < p.patch.size()) {
    size_t nl = p.patch.find('\n', pos);
    if (nl == std::string_view::npos) nl = p.patch.size();
    if (p.patch[pos] == '+') ++plus;
    if (p.patch[pos] == '-') ++minus;
    pos = nl + 1;
  }
  if (plus != p.additions || minus != p.deletions) __builtin_trap();
  // A text and its line list determine each other: only equal texts give
  // an empty patch.
  if ((a == b) != p.patch.empty()) __builtin_trap();
  return 0;
}
