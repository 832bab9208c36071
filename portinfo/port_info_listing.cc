// The "load" method of QIRO.Core.Service.PortInfo: the firewall's service
// port definitions for the firewall, port-forwarding and traffic-control
// screens.
#include "serviceman.h"

namespace {

constexpr char kPortInfo[] = "port_info";

}  // namespace

void ServiceManHandler::HandleLoadPortAction() {
  // Declared up front because C++ forbids a goto that jumps forward past an initialised local.
  Json::Value jResult;
  Json::Value jTarget;
  Json::Value jDetail;
  _tag_qiro_firewall_service_* pDefinitions = nullptr;
  bool bSelectAll = true;
  bool bPortForward = false;
  bool bTrafficControl = false;
  Json::ArrayIndex nSelected = 0;
  Json::Value* pPortInfo = nullptr;

  // Without "target" all definitions with bListed set are returned; an empty array selects none,
  // as both flags stay false.
  if (m_pRequest->HasParam("target")) {
    jTarget = m_pRequest->GetParam("target", Json::Value());
    if (!jTarget.isArray()) {
      m_errCode = WEBAPI_SERVICE_ERR_BAD_PARAM;
      goto exit;
    }
    if (!CheckParamBounds("target", jTarget, jDetail)) goto exit;
    bPortForward = JArrayContainStr("port_forward", jTarget);
    bTrafficControl = JArrayContainStr("traffic_control", jTarget);
    bSelectAll = false;
  }

  // A failed call may still have set a partial list, so this path also leaves through the release
  // at exit.
  if (QIROFwServiceEnum(&pDefinitions) <= 0) {
    m_errCode = WEBAPI_SERVICE_ERR_FW_ENUM;
    SERVMAN_LOG(SERVMAN_CAUSE_LIBRARY, "Failed to enum firewall section, ");
    goto exit;
  }

  for (const _tag_qiro_firewall_service_* pDef = pDefinitions; pDef != nullptr;
       pDef = pDef->pNext) {
    if (pDef->bListed == 0) continue;
    if (bSelectAll || IsQuerytype(pDef, bPortForward, bTrafficControl)) {
      // Created at the first match, so jResult stays null when nothing matches; nSelected counts
      // matches only, leaving no gaps in the array.
      if (pPortInfo == nullptr) pPortInfo = &jResult[Json::StaticString(kPortInfo)];
      FillPortInfoObject(pDef, (*pPortInfo)[nSelected++]);
    }
  }
  m_errCode = WEBAPI_SERVICE_ERR_NONE;

exit:
  if (pDefinitions != nullptr) QIROFwServiceFree(pDefinitions);
  Answer(std::move(jResult), jDetail);
}

// Either use suffices: with both flags set, a definition whose bPortForward is 0 still matches if
// IsSupportTc accepts its id.
bool ServiceManHandler::IsQuerytype(const _tag_qiro_firewall_service_* definition,
                                    bool port_forward, bool traffic_control) {
  if (definition == nullptr) return false;
  if (port_forward && definition->bPortForward != 0) return true;
  if (traffic_control) return IsSupportTc(definition->szId);
  return false;
}

// An exclusion test: an id is supported unless GetSpecialService finds it under
// WEBAPI_SPECIAL_NO_TC.
bool ServiceManHandler::IsSupportTc(const char* id) {
  return GetSpecialService(id, WEBAPI_SPECIAL_NO_TC) == nullptr;
}
