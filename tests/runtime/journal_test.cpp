// The undo journal of one request: what it keeps when a request rewrites one
// record many times, that each span is still taken back exactly, and that a
// failing step keeps no other from running.
#include "runtime/ctx.hpp"
#include "runtime/journal.hpp"
#include "runtime/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace runtime;

namespace {

constexpr const char* kReg = "state_thing";

int64_t valueOf(const Store& s, const std::string& key) {
  ConstRecord r = s.Get(kReg, key);
  return r ? AsInt64(Field(r, "n")) : -1;
}

struct Fixture {
  Store store;
  Journal journal;
  Fixture() {
    store.SetJournal(&journal);
    store.Put(kReg, "k", MakeRecord({{"n", 0}}));
    journal.Begin();
  }
  void put(const std::string& key, int64_t n) { store.Put(kReg, key, MakeRecord({{"n", n}})); }
};

// Whether a record handed out so can be changed through it.
template <class R>
concept ChangeableThrough = requires(R r) {
  (*r)["n"] = 1;
  r->erase("n");
  r->clear();
};

// The compiler, and not only a test build's check, keeps changes in place to
// Edit: what Get hands out cannot be changed through it.
static_assert(ChangeableThrough<decltype(std::declval<Store&>().Edit(kReg, "r"))>);
static_assert(!ChangeableThrough<decltype(std::declval<const Store&>().Get(kReg, "r"))>);

}  // namespace

TEST(Journal, ManySpansRewritingOneRecordKeepOneOldCopy) {
  Fixture f;
  // A document of many mutations: each in its own span, each rewriting k
  // and adding a record of its own.
  for (int i = 1; i <= 1000; ++i) {
    const Journal::Mark m = f.journal.Open();
    f.put("k", i);
    f.put("k", i + 1);  // twice in one span
    f.put("new" + std::to_string(i), i);
    f.journal.Release(m);
  }
  EXPECT_EQ(valueOf(f.store, "k"), 1001);
  // One step for k, one for each new record.
  EXPECT_EQ(f.journal.Steps(), 1001u);
  f.journal.Rollback();
  EXPECT_EQ(valueOf(f.store, "k"), 0);
  EXPECT_EQ(f.store.Count(kReg), 1u);
}

TEST(Journal, EachSpanIsTakenBackToWhereItBegan) {
  Fixture f;
  f.put("k", 1);  // before any span: the request's own step
  const Journal::Mark outer = f.journal.Open();
  f.put("k", 2);  // the outer span's first step of k
  {
    const Journal::Mark inner = f.journal.Open();
    f.put("k", 3);
    f.store.Delete(kReg, "k");
    f.put("x", 9);
    f.journal.RollbackTo(inner);
  }
  EXPECT_EQ(valueOf(f.store, "k"), 2);
  EXPECT_EQ(valueOf(f.store, "x"), -1);
  {
    // A span that ends well hands its steps to the outer span, which
    // already restores k: only x's step stays.
    const Journal::Mark inner = f.journal.Open();
    f.put("k", 4);
    f.put("x", 5);
    f.journal.Release(inner);
  }
  // Two nested spans opened at one place: taking back the inner leaves
  // the outer open, so k is still restored to where the outer began.
  const Journal::Mark outer2 = f.journal.Open();
  const Journal::Mark inner2 = f.journal.Open();
  f.journal.RollbackTo(inner2);
  f.put("k", 6);
  f.journal.RollbackTo(outer2);
  EXPECT_EQ(valueOf(f.store, "k"), 4);
  f.journal.RollbackTo(outer);
  EXPECT_EQ(valueOf(f.store, "k"), 1);
  EXPECT_EQ(valueOf(f.store, "x"), -1);
  f.journal.Rollback();
  EXPECT_EQ(valueOf(f.store, "k"), 0);
}

TEST(Journal, AChangeInPlaceIsKeptOncePerSpanAndPutBackIntoTheSameObject) {
  Fixture f;
  // r is in the world before the request begins, so only the kept copy can
  // put its content back.
  f.journal.Rollback();
  f.store.Put(kReg, "r", MakeRecord({{"n", 1}, {"map", json::Object{{"a", 1}}}}));
  const ConstRecord r = f.store.Get(kReg, "r");
  f.journal.Begin();
  for (int i = 0; i < 100; ++i) {
    const Journal::Mark m = f.journal.Open();
    const Record e = f.store.Edit(kReg, "r", "map");
    ASSERT_EQ(e, r);
    (*e)["n"] = i;
    (*e)["map"].as_object()["k" + std::to_string(i)] = i;
    (*e)["added" + std::to_string(i)] = true;
    f.journal.Release(m);
  }
  // One copy of r as it was, however many spans changed it.
  EXPECT_EQ(f.journal.Steps(), 1u);
  f.journal.Rollback();
  EXPECT_EQ(f.store.Get(kReg, "r"), r);
  EXPECT_EQ(json::ToString(*r), R"({"map":{"a":1},"n":1})");
  EXPECT_EQ(f.store.Count(kReg), 2u);
}

