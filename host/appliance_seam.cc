/*
 * Forwards three questions about the appliance root to the appliance namespace, keeping its
 * headers out of other files.
 */
#include "appliance_seam.h"

#include "request_context.h"
#include "root.h"

namespace host {

std::string ApplianceRoot() { return appliance::RootDir(); }

std::string UnderApplianceRoot(const std::string& system_path) {
  return appliance::UnderRoot(system_path);
}

bool HasTextsFor(const std::string& lang) { return appliance::HasModuleTexts(lang); }

}  // namespace host
