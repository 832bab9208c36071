// The request environment, the string bundle and the web UI's module texts.
#include <string.h>

#include "faults.h"
#include "file_io.h"
#include "json_file.h"
#include "key_value_file.h"
#include "last_error.h"
#include "parsed_cache.h"
#include "qiro_ui.h"
#include "request_context.h"
#include "root.h"
#include "text_check.h"
#include "text_field.h"

namespace appliance {
namespace {

thread_local std::string t_requested_language;

const char kWebUiRoot[] = "/usr/qiro/qiroman/webman";

ParseResult ParseTextsFile(const std::string& content) {
  auto texts = std::make_shared<Json::Value>();
  if (!ParseJsonStrict(content, texts.get()) || !texts->isObject()) {
    return ParseResult{kErrMalformed, {}};
  }
  return ParseResult{0, texts};
}

// The parsed JSON object of a texts file (shared, not copied), or an empty
// object when it is missing or malformed.
std::shared_ptr<const Json::Value> LoadTexts(const std::string& path) {
  int error = 0;
  auto texts = LoadParsed<Json::Value>(path, "texts", ParseTextsFile, &error);
  if (texts == nullptr) texts = std::make_shared<const Json::Value>(Json::objectValue);
  return texts;
}

std::string ModuleTextsPath(const std::string& lang) {
  return UnderRoot(std::string(kWebUiRoot) + "/texts/" + lang + ".json");
}

}  // namespace

ScopedRequestLanguage::ScopedRequestLanguage(const std::string& lang)
    : previous_(t_requested_language) {
  t_requested_language = lang;
}

ScopedRequestLanguage::~ScopedRequestLanguage() { t_requested_language = previous_; }

namespace {

bool HasModuleTextsFile(const std::string& lang) {
  if (!qiro::ValidLanguageCode(lang)) return false;
  // Any regular file counts, even one that does not parse.
  const ParseResult present = LoadParsedFile(
      ModuleTextsPath(lang), "present",
      [](const std::string&) { return ParseResult{0, std::make_shared<const bool>(true)}; });
  return present.error == 0;
}

std::string ComputeEffectiveLanguage(const std::string& requested) {
  std::string lang = requested;
  if (!qiro::ValidLanguageCode(lang)) {
    bool found = false;
    if (ReadKeyValue(UnderRoot("/etc/qiroinfo.conf"), "language", &lang, &found) != 0 ||
        !found || !qiro::ValidLanguageCode(lang)) {
      lang = "en";
    }
  }
  if (!HasModuleTextsFile(lang)) lang = "en";
  return lang;
}

// What QiroCgiInit finds: whether the web UI's folder is there, and the
// language.
struct CgiEnv {
  bool webui_present = false;
  std::string lang;
};

}  // namespace

bool HasModuleTexts(const std::string& lang) { return HasModuleTextsFile(lang); }

std::string EffectiveLanguage() {
  // Kept for the rest of the thread's check, as the files it is read from are.
  thread_local CheckMemo<std::string, std::string> t_lang;
  return t_lang.Get(t_requested_language, [](std::string* made) {
    *made = ComputeEffectiveLanguage(t_requested_language);
    return true;
  });
}

namespace {

// The web UI's presence and the language, once per check of the calling
// thread and requested language: QiroCgiInit runs for every localised name.
// False when the web UI's folder is missing.
bool CgiEnvironment(std::string* lang) {
  thread_local CheckMemo<std::string, CgiEnv> t_env;
  const CgiEnv& env = t_env.Get(t_requested_language, [](CgiEnv* made) {
    made->webui_present = CachedIsDirectory(UnderRoot(kWebUiRoot));
    // The string bundle asks for the same language within the check: it is
    // worked out once for both.
    made->lang = EffectiveLanguage();
    return true;
  });
  *lang = env.lang;
  return env.webui_present;
}

}  // namespace

}  // namespace appliance

extern "C" {

int QiroCgiInit(const char* webui_root, QIRO_CGI_ENV* env) {
  if (webui_root == nullptr || env == nullptr || strcmp(webui_root, appliance::kWebUiRoot) != 0) {
    APPLIANCE_ERROR(appliance::kErrBadArgument);
    return 0;
  }
  if (APPLIANCE_FAULT("QiroCgiInit", nullptr)) return 0;
  std::string lang;
  if (!appliance::CgiEnvironment(&lang)) {
    appliance::NoteFailure(appliance::kErrNotFound, "open", appliance::UnderRoot(webui_root),
                           "no such folder");
    APPLIANCE_ERROR(appliance::kErrNotFound);
    return 0;
  }
  appliance::CopyTextCut(lang, env->szLang, sizeof(env->szLang));
  return 1;
}

const char* QiroCgiGetLang(QIRO_CGI_ENV* env) {
  return env != nullptr && env->szLang[0] != '\0' ? env->szLang : "en";
}

}  // extern "C"

StringBundle::StringBundle(const char* section, const char*, const char*, const char*,
                           const char*, const char*) {
  if (section == nullptr) return;
  const auto bundle = appliance::LoadTexts(
      appliance::UnderRoot("/usr/qiro/strings/" + appliance::EffectiveLanguage() + ".json"));
  if (!bundle->isObject()) return;
  const Json::Value* found = bundle->find(section, section + strlen(section));
  if (found != nullptr && found->isObject()) m_section = *found;
}

StringBundle::~StringBundle() = default;

std::string StringBundle::Text(const char* key, const char* fallback) {
  // One search of the section, and the text is copied once.
  const Json::Value* found =
      key != nullptr && m_section.isObject() ? m_section.find(key, key + strlen(key)) : nullptr;
  const char* begin = nullptr;
  const char* end = nullptr;
  if (found == nullptr || !found->isString()) return fallback != nullptr ? fallback : "";
  return found->getString(&begin, &end) ? std::string(begin, end) : std::string();
}

namespace QIRO {
namespace QWD {

JSConfigParser::JSConfigParser(const char* lang)
    : m_lang(lang != nullptr && appliance::HasModuleTexts(lang) ? lang : "en"),
      m_texts(std::make_shared<const Json::Value>(Json::objectValue)) {}

JSConfigParser::~JSConfigParser() = default;

int JSConfigParser::ParsePathFromQiroman(const char* path) {
  // Only the UI's own root is known; another path names nothing to load.
  if (path != nullptr) return -1;
  m_texts = appliance::LoadTexts(appliance::ModuleTextsPath(m_lang));
  return m_texts->empty() ? -1 : 0;
}

Json::Value JSConfigParser::GetModuleTexts() { return *m_texts; }

}  // namespace QWD
}  // namespace QIRO
