#include "json/bulk_storage.hpp"
#include "json/json.hpp"
#include "json/validate.hpp"
#include "json/written.hpp"
#include "support/small_stack.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

std::string W(const json::Value& v, json::WriteOptions o = {}) {
  std::string out;
  EXPECT_TRUE(json::Write(v, out, o));
  return out;
}

TEST(JsonWriter, NumbersPrintLikeA64BitFloatOnTheWire) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {5.0, "5"},
      {-0.0, "-0"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {1e-5, "0.00001"},
      {1e-6, "0.000001"},
      {0.1, "0.1"},
      {123456789.125, "123456789.125"},
      {1.5e300, "1.5e+300"},
      {-2.5e-10, "-2.5e-10"},
      {1e100, "1e+100"},
  };
  for (const auto& c : cases) EXPECT_EQ(W(json::Value(c.in)), c.out) << c.in;
  EXPECT_EQ(W(json::Value(std::int64_t{-9223372036854775807 - 1})), "-9223372036854775808");
  EXPECT_EQ(W(json::Value(std::uint64_t{18446744073709551615u})), "18446744073709551615");
}

TEST(JsonWriter, StringsEscapeLineSeparatorsControlsAndBadBytes) {
  EXPECT_EQ(W(json::Value("a\u2028b\u2029c")), "\"a\\u2028b\\u2029c\"");
  EXPECT_EQ(W(json::Value("\x01\b\f\n\r\t\"\\\x7f")), "\"\\u0001\\b\\f\\n\\r\\t\\\"\\\\\x7f\"");
  // Each invalid byte becomes one replacement escape; valid multibyte text stays raw.
  EXPECT_EQ(W(json::Value("x\xff\xfey")), "\"x\\ufffd\\ufffdy\"");
  EXPECT_EQ(W(json::Value("\xed\xa0\x80")), "\"\\ufffd\\ufffd\\ufffd\"");
  EXPECT_EQ(W(json::Value("\xe2\x82" "a")), "\"\\ufffd\\ufffda\"");
  EXPECT_EQ(W(json::Value("h\xc3\xa9llo \xf0\x9f\x98\x80")), "\"h\xc3\xa9llo \xf0\x9f\x98\x80\"");
}

TEST(JsonWriter, HtmlCharactersRawUnlessAsked) {
  json::Value v = {{"t", "<a & b>"}};
  EXPECT_EQ(W(v), "{\"t\":\"<a & b>\"}");
  EXPECT_EQ(W(v, {json::Order::Sorted, true}), "{\"t\":\"\\u003ca \\u0026 b\\u003e\"}");
}

TEST(JsonWriter, WrittenLengthIsTheLengthOfWhatIsWritten) {
  // Every kind of escape, with and without HTML escaping: the length found
  // without writing is the written literal's, quotes excluded.
  const char* texts[] = {"",           "plain",          "<a & b>",         "\x01\b\f\n\r\t\"\\\x7f",
                         "a\u2028b\u2029c", "x\xff\xfey",     "\xed\xa0\x80",    ("\xe2\x82" "a"),
                         "h\xc3\xa9llo \xf0\x9f\x98\x80"};
  for (const char* t : texts) {
    for (const bool html : {false, true}) {
      EXPECT_EQ(json::WrittenLength(t, html), json::StringLiteral(t, html).size() - 2) << json::Quote(t) << html;
    }
  }
  EXPECT_EQ(json::WrittenLength(std::string(1000, '<'), true), 6000u);
  EXPECT_EQ(json::WrittenLength(std::string(1000, '<'), false), 1000u);
}

TEST(JsonWriter, PlainObjectsSortByBytesOrderedOnesKeepInsertion) {
  json::Object o;
  o["b"] = 1;
  o["B"] = 2;
  o["a#9"] = 3;
  o["a#10"] = 4;
  o["\xc3\xa9"] = 5;
  o["nested"] = json::Object{{"z", 1}, {"y", 2}};
  EXPECT_EQ(W(o), "{\"B\":2,\"a#10\":4,\"a#9\":3,\"b\":1,\"nested\":{\"y\":2,\"z\":1},\"\xc3\xa9\":5}");
  EXPECT_EQ(W(o, {json::Order::Insertion, false}),
            "{\"b\":1,\"B\":2,\"a#9\":3,\"a#10\":4,\"\xc3\xa9\":5,\"nested\":{\"z\":1,\"y\":2}}");
}

