// The GraphQL engine: a schema of types and resolvers, validation and
// execution of parsed documents, the error model with its dialects, relay
// connections, and Serve, which turns a request body into a status and a
// response.
//
// Nothing a client sends can make the engine recurse or work without bound:
// the parser limits nesting, fragments are checked for cycles in one linear
// pass, an operation is measured with its fragments expanded before it is
// validated (at most 256 levels and 50,000 selections), a body's document is
// built only as far as its operation reaches and not at all once what it
// reaches passes those selections (Read, Prepare), and an execution
// counts its work against a budget and stops where it is spent. Repeated
// read fields of a query are answered once (beside each other, or on a
// value reached again by another path), values a selection never reads
// are never made (Any::Lazy), and the text of errors is bounded.
//
// Values: resolvers receive and return `Any`, which holds scalars, lists,
// string-keyed maps, tagged objects, or JSON records held by reference (a
// record of the host's world is read in place, never copied). Responses are
// built of fresh JSON values, so a response never shares anything with a
// record and may be written after the host's lock is released.
//
// Thread-safety: a Schema is built by one thread before use and is read-only
// afterwards; Execute and Serve may run concurrently. A Request belongs to one
// execution.
#pragma once

#include "gqlwire/document.hpp"
#include "json/json.hpp"

#include <any>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace gqlwire {

// ---- values -------------------------------------------------------------------

class Any;
using List = std::vector<Any>;
using Map = std::map<std::string, Any, std::less<>>;
struct Object;

// A value handed to or returned by a resolver.
//
// A value may also be deferred (Lazy): made by a function the first time
// anything looks at it, and kept from then on by every copy. Deferred values
// are seen through by every member below, so a reader never tells them from
// made ones; what no selection reads is never made.
class Any {
 public:
  enum class Kind { Null, Bool, Int, Float, String, List, Map, Object, JsonArray, Record };

  Any() = default;
  // A copy is made apart and then moved in (see copied), so a copy that
  // fails for lack of memory throws and leaves nothing half made.
  Any(const Any& o) : v_(copied(o.v_)) {}
  Any(Any&&) noexcept = default;
  Any& operator=(const Any& o) {
    v_ = copied(o.v_);
    return *this;
  }
  Any& operator=(Any&&) noexcept = default;
  ~Any() = default;
  Any(std::nullptr_t) {}
  Any(bool b) : v_(b) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Any(T i) : v_(fromIntegral(i)) {}
  Any(double d) : v_(d) {}
  Any(std::string s) : v_(std::move(s)) {}
  Any(std::string_view s) : v_(std::string(s)) {}
  Any(const char* s) : v_(std::string(s)) {}
  Any(gqlwire::List l);
  Any(gqlwire::Map m);
  Any(gqlwire::Object o);

  // A JSON value held by reference: the owner keeps it alive. Scalars are
  // copied out; arrays and objects are read in place.
  static Any Ref(std::shared_ptr<const json::Value> v);
  static Any Ref(std::shared_ptr<const json::Object> record);
  // A JSON value taken over by the engine.
  static Any FromJson(json::Value v);
  // A value made by make() when it is first looked at, at most once. make
  // runs later than the call that defers it (while the answer is built), so
  // it must own or share everything it reads; an exception it throws reaches
  // whoever looked, and the value then reads as null.
  static Any Lazy(std::function<Any()> make);
  // A list of `count` items, each made by item(i) when it is first looked
  // at (a Lazy of it, made when the item is first asked for and kept from
  // then on): a list as long as a pull request's reviews costs the items
  // read, not its length. It counts as made as many values as a List of
  // `count` items does. IfList makes every item.
  static Any Items(size_t count, std::function<Any(size_t)> item);

