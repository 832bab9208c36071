/*
 * Decides whether an answer goes out gzipped and, if so, swaps in the smaller body.
 * CompressForClient drives the rest: it checks the content type, then the size, the client's
 * Accept-Encoding and any encoding already set, and only then runs zlib through Gzip. When zlib
 * fails or saves nothing, the original body stays in place. No state is kept between calls.
 */
#include "compression.h"

#include <stdlib.h>
#include <strings.h>
#include <zlib.h>

namespace host {
namespace {

// nginx's default level for answers made per request: most of the saving
// for a small part of the time of the higher levels.
constexpr int kLevel = 1;

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool HasHeader(const HttpResponse& response, const char* name) {
  for (const auto& header : response.headers) {
    if (strcasecmp(header.first.c_str(), name) == 0) return true;
  }
  return false;
}

}  // namespace

bool AcceptsGzip(const std::string& accept_encoding) {
  double gzip = -1, any = -1;  // -1: not named
  size_t at = 0;
  while (at <= accept_encoding.size()) {
    size_t end = accept_encoding.find(',', at);
    if (end == std::string::npos) end = accept_encoding.size();
    const std::string item = accept_encoding.substr(at, end - at);
    at = end + 1;
    const size_t semicolon = item.find(';');
    const std::string coding = Trimmed(item.substr(0, semicolon));
    double q = 1;
    if (semicolon != std::string::npos) {
      const std::string parameter = Trimmed(item.substr(semicolon + 1));
      if (parameter.size() >= 2 && (parameter[0] == 'q' || parameter[0] == 'Q') &&
          parameter.find('=') != std::string::npos) {
        // strtod stops at the first character that cannot belong to the number, so "q=0.5;x" gives
        // 0.5. With no number after the '=' it gives 0, which counts as a refusal.
        q = strtod(parameter.c_str() + parameter.find('=') + 1, nullptr);
      }
    }
    if (strcasecmp(coding.c_str(), "gzip") == 0 || strcasecmp(coding.c_str(), "x-gzip") == 0) {
      gzip = q;
    } else if (coding == "*") {
      any = q;
    }
  }
  // A coding named outright overrides the wildcard: "gzip;q=0, *;q=1" leaves gzip at 0 and any at
  // 1, so the result is false, while "*;q=0.5" alone leaves gzip at -1 and gives true.
  return gzip > 0 || (gzip < 0 && any > 0);
}

bool CompressibleType(const std::string& content_type) {
  const std::string type = content_type.substr(0, content_type.find(';'));
  return type.compare(0, 5, "text/") == 0 || type == "application/json" ||
         type == "application/javascript" || type == "image/svg+xml";
}

bool Gzip(const std::string& data, std::string* out) {
  z_stream stream = {};
  // 15 window bits, +16 for the gzip wrapper; 8 the default memory level.
  if (deflateInit2(&stream, kLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return false;
  }
  // Room for the worst case, so that the single deflate call with Z_FINISH can reach Z_STREAM_END
  // without a loop.
  out->resize(deflateBound(&stream, data.size()));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(&(*out)[0]);
  stream.avail_out = static_cast<uInt>(out->size());
  const int result = deflate(&stream, Z_FINISH);
  const size_t written = out->size() - stream.avail_out;
  deflateEnd(&stream);
  if (result != Z_STREAM_END) return false;
  out->resize(written);
  return true;
}

bool CompressForClient(const std::string& accept_encoding, HttpResponse* response) {
  if (!CompressibleType(response->content_type)) return false;
  // Added before the remaining checks, since a cache must keep the variants apart even when this
  // client gets the plain form.
  response->headers.emplace_back("Vary", "Accept-Encoding");
  // The cap of 2 GiB keeps the sizes within zlib's 32-bit counters, to which Gzip casts them.
  if (response->body.size() <= kMinCompressedBytes || !AcceptsGzip(accept_encoding) ||
      HasHeader(*response, "Content-Encoding") ||
      response->body.size() > (static_cast<size_t>(1) << 31)) {
    return false;
  }
  std::string compressed;
  if (!Gzip(response->body, &compressed) || compressed.size() >= response->body.size()) {
    return false;
  }
  response->body.swap(compressed);
  response->headers.emplace_back("Content-Encoding", "gzip");
  for (auto& header : response->headers) {
    if (strcasecmp(header.first.c_str(), "ETag") == 0 && header.second.compare(0, 2, "W/") != 0) {
      header.second = "W/" + header.second;
    }
  }
  return true;
}

}  // namespace host
