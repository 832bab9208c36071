// The appliance root: the directory under which every absolute path of the
// system is resolved. Taken from QIRO_ROOT (default "/") at each call, so a
// test may point it at a fresh copy of a fixture; set it before starting
// threads.
#pragma once

#include <string>

namespace appliance {

// The root directory, without a trailing slash ("" for "/"). The text is
// the calling thread's own and stays valid until the thread ends; a later
// call may change it when the environment changed.
const std::string& RootDir();

// Marks the start and the end of a request on the calling thread (nested
// pairs count once): between them the environment is read at the first
// call of RootDir only, since the root does not change during a request.
void PinRootDir();
void UnpinRootDir();

// `system_path` (absolute, a constant of the system, never request input)
// resolved under the root.
std::string UnderRoot(const std::string& system_path);

}  // namespace appliance