TEST(JsonWriter, CompactAndNonFiniteIsAnError) {
  EXPECT_EQ(W(json::Value{1, nullptr, true, json::Array{}, json::Object{}}), "[1,null,true,[],{}]");
  std::string out = "keep";
  std::string err;
  json::Array a{1, std::numeric_limits<double>::quiet_NaN()};
  EXPECT_FALSE(json::Write(a, out, {}, &err));
  EXPECT_EQ(out, "keep");
  EXPECT_EQ(err, "json: unsupported value: NaN");
  EXPECT_FALSE(json::Write(json::Value(std::numeric_limits<double>::infinity()), out, {}, &err));
  EXPECT_EQ(err, "json: unsupported value: +Inf");
}

// A rewriter sees every text value and never a key; its replacement is
// escaped like any other text.
TEST(JsonWriter, RewriterChangesTextValuesOnly) {
  struct Swap : json::TextRewriter {
    bool Rewrite(std::string_view text, std::string& replacement) const override {
      if (text.rfind("old", 0) != 0) return false;
      replacement = "new<\"" + std::string(text.substr(3)) + "\"\n";
      return true;
    }
  };
  auto r = json::Parse(R"({"old":"old1","k":["old2",{"old":"keep old"}],"n":5})");
  ASSERT_TRUE(r.ok);
  json::WriteOptions opts;
  opts.rewrite = std::make_shared<Swap>();
  EXPECT_EQ(json::ToString(r.value, opts),
            R"({"k":["new<\"2\"\n",{"old":"keep old"}],"n":5,"old":"new<\"1\"\n"})");
  opts.escapeHTML = true;
  EXPECT_EQ(json::ToString(json::Value("old"), opts), R"("new\u003c\"\"\n")");
  EXPECT_EQ(json::ToString(r.value), R"({"k":["old2",{"old":"keep old"}],"n":5,"old":"old1"})");
}

TEST(JsonQuote, QuotesLikeThePercentQVerb) {
  EXPECT_EQ(json::Quote("plain"), "\"plain\"");
  EXPECT_EQ(json::Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(json::Quote("\n\t\a\x01\x7f"), "\"\\n\\t\\a\\x01\\x7f\"");
  EXPECT_EQ(json::Quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(json::Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(json::Quote("\xc2\xa0"), "\"\\u00a0\"");
  EXPECT_EQ(json::Quote("\xf3\xa0\x80\x81"), "\"\\U000e0001\"");
}

// A text counts as many characters as the writer shows: code points, and a
// byte that begins no valid sequence (a cut one, a surrogate, an overlong
// form) as one U+FFFD of its own.
TEST(JsonText, CountsCharactersAsTheWriterShowsThem) {
  const struct {
    std::string text;
    size_t characters;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"caf\xc3\xa9", 4},
      {"\xe2\x82\xac\xf0\x9f\x98\x80", 2},
      {"\xc3", 1},
      {"\xe2\x82", 2},
      {"\xed\xa0\x80", 3},
      {"\xc0\xaf", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(json::CountCharacters(c.text), c.characters) << json::Quote(c.text);
  // Counting stops one past the bound it is given.
  EXPECT_EQ(json::CountCharacters(std::string(1000, 'a'), 10), 11u);
}

TEST(JsonReader, ParsesAndReportsErrorsInTheDecodersWords) {
  struct Case {
    const char* in;
    const char* err;  // "" when valid
  } cases[] = {
      {"{\"a\":1}", ""},
      {"  [1, 2.5, \"x\", null, true]  ", ""},
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\"}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"tru", "unexpected end of JSON input"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\q\"", "invalid character 'q' in string escape code"},
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value"},
      {"1e400", "json: cannot unmarshal number 1e400 into Go value of type float64"},
      {"{\"a\":[1,{\"b\":-1e400}]}", "json: cannot unmarshal number -1e400 into Go value of type float64"},
  };
  for (const auto& c : cases) {
    auto r = json::Parse(c.in);
    EXPECT_EQ(r.ok, c.err[0] == 0) << c.in;
    EXPECT_EQ(r.error, c.err) << c.in;
    // Checking without building gives the same verdict in the same words.
    const json::CheckResult k = json::Check(c.in);
    EXPECT_EQ(k.ok, r.ok) << c.in;
    EXPECT_EQ(k.error, r.error) << c.in;
  }
}

TEST(JsonReader, KeepsIntegersBadUtf8AndTheLastDuplicate) {
  auto r = json::Parse("{\"n\":12,\"n\":13,\"big\":18446744073709551615,\"s\":\"\xff\"}");
  ASSERT_TRUE(r.ok);
  const auto& o = r.value.get_object();
  EXPECT_TRUE(o.at("n").is_int64());
  EXPECT_EQ(o.at("n").get_int64(), 13);
  EXPECT_EQ(o.at("big").get_uint64(), 18446744073709551615u);
  EXPECT_EQ(W(o.at("s")), "\"\\ufffd\"");
}

TEST(JsonReader, DepthIsBoundedWithoutCrashing) {
  std::string deep(10000, '[');
  deep += std::string(10000, ']');
  EXPECT_TRUE(json::Parse(deep).ok);
  std::string deeper(200000, '[');
  deeper += std::string(200000, ']');
  auto r = json::Parse(deeper);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "exceeded max depth");
  EXPECT_TRUE(json::Check(deep).ok);
  EXPECT_EQ(json::Check(deeper).error, "exceeded max depth");
}

TEST(JsonReader, ParseObjectRequiresAnObject) {
  std::string err;
  EXPECT_TRUE(json::ParseObject("{}", &err).has_value());
  EXPECT_FALSE(json::ParseObject("null", &err).has_value());
  EXPECT_FALSE(json::ParseObject("{", &err).has_value());
  EXPECT_EQ(err, "unexpected end of JSON input");
}

}  // namespace

namespace {

TEST(JsonWriter, DeepValuesAtTheReaderLimitAreWritten) {
  std::string deep(10000, '[');
  deep += std::string(10000, ']');
  auto r = json::Parse(deep);
  ASSERT_TRUE(r.ok);
  std::string out;
  ASSERT_TRUE(json::Write(r.value, out));
  EXPECT_EQ(out, deep);
  std::string objs;
  for (int i = 0; i < 10000; ++i) objs += "{\"a\":";
  objs += "1" + std::string(10000, '}');
  auto o = json::Parse(objs);
  ASSERT_TRUE(o.ok);
  out.clear();
  ASSERT_TRUE(json::Write(o.value, out));
  EXPECT_EQ(out, objs);
}

}  // namespace

namespace {

TEST(JsonReader, FloatsReadToTheValueTheirDigitsName) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"48e54", "4.8e+55"},
      {"5000000000000000000000000000000000000000", "5e+39"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"2.2250738585072011e-308", "2.225073858507201e-308"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
      {"1e-400", "0"},
  };
  for (const auto& c : cases) {
    auto r = json::Parse(c.in);
    ASSERT_TRUE(r.ok) << c.in;
    EXPECT_EQ(json::ToString(r.value), c.out) << c.in;
  }
}

}  // namespace

