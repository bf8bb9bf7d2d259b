/*
 * Helpers that mint record ids from world counters and build the texts and fallback ids made from
 * them, clamping sums at the 64-bit bounds.
 */
#include "twin/resource_ids.hpp"

#include "runtime/values.hpp"

#include <limits>

namespace twin {

int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Addition overflows only when both operands share a sign, so the sign of b tells which bound
  // was passed.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t idMint(runtime::Ctx& c, const IdKind& kind) { return saturatingAdd(c.NextSeq(kind.sequence), kind.offset); }

std::string legacyNodeID(std::string_view typeName, int64_t id) {
  std::string len = std::to_string(typeName.size());
  const size_t width = typeName.size() < 10 ? 2 : 3;
  if (len.size() < width) len.insert(0, width - len.size(), '0');
  return runtime::Base64Encode(len + ":" + std::string(typeName) + std::to_string(id));
}

std::string idIssueNodeID(int64_t id) { return "I_kw" + std::to_string(id); }

std::pair<int64_t, std::string> idIssueIdentityForPull(const json::Object* pull, int64_t number) {
  // Zero means no usable "issue_id"; pull request 7 then shows as issue 4000007.
  int64_t id = runtime::AsInt64(runtime::Field(pull, "issue_id"));
  // A number from the request may sit at the top of the range: stay there.
  if (id == 0) id = saturatingAdd(number, 4000000);
  return {id, idIssueNodeID(id)};
}

}  // namespace twin
