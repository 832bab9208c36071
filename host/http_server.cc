/*
 * Serves the modules over HTTP with cpp-httplib. Serve reads the listen address and the token,
 * blocks the stop signals, sets up routes and limits, binds, and then stays in listen until a
 * waiter thread receives a signal and stops the server. A request to /webapi or /host/interfaces
 * passes the token check first, is then answered as JSON, and leaves an access line in the log.
 * The pool's threads share one WebApi, whose members are constant, and take turns at the log
 * through g_log_mutex.
 */
#include "http_server.h"

#include <httplib.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

#include "dispatch.h"
#include "install_paths.h"
#include "qiro_network.h"
#include "request_context.h"
#include "root.h"
#include "token.h"
#include "web_request.h"

namespace host {
namespace {

constexpr size_t kMaxBody = 1 << 20;
constexpr int kThreads = 8;

// Held for a whole line, so that lines from different threads do not mix.
std::mutex g_log_mutex;

std::string NowText() {
  char text[64];
  const auto now = std::chrono::system_clock::now();
  const time_t seconds = std::chrono::system_clock::to_time_t(now);
  const long millis = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
      1000);
  struct tm parts;
  gmtime_r(&seconds, &parts);
  strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &parts);
  // Adding 1000 and dropping the first digit pads to three places: 7 becomes "1007", then "007".
  return std::string(text) + "." + std::to_string(1000 + millis).substr(1) + "Z";
}

// A text from the request as it may appear in a log line: JSON-quoted, so
// that no request can forge or split a line.
std::string Quoted(const std::string& text) { return EncodeAnswer(Json::Value(text)); }

void LogLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  fprintf(stderr, "%s\n", line.c_str());
  fflush(stderr);
}

std::string AnswerCode(const Json::Value& answer) {
  if (answer["success"].asBool()) return "ok";
  // Reading a missing member of a const Json::Value gives null and adds nothing, so an answer
  // without an integer code ends up as "?".
  const Json::Value& code = answer["error"]["code"];
  return code.isInt() ? std::to_string(code.asInt()) : "?";
}

// A null `call` means that no API call could be named, and its columns show "-". The time runs
// from the start of the request, so the calls of one request each show about the time of them all.
void LogAccess(const httplib::Request& req, const ApiCall* call, const Json::Value& answer,
               std::chrono::steady_clock::time_point started) {
  const double ms = std::chrono::duration<double, std::milli>(
                        std::chrono::steady_clock::now() - started)
                        .count();
  std::ostringstream line;
  line << NowText() << " access client=" << req.remote_addr << " api="
       << (call != nullptr ? Quoted(call->api) : "-") << " method="
       << (call != nullptr ? Quoted(call->method) : "-") << " version="
       << (call != nullptr ? std::to_string(call->version) : "-") << " code=" << AnswerCode(answer)
       << " ms=" << std::fixed;
  line.precision(1);
  line << ms;
  LogLine(line.str());
}

// Which services a control request named, with which actions, and which
// display names its answer lists as failed.
void LogAudit(const ApiCall& call, const Json::Value& answer) {
  if (call.api != "QIRO.Core.Service" || call.method != "control") return;
  Json::Value services(Json::arrayValue), actions(Json::arrayValue);
  const auto it = call.params.find("service");
  if (it != call.params.end() && it->second.isArray()) {
    for (const Json::Value& entry : it->second) {
      // An entry of the wrong shape adds null to both lists, which keeps them in step with the
      // request: [{"service_id":"a","action":"start"}, 5] gives ["a",null] and ["start",null].
      const bool object = entry.isObject();
      services.append(object && entry["service_id"].isString() ? entry["service_id"]
                                                                : Json::Value());
      actions.append(object && entry["action"].isString() ? entry["action"] : Json::Value());
    }
  }
  // Stays null in the log unless the answer failed with an object as its detail.
  Json::Value failed;
  if (!answer["success"].asBool() && answer["error"]["detail"].isObject()) {
    failed = answer["error"]["detail"];
  }
  LogLine(NowText() + " audit control services=" + EncodeAnswer(services) +
          " actions=" + EncodeAnswer(actions) + " failed=" + EncodeAnswer(failed) +
          " code=" + AnswerCode(answer));
}

void SendJson(httplib::Response& res, int status, const Json::Value& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(EncodeAnswer(body) + "\n", "application/json; charset=utf-8");
}

std::string BearerToken(const httplib::Request& req) {
  const std::string header = req.get_header_value("Authorization");
  const std::string prefix = "Bearer ";
  // A header shorter than the prefix also compares unequal, so substr below always starts within
  // the text.
  if (header.compare(0, prefix.size(), prefix) != 0) return "";
  return header.substr(prefix.size());
}

// Holds the module set by reference, so the set must outlive this object. Handlers run on several
// pool threads at once; anything mutable added here would need a lock.
class WebApi {
 public:
  WebApi(const ModuleSet& modules, std::string token)
      : modules_(modules), token_(std::move(token)) {}

