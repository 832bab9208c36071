// Restarts a systemd unit through systemd's D-Bus API and waits for the job
// to end, for the settings that take effect when their daemon starts again
// (chrony's). Safe from several threads (each restart has its own call).
#pragma once

#include <string>

namespace appliance {
namespace live {

// Restarts `unit` (mode "replace") and waits at most 30 s for its job. True
// when the job ended "done"; otherwise false with `*error` naming the unit
// and systemd's error or the job's result.
bool RestartUnit(const std::string& unit, std::string* error);

}  // namespace live
}  // namespace appliance
