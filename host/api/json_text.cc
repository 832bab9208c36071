#include "json_text.h"

#include <json/writer.h>

#include <memory>

namespace host {
namespace {

// The writer the fast path must match; also what writes what it cannot.
std::string WithJsoncpp(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

bool HasComment(const Json::Value& value) {
  return value.hasComment(Json::commentBefore) ||
         value.hasComment(Json::commentAfterOnSameLine) || value.hasComment(Json::commentAfter);
}

// As jsoncpp quotes with emitUTF8: the two-character escapes, \u00xx for
// the other control characters (NUL included), every other byte as it is.
void AppendQuoted(const char* begin, const char* end, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (const char* c = begin; c != end; ++c) {
    // Runs of bytes that need no escape go in with one append.
    const char* run = c;
    while (c != end && static_cast<unsigned char>(*c) >= 0x20 && *c != '"' && *c != '\\') ++c;
    out->append(run, static_cast<size_t>(c - run));
    if (c == end) break;
    const unsigned char byte = static_cast<unsigned char>(*c);
    switch (byte) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\b': out->append("\\b"); break;
      case '\f': out->append("\\f"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default:
        if (byte < 0x20) {
          out->append("\\u00");
          out->push_back(kHex[byte >> 4]);
          out->push_back(kHex[byte & 0xF]);
        } else {
          out->push_back(static_cast<char>(byte));
        }
    }
  }
  out->push_back('"');
}

// False when the value holds something only jsoncpp should write.
bool Append(const Json::Value& value, std::string* out, int depth) {
  if (depth > 1000 || HasComment(value)) return false;
  switch (value.type()) {
    case Json::nullValue:
      out->append("null");
      return true;
    case Json::booleanValue:
      out->append(value.asBool() ? "true" : "false");
      return true;
    case Json::intValue:
      out->append(std::to_string(value.asLargestInt()));
      return true;
    case Json::uintValue:
      out->append(std::to_string(value.asLargestUInt()));
      return true;
    case Json::realValue:
      return false;
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      if (!value.getString(&begin, &end)) return false;
      AppendQuoted(begin, end, out);
      return true;
    }
    case Json::arrayValue: {
      out->push_back('[');
      const Json::ArrayIndex size = value.size();
      for (Json::ArrayIndex i = 0; i < size; ++i) {
        if (i > 0) out->push_back(',');
        if (!Append(value[i], out, depth + 1)) return false;
      }
      out->push_back(']');
      return true;
    }
    case Json::objectValue: {
      out->push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out->push_back(',');
        first = false;
        const char* name_end = nullptr;
        const char* name = it.memberName(&name_end);
        if (name == nullptr) return false;
        AppendQuoted(name, name_end, out);
        out->push_back(':');
        if (!Append(*it, out, depth + 1)) return false;
      }
      out->push_back('}');
      return true;
    }
  }
  return false;
}

}  // namespace

std::string CompactJson(const Json::Value& value) {
  std::string text;
  text.reserve(256);
  if (Append(value, &text, 0)) return text;
  return WithJsoncpp(value);
}

std::string JsonQuoted(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuoted(text.data(), text.data() + text.size(), &out);
  return out;
}

}  // namespace host
