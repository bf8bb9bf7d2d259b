// What a document costs the engine: deferred values made only when read,
// identical read fields answered once, the counted work budget, the bounds
// of the error list and of quoted text, and faults inside resolvers.
#include "gqlwire/gqlwire.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace gqlwire;

namespace {

// A schema whose resolvers count their calls and what they make.
struct Counting {
  Schema s = NewSchema("Query", "Mutation", std::make_shared<Plain>());
  int calls = 0;         // resolver calls of items, echo and pokes
  int made = 0;          // deferred values made
  int64_t meter = 0;     // the host's own work count
  std::vector<std::string> pokes;

  Counting() {
    s.Object("Item", {F("n", "Int"), F("heavy", "String"), F("twice", "String")});
    s.Object("ItemConnection", {F("totalCount", "Int"), F("nodes", "[Item]"), F("edges", "[ItemEdge]")});
    s.Object("ItemEdge", {F("node", "Item"), F("cursor", "String")});
    s.Object("Poke", {F("n", "Int")});
    s.Field("Query", F("items", "ItemConnection", [this](Request&, const Any&, const Args& a) -> Result {
              ++calls;
              return Connect(5, a, [this](size_t i) -> Any {
                ++made;
                Any heavy = Any::Lazy([this] {
                  ++made;
                  return Any("heavy");
                });
                return Map{{"n", static_cast<int64_t>(i)}, {"heavy", heavy}, {"twice", heavy}};
              });
            }));
    s.Field("Query", F("echo", "String", [this](Request&, const Any&, const Args& a) -> Result {
              ++calls;
              const std::string v = a.String("v");
              if (v.rfind("fail", 0) == 0) return NotFound("no " + v + std::string(a.Int("pad", 0).first, '.'));
              return v;
            }));
    s.Field("Query", F("work", "Int", [this](Request& req, const Any&, const Args& a) -> Result {
              const auto [n, err] = a.Int("n", 0);
              meter += n;  // seen through Meter
              req.Charge(a.Int("charge", 0).first);
              return n;
            }));
    s.Field("Query", F("throws", "String", [](Request&, const Any&, const Args&) -> Result {
              throw std::runtime_error("broken inside");
            }));
    s.Field("Query", F("lazyThrows", "Item", [](Request&, const Any&, const Args&) -> Result {
              return Map{{"n", 1}, {"heavy", Any::Lazy([]() -> Any { throw std::runtime_error("broken later"); })}};
            }));
    s.Field("Mutation", F("poke", "Poke", [this](Request&, const Any&, const Args& a) -> Result {
              pokes.push_back(a.String("v"));
              return Map{{"n", static_cast<int64_t>(pokes.size())}};
            }));
    // Values with no identity of their own: each user is its login.
    s.Object("User", {F("login", "String", [](Request&, const Any& parent, const Args&) -> Result {
                        return TextForm(parent);
                      })});
    s.Field("Query", F("users", "[User]", [](Request&, const Any&, const Args&) -> Result {
              return List{"alice", "bob"};
            }));
    // One value reached by many paths: every row of a loop is the loop.
    s.Object("Loop", {F("n", "Int")});
    s.Field("Loop", F("rows", "[Loop]", [this](Request&, const Any& parent, const Args&) -> Result {
              ++calls;
              return List{parent, parent, parent, parent};
            }));
    for (const char* root : {"Query", "Mutation"}) {
      s.Field(root, F("loop", "Loop", [this](Request&, const Any&, const Args&) -> Result { return loop; }));
    }
    s.Meter = [this](const Request&) { return meter; };
  }
  Any loop = Map{{"n", 1}};

  std::string run(std::string_view q, std::vector<std::string>* failures = nullptr) {
    auto doc = Parse(q);
    EXPECT_FALSE(doc.Err) << q;
    Response r = s.Execute(*doc.Doc, "", nullptr, {});
    if (failures) *failures = r.Failures;
    std::string out;
    EXPECT_TRUE(r.MarshalJSON(out));
    return out;
  }
};

std::string aliases(int n, const std::string& field) {
  std::string q = "{";
  for (int i = 0; i < n; ++i) q += " a" + std::to_string(i) + ": " + field;
  return q + " }";
}

}  // namespace

