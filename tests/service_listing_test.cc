// The "get" method of QIRO.Core.Service: selection and records.
#include <gtest/gtest.h>

#include "firewall_definitions.h"
#include "serviceman.h"
#include "test_support.h"

namespace {

using testing_support::CallEntry;
using testing_support::CallResult;
using testing_support::LogHas;
using testing_support::ParseJson;
using State = QIRO::APIResponse::State;

// Runs the service "get" entry point against registries written into a test root and checks which
// services it selects, in what order, and what their records hold. A test may replace
// usr/qiro/services.json and name library calls to fail with SetFaults; both must happen before
// Get makes the call. Assertions then compare the answer's JSON, its error code or the captured
// log lines. Ids reduces an answer to its service ids in answer order, so comparing them checks
// order as well as selection, and null data gives an empty list. Record builds on Get to look at a
// single service named "svc".
std::vector<std::string> Ids(const CallResult& r) {
  std::vector<std::string> ids;
  for (const Json::Value& record : r.data["service"]) ids.push_back(record["service_id"].asString());
  return ids;
}

class ServiceListingTest : public testing_support::RootTest {
 protected:
  // Parameter values are JSON text, so a string carries its own quotes: "\"samba\"" is a string,
  // while "5" is a number. A parameter left out of the map is absent, which differs from an empty
  // array.
  CallResult Get(const std::map<std::string, std::string>& params) {
    return CallEntry(doServiceGet_v1, params);
  }
};

// With no service_id the registry is enumerated, and a service must be supported, user
// controllable and open to one-step enabling. Nothing is written first, so the expected ids depend
// on the registry the root starts with.
TEST_F(ServiceListingTest, EnumeratedServicesPassAllThreeTestsInByteOrder) {
  const CallResult r = Get({});
  ASSERT_EQ(r.state, State::kSuccess);
  EXPECT_EQ(r.extra_answers, 0);
  EXPECT_EQ(Ids(r), (std::vector<std::string>{"ftpd", "ntpd-server", "pgsql", "samba", "ssh-shell",
                                              "webdav-httpd-pure", "webdav-httpd-ssl"}));
}

// 'Z' is 0x5A and 'a' is 0x61, so "Z" comes first; "a" is a prefix of "a-b" and so precedes it.
// The registry lists b, a, Z, a-b, so keeping file order would fail. The entries set none of the
// selection switches, which shows that a service passes by default.
TEST_F(ServiceListingTest, ByteOrderPutsCapitalsFirst) {
  Write("usr/qiro/services.json",
        R"([{"id":"b","display_name":"B"},{"id":"a","display_name":"A"},
            {"id":"Z","display_name":"Z"},{"id":"a-b","display_name":"AB"}])");
  EXPECT_EQ(Ids(Get({})), (std::vector<std::string>{"Z", "a", "a-b", "b"}));
}

TEST_F(ServiceListingTest, NamedServicesPassTwoTests) {
  struct Case {
    const char* service_id;  // null: absent, the enumerated services
    const char* additional;
    const char* faults;
    std::vector<std::string> ids;
  };
  // A name may be a bare string or an array element, and names that fail a test or are unknown are
  // dropped without an error. The order asked for is not kept: pgsql, ftpd comes back as ftpd,
  // pgsql. An empty array selects nothing, unlike an absent service_id. Asking for allow_control
  // lets iscsitrg in although it fails the user control test.
  const Case kCases[] = {
      {R"("samba")", nullptr, "", {"samba"}},
      {R"(["samba","nfsd","atalk","bonjour","unknown"])", nullptr, "", {"nfsd", "samba"}},
      {R"(["iscsitrg"])", nullptr, "", {}},
      {R"(["iscsitrg"])", R"(["allow_control"])", "", {"iscsitrg"}},
      {R"(["pgsql","ftpd"])", nullptr, "", {"ftpd", "pgsql"}},
      {"[]", nullptr, "", {}},
      // Named services are not asked about the one-step switch.
      {R"(["samba","ftpd"])", nullptr, "QIROServiceSupportOneClickEnable samba", {"ftpd", "samba"}},
  };
  for (const Case& c : kCases) {
    const char* shown = c.service_id != nullptr ? c.service_id : "absent";
    // Set on each round, also when empty, so that a case does not run with the faults of the one
    // before it.
    SetFaults(c.faults);
    std::map<std::string, std::string> params;
    if (c.service_id != nullptr) params["service_id"] = c.service_id;
    if (c.additional != nullptr) params["additional"] = c.additional;
    const CallResult r = Get(params);
    ASSERT_EQ(r.state, State::kSuccess) << shown << " " << c.faults;
    EXPECT_EQ(Ids(r), c.ids) << shown << " " << c.faults;
    // With nothing selected, data itself is null and not an object with an empty "service" array.
    // Ids returns an empty list for both, so this needs its own check.
    if (c.ids.empty()) {
      EXPECT_TRUE(r.data.isNull()) << shown;
    }
  }
}