  Kind kind() const {
    const size_t index = made().v_.index();
    return index == kItemsIndex ? Kind::List : static_cast<Kind>(index);
  }
  bool IsNull() const { return kind() == Kind::Null; }
  const bool* IfBool() const { return std::get_if<bool>(&made().v_); }
  const int64_t* IfInt() const { return std::get_if<int64_t>(&made().v_); }
  const double* IfFloat() const { return std::get_if<double>(&made().v_); }
  const std::string* IfString() const { return std::get_if<std::string>(&made().v_); }
  const gqlwire::List* IfList() const;
  const gqlwire::Map* IfMap() const;
  const gqlwire::Object* IfObject() const;
  const json::Array* IfJsonArray() const;
  const json::Object* IfRecord() const;

  // Lists of either form: the number of items and one item.
  bool IsList() const { return kind() == Kind::List || kind() == Kind::JsonArray; }
  size_t ListSize() const;
  Any Item(size_t i) const;
  // A string-keyed map of either form (a Map or a record): the entry under
  // the key, null when absent or when this is no map.
  bool IsMap() const { return kind() == Kind::Map || kind() == Kind::Record; }
  Any Member(std::string_view key) const;

  // What the value shares with its copies: the list, map, tagged object or
  // JSON value it holds (made first, when deferred); null for a scalar.
  const void* Identity() const;

  // A hold on the value that does not keep it alive: Get gives back the
  // value itself (what it shares with its copies, a deferred value as it
  // is) while any copy of it is alive, and nothing once none is. A scalar
  // shares nothing and is held as it is.
  class Weak;
  Weak Hold() const;

 private:
  struct Deferred;
  struct Positional;
  using Variant = std::variant<std::monostate, bool, int64_t, double, std::string, std::shared_ptr<const gqlwire::List>,
                               std::shared_ptr<const gqlwire::Map>, std::shared_ptr<const gqlwire::Object>,
                               std::shared_ptr<const json::Array>, std::shared_ptr<const json::Object>,
                               std::shared_ptr<Deferred>, std::shared_ptr<Positional>>;

  // The variant's own copy constructor is not safe against a throwing
  // copy of its alternative (a text copied out of memory): libstdc++ takes
  // a variant of texts and shared pointers for one that is never valueless,
  // so when the copy throws, the half-made variant's destructor dispatches
  // on an index that names no alternative (undefined behaviour: in an
  // optimised build, a jump through a bad table entry). A copy built in
  // place from the alternative is either whole or never was.
  static Variant copied(const Variant& v);

  template <typename T>
  static Variant fromIntegral(T i) {
    if constexpr (std::is_unsigned_v<T>) {
      if (i > static_cast<uint64_t>(INT64_MAX)) return static_cast<double>(i);
    }
    return static_cast<int64_t>(i);
  }

  static constexpr size_t kDeferredIndex = 10;
  static constexpr size_t kItemsIndex = 11;
  // This value, or the value a deferred one made.
  const Any& made() const { return v_.index() == kDeferredIndex ? deferred() : *this; }
  const Any& deferred() const;

  Variant v_;
};

class Any::Weak {
 public:
  std::optional<Any> Get() const;

 private:
  friend class Any;
  Any scalar_;
  size_t index_ = 0;  // the alternative of a value that shares what it holds; 0: a scalar
  std::weak_ptr<const void> shared_;
};

// A value tagged with its concrete GraphQL type: what a resolver returns
// where the field's type is an interface or a union.
struct Object {
  std::string Type;
  Any Value;
};

// How many entries of lists, maps and tagged objects this thread has made
// so far: a count of the work of building values, which an execution
// charges to its budget (kValueCost each).
int64_t ValuesMade();
// Counts n more entries as made (n < 0: fewer). For a host that stands a
// form of its own in for values it would otherwise build (a long list made
// by position, only the page read ever made): it counts what those values
// would have counted, so its answers cost what they did.
void CountValuesMade(int64_t n);

// The value as fresh JSON for a response, in the given storage: maps with
// their keys in byte order, a tag's value in place of the tag.
json::Value ToJson(const Any& v, boost::json::storage_ptr sp = {});
// A JSON value copied for a response: objects with their keys in byte order.
json::Value ToJson(const json::Value& v, boost::json::storage_ptr sp = {});

