// The parser: document structure, positions, leniencies, messages and the
// nesting limit.
#include "gqlwire/document.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace gqlwire;

namespace {

std::string at(Pos p) { return std::to_string(p.Line) + ":" + std::to_string(p.Column); }

void dumpValue(const Value& v, std::string& out) {
  switch (v.Kind) {
    case ValueKind::Null: out += "null"; break;
    case ValueKind::Variable: out += "$" + v.Str; break;
    case ValueKind::Int: out += "int(" + v.Str + ")"; break;
    case ValueKind::Float: out += "float(" + v.Str + ")"; break;
    case ValueKind::String: out += "str(" + v.Str + ")"; break;
    case ValueKind::Boolean: out += v.Bool ? "true" : "false"; break;
    case ValueKind::Enum: out += "enum(" + v.Str + ")"; break;
    case ValueKind::List:
      out += "[";
      for (size_t i = 0; i < v.List.size(); ++i) {
        if (i) out += " ";
        dumpValue(v.List[i], out);
      }
      out += "]";
      break;
    case ValueKind::Object:
      out += "{";
      for (size_t i = 0; i < v.Obj.size(); ++i) {
        if (i) out += " ";
        out += v.Obj[i].Name + ":";
        dumpValue(v.Obj[i].Value, out);
      }
      out += "}";
      break;
  }
}

void dumpArgs(const std::vector<Arg>& args, std::string& out) {
  out += "(";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += " ";
    out += args[i].Name + ":";
    dumpValue(args[i].Value, out);
  }
  out += ")";
}

void dumpSel(const std::vector<Selection>& sel, std::string& out) {
  out += "{";
  for (size_t i = 0; i < sel.size(); ++i) {
    const Selection& s = sel[i];
    if (i) out += " ";
    if (s.Field) {
      if (!s.Field->Alias.empty()) out += s.Field->Alias + ":";
      out += s.Field->Name + "@" + at(s.Pos);
      if (!s.Field->Args.empty()) dumpArgs(s.Field->Args, out);
    } else if (s.Inline) {
      out += "...on " + s.Inline->On + "@" + at(s.Pos);
    } else {
      out += "..." + s.Spread + "@" + at(s.Pos);
    }
    for (const auto& d : s.Directives) {
      out += " @" + d.Name;
      if (!d.Args.empty()) dumpArgs(d.Args, out);
    }
    if (s.Field && !s.Field->Sel.empty()) dumpSel(s.Field->Sel, out);
    if (s.Inline) dumpSel(s.Inline->Sel, out);
  }
  out += "}";
}

// A compact text of a document: operations, then fragments by name.
std::string dump(const Document& doc) {
  std::string out;
  for (const auto& op : doc.Operations) {
    out += op->Kind;
    if (!op->Name.empty()) out += " " + op->Name;
    out += "@" + at(op->Pos);
    for (const auto& v : op->Vars) {
      out += " $" + v.Name + ":" + v.Type;
      if (v.HasDefault) {
        out += "=";
        dumpValue(v.Default, out);
      }
    }
    out += " ";
    dumpSel(op->Sel, out);
    out += ";";
  }
  for (const auto& [name, f] : doc.Fragments) {
    out += "fragment " + name + " on " + f->On + "@" + at(f->Pos) + " ";
    dumpSel(f->Sel, out);
    out += ";";
  }
  return out;
}

std::string parsed(std::string_view text) {
  ParseResult r = Parse(text);
  if (r.Err) return "error: " + r.Err->Error();
  return dump(*r.Doc);
}

}  // namespace

TEST(Parse, StructuresAndPositions) {
  const struct {
    std::string text, want;
  } cases[] = {
      {"{ a }", "query@1:1 {a@1:3};"},
      {"", ""},
      {"# only a comment", ""},
      {"query Q() { a }", "query Q@1:1 {a@1:13};"},
      {"{ }", "query@1:1 {};"},
      {"{ a() }", "query@1:1 {a@1:3};"},
      {"\r\n{ a }", "query@2:1 {a@2:3};"},
      {"{ a, b }", "query@1:1 {a@1:3 b@1:6};"},
      {"\xEF\xBB\xBF{ a }", "query@1:4 {a@1:6};"},
      {"{\ta\n  b }", "query@1:1 {a@1:3 b@2:3};"},
      {"{ x: a(p: 1) }", "query@1:1 {x:a@1:3(p:int(1))};"},
      {"{ a(w: 12ab: 3) }", "query@1:1 {a@1:3(w:int(12) ab:int(3))};"},
      {"{ a(x: 1.2.3, y: -, z: 007) }", "query@1:1 {a@1:3(x:float(1.2.3) y:int(-) z:int(007))};"},
      {"{ a(x: 1e, y: 1.5-2, z: 1e+5) }", "query@1:1 {a@1:3(x:float(1e) y:float(1.5-2) z:float(1e+5))};"},
      {R"({ a(s: "x\u00e9y", t: "\"\\\/\b\f\n\r\t") })",
       "query@1:1 {a@1:3(s:str(x\xC3\xA9y) t:str(\"\\/\b\f\n\r\t))};"},
      {R"({ a(s: "\ud83d\ude00") })", "query@1:1 {a@1:3(s:str(\xEF\xBF\xBD\xEF\xBF\xBD))};"},
      {"{ a(s: \"tab\tcr\rhigh\xff\") }", "query@1:1 {a@1:3(s:str(tab\tcr\rhigh\xff))};"},
      {"{ a(s: \"\"\"a\\\"\"\"b\"\"\") }", "query@1:1 {a@1:3(s:str(a\"\"\"b))};"},
      {"{ a(s: \"\"\"\n  keep\r\n\n  \"\"\") }", "query@1:1 {a@1:3(s:str(\n  keep\r\n\n  ))};"},
      {"{ a(l: [1 [true] {k: null, k: E}], v: $v) }",
       "query@1:1 {a@1:3(l:[int(1) [true] {k:null k:enum(E)}] v:$v)};"},
      {"query Q($v: [ID!]! = [\"x\"], $w: Int @d) @op { a }",
       "query Q@1:1 $v:[ID!]!=[str(x)] $w:Int {a@1:47};"},
      {"mutation M { a } subscription { b }", "mutation M@1:1 {a@1:14};subscription@1:18 {b@1:33};"},
      {"{ ...on T { a } ... @d { b } ...F @e }",
       "query@1:1 {...on T@1:3{a@1:13} ...on @1:17 @d{b@1:26} ...F@1:30 @e};"},
      {"{ a @include(if: $x) @skip }", "query@1:1 {a@1:3 @include(if:$x) @skip};"},
      {"fragment F on T { a } fragment F on U { b } { ...F }",
       "query@1:45 {...F@1:47};fragment F on U@1:23 {b@1:41};"},
      {"fragment F on T @d { a }", "fragment F on T@1:1 {a@1:22};"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(c.text), c.want) << c.text;
  }
}

