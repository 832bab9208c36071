// The "get" and "set" methods of QIRO.Core.Service.Conf.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>

#include "serviceman.h"
#include "test_support.h"

namespace {

using testing_support::CallEntry;
using testing_support::CallResult;
using testing_support::LogHas;
using testing_support::ParseJson;
using State = QIRO::APIResponse::State;

class FwTargetInterfaceTest : public testing_support::RootTest {
 protected:
  CallResult Get() { return CallEntry(doServiceConfGet_v1, {{"ignored", "1"}}); }
  // value is raw JSON text, so a string carries its own quotes; nullptr leaves the parameter out,
  // which is a different case from the JSON text null.
  CallResult Set(const char* value) {
    if (value == nullptr) return CallEntry(doServiceConfSet_v1, {});
    return CallEntry(doServiceConfSet_v1, {{"service_fw_target_interface", value}});
  }
  std::string Conf() { return Read("etc/qiroinfo.conf"); }
};

// With no stored key, get answers "all" and also writes it, keeping the other lines of the file.
TEST_F(FwTargetInterfaceTest, FirstGetStoresAll) {
  const CallResult r = Get();
  EXPECT_EQ(r.state, State::kSuccess);
  EXPECT_EQ(r.data, ParseJson(R"({"service_fw_target_interface":"all"})"));
  EXPECT_NE(Conf().find("service_fw_target_interface=\"all\""), std::string::npos);
  EXPECT_NE(Conf().find("hostname=\"testbox\""), std::string::npos);
}

TEST_F(FwTargetInterfaceTest, StoredValueIsAnsweredUnchanged) {
  Write("etc/qiroinfo.conf", "service_fw_target_interface=\"gone0\"\n");
  EXPECT_EQ(Get().data["service_fw_target_interface"].asString(), "gone0");
}

TEST_F(FwTargetInterfaceTest, GetFailures) {
  // A failed read must not pass for a missing key, or get would store the default over a value it
  // could not read; the file is checked below for that.
  SetFaults("QLIBCFileGetKeyValue service_fw_target_interface\n");
  CallResult r = Get();
  EXPECT_EQ(r.code, 2500);
  EXPECT_TRUE(r.detail.isNull());
  EXPECT_TRUE(LogHas(R"(serviceman:[0-9]+ QLIBCFileGetKeyValue Failed, szKey=\[service_fw_target_interface\]\[0x0003 system_config\.cc:[0-9]+\] QLIBCFileGetKeyValue service_fw_target_interface: made to fail by the faults file)"));
  EXPECT_EQ(Conf().find("service_fw_target_interface"), std::string::npos);

  // The key is still absent, so the read succeeds in finding nothing and get goes on to store
  // "all", which is the step that fails here.
  SetFaults("QLIBCINFOSetKeyValue service_fw_target_interface\n");
  r = Get();
  EXPECT_EQ(r.code, 2500);
  EXPECT_TRUE(LogHas(R"(serviceman:[0-9]+ QLIBCINFOSetKeyValue Failed, szKey=\[service_fw_target_interface\]\[0x0003 system_config\.cc:[0-9]+\] QLIBCINFOSetKeyValue service_fw_target_interface: made to fail by the faults file)"));

  // A stored value that does not fit the 1024-byte buffer is a failure.
  SetFaults("");
  // 1024 characters and the terminating null need 1025 bytes, one more than fits.
  Write("etc/qiroinfo.conf", "service_fw_target_interface=\"" + std::string(1024, 'x') + "\"\n");
  EXPECT_EQ(Get().code, 2500);
}

TEST_F(FwTargetInterfaceTest, SetAcceptsAllOrAListedId) {
  struct Case {
    const char* value;  // null: parameter absent
    int code;           // 0: success
    // True for strings that match no interface; values that are not strings get the same code 2502
    // but leave the log empty.
    bool logs_not_found;
  };
  // Matching is by exact case: "all" is accepted while "ALL" and "Eth0" are refused.
  const Case kCases[] = {
      {R"("all")", 0, false},   {R"("eth1")", 0, false},  {R"("ALL")", 2502, true},
      {R"("")", 2502, true},    {R"("eth9")", 2502, true}, {R"("Eth0")", 2502, true},
      {"5", 2502, false},       {"null", 2502, false},    {"true", 2502, false},
      {R"(["eth0"])", 2502, false}, {R"({"id":"eth0"})", 2502, false}, {nullptr, 2502, false},
  };
  for (const Case& c : kCases) {
    testing_support::ClearLog();
    // Each case starts from a value that no case sets, so a refused set is shown to leave the file
    // untouched and an accepted one to replace it.
    Write("etc/qiroinfo.conf", "service_fw_target_interface=\"bond0\"\n");
    const CallResult r = Set(c.value);
    const char* shown = c.value != nullptr ? c.value : "absent";
    if (c.code == 0) {
      EXPECT_EQ(r.state, State::kSuccess) << shown;
      EXPECT_TRUE(r.data.isNull());
      EXPECT_EQ(Get().data["service_fw_target_interface"], ParseJson(c.value)) << shown;
    } else {
      EXPECT_EQ(r.code, c.code) << shown;
      EXPECT_EQ(Conf(), "service_fw_target_interface=\"bond0\"\n") << shown;
    }
    // The refused value is named; a request's mistake is a notice, not an error.
    const std::string not_found = "serviceman:[0-9]+ interface not found \\[" +
                                  (c.logs_not_found ? ParseJson(c.value).asString() : "") + "\\]";
    // The pattern is a regular expression, hence the escaped brackets; asString drops the JSON
    // quotes, so "eth9" is looked for as [eth9].
    EXPECT_EQ(LogHas(not_found), c.logs_not_found) << shown;
    if (c.logs_not_found) {
      EXPECT_EQ(testing_support::LogPriority(not_found), LOG_NOTICE) << shown;
    }
    if (c.code != 0 && !c.logs_not_found) {
      EXPECT_TRUE(testing_support::CapturedLog().empty()) << shown;
    }
  }
}

TEST_F(FwTargetInterfaceTest, EmptyIdMatchesAnInterfaceWithoutOne) {
  // The second entry has no id, which compares as an empty string, so the value refused in the
  // table above is accepted here.
  Write("etc/interfaces.json", R"([{"id":"eth0"},{"status":"connected"}])");
  EXPECT_EQ(Set(R"("")").state, State::kSuccess);
}

TEST_F(FwTargetInterfaceTest, EnumerationOrWriteFaultRefusesEvenAll) {
  // The interfaces are enumerated even for "all", which needs no match, so this fault gives 2500
  // rather than success.
  SetFaults("EnumInterfacesStatus\n");
  CallResult r = Set(R"("all")");
  EXPECT_EQ(r.code, 2500);
  EXPECT_TRUE(LogHas("serviceman:[0-9]+ enum interface failed"));

  // A rule without an argument hits every key. eth0 passes the interface check first, so the
  // failure comes from the write.
  SetFaults("QLIBCINFOSetKeyValue\n");
  const std::string before = Conf();
  r = Set(R"("eth0")");
  EXPECT_EQ(r.code, 2500);
  EXPECT_TRUE(LogHas(R"(serviceman:[0-9]+ QLIBCINFOSetKeyValue Failed, szKey=\[service_fw_target_interface\]\[0x0003 system_config\.cc:[0-9]+\] QLIBCINFOSetKeyValue service_fw_target_interface: made to fail by the faults file)"));
  EXPECT_EQ(Conf(), before);
}

// The machine's own interfaces, loopback excluded, found as the tests find them.
std::vector<std::string> MachineInterfaces() {
  std::vector<std::string> names;
  struct ifaddrs* addrs = nullptr;
  // A failure looks like a machine without interfaces, and the caller then skips its positive
  // check.
  if (getifaddrs(&addrs) != 0) return names;
  for (struct ifaddrs* a = addrs; a != nullptr; a = a->ifa_next) {
    // getifaddrs gives an entry per address, so a name may repeat. The names are copied into
    // strings, as freeifaddrs releases the originals.
    if ((a->ifa_flags & IFF_LOOPBACK) == 0) names.push_back(a->ifa_name);
  }
  freeifaddrs(addrs);
  return names;
}

TEST_F(FwTargetInterfaceTest, WithoutInterfaceFileTheMachinesInterfacesCount) {
  Remove("etc/interfaces.json");
  const std::vector<std::string> names = MachineInterfaces();
  // A container may have loopback alone; then just the refusals below are checked.
  if (!names.empty()) {
    EXPECT_EQ(Set(("\"" + names[0] + "\"").c_str()).state, State::kSuccess) << names[0];
  }
  // Loopback exists on the machine but is not offered as a target, so it is refused like an
  // unknown name.
  EXPECT_EQ(Set(R"("lo")").code, 2502);
  EXPECT_EQ(Set(R"("no-such-if0")").code, 2502);
}

}  // namespace