TEST(Deferred, MadeOnlyWhenReadAndOnce) {
  Counting t;
  EXPECT_EQ(t.run("{ items { totalCount } }"), R"({"data":{"items":{"totalCount":5}}})");
  EXPECT_EQ(t.made, 0);
  // nodes and edges share the page's items; heavy is made once for both
  // fields that read it.
  EXPECT_EQ(t.run("{ items(first: 1) { nodes { n heavy twice } edges { node { n } } } }"),
            R"({"data":{"items":{"nodes":[{"n":0,"heavy":"heavy","twice":"heavy"}],"edges":[{"node":{"n":0}}]}}})");
  EXPECT_EQ(t.made, 2);

  // Copies share the value, made once.
  int runs = 0;
  Any v = Any::Lazy([&] {
    ++runs;
    return Any(List{1, 2});
  });
  Any copy = v;
  EXPECT_EQ(copy.ListSize(), 2u);
  EXPECT_EQ(TextForm(v), "[1 2]");
  EXPECT_EQ(runs, 1);
}

TEST(Deferred, AThrowAnswersNullAndIsAFault) {
  Counting t;
  std::vector<std::string> failures;
  EXPECT_EQ(t.run("{ x: throws item: lazyThrows { n heavy } hello: echo(v: \"hi\") }", &failures),
            R"({"data":{"x":null,"item":{"n":1,"heavy":null},"hello":"hi"},"errors":[)"
            R"({"message":"internal error","locations":[{"column":3,"line":1}],"path":["x"],"extensions":{"code":"resolver"}},)"
            R"({"message":"internal error","locations":[{"column":34,"line":1}],"path":["item","heavy"],"extensions":{"code":"resolver"}}]})");
  EXPECT_EQ(failures, (std::vector<std::string>{"broken inside", "broken later"}));
}

TEST(Reuse, IdenticalReadFieldsAnswerOnce) {
  Counting t;
  // The same bytes as each field alone, errors at each field's own path;
  // the resolver ran once per distinct field.
  const std::string got = t.run(
      R"({ a: echo(v: "x") b: echo(v: "x") c: echo(v: "y") d: echo(v: "fail") e: echo(v: "fail") f: items(first: 1) { nodes { n } } g: items(first: 1) { nodes { n } } h: items(first: 1) { totalCount } })");
  EXPECT_EQ(got,
            R"({"data":{"a":"x","b":"x","c":"y","d":null,"e":null,"f":{"nodes":[{"n":0}]},"g":{"nodes":[{"n":0}]},"h":{"totalCount":5}},"errors":[)"
            R"({"message":"no fail","locations":[{"column":51,"line":1}],"path":["d"],"extensions":{"code":"not_found"}},)"
            R"({"message":"no fail","locations":[{"column":70,"line":1}],"path":["e"],"extensions":{"code":"not_found"}}]})");
  EXPECT_EQ(t.calls, 3 + 2);  // echo x, y, fail; items with nodes, items with totalCount
  // Below the root, a field is answered again only for the same parent.
  EXPECT_EQ(t.run("{ users { a: login b: login } }"),
            R"({"data":{"users":[{"a":"alice","b":"alice"},{"a":"bob","b":"bob"}]}})");
  // Mutations run every time.
  EXPECT_EQ(t.run(R"(mutation { a: poke(v: "1") { n } b: poke(v: "1") { n } })"),
            R"({"data":{"a":{"n":1},"b":{"n":2}}})");
}