  void Handle(const httplib::Request& req, httplib::Response& res) {
    const auto started = std::chrono::steady_clock::now();
    if (!Authenticated(req, res, started)) return;
    const std::string lang = LanguageFromAcceptHeader(req.get_header_value("Accept-Language"));
    WebAnswer answer;
    // "application/json" is 16 characters, so a parameter after it, as in "application/json;
    // charset=utf-8", still matches. Other requests go by their query or form fields.
    if (req.method == "POST" &&
        req.get_header_value("Content-Type").compare(0, 16, "application/json") == 0) {
      answer = AnswerJsonBody(modules_, req.body, lang);
    } else {
      // httplib's params are a multimap, so a name sent twice arrives as two fields.
      std::vector<std::pair<std::string, std::string>> fields(req.params.begin(),
                                                              req.params.end());
      answer = AnswerFields(modules_, fields, lang);
    }
    for (const auto& call : answer.calls) {
      LogAudit(call.first, call.second);
      LogAccess(req, call.first.api.empty() ? nullptr : &call.first, call.second, started);
    }
    SendJson(res, answer.http_status, answer.body);
  }

  void HandleInterfaces(const httplib::Request& req, httplib::Response& res) {
    const auto started = std::chrono::steady_clock::now();
    if (!Authenticated(req, res, started)) return;
    Json::Value answer;
    Json::Value list(Json::arrayValue);
    // Here a non-zero result is the success case.
    if (qiro::network::EnumInterfacesStatus(list) != 0) {
      answer["success"] = true;
      answer["data"]["interfaces"] = list;
    } else {
      answer = HostError(kModuleFailed, "the interfaces cannot be listed");
    }
    LogAccess(req, nullptr, answer, started);
    SendJson(res, HttpStatusOf(answer), answer);
  }

 private:
  // Answers 401 itself, and reaches no module, without the right token.
  bool Authenticated(const httplib::Request& req, httplib::Response& res,
                     std::chrono::steady_clock::time_point started) {
    // On true the response is untouched; on false it is complete and logged, and the caller must
    // return without adding to it.
    if (TokenMatches(token_, BearerToken(req))) return true;
    const Json::Value answer = HostError(kUnauthorized, "not authenticated");
    res.set_header("WWW-Authenticate", "Bearer");
    LogAccess(req, nullptr, answer, started);
    SendJson(res, kUnauthorized, answer);
    return false;
  }

  const ModuleSet& modules_;
  const std::string token_;
};

bool ParseListen(const std::string& listen, std::string* host, int* port) {
  // The last colon splits host from port, so "[::1]:8080" gives "::1" and 8080. An empty host, as
  // in ":8080", is refused.
  const std::string::size_type colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  *host = listen.substr(0, colon);
  if (host->size() > 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  const std::string digits = listen.substr(colon + 1);
  // At most five digits, all decimal, keep std::stoi from throwing: 99999 converts and is then
  // refused by the range check. Port 0 passes, and Serve takes it as any free port.
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *port = std::stoi(digits);
  return *port <= 65535;
}

}  // namespace

std::string DefaultWebDir() { return InstallPrefix() + "/share/qiro-webapi/web"; }

// Tries the tags from the highest weight down, each as written and then by its primary subtag. For
// "de;q=0.5, fr-CH, en;q=0.8" the order is fr-CH, en, de; with texts for fr and en but not fr-CH,
// the result is "fr". Empty when nothing matches.
std::string LanguageFromAcceptHeader(const std::string& header) {
  struct Tag {
    std::string lang;
    double q;
    size_t order;
  };
  std::vector<Tag> tags;
  std::stringstream items(header);
  std::string item;
  // The cap on kept tags bounds the sorting and lookups that one header can cause.
  while (std::getline(items, item, ',') && tags.size() < 32) {
    std::string lang = item.substr(0, item.find(';'));
    // An all-blank item ends up empty: erasing npos characters removes everything, and npos + 1 on
    // the next line wraps to 0.
    lang.erase(0, lang.find_first_not_of(" \t"));
    lang.erase(lang.find_last_not_of(" \t") + 1);
    double q = 1.0;
    const std::string::size_type qpos = item.find(";q=");
    if (qpos != std::string::npos) q = atof(item.c_str() + qpos + 3);
    // Tags are case-insensitive; texts are named by the lower-case primary
    // subtag and the region as written.
    const std::string::size_type dash = lang.find('-');
    // Without a dash the bound is npos and the whole tag is lowered: "EN" becomes "en", "ZH-CN"
    // becomes "zh-CN".
    for (size_t i = 0; i < lang.size() && i < dash; ++i) {
      lang[i] = static_cast<char>(tolower(static_cast<unsigned char>(lang[i])));
    }
    // Leaves out q=0, which means not acceptable, and text that atof cannot read, which also gives
    // 0. NaN fails the test too, so the sort gets only values it can order.
    if (q > 0) tags.push_back(Tag{lang, q, tags.size()});
  }
  // Stable, so that tags of equal weight keep the order of the header.
  std::stable_sort(tags.begin(), tags.end(), [](const Tag& a, const Tag& b) { return a.q > b.q; });
  for (const Tag& tag : tags) {
    if (appliance::HasModuleTexts(tag.lang)) return tag.lang;
    const std::string primary = tag.lang.substr(0, tag.lang.find('-'));
    if (primary != tag.lang && appliance::HasModuleTexts(primary)) return primary;
  }
  return "";
}