// The default text form of a value, used wherever the engine shows a value
// in a message or reads a non-text value as text: 42, 2.5, 3e+09, true,
// [a b], map[k:v].
std::string TextForm(const Any& v);
// Shown(TextForm(v)), made from only as much of the text as it shows.
std::string ShownTextForm(const Any& v);

// ---- errors -------------------------------------------------------------------

using Code = std::string;

inline constexpr std::string_view CodeSyntax = "syntax";
inline constexpr std::string_view CodeBadBody = "bad_body";
inline constexpr std::string_view CodeNoOperation = "no_operation";
inline constexpr std::string_view CodeUnknownOperation = "unknown_operation";
inline constexpr std::string_view CodeUnsupportedOperation = "unsupported_operation";
// No operation name was given and the document holds several operations.
inline constexpr std::string_view CodeOperationNameRequired = "operation_name_required";
// Several operations of the document share a name (fact Operation).
inline constexpr std::string_view CodeDuplicateOperationName = "duplicate_operation_name";
// An anonymous operation stands beside others.
inline constexpr std::string_view CodeAnonymousOperation = "anonymous_operation";
// Several fragments of the document share a name (fact FragmentName).
inline constexpr std::string_view CodeDuplicateFragmentName = "duplicate_fragment_name";
inline constexpr std::string_view CodeFragmentCycle = "fragment_cycle";
inline constexpr std::string_view CodeUndefinedField = "undefined_field";
inline constexpr std::string_view CodeUndefinedType = "undefined_type";
inline constexpr std::string_view CodeUndefinedFragment = "undefined_fragment";
inline constexpr std::string_view CodeMissingSelection = "missing_selection";
inline constexpr std::string_view CodeSelectionOnLeaf = "selection_on_leaf";
inline constexpr std::string_view CodeResolver = "resolver";
inline constexpr std::string_view CodeCoercion = "coercion";
inline constexpr std::string_view CodeUnprocessable = "unprocessable";
inline constexpr std::string_view CodeInvalidCursor = "invalid_cursor";
inline constexpr std::string_view CodeNotFound = "not_found";
inline constexpr std::string_view CodeForbidden = "forbidden";
// An operation too large once its fragments are expanded.
inline constexpr std::string_view CodeTooLarge = "too_large";
// Two fields under one response key that cannot be merged into one.
inline constexpr std::string_view CodeFieldConflict = "field_conflict";
// Validation stopped: its errors filled the answer's error list.
inline constexpr std::string_view CodeTooManyErrors = "too_many_errors";
// Execution stopped: the operation used up its work budget, or its errors
// filled the answer's error list. Fields after that point answer null.
inline constexpr std::string_view CodeResourceLimits = "resource_limits";

// The message of CodeTooLarge.
inline constexpr std::string_view kTooLargeMessage =
    "Query is too large: more than 50000 selections or 256 levels once fragments are expanded";
inline constexpr int kMaxExpandedSelections = 50000;
inline constexpr std::string_view kTooManyErrorsMessage =
    "Too many validation errors, error limit reached. Validation aborted.";
inline constexpr std::string_view kResourceLimitsMessage = "Resource limits for this query exceeded.";

// The error list of one answer holds at most this much text (messages and
// paths, each error counted with a little more for its frame): a document
// that would list more stops there, so what one request can make the engine
// write does not grow with what it repeats.
inline constexpr size_t kMaxErrorBytes = size_t{32} << 20;


struct Error {
  gqlwire::Code Code;
  std::string Message;
  std::optional<json::Array> Path;  // keys and list positions, or a label path
  std::vector<gqlwire::Pos> Locations;
  std::string TypeName;
  std::string FieldName;
  std::string ArgName;
  std::string Value;
  std::string FragmentName;
  std::string Operation;
  std::string OperationKind;
  std::vector<std::string> Selections;
  // A field conflict as the service words it: the innermost response key
  // whose fields cannot merge, what differs ("field", "argument" or
  // "return_type"), and each side: a field's name, its arguments
  // ({name:"value as written",...}) or its type, each shown in bounds.
  std::string ConflictKey;
  std::string ConflictKind;
  std::vector<std::string> ConflictSides;

