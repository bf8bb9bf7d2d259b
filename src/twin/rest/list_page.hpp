// One page of a REST list, rendered at the cost of the page: every
// list operation (pull requests, reviews, comments, issues, check runs, ...)
// builds its answer in these four steps.
//
//   1. select  Each record of the register, in key order, is asked for the
//              few fields the list filters and sorts on. `select` works them
//              out from the stored record exactly as the row's renderer would
//              show them (defaults included: a missing state that renders as
//              "open" filters as "open", a missing time that renders as the
//              request's time sorts as that time), and gives nothing for a
//              record the list leaves out. No row is rendered here.
//   2. sort    The chosen records are sorted stably by those fields
//              (`before`, a strict weak order); records equal under it stay in
//              key order. A list whose order is no strict weak order puts
//              them in order itself (listPageOrdered).
//   3. page    The window of the requested page is cut (pagingWindow: a page
//              past the end, however large its number, is empty).
//   4. render  Only the records of the window are rendered, in order.
//
// The answer is then byte for byte what rendering every row, filtering and
// sorting the rendered rows and cutting the page would give, provided that
// `select` reads each field the way the renderer writes it. The best way to
// keep that true is for the renderer to take those fields from the very
// function `select` calls; each list's tests compare the two paths on a world
// with missing and odd fields.
//
// Choosing reads every record of the register, but only the fields named;
// rendering runs for the page's rows alone, so it must not change the world.
// Twin time is one request's: every read of it in select and render gives
// the same instant.
//
// Callers: REST list handlers, under the server lock. Nothing here keeps
// state between requests; a handler may keep the chosen records itself
// (Ctx::Remembered).
#pragma once

#include "json/held.hpp"
#include "json/json.hpp"
#include "json/written.hpp"
#include "runtime/answer_room.hpp"
#include "runtime/free_memory.hpp"
#include "runtime/store.hpp"
#include "twin/kept_list.hpp"
#include "twin/rest/paging.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace twin {

struct ListPage {
  json::Array rows;  // the rendered rows of the page
  size_t total = 0;  // how many records were chosen (for the page count and the links)
};

// One chosen record: the register's own entries (Store::ForEach hands them
// out without copying; nothing changes the store while the list is built)
// and the fields it was chosen by.
template <class Fields>
struct ListChoice {
  const std::string* key;
  const runtime::Record* record;
  Fields fields;
};

// The four steps over the registers given, walked in that order and each in
// key order, so a list that shows records of several registers (issues and
// pull requests) sees them in one walk (listChoose does steps 1 and 2, whose
// result a pure read may keep for the next page: Ctx::Remembered; its
// entries point into the Store, valid while the world's generation holds):
// select(reg, key, record) -> std::optional<Fields>: the sort fields of a
//   record the list shows, nothing for one it leaves out (a null record
//   included);
// order(std::vector<ListChoice<Fields>>&): puts the chosen records, handed
//   over in walk order, in the order of the list;
// render(key, record, fields) -> json::Value: one row of the answer.
template <class Fields, class Select, class Order>
std::vector<ListChoice<Fields>> listChoose(const runtime::Store& store, std::initializer_list<std::string_view> regs,
                                           Select&& select, Order&& order) {
  std::vector<ListChoice<Fields>> chosen;
  for (std::string_view reg : regs) {
    store.ForEach(reg, [&](const std::string& key, const runtime::Record& record) {
      if (std::optional<Fields> f = select(reg, key, record)) chosen.push_back({&key, &record, std::move(*f)});
    });
  }
  order(chosen);
  return chosen;
}

// Whether rows whose compact text is this long make an answer past its
// room (runtime::AnswerRoom). An answer's own text may be shorter than the
// compact one where its links are rewritten to a shorter origin, never by
// half.
inline bool listPastRoom(uint64_t rowBytes, uint64_t room) { return rowBytes / 2 > room; }

// The rows of a page, added while the answer has room: while it has one,
// rows stop once they are past it, the answer cannot go, and the road takes
// the read back (runtime::AnswerOutgrown).
//
// Rows are what a list's answer holds until its bytes are made: once
// they hold more than runtime::kAnswerHeapBytes, they move to storage of
// the answer's own (runtime::AnswerStorage), and every row after them is
// copied there as it is added, so that a long list leaves no more than that
// in the heap. A renderer that takes the page's storage (Storage) makes its
// row there, so that the row is moved in, not copied.
class PageRows {
 public:
  explicit PageRows(ListPage& out) : out_(out), room_(runtime::AnswerRoom::Left()) {}
  const boost::json::storage_ptr& Storage() const { return out_.rows.storage(); }
  void Add(json::Value row) {
    place(std::move(row));
    if (room_ == runtime::AnswerRoom::kUnbounded) return;
    // Each row is counted no further than the room asks.
    const uint64_t limit = 2 * room_ + 1;
    bytes_ += json::WrittenBytes(out_.rows.back(), json::WriteOptions(),
                                 static_cast<size_t>(limit - std::min(bytes_, limit)));
    if (listPastRoom(bytes_, room_)) runtime::AnswerRoom::Stop();
  }

