// Answers kept for reuse by the request road. A declared pure read runs once
// per request key and world generation; anything that could make its bytes
// differ (another caller, Accept, origin, query, credential, a body, the
// time, a minted number, an effect, any change to the world) runs it again.
// Every case is also played on a twin without reuse: both must answer, step
// their clocks and record byte for byte alike.
#include "runtime/server.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace runtime;

namespace {

struct Req {
  Req(std::string m, std::string t, std::vector<std::pair<std::string, std::string>> h = {}, std::string b = "",
      std::string hostName = "twin.test")
      : method(std::move(m)), target(std::move(t)), headers(std::move(h)), body(std::move(b)), host(std::move(hostName)) {}
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string host;
};

struct Rig {
  std::unique_ptr<Server> server;
  std::map<std::string, int> runs;  // handler runs by path

  static HttpRequest Http(const Req& r) {
    HttpRequest req;
    req.method = r.method;
    req.target = r.target;
    req.host = r.host;
    req.body = r.body;
    for (const auto& [k, v] : r.headers) req.headers[k].push_back(v);
    return req;
  }

  // An answer as the client gets it: status, headers and body.
  std::string Serve(const Req& r) {
    HttpResponse resp;
    server->ServeHTTP(Http(r), resp);
    std::string out = std::to_string(resp.status) + "\n";
    for (const auto& [k, vs] : resp.headers)
      for (const auto& v : vs) out += k + ": " + v + "\n";
    return out + "\n" + resp.body;
  }

