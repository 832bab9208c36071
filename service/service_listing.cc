// The "get" method of QIRO.Core.Service: which services are listed.
#include <string.h>

#include <vector>

#include "qlib_service.h"
#include "serviceman.h"

namespace {

constexpr char kService[] = "service";
// What the listing does with each service it considered.
enum Listed : char {
  kDropped,      // not listed
  kListed,       // listed with a record built from the system's answers
  kFixedRecord,  // listed with the record GetSpecialService gives it
};

}  // namespace

void ServiceManHandler::HandleGetAction() {
  Json::Value jResult;
  Json::Value jDetail;
  QLIBSZLIST* pList = nullptr;
  bool bOneClick = true;
  // Per item of pList, found once per service.
  std::vector<Listed> vecListed;
  Json::Value* pServices = nullptr;

  // Hostile lists are refused before anything is allocated or asked.
  for (const char* pszName : {"service_id", "additional"}) {
    if (m_pRequest->HasParam(pszName) && !CheckParamBounds(pszName, ParamRef(pszName), jDetail)) {
      goto exit;
    }
  }

  pList = QLIBCSzListAlloc(1024);
  if (pList == nullptr) {
    SERVMAN_LOG(SERVMAN_CAUSE_LIBRARY, "QLIBCSzListAlloc Error, ");
    goto exit;
  }

  if (m_pRequest->HasParam("service_id")) {
    if (!ConvertJArrayToList(ParamRef("service_id"), &pList)) goto exit;
    bOneClick = false;
  } else {
    if (!EnumService(&pList)) goto exit;
  }
  // Named services need not be switchable in one step. The tests run from
  // the last item to the first; the items that fail one are marked, not
  // removed, so that dropping many costs no more than dropping one.
  vecListed.assign(static_cast<size_t>(pList->nCount), kListed);
  for (int i = pList->nCount - 1; i >= 0; --i) {
    const char* pszId = QLIBCSzListGet(pList, i);
    if (GetSpecialService(pszId, WEBAPI_SPECIAL_FIXED_RECORD) != nullptr) {
      vecListed[static_cast<size_t>(i)] = kFixedRecord;
      continue;
    }
    const int nListed = GetServSupport(pszId, bOneClick);
    // A check that fails would drop a service without a word: the request fails.
    if (nListed < 0) goto exit;
    if (nListed == 0) vecListed[static_cast<size_t>(i)] = kDropped;
  }

  if ((WantedAdditional() & WEBAPI_WANT_ALLOW_CONTROL) == 0) {
    // A service dropped already is not asked again.
    for (int i = pList->nCount - 1; i >= 0; --i) {
      Listed& eListed = vecListed[static_cast<size_t>(i)];
      if (eListed != kDropped && !IsSupportAction(QLIBCSzListGet(pList, i))) eListed = kDropped;
    }
  }

  // A record whose building stops keeps what it has; the failing step has
  // logged why. Each record is built in place at the end of the array.
  for (int i = 0; i < pList->nCount; ++i) {
    if (vecListed[static_cast<size_t>(i)] == kDropped) continue;
    const char* pszId = QLIBCSzListGet(pList, i);
    if (pServices == nullptr) {
      pServices = &jResult[kService];
      *pServices = Json::Value(Json::arrayValue);
    }
    Json::Value& jRecord = pServices->append(Json::Value());
    if (vecListed[static_cast<size_t>(i)] == kFixedRecord) {
      FillPgsqlObject(pszId, jRecord);
    } else {
      FillServiceObject(pszId, jRecord);
    }
  }
  m_errCode = WEBAPI_SERVICE_ERR_NONE;

exit:
  QLIBCSzListFree(pList);
  Answer(std::move(jResult), jDetail);
}

bool ServiceManHandler::EnumService(QLIBSZLIST** list) {
  if (list == nullptr || *list == nullptr) return false;
  if (QLIBServiceEnum(list) != 0) {
    SERVMAN_LOG(SERVMAN_CAUSE_LIBRARY, "Failed to enum service, ");
    return false;
  }
  QLIBCSzListSortItems(*list, 1);
  return true;
}

int ServiceManHandler::GetServSupport(const char* service, bool one_click) {
  const int nSupported = QLIBServiceIsSupport(service);
  if (nSupported < 0) {
    SERVMAN_LOG(SERVMAN_CAUSE_LIBRARY, "Failed to check support of service [%s], ", service);
    return -1;
  }
  if (nSupported == 0) return 0;
  const int nControllable = QIROServiceIsUserControllable(service);
  if (nControllable < 0) {
    SERVMAN_LOG(SERVMAN_CAUSE_LIBRARY, "Failed to check user control of service [%s], ",
                service);
    return -1;
  }
  if (nControllable == 0) return 0;
  if (!one_click) return 1;
  const int nOneClick = QIROServiceSupportOneClickEnable(service);
  if (nOneClick < 0) {
    SERVMAN_LOG(SERVMAN_CAUSE_LIBRARY, "Failed to check one-step enable of service [%s], ",
                service);
    return -1;
  }
  return nOneClick == 0 ? 0 : 1;
}
