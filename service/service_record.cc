// The record of one service in the listing: start setting, display name and
// the optional status, action support and firewall port definitions.
#include <string.h>

#include "qlib_service.h"
#include "serviceman.h"

namespace {

constexpr char kServiceId[] = "service_id";
constexpr char kEnable[] = "enable";
constexpr char kDisplayName[] = "display_name";
constexpr char kAdditional[] = "additional";
constexpr char kStatus[] = "status";
constexpr char kAllowControl[] = "allow_control";
constexpr char kPortInfo[] = "port_info";

constexpr char kStatusEnable[] = "enable";
constexpr char kStatusDisable[] = "disable";
constexpr char kStatusError[] = "error";
constexpr char kStatusPause[] = "pause";
constexpr char kStatusUnknown[] = "unknown";

}  // namespace

bool ServiceManHandler::FillServiceObject(const char* service, Json::Value& record) {
  char szDisplayName[1024];
  if (service == nullptr) return false;

  // The record is written once its three members are known. A step that
  // fails leaves the members before it, as the record is built in order.
  int nRunKey = 0;
  bool bEnable = false;
  if (QLIBServicecfgRunKeyGet(service, &nRunKey) < 0) {
    PutMember(record[Json::StaticString(kServiceId)], Json::Value(service));
    SERVMAN_LOG(SERVMAN_CAUSE_LIBRARY, "Failed to get run key of service [%s], ", service);
    return false;
  }
  switch (nRunKey) {
    case 1:
    case 3:
      bEnable = true;
      break;
    case 2:
      bEnable = false;
      break;
    default:
      PutMember(record[Json::StaticString(kServiceId)], Json::Value(service));
      SERVMAN_LOG(SERVMAN_CAUSE_SYSTEM, "Service [%s] has the unknown run key %d", service,
                  nRunKey);
      return false;
  }

  // The lookup logs its own failures; on success it has written the name.
  if (GetDisplayName(service, szDisplayName, sizeof(szDisplayName)) < 0) {
    PutMember(record[Json::StaticString(kServiceId)], Json::Value(service));
    PutMember(record[Json::StaticString(kEnable)], Json::Value(bEnable));
    return false;
  }
  // The record is a copy of the request's empty record: the three members
  // and the wanted members of "additional".
  const int nWanted = WantedAdditional();
  Json::Value* pAdditional = nullptr;
  FillFromShape(record, ServiceShape(nWanted), [&](const char* pszKey, Json::Value& jSlot) {
    if (pszKey == kServiceId) {
      PutMember(jSlot, Json::Value(service));
    } else if (pszKey == kEnable) {
      PutMember(jSlot, Json::Value(bEnable));
    } else if (pszKey == kDisplayName) {
      PutMember(jSlot, Json::Value(szDisplayName));
    } else if (pszKey == kAdditional) {
      pAdditional = &jSlot;
    }
  });
  if (pAdditional == nullptr) return true;
  Json::Value& jAdditional = *pAdditional;

  // The wanted members of "additional" are in the record; each is found by
  // one walk, not by a search per member.
  Json::Value* pStatus = nullptr;
  Json::Value* pAllowControl = nullptr;
  Json::Value* pPortInfo = nullptr;
  ForEachMember(jAdditional, [&](const char* pszKey, Json::Value& jSlot) {
    if (pszKey == kStatus) {
      pStatus = &jSlot;
    } else if (pszKey == kAllowControl) {
      pAllowControl = &jSlot;
    } else if (pszKey == kPortInfo) {
      pPortInfo = &jSlot;
    }
  });

  if (pStatus != nullptr) {
    if (!GetServStatus(service, *pStatus)) {
      // The members after the status are not reached.
      jAdditional.removeMember(kAllowControl);
      jAdditional.removeMember(kPortInfo);
      return false;
    }
  }
  if (pAllowControl != nullptr) PutMember(*pAllowControl, Json::Value(IsSupportAction(service)));
  if (pPortInfo != nullptr) {
    const bool bPorts = GetServPort(service, jAdditional, *pPortInfo);
    // Without a member, "additional" is null, as a record that never got one.
    if (jAdditional.empty()) jAdditional = Json::Value();
    return bPorts;
  }
  return true;
}

