#include "json_strict.h"

#include <json/reader.h>

#include <memory>

namespace qiro {

bool ParseJsonStrict(const std::string& text, Json::Value* out) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder.settings_["strictRoot"] = false;
  builder.settings_["stackLimit"] = 200;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    return reader->parse(text.data(), text.data() + text.size(), out, &errors);
  } catch (const std::exception&) {
    // The reader throws when the depth limit is passed.
    return false;
  }
}

}  // namespace qiro
