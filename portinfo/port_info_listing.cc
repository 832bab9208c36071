// The "load" method of QIRO.Core.Service.PortInfo: the firewall's service
// port definitions for the firewall, port-forwarding and traffic-control
// screens.
#include <string.h>

#include "serviceman.h"

extern "C" {
const char* const gszTcExcludeServList[6] = {
    "QIRO.QWD.Grabbox.Application_http",
    "QIRO.QWD.Grabbox.Application_https",
    "vpn_server_pptp",
    "vpn_server_openvpn",
    "vpn_server_l2tp",
    "vpn_server_ipsec",
};
}

void ServiceManHandler::HandleLoadPortAction() {
  Json::Value jResult;
  Json::Value jTarget;
  _tag_qiro_firewall_service_* pDefinitions = nullptr;
  bool bSelectAll = true;
  bool bPortForward = false;
  bool bTrafficControl = false;
  Json::ArrayIndex nSelected = 0;

  if (m_pRequest->HasParam("target")) {
    jTarget = m_pRequest->GetParam("target", Json::Value());
    if (!jTarget.isArray()) {
      m_errCode = WEBAPI_SERVICE_ERR_BAD_PARAM;
      goto exit;
    }
    bPortForward = JArrayContainStr("port_forward", jTarget);
    bTrafficControl = JArrayContainStr("traffic_control", jTarget);
    bSelectAll = false;
  }

  if (QIROFwServiceEnum(&pDefinitions) <= 0) {
    m_errCode = WEBAPI_SERVICE_ERR_FW_ENUM;
    SERVMAN_LOG("%s:%d Failed to enum firewall section, [0x%04X %s:%d]", SERVMAN_SRC, __LINE__,
                QLIBCErrGet(), QLIBCErrorGetFile(), QLIBCErrorGetLine());
    goto exit;
  }

  for (const _tag_qiro_firewall_service_* pDef = pDefinitions; pDef != nullptr;
       pDef = pDef->pNext) {
    if (pDef->bListed == 0) continue;
    if (bSelectAll || IsQuerytype(pDef, bPortForward, bTrafficControl)) {
      FillPortInfoObject(pDef, jResult["port_info"][nSelected++]);
    }
  }
  m_errCode = WEBAPI_SERVICE_ERR_NONE;

exit:
  if (pDefinitions != nullptr) QIROFwServiceFree(pDefinitions);
  Answer(jResult, Json::Value());
}

bool ServiceManHandler::IsQuerytype(const _tag_qiro_firewall_service_* definition,
                                    bool port_forward, bool traffic_control) {
  if (definition == nullptr) return false;
  if (port_forward && definition->bPortForward != 0) return true;
  if (traffic_control) return IsSupportTc(definition->szId);
  return false;
}

bool ServiceManHandler::IsSupportTc(const char* id) {
  for (const char* pszExcluded : gszTcExcludeServList) {
    if (strcmp(id, pszExcluded) == 0) return false;
  }
  return true;
}
