// Network profiles: decoding, validation texts, digest, draws.
#include "json/validate.hpp"
#include "runtime/ctx.hpp"
#include "runtime/netshape.hpp"

#include <gtest/gtest.h>

using namespace runtime;

namespace {

// Tests network shaping in two layers: decoding, validation, digest, delay draws and rejection
// answers as plain calls, then a whole server driven through its /_velmor/network control path. A
// profile posted there is decoded, checked and installed, and once shaping is enabled, requests to
// a route it covers are delayed or rejected. Instead of real sleeping, a fake delayer records each
// delay and can hold a request in place, which lets tests compare delays exactly and observe what
// else runs meanwhile. The final test holds the server's lock on purpose to separate work done
// before it from work done under it.
std::string validateText(const std::string& profileJSON) {
  // A missing error becomes the empty string, so rows that expect "" are the accepted profiles.
  return DecodeNetworkChange("{\"profile\":" + profileJSON + "}").Error.value_or("");
}

TEST(NetworkProfile, ValidationTexts) {
  // The rows probe both sides of each limit. Status 99 and 600 fail while 100 passes, and 599 gets
  // far enough to fail on its two bodies instead. An omitted status fails with the same text as
  // one out of range. Correlation 1 is refused because its range is half open, while a rate of
  // exactly 1 is allowed.
  struct Case {
    const char* profile;
    const char* err;
  } cases[] = {
      {"{\"endpoints\":{\"\":{}}}", "endpoints: empty key"},
      {"{\"default\":{\"in\":{\"base_ms\":-1}}}", "default.in: base_ms/jitter_ms must be >= 0"},
      {"{\"default\":{\"out\":{\"correlation\":1}}}", "default.out: correlation must be in [0,1)"},
      {"{\"default\":{\"in\":{\"quantiles_ms\":{\"p90\":5}}}}", "default.in: quantiles_ms requires p50"},
      {"{\"default\":{\"in\":{\"quantiles_ms\":{\"p50\":5,\"p75\":6}}}}", "default.in: unknown quantile \"p75\" (want p50/p90/p99)"},
      {"{\"default\":{\"in\":{\"quantiles_ms\":{\"p50\":-5}}}}", "default.in: quantile p50 must be >= 0"},
      {"{\"default\":{\"reject\":{\"rate\":1.5,\"status\":503}}}", "default.reject: rate must be in [0,1]"},
      {"{\"default\":{\"reject\":{\"rate\":1,\"status\":99}}}", "default.reject: status must be a valid HTTP status"},
      {"{\"default\":{\"reject\":{\"rate\":1,\"status\":600}}}", "default.reject: status must be a valid HTTP status"},
      {"{\"default\":{\"reject\":{\"rate\":1}}}", "default.reject: status must be a valid HTTP status"},
      {"{\"default\":{\"reject\":{\"rate\":1,\"status\":100}}}", ""},
      {"{\"default\":{\"reject\":{\"rate\":1,\"status\":599,\"body\":{},\"body_text\":\"x\"}}}",
       "default.reject: body and body_text are exclusive"},
      {"{\"endpoints\":{\"GET /a\":{\"in\":{\"jitter_ms\":-2}}}}", "GET /a.in: base_ms/jitter_ms must be >= 0"},
      {"{\"effects\":{\"slow\":{\"base_ms\":-1}}}", "effects.slow: base_ms/jitter_ms must be >= 0"},
      {"{\"ID\":\"x\",\"Default\":{\"IN\":{\"Base_Ms\":5}}}", ""},  // field names ignore case
  };
  for (const auto& c : cases) EXPECT_EQ(validateText(c.profile), c.err) << c.profile;
}

TEST(NetworkProfile, DecodingErrorsAndBodyKeptAsWritten) {
  const std::string err = DecodeNetworkChange("{\"enabled\":\"yes\"}").Error.value_or("");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test: the
  // wording after "string" is left open.
  EXPECT_EQ(err.rfind("body must be {enabled?: bool, profile?: {...}} \xE2\x80\x94 json: cannot unmarshal string", 0), 0u) << err;
  EXPECT_EQ(DecodeNetworkChange("{").Error,
            "body must be {enabled?: bool, profile?: {...}} \xE2\x80\x94 unexpected end of JSON input");
  EXPECT_TRUE(DecodeNetworkChange("{\"profile\":{\"default\":{\"reject\":{\"status\":503.5}}}}").Error);
  const NetworkChange b =
      DecodeNetworkChange("{\"enabled\":null,\"profile\":{\"id\":\"p\",\"default\":{\"reject\":{\"rate\":1,\"status\":503,"
                          "\"body\": { \"z\" : 1,  \"a\":[1, 2.50] }}}}}");
  ASSERT_TRUE(b.Profile) << b.Error.value_or("");
  // A JSON null leaves the switch unset, just as if the key were absent, rather than turning
  // shaping off.
  EXPECT_FALSE(b.Enabled.has_value());
  // The rejection body keeps its original spacing here because it is sent to clients as written.
  // The compact form below drops the spaces but keeps the number's spelling, so 2.50 does not
  // become 2.5.
  EXPECT_EQ(b.Profile->profile.Default->Reject->Body, "{ \"z\" : 1,  \"a\":[1, 2.50] }");
  EXPECT_EQ(b.Profile->profile.ToJSON(false),
            "{\"id\":\"p\",\"default\":{\"reject\":{\"rate\":1,\"status\":503,\"body\":{\"z\":1,\"a\":[1,2.50]}}},"
            "\"endpoints\":null}");
  // The digest is over the HTML-escaped compact form.
  const NetworkChange c = DecodeNetworkChange("{\"profile\":{\"id\":\"<&>\"}}");
  ASSERT_TRUE(c.Profile);
  EXPECT_EQ(c.Profile->profile.ToJSON(true), "{\"id\":\"\\u003c\\u0026\\u003e\",\"endpoints\":null}");
  EXPECT_EQ(c.Profile->digest, "sha256:" + Sha256Hex("{\"id\":\"\\u003c\\u0026\\u003e\",\"endpoints\":null}"));
}

TEST(NetworkProfile, QuantilesAndUniformDraws) {
  std::map<std::string, double> q{{"p50", 10}, {"p90", 50}};
  // The expected values follow straight lines between the given quantiles, starting from 0 at
  // probability 0. For 0.25 that is half of p50, 5; for 0.7, halfway between 0.5 and 0.9, it is 10
  // + 40/2 = 30. Beyond the last quantile the value stays at 50, and a lone p50 acts as a
  // constant.
  EXPECT_DOUBLE_EQ(icdfMs(q, 0.25), 5);
  EXPECT_DOUBLE_EQ(icdfMs(q, 0.7), 30);
  EXPECT_DOUBLE_EQ(icdfMs(q, 0.95), 50);
  EXPECT_DOUBLE_EQ(icdfMs({{"p50", 100}}, 0.01), 100);

  NetShaper sh;
  RandomStream rng(7);
  // A base of 100 ms with 50 ms of jitter gives delays from 50 ms up to but not including 150 ms,
  // checked below in nanoseconds.
  DelaySpec d{100, 50, 0, {}};
  for (int i = 0; i < 200; ++i) {
    auto ns = sh.sample(d, "k|in", rng).count();
    ASSERT_GE(ns, 50000000);
    ASSERT_LT(ns, 150000000);
  }
  // No base and no jitter: no draw at all.
  RandomStream a(3), b(3);
  EXPECT_EQ(sh.sample(DelaySpec{}, "k|in", a).count(), 0);
  // Both streams began from the same seed, so a hidden draw inside sample would have left a one
  // step ahead and the next values would differ.
  EXPECT_EQ(a.Next(), b.Next());
}

TEST(NetworkProfile, RejectionAnswers) {
  // The rows show how the content type is chosen: a JSON body gets application/json, a text body
  // gets plain text unless the spec names its own type, and with neither no header is set, which
  // the null ct marks.
  struct Case {
    RejectSpec r;
    const char* ct;
    const char* body;
  } cases[] = {
      {{1, 503, "{\"a\": 1}", "", ""}, "application/json", "{\"a\": 1}"},
      {{1, 429, "", "slow down", ""}, "text/plain; charset=utf-8", "slow down"},
      {{1, 500, "", "x", "text/x-custom"}, "text/x-custom", "x"},
      {{1, 502, "", "", ""}, nullptr, ""},
  };
  for (const auto& c : cases) {
    memResponseWriter w;
    c.r.writeTo(w);
    EXPECT_EQ(w.code, c.r.Status);
    EXPECT_EQ(w.buf, c.body);
    if (c.ct) {
      EXPECT_EQ(w.hdr["Content-Type"].front(), c.ct);
    } else {
      EXPECT_FALSE(w.hdr.count("Content-Type"));
    }
  }
}

}  // namespace

