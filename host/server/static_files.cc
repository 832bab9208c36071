#include "static_files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {
namespace {

const char* ContentType(const std::string& path) {
  struct Type {
    const char* ext;
    const char* type;
  };
  static const Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},    {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},      {".json", "application/json; charset=utf-8"},
      {".svg", "image/svg+xml"},                {".png", "image/png"},
      {".ico", "image/x-icon"},                 {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
  };
  for (const Type& t : kTypes) {
    const size_t n = strlen(t.ext);
    if (path.size() >= n && path.compare(path.size() - n, n, t.ext) == 0) return t.type;
  }
  return "application/octet-stream";
}

// The file's validator: its inode, size and modification time, so that any
// change of what is served changes it.
std::string EntityTag(const struct stat& st) {
  char tag[96];
  snprintf(tag, sizeof(tag), "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(st.st_ino),
           static_cast<unsigned long long>(st.st_size),
           static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ULL +
               static_cast<unsigned long long>(st.st_mtim.tv_nsec));
  return tag;
}

// Whether If-None-Match (a list of tags, or "*") names `tag`, compared as
// the weak comparison does: a W/ prefix does not matter.
bool NoneMatchHolds(const std::string& header, const std::string& tag) {
  size_t at = 0;
  while (at < header.size()) {
    size_t end = header.find(',', at);
    if (end == std::string::npos) end = header.size();
    std::string item = header.substr(at, end - at);
    const size_t first = item.find_first_not_of(" \t");
    const size_t last = item.find_last_not_of(" \t");
    item = first == std::string::npos ? "" : item.substr(first, last - first + 1);
    if (item.compare(0, 2, "W/") == 0) item.erase(0, 2);
    if (item == "*" || item == tag) return true;
    at = end + 1;
  }
  return false;
}

std::string Resolved(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return "";
  return resolved;
}

}  // namespace

StaticFiles::StaticFiles(const std::string& dir) : dir_(Resolved(dir)) {}

HttpResponse StaticFiles::Answer(const HttpRequest& request) const {
  std::string path = request.path;
  if (dir_.empty() || path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) {
    return HtmlNotFound();
  }
  if (path.back() == '/') path += "index.html";
  std::string file = Resolved(dir_ + path);
  // Browsers ask for /favicon.ico whatever the page links; without such a
  // file they get the page's own icon.
  if (file.empty() && path == "/favicon.ico") file = Resolved(dir_ + "/favicon.svg");
  if (file.size() <= dir_.size() || file.compare(0, dir_.size(), dir_) != 0 ||
      file[dir_.size()] != '/') {
    return HtmlNotFound();
  }
  // O_NONBLOCK: a FIFO or a device put in the folder must not hold the
  // worker in open(2); what was opened is served only when it is a regular
  // file, and it is read with ordinary reads, which a regular file answers
  // at once whatever the flag.
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return HtmlNotFound();
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (64 << 20)) {
    close(fd);
    return HtmlNotFound();
  }
  HttpResponse response;
  // no-cache: a browser keeps the file but asks each time, with the tag,
  // and an unchanged file costs a 304 without its bytes.
  const std::string tag = EntityTag(st);
  response.headers.emplace_back("Cache-Control", "no-cache");
  response.headers.emplace_back("ETag", tag);
  if (request.HasHeader("if-none-match") && NoneMatchHolds(request.Header("if-none-match"), tag)) {
    close(fd);
    response.status = 304;
    response.content_type.clear();
    return response;
  }
  response.content_type = ContentType(file);
  response.body.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < response.body.size()) {
    const ssize_t n = read(fd, &response.body[got], response.body.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  response.body.resize(got);
  return response;
}

}  // namespace host
