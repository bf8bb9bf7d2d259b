// The engine through Serve and Execute over a small schema: operation choice,
// variables, directives, merging of response keys, abstract types, lists,
// validation, error order and paths, the body and status table, and the
// documents that must fail at once however hostile.
#include "gqlwire/gqlwire.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <stdexcept>

using namespace gqlwire;

namespace {

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a Kind is added. The "?" after it is reached only by a value outside the cases. kindOf answers
// with these names, which is how the status table sees what kind a JSON number was read as.
const char* kindName(const Any& v) {
  switch (v.kind()) {
    case Any::Kind::Null: return "Null";
    case Any::Kind::Bool: return "Bool";
    case Any::Kind::Int: return "Int";
    case Any::Kind::Float: return "Float";
    case Any::Kind::String: return "String";
    case Any::Kind::List: return "List";
    case Any::Kind::Map: return "Map";
    case Any::Kind::Object: return "Object";
    case Any::Kind::JsonArray: return "JsonArray";
    case Any::Kind::Record: return "Record";
  }
  return "?";
}

// The resolvers of counted and repository capture this, so a TestSchema must stay where it was
// built: in a copy or a moved one those lambdas would still write to the first object. Its
// counters only grow, so tests that compare them build a fresh one or clear them.
struct TestSchema {
  // Mutation is named as a root type but gets no field here, and in this state the Execute table
  // expects a mutation to be refused as unsupported_operation. The answer room test adds a field
  // to it, and its mutation then runs.
  Schema s = NewSchema("Query", "Mutation", std::make_shared<Plain>());
  // Goes up by one on each run of the counted resolver, which also answers with it. One number
  // therefore shows both the answer and how often the resolver ran; 0 proves it never did.
  int counted = 0;
  std::vector<std::string> repositoryNames;  // the name argument of each call

  TestSchema() {
    s.Object("User", {F("login", "String")});
    // author fails for the pull request whose number is 2 and answers octo for any other parent,
    // one without a number included. Since repository gives pulls numbered 1 and 2, one query
    // shows a good item beside a failed one, the error's path carrying the list index 1.
    s.Object("PullRequest", {F("id", "ID"), F("title", "String"), F("number", "Int"),
                             F("author", "User", [](Request&, const Any& parent, const Args&) -> Result {
                               if (parent.Member("number").IfInt() && *parent.Member("number").IfInt() == 2) {
                                 return Fail("no author for 2");
                               }
                               return Map{{"login", "octo"}};
                             })});
    s.Object("Issue", {F("id", "ID"), F("title", "String")});
    // number is a String here and an Int on PullRequest. The conflict case that selects it through
    // both depends on that difference, so making the two types agree would turn its expected
    // refusal into data.
    s.Interface("Node", {"PullRequest", "Issue", "Late"}, {F("id", "ID"), F("number", "String")});
    s.Object("Late", {F("id", "ID")});  // declared after the interface: not told of it
    s.Union("SearchItem", {"PullRequest", "Issue"});
    s.Object("Repository", {F("name", "String"), F("owner", "User"), F("pulls", "[PullRequest]")});
    s.Object("Item", {F("n", "Int")});
    s.Object("ItemEdge", {F("node", "Item"), F("cursor", "String")});
    s.Object("PageInfo", {F("startCursor", "String"), F("endCursor", "String"), F("hasNextPage", "Boolean"),
                          F("hasPreviousPage", "Boolean")});
    s.Object("ItemConnection",
             {F("totalCount", "Int"), F("nodes", "[Item]"), F("edges", "[ItemEdge]"), F("pageInfo", "PageInfo")});

    s.Field("Query", F("hello", "String", Const("world")));
    s.Field("Query", F("echo", "String", [](Request&, const Any&, const Args& a) -> Result {
              // Hands the argument back untouched, so the answer shows how a literal or variable
              // was read. An absent argument and an explicit null both come out as null here;
              // kindOf tells them apart, as "absent" and "Null".
              const Any* v = a.Get("v");
              return v ? *v : Any();
            }));
    s.Field("Query", F("kindOf", "String", [](Request&, const Any&, const Args& a) -> Result {
              const Any* v = a.Get("v");
              return std::string(v ? kindName(*v) : "absent");
            }));
    s.Field("Query", F("counted", "Int", [this](Request&, const Any&, const Args&) -> Result { return ++counted; }));
    // The name is recorded before the "boom" check, so a call that fails is counted as a call too.
    // The owner's login is built from the name, "r" giving "r-owner", which ties each answer to
    // the argument that produced it.
    s.Field("Query", F("repository", "Repository", [this](Request&, const Any&, const Args& a) -> Result {
              const std::string name = a.String("name");
              repositoryNames.push_back(name);
              if (name == "boom") return Fail("boom went the resolver");
              return Map{{"name", name},
                         {"owner", Map{{"login", name + "-owner"}}},
                         {"pulls", List{Map{{"title", "one"}, {"number", 1}}, Map{{"title", "two"}, {"number", 2}}}}};
            }));
    // Object tags a map with its concrete type, which is what lets the engine choose among the
    // type conditions on Node. The last return carries no tag and "unknown" carries a type the
    // schema lacks; the table expects null without an error for both.
    s.Field("Query", F("node", "Node", [](Request&, const Any&, const Args& a) -> Result {
              const std::string kind = a.String("kind");
              if (kind == "pr") return Object{"PullRequest", Map{{"id", "PR_1"}, {"title", "T"}}};
              if (kind == "late") return Object{"Late", Map{{"id", "L_1"}}};
              if (kind == "unknown") return Object{"Nope", Map{{"id", "X"}}};
              return Map{{"id", "untagged"}};
            }));
    s.Field("Query", F("search", "[SearchItem]", Const(List{Object{"PullRequest", Map{{"title", "P"}}},
                                                           Object{"Issue", Map{{"title", "I"}}}})));
    // "one" returns a bare string for a list field, and the table expects it wrapped as ["x"].
    // Null stays null and an empty list stays []. A call without kind falls through to the
    // two-item list, which the alias two relies on.
    s.Field("Query", F("list", "[String]", [](Request&, const Any&, const Args& a) -> Result {
              const std::string kind = a.String("kind");
              if (kind == "one") return "x";
              if (kind == "null") return Any();
              if (kind == "empty") return List{};
              return List{"a", "b"};
            }));
    // The items are numbered from 1, so an item's n equals the number inside its cursor: the item
    // with n 2 has the cursor text "cursor:2" before encoding.
    s.Field("Query", F("items", "ItemConnection", [](Request&, const Any&, const Args& a) -> Result {
              List items;
              for (int i = 1; i <= 10; ++i) items.push_back(Map{{"n", i}});
              return Connect(items, a);
            }));
    s.Field("Query", F("record", "JSON", [](Request&, const Any&, const Args&) -> Result {
              auto rec = std::make_shared<json::Object>();
              (*rec)["b"] = "<b>&";
              (*rec)["a"] = json::Object{{"z", 1}, {"y", 2}};
              return Any::Ref(std::shared_ptr<const json::Object>(rec));
            }));
    // JSON has no way to write NaN, so this field resolves well and the failure comes only when
    // the response is written. serve then returns its "unwritable" text in place of JSON.
    s.Field("Query", F("nan", "Float", Const(std::nan(""))));
    // The thrown text must not reach the client: the table expects "internal error" in its place.
    // A Fail result differs, since its message is sent as it was given.
    s.Field("Query", F("throws", "String", [](Request&, const Any&, const Args&) -> Result {
              throw std::runtime_error("thrown inside");
            }));
  }

  // Returns the written response, or "unwritable: " and the writer's reason when MarshalJSON
  // refuses, so a case can expect either as a plain string. status may be null when the caller has
  // no use for it.
  std::string serve(std::string_view body, int* status = nullptr) {
    auto [st, resp] = s.Serve(body, {});
    if (status) *status = st;
    std::string out, err;
    if (!resp.MarshalJSON(out, &err)) return "unwritable: " + err;
    return out;
  }

