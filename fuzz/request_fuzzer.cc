// Fuzzes the five methods of the module through their entry functions.
//
// An input is text: a first line with the method (0 service get, 1 control,
// 2 port-info load, 3 conf get, 4 conf set), then any number of lines
// "!RULE" that become the fault file, then the parameters: a JSON object
// whose members are the parameters, or else any text, which becomes the
// method's main parameter decoded as the host decodes a value.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "dispatch.h"
#include "fuzz_support.h"
#include "json_strict.h"
#include "qiro_webapi.h"
#include "serviceman.h"

namespace {

struct Method {
  QIRO_API_ENTRY_FUNC entry;
  const char* main_param;
};

const Method kMethods[] = {
    {doServiceGet_v1, "service_id"},
    {doServiceControl_v1, "service"},
    {doPortInfoLoad_v1, "target"},
    {doServiceConfGet_v1, "service_fw_target_interface"},
    {doServiceConfSet_v1, "service_fw_target_interface"},
};

std::string g_root;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = fuzz_support::MakeRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t pos = text.find('\n');
  const std::string first = text.substr(0, pos);
  const Method& method = kMethods[(first.empty() ? 0 : static_cast<unsigned char>(first[0])) % 5];
  text = pos == std::string::npos ? "" : text.substr(pos + 1);

  std::string faults;
  while (!text.empty() && text[0] == '!' && faults.size() < 512) {
    pos = text.find('\n');
    faults += text.substr(1, pos == std::string::npos ? std::string::npos : pos - 1) + "\n";
    text = pos == std::string::npos ? "" : text.substr(pos + 1);
  }
  fuzz_support::SetFaults(g_root, faults);

  QIRO::APIRequest request;
  Json::Value params;
  if (qiro::ParseJsonStrict(text, &params) && params.isObject()) {
    for (const std::string& name : params.getMemberNames()) request.SetParam(name, params[name]);
  } else if (!text.empty()) {
    Json::Value value;
    if (host::DecodeValue(text, &value)) request.SetParam(method.main_param, value);
  }

  QIRO::APIResponse response;
  method.entry(&request, &response);

  if (response.GetState() == QIRO::APIResponse::State::kNone || response.ExtraAnswers() != 0) {
    fprintf(stderr, "answers: state %d, extra %d\n", static_cast<int>(response.GetState()),
            response.ExtraAnswers());
    abort();
  }
  if (response.GetState() == QIRO::APIResponse::State::kError) {
    const int code = response.ErrorCode();
    if (code != 2500 && code != 2502 && code != 2503 && code != 2505) {
      fprintf(stderr, "unexpected code %d\n", code);
      abort();
    }
  }
  fuzz_support::CheckConfigFiles(g_root);
  return 0;
}
