// The parser and the field rules of validation against graphql-js: every
// corpus document that graphql-js parses (ASCII, LF line ends, none of this
// parser's leniencies) parses here into the same operations, fragments,
// names, aliases and positions, and validation fails the same documents at
// the same fields; of those that pass, the same documents are refused for
// fields that cannot be merged under one response key, naming the same
// keys (save where graphql-js asks one shape of the values of fields on two
// different object types, which the service's engine does not ask);
// operation and fragment names given to several definitions, and anonymous
// operations beside others, are found the same. Documents that graphql-js
// refuses are refused here too.
#include "gqlwire/gqlwire.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>

using namespace gqlwire;

namespace {

const char* kSDL = R"(
type Query { hello: String viewer: User repository: Repository node: Node search: [SearchItem] }
type User { login: String }
type Repository { name: String owner: User pulls: [PullRequest] }
interface Node { id: ID }
type PullRequest implements Node { id: ID title: String author: User }
type Issue implements Node { id: ID title: String labels: [User] }
union SearchItem = PullRequest | Issue
)";

Schema sameSchema() {
  Schema s = NewSchema("Query", "Mutation", std::make_shared<Plain>());
  s.Object("User", {F("login", "String")});
  s.Object("Repository", {F("name", "String"), F("owner", "User"), F("pulls", "[PullRequest]")});
  s.Object("PullRequest", {F("id", "ID"), F("title", "String"), F("author", "User")});
  s.Object("Issue", {F("id", "ID"), F("title", "String"), F("labels", "[User]")});
  s.Interface("Node", {"PullRequest", "Issue"}, {F("id", "ID")});
  s.Union("SearchItem", {"PullRequest", "Issue"});
  s.Object("Query", {F("hello", "String"), F("viewer", "User"), F("repository", "Repository"), F("node", "Node"),
                     F("search", "[SearchItem]")});
  return s;
}

const std::vector<std::string> kCorpus = {
    "{ hello }",
    "query Q { viewer { login } repository { name owner { login } pulls { title author { login } } } }",
    "query { r: repository { n: name } }\n",
    "mutation M { hello }",
    "subscription { hello }",
    "{ ...F node { ... on PullRequest { title } ...P } }\nfragment F on Query { hello }\nfragment P on Node { id }",
    "query($n: Int = 3, $s: [String!]!) { repository(name: $s, n: $n, o: {a: [1, 2.5, \"x\", true, null, E]}) { name } }",
    "{ hello @skip(if: true) viewer @include(if: false) { login } }",
    "# c\n{\n  hello, # trailing\n  viewer { login },\n}\n",
    "{ hello(s: \"\"\"abc\"\"\") }",
    "{ hello(s: \"a\\nb\\u0041\") }",
    "query A {\n  viewer {\n    login\n  }\n}\nquery B { hello }",
    "{ nope viewer { login x } hello { a } repository }",
    "{ search { title ... on Issue { title nope } } }",
    "{ node { id ... on PullRequest { author } } }",
    "{ a: viewer { b: login c: login } ... @include(if: true) { hello } }",
    "query Deep { repository { pulls { author { login } } owner { login } } }\nfragment Unused on User { login }",
    // Response keys: what merges and what conflicts.
    "{ x: hello x: viewer { login } }",
    "{ viewer { login } viewer { l: login } ... on Query { viewer { login: login } } }",
    "{ repository { pulls { title } } repository { pulls { id } } }",
    "{ repository { pulls { a: title } } repository { pulls { a: id } } }",
    "{ r: repository { p: pulls { t: title } } r: repository { p: pulls { t: id } } }",
    "{ search { ... on PullRequest { x: title } ... on Issue { x: id } } }",
    "{ search { ... on PullRequest { x: title } ... on Issue { x: title } } }",
    "{ search { ... on PullRequest { x: author { login } } ... on Issue { x: labels { login } } } }",
    "{ search { ... on PullRequest { a: author { login } } ... on Issue { a: id } } }",
    "{ search { ... on PullRequest { x: __typename } ... on Issue { x: title } } }",
    "{ node { id ... on PullRequest { id: title } } }",
    "{ node { ... on PullRequest { t: title } ... on Issue { t: title } } }",
    "{ node { ... on Node { i: id } ... on Issue { i: title } } }",
    "{ hello(s: \"a\") hello(s: \"a\") }",
    "{ hello(s: \"a\") hello(s: \"b\") }",
    "query($v: String) { hello(s: $v) hello(s: \"a\") }",
    "{ hello(a: {x: 1, y: 2}) hello(a: {y: 2, x: 1}) }",
    "{ hello(a: 1, b: 2) hello(b: 2, a: 1) }",
    "{ hello(a: 1) hello }",
    "{ x: __typename x: hello }",
    "{ ...A ...B }\nfragment A on Query { x: hello }\nfragment B on Query { x: viewer { login } }",
    "{ ...A ...A x: hello }\nfragment A on Query { x: hello }",
    "{ a: hello b: hello a: hello c: viewer { a: login b: login a: login } }",
    // Operation names.
    "query A { hello } query B { hello } query A { hello } mutation B { hello }",
    "{ hello } query A { hello }\n{ hello }",
    "query { hello } query { hello }",
    "query A { hello } subscription A { hello } fragment A on Query { hello }",
    "{ ...F } fragment F on Query { hello } fragment G on Query { hello } fragment F on Query { viewer { login } }",
    // Refused by both.
    "{ a",
    "{ a } }",
    "query Q(",
    "{ a(x: ) }",
    "fragment F { a }",
    "{ ...F @ }",
    "{ a: }",
    "{ a(x: $) }",
    "query ($v: ) { a }",
    "{ \"str\" }",
    "{ a(x: [1 }",
    "{ a(x: {b}) }",
    "{ ... }",
};