  // The message, or the code and the set facts:
  // "undefined_field typeName=Query fieldName=foo".
  std::string Text() const;
  // The set facts under their JSON names, keys in byte order.
  json::Object Facts() const;
};
using ErrorPtr = std::shared_ptr<Error>;

ErrorPtr NewError(std::string_view code);
ErrorPtr NotFound(std::string message);
ErrorPtr Forbidden(std::string message);
ErrorPtr Unprocessable(std::string message);
// An ordinary failure of a resolver (code "resolver").
ErrorPtr Fail(std::string message);

// One {"column", "line"} object per location; an empty list when none.
json::Array Locations(const Error& e);

// A JSON object that keeps the order in which its keys were first set.
class OrderedMap {
 public:
  // Appends the key the first time; a later Set replaces the value in place.
  void Set(std::string_view key, json::Value v);
  const json::Value* Get(std::string_view key) const;
  const json::Object& Json() const { return obj_; }
  json::Object& Json() { return obj_; }
  // The compact JSON text (keys in order, <, > and & escaped); false with
  // *err set when a value cannot be written.
  bool MarshalJSON(std::string& out, std::string* err = nullptr) const;

 private:
  json::Object obj_;
};

// Renders one error object of a response.
class Dialect {
 public:
  virtual ~Dialect() = default;
  virtual OrderedMap Render(const Error& e) const = 0;
};

// The standard GraphQL error shape: message, locations, path, and the code
// with the facts under extensions.
class Plain : public Dialect {
 public:
  OrderedMap Render(const Error& e) const override;
};

// ---- schema -------------------------------------------------------------------

class Schema;
struct Request;

// The evaluated arguments of one field occurrence.
struct Args {
  gqlwire::Map Values;

  const Any* Get(std::string_view name) const;
  // A 32-bit integer argument: absent, null or not a number gives the default
  // and no error; a number outside the signed 32-bit range the default and a
  // "coercion" error; a float is cut toward zero.
  std::pair<int64_t, ErrorPtr> Int(std::string_view name, int64_t def) const;
  // A text unchanged; absent or null the empty text; else the text form.
  std::string String(std::string_view name) const;
  // The text items of a list, or a single text as a list of one.
  std::vector<std::string> Strings(std::string_view name) const;
};

// What a resolver answers: a value, or an error that nulls its field.
struct Result {
  Any Value;
  ErrorPtr Err;
  Result() = default;
  template <typename T>
    requires std::constructible_from<Any, T>
  Result(T&& v) : Value(std::forward<T>(v)) {}
  Result(ErrorPtr e) : Err(std::move(e)) {}
};

using Resolver = std::function<Result(Request& req, const Any& parent, const Args& args)>;

struct FieldDef {
  std::string Name;
  std::string Returns;  // the type's name, without brackets or "!"
  bool List = false;
  gqlwire::Resolver Resolve;  // empty: the parent's entry under Name
};

struct Type {
  std::string Name;
  std::string Kind;  // SCALAR, ENUM, OBJECT, INTERFACE or UNION
  std::map<std::string, std::shared_ptr<FieldDef>, std::less<>> Fields;
  std::vector<std::string> order;       // field names in declaration order
  std::vector<std::string> Interfaces;  // interfaces that list this type
  std::vector<std::string> Possible;    // members of an interface or union
};

// A field definition from a type reference: [ID!]! is a list of ID.
FieldDef F(std::string name, std::string_view typeRef, Resolver resolve = nullptr);
// A resolver that always answers the value.
Resolver Const(Any value);
// A resolver that answers the parent's entry under another name.
Resolver Key(std::string name);

// An operation with its fragments expanded: the fields that would run, with
// @skip and @include applied and every fragment's fields in place whatever
// its type condition. Handed to the host's check after validation.
struct ExpandedField {
  const gqlwire::Field* Field = nullptr;
  std::vector<ExpandedField> Sel;
};

