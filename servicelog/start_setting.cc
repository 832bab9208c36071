// QIRO.Core.Service.StartSetting set, and the parameter and registry helpers
// it shares with Log get.
#include <string.h>

#include "qlib_core.h"
#include "qlib_service.h"
#include "servicelog.h"

namespace {

// Identifiers longer than this name no service.
constexpr size_t kMaxServiceIdBytes = 255;

// Services whose start is not the service library's: their start setting
// cannot be changed on its own.
struct NotSettable {
  const char* id;
  // Worded to follow the id and a space in the refusal, as in "pgsql starts with the system
  // whenever it runs".
  const char* reason;
};
constexpr NotSettable kNotSettable[] = {
    {"iscsitrg", "takes no start or stop action"},
    {"ntpd-server", "is switched through the NTP configuration"},
    {"pgsql", "starts with the system whenever it runs"},
};

}  // namespace

void doStartSettingSet_v1(QIRO::APIRequest* request, QIRO::APIResponse* response) {
  StartSettingHandler handler(request, response);
  handler.HandleSetAction();
}

// Leaves the error code to the caller, which has to set one before the call. On the length and NUL
// refusals `id` has already been assigned, so use it only after true.
bool ServiceIdParam(QIRO::APIRequest* request, std::string& id, std::string& reason) {
  const Json::Value jId = request->GetParam("service_id", Json::Value());
  if (!jId.isString() || jId.asString().empty()) {
    // The null default fails isString() just as a number would, so HasParam tells an absent
    // parameter from one of the wrong type.
    reason = request->HasParam("service_id") ? "service_id must be a non-empty string"
                                             : "service_id is required";
    return false;
  }
  id = jId.asString();
  // Later calls take the id as a C string, which ends at the first NUL: "ftpd" followed by NUL and
  // more text would compare equal to "ftpd" in strcmp. The length is in bytes, so 255 passes and
  // 256 is refused.
  if (id.size() > kMaxServiceIdBytes || id.find('\0') != std::string::npos) {
    reason = "unknown service: the identifier is not one the registry can hold";
    return false;
  }
  return true;
}

// False also stands for a failed allocation or enumeration; the log line is what tells these from
// an id that is not listed.
bool RegistryHasService(const char* id) {
  bool bFound = false;
  QLIBSZLIST* pList = QLIBCSzListAlloc(16);
  if (pList == nullptr) {
    SERVLOG_LOG("%s:%d Failed to allocate a list.", SERVLOG_SRC, __LINE__);
    return false;
  }
  // The list goes in by address, so the loop and the free below must use pList as the call left
  // it, not a copy taken earlier.
  if (QLIBServiceEnum(&pList) < 0) {
    SERVLOG_LOG("%s:%d Failed to enumerate services, [0x%04X %s:%d]", SERVLOG_SRC, __LINE__,
                QLIBCErrGet(), QLIBCErrorGetFile(), QLIBCErrorGetLine());
  } else {
    for (int i = 0; i < pList->nCount && !bFound; ++i) {
      const char* pszItem = QLIBCSzListGet(pList, i);
      bFound = pszItem != nullptr && strcmp(pszItem, id) == 0;
    }
  }
  QLIBCSzListFree(pList);
  return bFound;
}

StartSettingHandler::StartSettingHandler(QIRO::APIRequest* request, QIRO::APIResponse* response)
    : ServerFormHandler(nullptr),
      m_pRequest(request),
      m_pResponse(response),
      m_errCode(WEBAPI_SERVICELOG_ERR_UNKNOWN) {}

StartSettingHandler::~StartSettingHandler() {}

void StartSettingHandler::HandleLoadAction() {}

void StartSettingHandler::HandleApplyAction() {}

bool StartSettingHandler::CheckSettable(const std::string& id, std::string& reason) {
  // Set first so that the plain refusals below need to fill in only `reason`; the failed control
  // test replaces it with the read error.
  m_errCode = WEBAPI_SERVICELOG_ERR_BAD_PARAM;
  // Checked before the registry, so these ids get their specific reason whether or not the
  // registry lists them.
  for (const NotSettable& entry : kNotSettable) {
    if (id == entry.id) {
      reason = id + " " + entry.reason;
      return false;
    }
  }
  if (!RegistryHasService(id.c_str())) {
    reason = "unknown service: " + id;
    return false;
  }
  // Three outcomes: negative is a failed test and answers as a read error, zero is a refusal, and
  // a positive value lets the change go ahead.
  const int nControllable = QIROServiceIsUserControllable(id.c_str());
  if (nControllable < 0) {
    SERVLOG_LOG("%s:%d Service [%s] user-control test failed, [0x%04X %s:%d]", SERVLOG_SRC,
                __LINE__, id.c_str(), QLIBCErrGet(), QLIBCErrorGetFile(), QLIBCErrorGetLine());
    m_errCode = WEBAPI_SERVICELOG_ERR_READ;
    reason = "whether " + id + " may be controlled could not be read";
    return false;
  }
  if (nControllable == 0) {
    reason = id + " may not be controlled by users";
    return false;
  }
  m_errCode = WEBAPI_SERVICELOG_ERR_NONE;
  return true;
}

void StartSettingHandler::HandleSetAction() {
  // All locals are declared before the first goto, since C++ does not allow a jump to `exit` past
  // an initialization.
  Json::Value jData(Json::objectValue);
  Json::Value jDetail;
  Json::Value jAtBoot;
  std::string strId;
  std::string strReason;
  m_errCode = WEBAPI_SERVICELOG_ERR_BAD_PARAM;

  if (!ServiceIdParam(m_pRequest, strId, strReason)) goto exit;
  jAtBoot = m_pRequest->GetParam("start_at_boot", Json::Value());
  // Strictly a JSON boolean: 1 or "true" is refused, not converted.
  if (!jAtBoot.isBool()) {
    strReason = m_pRequest->HasParam("start_at_boot") ? "start_at_boot must be true or false"
                                                      : "start_at_boot is required";
    goto exit;
  }
  if (!CheckSettable(strId, strReason)) goto exit;
  if (QLIBServiceStartSettingSet(strId.c_str(), jAtBoot.asBool() ? QLIB_SERVICE_START_AT_BOOT
                                                                 : QLIB_SERVICE_START_MANUAL) < 0) {
    SERVLOG_LOG("%s:%d Service [%s] start setting failed, [0x%04X %s:%d]", SERVLOG_SRC, __LINE__,
                strId.c_str(), QLIBCErrGet(), QLIBCErrorGetFile(), QLIBCErrorGetLine());
    // CheckSettable left the code at ERR_NONE, so without this line the failed write would be
    // answered as a success.
    m_errCode = WEBAPI_SERVICELOG_ERR_WRITE;
    strReason = "the start setting of " + strId + " could not be changed";
    goto exit;
  }
  m_errCode = WEBAPI_SERVICELOG_ERR_NONE;
  jData["service_id"] = strId;
  jData["start_at_boot"] = jAtBoot.asBool();

exit:
  if (m_errCode == WEBAPI_SERVICELOG_ERR_NONE) {
    m_pResponse->SetSuccess(jData);
  } else {
    // The reason can repeat the id as the request sent it, so invalid bytes are replaced before it
    // goes into the answer.
    m_pResponse->SetError(m_errCode, Json::Value(ReplaceInvalidUtf8(strReason)));
  }
}
