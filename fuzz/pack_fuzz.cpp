// Fuzzes ReadPack: the bytes of a push's pack. The trailing checksum is
// appended here, so that mutations reach the entries instead of all failing
// the checksum test. The lookup knows two objects, so thin-pack paths run too.
#include "gitwire/pack.hpp"

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string pack(reinterpret_cast<const char*>(data), size);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(pack.data(), pack.size(), digest, &len, EVP_sha1(), nullptr);
  pack.append(reinterpret_cast<const char*>(digest), len);

  static const gitwire::Object kKnown[] = {{"blob", "hello\n"}, {"tree", ""}};
  gitwire::ObjectLookup lookup = [](const std::string& id, gitwire::Object& out) {
    for (const gitwire::Object& o : kKnown) {
      if (gitwire::Hash(o.kind, o.body) == id) {
        out = o;
        return true;
      }
    }
    return false;
  };
  gitwire::PackLimits limits;
  limits.maxObjectBytes = 16 << 20;
  limits.maxTotalBytes = 64 << 20;
  auto r = gitwire::ReadPack(pack, lookup, limits);
  if (r.ok()) {
    for (const auto& [id, obj] : *r) {
      if (gitwire::Hash(obj.kind, obj.body) != id) __builtin_trap();
    }
  }
  return 0;
}
