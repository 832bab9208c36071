// The host's share of the full listing in one process, on a copy of the
// sample appliance through the modules the server loads: the module call
// alone (request scope, entry function, envelope) against the whole
// answer of the server's listing request as its fields arrive (decoding,
// the pipeline, the encoding and the answer's teardown). The difference is
// the host's own work outside the HTTP engine.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "call_pipeline.h"
#include "dispatch.h"
#include "module_loader.h"
#include "sample_appliance.h"
#include "web_request.h"

namespace {

using bench_roots::Sample;

// What bench/http.sh's listing asks, as ParseUrlEncoded gives it.
const std::vector<std::pair<std::string, std::string>> kFields = {
    {"api", "QIRO.Core.Service"},
    {"version", "1"},
    {"method", "get"},
    {"additional", R"(["status","allow_control","port_info"])"}};

void BM_ListingModuleCall(benchmark::State& state) {
  host::ApiCall call;
  Json::Value error;
  if (!host::DecodeFields(kFields, &call, &error)) abort();
  const host::MethodRow* row = nullptr;
  if (Sample().modules.Find(call.api, call.version, call.method, &row) != host::FindResult::kFound) {
    abort();
  }
  for (auto _ : state) {
    const Json::Value answer = host::CallModule(*row, call);
    benchmark::DoNotOptimize(&answer);
  }
}
BENCHMARK(BM_ListingModuleCall)->Unit(benchmark::kMicrosecond);

void BM_ListingAnswered(benchmark::State& state) {
  const host::CallPipeline pipeline(Sample().modules);
  host::Origin origin;
  origin.checked = true;
  origin.role = host::Role::kViewer;
  origin.verb = "GET";
  for (auto _ : state) {
    const host::WebAnswer answer = host::AnswerFields(pipeline, kFields, "", origin);
    benchmark::DoNotOptimize(answer.text.data());
  }
}
BENCHMARK(BM_ListingAnswered)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
