// A writer for the crash-safety test: stores key k<i % 16> = "<i>" in the
// system configuration for i = start, start + 1, ... and prints "i" on
// standard output after each acknowledged write, until it is killed.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "qlib_core.h"

int main(int argc, char** argv) {
  long i = argc > 1 ? atol(argv[1]) : 0;
  for (;; ++i) {
    const std::string key = "k" + std::to_string(i % 16);
    const std::string value = std::to_string(i) + " \"quoted\" \\ value";
    if (QLIBCINFOSetKeyValue(key.c_str(), value.c_str()) < 0) return 1;
    const std::string ack = std::to_string(i) + "\n";
    if (write(1, ack.data(), ack.size()) != static_cast<ssize_t>(ack.size())) return 1;
  }
}