int Serve(const ModuleSet& modules, const ServeOptions& options) {
  std::string host_name;
  int port = 0;
  if (!ParseListen(options.listen, &host_name, &port)) {
    fprintf(stderr, "qiro-webapi: --listen must be ADDR:PORT, not %s\n", options.listen.c_str());
    return 1;
  }
  const std::string token_file =
      options.token_file.empty() ? appliance::UnderRoot("/etc/webapi.token") : options.token_file;
  std::string token, error;
  if (!LoadOrCreateToken(token_file, &token, &error)) {
    fprintf(stderr, "qiro-webapi: %s\n", error.c_str());
    return 1;
  }

  // SIGINT and SIGTERM are taken by one thread; every other thread, the
  // server's included, inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Must come before any thread is started: sigwait needs these signals blocked in every thread,
  // or one that is not blocking them could take the signal and end the process.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A write to a connection the client has closed then fails with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  httplib::Server server;
  WebApi api(modules, token);
  // The server takes ownership of the pool returned here.
  server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  // SO_REUSEADDR only: a restart binds past the last server's closing
  // connections, but no second server can share the listening socket (as
  // SO_REUSEPORT, the library's default, would let it).
  server.set_socket_options([](socket_t sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  server.set_payload_max_length(kMaxBody);
  // A connection occupies a pool thread while it is open, so these timeouts and the keep-alive
  // limits bound how long a slow or idle client can hold one of the kThreads.
  server.set_read_timeout(10, 0);
  server.set_write_timeout(10, 0);
  server.set_keep_alive_timeout(2);
  server.set_keep_alive_max_count(100);
  server.Get("/webapi", [&api](const httplib::Request& req, httplib::Response& res) {
    api.Handle(req, res);
  });
  server.Post("/webapi", [&api](const httplib::Request& req, httplib::Response& res) {
    api.Handle(req, res);
  });
  server.Get("/host/interfaces", [&api](const httplib::Request& req, httplib::Response& res) {
    api.HandleInterfaces(req, res);
  });
  // Also called for error answers the handlers made themselves; those have a body and, apart from
  // 413, pass unchanged.
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 413) {
      SendJson(res, 413, HostError(kTooLarge, "request too large"));
    } else if (res.body.empty()) {
      res.set_content(std::to_string(res.status) + "\n", "text/plain");
    }
  });
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        SendJson(res, 500, HostError(kModuleFailed, "internal error"));
      });
  const std::string web_dir = options.web_dir.empty() ? DefaultWebDir() : options.web_dir;
  struct stat st;
  const bool have_page = stat(web_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (have_page) {
    server.set_mount_point("/", web_dir);
  }

  // Both branches leave 0 in `port` on failure. On success it holds the port really bound, which
  // the printed address needs when 0 was asked for.
  if (port == 0) {
    port = server.bind_to_any_port(host_name);
    if (port < 0) port = 0;
  } else if (!server.bind_to_port(host_name, port)) {
    port = 0;
  }
  if (port == 0) {
    fprintf(stderr, "qiro-webapi: cannot listen on %s\n", options.listen.c_str());
    return 1;
  }

  // Started only after the bind has succeeded, so that no early return above destroys a joinable
  // thread, which would terminate the process.
  std::thread waiter([&server, &stop_signals] {
    int received = 0;
    sigwait(&stop_signals, &received);
    server.stop();
  });

  // Puts back the brackets that ParseListen took off an IPv6 address, since a URL needs them.
  const std::string shown_host =
      host_name.find(':') != std::string::npos ? "[" + host_name + "]" : host_name;
  printf("qiro-webapi: serving %s on http://%s:%d/#token=%s\n", appliance::RootDir().c_str(),
         shown_host.c_str(), port, token.c_str());
  if (!have_page) printf("qiro-webapi: no page folder at %s; only /webapi is served\n", web_dir.c_str());
  // Output to a pipe or file is buffered in full, and without this the address could stay unseen
  // while listen blocks.
  fflush(stdout);

  server.listen_after_bind();
  // listen returns after stop(); if it ended for another reason, release the waiter.
  pthread_kill(waiter.native_handle(), SIGTERM);
  // The waiter uses `server` and `stop_signals` by reference, so it must end before they go out of
  // scope.
  waiter.join();
  LogLine(NowText() + " stopped");
  return 0;
}

}  // namespace host
