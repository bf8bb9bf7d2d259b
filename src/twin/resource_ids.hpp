// Id rules shared by several operations.
//
// Thread-safety: pure functions.
#pragma once

#include "json/json.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace twin {

// The issue a pull request shows as: its "issue_id" when that reads as a
// non-zero integer, else the pull request number plus 4000000; with the node
// id "I_kw" and the decimal id.
std::pair<int64_t, std::string> idIssueIdentityForPull(const json::Object* pull, int64_t number);

// "I_kw" followed by the decimal id.
std::string idIssueNodeID(int64_t id);

}  // namespace twin
