// Request and JSON parameter helpers.
#include <stdio.h>
#include <string.h>

#include <string>

#include "serviceman.h"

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

// Why `value` is beyond what a sensible request holds, or "" when it is not.
// Every list is measured before its entries are looked at, so the walk stops
// at the first list that is too long.
std::string BoundsProblem(const Json::Value& value) {
  if (value.isString()) {
    const char* pszBegin = nullptr;
    const char* pszEnd = nullptr;
    if (value.getString(&pszBegin, &pszEnd) && pszBegin != nullptr &&
        memchr(pszBegin, '\0', static_cast<size_t>(pszEnd - pszBegin)) != nullptr) {
      return "a text holds a NUL character";
    }
    return "";
  }
  if (!value.isArray() && !value.isObject()) return "";
  if (value.size() > WEBAPI_SERVICE_MAX_LIST_ENTRIES) {
    return "more than " + std::to_string(WEBAPI_SERVICE_MAX_LIST_ENTRIES) + " entries";
  }
  for (const Json::Value& element : value) {
    std::string strProblem = BoundsProblem(element);
    if (!strProblem.empty()) return strProblem;
  }
  return "";
}

}  // namespace

bool ServiceManHandler::CheckParamBounds(const char* name, const Json::Value& value,
                                         Json::Value& reason) {
  const std::string strProblem = BoundsProblem(value);
  if (strProblem.empty()) return true;
  m_errCode = WEBAPI_SERVICE_ERR_BAD_PARAM;
  reason = std::string(name) + ": " + strProblem;
  SERVMAN_LOG(SERVMAN_CAUSE_REQUEST, "Parameter [%s] refused: %s", name, strProblem.c_str());
  return false;
}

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
  // Compared in place: a copy of every element would cost an allocation.
  const size_t nWord = strlen(word);
  for (const Json::Value& element : array) {
    const char* pszBegin = nullptr;
    const char* pszEnd = nullptr;
    if (!element.isString() || !element.getString(&pszBegin, &pszEnd)) continue;
    if (static_cast<size_t>(pszEnd - pszBegin) == nWord && memcmp(pszBegin, word, nWord) == 0) {
      return true;
    }
  }
  return false;
}

int ServiceManHandler::WantedAdditional() {
  if (m_nWanted < 0) {
    const Json::Value& jWanted = ParamRef("additional");
    m_nWanted = (JArrayContainStr("status", jWanted) ? WEBAPI_WANT_STATUS : 0) |
                (JArrayContainStr("allow_control", jWanted) ? WEBAPI_WANT_ALLOW_CONTROL : 0) |
                (JArrayContainStr("port_info", jWanted) ? WEBAPI_WANT_PORT_INFO : 0);
  }
  return m_nWanted;
}

bool ServiceManHandler::ConvertJArrayToList(const Json::Value& value, QLIBSZLIST** list) {
  if (list == nullptr || *list == nullptr) {
    SERVMAN_LOG(SERVMAN_CAUSE_SYSTEM, "Required parameter error!");
    return false;
  }
  if (!value.isString() && !value.isArray()) {
    SERVMAN_LOG(SERVMAN_CAUSE_REQUEST, "Should be array or string");
    return false;
  }
  // One text names one service; a list is read in place, not copied. An
  // element that is not a string names no service: it is skipped, as a name
  // the system does not know would be dropped by the support tests.
  const auto push = [list](const Json::Value& item) {
    if (!item.isString()) return true;
    // A service that cannot be added would be missing from the answer
    // without a word: the conversion fails instead.
    if (QLIBCSzListPush(list, item.asCString()) < 0) {
      SERVMAN_LOG(SERVMAN_CAUSE_LIBRARY, "Failed to add [%s] to the list, ", item.asCString());
      return false;
    }
    return true;
  };
  if (value.isString()) {
    if (!push(value)) return false;
  } else {
    for (const Json::Value& item : value) {
      if (!push(item)) return false;
    }
  }
  QLIBCSzListSortItems(*list, 1);
  return true;
}

bool ServiceManHandler::IsSupportAction(const char* service) {
  return GetSpecialService(service, WEBAPI_SPECIAL_NO_ACTION) == nullptr;
}
