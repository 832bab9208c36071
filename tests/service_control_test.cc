// The "control" method of QIRO.Core.Service.
#include <gtest/gtest.h>
#include <signal.h>

#include "serviceman.h"
#include "test_support.h"

namespace {

using testing_support::CallEntry;
using testing_support::CallResult;
using testing_support::LogHas;
using testing_support::ParseJson;
using State = QIRO::APIResponse::State;

// Sends JSON lists of service actions to doServiceControl_v1 and compares the answer with what the
// request left behind. The effects are read back in three ways: through doServiceGet_v1, from
// files under the test's root, and from the captured log. Library failures are forced with
// SetFaults, whose rules name a library call and, where needed, the service or key it should fail
// for. State in the root carries over from one request to the next within a test, so later
// expectations may build on earlier requests.
class ServiceControlTest : public testing_support::RootTest {
 protected:
  // Takes the parameter as raw JSON text and does not quote it, so a test can also send a bare
  // object, a string or broken entries.
  CallResult Control(const std::string& service) {
    return CallEntry(doServiceControl_v1, {{"service", service}});
  }
  // The live status word of one service as "get" reports it.
  std::string Status(const std::string& id) {
    // The identifier is wrapped in quotes because parameter values are JSON text. A service the
    // listing leaves out gives an empty string here, since jsoncpp reads a missing member of a
    // const value as null.
    const CallResult r = CallEntry(doServiceGet_v1, {{"service_id", "\"" + id + "\""},
                                                     {"additional", R"(["status"])"}});
    return r.data["service"][0]["additional"]["status"].asString();
  }
  bool Enabled(const std::string& id) {
    // A missing record also reads as false, so a false result says more when Status is checked
    // beside it.
    const CallResult r = CallEntry(doServiceGet_v1, {{"service_id", "\"" + id + "\""}});
    return r.data["service"][0]["enable"].asBool();
  }
  int ReloadLines() {
    // Counts newlines, taking one line per reload. The log adds up over the requests of a test
    // unless the test removes it.
    const std::string log = Read("var/log/firewall-reload.log");
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }
};

TEST_F(ServiceControlTest, FailuresAreListedByDisplayNameInRequestOrder) {
  // Three entries of the request below are made to fail, with one kind of action for each of them.
  // The two entries without a rule, webdav-httpd-pure and ntpd-server, must still be carried out.
  SetFaults("QLIBServiceStop samba\nQLIBServiceStart ftpd\nQLIBServiceRestart ssh-shell\n");
  const CallResult r = Control(R"([
      {"service_id":"samba","action":"stop"},
      {"service_id":"webdav-httpd-pure","action":"start"},
      {"service_id":"ftpd","action":"start"},
      5,
      {"service_id":"ssh-shell","action":"restart"},
      {"service_id":"ntpd-server","action":"start"}])");
  EXPECT_EQ(r.state, State::kError);
  EXPECT_EQ(r.code, 2505);
  // Failures are grouped by action, but a failed restart is filed under "start", which is why SSH
  // follows FTP Server there. The bare 5 has neither name nor action and adds the empty string
  // between them, at its place in the request.
  EXPECT_EQ(r.detail, ParseJson(R"({"stop":["Microsoft Networking"],"start":["FTP Server","","SSH"]})"));
  EXPECT_TRUE(LogHas(R"(serviceman:[0-9]+ Service \[samba\] stop failed, \[0x0003 service_library\.cc:[0-9]+\] QLIBServiceStop samba: made to fail by the faults file)"));
  EXPECT_TRUE(LogHas(R"(serviceman:[0-9]+ Service \[ftpd\] start failed, \[0x0003 service_library\.cc:[0-9]+\] QLIBServiceStart ftpd: made to fail by the faults file)"));
  EXPECT_TRUE(LogHas(R"(serviceman:[0-9]+ Service \[ssh-shell\] restart failed, \[0x0003 service_library\.cc:[0-9]+\] QLIBServiceRestart ssh-shell: made to fail by the faults file)"));
  EXPECT_EQ(testing_support::LogPriority("serviceman:[0-9]+ Service \\[samba\\] stop failed, .*"),
            LOG_ERR);
  // A malformed entry is the caller's mistake and is logged as a notice, while a failing library
  // call is logged as an error.
  EXPECT_EQ(testing_support::LogPriority("serviceman:[0-9]+ Bad Parameter"), LOG_NOTICE);
  EXPECT_TRUE(LogHas("serviceman:[0-9]+ Bad Parameter"));
  // The successful entries took effect and stay.
  EXPECT_EQ(Status("webdav-httpd-pure"), "enable");
  EXPECT_TRUE(Enabled("webdav-httpd-pure"));
  // The stop of samba failed, so the service must still be reported as running.
  EXPECT_EQ(Status("samba"), "enable");
  EXPECT_EQ(Read("etc/ntp.conf").find("server_enabled=\"yes\"") != std::string::npos, true);
  // The reload belongs to the WebDAV entry that succeeded. Starting the NTP server does not add
  // one.
  EXPECT_EQ(ReloadLines(), 1);
}