TEST(JsonReader, ExactNumberModeHandsOverEachLiteralsText) {
  // The mode's function sees the literal exactly as written, 1e400 and
  // integers past 64 bits included, and its scalar is stored in place.
  auto literal = [](std::string_view text) -> json::Value { return json::Value(std::string(text)); };
  auto r = json::Parse(R"({"a":[10,10.0,1e2,-0,1e400,123456789012345678901234567890],"b":{"c":2.50}})",
                       +literal);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(json::ToString(r.value),
            R"({"a":["10","10.0","1e2","-0","1e400","123456789012345678901234567890"],"b":{"c":"2.50"}})");
  // Whatever scalar kind the function answers is kept; syntax errors stay errors.
  auto asInt = [](std::string_view text) -> json::Value { return json::Value(static_cast<int64_t>(text.size())); };
  auto n = json::Parse("[7, 1e400]", +asInt);
  ASSERT_TRUE(n.ok);
  EXPECT_EQ(json::ToString(n.value), "[1,5]");
  EXPECT_FALSE(json::Parse("[1e]", +asInt).ok);
  EXPECT_FALSE(json::Parse("1e400").ok);
}

TEST(JsonBulkStorage, LargeTextsReadAsParseReadsAndTheirValuesOutliveEditsAndCopies) {
  // Records with escapes, floats and nested objects, and one text larger than
  // a quarter of a block (it takes a block of its own).
  std::string text = R"({"big":")" + std::string(9u << 20, 'b') + R"(","r":{)";
  for (int i = 0; i < 2000; ++i) {
    if (i) text += ',';
    text += R"("k)" + std::to_string(i) + R"(":{"n":)" + std::to_string(i) +
            R"(,"f":0.1,"s":"a\u00e9\n","repo":{"name":"tb-repo","owner":{"login":"tb-owner"}}})";
  }
  text += "}}";
  ASSERT_GT(text.size(), json::kBulkTextBytes);
  json::ParseResult bulk = json::ParseLarge(text);
  ASSERT_TRUE(bulk.ok) << bulk.error;
  EXPECT_TRUE(bulk.value.storage().is_shared());  // not the default storage
  const json::ParseResult plain = json::Parse(text);
  EXPECT_EQ(json::ToString(bulk.value), json::ToString(plain.value));
  EXPECT_FALSE(json::ParseLarge(R"({"a":1})").value.storage().is_shared());
  EXPECT_FALSE(json::ParseLarge(text.substr(0, text.size() - 1)).ok);

  // Sealed: edits replace, grow and drop values built in the blocks.
  json::Object& r = bulk.value.get_object()["r"].get_object();
  r["k1"].get_object()["s"] = std::string(100, 'e');
  r["k2"].get_object()["list"] = json::Array(1000, json::Value(7));
  r.erase("k3");
  for (int i = 2000; i < 2100; ++i) r["k" + std::to_string(i)] = json::Object{{"n", i}};
  json::Value own = r["k2"];                         // shares the storage
  json::Value apart(bulk.value, boost::json::storage_ptr());  // the default storage
  const std::string edited = json::ToString(bulk.value);
  bulk.value = nullptr;  // the values built in the blocks are gone
  EXPECT_EQ(json::ToString(apart), edited);
  EXPECT_EQ(json::ToString(own).substr(0, 60), R"({"f":0.1,"list":[7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7)");
  EXPECT_EQ(own.at("repo").at("owner").at("login"), "tb-owner");
}

