// Paging of REST lists: the window of a page, the page count and the `Link`
// header. Which parameters are refused or defaulted, when a `Link` is sent
// and which query its URLs keep differ per operation, so those decisions
// stay with each operation; this holds only the arithmetic and the format
// they share.
//
// Page numbers come from requests and may be anything a 64-bit integer
// holds: nothing here overflows (a product beyond the range is simply past
// the end).
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace twin {

// The half-open range [begin, end) of the rows of page `page` (from 1) of
// `perPage` rows (from 1) among `total`: begin = (page - 1) * perPage, but at
// most total; end = begin + perPage, but at most total. A page past the end
// (even one whose product exceeds the 64-bit range) is the empty range
// [total, total).
std::pair<size_t, size_t> pagingWindow(int64_t page, int64_t perPage, size_t total);

// ceil(total / perPage) (perPage from 1); 0 for no rows.
int64_t pagingPageCount(size_t total, int64_t perPage);

// The relations a `Link` value may carry: "prev" (page - 1) and "first"
// (page 1) when page > 1, "next" (page + 1) and "last" (page last) when
// page < last.
enum class LinkRel { Prev, Next, Last, First };

// The `Link` value for page `page` of `last` pages: the relations that apply,
// in the caller's order (each list writes its own), joined by ", ", each
// entry `<URL>; rel="name"` with URL = urlFor(target page). "" when no entry
// applies. The default order is prev, next, last, first.
std::string pagingLinkHeader(int64_t page, int64_t last, const std::function<std::string(int64_t)>& urlFor,
                             std::initializer_list<LinkRel> order = {LinkRel::Prev, LinkRel::Next, LinkRel::Last,
                                                                     LinkRel::First});

// The start of every URL a list's `Link` names: base, "?", each filter the
// request had (a non-empty value, as received) as name=value, percent-
// encoded, in the order given, then "per_page=" perPage "&page="; the
// caller appends the target page. A client that follows the link gets the
// next page of the same filtered list.
std::string pagingLinkPrefix(std::string_view base,
                             std::initializer_list<std::pair<std::string_view, std::string_view>> filters,
                             int64_t perPage);

}  // namespace twin
