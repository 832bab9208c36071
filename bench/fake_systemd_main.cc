// The tests' fake systemd as a program of its own, for benchmarks that run
// the built server against it (bench/long_controls.py):
//
//   fake_systemd ADDRESS UNIT[:START_MS]...
//
// connects to the bus at ADDRESS, takes systemd's name, serves the units
// named (inactive, disabled; a start of one with START_MS takes that long,
// and starts asked for meanwhile are merged into its job), prints "ready"
// and runs until its standard input closes, so that it never outlives the
// benchmark that started it.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "fake_systemd.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: fake_systemd ADDRESS UNIT[:START_MS]...\n");
    return 2;
  }
  testing_support::FakeSystemd fake(argv[1]);
  fake.Run([argc, argv](std::map<std::string, testing_support::FakeUnit>& units) {
    for (int i = 2; i < argc; ++i) {
      const std::string arg = argv[i];
      const size_t colon = arg.find(':');
      testing_support::FakeUnit& unit = units[arg.substr(0, colon)];
      if (colon != std::string::npos) unit.job_ms = atoi(arg.c_str() + colon + 1);
    }
  });
  fake.Claim();
  printf("ready\n");
  fflush(stdout);
  char buffer[256];
  while (read(0, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
