// The record of one service in the listing: start setting, display name and
// the optional status, action support and firewall port definitions.
#include <string.h>

#include "qlib_service.h"
#include "serviceman.h"

bool ServiceManHandler::FillServiceObject(const char* service, Json::Value& record) {
  char szDisplayName[1024];
  memset(szDisplayName, 0, sizeof(szDisplayName));
  if (service == nullptr) return false;

  record["service_id"] = service;

  int nRunKey = 0;
  if (QLIBServicecfgRunKeyGet(service, &nRunKey) < 0) {
    SERVMAN_LOG(SERVMAN_CAUSE_LIBRARY, "Failed to get run key of service [%s], ", service);
    return false;
  }
  switch (nRunKey) {
    case 1:
    case 3:
      record["enable"] = true;
      break;
    case 2:
      record["enable"] = false;
      break;
    default:
      SERVMAN_LOG(SERVMAN_CAUSE_SYSTEM, "Service [%s] has the unknown run key %d", service,
                  nRunKey);
      return false;
  }

  // The lookup logs its own failures.
  if (GetDisplayName(service, szDisplayName, sizeof(szDisplayName)) < 0) return false;
  record["display_name"] = szDisplayName;

  const Json::Value& jWanted = ParamRef("additional");
  if (!jWanted.isArray()) return true;

  if (JArrayContainStr("status", jWanted)) {
    if (!GetServStatus(service, record["additional"])) return false;
  }
  if (JArrayContainStr("allow_control", jWanted)) {
    record["additional"]["allow_control"] = IsSupportAction(service);
  }
  if (JArrayContainStr("port_info", jWanted)) {
    return GetServPort(service, record["additional"]);
  }
  return true;
}

bool ServiceManHandler::FillPgsqlObject(const char* service, Json::Value& record) {
  const WEBAPI_SPECIAL_SERVICE* pSpecial =
      GetSpecialService(service, WEBAPI_SPECIAL_FIXED_RECORD);
  if (pSpecial == nullptr) return false;
  const bool bRunning = QLIBServiceIsRunning(pSpecial->szId) != 0;
  record["service_id"] = service;
  record["enable"] = bRunning;
  record["display_name"] = pSpecial->szDisplayName;
  if (JArrayContainStr("status", ParamRef("additional"))) {
    record["additional"]["status"] = bRunning ? "enable" : "disable";
  }
  return true;
}

bool ServiceManHandler::GetServStatus(const char* service, Json::Value& additional) {
  int nStatus = 0;
  if (QLIBServiceStatusGet(service, &nStatus) < 0) {
    additional["status"] = "unknown";
    SERVMAN_LOG(SERVMAN_CAUSE_LIBRARY, "failed to get service [%s] status, ", service);
    return false;
  }
  switch (nStatus) {
    case QLIB_SERVICE_STATUS_RUNNING:
      additional["status"] = "enable";
      return true;
    case QLIB_SERVICE_STATUS_STOPPED:
      additional["status"] = "disable";
      return true;
    case QLIB_SERVICE_STATUS_ERROR:
      additional["status"] = "error";
      return true;
    case QLIB_SERVICE_STATUS_PAUSED:
      additional["status"] = "pause";
      return true;
    default:
      additional["status"] = "unknown";
      SERVMAN_LOG(SERVMAN_CAUSE_SYSTEM, "Service [%s] has the unknown status %d", service,
                  nStatus);
      return false;
  }
}

bool ServiceManHandler::GetServPort(const char* service, Json::Value& additional) {
  bool bResult = false;
  QLIBSZLIST* pNames = QLIBCSzListAlloc(1024);
  if (pNames == nullptr) {
    SERVMAN_LOG(SERVMAN_CAUSE_LIBRARY, "Failed to allocate list");
    return false;
  }
  if (QLIBServicecfgInfoGet(service, QLIB_SERVICECFG_INFO_FW_PORTS, &pNames) < 0) {
    SERVMAN_LOG(SERVMAN_CAUSE_LIBRARY, "Failed to get firewall ports of service [%s], ", service);
    goto exit;
  }

  // One enumeration serves every record of the request; a failed one is
  // tried again by the next record, as each record enumerated before.
  if (m_pFwDefinitions == nullptr) {
    _tag_qiro_firewall_service_* pDefinitions = nullptr;
    if (QIROFwServiceEnum(&pDefinitions) <= 0) {
      if (pDefinitions != nullptr) QIROFwServiceFree(pDefinitions);
      m_errCode = WEBAPI_SERVICE_ERR_FW_ENUM;
      SERVMAN_LOG(SERVMAN_CAUSE_LIBRARY, "Failed to enum firewall section, ");
      goto exit;
    }
    m_pFwDefinitions = pDefinitions;
  }

  for (int i = 0; i < pNames->nCount; ++i) {
    const char* pszName = QLIBCSzListGet(pNames, i);
    const _tag_qiro_firewall_service_* pDefinition = QIROFWServiceFind(m_pFwDefinitions, pszName);
    if (pDefinition == nullptr) {
      // One unknown name makes the whole list unreliable: report none.
      additional["port_info"] = Json::Value();
      SERVMAN_LOG(SERVMAN_CAUSE_SYSTEM, "Service [%s] names the unknown firewall definition [%s]",
                  service, pszName);
      break;
    }
    FillPortInfoObject(pDefinition, additional["port_info"][i]);
  }
  bResult = true;

exit:
  QLIBCSzListFree(pNames);
  return bResult;
}
