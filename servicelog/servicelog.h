// The service-log module: QIRO.Core.Service.Log get, that joins a service's
// supervision record (running, since when, restarts, last exit, how its unit
// last ended), the TCP connections established to its firewall ports, and
// the tail of its log with each line's time; Log list, the supervision
// records of every service;
// and QIRO.Core.Service.StartSetting set, that changes whether a service
// starts at boot without starting or stopping it.
//
// A ServiceLogHandler lives for one request on the stack of the entry
// function that serves it and uses the request and response it was given
// only on that thread; everything it obtains is released before it
// returns. The exported table is constant.
#pragma once

#include <json/value.h>
#include <stdint.h>
#include <syslog.h>

#include <string>

#include "qiro_webapi.h"
#include "qlib_core.h"

#define SERVLOG_EXPORT __attribute__((visibility("default")))

// Every log line of the module starts with "servicelog:LINE ".
#define SERVLOG_SRC "servicelog"
#define SERVLOG_LOG(...) syslog(LOG_ERR, __VA_ARGS__)

enum {
  WEBAPI_SERVICELOG_ERR_UNKNOWN = 2500,
  WEBAPI_SERVICELOG_ERR_NONE = 2501,
  WEBAPI_SERVICELOG_ERR_BAD_PARAM = 2503,
  WEBAPI_SERVICELOG_ERR_READ = 2504,
  WEBAPI_SERVICELOG_ERR_WRITE = 2506,
};

// The log tail's length: default and upper bound.
#define WEBAPI_SERVICELOG_DEFAULT_LINES 50
#define WEBAPI_SERVICELOG_MAX_LINES 500
// At most this many client addresses are listed.
#define WEBAPI_SERVICELOG_MAX_CLIENTS 100

extern "C" {
SERVLOG_EXPORT extern const QIRO_API_TABLE_ENTRY gLogTable[4];
SERVLOG_EXPORT const QIRO_API_TABLE_ENTRY* GetAPITable(void);
SERVLOG_EXPORT extern const QIRO_API_METHOD_NAME gLogReadOnlyTable[3];
SERVLOG_EXPORT const QIRO_API_METHOD_NAME* GetAPIReadOnlyTable(void);
SERVLOG_EXPORT extern const QIRO_API_METHOD_WORK gLogWorkTable[2];
SERVLOG_EXPORT const QIRO_API_METHOD_WORK* GetAPIWorkTable(void);
}

void doServiceLogGet_v1(QIRO::APIRequest* request, QIRO::APIResponse* response);
void doServiceLogList_v1(QIRO::APIRequest* request, QIRO::APIResponse* response);
void doStartSettingSet_v1(QIRO::APIRequest* request, QIRO::APIResponse* response);

class ServiceLogHandler : public ServerFormHandler {
 public:
  ServiceLogHandler(QIRO::APIRequest* request, QIRO::APIResponse* response);
  void HandleLoadAction() override;
  void HandleApplyAction() override;
  ~ServiceLogHandler() override;

  // The methods of the table; each answers its request exactly once.
  void HandleGetAction();
  // Log list: every service's supervision record, without its connections
  // or its log (what a page needs for its rows, at the cost of the records).
  void HandleListAction();

  // Parameters: false with m_errCode and `reason` set when one is wrong.
  bool GetServiceIdParam(std::string& id, std::string& reason);
  bool GetLinesParam(int& lines, std::string& reason);
  bool IsKnownService(const char* id);

  // The parts of the record.
  bool FillSupervision(const char* id, Json::Value& record);
  // The established connections to the service's TCP firewall ports; -1
  // when they cannot be counted. `clients` becomes their remote addresses
  // (DistinctClients), or stays null when they cannot be listed.
  int CountConnections(const char* id, Json::Value& clients);
  // `log` gets the lines, `times` beside each when it was logged (an ISO
  // time, or null when its log does not say).
  bool FillLogTail(const char* id, int lines, Json::Value& log, Json::Value& times);

  int ErrorCode() const { return m_errCode; }

 private:
  // The single exit: success with `data` when m_errCode is
  // WEBAPI_SERVICELOG_ERR_NONE, otherwise the code with `detail`.
  void Answer(const Json::Value& data, const Json::Value& detail);

  QIRO::APIRequest* m_pRequest;
  QIRO::APIResponse* m_pResponse;
  int m_errCode;
};

// QIRO.Core.Service.StartSetting set: {"service_id":ID, "start_at_boot":BOOL}
// → {"service_id","start_at_boot"}. Only services that the service library
// starts and stops take it; the others are refused with the reason.
class StartSettingHandler : public ServerFormHandler {
 public:
  StartSettingHandler(QIRO::APIRequest* request, QIRO::APIResponse* response);
  void HandleLoadAction() override;
  void HandleApplyAction() override;
  ~StartSettingHandler() override;

  // Answers its request exactly once.
  void HandleSetAction();

 private:
  // False with m_errCode and `reason` set when the service may not take a
  // start setting of its own.
  bool CheckSettable(const std::string& id, std::string& reason);

  QIRO::APIRequest* m_pRequest;
  QIRO::APIResponse* m_pResponse;
  int m_errCode;
};

// The service_id parameter: false with `reason` when it is missing, not a
// non-empty string, or longer than any identifier the registry holds.
bool ServiceIdParam(QIRO::APIRequest* request, std::string& id, std::string& reason);
// True when the registry lists `id`; enumeration failures are logged.
bool RegistryHasService(const char* id);

// Helpers without state, for the handler and its tests.
// `text` with every byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string ReplaceInvalidUtf8(const std::string& text);
// "2026-12-24T01:02:03.456Z" for milliseconds since the epoch.
std::string IsoTimeUtc(int64_t epoch_ms);
// [{"address","connections"}] for each distinct address of `peers`, in
// byte order, at most WEBAPI_SERVICELOG_MAX_CLIENTS of them.
Json::Value DistinctClients(QLIBSZLIST* peers);
// "SIGKILL"; "SIG" and the number for a signal without a name.
std::string SignalText(int signal);
