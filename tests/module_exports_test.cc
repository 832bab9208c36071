// The loadable module's table and exported symbols, seen through dlopen.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <set>

#include "qiro_webapi.h"
#include "test_support.h"

namespace {

class ModuleExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = dlopen(QIRO_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (handle_ != nullptr) dlclose(handle_);
  }
  void* handle_ = nullptr;
};

TEST_F(ModuleExportsTest, TableHasFiveRowsAndTheEndRow) {
  void* symbol = dlsym(handle_, "GetAPITable");
  ASSERT_NE(symbol, nullptr);
  QIRO_GET_API_TABLE_FUNC get_table;
  memcpy(&get_table, &symbol, sizeof(get_table));
  const QIRO_API_TABLE_ENTRY* table = get_table();
  EXPECT_EQ(get_table(), table);
  EXPECT_EQ(static_cast<const void*>(table), dlsym(handle_, "gTable"));
  struct Row {
    const char* api;
    const char* method;
  };
  const Row kRows[] = {{"QIRO.Core.Service", "get"},
                       {"QIRO.Core.Service", "control"},
                       {"QIRO.Core.Service.PortInfo", "load"},
                       {"QIRO.Core.Service.Conf", "get"},
                       {"QIRO.Core.Service.Conf", "set"}};
  for (int i = 0; i < 5; ++i) {
    EXPECT_STREQ(table[i].szApi, kRows[i].api);
    EXPECT_STREQ(table[i].szMethod, kRows[i].method);
    EXPECT_EQ(table[i].nVersion, 1);
    EXPECT_NE(table[i].pfnEntry, nullptr);
  }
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
  for (; table[n].szApi != nullptr; ++n) {
    EXPECT_EQ(table[n].nVersion, 1);
    names.insert(std::string(table[n].szApi) + " " + table[n].szMethod);
  }
  EXPECT_EQ(n, 3);
  EXPECT_EQ(table[n].szMethod, nullptr);
  EXPECT_EQ(names, (std::set<std::string>{"QIRO.Core.Service get", "QIRO.Core.Service.PortInfo load",
                                          "QIRO.Core.Service.Conf get"}));
}

TEST_F(ModuleExportsTest, OnlyTheTableAndListsAreExported) {
  for (const char* name : {"GetAPITable", "gTable", "GetAPIReadOnlyTable", "gReadOnlyTable",
                           "gszNotSupActServList",
                           "gszTcExcludeServList", "_wordProto"}) {
    EXPECT_NE(dlsym(handle_, name), nullptr) << name;
  }
  FILE* nm = popen("nm -D --defined-only '" QIRO_MODULE_PATH "'", "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> defined;
  char line[1024];
  while (fgets(line, sizeof(line), nm) != nullptr) {
    char address[64], type[8], name[900];
    if (sscanf(line, "%63s %7s %899s", address, type, name) == 3) defined.insert(name);
  }
  EXPECT_EQ(pclose(nm), 0);
  EXPECT_EQ(defined, (std::set<std::string>{"GetAPITable", "gTable", "GetAPIReadOnlyTable",
                                            "gReadOnlyTable", "gszNotSupActServList",
                                            "gszTcExcludeServList", "_wordProto"}));
}

}  // namespace
