// The cost of pointing the API's URLs back at the twin: GET one pull request
// and the pull request list through the in-process request road of the twin
// on the canonical world, with the URLs rewritten to the request's origin
// (the default) and with them kept (VELMOR_PRESERVE_SERVICE_URLS=1). Answer
// reuse is off, so every request runs its handler and encodes its answer,
// where the rewriting happens.
#include "runtime/server.hpp"
#include "twin/twin_spec.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

void Serve(benchmark::State& state, const char* target, bool rewrite) {
  if (!rewrite) ::setenv("VELMOR_PRESERVE_SERVICE_URLS", "1", 1);
  auto server = twin::newTwin();
  ::unsetenv("VELMOR_PRESERVE_SERVICE_URLS");
  std::string err;
  if (!server->ApplyBootWorld("", &err)) {
    state.SkipWithError(err.c_str());
    return;
  }
  server->SetAnswerReuse(false);
  const runtime::HttpRequest req{"GET", target, {}, "", true, "127.0.0.1:8080", false};
  size_t bytes = 0;
  for (auto _ : state) {
    runtime::HttpResponse resp;
    server->ServeHTTP(req, resp);
    resp.Finish();
    bytes = resp.body.size();
    benchmark::DoNotOptimize(resp.body.data());
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

BENCHMARK_CAPTURE(Serve, PullRewritten, "/repos/tb-owner/tb-repo/pulls/41", true);
BENCHMARK_CAPTURE(Serve, PullKept, "/repos/tb-owner/tb-repo/pulls/41", false);
BENCHMARK_CAPTURE(Serve, ListRewritten, "/repos/tb-owner/tb-repo/pulls", true);
BENCHMARK_CAPTURE(Serve, ListKept, "/repos/tb-owner/tb-repo/pulls", false);

}  // namespace

BENCHMARK_MAIN();
