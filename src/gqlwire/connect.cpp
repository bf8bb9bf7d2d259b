// Argument readers, 32-bit integer arguments and relay connections.
#include "gqlwire/gqlwire.hpp"

#include <charconv>
#include <cmath>

namespace gqlwire {

namespace {

// Both bounds fit a double exactly, so intArg can compare floats against them without rounding.
constexpr int64_t kMinInt = -2147483648LL;
constexpr int64_t kMaxInt = 2147483647LL;

// An argument's value as an error shows it.
std::string shownValue(const Any& v) { return ShownTextForm(v); }

// Fills in facts and no message, so Error::Text spells the error out from its code, TypeName,
// ArgName and Value.
ErrorPtr coercion(std::string_view name, const Any& v) {
  auto e = NewError(CodeCoercion);
  e->TypeName = "Int";
  e->ArgName = std::string(name);
  e->Value = shownValue(v);
  return e;
}

// Three outcomes: number with no err means value holds the result; number with err means out of
// range; neither means the argument was not a number, and the caller decides what that means.
struct IntArg {
  int64_t value = 0;
  bool number = false;
  ErrorPtr err;
};

// A 32-bit integer argument: integers in range as they are, finite floats in
// range cut toward zero, other numbers a coercion error, non-numbers nothing.
IntArg intArg(std::string_view name, const Any& v) {
  IntArg r;
  if (const int64_t* i = v.IfInt()) {
    r.number = true;
    if (*i < kMinInt || *i > kMaxInt) {
      r.err = coercion(name, v);
    } else {
      r.value = *i;
    }
    return r;
  }
  // NaN and the infinities fall through as non-numbers, which also keeps them away from the
  // integer cast below.
  if (const double* d = v.IfFloat(); d && std::isfinite(*d)) {
    r.number = true;
    // The range is tested before the cut: 2.9 gives 2 and -2.9 gives -2, but 2147483647.5 is an
    // error although cutting it would land in range.
    if (*d < static_cast<double>(kMinInt) || *d > static_cast<double>(kMaxInt)) {
      r.err = coercion(name, v);
    } else {
      r.value = static_cast<int64_t>(std::trunc(*d));
    }
  }
  return r;
}

// present tells "no limit given" from a limit of 0, which asks for an empty page.
struct Window {
  int64_t size = 0;
  bool present = false;
  ErrorPtr err;
};

// Missing and null both mean no limit. Unlike Args::Int, which falls back to its default, a
// non-number here is an error.
Window windowSize(const Args& args, std::string_view name) {
  Window w;
  const Any* v = args.Get(name);
  if (!v || v->IsNull()) return w;
  IntArg i = intArg(name, *v);
  if (i.err) {
    w.err = i.err;
    return w;
  }
  if (!i.number) {
    w.err = Unprocessable(std::string(name) + " is not a number: " + shownValue(*v));
    return w;
  }
  w.present = true;
  // A negative limit counts as 0, so the page arithmetic in Connect never sees a negative size.
  w.size = i.value > 0 ? i.value : 0;
  return w;
}

// Reads back what Cursor writes: the position counted from 1. 0 stands for no cursor, given by a
// missing, null or empty argument.
std::pair<int64_t, ErrorPtr> cursorIndex(const Args& args, std::string_view name) {
  const Any* v = args.Get(name);
  if (!v) return {0, nullptr};
  // Dereferences v, so it may be called only after the null pointer check above.
  auto invalid = [&] {
    auto e = NewError(CodeInvalidCursor);
    e->ArgName = std::string(name);
    e->Value = ShownTextForm(*v);
    return std::pair<int64_t, ErrorPtr>{0, e};
  };
  // Only a text can be a cursor (the text form of anything else is no
  // Base64), so nothing else is written out whole.
  if (v->IsNull()) return {0, nullptr};
  const std::string* s = v->IfString();
  if (!s) return invalid();
  const std::string& text = *s;
  if (text.empty()) return {0, nullptr};
  auto raw = json::Base64Decode(text);
  constexpr std::string_view prefix = "cursor:";
  if (!raw || raw->compare(0, prefix.size(), prefix) != 0) return invalid();
  std::string_view digits(*raw);
  digits.remove_prefix(prefix.size());
  // std::from_chars takes a minus sign but no plus, so one leading plus is dropped by hand.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t pos = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), pos);
  // The digits must be used up to the end: "cursor:12x", an overflowing number and a negative one
  // are all refused.
  if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size() || pos < 0) return invalid();
  return {pos, nullptr};
}

}  // namespace

const Any* Args::Get(std::string_view name) const {
  auto it = Values.find(name);
  return it == Values.end() ? nullptr : &it->second;
}

