// The API's OpenAPI description as the server hands it out at
// /webapi/openapi.json: read and checked once at start, then served from
// memory, so that a request costs no file access. The value is immutable
// after loading and may be shared by any number of threads.
#pragma once

#include <string>

namespace host {

struct OpenApiDocument {
  bool ok = false;
  std::string body;   // the file's text, when ok
  std::string error;  // why not, naming the file, when not ok
};

// Reads `path` and checks that it holds a JSON object with an "openapi"
// member; on failure `error` says what is wrong with which file.
OpenApiDocument LoadOpenApiDocument(const std::string& path);

}  // namespace host
