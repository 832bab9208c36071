// gzip for answers: whether a client takes it (Accept-Encoding), which
// answers are worth it (text of over kMinCompressedBytes), and the
// compression itself with zlib. Pure functions; safe from any thread.
#pragma once

#include <stddef.h>

#include <string>

#include "http_routes.h"

namespace host {

// Answers smaller than this are sent as they are: a gzip header and the
// work cost more than the bytes saved.
constexpr size_t kMinCompressedBytes = 1024;

// Whether an Accept-Encoding value takes gzip: "gzip" (or "x-gzip") or "*"
// with a q-value above 0, and gzip not refused with q=0 by name.
bool AcceptsGzip(const std::string& accept_encoding);

// Whether a content type is text that compresses (HTML, CSS, JavaScript,
// JSON, SVG, plain text), as opposed to images, fonts and unknown bytes.
bool CompressibleType(const std::string& content_type);

// `data` as one gzip member, or false when zlib fails.
bool Gzip(const std::string& data, std::string* out);

// Compresses `response` in place when the request's Accept-Encoding takes
// gzip and the answer is compressible text over kMinCompressedBytes, with
// no Content-Encoding of its own: its body becomes the gzip form, it gains
// Content-Encoding: gzip, and a strong ETag becomes weak (the bytes differ
// from the uncompressed file's). Every compressible answer, compressed or
// not, gets Vary: Accept-Encoding. Returns whether it compressed.
bool CompressForClient(const std::string& accept_encoding, HttpResponse* response);

}  // namespace host
