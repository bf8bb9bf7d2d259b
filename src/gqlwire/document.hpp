// GraphQL documents: the parsed form of a request's query text, each node
// with its position, and the parser that builds it.
//
// The parser reads executable documents only (operations and fragments) in
// one pass with one token of lookahead. It is lenient where clients of the
// emulated service rely on it: empty selection sets, argument and variable
// lists, loose number shapes and raw block strings all parse. Nesting of
// selection sets, type references and values together is limited to 256
// levels, which bounds the parser's recursion for any input.
//
// Thread-safety: Parse touches only its own state; a Document is immutable
// once parsed and may be read by any number of threads.
#pragma once

#include "json/json.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gqlwire {

// A place in the query text: the line counted from 1, and the column counted
// in bytes from 1 (only LF starts a new line).
struct Pos {
  int Line = 0;
  int Column = 0;
  bool operator==(const Pos&) const = default;
};

struct ParseError {
  gqlwire::Pos Pos;
  std::string Msg;
  // The message with its position: "unexpected end of document at 3:1".
  std::string Error() const;
};

enum class ValueKind : int {
  Null = 0,
  Variable = 1,  // Str: the name without "$"
  Int = 2,       // Str: the token as written
  Float = 3,     // Str: the token as written
  String = 4,    // Str: the decoded text
  Boolean = 5,   // Bool
  Enum = 6,      // Str: the name
  List = 7,      // List
  Object = 8,    // Obj, in order, repeated names included
};

struct Arg;

// A literal or variable in the document.
struct Value {
  ValueKind Kind = ValueKind::Null;
  std::string Str;
  bool Bool = false;
  std::vector<gqlwire::Value> List;
  std::vector<Arg> Obj;
};

// One argument, or one entry of an input object.
struct Arg {
  std::string Name;
  gqlwire::Value Value;
};

struct Directive {
  std::string Name;
  std::vector<Arg> Args;
};

struct Selection;

struct Field {
  std::string Alias;
  std::string Name;
  std::vector<Arg> Args;
  std::vector<Selection> Sel;
  gqlwire::Pos Pos;
  // The response key: the alias when there is one, else the name.
  const std::string& Key() const { return Alias.empty() ? Name : Alias; }
};

struct InlineFragment {
  std::string On;  // empty: no type condition
  std::vector<Selection> Sel;
};

// Exactly one of Field, Inline and Spread is set.
struct Selection {
  std::unique_ptr<gqlwire::Field> Field;
  std::unique_ptr<InlineFragment> Inline;
  std::string Spread;
  std::vector<Directive> Directives;
  gqlwire::Pos Pos;  // the first token: a field's alias or name, or "..."
};

struct VarDef {
  std::string Name;
  std::string Type;  // normalised, such as [ID!]!
  gqlwire::Value Default;
  bool HasDefault = false;
};

struct Operation {
  std::string Kind;  // "query", "mutation" or "subscription"
  std::string Name;  // empty when anonymous
  std::vector<VarDef> Vars;
  std::vector<Selection> Sel;
  gqlwire::Pos Pos;  // the keyword, or the brace of a shorthand query
};

struct Fragment {
  std::string Name;
  std::string On;
  std::vector<Selection> Sel;
  gqlwire::Pos Pos;  // the keyword "fragment"
};

struct Document {
  std::vector<std::unique_ptr<Operation>> Operations;
  // A later definition of a name replaces the earlier one.
  std::map<std::string, std::unique_ptr<Fragment>, std::less<>> Fragments;
};

// What an error shows of a text the caller sent (a token, an argument, a
// variable, an id): the program's one rule, json::Shown (at most 4 KiB as
// written, cut between characters and marked "..."), so that one large value
// named by many errors does not fill the answer.
using json::kMaxShown;
using json::Shown;

// The deepest nesting of selection sets, type references and values that a
// document may reach.
inline constexpr int kMaxNesting = 256;

struct ParseResult {
  std::shared_ptr<const Document> Doc;  // set on success
  std::optional<ParseError> Err;        // set on failure
};

// Parses a whole document. The empty document parses into one with no
// operations and no fragments.
ParseResult Parse(std::string_view text);

}  // namespace gqlwire
