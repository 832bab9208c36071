// firewalld's service files read with expat, the parser firewalld's own
// reader sits on, with the same element handling for the listing's fields.
#include "firewalld_service_files.h"

#include <dirent.h>
#include <errno.h>
#include <expat.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

namespace appliance {
namespace live {
namespace {

int64_t Nanos(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

bool Before(const struct stat& st, int64_t bound) {
  return Nanos(st.st_mtim) < bound && Nanos(st.st_ctim) < bound;
}

int OpenDir(const std::string& path) {
  return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool AllOf(const char* s, const char* allowed_extra) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    const unsigned char c = static_cast<unsigned char>(*s);
    if (!isalnum(c) && strchr(allowed_extra, c) == nullptr) return false;
  }
  return true;
}

bool Digits(const std::string& s, unsigned long* value) {
  if (s.empty() || s.size() > 5) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  *value = std::stoul(s);
  return *value <= 65535;
}

// A port or range as firewalld accepts it and reports it unchanged:
// "22", "1000-2000". Names of /etc/services and spaces are left to D-Bus.
bool PlainPort(const std::string& port) {
  unsigned long a = 0, b = 0;
  const size_t dash = port.find('-');
  if (dash == std::string::npos) return Digits(port, &a);
  return Digits(port.substr(0, dash), &a) && Digits(port.substr(dash + 1), &b) && a < b;
}

bool PortProtocol(const std::string& p) {
  return p == "tcp" || p == "udp" || p == "sctp" || p == "dccp";
}

template <typename T>
void AddOnce(std::vector<T>* list, T item) {
  if (std::find(list->begin(), list->end(), item) == list->end()) list->push_back(std::move(item));
}

struct Parse {
  XML_Parser parser = nullptr;
  FirewalldService* out = nullptr;
  int depth = 0;
  bool ok = true;
  std::string* text = nullptr;  // short or description being read
  std::string buffer;

