// The request context and the request road, through real HTTP on loopback
// against a small test twin.
#include "runtime/answer_bound.hpp"
#include "runtime/answer_room.hpp"
#include "runtime/http_server.hpp"
#include "runtime/server.hpp"
#include "support/eventually.hpp"
#include "support/http.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

using namespace runtime;
using testwait::Eventually;

namespace {


TwinSpec testSpec() {
  TwinSpec spec;
  spec.IdentityFamily = "state_user";
  spec.BodyPolicy = "json";
  spec.NoRoute = [](std::string_view m, std::string_view p) {
    return std::pair<int, json::Value>(404, json::Object{{"message", "Not Found"}, {"route", std::string(m) + " " + std::string(p)}});
  };
  spec.AddExtraRoutes([](Server& s) {
    s.Handle("GET", "/{owner}/{repo}/objects/{dir}/{name}", [](Ctx& c) { c.JSON(200, json::Object{{"route", "git"}}); });
    s.Handle("GET", "/{owner}/{repo}/objects/pack/{name}", [](Ctx& c) { c.JSON(200, json::Object{{"route", "pack"}}); });
  });
  return spec;
}

class Twin : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<Server>(testSpec());
    auto& s = *server;
    s.store().Put("state_user", "member", MakeRecord({{"login", "member"}}));
    s.store().Put("state_user", "nologin", MakeRecord({{"name", "x"}}));
    s.regs().SetClock(*ParseRFC3339("2026-02-01T00:00:00Z"));
    s.Handle("GET", "/things/{owner}/{repo}/items", [](Ctx& c) { c.JSON(200, json::Object{{"route", "items"}, {"owner", c.Path("owner")}}); });
    s.Handle("GET", "/things/{owner}/{repo}/{id}", [](Ctx& c) { c.JSON(200, json::Object{{"route", "id"}, {"id", c.Path("id")}}); });
    s.Handle("GET", "/things/{owner}/{repo}/{id}", [](Ctx& c) { c.JSON(200, json::Object{{"route", "second"}}); });
    s.Handle("GET", "/things/{owner}/{repo}/items/{n}", [](Ctx& c) { c.JSON(200, json::Object{{"route", "item"}}); });
    s.Handle("POST", "/echo", [](Ctx& c) {
      auto [rec, code] = c.BodyResult();
      auto [rec2, code2] = c.BodyResult();
      json::Object out{{"code", static_cast<int>(code)}, {"same", rec == rec2}};
      if (rec) out["body"] = *rec;
      out["actor"] = c.Actor();
      out["presented"] = c.PresentedLogin();
      auto key = c.APIKey();
      out["key"] = key ? json::Value(*key) : json::Value(nullptr);
      out["method"] = c.Method;
      out["q"] = QueryGet(c.Query, "q");
      c.JSON(201, out);
    });
    s.Handle("GET", "/clock", [](Ctx& c) {
      auto a = c.Now();
      auto b = c.Now();
      auto [st, rec] = c.Capture([](Ctx& inner) { inner.JSON(202, json::Object{{"at", FormatRFC3339Nano(inner.Now())}}); });
      c.JSON(200, json::Object{{"a", FormatRFC3339Nano(a)}, {"same", a == b}, {"captured", st}, {"inner", rec ? json::Value(*rec) : json::Value(nullptr)}});
    });
    s.Handle("GET", "/silent", [](Ctx&) {});
    s.Handle("DELETE", "/nobody", [](Ctx& c) { c.JSON(204, std::nullopt); });
    s.Handle("GET", "/empty", [](Ctx& c) { c.JSON(200, json::Object{}); });
    s.Handle("GET", "/html", [](Ctx& c) { c.JSON(200, json::Object{{"t", "<a & b>"}}); });
    s.Handle("GET", "/nan", [](Ctx& c) { c.JSON(200, json::Value(std::nan(""))); });
    s.Handle("GET", "/throw", [](Ctx&) { throw std::runtime_error("boom"); });
    s.Handle("GET", "/throw/{what}", [](Ctx& c) {
      c.JSON(200, json::Object{{"dropped", true}});
      throw 42;
    });
    s.Mount("/boom/", [](const HttpRequest&, HttpResponse&) { throw std::runtime_error("mounted"); });
    s.Handle("GET", "/header", [](Ctx& c) { c.JSONWithHeaders(200, json::Object{}, {{"x-evil", "a\r\nSet-Cookie: b"}, {"link", "<x>"}}); });
    s.Handle("POST", "/incr", [](Ctx& c) {
      auto r = c.Store->Edit("state_counter", "n");
      if (!r) {
        r = MakeRecord({{"n", 0}, {"log", json::Array{}}});
        c.Store->Put("state_counter", "n", r);
      }
      const int64_t n = AsInt64(Field(r, "n")) + 1;
      (*r)["n"] = n;
      (*r)["log"].as_array().push_back(json::Value(c.NextSeq("incr")));
      c.Emit("eff_incr", "counter", json::Object{{"n", n}});
      c.JSON(200, json::Object{{"n", n}});
    });
    s.Handle("POST", "/big", [](Ctx& c) { c.JSON(200, json::Object{{"size", static_cast<int64_t>(c.RawBody().size())}}); });