  // q is escaped into a JSON string, but vars is pasted in as it stands and must already be the
  // text of a JSON value. Empty vars leaves the key out altogether, which is not the same body as
  // one with an explicit null.
  std::string query(std::string_view q, std::string_view vars = "") {
    std::string body = "{\"query\":" + json::StringLiteral(q);
    if (!vars.empty()) body += ",\"variables\":" + std::string(vars);
    return serve(body + "}");
  }
};

}  // namespace

// Answers are compared as whole strings, so key order, error order and positions are all pinned.
// Lines and columns count from 1: in "{ x: hello x: counted }" the two fields stand at columns 3
// and 12.
TEST(Execute, Table) {
  // In the directive case only a condition that is true counts as true. Without an if, or with an
  // undefined variable, @skip keeps the field and @include drops it, and the string "yes" does not
  // include f either. That leaves b, c and d of the seven aliases.
  const struct {
    std::string query, vars, want;
  } cases[] = {
      {"{ hello }", "", R"({"data":{"hello":"world"}})"},
      // The operation that runs: without a name, the only one; several need
      // one, and names that clash refuse the document whichever of its
      // operations is asked for.
      {"query A { hello } query B { counted }", "",
       R"({"errors":[{"message":"operation_name_required","extensions":{"code":"operation_name_required"}}]})"},
      {"query A { hello } query A { counted }", "",
       R"({"errors":[{"message":"operation_name_required","extensions":{"code":"operation_name_required"}}]})"},
      {"{ ...F } fragment F on Query { hello } fragment G on Query { hello } fragment F on Query { counted }", "",
       R"({"errors":[{"message":"duplicate_fragment_name fragmentName=F","locations":[{"column":10,"line":1},{"column":70,"line":1}],"path":[],"extensions":{"code":"duplicate_fragment_name","fragmentName":"F"}}]})"},
      {"# nothing", "", R"({"errors":[{"message":"no_operation","extensions":{"code":"no_operation"}}]})"},
      {"mutation { hello }", "",
       R"({"errors":[{"message":"unsupported_operation operationKind=mutation","extensions":{"code":"unsupported_operation","operationKind":"mutation"}}]})"},
      {"subscription { hello }", "",
       R"({"errors":[{"message":"unsupported_operation operationKind=subscription","extensions":{"code":"unsupported_operation","operationKind":"subscription"}}]})"},
      // Defaults fill only absent keys; an explicit null stays; undeclared
      // variables are usable.
      {R"(query($v: String = "dflt") { echo(v: $v) })", "{}", R"({"data":{"echo":"dflt"}})"},
      {R"(query($v: String = "dflt") { echo(v: $v) })", R"({"v":null})", R"({"data":{"echo":null}})"},
      {"{ echo(v: $u) }", R"({"u":5})", R"({"data":{"echo":5}})"},
      {R"({ a: hello @include b: hello @skip c: hello @skip(if: $nope) d: hello @include(if: true)
            e: hello @skip(if: true) f: hello @include(if: "yes") g: hello @skip(if: $t) })",
       R"({"t":true})", R"({"data":{"b":"world","c":"world","d":"world"}})"},
      // Repeated keys: one field with the same arguments merges, in the
      // first occurrence's place, with every sub-selection; any other field
      // or argument under the key refuses the document.
      {R"({ repository(name: "r") { name } hello repository(name: "r") { owner { login } name } })", "",
       R"({"data":{"repository":{"name":"r","owner":{"login":"r-owner"}},"hello":"world"}})"},
      {R"({ ...A ...B } fragment A on Query { repository(name: "r") { name } } fragment B on Query { repository(name: "r") { owner { login } } })",
       "", R"({"data":{"repository":{"name":"r","owner":{"login":"r-owner"}}}})"},
      {R"({ repository(name: "r") { name } hello repository(name: "other") { owner { login } name } })", "",
       R"({"errors":[{"message":"Fields \"repository\" conflict because they have differing arguments. Use different aliases on the fields to fetch both if this was intentional.","locations":[{"column":3,"line":1},{"column":40,"line":1}],"path":[],"extensions":{"code":"field_conflict","fieldName":"repository"}}]})"},
      {"{ x: hello x: counted }", "",
       R"({"errors":[{"message":"Fields \"x\" conflict because \"hello\" and \"counted\" are different fields. Use different aliases on the fields to fetch both if this was intentional.","locations":[{"column":3,"line":1},{"column":12,"line":1}],"path":[],"extensions":{"code":"field_conflict","fieldName":"x"}}]})"},
      {R"({ r: repository(name: "r") { pulls { t: title } } r: repository(name: "r") { pulls { t: number } } })", "",
       R"({"errors":[{"message":"Fields \"r\" conflict because subfields \"pulls\" conflict because subfields \"t\" conflict because \"title\" and \"number\" are different fields. Use different aliases on the fields to fetch both if this was intentional.","locations":[{"column":3,"line":1},{"column":30,"line":1},{"column":38,"line":1},{"column":51,"line":1},{"column":78,"line":1},{"column":86,"line":1}],"path":[],"extensions":{"code":"field_conflict","fieldName":"r"}}]})"},
      // Fields on two object types never both apply: they may differ in
      // type. Where an interface lets both apply, they may not.
      {"{ search { ... on PullRequest { x: number } ... on Issue { x: title } } }", "",
       R"({"data":{"search":[{"x":null},{"x":"I"}]}})"},
      {R"({ node(kind: "pr") { ... on Node { number } ... on PullRequest { number } } })", "",
       R"({"errors":[{"message":"Fields \"number\" conflict because they return conflicting types \"String\" and \"Int\". Use different aliases on the fields to fetch both if this was intentional.","locations":[{"column":36,"line":1},{"column":66,"line":1}],"path":[],"extensions":{"code":"field_conflict","fieldName":"number"}}]})"},
      // Abstract types.
      {R"({ node(kind: "pr") { __typename ... on Node { id } ... on PullRequest { title } } })", "",
       R"({"data":{"node":{"__typename":"PullRequest","id":"PR_1","title":"T"}}})"},
      {R"({ node(kind: "late") { __typename ... on Node { id } } })", "",
       R"({"data":{"node":{"__typename":"Late"}}})"},
      {R"({ node(kind: "untagged") { id } })", "", R"({"data":{"node":null}})"},
      {R"({ node(kind: "unknown") { id } })", "", R"({"data":{"node":null}})"},
      {"{ search { __typename ... on Issue { title } } }", "",
       R"({"data":{"search":[{"__typename":"PullRequest"},{"__typename":"Issue","title":"I"}]}})"},
      {"{ __typename }", "", R"({"data":{"__typename":"Query"}})"},
      // Lists.
      {R"({ one: list(kind: "one") none: list(kind: "null") empty: list(kind: "empty") two: list })", "",
       R"({"data":{"one":["x"],"none":null,"empty":[],"two":["a","b"]}})"},
      // Introspection.
      {R"({ __type(name: "Repository") { name kind fields { name isDeprecated } } })", "",
       R"({"data":{"__type":{"name":"Repository","kind":"OBJECT","fields":[{"name":"name","isDeprecated":false},{"name":"owner","isDeprecated":false},{"name":"pulls","isDeprecated":false}]}}})"},
      {R"({ __type(name: "String") { kind fields { name } } nope: __type(name: "Nope") { name } })", "",
       R"({"data":{"__type":{"kind":"SCALAR","fields":null},"nope":null}})"},
      {R"({ repository(name: "r") { __type(name: "X") { name } } })", "",
       R"({"errors":[{"message":"undefined_field typeName=Repository fieldName=__type","locations":[{"column":27,"line":1}],"path":["query","repository","__type"],"extensions":{"code":"undefined_field","fieldName":"__type","typeName":"Repository"}}]})"},
      // Literals: no coercion, too-large numbers as their text.
      {R"({ a: echo(v: 99999999999999999999) b: echo(v: 1e400) c: echo(v: 7) d: echo(v: 2.5) e: echo(v: {b: 1, a: [x, null], b: 2}) f: echo(v: "<>&") })",
       "", R"({"data":{"a":"99999999999999999999","b":"1e400","c":7,"d":2.5,"e":{"a":["x",null],"b":2},"f":"\u003c\u003e\u0026"}})"},
      {"{ record }", "", R"({"data":{"record":{"a":{"y":2,"z":1},"b":"\u003cb\u003e\u0026"}}})"},
      // Errors.
      {"{ foo }", "",
       R"({"errors":[{"message":"undefined_field typeName=Query fieldName=foo","locations":[{"column":3,"line":1}],"path":["query","foo"],"extensions":{"code":"undefined_field","fieldName":"foo","typeName":"Query"}}]})"},
      {"{ nope @skip(if: true) }", "",
       R"({"errors":[{"message":"undefined_field typeName=Query fieldName=nope","locations":[{"column":3,"line":1}],"path":["query","nope"],"extensions":{"code":"undefined_field","fieldName":"nope","typeName":"Query"}}]})"},
      {R"(query Q { hello r: repository(name: "x") { nope name { a b ...F } } repository } fragment F on User { login })",
       "",
       R"({"errors":[{"message":"undefined_field typeName=Repository fieldName=nope","locations":[{"column":44,"line":1}],"path":["query Q","r","nope"],"extensions":{"code":"undefined_field","fieldName":"nope","typeName":"Repository"}},)"
       R"({"message":"selection_on_leaf typeName=String fieldName=name selections=a,b","locations":[{"column":49,"line":1}],"path":["query Q","r","name"],"extensions":{"code":"selection_on_leaf","fieldName":"name","selections":["a","b"],"typeName":"String"}},)"
       R"({"message":"missing_selection typeName=Repository fieldName=repository","locations":[{"column":69,"line":1}],"path":["query Q","repository"],"extensions":{"code":"missing_selection","fieldName":"repository","typeName":"Repository"}}]})"},
      {"{ ... on Nope { a } ...G ...F ...F } fragment F on Gone { a }", "",
       R"({"errors":[{"message":"undefined_type typeName=Nope","locations":[{"column":3,"line":1}],"path":["query"],"extensions":{"code":"undefined_type","typeName":"Nope"}},)"
       R"({"message":"undefined_fragment fragmentName=G","locations":[{"column":21,"line":1}],"path":["query"],"extensions":{"code":"undefined_fragment","fragmentName":"G"}},)"
       R"({"message":"undefined_type typeName=Gone","locations":[{"column":26,"line":1}],"path":["query"],"extensions":{"code":"undefined_type","typeName":"Gone"}},)"
       R"({"message":"undefined_type typeName=Gone","locations":[{"column":31,"line":1}],"path":["query"],"extensions":{"code":"undefined_type","typeName":"Gone"}}]})"},
      {"fragment B on Query { ...A } { hello } fragment A on Query { x { ...B } } fragment C on Query { ...A }", "",
       R"({"errors":[{"message":"fragment_cycle fragmentName=B","locations":[{"column":1,"line":1}],"path":["fragment B"],"extensions":{"code":"fragment_cycle","fragmentName":"B"}},)"
       R"({"message":"fragment_cycle fragmentName=A","locations":[{"column":40,"line":1}],"path":["fragment A"],"extensions":{"code":"fragment_cycle","fragmentName":"A"}}]})"},
      {R"({ repository(name: "boom") { name } hello })", "",
       R"({"data":{"repository":null,"hello":"world"},"errors":[{"message":"boom went the resolver","locations":[{"column":3,"line":1}],"path":["repository"],"extensions":{"code":"resolver"}}]})"},
      {R"({ repository(name: "r") { pulls { title author { login } } } t: throws })", "",
       R"({"data":{"repository":{"pulls":[{"title":"one","author":{"login":"octo"}},{"title":"two","author":null}]},"t":null},"errors":[)"
       R"({"message":"no author for 2","locations":[{"column":41,"line":1}],"path":["repository","pulls",1,"author"],"extensions":{"code":"resolver"}},)"
       R"({"message":"internal error","locations":[{"column":62,"line":1}],"path":["t"],"extensions":{"code":"resolver"}}]})"},
      {"{ nan }", "", "unwritable: json: unsupported value: NaN"},
  };
  // Each case gets its own schema, so no count or recorded name carries over from the case before.
  // The query text is streamed on failure because the rows have no names.
  for (const auto& c : cases) {
    TestSchema t;
    EXPECT_EQ(t.query(c.query, c.vars), c.want) << c.query;
  }
}