// A storage whose first values take their room from the heap maps no block
// while they are few; past what they may ask of the heap it turns to blocks
// (a value past a quarter of a block takes one of its own), and counts as
// holding them from its first block until the last value that uses it
// goes, the handle long gone. The values read the same either way.
TEST(JsonBulkStorage, FirstValuesFromTheHeapThenBlocksHeldUntilTheLastValueGoes) {
  std::atomic<size_t> holding{0};
  std::optional<json::Value> list;
  {
    json::BulkStorage storage({.fromHeap = 4096, .holding = &holding});
    list.emplace(json::Array(storage.Storage()));
    json::Array& a = list->as_array();
    a.reserve(8);
    for (int i = 0; i < 8; ++i) a.emplace_back(std::string(40, static_cast<char>('a' + i)));
    EXPECT_EQ(holding.load(), 0u) << "a few values mapped a block";
    a.emplace_back(std::string(5000, 'x'));
    a.emplace_back(std::string(3u << 20, 'y'));
    EXPECT_EQ(holding.load(), 1u) << "counted once whatever its blocks";
  }
  EXPECT_EQ(holding.load(), 1u) << "the blocks went with the handle, before the values";
  const json::Array& a = list->as_array();
  ASSERT_EQ(a.size(), 10u);
  EXPECT_EQ(a[0].as_string(), std::string(40, 'a'));
  EXPECT_EQ(a[7].as_string(), std::string(40, 'h'));
  EXPECT_EQ(a[8].as_string(), std::string(5000, 'x'));
  EXPECT_EQ(a[9].as_string().size(), 3u << 20);
  list.reset();
  EXPECT_EQ(holding.load(), 0u) << "the blocks outlived the values";
}

namespace {

// Values of every kind, escapes and characters of every width: what the
// writer writes for them, counted or cut short.
std::vector<json::Value> writtenSamples() {
  std::vector<json::Value> out;
  for (const char* text : {R"(null)", R"(-12)", R"(1e300)", R"(0.5)", R"(true)", R"("caf\u00e9 \u2028 <&> \"q\" \\")",
                           R"(["\u0001\n", "\ud83d\ude00", {"b": [1, {}], "a": "x"}, []])",
                           R"({"k\u00e9y": {"z": null, "a": [true, false, "\t"]}})"})
    out.push_back(json::Parse(text).value);
  out.push_back(json::Value(std::string("x\xff\xfey\xed\xa0\x80")));  // bytes that are no UTF-8
  std::string deep(10000, '[');
  deep += std::string(10000, ']');
  out.push_back(json::Parse(deep).value);
  return out;
}

TEST(JsonWritten, CharactersAreThoseOfTheWrittenTextCountedUpToTheBound) {
  for (const json::Value& v : writtenSamples()) {
    const size_t n = json::CountCharacters(json::ToString(v));
    EXPECT_EQ(json::WrittenCharacters(v), n) << json::ToString(v).substr(0, 80);
    EXPECT_EQ(json::WrittenCharacters(v, n), n);
    EXPECT_GT(json::WrittenCharacters(v, n - 1), n - 1);
  }
  // "é" is one character of two bytes; an escape counts its own characters.
  EXPECT_EQ(json::WrittenCharacters(json::Value(std::string(1000, '\x01'))), 6002u);
  std::string accents;
  for (int i = 0; i < 1000; ++i) accents += "\xc3\xa9";
  EXPECT_EQ(json::WrittenCharacters(json::Value(accents)), 1002u);
  // Counting stops soon past the bound, in a text or a long list.
  const json::Value big(std::string(1 << 20, 'a'));
  EXPECT_GT(json::WrittenCharacters(big, 100), 100u);
  json::Array many(100000, json::Value(1));
  EXPECT_GT(json::WrittenCharacters(json::Value(std::move(many)), 100), 100u);
}