// The arguments of a field occurrence as its resolver would receive them.
Args FieldArgs(const Request& req, const gqlwire::Field& f);
// Those of the named arguments that are numbers (integers or floats), as
// FieldArgs would give them; texts and every other value are left out
// unread, so a host's check that reads page sizes of many fields never
// copies a large text handed to them.
Args FieldNumbers(const Request& req, const gqlwire::Field& f, std::initializer_list<std::string_view> names);

// The host's check of a validated operation (a cost limit, say): an error
// refuses the operation with no data. It runs while the document is
// prepared, before the host's lock: req carries the document's variables but
// no host context (Ctx is empty).
using Check = std::function<ErrorPtr(const Request& req, const std::vector<ExpandedField>& op)>;

// One execution of one document.
struct Request {
  std::any Ctx;                     // the host's context value
  const Document* Doc = nullptr;
  const Operation* Op = nullptr;
  std::shared_ptr<json::Object> Vars;  // defaults filled in
  std::vector<ErrorPtr> Errors;
  const Schema* schema = nullptr;

  // The work the execution has done, in the engine's units (see
  // Schema::WorkBudget). A resolver adds what it did beyond the fields the
  // engine counts for it: rows it walked, say.
  int64_t Spent = 0;
  void Charge(int64_t units);
  // Charges the bytes of stored text a resolver is about to scan (a filter
  // that reads every body, say), kScannedBytesPerUnit bytes a unit, before
  // it scans them. False once the budget is spent: the resolver then stops
  // scanning and returns, and the execution stops at its field.
  bool Scan(size_t bytes);
  // Whether the budget may stop the execution where it is: not while a
  // mutation that ran is answered.
  bool Bounded = true;

 private:
  uint64_t scanned_ = 0;
};

struct Response {
  std::optional<json::Object> Data;  // absent when execution never started
  std::vector<ErrorPtr> Errors;
  std::shared_ptr<const gqlwire::Dialect> dialect;
  // What each exception thrown inside a resolver said (its field answers
  // null with a resolver error): a fault of the host, for its log. An answer
  // with failures depends on more than the document and the data.
  std::vector<std::string> Failures;
  // The work the execution did, in the budget's units (0 when it never
  // started).
  int64_t Spent = 0;
  // The execution stopped once its data was past the host's answer room
  // (Schema::AnswerRoom): the response is not the document's answer.
  bool Outgrown = false;

  // {"data": …, "errors": [...]}, each part only when present, compact, keys
  // in the engine's order, <, > and & escaped. False with *err set when a
  // value cannot be written (a NaN, say).
  bool MarshalJSON(std::string& out, std::string* err = nullptr) const;
};

// A decoded request body.
struct Body {
  std::string Query;
  std::string OperationName;
  std::shared_ptr<json::Object> Variables;
};

// Bodies above this size are refused unread: the cap an HTTP host puts on
// every JSON body (a host that serves the engine over HTTP refuses larger
// ones before they reach it).
inline constexpr size_t kMaxBodyBytes = 16u << 20;

// How decoding a request body went.
struct BodyDecoding {
  bool ok = false;  // false: unreadable (or refused)
  // The scale refused what the decoded body would hold: it was not read.
  bool refused = false;
  // What its variables hold in memory, as weighed while they were built.
  size_t variablesWeight = 0;
};
// Decodes a request body; a scale, when given, weighs what the decoded body
// holds as it is built (json::Scale).
BodyDecoding DecodeBody(std::string_view bytes, Body& body, json::Scale* scale = nullptr);

