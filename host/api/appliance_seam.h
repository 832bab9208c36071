// What the server needs to know of the appliance, and nothing more: the root
// and whether the web UI has texts for a language, asked of the system
// libraries through platform/qiro_request.h. Safe from several threads.
#pragma once

#include <string>

namespace host {

// The appliance root directory ("" for "/").
std::string ApplianceRoot();
// `system_path` (a constant, never request input) under the root.
std::string UnderApplianceRoot(const std::string& system_path);
// Whether the root has module texts for `lang` (a valid language code).
bool HasTextsFor(const std::string& lang);

}  // namespace host