// A text rewriter as an answer's service URLs have one: some texts grow,
// some shrink.
class Rewriting : public json::TextRewriter {
 public:
  bool Rewrite(std::string_view text, std::string& replacement) const override {
    if (text.find('x') == std::string_view::npos) return false;
    replacement = text.size() % 2 ? std::string("<short>") : std::string(text) + std::string(text);
    return true;
  }
};

// What the writer appends is what WrittenBytes counts, and what WriteTo
// writes into room of that size; WriteTo never writes past its room, and
// refuses room of another size.
TEST(JsonWritten, BytesAreThoseTheWriterAppendsForTheOptionsCountedUpToTheBound) {
  std::vector<json::WriteOptions> options{json::WriteOptions(), json::WriteOptions(json::Order::Insertion, true)};
  options.back().rewrite = std::make_shared<Rewriting>();
  for (const json::WriteOptions& opts : options) {
    for (const json::Value& v : writtenSamples()) {
      std::string out;
      if (!json::Write(v, out, opts)) continue;
      const size_t n = out.size();
      EXPECT_EQ(json::WrittenBytes(v, opts), n) << out.substr(0, 80);
      EXPECT_EQ(json::WrittenBytes(v, opts, n), n);
      EXPECT_GT(json::WrittenBytes(v, opts, n - 1), n - 1);
      std::string room(n + 1, '#');
      EXPECT_TRUE(json::WriteTo(v, room.data(), n, opts));
      EXPECT_EQ(room, out + "#") << out.substr(0, 80);
      std::string shy(n, '#');
      EXPECT_FALSE(json::WriteTo(v, shy.data(), n - 1, opts));
      EXPECT_EQ(shy.back(), '#') << "written past its room";
      EXPECT_FALSE(json::WriteTo(v, room.data(), n + 1, opts)) << "room left over";
    }
  }
  std::string err;
  char none[8];
  EXPECT_FALSE(json::WriteTo(json::Value(std::nan("")), none, 3, {}, &err));
  EXPECT_EQ(err, "json: unsupported value: NaN");
  // Counting stops soon past the bound, in a text or a long list.
  EXPECT_GT(json::WrittenBytes(json::Value(std::string(1 << 20, 'a')), {}, 100), 100u);
  json::Array many(100000, json::Value(1));
  EXPECT_GT(json::WrittenBytes(json::Value(std::move(many)), {}, 100), 100u);
}

TEST(JsonWritten, AWriteThatMayStopKeepsTheExactStartOfTheEncoding) {
  json::Object huge;
  huge[std::string(50000, 'k')] = std::string(50000, '\x01');
  huge["a"] = json::Array(20000, json::Value("<\"\xc3\xa9"));
  std::vector<json::Value> values = writtenSamples();
  values.emplace_back(std::move(huge));
  values.emplace_back(std::string(100000, '\\'));
  for (const json::Value& v : values) {
    for (const bool html : {false, true}) {
      json::WriteOptions opts{json::Order::Sorted, html};
      const std::string whole = W(v, opts);
      opts.stopAfter = 100;
      const std::string start = W(v, opts);
      if (whole.size() <= 101) {
        EXPECT_EQ(start, whole);
      } else {
        ASSERT_GE(start.size(), 101u);
        EXPECT_EQ(start.substr(0, 101), whole.substr(0, 101)) << html;
        EXPECT_LT(start.size(), 1000u);
      }
    }
  }
}

