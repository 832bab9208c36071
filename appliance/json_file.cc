/*
 * Looks up optional members by name and tells an absent one, which is accepted, from one of the
 * wrong type, which is refused.
 */
#include "json_file.h"

#include <string.h>

namespace appliance {

bool ReadOptionalBool(const Json::Value& object, const char* name, bool* out) {
  const Json::Value* member = object.find(name, name + strlen(name));
  if (member == nullptr) return true;
  // An explicit JSON null counts as present, so it is refused here.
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
    // Items before the bad one stay in `*out`.
    if (!item.isString()) return false;
    out->push_back(item.asString());
  }
  return true;
}

}  // namespace appliance
