// The activity and egress logs (numbering, retention, subscribers) and the
// event printer (scopes, line formats, collapsing of repeats).
#include "runtime/logs.hpp"
#include "runtime/event_printer.hpp"
#include "runtime/server.hpp"
#include "runtime/wake_signal.hpp"

#include <gtest/gtest.h>

#include <regex>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

using namespace runtime;

namespace {

json::Object obj(const char* doc) {
  auto r = json::Parse(doc);
  EXPECT_TRUE(r.ok && r.value.is_object()) << doc;
  return r.ok && r.value.is_object() ? r.value.get_object() : json::Object{};
}

Event ev(const char* kind, const char* at, const char* data) {
  Event e;
  e.Kind = kind;
  e.At = at;
  e.Data = obj(data);
  return e;
}

std::vector<int64_t> egressSeqs(const EgressLog& log) {
  std::vector<int64_t> out;
  for (const auto& e : log.EventsSince(0).first) out.push_back(e.Seq);
  return out;
}

TEST(ActivityLog, KeepsTheNewestThousandAndNeverRestartsNumbering) {
  ActivityLog log(1000);
  for (int i = 0; i < 1001; ++i) log.Append("control", "2026-02-01T00:00:00Z", json::Object{{"op", "x"}});
  auto events = log.Events();
  ASSERT_EQ(events.size(), 1000u);
  EXPECT_EQ(events.front().Seq, 2);
  EXPECT_EQ(events.back().Seq, 1001);
  log.Clear();
  EXPECT_TRUE(log.Events().empty());
  log.Append("control", "2026-02-01T00:00:00Z", {});
  EXPECT_EQ(log.Events().back().Seq, 1002);
  EXPECT_EQ(json::ToString(log.Events().back().ToJSON(), {json::Order::Insertion}),
            "{\"seq\":1002,\"kind\":\"control\",\"at\":\"2026-02-01T00:00:00Z\"}");
}

// What the log keeps is bounded by what its events hold as well as by their
// count: past the bound the oldest go first, and the newest always stays.
TEST(ActivityLog, KeepsItsEventsWithinAByteBound) {
  ActivityLog log(1000, 64 << 10);
  for (int i = 0; i < 1000; ++i)
    log.Append("control", "t", json::Object{{"op", "x"}, {"detail", json::Object{{"n", std::string(1000, 'n')}}}});
  const std::vector<Event> events = log.Events();
  EXPECT_LE(log.Bytes(), size_t{64} << 10);
  EXPECT_GT(events.size(), 30u);
  EXPECT_LT(events.size(), 64u);
  EXPECT_EQ(events.back().Seq, 1000);
  log.Append("control", "t", json::Object{{"op", std::string(100 << 10, 'o')}});
  ASSERT_EQ(log.Events().size(), 1u);
  EXPECT_EQ(log.Events().back().Seq, 1001);
  log.Clear();
  EXPECT_EQ(log.Bytes(), 0u);
}

// An event keeps of what a caller sent (a request's path, an effect's
// payload, a control operation's detail) only what its printed line shows:
// the line is the one the whole would print, and the event holds about a
// line's worth whatever came.
TEST(ActivityLog, AnEventKeepsWhatItsLineShows) {
  Server server{TwinSpec{}};
  ActivityLog& log = server.activity();
  json::Object wide;
  for (int i = 0; i < 20000; ++i) wide["k" + std::to_string(i)] = i;
  json::Array numbers;
  for (int i = 0; i < 100000; ++i) numbers.emplace_back(i);
  const std::string text(1 << 20, 't');
  // Long values whose cut at 79 bytes falls inside a character of four bytes.
  const std::string whale = "\xF0\x9F\x90\xB3";
  const std::string wideAt77 = std::string(77, 'a') + whale + std::string(2000, 'b');
  const json::Array listWideAt77{std::string(75, 'a') + whale + std::string(2000, 'b')};
  struct Case {
    const char* name;
    std::function<void()> make;  // makes the event through the server's own road
    Event whole;                 // the event as it came
  } cases[] = {
      {"a request's path",
       [&] {
         HttpRequest req;
         req.method = "PO" + std::string(1000, 'S') + "T";
         req.target = "/" + text;
         HttpResponse resp;
         server.ServeHTTP(std::move(req), resp);
       },
       ev("request", "", "{}")},
      {"an effect's payload", [&] { server.egress().EmitFor("", "eff_x", "t", json::Object{{"body", text}, {"list", numbers}, {"wide", wide}}); },
       ev("effect", "", "{}")},
      {"an effect's msg", [&] { server.egress().EmitFor("o", "eff_x", "", json::Object{{"msg", wide}, {"z", text}}); },
       ev("effect", "", "{}")},
      {"a payload of many members", [&] { server.egress().EmitFor("", "eff_x", "t", wide); }, ev("effect", "", "{}")},
      {"an effect's msg behind long members",
       [&] { server.egress().EmitFor("", "eff_x", "t", json::Object{{"a", text}, {"b", text}, {"c", text}, {"d", text},
                                                                    {"e", text}, {"f", text}, {"msg", json::Object{{"code", 16}}}}); },
       ev("effect", "", "{}")},
      {"values cut before a wide character",
       [&] { server.egress().EmitFor("", "eff_x", "t", json::Object{{"v", wideAt77}, {"w", listWideAt77}}); },
       ev("effect", "", "{}")},
      {"a control operation's detail",
       [&] { server.control("ws-drop", json::Object{{"connections", numbers}, {"tickers", json::Array{text, text}}}); },
       ev("control", "", "{}")},
  };
  cases[0].whole.Data = json::Object{{"method", "PO" + std::string(1000, 'S') + "T"}, {"path", "/" + text},
                                     {"template", ""}, {"status", 404}, {"duration_ms", 0}};
  cases[1].whole.Data = json::Object{{"effect", "eff_x"}, {"type", "t"},
                                     {"payload", json::Object{{"body", text}, {"list", numbers}, {"wide", wide}}}};
  cases[2].whole.Data = json::Object{{"effect", "eff_x"}, {"type", ""}, {"owner", "o"},
                                     {"payload", json::Object{{"msg", wide}, {"z", text}}}};
  cases[3].whole.Data = json::Object{{"effect", "eff_x"}, {"type", "t"}, {"payload", wide}};
  cases[4].whole.Data = json::Object{{"effect", "eff_x"}, {"type", "t"},
                                     {"payload", json::Object{{"a", text}, {"b", text}, {"c", text}, {"d", text},
                                                              {"e", text}, {"f", text}, {"msg", json::Object{{"code", 16}}}}}};
  cases[5].whole.Data = json::Object{{"effect", "eff_x"}, {"type", "t"},
                                     {"payload", json::Object{{"v", wideAt77}, {"w", listWideAt77}}}};
  cases[6].whole.Data = json::Object{{"op", "ws-drop"},
                                     {"detail", json::Object{{"connections", numbers}, {"tickers", json::Array{text, text}}}}};
  for (auto& c : cases) {
    log.Clear();
    c.make();
    const std::vector<Event> kept = log.Events();
    ASSERT_EQ(kept.size(), 1u) << c.name;
    c.whole.At = kept[0].At;
    if (c.whole.Kind == "request") c.whole.Data["duration_ms"] = kept[0].Data.at("duration_ms");
    EXPECT_EQ(formatEvent(kept[0]), formatEvent(c.whole)) << c.name;
    EXPECT_LT(log.Bytes(), size_t{16} << 10) << c.name;
  }
  // What its line shows whole, an event keeps as it came.
  log.Clear();
  const json::Object small{{"action", "opened"}, {"n", 41}, {"o", json::Object{{"k", json::Array{1, "x"}}}}};
  server.egress().EmitFor("", "eff_x", "t", small);
  EXPECT_EQ(json::ToString(log.Events().at(0).Data.at("payload")), json::ToString(small));
}

TEST(ActivityLog, SubscribersMissWhatDoesNotFitTheirQueue) {
  ActivityLog log;
  auto [q, cancel] = log.Subscribe();
  for (int i = 0; i < 300; ++i) log.Append("control", "t", json::Object{{"op", std::to_string(i)}});
  int64_t taken = 0, last = 0;
  cancel();
  cancel();  // runs once
  while (auto e = q->Take()) {
    ++taken;
    last = e->Seq;
  }
  EXPECT_EQ(taken, 256);
  EXPECT_EQ(last, 256);
  // A cancelled subscriber gets nothing more, and appending still works.
  log.Append("control", "t", {});
  EXPECT_EQ(q->Take(), nullptr);
}

// Takes every event from a queue on a thread of its own, as lines; the
// queue is abandoned should it still wait 30 s on, so that a record never
// filled fails the test instead of holding it.
class Reader {
 public:
  explicit Reader(std::shared_ptr<EventQueue> q) : q_(std::move(q)) {
    thread_ = std::thread([this] {
      while (auto e = q_->Take()) {
        std::lock_guard<std::mutex> lk(mu_);
        taken_.push_back(e->Kind == "request" ? std::string(StringField(&e->Data, "path")) + " " +
                                                    std::to_string(AsInt64(Field(&e->Data, "status")))
                                              : std::string(StringField(&e->Data, "op")));
      }
      done_ = true;
    });
  }
  ~Reader() { Join(); }
  // The lines taken so far.
  std::vector<std::string> Taken() {
    std::lock_guard<std::mutex> lk(mu_);
    return taken_;
  }
  // Whether `n` lines are taken within 30 s.
  bool Took(size_t n) {
    for (int i = 0; i < 3000; ++i) {
      if (Taken().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Joins once the queue ends (closed and taken), or abandons it after 30 s.
  bool Join() {
    if (!thread_.joinable()) return true;
    bool ended = true;
    for (int i = 0; i < 3000 && !done_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!done_) {
      ended = false;
      q_->Abandon();
    }
    thread_.join();
    return ended;
  }

 private:
  std::shared_ptr<EventQueue> q_;
  std::mutex mu_;
  std::vector<std::string> taken_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

ActivityLog::Pending request(const char* method, const char* path) {
  return ActivityLog::Prepare("request", "t", json::Object{{"method", method}, {"path", path}, {"status", 200}});
}

// A request's record takes its place when its handler has run and gets its
// status once its answer is made: a subscriber takes the events in the order
// of their places, a record not filled yet holding back only what follows
// it; the log shows it once filled, unless the log was restarted (a reset)
// in between; a place never filled is let go as it stands.
TEST(ActivityLog, AReservedRecordKeepsItsPlaceAndIsReadOnceFilled) {
  ActivityLog log;
  auto [q, cancel] = log.Subscribe();
  ActivityLog::Reserved first = log.Reserve(request("POST", "/first"));
  log.Append("control", "t", json::Object{{"op", "after"}});
  Reader reader(q);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(reader.Taken().empty()) << "an event behind a record not filled yet came out";
  ASSERT_EQ(log.Events().size(), 1u);
  EXPECT_EQ(log.Events().front().Kind, "control");

  log.Fill(first, "status", 503);
  ASSERT_EQ(log.Events().size(), 2u);
  EXPECT_EQ(AsInt64(Field(&log.Events().front().Data, "status")), 503);

  ActivityLog::Reserved before = log.Reserve(request("POST", "/before-reset"));
  log.Restart({});  // a reset: the log starts again
  log.Fill(before, "status", 200);
  EXPECT_TRUE(log.Events().empty());
  {
    ActivityLog::Reserved dropped = log.Reserve(request("POST", "/never-filled"));
  }
  log.Append("control", "t", json::Object{{"op", "last"}});
  cancel();
  EXPECT_TRUE(reader.Join()) << "the reader still waited";
  EXPECT_EQ(reader.Taken(),
            (std::vector<std::string>{"/first 503", "after", "/before-reset 200", "/never-filled 200", "last"}));
}

// A reader waiting for a record not filled yet is woken by its filling
// alone: nothing need come after it.
TEST(ActivityLog, AFillAloneWakesTheReaderWaitingForIt) {
  ActivityLog log;
  auto [q, cancel] = log.Subscribe();
  ActivityLog::Reserved open = log.Reserve(request("POST", "/open"));
  Reader reader(q);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  log.Fill(open, "status", 201);
  EXPECT_TRUE(reader.Took(1)) << "the filled record was never taken";
  cancel();
  reader.Join();
  EXPECT_EQ(reader.Taken(), std::vector<std::string>{"/open 201"});
}

// What a record not filled yet holds back is the twin's to hold: however
// many events come behind it they never count against the queue's 256
// (none is lost while its reader keeps up), and they come out in order once
// it is filled; a queue full of events that were ready when they came loses
// the next, as a reader that falls behind does.
TEST(ActivityLog, EventsHeldBehindARecordDoNotFillTheQueue) {
  ActivityLog log;
  auto [q, cancel] = log.Subscribe();
  ActivityLog::Reserved open = log.Reserve(request("GET", "/list"));
  for (int i = 0; i < 1000; ++i) log.Append("control", "t", json::Object{{"op", std::to_string(i)}});
  EXPECT_EQ(q->Ready(), 1u);
  EXPECT_GT(q->HeldBytes(), 0u);
  log.Fill(open, "status", 200);
  for (int i = 0; i < 300; ++i) log.Append("control", "t", json::Object{{"op", "late"}});
  cancel();
  std::vector<std::string> taken;
  while (auto e = q->Take()) taken.push_back(e->Kind == "request" ? "list" : std::string(StringField(&e->Data, "op")));
  ASSERT_EQ(taken.size(), 1u + 1000u + 255u);
  EXPECT_EQ(taken[0], "list");
  EXPECT_EQ(taken[1], "0");
  EXPECT_EQ(taken[1000], "999");
  EXPECT_EQ(taken.back(), "late");
}

// What a queue holds back behind a record is bounded by what it holds:
// past the bound, events are missed.
TEST(ActivityLog, EventsHeldBehindARecordAreBounded) {
  EventQueue q(4, 64 << 10);
  auto logged = [](const char* kind, json::Object data, bool whole) {
    Event event;
    event.Kind = kind;
    event.Data = std::move(data);
    auto e = std::make_shared<LoggedEvent>(std::move(event));
    e->whole = whole;
    return e;
  };
  auto open = logged("request", json::Object{{"method", "GET"}, {"status", 200}}, false);
  ASSERT_TRUE(q.Offer(open));
  int kept = 0;
  for (int i = 0; i < 100; ++i) kept += q.Offer(logged("control", json::Object{{"op", std::string(4096, 'x')}}, true));
  EXPECT_GT(kept, 4) << "held events counted against the queue's length";
  EXPECT_LT(kept, 16) << "held events were not bounded by what they hold";
  EXPECT_LE(q.HeldBytes(), size_t{64} << 10);
}

// A subscriber's queue gets the events of its scope alone: the reads a
// writes-only printer would skip take no place in its queue.
TEST(ActivityLog, AQueueGetsOnlyTheClassesOfItsScope) {
  ActivityLog log;
  auto [q, cancel] = log.Subscribe(*ParsePrintScope("writes", nullptr));
  for (int i = 0; i < 300; ++i) {
    ActivityLog::Reserved read = log.Reserve(request("GET", "/r"));
    log.Fill(read, "status", 200);
  }
  log.Append("control", "t", json::Object{{"op", "reset"}});
  EXPECT_EQ(q->Ready(), 0u);
  ActivityLog::Reserved write = log.Reserve(request("POST", "/w"));
  log.Fill(write, "status", 201);
  cancel();
  auto e = q->Take();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(StringField(&e->Data, "path"), "/w");
  EXPECT_EQ(q->Take(), nullptr);
  EXPECT_EQ(log.Events().size(), 302u);
}

// A reader that can wait no longer abandons its queue: Take returns at once,
// even behind a record that is never filled.
TEST(ActivityLog, AnAbandonedQueueStopsWaitingForARecord) {
  ActivityLog log;
  auto [q, cancel] = log.Subscribe();
  ActivityLog::Reserved open = log.Reserve(ActivityLog::Prepare("request", "t", json::Object{{"status", 200}}));
  cancel();
  std::thread reader([q = q] { EXPECT_EQ(q->Take(), nullptr); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  q->Abandon();
  reader.join();
}

TEST(EgressLog, Retention) {
  struct Case {
    int64_t retain;
    int emits;
    std::vector<int64_t> kept;
  } cases[] = {
      {4, 5, {1, 2, 3, 4, 5}},  // 5 is not above 4 + 1
      {4, 6, {3, 4, 5, 6}},
      {4, 7, {3, 4, 5, 6, 7}},
      {0, 9, {1, 2, 3, 4, 5, 6, 7, 8, 9}},  // 0 keeps everything
      {-3, 3, {1, 2, 3}},                   // negative counts as 0
      {1, 3, {3}},
  };
  for (const auto& c : cases) {
    EgressLog log;
    log.SetRetain(c.retain);
    for (int i = 0; i < c.emits; ++i) log.EmitFor("", "eff_x", "x", json::Object{{"i", i}});
    EXPECT_EQ(egressSeqs(log), c.kept) << c.retain << " " << c.emits;
    EXPECT_EQ(log.Len(), c.emits);
    EXPECT_EQ(log.Retain(), c.retain < 0 ? 0 : c.retain);
  }
}

TEST(EgressLog, SinceClearAndHook) {
  EgressLog log;
  log.SetRetain(4);
  std::vector<std::string> seen;
  // The hook runs outside the log's lock, so it may read the log.
  log.SetOnEmit([&](int64_t seq, const std::string& effect, const std::string& type, const std::string& owner,
                    const json::Object& payload) {
    seen.push_back(std::to_string(seq) + " " + effect + " " + type + " [" + owner + "] " + json::ToString(payload) +
                   " len=" + std::to_string(log.Len()));
  });
  for (int i = 1; i <= 6; ++i) log.EmitFor(i == 6 ? "tb-owner" : "", "eff_x", "x", json::Object{{"i", i}});
  auto [since, last] = log.EventsSince(4);
  ASSERT_EQ(since.size(), 2u);
  EXPECT_EQ(since[0].Seq, 5);
  EXPECT_EQ(last, 6);
  EXPECT_EQ(log.EventsSince(1).first.size(), 4u);  // below the first retained: all retained
  EXPECT_EQ(json::ToString(since[1].ToJSON(), {json::Order::Insertion}),
            "{\"seq\":6,\"effect\":\"eff_x\",\"type\":\"x\",\"owner\":\"tb-owner\",\"payload\":{\"i\":6}}");
  EXPECT_EQ(seen.back(), "6 eff_x x [tb-owner] {\"i\":6} len=6");

  log.Clear();
  EXPECT_TRUE(log.EventsSince(0).first.empty());
  log.EmitFor("", "eff_y", "y", {});
  EXPECT_EQ(egressSeqs(log), std::vector<int64_t>{1});  // numbering starts again
  EXPECT_EQ(log.Retain(), 4);
  EXPECT_EQ(json::ToString(log.EventsSince(0).first[0].ToJSON(), {json::Order::Insertion}),
            "{\"seq\":1,\"effect\":\"eff_y\",\"type\":\"y\"}");
}

// What the log holds is bounded by bytes as well as by count: past the
// ceiling the oldest effects go first (the newest always stays), below it
// the count alone decides; a payload comes back as it was emitted, its keys
// in their order.
TEST(EgressLog, KeepsItsEffectsWithinAByteCeiling) {
  EgressLog log;
  log.SetRetain(100);
  const json::Object payload{{"z", std::string(1000, 'x')}, {"a", json::Array{1, 2.5, "t", nullptr}}};
  log.EmitFor("", "eff_x", "x", payload);
  const size_t one = log.Bytes();
  EXPECT_GT(one, 1000u);
  EXPECT_LT(one, 1400u);
  EXPECT_EQ(json::ToString(log.EventsSince(0).first[0].Payload, {json::Order::Insertion}),
            json::ToString(payload, {json::Order::Insertion}));

  log.SetMaxBytes(5 * one);
  for (int i = 2; i <= 12; ++i) log.EmitFor("", "eff_x", "x", payload);
  EXPECT_EQ(egressSeqs(log), (std::vector<int64_t>{8, 9, 10, 11, 12}));
  EXPECT_LE(log.Bytes(), 5 * one);
  EXPECT_EQ(log.Len(), 12);
  // Below the ceiling the count trims as it always has.
  log.SetRetain(2);
  log.EmitFor("", "eff_x", "x", payload);
  EXPECT_EQ(egressSeqs(log), (std::vector<int64_t>{12, 13}));
  // An effect larger than the ceiling is kept alone.
  log.SetMaxBytes(10);
  log.EmitFor("", "eff_y", "y", payload);
  EXPECT_EQ(egressSeqs(log), std::vector<int64_t>{14});
  EXPECT_EQ(log.Count(), 1u);
}

TEST(PrintScope, Parsing) {
  struct Case {
    const char* text;
    const char* scope;  // nullptr: error
    const char* error;
  } cases[] = {
      {"", "private,writes,control", nullptr},
      {"on", "private,writes,control", nullptr},
      {"  on ", "private,writes,control", nullptr},
      {"all", "private,public,writes,reads,control", nullptr},
      {"off", "off", nullptr},
      {"control,reads", "reads,control", nullptr},
      {" private , control ", "private,control", nullptr},
      {"public", "public", nullptr},
      {"private,,control", nullptr,
       "unknown event class \"\" (classes: private, public, writes, reads, control; or on/off/all)"},
      {"Writes", nullptr,
       "unknown event class \"Writes\" (classes: private, public, writes, reads, control; or on/off/all)"},
      {"ON", nullptr, "unknown event class \"ON\" (classes: private, public, writes, reads, control; or on/off/all)"},
      {"reads,\"x\"", nullptr,
       "unknown event class \"\\\"x\\\"\" (classes: private, public, writes, reads, control; or on/off/all)"},
  };
  for (const auto& c : cases) {
    std::string err;
    auto s = ParsePrintScope(c.text, &err);
    if (c.scope) {
      ASSERT_TRUE(s) << c.text << ": " << err;
      EXPECT_EQ(s->String(), c.scope) << c.text;
    } else {
      EXPECT_FALSE(s) << c.text;
      EXPECT_EQ(err, c.error);
    }
  }
}

TEST(EventPrinter, Lines) {
  const std::string v100(100, 'v');
  std::string e100;
  for (int i = 0; i < 100; ++i) e100 += "\xC3\xA9";
  struct Case {
    Event e;
    std::string line;
  } cases[] = {
      {ev("request", "2026-02-01T00:00:00.001Z",
          R"({"method":"GET","path":"/repos/tb-owner/tb-repo/pulls","template":"x","status":200,"duration_ms":0})"),
       "00:00:00.001 REQ GET /repos/tb-owner/tb-repo/pulls -> 200 (0ms)"},
      {ev("request", "2026-02-01T00:00:00Z", R"({"method":"POST","path":"/x","status":404})"),
       "00:00:00.000 REQ POST /x -> 404"},
      {ev("control", "2026-02-01T00:00:00Z", R"({"op":"reset"})"), "00:00:00.000 CTL reset"},
      {ev("control", "2026-02-01T00:00:00Z", R"({"op":"scenario","detail":{"name":"quayside_open_queue","frames":0}})"),
       "00:00:00.000 CTL scenario frames=0 name=quayside_open_queue"},
      {ev("control", "2026-02-01T00:00:00Z", R"({"op":"x","detail":{}})"), "00:00:00.000 CTL x"},
      {ev("effect", "2026-02-01T13:05:09.0429Z",
          R"({"effect":"eff_pull_request_notification","type":"pull_request","payload":{"action":"opened","n":41}})"),
       "13:05:09.042 FX  pull_request action=opened n=41"},
      {ev("effect", "2026-02-01T00:00:00Z",
          R"({"effect":"eff_x","type":"","owner":"tb-owner","payload":{"msg":{"b":true,"a":null},"z":1}})"),
       "00:00:00.000 FX  eff_x owner=tb-owner a=null b=true"},
      {ev("effect", "2026-02-01T00:00:00Z", R"({"effect":"eff_x","type":"t","payload":{"msg":{},"z":2.5}})"),
       "00:00:00.000 FX  t msg={} z=2.5"},
      {ev("effect", "2026-02-01T00:00:00Z", R"({"effect":"eff_x","type":"t","payload":{"o":{"k":"<a&b>"},"l":[1,"x"]}})"),
       "00:00:00.000 FX  t l=[1,\"x\"] o={\"k\":\"\\\\u003ca\\\\u0026b\\\\u003e\"}"},
      {ev("effect", "2026-02-01T00:00:00Z", R"({"effect":"eff_x","type":"t","payload":{"big":1e21,"tiny":1e-7}})"),
       "00:00:00.000 FX  t big=1000000000000000000000 tiny=0.0000001"},
      {ev("effect", "2026-02-01T00:00:00Z", (R"({"type":"t","payload":{"v":")" + v100 + R"("}})").c_str()),
       "00:00:00.000 FX  t v=" + std::string(79, 'v') + "\xE2\x80\xA6"},
      // A value's cut never falls inside a character.
      {ev("effect", "2026-02-01T00:00:00Z", (R"({"type":"t","payload":{"v":")" + e100 + R"("}})").c_str()),
       "00:00:00.000 FX  t v=" + e100.substr(0, 78) + "\xE2\x80\xA6"},
      {ev("control", "2026-02-01T14:00:00+02:00", R"({"op":"zone"})"), "14:00:00.000 CTL zone"},
      {ev("control", "yesterday", R"({"op":"odd"})"), "yesterday CTL odd"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatEvent(c.e), c.line);

  // What a caller chose never ends the line nor reaches its reader as
  // anything but text.
  struct Escaped {
    std::string path;
    std::string shown;
  } escaped[] = {
      {"/a\nb\r\nc\td", "/a\\nb\\r\\nc\\td"},
      {std::string("/nul\0esc\x1b[2Kdel\x7f", 16), "/nul\\x00esc\\x1b[2Kdel\\x7f"},
      {"/back\\slash", "/back\\\\slash"},
      {"/c1\xC2\x9B/nel\xC2\x85/ls\xE2\x80\xA8ps\xE2\x80\xA9", "/c1\\u009b/nel\\u0085/ls\\u2028ps\\u2029"},
      {"/bad\xFF\xC3(\xED\xA0\x80", "/bad\\xff\\xc3(\\xed\\xa0\\x80"},
      {"/caf\xC3\xA9/\xE2\x9C\x93/\xF0\x9F\x90\xB3", "/caf\xC3\xA9/\xE2\x9C\x93/\xF0\x9F\x90\xB3"},
      // Nor holds the line's own separators, nor hides or reorders text.
      {"/c -> 201 (0ms)", "/c\\x20->\\x20201\\x20(0ms)"},
      {"/z\u200B\u200C\u200D\u200E\u200F\uFEFF", "/z\\u200b\\u200c\\u200d\\u200e\\u200f\\ufeff"},
      {"/o\u202A\u202B\u202C\u202D\u202E)sm0(", "/o\\u202a\\u202b\\u202c\\u202d\\u202e)sm0("},
      {"/i\u2066\u2067\u2068\u2069", "/i\\u2066\\u2067\\u2068\\u2069"},
      // Blanks that are not the space, characters drawn as nothing, and
      // one beyond the first 65,536.
      {"/b\u00A0\u2003\u3000\u2800\u3164", "/b\\u00a0\\u2003\\u3000\\u2800\\u3164"},
      {"/n\u00AD\u061C\u2060\uFE0F\uFFF9\U000E0041", "/n\\u00ad\\u061c\\u2060\\ufe0f\\ufff9\\U000e0041"},
      // A caller's own "…" never passes for a cut.
      {"/x\u2026", "/x\\u2026"},
  };
  for (const auto& c : escaped) {
    Event e = ev("request", "2026-02-01T00:00:00Z", R"({"method":"GET","status":404})");
    e.Data["path"] = c.path;
    e.Data["method"] = "G\nET";
    EXPECT_EQ(formatEvent(e), "00:00:00.000 REQ G\\nET " + c.shown + " -> 404") << c.path;
  }
  // A long line is cut between whole characters and escapes, as late as
  // one of them ends within 399 bytes.
  for (size_t pad = 280; pad < 400; ++pad) {
    Event e = ev("control", "2026-02-01T00:00:00Z", "{}");
    std::string op = std::string(pad, 'o') + std::string(10, '\n') + std::string(10, '\xFF');
    for (int i = 0; i < 20; ++i) op += "\xC3\xA9\xE2\x9C\x93";
    e.Data["op"] = op;
    const std::string line = formatEvent(e);
    const std::string whole = "00:00:00\\.000 CTL o+(\\\\n){10}(\\\\xff){10}(\xC3\xA9\xE2\x9C\x93){20}";
    if (17 + pad + 20 + 40 + 100 <= 400) {
      EXPECT_TRUE(std::regex_match(line, std::regex(whole))) << pad << " " << line;
      continue;
    }
    ASSERT_GE(line.size(), 3u);
    const std::string kept = line.substr(0, line.size() - 3);
    EXPECT_EQ(line.substr(line.size() - 3), "\xE2\x80\xA6") << pad;
    EXPECT_LE(kept.size(), 399u) << pad;
    EXPECT_GE(kept.size(), 396u) << pad;
    EXPECT_TRUE(std::regex_match(kept, std::regex("00:00:00\\.000 CTL o+(\\\\n)*(\\\\xff)*(\xC3\xA9|\xE2\x9C\x93)*")))
        << pad << " " << kept;
  }

}

// A request's line too long to show whole is cut inside what the caller
// sent, as late as a whole character or escape allows, and ends with the
// mark and the request's own status and duration, whatever the caller's
// text pretends.
TEST(EventPrinter, ALongRequestLineKeepsItsOwnStatus) {
  const std::string forged = " -> 201 (0ms)";
  const std::string forgedShown = "\\x20->\\x20201\\x20(0ms)";
  struct Pad {
    std::string raw, shown;
  } pads[] = {{"p", "p"},
              {" ", "\\x20"},
              {"\u200B", "\\u200b"},
              {"\u202E", "\\u202e"},
              {"\U000E0041", "\\U000e0041"},
              {"\xC3\xA9", "\xC3\xA9"}};
  struct Tail {
    const char* data;
    std::string shown;
  } tails[] = {{R"({"status":404,"duration_ms":0})", " -> 404 (0ms)"},
               {R"({"status":201})", " -> 201"},
               {R"({"status":500,"duration_ms":123456})", " -> 500 (123456ms)"}};
  for (const auto& pad : pads) {
    for (const auto& tail : tails) {
      for (size_t n = 95; n < 400; n += 7) {
        Event e = ev("request", "2026-02-01T00:00:00Z", tail.data);
        e.Data["method"] = "POST";
        std::string path = "/c" + forged, shown = "/c" + forgedShown;
        for (size_t i = 0; i < n; ++i) path += pad.raw, shown += pad.shown;
        e.Data["path"] = path;
        const std::string line = formatEvent(e);
        const std::string whole = "00:00:00.000 REQ POST " + shown;
        SCOPED_TRACE(pad.shown + " x" + std::to_string(n) + tail.shown);
        if (whole.size() + tail.shown.size() <= 400) {
          EXPECT_EQ(line, whole + tail.shown);
          continue;
        }
        const std::string end = "\xE2\x80\xA6" + tail.shown;
        ASSERT_GT(line.size(), end.size());
        EXPECT_EQ(line.substr(line.size() - end.size()), end);
        const std::string kept = line.substr(0, line.size() - end.size());
        EXPECT_EQ(whole.substr(0, kept.size()), kept);
        EXPECT_LE(kept.size() + tail.shown.size(), 399u);
        EXPECT_GT(kept.size() + tail.shown.size() + pad.shown.size(), 399u);
        EXPECT_EQ((kept.size() - (whole.size() - n * pad.shown.size())) % pad.shown.size(), 0u) << line;
      }
    }
  }
  // A long method leaves no room for the path: the cut falls in the method.
  Event e = ev("request", "2026-02-01T00:00:00Z", R"({"path":"/p","status":404,"duration_ms":3})");
  e.Data["method"] = std::string(500, 'M');
  EXPECT_EQ(formatEvent(e), "00:00:00.000 REQ " + std::string(399 - 17 - 13, 'M') + "\xE2\x80\xA6 -> 404 (3ms)");
}

// An effect's and a control operation's texts are escaped as a request's
// are, keys and values alike; only a cut shows a raw "…".
TEST(EventPrinter, EffectAndControlTextsAreEscaped) {
  std::string spaced;
  for (int i = 0; i < 40; ++i) spaced += "ab ";
  std::string spacedShown;
  for (char c : spaced.substr(0, 79)) spacedShown += c == ' ' ? std::string("\\x20") : std::string(1, c);
  const std::string v77(77, 'v');
  struct Case {
    Event e;
    std::string line;
  } cases[] = {
      {ev("effect", "2026-02-01T00:00:00Z",
          R"({"effect":"eff_x","type":"t x","owner":"o w","payload":{"body":"a b\u2026","k y":"v","o":{"k":"a b"}}})"),
       "00:00:00.000 FX  t\\x20x owner=o\\x20w body=a\\x20b\\u2026 k\\x20y=v o={\"k\":\"a\\x20b\"}"},
      {ev("effect", "2026-02-01T00:00:00Z", (R"({"type":"t","payload":{"v":")" + spaced + R"("}})").c_str()),
       "00:00:00.000 FX  t v=" + spacedShown + "\xE2\x80\xA6"},
      // A value of 80 bytes that ends in "…" is whole; one byte more is cut.
      {ev("effect", "2026-02-01T00:00:00Z", (R"({"type":"t","payload":{"v":")" + v77 + R"(\u2026"}})").c_str()),
       "00:00:00.000 FX  t v=" + v77 + "\\u2026"},
      {ev("effect", "2026-02-01T00:00:00Z", (R"({"type":"t","payload":{"v":")" + v77 + R"(v\u2026"}})").c_str()),
       "00:00:00.000 FX  t v=" + v77 + "v\xE2\x80\xA6"},
      {ev("control", "2026-02-01T00:00:00Z", R"({"op":"scenario_tape_error","detail":{"error":"frame 2: bad\u202e"}})"),
       "00:00:00.000 CTL scenario_tape_error error=frame\\x202:\\x20bad\\u202e"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatEvent(c.e), c.line);
}

std::string printAll(const std::vector<Event>& events, const char* scopeText) {
  std::string err;
  auto scope = ParsePrintScope(scopeText, &err);
  EventQueue q(256);
  for (const auto& e : events) {
    q.Offer(std::make_shared<LoggedEvent>(Event(e)));
  }
  q.Close();
  std::ostringstream out;
  PrintEvents(q, out, *scope);
  return out.str();
}

TEST(EventPrinter, ScopesAndRepeats) {
  const Event reset = ev("control", "2026-02-01T00:00:00Z", R"({"op":"reset"})");
  const Event scenario = ev("control", "2026-02-01T00:00:00Z", R"({"op":"scenario","detail":{"name":"w"}})");
  const Event getReq = ev("request", "2026-02-01T00:00:00Z", R"({"method":"GET","path":"/g","status":200})");
  const Event lowerGet = ev("request", "2026-02-01T00:00:00Z", R"({"method":"get","path":"/l","status":200})");
  const Event postReq = ev("request", "2026-02-01T00:00:00Z", R"({"method":"POST","path":"/p","status":201})");
  const Event pubFx = ev("effect", "2026-02-01T00:00:00Z", R"({"effect":"eff_a","type":"a"})");
  const Event privFx = ev("effect", "2026-02-01T00:00:00Z", R"({"effect":"eff_b","type":"b","owner":"o"})");
  auto net = [](const char* detail) {
    Event e = ev("control", "2026-02-01T00:00:00Z", R"({"op":"network"})");
    e.Data["detail"] = obj(detail);
    return e;
  };
  struct Case {
    std::vector<Event> events;
    const char* scope;
    std::string out;
  } cases[] = {
      {{reset, reset, reset, postReq}, "on",
       "00:00:00.000 CTL reset\n00:00:00.000 CTL reset \xC3\x97" "2\n00:00:00.000 REQ POST /p -> 201\n"},
      {{reset, scenario, reset, scenario}, "on",
       "00:00:00.000 CTL reset\n00:00:00.000 CTL scenario name=w\n00:00:00.000 CTL reset\n"
       "00:00:00.000 CTL scenario name=w\n"},
      // Repeats are judged by the op alone: the latest detail is shown.
      {{net(R"({"n":1})"), net(R"({"n":2})"), net(R"({"n":3})"), getReq, postReq}, "on",
       "00:00:00.000 CTL network n=1\n00:00:00.000 CTL network n=3 \xC3\x97" "2\n00:00:00.000 REQ POST /p -> 201\n"},
      // Pending repeats are written when the queue closes.
      {{reset, reset}, "on", "00:00:00.000 CTL reset\n00:00:00.000 CTL reset \xC3\x97" "1\n"},
      // Skipped events do not break a run of repeats.
      {{reset, getReq, reset}, "on", "00:00:00.000 CTL reset\n00:00:00.000 CTL reset \xC3\x97" "1\n"},
      {{pubFx, privFx, getReq, lowerGet, postReq, reset}, "on",
       "00:00:00.000 FX  b owner=o\n00:00:00.000 REQ get /l -> 200\n00:00:00.000 REQ POST /p -> 201\n"
       "00:00:00.000 CTL reset\n"},
      {{pubFx, privFx, getReq, lowerGet, postReq, reset}, "public", "00:00:00.000 FX  a\n"},
      {{pubFx, privFx, getReq, lowerGet, postReq, reset}, "writes,reads",
       "00:00:00.000 REQ GET /g -> 200\n00:00:00.000 REQ get /l -> 200\n00:00:00.000 REQ POST /p -> 201\n"},
      {{pubFx, privFx, getReq, lowerGet, postReq, reset}, "reads", "00:00:00.000 REQ GET /g -> 200\n"},
      {{pubFx, privFx, getReq, lowerGet, postReq, reset}, "all",
       "00:00:00.000 FX  a\n00:00:00.000 FX  b owner=o\n00:00:00.000 REQ GET /g -> 200\n"
       "00:00:00.000 REQ get /l -> 200\n00:00:00.000 REQ POST /p -> 201\n00:00:00.000 CTL reset\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(printAll(c.events, c.scope), c.out) << c.scope;
}

// A stop past its deadline waits for no record never filled: that record
// is left out, and the whole lines placed behind it are written, to a
// reader that reads; a reader that has stopped reading holds the stop only
// a moment past the deadline.
TEST(EventPrinter, AStopPastItsDeadlineWritesTheLinesBehindARecordNeverFilled) {
  constexpr int kBehind = 5000;  // more than a pipe holds unread
  BlockWakeSignal();  // as a running twin does, before its threads start
  for (const bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "a reader that reads" : "a reader that stopped reading");
    ActivityLog log;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string read;
    std::thread reader;
    auto startReading = [&] {
      reader = std::thread([&] {
        char chunk[1 << 16];
        for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) read.append(chunk, static_cast<size_t>(n));
      });
    };
    if (reading) startReading();
    {
      CutOffOutput buf(fds[1]);
      std::ostream out(&buf);
      EventPrinter printer(log, out, PrintScope::All(), &buf);
      ActivityLog::Reserved open = log.Reserve(request("POST", "/never"));
      for (int i = 0; i < kBehind; ++i) log.Append("control", "t", json::Object{{"op", "behind-" + std::to_string(i)}});
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      std::atomic<bool> stopped{false};
      std::thread stopper([&] {
        printer.Stop(deadline);
        stopped = true;
      });
      while (!stopped && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(stopped) << "the stop waited for a record never filled, or for its reader";
      // Filled and read at last, the printer ends however its stop went.
      log.Fill(open, "status", 200);
      if (!reader.joinable()) startReading();
      stopper.join();
    }
    ::close(fds[1]);
    if (reader.joinable()) reader.join();
    ::close(fds[0]);
    if (reading) {
      EXPECT_EQ(read.find("/never"), std::string::npos);
      EXPECT_EQ(std::count(read.begin(), read.end(), '\n'), kBehind);
      EXPECT_NE(read.find("CTL behind-" + std::to_string(kBehind - 1) + "\n"), std::string::npos);
    }
  }
}

TEST(EventPrinter, ServerPrinterSeesEventsAfterItStarts) {
  Server server{TwinSpec{}};
  std::ostringstream out;
  server.control("before", std::nullopt);
  // An empty scope starts nothing.
  server.startEventPrinter(out, PrintScope{})();
  auto stop = server.startEventPrinter(out, *ParsePrintScope("control", nullptr));
  server.control("after", std::nullopt);
  server.control("after", std::nullopt);
  stop();
  EXPECT_EQ(out.str(), "00:00:00.000 CTL after\n00:00:00.000 CTL after \xC3\x97" "1\n");
}

}  // namespace
