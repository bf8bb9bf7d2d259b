// The query the issue comment lists share: `per_page` (30 when empty or not a
// decimal integer, then held to 1..100; 0 serves one row), `page` (1 when
// empty, unreadable or below 1) and `since` (RFC 3339 or Unix seconds;
// nothing when empty or unreadable). Values are trimmed first.
//
// Callers: the comment list handlers, under the server lock.
#pragma once

#include "runtime/ctx.hpp"

#include <cstdint>
#include <optional>

namespace twin {

struct CommentPaging {
  int64_t perPage = 30;
  int64_t page = 1;
};

CommentPaging commentPaging(const runtime::Ctx& c);
std::optional<int64_t> commentSince(const runtime::Ctx& c);

}  // namespace twin
