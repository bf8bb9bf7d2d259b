/*
 * Reads paging and the time filter from the query without ever refusing a request: unreadable text
 * falls back to a default or to no filter.
 */
#include "twin/rest/issues/comments_paging.hpp"

#include "runtime/http_util.hpp"
#include "runtime/values.hpp"

#include <algorithm>
#include <string>

namespace twin {

namespace {

std::optional<int64_t> number(const runtime::Ctx& c, std::string_view name) {
  const std::string text = runtime::QueryGet(c.Query, name);
  return runtime::ParseDecimalInt64(runtime::TrimSpace(text));
}

}  // namespace

CommentPaging commentPaging(const runtime::Ctx& c) {
  CommentPaging p;
  // Only a parsed number replaces the default: 250 becomes 100, -5 becomes 1, "abc" leaves 30.
  if (const auto v = number(c, "per_page")) p.perPage = std::clamp<int64_t>(*v, 1, 100);
  if (const auto v = number(c, "page")) p.page = std::max<int64_t>(*v, 1);
  return p;
}

std::optional<int64_t> commentSince(const runtime::Ctx& c) {
  const std::string text(runtime::TrimSpace(runtime::QueryGet(c.Query, "since")));
  if (text.empty()) return std::nullopt;
  // The lists parse stored updated_at with this same function, so both sides compare as Unix
  // seconds.
  return runtime::ParseUnixSeconds(json::Value(text));
}

}  // namespace twin
