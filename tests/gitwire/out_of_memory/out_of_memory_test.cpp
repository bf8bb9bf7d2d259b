// Out of memory in the git object library, reached without exhausting the
// machine: while a test holds an AllocationLimit, every operator new above
// the limit on its thread throws std::bad_alloc. The functions that catch it
// must answer with their error, never with a value that reads as a result.
#include "gitwire/diff.hpp"
#include "gitwire/object.hpp"
#include "support/allocation_hook.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace gitwire {
namespace {

// Allocations of more than 64 KiB fail on this thread while it lives.
class AllocationLimit {
 public:
  AllocationLimit() {
    allocation_hook::refuse = [](size_t n) { return n > 64 * 1024; };
  }
  ~AllocationLimit() { allocation_hook::refuse = nullptr; }
  AllocationLimit(const AllocationLimit&) = delete;
  AllocationLimit& operator=(const AllocationLimit&) = delete;
};

std::string Lines(int count, const std::string& prefix) {
  std::string s;
  for (int i = 0; i < count; ++i) s += prefix + std::to_string(i) + "\n";
  return s;
}

TEST(OutOfMemory, DiffFailsRatherThanReportingNoChanges) {
  const std::string old = Lines(20000, "old ");
  const std::string neu = Lines(20000, "new ");
  const Result<Patch> whole = UnifiedText(old, neu);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->additions, 20000);
  {
    AllocationLimit limit;
    EXPECT_TRUE(UnifiedText("a\n", "b\n").ok());  // small texts still fit
    const Result<Patch> p = UnifiedText(old, neu);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.status().code(), Status::Code::kLimitExceeded);
    EXPECT_EQ(p.status().message(), "diff: out of memory");
  }
}

TEST(OutOfMemory, LooseObjectFailsRatherThanBeingEmpty) {
  // Bytes that do not compress: the stream needs about as much room as they do.
  std::string body(1 << 20, '\0');
  uint32_t x = 7;
  for (char& ch : body) {
    x = x * 1664525u + 1013904223u;
    ch = static_cast<char>(x >> 24);
  }
  ASSERT_TRUE(Loose("blob", body).ok());
  {
    AllocationLimit limit;
    EXPECT_TRUE(Loose("blob", "small").ok());
    const Result<std::string> loose = Loose("blob", body);
    ASSERT_FALSE(loose.ok());
    EXPECT_EQ(loose.status().code(), Status::Code::kLimitExceeded);
    EXPECT_EQ(loose.status().message(), "loose object: out of memory");
  }
}

}  // namespace
}  // namespace gitwire
