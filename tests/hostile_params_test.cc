// Parameters no sensible request holds: lists longer than the appliance could
// fill and texts with a NUL character are refused before any work.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "serviceman.h"
#include "test_support.h"

namespace {

using testing_support::CallEntryJson;
using testing_support::CallResult;
using testing_support::ParseJson;
using State = QIRO::APIResponse::State;

// Every file under the root with its content.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  // Ordered by path, so two snapshots compare equal whatever order the directory iterator returns
  // the files in.
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    // Only regular files are recorded; a directory that appears or vanishes without a file in it
    // makes no difference to the comparison.
    if (entry.is_regular_file()) {
      files[entry.path().string()] = testing_support::ReadText(entry.path().string());
    }
  }
  return files;
}

Json::Value Copies(const Json::Value& element, int count) {
  // Typed as an array from the start, so a count of 0 gives an empty list and not null.
  Json::Value list(Json::arrayValue);
  for (int i = 0; i < count; ++i) list.append(element);
  return list;
}

Json::Value Entry(const std::string& id, const std::string& action) {
  Json::Value entry;
  entry["service_id"] = id;
  entry["action"] = action;
  return entry;
}

// The length is needed: built from the literal alone, the string would end at the NUL and be
// empty.
const std::string kNul("\0", 1);

class HostileParamsTest : public testing_support::RootTest {};

TEST_F(HostileParamsTest, RefusedWithBadParamAndNothingChanged) {
  struct Case {
    const char* name;
    QIRO_API_ENTRY_FUNC entry;
    const char* param;
    Json::Value value;
    const char* detail;
  };
  // The first element is an ordinary id, so the refusal has to come from looking past it.
  Json::Value nul_in_list = ParseJson(R"(["samba"])");
  nul_in_list.append("ftpd" + kNul + "x");
  Json::Value nul_in_entry(Json::arrayValue);
  // A valid start comes before the bad entry: if entries were carried out while being checked,
  // ftpd could leave traces that the snapshot comparison would catch.
  nul_in_entry.append(Entry("ftpd", "start"));
  nul_in_entry.append(Entry("ssh" + kNul + "-shell", "stop"));
  Json::Value nul_in_action(Json::arrayValue);
  nul_in_action.append(Entry("ftpd", "start" + kNul + "x"));
  const Case kCases[] = {
      {"get: 10,000 ids", doServiceGet_v1, "service_id", Copies("samba", 10000),
       "service_id: more than 1024 entries"},
      {"get: NUL in the one id", doServiceGet_v1, "service_id", Json::Value("sam" + kNul + "ba"),
       "service_id: a text holds a NUL character"},
      {"get: NUL in a listed id", doServiceGet_v1, "service_id", nul_in_list,
       "service_id: a text holds a NUL character"},
      {"get: 10,000 additional", doServiceGet_v1, "additional", Copies("status", 10000),
       "additional: more than 1024 entries"},
      {"control: 10,000 entries", doServiceControl_v1, "service",
       Copies(Entry("ftpd", "start"), 10000), "service: more than 1024 entries"},
      {"control: NUL in a later id", doServiceControl_v1, "service", nul_in_entry,
       "service: a text holds a NUL character"},
      {"control: NUL in an action", doServiceControl_v1, "service", nul_in_action,
       "service: a text holds a NUL character"},
      {"load: 10,000 targets", doPortInfoLoad_v1, "target", Copies("port_forward", 10000),
       "target: more than 1024 entries"},
      {"set: NUL in the interface", doServiceConfSet_v1, "service_fw_target_interface",
       Json::Value("eth0" + kNul + "evil"),
       "service_fw_target_interface: a text holds a NUL character"},
  };
  for (const Case& c : kCases) {
    testing_support::ClearLog();
    // Taken anew for each case, just before the call, so a change is blamed on the case that made
    // it.
    const auto before = Snapshot(root_);
    const CallResult r = CallEntryJson(c.entry, {{c.param, c.value}});
    EXPECT_EQ(r.state, State::kError) << c.name;
    EXPECT_EQ(r.code, WEBAPI_SERVICE_ERR_BAD_PARAM) << c.name;
    EXPECT_EQ(r.detail, Json::Value(c.detail)) << c.name;
    EXPECT_EQ(Snapshot(root_), before) << c.name;
    // A regular expression, hence the escaped brackets. The log names the parameter separately, so
    // the "name: " prefix of the detail is skipped: for "service_id" that is 10 + 2 = 12
    // characters, leaving "more than 1024 entries". Every detail in the table must therefore start
    // with its parameter's name, a colon and a space.
    const std::string line = std::string("serviceman:[0-9]+ Parameter \\[") + c.param +
                             "\\] refused: " + (c.detail + strlen(c.param) + 2);
    EXPECT_EQ(testing_support::LogPriority(line), LOG_NOTICE) << c.name;
    // Exactly one message per refusal; the log was cleared at the top of the loop, so earlier
    // cases do not count.
    EXPECT_EQ(testing_support::CapturedLog().size(), 1u) << c.name;
  }
}

TEST_F(HostileParamsTest, ListsUpToTheBoundAreServedDuplicatesIncluded) {
  // Exactly at the bound, with the same id throughout: 1024 results must come back, so duplicates
  // are neither merged nor refused.
  CallResult r = CallEntryJson(doServiceGet_v1, {{"service_id", Copies("ssh-shell", 1024)}});
  ASSERT_EQ(r.state, State::kSuccess);
  ASSERT_EQ(r.data["service"].size(), 1024u);
  // Index 1023 is the last element, showing that the list is filled in to its end.
  EXPECT_EQ(r.data["service"][1023]["display_name"].asString(), "SSH");
  // One more than the bound is enough for a refusal.
  r = CallEntryJson(doServiceGet_v1, {{"service_id", Copies("ssh-shell", 1025)}});
  EXPECT_EQ(r.code, WEBAPI_SERVICE_ERR_BAD_PARAM);
  // A NUL inside a member the method never reads is refused all the same.
  Json::Value entry = Entry("ftpd", "start");
  // The id and the action are valid here, so the NUL in this extra member is the only reason to
  // refuse.
  entry["note"] = "a" + kNul;
  Json::Value entries(Json::arrayValue);
  entries.append(entry);
  EXPECT_EQ(CallEntryJson(doServiceControl_v1, {{"service", entries}}).code,
            WEBAPI_SERVICE_ERR_BAD_PARAM);
  // The absent state file shows that the start in the refused entry was not carried out.
  EXPECT_FALSE(testing_support::Exists(Path("var/services/ftpd.state")));
}

}  // namespace