TEST(JsonShown, CutsWhatAnErrorShowsAtFourKiBAsWritten) {
  EXPECT_EQ(json::Shown(std::string(4096, 'a')), std::string(4096, 'a'));
  EXPECT_EQ(json::Shown(std::string(5000, 'a')), std::string(4096, 'a') + "...");
  // Escapes count at their written size, <, > and & escaped: 682 controls
  // write 4,092 bytes, 2,048 quotes 4,096.
  EXPECT_EQ(json::Shown(std::string(1 << 20, '\x01')), std::string(682, '\x01') + "...");
  EXPECT_EQ(json::Shown(std::string(3000, '"')), std::string(2048, '"') + "...");
  EXPECT_EQ(json::Shown(std::string(700, '<')), std::string(682, '<') + "...");
  // A quote is cut like any text, and quoting only its start changes nothing.
  std::string mixed;
  for (int i = 0; i < 3000; ++i) mixed += i % 7 ? "\xc3\xa9" : "\\\xff";
  for (const std::string& t : {std::string(1 << 20, '\\'), std::string(5000, 'x') + "\xf0\x9f\x98\x80", mixed,
                               std::string(4090, 'b') + "\xe2\x82\xac\xe2\x82\xac", std::string("short")})
    EXPECT_EQ(json::ShownQuote(t), json::Shown(json::Quote(t))) << t.substr(0, 20);
  EXPECT_EQ(json::ShownQuote(std::string(1 << 20, '\\')), "\"" + std::string(2047, '\\') + "...");
}

}  // namespace

namespace {

std::string nested(int levels, bool objects, const std::string& inner = "1") {
  std::string s;
  for (int i = 0; i < levels; ++i) s += objects ? "{\"a\":" : "[";
  s += objects ? inner : (inner == "1" ? "" : inner);
  for (int i = 0; i < levels; ++i) s += objects ? "}" : "]";
  return s;
}

TEST(JsonDeep, ValuesAtTheReaderLimitAreReadCopiedWrittenAndDisposedOnASmallStack) {
  for (bool objects : {true, false}) {
    const std::string text = nested(10000, objects);
    smallstack::Run([&] {
      json::ParseResult r = json::Parse(text);
      ASSERT_TRUE(r.ok) << r.error;
      json::Value copy = json::Copy(r.value);
      json::Value apart = json::Copy(r.value, boost::json::storage_ptr());
      EXPECT_EQ(json::ToString(copy), text);
      EXPECT_EQ(json::ToString(apart), text);
      json::Dispose(copy);
      EXPECT_TRUE(copy.is_null());
      json::Dispose(apart);
      // A shared object goes with its last holder, wherever that is.
      json::Object holder;
      holder["deep"] = std::move(r.value);
      auto shared = json::MakeShared(json::Copy(holder));
      auto reader = std::shared_ptr<const json::Object>(shared);
      shared.reset();
      EXPECT_EQ(json::ToString(reader->at("deep")), text);
      reader.reset();
      json::Dispose(holder);
      // One level more is refused, by the checker too, and what was read
      // before the fault goes without recursion.
      EXPECT_EQ(json::Parse(nested(10001, objects)).error, "exceeded max depth");
      EXPECT_EQ(json::Check(nested(10001, objects)).error, "exceeded max depth");
      EXPECT_TRUE(json::Check(text).ok);
      const std::string broken = "[" + nested(9990, objects) + ",tru]";
      EXPECT_FALSE(json::Parse(broken).ok);
    });
  }
}

// Documents deeper than the parser's own recursion are read by a second,
// flat reader: wrapped deep enough to need it, every document reads to what
// Boost.JSON's parser makes of it, or fails as it does.
TEST(JsonDeep, TheFlatReaderReadsWhatTheParserReads) {
  const std::vector<std::string> docs = {
      R"("plain")", R"("esc \" \\ \/ \b \f \n \r \t \u0041 \u00e9 \u20AC \ud83d\ude00 \u0000")",
      "\"bad \xff\xfe utf8 \xc3\"", R"("lone \ud800 surrogate")", R"("lone low \udc00")", "\"ctl \x01\"",
      R"("unterminated)", R"("bad \q escape")", R"("\u12")",
      "0", "-0", "-0.0", "1.5", "1e5", "1E+5", "-1e-5", "1e400", "-1e400", "1e-400", "1e2147483648",
      "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
      "18446744073709551615", "18446744073709551616", "123456789012345678901234567890",
      "0.1", "3.141592653589793238462643383279", "01", "1.", ".5", "-", "+1", "1e", "1e+", "1.5.3", "0x10",
      "true", "false", "null", "tru", "nul", "truex", "NaN",
      R"({"a":1,"b":2,"a":{"x":[1,2]}})", R"({"a":[],"b":{},"c":[{}],"":0})", R"({ "a" : [ 1 , 2 ] })",
      R"([1,2,])", R"({"a":1,})", R"({"a" 1})", R"({a:1})", R"([1 2])", R"({"a":1 "b":2})", "[", "{", "]",
      "{\"a\":", "[1,", "", "  ", "\xef\xbb\xbf[]", "[]  x", "[]\t\r\n ", "/*c*/[]", "[1]//c",
  };
  for (const std::string& doc : docs) {
    const std::string wrapped = std::string(600, '[') + doc + std::string(600, ']');
    json::ParseResult flat = json::Parse(wrapped);
    boost::system::error_code ec;
    boost::json::parse_options po;
    po.max_depth = 10000;
    po.allow_invalid_utf8 = true;
    boost::json::value expected = boost::json::parse(wrapped, ec, {}, po);
    const bool overflow = doc == "1e400" || doc == "-1e400";  // infinity: our reader refuses it
    EXPECT_EQ(flat.ok, !ec && !overflow) << doc;
    EXPECT_EQ(json::Check(wrapped).ok, flat.ok) << doc;
    if (flat.ok) {
      const std::string written = json::ToString(flat.value, {json::Order::Insertion});
      EXPECT_EQ(written, json::ToString(expected, {json::Order::Insertion})) << doc;
      // A shallow document, which Boost.JSON's parser reads, reads the same
      // (a blank one is no document, but wrapped it is empty brackets).
      if (json::TrimSpace(doc).empty()) continue;
      json::ParseResult shallow = json::Parse(doc);
      ASSERT_TRUE(shallow.ok) << doc << ": " << shallow.error;
      EXPECT_EQ(written.substr(600, written.size() - 1200), json::ToString(shallow.value, {json::Order::Insertion}))
          << doc;
    }
  }
}

