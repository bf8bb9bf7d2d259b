// Schema construction, argument readers, the text form of values, errors and
// the response writer.
#include "gqlwire/gqlwire.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace gqlwire;

// F peels every bracket and bang off a type reference to reach the named type, and keeps nesting
// only as one flag: "[[Int]]" gives Returns "Int" and List true, just as a single pair of brackets
// would.
TEST(Schema, FieldDefinitionsFromTypeReferences) {
  const struct {
    std::string ref, returns;
    bool list;
  } cases[] = {
      {"[PullRequest!]!", "PullRequest", true}, {"PullRequest!", "PullRequest", false},
      {"[[Int]]", "Int", true},                 {"String", "String", false},
  };
  for (const auto& c : cases) {
    FieldDef f = F("x", c.ref);
    EXPECT_EQ(f.Returns, c.returns) << c.ref;
    EXPECT_EQ(f.List, c.list) << c.ref;
  }
}

TEST(Schema, FieldDeclaresObjectsAndReplacesInPlace) {
  Schema s = NewSchema("Query", "Mutation", std::make_shared<Plain>());
  // Naming the root types in NewSchema does not declare them; Lookup answers null until the first
  // Field call creates the object.
  EXPECT_EQ(s.Lookup("Query"), nullptr);
  s.Field("Query", F("a", "String"));
  s.Field("Query", F("b", "String"));
  // Declaring "a" again swaps its definition but keeps its first position, so order stays a, b
  // while Returns becomes Int.
  s.Field("Query", F("a", "Int"));
  const Type* q = s.Lookup("Query");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->Kind, "OBJECT");
  EXPECT_EQ(q->order, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(q->Fields.at("a")->Returns, "Int");
  for (const char* builtin : {"ID", "String", "Int", "Float", "Boolean"}) EXPECT_EQ(s.Lookup(builtin)->Kind, "SCALAR");
  EXPECT_EQ(s.Lookup("__Type")->order, (std::vector<std::string>{"name", "kind", "description", "fields"}));
}

TEST(SchemaDeathTest, RefusedConstructionsStopTheProgram) {
  // EXPECT_DEATH matches its second argument as a regular expression against what the dying
  // process prints to stderr, so braces and parentheses are escaped.
  EXPECT_DEATH(NewSchema("Query", "Mutation", nullptr), "gqlwire: NewSchema needs a Dialect; Plain\\{\\} writes the standard");
  Schema s = NewSchema("Query", "Mutation", std::make_shared<Plain>());
  s.Enum("State");
  EXPECT_DEATH(s.Field("State", F("x", "String")),
               "gqlwire: Field\\(\"State\", \"x\"\\): State is a ENUM, and only an OBJECT takes fields");
}

TEST(Schema, KeyAndConst) {
  Request req;
  Args none;
  // A source that is not a map yields null from Key's resolver, so the lookup needs no type check
  // by its caller.
  EXPECT_TRUE(Key("x")(req, Any("text"), none).Value.IsNull());
  EXPECT_EQ(*Key("x")(req, Any(Map{{"x", 5}}), none).Value.IfInt(), 5);
  EXPECT_TRUE(Const(Any())(req, Any(), none).Value.IsNull());
}

TEST(Args, IntStringAndStrings) {
  Args a;
  // The values sit on both sides of the 32-bit integer range: -2147483648 is the last accepted
  // below, 2147483648 the first refused above. Fractions are cut toward zero, so 7.9 gives 7 and
  // -7.9 gives -7.
  a.Values = Map{{"f", 7.9},        {"neg", -7.9},          {"t", "7"},       {"big", int64_t{2147483648}},
                 {"min", int64_t{-2147483648LL}}, {"b", true}, {"l", List{"OPEN", 5, "CLOSED"}},
                 {"s", "OPEN"},     {"n", Any()},          {"inf", INFINITY}};
  EXPECT_EQ(a.Int("f", 1).first, 7);
  EXPECT_EQ(a.Int("neg", 1).first, -7);
  EXPECT_EQ(a.Int("min", 1).first, -2147483648LL);
  // Numeric text is not converted: "7" falls back to the default 9, and without an error.
  auto [t, terr] = a.Int("t", 9);
  EXPECT_EQ(t, 9);
  EXPECT_FALSE(terr);
  // An integer out of range also returns the default, but with an error beside it, so a caller
  // that reads only the first half misses the refusal.
  auto [big, berr] = a.Int("big", 9);
  EXPECT_EQ(big, 9);
  ASSERT_TRUE(berr);
  EXPECT_EQ(berr->Text(), "coercion typeName=Int argName=big value=2147483648");
  EXPECT_EQ(a.Int("absent", 4).first, 4);
  EXPECT_EQ(a.Int("n", 4).first, 4);
  // Infinity is treated like a value of the wrong type, not like an integer out of range: default,
  // no error.
  EXPECT_EQ(a.Int("inf", 4).first, 4);
  EXPECT_FALSE(a.Int("inf", 4).second);
  EXPECT_EQ(a.String("s"), "OPEN");
  EXPECT_EQ(a.String("n"), "");
  EXPECT_EQ(a.String("absent"), "");
  // String gives non-string values in their text form, while null and absent arguments both become
  // empty text.
  EXPECT_EQ(a.String("f"), "7.9");
  EXPECT_EQ(a.String("l"), "[OPEN 5 CLOSED]");
  // Strings wraps a lone string into a list of one, drops list items that are not strings (the 5
  // below), and gives an empty list for a boolean.
  EXPECT_EQ(a.Strings("s"), (std::vector<std::string>{"OPEN"}));
  EXPECT_EQ(a.Strings("l"), (std::vector<std::string>{"OPEN", "CLOSED"}));
  EXPECT_TRUE(a.Strings("b").empty());
}

