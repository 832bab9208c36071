// firewalld's service definitions read from its own files, where they are
// provably what the running firewalld has loaded, so that a cold listing
// asks firewalld for the names alone and reads the definitions from disk.
//
// firewalld loads every NAME.xml of its stock folder
// (/usr/lib/firewalld/services) and then of its administrator's folder
// (/etc/firewalld/services), in the order of their names, a file of the
// administrator's replacing the stock one; its runtime services change only
// by such a load. A start whose load fails falls back to the stock files
// alone; a reload first checks every file and changes nothing when one is
// bad. So a file counts when it was not changed since a moment before the
// last load began (its mtime and ctime are older: the caller's bound, from
// systemd's stamp of firewalld's start or a fence before a reload), and:
// - a stock file, when the administrator's folder had no entry added or
//   removed since that moment (no file of that name there at the load, nor
//   now);
// - an administrator's file, when the load provably took the
//   administrator's files: the last of them by name is a service of the
//   administrator's alone (no stock file, the stock folder unchanged) that
//   firewalld lists, so the load read that folder to its end.
// Anything else (a newer file, a symbolic link, a file that is not regular
// or too large, an element or attribute this reader does not know, a
// DOCTYPE, a name that is not a plain file name) is left to D-Bus. The
// time stamps are the wall clock's: a clock set back between the bound and
// a change can hide the change, as it can for make and git.
//
// A ServiceFiles is one listing's view of the two folders; it is used on
// one thread. ParseServiceXml is safe from any thread.
#pragma once

#include <stdint.h>

#include <set>
#include <string>
#include <vector>

#include "firewalld.h"

namespace appliance {
namespace live {

// The largest service file read; firewalld's own are below 2 KiB.
constexpr size_t kMaxServiceFile = 64 * 1024;

class ServiceFiles {
 public:
  // Opens both folders. Files whose mtime and ctime are both before
  // `loaded_after_ns` (wall-clock nanoseconds) count as loaded; `listed`
  // are the services firewalld lists.
  ServiceFiles(const ServiceDirs& dirs, int64_t loaded_after_ns,
               const std::vector<std::string>& listed);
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
  bool admin_loaded_ = false;     // the load provably took the administrator's files
  std::set<std::string> admin_files_;  // the names of the administrator's files the load saw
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
