// The sample appliance for the in-process benchmarks of the host: a copy of
// the sample root (named by QIRO_BENCH_SAMPLE_DIR) made the process's root,
// with the built modules (QIRO_BENCH_MODULE_DIR) loaded. One for the whole
// process, never destroyed, as the benchmarks' threads may use it to the end.
#pragma once

#include <stdlib.h>

#include <string>

#include "bench_roots.h"
#include "module_loader.h"

namespace bench_roots {

struct SampleAppliance {
  SampleAppliance() : root(MakeTempDir()) {
    if (system(("cp -R '" QIRO_BENCH_SAMPLE_DIR "/.' '" + root + "/'").c_str()) != 0) abort();
    setenv("QIRO_ROOT", root.c_str(), 1);
    std::string error;
    if (!modules.Load(host::ModuleFiles(QIRO_BENCH_MODULE_DIR), &error)) abort();
  }
  ~SampleAppliance() { (void)!system(("rm -rf '" + root + "'").c_str()); }
  std::string root;
  host::ModuleSet modules;
};

inline SampleAppliance& Sample() {
  static SampleAppliance* appliance = new SampleAppliance();
  return *appliance;
}

}  // namespace bench_roots