#include "runtime/http_server.hpp"
#include "runtime/server.hpp"
#include "support/http.hpp"
#include "support/small_stack.hpp"

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace {

// Records the delays instead of sleeping; optionally blocks until released.
struct FakeDelayer : Delayer {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int64_t> slept;
  // Guarded by mu, like the other fields. Set it before the request starts, or Sleep may pass
  // straight through.
  bool hold = false;
  bool entered = false;
  void Sleep(std::chrono::nanoseconds d) override {
    std::unique_lock<std::mutex> lk(mu);
    slept.push_back(d.count());
    entered = true;
    // One condition variable serves both directions, the test waiting for entered and the sleeper
    // waiting for release, so everyone is woken.
    cv.notify_all();
    // The predicate is tested first, so with hold unset this returns at once. Waiting gives up mu,
    // which lets the test change hold, and the time limit keeps a failed test from hanging here
    // for good.
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return !hold; });
  }
};

struct ShapedTwin {
  std::unique_ptr<Server> s;
  // Shared with the server, so the test can read the recorded delays and control the hold while
  // requests run.
  std::shared_ptr<FakeDelayer> delay = std::make_shared<FakeDelayer>();
  // Counts runs of the /items/{id} handler only; a rejected request, or one still in its inbound
  // delay, leaves it unchanged.
  int ran = 0;

