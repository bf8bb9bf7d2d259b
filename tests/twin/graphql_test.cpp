// The twin's GraphQL schema in process: the GitHub dialect's error objects,
// node-limit counting, the declared type system, the constant and connection
// fields, and status-check rollups over a small world of check runs.
#include "twin/graphql/graphql.hpp"

#include "twin/registers.hpp"
#include "support/public_schema.hpp"
#include "twin/rgit_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

using namespace twin;

namespace {

// Gives an error in the service's form as JSON text. The text keeps the order of the keys, so the
// cases pin that order as well as the values.
std::string render(const gqlwire::Error& e) {
  std::string out;
  githubErrors{}.Render(e).MarshalJSON(out);
  return out;
}

// Makes an error of a code and lets the case fill in the parts its message is built from. Without
// a fill these parts keep their defaults, as for the codes whose message is fixed.
gqlwire::ErrorPtr err(std::string_view code, std::function<void(gqlwire::Error&)> fill = nullptr) {
  auto e = gqlwire::NewError(code);
  // An empty std::function has to be tested before the call, since calling it would throw.
  if (fill) fill(*e);
  return e;
}

// Takes JSON values and not strings, because a path mixes names with list positions, as {"a", 3}
// does below.
json::Array path(std::initializer_list<json::Value> items) {
  json::Array a;
  for (const auto& v : items) a.push_back(v);
  return a;
}

// Each expected text is compared byte for byte, with the keys in the order type, path, extensions,
// locations, message. Locations are written even when there are none, as an empty list. A path
// that was never set is left out, while one set to an empty array shows as "path":[]. A code added
// to the engine needs a case here to have its wording fixed.
TEST(GithubErrors, EveryCodeInTheServicesShape) {
  // Line and column differ, so a mix-up of the two would show. The syntax message writes them as
  // (2:5), and the locations put the column first.
  const gqlwire::Pos at{2, 5};
  struct Case {
    gqlwire::ErrorPtr e;
    const char* want;
  } cases[] = {
      {err(gqlwire::CodeBadBody), R"({"locations":[],"message":"Problems parsing JSON"})"},
      {err(gqlwire::CodeSyntax,
           [&](auto& e) {
             // The message holds quotes around a brace, which must come out escaped. The expected
             // text uses the raw string delimiter "j" because it contains a closing parenthesis
             // followed by a quote, which would end a plain raw string early.
             e.Message = "unexpected \"}\"";
             e.Locations = {at};
           }),
       R"j({"locations":[{"column":5,"line":2}],"message":"Parse error on unexpected \"}\" (2:5)"})j"},
      {err(gqlwire::CodeUndefinedField,
           [&](auto& e) {
             // The type and field names appear twice in the result, once in the message and once
             // as extensions for programs to read.
             e.Path = path({"query", "viewer", "nope"});
             e.Locations = {at};
             e.TypeName = "User";
             e.FieldName = "nope";
           }),
       R"({"path":["query","viewer","nope"],"extensions":{"code":"undefinedField","fieldName":"nope","typeName":"User"},)"
       R"("locations":[{"column":5,"line":2}],"message":"Field 'nope' doesn't exist on type 'User'"})"},
      {err(gqlwire::CodeMissingSelection,
           [&](auto& e) {
             e.FieldName = "viewer";
             e.TypeName = "User";
           }),
       R"({"extensions":{"code":"selectionMismatch","nodeName":"field 'viewer'","typeName":"User"},"locations":[],)"
       R"j("message":"Field must have selections (field 'viewer' returns User but has no selections. Did you mean 'viewer { ... }'?)"})j"},
      {err(gqlwire::CodeSelectionOnLeaf,
           [&](auto& e) {
             // The selections are listed in single quotes inside brackets, ['a'], and stand only
             // in the message; the extensions name just the field and its type.
             e.FieldName = "login";
             e.TypeName = "String";
             e.Selections = {"a"};
           }),
       R"({"extensions":{"code":"selectionMismatch","nodeName":"field 'login'","typeName":"String"},"locations":[],)"
       R"j("message":"Selections can't be made on scalars (field 'login' returns String but has selections ['a'])"})j"},
      {err(gqlwire::CodeUndefinedType, [](auto& e) { e.TypeName = "Gist"; }),
       R"({"extensions":{"code":"undefinedType","typeName":"Gist"},"locations":[],)"
       R"("message":"No such type Gist, so it can't be a fragment condition"})"},
      {err(gqlwire::CodeUndefinedFragment, [](auto& e) { e.FragmentName = "F"; }),
       R"({"extensions":{"code":"useAndDefineFragment","fragmentName":"F"},"locations":[],)"
       R"("message":"Fragment F was used, but not defined"})"},
      {err(gqlwire::CodeFragmentCycle, [](auto& e) { e.FragmentName = "F"; }),
       R"({"extensions":{"code":"infiniteLoop","fragmentName":"F"},"locations":[],"message":"Fragment F contains an infinite loop"})"},
      {err(gqlwire::CodeCoercion,
           [](auto& e) {
             // The value is kept as text, so a number beyond 32 bits such as 3000000000 is quoted
             // back exactly as it was sent.
             e.ArgName = "first";
             e.Value = "3000000000";
             e.TypeName = "Int";
           }),
       R"({"locations":[],"message":"Argument 'first' has an invalid value (3000000000). Expected type 'Int'."})"},
      {err(gqlwire::CodeInvalidCursor, [](auto& e) { e.Value = "bogus"; }),
       R"({"locations":[],"message":"`bogus` does not appear to be a valid cursor."})"},
      {err(gqlwire::CodeNoOperation), R"({"locations":[],"message":"An operation must be provided"})"},
      {err(gqlwire::CodeUnknownOperation, [](auto& e) { e.Operation = "a\"b\n"; }),
       R"({"locations":[],"message":"No operation named \"a\\\"b\\n\""})"},
      {err(gqlwire::CodeOperationNameRequired), R"({"locations":[],"message":"An operation name is required"})"},
      {err(gqlwire::CodeDuplicateOperationName,
           [&](auto& e) {
             // A name used twice is one error with two positions, one for each use, and not two
             // errors.
             e.Operation = "Q";
             e.Path = json::Array{};
             e.Locations = {at, at};
           }),
       R"({"path":[],"extensions":{"code":"uniquelyNamedOperations","operationName":"Q"},)"
       R"("locations":[{"column":5,"line":2},{"column":5,"line":2}],"message":"Operation name \"Q\" must be unique"})"},
      {err(gqlwire::CodeAnonymousOperation,
           [&](auto& e) {
             // Shares its extension code with the duplicate name above, but has no operationName,
             // since there is no name to give.
             e.Path = json::Array{};
             e.Locations = {at};
           }),
       R"({"path":[],"extensions":{"code":"uniquelyNamedOperations"},"locations":[{"column":5,"line":2}],)"
       R"("message":"Operation name is required when multiple operations are present"})"},
      {err(gqlwire::CodeDuplicateFragmentName,
           [&](auto& e) {
             e.FragmentName = "F";
             e.Path = json::Array{};
             e.Locations = {at, at};
           }),
       R"({"path":[],"extensions":{"code":"fragmentNotUnique","fragmentName":"F"},)"
       R"("locations":[{"column":5,"line":2},{"column":5,"line":2}],"message":"Fragment name \"F\" must be unique"})"},
      {err(gqlwire::CodeUnsupportedOperation, [](auto& e) { e.OperationKind = "subscription"; }),
       R"({"locations":[],"message":"Schema is not configured for subscription"})"},
      {gqlwire::NotFound("Could not resolve to a PullRequest with the number of 7."),
       R"({"type":"NOT_FOUND","locations":[],"message":"Could not resolve to a PullRequest with the number of 7."})"},
      {gqlwire::Forbidden("no"), R"({"type":"FORBIDDEN","locations":[],"message":"no"})"},
      {gqlwire::Unprocessable("first is not a number: x"),
       R"({"type":"UNPROCESSABLE","locations":[],"message":"first is not a number: x"})"},
      {gqlwire::Fail("broken"), R"({"locations":[],"message":"broken"})"},
      {err(gqlwire::CodeTooLarge, [](auto& e) { e.Message = std::string(gqlwire::kTooLargeMessage); }),
       R"({"locations":[],"message":"Query is too large: more than 50000 selections or 256 levels once fragments are expanded"})"},
      {err(gqlwire::CodeFieldConflict,
           [&](auto& e) {
             // The engine's own Message is set here and must not be used: the service's wording is
             // built from the key, the kind and the two sides. The kind "argument" gives "has an
             // argument conflict", and the sides are joined with "or" both in the message and in
             // the extension.
             e.FieldName = "a";
             e.Path = json::Array{};
             e.Locations = {at, at};
             e.Message = "Fields \"a\" conflict because they have differing arguments.";
             e.ConflictKey = "a";
             e.ConflictKind = "argument";
             e.ConflictSides = {"{number:\"41\"}", "{number:\"42\"}"};
           }),
       R"({"path":[],"extensions":{"code":"fieldConflict","conflicts":"{number:\"41\"} or {number:\"42\"}","fieldName":"a"},)"
       R"("locations":[{"column":5,"line":2},{"column":5,"line":2}],"message":"Field 'a' has an argument conflict: {number:\"41\"} or {number:\"42\"}?"})"},
      {err(gqlwire::CodeResourceLimits,
           [&](auto& e) {
             // The list position 3 has to stay a number in the path; a client walks the answer
             // with it.
             e.Path = path({"a", 3});
             e.Locations = {at};
             e.Message = std::string(gqlwire::kResourceLimitsMessage);
           }),
       R"({"type":"RESOURCE_LIMITS_EXCEEDED","path":["a",3],"locations":[{"column":5,"line":2}],"message":"Resource limits for this query exceeded."})"},
      {err(gqlwire::CodeTooManyErrors, [](auto& e) { e.Message = std::string(gqlwire::kTooManyErrorsMessage); }),
       R"({"locations":[],"message":"Too many validation errors, error limit reached. Validation aborted."})"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(*c.e), c.want) << c.e->Code;

