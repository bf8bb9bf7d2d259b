// Store, Registers and the value functions.
#include "runtime/store.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <new>

using namespace runtime;

namespace {

Record rec(json::Object o) { return MakeRecord(std::move(o)); }

TEST(Store, RecordsAreTheStoredObjects) {
  Store s;
  auto r = rec({{"login", "a"}});
  s.Put("state_user", "a", r);
  auto got = s.Get("state_user", "a");
  ASSERT_EQ(got, r);
  (*r)["name"] = "Alice";
  EXPECT_EQ(StringField(s.Get("state_user", "a"), "name"), "Alice");
  EXPECT_EQ(s.Get("state_user", "b"), nullptr);
  EXPECT_EQ(s.Get("nothing", "a"), nullptr);
  EXPECT_EQ(s.Count("nothing"), 0u);
  EXPECT_TRUE(s.All("nothing").empty());
  s.Delete("nothing", "x");  // no error
  s.Delete("state_user", "a");
  EXPECT_EQ(s.Count("state_user"), 0u);
  // A record held after delete stays a valid, detached object.
  EXPECT_EQ(StringField(got, "login"), "a");
}

TEST(Store, KeysInByteOrderAndLookupRules) {
  Store s;
  for (const char* k : {"b", "B", "a#10", "a#9"}) s.Put("r", k, rec({{"k", k}}));
  EXPECT_EQ(s.Keys("r"), (std::vector<std::string>{"B", "a#10", "a#9", "b"}));

  Store u;
  u.Put("state_user", "aaa", rec({{"login", "member"}, {"which", "first-by-field"}}));
  u.Put("state_user", "member", rec({{"login", "someone"}, {"which", "by-key"}}));
  u.Put("state_user", "zed", rec({{"login", "octo"}}));
  u.Put("state_user", "", rec({{"login", ""}}));
  EXPECT_EQ(StringField(u.Lookup("state_user", "login", "member"), "which"), "by-key");
  EXPECT_EQ(StringField(u.Lookup("state_user", "login", "octo"), "login"), "octo");
  EXPECT_EQ(u.Lookup("state_user", "login", ""), nullptr);
  EXPECT_EQ(u.Lookup("state_user", "login", "OCTO"), nullptr);  // exact, case-sensitive
}

TEST(Store, SeedMergesIntoTheExistingObject) {
  Store s;
  auto existing = rec({{"a", 1}, {"b", 2}});
  s.Put("r", "k", existing);
  World w;
  w["r"]["k"] = rec({{"b", 3}, {"c", 4}});
  auto fresh = rec({{"x", 1}});
  w["r"]["new"] = fresh;
  EXPECT_EQ(s.PostMergeFields("r", "k", *w["r"]["k"]), (std::set<std::string>{"a", "b", "c"}));
  s.Seed(w);
  EXPECT_EQ(s.Get("r", "k"), existing);
  EXPECT_EQ(json::ToString(*existing), "{\"a\":1,\"b\":3,\"c\":4}");
  EXPECT_EQ(s.Get("r", "new"), fresh);
  s.Clear();
  EXPECT_EQ(s.Count("r"), 0u);
}

TEST(Store, OwnerScopedRegistersSeeOnlyTheActorsKeys) {
  Store s;
  s.SetOwnerScoped({{"notes", "owner"}});
  s.SetActor("alice");
  s.Put("notes", "n1", rec({{"t", "mine"}}));
  s.Put("notes", "n2", rec({{"owner", "bob"}, {"t", "bobs"}}));
  EXPECT_EQ(StringField(s.Get("notes", "n1"), "owner"), "alice");
  EXPECT_EQ(s.Get("notes", "n2"), nullptr);
  s.SetActor("bob");
  EXPECT_EQ(s.Keys("notes"), std::vector<std::string>{"n2"});
  s.SetActor("");
  EXPECT_EQ(s.Actor(), "member");
}

// A stamp names what a register holds: kept by reads and by changes to other
// registers, new after every change to it, never shared with another store,
// and 0 while a request that changed it, or a record opened by Edit, may
// still change it unseen.
TEST(Store, StampNamesWhatARegisterHolds) {
  Store s;
  Journal j;
  s.SetJournal(&j);
  s.Put("r", "a", rec({{"v", 1}}));
  uint64_t last = s.Stamp("r");
  ASSERT_NE(last, 0u);
  // Each step: what it does, and whether the stamp is then 0, new or kept.
  enum Then { kZero, kNew, kKept };
  struct Step {
    const char* what;
    std::function<void()> run;
    Then then;
  } steps[] = {
      {"reads", [&] {
         s.Get("r", "a");
         s.ForEach("r", [](const std::string&, const Record&) {});
       }, kKept},
      {"another register", [&] { s.Put("other", "x", rec({})); }, kKept},
      {"a put outside a request", [&] { s.Put("r", "b", rec({})); }, kNew},
      {"a delete outside a request", [&] { s.Delete("r", "b"); }, kNew},
      {"a request that reads", [&] {
         j.Begin();
         s.Get("r", "a");
         j.Commit();
       }, kKept},
      {"a request putting, under way", [&] {
         j.Begin();
         s.Put("r", "c", rec({}));
       }, kZero},
      {"that request committed", [&] { j.Commit(); }, kNew},
      {"a request deleting, under way", [&] {
         j.Begin();
         s.Delete("r", "c");
       }, kZero},
      {"that request taken back", [&] { j.Rollback(); }, kNew},
      {"a request editing, ended", [&] {
         j.Begin();
         (*s.Edit("r", "a"))["v"] = 2;
         j.Commit();
       }, kZero},
      {"the next request begun", [&] { j.Begin(); }, kNew},
      {"... and ended", [&] { j.Commit(); }, kKept},
      {"cleared", [&] { s.Clear(); }, kNew},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.run();
    const uint64_t now = s.Stamp("r");
    if (step.then == kZero) {
      EXPECT_EQ(now, 0u);
      continue;
    }
    EXPECT_NE(now, 0u);
    EXPECT_EQ(now == last, step.then == kKept);
    last = now;
  }
  Store t;
  t.Put("r", "a", rec({{"v", 1}}));
  EXPECT_NE(t.Stamp("r"), s.Stamp("r"));
  EXPECT_NE(t.Stamp("r"), 0u);
  // What an owner-scoped register holds depends on the actor: never stamped.
  t.SetOwnerScoped({{"notes", "owner"}});
  t.Put("notes", "n", rec({}));
  EXPECT_EQ(t.Stamp("notes"), 0u);
}

// The change log of a register says, from any stamp it had, which keys
// changed since and how (replaced, deleted, changed in place, or grown in a
// member); where it cannot tell key by key, it says nothing at all.
TEST(Store, ChangesSinceAStampNameTheKeysAndHow) {
  Store s;
  Journal j;
  s.SetJournal(&j);
  s.LogChanges("r");
  s.Put("r", "a", rec({{"objects", json::Object{{"x", 1}}}}));
  s.Put("r", "z", rec({}));
  auto since = [&](uint64_t stamp) {
    std::optional<std::vector<Store::Change>> changes = s.ChangesSince("r", stamp);
    if (!changes) return std::string("cannot tell");
    std::string out;
    for (const Store::Change& c : *changes) {
      out += c.key;
      if (!c.grew.empty()) {
        out += " grew " + c.grew;
      } else if (c.inPlace) {
        out += " in place";
      } else {
        out += c.after ? " replaced" : " deleted";
      }
      out += ";";
    }
    return out;
  };
  auto grow = [&](const std::string& key) {
    Record live = s.Edit("r", "a", "objects");
    live->at("objects").as_object()[key] = 1;
    s.Put("r", "a", live);  // put back as it was opened
  };
  // A record opened by Edit is settled once the next request begins.
  auto settle = [&] {
    j.Begin();
    j.Commit();
  };
  const uint64_t first = s.Stamp("r");
  struct Step {
    const char* what;
    std::function<void()> run;
    std::string sinceFirst, sinceLast;  // from the first stamp, and from the one before the step
  } steps[] = {
      {"reads, another register", [&] {
         s.Get("r", "a");
         s.Put("other", "x", rec({}));
       }, "", ""},
      {"a put outside a request", [&] { s.Put("r", "b", rec({})); }, "b replaced;", "b replaced;"},
      {"a request growing a member twice", [&] {
         j.Begin();
         grow("y");
         grow("w");
         j.Commit();
         settle();
       }, "a grew objects;b replaced;", "a grew objects;"},
      {"a request deleting", [&] {
         j.Begin();
         s.Delete("r", "b");
         s.Delete("r", "never");
         j.Commit();
       }, "a grew objects;b deleted;", "b deleted;"},
      {"a member's key given another value", [&] {
         j.Begin();
         grow("v");
         s.Rewrote("r", "a");
         j.Commit();
         settle();
       }, "a in place;b deleted;", "a in place;"},
      {"a request taken back", [&] {
         j.Begin();
         s.Put("r", "c", rec({}));
         j.Rollback();
       }, "cannot tell", "cannot tell"},
      {"a request of more keys than the log names", [&] {
         j.Begin();
         for (size_t i = 0; i <= Store::kChangeKeys; ++i) s.Put("r", "k" + std::to_string(i), rec({}));
         j.Commit();
       }, "cannot tell", "cannot tell"},
      {"a change in place outside a request", [&] {
         s.Edit("r", "z");
         settle();
       }, "cannot tell", "z in place;"},
      {"cleared", [&] { s.Clear(); }, "cannot tell", "cannot tell"},
  };
  uint64_t last = first;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.run();
    EXPECT_EQ(since(first), step.sinceFirst);
    EXPECT_EQ(since(last), step.sinceLast);
    last = s.Stamp("r");
  }
  // Unsettled, unlogged, another store's stamp, a stamp past the log's
  // reach: nothing to tell.
  s.Put("r", "a", rec({}));
  const uint64_t settled = s.Stamp("r");
  j.Begin();
  s.Put("r", "a", rec({}));
  EXPECT_EQ(since(settled), "cannot tell");
  j.Commit();
  s.Put("other", "x", rec({}));
  EXPECT_FALSE(s.ChangesSince("other", s.Stamp("other")));
  Store t;
  t.LogChanges("r");
  t.Put("r", "a", rec({}));
  EXPECT_FALSE(t.ChangesSince("r", settled));
  const uint64_t old = s.Stamp("r");
  for (size_t i = 0; i < Store::kChangeSteps; ++i) s.Put("r", "a", rec({}));
  EXPECT_EQ(since(old), "a replaced;");
  s.Put("r", "a", rec({}));
  EXPECT_EQ(since(old), "cannot tell");

