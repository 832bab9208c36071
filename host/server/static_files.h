// The page: regular files inside the page folder, by URL path. Thread-safe.
#pragma once

#include <string>

#include "http_routes.h"

namespace host {

class StaticFiles {
 public:
  // `dir` must exist; it is resolved once, symbolic links included.
  explicit StaticFiles(const std::string& dir);
  // GET or HEAD of `request.path`: "/" is index.html; a path that holds a
  // NUL byte, leaves the folder after resolving links, or is not a regular
  // file is an HTML 404. "/favicon.ico", when the folder has none, is its
  // favicon.svg. A file is sent with an ETag (its inode, size and
  // modification time); If-None-Match naming it is answered 304 without it.
  HttpResponse Answer(const HttpRequest& request) const;

 private:
  std::string dir_;  // resolved, without a trailing slash
};

}  // namespace host
