// The "control" method of QIRO.Core.Service: start, stop and restart a list
// of services, with the NTP server, WebDAV and firewall special cases.
#include <string.h>

#include "qiro_firewall.h"
#include "qiro_ntp.h"
#include "qiro_ui.h"
#include "qlib_service.h"
#include "serviceman.h"

void ServiceManHandler::HandleControlAction() {
  Json::Value jEntries;
  Json::Value jResult;
  // The failure lists, or the reason why the request was refused.
  Json::Value jDetail;
  int nFlags = 0;
  m_errCode = WEBAPI_SERVICE_ERR_NONE;

  if (!CheckReqParam("service", WEBAPI_SERVICE_JSON_ARRAY)) goto exit;
  jEntries = m_pRequest->GetParam("service", Json::Value());
  // Refused as a whole, before any entry is carried out.
  if (!CheckParamBounds("service", jEntries, jDetail)) goto exit;

  for (Json::ArrayIndex i = 0; i < jEntries.size(); ++i) {
    const Json::Value& jEntry = jEntries[i];
    if (jEntry.isObject() && jEntry["service_id"].isString() &&
        !IsSupportAction(jEntry["service_id"].asCString())) {
      continue;
    }
    if (!DoServAction(jEntry, nFlags, jDetail)) m_errCode = WEBAPI_SERVICE_ERR_ACTION;
  }
  DoServiceRestart(nFlags);

exit:
  Answer(std::move(jResult), jDetail);
}

bool ServiceManHandler::DoServAction(const Json::Value& entry, int& flags,
                                     Json::Value& failures) {
  char szDisplayName[1024];
  memset(szDisplayName, 0, sizeof(szDisplayName));
  std::string strId;
  std::string strAction;
  const char* pszId = nullptr;
  const WEBAPI_SPECIAL_SERVICE* pSpecial = nullptr;

  if (!CheckJsonParam(entry, "service_id", WEBAPI_SERVICE_JSON_STRING) ||
      !CheckJsonParam(entry, "action", WEBAPI_SERVICE_JSON_STRING)) {
    goto failure;
  }
  strId = entry["service_id"].asString();
  strAction = entry["action"].asString();
  pszId = strId.c_str();

  if (GetSpecialService(pszId, WEBAPI_SPECIAL_NTP_CONFIG) != nullptr) {
    // The NTP server is switched through its configuration, never through
    // the service library, and only by the three action words.
    if (strAction == "start" || strAction == "restart") {
      if (!SetNTPEnabled(true)) goto failure;
    } else if (strAction == "stop") {
      if (!SetNTPEnabled(false)) goto failure;
    } else {
      SERVMAN_LOG(SERVMAN_CAUSE_REQUEST, "unknown action [%s] for service [%s]",
                  strAction.c_str(), pszId);
      goto failure;
    }
    goto success;
  }

  pSpecial = GetSpecialService(pszId, WEBAPI_SPECIAL_DEFAULT_PORT);
  if (pSpecial != nullptr) SetDefaultValue(pSpecial->szPortKey, pSpecial->szPortDefault);

  if (strAction == "start") {
    if (QLIBServiceStart(pszId, 1) < 0) {
      SERVMAN_LOG(SERVMAN_CAUSE_LIBRARY, "Service [%s] start failed, ", pszId);
      goto failure;
    }
  } else if (strAction == "restart") {
    if (QLIBServiceRestart(pszId) < 0) {
      SERVMAN_LOG(SERVMAN_CAUSE_LIBRARY, "Service [%s] restart failed, ", pszId);
      goto failure;
    }
  } else if (strAction == "stop") {
    if (QLIBServiceStop(pszId, 1) < 0) {
      SERVMAN_LOG(SERVMAN_CAUSE_LIBRARY, "Service [%s] stop failed, ", pszId);
      goto failure;
    }
  } else {
    SERVMAN_LOG(SERVMAN_CAUSE_REQUEST, "unknown action [%s] for service [%s]", strAction.c_str(),
                pszId);
    goto failure;
  }

success:
  if (GetSpecialService(pszId, WEBAPI_SERVICE_FLAG_FW_HUP) != nullptr) {
    flags |= WEBAPI_SERVICE_FLAG_FW_HUP;
  }
  return true;

failure:
  GetDisplayName(pszId, szDisplayName, sizeof(szDisplayName));
  failures[strAction == "stop" ? "stop" : "start"].append(szDisplayName);
  return false;
}

// The entries' answer stands whether or not the reload works; a failed
// reload is logged.
void ServiceManHandler::DoServiceRestart(int flags) {
  if ((flags & WEBAPI_SERVICE_FLAG_FW_HUP) != 0 && QIROFwRuleHup() < 0) {
    SERVMAN_LOG(SERVMAN_CAUSE_LIBRARY, "Failed to reload the firewall rules, ");
  }
}

// The action goes ahead without its default port; a failed write is logged.
void ServiceManHandler::SetDefaultValue(const char* key, const char* value) {
  QiroConf conf;
  if (conf.Info(key, "").empty() && QLIBCINFOSetKeyValue(key, value) < 0) {
    SERVMAN_LOG(SERVMAN_CAUSE_LIBRARY, "QLIBCINFOSetKeyValue Failed, szKey=[%s]", key);
  }
}

bool ServiceManHandler::SetNTPEnabled(bool enable) {
  QIRO_NTP_CONFIG stConfig;
  memset(&stConfig, 0, sizeof(stConfig));
  if (QIRONtpGet(&stConfig) < 0) {
    SERVMAN_LOG(SERVMAN_CAUSE_SYSTEM, "Failed to get NTP configuration.");
    return false;
  }
  stConfig.bServerEnabled = enable ? 1 : 0;
  if (QIRONtpSet(&stConfig) < 0) {
    SERVMAN_LOG(SERVMAN_CAUSE_SYSTEM, "Failed to set NTP configuration.");
    return false;
  }
  return true;
}