// Documents whose keys graphql-js refuses only because fields on two
// different object types answer values of different shapes. Such fields
// never both apply; the service's engine lets them differ, as the official
// command-line client's documents need (`state` on Issue and on
// PullRequest), and so does this one.
const std::map<std::string, std::string> kShapeAcrossObjects = {
    {"{ search { ... on PullRequest { x: title } ... on Issue { x: id } } }", "x"},
    {"{ search { ... on PullRequest { x: author { login } } ... on Issue { x: labels { login } } } }", "x"},
    {"{ search { ... on PullRequest { a: author { login } } ... on Issue { a: id } } }", "a"},
};

std::string at(Pos p) { return std::to_string(p.Line) + ":" + std::to_string(p.Column); }

void walk(const std::vector<Selection>& sel, json::Array& out) {
  for (const auto& s : sel) {
    if (s.Field) {
      out.emplace_back((s.Field->Alias.empty() ? "" : s.Field->Alias + ":") + s.Field->Name + "@" + at(s.Pos));
      walk(s.Field->Sel, out);
    } else if (s.Inline) {
      walk(s.Inline->Sel, out);
    }
  }
}

// This engine's view of a document, in the shape the script prints.
json::Value ours(const Schema& schema, const std::string& text) {
  json::Object r;
  ParseResult p = Parse(text);
  r["parses"] = !p.Err;
  if (p.Err) return r;
  json::Array ops, fields;
  for (const auto& op : p.Doc->Operations) {
    ops.emplace_back(op->Kind + (op->Name.empty() ? "" : " " + op->Name) + "@" + at(op->Pos));
    walk(op->Sel, fields);
  }
  for (const auto& [name, f] : p.Doc->Fragments) {
    ops.emplace_back("fragment " + name + "@" + at(f->Pos));
    walk(f->Sel, fields);
  }
  std::set<std::string> invalid, conflicts;
  if (!p.Doc->Operations.empty()) {
    for (const auto& e : schema.Validate(*p.Doc, *p.Doc->Operations[0])) {
      if (e->Code == CodeUndefinedField || e->Code == CodeSelectionOnLeaf || e->Code == CodeMissingSelection) {
        invalid.insert(at(e->Locations.at(0)));
      }
      if (e->Code == CodeFieldConflict) conflicts.insert(e->FieldName);
    }
  }
  std::set<std::string> clashes;
  for (const NameClash& c : p.Doc->Clashes) {
    if (!c.Name.empty()) clashes.insert("unique:" + c.Name);
    for (const Pos& place : c.At) {
      if (c.Name.empty()) clashes.insert("anonymous@" + at(place));
    }
  }
  for (const NameClash& c : p.Doc->FragmentClashes) clashes.insert("fragment:" + c.Name);
  json::Array inv, con, names;
  for (const auto& s : invalid) inv.emplace_back(s);
  for (const auto& s : conflicts) con.emplace_back(s);
  for (const auto& s : clashes) names.emplace_back(s);
  r["ops"] = std::move(ops);
  r["fields"] = std::move(fields);
  r["invalid"] = std::move(inv);
  r["conflicts"] = std::move(con);
  r["names"] = std::move(names);
  return r;
}

}  // namespace

TEST(GraphqlJs, ParserAndFieldRulesAgree) {
  json::Object input;
  input["sdl"] = kSDL;
  json::Array docs;
  for (const auto& d : kCorpus) docs.emplace_back(d);
  input["docs"] = std::move(docs);
  const std::string path = ::testing::TempDir() + "graphqljs_corpus.json";
  {
    std::ofstream f(path);
    f << json::ToString(input);
  }
  const std::string cmd = "NODE_PATH=/usr/share/nodejs node " QUAYSIDE_SOURCE_DIR "/tests/gqlwire/graphqljs_check.js " +
                          path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << "node with graphql-js (scripts/install-deps installs both) failed: " << out;
  json::ParseResult theirs = json::Parse(out);
  ASSERT_TRUE(theirs.ok && theirs.value.is_array()) << out;
  ASSERT_EQ(theirs.value.get_array().size(), kCorpus.size());
  const Schema schema = sameSchema();
  for (size_t i = 0; i < kCorpus.size(); ++i) {
    json::Value want = theirs.value.get_array()[i];
    if (auto it = kShapeAcrossObjects.find(kCorpus[i]); it != kShapeAcrossObjects.end()) {
      json::Array& keys = want.as_object()["conflicts"].as_array();
      ASSERT_EQ(json::ToString(json::Value(keys)), "[\"" + it->second + "\"]") << kCorpus[i];
      keys.clear();
    }
    EXPECT_EQ(json::ToString(ours(schema, kCorpus[i])), json::ToString(want)) << kCorpus[i];
  }
}
