// Out of memory while the deepest documents are read: whichever allocation
// fails, the reader lets go of what it built without recursion (on a stack
// far smaller than a connection's) and the failure reaches its caller as
// std::bad_alloc, never as a verdict on the text.
#include "json/json.hpp"
#include "support/allocation_hook.hpp"
#include "support/small_stack.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

std::string nested(int levels, bool objects) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += objects ? "{\"a\":" : "[";
  s += objects ? "1" : "";
  for (int i = 0; i < levels; ++i) s += objects ? "}" : "]";
  return s;
}

// The last allocations of a deep document's reading place its outermost
// containers, each holding all the levels inside it.
TEST(JsonOutOfMemory, ADeepDocumentWhosePlacingFailsGoesWithoutRecursion) {
  for (bool objects : {true, false}) {
    // Each level's container gets its first member once the level inside it
    // is whole: every level takes an allocation as the document closes.
    const std::string text = "[" + nested(9998, objects) + ",1]";
    smallstack::Run([&] {
      const int64_t total = allocation_hook::allocationsOf([&] { ASSERT_TRUE(json::Parse(text).ok); });
      ASSERT_GT(total, 10000);
      for (int64_t back : {1, 2, 3, 7, 50, 500, 5000}) {
        allocation_hook::FailingAllocation failing(total - back);
        bool threw = false;
        try {
          json::ParseResult r = json::Parse(text);
        } catch (const std::bad_alloc&) {
          threw = true;
        }
        EXPECT_TRUE(threw && failing.Failed()) << "allocation " << total - back << " of " << total;
      }
    });
  }
}

}  // namespace
