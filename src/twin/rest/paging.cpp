/*
 * Turns a page number, page size and row total into the slice to return and the Link value beside
 * it. Callers pass the page count to the header builder as its last page, and the link prefix ends
 * where a urlFor callback can append the target. No state is kept between calls.
 */
#include "twin/rest/paging.hpp"

#include "runtime/http_util.hpp"

namespace twin {

std::pair<size_t, size_t> pagingWindow(int64_t page, int64_t perPage, size_t total) {
  if (page < 1 || perPage < 1) return {total, total};
  // (page - 1) * perPage in unsigned 64-bit arithmetic: both factors are
  // non-negative, so an overflow means "far past any list".
  uint64_t begin = 0;
  // On overflow begin holds a wrapped value, so that test comes first: page 4611686018427387905 of
  // 4 rows would wrap to 0 and return the first rows.
  if (__builtin_mul_overflow(static_cast<uint64_t>(page - 1), static_cast<uint64_t>(perPage), &begin) ||
      begin >= total) {
    return {total, total};
  }
  const size_t b = static_cast<size_t>(begin);
  const size_t room = total - b;
  // Comparing with the room left avoids a sum that could wrap; page 4 of 30 among 95 rows gives 90
  // to 95.
  const size_t n = static_cast<uint64_t>(perPage) < room ? static_cast<size_t>(perPage) : room;
  return {b, b + n};
}

int64_t pagingPageCount(size_t total, int64_t perPage) {
  if (perPage < 1) return 0;
  const uint64_t p = static_cast<uint64_t>(perPage);
  const uint64_t t = static_cast<uint64_t>(total);
  // 95 rows by 30 make 3 + 1 pages, 90 make 3.
  return static_cast<int64_t>(t / p + (t % p != 0 ? 1 : 0));
}

std::string pagingLinkHeader(int64_t page, int64_t last, const std::function<std::string(int64_t)>& urlFor,
                             std::initializer_list<LinkRel> order) {
  std::string out;
  auto add = [&](int64_t target, const char* rel) {
    if (!out.empty()) out += ", ";
    out += '<';
    out += urlFor(target);
    out += ">; rel=\"";
    out += rel;
    out += '"';
  };
  // page - 1 and page + 1 stay in range: the first only when page > 1, the
  // second only when page < last.
  for (LinkRel rel : order) {
    switch (rel) {
      case LinkRel::Prev:
        if (page > 1) add(page - 1, "prev");
        break;
      case LinkRel::Next:
        if (page < last) add(page + 1, "next");
        break;
      case LinkRel::Last:
        if (page < last) add(last, "last");
        break;
      case LinkRel::First:
        if (page > 1) add(1, "first");
        break;
    }
  }
  return out;
}

std::string pagingLinkPrefix(std::string_view base,
                             std::initializer_list<std::pair<std::string_view, std::string_view>> filters,
                             int64_t perPage) {
  std::string out(base);
  out += '?';
  for (const auto& [name, value] : filters) {
    // Each kept filter ends in its own &, so per_page fits with or without filters.
    if (value.empty()) continue;
    out += name;
    out += '=';
    out += runtime::QueryEscape(value);
    out += '&';
  }
  out += "per_page=" + std::to_string(perPage) + "&page=";
  return out;
}

}  // namespace twin