    http = std::make_unique<HttpServer>(s);
    std::string err;
    ASSERT_TRUE(http->Listen("127.0.0.1:0", &err)) << err;
    port = http->BoundPort();
    serving = std::thread([this] { http->Serve(); });
  }
  void TearDown() override {
    http->Shutdown();
    serving.join();
  }

  testhttp::Response get(const std::string& target, std::vector<std::pair<std::string, std::string>> h = {}) {
    return testhttp::Do(port, "GET", target, "", h);
  }

  std::unique_ptr<Server> server;
  std::unique_ptr<HttpServer> http;
  std::thread serving;
  int port = 0;
};

TEST_F(Twin, RouterPrecedenceLiteralBeatsParameterThenFirstRegistered) {
  struct Case {
    const char* path;
    const char* route;
  } cases[] = {
      {"/things/o/r/items", "items"},
      {"/things/o/r/items/", "items"},
      {"/things/o/r/42", "id"},
      {"/things/o/objects/items/5", "item"},  // both match; the first literal segment decides
      {"/o/r/objects/pack/x", "pack"},
      {"/o/r/objects/ab/cdef", "git"},
      {"/things//r/7", "id"},                     // empty owner segment matches a parameter
      {"/things/o/r/a%2Fb", nullptr},             // an encoded slash splits the segment
  };
  for (const auto& c : cases) {
    auto r = get(c.path);
    if (c.route) {
      EXPECT_EQ(r.status, 200) << c.path;
      EXPECT_NE(r.body.find(std::string("\"route\":\"") + c.route + "\""), std::string::npos) << c.path << r.body;
    } else {
      EXPECT_EQ(r.status, 404) << c.path;
    }
  }
}

TEST_F(Twin, NoRouteHookAndMethods) {
  auto r = get("/nowhere");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"message\":\"Not Found\",\"route\":\"GET /nowhere\"}\n");
  EXPECT_EQ(testhttp::Do(port, "get", "/things/o/r/items").status, 200);  // lower-case method matches
  EXPECT_EQ(testhttp::Do(port, "HEAD", "/things/o/r/items").status, 404);  // HEAD only matches HEAD routes
  EXPECT_EQ(get("/_velmor").status, 404);  // not a control path: routed, no route
  auto events = server->activity().Events();
  ASSERT_FALSE(events.empty());
  auto counts = server->counters().Snapshot();
  EXPECT_EQ(counts["GET (no route)"], 2);
  EXPECT_EQ(counts["get /things/{owner}/{repo}/items"], 1);
}