const Json::Value& ServiceManHandler::ServiceShape(int wanted) {
  if (m_jServiceShape.isNull()) {
    // A member made by [] is null.
    for (const char* pszKey : {kServiceId, kEnable, kDisplayName}) {
      m_jServiceShape[Json::StaticString(pszKey)];
    }
    if (wanted != 0) {
      Json::Value& jAdditional = m_jServiceShape[Json::StaticString(kAdditional)];
      jAdditional = Json::Value(Json::objectValue);
      if ((wanted & WEBAPI_WANT_STATUS) != 0) jAdditional[Json::StaticString(kStatus)];
      if ((wanted & WEBAPI_WANT_ALLOW_CONTROL) != 0) {
        jAdditional[Json::StaticString(kAllowControl)];
      }
      if ((wanted & WEBAPI_WANT_PORT_INFO) != 0) jAdditional[Json::StaticString(kPortInfo)];
    }
  }
  return m_jServiceShape;
}

bool ServiceManHandler::FillPgsqlObject(const char* service, Json::Value& record) {
  const WEBAPI_SPECIAL_SERVICE* pSpecial =
      GetSpecialService(service, WEBAPI_SPECIAL_FIXED_RECORD);
  if (pSpecial == nullptr) return false;
  const bool bRunning = QLIBServiceIsRunning(pSpecial->szId) != 0;
  PutMember(record[Json::StaticString(kServiceId)], Json::Value(service));
  PutMember(record[Json::StaticString(kEnable)], Json::Value(bRunning));
  PutMember(record[Json::StaticString(kDisplayName)], Json::Value(pSpecial->szDisplayName));
  if ((WantedAdditional() & WEBAPI_WANT_STATUS) != 0) {
    PutMember(record[Json::StaticString(kAdditional)][Json::StaticString(kStatus)],
              Json::Value(Json::StaticString(bRunning ? kStatusEnable : kStatusDisable)));
  }
  return true;
}

bool ServiceManHandler::GetServStatus(const char* service, Json::Value& jStatus) {
  int nStatus = 0;
  if (QLIBServiceStatusGet(service, &nStatus) < 0) {
    PutMember(jStatus, Json::Value(Json::StaticString(kStatusUnknown)));
    SERVMAN_LOG(SERVMAN_CAUSE_LIBRARY, "failed to get service [%s] status, ", service);
    return false;
  }
  switch (nStatus) {
    case QLIB_SERVICE_STATUS_RUNNING:
      PutMember(jStatus, Json::Value(Json::StaticString(kStatusEnable)));
      return true;
    case QLIB_SERVICE_STATUS_STOPPED:
      PutMember(jStatus, Json::Value(Json::StaticString(kStatusDisable)));
      return true;
    case QLIB_SERVICE_STATUS_ERROR:
      PutMember(jStatus, Json::Value(Json::StaticString(kStatusError)));
      return true;
    case QLIB_SERVICE_STATUS_PAUSED:
      PutMember(jStatus, Json::Value(Json::StaticString(kStatusPause)));
      return true;
    default:
      PutMember(jStatus, Json::Value(Json::StaticString(kStatusUnknown)));
      SERVMAN_LOG(SERVMAN_CAUSE_SYSTEM, "Service [%s] has the unknown status %d", service,
                  nStatus);
      return false;
  }
}

bool ServiceManHandler::GetServPort(const char* service, Json::Value& additional,
                                    Json::Value& ports) {
  bool bResult = false;
  Json::Value* pPorts = nullptr;
  // One list holds the port names of each record of the request in turn; it
  // is emptied after each record. A failed allocation is tried again by the
  // next record, as each record allocated its own list before.
  if (m_pPortNames == nullptr) {
    m_pPortNames = QLIBCSzListAlloc(1024);
    if (m_pPortNames == nullptr) {
      SERVMAN_LOG(SERVMAN_CAUSE_LIBRARY, "Failed to allocate list");
      return false;
    }
  }
  QLIBSZLIST*& pNames = m_pPortNames;  // a push may move the list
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
    if (pPorts == nullptr) pPorts = &ports;
    if (pDefinition == nullptr) {
      // One unknown name makes the whole list unreliable: report none.
      *pPorts = Json::Value();
      SERVMAN_LOG(SERVMAN_CAUSE_SYSTEM, "Service [%s] names the unknown firewall definition [%s]",
                  service, pszName);
      break;
    }
    FillPortInfoObject(pDefinition, pPorts->append(Json::Value()));
  }
  bResult = true;

exit:
  // A service without port definitions, or whose names could not be read,
  // has no port-info member: the record's empty one goes.
  if (pPorts == nullptr) additional.removeMember(kPortInfo);
  while (pNames->nCount > 0) QLIBCSzListRemove(pNames, pNames->nCount - 1);
  return bResult;
}