  // A resolver's failure keeps its path and position, in the service's order.
  auto nf = gqlwire::NotFound("gone");
  nf->Path = path({"repository", "pullRequest"});
  nf->Locations = {at};
  EXPECT_EQ(render(*nf),
            R"({"type":"NOT_FOUND","path":["repository","pullRequest"],"locations":[{"column":5,"line":2}],"message":"gone"})");
}

// Only these five codes give an error a "type" key. The others, such as a plain Fail or a syntax
// error, are written without one, so an entry added here changes the shape of answers that clients
// already see.
TEST(GithubErrors, TypeMapHoldsTheResolverCodesAndTheLimits) {
  EXPECT_EQ(gqlErrorTypes(), (std::map<std::string, std::string, std::less<>>{
                                 {"forbidden", "FORBIDDEN"},
                                 {"max_node_limit", "MAX_NODE_LIMIT_EXCEEDED"},
                                 {"not_found", "NOT_FOUND"},
                                 {"resource_limits", "RESOURCE_LIMITS_EXCEEDED"},
                                 {"unprocessable", "UNPROCESSABLE"}}));
}

// ---- node limit -----------------------------------------------------------------------

// The count of a document's first operation, taken where the limit applies.
int64_t countOf(const std::string& doc, const std::string& vars = "{}") {
  // Counts without enforcing: the schema is a copy of this call's own, and its Check is replaced
  // by one that stores the count and returns no error, so even a document far above the limit is
  // counted in full.
  gqlwire::Schema s = gqlTwinSchema();
  // Stays -1 when the check was never reached, for instance because the document was refused
  // earlier. A document that does not parse gives -2. Neither can be mistaken for a count, which
  // is zero or more.
  int64_t count = -1;
  s.Check = [&](const gqlwire::Request& req, const std::vector<gqlwire::ExpandedField>& op) {
    // The operation arrives with its fragments expanded and its variables at hand, which is why
    // the cases with fragments, @skip and $n need no handling here.
    count = gqlCountNodes(req, op);
    return gqlwire::ErrorPtr();
  };
  auto parsed = gqlwire::Parse(doc);
  if (!parsed.Doc) return -2;
  auto r = json::Parse(vars);
  auto v = std::make_shared<json::Object>(r.value.get_object());
  s.Execute(*parsed.Doc, "", v, std::any());
  return count;
}