TEST_F(Twin, BodyDecodingIdentityAndCredential) {
  struct Case {
    std::string body;
    int code;
  } cases[] = {{"", 0}, {"   ", 1}, {"{", 1}, {"null", 2}, {"[1]", 2}, {"{\"a\":1}", 0}};
  for (const auto& c : cases) {
    auto r = testhttp::Do(port, "POST", "/echo", c.body);
    ASSERT_EQ(r.status, 201);
    auto v = json::Parse(r.body).value.as_object();
    EXPECT_EQ(v["code"].as_int64(), c.code) << c.body;
    EXPECT_TRUE(v["same"].as_bool());
  }
  auto r = testhttp::Do(port, "POST", "/echo?q=a+b", "{\"x\":\"<&>\"}",
                        {{"X-Velmor-Actor", "nologin"}, {"Authorization", "bearer  tok123 "}});
  EXPECT_EQ(r.body,
            "{\"actor\":\"nologin\",\"body\":{\"x\":\"<&>\"},\"code\":0,\"key\":\"tok123\",\"method\":\"POST\","
            "\"presented\":\"nologin\",\"q\":\"a b\",\"same\":true}\n");
  auto two = testhttp::Do(port, "POST", "/echo", "", {{"Authorization", "Bearer a"}, {"authorization", "Bearer b"}});
  EXPECT_NE(two.body.find("\"key\":null"), std::string::npos);
  auto alone = testhttp::Do(port, "POST", "/echo", "", {{"Authorization", "Bearer"}, {"X-Velmor-Actor", ""}});
  EXPECT_NE(alone.body.find("\"key\":null"), std::string::npos);
  EXPECT_NE(alone.body.find("\"actor\":\"member\""), std::string::npos);
  // Raw method text is kept.
  auto lower = testhttp::Do(port, "post", "/echo", "");
  EXPECT_NE(lower.body.find("\"method\":\"post\""), std::string::npos);
}

TEST_F(Twin, TwinTimeStepsOncePerRequestThatReadsIt) {
  auto a = json::Parse(get("/clock").body).value.as_object();
  EXPECT_EQ(a["a"].as_string(), "2026-02-01T00:00:00.001Z");
  EXPECT_TRUE(a["same"].as_bool());
  EXPECT_EQ(a["captured"].as_int64(), 202);
  EXPECT_EQ(a["inner"].as_object()["at"].as_string(), "2026-02-01T00:00:00.001Z");
  get("/silent");  // does not read the clock
  auto b = json::Parse(get("/clock").body).value.as_object();
  EXPECT_EQ(b["a"].as_string(), "2026-02-01T00:00:00.002Z");
  auto ev = server->activity().Events();
  EXPECT_EQ(ev.back().At, "2026-02-01T00:00:00.002Z");
  EXPECT_EQ(json::ToString(ev.back().Data, {json::Order::Sorted, false}).find("\"status\":200") != std::string::npos, true);
}

TEST_F(Twin, AnswersShapes) {
  auto silent = get("/silent");
  EXPECT_EQ(silent.status, 200);
  EXPECT_EQ(silent.body, "");
  auto ev = server->activity().Events().back();
  EXPECT_EQ(AsInt64(Field(ev.Data, "status")), 200);

  auto none = testhttp::Do(port, "DELETE", "/nobody");
  EXPECT_EQ(none.status, 204);
  EXPECT_FALSE(none.has("content-type"));
  EXPECT_EQ(get("/empty").body, "{}\n");
  EXPECT_EQ(get("/empty").header("content-type"), "application/json");
  EXPECT_EQ(get("/html").body, "{\"t\":\"<a & b>\"}\n");
  auto nan = get("/nan");
  EXPECT_EQ(nan.status, 500);
  EXPECT_EQ(nan.body, "{\"message\":\"twin could not encode its response: json: unsupported value: NaN\"}\n");
  // A read is made into bytes after the lock: its record says what its
  // client got.
  EXPECT_EQ(AsInt64(Field(server->activity().Events().back().Data, "status")), 500);
  auto hdr = get("/header");
  EXPECT_EQ(hdr.header("x-evil"), "a  Set-Cookie: b");
  EXPECT_FALSE(hdr.has("set-cookie"));
  EXPECT_EQ(hdr.header("link"), "<x>");
}