// A field asked again on a value it was answered on, however the value was
// reached, is answered from the first: a chain that reaches one value by
// 4 + 16 + ... + 1,024 paths runs each level's resolver at most twice, and
// answers what running it everywhere answers.
TEST(Reuse, AValueReachedByManyPathsIsAnsweredOnce) {
  Counting t;
  std::string q = "n", want = R"({"n":1})";
  for (int level = 0; level < 5; ++level) {
    q = "rows { " + q + " }";
    want = R"({"rows":[)" + want + "," + want + "," + want + "," + want + "]}";
  }
  EXPECT_EQ(t.run("{ loop { " + q + " } }"), R"({"data":{"loop":)" + want + "}}");
  EXPECT_LE(t.calls, 2 * 5);
  // Mutations run every time.
  t.calls = 0;
  t.run("mutation { loop { rows { rows { n } } } }");
  EXPECT_EQ(t.calls, 1 + 4);
}

TEST(Budget, StopsWhereItRunsOut) {
  Counting t;
  t.s.WorkBudget = 200;
  // Each work field costs 1, the resolver's cost and what the meter grew
  // by: a costs 19, b 179; c would pass 200 with its resolver's cost, so it
  // answers null with the one error, and d after it null without running.
  EXPECT_EQ(t.run(R"({ a: work(n: 10) b: work(n: 170) c: work(n: 10) d: work(n: 10) })"),
            R"({"data":{"a":10,"b":170,"c":null,"d":null},"errors":[{"message":"Resource limits for this query exceeded.","locations":[{"column":34,"line":1}],"path":["c"],"extensions":{"code":"resource_limits"}}]})");
  // What a resolver charges counts as soon as it returns.
  EXPECT_EQ(t.run(R"({ a: work(charge: 500) b: work(n: 1) })"),
            R"({"data":{"a":null,"b":null},"errors":[{"message":"Resource limits for this query exceeded.","locations":[{"column":3,"line":1}],"path":["a"],"extensions":{"code":"resource_limits"}}]})");
  // Mutations after the stop do not run: each poke costs 1, the mutation's
  // cost, the two values of the map it answers and 1 for its n.
  t.s.WorkBudget = 2 * (kMutationCost + 2 + 2 * kValueCost) + 1;
  EXPECT_EQ(t.run(R"(mutation { a: poke(v: "1") { n } b: poke(v: "2") { n } c: poke(v: "3") { n } })"),
            R"({"data":{"a":{"n":1},"b":{"n":2},"c":null},"errors":[{"message":"Resource limits for this query exceeded.","locations":[{"column":56,"line":1}],"path":["c"],"extensions":{"code":"resource_limits"}}]})");
  EXPECT_EQ(t.pokes, (std::vector<std::string>{"1", "2"}));

  // A field answered again from an identical one is not free: it costs 1,
  // the resolver's cost and the values of its copy.
  Counting u;
  u.s.WorkBudget = 10000;
  EXPECT_EQ(u.run(aliases(1, "items(first: 2) { nodes { n } }")).find("resource_limits"), std::string::npos);
  EXPECT_NE(u.run(aliases(1000, "items(first: 2) { nodes { n } }")).find("resource_limits"), std::string::npos);
  EXPECT_EQ(u.calls, 2);

  // Large arguments are work: each call below copies 25,600 bytes of text
  // (100 units), so a document that hands them to many fields stops.
  Counting w;
  w.s.WorkBudget = 1000;
  const std::string big(25600, 'x');
  std::string q = "{";
  for (int i = 0; i < 20; ++i) q += " a" + std::to_string(i) + ": work(v: \"" + big + "\", pad: " + std::to_string(i) + ")";
  const std::string out = w.run(q + " }");
  // 9 x (1 + 8 + 100) fit in 1,000
  EXPECT_NE(out.find(R"("a8":0,"a9":null)"), std::string::npos) << out.substr(0, 200);
  EXPECT_NE(out.find("resource_limits"), std::string::npos);
}

Response runWith(Counting& t, const std::string& q, const std::string& v) {
  auto doc = Parse(q);
  EXPECT_FALSE(doc.Err) << q;
  auto vars = std::make_shared<json::Object>();
  (*vars)["v"] = v;
  return t.s.Execute(*doc.Doc, "", vars, {});
}