TEST(JsonDeep, NumberKindsAndExactNumbersSurviveTheFlatReader) {
  const std::string wrapped = std::string(600, '[') + "[1,-2,18446744073709551615,1.5,\"s\"]" + std::string(600, ']');
  json::ParseResult r = json::Parse(wrapped);
  ASSERT_TRUE(r.ok);
  const json::Value* v = &r.value;
  for (int i = 0; i < 600; ++i) v = &v->get_array()[0];
  const json::Array& a = v->get_array();
  EXPECT_TRUE(a[0].is_int64());
  EXPECT_TRUE(a[1].is_int64());
  EXPECT_TRUE(a[2].is_uint64());
  EXPECT_TRUE(a[3].is_double());
  static constexpr json::NumberReader asText = [](std::string_view lit) { return json::Value(std::string(lit) + "!"); };
  json::ParseResult exact = json::Parse(wrapped, asText);
  ASSERT_TRUE(exact.ok);
  EXPECT_NE(json::ToString(exact.value).find(R"(["1!","-2!","18446744073709551615!","1.5!","s"])"), std::string::npos);
  EXPECT_EQ(json::Parse(std::string(600, '[') + "1e400" + std::string(600, ']')).error,
            "json: cannot unmarshal number 1e400 into Go value of type float64");
}

}  // namespace

namespace {

// The heap's rule the reader weighs allocations by: a word of its own before
// each, in steps of 16 bytes, 32 at least.
size_t heapRule(size_t n) { return std::max<size_t>(32, (n + sizeof(void*) + 15) & ~size_t{15}); }

// A storage that counts what its live allocations take of the heap.
class CountingResource final : public boost::json::memory_resource {
 public:
  size_t live = 0;
  size_t total = 0;  // what a storage that never reuses freed room would hold

 private:
  void* do_allocate(size_t n, size_t) override {
    live += heapRule(n);
    total += heapRule(n);
    return ::operator new(n);
  }
  void do_deallocate(void* p, size_t n, size_t) override {
    live -= heapRule(n);
    ::operator delete(p);
  }
  bool do_is_equal(const boost::json::memory_resource& o) const noexcept override { return this == &o; }
};

// Hears every weighing, and refuses past a bound.
struct Recorder final : json::Scale {
  size_t bound = SIZE_MAX;
  std::vector<size_t> told;
  bool Hold(size_t bytes) override {
    told.push_back(bytes);
    return bytes <= bound;
  }
};

std::string repeated(const std::string& item, size_t n, const std::string& open = "[", const std::string& close = "]") {
  std::string s = open;
  for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + item;
  return s + close;
}

}  // namespace