  ShapedTwin() {
    TwinSpec spec;
    spec.BodyPolicy = "json";
    s = std::make_unique<Server>(spec);
    s->SetDelayer(delay);
    // The handler captures this, so the object must stay at its address once built.
    s->Handle("GET", "/items/{id}", [this](Ctx& c) {
      ++ran;
      c.JSON(200, json::Object{{"id", c.Path("id")}});
    });
    s->Handle("GET", "/fast", [](Ctx& c) { c.JSON(200, json::Object{}); });
  }
  // Calls the server directly on the caller's thread, without a socket. Finish must come before
  // the status, body and headers are read, since it completes the response.
  std::pair<int, std::string> serve(const std::string& method, const std::string& target, const std::string& body = "",
                                    HeaderMap* h = nullptr) {
    HttpRequest req{method, target, {}, body, true, "x", false};
    HttpResponse resp;
    s->ServeHTTP(req, resp);
    resp.Finish();
    if (h) *h = resp.headers;
    return {resp.status, resp.body};
  }
};

TEST(NetworkShaping, ControlPlaneInstallsSwitchesAndReports) {
  ShapedTwin t;
  struct Case {
    const char* body;
    int status;
    const char* message;
  } cases[] = {
      {"{}", 400, "network body must set enabled and/or profile"},
      {"{\"enabled\":null}", 400, "network body must set enabled and/or profile"},
      {"{\"enabled\":true}", 400, "cannot enable shaping: no network profile installed"},
      {"{\"enabled\":false}", 204, nullptr},
      {"{\"profile\":{\"default\":{\"in\":{\"base_ms\":-1}}}}", 400, "default.in: base_ms/jitter_ms must be >= 0"},
  };
  for (const auto& c : cases) {
    auto [st, body] = t.serve("POST", "/_velmor/network", c.body);
    EXPECT_EQ(st, c.status) << c.body;
    if (c.message) {
      EXPECT_EQ(body, "{\"message\":\"" + std::string(c.message) + "\"}\n");
    }
  }
  // None of the requests above may leave anything behind, neither the refused profile nor the
  // accepted enabled:false, so the state is still the initial one.
  EXPECT_EQ(t.serve("GET", "/_velmor/network").second, "{\"enabled\":false,\"profile\":null,\"source\":\"none\"}\n");
  // A profile alone installs but leaves shaping off.
  EXPECT_EQ(t.serve("POST", "/_velmor/network", "{\"profile\":{\"id\":\"p\",\"endpoints\":{}}}").first, 204);
  EXPECT_EQ(t.serve("GET", "/_velmor/network").second,
            "{\"enabled\":false,\"profile\":{\"id\":\"p\",\"endpoints\":{}},\"source\":\"control\"}\n");
  EXPECT_FALSE(t.s->net().Enabled());
  EXPECT_EQ(t.s->net().DigestText(), "sha256:" + Sha256Hex("{\"id\":\"p\",\"endpoints\":{}}"));
  // No entry and no default: served as usual, no draw, no delay.
  EXPECT_EQ(t.serve("POST", "/_velmor/network", "{\"enabled\":true}").first, 204);
  // Shaping is on but this route has no entry and the profile has no default, so the request takes
  // the ordinary path.
  EXPECT_EQ(t.serve("GET", "/items/1").second, "{\"id\":\"1\"}\n");
  EXPECT_TRUE(t.delay->slept.empty());
}

