// Request and JSON parameter helpers, and the services that take no action.
#include <string.h>

#include "serviceman.h"

extern "C" {
const char* const gszNotSupActServList[1] = {"iscsitrg"};
}

namespace {

bool KnownJsonType(_tag_WEBAPI_SERVICE_JSON_TYPE type) {
  return type == WEBAPI_SERVICE_JSON_STRING || type == WEBAPI_SERVICE_JSON_BOOL ||
         type == WEBAPI_SERVICE_JSON_ARRAY;
}

bool HasJsonType(const Json::Value& value, _tag_WEBAPI_SERVICE_JSON_TYPE type) {
  switch (type) {
    case WEBAPI_SERVICE_JSON_STRING:
      return value.isString();
    case WEBAPI_SERVICE_JSON_BOOL:
      return value.isBool();
    case WEBAPI_SERVICE_JSON_ARRAY:
      return value.isArray();
  }
  return false;
}

}  // namespace

bool ServiceManHandler::CheckReqParam(const char* name, _tag_WEBAPI_SERVICE_JSON_TYPE type) {
  if (!m_pRequest->HasParam(name)) {
    m_errCode = WEBAPI_SERVICE_ERR_BAD_PARAM;
    return false;
  }
  const Json::Value value = m_pRequest->GetParam(name, Json::Value());
  // A type this helper does not know is the caller's mistake, not the request's.
  if (!KnownJsonType(type)) return false;
  if (!HasJsonType(value, type)) {
    m_errCode = WEBAPI_SERVICE_ERR_BAD_PARAM;
    return false;
  }
  return true;
}

bool ServiceManHandler::CheckJsonParam(const Json::Value& object, const char* member,
                                       _tag_WEBAPI_SERVICE_JSON_TYPE type) {
  // Only objects have members; asking anything else would throw.
  if (member == nullptr || !object.isObject() || !object.isMember(member)) return false;
  return HasJsonType(object[member], type);
}

bool ServiceManHandler::JArrayContainStr(const char* word, const Json::Value& array) {
  if (word == nullptr || !array.isArray()) return false;
  for (Json::ArrayIndex i = 0; i < array.size(); ++i) {
    const Json::Value& element = array[i];
    if (element.isString() && element.asString() == word) return true;
  }
  return false;
}

bool ServiceManHandler::ConvertJArrayToList(const Json::Value& value, QLIBSZLIST** list) {
  if (list == nullptr || *list == nullptr) {
    SERVMAN_LOG("%s:%d Required parameter error!", SERVMAN_SRC, __LINE__);
    return false;
  }
  if (!value.isString() && !value.isArray()) {
    SERVMAN_LOG("%s:%d Should be array or string", SERVMAN_SRC, __LINE__);
    return false;
  }
  Json::Value items(Json::arrayValue);
  if (value.isString()) {
    items.append(value);
  } else {
    items = value;
  }
  // An element that is not a string names no service: it is skipped, as a
  // name the system does not know would be dropped by the support tests.
  for (Json::ArrayIndex i = 0; i < items.size(); ++i) {
    if (!items[i].isString()) continue;
    QLIBCSzListPush(list, items[i].asCString());
  }
  QLIBCSzListSortItems(*list, 1);
  return true;
}

bool ServiceManHandler::IsSupportAction(const char* service) {
  return strcmp(service, gszNotSupActServList[0]) != 0;
}
