// Benchmarks of the git object library: reading a pack of a few thousand
// objects (whole, and object by object through its index) and diffing two
// 5,000-line texts. The inputs are generated deterministically at start.
#include "gitwire/diff.hpp"
#include "gitwire/pack.hpp"
#include "gitwire/pack_writer.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// A small deterministic stream of numbers.
class Lcg {
 public:
  explicit Lcg(uint64_t seed) : s_(seed) {}
  uint32_t Next(uint32_t bound) {
    s_ = s_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>((s_ >> 33) % bound);
  }

 private:
  uint64_t s_;
};

std::string SourceFile(Lcg& rng, int lines) {
  std::string s;
  for (int i = 0; i < lines; ++i) {
    s += (i % 9 == 0 ? "func handler_" : "\tvalue := compute(") + std::to_string(rng.Next(100000)) + ")\n";
  }
  return s;
}

// Changes, inserts and deletes a few lines of a text.
std::string Edit(Lcg& rng, const std::string& text, int edits) {
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < text.size();) {
    const size_t nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  for (int e = 0; e < edits && !lines.empty(); ++e) {
    const size_t at = rng.Next(static_cast<uint32_t>(lines.size()));
    switch (rng.Next(3)) {
      case 0: lines[at] = "\t// edited " + std::to_string(rng.Next(1000)); break;
      case 1: lines.insert(lines.begin() + static_cast<long>(at), "\tinserted()"); break;
      default: lines.erase(lines.begin() + static_cast<long>(at)); break;
    }
  }
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

struct PackFixture {
  std::string pack, idx;
  size_t objects = 0;
};

// 300 files over 10 revisions: each file's first revision whole, each later
// one an offset delta against the one before: 3,000 objects.
const PackFixture& Fixture() {
  static const PackFixture f = [] {
    PackFixture p;
    gitwire::PackWriter w(-1);
    Lcg rng(42);
    for (int file = 0; file < 300; ++file) {
      std::string body = SourceFile(rng, 60);
      uint64_t at = w.AddObject("blob", body);
      for (int rev = 1; rev < 10; ++rev) {
        const std::string next = Edit(rng, body, 3);
        at = w.AddOfsDelta(at, "blob", body, next);
        body = next;
      }
      p.objects += 10;
    }
    p.pack = w.Finish();
    p.idx = w.Index(p.pack);
    return p;
  }();
  return f;
}

void BM_ReadPack(benchmark::State& state) {
  const PackFixture& f = Fixture();
  for (auto _ : state) {
    auto objects = gitwire::ReadPack(f.pack);
    if (!objects.ok() || objects->size() != f.objects) state.SkipWithError("pack did not read");
    benchmark::DoNotOptimize(objects);
  }
  state.counters["objects"] = static_cast<double>(f.objects);
  state.counters["objects/s"] =
      benchmark::Counter(static_cast<double>(f.objects), benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.pack.size()));
}
BENCHMARK(BM_ReadPack)->Unit(benchmark::kMillisecond);

// Opens the store and reads every object once: a cold cache, so each delta
// chain is followed from its base.
void BM_PackStoreGetAll(benchmark::State& state) {
  const PackFixture& f = Fixture();
  const auto pack = gitwire::ViewSource(f.pack);
  const auto idx = gitwire::ViewSource(f.idx);
  for (auto _ : state) {
    auto store = gitwire::OpenPack(pack, *idx, static_cast<int64_t>(f.pack.size()));
    if (!store.ok()) state.SkipWithError("store did not open");
    for (size_t i = 0; i < (*store)->ObjectCount(); ++i) {
      auto obj = (*store)->Get((*store)->IdAt(i));
      benchmark::DoNotOptimize(obj);
    }
  }
  state.counters["objects/s"] =
      benchmark::Counter(static_cast<double>(f.objects), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PackStoreGetAll)->Unit(benchmark::kMillisecond);

// Two 5,000-line texts: the second with 50 scattered edits of the first, or
// (arg 1) unrelated, which the bounded search turns into one change.
void BM_UnifiedText5000(benchmark::State& state) {
  Lcg rng(7);
  const std::string old = SourceFile(rng, 5000);
  const std::string neu = state.range(0) == 0 ? Edit(rng, old, 50) : SourceFile(rng, 5000);
  int64_t changed = 0;
  for (auto _ : state) {
    const gitwire::Patch p = gitwire::UnifiedText(old, neu).value();
    changed = p.additions + p.deletions;
    benchmark::DoNotOptimize(p);
  }
  state.counters["changed lines"] = static_cast<double>(changed);
}
BENCHMARK(BM_UnifiedText5000)->Arg(0)->Arg(1)->ArgNames({"unrelated"})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
