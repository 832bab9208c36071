// The loadable module's table and exported symbols, seen through dlopen.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <set>
#include <string>

#include "qiro_webapi.h"
#include "test_support.h"

namespace {

// The module loaded from its file, with a fresh appliance root to call into.
class ModuleExportsTest : public testing_support::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    // RTLD_NOW resolves every function the module needs at load, so a missing one fails here and
    // not at its first call. RTLD_LOCAL keeps its symbols out of the global scope, so the tests
    // reach them through the handle.
    handle_ = dlopen(QIRO_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  void TearDown() override {
    // gtest runs TearDown even after a failed SetUp, when the handle may still be null. The module
    // is closed before the root it was used with goes away.
    if (handle_ != nullptr) dlclose(handle_);
    RootTest::TearDown();
  }
  void* handle_ = nullptr;
};

// Each row is checked by what its entry function answers, so that two rows
// with swapped functions fail as surely as a misspelt name.
TEST_F(ModuleExportsTest, EachRowNamesItsMethodAndCallsIt) {
  void* symbol = dlsym(handle_, "GetAPITable");
  ASSERT_NE(symbol, nullptr);
  QIRO_GET_API_TABLE_FUNC get_table;
  // Copying the bytes turns the object pointer from dlsym into a function pointer without a cast
  // between the two kinds, which C++ supports only conditionally.
  memcpy(&get_table, &symbol, sizeof(get_table));
  const QIRO_API_TABLE_ENTRY* table = get_table();
  // Repeated calls must give the same address, and it must be that of the exported gTable, so both
  // ways in lead to the same rows.
  EXPECT_EQ(get_table(), table);
  EXPECT_EQ(static_cast<const void*>(table), dlsym(handle_, "gTable"));
  struct Row {
    const char* api;
    const char* method;
    const char* param;  // a parameter the method reads, and its value
    const char* value;
    const char* answer;  // the member the success data has, or "null"
  };
  // Rows are compared by index, so they stand in the order of the module's own table. The values
  // are JSON text, hence the inner quotes around strings.
  const Row kRows[] = {
      {"QIRO.Core.Service", "get", "service_id", R"("ssh-shell")", "service"},
      {"QIRO.Core.Service", "control", "service", "[]", "null"},
      {"QIRO.Core.Service.PortInfo", "load", "target", R"(["port_forward"])", "port_info"},
      {"QIRO.Core.Service.Conf", "get", "unread", "1", "service_fw_target_interface"},
      {"QIRO.Core.Service.Conf", "set", "service_fw_target_interface", R"("all")", "null"},
  };
  for (int i = 0; i < 5; ++i) {
    EXPECT_STREQ(table[i].szApi, kRows[i].api) << i;
    EXPECT_STREQ(table[i].szMethod, kRows[i].method) << i;
    EXPECT_EQ(table[i].nVersion, 1) << i;
    // Fatal, because the entry is called next and a null one would crash the test program.
    ASSERT_NE(table[i].pfnEntry, nullptr) << i;
    const testing_support::CallResult r =
        testing_support::CallEntry(table[i].pfnEntry, {{kRows[i].param, kRows[i].value}});
    ASSERT_EQ(r.state, QIRO::APIResponse::State::kSuccess) << kRows[i].api << " " << kRows[i].method;
    if (std::string(kRows[i].answer) == "null") {
      EXPECT_TRUE(r.data.isNull()) << kRows[i].api << " " << kRows[i].method;
    } else {
      EXPECT_TRUE(r.data.isObject() && r.data.size() == 1 && r.data.isMember(kRows[i].answer))
          << kRows[i].api << " " << kRows[i].method;
    }
  }
  // Index 5 follows the five rows and must be the empty row that ends the table, which a reader
  // walking it needs in order to stop.
  EXPECT_EQ(table[5].szApi, nullptr);
  EXPECT_EQ(table[5].nVersion, 0);
  EXPECT_EQ(table[5].szMethod, nullptr);
  EXPECT_EQ(table[5].pfnEntry, nullptr);
}

TEST_F(ModuleExportsTest, ReadOnlyTableNamesTheThreeReadMethods) {
  void* symbol = dlsym(handle_, QIRO_GET_READ_ONLY_TABLE_SYMBOL);
  ASSERT_NE(symbol, nullptr);
  QIRO_GET_READ_ONLY_TABLE_FUNC get_table;
  memcpy(&get_table, &symbol, sizeof(get_table));
  const QIRO_API_METHOD_NAME* table = get_table();
  EXPECT_EQ(static_cast<const void*>(table), dlsym(handle_, "gReadOnlyTable"));
  std::set<std::string> names;
  int n = 0;
  // The walk stops at the row with a null API name, leaving n as the number of rows before it and
  // the index of that last row.
  for (; table[n].szApi != nullptr; ++n) {
    EXPECT_EQ(table[n].nVersion, 1);
    names.insert(std::string(table[n].szApi) + " " + table[n].szMethod);
  }
  // Counted apart from the set, which would hide a row listed twice: four rows with one repeated
  // still give three names.
  EXPECT_EQ(n, 3);
  EXPECT_EQ(table[n].szMethod, nullptr);
  EXPECT_EQ(names, (std::set<std::string>{"QIRO.Core.Service get", "QIRO.Core.Service.PortInfo load",
                                          "QIRO.Core.Service.Conf get"}));
}

TEST_F(ModuleExportsTest, OnlyTheTableAndListsAreExported) {
  for (const char* name : {"GetAPITable", "gTable", "GetAPIReadOnlyTable", "gReadOnlyTable",
                           "GetAPIPlainReadTable", "gPlainReadTable", "gszNotSupActServList",
                           "gszTcExcludeServList", "_wordProto"}) {
    // A lookup through the handle also searches the libraries the module depends on, so the nm
    // listing below is what ties the names to the module itself.
    EXPECT_NE(dlsym(handle_, name), nullptr) << name;
  }
  FILE* nm = popen("nm -D --defined-only '" QIRO_MODULE_PATH "'", "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> defined;
  char line[1024];
  while (fgets(line, sizeof(line), nm) != nullptr) {
    // Each width in the scan is one less than its buffer, leaving room for the terminating null. A
    // line such as "0000000000001139 T GetAPITable" fills all three fields.
    char address[64], type[8], name[900];
    if (sscanf(line, "%63s %7s %899s", address, type, name) == 3) defined.insert(name);
  }
  // A nonzero status tells that nm itself failed, apart from a module that exports the wrong
  // names.
  EXPECT_EQ(pclose(nm), 0);
  EXPECT_EQ(defined, (std::set<std::string>{"GetAPITable", "gTable", "GetAPIReadOnlyTable",
                                            "gReadOnlyTable", "GetAPIPlainReadTable",
                                            "gPlainReadTable", "gszNotSupActServList",
                                            "gszTcExcludeServList", "_wordProto"}));
}

}  // namespace
