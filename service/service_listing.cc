// The "get" method of QIRO.Core.Service: which services are listed.
#include <string.h>

#include "qlib_service.h"
#include "serviceman.h"

namespace {

const char kPgsql[] = "pgsql";

}  // namespace

void ServiceManHandler::HandleGetAction() {
  Json::Value jResult;
  Json::Value jAdditional;
  QLIBSZLIST* pList = QLIBCSzListAlloc(1024);
  if (pList == nullptr) {
    SERVMAN_LOG("%s:%d QLIBCSzListAlloc Error, [0x%04X %s:%d]", SERVMAN_SRC, __LINE__,
                QLIBCErrGet(), QLIBCErrorGetFile(), QLIBCErrorGetLine());
    goto exit;
  }

  if (m_pRequest->HasParam("service_id")) {
    if (!ConvertJArrayToList(m_pRequest->GetParam("service_id", Json::Value()), &pList)) {
      goto exit;
    }
    // Walk from the last item so that a removal never moves an unvisited one.
    for (int i = pList->nCount - 1; i >= 0; --i) {
      const char* pszId = QLIBCSzListGet(pList, i);
      if (strcmp(pszId, kPgsql) == 0) continue;
      if (QLIBServiceIsSupport(pszId) == 0 || QIROServiceIsUserControllable(pszId) == 0) {
        QLIBCSzListRemove(pList, i);
      }
    }
  } else {
    if (!EnumService(&pList)) goto exit;
    for (int i = pList->nCount - 1; i >= 0; --i) {
      const char* pszId = QLIBCSzListGet(pList, i);
      if (strcmp(pszId, kPgsql) == 0) continue;
      if (QLIBServiceIsSupport(pszId) == 0 || QIROServiceIsUserControllable(pszId) == 0 ||
          QIROServiceSupportOneClickEnable(pszId) == 0) {
        QLIBCSzListRemove(pList, i);
      }
    }
  }

  jAdditional = m_pRequest->GetParam("additional", Json::Value());
  if (!JArrayContainStr("allow_control", jAdditional)) {
    for (int i = pList->nCount - 1; i >= 0; --i) {
      if (!IsSupportAction(QLIBCSzListGet(pList, i))) QLIBCSzListRemove(pList, i);
    }
  }

  for (int i = 0; i < pList->nCount; ++i) {
    const char* pszId = QLIBCSzListGet(pList, i);
    Json::Value& jRecord = jResult["service"][i];
    if (strcmp(pszId, kPgsql) == 0) {
      FillPgsqlObject(pszId, jRecord);
    } else {
      FillServiceObject(pszId, jRecord);
    }
  }
  m_errCode = WEBAPI_SERVICE_ERR_NONE;

exit:
  QLIBCSzListFree(pList);
  Answer(jResult, Json::Value());
}

bool ServiceManHandler::EnumService(QLIBSZLIST** list) {
  if (list == nullptr || *list == nullptr) return false;
  if (QLIBServiceEnum(list) != 0) {
    SERVMAN_LOG("%s:%d Failed to enum service, [0x%04X %s:%d]", SERVMAN_SRC, __LINE__,
                QLIBCErrGet(), QLIBCErrorGetFile(), QLIBCErrorGetLine());
    return false;
  }
  QLIBCSzListSortItems(*list, 1);
  return true;
}
