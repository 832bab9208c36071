// The failed units systemd has, over the system bus (ListUnitsFiltered),
// on a connection of their own made when first asked. Safe to call from
// several threads at once.
#pragma once

#include <string>
#include <vector>

namespace appliance {
namespace live {

// The names of the units whose active state is "failed", in systemd's
// order. 0, or an error code of last_error.h with its note set.
int FailedUnits(std::vector<std::string>* names);

}  // namespace live
}  // namespace appliance
