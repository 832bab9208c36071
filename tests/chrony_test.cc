// The NTP switch over chrony's files: everything chrony reads is read, only
// the package's two files are written, and what cannot be done without
// rewriting the administrator's files is refused with the file named.
#include "live/chrony.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>
#include <string>

#include "qiro_ntp.h"
#include "qlib_core.h"
#include "test_support.h"

namespace {

// Debian's own chrony.conf, shortened, with its folders under `dir`.
std::string DebianConf(const std::string& dir) {
  return "# Debian's own, shortened\n"
         "pool 2.debian.pool.ntp.org iburst\n"
         "confdir " + dir + "/conf.d\n"
         "sourcedir /run/chrony-dhcp\n"
         "sourcedir " + dir + "/sources.d\n"
         "driftfile /var/lib/chrony/chrony.drift\n";
}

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

  std::string conf_;

  // The administrator's files, to see that they are never rewritten.
  std::string AdminFiles() const {
    return Read("etc/chrony/chrony.conf") + Read("etc/chrony/conf.d/site.conf") +
           Read("etc/chrony/sources.d/lab.sources");
  }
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

TEST_F(ChronyTest, SwitchWritesOnlyThePackagesFiles) {
  const std::string admin = AdminFiles();
  const std::string all = "2.debian.pool.ntp.org time.site.example lab.example";
  struct Case {
    bool serve;
    std::vector<std::string> servers;
    bool allow;               // the package's conf.d file says allow
    std::string own_sources;  // servers the package's sources file adds
    std::string read_back;    // the servers read afterwards
  } cases[] = {
      {true, {"2.debian.pool.ntp.org", "time.site.example", "lab.example"}, true, "", all},
      {true, {"2.debian.pool.ntp.org", "new.example", "time.site.example", "lab.example"}, true,
       "server new.example iburst\n", all + " new.example"},
      {false, {"2.debian.pool.ntp.org", "time.site.example", "lab.example"}, false, "", all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.read_back + (c.serve ? " serving" : ""));
    appliance::live::ChronyFiles previous;
    ASSERT_EQ(appliance::live::WriteChrony(conf_, c.serve, c.servers, &previous), 0) << QLIBErrText();
    EXPECT_EQ(AdminFiles(), admin);
    EXPECT_EQ(Directives("etc/chrony/conf.d/qiro-webapi.conf"), c.allow ? "allow\n" : "");
    EXPECT_EQ(Directives("etc/chrony/sources.d/qiro-webapi.sources"), c.own_sources);
    QIRO_NTP_CONFIG config;
    ASSERT_EQ(QIRONtpGet(&config), 0) << QLIBErrText();
    EXPECT_EQ(config.bServerEnabled, c.serve ? 1 : 0);
    EXPECT_EQ(config.szServers, c.read_back);
  }
}

TEST_F(ChronyTest, RefusesWhatOnlyTheAdministratorsFilesCanChange) {
  Write("etc/chrony/conf.d/serve.conf", "allow\n");
  const std::string admin_serve = Read("etc/chrony/conf.d/serve.conf");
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
    appliance::live::ChronyFiles previous;
    EXPECT_NE(appliance::live::WriteChrony(conf_, c.serve, c.servers, &previous), 0);
    EXPECT_NE(std::string(QLIBErrText()).find(c.named), std::string::npos) << QLIBErrText();
    EXPECT_FALSE(testing_support::Exists(Path("etc/chrony/conf.d/qiro-webapi.conf")));
    EXPECT_EQ(Read("etc/chrony/conf.d/serve.conf"), admin_serve);
  }
}

// Without a system bus to restart chrony the switch fails with the unit named,
// and the package's files are as they were.
TEST_F(ChronyTest, FailedRestartIsAnErrorAndPutsTheFilesBack) {
  Write("etc/chrony/conf.d/qiro-webapi.conf", "# off\n");
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + Path("no-bus")).c_str(), 1);
  QIRO_NTP_CONFIG config;
  ASSERT_EQ(QIRONtpGet(&config), 0) << QLIBErrText();
  config.bServerEnabled = 1;
  EXPECT_LT(QIRONtpSet(&config), 0);
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  EXPECT_NE(std::string(QLIBErrText()).find("chrony.service"), std::string::npos) << QLIBErrText();
  EXPECT_EQ(Read("etc/chrony/conf.d/qiro-webapi.conf"), "# off\n");
  EXPECT_FALSE(testing_support::Exists(Path("etc/chrony/sources.d/qiro-webapi.sources")));
}

}  // namespace
