/*
 * Header lookup on a parsed request, the stock error answers, and the wrapper through which a
 * route's handler is called so that its exceptions become an answer.
 */
#include "http_routes.h"

#include "dispatch.h"

namespace host {

const std::string& HttpRequest::Header(const std::string& lower_name) const {
  // Static because the result is a reference that must outlive the call. An absent header and an
  // empty one look alike here; HasHeader tells them apart.
  static const std::string kNone;
  for (const auto& field : headers) {
    if (field.first == lower_name) return field.second;
  }
  return kNone;
}

bool HttpRequest::HasHeader(const std::string& lower_name) const {
  for (const auto& field : headers) {
    if (field.first == lower_name) return true;
  }
  return false;
}

HttpResponse HtmlNotFound() {
  HttpResponse response;
  response.status = 404;
  response.content_type = "text/html; charset=utf-8";
  response.body =
      "<!DOCTYPE html>\n<html><head><title>Not found</title></head>"
      "<body><h1>Not found</h1></body></html>\n";
  return response;
}

HttpResponse JsonError(int status, const std::string& detail) {
  HttpResponse response;
  response.status = status;
  response.body = EncodeAnswer(HostError(status, detail)) + "\n";
  return response;
}

HttpResponse RunHandler(const Route& route, const HttpRequest& request) {
  try {
    return route.handler(request);
  } catch (...) {
    // The exception's text is dropped, so the client sees only this fixed detail.
    return JsonError(500, "internal error");
  }
}

}  // namespace host