TEST(Execute, TheOperationThatRuns) {
  // An empty operationName means the key is left out of the body, not sent as an empty string.
  const struct {
    std::string query, operationName, want;
  } cases[] = {
      {"query A { hello }", "", R"({"data":{"hello":"world"}})"},
      {"query A { hello } query B { counted }", "B", R"({"data":{"counted":1}})"},
      {"{ hello } { counted }", "",
       R"({"errors":[{"message":"operation_name_required","extensions":{"code":"operation_name_required"}}]})"},
      // Names that clash refuse the document, the operation asked for too.
      {"query A { hello } query A { counted } query B { hello }", "B",
       R"({"errors":[{"message":"duplicate_operation_name operation=A","locations":[{"column":1,"line":1},{"column":19,"line":1}],)"
       R"("path":[],"extensions":{"code":"duplicate_operation_name","operation":"A"}}]})"},
      {"{ hello } query B { counted }\n{ hello }", "B",
       R"({"errors":[{"message":"anonymous_operation","locations":[{"column":1,"line":1},{"column":1,"line":2}],)"
       R"("path":[],"extensions":{"code":"anonymous_operation"}}]})"},
      // An operation the document lacks refuses it first, its clashes
      // unlooked at: none named where it has several, or one not there.
      {"query A { hello } query A { counted } query B { hello }", "",
       R"({"errors":[{"message":"operation_name_required","extensions":{"code":"operation_name_required"}}]})"},
      {"query A { hello } query A { counted }", "Z",
       R"({"errors":[{"message":"unknown_operation operation=Z","extensions":{"code":"unknown_operation","operation":"Z"}}]})"},
      {"query A { hello } subscription S { hello }", "S",
       R"({"errors":[{"message":"unsupported_operation operationKind=subscription","extensions":{"code":"unsupported_operation","operationKind":"subscription"}}]})"},
  };
  for (const auto& c : cases) {
    TestSchema t;
    std::string body = "{\"query\":" + json::StringLiteral(c.query);
    if (!c.operationName.empty()) body += ",\"operationName\":" + json::StringLiteral(c.operationName);
    EXPECT_EQ(t.serve(body + "}"), c.want) << c.query;
    // A want without a "data" key is a refusal, and a refusal must come before any resolver runs.
    // The counted field in these documents would show a run by raising the counter above 0.
    if (c.want.find("\"data\"") == std::string::npos) {
      EXPECT_EQ(t.counted, 0) << "a refused document ran: " << c.query;
    }
  }
}

// Merging has to happen before execution. If each occurrence ran by itself, counted would be
// resolved twice and the counter would stand at 2 even if the answer still showed one key.
TEST(Execute, ResolversRunOncePerKey) {
  TestSchema t;
  EXPECT_EQ(t.query("{ counted hello counted }"), R"({"data":{"counted":1,"hello":"world"}})");
  EXPECT_EQ(t.counted, 1);
  // A key whose fields differ is refused before anything runs.
  t.query(R"({ repository(name: "a") { name } repository(name: "b") { name } })");
  // The recorder notes every call of the repository resolver, so one run for "a" before the clash
  // with "b" was noticed would leave a name here.
  EXPECT_TRUE(t.repositoryNames.empty());
}

// A name that matches nothing is refused even when the document has just one operation. The lone
// operation is a fallback only for a request that names none.
TEST(Execute, OperationChoiceByName) {
  TestSchema t;
  EXPECT_EQ(t.serve(R"({"query":"query A { hello } query B { counted }","operationName":"B"})"),
            R"({"data":{"counted":1}})");
  EXPECT_EQ(t.serve(R"({"query":"query A { hello }","operationName":"X"})"),
            R"({"errors":[{"message":"unknown_operation operation=X","extensions":{"code":"unknown_operation","operation":"X"}}]})");
}

