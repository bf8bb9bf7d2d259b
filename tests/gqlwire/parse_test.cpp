// The parser: document structure, positions, leniencies, messages and the
// nesting limit.
#include "gqlwire/document.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace gqlwire;

namespace {

// Lines and columns both count from 1, and columns count bytes: after a three-byte byte order mark
// the first brace is at 1:4.
std::string at(Pos p) { return std::to_string(p.Line) + ":" + std::to_string(p.Column); }

// Appends to `out` and calls itself for list items and object fields. Each scalar kind except
// null, booleans and variables is wrapped in a tag, so the number 1, the string "1" and an enum
// value cannot print alike.
void dumpValue(const Value& v, std::string& out) {
  switch (v.Kind) {
    case ValueKind::Null: out += "null"; break;
    case ValueKind::Variable: out += "$" + v.Str; break;
    // Numbers are printed from the text the parser kept, not from a converted value, so `007` must
    // come back as int(007) and a lone `-` as int(-).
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
      // Fields print in the order held, with repeated names kept: `{k: null, k: E}` gives {k:null
      // k:enum(E)}.
      for (size_t i = 0; i < v.Obj.size(); ++i) {
        if (i) out += " ";
        out += v.Obj[i].Name + ":";
        dumpValue(v.Obj[i].Value, out);
      }
      out += "}";
      break;
  }
}

// Callers skip this for an empty list, so `a()` and `a` dump the same.
void dumpArgs(const std::vector<Arg>& args, std::string& out) {
  out += "(";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += " ";
    out += args[i].Name + ":";
    dumpValue(args[i].Value, out);
  }
  out += ")";
}

// Writes one selection set in source order, going down into fields and inline fragments but
// printing a named spread only by its name. The fragment behind the name is dumped once, on its
// own, so a fragment that spreads itself does not loop here.
void dumpSel(const std::vector<Selection>& sel, std::string& out) {
  out += "{";
  for (size_t i = 0; i < sel.size(); ++i) {
    const Selection& s = sel[i];
    if (i) out += " ";
    if (s.Field) {
      if (!s.Field->Alias.empty()) out += s.Field->Alias + ":";
      // The position is that of the whole selection, so with an alias it points at the alias: `{
      // x: a(p: 1) }` gives x:a@1:3.
      out += s.Field->Name + "@" + at(s.Pos);
      if (!s.Field->Args.empty()) dumpArgs(s.Field->Args, out);
    } else if (s.Inline) {
      // Without a type condition `On` is empty, which shows as "...on @1:17" with nothing before
      // the position.
      out += "...on " + s.Inline->On + "@" + at(s.Pos);
    } else {
      out += "..." + s.Spread + "@" + at(s.Pos);
    }
    for (const auto& d : s.Directives) {
      out += " @" + d.Name;
      if (!d.Args.empty()) dumpArgs(d.Args, out);
    }
    // A field's empty set is left out, since a leaf field has one too, while an inline fragment
    // prints its braces even when empty.
    if (s.Field && !s.Field->Sel.empty()) dumpSel(s.Field->Sel, out);
    if (s.Inline) dumpSel(s.Inline->Sel, out);
  }
  out += "}";
}

// The shorthand `{ a }` prints as a query without a name. Directives on the operation and on its
// variables are not printed, so a case such as `$w: Int @d) @op` shows only that they are accepted
// and skipped over.
void dumpOperation(const Operation& op, std::string& out) {
  out += op.Kind;
  if (!op.Name.empty()) out += " " + op.Name;
  out += "@" + at(op.Pos);
  for (const auto& v : op.Vars) {
    out += " $" + v.Name + ":" + v.Type;
    // The flag is tested rather than the value, because a default of `null` is a default and has
    // to show as "=null".
    if (v.HasDefault) {
      out += "=";
      dumpValue(v.Default, out);
    }
  }
  out += " ";
  dumpSel(op.Sel, out);
  out += ";";
}

