// Visibility markers for the declarations of platform/.
//
// The module is built with hidden default visibility. Everything declared in
// platform/ is defined outside the module (by the host or the system
// libraries), so its declarations carry default visibility to make the
// references resolve against the providing shared library.
#pragma once

#define QIRO_PLATFORM_API __attribute__((visibility("default")))
