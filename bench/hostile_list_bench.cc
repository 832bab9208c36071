// Long list parameters: "get" with N copies of one service id and "control"
// with N restart entries, called in-process on the test fixture. Lists up to
// the bound are served; longer ones are refused before any work.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "qiro_webapi.h"
#include "serviceman.h"

namespace {

std::string FixtureRoot() {
  char dir[] = "/tmp/qiro-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) abort();
  system(("cp -R '" QIRO_BENCH_FIXTURE_DIR "/.' '" + std::string(dir) + "/'").c_str());
  return dir;
}

void Run(benchmark::State& state, QIRO_API_ENTRY_FUNC entry, const char* name,
         const Json::Value& element) {
  const std::string root = FixtureRoot();
  setenv("QIRO_ROOT", root.c_str(), 1);
  QIRO::APIRequest request;
  Json::Value list(Json::arrayValue);
  for (int64_t i = 0; i < state.range(0); ++i) list.append(element);
  request.SetParam(name, list);
  int code = 0;
  for (auto _ : state) {
    QIRO::APIResponse response;
    entry(&request, &response);
    code = response.GetState() == QIRO::APIResponse::State::kSuccess ? 0 : response.ErrorCode();
    benchmark::DoNotOptimize(response);
  }
  state.counters["refused"] = code == WEBAPI_SERVICE_ERR_BAD_PARAM ? 1 : 0;
  system(("rm -rf '" + root + "'").c_str());
}

void BM_GetCopiesOfOneId(benchmark::State& state) {
  Run(state, doServiceGet_v1, "service_id", Json::Value("samba"));
}
BENCHMARK(BM_GetCopiesOfOneId)->Arg(1024)->Arg(40000)->Unit(benchmark::kMillisecond);

void BM_ControlRestartEntries(benchmark::State& state) {
  Json::Value entry;
  entry["service_id"] = "ssh-shell";
  entry["action"] = "restart";
  Run(state, doServiceControl_v1, "service", entry);
}
BENCHMARK(BM_ControlRestartEntries)->Arg(1024)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
