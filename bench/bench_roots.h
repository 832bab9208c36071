// Appliance roots for the in-process benchmarks: copies of the sample and
// of the test fixture, and generated appliances of a given size. Every file
// is dated an hour back, so that the parse cache trusts its stamp from the
// first check on.
#pragma once

#include <stdlib.h>
#include <sys/time.h>

#include <fstream>
#include <string>

namespace bench_roots {

inline std::string MakeTempDir() {
  char dir[] = "/tmp/qiro-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) abort();
  return dir;
}

inline void WriteFile(const std::string& path, const std::string& content) {
  system(("mkdir -p '" + path.substr(0, path.rfind('/')) + "'").c_str());
  std::ofstream(path) << content;
  struct timeval times[2];
  gettimeofday(&times[0], nullptr);
  times[0].tv_sec -= 3600;
  times[1] = times[0];
  utimes(path.c_str(), times);
}

// A root with `services` services of `ports` port definitions each, among
// `definitions` firewall definitions; names come from module texts of a
// fixed size, as a real web UI's are.
inline std::string MakeRoot(int services, int definitions, int ports) {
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

// A copy of `source`'s files.
inline std::string CopiedRoot(const std::string& source) {
  const std::string root = MakeTempDir();
  system(("cp -R '" + source + "/.' '" + root + "/'").c_str());
  system(("find '" + root + "' -type f -exec touch -d '1 hour ago' {} +").c_str());
  return root;
}

inline void RemoveRoot(const std::string& root) { system(("rm -rf '" + root + "'").c_str()); }

}  // namespace bench_roots