// Execute fills defaults into the object the caller passed, not into a copy, so the caller sees
// them afterwards. v was absent and gets [1,2]; w was present as null and keeps it, its default 3
// unused.
TEST(Execute, DefaultsAreWrittenIntoTheVariablesGiven) {
  TestSchema t;
  auto doc = Parse(R"(query($v: [Int] = [1, 2], $w: Int = 3) { echo(v: $v) })");
  ASSERT_FALSE(doc.Err);
  auto vars = std::make_shared<json::Object>();
  (*vars)["w"] = nullptr;
  Response r = t.s.Execute(*doc.Doc, "", vars, {});
  EXPECT_EQ(json::ToString(*vars), R"({"v":[1,2],"w":null})");
  std::string out;
  ASSERT_TRUE(r.MarshalJSON(out));
  EXPECT_EQ(out, R"({"data":{"echo":[1,2]}})");
}

// Status 400 is for a body that can't be read as a request at all. Once there is a query text,
// even one with a syntax error, the status is 200 and the trouble is told in the errors.
TEST(Serve, StatusTable) {
  // The padding alone is kMaxBodyBytes long, so the whole body is past the limit by the length of
  // everything around it. It is otherwise well formed, and unknown keys are accepted elsewhere in
  // the table, which leaves the size as the reason for the refusal.
  const std::string big = "{\"query\":\"{ hello }\",\"x\":\"" + std::string(kMaxBodyBytes, 'x') + "\"}";
  // The 200 rows fix some reading rules: a key matches whatever its case, the last of two query
  // keys wins, and only blanks may follow the object. For numbers, 1e2 is a Float though whole,
  // 18446744073709551616 is past 64 bits and becomes a Float, and 1e400 fits no double and stays
  // as its text.
  const struct {
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {"", 400, ""},
      {"null", 400, ""},
      {"[]", 400, ""},
      {R"({"query": 5})", 400, ""},
      {R"({"query": " \t\n"})", 400, ""},
      {"{\"query\": \"\xC2\xA0\"}", 400, ""},
      {R"({"query": "{ hello }", "variables": []})", 400, ""},
      {R"({"query": "{ hello }", "operationName": 1})", 400, ""},
      {R"({"query": "{ hello }"}{})", 400, ""},
      {R"({"query": "{ hello }"}})", 400, ""},
      {big, 400, ""},
      {"{\"query\": \"{ hello }\", \"variables\": null, \"operationName\": null} \n\t\r\n", 200,
       R"({"data":{"hello":"world"}})"},
      {R"({"Query": "{ hello }", "extra": [1]})", 200, R"({"data":{"hello":"world"}})"},
      {R"({"query": "{ a }", "query": "{ hello }"})", 200, R"({"data":{"hello":"world"}})"},
      {R"({"query": "{ hello"})", 200,
       R"({"errors":[{"message":"unexpected end of document","locations":[{"column":8,"line":1}],"extensions":{"code":"syntax"}}]})"},
      {R"({"query": "{ n: kindOf(v: $n) f: kindOf(v: $f) g: kindOf(v: $g) b: kindOf(v: $b) h: kindOf(v: $h) u: kindOf(v: $u) big: echo(v: $b) }",
          "variables": {"n": 5, "f": 2.5, "g": 1e2, "b": 1e400, "h": 18446744073709551616, "u": 1e-400}})",
       200, R"({"data":{"n":"Int","f":"Float","g":"Float","b":"String","h":"Float","u":"Float","big":"1e400"}})"},
  };
  for (const auto& c : cases) {
    TestSchema t;
    int status = 0;
    const std::string got = t.serve(c.body, &status);
    // An empty want stands for the bad_body answer, the same for every unreadable body, so the 400
    // rows needn't repeat it.
    const std::string want =
        c.want.empty() ? R"({"errors":[{"message":"bad_body","extensions":{"code":"bad_body"}}]})" : c.want;
    EXPECT_EQ(status, c.status) << c.body.substr(0, 200);
    EXPECT_EQ(got, want) << c.body.substr(0, 200);
  }
}

// A body is weighed by what its decoded variables hold, counted as they are
// built, not by its text: twelve times for small numbers, fifteen for
// small objects, nothing for a document without variables. A scale that refuses
// stops the reading: nothing is read, and no answer is made of it.
TEST(Serve, AReadingIsWeighedByWhatItsVariablesHold) {
  // Hold keeps the last figure it was told and doesn't add them up, so the checks below take its
  // argument as the running total of the reading. The default bound of SIZE_MAX never refuses,
  // which makes the same type serve for measuring and for stopping.
  struct Recorder final : json::Scale {
    size_t bound = SIZE_MAX;
    size_t told = 0;
    bool Hold(size_t bytes) override {
      told = bytes;
      return bytes <= bound;
    }
  };
  // Puts n copies of item into one list variable, with a comma before each but the first:
  // body("0", 3) carries {"v": [0,0,0]}.
  auto body = [](const std::string& item, int n) {
    std::string v = "[";
    for (int i = 0; i < n; ++i) v += (i ? "," : "") + item;
    return R"({"query": "{ hello }", "variables": {"v": )" + v + "]}}";
  };
  TestSchema t;
  // Both bodies are about 400,000 bytes long. A "0" and its comma are 2 bytes of text, so 11 per
  // byte asks for at least about 22 bytes held an item; {"a":0} and its comma are 8 bytes, so 14
  // per byte asks for about 112. The bounds sit just under the ratios named above to leave some
  // room.
  const struct {
    std::string body;
    size_t perByte;  // at least this many bytes held for each byte of text
  } cases[] = {{body("0", 200000), 11}, {body(R"({"a":0})", 50000), 14}};
  for (const auto& c : cases) {
    Recorder all;
    const Schema::Reading r = t.s.Read(c.body, &all);
    EXPECT_FALSE(r.overweight);
    EXPECT_FALSE(r.refusal);
    EXPECT_GE(r.variablesWeight, c.perByte * c.body.size()) << c.body.substr(0, 60);
    EXPECT_GE(r.Weight(), r.variablesWeight);
    // The scale must have been told of at least everything the reading later reports for its
    // variables, or a host could admit a body that turns out heavier than what it agreed to.
    EXPECT_GE(all.told, r.variablesWeight);
    Recorder bounded;
    // The text's own length is far below what the variables come to hold, at least eleven times as
    // much, so this bound is passed partway through the reading.
    bounded.bound = c.body.size();
    const Schema::Reading refused = t.s.Read(c.body, &bounded);
    // Being overweight is told apart from being malformed: overweight is set, refusal stays empty
    // and no half-built variables are handed out. A caller has to look at overweight first, since
    // an empty refusal alone doesn't mean the body was read.
    EXPECT_TRUE(refused.overweight);
    EXPECT_FALSE(refused.refusal);
    EXPECT_FALSE(refused.body.Variables);
  }
  EXPECT_EQ(t.s.Read(R"({"query": "{ hello }"})").variablesWeight, 0u);
}

