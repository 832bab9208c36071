// Where an installation keeps its parts: the prefix above the program's bin/
// folder, for the built tree and an installed one alike (both have bin/,
// lib/qiro-webapi/ and share/qiro-webapi/ below one prefix). The functions
// read only the running program's path and are safe from any thread.
#pragma once

#include <string>

namespace host {

// The folder above the running program's own folder, so that
// PREFIX/bin/qiro-webapi finds PREFIX/lib/... and PREFIX/share/...: "" for a
// program in /bin (so that PREFIX + "/lib" stays "/lib"), "." when the
// program's path cannot be read.
std::string InstallPrefix();

// PREFIX/share/qiro-webapi: the page's folder, the OpenAPI description and
// the sample appliance live here.
std::string DataDir();

// PREFIX/share/qiro-webapi/openapi.json, served at /webapi/openapi.json.
std::string DefaultOpenApiFile();

// The running program as a user would type it in this process's working
// folder: "qiro-webapi" when that name on PATH is this program, else its
// path below the working folder ("build/bin/qiro-webapi" in a source tree),
// else its absolute path.
std::string ProgramAsRun();

}  // namespace host