TEST(Budget, ChargesWhatAMutationStoresBeforeItRuns) {
  Counting t;
  const std::string q = R"(mutation($v: String) { a: poke(v: $v) { n } })";
  const std::string large(1 << 20, 'x');
  const int64_t small = runWith(t, q, "x").Spent;
  EXPECT_GE(runWith(t, q, large).Spent - small, (1 << 20) / kStoredBytesPerUnit);
  // A budget that holds a small poke refuses a large one unrun.
  t.s.WorkBudget = small + 1000;
  const Response r = runWith(t, q, large);
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_EQ(r.Errors[0]->Code, CodeResourceLimits);
  EXPECT_EQ(t.pokes.size(), 2u);
}

TEST(AnswerSize, StopsAtItsBoundWithTheBudgetsError) {
  // 40 aliases of a 1 MiB text, each answered anew or copied from the
  // first: 31 fit in the answer's bound with their keys, the 32nd passes it.
  for (const bool same : {false, true}) {
    SCOPED_TRACE(same);
    Counting t;
    std::string q = "query($v: String) {";
    for (int i = 0; i < 40; ++i) {
      q += " a" + std::to_string(i) + ": echo(v: $v" + (same ? std::string() : ", pad: " + std::to_string(i)) + ")";
    }
    const Response r = runWith(t, q + " }", std::string(1 << 20, 'x'));
    ASSERT_EQ(r.Errors.size(), 1u);
    EXPECT_EQ(r.Errors[0]->Code, CodeResourceLimits);
    EXPECT_EQ(r.Errors[0]->Message, kResourceLimitsMessage);
    EXPECT_EQ(json::ToString(json::Value(*r.Errors[0]->Path)), "[\"a31\"]");
    size_t answered = 0;
    for (const auto& kv : *r.Data) answered += kv.value().is_string();
    EXPECT_EQ(answered, 31u);
    EXPECT_EQ(t.calls, same ? 1 : 32);
  }
}

TEST(AnswerSize, CountsTextsAsTheyAreWritten) {
  // Texts that are written about 1 MiB long whatever they hold in memory:
  // '<' and a control as six bytes, '"' as two, U+2028 (three bytes) and a
  // byte that is no UTF-8 (one) as six. Each is bounded as the first row:
  // 31 fit in the answer's bound, the 32nd passes it.
  const std::string sep = "\xE2\x80\xA8";
  struct Case {
    std::string unit;
    size_t count;
  } cases[] = {{"x", 1 << 20}, {"<", 174763}, {"\x01", 174763}, {"\"", 1 << 19}, {sep, 174763}, {"\xFF", 174763}};
  for (const Case& c : cases) {
    SCOPED_TRACE(json::Quote(c.unit));
    std::string text;
    for (size_t i = 0; i < c.count; ++i) text += c.unit;
    Counting t;
    std::string q = "query($v: String) {";
    for (int i = 0; i < 40; ++i) q += " a" + std::to_string(i) + ": echo(v: $v, pad: " + std::to_string(i) + ")";
    const Response r = runWith(t, q + " }", text);
    ASSERT_EQ(r.Errors.size(), 1u);
    EXPECT_EQ(r.Errors[0]->Code, CodeResourceLimits);
    EXPECT_EQ(json::ToString(json::Value(*r.Errors[0]->Path)), "[\"a31\"]");
    std::string out;
    ASSERT_TRUE(r.MarshalJSON(out));
    EXPECT_LT(out.size(), kMaxAnswerBytes + 4096);
    // The work charged for the answer is its written size too.
    EXPECT_GT(r.Spent, static_cast<int64_t>(31 * (1 << 20) / kAnswerBytesPerUnit));
  }
}

