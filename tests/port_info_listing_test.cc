// The "load" method of QIRO.Core.Service.PortInfo.
#include <gtest/gtest.h>

#include "firewall_definitions.h"
#include "serviceman.h"
#include "test_support.h"

namespace {

using testing_support::CallEntry;
using testing_support::CallResult;
using testing_support::LogHas;
using State = QIRO::APIResponse::State;

// The result is const, so looking up "port_info" on null data yields a null value instead of
// inserting a member. A success without records therefore gives an empty vector; otherwise the ids
// keep the order of the response.
std::vector<std::string> PortIds(const CallResult& r) {
  std::vector<std::string> ids;
  for (const Json::Value& p : r.data["port_info"]) ids.push_back(p["port_id"].asString());
  return ids;
}

class PortInfoListingTest : public testing_support::RootTest {
 protected:
  // The base fixture has to be set up first, because Write works under its root. Each test then
  // starts from these eleven definitions, and a test that needs others writes the file again.
  void SetUp() override {
    RootTest::SetUp();
    // a: forwarding, b: not listed, c: plain, excluded ids with and without
    // forwarding, and one that differs from an excluded id only in case.
    Write("usr/qiro/firewall/services.json", R"([
      {"id":"a","port_forward":true},
      {"id":"b","listed":false,"port_forward":true},
      {"id":"c"},
      {"id":"vpn_server_pptp","port_forward":true},
      {"id":"vpn_server_openvpn"},
      {"id":"vpn_server_l2tp"},
      {"id":"b2","listed":false},
      {"id":"vpn_server_ipsec"},
      {"id":"QIRO.QWD.Grabbox.Application_http"},
      {"id":"QIRO.QWD.Grabbox.Application_https"},
      {"id":"VPN_Server_OpenVPN"}
    ])");
  }
};

// A record is listed when at least one named target accepts it, and it appears once, at its place
// in the file. With both targets named, "a" matches twice but is listed once, and
// "vpn_server_pptp" comes in through port forwarding alone, although traffic control excludes it.
// "b" forwards ports but is marked as not listed, so no case returns it.
TEST_F(PortInfoListingTest, TargetSelectsTheUnionInListOrder) {
  struct Case {
    const char* target;  // null: absent
    std::vector<std::string> ids;
  };
  // An absent target applies no filter, so even the ids excluded from traffic control appear. An
  // empty array is different: it selects nothing, as does an unknown word. Elements that are not
  // strings, or that differ in case, are skipped without failing the request.
  const Case kCases[] = {
      {nullptr,
       {"a", "c", "vpn_server_pptp", "vpn_server_openvpn", "vpn_server_l2tp", "vpn_server_ipsec",
        "QIRO.QWD.Grabbox.Application_http", "QIRO.QWD.Grabbox.Application_https",
        "VPN_Server_OpenVPN"}},
      {R"(["port_forward"])", {"a", "vpn_server_pptp"}},
      {R"(["traffic_control"])", {"a", "c", "VPN_Server_OpenVPN"}},
      {R"(["traffic_control","port_forward"])", {"a", "c", "vpn_server_pptp", "VPN_Server_OpenVPN"}},
      {R"(["port_forward",5,"Traffic_Control"])", {"a", "vpn_server_pptp"}},
      {"[]", {}},
      {R"(["firewall"])", {}},
  };
  for (const Case& c : kCases) {
    std::map<std::string, std::string> params;
    if (c.target != nullptr) params["target"] = c.target;
    const CallResult r = CallEntry(doPortInfoLoad_v1, params);
    // Checked before the assertion below can leave the test: each call must give back its
    // enumeration, also when no record was selected.
    EXPECT_EQ(appliance::OutstandingFirewallEnumerations(), 0);
    ASSERT_EQ(r.state, State::kSuccess) << (c.target ? c.target : "absent");
    EXPECT_EQ(PortIds(r), c.ids) << (c.target ? c.target : "absent");
    // With nothing selected the answer is null data, not an object holding an empty array.
    if (c.ids.empty()) {
      EXPECT_TRUE(r.data.isNull());
    } else {
      // Iterating a JsonCpp array visits the stored elements only, while size() is the highest
      // index plus one. If skipped records left holes in the numbering, the ids above would still
      // match but this size would be larger.
      EXPECT_EQ(r.data["port_info"].size(), c.ids.size());  // elements 0..n-1, no gaps
    }
  }
}

TEST_F(PortInfoListingTest, TargetThatIsNotAnArrayIsRefusedBeforeTheFirewallIsAsked) {
  // With enumeration made to fail, the order of the steps becomes visible: had the firewall been
  // asked first, the answer would be 2503 with a log line instead of 2502 with an empty log.
  SetFaults("QIROFwServiceEnum\n");
  // The values are JSON text, so "null" is a target that was given and is not an array. It is
  // refused, unlike an absent target, which lists everything.
  for (const char* target : {R"("port_forward")", "{}", "null", "1"}) {
    const CallResult r = CallEntry(doPortInfoLoad_v1, {{"target", target}});
    EXPECT_EQ(r.code, 2502) << target;
    EXPECT_TRUE(r.detail.isNull());
  }
  EXPECT_TRUE(testing_support::CapturedLog().empty());
}

