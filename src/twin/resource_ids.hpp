// Id rules shared by several operations: minting the ids of new records
// from the world's per-kind counters, the legacy node id form, and the issue
// identity a pull request shows.
//
// Thread-safety: idMint advances a counter of the world and runs under the
// server lock; the rest are pure functions.
#pragma once

#include "json/json.hpp"
#include "runtime/ctx.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace twin {

// A kind of minted id: the counter it draws from and what is added to the
// counter's value. Counters start at 1 in every world.
struct IdKind {
  std::string_view sequence;
  int64_t offset;
};

inline constexpr IdKind kIdPullRequest{"pull_request:id", 2100000};
inline constexpr IdKind kIdIssue{"issue:id", 4100000};
inline constexpr IdKind kIdIssueComment{"issue_comment:id", 6100000};
inline constexpr IdKind kIdCheckRun{"check_run:id", 6400000};
inline constexpr IdKind kIdCheckSuite{"check_suite:id", 6500000};
inline constexpr IdKind kIdReaction{"reaction:id", 7300000};
inline constexpr IdKind kIdReviewComment{"pull_request_review_comment:id", 8200000};
inline constexpr IdKind kIdReview{"pull_request_review:id", 9100000};

// a + b, held at the 64-bit bounds instead of overflowing.
int64_t saturatingAdd(int64_t a, int64_t b);

// The next id of a kind: its counter advanced by one, plus the offset. A
// sum beyond the 64-bit range stays at the largest value.
int64_t idMint(runtime::Ctx& c, const IdKind& kind);

// The legacy node id: standard padded Base64 of the type name's length (two
// digits below 10, three from 10), ":", the type name and the decimal id.
// legacyNodeID("PullRequest", 2000041) is "MDExOlB1bGxSZXF1ZXN0MjAwMDA0MQ==".
std::string legacyNodeID(std::string_view typeName, int64_t id);

// The issue a pull request shows as: its "issue_id" when that reads as a
// non-zero integer, else the pull request number plus 4000000; with the node
// id "I_kw" and the decimal id.
std::pair<int64_t, std::string> idIssueIdentityForPull(const json::Object* pull, int64_t number);

// "I_kw" followed by the decimal id.
std::string idIssueNodeID(int64_t id);

}  // namespace twin
