// The NTP switch over chrony's files: everything chrony reads is read, only
// the package's two files are written (through the links the package makes,
// never over them), only allow/deny and server/pool lines ever reach them,
// a failed restart puts them back before the switch's lock is let go, and
// the NTP server counts as running only while chrony serves.
#include "live/chrony.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "last_error.h"
#include "qiro_ntp.h"
#include "qlib_core.h"
#include "test_support.h"

namespace {

using appliance::live::ChronyLines;

// Debian's own chrony.conf, shortened, with its folders under `dir`.
std::string DebianConf(const std::string& dir, const std::string& more = "") {
  return "# Debian's own, shortened\n"
         "pool 2.debian.pool.ntp.org iburst\n"
         "confdir " + dir + "/conf.d\n"
         "sourcedir /run/chrony-dhcp\n"
         "sourcedir " + dir + "/sources.d\n"
         "driftfile /var/lib/chrony/chrony.drift\n" + more;
}

const char kOwnConf[] = "etc/chrony/conf.d/qiro-webapi.conf";
const char kOwnSources[] = "etc/chrony/sources.d/qiro-webapi.sources";

class ChronyTest : public testing_support::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    // chrony's files are the machine's; here a folder of the test's own.
    conf_ = Path("etc/chrony/chrony.conf");
    Write("etc/backends.conf", "ntp=\"chrony\"\nchrony_conf=\"" + conf_ + "\"\n");
    Write("etc/chrony/chrony.conf", DebianConf(Path("etc/chrony")));
    Write("etc/chrony/conf.d/site.conf", "! a comment\nserver time.site.example iburst\n");
    Write("etc/chrony/sources.d/lab.sources", "peer lab.example\n");
    // As the package installs them: links into a folder of its own.
    Write("pkg/qiro-webapi.conf", "# nothing yet\n");
    Write("pkg/qiro-webapi.sources", "# nothing yet\n");
    ASSERT_EQ(symlink(Path("pkg/qiro-webapi.conf").c_str(), Path(kOwnConf).c_str()), 0);
    ASSERT_EQ(symlink("../../../pkg/qiro-webapi.sources", Path(kOwnSources).c_str()), 0);
  }

  // The lines of a file that are not comments; "" for a missing file.
  std::string Directives(const std::string& relative) const {
    if (!testing_support::Exists(Path(relative))) return "";
    std::istringstream lines(Read(relative));
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line[0] != '#') kept += line + "\n";
    }
    return kept;
  }

  bool IsLink(const std::string& relative) const {
    struct stat st;
    return lstat(Path(relative).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }

  // The administrator's files, to see that they are never rewritten.
  std::string AdminFiles() const {
    return Read("etc/chrony/chrony.conf") + Read("etc/chrony/conf.d/site.conf") +
           Read("etc/chrony/sources.d/lab.sources");
  }

  // What the package's two files say (their comments left out).
  std::string PackageFiles() const {
    return Directives("pkg/qiro-webapi.conf") + "|" + Directives("pkg/qiro-webapi.sources");
  }

  // A switch that writes the files itself, with a restart that `restart` stands for.
  int Switch(bool serve, const std::vector<std::string>& servers,
             const std::function<int()>& restart = [] { return 0; }) {
    return appliance::live::SwitchChrony(
        conf_, Path("var/lock/chrony-switch.lock"), serve, servers,
        [&](const ChronyLines& lines) { return appliance::live::PutChronyLines(conf_, lines); },
        restart);
  }

  std::string conf_;
};

TEST_F(ChronyTest, ReadsEveryFileChronyReads) {
  QIRO_NTP_CONFIG config;
  ASSERT_EQ(QIRONtpGet(&config), 0) << QLIBErrText();
  EXPECT_EQ(config.bServerEnabled, 0);
  EXPECT_STREQ(config.szServers, "2.debian.pool.ntp.org time.site.example lab.example");

  Write("etc/chrony/conf.d/serve.conf", "allow 192.0.2.0/24\n");
  ASSERT_EQ(QIRONtpGet(&config), 0) << QLIBErrText();
  EXPECT_EQ(config.bServerEnabled, 1);
}