// allow_control waives the user control test for selection and reports its outcome instead. Byte
// order puts iscsitrg at index 0 and samba at index 1.
TEST_F(ServiceListingTest, IscsiTargetListedWithAllowControlFalse) {
  const CallResult r = Get({{"service_id", R"(["iscsitrg","samba"])"},
                            {"additional", R"(["allow_control"])"}});
  ASSERT_EQ(r.data["service"].size(), 2u);
  EXPECT_EQ(r.data["service"][0]["additional"], ParseJson(R"({"allow_control":false})"));
  EXPECT_EQ(r.data["service"][1]["additional"], ParseJson(R"({"allow_control":true})"));
}

// The value 5 is valid JSON but neither an array nor a string. The answer carries no detail, so
// the reason is found in the log.
TEST_F(ServiceListingTest, ServiceIdOfWrongTypeAnswers2500) {
  const CallResult r = Get({{"service_id", "5"}});
  EXPECT_EQ(r.state, State::kError);
  EXPECT_EQ(r.code, 2500);
  EXPECT_TRUE(r.detail.isNull());
  EXPECT_TRUE(LogHas("serviceman:[0-9]+ Should be array or string"));
}

TEST_F(ServiceListingTest, LibraryFailuresAnswer2500WithTheirLogLine) {
  struct Case {
    const char* faults;
    const char* service_id;  // null: absent
    const char* log;
  };
  // A fault is a library function's name, optionally followed by the item it is limited to. The
  // log texts are regular expressions: literal brackets and dots are escaped, and [0-9]+ stands
  // for source line numbers so that moving code does not break them. The one-step case leaves
  // service_id absent because named services never reach that check.
  const Case kCases[] = {
      {"QLIBCSzListAlloc", nullptr,
       R"(serviceman:[0-9]+ QLIBCSzListAlloc Error, \[0x0003 string_list\.cc:[0-9]+\] QLIBCSzListAlloc: made to fail by the faults file)"},
      {"QLIBServiceEnum", nullptr,
       R"(serviceman:[0-9]+ Failed to enum service, \[0x0003 service_library\.cc:[0-9]+\] QLIBServiceEnum: made to fail by the faults file)"},
      // A service whose support test fails, or that cannot be added to the
      // list, would be left out without a word: the request fails instead.
      {"QLIBServiceIsSupport samba", R"(["samba","ftpd"])",
       R"(serviceman:[0-9]+ Failed to check support of service \[samba\], \[0x0003 service_library\.cc:[0-9]+\] QLIBServiceIsSupport samba: made to fail by the faults file)"},
      {"QIROServiceIsUserControllable ftpd", R"(["samba","ftpd"])",
       R"(serviceman:[0-9]+ Failed to check user control of service \[ftpd\], \[0x0003 service_library\.cc:[0-9]+\] QIROServiceIsUserControllable ftpd: made to fail by the faults file)"},
      {"QIROServiceSupportOneClickEnable samba", nullptr,
       R"(serviceman:[0-9]+ Failed to check one-step enable of service \[samba\], \[0x0003 service_library\.cc:[0-9]+\] QIROServiceSupportOneClickEnable samba: made to fail by the faults file)"},
      {"QLIBCSzListPush ftpd", R"(["samba","ftpd"])",
       R"(serviceman:[0-9]+ Failed to add \[ftpd\] to the list, \[0x0003 string_list\.cc:[0-9]+\] QLIBCSzListPush ftpd: made to fail by the faults file)"},
  };
  for (const Case& c : kCases) {
    // Without this, a line logged by an earlier case could satisfy the check below.
    testing_support::ClearLog();
    SetFaults(c.faults);
    std::map<std::string, std::string> params;
    if (c.service_id != nullptr) params["service_id"] = c.service_id;
    const CallResult r = Get(params);
    EXPECT_EQ(r.state, State::kError) << c.faults;
    EXPECT_EQ(r.code, 2500) << c.faults;
    EXPECT_TRUE(r.detail.isNull());
    // All cases answer the same code without detail, so the log line is what tells the causes
    // apart. This checks both that it was written and that it has error priority.
    EXPECT_EQ(testing_support::LogPriority(c.log), LOG_ERR) << c.faults;
  }
}

