/*
 * Asks the system libraries for the root directory and for a language's texts, and turns their
 * buffer and integer results into strings and a bool.
 */
#include "appliance_seam.h"

#include <vector>

#include "qiro_request.h"

namespace host {

std::string ApplianceRoot() {
  std::vector<char> buffer(256);
  for (;;) {
    const size_t length = QiroSystemRoot(buffer.data(), buffer.size());
    // A length equal to the buffer's size counts as not fitting: 256 leads to another try with 257
    // bytes.
    if (length < buffer.size()) return std::string(buffer.data(), length);
    buffer.resize(length + 1);
  }
}

std::string UnderApplianceRoot(const std::string& system_path) {
  if (!system_path.empty() && system_path[0] == '/') return ApplianceRoot() + system_path;
  return ApplianceRoot() + "/" + system_path;
}

bool HasTextsFor(const std::string& lang) {
  return QiroUiHasTexts(lang.data(), lang.size()) != 0;
}

}  // namespace host