// The three steps depend on their order. The stop switches the start setting off, so the restart
// that follows can show a running service whose setting is still off. A restart straight after the
// start could not tell "kept" from "switched on".
TEST_F(ServiceControlTest, StartStopRestartChangeStateAndStartSetting) {
  EXPECT_EQ(Control(R"([{"service_id":"ftpd","action":"start"}])").state, State::kSuccess);
  EXPECT_EQ(Status("ftpd"), "enable");
  EXPECT_TRUE(Enabled("ftpd"));
  EXPECT_EQ(Control(R"([{"service_id":"ftpd","action":"stop"}])").state, State::kSuccess);
  EXPECT_EQ(Status("ftpd"), "disable");
  EXPECT_FALSE(Enabled("ftpd"));
  // Restart runs the service and keeps the start setting.
  EXPECT_EQ(Control(R"([{"service_id":"ftpd","action":"restart"}])").state, State::kSuccess);
  EXPECT_EQ(Status("ftpd"), "enable");
  EXPECT_FALSE(Enabled("ftpd"));
}

TEST_F(ServiceControlTest, RequestShapes) {
  struct Case {
    const char* service;  // null: parameter absent
    State state;
    int code;
  };
  // Only a list is accepted: a single object, a string and an absent parameter all answer 2502. An
  // empty list is a success with nothing to do. Starting iscsitrg also answers success, although
  // it must leave no state file behind.
  const Case kCases[] = {
      {"[]", State::kSuccess, 0},
      {R"([{"service_id":"iscsitrg","action":"start"}])", State::kSuccess, 0},
      {R"({"service_id":"ftpd","action":"start"})", State::kError, 2502},
      {R"("ftpd")", State::kError, 2502},
      {nullptr, State::kError, 2502},
  };
  for (const Case& c : kCases) {
    // A null case calls the method with no parameters at all, which is different from sending an
    // empty value.
    const CallResult r = c.service != nullptr ? Control(c.service)
                                              : CallEntry(doServiceControl_v1, {});
    EXPECT_EQ(r.state, c.state) << (c.service ? c.service : "absent");
    if (c.state == State::kSuccess) {
      EXPECT_TRUE(r.data.isNull());
    } else {
      EXPECT_EQ(r.code, c.code);
      // Code 2502 rejects the request as a whole, so there is no list of failed services in the
      // detail as there is with 2505.
      EXPECT_TRUE(r.detail.isNull());
    }
  }
  // All cases share one root, so checking once after the loop covers them together: no case may
  // have reloaded the firewall or created a state file.
  EXPECT_FALSE(testing_support::Exists(Path("var/log/firewall-reload.log")));
  EXPECT_FALSE(testing_support::Exists(Path("var/services/iscsitrg.state")));
  EXPECT_FALSE(testing_support::Exists(Path("var/services/ftpd.state")));
}

TEST_F(ServiceControlTest, MalformedEntriesFailWithAnEmptyName) {
  // Six entries lack a usable service_id or action: two miss a member, two have one of the wrong
  // type, and two are not objects.
  const CallResult r = Control(R"([{"service_id":"ftpd"},{"action":"start"},
      {"service_id":5,"action":"start"},{"service_id":"ftpd","action":["stop"]},"x",null])");
  EXPECT_EQ(r.code, 2505);
  // An entry whose action can't be read is filed under "start", even the one whose action is the
  // list ["stop"]. The name stays empty although two of the entries carry the valid identifier
  // ftpd.
  EXPECT_EQ(r.detail, ParseJson(R"({"start":["","","","","",""]})"));
  EXPECT_FALSE(testing_support::Exists(Path("var/services/ftpd.state")));
}