  // A record replaced by another that was given the address of the one it
  // replaced (as an allocator may give it) is replaced, not changed in place.
  alignas(json::Object) unsigned char place[sizeof(json::Object)];
  auto atPlace = [&](int v) {
    return Record(new (place) json::Object{{"v", v}}, [](json::Object* o) { o->~object(); });
  };
  s.Put("r", "y", atPlace(1));
  const uint64_t held = s.Stamp("r");
  s.Delete("r", "y");
  s.Put("r", "y", atPlace(2));
  EXPECT_EQ(since(held), "y replaced;");
  s.Delete("r", "y");
}

TEST(Registers, CountersUUIDsClockAndStreams) {
  Registers r;
  EXPECT_EQ(r.NextSeq("issue:id"), 1);
  EXPECT_EQ(r.NextUUID("issue:id"), "00000002-0000-4000-8002-000000000002");
  EXPECT_EQ(UUIDShaped(1), "00000001-0000-4000-8001-000000000001");
  EXPECT_EQ(UUIDShaped(26), "0000001a-0000-4000-801a-00000000001a");
  EXPECT_EQ(UUIDShaped(4097), "00001001-0000-4000-8001-000000001001");

  r.SetClock(*ParseRFC3339("2026-02-01T00:00:00Z"));
  EXPECT_EQ(FormatRFC3339Nano(r.Now()), "2026-02-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(r.SampleStep()), "2026-02-01T00:00:00.001Z");
  EXPECT_EQ(FormatRFC3339Nano(r.Now()), "2026-02-01T00:00:00.001Z");

  r.Seed(42);
  const uint64_t a = r.NetRng().Next(), b = r.Rng().Next();
  EXPECT_NE(a, b);  // the two streams differ
  r.Reset();
  EXPECT_EQ(r.NextSeq("issue:id"), 1);
  EXPECT_EQ(FormatRFC3339(r.Now()), "2026-01-01T00:00:00Z");
  EXPECT_EQ(r.SeedValue(), 42);
  EXPECT_EQ(r.NetRng().Next(), a);  // same seed, same sequence
  for (int i = 0; i < 1000; ++i) {
    const double f = r.NetRng().Float64();
    ASSERT_GE(f, 0.0);
    ASSERT_LT(f, 1.0);
  }
}

TEST(Registers, AdvanceSeqToRaisesInOneStepAndNeverLowers) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Step {
    const char* kind;
    int64_t advanceTo;
    int64_t next;  // what NextSeq gives right after
  } steps[] = {
      {"n", 5, 6},                       // a fresh counter jumps past the value
      {"n", 3, 7},                       // a lower value leaves it alone
      {"n", 7, 8},                       // equal: the next one is past it
      {"m", 0, 1},                       // nothing to raise: counters start at 1
      {"m", -9, 2},
      {"big", 1000000000000, 1000000000001},  // one step however large
      {"top", kMax, kMax},               // the counter stays at the top
  };
  Registers r;
  for (const auto& s : steps) {
    r.AdvanceSeqTo(s.kind, s.advanceTo);
    EXPECT_EQ(r.NextSeq(s.kind), s.next) << s.kind << " " << s.advanceTo;
  }
  r.AdvanceSeqTo("unused", -1);
  EXPECT_EQ(r.Counter("unused"), 0);
  r.Reset();
  EXPECT_EQ(r.NextSeq("big"), 1);
}