TEST_F(ChronyTest, SwitchWritesOnlyThePackagesFilesThroughTheirLinks) {
  const std::string admin = AdminFiles();
  const std::string all = "2.debian.pool.ntp.org time.site.example lab.example";
  struct Case {
    bool serve;
    std::vector<std::string> servers;
    bool allow;               // the package's conf.d file says allow
    std::string own_sources;  // servers the package's sources file adds
    std::string read_back;    // the servers read afterwards
    int restarts;             // of chrony: none when the lines stand and chrony does as they say
  } cases[] = {
      {true, {"2.debian.pool.ntp.org", "time.site.example", "lab.example"}, true, "", all, 1},
      {true, {"2.debian.pool.ntp.org", "new.example", "time.site.example", "lab.example"}, true,
       "server new.example iburst\n", all + " new.example", 1},
      {false, {"2.debian.pool.ntp.org", "time.site.example", "lab.example"}, false, "", all, 1},
      {false, {"2.debian.pool.ntp.org", "time.site.example", "lab.example"}, false, "", all, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.read_back + (c.serve ? " serving" : ""));
    int restarts = 0;
    ASSERT_EQ(Switch(c.serve, c.servers, [&] { return ++restarts, 0; }), 0) << QLIBErrText();
    EXPECT_EQ(restarts, c.restarts);
    EXPECT_EQ(AdminFiles(), admin);
    // The links stay; what they name changes.
    EXPECT_TRUE(IsLink(kOwnConf));
    EXPECT_TRUE(IsLink(kOwnSources));
    EXPECT_EQ(Directives("pkg/qiro-webapi.conf"), c.allow ? "allow\n" : "");
    EXPECT_EQ(Directives("pkg/qiro-webapi.sources"), c.own_sources);
    QIRO_NTP_CONFIG config;
    ASSERT_EQ(QIRONtpGet(&config), 0) << QLIBErrText();
    EXPECT_EQ(config.bServerEnabled, c.serve ? 1 : 0);
    EXPECT_EQ(config.szServers, c.read_back);
  }
}

