// The "control" method of QIRO.Core.Service: start, stop and restart a list
// of services, with the NTP server, WebDAV and firewall special cases.
#include <string.h>
#include <strings.h>

#include "qiro_firewall.h"
#include "qiro_ntp.h"
#include "qiro_ui.h"
#include "qlib_service.h"
#include "serviceman.h"

namespace {

struct WEBAPI_SERVICE_FLAG {
  const char* szServiceId;
  int32_t nFlags;
};

const WEBAPI_SERVICE_FLAG gServFlagTable[] = {
    {"samba", 0},
    {"atalk", 0},
    {"bonjour", 0},
    {"nfsd", 0},
    {"ftpd", 0},
    {"ftpd-ssl", 0},
    {"sftp", 0},
    {"ntpd-server", 0},
    {"webdav-httpd-pure", WEBAPI_SERVICE_FLAG_FW_HUP},
    {"webdav-httpd-ssl", WEBAPI_SERVICE_FLAG_FW_HUP},
    {"ssh-shell", 0},
    {"rsyncd", 0},
    {nullptr, 0},
};

}  // namespace

void ServiceManHandler::HandleControlAction() {
  Json::Value jEntries;
  Json::Value jResult;
  Json::Value jFailures;
  int nFlags = 0;
  m_errCode = WEBAPI_SERVICE_ERR_NONE;

  if (!CheckReqParam("service", WEBAPI_SERVICE_JSON_ARRAY)) goto exit;
  jEntries = m_pRequest->GetParam("service", Json::Value());

  for (Json::ArrayIndex i = 0; i < jEntries.size(); ++i) {
    const Json::Value& jEntry = jEntries[i];
    if (jEntry.isObject() && jEntry["service_id"].isString() &&
        !IsSupportAction(jEntry["service_id"].asCString())) {
      continue;
    }
    if (!DoServAction(jEntry, nFlags, jFailures)) m_errCode = WEBAPI_SERVICE_ERR_ACTION;
  }
  DoServiceRestart(nFlags);

exit:
  Answer(jResult, jFailures);
}

bool ServiceManHandler::DoServAction(const Json::Value& entry, int& flags,
                                     Json::Value& failures) {
  char szDisplayName[1024];
  memset(szDisplayName, 0, sizeof(szDisplayName));
  std::string strId;
  std::string strAction;
  const char* pszId = nullptr;

  if (!CheckJsonParam(entry, "service_id", WEBAPI_SERVICE_JSON_STRING) ||
      !CheckJsonParam(entry, "action", WEBAPI_SERVICE_JSON_STRING)) {
    goto failure;
  }
  strId = entry["service_id"].asString();
  strAction = entry["action"].asString();
  pszId = strId.c_str();

  if (strcasecmp(pszId, "ntpd-server") == 0) {
    // The NTP server is switched through its configuration, never through
    // the service library, and only by the three action words.
    if (strAction == "start" || strAction == "restart") {
      if (!SetNTPEnabled(true)) goto failure;
    } else if (strAction == "stop") {
      if (!SetNTPEnabled(false)) goto failure;
    } else {
      SERVMAN_LOG("%s:%d unknown action", SERVMAN_SRC, __LINE__);
      goto failure;
    }
    goto success;
  }

  if (strcasecmp(pszId, "webdav-httpd-pure") == 0) {
    SetDefaultValue("WebDavPort", "5005");
  } else if (strcasecmp(pszId, "webdav-httpd-ssl") == 0) {
    SetDefaultValue("secure_WebDavPort", "5006");
  }

  if (strAction == "start") {
    if (QLIBServiceStart(pszId, 1) < 0) {
      SERVMAN_LOG("%s:%d Service [%s] start failed, [0x%04X %s:%d]", SERVMAN_SRC, __LINE__,
                  pszId, QLIBCErrGet(), QLIBCErrorGetFile(), QLIBCErrorGetLine());
      goto failure;
    }
  } else if (strAction == "restart") {
    if (QLIBServiceRestart(pszId) < 0) {
      SERVMAN_LOG("%s:%d Service [%s] restart failed, [0x%04X %s:%d]", SERVMAN_SRC, __LINE__,
                  pszId, QLIBCErrGet(), QLIBCErrorGetFile(), QLIBCErrorGetLine());
      goto failure;
    }
  } else if (strAction == "stop") {
    if (QLIBServiceStop(pszId, 1) < 0) {
      SERVMAN_LOG("%s:%d Service [%s] stop failed, [0x%04X %s:%d]", SERVMAN_SRC, __LINE__,
                  pszId, QLIBCErrGet(), QLIBCErrorGetFile(), QLIBCErrorGetLine());
      goto failure;
    }
  } else {
    SERVMAN_LOG("%s:%d unknown action", SERVMAN_SRC, __LINE__);
    goto failure;
  }

success:
  for (const WEBAPI_SERVICE_FLAG* pRow = gServFlagTable; pRow->szServiceId != nullptr; ++pRow) {
    if (strcasecmp(pRow->szServiceId, pszId) == 0) {
      flags |= pRow->nFlags;
      break;
    }
  }
  return true;

failure:
  GetDisplayName(pszId, szDisplayName, sizeof(szDisplayName));
  failures[strAction == "stop" ? "stop" : "start"].append(szDisplayName);
  return false;
}

void ServiceManHandler::DoServiceRestart(int flags) {
  if (flags & WEBAPI_SERVICE_FLAG_FW_HUP) QIROFwRuleHup();
}

void ServiceManHandler::SetDefaultValue(const char* key, const char* value) {
  QiroConf conf;
  if (conf.Info(key, "").empty()) QLIBCINFOSetKeyValue(key, value);
}

bool ServiceManHandler::SetNTPEnabled(bool enable) {
  QIRO_NTP_CONFIG stConfig;
  memset(&stConfig, 0, sizeof(stConfig));
  if (QIRONtpGet(&stConfig) < 0) {
    SERVMAN_LOG("%s:%d Failed to get NTP configuration.", SERVMAN_SRC, __LINE__);
    return false;
  }
  stConfig.bServerEnabled = enable ? 1 : 0;
  if (QIRONtpSet(&stConfig) < 0) {
    SERVMAN_LOG("%s:%d Failed to set NTP configuration.", SERVMAN_SRC, __LINE__);
    return false;
  }
  return true;
}