TEST(Budget, ChargesTheArgumentsOfIntrospection) {
  // __type copies its name like a resolver's argument: 25,600 bytes cost
  // 100 units, so 9 aliases fit in 1,000 and the tenth stops.
  Counting t;
  t.s.WorkBudget = 1000;
  std::string q = "query($v: String) {";
  for (int i = 0; i < 20; ++i) q += " a" + std::to_string(i) + ": __type(name: $v) { name }";
  const Response r = runWith(t, q + " }", std::string(25600, 'x'));
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_EQ(r.Errors[0]->Code, CodeResourceLimits);
  EXPECT_EQ(json::ToString(json::Value(*r.Errors[0]->Path)), "[\"a9\"]");
  // A short name answers as before.
  t.s.WorkBudget = kDefaultWorkBudget;
  const Response item = runWith(t, R"(query($v: String) { __type(name: $v) { name } })", "Item");
  std::string out;
  ASSERT_TRUE(item.MarshalJSON(out));
  EXPECT_EQ(out, R"({"data":{"__type":{"name":"Item"}}})");
}

TEST(ErrorList, StopsAtItsBound) {
  Counting t;
  // Each error's message holds 100,000 bytes: the list stops before 32 MiB,
  // with the resource-limits error.
  std::string q = "{";
  for (int i = 0; i < 400; ++i) q += " a" + std::to_string(i) + ": echo(v: \"fail" + std::to_string(i) + "\", pad: 100000)";
  auto doc = Parse(q + " }");
  ASSERT_FALSE(doc.Err);
  Response r = t.s.Execute(*doc.Doc, "", nullptr, {});
  ASSERT_GT(r.Errors.size(), 300u);
  ASSERT_LT(r.Errors.size(), 400u);
  EXPECT_EQ(r.Errors.back()->Code, CodeResourceLimits);
  size_t bytes = 0;
  for (const auto& e : r.Errors) bytes += e->Message.size();
  EXPECT_LE(bytes, kMaxErrorBytes);

  // Validation stops alike: 250 spreads of a fragment that spreads 50
  // undefined fragments of long names.
  std::string v = "{";
  for (int i = 0; i < 250; ++i) v += " ...G";
  v += " }\nfragment G on Query {";
  for (int i = 0; i < 50; ++i) v += " ...M" + std::to_string(i) + std::string(3000, 'm');
  auto many = Parse(v + " }");
  ASSERT_FALSE(many.Err);
  const std::vector<ErrorPtr> errs = t.s.Validate(*many.Doc, *many.Doc->Operations.front());
  ASSERT_GT(errs.size(), 5000u);
  ASSERT_LT(errs.size(), 250u * 50u);
  EXPECT_EQ(errs.back()->Code, CodeTooManyErrors);
  EXPECT_EQ(errs.back()->Message, "Too many validation errors, error limit reached. Validation aborted.");
}

TEST(Shown, BoundsQuotedText) {
  EXPECT_EQ(Shown("short"), "short");
  EXPECT_EQ(Shown(std::string(4096, 'a')), std::string(4096, 'a'));
  EXPECT_EQ(Shown(std::string(5000, 'a')), std::string(4096, 'a') + "...");
  // Never half a character: é is two bytes, the cut falls between them.
  const std::string accents = std::string(4095, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(Shown(accents), std::string(4095, 'a') + "...");
  // The parser quotes an unexpected token so.
  const ParseResult p = Parse("{ a } \"" + std::string(10000, 'x') + "\"");
  ASSERT_TRUE(p.Err);
  EXPECT_EQ(p.Err->Msg, "unexpected \"" + std::string(4096, 'x') + "...\"");
}

TEST(Prepare, RefusesBeforeRunning) {
  Counting t;
  const Schema::Prepared p = t.s.Prepare(R"({"query":"{ x: echo(v: \"a\") x: echo(v: \"b\") }"})");
  ASSERT_TRUE(p.refusal);
  EXPECT_EQ(p.refusal->first, 200);
  ASSERT_EQ(p.refusal->second.Errors.size(), 1u);
  EXPECT_EQ(p.refusal->second.Errors[0]->Code, CodeFieldConflict);
  EXPECT_EQ(t.calls, 0);
}