// A run_key of the wrong type and a missing registry both fail the request; neither may pass for
// an appliance with no services.
TEST_F(ServiceListingTest, MalformedRegistryFailsTheEnumeration) {
  Write("usr/qiro/services.json", R"([{"id":"a","run_key":"one"}])");
  EXPECT_EQ(Get({}).code, 2500);
  Remove("usr/qiro/services.json");
  EXPECT_EQ(Get({}).code, 2500);
}

class ServiceRecordTest : public ServiceListingTest {
 protected:
  // The record of a service "svc" configured by `members` (a JSON object's inside).
  Json::Value Record(const std::string& members, const char* additional,
                     const std::string& faults = "") {
    // The comma is added only when there are members: "\"run_key\":1" gives
    // [{"id":"svc","run_key":1}], and an empty string gives [{"id":"svc"}].
    Write("usr/qiro/services.json", R"([{"id":"svc")" + (members.empty() ? "" : "," + members) +
                                        "}]");
    SetFaults(faults);
    std::map<std::string, std::string> params = {{"service_id", R"("svc")"}};
    if (additional != nullptr) params["additional"] = additional;
    const CallResult r = Get(params);
    // EXPECT is needed here because a fatal ASSERT returns without a value, which a function
    // returning a record cannot do.
    EXPECT_EQ(r.state, State::kSuccess);
    // Checked for every record, including those with faults, so a path that returns early without
    // ending its firewall enumeration fails the test using it.
    EXPECT_EQ(appliance::OutstandingFirewallEnumerations(), 0);
    return r.data["service"][0];
  }
};

TEST_F(ServiceRecordTest, MembersFollowRunKeyNameAndAdditional) {
  struct Case {
    std::string members;
    const char* additional;
    const char* record;
  };
  // Run keys 1 and 3 give enable true, 2 or none gives false, and 0 or 4 ends the record after
  // service_id. A missing display name ends it after enable. An additional that is a string, not
  // an array, is ignored. Status is matched as a whole value, not as flags: 3 is unknown although
  // 1 and 2 are known, and an unknown status also keeps port_info out. A service without ports
  // leaves additional null, while one unknown port name turns the whole port_info null, dropping
  // ssh and ftp too.
  const Case kCases[] = {
      {R"("run_key":0,"display_name":"S")", nullptr, R"({"service_id":"svc"})"},
      {R"("run_key":4,"display_name":"S")", nullptr, R"({"service_id":"svc"})"},
      {R"("run_key":1,"display_name":"S")", nullptr,
       R"({"service_id":"svc","enable":true,"display_name":"S"})"},
      {R"("run_key":2,"display_name":"S")", nullptr,
       R"({"service_id":"svc","enable":false,"display_name":"S"})"},
      {R"("run_key":3,"display_name":"S")", nullptr,
       R"({"service_id":"svc","enable":true,"display_name":"S"})"},
      {R"("run_key":1)", R"(["status"])", R"({"service_id":"svc","enable":true})"},
      {R"("display_name":"S")", R"("status")",
       R"({"service_id":"svc","enable":false,"display_name":"S"})"},
      {R"("display_name":"S","status":1)", R"(["status"])",
       R"({"service_id":"svc","enable":false,"display_name":"S","additional":{"status":"enable"}})"},
      {R"("display_name":"S","status":2)", R"(["status"])",
       R"({"service_id":"svc","enable":false,"display_name":"S","additional":{"status":"disable"}})"},
      {R"("display_name":"S","status":4)", R"(["status","other"])",
       R"({"service_id":"svc","enable":false,"display_name":"S","additional":{"status":"error"}})"},
      {R"("display_name":"S","status":8)", R"(["status"])",
       R"({"service_id":"svc","enable":false,"display_name":"S","additional":{"status":"pause"}})"},
      {R"("display_name":"S","status":3,"ports":["ssh"])", R"(["status","port_info"])",
       R"({"service_id":"svc","enable":false,"display_name":"S","additional":{"status":"unknown"}})"},
      {R"("display_name":"S","status":16,"ports":["ssh"])", R"(["status","port_info"])",
       R"({"service_id":"svc","enable":false,"display_name":"S","additional":{"status":"unknown"}})"},
      {R"("display_name":"S")", R"(["port_info"])",
       R"({"service_id":"svc","enable":false,"display_name":"S","additional":null})"},
      {R"("display_name":"S","ports":["ssh","ftp","nope","webdav"])", R"(["port_info"])",
       R"({"service_id":"svc","enable":false,"display_name":"S","additional":{"port_info":null}})"},
  };
  for (const Case& c : kCases) {
    const Json::Value record = Record(c.members, c.additional);
    EXPECT_EQ(record, ParseJson(c.record)) << c.members << " " << (c.additional ? c.additional : "");
  }
}

