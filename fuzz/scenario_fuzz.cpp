// Scenario documents, plain and gzip-compressed.
#include "runtime/scenario.hpp"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string err;
  (void)runtime::DecodeScenario(in, &err);
  if (auto inflated = runtime::inflateScenario("fuzz.json.gz", in, &err)) (void)runtime::DecodeScenario(*inflated, &err);
  return 0;
}
