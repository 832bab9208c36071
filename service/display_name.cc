// Display names of services and localised texts of text references.
#include <stdio.h>
#include <string.h>

#include "qiro_ui.h"
#include "qlib_service.h"
#include "serviceman.h"

namespace {

const char kWebUiRoot[] = "/usr/qiro/qiroman/webman";

// The member `name` of `object` when `object` is an object and the member is
// one too; null otherwise. One search, where isMember and [] make two.
const Json::Value* FindMember(const Json::Value& object, const char* name) {
  if (!object.isObject()) return nullptr;
  const Json::Value* member = object.find(name, name + strlen(name));
  return member != nullptr && member->isObject() ? member : nullptr;
}

}  // namespace

int ServiceManHandler::GetDisplayName(const char* service, char* output, int size) {
  char szRawName[1024];
  SERVICE_STRING stString;
  // The name is written whole on success; a failure returns first.
  szRawName[0] = '\0';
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
    CopyCut(szRawName, output, size);
    return 0;
  }
  if (Geti18nName(stString.szModule, stString.szSection, stString.szKey, output, size) == 0) {
    return 0;
  }
  CopyCut(szRawName, output, size);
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
    // One bundle a section serves the request, as the module texts do; a
    // listing alternates between a few sections.
    StringBundle* pBundle = nullptr;
    std::unique_ptr<StringBundle> pOther;
    for (const auto& bundle : m_vecBundles) {
      if (strcmp(bundle.first.c_str(), section) == 0) {
        pBundle = bundle.second.get();
        break;
      }
    }
    if (pBundle == nullptr) {
      auto pMade =
          std::make_unique<StringBundle>(section, nullptr, nullptr, nullptr, nullptr, nullptr);
      pBundle = pMade.get();
      if (m_vecBundles.size() < kMaxI18nSections) {
        m_vecBundles.emplace_back(section, std::move(pMade));
      } else {
        pOther = std::move(pMade);  // beyond the few kept: for this name only
      }
    }
    const std::string text = pBundle->Text(key, "");
    if (text.empty()) return -1;
    CopyCut(text.c_str(), output, size);
    return 0;
  }

  if (section[0] == '\0' || key[0] == '\0') {
    output[0] = '\0';
    return -1;
  }
  // The handler lives for one request, whose language does not change: the
  // environment and the texts (which come by value) are taken once per
  // request, not once per name.
  if (!m_bModuleTextsLoaded) {
    QIRO_CGI_ENV stEnv;
    memset(&stEnv, 0, sizeof(stEnv));
    if (QiroCgiInit(kWebUiRoot, &stEnv) == 0) {
      output[0] = '\0';
      return -1;
    }
    QIRO::QWD::JSConfigParser parser(QiroCgiGetLang(&stEnv));
    parser.ParsePathFromQiroman(nullptr);
    m_jModuleTexts = parser.GetModuleTexts();
    m_bModuleTextsLoaded = true;
  }

  // Each level must be an object before it is searched; a text must be a
  // string. The texts, loaded once, do not change within the request, so a
  // section found for one name serves every later name of it; a listing
  // alternates between a few sections (services' names, ports' names).
  const Json::Value* pKeys = nullptr;
  bool bKnown = false;
  for (const I18nSection& stSection : m_vecI18nSections) {
    // strcmp rather than std::string's compare, which measures both texts.
    if (strcmp(stSection.strSection.c_str(), section) == 0 &&
        strcmp(stSection.strModule.c_str(), module) == 0) {
      pKeys = stSection.pKeys;
      bKnown = true;
      break;
    }
  }
  if (!bKnown) {
    const Json::Value* pSections = FindMember(m_jModuleTexts, module);
    pKeys = pSections != nullptr ? FindMember(*pSections, section) : nullptr;
    if (m_vecI18nSections.size() < kMaxI18nSections) {
      m_vecI18nSections.push_back(I18nSection{module, section, pKeys});
    }
  }
  const Json::Value* pText =
      pKeys != nullptr && pKeys->isObject() ? pKeys->find(key, key + strlen(key)) : nullptr;
  if (pText == nullptr || !pText->isString()) {
    output[0] = '\0';
    return -1;
  }
  CopyCut(pText->asCString(), output, size);
  return 0;
}
