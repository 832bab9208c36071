#include "live_state.h"

#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include "appliance_seam.h"
#include "dispatch.h"
#include "json_strict.h"
#include "log_format.h"
#include "token.h"

namespace host {

LiveState::LiveState(const ModuleSet& modules, int check_ms)
    : activity_(ActivityLog::DefaultPath()),
      recorder_(&activity_, &hub_),
      watcher_(modules, &hub_, check_ms),
      streams_(&hub_),
      log_followers_(modules) {}

LiveState::~LiveState() { Stop(); }

bool LiveState::Start(const std::string& admin_token, const std::string& viewer_token_file,
                      std::string* error) {
  const std::string viewer_file = viewer_token_file.empty()
                                      ? UnderApplianceRoot("/etc/webapi-viewer.token")
                                      : viewer_token_file;
  // The viewer's token may be read through a group (a metrics scraper's).
  if (!LoadOrCreateToken(viewer_file, &viewer_token_, error, TokenReaders::kOwnerAndGroup)) {
    return false;
  }
  if (TokenMatches(admin_token, viewer_token_)) {
    *error = "the viewer token file " + viewer_file + " holds the administrator's token";
    return false;
  }
  return watcher_.Start(error);
}

void LiveState::Stop() {
  watcher_.Stop();
  hub_.Shutdown();
}

void LiveState::EndSession(const std::string& session) {
  streams_.CloseSession(session);
  session_streams_.CloseSession(session);
}

bool LiveState::IsViewerToken(const std::string& bearer) const {
  // Before Start there is no viewer token, and no bearer is it.
  return !viewer_token_.empty() && TokenMatches(viewer_token_, bearer);
}

void LiveState::Record(const Json::Value& entry) {
  const int error = activity_.Append(entry);
  if (error != 0) {
    fprintf(stderr, "%sqiro-webapi: cannot append to the activity log: %s\n", StderrMark(LOG_ERR),
            strerror(error));
    return;
  }
  hub_.Publish("activity", EncodeAnswer(entry));
}

void LiveState::RecordHostRequest(const std::string& client, Role role, const std::string& method,
                                  const std::string& body, const Json::Value& answer) {
  Json::Value request;
  if (!qiro::ParseJsonStrict(body, &request) || !request.isObject()) {
    request = Json::Value(Json::objectValue);
  }
  Record(MakeActivityEntry(client, RoleName(role), "webapi", 1, method, request, answer));
}

void LiveState::RecordInterfaceGuard(const Json::Value& record) {
  Json::Value request(Json::objectValue);
  for (const char* key : {"change_id", "previous", "interface", "reason"}) {
    if (record[key].isString()) request[key] = record[key];
  }
  Json::Value answer;
  answer["success"] = record["outcome"].asString() == "success";
  if (!answer["success"].asBool()) answer["error"]["code"] = record["code"];
  const std::string action = record["action"].isString() ? record["action"].asString() : "";
  const std::string method = action == "change" ? "interface-change" : "interface-change/" + action;
  const bool asked = record["client"].isString();
  Json::Value entry = MakeActivityEntry(asked ? record["client"].asString() : "",
                                        asked ? "admin" : "server", "webapi", 1, method, request,
                                        answer);
  if (!asked) entry["client"] = Json::Value();
  Record(entry);
}

Json::Value LiveState::ActivityAnswer(const std::string& limit, const std::string& kind) {
  ActivityLog::Kind which = ActivityLog::Kind::kAll;
  if (kind == "changes") {
    which = ActivityLog::Kind::kChanges;
  } else if (kind == "refusals") {
    which = ActivityLog::Kind::kRefusals;
  } else if (!kind.empty() && kind != "all") {
    return HostError(kBadRequest, "kind must be all, changes or refusals");
  }
  size_t n = 100;
  if (!limit.empty()) {
    const bool digits = limit.size() <= 3 && limit.find_first_not_of("0123456789") == std::string::npos;
    n = digits ? static_cast<size_t>(std::stoi(limit)) : 0;
    if (n < 1 || n > static_cast<size_t>(ActivityLog::kMaxReadLimit)) {
      return HostError(kBadRequest, "limit must be a whole number from 1 to 500");
    }
  }
  Json::Value answer;
  answer["success"] = true;
  Json::Value& entries = answer["data"]["entries"] = Json::Value(Json::arrayValue);
  for (Json::Value& entry : activity_.Newest(n, which)) entries.append(std::move(entry));
  return answer;
}

}  // namespace host