  void Fail() {
    if (ok) XML_StopParser(parser, XML_FALSE);
    ok = false;
  }
};

// The attributes of one element: each must be one of `known`; those in
// `required` must be there. Fills `values` in the order of `known`.
bool TakeAttributes(const XML_Char** attrs, std::initializer_list<const char*> known,
                    std::initializer_list<const char*> required, std::vector<std::string>* values,
                    std::vector<bool>* present) {
  values->assign(known.size(), std::string());
  present->assign(known.size(), false);
  for (size_t i = 0; attrs[i] != nullptr; i += 2) {
    size_t k = 0;
    for (const char* name : known) {
      if (strcmp(name, attrs[i]) == 0) break;
      ++k;
    }
    if (k == known.size() || (*present)[k]) return false;
    (*present)[k] = true;
    (*values)[k] = attrs[i + 1];
  }
  for (const char* name : required) {
    size_t k = 0;
    for (const char* n : known) {
      if (strcmp(n, name) == 0) break;
      ++k;
    }
    if (k == known.size() || !(*present)[k]) return false;
  }
  return true;
}

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** attrs) {
  Parse* p = static_cast<Parse*>(data);
  if (!p->ok) return;
  const int depth = p->depth++;
  std::vector<std::string> v;
  std::vector<bool> has;
  FirewalldService* out = p->out;
  // The root is <service>; every other element is its child, and none has
  // children of its own (firewalld's format nests nothing deeper).
  if (depth == 0) {
    if (strcmp(name, "service") != 0 || !TakeAttributes(attrs, {"name", "version"}, {}, &v, &has)) {
      p->Fail();
    }
    return;
  }
  if (depth > 1) {
    p->Fail();
    return;
  }
  if (strcmp(name, "short") == 0 || strcmp(name, "description") == 0) {
    if (!TakeAttributes(attrs, {}, {}, &v, &has)) {
      p->Fail();
      return;
    }
    p->text = strcmp(name, "short") == 0 ? &out->short_name : &out->description;
    p->buffer.clear();
  } else if (strcmp(name, "port") == 0) {
    if (!TakeAttributes(attrs, {"port", "protocol"}, {"port", "protocol"}, &v, &has)) {
      p->Fail();
    } else if (v[0].empty()) {
      // A port-less entry names a protocol.
      if (!AllOf(v[1].c_str(), "-_.+")) return p->Fail();
      AddOnce(&out->protocols, v[1]);
    } else if (!PlainPort(v[0]) || !PortProtocol(v[1])) {
      p->Fail();
    } else {
      AddOnce(&out->ports, std::make_pair(v[0], v[1]));
    }
  } else if (strcmp(name, "source-port") == 0) {
    if (!TakeAttributes(attrs, {"port", "protocol"}, {"port", "protocol"}, &v, &has) ||
        !PlainPort(v[0]) || !PortProtocol(v[1])) {
      return p->Fail();
    }
    AddOnce(&out->source_ports, std::make_pair(v[0], v[1]));
  } else if (strcmp(name, "protocol") == 0) {
    if (!TakeAttributes(attrs, {"value"}, {"value"}, &v, &has) || !AllOf(v[0].c_str(), "-_.+")) {
      return p->Fail();
    }
    AddOnce(&out->protocols, v[0]);
  } else if (strcmp(name, "include") == 0) {
    if (!TakeAttributes(attrs, {"service"}, {"service"}, &v, &has) || !PlainServiceName(v[0])) {
      return p->Fail();
    }
    AddOnce(&out->includes, v[0]);
  } else if (strcmp(name, "module") == 0 || strcmp(name, "helper") == 0) {
    // Conntrack helpers: not part of a listing, but part of the format.
    if (!TakeAttributes(attrs, {"name"}, {"name"}, &v, &has)) p->Fail();
  } else if (strcmp(name, "destination") == 0) {
    if (!TakeAttributes(attrs, {"ipv4", "ipv6"}, {}, &v, &has)) p->Fail();
  } else {
    p->Fail();
  }
}

void XMLCALL OnEnd(void* data, const XML_Char*) {
  Parse* p = static_cast<Parse*>(data);
  if (!p->ok) return;
  --p->depth;
  if (p->depth == 1 && p->text != nullptr) {
    // firewalld's reader turns each line break of the text into a space.
    std::replace(p->buffer.begin(), p->buffer.end(), '\n', ' ');
    *p->text = p->buffer;
    p->text = nullptr;
  }
}

void XMLCALL OnText(void* data, const XML_Char* s, int len) {
  Parse* p = static_cast<Parse*>(data);
  if (p->ok && p->text != nullptr) p->buffer.append(s, static_cast<size_t>(len));
}

// Entities declared in a DTD would be expanded by expat; firewalld's files
// have none, so any DOCTYPE is left to D-Bus.
void XMLCALL OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<Parse*>(data)->Fail();
}

}  // namespace

bool PlainServiceName(const std::string& name) {
  return !name.empty() && name.size() <= 64 && name.find('\0') == std::string::npos &&
         AllOf(name.c_str(), "_-");
}

bool ParseServiceXml(const std::string& text, FirewalldService* out) {
  *out = FirewalldService();
  if (text.size() > kMaxServiceFile) return false;
  Parse p;
  p.parser = XML_ParserCreate(nullptr);
  if (p.parser == nullptr) return false;
  p.out = out;
  XML_SetUserData(p.parser, &p);
  XML_SetElementHandler(p.parser, OnStart, OnEnd);
  XML_SetCharacterDataHandler(p.parser, OnText);
  XML_SetStartDoctypeDeclHandler(p.parser, OnDoctype);
  const XML_Status status =
      XML_Parse(p.parser, text.data(), static_cast<int>(text.size()), XML_TRUE);
  XML_ParserFree(p.parser);
  return status == XML_STATUS_OK && p.ok;
}