TEST_F(ChronyTest, RefusesWhatOnlyTheAdministratorsFilesCanChange) {
  Write("etc/chrony/conf.d/serve.conf", "allow\n");
  const std::string admin_serve = Read("etc/chrony/conf.d/serve.conf");
  const std::string package = PackageFiles();
  struct Case {
    const char* what;
    bool serve;
    std::vector<std::string> servers;
    std::string chrony_conf;  // replaces chrony.conf when set
    const char* named;        // in the error's text
  } cases[] = {
      {"serving off while the administrator allows", false,
       {"2.debian.pool.ntp.org", "time.site.example", "lab.example"}, "",
       "/etc/chrony/conf.d/serve.conf"},
      {"an administrator's server left out", true, {"2.debian.pool.ntp.org", "lab.example"}, "",
       "/etc/chrony/conf.d/site.conf"},
      {"a name that would read as an option", true,
       {"2.debian.pool.ntp.org", "time.site.example", "lab.example", "-x"}, "", "\"-x\""},
      {"a name with a space", true, {"a b"}, "", "\"a b\""},
      {"chrony.conf without the package's folder", true, {"pool.example"},
       "pool pool.example\n", "confdir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.chrony_conf.empty()) Write("etc/chrony/chrony.conf", c.chrony_conf);
    int restarts = 0;
    EXPECT_NE(Switch(c.serve, c.servers, [&] { return ++restarts, 0; }), 0);
    EXPECT_NE(std::string(QLIBErrText()).find(c.named), std::string::npos) << QLIBErrText();
    EXPECT_EQ(restarts, 0);
    EXPECT_EQ(PackageFiles(), package);
    EXPECT_EQ(Read("etc/chrony/conf.d/serve.conf"), admin_serve);
  }
}

// What reaches chrony's files through the package, from the server or from
// a request file the service's user wrote: allow/deny of a subnet,
// server/pool of a name, nothing else.
TEST(ChronyLineTest, OnlyAllowDenyOfSubnetsAndServerPoolOfNamesAreWritten) {
  using appliance::live::ChronyLineKind;
  const struct {
    const char* line;
    ChronyLineKind kind;
  } cases[] = {
      {"allow", ChronyLineKind::kConf},
      {"allow all", ChronyLineKind::kConf},
      {"allow 192.0.2.0/24", ChronyLineKind::kConf},
      {"allow 192.0.2.7", ChronyLineKind::kConf},
      {"deny 2001:db8::/32", ChronyLineKind::kConf},
      {"allow 192.0.2.0/33", ChronyLineKind::kNone},
      {"allow ::/129", ChronyLineKind::kNone},
      {"allow 192.0.2.0/", ChronyLineKind::kNone},
      {"allow 192.0.2.0/-1", ChronyLineKind::kNone},
      {"allow host.example", ChronyLineKind::kNone},
      {"allow 192.0.2.0/24 extra", ChronyLineKind::kNone},
      {"allow  all", ChronyLineKind::kNone},
      {"server time.example", ChronyLineKind::kSources},
      {"server time.example iburst", ChronyLineKind::kSources},
      {"pool 2.debian.pool.ntp.org iburst", ChronyLineKind::kSources},
      {"server 2001:db8::1", ChronyLineKind::kSources},
      {"server -x", ChronyLineKind::kNone},
      {"server time.example key 1", ChronyLineKind::kNone},
      {"server time.example minpoll", ChronyLineKind::kNone},
      {"server", ChronyLineKind::kNone},
      {"peer time.example", ChronyLineKind::kNone},
      // The lines that would let the writer run chronyd as it pleases.
      {"user root", ChronyLineKind::kNone},
      {"cmdallow all", ChronyLineKind::kNone},
      {"bindcmdaddress 0.0.0.0", ChronyLineKind::kNone},
      {"pidfile /etc/shadow", ChronyLineKind::kNone},
      {"include /tmp/mine.conf", ChronyLineKind::kNone},
      {"allow\tall", ChronyLineKind::kNone},
      {"allow\r", ChronyLineKind::kNone},
      {"", ChronyLineKind::kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(appliance::live::KindOfChronyLine(c.line), c.kind) << "[" << c.line << "]";
  }
}

TEST_F(ChronyTest, TheRootHelperWritesOnlyACheckedRequestThroughTheLinks) {
  const std::string helper = std::string(QIRO_BINARY_DIR) + "/lib/qiro-webapi/qiro-chrony-switch";
  const auto run = [&](const std::string& request) {
    return testing_support::Shell("'" + helper + "' '" + Path(request) + "' '" + conf_ + "' '" +
                                  Path("pkg/lock") + "' >'" + Path("helper.out") + "' 2>&1");
  };
  Write("request", "allow 192.0.2.0/24\nserver new.example iburst\n");
  ASSERT_EQ(run("request"), 0) << Read("helper.out");
  EXPECT_TRUE(IsLink(kOwnConf));
  EXPECT_TRUE(IsLink(kOwnSources));
  EXPECT_EQ(Directives("pkg/qiro-webapi.conf"), "allow 192.0.2.0/24\n");
  EXPECT_EQ(Directives("pkg/qiro-webapi.sources"), "server new.example iburst\n");

  const std::string written = PackageFiles();
  Write("secret", "user root\n");
  ASSERT_EQ(symlink(Path("secret").c_str(), Path("linked-request").c_str()), 0);
  struct Case {
    const char* what;
    const char* request;  // written to the file "bad" unless empty
    const char* file;
  } cases[] = {
      {"a line chronyd would run as root by", "allow\nuser root\n", "bad"},
      {"the command port opened", "cmdallow all\nbindcmdaddress 0.0.0.0\n", "bad"},
      {"a file root would write", "pidfile /etc/shadow\n", "bad"},
      {"a request that is a link", "", "linked-request"},
      {"no request", "", "missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.request[0] != '\0') Write(c.file, c.request);
    EXPECT_EQ(run(c.file), 1) << Read("helper.out");
    EXPECT_EQ(PackageFiles(), written);
    // The refusal names the line by number, never what it says.
    EXPECT_EQ(Read("helper.out").find("root"), std::string::npos) << Read("helper.out");
  }
  EXPECT_NE(Read("helper.out").find("missing"), std::string::npos);
}

// A restart that fails puts the earlier lines back and restarts chrony on
// them before the switch's lock is let go: another switch never reads the
// half-done files as what to go back to.
TEST_F(ChronyTest, AFailedRestartPutsTheFilesBackUnderTheLock) {
  ASSERT_EQ(Switch(false, {"2.debian.pool.ntp.org", "time.site.example", "lab.example"}), 0);
  const std::string before = PackageFiles();
  const std::string lock = Path("var/lock/chrony-switch.lock");
  int restarts = 0;
  bool held_at_second = false;
  std::string files_at_second;
  const int code = Switch(true, {"2.debian.pool.ntp.org", "time.site.example", "lab.example",
                                 "new.example"},
                          [&] {
                            if (++restarts == 1) {
                              appliance::RecordErrorText(appliance::kErrExec,
                                                         "unit chrony.service: restart failed",
                                                         __FILE__, __LINE__);
                              return static_cast<int>(appliance::kErrExec);
                            }
                            const int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
                            held_at_second = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0;
                            if (fd >= 0) close(fd);
                            files_at_second = PackageFiles();
                            return 0;
                          });
  EXPECT_NE(code, 0);
  EXPECT_EQ(restarts, 2);
  EXPECT_TRUE(held_at_second);
  EXPECT_EQ(files_at_second, before);
  EXPECT_EQ(PackageFiles(), before);
  EXPECT_NE(std::string(QLIBErrText())
                .find("restart failed (chrony's earlier settings were put back)"),
            std::string::npos)
      << QLIBErrText();
}

// Without a system bus to restart chrony the switch fails with the unit
// named, and the package's files are as they were.
TEST_F(ChronyTest, FailedRestartIsAnErrorAndPutsTheFilesBack) {
  const std::string before = PackageFiles();
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + Path("no-bus")).c_str(), 1);
  QIRO_NTP_CONFIG config;
  ASSERT_EQ(QIRONtpGet(&config), 0) << QLIBErrText();
  config.bServerEnabled = 1;
  EXPECT_LT(QIRONtpSet(&config), 0);
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  EXPECT_NE(std::string(QLIBErrText()).find("chrony.service"), std::string::npos) << QLIBErrText();
  EXPECT_EQ(PackageFiles(), before);
  EXPECT_TRUE(IsLink(kOwnConf));
}

// chrony opens its NTP port only while an allow is in effect: serving is
// the files' allow and a server socket on the port chrony.conf names.
TEST_F(ChronyTest, ServesOnlyWithAnAllowAndItsPortBound) {
  const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(udp, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(getsockname(udp, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string bound = std::to_string(ntohs(address.sin_port));
  const int port = ntohs(address.sin_port);
  const std::string unbound = std::to_string(port == 65535 ? 65534 : port + 1);
  struct Case {
    const char* what;
    const char* allow;  // the package's conf.d file
    std::string port;
    bool serves;
  } cases[] = {
      {"allow and the port bound", "allow\n", bound, true},
      {"no allow", "", bound, false},
      {"allow, its port not bound", "allow\n", unbound, false},
      {"allow, no port", "allow\n", "0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write("pkg/qiro-webapi.conf", c.allow);
    Write("etc/chrony/chrony.conf", DebianConf(Path("etc/chrony"), "port " + c.port + "\n"));
    bool serves = !c.serves;
    ASSERT_EQ(appliance::live::ChronyServes(conf_, &serves), 0) << QLIBErrText();
    EXPECT_EQ(serves, c.serves);
  }
  close(udp);
}

}  // namespace
