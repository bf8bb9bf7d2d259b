// The GraphQL engine on a 150-field document: parse, validate and execute
// (executing includes writing the response), over a schema whose records are
// read in place the way the twin's resolvers hand them over.
#include "gqlwire/gqlwire.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace gqlwire;

// Both the query and the schema count up to this, so the names f0 to f11 that document150 selects
// are the ones its types declare.
constexpr int kScalars = 12;  // scalar fields of an Item

std::string fieldName(int i) {
  std::string s = "f";
  s += std::to_string(i);
  return s;
}

// A document of 150 field selections: a repository with 12 scalars, eight
// aliased pages of ten items (12 scalars and an author login each) and a
// ninth page with its count and page info.
std::string document150() {
  std::string scalars;
  for (int i = 0; i < kScalars; ++i) scalars += " f" + std::to_string(i);
  std::string d = "{ repository(name: \"r\") {" + scalars;
  // Each page adds 16 fields: items, nodes, 12 scalars, author and login. With repository and its
  // 12 scalars that makes 13 + 8 * 16 = 141, and the ninth page's 9 bring it to 150.
  for (int page = 0; page < 8; ++page) {
    d += " p" + std::to_string(page) + ": items(first: 10) { nodes {" + scalars + " author { login } } }";
  }
  d += " items(first: 10) { totalCount pageInfo { hasNextPage endCursor } nodes { f0 f1 f2 } } } }";
  return d;
}

Schema schema() {
  Schema s = NewSchema("Query", "Mutation", std::make_shared<Plain>());
  std::vector<FieldDef> scalars;
  for (int i = 0; i < kScalars; ++i) scalars.push_back(F(fieldName(i), "String"));
  s.Object("User", {F("login", "String")});
  auto item = scalars;
  item.push_back(F("author", "User"));
  s.Object("Item", item);
  s.Object("PageInfo", {F("hasNextPage", "Boolean"), F("endCursor", "String")});
  s.Object("ItemConnection", {F("totalCount", "Int"), F("pageInfo", "PageInfo"), F("nodes", "[Item]")});
  auto repo = scalars;
  // Each call lists all of the parent's items, 30 here, before Connect sees the arguments, so a
  // page of ten still pays for the whole list.
  repo.push_back(F("items", "ItemConnection", [](Request&, const Any& parent, const Args& args) -> Result {
    const Any list = parent.Member("items");
    List items;
    items.reserve(list.ListSize());
    for (size_t i = 0; i < list.ListSize(); ++i) items.push_back(list.Item(i));
    return Connect(items, args);
  }));
  s.Object("Repository", repo);
  auto world = std::make_shared<json::Object>();
  json::Array items;
  for (int n = 0; n < 30; ++n) {
    json::Object it;
    for (int i = 0; i < kScalars; ++i) it[fieldName(i)] = "value of field " + std::to_string(i);
    it["author"] = json::Object{{"login", "octocat"}};
    items.push_back(std::move(it));
  }
  for (int i = 0; i < kScalars; ++i) (*world)[fieldName(i)] = "repository field " + std::to_string(i);
  (*world)["items"] = std::move(items);
  // The resolver holds a share of world, which keeps the records alive after this function returns
  // for as long as the schema keeps the resolver.
  s.Field("Query", F("repository", "Repository", [world](Request&, const Any&, const Args&) -> Result {
            return Any::Ref(std::shared_ptr<const json::Object>(world));
          }));
  return s;
}

// Counts a field and, recursively, what is selected under it. A selection whose Field is null adds
// nothing.
int countFields(const std::vector<Selection>& sel) {
  int n = 0;
  for (const auto& s : sel)
    if (s.Field) n += 1 + countFields(s.Field->Sel);
  return n;
}

void BM_Parse150(benchmark::State& state) {
  const std::string doc = document150();
  for (auto _ : state) {
    auto r = Parse(doc);
    benchmark::DoNotOptimize(r.Doc);
  }
  // The loop's results are gone by now, so the document is parsed once more, outside the timing,
  // to count its fields.
  auto r = Parse(doc);
  state.counters["fields"] = countFields(r.Doc->Operations[0]->Sel);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Parse150);

void BM_Validate150(benchmark::State& state) {
  const Schema s = schema();
  // Parsed before the loop, so that only the validation is timed.
  auto r = Parse(document150());
  for (auto _ : state) {
    auto errs = s.Validate(*r.Doc, *r.Doc->Operations[0]);
    if (!errs.empty()) state.SkipWithError(errs[0]->Text().c_str());
    benchmark::DoNotOptimize(errs);
  }
}
BENCHMARK(BM_Validate150);

void BM_Execute150(benchmark::State& state) {
  const Schema s = schema();
  auto r = Parse(document150());
  size_t bytes = 0;
  for (auto _ : state) {
    Response resp = s.Execute(*r.Doc, "", nullptr, {});
    std::string out;
    // Writing the response is part of the timed work, and a response that carries errors fails the
    // run, since it would measure a shorter answer.
    if (!resp.MarshalJSON(out) || !resp.Errors.empty()) state.SkipWithError("execution failed");
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["response_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Execute150);

void BM_Serve150(benchmark::State& state) {
  const Schema s = schema();
  // StringLiteral escapes the quotes around the repository name, which would otherwise end the
  // JSON string early. Unlike BM_Execute150, this run starts from the request body instead of a
  // parsed document.
  const std::string body = "{\"query\":" + json::StringLiteral(document150()) + "}";
  for (auto _ : state) {
    auto [status, resp] = s.Serve(body, {});
    std::string out;
    resp.MarshalJSON(out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Serve150);

}  // namespace

BENCHMARK_MAIN();