TEST(Parse, MessagesAndPositions) {
  const struct {
    std::string text, want;
  } cases[] = {
      {"{ a } x", "unexpected \"x\" at 1:7"},
      {"{ a", "unexpected end of document at 1:4"},
      {"type Query { a: Int }", "unexpected \"type\" at 1:1"},
      {"{ a(x: \"\\q\") }", "bad escape at 1:8"},
      {"{ a(x: \"ab\ncd\") }", "unterminated string at 1:8"},
      {"{ a(x: \"ab\\", "unterminated string at 1:8"},
      {"{ a(x: \"\\u12\") }", "bad unicode escape at 1:8"},
      {"{ a(x: \"\\u12G4\") }", "bad unicode escape at 1:8"},
      {"{ a(x: \"\"\"abc) }", "unterminated block string at 1:8"},
      {"query($v: Int = $w) { a }", "variable in a constant position at 1:17"},
      {"{ a(x: [$w]) }", ""},
      {"{ \x7f }", "unexpected \"\\x7f\" at 1:3"},
      {"{ \xc3\xa9 }", "unexpected \"\xc3\x83\" at 1:3"},
      {"{ \x80 }", "unexpected \"\\u0080\" at 1:3"},
      {"{ a. }", "unexpected \".\" at 1:4"},
      {"query($v Int) { a }", "expected \":\", got \"Int\" at 1:10"},
      {"query(v: Int) { a }", "expected \"$\", got \"v\" at 1:7"},
      {"query($v: [Int) { a }", "expected \"]\", got \")\" at 1:15"},
      {"query Q a", "expected \"{\", got \"a\" at 1:9"},
      {"query", "expected \"{\", got \"\" at 1:6"},
      {"{ a(x 1) }", "expected \":\", got \"1\" at 1:7"},
      {"{ a { ... } }", "expected a name, got \"}\" at 1:11"},
      {"{ 1 }", "expected a name, got \"1\" at 1:3"},
      {"fragment F T { a }", "expected \"on\", got \"T\" at 1:12"},
      {"{ a(x: ) }", "unexpected \")\" at 1:8"},
      {"{ a(x: ", "unexpected \"\" at 1:8"},
      {"{ a(x: [1 ", "unexpected \"\" at 1:11"},
  };
  for (const auto& c : cases) {
    ParseResult r = Parse(c.text);
    if (c.want.empty()) {
      EXPECT_FALSE(r.Err) << c.text;
      continue;
    }
    ASSERT_TRUE(r.Err) << c.text;
    EXPECT_EQ(r.Err->Error(), c.want) << c.text;
  }
}

TEST(Parse, NestingLimitIsSharedAndExact) {
  auto nestedSets = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "{ a ";
    for (int i = 0; i < n; ++i) s += "} ";
    return s;
  };
  EXPECT_FALSE(Parse(nestedSets(256)).Err);
  auto r = Parse(nestedSets(257));
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Msg, "document nested deeper than 256 levels");
  EXPECT_EQ(r.Err->Pos, (Pos{1, 1 + 4 * 256}));

  auto typeRef = [](int brackets) {
    return "query($v: " + std::string(brackets, '[') + "Int" + std::string(brackets, ']') + ") { a }";
  };
  EXPECT_FALSE(Parse(typeRef(255)).Err);
  r = Parse(typeRef(256));
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Msg, "document nested deeper than 256 levels");

  // A field argument at the top level sits at depth 2: 254 list levels and
  // the scalar make 256.
  auto arg = [](int lists) {
    return "{ a(x: " + std::string(lists, '[') + "1" + std::string(lists, ']') + ") }";
  };
  EXPECT_FALSE(Parse(arg(254)).Err);
  EXPECT_TRUE(Parse(arg(255)).Err);

  // Hostile depths fail at once, without exhausting the stack.
  EXPECT_TRUE(Parse(std::string(1000000, '{')).Err);
  EXPECT_TRUE(Parse("{ a(x: " + std::string(1000000, '[')).Err);
  EXPECT_TRUE(Parse("query($v: " + std::string(100000, '[')).Err);
}

TEST(Parse, KeyIsTheAliasElseTheName) {
  auto r = Parse("{ x: a b }");
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Doc->Operations[0]->Sel[0].Field->Key(), "x");
  EXPECT_EQ(r.Doc->Operations[0]->Sel[1].Field->Key(), "b");
}
