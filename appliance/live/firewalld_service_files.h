// firewalld's service definitions read from its own files, where they are
// provably what the running firewalld has loaded, so that a cold listing
// asks firewalld for the names alone and reads the definitions from disk.
//
// firewalld (in its RUNNING state) loads every NAME.xml of its stock
// folder (/usr/lib/firewalld/services) and then of its administrator's
// folder (/etc/firewalld/services), whose file of a name replaces the stock
// one; a load that fails on any file leaves it FAILED (stock files alone),
// and its runtime services change only by a load. So a file is what
// firewalld holds for its name when firewalld runs, the file was not
// changed since before firewalld's process started (its mtime and ctime
// are older), and, for a stock file, the administrator's folder had no
// entry added or removed since then. Anything else (a newer file, a
// symbolic link, a file that is not regular or too large, an element or
// attribute this reader does not know, a DOCTYPE, a name that is not a
// plain file name) is left to D-Bus. The time stamps are the wall clock's:
// a clock set back between firewalld's start and a change can hide the
// change, as it can for make and git.
//
// A ServiceFiles is one listing's view of the two folders; it is used on
// one thread. ParseServiceXml is safe from any thread.
#pragma once

#include <stdint.h>

#include <string>

#include "firewalld.h"

namespace appliance {
namespace live {

// The largest service file read; firewalld's own are below 2 KiB.
constexpr size_t kMaxServiceFile = 64 * 1024;

class ServiceFiles {
 public:
  // Opens both folders. Files whose mtime and ctime are both before
  // `loaded_after_ns` (wall-clock nanoseconds) count as loaded.
  ServiceFiles(const ServiceDirs& dirs, int64_t loaded_after_ns);
  ~ServiceFiles();
  ServiceFiles(const ServiceFiles&) = delete;
  ServiceFiles& operator=(const ServiceFiles&) = delete;

  // Fills `*out` from the file firewalld loaded `name` from and returns
  // true when that file provably holds firewalld's definition; false (with
  // `*out` unspecified) when it must be asked.
  bool Read(const std::string& name, FirewalldService* out) const;

  // What keeps files of one whole folder from counting ("" when nothing):
  // a folder that cannot be opened, an administrator's folder changed since
  // the load.
  std::string Problem() const;

 private:
  bool ReadAt(int dir, const std::string& file, bool* missing, FirewalldService* out) const;

  int stock_ = -1;
  int admin_ = -1;
  int stock_errno_ = 0, admin_errno_ = 0;
  std::string stock_path_, admin_path_;
  bool admin_unchanged_ = false;  // no entry of the admin folder added or removed since the load
  int64_t loaded_after_ns_;
};

// Whether `name` may be joined to a folder as NAME.xml: 1 to 64 of
// [A-Za-z0-9_-] (firewalld's own names are of these).
bool PlainServiceName(const std::string& name);

// Parses a service file's text as firewalld's reader does for the fields
// the listing uses (short and description with line breaks as spaces,
// ports and source ports with their protocol, protocols, includes, each
// list in the file's order without repeats). False for malformed XML, a
// DOCTYPE, or an element, nesting or attribute firewalld's format does not
// have or this reader does not take.
bool ParseServiceXml(const std::string& text, FirewalldService* out);

}  // namespace live
}  // namespace appliance