// The position is that of the `fragment` keyword. As with operations, the definition's own
// directives are not printed.
void dumpFragment(const Fragment& f, std::string& out) {
  out += "fragment " + f.Name + " on " + f.On + "@" + at(f.Pos) + " ";
  dumpSel(f.Sel, out);
  out += ";";
}

// A compact text of a document: operations, then fragments by name.
std::string dump(const Document& doc) {
  std::string out;
  for (const auto& op : doc.Operations) dumpOperation(*op, out);
  // There is one entry for each name, and of two definitions the later one is held: with F on T
  // and then F on U, only the one on U is dumped.
  for (const auto& [name, f] : doc.Fragments) dumpFragment(*f, out);
  return out;
}

// A failure becomes text as well, so a structure case that does not parse shows the parser's
// message in the failed comparison instead of dereferencing a null document.
std::string parsed(std::string_view text) {
  ParseResult r = Parse(text);
  if (r.Err) return "error: " + r.Err->Error();
  return dump(*r.Doc);
}

// `want` is a dump in kStructures and an error message in kMessages, where an empty `want` means
// the text must parse.
struct TextCase {
  std::string text, want;
};

// Besides plain structure these pin the lenient readings: `12ab: 3` splits into the value 12 and a
// new argument `ab`, `1.2.3` is one float, and each half of an escaped surrogate pair becomes its
// own U+FFFD. The reading tests below reuse the texts, so a new case is also run through
// ReadOutline and Build.
const TextCase kStructures[] = {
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

// String errors point at the opening quote, not at the bad byte, hence column 8 for each of them.
// Errors at the end of the text point one past the last byte: `{ a(x: ` has 7 bytes and fails at
// 1:8. A byte above 0x7F is reported as the code point of the same number, so 0xC3 shows as
// U+00C3.
const TextCase kMessages[] = {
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

}  // namespace

TEST(Parse, StructuresAndPositions) {
  for (const auto& c : kStructures) {
    EXPECT_EQ(parsed(c.text), c.want) << c.text;
  }
}

TEST(Parse, MessagesAndPositions) {
  for (const auto& c : kMessages) {
    ParseResult r = Parse(c.text);
    // A variable inside an argument's list is allowed, in contrast to the case above it in the
    // table, where a variable stands as another variable's default.
    if (c.want.empty()) {
      EXPECT_FALSE(r.Err) << c.text;
      continue;
    }
    // The assertion has to come before `Err` is dereferenced. It ends the whole test, so the cases
    // after a text that wrongly parses are not run.
    ASSERT_TRUE(r.Err) << c.text;
    EXPECT_EQ(r.Err->Error(), c.want) << c.text;
  }
}

// Selection sets, type references and argument values are each taken to the last accepted depth
// and one past it, which would catch both a separate allowance for one of them and a limit that is
// off by one.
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
  // Each level is the 4 bytes `{ a `, so 256 accepted levels fill columns 1 to 1024 and the brace
  // that goes too deep is at column 1025.
  EXPECT_EQ(r.Err->Pos, (Pos{1, 1 + 4 * 256}));

  auto typeRef = [](int brackets) {
    return "query($v: " + std::string(brackets, '[') + "Int" + std::string(brackets, ']') + ") { a }";
  };
  // The named type inside the brackets takes a level of its own: 255 brackets and `Int` make 256,
  // and one more bracket is refused.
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
  // Values and type references nest through their own brackets, so each needs its own deep input
  // beside the one for selection sets.
  EXPECT_TRUE(Parse("{ a(x: " + std::string(1000000, '[')).Err);
  EXPECT_TRUE(Parse("query($v: " + std::string(100000, '[')).Err);
}

TEST(Parse, KeyIsTheAliasElseTheName) {
  auto r = Parse("{ x: a b }");
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Doc->Operations[0]->Sel[0].Field->Key(), "x");
  EXPECT_EQ(r.Doc->Operations[0]->Sel[1].Field->Key(), "b");
}

