#include "twin/resource_ids.hpp"

#include "runtime/values.hpp"

#include <limits>

namespace twin {

std::string idIssueNodeID(int64_t id) { return "I_kw" + std::to_string(id); }

std::pair<int64_t, std::string> idIssueIdentityForPull(const json::Object* pull, int64_t number) {
  int64_t id = runtime::AsInt64(runtime::Field(pull, "issue_id"));
  if (id == 0 && __builtin_add_overflow(number, int64_t{4000000}, &id)) {
    // A number from the request may sit at the top of the range: stay there.
    id = std::numeric_limits<int64_t>::max();
  }
  return {id, idIssueNodeID(id)};
}

}  // namespace twin