  // Everything the world and its logs hold after a run, wall-clock
  // durations left out.
  std::string Trace() {
    std::lock_guard<std::mutex> lk(server->mu());
    std::string out = "now " + FormatRFC3339Nano(server->regs().Now()) + "\nseq " +
                      std::to_string(server->regs().Counter("mint")) + "\n";
    for (const auto& key : server->store().Keys("state_note"))
      out += key + " " + json::ToString(*server->store().Get("state_note", key)) + "\n";
    for (Event e : server->activity().Events()) {
      e.Data.erase("duration_ms");
      out += json::ToString(e.ToJSON(), {json::Order::Insertion}) + "\n";
    }
    for (const auto& e : server->egress().EventsSince(0).first) out += json::ToString(e.ToJSON()) + "\n";
    for (const auto& [route, n] : server->counters().Snapshot()) out += route + " " + std::to_string(n) + "\n";
    return out;
  }
};

std::unique_ptr<Rig> NewRig(bool reuse) {
  auto rig = std::make_unique<Rig>();
  TwinSpec spec;
  spec.BodyPolicy = "json";
  spec.IdentityFamily = "state_user";
  rig->server = std::make_unique<Server>(std::move(spec));
  Server& s = *rig->server;
  s.SetAnswerReuse(reuse);
  s.store().Put("state_note", "n", MakeRecord({{"text", "one"}}));
  s.regs().SetClock(*ParseRFC3339("2026-02-01T00:00:00Z"));
  auto* runs = &rig->runs;
  // Every input a key holds shows in the answer, so a wrongly shared answer
  // shows too.
  auto read = [runs](Ctx& c) {
    ++(*runs)["/read"];
    c.ReusableAnswer();
    c.StepClock();
    const ConstRecord note = c.Store->Get("state_note", "n");
    c.JSONWithHeaders(200,
                      json::Object{{"text", std::string(StringField(note, "text"))},
                                   {"actor", c.Actor()},
                                   {"accept", HeaderGet(c.Headers, "Accept")},
                                   {"origin", c.origin},
                                   {"q", QueryGet(c.Query, "q")},
                                   {"auth", HeaderGet(c.Headers, "Authorization")},
                                   {"body", c.RawBody()}},
                      {{"Link", "<" + c.origin + "/read>"}});
  };
  s.Handle("GET", "/read", read);
  // Declared pure, but the answer follows from more than the world.
  s.Handle("GET", "/timed", [runs](Ctx& c) {
    ++(*runs)["/timed"];
    c.ReusableAnswer();
    c.JSON(200, json::Object{{"at", FormatRFC3339Nano(c.Now())}});
  });
  s.Handle("GET", "/mint", [runs](Ctx& c) {
    ++(*runs)["/mint"];
    c.ReusableAnswer();
    c.JSON(200, json::Object{{"n", c.NextSeq("mint")}});
  });
  s.Handle("GET", "/emit", [runs](Ctx& c) {
    ++(*runs)["/emit"];
    c.ReusableAnswer();
    c.Emit("eff_read", "note", json::Object{{"seen", true}});
    c.JSON(200, json::Object{});
  });
  s.Handle("GET", "/throws", [runs](Ctx& c) {
    ++(*runs)["/throws"];
    c.ReusableAnswer();
    throw std::runtime_error("boom");
  });
  // A fault caught inside the handler, which answers anyway.
  s.Handle("GET", "/faults", [runs](Ctx& c) {
    ++(*runs)["/faults"];
    c.ReusableAnswer();
    c.Fault("broken part");
    c.JSON(200, json::Object{{"part", nullptr}});
  });
  // Not declared: it may change records in place, so it ends every kept answer.
  s.Handle("GET", "/undeclared", [runs](Ctx& c) {
    ++(*runs)["/undeclared"];
    c.JSON(200, json::Object{{"text", std::string(StringField(c.Store->Get("state_note", "n"), "text"))}});
  });
  // Pure reads that keep a fact worked out from the world (a list's chosen
  // rows): the answer shows the fact and the request's Accept, so requests
  // differing in Accept share the fact but not the answer.
  auto fact = [runs](Ctx& c, bool timed) {
    c.ReusableAnswer();
    const auto text = c.Remembered<std::string>("note text" + QueryGet(c.Query, "q"), [&] {
      ++(*runs)["fact computed"];
      std::string t(StringField(c.Store->Get("state_note", "n"), "text"));
      return timed ? t + " at " + FormatRFC3339Nano(c.Now()) : t;
    });
    c.JSON(200, json::Object{{"fact", *text}, {"accept", HeaderGet(c.Headers, "Accept")}});
  };
  s.Handle("GET", "/fact", [fact, runs](Ctx& c) {
    ++(*runs)["/fact"];
    fact(c, false);
  });
  s.Handle("GET", "/timedfact", [fact, runs](Ctx& c) {
    ++(*runs)["/timedfact"];
    fact(c, true);
  });
  // A write that needs its body, and one that changes the world before it
  // asks for it: tried before the body has come, neither is decided.
  s.Handle("POST", "/waits", [](Ctx& c) { c.JSON(201, json::Object{{"code", static_cast<int>(c.BodyResult().second)}}); });
  s.Handle("POST", "/changes-then-waits", [](Ctx& c) {
    c.Store->Put("state_note", "tried", MakeRecord({{"text", "tried"}}));
    c.BodyResult();
    c.JSON(201, std::nullopt);
  });
  // A write that changes the stored record in place, without Put.
  s.Handle("POST", "/edit", [](Ctx& c) {
    (*c.Store->Edit("state_note", "n"))["text"] = "two";
    c.JSON(204, std::nullopt);
  });
  return rig;
}

using Step = std::function<void(Rig&)>;

Step Send(Req r) {
  return [r](Rig& rig) { rig.Serve(r); };
}

// A request tried from its head alone, which its head does not decide.
Step TryEarly(Req r) {
  return [r](Rig& rig) {
    HttpResponse resp;
    EXPECT_FALSE(rig.server->AnswerBeforeBody(Rig::Http(r), resp));
  };
}

TEST(AnswerReuse, RunsAgainExactlyWhenTheAnswerCouldDiffer) {
  const Req read{"GET", "/read"};
  auto with = [](Req r, std::string k, std::string v) {
    r.headers.emplace_back(std::move(k), std::move(v));
    return r;
  };
  const Step nothing = [](Rig&) {};
  struct Case {
    Case(std::string n, Req f, Step b, Req s, int r, int off = 2)
        : name(std::move(n)), first(std::move(f)), between(std::move(b)), second(std::move(s)), runs(r), runsOff(off) {}
    std::string name;
    Req first;
    Step between;
    Req second;
    int runs;     // runs of the first request's handler with reuse on
    int runsOff;  // and without
  };
  const std::vector<Case> cases = {
      {"the same read again", read, nothing, read, 1},
      {"another read in between", read, Send(with(read, "Accept", "text/plain")), read, 2, 3},
      {"another Accept", read, nothing, with(read, "Accept", "application/vnd.github+json"), 2},
      {"another acting user", read, nothing, with(read, "X-Velmor-Actor", "octocat"), 2},
      {"another credential", read, nothing, with(read, "Authorization", "Bearer t"), 2},
      {"another scheme", read, nothing, with(read, "X-Forwarded-Proto", "https"), 2},
      {"another host", read, nothing, Req{"GET", "/read", {}, "", "other.test"}, 2},
      {"another query", read, nothing, Req{"GET", "/read?q=1"}, 2},
      {"the same body again", Req{"GET", "/read", {}, "{}"}, nothing, Req{"GET", "/read", {}, "{}"}, 1},
      {"another body", Req{"GET", "/read", {}, "{}"}, nothing, Req{"GET", "/read", {}, "[]"}, 2},
      {"a body too large to key", Req{"GET", "/read", {}, std::string(kMaxAnswerKeyBody + 1, 'x')}, nothing,
       Req{"GET", "/read", {}, std::string(kMaxAnswerKeyBody + 1, 'x')}, 2},
      {"a write in place", read, Send(Req{"POST", "/edit"}), read, 2},
      {"an undecided early try that changed nothing", read, TryEarly(Req{"POST", "/waits"}), read, 1},
      {"an undecided early try whose change was taken back", read, TryEarly(Req{"POST", "/changes-then-waits"}), read,
       2},
      {"an undeclared run", read, Send(Req{"GET", "/undeclared"}), read, 2},
      {"a declared run that minted", read, Send(Req{"GET", "/mint"}), read, 2},
      {"a control request", read, Send(Req{"GET", "/_velmor/version"}), read, 2},
      {"a seed outside requests",
       read,
       [](Rig& rig) {
         std::lock_guard<std::mutex> lk(rig.server->mu());
         rig.server->store().Put("state_note", "n", MakeRecord({{"text", "seeded"}}));
       },
       read, 2},
      {"the clock set outside requests",
       read,
       [](Rig& rig) {
         std::lock_guard<std::mutex> lk(rig.server->mu());
         rig.server->regs().SetClock(*ParseRFC3339("2027-01-01T00:00:00Z"));
       },
       read, 2},
      {"a world step", read,
       [](Rig& rig) {
         rig.server->RunStep("edit", [](Ctx& c) { (*c.Store->Edit("state_note", "n"))["text"] = "stepped"; });
       },
       read, 2},
      {"a read that shows the time", Req{"GET", "/timed"}, nothing, Req{"GET", "/timed"}, 2},
      {"a read that mints", Req{"GET", "/mint"}, nothing, Req{"GET", "/mint"}, 2},
      {"a read that records an effect", Req{"GET", "/emit"}, nothing, Req{"GET", "/emit"}, 2},
      {"a read that throws", Req{"GET", "/throws"}, nothing, Req{"GET", "/throws"}, 2},
      {"a read that caught a fault", Req{"GET", "/faults"}, nothing, Req{"GET", "/faults"}, 2},
      {"an undeclared read", Req{"GET", "/undeclared"}, nothing, Req{"GET", "/undeclared"}, 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto on = NewRig(true);
    auto off = NewRig(false);
    std::vector<std::string> answers[2];
    int i = 0;
    for (Rig* rig : {on.get(), off.get()}) {
      answers[i].push_back(rig->Serve(tc.first));
      tc.between(*rig);
      answers[i].push_back(rig->Serve(tc.second));
      ++i;
    }
    EXPECT_EQ(answers[0], answers[1]);
    EXPECT_EQ(on->Trace(), off->Trace());
    const std::string path = tc.first.target.substr(0, tc.first.target.find('?'));
    EXPECT_EQ(on->runs[path], tc.runs);
    EXPECT_EQ(off->runs[path], tc.runsOff);
  }
}

TEST(AnswerReuse, AFactIsWorkedOutOncePerGenerationAndKeyAndNeverFromTheTime) {
  auto accept = [](std::string target, std::string v) { return Req{"GET", std::move(target), {{"Accept", v}}}; };
  struct Case {
    std::string name;
    std::vector<Req> reqs;
    int computedOn;  // times the fact was worked out with reuse on (off: once a request)
    std::string lastFact;
  };
  const std::vector<Case> cases = {
      {"one fact for two answers", {accept("/fact", "a"), accept("/fact", "b")}, 1, "one"},
      {"another key", {accept("/fact", "a"), accept("/fact?q=1", "b")}, 2, "one"},
      {"a write in place between",
       {accept("/fact", "a"), Req{"POST", "/edit"}, accept("/fact", "b")}, 2, "two"},
      {"an undeclared run between", {accept("/fact", "a"), Req{"GET", "/undeclared"}, accept("/fact", "b")}, 2, "one"},
      {"another acting user", {accept("/fact", "a"), Req{"GET", "/fact", {{"X-Velmor-Actor", "octocat"}}}}, 2, "one"},
      {"a fact that read the time", {accept("/timedfact", "a"), accept("/timedfact", "b")}, 2,
       "one at 2026-02-01T00:00:00.002Z"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto on = NewRig(true);
    auto off = NewRig(false);
    std::string last[2];
    int i = 0;
    for (Rig* rig : {on.get(), off.get()}) {
      for (const Req& r : tc.reqs) last[i] = rig->Serve(r);
      ++i;
    }
    EXPECT_EQ(last[0], last[1]);
    EXPECT_NE(last[0].find("\"fact\":\"" + tc.lastFact + "\""), std::string::npos) << last[0];
    EXPECT_EQ(on->Trace(), off->Trace());
    EXPECT_EQ(on->runs["fact computed"], tc.computedOn);
    EXPECT_EQ(off->runs["fact computed"], on->runs["/fact"] + on->runs["/timedfact"]);
  }
}

TEST(AnswerReuse, AKeptAnswerStepsTheClockAndIsRecordedLikeARun) {
  auto rig = NewRig(true);
  const std::string first = rig->Serve({"GET", "/read"});
  const Instant afterFirst = rig->server->regs().Now();
  const std::string second = rig->Serve({"GET", "/read"});
  EXPECT_EQ(rig->runs["/read"], 1);
  EXPECT_EQ(first, second);
  EXPECT_EQ(FormatRFC3339Nano(afterFirst), "2026-02-01T00:00:00.001Z");
  EXPECT_EQ(FormatRFC3339Nano(rig->server->regs().Now()), "2026-02-01T00:00:00.002Z");
  const std::vector<Event> events = rig->server->activity().Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].At, "2026-02-01T00:00:00.002Z");
  EXPECT_EQ(json::ToString(events[1].Data.at("status")), "200");
  EXPECT_EQ(rig->server->counters().Snapshot().at("GET /read"), 2);
}

TEST(AnswerReuse, AFaultIsLoggedLikeAThrowAndAnsweredAsWritten) {
  auto rig = NewRig(true);
  std::vector<std::string> lines;
  rig->server->SetLogSink([&lines](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(rig->Serve({"GET", "/faults"}), "200\nContent-Type: application/json\n\n{\"part\":null}\n");
  rig->Serve({"GET", "/throws"});
  EXPECT_EQ(lines, (std::vector<std::string>{"velmor: GET /faults: internal error: broken part",
                                             "velmor: GET /throws: internal error: boom"}));
}

TEST(AnswerReuse, AWriteIsSeenByTheNextRead) {
  auto rig = NewRig(true);
  EXPECT_NE(rig->Serve({"GET", "/read"}).find("\"text\":\"one\""), std::string::npos);
  rig->Serve({"POST", "/edit"});
  EXPECT_NE(rig->Serve({"GET", "/read"}).find("\"text\":\"two\""), std::string::npos);
}

}  // namespace