// A step that fails keeps none of the older steps from running: each of them
// restores a change of its own. Each failure is logged, once.
TEST(Journal, AStepThatThrowsStillLetsTheOlderStepsRun) {
  Fixture f;
  f.put("k", 1);
  f.put("a", 2);
  f.journal.OnUndo([] { throw std::runtime_error("broken step"); });
  const Journal::Mark m = f.journal.Open();
  f.put("b", 3);
  f.journal.OnUndo([] { throw 7; });
  ::testing::internal::CaptureStderr();
  f.journal.RollbackTo(m);
  EXPECT_EQ(valueOf(f.store, "b"), -1);
  f.journal.Rollback();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(valueOf(f.store, "k"), 0);
  EXPECT_EQ(valueOf(f.store, "a"), -1);
  const size_t first = log.find("velmor: rollback: undo step failed: not a standard exception\n");
  const size_t second = log.find("velmor: rollback: undo step failed: broken step\n");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_NE(second, std::string::npos) << log;
  EXPECT_LT(first, second) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  // Recording stopped with the rollback, and nothing is left to undo.
  EXPECT_FALSE(f.journal.Active());
  EXPECT_EQ(f.journal.Steps(), 0u);
}

namespace {

// A store whose record r, stored before the request began, has a growing map.
struct Stored {
  Store store;
  Journal journal;
  std::string before;
  Stored() {
    store.SetJournal(&journal);
    store.Put(kReg, "r", MakeRecord({{"n", 1}, {"map", json::Object{{"a", 1}}}, {"list", json::Array{1, 2}}}));
    before = text();
    journal.Begin();
  }
  std::string text() const { return json::ToString(*store.Get(kReg, "r")); }
  void change(const Record& r, int64_t n) {
    (*r)["n"] = n;
    (*r)["extra" + std::to_string(n)] = true;
    r->erase("list");
    (*r)["map"].as_object()["k" + std::to_string(n)] = n;
  }
};

}  // namespace

// A change made through the door is put back into the same object, by the
// span it was made in and by the request's rollback.
TEST(Journal, AChangeThroughTheDoorIsTakenBack) {
  Stored s;
  const ConstRecord held = s.store.Get(kReg, "r");
  EXPECT_EQ(s.store.Edit(kReg, "missing"), nullptr);
  s.change(s.store.Edit(kReg, "r", "map"), 2);
  const std::string outer = s.text();
  const Journal::Mark m = s.journal.Open();
  s.change(s.store.Edit(kReg, "r", "map"), 3);
  s.journal.RollbackTo(m);
  EXPECT_EQ(s.text(), outer);
  s.journal.Rollback();
  EXPECT_EQ(s.store.Get(kReg, "r"), held);
  EXPECT_EQ(s.text(), s.before);
}

// Test builds check, when a request ends, that every record handed out to
// be read is as it was (a record opened through Edit may have changed, but
// after a rollback it too must be as it was) and name the one that is not.
#ifdef QUAYSIDE_CHECK_WORLD
TEST(JournalDeathTest, AChangeWithoutTheDoorIsNamedWhenTheRequestEnds) {
  struct Case {
    const char* name;
    std::function<Record(Store&)> take;  // how the writer got the record
    std::function<void(json::Object&)> change;
    bool commit;
    const char* dies;  // the message, or nullptr: the request ends well
  };
  // A rogue change that casts the read-only record back: the check must still name it.
  auto byGet = [](Store& st) { return std::const_pointer_cast<json::Object>(st.Get(kReg, "r")); };
  auto number = [](json::Object& o) { o["n"] = 2; };
  auto text = [](json::Object& o) { o["name"] = "other"; };
  auto nested = [](json::Object& o) { o["nest"].as_object()["deep"].as_array()[1].as_object()["v"] = 2; };
  const char* changed = "record state_thing/r was changed in place without Store::Edit";
  const std::vector<Case> cases = {
      {"read, committed", byGet, number, true, changed},
      {"read, rolled back", byGet, number, false, "record state_thing/r is not as it was after a rollback"},
      {"found by a scan", [](Store& st) { return st.Lookup(kReg, "name", "thing"); }, text, true, changed},
      {"walked past", [](Store& st) { return st.All(kReg).front(); }, nested, true, changed},
      {"queried", [](Store& st) { return st.Query(kReg, [](const json::Object&) { return true; }).front(); }, text,
       true, changed},
      {"iterated",
       [](Store& st) {
         Record seen;
         st.ForEach(kReg, [&](const std::string&, const Record& r) { seen = r; });
         return seen;
       },
       nested, true, changed},
      {"through the door", [](Store& st) { return st.Edit(kReg, "r"); }, nested, true, nullptr},
      {"through the door, rolled back", [](Store& st) { return st.Edit(kReg, "r"); }, text, false, nullptr},
      {"stored by the request", [](Store& st) {
         st.Put(kReg, "r", MakeRecord({{"n", 5}, {"name", "mine"}, {"nest", json::Object{{"deep", json::Array{0, json::Object{}}}}}}));
         return std::const_pointer_cast<json::Object>(st.Get(kReg, "r"));
       }, nested, true, nullptr},
  };
  for (const Case& c : cases) {
    auto run = [&] {
      Store st;
      Journal j;
      st.SetJournal(&j);
      st.Put(kReg, "r",
             MakeRecord({{"n", 1}, {"name", "thing"}, {"nest", json::Object{{"deep", json::Array{0, json::Object{{"v", 1}}}}}}}));
      j.Begin();
      Record r = c.take(st);
      c.change(*r);
      if (c.commit) {
        j.Commit();
      } else {
        j.Rollback();
      }
    };
    if (c.dies) {
      EXPECT_DEATH(run(), c.dies) << c.name;
    } else {
      run();
    }
  }
}
#endif

