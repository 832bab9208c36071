/*
 * Reads a JSON file whole into memory and accepts it only if it parses and has a string "openapi"
 * member; each failed step returns early with ok still false and its own error.
 */
#include "openapi_document.h"

#include <json/json.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace host {

OpenApiDocument LoadOpenApiDocument(const std::string& path) {
  OpenApiDocument doc;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    doc.error = "the OpenAPI description " + path + " cannot be read";
    return doc;
  }
  std::ostringstream text;
  text << in.rdbuf();
  const std::string body = text.str();
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string parse_error;
  if (!reader->parse(body.data(), body.data() + body.size(), &value, &parse_error)) {
    doc.error = "the OpenAPI description " + path + " is not JSON: " + parse_error;
    return doc;
  }
  // isObject is tested first because isMember throws on an array or a number.
  if (!value.isObject() || !value.isMember("openapi") || !value["openapi"].isString()) {
    doc.error = "the OpenAPI description " + path + " has no \"openapi\" version";
    return doc;
  }
  doc.ok = true;
  // Keeps the file's own bytes; the parsed value serves only for the checks.
  doc.body = body;
  return doc;
}

}  // namespace host
