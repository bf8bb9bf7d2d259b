// Network bodies as operators post them: decoding, validation, the digest
// form and the draws of whatever profile is accepted.
#include "runtime/netshape.hpp"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string err;
  auto body = runtime::DecodeNetworkBody(in, &err);
  if (!body || !body->Profile) return 0;
  if (body->Profile->validate()) return 0;
  (void)body->Profile->Digest();
  runtime::NetShaper shaper;
  shaper.install(std::make_shared<const runtime::NetworkProfile>(*body->Profile), "control");
  runtime::RandomStream rng(1);
  for (const char* key : {" ", "GET /a", "POST /b"}) {
    (void)shaper.draw(key, rng);
    (void)shaper.drawReject(key, rng);
  }
  (void)shaper.StatusJSON();
  return 0;
}