// Each connection counts its page size times the sizes of the pages around it. For 50 items with
// 10 comments each that is 50 + 50*10 = 550; for three levels of 100 it is 100 + 10,000 +
// 1,000,000 = 1,010,100. A connection that selects neither nodes nor edges counts nothing,
// whatever size it asks for.
TEST(NodeLimit, CountsAsTheServiceDocumentsIt) {
  const std::string pr = "nodes { ... on PullRequest { ";
  // A size that is missing, no number or beyond 32 bits counts as 100, a negative one as 0, and
  // 7.9 is cut to 7. A fragment spread twice counts twice, 10 + 10. In the last case three sizes
  // of 2147483647 multiply to about 9.9e27, past the 9.2e18 an int64_t holds, so the count must
  // stop at INT64_MAX and not wrap to a small or negative number that would pass the limit.
  struct Case {
    const char* name;
    std::string doc;
    std::string vars;
    int64_t want;
  } cases[] = {
      {"nested pages multiply",
       "{ search(first: 50) { " + pr + "comments(first: 10) { totalCount edges { node { id } } } } } } }", "{}", 550},
      {"no nodes or edges", "{ search(first: 100) { issueCount pageInfo { hasNextPage } } }", "{}", 0},
      {"no size", "{ search { nodes { __typename } } }", "{}", 100},
      {"last", "{ search(last: 7) { edges { cursor } } }", "{}", 7},
      {"first and last", "{ search(first: 5, last: 3) { nodes { __typename } } }", "{}", 3},
      {"negative", "{ search(first: -4) { nodes { __typename } } }", "{}", 0},
      {"float", "{ search(first: 7.9) { nodes { __typename } } }", "{}", 7},
      {"not a number", "{ search(first: \"x\") { nodes { __typename } } }", "{}", 100},
      {"beyond 32 bits", "{ search(first: 3000000000) { nodes { __typename } } }", "{}", 100},
      {"variable", "query($n: Int) { search(first: $n) { nodes { __typename } } }", R"({"n":40})", 40},
      {"aliases", "{ a: search(first: 10) { nodes { __typename } } b: search(first: 20) { edges { cursor } } }", "{}",
       30},
      {"fragments", "{ ...F ...F }\nfragment F on Query { search(first: 10) { nodes { __typename } } }", "{}", 20},
      {"skipped", "{ search(first: 10) @skip(if: true) { nodes { __typename } } }", "{}", 0},
      {"three levels",
       "{ search(first: 100) { " + pr +
           "comments(first: 100) { nodes { reactionGroups { users(first: 100) { nodes { login } } } } } } } } }",
       "{}", 1010100},
      {"saturates",
       "{ search(first: 2147483647) { " + pr + "comments(first: 2147483647) { nodes { reactionGroups { "
           "users(first: 2147483647) { nodes { login } } } } } } } } }",
       "{}", INT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(countOf(c.doc, c.vars), c.want) << c.name;
}

// Tests both sides of the border: 500,000 nodes pass and 500,001 are refused. The refusal comes
// with status 200 and an answer that has errors but no data.
TEST(NodeLimit, RefusesAboveHalfAMillion) {
  const gqlwire::Schema s = gqlTwinSchema();
  // Joins status and body into one text. No context is passed, as the refused document never gets
  // to a resolver; of the other only the absence of the limit error is checked.
  auto answer = [&](int n) {
    const std::string q = "{ search(first: " + std::to_string(n) + ") { nodes { __typename } } }";
    json::Object body;
    body["query"] = q;
    auto [status, v] = gqlAnswer(s, json::ToString(body), nullptr);
    return std::to_string(status) + " " + json::ToString(v, {json::Order::Insertion, true});
  };
  EXPECT_EQ(answer(500000).find("MAX_NODE_LIMIT"), std::string::npos);
  EXPECT_EQ(answer(500001),
            R"(200 {"errors":[{"type":"MAX_NODE_LIMIT_EXCEEDED","locations":[],"message":"This query requests up to )"
            R"(500,001 possible nodes which exceeds the maximum limit of 500,000."}]})");
}

// ---- the type system ----------------------------------------------------------------------

TEST(TwinSchema, DeclaresEveryTypeAndField) {
  // A deliberate change to the schema has to update these numbers: one new object type raises the
  // total, the count of OBJECT and the count of fields. The kinds must add up to the total, 20 + 3
  // + 72 + 9 + 5 = 109.
  const gqlwire::Schema s = gqlTwinSchema();
  std::map<std::string, int> kinds;
  size_t fields = 0;
  for (const auto& [name, t] : s.Types) {
    ++kinds[t->Kind];
    // The order list is counted, so a field declared again under its old name must keep a single
    // entry there for the sum to hold.
    fields += t->order.size();
  }
  EXPECT_EQ(s.Types.size(), 109u);
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"ENUM", 20}, {"INTERFACE", 3}, {"OBJECT", 72}, {"SCALAR", 9},
                                               {"UNION", 5}}));
  EXPECT_EQ(fields, 371u);
  // Each member knows its interfaces; the interfaces their members, in order.
  EXPECT_EQ(s.Lookup("Bot")->Interfaces, (std::vector<std::string>{"Actor", "Node"}));
  EXPECT_EQ(s.Lookup("User")->Interfaces, (std::vector<std::string>{"Actor", "RepositoryOwner", "Node"}));
  EXPECT_EQ(s.Lookup("Mannequin")->Interfaces, (std::vector<std::string>{"Actor"}));
  // The order of the fields is pinned because it is the order in which they were declared, the
  // interface's before the type's own.
  EXPECT_EQ(s.Lookup("Mannequin")->order, (std::vector<std::string>{"id", "login", "url", "avatarUrl"}));
  EXPECT_EQ(s.Lookup("Node")->Possible.size(), 11u);
  EXPECT_EQ(s.Lookup("PullRequest")->order.size(), 55u);
  EXPECT_EQ(s.Lookup("PullRequest")->order.back(), "viewerDidAuthor");
  // The four fields common to connections come first, and the counts that only this connection has
  // are added behind them.
  EXPECT_EQ(s.Lookup("StatusCheckRollupContextConnection")->order,
            (std::vector<std::string>{"totalCount", "nodes", "edges", "pageInfo", "checkRunCount",
                                      "checkRunCountsByState", "statusContextCount", "statusContextCountsByState"}));
}

