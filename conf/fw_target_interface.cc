// The "get" and "set" methods of QIRO.Core.Service.Conf: the network
// interface that the firewall's service rules apply to.
#include <string.h>

#include "qiro_network.h"
#include "serviceman.h"

namespace {

const char kSystemConf[] = "/etc/qiroinfo.conf";
const char kTargetKey[] = "service_fw_target_interface";
const char kAllInterfaces[] = "all";

}  // namespace

void ServiceManHandler::HandleConfGetAction() {
  char szValue[1024];
  memset(szValue, 0, sizeof(szValue));
  Json::Value jResult;

  // A negative result is a failure, zero is taken as no stored value, and otherwise szValue holds
  // the answer.
  const int nRead = QLIBCFileGetKeyValue(kSystemConf, kTargetKey, szValue, 1024, 0);
  if (nRead < 0) {
    SERVMAN_LOG(SERVMAN_CAUSE_LIBRARY, "QLIBCFileGetKeyValue Failed, szKey=[%s]", kTargetKey);
    goto exit;
  }
  if (nRead == 0) {
    // A missing setting is stored as "all" before it is reported, so a get can write, and it ends
    // without a result when that write fails.
    if (QLIBCINFOSetKeyValue(kTargetKey, kAllInterfaces) < 0) {
      SERVMAN_LOG(SERVMAN_CAUSE_LIBRARY, "QLIBCINFOSetKeyValue Failed, szKey=[%s]", kTargetKey);
      goto exit;
    }
    strcpy(szValue, kAllInterfaces);
  }
  jResult[Json::StaticString(kTargetKey)] = szValue;
  m_errCode = WEBAPI_SERVICE_ERR_NONE;

exit:
  // jResult is filled only on the success path, so a failed call hands Answer a null value.
  Answer(std::move(jResult), Json::Value());
}

void ServiceManHandler::HandleConfSetAction() {
  // The locals are declared up here because C++ forbids a goto that jumps forward past an
  // initialisation into its scope.
  Json::Value jInterfaces(Json::arrayValue);
  Json::Value jParam;
  Json::Value jDetail;
  std::string strValue;
  bool bFound = false;

  if (!m_pRequest->HasParam(kTargetKey)) {
    m_errCode = WEBAPI_SERVICE_ERR_BAD_PARAM;
    goto exit;
  }
  jParam = m_pRequest->GetParam(kTargetKey, Json::Value());
  if (!jParam.isString()) {
    m_errCode = WEBAPI_SERVICE_ERR_BAD_PARAM;
    goto exit;
  }
  // A value with a NUL would be stored cut short.
  if (!CheckParamBounds(kTargetKey, jParam, jDetail)) goto exit;
  // The list is fetched before "all" is recognised: without it nothing,
  // "all" included, is accepted.
  if (qiro::network::EnumInterfacesStatus(jInterfaces) == 0) {
    SERVMAN_LOG(SERVMAN_CAUSE_SYSTEM, "enum interface failed");
    m_errCode = WEBAPI_SERVICE_ERR_UNKNOWN;
    goto exit;
  }
  strValue = jParam.asString();

  if (strValue != kAllInterfaces) {
    // A list that is not an array gives no rounds, so bFound stays false and the value is refused.
    for (Json::ArrayIndex i = 0; jInterfaces.isArray() && i < jInterfaces.size(); ++i) {
      const Json::Value& jInterface = jInterfaces[i];
      std::string strId;
      // The object test comes first because jsoncpp does not allow a number or a string to be
      // indexed by key.
      if (jInterface.isObject() && jInterface["id"].isString()) strId = jInterface["id"].asString();
      if (strId == strValue) {
        bFound = true;
        break;
      }
    }
    if (!bFound) {
      SERVMAN_LOG(SERVMAN_CAUSE_REQUEST, "interface not found [%s]", strValue.c_str());
      m_errCode = WEBAPI_SERVICE_ERR_BAD_PARAM;
      goto exit;
    }
  }

  // Stored only after the checks above, so a refused request leaves the old setting in place.
  if (QLIBCINFOSetKeyValue(kTargetKey, strValue.c_str()) < 0) {
    SERVMAN_LOG(SERVMAN_CAUSE_LIBRARY, "QLIBCINFOSetKeyValue Failed, szKey=[%s]", kTargetKey);
    goto exit;
  }
  m_errCode = WEBAPI_SERVICE_ERR_NONE;

exit:
  Answer(Json::Value(), jDetail);
}
