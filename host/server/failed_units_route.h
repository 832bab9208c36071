// GET /host/failed-units (either role): the failed service units that the
// registry does not name, for the page's notice on the Services tab:
// {"success":true,"data":{"units":["nmbd.service",...]}}, or 500 when
// systemd cannot be asked. A root without systemd units answers an empty
// list. Safe from several threads at once.
#pragma once

#include "http_routes.h"

namespace host {

void AddFailedUnitsRoute(RouteTable* table);

}  // namespace host
