// The network library. Safe to call from several threads at once.
#pragma once

#include <json/value.h>

#include "qiro_export.h"

namespace qiro {
namespace network {

// Appends one object per network interface to `interfaces` (an array), each
// with its string member "id". Non-zero on success, zero on failure.
QIRO_PLATFORM_API int EnumInterfacesStatus(Json::Value& interfaces);

}  // namespace network
}  // namespace qiro
