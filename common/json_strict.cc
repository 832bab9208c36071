#include "json_strict.h"

#include <json/reader.h>

#include <memory>

namespace qiro {

bool ParseJsonStrict(const std::string& text, Json::Value* out) {
  std::string error;
  return ParseJsonStrict(text, out, &error);
}

bool ParseJsonStrict(const std::string& text, Json::Value* out, std::string* error) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder.settings_["strictRoot"] = false;
  builder.settings_["stackLimit"] = 200;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  bool parsed = false;
  try {
    parsed = reader->parse(text.data(), text.data() + text.size(), out, &errors);
  } catch (const std::exception&) {
    // The reader throws when the depth limit is passed.
    *error = "nested deeper than 200 levels";
    return false;
  }
  if (parsed) return true;
  // The reader writes "* Line L, Column C\n  Reason\n" for each error; the
  // first one is where the text stops being JSON.
  std::string first = errors.substr(0, errors.find("\n*", 1));
  if (first.rfind("* Line", 0) == 0) first = "line" + first.substr(6);
  const std::string::size_type column = first.find(", Column ");
  if (column != std::string::npos) first[column + 2] = 'c';
  std::string::size_type at;
  while ((at = first.find("\n  ")) != std::string::npos) first.replace(at, 3, ": ");
  while (!first.empty() && (first.back() == '\n' || first.back() == ' ')) first.pop_back();
  *error = first.empty() ? "not JSON" : first;
  return false;
}

}  // namespace qiro
