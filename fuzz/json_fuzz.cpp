// The JSON reader on arbitrary bytes: it must answer or refuse, and whatever
// it accepts must write and read back to the same text.
#include "json/json.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  json::ParseResult r = json::Parse(in);
  if (!r.ok) return 0;
  std::string once, twice;
  if (!json::Write(r.value, once)) return 0;
  json::ParseResult again = json::Parse(once);
  if (!again.ok) std::abort();
  if (!json::Write(again.value, twice) || once != twice) std::abort();
  return 0;
}