TEST(NetworkShaping, RejectionsReplaceTheHandlerAndAreRecorded) {
  ShapedTwin t;
  // A rate of 1 makes the rejection certain, so the outcome does not depend on the random stream.
  ASSERT_EQ(t.serve("POST", "/_velmor/network",
                    "{\"enabled\":true,\"profile\":{\"default\":{\"reject\":{\"rate\":1,\"status\":503,"
                    "\"body\":{ \"message\" : \"down\" }}}}}")
                .first,
            204);
  HeaderMap h;
  auto [st, body] = t.serve("GET", "/items/9", "", &h);
  EXPECT_EQ(st, 503);
  EXPECT_EQ(body, "{ \"message\" : \"down\" }");
  EXPECT_EQ(h["Content-Type"].front(), "application/json");
  EXPECT_EQ(t.ran, 0);
  auto ev = t.s->activity().Events().back();
  EXPECT_EQ(ev.Kind, "request");
  EXPECT_EQ(AsInt64(Field(ev.Data, "status")), 503);
  // The counter is keyed by the route pattern, not the concrete path, and counts the request even
  // though its handler never ran.
  EXPECT_EQ(t.s->counters().Snapshot()["GET /items/{id}"], 1);
  // Control paths are never shaped.
  EXPECT_EQ(t.serve("GET", "/_velmor/network").first, 200);
}

TEST(NetworkShaping, SameSeedSameDelaysAfterReset) {
  ShapedTwin t;
  // The inbound delay comes from base and jitter, the outbound one from quantiles with
  // correlation. A reject rate of 0 refuses nothing, so all five requests must answer 200.
  ASSERT_EQ(t.serve("POST", "/_velmor/network",
                    "{\"enabled\":true,\"profile\":{\"endpoints\":{\"GET /items/{id}\":{\"in\":{\"base_ms\":100,"
                    "\"jitter_ms\":50},\"out\":{\"quantiles_ms\":{\"p50\":10,\"p90\":50},\"correlation\":0.5},"
                    "\"reject\":{\"rate\":0,\"status\":500}}}}}")
                .first,
            204);
  auto run = [&] {
    t.delay->slept.clear();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(t.serve("GET", "/items/" + std::to_string(i)).first, 200);
    return t.delay->slept;
  };
  // Resetting before the first run as well gives both runs the same starting point, whatever
  // installing the profile may have consumed.
  t.s->regs().Reset();
  auto first = run();
  ASSERT_EQ(first.size(), 10u);
  // Five requests record ten delays, inbound then outbound for each. Stepping by two picks the
  // inbound ones, whose range is 100 ms plus or minus 50 ms.
  for (size_t i = 0; i < first.size(); i += 2) {
    EXPECT_GE(first[i], 50000000);
    EXPECT_LT(first[i], 150000000);
  }
  t.s->regs().Reset();
  t.s->net().install(t.s->net().Installed(), "control");  // correlation state starts over
  EXPECT_EQ(run(), first);
}

