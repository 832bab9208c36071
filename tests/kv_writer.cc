// A writer for the crash-safety test: makes write number i = start,
// start + 1, ... of one kind and prints "i" on standard output after each
// acknowledged write, until it is killed. Kinds:
//   conf   key k<i % 16> = "<i> ..." in the system configuration
//   ntp    NTP servers "t<i>.example", server flag i % 2 (the ntp file and
//          the NTP server's state)
//   state  start (even i) or stop (odd i) of the ftpd service
//   hup    one firewall reload (a line of the reload log)
// The kind is the first argument; "conf" when it is a number (older form).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "qiro_firewall.h"
#include "qiro_ntp.h"
#include "qlib_core.h"
#include "qlib_service.h"

namespace {

int Write(const std::string& kind, long i) {
  if (kind == "conf") {
    const std::string key = "k" + std::to_string(i % 16);
    const std::string value = std::to_string(i) + " \"quoted\" \\ value";
    return QLIBCINFOSetKeyValue(key.c_str(), value.c_str());
  }
  if (kind == "ntp") {
    QIRO_NTP_CONFIG config;
    memset(&config, 0, sizeof(config));
    config.bServerEnabled = static_cast<int32_t>(i % 2);
    snprintf(config.szServers, sizeof(config.szServers), "t%ld.example", i);
    return QIRONtpSet(&config);
  }
  if (kind == "state") return i % 2 == 0 ? QLIBServiceStart("ftpd", 1) : QLIBServiceStop("ftpd", 1);
  if (kind == "hup") return QIROFwRuleHup();
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string kind = "conf";
  int at = 1;
  if (argc > 1 && (argv[1][0] < '0' || argv[1][0] > '9')) kind = argv[at++];
  long i = argc > at ? atol(argv[at]) : 0;
  for (;; ++i) {
    if (Write(kind, i) < 0) {
      fprintf(stderr, "kv_writer: %s write %ld failed: %s\n", kind.c_str(), i, QLIBErrText());
      return 1;
    }
    const std::string ack = std::to_string(i) + "\n";
    if (write(1, ack.data(), ack.size()) != static_cast<ssize_t>(ack.size())) return 1;
  }
}
