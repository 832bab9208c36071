#include "json_text.h"

#include <json/writer.h>

#include <charconv>
#include <cstddef>
#include <memory>

#include "json_strict.h"
#include "text_check.h"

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

// The length of the well-formed UTF-8 sequence at `c` that starts with a
// byte of 0x80 or more (shortest form, no surrogate, at most U+10FFFF), or
// 0 when there is none.
size_t Utf8SequenceAt(const char* c, const char* end) {
  const unsigned char lead = static_cast<unsigned char>(*c);
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (end - c < static_cast<std::ptrdiff_t>(length)) return 0;
  const unsigned char second = static_cast<unsigned char>(c[1]);
  if (second < low || second > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if ((static_cast<unsigned char>(c[k]) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// As jsoncpp quotes with emitUTF8: the two-character escapes, \u00xx for
// the other control characters (NUL included), every other character as it
// is; but a byte that is not part of well-formed UTF-8 becomes U+FFFD, so
// that nothing written from text the server was given (a log file's bytes,
// a file name) can make the JSON unreadable to a strict reader.
// Bytes that go into a quoted string as they are: printable ASCII but the
// quote and the backslash.
struct PlainBytes {
  constexpr PlainBytes() : plain() {
    for (int b = 0x20; b < 0x80; ++b) plain[b] = b != '"' && b != '\\';
  }
  bool plain[256];
};
constexpr PlainBytes kPlain;

void AppendQuoted(const char* begin, const char* end, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (const char* c = begin; c != end; ++c) {
    // Runs of ASCII that needs no escape go in with one append.
    const char* run = c;
    while (c != end && kPlain.plain[static_cast<unsigned char>(*c)]) ++c;
    out->append(run, static_cast<size_t>(c - run));
    if (c == end) break;
    const unsigned char byte = static_cast<unsigned char>(*c);
    if (byte >= 0x80) {
      const size_t length = Utf8SequenceAt(c, end);
      if (length == 0) {
        out->append("\xEF\xBF\xBD");
      } else {
        out->append(c, length);
        c += length - 1;
      }
      continue;
    }
    switch (byte) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\b': out->append("\\b"); break;
      case '\f': out->append("\\f"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default:
        out->append("\\u00");
        out->push_back(kHex[byte >> 4]);
        out->push_back(kHex[byte & 0xF]);
    }
  }
  out->push_back('"');
}

// Whether a string or member name anywhere in `value` is not well-formed
// UTF-8.
bool HoldsMalformedText(const Json::Value& value) {
  if (value.isString()) {
    const char* begin = nullptr;
    const char* end = nullptr;
    return value.getString(&begin, &end) && !qiro::ValidUtf8(std::string(begin, end));
  }
  if (!value.isArray() && !value.isObject()) return false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if ((value.isObject() && !qiro::ValidUtf8(it.name())) || HoldsMalformedText(*it)) return true;
  }
  return false;
}

// `value` with every string and member name written as AppendQuoted would.
Json::Value WellFormed(const Json::Value& value) {
  const auto fixed = [](const std::string& text) {
    std::string quoted;
    AppendQuoted(text.data(), text.data() + text.size(), &quoted);
    Json::Value back;
    // The quoted text is JSON by construction.
    qiro::ParseJsonStrict(quoted, &back);
    return back.asString();
  };
  if (value.isString()) return Json::Value(fixed(value.asString()));
  if (value.isArray()) {
    Json::Value out(Json::arrayValue);
    for (const Json::Value& item : value) out.append(WellFormed(item));
    return out;
  }
  if (value.isObject()) {
    Json::Value out(Json::objectValue);
    for (auto it = value.begin(); it != value.end(); ++it) out[fixed(it.name())] = WellFormed(*it);
    return out;
  }
  return value;
}

// An integer's decimal digits, without a string of its own.
template <typename Number>
bool AppendNumber(Number number, std::string* out) {
  char digits[24];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof(digits), number);
  out->append(digits, end.ptr);
  return true;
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
      return AppendNumber(value.asLargestInt(), out);
    case Json::uintValue:
      return AppendNumber(value.asLargestUInt(), out);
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
      // An array's items are walked in order, not looked up one index at a
      // time (each lookup is a search of the array's tree); an index the
      // array skips is null, as a lookup would find it.
      out->push_back('[');
      Json::ArrayIndex next = 0;
      // end() makes an iterator: once, not once an item.
      const auto last = value.end();
      for (auto it = value.begin(); it != last; ++it, ++next) {
        for (; next < it.index(); ++next) out->append(next > 0 ? ",null" : "null");
        if (next > 0) out->push_back(',');
        if (!Append(*it, out, depth + 1)) return false;
      }
      out->push_back(']');
      return true;
    }
    case Json::objectValue: {
      out->push_back('{');
      bool first = true;
      const auto last = value.end();
      for (auto it = value.begin(); it != last; ++it) {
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
  // jsoncpp writes bytes as they are; what it is given must be well-formed.
  // (Comments are lost in the copy, so a value with malformed text loses
  // them; no answer carries comments.)
  return HoldsMalformedText(value) ? WithJsoncpp(WellFormed(value)) : WithJsoncpp(value);
}

std::string JsonQuoted(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuoted(text.data(), text.data() + text.size(), &out);
  return out;
}

}  // namespace host