namespace {

// Bounds no document of these tests passes.
constexpr Bounds kLoose{1 << 30, size_t{1} << 40};

// Collects spread names in document order, repeats included, without following them into their
// fragments; partOf does that and drops the repeats.
void spreadsIn(const std::vector<Selection>& sel, std::vector<std::string>& out) {
  for (const auto& s : sel) {
    if (s.Field) spreadsIn(s.Field->Sel, out);
    if (s.Inline) spreadsIn(s.Inline->Sel, out);
    if (!s.Field && !s.Inline) out.push_back(s.Spread);
  }
}

// How many operations a document holds and the names among them, and among
// its fragments, that clash, with their places.
std::string names(const Document& doc) {
  // The count is read from its own member because a document made by Build holds at most the
  // chosen operation, yet must still report how many the text has.
  std::string out = "[" + std::to_string(doc.OperationCount);
  for (const NameClash& c : doc.Clashes) {
    out += " " + (c.Name.empty() ? std::string("(anonymous)") : c.Name);
    for (const Pos& p : c.At) out += "@" + at(p);
  }
  for (const NameClash& c : doc.FragmentClashes) {
    out += " fragment " + c.Name;
    for (const Pos& p : c.At) out += "@" + at(p);
  }
  return out + "]";
}

// What a reading for the operation should build, worked out from the whole
// document: the first operation of that name (without a name, the only one)
// and the fragments it reaches, and what the whole document holds of names.
std::string partOf(std::string_view text, std::string_view name) {
  // The whole text is parsed before the name is looked at, so a syntax error in an operation
  // nobody asked for is still the expected result.
  ParseResult r = Parse(text);
  if (r.Err) return "error: " + r.Err->Error();
  const Operation* op = nullptr;
  for (const auto& o : r.Doc->Operations) {
    // Without a name, two operations leave `op` null and only the names are returned. With a name,
    // the first match wins, so a second `query A` and the fragments only it spreads are left out.
    if (name.empty() ? r.Doc->Operations.size() == 1 : o->Name == name) {
      op = o.get();
      break;
    }
  }
  std::string out = names(*r.Doc);
  if (!op) return out;
  dumpOperation(*op, out);
  std::set<std::string> reached;
  std::vector<std::string> work;
  spreadsIn(op->Sel, work);
  while (!work.empty()) {
    const std::string f = work.back();
    work.pop_back();
    auto it = r.Doc->Fragments.find(f);
    // Skips names without a definition and names already reached. The second check is what ends
    // the loop when F spreads itself or G and H spread each other.
    if (it == r.Doc->Fragments.end() || !reached.insert(f).second) continue;
    spreadsIn(it->second->Sel, work);
  }
  // The set yields names in sorted order, which has to match the order in which dump prints a
  // built document's fragments, since the two texts are compared whole.
  for (const std::string& f : reached) dumpFragment(*r.Doc->Fragments.at(f), out);
  return out;
}

// Runs the two steps in their required order: the outline is read first and checked for an error,
// then handed over to Build with the same text. The result is put in the form partOf gives, so the
// two can be compared directly.
std::string readFor(std::string_view text, std::string_view name, const Bounds& bounds = kLoose) {
  Outline o = ReadOutline(text, name, bounds);
  if (o.Err()) return "error: " + o.Err()->Error();
  ParseResult r = Build(text, std::move(o));
  // Worded differently from an error of the outline, so that a fault found only while building
  // cannot match what partOf returns.
  if (r.Err) return "built with an error: " + r.Err->Error();
  std::string out = names(*r.Doc) + dump(*r.Doc);
  // partOf does not add this mark, so a match with it also shows that the bounds did not stop the
  // operation.
  if (!r.Doc->Operations.empty() && r.Doc->Operations[0]->TooLarge) out += " (too large)";
  return out;
}

}  // namespace