namespace {

// An index of the records by their "tag", counting the records it files.
struct ByTag {
  static constexpr std::string_view kRegister = kReg;
  static inline int filed = 0;
  static void File(std::string_view, const json::Object& rec, std::vector<Store::IndexEntry>& out) {
    ++filed;
    out.push_back({std::string(StringField(&rec, "tag")), 0});
  }
};

// Another index of the same register: the records by their key.
struct ByKey {
  static constexpr std::string_view kRegister = kReg;
  static void File(std::string_view key, const json::Object&, std::vector<Store::IndexEntry>& out) {
    out.push_back({"key " + std::string(key), 0});
  }
};

// The index keys, each with the keys filed under it.
std::string indexText(const Store::IndexMap& ix) {
  std::string out;
  for (const auto& [tag, byValue] : ix)
    for (const auto& [value, keys] : byValue)
      for (const std::string& k : keys) out += tag + ":" + k + " ";
  return out;
}

struct Tagged {
  Store store;
  Journal journal;
  Tagged() {
    store.SetJournal(&journal);
    store.Put(kReg, "r", MakeRecord({{"tag", "a"}}));
    store.Put(kReg, "s", MakeRecord({{"tag", "a"}}));
  }
  // The tags, each with the keys filed under it.
  std::string index() { return indexText(*store.Index<ByTag>()); }
};

}  // namespace

// A record opened by Edit is filed by what it holds when the index is read,
// whether the index was made before the Edit or after it, and as it is again
// once the change is taken back.
TEST(StoreIndex, AChangeInPlaceIsFiledWhenTheIndexIsRead) {
  for (const bool madeBefore : {true, false}) {
    SCOPED_TRACE(madeBefore ? "index made before the Edit" : "index made after the Edit");
    Tagged t;
    if (madeBefore) {
      EXPECT_EQ(t.index(), "a:r a:s ");
    }
    t.journal.Begin();
    const Record r = t.store.Edit(kReg, "r");
    (*r)["tag"] = "b";
    EXPECT_EQ(t.index(), "a:s b:r ");
    (*r)["tag"] = "c";  // the change goes on after the index was read
    EXPECT_EQ(t.index(), "a:s c:r ");
    t.journal.Rollback();
    EXPECT_EQ(t.index(), "a:r a:s ");
  }
}

// A record changed in place is filed for good when the next request begins:
// from then on, index reads file nothing again (else every record ever
// opened would be filed again on every read).
TEST(StoreIndex, AChangeInPlaceIsSettledWhenTheNextRequestBegins) {
  Tagged t;
  t.index();
  t.journal.Begin();
  (*t.store.Edit(kReg, "r"))["tag"] = "b";
  t.journal.Commit();
  t.journal.Begin();
  const int before = ByTag::filed;
  EXPECT_EQ(t.index(), "a:s b:r ");
  EXPECT_EQ(t.index(), "a:s b:r ");
  EXPECT_EQ(ByTag::filed, before);
  t.journal.Commit();
}

// Each index is its own type: two indexes of one register, read in either
// order, each file the records by their own indexer.
TEST(StoreIndex, EachIndexTypeIsAnIndexOfItsOwn) {
  for (const bool tagFirst : {true, false}) {
    Tagged t;
    if (tagFirst) {
      EXPECT_EQ(t.index(), "a:r a:s ");
    }
    EXPECT_EQ(indexText(*t.store.Index<ByKey>()), "key r:r key s:s ");
    EXPECT_EQ(t.index(), "a:r a:s ");
    t.store.Put(kReg, "u", MakeRecord({{"tag", "b"}}));
    EXPECT_EQ(indexText(*t.store.Index<ByKey>()), "key r:r key s:s key u:u ");
    EXPECT_EQ(t.index(), "a:r a:s b:u ");
  }
}
