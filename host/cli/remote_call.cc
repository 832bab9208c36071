#include "remote_call.h"

#include <openssl/ssl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/version.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>

#include "answer_class.h"
#include "dispatch.h"
#include "file_util.h"
#include "json_strict.h"

namespace host {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

// An answer larger than this is not the host's (its own budget is 4 MiB of
// answers a request).
constexpr size_t kMaxAnswerBytes = 64u << 20;

// Runs `ioc` until the operation started before sets `*done`, or until
// `deadline`; then cancels what is left with `cancel`. False when the
// deadline came first.
bool RunUntil(asio::io_context& ioc, const bool& done, Clock::time_point deadline,
              const std::function<void()>& cancel) {
  ioc.restart();
  while (!done && Clock::now() < deadline) {
    if (ioc.run_one_until(deadline) == 0) break;
  }
  if (done) return true;
  cancel();
  ioc.restart();
  ioc.run();  // the cancelled handlers
  return false;
}

// The token in `path`: its first line, without trailing blanks. False
// with `*problem` (never the token) when it cannot be used.
bool ReadToken(const std::string& path, std::string* token, std::string* problem) {
  std::string text;
  const qiro::FileError failure = qiro::ReadFile(path, &text);
  if (failure.failed()) {
    *problem = "cannot read the token file " + path + ": " + strerror(failure.error);
    return false;
  }
  const std::string::size_type end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  if (text.empty() || text.find_first_of(" \t") != std::string::npos) {
    *problem = "the token file " + path + " holds no token";
    return false;
  }
  *token = text;
  // As ssh says of a private key: a token others can read is theirs too.
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    fprintf(stderr, "qiro-webapi: %s may be read by other users; chmod 600 it\n", path.c_str());
  }
  return true;
}

template <class Stream>
bool Exchange(asio::io_context& ioc, Stream& stream, Clock::time_point deadline,
              http::request<http::string_body>& request,
              http::response_parser<http::string_body>& parser, std::string* problem) {
  beast::flat_buffer buffer;
  bool done = false;
  beast::error_code result;
  http::async_write(stream, request, [&](beast::error_code ec, size_t) {
    if (ec) {
      result = ec;
      done = true;
      return;
    }
    http::async_read(stream, buffer, parser, [&](beast::error_code read_ec, size_t) {
      result = read_ec;
      done = true;
    });
  });
  if (!RunUntil(ioc, done, deadline, [&] { beast::get_lowest_layer(stream).close(); })) {
    *problem = "no answer within " + std::to_string(kRemoteTimeoutSeconds) + " s";
    return false;
  }
  if (result) {
    *problem = "the exchange failed: " + result.message();
    return false;
  }
  return true;
}

}  // namespace

bool ParseRemoteUrl(const std::string& url, bool* tls, std::string* host, std::string* port,
                    std::string* path, std::string* problem) {
  std::string rest;
  if (url.compare(0, 7, "http://") == 0) {
    *tls = false;
    rest = url.substr(7);
  } else if (url.compare(0, 8, "https://") == 0) {
    *tls = true;
    rest = url.substr(8);
  } else {
    *problem = "--url must start with http:// or https://, not " + url;
    return false;
  }
  const std::string::size_type slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  *path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (path->back() != '/') *path += '/';
  if (authority.find('@') != std::string::npos || path->find_first_of("?#") != std::string::npos) {
    *problem = "--url takes no user, query or fragment: " + url;
    return false;
  }
  std::string::size_type colon = std::string::npos;
  if (!authority.empty() && authority[0] == '[') {
    const std::string::size_type close = authority.find(']');
    if (close == std::string::npos) {
      *problem = "--url has an unclosed [ in " + url;
      return false;
    }
    *host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') {
        *problem = "--url has text after ] in " + url;
        return false;
      }
      colon = close + 1;
    }
  } else {
    colon = authority.rfind(':');
    *host = authority.substr(0, colon);
  }
  *port = colon == std::string::npos ? (*tls ? "443" : "80") : authority.substr(colon + 1);
  const bool digits = !port->empty() && port->size() <= 5 &&
                      port->find_first_not_of("0123456789") == std::string::npos &&
                      std::stoi(*port) > 0 && std::stoi(*port) < 65536;
  if (host->empty() || !digits) {
    *problem = "--url needs a host and a port from 1 to 65535: " + url;
    return false;
  }
  return true;
}

