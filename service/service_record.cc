// The record of one service in the listing: start setting, display name and
// the optional status, action support and firewall port definitions.
#include <string.h>

#include "qlib_service.h"
#include "serviceman.h"

namespace {

const char kPgsql[] = "pgsql";

}  // namespace

bool ServiceManHandler::FillServiceObject(const char* service, Json::Value& record) {
  char szDisplayName[1024];
  memset(szDisplayName, 0, sizeof(szDisplayName));
  if (service == nullptr) return false;

  record["service_id"] = service;

  int nRunKey = 0;
  if (QLIBServicecfgRunKeyGet(service, &nRunKey) < 0) return false;
  switch (nRunKey) {
    case 1:
    case 3:
      record["enable"] = true;
      break;
    case 2:
      record["enable"] = false;
      break;
    default:
      return false;
  }

  if (GetDisplayName(service, szDisplayName, sizeof(szDisplayName)) < 0) return false;
  record["display_name"] = szDisplayName;

  if (!m_pRequest->HasParam("additional")) return true;

  if (JArrayContainStr("status", m_pRequest->GetParam("additional", Json::Value()))) {
    if (!GetServStatus(service, record["additional"])) return false;
  }
  if (JArrayContainStr("allow_control", m_pRequest->GetParam("additional", Json::Value()))) {
    record["additional"]["allow_control"] = IsSupportAction(service);
  }
  if (JArrayContainStr("port_info", m_pRequest->GetParam("additional", Json::Value()))) {
    return GetServPort(service, record["additional"]);
  }
  return true;
}

bool ServiceManHandler::FillPgsqlObject(const char* service, Json::Value& record) {
  if (service == nullptr) return false;
  const bool bRunning = QLIBServiceIsRunning(kPgsql) != 0;
  record["service_id"] = service;
  record["enable"] = bRunning;
  record["display_name"] = "PgSQL";
  if (m_pRequest->HasParam("additional") &&
      JArrayContainStr("status", m_pRequest->GetParam("additional", Json::Value()))) {
    record["additional"]["status"] = bRunning ? "enable" : "disable";
  }
  return true;
}

bool ServiceManHandler::GetServStatus(const char* service, Json::Value& additional) {
  int nStatus = 0;
  if (QLIBServiceStatusGet(service, &nStatus) < 0) {
    additional["status"] = "unknown";
    SERVMAN_LOG("%s:%d failed to get service [%s] status, [0x%04X %s:%d]", SERVMAN_SRC, __LINE__,
                service, QLIBCErrGet(), QLIBCErrorGetFile(), QLIBCErrorGetLine());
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
      return false;
  }
}

bool ServiceManHandler::GetServPort(const char* service, Json::Value& additional) {
  bool bResult = false;
  _tag_qiro_firewall_service_* pDefinitions = nullptr;
  QLIBSZLIST* pNames = QLIBCSzListAlloc(1024);
  if (pNames == nullptr) {
    SERVMAN_LOG("%s:%d Failed to allocate list[0x%04X %s:%d]", SERVMAN_SRC, __LINE__,
                QLIBCErrGet(), QLIBCErrorGetFile(), QLIBCErrorGetLine());
    return false;
  }
  if (QLIBServicecfgInfoGet(service, QLIB_SERVICECFG_INFO_FW_PORTS, &pNames) < 0) goto exit;

  if (QIROFwServiceEnum(&pDefinitions) <= 0) {
    m_errCode = WEBAPI_SERVICE_ERR_FW_ENUM;
    SERVMAN_LOG("%s:%d Failed to enum firewall section, [0x%04X %s:%d]", SERVMAN_SRC, __LINE__,
                QLIBCErrGet(), QLIBCErrorGetFile(), QLIBCErrorGetLine());
    goto exit;
  }

  for (int i = 0; i < pNames->nCount; ++i) {
    const _tag_qiro_firewall_service_* pDefinition =
        QIROFWServiceFind(pDefinitions, QLIBCSzListGet(pNames, i));
    if (pDefinition == nullptr) {
      // One unknown name makes the whole list unreliable: report none.
      additional["port_info"] = Json::Value();
      break;
    }
    FillPortInfoObject(pDefinition, additional["port_info"][i]);
  }
  bResult = true;

exit:
  if (pDefinitions != nullptr) QIROFwServiceFree(pDefinitions);
  QLIBCSzListFree(pNames);
  return bResult;
}
