// A request head as Beast's parser read it, taken into the server's own
// request and framing (head_policy.h), for the engine and the raw-request
// harness alike.
#pragma once

#include <ctype.h>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "head_policy.h"

namespace host {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Sets the method, target, client and headers (names in lower case) of
// `*req` and returns how its body comes.
inline BodyFraming TakeHead(const RequestParser& parser, const std::string& client,
                            HttpRequest* req) {
  const auto& msg = parser.get();
  req->method.assign(msg.method_string().data(), msg.method_string().size());
  req->target.assign(msg.target().data(), msg.target().size());
  req->client = client;
  req->headers.reserve(8);
  for (const auto& field : msg) {
    const auto name = field.name_string();
    const auto value = field.value();
    std::string lower(name.data(), name.size());
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    req->headers.emplace_back(std::move(lower), std::string(value.data(), value.size()));
  }
  BodyFraming framing;
  framing.version = msg.version();
  framing.chunked = parser.chunked();
  if (const auto length = parser.content_length()) {
    framing.has_length = true;
    framing.length = *length;
  }
  return framing;
}

}  // namespace host