ServiceFiles::ServiceFiles(const ServiceDirs& dirs, int64_t loaded_after_ns,
                           const std::vector<std::string>& listed)
    : loaded_after_ns_(loaded_after_ns) {
  stock_ = OpenDir(dirs.stock);
  if (stock_ < 0) stock_errno_ = errno;
  admin_ = OpenDir(dirs.admin);
  if (admin_ < 0) admin_errno_ = errno;
  stock_path_ = dirs.stock;
  admin_path_ = dirs.admin;
  if (stock_ < 0 || admin_ < 0) return;
  // The administrator's files, and the last by name as firewalld's loader
  // orders them (code points: UTF-8's byte order). The folder's stamps
  // are taken after the listing: unchanged since the load, the listing is
  // the one the load saw, whatever changes after it.
  std::string last;
  const int fd = dup(admin_);
  DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    if (fd >= 0) close(fd);
    return;
  }
  rewinddir(dir);
  while (const struct dirent* e = readdir(dir)) {
    const std::string entry = e->d_name;
    if (entry.size() > 4 && entry.compare(entry.size() - 4, 4, ".xml") == 0) {
      if (entry > last) last = entry;
      admin_files_.insert(entry.substr(0, entry.size() - 4));
    }
  }
  closedir(dir);
  struct stat st;
  admin_unchanged_ = fstat(admin_, &st) == 0 && Before(st, loaded_after_ns_);
  if (!admin_unchanged_) return;
  // None: the load took nothing of the administrator's, so there is
  // nothing to prove.
  if (last.empty()) {
    admin_loaded_ = true;
    return;
  }
  const std::string name = last.substr(0, last.size() - 4);
  FirewalldService ignored;
  bool missing = false;
  admin_loaded_ = std::find(listed.begin(), listed.end(), name) != listed.end() &&
                  PlainServiceName(name) && ReadAt(admin_, last, &missing, &ignored) &&
                  fstatat(stock_, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
                  errno == ENOENT && fstat(stock_, &st) == 0 && Before(st, loaded_after_ns_);
}

std::string ServiceFiles::Problem() const {
  if (stock_ < 0) return stock_path_ + ": " + strerror(stock_errno_);
  if (admin_ < 0) return admin_path_ + ": " + strerror(admin_errno_);
  if (!admin_unchanged_) return admin_path_ + " changed since firewalld's start";
  if (!admin_loaded_) return "not known whether firewalld's load took " + admin_path_;
  return "";
}

ServiceFiles::~ServiceFiles() {
  if (stock_ >= 0) close(stock_);
  if (admin_ >= 0) close(admin_);
}

bool ServiceFiles::ReadAt(int dir, const std::string& file, bool* missing,
                          FirewalldService* out) const {
  *missing = false;
  // Not following a link: its target's stamps are not the link's.
  const int fd = openat(dir, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *missing = errno == ENOENT;
    return false;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<size_t>(st.st_size) <= kMaxServiceFile && Before(st, loaded_after_ns_);
  std::string text;
  if (ok) {
    text.resize(static_cast<size_t>(st.st_size) + 1);
    size_t got = 0;
    for (;;) {
      const ssize_t n = read(fd, &text[got], text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      got += static_cast<size_t>(n);
      if (got == text.size()) {  // longer than its stamp said: changed meanwhile
        ok = false;
        break;
      }
      // A regular file's short read is its end.
      if (got == static_cast<size_t>(st.st_size)) break;
    }
    text.resize(got);
    // Still the version the stamps were checked on: a write meanwhile
    // changes its ctime.
    struct stat after;
    ok = ok && fstat(fd, &after) == 0 && Nanos(after.st_ctim) == Nanos(st.st_ctim) &&
         after.st_size == st.st_size;
  }
  close(fd);
  return ok && ParseServiceXml(text, out);
}

bool ServiceFiles::Read(const std::string& name, FirewalldService* out) const {
  if (!PlainServiceName(name) || !admin_unchanged_) return false;
  const std::string file = name + ".xml";
  bool missing = false;
  // The administrator's file of the name, when the load saw one, or else
  // the stock one.
  const bool ok = admin_files_.count(name) != 0 ? admin_loaded_ && ReadAt(admin_, file, &missing, out)
                                                : ReadAt(stock_, file, &missing, out);
  out->name = name;
  return ok;
}

}  // namespace live
}  // namespace appliance