// What the reader says a value holds is what its allocations take of the
// heap, counted as Boost.JSON makes them: by its own parser (shallow) and by
// the flat reader (deep), for numbers, small objects, objects with an index,
// texts held inside their value and outside, keys, and numbers kept as text.
TEST(JsonWeigh, WhatAValueHoldsIsWhatItsAllocationsTake) {
  std::string wide = "{";
  for (int i = 0; i < 40; ++i) wide += std::string(i ? "," : "") + "\"key" + std::to_string(i) + "\":" + std::to_string(i);
  wide += "}";
  const std::vector<std::string> docs = {
      repeated("0", 100000),
      repeated(R"({"a":0})", 20000),
      repeated(wide, 500),
      repeated(R"("short")", 1000) ,
      repeated("\"" + std::string(40, 'x') + "\"", 1000),
      repeated(R"("esc\u00e9\n aped text that is long")", 1000),
      R"({"a":{"b":[1,2,{"c":"a text longer than it holds inside"}],"d":[]},"e":{}})",
      "[]", "{}", "7", "\"x\"",
  };
  for (const std::string& doc : docs) {
    for (bool deep : {false, true}) {
      const std::string text = deep ? std::string(600, '[') + doc + std::string(600, ']') : doc;
      CountingResource counted;
      json::ParseResult r = json::ParseInto(text, boost::json::storage_ptr(&counted));
      ASSERT_TRUE(r.ok) << doc.substr(0, 40);
      EXPECT_EQ(r.held, counted.live) << doc.substr(0, 40) << (deep ? " deep" : "");
      json::Dispose(r.value);
    }
  }
}

// In storage that never uses freed room again (a BulkStorage being filled),
// what a value let go of stays held: the values a first reading built before
// it found the document too deep for it, and the tables a growing container
// left behind, are weighed with what the flat reader builds.
TEST(JsonWeigh, StorageThatKeepsFreedRoomIsWeighedWithWhatItKeeps) {
  const std::string text = "[" + repeated(R"({"a":[0,0]})", 20000, "", ",") + nested(600, false) + "]";
  CountingResource counted;
  json::ParseResult plain = json::ParseInto(text, boost::json::storage_ptr(&counted));
  ASSERT_TRUE(plain.ok);
  EXPECT_EQ(plain.held, counted.live);
  ASSERT_GT(counted.total, 2 * counted.live) << "the first reading built most of it";

  json::BulkStorage bulk;
  json::ParseOptions opts;
  bulk.Use(opts);
  json::ParseResult kept = json::Parse(text, opts);
  ASSERT_TRUE(kept.ok);
  EXPECT_EQ(kept.held, counted.total);
  json::Dispose(plain.value);
}

// A decode is weighed as it is built, its parser's room for values not yet
// placed included, about once every kWeighStep it grows by; one its scale
// refuses stops there, keeps nothing and names no fault of the text.
TEST(JsonWeigh, TheScaleHearsTheDecodeGrowAndMayStopIt) {
  const std::string numbers = repeated("0", 1000000);  // 2 MB of text, 24 MB of values
  for (bool deep : {false, true}) {
    const std::string text = deep ? std::string(600, '[') + numbers + std::string(600, ']') : numbers;
    Recorder all;
    json::ParseResult r = json::Parse(text, json::ParseOptions{nullptr, &all});
    ASSERT_TRUE(r.ok);
    ASSERT_FALSE(all.told.empty());
    EXPECT_GE(all.told.back(), size_t{16000000}) << "the values and the room they were placed from";
    for (size_t i = 1; i < all.told.size(); ++i) EXPECT_GE(all.told[i], all.told[i - 1] + json::kWeighStep);
    EXPECT_GE(r.held, size_t{16000000});

    Recorder bounded;
    bounded.bound = 4 << 20;
    json::ParseResult refused = json::Parse(text, json::ParseOptions{nullptr, &bounded});
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.refused);
    EXPECT_EQ(refused.error, "");
    EXPECT_TRUE(refused.value.is_null());
    EXPECT_LT(bounded.told.back(), (size_t{4} << 20) + 2 * json::kWeighStep + (size_t{8} << 20))
        << "stopped at the step past the bound (a stack's doubling may come in one step)";
    // A small document is never weighed.
    Recorder small;
    EXPECT_TRUE(json::Parse(R"({"a":[1,2,3]})", json::ParseOptions{nullptr, &small}).ok);
    EXPECT_TRUE(small.told.empty());
  }
}

// The deepest document read on a small stack, its reading stopped at every
// place its scale may stop it: what was built goes without recursion.
TEST(JsonWeigh, ADeepDocumentStoppedAnywhereGoesOnASmallStack) {
  for (bool objects : {true, false}) {
    const std::string text = "[" + repeated("\"" + std::string(64, 'x') + "\"", 3000, "", ",") + nested(9998, objects) + "]";
    smallstack::Run([&] {
      for (size_t bound : {size_t{1}, size_t{200} << 10, size_t{400} << 10, size_t{800} << 10}) {
        Recorder scale;
        scale.bound = bound;
        json::ParseResult r = json::Parse(text, json::ParseOptions{nullptr, &scale});
        EXPECT_TRUE(r.refused || r.ok) << bound;
      }
    });
  }
}