TEST_F(Twin, AThrowingHandlerGets500AndOneLogLineAndTheProcessLives) {
  std::mutex mu;
  std::vector<std::string> logs;
  server->SetLogSink([&](std::string_view l) {
    std::lock_guard<std::mutex> lk(mu);
    logs.emplace_back(l);
  });
  const struct {
    std::string target, body, log;
  } cases[] = {
      // The failure's own text goes to the log only.
      {"/throw?token=secret", "{\"message\":\"internal error\"}\n", "velmor: GET /throw: internal error: boom"},
      // What the handler wrote before it threw is dropped.
      {"/throw/x", "{\"message\":\"internal error\"}\n",
       "velmor: GET /throw/{what}: internal error: not a standard exception"},
      // A mount runs outside the road; the front door answers for it.
      {"/boom/x?token=secret", "{\"message\":\"internal error\"}\n",
       "velmor: GET /boom/x: internal error: mounted"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> lk(mu);
      logs.clear();
    }
    auto r = get(c.target);
    EXPECT_EQ(r.status, 500) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(logs, std::vector<std::string>{c.log}) << c.target;
  }
  server->SetLogSink(nullptr);  // the list dies with this test
  EXPECT_EQ(get("/empty").status, 200);  // the lock was released
  EXPECT_EQ(AsInt64(Field(server->activity().Events().back().Data, "status")), 200);
}

// A handler that fails after writing leaves the world as it was: records
// put, replaced, deleted or changed in place, counters, the clock and
// effects. An in-process call that fails has only its own changes taken
// back; one that ends well commits with its request.
TEST_F(Twin, AFailingHandlerLeavesTheWorldAsItWas) {
  auto& s = *server;
  s.store().Put("state_counter", "n", MakeRecord({{"n", 1}}));
  s.store().Put("state_counter", "gone", MakeRecord({{"n", 2}}));
  s.store().Put("state_counter", "kept", MakeRecord({{"n", 3}, {"map", json::Object{{"a", 1}}}}));
  auto writeAll = [](Ctx& c, const std::string& tag) {
    c.Store->Put("state_counter", "new-" + tag, MakeRecord({{"n", c.NextSeq("k")}}));
    c.Store->Put("state_counter", "n", MakeRecord({{"n", 10}}));
    c.Store->Delete("state_counter", "gone");
    Record kept = c.Store->Edit("state_counter", "kept", "map");
    (*kept)["n"] = 30;
    (*kept)["extra"] = true;
    (*kept)["map"].as_object()["b"] = 2;
    c.Emit("eff_" + tag, "counter", json::Object{{"at", FormatRFC3339Nano(c.Now())}});
  };
  s.Handle("POST", "/write/{how}", [writeAll](Ctx& c) {
    writeAll(c, "outer");
    if (c.Path("how") == "throw") throw std::runtime_error("late");
    c.JSON(200, json::Object{});
  });
  s.Handle("POST", "/capture", [writeAll](Ctx& c) {
    try {
      c.Capture([writeAll](Ctx& inner) {
        writeAll(inner, "inner");
        throw std::runtime_error("inner");
      });
    } catch (const std::runtime_error&) {
    }
    c.Store->Put("state_counter", "after", MakeRecord({{"n", c.NextSeq("k")}}));
    c.Emit("eff_after", "counter", json::Object{});
    c.JSON(200, json::Object{});
  });
  std::vector<std::string> logs;
  s.SetLogSink([&](std::string_view l) { logs.emplace_back(l); });
  auto world = [&] {
    std::lock_guard<std::mutex> lk(s.mu());
    std::string out;
    s.store().ForEach("state_counter", [&](const std::string& k, const Record& r) {
      out += k + " " + json::ToString(*r) + "\n";
    });
    return out + "k=" + std::to_string(s.regs().Counter("k")) + " now=" + FormatRFC3339Nano(s.regs().Now()) +
           " effects=" + std::to_string(s.egress().Len());
  };
  auto effectEvents = [&] {
    size_t n = 0;
    for (const Event& e : s.activity().Events()) n += e.Kind == "effect";
    return n;
  };

  const std::string before = world();
  const testhttp::Response failed = testhttp::Do(port, "POST", "/write/throw");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "{\"message\":\"internal error\"}\n");
  EXPECT_EQ(world(), before);
  EXPECT_EQ(effectEvents(), 0u);
  EXPECT_EQ(logs, std::vector<std::string>{"velmor: POST /write/{how}: internal error: late"});
  EXPECT_EQ(AsInt64(Field(s.activity().Events().back().Data, "status")), 500);

  // The same writes made for real: the first number of "k", one clock step,
  // and the effect with the time it was emitted at.
  EXPECT_EQ(testhttp::Do(port, "POST", "/write/ok").status, 200);
  EXPECT_EQ(world(),
            "kept {\"extra\":true,\"map\":{\"a\":1,\"b\":2},\"n\":30}\nn {\"n\":10}\nnew-outer {\"n\":1}\n"
            "k=1 now=2026-02-01T00:00:00.001Z effects=1");
  ASSERT_EQ(effectEvents(), 1u);
  const auto [effects, last] = s.egress().EventsSince(0);
  ASSERT_EQ(effects.size(), 1u);
  EXPECT_EQ(json::ToString(effects[0].Payload), "{\"at\":\"2026-02-01T00:00:00.001Z\"}");

  // An in-process call that fails is taken back alone.
  EXPECT_EQ(testhttp::Do(port, "POST", "/capture").status, 200);
  const std::string after = world();
  EXPECT_EQ(after.find("new-inner"), std::string::npos) << after;
  EXPECT_NE(after.find("after {\"n\":2}"), std::string::npos) << after;
  EXPECT_NE(after.find("kept {\"extra\":true,\"map\":{\"a\":1,\"b\":2},\"n\":30}"), std::string::npos) << after;
  EXPECT_NE(after.find("k=2 now=2026-02-01T00:00:00.001Z effects=2"), std::string::npos) << after;
  EXPECT_EQ(s.egress().EventsSince(1).first.at(0).Effect, "eff_after");
  s.SetLogSink(nullptr);
}

