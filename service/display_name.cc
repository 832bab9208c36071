// Display names of services and localised texts of text references.
#include <stdio.h>
#include <string.h>

#include "qiro_ui.h"
#include "qlib_service.h"
#include "serviceman.h"

namespace {

const char kWebUiRoot[] = "/usr/qiro/qiroman/webman";

}  // namespace

int ServiceManHandler::GetDisplayName(const char* service, char* output, int size) {
  char szRawName[1024];
  SERVICE_STRING stString;
  memset(szRawName, 0, sizeof(szRawName));
  memset(&stString, 0, sizeof(stString));

  if (service == nullptr || output == nullptr || size <= 0) {
    SERVMAN_LOG(SERVMAN_CAUSE_REQUEST, "Bad Parameter");
    return -1;
  }
  if (QLIBServicecfgDisplayNameGet(service, szRawName, sizeof(szRawName)) < 0) {
    SERVMAN_LOG(SERVMAN_CAUSE_LIBRARY, "Failed to get display name of service [%s], ", service);
    return -1;
  }
  if (QIROServiceConfServiceStringGet(szRawName, &stString) < 0) {
    SERVMAN_LOG(SERVMAN_CAUSE_LIBRARY, "Failed to decompose display name of service [%s], ",
                service);
    return -1;
  }

  if (stString.szModule[0] == '\0' && stString.szSection[0] == '\0' &&
      stString.szKey[0] == '\0') {
    snprintf(output, size, "%s", szRawName);
    return 0;
  }
  if (Geti18nName(stString.szModule, stString.szSection, stString.szKey, output, size) == 0) {
    return 0;
  }
  snprintf(output, size, "%s", szRawName);
  return 0;
}

int ServiceManHandler::Geti18nName(const char* module, const char* section, const char* key,
                                   char* output, int size) {
  if (module == nullptr || section == nullptr || key == nullptr || size <= 0) return -1;

  if (module[0] == '\0') {
    if (section[0] == '\0' || key[0] == '\0') {
      output[0] = '\0';
      return -1;
    }
    StringBundle bundle(section, nullptr, nullptr, nullptr, nullptr, nullptr);
    const std::string text = bundle.Text(key, "");
    if (text.empty()) return -1;
    snprintf(output, size, "%s", text.c_str());
    return 0;
  }

  if (section[0] == '\0' || key[0] == '\0') {
    output[0] = '\0';
    return -1;
  }
  QIRO_CGI_ENV stEnv;
  memset(&stEnv, 0, sizeof(stEnv));
  if (QiroCgiInit(kWebUiRoot, &stEnv) == 0) {
    output[0] = '\0';
    return -1;
  }
  // The texts come by value; a listing looks up several names, so the copy
  // is made once per request and language.
  const char* pszLang = QiroCgiGetLang(&stEnv);
  if (!m_bModuleTextsLoaded || m_strModuleTextsLang != pszLang) {
    QIRO::QWD::JSConfigParser parser(pszLang);
    parser.ParsePathFromQiroman(nullptr);
    m_jModuleTexts = parser.GetModuleTexts();
    m_strModuleTextsLang = pszLang;
    m_bModuleTextsLoaded = true;
  }
  const Json::Value& texts = m_jModuleTexts;

  // Each level must be an object before it is searched; a text must be a string.
  if (!texts.isObject() || !texts.isMember(module) || !texts[module].isObject()) {
    output[0] = '\0';
    return -1;
  }
  const Json::Value& sections = texts[module];
  if (!sections.isMember(section) || !sections[section].isObject()) {
    output[0] = '\0';
    return -1;
  }
  const Json::Value& keys = sections[section];
  if (!keys.isMember(key) || !keys[key].isString()) {
    output[0] = '\0';
    return -1;
  }
  snprintf(output, size, "%s", keys[key].asCString());
  return 0;
}