TEST(Serve, HostileDocumentsFailAtOnce) {
  const std::string tooLarge =
      R"({"errors":[{"message":"Query is too large: more than 50000 selections or 256 levels once fragments are expanded","extensions":{"code":"too_large"}}]})";
  TestSchema t;
  // Forty fragments, each spreading the next twice: 2^40 selections expanded.
  std::string bomb = "{ ...F0 }";
  for (int i = 0; i < 40; ++i) {
    bomb += " fragment F" + std::to_string(i) + " on Query { ...F" + std::to_string(i + 1) + " ...F" +
            std::to_string(i + 1) + " }";
  }
  bomb += " fragment F40 on Query { hello }";
  EXPECT_EQ(t.query(bomb), tooLarge);

  // A chain of 200,000 fragments.
  std::string chain = "{...f0}";
  for (int i = 0; i < 200000; ++i) {
    chain += "fragment f" + std::to_string(i) + " on Query{...f" + std::to_string(i + 1) + "}";
  }
  chain += "fragment f200000 on Query{hello}";
  // Serve adds 12 bytes around the text, and nothing in the chain needs escaping, so 20 spare
  // bytes are enough. Without this check a longer chain could be refused as a bad body and say
  // nothing about expansion.
  ASSERT_LT(chain.size() + 20, kMaxBodyBytes);
  EXPECT_EQ(t.query(chain), tooLarge);

  // The same chain closed into a ring is one cycle of 200,001 fragments.
  auto ring = Parse(chain.substr(0, chain.size() - std::string("fragment f200000 on Query{hello}").size()) +
                    "fragment f200000 on Query{...f0}");
  ASSERT_FALSE(ring.Err);
  Response r = t.s.Execute(*ring.Doc, "", nullptr, {});
  // Every fragment on the ring reaches itself, so each gets an error of its own, in document order
  // from f0 to f200000. A check that walked afresh from each fragment would take some 200,001
  // times 200,001 steps.
  ASSERT_EQ(r.Errors.size(), 200001u);
  EXPECT_EQ(r.Errors.front()->FragmentName, "f0");
  EXPECT_EQ(r.Errors.back()->FragmentName, "f200000");
  EXPECT_FALSE(r.Data);

  // 100,000 aliases.
  std::string aliases = "{";
  // The aliases are all different, so no two fields merge and each one counts toward the 50,000
  // selections.
  for (int i = 0; i < 100000; ++i) aliases += " a" + std::to_string(i) + ": hello";
  aliases += " }";
  EXPECT_EQ(t.query(aliases), tooLarge);

  // Variables nested 100,000 deep: the body reader refuses them.
  int status = 0;
  const std::string deep = "{\"query\":\"{ hello }\",\"variables\":{\"v\":" + std::string(100000, '[') +
                           std::string(100000, ']') + "}}";
  EXPECT_EQ(t.serve(deep, &status), R"({"errors":[{"message":"bad_body","extensions":{"code":"bad_body"}}]})");
  EXPECT_EQ(status, 400);
  // Variables as deep as the reader allows are echoed, shown as text and
  // written back.
  const std::string nested = std::string(9990, '[') + "1" + std::string(9990, ']');
  const std::string deepOK = t.serve("{\"query\":\"{ echo(v: $v) k: repository(name: $v) { name } }\",\"variables\":{\"v\":" +
                                     nested + "}}", &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(deepOK, "{\"data\":{\"echo\":" + nested + ",\"k\":{\"name\":\"" + std::string(9990, '[') + "1" +
                        std::string(9990, ']') + "\"}}}");
  // And a type reference nested 100,000 deep: the parser's limit.
  EXPECT_EQ(t.query("query($v: " + std::string(100000, '[') + "Int" + std::string(100000, ']') + ") { hello }"),
            R"({"errors":[{"message":"document nested deeper than 256 levels","locations":[{"column":267,"line":1}],"extensions":{"code":"syntax"}}]})");
}

TEST(Serve, ExpandedLimitsAreExact) {
  TestSchema t;
  // chainOf(n) defines F1 to Fn, each spreading the next, with hello in the last. chainOf(255)
  // puts hello on level 256, the deepest allowed; one fragment more puts it on level 257.
  auto chainOf = [](int n) {
    std::string d = "{ ...F1 }";
    for (int i = 1; i < n; ++i) d += " fragment F" + std::to_string(i) + " on Query { ...F" + std::to_string(i + 1) + " }";
    d += " fragment F" + std::to_string(n) + " on Query { hello }";
    return d;
  };
  // The operation's set is level 1; fragment k's set is level k + 1.
  EXPECT_EQ(t.query(chainOf(255)), R"({"data":{"hello":"world"}})");
  EXPECT_NE(t.query(chainOf(256)).find("too_large"), std::string::npos);

  auto aliases = [](int n) {
    std::string d = "{";
    for (int i = 0; i < n; ++i) d += " a" + std::to_string(i) + ": hello";
    return d + " }";
  };
  // Exactly 50,000 selections must pass and 50,001 must not. Only the error code is looked for, as
  // the full answer is long and its content is not the point here.
  EXPECT_EQ(t.query(aliases(50000)).find("too_large"), std::string::npos);
  EXPECT_NE(t.query(aliases(50001)).find("too_large"), std::string::npos);
}

namespace {

// The answer of the whole document parsed and run, as Serve answered every
// document before documents were read for their operation.
std::string wholeAnswer(TestSchema& t, const std::string& text, const std::string& op) {
  Response r;
  ParseResult parsed = Parse(text);
  if (parsed.Err) {
    auto e = NewError(CodeSyntax);
    e->Message = parsed.Err->Msg;
    e->Locations.push_back(parsed.Err->Pos);
    r = t.s.respond({e});
  } else {
    r = t.s.Execute(*parsed.Doc, op, nullptr, {});
  }
  std::string out, err;
  if (!r.MarshalJSON(out, &err)) return "unwritable: " + err;
  return out;
}

// The same document through Serve, which does its own reading. The operation name is sent only
// when there is one, to match the empty name given to Execute on the other route.
std::string servedAnswer(TestSchema& t, const std::string& text, const std::string& op) {
  std::string body = "{\"query\":" + json::StringLiteral(text);
  if (!op.empty()) body += ",\"operationName\":" + json::StringLiteral(op);
  return t.serve(body + "}");
}

// n fields under n different aliases, so none merge: hellos(2) is "{ a0: hello a1: hello }" and
// counts as two selections.
std::string hellos(int n) {
  std::string d = "{";
  for (int i = 0; i < n; ++i) d += " a" + std::to_string(i) + ": hello";
  return d + " }";
}

}  // namespace

// A body's document is read for the operation it runs and built only as far
// as that operation reaches, or not at all when it is past its limits; its
// answer is the whole document's, errors, their order and texts included.
TEST(Serve, AnswersAsTheWholeDocumentDoes) {
  // 50,001 is one selection past the limit. Each half of 30,000 is within it, but an operation
  // that spreads two of them reaches over 60,000 and is too large, while a half in a fragment the
  // operation never reaches must not count.
  const std::string big = hellos(50001);
  const std::string half = hellos(30000);
  // The rows with a stray " {" fail to parse as a whole, so Serve has to report the syntax error
  // even though it has already met an operation past the limit. Others put a cycle, an unknown
  // field or a name clash where the chosen operation doesn't lead.
  const struct {
    std::string text, op;
  } cases[] = {
      {big, ""},
      {big + " {", ""},
      {"{ hello } " + big + " {", ""},
      {big + " fragment F on Query { ...G } fragment G on Query { ...F }", ""},
      {"mutation " + big, ""},
      {"query A " + big + " query B { hello }", "B"},
      {"query A " + big + " query B { hello }", "A"},
      {"query A " + big + " query B { hello }", "C"},
      {"query A { hello } mutation B { ...F } fragment F on Query { nope }", "A"},
      {"{ ...F } fragment F on Query { ...G } fragment G on Query " + half + " fragment H on Query " + half, ""},
      {"{ ...F ...G } fragment F on Query " + half + " fragment G on Query " + half, ""},
      {"{ ...F } fragment F on Query " + half + " fragment F on Query { hello }", ""},
      {"{ hello ...F } fragment F on Query { nope } fragment G on Query { ...G }", ""},
      {"{ ...Missing ... on Query { ...F } } fragment F on Query { x: hello x: counted }", ""},
      {"query A($v: Int = 3) { echo(v: $v) } fragment F on Query { ...F }", "A"},
      {"query A($v: Int = 3) { echo(v: $v) @skip(if: false) ...F } fragment F on Query { kindOf(v: [1, {k: E}]) }", "A"},
  };
  for (const auto& c : cases) {
    // Two schemas are needed because both routes may run the counted resolver. With one shared
    // between them, the second answer would say 2 where the first said 1.
    TestSchema whole, served;
    EXPECT_EQ(servedAnswer(served, c.text, c.op), wholeAnswer(whole, c.text, c.op)) << c.text.substr(0, 200);
  }

  // And documents of several operations and fragments spreading each other
  // at random, with each operation name.
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    const int n = 1 + static_cast<int>(rng() % 5);
    std::string text;
    for (const char* op : {"A", "B"}) {
      text += std::string(rng() % 2 ? "query " : "mutation ") + op + " { hello";
      // Spreads draw from F0 to F<n>, but the definitions below draw their names from F0 to
      // F<n-1>. F<n> is therefore never defined, and spreads of undefined fragments turn up often.
      for (int k = static_cast<int>(rng() % 3); k > 0; --k) text += " ...F" + std::to_string(rng() % (n + 1));
      text += " }\n";
    }
    for (int i = 0; i < n; ++i) {
      // The name is drawn at random and not taken from i, so some fragments are defined twice and
      // others not at all. That brings name clashes and gaps into the mix beside cycles.
      text += "fragment F" + std::to_string(rng() % n) + " on Query { counted";
      for (int k = static_cast<int>(rng() % 3); k > 0; --k) text += " repository { ...F" + std::to_string(rng() % (n + 1)) + " }";
      text += " }\n";
    }
    // The empty name must be refused, as there are always two operations, and C is never defined.
    // A and B may each be a query or a mutation, so refusals by operation kind are compared as
    // well.
    for (const char* op : {"", "A", "B", "C"}) {
      TestSchema whole, served;
      EXPECT_EQ(servedAnswer(served, text, op), wholeAnswer(whole, text, op)) << text << " for " << op;
    }
  }
}