// A step's closing work (its hooks) runs only for a step that stands, and
// before its changes are committed: a hook that fails takes the whole step
// back, and a step, or a span of it, that is taken back runs none of the
// hooks it registered.
TEST_F(Twin, StepHooksRunOnlyForAStepThatStandsAndBeforeItsCommit) {
  auto& s = *server;
  s.Handle("POST", "/hooked/{how}", [](Ctx& c) {
    const std::string how = c.Path("how");
    const Handler hook = [how](Ctx& h) {
      h.Store->Put("state_counter", "hook-" + how, MakeRecord({{"n", 1}}));
      if (how == "hook-throws") throw std::runtime_error("hook");
    };
    if (how == "span-taken-back") {
      // Registered inside an in-process span that is then taken back.
      Savepoint span(c);
      c.step->hooks.push_back(hook);
      span.Rollback();
    } else {
      c.step->hooks.push_back(hook);
    }
    c.Store->Put("state_counter", "handler-" + how, MakeRecord({{"n", 1}}));
    if (how == "handler-throws") throw std::runtime_error("handler");
    c.JSON(200, json::Object{});
  });
  s.SetLogSink([](std::string_view) {});
  const struct {
    std::string how;
    int status;
    std::string stays;
  } cases[] = {
      {"ends-well", 200, "handler-ends-well hook-ends-well "},
      {"handler-throws", 500, ""},
      {"hook-throws", 500, ""},
      {"span-taken-back", 200, "handler-span-taken-back "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.how);
    EXPECT_EQ(testhttp::Do(port, "POST", "/hooked/" + tc.how).status, tc.status);
    std::lock_guard<std::mutex> lk(s.mu());
    std::string stays;
    for (const std::string& key : s.store().Keys("state_counter"))
      if (key.ends_with("-" + tc.how)) stays += key + " ";
    EXPECT_EQ(stays, tc.stays);
  }
  s.SetLogSink(nullptr);
}

