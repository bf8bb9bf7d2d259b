// What a value holds in memory: every block its copy takes from a storage
// that notes them is counted, each as the system allocator hands it out, on
// values of every shape, deep and wide ones included; counting stops once
// past the bound asked for.
#include "json/held.hpp"
#include "json/json.hpp"

#include <boost/json/memory_resource.hpp>
#include <gtest/gtest.h>

#include <map>
#include <new>
#include <string>
#include <vector>

namespace {

// The system allocator's block for n bytes: an 8-byte header, rounded up to
// 16, at least 32.
size_t block(size_t n) { return std::max<size_t>(32, (n + 8 + 15) / 16 * 16); }

// A storage that notes the size of every block it hands out and still holds.
class Noting : public boost::json::memory_resource {
 public:
  size_t Held() const {
    size_t total = 0;
    for (const auto& [p, n] : live_) total += block(n);
    return total;
  }

 private:
  void* do_allocate(std::size_t n, std::size_t) override {
    void* p = ::operator new(n);
    live_[p] = n;
    return p;
  }
  void do_deallocate(void* p, std::size_t, std::size_t) override {
    live_.erase(p);
    ::operator delete(p);
  }
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }

  std::map<void*, size_t> live_;
};

std::string nested(int levels, bool objects) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += objects ? R"({"a":)" : "[";
  s += objects ? "1" : "";
  for (int i = 0; i < levels; ++i) s += objects ? "}" : "]";
  return s;
}

TEST(JsonHeld, CountsEveryBlockAValueTakesAsTheAllocatorHandsItOut) {
  std::string wide = "{";
  for (int i = 0; i < 300; ++i) wide += (i ? ",\"" : "\"") + std::to_string(i) + R"(":"a text past its slot")";
  wide += "}";
  std::string list = "[";
  for (int i = 0; i < 5000; ++i) list += (i ? "," : "") + std::to_string(i);
  list += "]";
  const std::vector<std::string> samples = {
      "null", "7", R"("short")", R"("a text too long for its slot")", "[]", "{}", R"({"":""})",
      R"({"k":[1,"two",{"three":null}],"t":"a text too long for its slot"})", wide, list,
      nested(10000, true), nested(10000, false)};
  for (const std::string& text : samples) {
    SCOPED_TRACE(text.substr(0, 60));
    json::ParseResult r = json::Parse(text);
    ASSERT_TRUE(r.ok) << r.error;
    Noting noting;
    {
      json::Value copy = json::Copy(r.value, boost::json::storage_ptr(&noting));
      const size_t held = json::HeldBytes(copy);
      EXPECT_EQ(held, sizeof(json::Value) + noting.Held());
      EXPECT_EQ(json::HeldBytes(copy, held), held);
      EXPECT_GT(json::HeldBytes(copy, held - 1), held - 1);
      json::Dispose(copy);
    }
  }
}

TEST(JsonHeld, ValuesSmallAsTextHoldManyTimesTheirText) {
  // 60 KB of text nested 9,990 deep holds over 900 KB; 60 KB of numbers in
  // a list, over 480 KB; 64 KB of text in a string, about what it says.
  std::string numbers = "[";
  for (int i = 0; i < 21000; ++i) numbers += (i ? "," : "") + std::to_string(i % 100);
  numbers += "]";
  EXPECT_GT(json::HeldBytes(json::Parse(nested(9990, true)).value), 900'000u);
  EXPECT_GT(json::HeldBytes(json::Parse(numbers).value), 480'000u);
  const size_t text = json::HeldBytes(json::Value(std::string(65536, 'a')));
  EXPECT_GT(text, 65536u);
  EXPECT_LT(text, 66000u);
  // Counting stops soon past the bound, in a long list or a deep value.
  EXPECT_LT(json::HeldBytes(json::Parse(numbers).value, 1000), 600'000u);
  EXPECT_GT(json::HeldBytes(json::Parse(numbers).value, 1000), 1000u);
  const size_t deep = json::HeldBytes(json::Parse(nested(9990, true)).value, 1000);
  EXPECT_GT(deep, 1000u);
  EXPECT_LT(deep, 2000u);
}

}  // namespace
