// The whole world of a twin as text, for tests that claim a request changed
// nothing or that a reset restored everything.
#pragma once

#include "json/json.hpp"
#include "runtime/server.hpp"

#include <string>

namespace twin_test {

// Every register the twin's manifest names, key by key in byte order with
// the record's JSON, then the number of effects sent. Two equal dumps mean
// no record was added, removed or edited and no effect went out.
inline std::string WorldDump(runtime::Server& server) {
  std::string out;
  if (const auto& manifest = server.spec().SeedManifest) {
    for (const runtime::RegisterSpec& reg : manifest->Registers)
      server.store().ForEach(reg.ID, [&](const std::string& key, const runtime::Record& rec) {
        out += reg.ID + " " + key + " " + json::ToString(*rec) + "\n";
      });
  }
  return out + "effects " + std::to_string(server.egress().Len()) + "\n";
}

}  // namespace twin_test