TEST_F(Twin, FrontDoorHeadExpectLimitsAndBadRequests) {
  server->Handle("HEAD", "/empty", [](Ctx& c) { c.JSON(200, json::Object{{"a", 1}}); });
  testhttp::Conn head(port);
  auto h = head.request("HEAD", "/empty");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("content-length"), "8");
  // The connection is still usable: no stray body bytes were sent.
  EXPECT_EQ(head.request("GET", "/empty").body, "{}\n");

  testhttp::Conn c(port);
  ASSERT_TRUE(c.sendRaw("POST /big HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto cont = c.read(true, 10000, true);
  EXPECT_EQ(cont.status, 100);
  ASSERT_TRUE(c.sendRaw("hello"));
  auto done = c.read();
  EXPECT_EQ(done.body, "{\"size\":5}\n");

  // A header block just under 1 MiB is accepted.
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 19; ++i) many.emplace_back("X-Big-" + std::to_string(i), std::string(50000, 'x'));
  EXPECT_EQ(get("/empty", many).status, 200);
  many.emplace_back("X-More", std::string(60000, 'x'));
  many.emplace_back("X-Even-More", std::string(60000, 'x'));
  EXPECT_EQ(get("/empty", many).status, 431);
  EXPECT_EQ(get("/empty", {{"X-Huge", std::string(200000, 'x')}}).status, 431);

  server->setMaxBodyBytes(1024);
  const int64_t before = server->activity().Events().back().Seq;
  auto tooBig = testhttp::Do(port, "POST", "/incr", std::string(2048, 'a'));
  EXPECT_EQ(tooBig.status, 413);
  EXPECT_EQ(server->store().Count("state_counter"), 0u);  // world untouched
  EXPECT_EQ(server->activity().Events().back().Seq, before);

  testhttp::Conn bad(port);
  ASSERT_TRUE(bad.sendRaw("GARBAGE\r\n\r\n"));
  EXPECT_EQ(bad.read().status, 400);
  EXPECT_EQ(get("/things/o/r/%zz").status, 400);
}