// The service lists ssh, ftp, samba_smb, which is not alphabetical, so sorting the ports would
// fail here.
TEST_F(ServiceRecordTest, PortInfoKeepsTheServiceLibrarysOrder) {
  const Json::Value record = Record(R"("display_name":"S","ports":["ssh","ftp","samba_smb"])",
                                    R"(["port_info","allow_control"])");
  const Json::Value& ports = record["additional"]["port_info"];
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0]["port_id"].asString(), "ssh");
  EXPECT_EQ(ports[1]["port_id"].asString(), "ftp");
  EXPECT_EQ(ports[2]["port_id"].asString(), "samba_smb");
  // Ports are strings because an entry may be a range, and an unset source port is null, not an
  // empty array.
  EXPECT_EQ(ports[1], ParseJson(R"({"port_id":"ftp","name":"File Transfer","desc":"",
      "protocol":"tcp","src_port":null,"dst_port":["21","55536-56559"]})"));
  EXPECT_TRUE(record["additional"]["allow_control"].asBool());
}

// The records of a request read their port names one after another: a read
// that fails part way leaves none of its names to the next record.
TEST_F(ServiceRecordTest, PortNamesOfAFailedReadDoNotReachTheNextRecord) {
  Write("usr/qiro/services.json",
        R"([{"id":"a","display_name":"A","ports":["ssh","ftp"]},)"
        R"({"id":"b","display_name":"B","ports":["samba_smb"]}])");
  // The fault hits the second name of service a, when ssh has already been read. If that name were
  // kept, b would show two ports.
  SetFaults("QLIBCSzListPush ftp");
  const CallResult r = Get({{"service_id", R"(["a","b"])"}, {"additional", R"(["port_info"])"}});
  // The failure stays within record a, whose additional becomes null; the request still succeeds.
  ASSERT_EQ(r.state, State::kSuccess);
  ASSERT_EQ(r.data["service"].size(), 2u);
  EXPECT_TRUE(r.data["service"][0]["additional"].isNull());
  const Json::Value& ports = r.data["service"][1]["additional"]["port_info"];
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0]["port_id"].asString(), "samba_smb");
}