 private:
  void place(json::Value row) {
    if (held_ <= runtime::kAnswerHeapBytes) {
      held_ += json::HeldBytes(row, runtime::kAnswerHeapBytes - held_);
      if (held_ <= runtime::kAnswerHeapBytes) {
        out_.rows.push_back(std::move(row));
        return;
      }
      moveApart();
    }
    if (row.storage().get() == Storage().get()) {
      out_.rows.push_back(std::move(row));
      return;
    }
    out_.rows.push_back(json::Copy(row, Storage()));
    json::Dispose(row);
  }
  // Copies the rows so far to storage of the answer's own, and makes it the
  // page's: an array keeps the storage it was made with for life, so the
  // page's is made again.
  void moveApart() {
    json::Array apart(runtime::AnswerStorage(0));
    apart.reserve(out_.rows.capacity());
    for (const json::Value& r : out_.rows) apart.push_back(json::Copy(r, apart.storage()));
    json::Dispose(out_.rows);
    std::destroy_at(&out_.rows);
    std::construct_at(&out_.rows, std::move(apart));
  }

  ListPage& out_;
  const uint64_t room_;
  uint64_t bytes_ = 0;
  size_t held_ = 0;  // what the rows hold in the heap, counted up to kAnswerHeapBytes
};

// One row of a page: render(key, record, fields), or, for a renderer that
// takes it, render(key, record, fields, storage) with the page's storage.
template <class Render, class... Row>
json::Value renderRow(Render& render, const PageRows& rows, const Row&... row) {
  if constexpr (std::is_invocable_v<Render&, const Row&..., const boost::json::storage_ptr&>)
    return render(row..., rows.Storage());
  else
    return render(row...);
}

// Steps 3 and 4 over records chosen and ordered by listChoose.
template <class Fields, class Render>
ListPage listRender(const std::vector<ListChoice<Fields>>& chosen, int64_t page, int64_t perPage, Render&& render) {
  ListPage out;
  out.total = chosen.size();
  const auto [begin, end] = pagingWindow(page, perPage, chosen.size());
  out.rows.reserve(end - begin);
  PageRows rows(out);
  for (size_t i = begin; i < end; ++i) rows.Add(renderRow(render, rows, *chosen[i].key, *chosen[i].record, chosen[i].fields));
  return out;
}

// Steps 3 and 4 over a kept list (kept_list.hpp), which has done steps 1
// and 2: render(key, record, fields) for the page's rows alone.
template <class Fields, class Render>
ListPage keptListPage(const runtime::Store& store, const std::shared_ptr<const KeptList<Fields>>& list, int64_t page,
                      int64_t perPage, Render&& render) {
  ListPage out;
  out.total = list->Size();
  const auto [begin, end] = pagingWindow(page, perPage, list->Size());
  out.rows.reserve(end - begin);
  PageRows rows(out);
  for (size_t i = begin; i < end; ++i) {
    const runtime::ConstRecord rec = list->Record(store, i);
    if (rec) rows.Add(renderRow(render, rows, list->Key(i), *rec, list->Entries()[i].fields));
  }
  return out;
}

template <class Fields, class Select, class Order, class Render>
ListPage listPageOrderedOf(const runtime::Store& store, std::initializer_list<std::string_view> regs, int64_t page,
                           int64_t perPage, Select&& select, Order&& order, Render&& render) {
  return listRender(listChoose<Fields>(store, regs, select, order), page, perPage, render);
}

// Sorts the chosen records stably by before(const Fields&, const Fields&),
// a strict weak order.
template <class Fields, class Before>
auto stableOrderBy(Before& before) {
  return [&before](std::vector<ListChoice<Fields>>& chosen) {
    std::stable_sort(chosen.begin(), chosen.end(), [&](const ListChoice<Fields>& a, const ListChoice<Fields>& b) {
      return before(a.fields, b.fields);
    });
  };
}

// Several registers, sorted by `before`.
template <class Fields, class Select, class Before, class Render>
ListPage listPageOf(const runtime::Store& store, std::initializer_list<std::string_view> regs, int64_t page,
                    int64_t perPage, Select&& select, Before&& before, Render&& render) {
  return listPageOrderedOf<Fields>(store, regs, page, perPage, select, stableOrderBy<Fields>(before), render);
}

// One register in an order of the list's own: select(key, record).
template <class Fields, class Select, class Order, class Render>
ListPage listPageOrdered(const runtime::Store& store, std::string_view reg, int64_t page, int64_t perPage,
                         Select&& select, Order&& order, Render&& render) {
  return listPageOrderedOf<Fields>(
      store, {reg}, page, perPage,
      [&](std::string_view, const std::string& key, const runtime::Record& record) { return select(key, record); },
      order, render);
}

// The common case: one register, sorted by `before`.
template <class Fields, class Select, class Before, class Render>
ListPage listPage(const runtime::Store& store, std::string_view reg, int64_t page, int64_t perPage,
                  Select&& select, Before&& before, Render&& render) {
  return listPageOrdered<Fields>(store, reg, page, perPage, select, stableOrderBy<Fields>(before), render);
}

}  // namespace twin