TEST(Values, AsInt64Table) {
  struct Case {
    json::Value in;
    int64_t out;
  } cases[] = {
      {json::Value("-3"), -3},
      {json::Value("+7"), 7},
      {json::Value("12.7"), 12},
      {json::Value("1e3"), 1000},
      {json::Value(" 5"), 0},
      {json::Value("abc"), 0},
      {json::Value(true), 0},
      {json::Value(nullptr), 0},
      {json::Value(-2.9), -2},
      {json::Value(1e300), INT64_MAX},
      {json::Value(-1e300), INT64_MIN},
      {json::Value("99999999999999999999"), INT64_MAX},
      {json::Value("nan"), 0},
      {json::Value(std::uint64_t{18446744073709551615u}), INT64_MAX},
      {json::Array{1}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(AsInt64(c.in), c.out) << json::ToString(c.in);
  EXPECT_EQ(AsInt64(nullptr), 0);
  EXPECT_EQ(AsString(json::Value(5)), "");
  EXPECT_EQ(AsString(json::Value("x")), "x");
}

TEST(Values, ParseUnixSecondsAndTimes) {
  EXPECT_EQ(ParseUnixSeconds(json::Value("2026-02-01T00:00:00Z")), 1769904000);
  EXPECT_EQ(ParseUnixSeconds(json::Value("1769904000")), 1769904000);
  EXPECT_EQ(ParseUnixSeconds(json::Value("2026-02-01T02:00:00.75+02:00")), 1769904000);
  EXPECT_EQ(ParseUnixSeconds(json::Value(12.9)), 12);
  EXPECT_FALSE(ParseUnixSeconds(json::Value("")).has_value());
  EXPECT_FALSE(ParseUnixSeconds(json::Value("2026-02-01")).has_value());
  EXPECT_FALSE(ParseUnixSeconds(json::Value("2026-02-30T00:00:00Z")).has_value());
  EXPECT_FALSE(ParseUnixSeconds(nullptr).has_value());

  auto t = *ParseRFC3339("2026-02-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(t.AddMillis(1500)), "2026-02-01T00:00:01Z");
  EXPECT_EQ(FormatRFC3339Nano(t.AddMillis(1500)), "2026-02-01T00:00:01.5Z");
  auto z = *ParseRFC3339("2026-02-01T05:30:00+05:30");
  EXPECT_EQ(FormatRFC3339(z), "2026-02-01T05:30:00+05:30");
  EXPECT_EQ(FormatRFC3339(Instant::FromUnix(INT64_MAX)).empty(), false);  // no overflow
}

TEST(Values, CopyRecordIsShallow) {
  auto src = rec({{"a", 1}, {"list", json::Array{1, 2}}});
  auto copy = CopyRecord(src);
  (*copy)["a"] = 2;
  EXPECT_EQ(AsInt64(Field(src, "a")), 1);
  EXPECT_TRUE(CopyRecord(nullptr)->empty());
}

TEST(Values, Base64AndText) {
  EXPECT_EQ(Base64Encode("cursor:1"), "Y3Vyc29yOjE=");
  EXPECT_EQ(*Base64Decode("Y3Vyc29yOjE="), "cursor:1");
  EXPECT_FALSE(Base64Decode("Y3Vyc29yOjE").has_value());
  EXPECT_FALSE(Base64Decode("!!!!").has_value());
  EXPECT_EQ(ToLower("Tb-OWNER/\xC3\x89t\xC3\xA9"), "tb-owner/\xC3\xA9t\xC3\xA9");
  EXPECT_TRUE(EqualFold("Stra\xC3\x9F" "e", "STRA\xE1\xBA\x9E" "E"));
  EXPECT_TRUE(EqualFold("bearer", "Bearer"));
  EXPECT_EQ(TrimSpace("\xC2\xA0 x y \t\n"), "x y");
}

}  // namespace