// Fields under one response key, as the service's engine judges them: two
// that can both apply to one object must be the same field with the same
// arguments (and a value of one shape); two on different object types never
// both apply and may differ in name, arguments and type.
TEST(TwinSchema, ResponseKeysMergeAsTheServiceMergesThem) {
  // Runs each document on an empty store, since only the check of the selections is of interest. A
  // document that is let through may still answer null or NOT_FOUND for what the store does not
  // hold.
  const gqlwire::Schema s = gqlTwinSchema();
  runtime::Store store;
  runtime::Ctx ctx;
  ctx.Store = &store;
  // The prefixes leave their braces open, and each case closes them, so the number of closing
  // braces in a case depends on the prefix it starts with.
  const std::string repo = "{ repository(owner: \"o\", name: \"r\") { ";
  const std::string either = repo + "issueOrPullRequest(number: 1) { ";
  const std::string node = "{ node(id: \"x\") { ";
  const std::string search = "{ search(query: \"\") { nodes { ";
  struct Case {
    std::string doc;
    const char* refusal;  // the message, or null when the document runs
  } cases[] = {
      // One type: one field with one set of arguments.
      {repo + "a: name a: name } }", nullptr},
      {repo + "a: name a: url } }", "Field 'a' has a field conflict: name or url?"},
      {repo + "issue(number: 1) { id } issue(number: 2) { id } } }",
       "Field 'issue' has an argument conflict: {number:\"1\"} or {number:\"2\"}?"},
      {repo + "i: issue(number: 1) { id } i: issue(number: 1) { id: title } } }",
       "Field 'id' has a field conflict: id or title?"},
      // Two object types: name, arguments and type may differ.
      {either + "__typename ...on Issue{id,number,title,state} ...on PullRequest{id,number,title,state} } } }", nullptr},
      {either + "... on Issue { x: title } ... on PullRequest { x: number } } } }", nullptr},
      {either + "... on Issue { x: labels(first: 1) { totalCount } } ... on PullRequest { x: commits(last: 2) { totalCount } } } } }",
       nullptr},
      {either + "... on Issue { x: author { login } } ... on PullRequest { x: reactionGroups { content } } } } }", nullptr},
      {either + "... on Issue { x: repository { name } } ... on PullRequest { x: title } } } }", nullptr},
      // ... but each still merges with what shares its type.
      {either + "... on Issue { x: title } ... on PullRequest { x: number } ... on Issue { x: body } } } }",
       "Field 'x' has a field conflict: title or body?"},
      {repo + "a: issueOrPullRequest(number: 1) { ... on Issue { s: state } } "
              "a: issueOrPullRequest(number: 1) { ... on PullRequest { s: state } } } }",
       nullptr},
      {repo + "a: issueOrPullRequest(number: 1) { ... on Issue { s: state } } "
              "a: issueOrPullRequest(number: 1) { ... on Issue { s: title } } } }",
       "Field 's' has a field conflict: state or title?"},
      // An interface and its object both apply.
      {node + "id ... on Issue { id } } }", nullptr},
      {node + "... on Node { i: id } ... on Issue { i: title } } }", "Field 'i' has a field conflict: id or title?"},
      {"{ viewer { ... on User { l: name } ... on Actor { l: login } } }", "Field 'l' has a field conflict: login or name?"},
      // A union's members are two object types; the union applies to both.
      {search + "... on Issue { s: state } ... on PullRequest { s: state } } } }", nullptr},
      {search + "... on Issue { n: title } ... on PullRequest { n: number } } } }", nullptr},
      {search + "s: __typename ... on Issue { s: state } } } }", "Field 's' has a field conflict: __typename or state?"},
  };
  for (const Case& c : cases) {
    json::Object body;
    body["query"] = c.doc;
    const auto [status, v] = gqlAnswer(s, json::ToString(body), &ctx);
    const std::string answer = json::ToString(v);
    const json::Object& o = v.as_object();
    // An accepted document must have a "data" member, even if what is in it is null, and no
    // conflict anywhere in its text. The answer may hold other errors beside it.
    if (!c.refusal) {
      EXPECT_TRUE(o.contains("data")) << c.doc << "\n" << answer;
      EXPECT_EQ(answer.find("fieldConflict"), std::string::npos) << c.doc << "\n" << answer;
      continue;
    }
    // A conflict stops the document before it runs, so there is no "data" member at all, not even
    // a null one.
    EXPECT_FALSE(o.contains("data")) << c.doc << "\n" << answer;
    // When there are no errors to look at, the whole answer takes the place of the message in the
    // comparison, so the failure shows what came instead.
    const json::Value* first = o.contains("errors") ? &o.at("errors").as_array().at(0) : nullptr;
    // Serializing the message adds quotes and escapes, so the expected text goes through
    // StringLiteral to get the same ones.
    EXPECT_EQ(first ? json::ToString(first->as_object().at("message")) : answer, json::StringLiteral(c.refusal))
        << c.doc;
  }
}

// ---- fields over a small world ----------------------------------------------------------

// The twin's schema whose node field answers test values by id, so that
// fields below the roots can be reached before their resolvers exist.
class Fields : public ::testing::Test {
 protected:
  // Declaring Query.node again replaces the real lookup with one in the values map. The resolver
  // holds the fixture's address, which works because the schema is a member and ends with it.
  void SetUp() override {
    schema = gqlTwinSchema();
    schema.Field("Query", gqlwire::F("node", "Node", [this](gqlwire::Request&, const gqlwire::Any&,
                                                             const gqlwire::Args& args) -> gqlwire::Result {
                   auto it = values.find(args.String("id"));
                   // An id that no test value has answers null without an error, unlike the twin's
                   // own node field with its NOT_FOUND.
                   if (it == values.end()) return nullptr;
                   return it->second;
                 }));
    // The context only points at the store. Classes derived from this one have to run this SetUp
    // first, or the resolvers would look for records through an unset pointer.
    ctx.Store = &store;
  }

  // Stores a record under an id together with the type name that fragments such as "... on
  // PullRequest" are matched against. The record reaches the field resolvers as written, without
  // the projection a stored record would pass through, so its keys are the GraphQL names. Using an
  // id again replaces its value.
  void value(const std::string& id, const std::string& type, const std::string& record) {
    values[id] = gqlwire::Object{type, gqlwire::Any::Ref(std::shared_ptr<const json::Object>(rgit_test::Rec(record)))};
  }

  // The whole answer, as the endpoint writes it.
  std::string ask(const std::string& q) {
    json::Object body;
    body["query"] = q;
    auto [status, v] = gqlAnswer(schema, json::ToString(body), &ctx);
    // The status is dropped. Insertion order keeps the keys as the document selected them, so the
    // expected texts must follow the order of the selection.
    return json::ToString(v, {json::Order::Insertion, true});
  }

  gqlwire::Schema schema;
  std::map<std::string, gqlwire::Any> values;
  runtime::Store store;
  runtime::Ctx ctx;
};

