// What a scrape of the metrics costs beside the full service listing, both
// in-process on a copy of the sample appliance, through the same modules
// the server loads.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "dispatch.h"
#include "metrics.h"
#include "module_loader.h"
#include "sample_appliance.h"

namespace {

using bench_roots::Sample;

void BM_ServiceListing(benchmark::State& state) {
  host::ApiCall call;
  call.api = "QIRO.Core.Service";
  call.version = 1;
  call.method = "get";
  Json::Value additional(Json::arrayValue);
  additional.append("status");
  additional.append("port_info");
  call.params["additional"] = additional;
  for (auto _ : state) {
    benchmark::DoNotOptimize(host::EncodeAnswer(host::Dispatch(Sample().modules, call)));
  }
}
BENCHMARK(BM_ServiceListing)->Unit(benchmark::kMicrosecond);

void BM_MetricsScrape(benchmark::State& state) {
  host::Metrics metrics(Sample().modules);
  // Counters as a server has them after some traffic of every method.
  Json::Value ok;
  ok["success"] = true;
  for (const host::MethodRow& row : Sample().modules.Rows()) {
    host::ApiCall call;
    call.api = row.api;
    call.version = row.version;
    call.method = row.method;
    for (int i = 0; i < 100; ++i) metrics.RecordCall(call, ok, 0.0001 * i);
  }
  for (auto _ : state) benchmark::DoNotOptimize(metrics.Render());
}
BENCHMARK(BM_MetricsScrape)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
