// A list's page renders only its rows, and while the answer has a room
// (runtime::AnswerRoom) it stops at the row that shows the answer is past
// it, so that learning a read cannot go costs about its room.
#include "runtime/answer_room.hpp"
#include "twin/rest/list_page.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Row {
  uint64_t room;
  size_t rendered;  // rows rendered before it returned or stopped
  bool stopped;
};

}  // namespace

TEST(ListPage, RenderingStopsAtTheRowPastTheAnswersRoom) {
  // 10 records of about 1,000 bytes each.
  std::vector<std::string> keys;
  std::vector<runtime::Record> records;
  for (int i = 0; i < 10; ++i) {
    keys.push_back(std::to_string(i));
    records.push_back(std::make_shared<json::Object>(json::Object{{"body", std::string(1000, 'a' + i)}}));
  }
  std::vector<twin::ListChoice<int>> chosen;
  for (size_t i = 0; i < keys.size(); ++i) chosen.push_back({&keys[i], &records[i], static_cast<int>(i)});
  const Row rows[] = {
      {runtime::AnswerRoom::kUnbounded, 10, false},
      // The whole page is 10 KB of compact text, within twice a room of
      // 6 KB: it all renders.
      {6000, 10, false},
      // Past twice a room of 2 KB: the fourth row shows it.
      {2000, 4, true},
      {100, 1, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.room);
    size_t rendered = 0;
    auto render = [&](const std::string&, const runtime::Record& rec, int) {
      ++rendered;
      return json::Value(*rec);
    };
    const runtime::AnswerRoom room(r.room);
    bool stopped = false;
    try {
      const twin::ListPage page = twin::listRender(chosen, 1, 100, render);
      EXPECT_EQ(page.rows.size(), 10u);
    } catch (const runtime::AnswerOutgrown&) {
      stopped = true;
    }
    EXPECT_EQ(stopped, r.stopped);
    EXPECT_EQ(room.Outgrown(), r.stopped);
    EXPECT_EQ(rendered, r.rendered);
  }
  // Outside a room nothing is bounded.
  EXPECT_EQ(runtime::AnswerRoom::Left(), runtime::AnswerRoom::kUnbounded);
}
