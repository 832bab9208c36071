// gzip for answers: which Accept-Encoding values take it, which answers get
// it, and that what is sent inflates back to the answer.
#include "compression.h"

#include <gtest/gtest.h>
#include <map>
#include <zlib.h>

namespace {

std::string Gunzip(const std::string& data) {
  z_stream stream = {};
  // 15 is the largest window, and adding 16 makes zlib accept only a gzip header and trailer, so a
  // bare zlib stream would fail here.
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  // The whole answer must fit in this 1 MiB, because inflate is called once with Z_FINISH and
  // reports Z_STREAM_END only when everything has been written.
  std::string out(1 << 20, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  // avail_out is the room left over, so the difference is the inflated length.
  out.resize(out.size() - stream.avail_out);
  inflateEnd(&stream);
  return out;
}

TEST(CompressionTest, AcceptEncodingTakesGzipUnlessRefused) {
  struct Case {
    const char* header;
    bool gzip;
  } const kCases[] = {
      {"gzip", true},          {"gzip, deflate, br", true}, {"br;q=1.0, GZip;q=0.5", true},
      {"x-gzip", true},        {"*", true},                 {"deflate, *;q=0.1", true},
      {"", false},             {"identity", false},         {"br, deflate", false},
      {"gzip;q=0", false},     {"gzip;q=0.0, *", false},    {"*;q=0", false},
      {"gzipx", false},        {" gzip ; q=0.001 ", true},
  };
  // Names match whole and in any case, and any weight above zero is enough, even 0.001 or one
  // below that of br. An explicit gzip;q=0.0 outweighs a later "*".
  for (const Case& c : kCases) EXPECT_EQ(host::AcceptsGzip(c.header), c.gzip) << c.header;
}

TEST(CompressionTest, OnlyLargeTextIsCompressedAndItInflatesBack) {
  std::string json = "[";
  // The entries take 4290 bytes, 4294 with the brackets and the closing {} that follows the last
  // comma. The compressed body must therefore stay below 4294 / 4 = 1073 bytes.
  for (int i = 0; i < 200; ++i) json += "{\"service_id\":\"s" + std::to_string(i) + "\"},";
  json += "{}]";
  struct Case {
    std::string type;
    std::string body;
    std::string accept;
    bool compressed;
  } const kCases[] = {
      {"application/json; charset=utf-8", json, "gzip", true},
      {"text/javascript; charset=utf-8", json, "gzip, br", true},
      {"application/json; charset=utf-8", json, "br", false},
      {"application/json; charset=utf-8", json.substr(0, host::kMinCompressedBytes), "gzip", false},
      {"image/png", json, "gzip", false},
  };
  // The body cut to exactly kMinCompressedBytes stays as it is: compression starts only above that
  // size.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.type + " " + c.accept + " " + std::to_string(c.body.size()));
    host::HttpResponse response;
    response.content_type = c.type;
    response.body = c.body;
    response.headers.emplace_back("ETag", "\"1-2-3\"");
    EXPECT_EQ(host::CompressForClient(c.accept, &response), c.compressed);
    std::map<std::string, std::string> headers(response.headers.begin(), response.headers.end());
    // Text answers carry Vary even when sent uncompressed, so that a cache does not hand one
    // client's encoding to another.
    EXPECT_EQ(headers.count("Vary"), c.type == "image/png" ? 0u : 1u);
    if (c.compressed) {
      EXPECT_EQ(headers["Content-Encoding"], "gzip");
      // The compressed bytes differ from the original ones, so the strong tag has to become a weak
      // one.
      EXPECT_EQ(headers["ETag"], "W/\"1-2-3\"");
      EXPECT_LT(response.body.size(), c.body.size() / 4);
      EXPECT_EQ(Gunzip(response.body), c.body);
    } else {
      EXPECT_EQ(headers.count("Content-Encoding"), 0u);
      EXPECT_EQ(headers["ETag"], "\"1-2-3\"");
      EXPECT_EQ(response.body, c.body);
    }
  }
}

}  // namespace
