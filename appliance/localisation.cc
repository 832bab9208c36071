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

bool HasModuleTexts(const std::string& lang, bool* is_cached) {
  if (!qiro::ValidLanguageCode(lang)) return false;
  // Any regular file counts, even one that does not parse.
  const ParseResult present = LoadParsedFile(
      ModuleTextsPath(lang), "present",
      [](const std::string&) { return ParseResult{0, std::make_shared<const bool>(true)}; },
      is_cached);
  return present.error == 0;
}

std::string ComputeEffectiveLanguage(const std::string& requested, bool* is_cached) {
  bool conf_cached = true;
  std::string lang = requested;
  if (!qiro::ValidLanguageCode(lang)) {
    bool found = false;
    if (ReadKeyValue(UnderRoot("/etc/qiroinfo.conf"), "language", &lang, &found, &conf_cached) !=
            0 ||
        !found || !qiro::ValidLanguageCode(lang)) {
      lang = "en";
    }
  }
  bool texts_cached = false;
  if (!HasModuleTexts(lang, &texts_cached)) lang = "en";
  *is_cached = conf_cached && texts_cached;
  return lang;
}

// What QiroCgiInit found for a root and a requested language, while the
// cache has seen no change: it runs for every localised name.
struct CgiMemo {
  uint64_t epoch = 0;  // 0: none
  std::string root;
  std::string requested;
  bool webui_present = false;
  std::string lang;
};

}  // namespace

bool HasModuleTexts(const std::string& lang) {
  bool is_cached = false;
  return HasModuleTexts(lang, &is_cached);
}

std::string EffectiveLanguage() {
  bool is_cached = false;
  return ComputeEffectiveLanguage(t_requested_language, &is_cached);
}

namespace {

// The web UI's presence and the language, through the memo. False when the
// web UI's folder is missing.
bool CgiEnvironment(std::string* lang) {
  thread_local CgiMemo t_memo;
  const uint64_t epoch = ChangeEpoch();
  const std::string root = RootDir();
  if (t_memo.epoch != epoch || t_memo.root != root || t_memo.requested != t_requested_language) {
    bool dir_cached = false;
    bool lang_cached = false;
    t_memo.webui_present = CachedIsDirectory(UnderRoot(kWebUiRoot), &dir_cached);
    t_memo.lang = ComputeEffectiveLanguage(t_requested_language, &lang_cached);
    t_memo.root = root;
    t_memo.requested = t_requested_language;
    t_memo.epoch = dir_cached && lang_cached ? epoch : 0;
  }
  *lang = t_memo.lang;
  return t_memo.webui_present;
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
  if (bundle->isMember(section) && (*bundle)[section].isObject()) m_section = (*bundle)[section];
}

StringBundle::~StringBundle() = default;

std::string StringBundle::Text(const char* key, const char* fallback) {
  const std::string otherwise = fallback != nullptr ? fallback : "";
  if (key == nullptr || !m_section.isObject() || !m_section.isMember(key) ||
      !m_section[key].isString()) {
    return otherwise;
  }
  return m_section[key].asString();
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
