// The port-info definitions read cold from firewalld (QIROFwServiceEnum
// after a Reloaded signal), against the tests' fake firewalld on a private
// bus daemon with 221 services. Counters: the settings calls each listing
// made (one a service when it is cold) and the services listed.
//
//   build/bin/firewalld_listing_bench
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "fake_firewalld.h"
#include "qiro_changes.h"
#include "qiro_firewall.h"
#include "qiro_request.h"

namespace {

struct Env {
  std::string dir;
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
    if (system(("cp -r " QIRO_BENCH_FIXTURE_DIR " " + root).c_str()) != 0) return e;
    FILE* f = fopen((root + "/etc/backends.conf").c_str(), "w");
    if (f == nullptr) return e;
    fputs("firewall=\"firewalld\"\nfirewall_apply=\"direct\"\n", f);
    fclose(f);
    setenv("QIRO_ROOT", root.c_str(), 1);
    e->fake = new fake_firewalld::FakeFirewalld(address);
    e->fake->Run([](fake_firewalld::FakeFirewalld::State& st) {
      for (int i = 0; i < 221; ++i) st.services["svc" + std::to_string(1000 + i)] = std::to_string(i + 1);
    });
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

void BM_ColdFirewalldListing(benchmark::State& state) {
  Env& env = TheEnv();
  if (!env.ok) {
    state.SkipWithError("no bus daemon or fake firewalld");
    return;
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
BENCHMARK(BM_ColdFirewalldListing)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
BENCHMARK_MAIN();
