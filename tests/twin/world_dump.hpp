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

// The first line in which two dumps differ, as "before" and "after" lines,
// for a failure message a reader can take in (empty when they are equal).
inline std::string FirstDifference(const std::string& before, const std::string& after) {
  size_t at = 0;
  while (at < before.size() && at < after.size() && before[at] == after[at]) ++at;
  if (at == before.size() && at == after.size()) return "";
  const size_t start = at == 0 ? 0 : before.rfind('\n', at - 1) + 1;  // npos + 1 is 0
  auto lineAt = [start](const std::string& s) { return s.substr(start, s.find('\n', start) - start); };
  return "before: " + lineAt(before) + "\nafter:  " + lineAt(after);
}

}  // namespace twin_test
