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
// A document sent to be run is read for the one operation it runs (Outline,
// then Build): read through first with nothing built, then built only as far
// as that operation reaches, and not at all when it is past its limits. What
// it holds never grows with the parts the operation does not use, nor with
// an operation that is refused for its size.
//
// Thread-safety: Parse, ReadOutline and Build touch only their own state; a
// Document is immutable once parsed and may be read by any number of threads.
#pragma once

#include "json/json.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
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
  // Set by Build for an operation whose reading found it past its bounds:
  // nothing of it is built but its kind, name and place, and the checks
  // refuse it as too large.
  bool TooLarge = false;
};

struct Fragment {
  std::string Name;
  std::string On;
  std::vector<Selection> Sel;
  gqlwire::Pos Pos;  // the keyword "fragment"
};

// Definitions of one document whose names break the rules names follow:
// several operations or several fragments under one name, or anonymous
// operations beside others (Name empty). Name is as an error shows it
// (Shown); At, where those definitions stand, in document order, the first
// kMaxClashPlaces of them.
struct NameClash {
  std::string Name;
  std::vector<gqlwire::Pos> At;
};
inline constexpr size_t kMaxClashPlaces = 1000;

// A fragment named where it is defined.
struct FragmentAt {
  std::string Name;
  gqlwire::Pos Pos;
};

struct Document {
  std::vector<std::unique_ptr<Operation>> Operations;
  // A later definition of a name replaces the earlier one (the document is
  // refused for it: FragmentClashes).
  std::map<std::string, std::unique_ptr<Fragment>, std::less<>> Fragments;
  // The kinds of its operations ("query", "mutation", "subscription").
  std::set<std::string, std::less<>> Kinds;
  // How many operations the whole document holds (Operations may hold only
  // the one it was built for), and the names among them that clash, in the
  // order of the first operation of each.
  size_t OperationCount = 0;
  std::vector<NameClash> Clashes;
  // The fragment names given to several fragments, in the order of the
  // first fragment of each.
  std::vector<NameClash> FragmentClashes;
  // Set when the document was built for one operation (Build): Operations
  // then holds that operation alone (none when the document has no such
  // operation) and Fragments those it reaches through spreads; and this,
  // the fragments of the whole document that reach a spread of themselves,
  // in the order of their definitions, as the cycle check finds them.
  std::optional<std::vector<FragmentAt>> Cyclic;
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

// What an operation may hold once its fragments are expanded: its
// selections, and the bytes of its response keys and field names. A reading
// counts each part of the operation and of the fragments it reaches once,
// which is never more than the expansion holds: past either, the operation
// is refused as too large whatever else the expansion holds.
struct Bounds {
  int64_t Selections = 0;
  size_t KeyBytes = 0;
};

// A document read through for one of its operations (the first named
// operationName, or, when that is empty, the only one: a document of several
// then has none to run) with nothing of it built: its first syntax error, or what Build needs to build it for that
// operation, and what that will hold.
class Outline {
 public:
  const std::optional<ParseError>& Err() const { return err_; }
  // The bytes the document built for the operation will hold, as the
  // reading counted its parts.
  size_t Weight() const { return weight_; }
  // The selections of the operation and the fragments it reaches, each
  // counted once (0 when they are past the bounds, as nothing is built).
  size_t Selections() const { return selections_; }

 private:
  friend Outline ReadOutline(std::string_view text, std::string_view operationName, const Bounds& bounds);
  friend ParseResult Build(std::string_view text, Outline outline);

  // Where a definition's first token is.
  struct Start {
    size_t Off = 0;
    gqlwire::Pos Pos;
  };
  std::optional<ParseError> err_;
  std::set<std::string, std::less<>> kinds_;
  size_t count_ = 0;
  std::vector<NameClash> clashes_, fragmentClashes_;
  std::optional<Start> op_;  // the operation read for
  std::string opKind_, opName_;
  bool tooLarge_ = false;
  std::vector<Start> fragments_;  // the fragments it reaches, in the order of their definitions
  std::vector<FragmentAt> cyclic_;
  size_t weight_ = 0;
  size_t selections_ = 0;
};

// Reads the whole text, checking its syntax as Parse does (the same first
// error), and counts what the operation and the fragments it reaches hold.
Outline ReadOutline(std::string_view text, std::string_view operationName, const Bounds& bounds);

// The document of an outline without an error, built from the same text: the
// operation (unbuilt when it is past the bounds) and the fragments it
// reaches, exactly as Parse would build them.
ParseResult Build(std::string_view text, Outline outline);

}  // namespace gqlwire