// The record stores a telling value for each constant field, and the answer must not show it:
// autoMergeRequest is null and isInMergeQueue false whatever is stored. Two fields beside them
// prove that the record is read at all: mergeable gives back "whatever", and includesCreatedEdit
// is true on a comment while on a review it is always false.
TEST_F(Fields, ConstantsIgnoreStoredValues) {
  value("pr", "PullRequest",
        R"({"autoMergeRequest":{"mergeMethod":"SQUASH"},"isInMergeQueue":true,"isMergeQueueEnabled":true,)"
        R"("baseRef":{"name":"main","branchProtectionRule":{"requiresStrictStatusChecks":true}},)"
        R"("baseRepository":{"name":"r","parent":{"name":"up"}},"mergeable":"whatever"})");
  value("review", "PullRequestReview", R"({"includesCreatedEdit":true})");
  value("comment", "IssueComment", R"({"includesCreatedEdit":true})");
  EXPECT_EQ(ask("{ pr: node(id: \"pr\") { ... on PullRequest { autoMergeRequest { mergeMethod } isInMergeQueue "
                "isMergeQueueEnabled baseRef { name branchProtectionRule { requiresStrictStatusChecks } } "
                "baseRepository { name parent { name } } mergeable } } "
                "review: node(id: \"review\") { ... on PullRequestReview { includesCreatedEdit } } "
                "comment: node(id: \"comment\") { ... on IssueComment { includesCreatedEdit } } }"),
            R"({"data":{"pr":{"autoMergeRequest":null,"isInMergeQueue":false,"isMergeQueueEnabled":false,)"
            R"("baseRef":{"name":"main","branchProtectionRule":null},"baseRepository":{"name":"r","parent":null},)"
            R"("mergeable":"whatever"},"review":{"includesCreatedEdit":false},"comment":{"includesCreatedEdit":true}}})");
}

// Connections are made from what the record holds, either a plain list or an object with nodes,
// and both must give the same page.
TEST_F(Fields, ConnectionFieldsPageWhatTheRecordStores) {
  value("list", "PullRequest", R"({"commits":[{"commit":{"oid":"a"}},{"commit":{"oid":"b"}},{"commit":{"oid":"c"}}]})");
  // The stored totalCount of 99 is wrong on purpose: the expected count is 3, that of the nodes
  // themselves.
  value("object", "PullRequest", R"({"commits":{"nodes":[{"commit":{"oid":"a"}},{"commit":{"oid":"b"}},)"
                                 R"({"commit":{"oid":"c"}}],"totalCount":99}})");
  // A text or a number where a list belongs, and a missing field such as comments here, give an
  // empty connection and no error.
  value("text", "Issue", R"({"labels":"bug","assignees":7})");
  const std::string sel =
      "commits(first: 2) { totalCount nodes { commit { oid abbreviatedOid } } pageInfo { hasNextPage endCursor } }";
  const std::string page =
      R"({"commits":{"totalCount":3,"nodes":[{"commit":{"oid":"a","abbreviatedOid":"a"}},)"
      R"({"commit":{"oid":"b","abbreviatedOid":"b"}}],"pageInfo":{"hasNextPage":true,"endCursor":"Y3Vyc29yOjI="}}})";
  EXPECT_EQ(ask("{ node(id: \"list\") { ... on PullRequest { " + sel + " } } }"), R"({"data":{"node":)" + page + "}}");
  EXPECT_EQ(ask("{ node(id: \"object\") { ... on PullRequest { " + sel + " } } }"), R"({"data":{"node":)" + page + "}}");
  EXPECT_EQ(ask("{ node(id: \"text\") { ... on Issue { labels { totalCount } assignees { totalCount } "
                "comments { totalCount nodes { id } } } } }"),
            R"({"data":{"node":{"labels":{"totalCount":0},"assignees":{"totalCount":0},)"
            R"("comments":{"totalCount":0,"nodes":[]}}}})");
}

// A bad paging argument makes only its own connection null; the number beside it is still
// answered. The three errors differ in kind: text for a number is UNPROCESSABLE, while a bad
// cursor and a number beyond 32 bits carry no type.
TEST_F(Fields, PagingArgumentsFailTheirFieldOnly) {
  value("pr", "PullRequest", R"({"number":7})");
  struct Case {
    const char* args;
    const char* error;
  } cases[] = {
      {"first: \"x\"", R"({"type":"UNPROCESSABLE","path":["node","labels"],"locations":[{"column":48,"line":1}],)"
                       R"("message":"first is not a number: x"})"},
      {"after: \"bogus\"", R"({"path":["node","labels"],"locations":[{"column":48,"line":1}],)"
                           R"("message":"`bogus` does not appear to be a valid cursor."})"},
      {"first: 3000000000", R"({"path":["node","labels"],"locations":[{"column":48,"line":1}],)"
                            R"("message":"Argument 'first' has an invalid value (3000000000). Expected type 'Int'."})"},
  };
  // The column of 48 in the expected errors is where "labels" starts in this document. Any change
  // to the text before it, even to the id "pr", moves it and has to be carried over to the cases.
  for (const auto& c : cases) {
    EXPECT_EQ(ask(std::string("{ node(id: \"pr\") { ... on PullRequest { number labels(") + c.args +
                  ") { totalCount } } } }"),
              std::string(R"({"data":{"node":{"number":7,"labels":null}},"errors":[)") + c.error + "]}")
        << c.args;
  }
  // The empty project items validate their arguments too.
  EXPECT_EQ(ask("{ node(id: \"pr\") { ... on PullRequest { projectItems(last: \"y\") { totalCount } } } }"),
            R"({"data":{"node":{"projectItems":null}},"errors":[{"type":"UNPROCESSABLE","path":["node","projectItems"],)"
            R"("locations":[{"column":41,"line":1}],"message":"last is not a number: y"}]})");
}

// The short form is the first seven characters, so "0123456789..." gives "0123456". An oid that is
// shorter is given whole, and one that is no text gives an empty string, not null.
TEST_F(Fields, AbbreviatedOids) {
  value("long", "PullRequest", R"({"mergeCommit":{"oid":"0123456789abcdef0123456789abcdef01234567"}})");
  value("short", "PullRequest", R"({"mergeCommit":{"oid":"abcde"}})");
  value("none", "PullRequest", R"({"mergeCommit":{"oid":5}})");
  for (const auto& [id, want] : std::map<std::string, std::string>{
           {"long", "\"0123456\""}, {"short", "\"abcde\""}, {"none", "\"\""}}) {
    EXPECT_EQ(ask("{ node(id: \"" + id + "\") { ... on PullRequest { mergeCommit { abbreviatedOid } } } }"),
              R"({"data":{"node":{"mergeCommit":{"abbreviatedOid":)" + want + "}}}}")
        << id;
  }
}

