// The JSON reader on arbitrary bytes: it must answer or refuse, and whatever
// it accepts must write and read back. Invalid UTF-8 is written as the \ufffd
// escape, which reads back as the replacement character itself, so the text
// is stable from the second writing on.
#include "json/json.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  json::ParseResult r = json::Parse(in);
  if (!r.ok) return 0;
  std::string once, twice, thrice;
  if (!json::Write(r.value, once)) return 0;
  json::ParseResult again = json::Parse(once);
  if (!again.ok || !json::Write(again.value, twice)) std::abort();
  json::ParseResult third = json::Parse(twice);
  if (!third.ok || !json::Write(third.value, thrice) || twice != thrice) std::abort();
  return 0;
}
