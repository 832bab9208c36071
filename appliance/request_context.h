// What the host tells the stand-in about the request being answered on the
// calling thread: the language the user asked for, and that a request is
// being answered (the files are then taken as a snapshot: changes made by
// other processes are taken in once, when the request starts). The host sets
// it around each module call; it is per thread, so concurrent requests do
// not mix.
#pragma once

#include <string>

#include "parsed_cache.h"

namespace appliance {

// Sets the calling thread's requested language for the lifetime of the
// object ("" for none), restoring the previous one afterwards, and holds a
// file snapshot for that time.
class ScopedRequestLanguage {
 public:
  explicit ScopedRequestLanguage(const std::string& lang);
  ~ScopedRequestLanguage();
  ScopedRequestLanguage(const ScopedRequestLanguage&) = delete;
  ScopedRequestLanguage& operator=(const ScopedRequestLanguage&) = delete;

 private:
  std::string previous_;
  RequestSnapshot snapshot_;
};

// Whether the root holds module texts for `lang` (which must be valid).
bool HasModuleTexts(const std::string& lang);

// The language the calling thread's request is served in: the requested one,
// else the `language` key of etc/qiroinfo.conf, else "en"; a language
// without module texts is served as "en".
std::string EffectiveLanguage();

}  // namespace appliance