// The eight reaction groups come in a fixed order with zero counts even though the record stores a
// HEART group of its own, and the stored project item does not show either.
TEST_F(Fields, ReactionGroupsAndProjectItemsAreFixed) {
  value("pr", "PullRequest", R"({"reactionGroups":[{"content":"HEART"}],"projectItems":[{"id":"x"}]})");
  EXPECT_EQ(ask("{ node(id: \"pr\") { ... on PullRequest { reactionGroups { content users(first: 3) { totalCount "
                "nodes { login } pageInfo { hasNextPage startCursor } } createdAt viewerHasReacted } "
                "projectItems { totalCount nodes { id } } } } }"),
            [] {
              // Builds the eight expected groups in place. An empty page has no start cursor, so
              // startCursor is null and not an empty string.
              std::string groups;
              for (const char* c : {"THUMBS_UP", "THUMBS_DOWN", "LAUGH", "HOORAY", "CONFUSED", "HEART", "ROCKET", "EYES"}) {
                groups += std::string(groups.empty() ? "" : ",") + R"({"content":")" + c +
                          R"(","users":{"totalCount":0,"nodes":[],"pageInfo":{"hasNextPage":false,"startCursor":null}},)"
                          R"("createdAt":null,"viewerHasReacted":false})";
              }
              return R"({"data":{"node":{"reactionGroups":[)" + groups +
                     R"(],"projectItems":{"totalCount":0,"nodes":[]}}}})";
            }());
}

// ---- status checks ------------------------------------------------------------------------

class StatusChecks : public Fields {
 protected:
  // The base has to be set up first, as it makes the schema and ties the store to the context.
  // Runs go into the store, where a rollup looks for them; pull requests go into the values map
  // and name the commit by its sha.
  void SetUp() override {
    Fields::SetUp();
    // Each commit of the world with its runs: id, status, conclusion.
    run(5, "c0ffee1", "completed", "success", R"(,"app":{"name":"CI","slug":"ci"},"started_at":"")");
    // Ids are put in falling order here and mixed below for "fail1", so the rising order expected
    // later cannot come from the order of insertion. The sha is in upper case while its partner's
    // is not, and both must land in one rollup.
    run(12, "PENDING1", "in_progress", "");
    run(11, "pending1", "completed", "success");
    run(21, "fail1", "completed", "success");
    run(23, "fail1", "in_progress", "");
    run(22, "fail1", "completed", "timed_out");
    run(31, "bare1", "completed", "");
    run(32, "bare1", "queued", "");
    // Same commit, other repository. Its failure would turn the rollup of "other1" red if runs
    // were matched by sha alone.
    run(41, "other1", "completed", "failure", "", "someone/else");
    run(42, "other1", "completed", "success");
    run(51, "two1", "completed", "neutral");
    run(52, "two1", "completed", "skipped");
    // Each sha can be reached in two ways, as the head of a pull request and as its merge commit,
    // and each way brings the repository along under "__repository". For "none1" no run is stored.
    // The pull requests spell the owner "TB-Owner", so the repository too must be compared without
    // regard to letter case.
    for (const char* sha : {"c0ffee1", "pending1", "fail1", "bare1", "other1", "two1", "none1"}) {
      value(std::string("pr-") + sha, "PullRequest",
            std::string(R"({"headRefOid":")") + sha + R"(","__repository":"TB-Owner/tb-repo"})");
      value(std::string("commit-") + sha, "PullRequest",
            std::string(R"({"mergeCommit":{"oid":")") + sha + R"(","__repository":"tb-owner/tb-repo"}})");
    }
    value("pr-unnamed", "PullRequest", R"({"headRefOid":"c0ffee1"})");
    value("checks", "PullRequest", R"({"commits":[{"commit":{"oid":"c0ffee1","__repository":"tb-owner/tb-repo"}}]})");
  }

  // Puts one check run under its id. The record has no field of its own for the repository, which
  // shows only inside its urls.
  void run(int id, const std::string& sha, const std::string& status, const std::string& conclusion,
           const std::string& extra = "", const std::string& repo = "tb-owner/tb-repo") {
    std::string rec = R"({"id":)" + std::to_string(id) + R"(,"node_id":"CR_)" + std::to_string(id) +
                      R"(","head_sha":")" + sha + R"(","name":"check )" + std::to_string(id) + R"(","status":")" +
                      status + R"(","url":"https://api.example.com/repos/)" + repo + "/check-runs/" +
                      std::to_string(id) + R"(","html_url":"https://example.com/)" + repo + "/runs/" +
                      std::to_string(id) + R"(","details_url":"https://ci.example.com/)" + std::to_string(id) + "\"";
    // An empty conclusion is left out altogether, the way a run that has not finished is stored
    // here.
    if (!conclusion.empty()) rec += R"(,"conclusion":")" + conclusion + "\"";
    rec += extra + "}";
    store.Put(kRegCheckRun, std::to_string(id), rgit_test::Rec(rec));
  }

  // state, run ids in order and the non-zero counts of a pull request's rollup.
  std::string summary(const std::string& id) {
    // Squeezes a rollup into one line, such as "PENDING" [11 12 ] "IN_PROGRESS"=1 "SUCCESS"=1, so
    // that a case can state it whole.
    const std::string answer =
        ask("{ node(id: \"" + id + "\") { ... on PullRequest { statusCheckRollup { state contexts { checkRunCount "
            "checkRunCountsByState { state count } nodes { ... on CheckRun { databaseId } } } } } } }");
    auto parsed = json::Parse(answer);
    const json::Value* roll = nullptr;
    if (parsed.ok) {
      const auto* node = parsed.value.at("data").at("node").if_object();
      roll = node ? node->if_contains("statusCheckRollup") : nullptr;
    }
    // When the path to the rollup breaks off, because of an error or a null node, the raw answer
    // is returned and appears in the failure message. A rollup that is there but null is a valid
    // outcome and becomes the text "null".
    if (!roll) return answer;
    if (roll->is_null()) return "null";
    const auto& contexts = roll->at("contexts");
    std::string out = json::ToString(roll->at("state")) + " [";
    for (const auto& n : contexts.at("nodes").get_array()) out += json::ToString(n.at("databaseId")) + " ";
    out += "]";
    for (const auto& c : contexts.at("checkRunCountsByState").get_array()) {
      // Only counts other than zero are shown, in the order of the answer, which lists the states
      // alphabetically; the full list is checked once in the test of the commit rollup.
      if (json::ToString(c.at("count")) != "0") out += " " + json::ToString(c.at("state")) + "=" + json::ToString(c.at("count"));
    }
    return out;
  }
};

