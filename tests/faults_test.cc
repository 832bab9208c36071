// Fault injection through the root's faults file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>

#include "qlib_core.h"
#include "qlib_service.h"
#include "qiro_firewall.h"
#include "qiro_network.h"
#include "qiro_ntp.h"
#include "qiro_ui.h"
#include "qiro_request.h"
#include "parsed_cache.h"
#include "test_support.h"

namespace {

class FaultsTest : public testing_support::RootTest {};

TEST_F(FaultsTest, ListedOperationsFailByTheirConventionAndRecordTheError) {
  SetFaults(
      "# every call of these\nQLIBCSzListAlloc\nQLIBServiceEnum  # trailing comment\n"
      "QIROFwServiceEnum\nQiroCgiInit\nEnumInterfacesStatus\nQIRONtpGet\n");
  EXPECT_EQ(QLIBCSzListAlloc(8), nullptr);
  EXPECT_EQ(QLIBCErrGet(), 0x0003);
  EXPECT_STREQ(QLIBCErrorGetFile(), "string_list.cc");
  EXPECT_GT(QLIBCErrorGetLine(), 0);

  SetFaults("QLIBServiceEnum\nQIROFwServiceEnum\nQiroCgiInit\nEnumInterfacesStatus\nQIRONtpGet\n");
  QLIBSZLIST* list = QLIBCSzListAlloc(8);
  EXPECT_NE(QLIBServiceEnum(&list), 0);
  EXPECT_EQ(list->nCount, 0);  // no other effect
  QLIBCSzListFree(list);
  _tag_qiro_firewall_service_* defs = nullptr;
  EXPECT_LE(QIROFwServiceEnum(&defs), 0);
  EXPECT_EQ(defs, nullptr);
  QIRO_CGI_ENV env;
  EXPECT_EQ(QiroCgiInit("/usr/qiro/qiroman/webman", &env), 0);
  Json::Value interfaces(Json::arrayValue);
  EXPECT_EQ(qiro::network::EnumInterfacesStatus(interfaces), 0);
  EXPECT_EQ(interfaces.size(), 0u);
  QIRO_NTP_CONFIG ntp;
  EXPECT_LT(QIRONtpGet(&ntp), 0);
}

TEST_F(FaultsTest, ArgumentRuleHitsOnlyThatArgument) {
  SetFaults("QLIBServiceStatusGet samba\nQLIBServicecfgRunKeyGet\n");
  int status = 0;
  EXPECT_LT(QLIBServiceStatusGet("samba", &status), 0);
  EXPECT_EQ(QLIBCErrGet(), 0x0003);
  EXPECT_EQ(QLIBServiceStatusGet("ftpd", &status), 0);
  EXPECT_EQ(status, 2);
  EXPECT_LT(QLIBServiceStatusGet("Samba", &status), 0);  // unknown id: its own failure
  EXPECT_EQ(QLIBCErrGet(), 0x0001);
  int run_key = 0;
  EXPECT_LT(QLIBServicecfgRunKeyGet("ftpd", &run_key), 0);
  EXPECT_LT(QLIBServicecfgRunKeyGet("samba", &run_key), 0);
}

TEST_F(FaultsTest, DisplayNameStringRuleMayHoldBlanks) {
  SetFaults("QIROServiceConfServiceStringGet WebDAV (HTTPS)\n");
  SERVICE_STRING s;
  EXPECT_LT(QIROServiceConfServiceStringGet("WebDAV (HTTPS)", &s), 0);
  EXPECT_EQ(QIROServiceConfServiceStringGet("WebDAV", &s), 0);
}

TEST_F(FaultsTest, FileIsReadAfreshWhenItChanges) {
  int status = 0;
  EXPECT_EQ(QLIBServiceStatusGet("samba", &status), 0);
  SetFaults("QLIBServiceStatusGet\n");
  EXPECT_LT(QLIBServiceStatusGet("samba", &status), 0);
  SetFaults("QLIBServiceStatusGetX\n");
  EXPECT_EQ(QLIBServiceStatusGet("samba", &status), 0);
  Remove("faults");
  EXPECT_EQ(QLIBServiceStatusGet("samba", &status), 0);
}

// Within requests a missing faults file is known missing, without a stat
// of its own, while the root folder keeps the trusted stamp of the check
// that found no entry of that name; however a rule then appears, the next
// request sees it.
TEST_F(FaultsTest, ARuleIsSeenByTheNextRequestHoweverTheFileAppears) {
  auto fails = [] {
    const QiroRequestScope request("");
    int status = 0;
    return QLIBServiceStatusGet("samba", &status) < 0;
  };
  struct Case {
    const char* name;
    const char* before;  // run before the root is dated back
    const char* change;
  };
  const Case kCases[] = {
      {"written", "", "printf 'QLIBServiceStatusGet\\n' > faults"},
      {"renamed in", "", "printf 'QLIBServiceStatusGet\\n' > etc/f && mv etc/f faults"},
      {"a link to nothing given its target", "ln -s etc/f faults",
       "printf 'QLIBServiceStatusGet\\n' > etc/f"},
      {"a link to a missing folder given it", "ln -s d/f faults",
       "mkdir d && printf 'QLIBServiceStatusGet\\n' > d/f"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(testing_support::Shell("cd '" + root_ + "' && rm -rf faults etc/f d && " +
                                     (c.before[0] != '\0' ? c.before : "true") +
                                     " && touch -d '1 hour ago' ."),
              0);
    usleep(50000);  // the root folder's stamp read now is trusted
    EXPECT_FALSE(fails());
    const long stats = appliance::StatCount();
    EXPECT_FALSE(fails());
    EXPECT_FALSE(fails());
    const bool entry = c.before[0] != '\0';
    // Two requests, each stats the registry and the service's state file,
    // and the faults file only while an entry of its name is there (a link
    // to nothing is one).
    EXPECT_EQ(appliance::StatCount() - stats, entry ? 6 : 4);
    ASSERT_EQ(testing_support::Shell("cd '" + root_ + "' && " + c.change), 0);
    EXPECT_TRUE(fails());
    Remove("faults");
    EXPECT_FALSE(fails());
  }
}

}  // namespace

namespace {

class FaultHooksTest : public testing_support::RootTest {};

// Calls whose results callers have ignored: each rule makes its call fail by
// its convention, with the fault recorded, and nothing else fails.
TEST_F(FaultHooksTest, EveryHookedCallFailsByItsRule) {
  struct Case {
    const char* rule;
    std::function<int()> call;
    int failure;
  };
  QLIBSZLIST* list = QLIBCSzListAlloc(1);
  const Case kCases[] = {
      {"QIROFwRuleHup", [] { return QIROFwRuleHup(); }, -1},
      {"QLIBServiceIsSupport samba", [] { return QLIBServiceIsSupport("samba"); }, -1},
      {"QIROServiceIsUserControllable samba",
       [] { return QIROServiceIsUserControllable("samba"); }, -1},
      {"QIROServiceSupportOneClickEnable samba",
       [] { return QIROServiceSupportOneClickEnable("samba"); }, -1},
      {"QLIBCSzListPush samba", [&] { return QLIBCSzListPush(&list, "samba"); }, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rule);
    Remove("faults");
    const int normal = c.call();
    EXPECT_NE(normal, c.failure);
    SetFaults(std::string(c.rule) + "\n");
    EXPECT_EQ(c.call(), c.failure);
    EXPECT_EQ(QLIBCErrGet(), 0x0003);
    EXPECT_EQ(std::string(QLIBErrText()).rfind(c.rule, 0), 0u) << QLIBErrText();
  }
  // Rules with an argument leave other arguments alone; the library's own
  // pushes (the service enumeration) are not the caller's pushes.
  EXPECT_EQ(QLIBServiceIsSupport("ftpd"), 1);
  EXPECT_EQ(QLIBCSzListPush(&list, "ftpd"), 0);
  SetFaults("QLIBCSzListPush\n");
  QLIBSZLIST* services = QLIBCSzListAlloc(4);
  EXPECT_EQ(QLIBServiceEnum(&services), 0);
  EXPECT_GT(services->nCount, 0);
  QLIBCSzListFree(services);
  EXPECT_EQ(list->nCount, 2);  // samba and ftpd; nothing from the refused push
  QLIBCSzListFree(list);
  // Only the reload without the rule was recorded.
  const std::string reloads = Read("var/log/firewall-reload.log");
  EXPECT_EQ(std::count(reloads.begin(), reloads.end(), '\n'), 1) << reloads;
}

}  // namespace
