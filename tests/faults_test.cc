// Fault injection through the root's faults file.
#include <gtest/gtest.h>

#include "qlib_core.h"
#include "qlib_service.h"
#include "qiro_firewall.h"
#include "qiro_network.h"
#include "qiro_ntp.h"
#include "qiro_ui.h"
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

}  // namespace