TEST(NetworkShaping, ASleepingRequestDoesNotHoldTheLock) {
  ShapedTwin t;
  ASSERT_EQ(t.serve("POST", "/_velmor/network",
                    "{\"enabled\":true,\"profile\":{\"endpoints\":{\"GET /items/{id}\":{\"in\":{\"base_ms\":300}}}}}")
                .first,
            204);
  HttpServer http(*t.s);
  std::string err;
  ASSERT_TRUE(http.Listen("127.0.0.1:0", &err)) << err;
  std::thread serving([&] { http.Serve(); });
  {
    std::lock_guard<std::mutex> lk(t.delay->mu);
    t.delay->hold = true;
  }
  std::thread slow([&] { EXPECT_EQ(testhttp::Do(http.BoundPort(), "GET", "/items/1").status, 200); });
  {
    // Without this wait the calls below might finish before the slow request reaches its delay,
    // and would then prove nothing about the lock.
    std::unique_lock<std::mutex> lk(t.delay->mu);
    t.delay->cv.wait_for(lk, std::chrono::seconds(10), [&] { return t.delay->entered; });
  }
  // While the slow request sleeps, another request and a control call go through.
  EXPECT_EQ(testhttp::Do(http.BoundPort(), "GET", "/fast").status, 200);
  EXPECT_EQ(testhttp::Do(http.BoundPort(), "GET", "/_velmor/network").status, 200);
  // The inbound delay comes before the handler, so the held request has not run it yet.
  EXPECT_EQ(t.ran, 0);
  {
    std::lock_guard<std::mutex> lk(t.delay->mu);
    t.delay->hold = false;
  }
  t.delay->cv.notify_all();
  // Joining also makes the handler's increment visible to this thread before ran is read again.
  slow.join();
  EXPECT_EQ(t.ran, 1);
  http.Shutdown();
  serving.join();
}

// GET /_velmor/network shows a profile as the writer writes what the reader
// reads of its compact form (a rejection body's texts and numbers in the
// writer's form, a key given twice once, in its first place with its last
// value), byte for byte, made from the profile's own text.
TEST(NetworkShaping, TheProfileIsShownAsTheWriterWritesItsCompactForm) {
  const std::vector<std::string> profiles = {
      R"({"id":"p","default":{"reject":{"rate":0,"status":503,"body":{"z":1,"a":[1,2.50,1e2,1E+2,-0,-0.0,0.1e-7],
         "z":{"dup":true},"s":"\u0041\/\u2028 <&> \ud83d\ude00","big":123456789012345678901234567890}}}})",
      R"({"id":"<&>\u2028","endpoints":{"GET /x":{"in":{"base_ms":1.5,"quantiles_ms":{"p50":1,"p99":3e21}},
         "reject":{"rate":1,"status":500,"body":"text \"q\"","content_type":"x/y"}},
         "POST /y":{"reject":{"rate":0.5,"status":429,"body_text":"slow"}}},"effects":{"e":{"base_ms":1e-7}}})",
      "{\"id\":\"b\",\"default\":{\"reject\":{\"rate\":0,\"status\":500,\"body\": [ 1 , \"x\xff\xfey\" ]}}}",
      R"({"ID":"case","Default":{"Reject":{"Rate":0,"Status":500,"Body":18446744073709551615}}})",
  };
  for (const std::string& profile : profiles) {
    ShapedTwin t;
    ASSERT_EQ(t.serve("POST", "/_velmor/network", "{\"profile\":" + profile + "}").first, 204) << profile;
    // The expected text takes the long way round: compact form, full parse, then writing in
    // insertion order. The served answer must equal it byte for byte.
    json::ParseResult compact = json::Parse(t.s->net().Profile()->ToJSON(false));
    ASSERT_TRUE(compact.ok);
    const std::string want = "{\"enabled\":false,\"profile\":" +
                             json::ToString(compact.value, {json::Order::Insertion}) + ",\"source\":\"control\"}\n";
    EXPECT_EQ(t.serve("GET", "/_velmor/network").second, want) << profile;
  }
}