// A failure outweighs a run still going: "fail1" has one success, one in progress and one timed
// out, and is FAILURE. A run that is completed without a conclusion counts as COMPLETED but keeps
// the rollup PENDING, as "bare1" shows. Neutral and skipped runs do not stand in the way of
// SUCCESS. A commit without runs has no rollup at all, and not a successful one.
TEST_F(StatusChecks, RollupStatesAndCounts) {
  struct Case {
    const char* id;
    const char* want;
  } cases[] = {
      {"pr-c0ffee1", R"("SUCCESS" [5 ] "SUCCESS"=1)"},
      // Letter case of the sha does not matter; runs come by id.
      {"pr-pending1", R"("PENDING" [11 12 ] "IN_PROGRESS"=1 "SUCCESS"=1)"},
      {"pr-fail1", R"("FAILURE" [21 22 23 ] "IN_PROGRESS"=1 "SUCCESS"=1 "TIMED_OUT"=1)"},
      {"pr-bare1", R"("PENDING" [31 32 ] "COMPLETED"=1 "QUEUED"=1)"},
      // Only runs of the pull request's own repository count.
      {"pr-other1", R"("SUCCESS" [42 ] "SUCCESS"=1)"},
      {"pr-two1", R"("SUCCESS" [51 52 ] "NEUTRAL"=1 "SKIPPED"=1)"},
      {"pr-none1", "null"},
      // A value that names no repository has no rollup.
      {"pr-unnamed", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary(c.id), c.want) << c.id;
  // The repository key is no field a client can select.
  EXPECT_NE(ask("{ node(id: \"pr-c0ffee1\") { ... on PullRequest { __repository } } }").find("undefinedField"),
            std::string::npos);
}

// Checks the one run in full, reached through the merge commit. The counts list each of the 14 run
// states and the 5 status states, zeros included, so a client can read any of them without testing
// for absence. An empty started_at answers null just like the missing completion time. The title
// is the run's name, and the url is its html_url and not the one of the API.
TEST_F(StatusChecks, CommitRollupAndOneRunInFull) {
  EXPECT_EQ(
      ask("{ node(id: \"commit-c0ffee1\") { ... on PullRequest { mergeCommit { statusCheckRollup { state "
          "contexts(first: 1) { totalCount checkRunCount checkRunCountsByState { state count } statusContextCount "
          "statusContextCountsByState { state count } pageInfo { hasNextPage endCursor } nodes { __typename "
          "... on CheckRun { id databaseId name status conclusion startedAt completedAt detailsUrl url title "
          "isRequired checkSuite { workflowRun { url } app { name slug } } } } } } } } } }"),
      R"({"data":{"node":{"mergeCommit":{"statusCheckRollup":{"state":"SUCCESS","contexts":{"totalCount":1,)"
      R"("checkRunCount":1,"checkRunCountsByState":[{"state":"ACTION_REQUIRED","count":0},{"state":"CANCELLED","count":0},)"
      R"({"state":"COMPLETED","count":0},{"state":"FAILURE","count":0},{"state":"IN_PROGRESS","count":0},)"
      R"({"state":"NEUTRAL","count":0},{"state":"PENDING","count":0},{"state":"QUEUED","count":0},)"
      R"({"state":"SKIPPED","count":0},{"state":"STALE","count":0},{"state":"STARTUP_FAILURE","count":0},)"
      R"({"state":"SUCCESS","count":1},{"state":"TIMED_OUT","count":0},{"state":"WAITING","count":0}],)"
      R"("statusContextCount":0,"statusContextCountsByState":[{"state":"EXPECTED","count":0},{"state":"ERROR","count":0},)"
      R"({"state":"FAILURE","count":0},{"state":"PENDING","count":0},{"state":"SUCCESS","count":0}],)"
      R"("pageInfo":{"hasNextPage":false,"endCursor":"Y3Vyc29yOjE="},"nodes":[{"__typename":"CheckRun","id":"CR_5",)"
      R"("databaseId":5,"name":"check 5","status":"COMPLETED","conclusion":"SUCCESS","startedAt":null,"completedAt":null,)"
      R"("detailsUrl":"https://ci.example.com/5","url":"https://example.com/tb-owner/tb-repo/runs/5","title":"check 5",)"
      R"("isRequired":false,"checkSuite":{"workflowRun":null,"app":{"name":"CI","slug":"ci"}}}]}}}}}})");
}

// The document also asks for StatusContext fields, of which the twin has no values here; they
// still have to be declared, or the whole document would be refused. The workflowRun is null, so
// the event and the workflow's name below it are never resolved. The commit's own "__repository"
// is what lets its rollup be found.
TEST_F(StatusChecks, ChecksOfTheLastCommitAsACommandLineClientAsksThem) {
  EXPECT_EQ(ask("{ node(id: \"checks\") { ... on PullRequest { commits(last: 1) { nodes { commit { statusCheckRollup {"
                " contexts(first: 100) { nodes { __typename ... on StatusContext { context state targetUrl createdAt"
                " description isRequired } ... on CheckRun { name checkSuite { workflowRun { event workflow { name } } }"
                " status conclusion startedAt completedAt detailsUrl } } pageInfo { hasNextPage endCursor } } } } } } }"
                " } }"),
            R"({"data":{"node":{"commits":{"nodes":[{"commit":{"statusCheckRollup":{"contexts":{"nodes":[{)"
            R"("__typename":"CheckRun","name":"check 5","checkSuite":{"workflowRun":null},"status":"COMPLETED",)"
            R"("conclusion":"SUCCESS","startedAt":null,"completedAt":null,"detailsUrl":"https://ci.example.com/5"}],)"
            R"("pageInfo":{"hasNextPage":false,"endCursor":"Y3Vyc29yOjE="}}}}}]}}}})");
}

// Both counts speak of the two runs of the commit although the page holds one. For a run stored
// without an app, the app is an object with null fields, so a client can step into it without a
// check.
TEST_F(StatusChecks, ContextsPageAndRunsWithoutAnApp) {
  EXPECT_EQ(ask("{ node(id: \"pr-bare1\") { ... on PullRequest { statusCheckRollup { contexts(first: 1) { "
                "totalCount checkRunCount pageInfo { hasNextPage } edges { cursor node { ... on CheckRun { "
                "status conclusion checkSuite { app { name slug } } } } } } } } } }"),
            R"({"data":{"node":{"statusCheckRollup":{"contexts":{"totalCount":2,"checkRunCount":2,)"
            R"("pageInfo":{"hasNextPage":true},"edges":[{"cursor":"Y3Vyc29yOjE=","node":{"status":"COMPLETED",)"
            R"("conclusion":null,"checkSuite":{"app":{"name":null,"slug":null}}}}]}}}}})");
  // The bad cursor makes contexts null and leaves the rollup around it an object. As above, the
  // column in the expected error is where "contexts" starts in the document.
  EXPECT_EQ(ask("{ node(id: \"pr-bare1\") { ... on PullRequest { statusCheckRollup { contexts(after: \"x\") { "
                "totalCount } } } } }"),
            R"({"data":{"node":{"statusCheckRollup":{"contexts":null}}},"errors":[{"path":["node","statusCheckRollup",)"
            R"("contexts"],"locations":[{"column":67,"line":1}],"message":"`x` does not appear to be a valid cursor."}]})");
}

// These are the rules the rollups above rest on, tried without a schema. A conclusion counts only
// once the status is "completed", so a queued run that has "failure" stored is still QUEUED. A
// status that is missing or no text is PENDING, even beside a conclusion of success.
TEST(StatusCheckWords, RunStateAndRollupRules) {
  struct Case {
    const char* run;
    const char* state;
  } runs[] = {
      {R"({"status":"Completed","conclusion":"action_required"})", "ACTION_REQUIRED"},
      {R"({"status":"completed"})", "COMPLETED"},
      {R"({"status":"completed","conclusion":""})", "COMPLETED"},
      {R"({"status":"queued","conclusion":"failure"})", "QUEUED"},
      {R"({"conclusion":"success"})", "PENDING"},
      {R"({"status":7})", "PENDING"},
      {R"({"status":"waiting"})", "WAITING"},
  };
  for (const auto& c : runs) EXPECT_EQ(gqlBoundaryCheckState(*rgit_test::Rec(c.run)), c.state) << c.run;

  using V = std::vector<std::string>;
  // No runs at all make SUCCESS here; that a commit without runs has a null rollup is therefore
  // decided before this function is asked.
  EXPECT_EQ(gqlBoundaryRollupState({}), "SUCCESS");
  EXPECT_EQ(gqlBoundaryRollupState(V{"SUCCESS", "SKIPPED", "NEUTRAL"}), "SUCCESS");
  // A state the rules do not know holds the rollup at PENDING, so a new word can never pass for a
  // success.
  EXPECT_EQ(gqlBoundaryRollupState(V{"SUCCESS", "MYSTERY"}), "PENDING");
  // Each failing state is set between a pending and a successful one, which shows that it wins
  // over both and need not come first or last.
  for (const char* bad : {"STALE", "FAILURE", "CANCELLED", "TIMED_OUT", "ACTION_REQUIRED", "STARTUP_FAILURE"}) {
    EXPECT_EQ(gqlBoundaryRollupState(V{"PENDING", bad, "SUCCESS"}), "FAILURE") << bad;
  }
}

}  // namespace