TEST_F(ServiceRecordTest, AFailedReadOfAnAdditionalMemberStillAnswersTheRecord) {
  struct Case {
    const char* name;
    const char* additional;
    const char* faults;
    const char* expected;  // the record's `additional`, which is always there
    const char* log;       // a line the failure leaves, or null
  };
  // A failed port read leaves additional null, whereas a failed status read still reports
  // "unknown" and then skips port_info, though the service has a port and it was asked for.
  const Case kCases[] = {
      {"the firewall's definitions cannot be listed", R"(["port_info"])", "QIROFwServiceEnum",
       "null",
       R"(serviceman:[0-9]+ Failed to enum firewall section, \[0x0003 firewall_definitions\.cc:[0-9]+\] QIROFwServiceEnum: made to fail by the faults file)"},
      {"the service's ports cannot be read", R"(["port_info"])", "QLIBServicecfgInfoGet svc",
       "null", nullptr},
      {"the service's status cannot be read", R"(["status","port_info"])",
       "QLIBServiceStatusGet svc", R"({"status":"unknown"})",
       R"(serviceman:[0-9]+ failed to get service \[svc\] status, \[0x0003 service_library\.cc:[0-9]+\] QLIBServiceStatusGet svc: made to fail by the faults file)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing_support::ClearLog();
    const Json::Value record = Record(R"("display_name":"S","ports":["ssh"])", c.additional, c.faults);
    // Reading a missing member also yields null, so the comparison below could not tell an absent
    // additional from a null one.
    EXPECT_TRUE(record.isMember("additional"));
    EXPECT_EQ(record["additional"], ParseJson(c.expected));
    if (c.log != nullptr) {
      EXPECT_TRUE(LogHas(c.log)) << c.log;
    }
  }
}

TEST_F(ServiceRecordTest, RecordThatStopsEarlyIsLoggedOnceWithItsReason) {
  struct Case {
    std::string members;
    const char* additional;
    const char* faults;
    const char* log;
  };
  const Case kCases[] = {
      {R"("run_key":4,"display_name":"S")", nullptr, "",
       R"(serviceman:[0-9]+ Service \[svc\] has the unknown run key 4)"},
      {R"("display_name":"S")", nullptr, "QLIBServicecfgRunKeyGet svc",
       R"(serviceman:[0-9]+ Failed to get run key of service \[svc\], \[0x0003 service_library\.cc:[0-9]+\] QLIBServicecfgRunKeyGet svc: made to fail by the faults file)"},
      {R"("display_name":"S")", nullptr, "QLIBServicecfgDisplayNameGet svc",
       R"(serviceman:[0-9]+ Failed to get display name of service \[svc\], \[0x0003 service_library\.cc:[0-9]+\] QLIBServicecfgDisplayNameGet svc: made to fail by the faults file)"},
      {R"("display_name":"S","status":16)", R"(["status"])", "",
       R"(serviceman:[0-9]+ Service \[svc\] has the unknown status 16)"},
      {R"("display_name":"S","ports":["ssh"])", R"(["port_info"])", "QLIBServicecfgInfoGet svc",
       R"(serviceman:[0-9]+ Failed to get firewall ports of service \[svc\], \[0x0003 service_library\.cc:[0-9]+\] QLIBServicecfgInfoGet svc: made to fail by the faults file)"},
      {R"("display_name":"S","ports":["ssh","nope"])", R"(["port_info"])", "",
       R"(serviceman:[0-9]+ Service \[svc\] names the unknown firewall definition \[nope\])"},
  };
  for (const Case& c : kCases) {
    testing_support::ClearLog();
    Record(c.members, c.additional, c.faults);
    EXPECT_EQ(testing_support::LogPriority(c.log), LOG_ERR) << c.log;
    // Exactly one line may appear, so a failure reported both where it occurs and by its caller
    // fails here.
    EXPECT_EQ(testing_support::CapturedLog().size(), 1u) << c.log;
  }
}

// The registry entry marks pgsql unsupported, not controllable and with run key 0, yet it is
// listed with a full record. Its enable follows the status instead of the run key: status 1 gives
// true and "enable", 2 gives false and "disable". The display name is not in the registry, and the
// requested allow_control and port_info are left out.
TEST_F(ServiceRecordTest, PgsqlHasItsFixedRecordAndOnlyStatus) {
  for (const int status : {1, 2}) {
    Write("usr/qiro/services.json",
          R"([{"id":"pgsql","supported":false,"user_controllable":false,"run_key":0,"status":)" +
              std::to_string(status) + "}]");
    const CallResult r =
        Get({{"service_id", R"(["pgsql"])"},
             {"additional", R"(["status","allow_control","port_info"])"}});
    const bool running = status == 1;
    Json::Value expected;
    expected["service_id"] = "pgsql";
    expected["enable"] = running;
    expected["display_name"] = "PgSQL";
    expected["additional"]["status"] = running ? "enable" : "disable";
    // Comparing the whole record makes an extra member fail as well as a wrong one.
    EXPECT_EQ(r.data["service"][0], expected);
  }
}

}  // namespace
