// Small modules that misbehave on purpose, one per build of this file
// (chosen by TEST_MODULE_KIND), to show how the host copes.
#include <stdexcept>

#include "qiro_webapi.h"

namespace {

[[maybe_unused]] void Throws(QIRO::APIRequest*, QIRO::APIResponse*) { throw std::runtime_error("boom"); }
[[maybe_unused]] void Silent(QIRO::APIRequest*, QIRO::APIResponse*) {}
[[maybe_unused]] void Twice(QIRO::APIRequest*, QIRO::APIResponse* response) {
  response->SetSuccess(Json::Value());
  response->SetError(2500, Json::Value());
}
[[maybe_unused]] void Echo(QIRO::APIRequest* request, QIRO::APIResponse* response) {
  Json::Value data;
  for (const auto& p : request->Params()) data[p.first] = p.second;
  response->SetSuccess(data);
}

#if TEST_MODULE_KIND == 1
const QIRO_API_TABLE_ENTRY kTable[] = {
    {"Test.Misbehave", 1, "throw", Throws},
    {"Test.Misbehave", 1, "silent", Silent},
    {"Test.Misbehave", 1, "twice", Twice},
    {"Test.Misbehave", 2, "echo", Echo},
    {nullptr, 0, nullptr, nullptr},
};
#elif TEST_MODULE_KIND == 2
// Serves a row that the service module serves already.
const QIRO_API_TABLE_ENTRY kTable[] = {
    {"QIRO.Core.Service", 1, "get", Echo},
    {nullptr, 0, nullptr, nullptr},
};
#elif TEST_MODULE_KIND == 3
// A row with a method name but no entry function.
const QIRO_API_TABLE_ENTRY kTable[] = {
    {"Test.Broken", 1, "m", nullptr},
    {nullptr, 0, nullptr, nullptr},
};
#elif TEST_MODULE_KIND == 5
// A read-only table that names a method the module does not serve.
const QIRO_API_TABLE_ENTRY kTable[] = {
    {"Test.ReadOnly", 1, "echo", Echo},
    {nullptr, 0, nullptr, nullptr},
};
const QIRO_API_METHOD_NAME kReadOnly[] = {
    {"Test.ReadOnly", 1, "echo"},
    {"Test.ReadOnly", 1, "nothing"},
    {nullptr, 0, nullptr},
};
#elif TEST_MODULE_KIND == 6
// A work table with a call that would cost nothing.
const QIRO_API_TABLE_ENTRY kTable[] = {
    {"Test.Work", 1, "echo", Echo},
    {nullptr, 0, nullptr, nullptr},
};
const QIRO_API_METHOD_WORK kWork[] = {
    {"Test.Work", 1, "echo", 0},
    {nullptr, 0, nullptr, 0},
};
#elif TEST_MODULE_KIND == 7
// A plain-read table that names a method that changes state.
const QIRO_API_TABLE_ENTRY kTable[] = {
    {"Test.Plain", 1, "get", Echo},
    {"Test.Plain", 1, "set", Echo},
    {nullptr, 0, nullptr, nullptr},
};
const QIRO_API_METHOD_NAME kReadOnly[] = {
    {"Test.Plain", 1, "get"},
    {nullptr, 0, nullptr},
};
const QIRO_API_METHOD_NAME kPlainRead[] = {
    {"Test.Plain", 1, "get"},
    {"Test.Plain", 1, "set"},
    {nullptr, 0, nullptr},
};
#endif

}  // namespace

#if TEST_MODULE_KIND == 5 || TEST_MODULE_KIND == 7
extern "C" __attribute__((visibility("default"))) const QIRO_API_METHOD_NAME* GetAPIReadOnlyTable() {
  return kReadOnly;
}
#endif

#if TEST_MODULE_KIND == 7
extern "C" __attribute__((visibility("default"))) const QIRO_API_METHOD_NAME* GetAPIPlainReadTable() {
  return kPlainRead;
}
#endif

#if TEST_MODULE_KIND == 6
extern "C" __attribute__((visibility("default"))) const QIRO_API_METHOD_WORK* GetAPIWorkTable() {
  return kWork;
}
#endif

#if TEST_MODULE_KIND != 4
extern "C" __attribute__((visibility("default"))) const QIRO_API_TABLE_ENTRY* GetAPITable() {
  return kTable;
}
#endif
