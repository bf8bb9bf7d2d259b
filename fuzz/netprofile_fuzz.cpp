// Network bodies as operators post them: decoding, validation, the digest
// and shown forms, and the draws of whatever profile is accepted.
#include "runtime/netshape.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  runtime::NetworkChange change = runtime::DecodeNetworkChange(in);
  if (!change.Profile) return 0;
  // The shown form is JSON the reader reads back.
  if (change.Profile->shown != "null" && !json::Parse(change.Profile->shown).ok) std::abort();
  runtime::NetShaper shaper;
  shaper.install(change.Profile, "control");
  runtime::RandomStream rng(1);
  for (const char* key : {" ", "GET /a", "POST /b"}) {
    (void)shaper.draw(key, rng);
    (void)shaper.drawReject(key, rng);
  }
  (void)shaper.Shown().JSON();
  return 0;
}
