// The "get" method of QIRO.Core.Service with every additional member, called
// in-process through its entry function, on the test fixture and on
// generated appliances of growing size.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "bench_roots.h"
#include "json_strict.h"
#include "parsed_cache.h"
#include "qiro_request.h"
#include "qiro_webapi.h"
#include "serviceman.h"

namespace {

using bench_roots::CopiedRoot;
using bench_roots::MakeRoot;

void RunGet(benchmark::State& state, const std::string& root, const char* additional) {
  setenv("QIRO_ROOT", root.c_str(), 1);
  QIRO::APIRequest request;
  Json::Value value;
  qiro::ParseJsonStrict(additional, &value);
  request.SetParam("additional", value);
  size_t records = 0;
  long parses_after_warmup = 0;
  long stats_before = 0;
  for (auto _ : state) {
    if (stats_before == 0) stats_before = appliance::StatCount();
    QIRO::APIResponse response;
    {
      // As the host holds it around every module call.
      const QiroRequestScope scope("");
      doServiceGet_v1(&request, &response);
    }
    records = response.Data()["service"].size();
    if (parses_after_warmup == 0) parses_after_warmup = appliance::ParseCount();
    benchmark::DoNotOptimize(response);
  }
  state.counters["services"] = static_cast<double>(records);
  // Time per listed service, to see whether the cost grows with the services alone.
  state.counters["per_service"] = benchmark::Counter(
      static_cast<double>(records) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["reparses"] = static_cast<double>(appliance::ParseCount() - parses_after_warmup);
  // The files' checks: one stat per file a request reads.
  state.counters["stats"] = static_cast<double>(appliance::StatCount() - stats_before) /
                            static_cast<double>(state.iterations());
  bench_roots::RemoveRoot(root);
}

const char kAll[] = R"(["status","allow_control","port_info"])";
const char kNoPorts[] = R"(["status","allow_control"])";

void BM_GetFixture(benchmark::State& state) {
  RunGet(state, CopiedRoot(QIRO_BENCH_FIXTURE_DIR), kAll);
}
BENCHMARK(BM_GetFixture)->Unit(benchmark::kMicrosecond);

// The sample appliance's full listing, the answer the server's benchmark asks for.
void BM_GetSample(benchmark::State& state) {
  RunGet(state, CopiedRoot(QIRO_BENCH_FIXTURE_DIR "/../../../examples/appliance"), kAll);
}
BENCHMARK(BM_GetSample)->Unit(benchmark::kMicrosecond);

// args: services, firewall definitions; 5 ports a service
void BM_GetGenerated(benchmark::State& state) {
  RunGet(state, MakeRoot(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 5),
         kAll);
}
BENCHMARK(BM_GetGenerated)
    ->Args({50, 2000})
    ->Args({100, 2000})
    ->Args({200, 2000})
    ->Args({500, 2000})
    ->Args({1000, 2000})
    ->Args({200, 500})
    ->Args({200, 1000})
    ->Unit(benchmark::kMillisecond);

void BM_GetGeneratedWithoutPorts(benchmark::State& state) {
  RunGet(state, MakeRoot(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 5),
         kNoPorts);
}
BENCHMARK(BM_GetGeneratedWithoutPorts)->Args({200, 2000})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