TEST_F(PortInfoListingTest, EnumerationFailureAnswers2503) {
  SetFaults("QIROFwServiceEnum\n");
  const CallResult r = CallEntry(doPortInfoLoad_v1, {});
  EXPECT_EQ(r.code, 2503);
  // Source line numbers are matched as digits, so that edits to either source file do not break
  // the test. The bracketed part is the error left by the library call, which the handler's
  // message must carry along.
  EXPECT_TRUE(LogHas(R"(serviceman:[0-9]+ Failed to enum firewall section, \[0x0003 firewall_definitions\.cc:[0-9]+\] QIROFwServiceEnum: made to fail by the faults file)"));
  EXPECT_EQ(testing_support::CapturedLog().size(), 1u);
}

TEST_F(PortInfoListingTest, PartlyMalformedFileFailsAndFreesWhatWasHandedOut) {
  // The definitions before the bad element are handed out with the failure.
  Write("usr/qiro/firewall/services.json", R"([{"id":"a","dst_ports":["1"]},{"id":"b"},{"nope":1}])");
  // Starts as null, so that a non-null value after the failed call proves the call itself set it.
  _tag_qiro_firewall_service_* defs = nullptr;
  EXPECT_LE(QIROFwServiceEnum(&defs), 0);
  ASSERT_NE(defs, nullptr);
  // A failed enumeration still counts as outstanding. The caller therefore has to free the list
  // whenever the pointer was set, not only when the return value is positive.
  EXPECT_EQ(appliance::OutstandingFirewallEnumerations(), 1);
  QIROFwServiceFree(defs);
  EXPECT_EQ(CallEntry(doPortInfoLoad_v1, {}).code, 2503);
  // The handler takes the same failure path as the direct call above; without a free on that path
  // the count would stay at 1.
  EXPECT_EQ(appliance::OutstandingFirewallEnumerations(), 0);
  Write("usr/qiro/firewall/services.json", "not json");
  EXPECT_EQ(CallEntry(doPortInfoLoad_v1, {}).code, 2503);
}

// Zero definitions must not be mistaken for a failed enumeration, which answers 2503.
TEST_F(PortInfoListingTest, EmptyDefinitionFileIsSuccessWithNull) {
  Write("usr/qiro/firewall/services.json", "[]");
  const CallResult r = CallEntry(doPortInfoLoad_v1, {});
  EXPECT_EQ(r.state, State::kSuccess);
  EXPECT_TRUE(r.data.isNull());
}

TEST_F(PortInfoListingTest, TrafficControlExcludesExactlyTheSixIdentifiers) {
  // Spelled out here, so that a typo in the module's table shows.
  const char* const kExcluded[] = {
      "QIRO.QWD.Grabbox.Application_http", "QIRO.QWD.Grabbox.Application_https",
      "vpn_server_pptp", "vpn_server_openvpn", "vpn_server_l2tp", "vpn_server_ipsec",
  };
  // This has to be an assertion: the loop below indexes both tables up to 5 and would read past
  // the end of a shorter one.
  ASSERT_EQ(sizeof(gszTcExcludeServList) / sizeof(gszTcExcludeServList[0]), 6u);
  QIRO::APIRequest request;
  QIRO::APIResponse response;
  ServiceManHandler handler(&request, &response);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_STREQ(gszTcExcludeServList[i], kExcluded[i]);
    EXPECT_FALSE(handler.IsSupportTc(kExcluded[i])) << kExcluded[i];
  }
  // Byte for byte: near misses are offered, and so are the other special ids.
  for (const char* id : {"vpn_server_PPTP", "vpn_server_pptp ", "QIRO.QWD.Grabbox.Application",
                         "iscsitrg", "pgsql", "webdav-httpd-ssl", ""}) {
    EXPECT_TRUE(handler.IsSupportTc(id)) << id;
  }
  // A null definition matches no query type, even with both flags set.
  EXPECT_FALSE(handler.IsQuerytype(nullptr, true, true));
}

}  // namespace

namespace {

TEST_F(PortInfoListingTest, EnumerationsShareOneParseUntilTheFileChanges) {
  _tag_qiro_firewall_service_* first = nullptr;
  _tag_qiro_firewall_service_* second = nullptr;
  ASSERT_GT(QIROFwServiceEnum(&first), 0);
  ASSERT_GT(QIROFwServiceEnum(&second), 0);
  // The count goes up per call, even when calls share one parse, so each successful enumeration
  // needs its own free.
  EXPECT_EQ(appliance::OutstandingFirewallEnumerations(), 2);
  EXPECT_STREQ(QIROFWServiceFind(first, "c")->szId, "c");
  // The lookup is case-sensitive and answers null when no id matches.
  EXPECT_EQ(QIROFWServiceFind(first, "C"), nullptr);
  // A change of the file gives new records; the old ones stay valid until freed.
  Write("usr/qiro/firewall/services.json", R"([{"id":"z","dst_ports":["9"]}])");
  _tag_qiro_firewall_service_* third = nullptr;
  ASSERT_GT(QIROFwServiceEnum(&third), 0);
  EXPECT_STREQ(third->szId, "z");
  EXPECT_EQ(third->pNext, nullptr);
  // Read after the third enumeration has loaded the new file: the older list must still hold its
  // own strings, not those of the new parse.
  EXPECT_STREQ(first->szId, "a");
  EXPECT_STREQ(QLIBCSzListGet(third->pDstPorts, 0), "9");
  for (auto* defs : {first, second, third}) QIROFwServiceFree(defs);
  EXPECT_EQ(appliance::OutstandingFirewallEnumerations(), 0);
}

}  // namespace
