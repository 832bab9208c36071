// The "get" method of QIRO.Core.Service called in-process on a registry of
// systemd units (the package's default registry), against the systemd of
// the system bus (DBUS_SYSTEM_BUS_ADDRESS may point at a container's, as
// bench/container_units.sh does). Counters: time per listed service, and the
// bus calls and signals per listing after the first, which fills the units'
// mirror: in a steady state a listing makes no bus call.
//
//   QIRO_BENCH_ROOT=ROOT build/bin/unit_listing_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "json_strict.h"
#include "live/systemd_units.h"
#include "qiro_request.h"
#include "qiro_webapi.h"
#include "serviceman.h"

namespace {

void BM_GetUnits(benchmark::State& state) {
  const char* root = getenv("QIRO_BENCH_ROOT");
  if (root == nullptr) {
    state.SkipWithError("QIRO_BENCH_ROOT names no root");
    return;
  }
  setenv("QIRO_ROOT", root, 1);
  QIRO::APIRequest request;
  Json::Value value;
  qiro::ParseJsonStrict(R"(["status","allow_control","port_info"])", &value);
  request.SetParam("additional", value);
  const auto call = [&] {
    QIRO::APIResponse response;
    {
      const QiroRequestScope scope("");
      doServiceGet_v1(&request, &response);
    }
    return response;
  };
  // The first listing fills the mirror.
  const size_t records = call().Data()["service"].size();
  const appliance::live::UnitBusCounters before = appliance::live::UnitCounters();
  for (auto _ : state) {
    QIRO::APIResponse response = call();
    benchmark::DoNotOptimize(response);
  }
  const appliance::live::UnitBusCounters after = appliance::live::UnitCounters();
  const double iterations = static_cast<double>(state.iterations());
  state.counters["services"] = static_cast<double>(records);
  state.counters["per_service"] = benchmark::Counter(
      static_cast<double>(records) * iterations,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["bus_calls_per_listing"] = static_cast<double>(after.calls - before.calls) / iterations;
  state.counters["bus_signals"] = static_cast<double>(after.signals - before.signals);
}
BENCHMARK(BM_GetUnits)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
