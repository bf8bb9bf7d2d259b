// The GitHub error bodies: builders, quoting of received values, body
// refusals and the not-found answer.
#include "twin/error_envelope.hpp"

#include <gtest/gtest.h>

using namespace twin;

namespace {

// Pins the error bodies down as exact JSON text. Each test is a table that pairs what a builder
// returned with the string wanted, so a change of wording, quoting or key order fails here.
// Objects are turned into text by this one helper, and the wanted strings list their keys in
// alphabetical order. The last test goes further and runs the refusal on a request context with an
// in-memory writer, so its return value, status and written bytes are checked together.
std::string text(const json::Value& v) { return json::ToString(v); }

// EXPECT is used since ASSERT needs a function that returns void. A document that does not parse
// is therefore reported with its text, and the test goes on with whatever value the result holds.
json::Value parse(const char* doc) {
  auto r = json::Parse(doc);
  EXPECT_TRUE(r.ok) << doc;
  return r.value;
}

TEST(ErrorEnvelope, InspectQuotesReceivedValues) {
  struct Case {
    const char* doc;  // nullptr: absent
    std::string want;
  } cases[] = {
      {nullptr, "nil"},
      {"null", "nil"},
      {"true", "true"},
      {"5", "5"},
      {"2.5", "2.5"},
      {"[1, \"x\"]", "[1,\"x\"]"},
      {"{\"b\":1,\"a\":\"<&>\"}", "{\"a\":\"\\u003c\\u0026\\u003e\",\"b\":1}"},
      {"\"plain\"", "\"plain\""},
      {"\"say \\\"hi\\\"\"", "\"say \\\"hi\\\"\""},
      {"\"back\\\\slash\"", "\"back\\\\slash\""},
      {"\"a\\nb\\tc\\u0007\"", "\"a\\nb\\tc\\a\""},
      {"\"\\u0001\\u007f\"", "\"\\x01\\x7f\""},
      {"\"caf\\u00e9 \\u00a0\"", "\"caf\xC3\xA9 \\u00a0\""},
      {"\"<tag>\"", "\"<tag>\""},
  };
  for (const auto& c : cases) {
    if (!c.doc) {
      EXPECT_EQ(ghInspect(nullptr), c.want);
      continue;
    }
    json::Value v = parse(c.doc);
    EXPECT_EQ(ghInspect(&v), c.want) << c.doc;
  }
  // A byte that is not UTF-8 is shown as a \x escape.
  json::Value bad = json::Value(std::string("a\xff"));
  EXPECT_EQ(ghInspect(&bad), "\"a\\xff\"");
}

// Missing names are sorted by byte value, so b, B, a comes out as B, a, b, and the verb follows
// their number. An enum value is checked for being a string first and for membership second. An
// empty result means there is nothing to refuse.
TEST(ErrorEnvelope, MessageBuilders) {
  // The builders take the received value by pointer, so each one needs a named object here;
  // nullptr in the table is the absent value.
  json::Value five = 5;
  json::Value merged = "merged";
  json::Value open = "open";
  json::Value quoted = "x\"y";
  const std::vector<std::string> states = {"open", "closed"};
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {ghNotSupplied({"title"}), "\"title\" wasn't supplied."},
      {ghNotSupplied({"title", "head"}), "\"head\", \"title\" weren't supplied."},
      {ghNotSupplied({"b", "B", "a"}), "\"B\", \"a\", \"b\" weren't supplied."},
      {ghNotSupplied({}), ""},
      {ghEnumRefusal("state", &five, states), "For 'properties/state', 5 is not a string."},
      {ghEnumRefusal("state", nullptr, states), "For 'properties/state', nil is not a string."},
      {ghEnumRefusal("state", &merged, states),
       "For 'properties/state', \"merged\" is not a member of [\"open\", \"closed\"]."},
      {ghEnumRefusal("state", &quoted, states),
       "For 'properties/state', \"x\\\"y\" is not a member of [\"open\", \"closed\"]."},
      {ghEnumRefusal("state", &open, states), ""},
      {ghNotA("draft", &merged, "a string or null"), "For 'properties/draft', \"merged\" is not a string or null."},
      {ghNotA("per_page", &five, "an integer"), "For 'properties/per_page', 5 is not an integer."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Empty details are dropped: two empty strings give the same body as no details. With an empty
// one, a sentence and "second", a blank line follows "Invalid request." and a single newline parts
// the two that remain.
TEST(ErrorEnvelope, Envelopes) {
  const std::string doc = "https://docs.example.com/rest/pulls/pulls#create-a-pull-request";
  struct Case {
    json::Object got;
    std::string want;
  } cases[] = {
      {ghInvalidRequest(doc, {}),
       "{\"documentation_url\":\"" + doc + "\",\"message\":\"Invalid request.\",\"status\":\"422\"}"},
      {ghInvalidRequest(doc, {"", ""}),
       "{\"documentation_url\":\"" + doc + "\",\"message\":\"Invalid request.\",\"status\":\"422\"}"},
      {ghInvalidRequest(doc, {"", ghNotSupplied({"title"}), "second"}),
       "{\"documentation_url\":\"" + doc +
           "\",\"message\":\"Invalid request.\\n\\n\\\"title\\\" wasn't supplied.\\nsecond\",\"status\":\"422\"}"},
      {ghValidationFailed(doc, json::Array{ghFieldError("IssueComment", "body", "missing_field"),
                                           ghCustomError("PullRequest", "head", "No commits between main and x")}),
       "{\"documentation_url\":\"" + doc +
           "\",\"errors\":[{\"code\":\"missing_field\",\"field\":\"body\",\"resource\":\"IssueComment\"},"
           "{\"code\":\"custom\",\"field\":\"head\",\"message\":\"No commits between main and x\","
           "\"resource\":\"PullRequest\"}],\"message\":\"Validation Failed\",\"status\":\"422\"}"},
      {ghUnprocessable(doc, "Head sha can't be blank"),
       "{\"documentation_url\":\"" + doc + "\",\"message\":\"Head sha can't be blank\",\"status\":\"422\"}"},
      {ghUnprocessableEntity(doc, {"a", "b"}),
       "{\"documentation_url\":\"" + doc +
           "\",\"errors\":[\"a\",\"b\"],\"message\":\"Unprocessable Entity\",\"status\":\"422\"}"},
      {ghLockedForbidden(doc), "{\"documentation_url\":\"" + doc +
                                   "\",\"message\":\"Unable to create comment because issue is locked.\","
                                   "\"status\":\"403\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.got), c.want);
}

TEST(ErrorEnvelope, NoRouteIgnoresMethodAndPath) {
  for (const auto& [m, p] : std::vector<std::pair<std::string, std::string>>{{"GET", "/nothing"},
                                                                            {"DELETE", "/repos/o/r/pulls"}}) {
    auto [status, body] = ghNoRoute(m, p);
    EXPECT_EQ(status, 404);
    EXPECT_EQ(text(body),
              "{\"documentation_url\":\"https://docs.example.com/rest\",\"message\":\"Not Found\","
              "\"status\":\"404\"}");
  }
}

// An empty body passes even under the json policy. A lone brace fails to parse, while [1] and null
// parse but are not objects, hence the two messages.
TEST(ErrorEnvelope, BodyRefusal) {
  struct Case {
    std::string body;
    bool refused;
    std::string answer;
  } cases[] = {
      {"", false, ""},
      {"{\"title\":\"x\"}", false, ""},
      {"{", true,
       "{\"documentation_url\":\"https://docs.example.com/rest\",\"message\":\"Problems parsing JSON\","
       "\"status\":\"400\"}\n"},
      {"[1]", true,
       "{\"documentation_url\":\"https://docs.example.com/rest\",\"message\":\"Body should be a JSON object\","
       "\"status\":\"400\"}\n"},
      {"null", true,
       "{\"documentation_url\":\"https://docs.example.com/rest\",\"message\":\"Body should be a JSON object\","
       "\"status\":\"400\"}\n"},
  };
  for (const auto& c : cases) {
    // A fresh writer for each case, because its buffer and code are read afterwards as the result
    // of that one call.
    runtime::memResponseWriter w;
    runtime::Ctx ctx;
    ctx.bodyPolicy = "json";
    ctx.rawBody = c.body;
    ctx.w = &w;
    EXPECT_EQ(ghBodyRefusal(ctx), c.refused) << c.body;
    EXPECT_EQ(w.buf, c.answer) << c.body;
    // A code of 0 shows that no status was written, so a request that is not refused is still open
    // for its handler to answer.
    EXPECT_EQ(w.code, c.refused ? 400 : 0) << c.body;
  }
}

}  // namespace
