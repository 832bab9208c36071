// A control's time on an HTTP worker: the route sees that the request holds
// a call that may wait long (HoldsLongCall, which decodes the JSON body once
// more) and hands it to the long-call threads (LongCalls::Later); the call
// itself runs there. Beside it, the same check of a listing's request, which
// every POSTed listing now pays. In-process, with the modules the server
// loads; the handed job does nothing, so the figure is the hand-off alone.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "call_pipeline.h"
#include "http_routes.h"
#include "module_loader.h"
#include "routes.h"

namespace {

const host::ModuleSet& Modules() {
  static host::ModuleSet* modules = [] {
    auto* set = new host::ModuleSet();
    std::string error;
    if (!set->Load(host::ModuleFiles(QIRO_BENCH_MODULE_DIR), &error)) abort();
    return set;
  }();
  return *modules;
}

host::HttpRequest Post(const std::string& body) {
  host::HttpRequest req;
  req.method = "POST";
  req.path = "/webapi";
  req.headers.emplace_back("content-type", "application/json");
  req.body = body;
  return req;
}

void BM_ControlHandOff(benchmark::State& state) {
  const host::CallPipeline pipeline(Modules());
  host::LongCalls calls;
  const host::HttpRequest req = Post(
      R"({"api":"QIRO.Core.Service","version":1,"method":"control",)"
      R"("params":{"service":[{"service_id":"ftpd","action":"start"}]}})");
  std::atomic<int64_t> ran{0};
  for (auto _ : state) {
    if (!host::HoldsLongCall(pipeline, req)) state.SkipWithError("not a long call");
    auto copy = std::make_shared<const host::HttpRequest>(req);
    auto later = calls.Later<host::HttpResponse>([copy, &ran] {
      ++ran;
      return host::HttpResponse();
    });
    if (!later) {
      state.PauseTiming();
      while (ran.load() < state.iterations()) {
      }
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(later);
  }
}
BENCHMARK(BM_ControlHandOff);

void BM_ListingCheck(benchmark::State& state) {
  const host::CallPipeline pipeline(Modules());
  const host::HttpRequest req = Post(
      R"({"api":"QIRO.Core.Service","version":1,"method":"get",)"
      R"("params":{"additional":["status","allow_control","port_info"]}})");
  for (auto _ : state) benchmark::DoNotOptimize(host::HoldsLongCall(pipeline, req));
}
BENCHMARK(BM_ListingCheck);

}  // namespace

BENCHMARK_MAIN();
