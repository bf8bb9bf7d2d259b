// Odd requests to the four pull request reads on the canonical world: bad
// UTF-8, NUL and control bytes, huge and negative numbers, repeated and
// malformed query parameters. Every one gets an ordinary answer with a JSON
// body, and none changes the world.
#include "twin/pulls_world.hpp"
#include "twin/world_dump.hpp"

#include <gtest/gtest.h>

using namespace pulls_test;

namespace {

class PullsOddInput : public PullsWorld {};

TEST_F(PullsOddInput, EveryAnswerIsOrdinary) {
  Canonical();
  const std::string paths[] = {
      "/repos/tb-owner/tb-repo/pulls/41",
      "/repos/tb-owner/tb-repo/pulls",
      "/repos/tb-owner/tb-repo/pulls/41/commits",
      "/repos/tb-owner/tb-repo/pulls/41/files",
      "/repos/%FF%FE/tb-repo/pulls/41",
      "/repos/tb-owner/%C0%80/pulls",
      "/repos/tb-owner/tb-repo/pulls/%FF/commits",
      "/repos/tb-owner/tb-repo/pulls/%00/files",
      "/repos/tb-owner/tb-repo/pulls/%0D%0A41/commits",
      "/repos/tb-owner/tb-repo/pulls/9223372036854775807",
      "/repos/tb-owner/tb-repo/pulls/9223372036854775808/files",
      "/repos/tb-owner/tb-repo/pulls/-9223372036854775808/commits",
      "/repos/tb-owner/tb-repo/pulls/1e400",
      "/repos/tb-owner/tb-repo/pulls/NaN",
      "/repos/tb-owner/tb-repo/pulls/-Inf/files",
      "/repos/tb-owner/tb-repo/pulls/0x29",
  };
  const std::string queries[] = {
      "",
      "?page=9223372036854775807&per_page=9223372036854775807",
      "?page=-9223372036854775808&per_page=-1",
      "?page=%FF&per_page=%00",
      "?state=%FF&sort=%00&direction=%0A",
      "?head=%FF%3A&base=%C0%80",
      "?page=2&page=x&per_page=1&per_page=y",
      "?%=bad&page=%ZZ&;=&&&=",
      "?per_page=1&x=%0D%0Aevil",
  };
  const std::string before = twin_test::WorldDump(*server);
  for (const auto& p : paths) {
    for (const auto& q : queries) {
      const Answer a = Get(p + q, {{"Accept", "\xff\xfe, */*"}});
      EXPECT_TRUE(a.status == 200 || a.status == 404 || a.status == 422) << p << q << " " << a.status;
      EXPECT_FALSE(a.json.is_null()) << p << q << " " << a.body;
      for (const auto& [name, values] : a.headers)
        for (const auto& v : values) EXPECT_EQ(v.find_first_of("\r\n"), std::string::npos) << name << ": " << v;
    }
  }
  const std::string after = twin_test::WorldDump(*server);
  EXPECT_TRUE(after == before) << twin_test::FirstDifference(before, after);
}

}  // namespace