TEST_F(Twin, ManyClientsLeaveTheWorldAsASerialRunWould) {
  constexpr int kClients = 32, kEach = 20;
  const std::vector<Event> earlier = server->activity().Events();
  const int64_t seqBefore = earlier.empty() ? 0 : earlier.back().Seq;
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int i = 0; i < kClients; ++i) {
    ts.emplace_back([&] {
      testhttp::Conn c(port);
      for (int k = 0; k < kEach; ++k)
        if (c.request("POST", "/incr").status != 200) ++failures;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto r = server->store().Get("state_counter", "n");
  EXPECT_EQ(AsInt64(Field(r, "n")), kClients * kEach);
  const auto& log = Field(r, "log")->as_array();
  ASSERT_EQ(log.size(), static_cast<size_t>(kClients * kEach));
  for (size_t i = 0; i < log.size(); ++i) ASSERT_EQ(log[i].as_int64(), static_cast<int64_t>(i + 1));
  EXPECT_EQ(server->egress().Len(), kClients * kEach);
  // Every effect reached the activity log as an effect event. The log keeps
  // only its last 1000 events, fewer than the run's request and effect event
  // per call, so the run is counted by sequence number and the kept effects
  // are checked one by one: each call's own counter value, none missing or
  // doubled, up to the last call's.
  const std::vector<Event> events = server->activity().Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Seq - seqBefore, 2 * kClients * kEach);
  std::vector<const Event*> effects;
  for (const auto& e : events)
    if (e.Kind == "effect") effects.push_back(&e);
  // Request events are written after the lock is released, so at each end
  // of the kept window a call in flight per client may have only one of its
  // two events inside.
  ASSERT_GE(effects.size() + kClients, events.size() / 2);
  int64_t n = kClients * kEach - static_cast<int64_t>(effects.size());
  for (const Event* e : effects) {
    ++n;
    const json::Object want{{"effect", "eff_incr"}, {"type", "counter"}, {"payload", json::Object{{"n", n}}}};
    EXPECT_EQ(json::ToString(e->Data), json::ToString(want)) << "event " << e->Seq;
  }
}

// A caller's lined requests (large documents) queue for the server lock in
// its line: while the lock is held, one of each caller's waits for it
// holding the line and the others wait in the line, counted among their
// caller's waiting requests; a request without a line, and another caller's
// line, wait beside them. Once the lock is free every request runs, once,
// and every line is given back.
TEST(LockLine, OneRequestOfACallersLineAtATimeWaitsForTheServerLock) {
  constexpr int kLined = 6;
  Server s(TwinSpec{});
  Callers callers(Callers::Limits{});
  std::mutex orderMu;
  std::vector<std::string> order;
  std::atomic<int> prepared{0};
  for (const char* path : {"/lined", "/free"}) {
    const bool lined = std::string_view(path) == "/lined";
    s.PrepareBody("POST", path, [&, lined](Ctx& c) {
      if (lined) c.lockLine = 2;
      ++prepared;
    });
    s.Handle("POST", path, [&, path](Ctx&) {
      const std::lock_guard<std::mutex> g(orderMu);
      order.emplace_back(path);
    });
  }
  auto post = [&](std::string who, std::string path) {
    const Callers::Ticket ticket = callers.Enter(who, nullptr);
    HttpRequest req;
    req.method = "POST";
    req.target = std::move(path);
    req.caller = &ticket;
    HttpResponse resp;
    s.ServeHTTP(std::move(req), resp);
    EXPECT_EQ(resp.status, 200) << resp.body;
  };
  std::unique_lock<std::mutex> held(s.mu());
  std::vector<std::thread> clients;
  for (int i = 0; i < kLined; ++i) {
    clients.emplace_back(post, "owner", "/lined");
    clients.emplace_back(post, "carol", "/lined");
  }
  clients.emplace_back(post, "owner", "/free");
  ASSERT_TRUE(Eventually([&] { return prepared == 2 * kLined + 1; }));
  // Each caller's line stays held while the server lock is: the request
  // holding it waits for the lock, and none of its caller's gets past it.
  auto linedUp = [&] {
    return callers.Of("owner").waiting == kLined - 1 && callers.Of("carol").waiting == kLined - 1;
  };
  ASSERT_TRUE(Eventually(linedUp)) << callers.Of("owner").waiting << " " << callers.Of("carol").waiting;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(linedUp()) << "a line let a second request by while the first waited for the lock";
  }
  {
    const std::lock_guard<std::mutex> g(orderMu);
    EXPECT_TRUE(order.empty());
  }
  held.unlock();
  for (auto& t : clients) t.join();
  ASSERT_EQ(order.size(), static_cast<size_t>(2 * kLined + 1));
  EXPECT_EQ(std::count(order.begin(), order.end(), "/free"), 1);
  EXPECT_EQ(callers.Live(), 0u) << "a line or a ticket was left held";
}

// A read whose caller has no room for its answer takes its caller's turn
// before the server lock, so that one such read of a caller at a time waits
// for the lock, and its building stops as soon as the answer is known
// large: it is taken back unbuilt (here its wait is refused at once).
TEST(CallerTurn, AReadOfACallerWithNoRoomTakesItsTurnAndStopsBuildingOnceLarge) {
  struct NoRoom final : AnswerScale {
    uint64_t Room() override { return AnswerBound::kFreeBytes; }
    bool Fits(const HttpResponse&) override { return true; }
    bool Wait(HttpResponse& resp) override {
      resp = HttpResponse();
      resp.WriteJSON(503, json::Object{{"message", "taken back"}});
      return false;
    }
    void Weigh(HttpResponse&) override {}
  };
  constexpr int kReads = 3;
  Server s(TwinSpec{});
  Callers callers(Callers::Limits{});
  std::atomic<int> stopped{0}, whole{0};
  s.Handle("GET", "/large", [&](Ctx& c) {
    if (AnswerRoom::Left() < (1u << 20)) {
      ++stopped;
      AnswerRoom::Stop();
    }
    ++whole;
    c.Write(200, "text/plain", std::string(1 << 20, 'l'));
  });
  std::atomic<int> refused{0};
  auto get = [&] {
    const Callers::Ticket ticket = callers.Enter("owner", nullptr);
    HttpRequest req;
    req.method = "GET";
    req.target = "/large";
    req.caller = &ticket;
    HttpResponse resp;
    NoRoom scale;
    s.ServeHTTP(std::move(req), resp, &scale);
    if (resp.status == 503) ++refused;
  };
  std::unique_lock<std::mutex> held(s.mu());
  std::vector<std::thread> reads;
  for (int i = 0; i < kReads; ++i) reads.emplace_back(get);
  // One holds the turn waiting for the lock; the others wait for the turn.
  ASSERT_TRUE(Eventually([&] { return callers.Of("owner").waiting == kReads - 1; }))
      << callers.Of("owner").waiting << " waiting for the caller's turn";
  held.unlock();
  for (auto& t : reads) t.join();
  EXPECT_EQ(refused, kReads);
  EXPECT_EQ(stopped, kReads);
  EXPECT_EQ(whole, 0) << "an answer was built past its room";
  EXPECT_EQ(callers.Live(), 0u);
}