RemoteResult CallRemote(const RemoteTarget& target, const Json::Value& request,
                        const std::string& api) {
  RemoteResult result;
  bool tls = false;
  std::string host, port, path, token;
  if (!ParseRemoteUrl(target.url, &tls, &host, &port, &path, &result.problem)) {
    result.exit_status = kExitConfig;
    return result;
  }
  if (!ReadToken(target.token_file, &token, &result.problem)) {
    result.exit_status = kExitConfig;
    return result;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(kRemoteTimeoutSeconds);
  asio::io_context ioc;
  asio::ssl::context context(asio::ssl::context::tls_client);
  if (tls) {
    context.set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                        asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    beast::error_code ec;
    if (target.cacert.empty()) {
      context.set_default_verify_paths(ec);
    } else {
      context.load_verify_file(target.cacert, ec);
    }
    if (ec) {
      result.problem = "cannot use the CA file " +
                       (target.cacert.empty() ? std::string("of the system") : target.cacert) +
                       ": " + ec.message();
      result.exit_status = kExitConfig;
      return result;
    }
    context.set_verify_mode(asio::ssl::verify_peer);
  }

  // Resolve and connect.
  asio::ip::tcp::resolver resolver(ioc);
  beast::ssl_stream<beast::tcp_stream> secure(ioc, context);
  beast::tcp_stream plain(ioc);
  beast::tcp_stream& socket = tls ? beast::get_lowest_layer(secure) : plain;
  bool done = false;
  beast::error_code failure;
  resolver.async_resolve(host, port, [&](beast::error_code ec,
                                         asio::ip::tcp::resolver::results_type endpoints) {
    if (ec) {
      failure = ec;
      done = true;
      return;
    }
    socket.async_connect(endpoints, [&](beast::error_code connect_ec,
                                        const asio::ip::tcp::endpoint&) {
      failure = connect_ec;
      done = true;
    });
  });
  const auto cancel = [&] {
    resolver.cancel();
    socket.close();
  };
  if (!RunUntil(ioc, done, deadline, cancel) || failure) {
    result.problem = "cannot connect to " + target.url + ": " +
                     (failure ? failure.message() : "timed out");
    result.exit_status = kExitUnreachable;
    return result;
  }

  if (tls) {
    // The name is checked against the certificate, and sent for servers
    // that serve several (never for an address).
    beast::error_code ec;
    asio::ip::make_address(host, ec);
    if (ec && !SSL_set_tlsext_host_name(secure.native_handle(), host.c_str())) {
      result.problem = "cannot set the TLS server name " + host;
      result.exit_status = kExitUnreachable;
      return result;
    }
    secure.set_verify_callback(asio::ssl::host_name_verification(host));
    done = false;
    secure.async_handshake(asio::ssl::stream_base::client, [&](beast::error_code handshake_ec) {
      failure = handshake_ec;
      done = true;
    });
    if (!RunUntil(ioc, done, deadline, [&] { socket.close(); }) || failure) {
      result.problem = "TLS with " + target.url + " failed: " +
                       (failure ? failure.message() : "timed out");
      result.exit_status = kExitUnreachable;
      return result;
    }
  }

  const bool bracket = host.find(':') != std::string::npos;
  http::request<http::string_body> req(http::verb::post, path + "webapi", 11);
  req.set(http::field::host, (bracket ? "[" + host + "]" : host) + ":" + port);
  req.set(http::field::user_agent, "qiro-webapi/" QIRO_VERSION);
  req.set(http::field::content_type, "application/json");
  req.set(http::field::accept, "application/json");
  req.set(http::field::authorization, "Bearer " + token);
  req.set(http::field::connection, "close");
  req.body() = EncodeAnswer(request);
  req.prepare_payload();
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxAnswerBytes);
  const bool exchanged = tls ? Exchange(ioc, secure, deadline, req, parser, &result.problem)
                             : Exchange(ioc, plain, deadline, req, parser, &result.problem);
  if (!exchanged) {
    result.exit_status = kExitUnreachable;
    return result;
  }
  const http::response<http::string_body>& response = parser.get();
  Json::Value answer;
  if (!qiro::ParseJsonStrict(response.body(), &answer) || !answer.isObject() ||
      !answer["success"].isBool()) {
    result.problem = target.url + " answered HTTP " + std::to_string(response.result_int()) +
                     " without an answer of the web API";
    result.exit_status = kExitUnreachable;
    return result;
  }
  result.answered = true;
  result.answer = answer;
  result.exit_status = ExitStatusOf(ClassOf(api, answer));
  return result;
}

bool ReadHostsFile(const std::string& path, std::vector<RemoteTarget>* targets,
                   std::string* problem) {
  std::string text;
  const qiro::FileError failure = qiro::ReadFile(path, &text);
  if (failure.failed()) {
    *problem = "cannot read " + path + ": " + strerror(failure.error);
    return false;
  }
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    std::istringstream words(line);
    std::vector<std::string> fields;
    std::string word;
    while (words >> word) fields.push_back(word);
    if (fields.empty() || fields[0][0] == '#') continue;
    if (fields.size() < 2 || fields.size() > 3) {
      *problem = path + ":" + std::to_string(number) + ": a line is URL TOKEN_FILE [CACERT_FILE]";
      return false;
    }
    RemoteTarget target;
    target.url = fields[0];
    target.token_file = fields[1];
    if (fields.size() == 3) target.cacert = fields[2];
    bool tls = false;
    std::string host, port, url_path, url_problem;
    if (!ParseRemoteUrl(target.url, &tls, &host, &port, &url_path, &url_problem)) {
      *problem = path + ":" + std::to_string(number) + ": " + url_problem;
      return false;
    }
    targets->push_back(target);
  }
  if (targets->empty()) {
    *problem = path + " names no server";
    return false;
  }
  return true;
}

}  // namespace host
