// The port-info definitions read cold from firewalld (QIROFwServiceEnum
// after a Reloaded signal), against the tests' fake firewalld on a private
// bus daemon with 221 services: every definition asked of firewalld
// (firewall_service_files="off"), and read from a folder of 221 service
// files older than firewalld's start as a fake systemd stamped it.
// Counters: the settings calls each listing made (one a service when all
// are asked) and the services listed.
//
//   build/bin/firewalld_listing_bench
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "fake_firewalld.h"
#include "qiro_changes.h"
#include "qiro_firewall.h"
#include "qiro_request.h"

namespace {

struct Env {
  std::string dir, root;
  pid_t daemon = 0;
  fake_firewalld::FakeFirewalld* fake = nullptr;
  bool ok = false;
};

Env* g_env = nullptr;

// The bus daemon goes with the benchmark.
void StopDaemon() {
  if (g_env != nullptr && g_env->daemon > 0) {
    kill(g_env->daemon, SIGTERM);
    waitpid(g_env->daemon, nullptr, 0);
    g_env->daemon = 0;
  }
}

Env& TheEnv() {
  static Env* env = [] {
    auto* e = new Env;
    g_env = e;
    atexit(StopDaemon);
    char dir[] = "/tmp/qiro-fw-bench.XXXXXX";
    if (mkdtemp(dir) == nullptr) return e;
    e->dir = dir;
    const std::string address = "unix:path=" + e->dir + "/bus";
    e->daemon = fork();
    if (e->daemon == 0) {
      execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
            ("--address=" + address).c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200 && access((e->dir + "/bus").c_str(), F_OK) != 0; ++i) usleep(10000);
    usleep(50000);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    // A root that turns the live firewall on.
    const std::string root = e->dir + "/root";
    e->root = root;
    if (system(("cp -r " QIRO_BENCH_FIXTURE_DIR " " + root).c_str()) != 0) return e;
    if (system(("mkdir -p " + e->dir + "/services " + e->dir + "/etc-services").c_str()) != 0) {
      return e;
    }
    setenv("QIRO_ROOT", root.c_str(), 1);
    e->fake = new fake_firewalld::FakeFirewalld(address);
    e->fake->Run([](fake_firewalld::FakeFirewalld::State& st) {
      for (int i = 0; i < 221; ++i) st.services["svc" + std::to_string(1000 + i)] = std::to_string(i + 1);
    });
    // The stock files of the same services, as firewalld's are written.
    for (int i = 0; i < 221; ++i) {
      const std::string name = "svc" + std::to_string(1000 + i);
      FILE* f = fopen((e->dir + "/services/" + name + ".xml").c_str(), "w");
      if (f == nullptr) return e;
      fprintf(f,
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<service>\n  <short>Short %s</short>\n"
              "  <description>The service %s. More words about it.</description>\n"
              "  <port protocol=\"tcp\" port=\"%d\"/>\n</service>\n",
              name.c_str(), name.c_str(), i + 1);
      fclose(f);
    }
    e->ok = true;
    return e;
  }();
  return *env;
}

// Waits until the library has seen firewalld's signal (the change feed
// tells of the firewall).
void AwaitFirewallNotice() {
  for (int i = 0; i < 100; ++i) {
    struct pollfd p = {QiroChangesFd(), POLLIN, 0};
    if (poll(&p, 1, 20) == 1 && (QiroChangesTake() & QIRO_CHANGED_FIREWALL) != 0) return;
  }
}

int SettingsCalls(Env& env) {
  int calls = 0;
  env.fake->Run([&](fake_firewalld::FakeFirewalld::State& st) {
    calls = st.calls["getServiceSettings2"];
  });
  return calls;
}

bool WriteBackends(Env& env, bool files) {
  FILE* f = fopen((env.root + "/etc/backends.conf").c_str(), "w");
  if (f == nullptr) return false;
  fprintf(f,
          "firewall=\"firewalld\"\nfirewall_apply=\"direct\"\nfirewall_service_files=\"%s\"\n"
          "firewall_stock_services=\"%s/services\"\nfirewall_admin_services=\"%s/etc-services\"\n",
          files ? "on" : "off", env.dir.c_str(), env.dir.c_str());
  return fclose(f) == 0;
}

void ColdListings(benchmark::State& state, bool files) {
  Env& env = TheEnv();
  if (!env.ok || !WriteBackends(env, files)) {
    state.SkipWithError("no bus daemon or fake firewalld");
    return;
  }
  // firewalld's start as systemd stamped it: after every file was written.
  std::unique_ptr<fake_firewalld::FakeFirewalldUnit> unit;
  if (files) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const uint64_t started_us =
        static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000 +
        1005000;
    unit = std::make_unique<fake_firewalld::FakeFirewalldUnit>(
        "unix:path=" + env.dir + "/bus", static_cast<uint32_t>(getpid()), started_us);
    usleep(20000);
  }
  size_t listed = 0;
  const int calls_before = SettingsCalls(env);
  for (auto _ : state) {
    state.PauseTiming();
    env.fake->SignalReloaded();
    AwaitFirewallNotice();
    state.ResumeTiming();
    QiroRequestScope scope("");
    QIRO_FW_SERVICE* list = nullptr;
    if (QIROFwServiceEnum(&list) <= 0) {
      state.SkipWithError("the listing failed");
      break;
    }
    listed = 0;
    for (QIRO_FW_SERVICE* s = list; s != nullptr; s = s->pNext) ++listed;
    QIROFwServiceFree(list);
  }
  state.counters["services"] = static_cast<double>(listed);
  state.counters["settings_calls_per_listing"] =
      static_cast<double>(SettingsCalls(env) - calls_before) /
      static_cast<double>(state.iterations());
}

void BM_ColdFirewalldListing(benchmark::State& state) { ColdListings(state, false); }
BENCHMARK(BM_ColdFirewalldListing)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_ColdFirewalldListingFromFiles(benchmark::State& state) { ColdListings(state, true); }
BENCHMARK(BM_ColdFirewalldListingFromFiles)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
BENCHMARK_MAIN();
