// What the server needs of the stand-in appliance, and nothing more: the
// root and whether it has texts for a language. The only host file of the
// server that sees the stand-in's own headers is appliance_seam.cc.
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
