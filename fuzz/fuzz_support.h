// Shared by the fuzzers: a private appliance root made once from the test
// fixture, on a memory file system where there is one, and the check that
// the root's configuration files are still well-formed.
#pragma once

#include <string>

namespace fuzz_support {

// Copies the fixture to a fresh folder, points QIRO_ROOT at it, returns it.
std::string MakeRoot();

// Replaces the root's faults file with `rules` (removes it when empty).
void SetFaults(const std::string& root, const std::string& rules);

// Aborts unless every line of each key="value" file of the root parses.
void CheckConfigFiles(const std::string& root);

}  // namespace fuzz_support
