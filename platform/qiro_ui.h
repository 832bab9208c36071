// The host's localisation and user-interface configuration: the request
// environment with the user's language, the system configuration reader, the
// string bundle and the web UI's module texts.
//
// All objects are used on one thread; separate objects may be used on
// separate threads at once.
#pragma once

#include <json/value.h>

#include <memory>
#include <string>

#include "qiro_export.h"

extern "C" {

typedef struct QIRO_CGI_ENV {
  char szLang[32];
} QIRO_CGI_ENV;

// Prepares `*env` for the web UI rooted at `webui_root`. Zero on failure.
QIRO_PLATFORM_API int QiroCgiInit(const char* webui_root, QIRO_CGI_ENV* env);

// The requesting user's language; never null.
QIRO_PLATFORM_API const char* QiroCgiGetLang(QIRO_CGI_ENV* env);

}  // extern "C"

// Reads keys of the system configuration file /etc/qiroinfo.conf.
class QIRO_PLATFORM_API QiroConf {
 public:
  QiroConf();
  ~QiroConf();
  // The key's value, or `fallback` when the file holds none (or cannot be
  // read). An empty value counts as none.
  std::string Info(const char* key, const char* fallback);
};

// The texts of one section of the host's string bundle, in the request's
// language. Only the first constructor argument is used; the others are
// kept for compatibility and may be null.
class QIRO_PLATFORM_API StringBundle {
 public:
  StringBundle(const char* section, const char* a1, const char* a2, const char* a3,
               const char* a4, const char* a5);
  ~StringBundle();
  // The key's text, or `fallback` when the section has none.
  std::string Text(const char* key, const char* fallback);

 private:
  Json::Value m_section;
};

namespace QIRO {
namespace QWD {

// The web UI's configuration for one language.
class QIRO_PLATFORM_API JSConfigParser {
 public:
  explicit JSConfigParser(const char* lang);
  ~JSConfigParser();
  // Loads the configuration; `path` null means the UI's own root. 0 on
  // success, -1 when nothing could be loaded.
  int ParsePathFromQiroman(const char* path);
  // The module texts: module -> section -> key -> text. An empty object when
  // nothing was loaded.
  Json::Value GetModuleTexts();

 private:
  std::string m_lang;
  std::shared_ptr<const Json::Value> m_texts;
};

}  // namespace QWD
}  // namespace QIRO
