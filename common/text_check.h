// Checks of text that comes from outside: well-formed UTF-8, the form of a
// language code. Pure functions; safe to call from several threads at once.
#pragma once

#include <string>

namespace qiro {

// Whether `text` is well-formed UTF-8: shortest forms only, no surrogates,
// nothing above U+10FFFF. NUL bytes are well-formed; callers that refuse
// them check separately.
bool ValidUtf8(const std::string& text);

// Whether `lang` has the form of a language code: [a-z]{2,3}(-[A-Za-z0-9]{2,8})?
bool ValidLanguageCode(const std::string& lang);

}  // namespace qiro
