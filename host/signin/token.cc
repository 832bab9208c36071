/*
 * Reads the server's token from its file, first creating the file with a random token when there
 * is none, and compares tokens that callers present with it. A newly written file goes through the
 * same checks of type, mode and content as an old one, and the token handed back is what was read
 * from disk.
 */
#include "token.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_util.h"

namespace host {
namespace {

// Written out as 64 hex digits.
constexpr size_t kTokenBytes = 32;

bool RandomHex(std::string* out) {
  unsigned char bytes[kTokenBytes];
  size_t have = 0;
  while (have < sizeof(bytes)) {
    const ssize_t n = getrandom(bytes + have, sizeof(bytes) - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    have += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  out->clear();
  for (const unsigned char b : bytes) {
    out->push_back(kHex[b >> 4]);
    out->push_back(kHex[b & 15]);
  }
  return true;
}

}  // namespace

bool LoadOrCreateToken(const std::string& path, std::string* token, std::string* error,
                       TokenReaders readers) {
  // For a path without a slash, rfind gives npos and `dir` is the whole path; the test below then
  // keeps a folder from being made under the file's own name.
  const std::string dir = path.substr(0, path.rfind('/'));
  if (path.find('/') != std::string::npos && qiro::MakeDirs(dir).failed()) {
    *error = "cannot create the folder of token file " + path;
    return false;
  }
  // O_EXCL makes open fail with EEXIST when the file is there, so an existing token is never
  // overwritten.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    std::string fresh;
    bool ok = RandomHex(&fresh);
    const std::string line = fresh + "\n";
    // A short write counts as a failure too.
    ok = ok && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ok = (fsync(fd) == 0) && ok;
    close(fd);
    if (!ok) {
      // A partly written file must not stay: the next start would find it and could accept the
      // shortened text as the token.
      unlink(path.c_str());
      *error = "cannot write token file " + path;
      return false;
    }
  } else if (errno != EEXIST) {
    *error = "cannot create token file " + path + ": " + strerror(errno);
    return false;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "token file " + path + " is not a regular file";
    return false;
  }
  // With kOwnerAndGroup mode 640 passes and 660 is refused; otherwise 600 passes and 640 is
  // refused.
  const mode_t refused = readers == TokenReaders::kOwnerAndGroup
                            ? (S_IROTH | S_IWGRP | S_IWOTH)
                            : (S_IRGRP | S_IROTH | S_IWGRP | S_IWOTH);
  if ((st.st_mode & refused) != 0) {
    const bool group = readers == TokenReaders::kOwnerAndGroup;
    *error = "token file " + path + " is readable or writable by " +
             (group ? "users outside its group" : "other users") + "; run: chmod " +
             (group ? "640 " : "600 ") + path;
    return false;
  }
  std::string content;
  if (qiro::ReadFile(path, &content).failed()) {
    *error = "cannot read token file " + path;
    return false;
  }
  // The newline written above, or one left by an editor, is not part of the token; blanks inside
  // the text are refused below.
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r' ||
                              content.back() == ' ' || content.back() == '\t')) {
    content.pop_back();
  }
  if (content.size() < 16 || content.find_first_of(" \t\r\n") != std::string::npos) {
    *error = "token file " + path + " holds no usable token (16 or more characters, one line)";
    return false;
  }
  *token = content;
  return true;
}

bool TokenMatches(const std::string& expected, const std::string& given) {
  // Every byte of `expected` is compared whatever `given` is; a `given` of
  // another length is compared as `expected` against itself, so that the
  // time depends on neither its length nor its bytes. Eight bytes are
  // compared at a step, with no branch on what they hold.
  const bool same_length = given.size() == expected.size();
  const char* e = expected.data();
  const char* g = same_length ? given.data() : expected.data();
  const size_t n = expected.size();
  // Unequal lengths set a bit from the start, so comparing `expected` with itself cannot end in a
  // match.
  uint64_t diff = same_length ? 0 : 1;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t a, b;
    // memcpy because the strings' bytes need not be aligned for a uint64_t.
    memcpy(&a, e + i, 8);
    memcpy(&b, g + i, 8);
    diff |= a ^ b;
  }
  // Takes the last n % 8 bytes: none for a 64-character token, four for one of 20.
  for (; i < n; ++i) diff |= static_cast<unsigned char>(e[i] ^ g[i]);
  return diff == 0;
}

}  // namespace host
