/*
 * Builds a throwaway copy of the fixture tree, rewrites its fault rules and aborts on a malformed
 * configuration file, so that the fuzzer records a crash. MakeRoot has to run first, since the
 * other two work on the root it returns. Linking this in also replaces the syslog functions with
 * empty ones.
 */
#include "fuzz_support.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "key_value_file.h"

// The module logs every failure; a fuzzer's millions of calls stay quiet.
extern "C" {
void syslog(int, const char*, ...) {}
// glibc's fortified headers turn syslog calls into this name, so both need a stub.
void __syslog_chk(int, int, const char*, ...) {}
void vsyslog(int, const char*, va_list) {}
}

namespace fuzz_support {

std::string MakeRoot() {
  char dir[] = "/dev/shm/qiro-fuzz-XXXXXX";
  // mkdtemp overwrites the X's in place, so each attempt has a writable array of its own.
  char fallback[] = "/tmp/qiro-fuzz-XXXXXX";
  const char* made = mkdtemp(dir);
  if (made == nullptr) made = mkdtemp(fallback);
  if (made == nullptr) abort();
  const std::string root = made;
  // The "/." after the source copies the folder's content, hidden files included, instead of the
  // folder itself.
  if (system(("cp -R '" QIRO_FUZZ_FIXTURE_DIR "/.' '" + root + "/'").c_str()) != 0) abort();
  setenv("QIRO_ROOT", root.c_str(), 1);
  return root;
}

void SetFaults(const std::string& root, const std::string& rules) {
  const std::string path = root + "/faults";
  if (rules.empty()) {
    unlink(path.c_str());
    return;
  }
  std::ofstream(path, std::ios::trunc) << rules;
}

void CheckConfigFiles(const std::string& root) {
  for (const char* name : {"/etc/qiroinfo.conf", "/etc/ntp.conf"}) {
    std::ifstream in(root + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    for (const appliance::KeyValueLine& line : appliance::ParseKeyValueText(text.str())) {
      if (line.is_entry) continue;
      const std::string::size_type first = line.raw.find_first_not_of(" \t");
      if (first == std::string::npos || line.raw[first] == '#') continue;
      fprintf(stderr, "malformed line in %s: %s\n", name, line.raw.c_str());
      abort();
    }
  }
}

}  // namespace fuzz_support