namespace {

// The cycle check as first described: for each fragment, a fresh walk from
// its selections looking for a spread of itself.
bool reachesItself(const Document& doc, const std::string& sought, const std::vector<Selection>& sel,
                   std::set<std::string>& visited) {
  for (const auto& s : sel) {
    if (s.Field && reachesItself(doc, sought, s.Field->Sel, visited)) return true;
    if (s.Inline && reachesItself(doc, sought, s.Inline->Sel, visited)) return true;
    if (!s.Field && !s.Inline) {
      if (s.Spread == sought) return true;
      auto it = doc.Fragments.find(s.Spread);
      if (it != doc.Fragments.end() && visited.insert(s.Spread).second &&
          reachesItself(doc, sought, it->second->Sel, visited)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

TEST(Execute, FragmentCyclesMatchTheWalkFromEachFragment) {
  TestSchema t;
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    const int n = 1 + static_cast<int>(rng() % 7);
    std::string text = "{ hello }";
    for (int i = 0; i < n; ++i) {
      text += "\nfragment F" + std::to_string(i) + " on Query {";
      const int spreads = static_cast<int>(rng() % 3);
      for (int k = 0; k < spreads; ++k) {
        const std::string target = "F" + std::to_string(rng() % (n + 1));  // F<n> is undefined
        // The three shapes put the spread straight in the set, below a field and inside an inline
        // fragment. These are the places reachesItself descends into, so the engine's check has to
        // follow all of them too.
        switch (rng() % 3) {
          case 0: text += " ..." + target; break;
          case 1: text += " repository { ..." + target + " }"; break;
          default: text += " ... on Query { ..." + target + " }"; break;
        }
      }
      text += " hello }";
    }
    auto doc = Parse(text);
    ASSERT_FALSE(doc.Err) << text;
    std::vector<std::string> want;
    std::vector<std::pair<Pos, std::string>> defs;
    for (const auto& [name, f] : doc.Doc->Fragments) defs.push_back({f->Pos, name});
    // The engine reports cycles in document order, and the fragments' container needn't keep it,
    // so the definitions are sorted by line and then column before they are walked.
    std::sort(defs.begin(), defs.end(), [](const auto& a, const auto& b) {
      return a.first.Line != b.first.Line ? a.first.Line < b.first.Line : a.first.Column < b.first.Column;
    });
    for (const auto& [pos, name] : defs) {
      // The set must be fresh for each fragment. One left from an earlier walk would make this
      // walk skip fragments it still has to pass through, and miss a cycle.
      std::set<std::string> visited;
      if (reachesItself(*doc.Doc, name, doc.Doc->Fragments.at(name)->Sel, visited)) want.push_back(name);
    }
    Response r = t.s.Execute(*doc.Doc, "", nullptr, {});
    std::vector<std::string> got;
    for (const auto& e : r.Errors)
      if (e->Code == CodeFragmentCycle) got.push_back(e->FragmentName);
    EXPECT_EQ(got, want) << text;
    // The operation selects only hello and spreads nothing, so spreads of the undefined F<n> don't
    // refuse the document. Data is absent exactly when some fragment is on a cycle.
    EXPECT_EQ(r.Data.has_value(), want.empty()) << text;
  }
}

TEST(Execute, HostCheckSeesTheExpandedOperation) {
  TestSchema t;
  std::string seen;
  // Writes each field's key, then its sub-selections in braces, then a blank, which turns the
  // expanded tree into one string to compare. Returning an error from the check refuses the
  // operation; nullptr lets it run.
  t.s.Check = [&seen](const Request&, const std::vector<ExpandedField>& op) -> ErrorPtr {
    // walk calls itself, so it must be a named std::function captured by reference; a plain auto
    // lambda couldn't refer to itself in its own initializer.
    std::function<void(const std::vector<ExpandedField>&)> walk = [&](const std::vector<ExpandedField>& fs) {
      for (const auto& f : fs) {
        seen += f.Field->Key();
        if (!f.Sel.empty()) {
          seen += "{";
          walk(f.Sel);
          seen += "}";
        }
        seen += " ";
      }
    };
    walk(op);
    if (op.size() > 3) return Unprocessable("too many root fields");
    return nullptr;
  };
  EXPECT_EQ(t.query(R"({ ...F x: hello @skip(if: true) ... on Node { id } } fragment F on Query { repository(name: "r") { name } })"),
            R"({"data":{"repository":{"name":"r"}}})");
  // The fragment is already unfolded and the field x, skipped by its directive, is gone. The id
  // under Node is still there although the answer lacks it, so a host's check may see fields that
  // never apply. This must be read before the next query, which appends to the same string.
  EXPECT_EQ(seen, "repository{name } id ");
  EXPECT_EQ(t.query("{ a: hello b: hello c: hello d: hello }"),
            R"({"errors":[{"message":"too many root fields","extensions":{"code":"unprocessable"}}]})");
}

TEST(Connect, Table) {
  // Builds a cursor from a position counted from 1, so cur(3) with after starts the page at item
  // 4. Cursor takes an index counted from 0 instead: Cursor(0) holds position 1.
  auto cur = [](int pos) { return json::Base64Encode("cursor:" + std::to_string(pos)); };
  // want lists the items, then "next" and "prev" when there are pages on those sides, then the
  // positions in the first and last cursor, and the total. For "first: 4, last: 2", first leaves 1
  // to 4 and last keeps 3 and 4 of those, so there is more on both sides.
  const struct {
    std::string args, want;
  } cases[] = {
      {"", "1,2,3,4,5,6,7,8,9,10 start=1 end=10 total=10"},
      {"first: 3", "1,2,3 next start=1 end=3 total=10"},
      {"first: 3, after: \"" + cur(3) + "\"", "4,5,6 next prev start=4 end=6 total=10"},
      {"last: 2", "9,10 prev start=9 end=10 total=10"},
      {"last: 2, before: \"" + cur(5) + "\"", "3,4 next prev start=3 end=4 total=10"},
      {"first: 0", " next total=10"},
      {"first: -5", " next total=10"},
      {"first: 1000", "1,2,3,4,5,6,7,8,9,10 start=1 end=10 total=10"},
      {"first: 2.7", "1,2 next start=1 end=2 total=10"},
      {"first: 4, last: 2", "3,4 next prev start=3 end=4 total=10"},
      {"after: \"" + cur(15) + "\"", " prev total=10"},
      {"before: \"" + cur(1) + "\"", " next total=10"},
      {"after: \"" + cur(0) + "\"", "1,2,3,4,5,6,7,8,9,10 start=1 end=10 total=10"},
      {"after: \"" + json::Base64Encode("cursor:+2") + "\", first: 1", "3 next prev start=3 end=3 total=10"},
      {"first: \"3\"", "error unprocessable first is not a number: 3"},
      {"first: 2147483648", "error coercion typeName=Int argName=first value=2147483648"},
      {"last: -2147483649", "error coercion typeName=Int argName=last value=-2147483649"},
      {"first: 3e9", "error coercion typeName=Int argName=first value=3e+09"},
      {"first: true, last: 99999999999", "error unprocessable first is not a number: true"},
      {"after: \"xyz\"", "error invalid_cursor argName=after value=xyz"},
      {"before: \"" + json::Base64Encode("cursor:-1") + "\"", "error invalid_cursor argName=before value=Y3Vyc29yOi0x"},
      {"after: \"" + json::Base64Encode("other:1") + "\"", "error invalid_cursor argName=after value=b3RoZXI6MQ=="},
      {"after: \"" + json::Base64Encode("cursor:99999999999999999999") + "\"",
       "error invalid_cursor argName=after value=Y3Vyc29yOjk5OTk5OTk5OTk5OTk5OTk5OTk5"},
  };
  for (const auto& c : cases) {
    TestSchema t;
    std::string got;
    // probe runs Connect on its arguments and writes the outcome into got; the field's own answer
    // is ignored. got is captured by reference, which holds because the query runs to its end
    // before the case's scope closes.
    t.s.Field("Query", F("probe", "String", [&got](Request&, const Any&, const Args& a) -> Result {
                List items;
                for (int i = 1; i <= 10; ++i) items.push_back(i);
                Result r = Connect(items, a);
                if (r.Err) {
                  // An error with a message is shown by it. One without is shown by its Text,
                  // which starts with the code, so the code and the blank after it are cut off to
                  // avoid saying it twice.
                  got = "error " + r.Err->Code + " " + (r.Err->Message.empty() ? r.Err->Text().substr(r.Err->Code.size() + 1) : r.Err->Message);
                  return r;
                }
                const Any& c = r.Value;
                for (size_t i = 0; i < c.Member("nodes").ListSize(); ++i) {
                  if (i) got += ",";
                  got += TextForm(c.Member("nodes").Item(i));
                  // Items hold 1 to 10 and Cursor counts from 0, hence the minus one: item 4 must
                  // carry Cursor(3). This holds on every page, so a cursor tells the place in the
                  // whole list and not in the page.
                  EXPECT_EQ(*c.Member("edges").Item(i).Member("cursor").IfString(),
                            Cursor(*c.Member("nodes").Item(i).IfInt() - 1));
                }
                const Any info = c.Member("pageInfo");
                if (*info.Member("hasNextPage").IfBool()) got += " next";
                if (*info.Member("hasPreviousPage").IfBool()) got += " prev";
                // "cursor:" is 7 characters long, so what follows it is the position: "cursor:4"
                // gives "4".
                auto pos = [](const Any& cursor) { return json::Base64Decode(*cursor.IfString())->substr(7); };
                // An empty page has no first or last item, so both cursors must be null together;
                // got then has no start or end, as in " next total=10" for first: 0.
                if (!info.Member("startCursor").IsNull()) {
                  got += " start=" + pos(info.Member("startCursor")) + " end=" + pos(info.Member("endCursor"));
                } else {
                  EXPECT_TRUE(info.Member("endCursor").IsNull());
                }
                got += " total=" + TextForm(c.Member("totalCount"));
                return Any();
              }));
    t.query("{ probe(" + c.args + ") }");
    // If the resolver was never reached, got is still empty and no want matches that, so a query
    // refused before it ran fails here too.
    EXPECT_EQ(got, c.want) << c.args;
  }
  EXPECT_EQ(Cursor(0), "Y3Vyc29yOjE=");
  // Called without an executor and with nothing to page. The lists are empty, not null, and both
  // page flags are false.
  auto empty = Connect({}, Args{});
  EXPECT_EQ(json::ToString(ToJson(empty.Value), {json::Order::Insertion}),
            R"({"edges":[],"nodes":[],"pageInfo":{"endCursor":null,"hasNextPage":false,"hasPreviousPage":false,"startCursor":null},"totalCount":0})");
}

// The same paging as above, this time with the selection applied, so only the asked-for parts come
// back and in the order asked. endCursor equals the cursor of the last edge, and a client can pass
// it as after for the next page. A refused cursor makes items null and leaves the rest of the
// answer standing.
TEST(Connect, PagesThroughTheExecutor) {
  TestSchema t;
  EXPECT_EQ(t.query("{ items(first: 2) { totalCount nodes { n } edges { cursor node { n } } pageInfo { hasNextPage endCursor } } }"),
            R"({"data":{"items":{"totalCount":10,"nodes":[{"n":1},{"n":2}],"edges":[{"cursor":"Y3Vyc29yOjE=","node":{"n":1}},{"cursor":"Y3Vyc29yOjI=","node":{"n":2}}],"pageInfo":{"hasNextPage":true,"endCursor":"Y3Vyc29yOjI="}}}})");
  EXPECT_EQ(t.query(R"({ items(after: "xyz") { totalCount } })"),
            R"({"data":{"items":null},"errors":[{"message":"invalid_cursor argName=after value=xyz","locations":[{"column":3,"line":1}],"path":["items"],"extensions":{"argName":"after","code":"invalid_cursor","value":"xyz"}}]})");
}

// A deferred value whose making threw fails every reader the same way, each
// copy included; none of them reads a null that no error explains.
TEST(Deferred, AValueThatThrewThrowsForEveryReader) {
  int runs = 0;
  Any v = Any::Lazy([&]() -> Any {
    ++runs;
    throw std::runtime_error("broken");
  });
  // The copy is taken before anything is made, so it shows that copies share the outcome and not
  // just the function. Three reads throw, yet runs stays 1: the failure is kept and thrown again.
  Any copy = v;
  EXPECT_THROW(v.ListSize(), std::runtime_error);
  EXPECT_THROW(copy.ListSize(), std::runtime_error);
  EXPECT_THROW(TextForm(v), std::runtime_error);
  EXPECT_EQ(runs, 1);

  // Through the executor: two fields share one deferred value, and both
  // answer the resolver's error.
  Schema s = NewSchema("Query", "", std::make_shared<Plain>());
  s.Object("Item", {F("a", "String"), F("b", "String")});
  s.Field("Query", F("item", "Item", [](Request&, const Any&, const Args&) -> Result {
            // Both map entries hold the same deferred value. Nothing is thrown inside the
            // resolver, so the error comes up only when a and b are completed, and each gets its
            // own error with its own path.
            Any shared = Any::Lazy([]() -> Any { throw std::runtime_error("broken later"); });
            return Map{{"a", shared}, {"b", shared}};
          }));
  auto doc = Parse("{ item { a b } }");
  ASSERT_FALSE(doc.Err);
  Response r = s.Execute(*doc.Doc, "", nullptr, {});
  std::string out;
  ASSERT_TRUE(r.MarshalJSON(out));
  EXPECT_EQ(out, R"({"data":{"item":{"a":null,"b":null}},"errors":[)"
                 R"({"message":"internal error","locations":[{"column":10,"line":1}],"path":["item","a"],"extensions":{"code":"resolver"}},)"
                 R"({"message":"internal error","locations":[{"column":12,"line":1}],"path":["item","b"],"extensions":{"code":"resolver"}}]})");
  // The response keeps the original text of each failure for the host, once per field that met it,
  // while the client is told only "internal error".
  EXPECT_EQ(r.Failures, (std::vector<std::string>{"broken later", "broken later"}));
}

// A list made by position reads as the list of its items: counting it
// makes none, an item asked for is made once and shared by every later
// read of it, and the whole list (its JSON, its text) is what a List of the
// same items gives. It counts the values a List of that length counts.
TEST(Items, AListMadeByPositionReadsAsTheListOfItsItems) {
  std::vector<int> made(5, 0);
  // The count is taken right before the list is made and compared right after, so that no other
  // value gets in between. The difference of 6 is the list and its five items, counted though none
  // of the items has been made.
  const int64_t before = ValuesMade();
  Any list = Any::Items(5, [&](size_t i) -> Any {
    ++made[i];
    return Map{{"n", static_cast<int64_t>(i)}};
  });
  EXPECT_EQ(ValuesMade() - before, 6);
  EXPECT_TRUE(list.IsList());
  EXPECT_EQ(list.kind(), Any::Kind::List);
  EXPECT_EQ(list.ListSize(), 5u);
  EXPECT_EQ(made, std::vector<int>(5, 0));

  // Item gives back a deferred value, so even asking for the third item makes nothing; reading its
  // member n does. Asking again gives the same Identity, and an index past the end, here 5, gives
  // null and doesn't throw.
  const Any third = list.Item(2);
  EXPECT_EQ(made, (std::vector<int>{0, 0, 0, 0, 0}));  // made when looked at
  EXPECT_EQ(*third.Member("n").IfInt(), 2);
  EXPECT_EQ(list.Item(2).Identity(), third.Identity());
  EXPECT_EQ(made[2], 1);
  EXPECT_TRUE(list.Item(5).IsNull());

  List plain;
  for (int64_t i = 0; i < 5; ++i) plain.push_back(Map{{"n", i}});
  EXPECT_EQ(json::ToString(ToJson(list)), json::ToString(ToJson(Any(plain))));
  EXPECT_EQ(TextForm(list), TextForm(Any(plain)));
  // JSON and text have each read the whole list by now, and the third item was read before them,
  // yet every item was made just once.
  EXPECT_EQ(made, std::vector<int>(5, 1));
  ASSERT_NE(list.IfList(), nullptr);
  EXPECT_EQ(list.IfList()->size(), 5u);
  EXPECT_EQ((*list.IfList())[2].Identity(), third.Identity());

  // Through the executor, it answers as a list does.
  std::fill(made.begin(), made.end(), 0);
  Any fresh = Any::Items(5, [&](size_t i) -> Any {
    ++made[i];
    return Map{{"n", static_cast<int64_t>(i)}};
  });
  Schema s = NewSchema("Query", "", std::make_shared<Plain>());
  s.Object("Item", {F("n", "Int")});
  // The resolver captures a copy of fresh, and copies share the items. The function behind it
  // refers to made, which therefore has to outlive the schema's use of the list.
  s.Field("Query", F("items", "[Item]", [fresh](Request&, const Any&, const Args&) -> Result { return fresh; }));
  auto doc = Parse("{ items { n } }");
  ASSERT_FALSE(doc.Err);
  Response r = s.Execute(*doc.Doc, "", nullptr, {});
  std::string out;
  ASSERT_TRUE(r.MarshalJSON(out));
  EXPECT_EQ(out, R"({"data":{"items":[{"n":0},{"n":1},{"n":2},{"n":3},{"n":4}]}})");
}

// A hold that does not keep a value alive gives back the value itself (its
// list, map or deferred value, unmade) while a copy of it lives, nothing
// once none does, and a scalar as it is.
TEST(Weak, HoldsAValueWhileACopyLives) {
  int made = 0;
  // One value of each kind that holds something by reference: list, map, tagged object, JSON
  // array, deferred value and list made by position.
  std::vector<Any> values{Any(List{1, 2}), Any(Map{{"k", "v"}}), Any(Object{"T", 1}),
                          Any::FromJson(json::Value(json::Array{1})),
                          Any::Lazy([&made] { return Any(++made); }), Any::Items(2, [](size_t i) { return Any(i); })};
  std::vector<Any::Weak> holds;
  for (const Any& v : values) holds.push_back(v.Hold());
  // Taking a hold must not make the deferred value. It is made only in the loop below, when its
  // text is first asked for, and once for both the value and the one got back through the hold.
  EXPECT_EQ(made, 0);
  for (size_t i = 0; i < values.size(); ++i) {
    const std::optional<Any> back = holds[i].Get();
    ASSERT_TRUE(back) << i;
    EXPECT_EQ(back->Identity(), values[i].Identity()) << i;
    EXPECT_EQ(TextForm(*back), TextForm(values[i])) << i;
  }
  EXPECT_EQ(made, 1);
  // back ends with each turn of the loop, so the vector has the last copies. Clearing it lets them
  // go, and every hold must then come back empty.
  values.clear();
  for (const Any::Weak& w : holds) EXPECT_FALSE(w.Get());
  EXPECT_EQ(TextForm(*Any("text").Hold().Get()), "text");
}

// A host with no use for an answer longer than its room stops a query once
// its data is known to be longer, with no error of its own, and never
// before; a mutation that ran is answered whole.
TEST(Execute, AQueryStopsOnceItsDataIsPastTheHostsAnswerRoom) {
  TestSchema t;
  // Two of these texts make over 200 bytes, far past the room of 50 given to the mutation row,
  // which must still be answered in full: work that changed something isn't left without its
  // answer.
  t.s.Field("Mutation", F("shout", "String", Const(std::string(100, 'M'))));
  size_t room = SIZE_MAX;
  // room is captured by reference, so each row sets the limit by assigning to the variable and the
  // schema needn't be built anew.
  t.s.AnswerRoom = [&room] { return room; };
  // The two repository fields show how far execution got. The whole data is 253 bytes: a and b
  // make about 126, which fits in 150, and c brings it past 230, so d never runs. With a room of
  // 50, a alone is too long and neither repository runs.
  const std::string texts = "{ a: echo(v: \"" + std::string(100, 'x') + "\") b: repository(name: \"one\") { name } c: echo(v: \"" +
                            std::string(100, 'y') + "\") d: repository(name: \"two\") { name } }";
  const std::string entries = "{ items(first: 10) { nodes { n } } }";
  struct Row {
    size_t room;
    std::string doc;
    bool outgrown;
    std::vector<std::string> ran;  // the repositories resolved
  };
  const Row rows[] = {
      {SIZE_MAX, texts, false, {"one", "two"}},
      {400, texts, false, {"one", "two"}},
      // The second text passes the room: nothing after it runs.
      {150, texts, true, {"one"}},
      // A text past the room is not weighed, nor is anything run after it.
      {50, texts, true, {}},
      // Many small entries: their count shows the data longer than the room,
      // though no text does.
      {20, entries, true, {}},
      {1000, entries, false, {}},
      {50, "mutation { a: shout b: shout }", false, {}},
  };
  // The schema is shared by all rows, so the recorded names are cleared before each call; ran
  // would otherwise be compared with the calls of earlier rows as well.
  auto serve = [&](const std::string& doc) {
    t.repositoryNames.clear();
    return t.s.Serve("{\"query\":" + json::StringLiteral(doc) + "}", {});
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.room) + " " + r.doc);
    room = r.room;
    auto [status, resp] = serve(r.doc);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(resp.Outgrown, r.outgrown);
    EXPECT_EQ(t.repositoryNames, r.ran);
    std::string out;
    ASSERT_TRUE(resp.MarshalJSON(out));
    // A row that isn't outgrown must be answered without errors. One that is goes on to the second
    // serving below, which tells whether stopping was right.
    if (!r.outgrown) {
      EXPECT_EQ(out.find("errors"), std::string::npos) << out;
      continue;
    }
    // Stopped only where the whole answer's data is longer than the room.
    room = SIZE_MAX;
    auto [wholeStatus, whole] = serve(r.doc);
    std::string data;
    ASSERT_TRUE(whole.MarshalJSON(data));
    // The room is measured against the data alone, so the 9 characters of the {"data":} wrapper
    // are taken off first. With the texts document that leaves 253, more than the rooms of 150 and
    // 50 that stopped it.
    EXPECT_GT(data.size() - std::string("{\"data\":}").size(), r.room) << data;
  }
}