// A profile holding a value as deep as the reader admits, in any field that
// keeps one, is decoded, prepared, shown and let go on a small stack.
TEST(NetworkShaping, AProfileAsDeepAsTheReaderAdmitsIsShownOnASmallStack) {
  // With levels 2 this gives {"a":{"a":1}} for objects and [[]] for arrays.
  auto deep = [](int levels, bool objects) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += objects ? "{\"a\":" : "[";
    s += objects ? "1" : "";
    for (int i = 0; i < levels; ++i) s += objects ? "}" : "]";
    return s;
  };
  for (bool objects : {true, false}) {
    // The objects around the deep value count towards the depth too: four, five and two of them
    // here, for totals of 9999, 9999 and 10000 levels.
    const std::vector<std::string> bodies = {
        R"({"profile":{"id":"d","default":{"reject":{"rate":0,"status":500,"body":)" + deep(9995, objects) + "}}}}",
        R"({"profile":{"id":"e","endpoints":{"GET /x":{"reject":{"rate":0,"status":500,"body":)" + deep(9994, objects) +
            "}}}}}",
        R"({"profile":{"id":"u","extra":)" + deep(9998, objects) + "}}",
    };
    for (const std::string& body : bodies) {
      std::string shown;
      smallstack::Run([&] {
        NetworkChange change = DecodeNetworkChange(body);
        // Returning leaves shown empty, which the assertion after the run reports. An ASSERT in
        // here would leave only the lambda, not the test.
        if (!change.Profile) return;
        NetShaper shaper;
        shaper.install(std::move(change.Profile), "control");
        shown = shaper.Shown().JSON();
        // Replacing the profile with none drops the deep one while still on the small stack, so
        // its teardown is exercised there too.
        shaper.install(nullptr, "none");
      });
      ASSERT_FALSE(shown.empty()) << body.substr(0, 60);
      EXPECT_TRUE(json::Check(shown).ok) << body.substr(0, 60);
    }
  }
}

// A network body is decoded and its profile prepared before the lock: one
// refused by its contents is answered while another holds the lock, and a
// whole one is read (its scale hears it) before it waits for the lock to
// apply it.
TEST(NetworkShaping, ABodyIsDecodedBeforeTheLockAndAppliedUnderIt) {
  ShapedTwin t;
  // Hears a decoding that holds a little.
  struct Heard final : json::Scale {
    std::mutex mu;
    std::condition_variable cv;
    bool heard = false;
    // Runs on the decoding thread, hence the mutex around heard. Returning true lets the decoding
    // continue to its 204.
    bool Hold(size_t) override {
      std::lock_guard<std::mutex> lk(mu);
      heard = true;
      cv.notify_all();
      return true;
    }
  } scale;
  std::string numbers = "[0";
  for (int i = 0; i < 100000; ++i) numbers += ",0";
  numbers += "]";
  auto post = [&](const std::string& body, json::Scale* weighed) {
    HttpRequest req{"POST", "/_velmor/network", {}, body, true, "x", false};
    req.bodyScale = weighed;
    HttpResponse resp;
    t.s->ServeHTTP(std::move(req), resp);
    return resp.status;
  };
  // Taken before either request starts, so whatever they finish from here on was done without the
  // server's lock.
  std::unique_lock<std::mutex> world(t.s->mu());
  std::future<int> refused = std::async(std::launch::async, [&] {
    // Only the rate of 2 is wrong, so the long array has to be read before the refusal.
    return post(R"({"profile":{"default":{"reject":{"rate":2,"status":500,"body":)" + numbers + "}}}}", nullptr);
  });
  // The result is stored and checked only after the unlock. Leaving the test here would destroy
  // the futures before the lock, and a future from std::async waits for its task, which may itself
  // be waiting for that lock.
  const bool refusedWhileLocked = refused.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  std::future<int> applied = std::async(std::launch::async, [&] {
    return post(R"({"profile":{"id":"n","default":{"reject":{"rate":0,"status":500,"body":)" + numbers + "}}}}",
                &scale);
  });
  bool readWhileLocked = false;
  {
    std::unique_lock<std::mutex> lk(scale.mu);
    readWhileLocked = scale.cv.wait_for(lk, std::chrono::seconds(60), [&] { return scale.heard; });
  }
  // Read while the lock is still held: the second body has been heard by its scale, yet its
  // profile must not be installed.
  const std::string sourceWhileLocked = t.s->net().Source();
  // The second request can finish only from here on, so calling applied.get() any earlier would
  // deadlock.
  world.unlock();
  EXPECT_TRUE(refusedWhileLocked);
  EXPECT_EQ(refused.get(), 400);
  EXPECT_TRUE(readWhileLocked);
  EXPECT_EQ(sourceWhileLocked, "none");
  EXPECT_EQ(applied.get(), 204);
  EXPECT_EQ(t.s->net().Source(), "control");
}

}  // namespace