TEST_F(ServiceControlTest, IdentifiersMatchIgnoringCaseButActionsExactly) {
  // NTPD-SERVER must reach the NTP configuration in spite of its capitals, whereas "Start" is not
  // accepted as "start". The second entry therefore fails while the first takes effect.
  const CallResult r = Control(R"([{"service_id":"NTPD-SERVER","action":"start"},
      {"service_id":"WebDav-Httpd-SSL","action":"Start"}])");
  EXPECT_EQ(r.code, 2505);
  EXPECT_TRUE(LogHas(R"(serviceman:[0-9]+ unknown action \[Start\] for service \[WebDav-Httpd-SSL\])"));
  EXPECT_NE(Read("etc/ntp.conf").find("server_enabled=\"yes\""), std::string::npos);
  // The WebDAV default is written before the action, whatever its word.
  EXPECT_NE(Read("etc/qiroinfo.conf").find("secure_WebDavPort=\"5006\""), std::string::npos);
  // The NTP entry succeeded but needs no reload, and the WebDAV entry failed before it could ask
  // for one.
  EXPECT_EQ(ReloadLines(), 0);
  // An unknown identifier fails at the service library and creates no state.
  EXPECT_EQ(Control(R"([{"service_id":"WEBDAV-HTTPD-SSL","action":"start"}])").code, 2505);
  EXPECT_FALSE(testing_support::Exists(Path("var/services/WEBDAV-HTTPD-SSL.state")));
}

TEST_F(ServiceControlTest, WebDavDefaultsAndOneFirewallReload) {
  // Only the secure port is set beforehand, so one request shows both sides: the missing
  // WebDavPort gets its default 5005, even though its entry is a stop, and the existing 8443 is
  // kept instead of being replaced by 5006.
  Write("etc/qiroinfo.conf", "secure_WebDavPort=\"8443\"\n");
  const CallResult r = Control(R"([{"service_id":"webdav-httpd-pure","action":"stop"},
      {"service_id":"webdav-httpd-ssl","action":"start"}])");
  EXPECT_EQ(r.state, State::kSuccess);
  const std::string conf = Read("etc/qiroinfo.conf");
  EXPECT_NE(conf.find("WebDavPort=\"5005\""), std::string::npos);
  EXPECT_NE(conf.find("secure_WebDavPort=\"8443\""), std::string::npos);
  EXPECT_EQ(conf.find("5006"), std::string::npos);
  // Two WebDAV entries succeeded, yet the firewall is reloaded once for the whole request.
  EXPECT_EQ(ReloadLines(), 1);

  SetFaults("QLIBServiceStart webdav-httpd-pure\n");
  EXPECT_EQ(Control(R"([{"service_id":"webdav-httpd-pure","action":"start"}])").code, 2505);
  // The count is still the 1 from the first request, because a WebDAV start that fails causes no
  // reload.
  EXPECT_EQ(ReloadLines(), 1);
}

TEST_F(ServiceControlTest, NtpServerIsSwitchedThroughItsConfiguration) {
  // Both direct service calls are made to fail for ntpd-server. The entries can only succeed if
  // the control method goes through the NTP configuration instead.
  SetFaults("QLIBServiceStart ntpd-server\nQLIBServiceStop ntpd-server\n");
  struct Case {
    const char* action;
    const char* flag;
  };
  for (const Case& c : {Case{"start", "yes"}, Case{"stop", "no"}, Case{"restart", "yes"}}) {
    const CallResult r =
        Control(std::string(R"([{"service_id":"ntpd-server","action":")") + c.action + "\"}]");
    EXPECT_EQ(r.state, State::kSuccess) << c.action;
    const std::string conf = Read("etc/ntp.conf");
    EXPECT_NE(conf.find(std::string("server_enabled=\"") + c.flag + "\""), std::string::npos);
    // The list of time servers must survive, so switching the flag may not rewrite the file from
    // scratch.
    EXPECT_NE(conf.find("servers=\"pool.example.org time.example.net\""), std::string::npos);
  }
  // Applying the flag runs the registry's ntpd-server.
  EXPECT_EQ(Status("ntpd-server"), "enable");
  EXPECT_TRUE(Enabled("ntpd-server"));
}

