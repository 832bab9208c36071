/*
 * Keeps the two bearer tokens and ties the event hub, its watcher and the activity log together.
 * Start loads and stores the tokens before it starts the watcher; from then on Identify compares
 * bearers with them and ReloadTokens may replace them, both under tokens_mu_. What the host did
 * itself is reshaped into an activity entry and goes through Record, which appends it to the log
 * and then publishes it on the hub. ActivityAnswer reads the log back for the page.
 */
#include "live_state.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>

#include "appliance_seam.h"
#include "dispatch.h"
#include "json_budget.h"
#include "log_format.h"
#include "token.h"

namespace host {

// Members are built in the order the class declares them, not in the order of this list: hub_ and
// activity_ have to stay declared before the members that are given their addresses, and so are
// also destroyed after them.
LiveState::LiveState(const ModuleSet& modules, int check_ms)
    : activity_(ActivityLog::DefaultPath()),
      recorder_(&activity_, &hub_),
      watcher_(modules, &hub_, check_ms),
      streams_(&hub_),
      log_followers_(modules) {}

// Stop runs here even if the owner has called it already or Start never ran, so its steps must
// bear both.
LiveState::~LiveState() { Stop(); }

bool LiveState::Start(const std::string& admin_token, const std::string& viewer_token_file,
                      std::string* error) {
  const std::string viewer_file = viewer_token_file.empty()
                                      ? UnderApplianceRoot("/etc/webapi-viewer.token")
                                      : viewer_token_file;
  // The viewer's token may be read through a group (a metrics scraper's).
  std::string viewer;
  if (!LoadOrCreateToken(viewer_file, &viewer, error, TokenReaders::kOwnerAndGroup)) {
    return false;
  }
  // With one value in both files a viewer's bearer would match as administrator, and
  // AuthenticateBearer lets that role win.
  if (TokenMatches(admin_token, viewer)) {
    *error = "the viewer token file " + viewer_file + " holds the administrator's token";
    return false;
  }
  {
    qiro::MutexLock lock(&tokens_mu_);
    admin_token_ = admin_token;
    viewer_token_ = viewer;
  }
  // Not guarded by tokens_mu_: ReloadTokens reads it without the lock, so Start must have returned
  // before a reload runs.
  viewer_file_ = viewer_file;
  return watcher_.Start(error);
}

void LiveState::Identify(const std::string& before_start, const std::string& bearer, bool* admin,
                         bool* viewer) const {
  // One lock covers both comparisons, so a reload cannot swap the tokens between them. An empty
  // viewer token matches nobody, not even an empty bearer.
  qiro::MutexLock lock(&tokens_mu_);
  *admin = TokenMatches(admin_token_.empty() ? before_start : admin_token_, bearer);
  *viewer = !viewer_token_.empty() && TokenMatches(viewer_token_, bearer);
}

std::string LiveState::AdminToken() const {
  qiro::MutexLock lock(&tokens_mu_);
  return admin_token_;
}

// Works on copies: the held tokens are copied under the lock, the files are read without it so
// that requests need not wait for the disk, and both results are stored together at the end.
void LiveState::ReloadTokens(const std::string& admin_file, std::vector<std::string>* changes,
                             std::vector<std::string>* problems, bool* admin_changed) {
  *admin_changed = false;
  std::string admin_now, viewer_now;
  {
    qiro::MutexLock lock(&tokens_mu_);
    admin_now = admin_token_;
    viewer_now = viewer_token_;
  }
  // A file that is gone is not made afresh: that would hand out a token
  // nobody asked for.
  const auto read = [problems](const std::string& file, const char* whose, TokenReaders readers,
                               std::string* token) {
    struct stat st;
    std::string error;
    if (stat(file.c_str(), &st) != 0) {
      problems->push_back(std::string("the ") + whose + " token file " + file + ": " +
                          strerror(errno) + "; the token stays");
      return false;
    }
    if (!LoadOrCreateToken(file, token, &error, readers)) {
      problems->push_back(error + "; the " + whose + " token stays");
      return false;
    }
    return true;
  };
  // Starting from the held tokens makes a file that could not be read count as unchanged in the
  // comparisons below.
  std::string admin = admin_now, viewer = viewer_now;
  const bool admin_read = read(admin_file, "administrator's", TokenReaders::kOwner, &admin);
  const bool viewer_read = read(viewer_file_, "viewer's", TokenReaders::kOwnerAndGroup, &viewer);
  // A new token is also compared with a held one: if the administrator's file now holds the
  // viewer's present token and the viewer's file is gone, the two match and neither is replaced.
  // When neither file was read there is nothing new to compare.
  if ((admin_read || viewer_read) && TokenMatches(admin, viewer)) {
    problems->push_back("the viewer token file " + viewer_file_ +
                        " would hold the administrator's token; both tokens stay");
    return;
  }
  if (admin != admin_now) changes->push_back("the administrator's token (" + admin_file + ")");
  if (viewer != viewer_now) changes->push_back("the viewer's token (" + viewer_file_ + ")");
  *admin_changed = admin != admin_now;
  qiro::MutexLock lock(&tokens_mu_);
  admin_token_ = admin;
  viewer_token_ = viewer;
}

void LiveState::Stop() {
  // The watcher was given the hub, so it stops before the hub shuts down.
  watcher_.Stop();
  hub_.Shutdown();
}

void LiveState::EndSession(const std::string& session) {
  // Streams are closed in two places: those the event streams hold for the session, and those
  // noted by the wrapper of EndStreamsWithTheirSession.
  streams_.CloseSession(session);
  session_streams_.CloseSession(session);
}

bool LiveState::IsViewerToken(const std::string& bearer) const {
  // Before Start there is no viewer token, and no bearer is it.
  qiro::MutexLock lock(&tokens_mu_);
  return !viewer_token_.empty() && TokenMatches(viewer_token_, bearer);
}

void LiveState::Record(const Json::Value& entry) {
  const int error = activity_.Append(entry);
  if (error != 0) {
    fprintf(stderr, "%sqiro-webapi: cannot append to the activity log: %s\n", StderrMark(LOG_ERR),
            strerror(error));
    // An entry that could not be written is not published either, so pages are not shown one that
    // the log lacks.
    return;
  }
  hub_.Publish("activity", EncodeAnswer(entry));
}

void LiveState::RecordHostRequest(const std::string& client, Role role, const std::string& method,
                                  const std::string& body, const Json::Value& answer) {
  Json::Value request;
  JsonBudget budget;
  std::string detail;
  if (ParseJsonWithin(body, &budget, &request, &detail) != 0 || !request.isObject()) {
    // A body that does not parse or is no object is still recorded, with an empty request, so a
    // malformed call leaves its trace too.
    request = Json::Value(Json::objectValue);
  }
  Record(MakeActivityEntry(client, RoleName(role), "webapi", 1, method, request, answer));
}

void LiveState::RecordInterfaceGuard(const Json::Value& record) {
  Json::Value request(Json::objectValue);
  for (const char* key : {"change_id", "previous", "interface", "reason", "firewall"}) {
    // On a const value a missing key reads as null, so members the guard left out are skipped
    // rather than added.
    if (record[key].isString()) request[key] = record[key];
  }
  Json::Value answer;
  answer["success"] = record["outcome"].asString() == "success";
  if (!answer["success"].asBool()) answer["error"]["code"] = record["code"];
  const std::string action = record["action"].isString() ? record["action"].asString() : "";
  // A change is recorded as "interface-change", other actions below it: "revert" gives
  // "interface-change/revert".
  const std::string method = action == "change" ? "interface-change" : "interface-change/" + action;
  const bool asked = record["client"].isString();
  Json::Value entry = MakeActivityEntry(asked ? record["client"].asString() : "",
                                        asked ? "admin" : "server", "webapi", 1, method, request,
                                        answer);
  // MakeActivityEntry is passed an empty string when no client asked; null replaces it here, which
  // tells the server's own act from a request.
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
    // At most three digits keeps stoi from overflowing or throwing. "1000" and "-" become 0 and
    // are refused, as "0" is; "007" counts as 7.
    const bool digits = limit.size() <= 3 && limit.find_first_not_of("0123456789") == std::string::npos;
    n = digits ? static_cast<size_t>(std::stoi(limit)) : 0;
    if (n < 1 || n > static_cast<size_t>(ActivityLog::kMaxReadLimit)) {
      return HostError(kBadRequest, "limit must be a whole number from 1 to 500");
    }
  }
  Json::Value answer;
  answer["success"] = true;
  // Set to an array first, so that a log without matching entries answers [] and not null.
  Json::Value& entries = answer["data"]["entries"] = Json::Value(Json::arrayValue);
  for (Json::Value& entry : activity_.Newest(n, which)) entries.append(std::move(entry));
  return answer;
}

}  // namespace host