// Checks ReadOutline with Build against partOf, which starts from a full Parse, for each pairing
// of text and name. Malformed texts are included on purpose: both ways must give the same message
// and position.
TEST(Read, BuildsTheOperationAndTheFragmentsItReachesAsParseDoes) {
  std::vector<std::string> texts;
  for (const auto& c : kStructures) texts.push_back(c.text);
  for (const auto& c : kMessages) texts.push_back(c.text);
  // These cover what the tables lack: fragments reached through other fragments, fragments in
  // cycles, repeated and anonymous operations, and a syntax error that comes after the operation
  // asked for.
  for (const char* t : {
           "query A { a ...F } query B { b ... on T { ...G } } fragment F on T { ...H x } fragment G on T { g }"
           " fragment H on T { h } fragment U on T { ...F }",
           "fragment F on T { a } query A { ...F } fragment F on U { b ...F }",
           "{ a } { b ...F } fragment F on T { c }",
           "query A { a } query A { b ...F } fragment F on T { c }",
           "query A @d(x: [1 2]) { a(v: {k: [3]}) @e(y: 4) ...F @f } fragment F on T @g { f(z: \"long text long text\") }",
           "query A { a } mutation B { ...F } fragment F on T { b(l: [1, 2, 3]) } query C { x",
           "query A { a } fragment F on T { b ",
           "query A { a } fragment F on T { ...F } fragment G on T { ...H } fragment H on T { ...G }",
           "{ a } query B { b } { c } query B { d } query A { e } mutation B { f } subscription A { g }",
       }) {
    texts.push_back(t);
  }
  for (const std::string& text : texts) {
    // The empty name asks for the only operation, and "Nope" matches none, so there both sides
    // give just the count and the clashes.
    for (const char* name : {"", "A", "B", "C", "Q", "M", "Nope"}) {
      EXPECT_EQ(readFor(text, name), partOf(text, name)) << text << " for " << name;
    }
  }
}

TEST(Read, AnOperationPastItsBoundsIsNotBuilt) {
  // A field counts its key and its name, even when they are the same: a, b, c, e and `f: g` are
  // five fields of 1 + 1 bytes, which makes the 10.
  const std::string text = "query A { a b c ...F } query B { d } fragment F on T { e f: g }";
  // Six selections (the spread is one) and 10 bytes of keys and names in A
  // with F: at the bounds it is built, past either it is not, nor are its
  // fragments.
  EXPECT_EQ(readFor(text, "A", Bounds{6, 10}), partOf(text, "A"));
  // The operation keeps its kind, name and position but has an empty set, and the count still
  // covers both operations of the text.
  EXPECT_EQ(readFor(text, "A", Bounds{5, 10}), "[2]query A@1:1 {}; (too large)");
  EXPECT_EQ(readFor(text, "A", Bounds{6, 9}), "[2]query A@1:1 {}; (too large)");
  // B has one selection and 2 bytes, exactly its bounds, so the larger A beside it must not be
  // counted.
  EXPECT_EQ(readFor(text, "B", Bounds{1, 2}), partOf(text, "B"));
  // A syntax error anywhere still comes first.
  EXPECT_EQ(readFor(text + " {", "A", Bounds{1, 1}), "error: unexpected end of document at 1:66");

  // What the reading weighs: a million selections past the bounds weigh
  // nothing of what building them would hold, and what is built weighs
  // about what it holds, many times its text.
  std::string huge = "{";
  // Each round adds two selections, `viewer` and `login`, so the text holds two million against a
  // bound of 50000.
  for (int i = 0; i < 1000000; ++i) huge += " a:viewer{login}";
  huge += " }";
  const Bounds bounds{50000, size_t{16} << 20};
  EXPECT_LT(ReadOutline(huge, "", bounds).Weight(), 1024u);
  std::string fits = "{";
  // 20000 rounds make 40000 selections, under the bound of 50000, so this one is kept for
  // building.
  for (int i = 0; i < 20000; ++i) fits += " a:viewer{login}";
  fits += " }";
  const size_t weight = ReadOutline(fits, "", bounds).Weight();
  // The text is about 320 kB, so the weight has to lie between roughly 3.2 and 32 MB. The range is
  // wide because the aim is the order of size, not an exact figure.
  EXPECT_GT(weight, 10 * fits.size());
  EXPECT_LT(weight, 100 * fits.size());
}