// ---- against graphql-js and the service's published schema ---------------------------------

// The schema in SDL, as graphql-js reads it: no arguments (the twin declares
// none) and enums without values.
std::string printSDL(const gqlwire::Schema& s) {
  std::string out;
  for (const auto& [name, t] : s.Types) {
    // Names beginning with two underscores are reserved for introspection. graphql-js brings those
    // types itself, and a document that declares them again would clash with its own.
    if (name.rfind("__", 0) == 0) continue;
    if (t->Kind == "SCALAR") {
      // The five standard scalars are built into graphql-js as well, so only the service's own
      // ones, such as those for dates, are written out.
      if (name != "ID" && name != "String" && name != "Int" && name != "Float" && name != "Boolean") {
        out += "scalar " + name + "\n";
      }
    } else if (t->Kind == "ENUM") {
      out += "enum " + name + "\n";
    } else if (t->Kind == "UNION") {
      out += "union " + name + " =";
      // The first member follows the equals sign and the others a bar, which gives "union X = A |
      // B". The interfaces below follow the same pattern with "implements" and "&", so User reads
      // "type User implements Actor & RepositoryOwner & Node".
      for (size_t i = 0; i < t->Possible.size(); ++i) out += (i ? " | " : " ") + t->Possible[i];
      out += "\n";
    } else {
      out += (t->Kind == "OBJECT" ? "type " : "interface ") + name;
      for (size_t i = 0; i < t->Interfaces.size(); ++i) out += (i ? " & " : " implements ") + t->Interfaces[i];
      out += " {\n";
      for (const auto& f : t->order) {
        // Uses at(), so a name in the order list without a definition throws instead of being
        // skipped. Lists are put in brackets, and no non-null mark is added to a type.
        const auto& def = *t->Fields.at(f);
        out += "  " + f + ": " + (def.List ? "[" + def.Returns + "]" : def.Returns) + "\n";
      }
      out += "}\n";
    }
  }
  return out;
}

// Writes the twin's schema to a file and has a script on graphql-js build it and compare it with
// the service's published types. It needs node and graphql-js on the machine, and fails, not
// skips, without them.
TEST(PublicSchema, EveryTypeAndFieldExistsInTheServicesSchema) {
  const std::string sdlPath = ::testing::TempDir() + "twin_schema.graphql";
  {
    // The block ends the stream's life, which flushes and closes the file before the script opens
    // it. Without it the script could read a schema that is cut short.
    std::ofstream f(sdlPath);
    f << printSDL(gqlTwinSchema());
  }
  const testschema::NodeRun run = testschema::RunScript("check.js", sdlPath + " " + testschema::TypesFile());
  // These two checks stop the test, as what follows reads members of the script's JSON, which
  // exists only if the script ran and printed an object.
  ASSERT_EQ(run.status, 0) << "node with graphql-js (scripts/install-deps installs both) failed: " << run.out;
  const json::ParseResult& r = run.json;
  ASSERT_TRUE(r.ok && r.value.is_object()) << run.out;
  // Tells that graphql-js could build the schema, e.g. that object types have the fields their
  // interfaces ask for, which comparing names alone would not show.
  EXPECT_EQ(json::ToString(r.value.at("builds")), "true");
  // The twin's known departures from the service's types; anything new fails.
  // Issue types and issue dependencies are newer than the pinned release.
  const std::vector<std::string> known = {
      "CheckRunStateCount.state: String here, CheckRunState! there",
      "Issue.blockedBy: no such field",
      "Issue.blocking: no such field",
      "Issue.issueType: no such field",
      "IssueType: no such type",
      "Milestone.state: String here, MilestoneState! there",
      "ReactionGroup.users: UserConnection here, ReactingUserConnection! there",
      "SearchResultItemConnection.totalCount: no such field",
      "StatusContextStateCount.state: String here, StatusState! there",
      "SubIssuesSummary.percentCompleted: Float here, Int! there",
  };
  std::vector<std::string> got;
  for (const auto& d : r.value.at("differences").get_array()) got.emplace_back(d.get_string());
  // The lists must be equal in content and order. So a departure that goes away fails the test
  // just as a new one does, and its line has to be taken out above; a new line belongs at its
  // alphabetical place.
  EXPECT_EQ(got, known);
}
