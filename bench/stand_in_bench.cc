// What a module call costs in the stand-in's part of it: whole requests of
// the module (Conf get, the listings) answered in-process through their
// entry functions, each in a request scope as the host opens it. Every
// request is a call of OneRequest, so that an instruction count of that
// function alone (bench/callgrind_calls.sh) gives the cost of one warm
// request, without the roots' set-up and the first, cold requests.
#include <benchmark/benchmark.h>
#include <sys/time.h>

#include <string>

#include "bench_roots.h"
#include "json_strict.h"
#include "qiro_request.h"
#include "qiro_webapi.h"
#include "serviceman.h"

namespace stand_in_bench {

using Entry = void (*)(QIRO::APIRequest*, QIRO::APIResponse*);

// One request, its answer torn down as the host's is.
__attribute__((noinline)) void OneRequest(Entry entry, QIRO::APIRequest* request) {
  QIRO::APIResponse response;
  {
    const QiroRequestScope scope("");
    entry(request, &response);
  }
  benchmark::DoNotOptimize(response);
}

namespace {

// Dates `path` an hour back: a file written by a warm-up request is then
// trusted by the next check, as a file written a while ago is in a server.
void Age(const std::string& path) {
  struct timeval times[2];
  gettimeofday(&times[0], nullptr);
  times[0].tv_sec -= 3600;
  times[1] = times[0];
  utimes(path.c_str(), times);
}

void Run(benchmark::State& state, const std::string& root, Entry entry,
         const char* additional) {
  setenv("QIRO_ROOT", root.c_str(), 1);
  QIRO::APIRequest request;
  if (additional != nullptr) {
    Json::Value value;
    qiro::ParseJsonStrict(additional, &value);
    request.SetParam("additional", value);
  }
  // Conf get stores the default interface at its first call.
  for (int i = 0; i < 3; ++i) {
    QIRO::APIResponse response;
    const QiroRequestScope scope("");
    entry(&request, &response);
  }
  Age(root + "/etc/qiroinfo.conf");
  for (auto _ : state) OneRequest(entry, &request);
  bench_roots::RemoveRoot(root);
}

const char kAll[] = R"(["status","allow_control","port_info"])";
const char kSample[] = QIRO_BENCH_FIXTURE_DIR "/../../../examples/appliance";

void BM_ConfGet(benchmark::State& state) {
  Run(state, bench_roots::CopiedRoot(kSample), doServiceConfGet_v1, nullptr);
}
BENCHMARK(BM_ConfGet)->Unit(benchmark::kMicrosecond);

void BM_ListSample(benchmark::State& state) {
  Run(state, bench_roots::CopiedRoot(kSample), doServiceGet_v1, kAll);
}
BENCHMARK(BM_ListSample)->Unit(benchmark::kMicrosecond);

void BM_ListFixture(benchmark::State& state) {
  Run(state, bench_roots::CopiedRoot(QIRO_BENCH_FIXTURE_DIR), doServiceGet_v1, kAll);
}
BENCHMARK(BM_ListFixture)->Unit(benchmark::kMicrosecond);

// args: services, firewall definitions; 5 ports a service
void BM_ListGenerated(benchmark::State& state) {
  Run(state,
      bench_roots::MakeRoot(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 5),
      doServiceGet_v1, kAll);
}
BENCHMARK(BM_ListGenerated)->Args({200, 2000})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace stand_in_bench

BENCHMARK_MAIN();
