#include "json_file.h"

#include <json/reader.h>

#include <string.h>

#include <memory>

namespace appliance {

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

bool ReadOptionalBool(const Json::Value& object, const char* name, bool* out) {
  const Json::Value* member = object.find(name, name + strlen(name));
  if (member == nullptr) return true;
  if (!member->isBool()) return false;
  *out = member->asBool();
  return true;
}

bool ReadOptionalStrings(const Json::Value& object, const char* name,
                         std::vector<std::string>* out, bool* present) {
  const Json::Value* member = object.find(name, name + strlen(name));
  if (present != nullptr) *present = member != nullptr;
  if (member == nullptr) return true;
  if (!member->isArray()) return false;
  for (const Json::Value& item : *member) {
    if (!item.isString()) return false;
    out->push_back(item.asString());
  }
  return true;
}

}  // namespace appliance