TEST(IngressGate, TokenMustMatchExactlyOnceAndIsStripped) {
  ::setenv("VELMOR_GATEWAY_TOKEN", "s3cret", 1);
  Server s(TwinSpec{});
  ::unsetenv("VELMOR_GATEWAY_TOKEN");
  s.Handle("GET", "/h", [](Ctx& c) { c.JSON(200, json::Object{{"saw", HeaderGet(c.Headers, "X-Velmor-Gateway-Token")}}); });
  auto run = [&](HeaderMap h) {
    HttpRequest req{"GET", "/h", std::move(h), "", true, "x", false};
    HttpResponse resp;
    s.ServeHTTP(req, resp);
    resp.Finish();
    return std::make_pair(resp.status, resp.body);
  };
  EXPECT_EQ(run({}), std::make_pair(403, std::string("Forbidden\n")));
  EXPECT_EQ(run({{"X-Velmor-Gateway-Token", {"wrong"}}}).first, 403);
  EXPECT_EQ(run({{"X-Velmor-Gateway-Token", {"s3cret", "s3cret"}}}).first, 403);
  EXPECT_EQ(run({{"X-Velmor-Gateway-Token", {"s3cret"}}}), std::make_pair(200, std::string("{\"saw\":\"\"}\n")));
  EXPECT_TRUE(s.activity().Events().size() == 1);  // refusals are not logged
}

TEST(Ctx, CaptureAndStepContexts) {
  Server s(TwinSpec{});
  Ctx c = s.stepCtx();
  auto [st, rec] = c.Capture([](Ctx&) {});
  EXPECT_EQ(st, 200);
  EXPECT_EQ(rec, nullptr);
  auto [st2, rec2] = c.Capture([](Ctx& x) { x.JSON(201, json::Array{1}); });
  EXPECT_EQ(st2, 201);
  EXPECT_EQ(rec2, nullptr);
  Ctx wb = c.WithBody(json::Object{{"a", 1}});
  auto [b, code] = wb.BodyResult();
  EXPECT_EQ(code, BodyOK);
  EXPECT_EQ(AsInt64(Field(b, "a")), 1);
  c.JSON(200, json::Object{});  // a step context cannot answer; nothing happens
}

TEST(Ctx, FormBodiesNestAndTurnIndexedRecordsIntoLists) {
  auto r = decodeForm("a[b][c]=1&l[]=x&l[]=y&n[1]=b&n[0]=a&s=%zz", "");
  EXPECT_EQ(r, nullptr);  // a malformed query string gives no body
  r = decodeForm("a[b][c]=1&l[]=x&l[]=y&n[1]=b&n[0]=a&bad[x=1", "");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(json::ToString(*r), "{\"a\":{\"b\":{\"c\":\"1\"}},\"bad\":\"1\",\"l\":[\"x\",\"y\"],\"n\":[\"a\",\"b\"]}");
  auto j = decodeForm("obj=%7B%22k%22%3A1%7D&t=plain", "json_fields");
  EXPECT_EQ(json::ToString(*j), "{\"obj\":{\"k\":1},\"t\":\"plain\"}");
}

}  // namespace