inline constexpr int64_t kResolverCost = 8;
inline constexpr int64_t kMutationCost = 1200;
inline constexpr int64_t kValueCost = 4;
inline constexpr int64_t kArgumentBytesPerUnit = 256;
// A mutation stores what it is given: the arguments of a field of the
// mutation root weigh this many bytes a unit, charged before it runs. A
// stored megabyte costs tens of milliseconds under the lock (the body is
// checked, copied into the record and its event), so the default budget
// lets one document store about 15 MB.
inline constexpr int64_t kStoredBytesPerUnit = 4;
// Text scanned by a resolver (Request::Scan) and bytes the answer holds.
inline constexpr int64_t kScannedBytesPerUnit = 64;
inline constexpr int64_t kAnswerBytesPerUnit = 64;
// The data of one answer holds at most this much, counted as its values
// are made (the texts and the keys as they will be written, escapes
// included, and a few bytes an entry): a document that would answer more
// stops there with the resource-limits error.
inline constexpr size_t kMaxAnswerBytes = size_t{32} << 20;
inline constexpr int64_t kDefaultWorkBudget = 4'000'000;

class Schema {
 public:
  std::string Query;
  std::string Mutation;
  std::map<std::string, std::shared_ptr<gqlwire::Type>, std::less<>> Types;
  std::shared_ptr<const gqlwire::Dialect> Dialect;
  gqlwire::Check Check;  // optional
  // Runs around each field of the mutation root, its answer included
  // (optional): when answering the field throws, the host takes back what
  // it changed, so a mutation whose field answers null with an error has
  // changed nothing. A field inside its answer that fails answers null on
  // its own, and the mutation stands.
  std::function<json::Value(Request&, const std::function<json::Value()>& answer)> AroundMutation;

  // The work one execution may do, counted, never timed: every field it
  // answers and every list item costs 1, every resolver call
  // kResolverCost, every field of the mutation root kMutationCost, every
  // entry of a list or map made for it (by resolvers or deferred values)
  // kValueCost, a field answered again from an earlier identical one what
  // its copy holds, every kArgumentBytesPerUnit bytes of the arguments a
  // resolver is called with (their texts, and a few bytes an entry of their
  // lists and objects) one (kStoredBytesPerUnit for a field of the mutation
  // root), every kAnswerBytesPerUnit bytes the answer's data holds one
  // (copies of reused answers included), plus what resolvers Charge and
  // Scan and what Meter grows by. An execution that passes
  // the budget stops: the field where it passed answers null with one
  // resource-limits error, and no field after it runs.
  int64_t WorkBudget = kDefaultWorkBudget;
  // The host's own count of work (records read, say), read as fields begin;
  // what it grows by during an execution is charged to it. Optional.
  std::function<int64_t(const Request&)> Meter;
  // The bytes of text past which a query's answer is of no use to the host
  // (SIZE_MAX: none), read once as it begins. Optional. Once the answer's
  // data is known to be longer, the execution stops where it is, with no
  // error, and its response says Outgrown.
  std::function<size_t()> AnswerRoom;
  // The storage a query's answer is made in (the default storage when there
  // is none), asked once as it begins: the data, and the values kept to
  // answer fields asked again, take their room there. Optional.
  std::function<boost::json::storage_ptr()> AnswerStorage;

  void Scalar(std::string name);
  void Enum(std::string name);
  gqlwire::Type& Object(std::string name, std::vector<FieldDef> fields = {});
  void Union(std::string name, std::vector<std::string> members);
  gqlwire::Type& Interface(std::string name, std::vector<std::string> possible, std::vector<FieldDef> fields = {});
  // Adds or replaces a field of an object type, declaring the type when new.
  gqlwire::Type& Field(std::string_view typeName, FieldDef field);

  const gqlwire::Type* Lookup(std::string_view name) const;

  // Everything that refuses an operation before it runs: a missing root
  // type, fragment cycles anywhere in the document, an operation too large
  // once expanded, the selections that do not fit the schema, and response
  // keys whose fields cannot be merged into one.
  // A scale, when given, weighs what the errors hold as they are found;
  // once it refuses, validation stops, *overweight is set and no error is
  // given.
  std::vector<ErrorPtr> Validate(const Document& doc, const Operation& op, json::Scale* scale = nullptr,
                                 bool* overweight = nullptr) const;

