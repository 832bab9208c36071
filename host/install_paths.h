// Where an installation keeps its parts: the prefix above the program's bin/
// folder, for the built tree and an installed one alike.
#pragma once

#include <string>

namespace host {

// The folder above the running program's own folder ("" when it cannot be
// told), so that PREFIX/bin/qiro-webapi finds PREFIX/lib/... and PREFIX/share/...
std::string InstallPrefix();

}  // namespace host