std::pair<int64_t, ErrorPtr> Args::Int(std::string_view name, int64_t def) const {
  const Any* v = Get(name);
  if (!v || v->IsNull()) return {def, nullptr};
  IntArg i = intArg(name, *v);
  if (i.err) return {def, i.err};
  if (!i.number) return {def, nullptr};
  return {i.value, nullptr};
}

std::string Args::String(std::string_view name) const {
  const Any* v = Get(name);
  if (!v) return "";
  if (const std::string* s = v->IfString()) return *s;
  return TextForm(*v);
}

// A single text reads as a list of one; list entries that are not texts are dropped without an
// error.
std::vector<std::string> Args::Strings(std::string_view name) const {
  std::vector<std::string> out;
  const Any* v = Get(name);
  if (!v) return out;
  if (const std::string* s = v->IfString()) {
    out.push_back(*s);
  } else if (v->IsList()) {
    for (size_t i = 0; i < v->ListSize(); ++i) {
      Any item = v->Item(i);
      if (const std::string* s = item.IfString()) out.push_back(*s);
    }
  }
  return out;
}

// Index 0 becomes "cursor:1". Being one higher, the number read back from "after" is already the
// index of the next item.
std::string Cursor(int64_t index) { return json::Base64Encode("cursor:" + std::to_string(index + 1)); }

Result Connect(const List& items, const Args& args) {
  // The lazy nodes and edges may be read after this call returns, so they share ownership of a
  // copy of the list.
  auto shared = std::make_shared<const List>(items);
  return Connect(items.size(), args, [shared](size_t i) { return (*shared)[i]; });
}

// Arguments are checked in the order first, last, after, before, and the first error is returned
// alone.
Result Connect(size_t count, const Args& args, std::function<Any(size_t)> item) {
  const Window first = windowSize(args, "first");
  if (first.err) return first.err;
  const Window last = windowSize(args, "last");
  if (last.err) return last.err;
  const auto [after, afterErr] = cursorIndex(args, "after");
  if (afterErr) return afterErr;
  const auto [before, beforeErr] = cursorIndex(args, "before");
  if (beforeErr) return beforeErr;

  const auto n = static_cast<int64_t>(count);
  // The page is the half-open range from start to end, counted from 0. An "after" beyond the list
  // gives an empty page at its end.
  int64_t start = std::min(after, n);
  int64_t end = n;
  // The item at "before" is itself left out, hence the minus 1. Clamping to start keeps end -
  // start from going negative when the cursors cross.
  if (before > 0) end = std::max(std::min(before - 1, n), start);
  // "first" cuts the tail, then "last" cuts the head of what remains. With 10 items, after 2,
  // before 9, first 4 and last 2, the range goes from 2..8 to 2..6 to 4..6, giving items 4 and 5.
  if (first.present && first.size < end - start) end = start + first.size;
  if (last.present && last.size < end - start) start = end - last.size;

  // The page's items, made once whether nodes, edges or both are read.
  struct Page {
    std::function<Any(size_t)> item;
    int64_t start;
    std::vector<Any> items;
    const std::vector<Any>& Items(int64_t end) {
      if (items.empty() && end > start) {
        items.reserve(static_cast<size_t>(end - start));
        for (int64_t i = start; i < end; ++i) items.push_back(item(static_cast<size_t>(i)));
        // Drops the maker and whatever it captured, since the items are now held here.
        item = nullptr;
      }
      return items;
    }
  };
  auto page = std::make_shared<Page>(Page{std::move(item), start, {}});
  Any nodes = Any::Lazy([page, end] { return Any(List(page->Items(end))); });
  Any edges = Any::Lazy([page, end] {
    const std::vector<Any>& items = page->Items(end);
    List out;
    out.reserve(items.size());
    for (size_t k = 0; k < items.size(); ++k) {
      // k counts within the page, so start is added to give the cursor its place in the whole
      // list.
      out.push_back(Map{{"node", items[k]}, {"cursor", Cursor(page->start + static_cast<int64_t>(k))}});
    }
    return Any(std::move(out));
  });
  // An empty page has null cursors. The two flags compare the page with the whole list, so a cut
  // made by a cursor counts as well.
  Map pageInfo{{"startCursor", start < end ? Any(Cursor(start)) : Any()},
               {"endCursor", start < end ? Any(Cursor(end - 1)) : Any()},
               {"hasNextPage", end < n},
               {"hasPreviousPage", start > 0}};
  return Map{{"totalCount", n},
             {"nodes", std::move(nodes)},
             {"edges", std::move(edges)},
             {"pageInfo", std::move(pageInfo)}};
}

}  // namespace gqlwire
