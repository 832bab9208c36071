// The compact JSON text must be byte for byte what jsoncpp's writer gives,
// since answers are compared and cached by their bytes.
#include "json_text.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <limits>
#include <memory>
#include <string>

namespace {

std::string Reference(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

Json::Value Text(const std::string& bytes) { return Json::Value(bytes.data(), bytes.data() + bytes.size()); }

TEST(CompactJson, MatchesJsoncppByteForByte) {
  Json::Value nested;
  nested["success"] = true;
  nested["data"]["services"] = Json::Value(Json::arrayValue);
  nested["data"]["services"].append(Json::Value(Json::objectValue));
  nested["data"]["services"].append(Json::Value(Json::arrayValue));
  nested["data"]["total"] = 17;
  nested["data"][Text(std::string("k\0\"\\\x01\xc3\xa9", 7)).asString()] = Json::Value();
  Json::Value list(Json::arrayValue);
  list.append("a");
  list.append(-1);
  list.append(false);
  list.append(Json::Value(Json::nullValue));
  // Indexes an array skips are written as null.
  Json::Value sparse(Json::arrayValue);
  sparse[2] = "third";
  sparse[5][1] = 7;
  const Json::Value kCases[] = {
      Json::Value(),
      Json::Value(true),
      Json::Value(0),
      Json::Value(std::numeric_limits<Json::Int64>::min()),
      Json::Value(std::numeric_limits<Json::UInt64>::max()),
      Json::Value(0.1),
      Json::Value(1e300),
      Json::Value(-0.0),
      Json::Value(3.0),
      Json::Value(std::numeric_limits<double>::infinity()),
      Json::Value(""),
      Text("plain / text"),
      Text(std::string("quote\" back\\ \b\f\n\r\t \x1f \x7f end", 27)),
      Text(std::string("nul\0inside", 10)),
      Text("UTF-8 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xc3\xa9"),
      Json::Value(Json::arrayValue),
      Json::Value(Json::objectValue),
      list,
      sparse,
      nested,
  };
  for (const Json::Value& value : kCases) {
    EXPECT_EQ(host::CompactJson(value), Reference(value)) << Reference(value);
    if (value.isString()) {
      EXPECT_EQ(host::JsonQuoted(value.asString()), Reference(value));
    }
  }
}

TEST(CompactJson, WritesBytesThatAreNotUtf8AsReplacementCharacters) {
  struct Case {
    std::string bytes;
    std::string written;
  };
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  const Case kCases[] = {
      {"broken \xff\xc3", "\"broken " + r + r + "\""},
      {"\xc3\xa9\xc3", "\"\xc3\xa9" + r + "\""},           // cut short at the end
      {"\xc0\xaf", "\"" + r + r + "\""},                   // an overlong '/'
      {"\xed\xa0\x80", "\"" + r + r + r + "\""},            // a surrogate
      {"\xf4\x90\x80\x80", "\"" + r + r + r + r + "\""},     // above U+10FFFF
      {"\xe6\x97\xa5\x80", "\"\xe6\x97\xa5" + r + "\""},    // a stray continuation byte
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(host::JsonQuoted(c.bytes), c.written) << c.written;
    // In a value, and where jsoncpp writes it (a real number beside it).
    Json::Value object;
    object[c.bytes] = Text(c.bytes);
    EXPECT_EQ(host::CompactJson(object), "{" + c.written + ":" + c.written + "}");
    object["0"] = 0.5;
    EXPECT_EQ(host::CompactJson(object), "{\"0\":0.5," + c.written + ":" + c.written + "}");
  }
}

// Plain runs are taken 8 bytes at a step, short texts a byte at a time: a
// byte to escape or check is found wherever it stands in a short or a
// longer text, one at each place.
TEST(CompactJson, FindsEveryByteToEscapeWhereverItStands) {
  const std::string kBytes[] = {"\"", "\\", std::string(1, '\0'), "\x1f", "\n", "\x7f", "~",
                                "\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x98\x80"};
  for (const std::string& bytes : kBytes) {
    for (const size_t length : {0, 3, 12, 15, 20}) {
      for (size_t at = 0; at <= length; ++at) {
        std::string text(length, 'a');
        text.insert(at, bytes);
        const Json::Value value = Text(text);
        EXPECT_EQ(host::CompactJson(value), Reference(value)) << Reference(value);
        EXPECT_EQ(host::JsonQuoted(text), Reference(value));
      }
    }
  }
  for (const size_t length : {0, 5, 20}) {
    for (size_t at = 0; at <= length; ++at) {
      std::string text(length, 'a');
      text.insert(at, "\xff");
      std::string written = "\"" + std::string(length, 'a') + "\"";
      written.replace(at + 1, 0, "\xef\xbf\xbd");
      EXPECT_EQ(host::JsonQuoted(text), written);
    }
  }
}

TEST(CompactJson, KeepsCommentsAsJsoncppWritesThem) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  const std::string text = "{\"a\": 1 // one\n, \"b\": [2 /* two */]}";
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
  EXPECT_EQ(host::CompactJson(value), Reference(value));
}

}  // namespace
