// The service's node limit: an operation that could return more than 500,000
// nodes is refused before it runs, as the service refuses it.
#include "twin/graphql/graphql.hpp"

#include <algorithm>
#include <limits>

namespace twin {

namespace {

constexpr int64_t kUnset = std::numeric_limits<int64_t>::min();
constexpr int64_t kDefaultPage = 100;

int64_t satAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<int64_t>::max() : r;
}

int64_t satMul(int64_t a, int64_t b) {
  int64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<int64_t>::max() : r;
}

// After validation only connection types have "nodes" or "edges" fields.
bool reachesNodes(const gqlwire::ExpandedField& f) {
  return std::any_of(f.Sel.begin(), f.Sel.end(), [](const gqlwire::ExpandedField& c) {
    return c.Field->Name == "nodes" || c.Field->Name == "edges";
  });
}

// The page a connection can hold, as the paging would read its arguments.
int64_t pageSize(const gqlwire::Request& req, const gqlwire::Field& f) {
  // Only numbers are page sizes: a text handed to first or last is never
  // copied, however many fields it is handed to.
  const gqlwire::Args args = gqlwire::FieldNumbers(req, f, {"first", "last"});
  auto size = [&](std::string_view name) {
    auto [v, err] = args.Int(name, kUnset);
    if (err || v == kUnset) return kUnset;
    return std::max<int64_t>(v, 0);
  };
  const int64_t first = size("first");
  const int64_t last = size("last");
  if (first == kUnset && last == kUnset) return kDefaultPage;
  if (first == kUnset) return last;
  if (last == kUnset) return first;
  return std::min(first, last);
}

// Depth is bounded by the engine's limit on expanded levels.
int64_t countUnder(const gqlwire::Request& req, const std::vector<gqlwire::ExpandedField>& fields, int64_t each) {
  int64_t total = 0;
  for (const auto& f : fields) {
    int64_t inner = each;
    if (reachesNodes(f)) {
      inner = satMul(each, pageSize(req, *f.Field));
      total = satAdd(total, inner);
    }
    total = satAdd(total, countUnder(req, f.Sel, inner));
  }
  return total;
}

// 1234567 as "1,234,567".
std::string grouped(int64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

int64_t gqlCountNodes(const gqlwire::Request& req, const std::vector<gqlwire::ExpandedField>& op) {
  return countUnder(req, op, 1);
}

gqlwire::ErrorPtr gqlNodeLimit(const gqlwire::Request& req, const std::vector<gqlwire::ExpandedField>& op) {
  const int64_t n = gqlCountNodes(req, op);
  if (n <= kMaxNodes) return nullptr;
  auto e = gqlwire::NewError(kCodeNodeLimit);
  e->Message = "This query requests up to " + grouped(n) + " possible nodes which exceeds the maximum limit of " +
               grouped(kMaxNodes) + ".";
  return e;
}

}  // namespace twin