// Floats turn to exponent form at the small and large ends: 0.0001 stays plain but 0.00001 is
// 1e-05, and 123456 stays plain but 1234567 is 1.234567e+06. Null is empty text on its own but
// <nil> inside a list or map, and map keys come out sorted.
TEST(Values, TextForm) {
  const struct {
    Any v;
    std::string want;
  } cases[] = {
      {3e9, "3e+09"},       {0.0001, "0.0001"},         {0.00001, "1e-05"},  {123456.0, "123456"},
      {1234567.0, "1.234567e+06"}, {2.5, "2.5"},         {-0.0, "-0"},        {int64_t{-12}, "-12"},
      {true, "true"},       {Any(), ""},                {List{"a", 1, true, Any()}, "[a 1 true <nil>]"},
      {Map{{"b", "x"}, {"a", List{1.5}}}, "map[a:[1.5] b:x]"},
      {Any::FromJson(json::Parse(R"({"z":[1,2.5e10],"a":null})").value), "map[a:<nil> z:[1 2.5e+10]]"},
  };
  for (const auto& c : cases) EXPECT_EQ(TextForm(c.v), c.want);
}

TEST(Values, RecordsAreReadInPlaceAndCopiedOut) {
  auto rec = std::make_shared<json::Object>();
  (*rec)["list"] = json::Array{1, "two"};
  (*rec)["n"] = 18446744073709551615u;
  const Any r = Any::Ref(std::shared_ptr<const json::Object>(rec));
  // Member hands out a view into the record, which the pointer comparison below proves; an index
  // past the end or an absent key reads as null.
  const Any list = r.Member("list");
  EXPECT_EQ(list.kind(), Any::Kind::JsonArray);
  EXPECT_EQ(list.IfJsonArray(), &rec->at("list").get_array());  // no copy
  EXPECT_EQ(*list.Item(1).IfString(), "two");
  EXPECT_TRUE(list.Item(5).IsNull());
  EXPECT_TRUE(r.Member("absent").IsNull());
  // 18446744073709551615 does not fit a signed 64-bit integer, so its kind is Float, yet ToJson
  // below still writes every digit.
  EXPECT_EQ(r.Member("n").kind(), Any::Kind::Float);
  json::Value copy = ToJson(r);
  (*rec)["list"] = "changed";  // the response value does not follow the record
  EXPECT_EQ(json::ToString(copy, {json::Order::Insertion}), R"({"list":[1,"two"],"n":18446744073709551615})");
}

TEST(Errors, TextFactsAndPlainRendering) {
  Error e;
  e.Code = std::string(CodeSelectionOnLeaf);
  e.TypeName = "String";
  e.FieldName = "name";
  e.Selections = {"a", "b"};
  // The text is the code followed by the facts that are set, with selections joined by commas.
  EXPECT_EQ(e.Text(), "selection_on_leaf typeName=String fieldName=name selections=a,b");
  EXPECT_TRUE(Locations(e).empty());
  std::string out;
  ASSERT_TRUE(Plain().Render(e).MarshalJSON(out));
  EXPECT_EQ(out,
            R"({"message":"selection_on_leaf typeName=String fieldName=name selections=a,b","extensions":{"code":"selection_on_leaf","fieldName":"name","selections":["a","b"],"typeName":"String"}})");
  out.clear();
  // An error with its own message shows that instead of the code and facts; angle brackets are
  // written as escapes.
  ASSERT_TRUE(Plain().Render(*NotFound("Could not resolve <x>")).MarshalJSON(out));
  EXPECT_EQ(out, R"({"message":"Could not resolve \u003cx\u003e","extensions":{"code":"not_found"}})");
  out.clear();
  // With neither message nor facts, the code alone serves as the message.
  ASSERT_TRUE(Plain().Render(*NewError(CodeBadBody)).MarshalJSON(out));
  EXPECT_EQ(out, R"({"message":"bad_body","extensions":{"code":"bad_body"}})");
}

TEST(Writer, OrderedMapsAndResponses) {
  OrderedMap m;
  m.Set("b", 1);
  m.Set("a", 2);
  // Setting an existing key replaces its value in place, so b is still written before a.
  m.Set("b", 3);
  std::string out;
  ASSERT_TRUE(m.MarshalJSON(out));
  EXPECT_EQ(out, R"({"b":3,"a":2})");
  EXPECT_EQ(m.Get("a")->as_int64(), 2);
  EXPECT_EQ(m.Get("c"), nullptr);

  // A response with no data and no errors writes neither key.
  Response r;
  out.clear();
  ASSERT_TRUE(r.MarshalJSON(out));
  EXPECT_EQ(out, "{}");
  r.Data = json::Object{{"x", "<b>"}};
  r.Errors.push_back(Fail("f"));
  out.clear();
  ASSERT_TRUE(r.MarshalJSON(out));  // no dialect: the plain one
  EXPECT_EQ(out, R"({"data":{"x":"\u003cb\u003e"},"errors":[{"message":"f","extensions":{"code":"resolver"}}]})");
  // NaN has no JSON form, so it makes the whole write fail.
  r.Data->emplace("bad", NAN);
  std::string err;
  // The preset text shows that a failed write leaves the output untouched and puts the reason in
  // err.
  out = "kept";
  EXPECT_FALSE(r.MarshalJSON(out, &err));
  EXPECT_EQ(out, "kept");
  EXPECT_EQ(err, "json: unsupported value: NaN");
}