  // Runs one operation of a parsed document. Variables may be null; the map
  // given gains the filled-in defaults.
  Response Execute(const Document& doc, std::string_view operationName, std::shared_ptr<json::Object> variables,
                   std::any context) const;
  // A request body to an HTTP status and a response: 400 for an unreadable
  // body or a blank query, else 200.
  std::pair<int, Response> Serve(std::string_view body, std::any context) const;

  // Serve in steps: Read decodes the body and reads its query through for
  // the operation it names, building nothing; Prepare builds what that
  // operation needs of the document (nothing when the reading refused it or
  // found it past its limits), chooses the operation, validates it and runs
  // the host's check. None of it needs data, so a caller may run it before
  // taking its lock, and may weigh a reading before it is built. Serve then
  // runs the prepared operation.
  struct Reading {
    std::optional<std::pair<int, Response>> refusal;  // the answer to a refused body or query
    // The scale refused what its decoded body would hold: nothing was read,
    // and a reading with more room may try again.
    bool overweight = false;
    Body body;
    Outline outline;
    size_t variablesWeight = 0;  // what its variables hold, as weighed
    // The bytes it holds and its document will hold once built (the text,
    // the variables and the built parts, as counted, not measured).
    size_t Weight() const;
    // What the errors that refuse its operation would hold, as counted, were
    // each of its selections to have one (a preparation may find more).
    size_t ErrorsWeight() const;
  };
  struct Prepared {
    std::optional<std::pair<int, Response>> refusal;  // the answer to a refused body, query or operation
    // The scale refused what its errors would hold: nothing was kept, and a
    // preparation with more room may try again.
    bool overweight = false;
    Body body;  // its query text goes once the document is built
    std::shared_ptr<const Document> doc;
    const Operation* op = nullptr;  // the operation chosen
    size_t weight = 0;
    // The bytes it holds, as counted: the variables, the document, a
    // refusal's errors.
    size_t Weight() const { return weight; }
  };
  // A scale, when given, weighs what the decoded body holds as it is built.
  Reading Read(std::string_view body, json::Scale* scale = nullptr) const;
  // A scale, when given, weighs what the errors that refuse the operation
  // hold as they are found (Validate).
  Prepared Prepare(Reading reading, json::Scale* scale = nullptr) const;
  Prepared Prepare(std::string_view body) const;
  std::pair<int, Response> Serve(Prepared prepared, std::any context) const;

  // A response holding only these errors.
  Response respond(std::vector<ErrorPtr> errors) const;

 private:
  // The operation to run, the variables with their defaults filled in, and
  // what refuses it before it runs (the choice, validation, the host check).
  struct Plan {
    const Operation* op = nullptr;
    std::shared_ptr<json::Object> vars;
    std::vector<ErrorPtr> refusal;
    bool overweight = false;  // the scale refused what its errors would hold
  };
  Plan plan(const Document& doc, std::string_view operationName, std::shared_ptr<json::Object> variables,
            json::Scale* scale = nullptr) const;
  Response run(const Document& doc, const Operation& op, std::shared_ptr<json::Object> vars, std::any context) const;
};

// A schema with the built-in scalars and the introspection types. Without a
// dialect the program stops: a schema always knows how to show its errors.
Schema NewSchema(std::string query, std::string mutation, std::shared_ptr<const Dialect> dialect);

// ---- connections ----------------------------------------------------------------

// Pages a list as a connection {totalCount, nodes, edges, pageInfo} by the
// arguments first, last, after and before. Its nodes and edges are made
// only when a selection reads them: counting a list costs no items.
Result Connect(const List& items, const Args& args);
// The same for a list of `count` items of which only those of the page are
// made, by item(index), and only once nodes or edges are read: a page costs
// its own items, not the list's. item runs after Connect returns (while the
// answer is built), so it must own or share what it reads; each index is
// made at most once.
Result Connect(size_t count, const Args& args, std::function<Any(size_t)> item);

// The cursor of the item at a zero-based index: Base64 of "cursor:" and the
// 1-based position.
std::string Cursor(int64_t index);

}  // namespace gqlwire