TEST_F(ServiceControlTest, NtpFailuresAndUnknownWordsFailTheEntry) {
  struct Case {
    const char* faults;
    const char* action;
    const char* detail;
    const char* log;
  };
  // A known action that fails is filed under its own word, as "stop" is in the second case. An
  // unknown word goes under "start", even "Stop", which differs only by its capital.
  const Case kCases[] = {
      {"QIRONtpGet", "start", R"({"start":["NTP Server"]})",
       "serviceman:[0-9]+ Failed to get NTP configuration\\."},
      {"QIRONtpSet", "stop", R"({"stop":["NTP Server"]})",
       "serviceman:[0-9]+ Failed to set NTP configuration\\."},
      {"", "Stop", R"({"start":["NTP Server"]})",
       R"(serviceman:[0-9]+ unknown action \[Stop\] for service \[ntpd-server\])"},
      {"", "enable", R"({"start":["NTP Server"]})",
       R"(serviceman:[0-9]+ unknown action \[enable\] for service \[ntpd-server\])"},
  };
  for (const Case& c : kCases) {
    testing_support::ClearLog();
    SetFaults(c.faults);
    // Comparing the whole file before and after shows that a failed entry leaves no partial change
    // in the configuration.
    const std::string before = Read("etc/ntp.conf");
    const CallResult r =
        Control(std::string(R"([{"service_id":"ntpd-server","action":")") + c.action + "\"}]");
    EXPECT_EQ(r.code, 2505) << c.faults << c.action;
    EXPECT_EQ(r.detail, ParseJson(c.detail)) << c.faults << c.action;
    EXPECT_TRUE(LogHas(c.log)) << c.faults << c.action;
    EXPECT_EQ(Read("etc/ntp.conf"), before) << c.faults << c.action;
  }
}

}  // namespace

namespace {

TEST_F(ServiceControlTest, IgnoredFailuresAreLoggedAndTheAnswerStands) {
  struct Case {
    const char* faults;
    const char* log;
    int reloads;
    bool port_written;
  };
  // The two side effects of a WebDAV start are independent. With the reload failing, the port is
  // still written and 0 reloads are counted; with the port write failing, the reload still happens
  // and is counted as 1.
  const Case kCases[] = {
      {"QIROFwRuleHup",
       R"(serviceman:[0-9]+ Failed to reload the firewall rules, \[0x0003 firewall_definitions\.cc:[0-9]+\] QIROFwRuleHup: made to fail by the faults file)",
       0, true},
      {"QLIBCINFOSetKeyValue WebDavPort",
       R"(serviceman:[0-9]+ QLIBCINFOSetKeyValue Failed, szKey=\[WebDavPort\]\[0x0003 system_config\.cc:[0-9]+\] QLIBCINFOSetKeyValue WebDavPort: made to fail by the faults file)",
       1, false},
  };
  for (const Case& c : kCases) {
    testing_support::ClearLog();
    // The cases share a root, so both files are reset: an empty configuration makes the default
    // port due again, and without the old log the reload count starts from 0.
    Write("etc/qiroinfo.conf", "");
    Remove("var/log/firewall-reload.log");
    SetFaults(c.faults);
    const CallResult r = Control(R"([{"service_id":"webdav-httpd-pure","action":"start"}])");
    EXPECT_EQ(r.state, State::kSuccess) << c.faults;
    EXPECT_EQ(Status("webdav-httpd-pure"), "enable") << c.faults;
    EXPECT_EQ(ReloadLines(), c.reloads) << c.faults;
    EXPECT_EQ(Read("etc/qiroinfo.conf").find("WebDavPort=\"5005\"") != std::string::npos,
              c.port_written)
        << c.faults;
    EXPECT_EQ(testing_support::LogPriority(c.log), LOG_ERR) << c.faults;
    // The ignored failure may leave exactly one line, so it is neither lost nor reported a second
    // time further up.
    EXPECT_EQ(testing_support::CapturedLog().size(), 1u) << c.faults;
  }
}

}  // namespace
