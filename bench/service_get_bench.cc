// The "get" method of QIRO.Core.Service with every additional member, called
// in-process through its entry function, on the test fixture and on
// generated appliances of growing size.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "json_strict.h"
#include "parsed_cache.h"
#include "qiro_request.h"
#include "qiro_webapi.h"
#include "serviceman.h"

namespace {

std::string MakeTempDir() {
  char dir[] = "/tmp/qiro-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) abort();
  return dir;
}

void WriteFile(const std::string& path, const std::string& content) {
  system(("mkdir -p '" + path.substr(0, path.rfind('/')) + "'").c_str());
  std::ofstream(path) << content;
  // Old enough that the parse cache trusts the file's stamp.
  struct timeval times[2];
  gettimeofday(&times[0], nullptr);
  times[0].tv_sec -= 3600;
  times[1] = times[0];
  utimes(path.c_str(), times);
}

// A root with `services` services of `ports` port definitions each, among
// `definitions` firewall definitions; names come from module texts of a
// fixed size, as a real web UI's are.
std::string MakeRoot(int services, int definitions, int ports) {
  const std::string root = MakeTempDir();
  std::string registry = "[";
  std::string texts = R"({"SERVICES":{"names":{)";
  for (int s = 0; s < services; ++s) {
    registry += (s ? "," : "") + std::string(R"({"id":"svc)") + std::to_string(s) +
                R"(","display_name":"SERVICES:names:svc)" + std::to_string(s) +
                R"(","run_key":1,"status":1,"ports":[)";
    for (int p = 0; p < ports; ++p) {
      registry += (p ? "," : "") + std::string("\"def") +
                  std::to_string((s * ports + p) % definitions) + "\"";
    }
    registry += "]}";
  }
  // The UI's texts do not grow with the appliance: a fixed 400 names.
  for (int t = 0; t < 400; ++t) {
    texts += (t ? "," : "") + std::string("\"svc") + std::to_string(t) + "\":\"Service " +
             std::to_string(t) + "\"";
  }
  registry += "]";
  texts += R"(}},"FIREWALL":{"ports":{"name":"Port name"}}})";
  std::string firewall = "[";
  for (int d = 0; d < definitions; ++d) {
    firewall += (d ? "," : "") + std::string(R"({"id":"def)") + std::to_string(d) +
                R"(","name":{"module":"FIREWALL","section":"ports","key":"name","text":"x"},)"
                R"("desc":{"text":"A definition","extra":"P"},"dst_proto":["tcp"],)"
                R"("dst_ports":["443","80","137-139","21"],"src_ports":["1024-65535"]})";
  }
  firewall += "]";
  WriteFile(root + "/usr/qiro/services.json", registry);
  WriteFile(root + "/usr/qiro/firewall/services.json", firewall);
  WriteFile(root + "/usr/qiro/qiroman/webman/texts/en.json", texts);
  WriteFile(root + "/usr/qiro/strings/en.json", "{}");
  WriteFile(root + "/etc/qiroinfo.conf", "language=\"en\"\n");
  return root;
}

// A copy of `source`'s files, old enough that the parse cache trusts them.
std::string CopiedRoot(const std::string& source) {
  const std::string root = MakeTempDir();
  system(("cp -R '" + source + "/.' '" + root + "/'").c_str());
  system(("find '" + root + "' -type f -exec touch -d '1 hour ago' {} +").c_str());
  return root;
}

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
  system(("rm -rf '" + root + "'").c_str());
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
