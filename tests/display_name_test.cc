// Display names of services and localised text references.
#include <gtest/gtest.h>
#include <string.h>

#include "request_context.h"
#include "serviceman.h"
#include "test_support.h"

namespace {

using testing_support::LogHas;

// Each lookup goes through the registry file on disk, so a test changes the name by rewriting that
// file and then calling Lookup with a new handler.
class DisplayNameTest : public testing_support::RootTest {
 protected:
  // A registry holding one service "svc" with this configured display name.
  void ConfigureName(const std::string& display_name) {
    Json::Value service;
    service["id"] = "svc";
    service["display_name"] = display_name;
    Json::Value registry(Json::arrayValue);
    registry.append(service);
    Write("usr/qiro/services.json", registry.toStyledString());
  }

  // The buffer must hold 1024 bytes, since that size is passed on whatever the caller supplies.
  // The service may be null, which one test uses on purpose.
  int Lookup(const char* service, char* buffer) {
    QIRO::APIRequest request;
    QIRO::APIResponse response;
    ServiceManHandler handler(&request, &response);
    return handler.GetDisplayName(service, buffer, 1024);
  }
};

TEST_F(DisplayNameTest, ResolvesThroughEveryFallBack) {
  struct Case {
    const char* configured;
    const char* lang;
    const char* faults;
    const char* expected;
  };
  // A reference reads MODULE:section:key, and an empty module is allowed, as in :services:ftpd.
  // When any part does not resolve, the configured text itself is the name: SERVICE:names:missing
  // comes back as it stands. The last row has a text to find but makes initialisation fail, and
  // ends the same way.
  const Case kCases[] = {
      {"Plain Name", "", "", "Plain Name"},
      {"a:b", "", "", "a:b"},                          // not a reference: shown unchanged
      {"SERVICE:names:samba", "", "", "Microsoft Networking"},
      {"SERVICE:names:samba", "de", "", "Microsoft-Netzwerk"},
      {"SERVICE:names:samba", "fr", "", "Microsoft Networking"},  // no French texts: English
      {"SERVICE:names:samba", "../x", "", "Microsoft Networking"},  // not a language code
      {"SERVICE:names:missing", "", "", "SERVICE:names:missing"},
      {"SERVICE:names:number", "", "", "SERVICE:names:number"},  // a number, not a text
      {"SERVICE:nosection:samba", "", "", "SERVICE:nosection:samba"},
      {"NOMODULE:names:samba", "", "", "NOMODULE:names:samba"},
      {"SERVICE:names:", "", "", "SERVICE:names:"},
      {":services:ftpd", "", "", "FTP Server"},
      {":services:ftpd", "de", "", "FTP-Server"},
      {":services:missing", "", "", ":services:missing"},
      {"::ftpd", "", "", "::ftpd"},
      {"SERVICE:names:samba", "", "QiroCgiInit\n", "SERVICE:names:samba"},
  };
  for (const Case& c : kCases) {
    ConfigureName(c.configured);
    // Set on each row, also when empty, so that a row does not inherit the faults of the one
    // before.
    SetFaults(c.faults);
    // Has to be a named object: it lives to the end of this pass and so covers the Lookup below,
    // where a temporary would be gone at once.
    appliance::ScopedRequestLanguage lang(c.lang);
    char buffer[1024];
    memset(buffer, 0, sizeof(buffer));
    // An unresolved reference still counts as success; the buffer tells the outcomes apart.
    EXPECT_EQ(Lookup("svc", buffer), 0) << c.configured << " " << c.lang;
    EXPECT_STREQ(buffer, c.expected) << c.configured << " " << c.lang;
  }
}

TEST_F(DisplayNameTest, LanguageComesFromTheConfigurationWhenTheRequestNamesNone) {
  ConfigureName("SERVICE:names:samba");
  // No request language is set in this test, so de can come from this file alone.
  Write("etc/qiroinfo.conf", "language=\"de\"\n");
  char buffer[1024] = {0};
  EXPECT_EQ(Lookup("svc", buffer), 0);
  EXPECT_STREQ(buffer, "Microsoft-Netzwerk");
}

TEST_F(DisplayNameTest, LongTextIsCutTo1023Bytes) {
  const std::string long_text(2000, 'x');
  Write("usr/qiro/qiroman/webman/texts/en.json",
        R"({"SERVICE":{"names":{"samba":")" + long_text + R"("}}})");
  ConfigureName("SERVICE:names:samba");
  char buffer[1024];
  // Filled with a non-zero byte, so the terminator found at index 1023 must have been written by
  // the call.
  memset(buffer, 'y', sizeof(buffer));
  EXPECT_EQ(Lookup("svc", buffer), 0);
  EXPECT_EQ(strlen(buffer), 1023u);
  EXPECT_EQ(std::string(buffer), long_text.substr(0, 1023));
}

TEST_F(DisplayNameTest, FailuresLeaveTheBufferUntouched) {
  ConfigureName("Plain Name");
  struct Case {
    const char* service;
    const char* faults;
    bool logs_bad_parameter;
  };
  // Only the null service is reported as a bad parameter. An unknown service and the two injected
  // failures return the same -1 without that message.
  const Case kCases[] = {
      {nullptr, "", true},
      {"unknown", "", false},
      {"svc", "QLIBServicecfgDisplayNameGet svc\n", false},
      {"svc", "QIROServiceConfServiceStringGet Plain Name\n", false},
  };
  for (const Case& c : kCases) {
    // Without this the message logged for the null row would still be found in the rows after it.
    testing_support::ClearLog();
    SetFaults(c.faults);
    char buffer[1024] = "untouched";
    EXPECT_EQ(Lookup(c.service, buffer), -1) << c.faults;
    EXPECT_STREQ(buffer, "untouched") << c.faults;
    EXPECT_EQ(LogHas("serviceman:[0-9]+ Bad Parameter"), c.logs_bad_parameter) << c.faults;
  }
}

TEST_F(DisplayNameTest, ServiceWithoutConfiguredNameFails) {
  // A registered service with no display_name is a failure, unlike a name whose reference cannot
  // be resolved, which is returned as text.
  Write("usr/qiro/services.json", R"([{"id":"svc"}])");
  char buffer[1024] = {0};
  EXPECT_EQ(Lookup("svc", buffer), -1);
  EXPECT_STREQ(buffer, "");
}

TEST_F(DisplayNameTest, Geti18nNameOutputOnEachFailure) {
  QIRO::APIRequest request;
  QIRO::APIResponse response;
  ServiceManHandler handler(&request, &response);
  struct Case {
    const char* module;
    const char* section;
    const char* key;
    int result;
    const char* output;  // what the buffer holds afterwards ("keep" = "keep" untouched)
  };
  // The result is -1 for each failure, but the buffer differs. An empty section or key, or a key
  // missing from SERVICE, leaves an empty string; a null module, or a key missing under the empty
  // module, leaves the old contents. A caller must therefore go by the result and not by the
  // buffer.
  const Case kCases[] = {
      {"SERVICE", "names", "samba", 0, "Microsoft Networking"},
      {"SERVICE", "names", "missing", -1, ""},
      {"SERVICE", "", "samba", -1, ""},
      {"", "", "ftpd", -1, ""},
      {"", "services", "", -1, ""},
      {"", "services", "missing", -1, "keep"},  // an empty bundle text leaves the buffer
      {nullptr, "services", "ftpd", -1, "keep"},
      {"", "services", "ftpd", 0, "FTP Server"},
  };
  for (const Case& c : kCases) {
    char buffer[1024] = "keep";
    EXPECT_EQ(handler.Geti18nName(c.module, c.section, c.key, buffer, 1024), c.result)
        << (c.module ? c.module : "null") << ":" << c.section << ":" << c.key;
    EXPECT_STREQ(buffer, c.output) << (c.module ? c.module : "null") << ":" << c.section << ":"
                                   << c.key;
  }
  char small[4] = "abc";
  // With size 0 there is no room even for a terminator, so nothing may be written.
  EXPECT_EQ(handler.Geti18nName("", "services", "ftpd", small, 0), -1);
  EXPECT_STREQ(small, "abc");
  // Size 4 leaves three characters and the terminator: FTP Server is cut to FTP, and the cut is
  // still a success.
  EXPECT_EQ(handler.Geti18nName("", "services", "ftpd", small, 4), 0);
  EXPECT_STREQ(small, "FTP");
}

}  // namespace
