// The exported table, the entry function and the get method of
// QIRO.Core.Service.Log.
#include "servicelog.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <map>

#include "qiro_firewall.h"
#include "qlib_core.h"
#include "qlib_service.h"
#include "qlib_supervision.h"

extern "C" {

// The row of nulls marks the end, since GetAPITable hands out a bare pointer without a length. A
// new method goes before that row, and the array size here and in the header grows with it.
const QIRO_API_TABLE_ENTRY gLogTable[4] = {
    {"QIRO.Core.Service.Log", 1, "get", doServiceLogGet_v1},
    {"QIRO.Core.Service.Log", 1, "list", doServiceLogList_v1},
    {"QIRO.Core.Service.StartSetting", 1, "set", doStartSettingSet_v1},
    {nullptr, 0, nullptr, nullptr},
};

const QIRO_API_TABLE_ENTRY* GetAPITable(void) { return gLogTable; }

// Log get and list only read: the host lets a viewer call them, and by GET,
// and keeps them out of the activity record. StartSetting set changes state.
const QIRO_API_METHOD_NAME gLogReadOnlyTable[3] = {
    {"QIRO.Core.Service.Log", 1, "get"},
    {"QIRO.Core.Service.Log", 1, "list"},
    {nullptr, 0, nullptr},
};

const QIRO_API_METHOD_NAME* GetAPIReadOnlyTable(void) { return gLogReadOnlyTable; }

// A Log get asks the kernel for the connections to the service's ports, a
// walk of its whole connection table: it costs 64 records, so that a batch
// of 64 of them (the page's read of every service's record) is the
// request's whole budget and nothing else runs beside it.
const QIRO_API_METHOD_WORK gLogWorkTable[2] = {
    {"QIRO.Core.Service.Log", 1, "get", 64},
    {nullptr, 0, nullptr, 0},
};

const QIRO_API_METHOD_WORK* GetAPIWorkTable(void) { return gLogWorkTable; }

}  // extern "C"

void doServiceLogGet_v1(QIRO::APIRequest* request, QIRO::APIResponse* response) {
  ServiceLogHandler handler(request, response);
  handler.HandleGetAction();
}

void doServiceLogList_v1(QIRO::APIRequest* request, QIRO::APIResponse* response) {
  ServiceLogHandler handler(request, response);
  handler.HandleListAction();
}

namespace {

// Reads the wall clock, not a monotonic one, because the result is subtracted from start times
// kept as milliseconds since the epoch. Seconds are widened to 64 bits before the multiplication:
// 5 s and 250000000 ns give 5250.
int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The length of the well-formed UTF-8 sequence at `p` (of `left` bytes), 0
// when there is none.
size_t Utf8Length(const unsigned char* p, size_t left) {
  const unsigned char c = p[0];
  size_t extra = 0;
  unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
  if (c < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong forms of ASCII characters. A
  // lone continuation byte (80 to BF) also falls through to the 0 at the end.
  if (c >= 0xC2 && c <= 0xDF) {
    extra = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    extra = 2;
    // The narrowed second byte rules out what the lead byte alone would let through: after E0 an
    // overlong form, after ED the surrogates U+D800 to U+DFFF. Below, F0 likewise bars overlong
    // forms and F4 anything above U+10FFFF.
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    extra = 3;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads of p[1] and beyond. E2 82 at the end of the text has left = 2 and
  // extra = 2, so it is cut short and counts as malformed.
  if (left <= extra) return 0;
  if (p[1] < low || p[1] > high) return 0;
  // Starts at the third byte, as the second was checked against its own bounds above.
  for (size_t k = 2; k <= extra; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
  }
  return extra + 1;
}

}  // namespace

// Copies whole well-formed sequences and steps over a bad byte alone, so that decoding resumes at
// the very next byte. E2 82 41 becomes two U+FFFD and then "A": the good letter after a broken
// sequence is kept. The result can be up to three times as long as the input, as each replacement
// is three bytes.
std::string ReplaceInvalidUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    const size_t n = Utf8Length(p + i, text.size() - i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

// Splits the value into whole seconds for the calendar fields and a remainder for the fraction:
// 1500 gives "1970-01-01T00:00:01.500Z". gmtime_r fills the caller's struct, so no static buffer
// is shared between threads.
std::string IsoTimeUtc(int64_t epoch_ms) {
  const time_t seconds = static_cast<time_t>(epoch_ms / 1000);
  struct tm tm;
  memset(&tm, 0, sizeof(tm));
  gmtime_r(&seconds, &tm);
  char text[48];
  snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
           static_cast<int>(epoch_ms % 1000));
  return text;
}

Json::Value DistinctClients(QLIBSZLIST* peers) {
  std::map<std::string, int> counts;
  for (int i = 0; i < peers->nCount; ++i) {
    const char* pszPeer = QLIBCSzListGet(peers, i);
    if (pszPeer != nullptr && *pszPeer != '\0') ++counts[pszPeer];
  }
  Json::Value list(Json::arrayValue);
  for (const auto& entry : counts) {
    // The limit applies after all peers are counted, so the listed counts are complete; what is
    // dropped are the addresses last in byte order.
    if (list.size() >= WEBAPI_SERVICELOG_MAX_CLIENTS) break;
    Json::Value client(Json::objectValue);
    client["address"] = entry.first;
    client["connections"] = entry.second;
    list.append(client);
  }
  return list;
}

std::string SignalText(int signal) {
  // sigabbrev_np gives the name without its prefix ("KILL" for 9) and null for a number it does
  // not know, hence the two ways of building the text.
  const char* name = sigabbrev_np(signal);
  return name != nullptr ? std::string("SIG") + name : "SIG" + std::to_string(signal);
}

// The code stays at UNKNOWN until an action sets it, so an answer given before that would be an
// error and not an empty success.
ServiceLogHandler::ServiceLogHandler(QIRO::APIRequest* request, QIRO::APIResponse* response)
    : ServerFormHandler(nullptr),
      m_pRequest(request),
      m_pResponse(response),
      m_errCode(WEBAPI_SERVICELOG_ERR_UNKNOWN) {}

ServiceLogHandler::~ServiceLogHandler() {}

// Load and apply do nothing here: the entry functions call HandleGetAction or HandleListAction
// directly.
void ServiceLogHandler::HandleLoadAction() {}

void ServiceLogHandler::HandleApplyAction() {}

// Only one of the two values is sent. Callers may therefore pass a half-filled `data` when a step
// failed, as it is dropped in favour of the code and `detail`.
void ServiceLogHandler::Answer(const Json::Value& data, const Json::Value& detail) {
  if (m_errCode == WEBAPI_SERVICELOG_ERR_NONE) {
    m_pResponse->SetSuccess(data);
  } else {
    m_pResponse->SetError(m_errCode, detail);
  }
}

void ServiceLogHandler::HandleGetAction() {
  // Everything the steps use is declared before the first goto, because C++ does not allow a jump
  // past an initialization into its scope.
  Json::Value jRecord(Json::objectValue);
  Json::Value jDetail;
  Json::Value jLog(Json::arrayValue);
  Json::Value jLogTimes(Json::arrayValue);
  Json::Value jClients;
  std::string strId;
  std::string strReason;
  int nLines = WEBAPI_SERVICELOG_DEFAULT_LINES;
  int nConnections = 0;
  // Starts from success; a helper that fails overwrites the code, and the exit below looks at
  // nothing else.
  m_errCode = WEBAPI_SERVICELOG_ERR_NONE;

  // The identifier is checked first, and the first wrong parameter ends the check, so `strReason`
  // speaks of that one only.
  if (!GetServiceIdParam(strId, strReason) || !GetLinesParam(nLines, strReason)) goto exit;
  // Rejects an unlisted identifier as a bad parameter before the record is read; otherwise it
  // could only surface as a read error.
  if (!IsKnownService(strId.c_str())) {
    m_errCode = WEBAPI_SERVICELOG_ERR_BAD_PARAM;
    strReason = "unknown service: " + strId;
    goto exit;
  }
  jRecord["service_id"] = strId;
  if (!FillSupervision(strId.c_str(), jRecord)) {
    strReason = "the supervision record of " + strId + " could not be read";
    goto exit;
  }
  nConnections = CountConnections(strId.c_str(), jClients);
  // Connections that cannot be counted do not fail the request: -1 becomes null, which a reader
  // can tell from a true 0. The supervision record and the log, in contrast, are required.
  jRecord["connections"] = nConnections < 0 ? Json::Value() : Json::Value(nConnections);
  jRecord["clients"] = jClients;
  if (!FillLogTail(strId.c_str(), nLines, jLog, jLogTimes)) {
    strReason = "the log of " + strId + " could not be read";
    goto exit;
  }
  jRecord["log"] = jLog;
  jRecord["log_time"] = jLogTimes;

exit:
  // The reason may quote the caller's identifier, whose bytes need not be UTF-8, so it is cleaned
  // before it goes into the JSON answer.
  if (m_errCode != WEBAPI_SERVICELOG_ERR_NONE) jDetail = ReplaceInvalidUtf8(strReason);
  Answer(jRecord, jDetail);
}

void ServiceLogHandler::HandleListAction() {
  Json::Value jData(Json::objectValue);
  Json::Value jDetail;
  // The assignment returns the member inside `jData`, so records appended through this reference
  // land in the answer without a final copy.
  Json::Value& jServices = jData["services"] = Json::Value(Json::arrayValue);
  QLIBSZLIST* pList = QLIBCSzListAlloc(16);
  m_errCode = WEBAPI_SERVICELOG_ERR_NONE;

  if (pList == nullptr) {
    SERVLOG_LOG("%s:%d Failed to allocate a list.", SERVLOG_SRC, __LINE__);
    m_errCode = WEBAPI_SERVICELOG_ERR_READ;
    jDetail = "the services could not be listed";
    goto exit;
  }
  // Takes the address of the pointer, as the list may be moved while it grows; `pList` must be
  // used afresh after the call.
  if (QLIBServiceEnum(&pList) < 0) {
    SERVLOG_LOG("%s:%d Failed to enumerate services, [0x%04X %s:%d]", SERVLOG_SRC, __LINE__,
                QLIBCErrGet(), QLIBCErrorGetFile(), QLIBCErrorGetLine());
    m_errCode = WEBAPI_SERVICELOG_ERR_READ;
    jDetail = "the services could not be listed";
    goto exit;
  }
  for (int i = 0; i < pList->nCount; ++i) {
    const char* pszId = QLIBCSzListGet(pList, i);
    if (pszId == nullptr || *pszId == '\0') continue;
    Json::Value jRecord(Json::objectValue);
    jRecord["service_id"] = ReplaceInvalidUtf8(pszId);
    // A record that cannot be read is left out (and logged): the others
    // still serve their rows.
    if (FillSupervision(pszId, jRecord)) jServices.append(std::move(jRecord));
  }
  // FillSupervision sets the read error for a record it had to leave out. Without this reset, one
  // unreadable service would turn the whole list into an error.
  m_errCode = WEBAPI_SERVICELOG_ERR_NONE;

exit:
  if (pList != nullptr) QLIBCSzListFree(pList);
  Answer(jData, jDetail);
}

// The check itself is shared and knows nothing of this handler; here its failure gets the module's
// error code.
bool ServiceLogHandler::GetServiceIdParam(std::string& id, std::string& reason) {
  if (ServiceIdParam(m_pRequest, id, reason)) return true;
  m_errCode = WEBAPI_SERVICELOG_ERR_BAD_PARAM;
  return false;
}

bool ServiceLogHandler::GetLinesParam(int& lines, std::string& reason) {
  // An absent parameter leaves the caller's default in `lines`. When it is present, 20.5 is
  // refused because the cast gives 20, and the text "20" because it is not a number.
  if (!m_pRequest->HasParam("lines")) return true;
  const Json::Value jLines = m_pRequest->GetParam("lines", Json::Value());
  // A whole number, written as 20 or 20.0, within the bounds.
  // The bounds are checked before the fraction, so the cast never overflows.
  if (!jLines.isNumeric() || jLines.asDouble() < 0 ||
      jLines.asDouble() > WEBAPI_SERVICELOG_MAX_LINES ||
      jLines.asDouble() != static_cast<double>(static_cast<int>(jLines.asDouble()))) {
    m_errCode = WEBAPI_SERVICELOG_ERR_BAD_PARAM;
    reason = "lines must be a whole number from 0 to " +
             std::to_string(WEBAPI_SERVICELOG_MAX_LINES);
    return false;
  }
  lines = static_cast<int>(jLines.asDouble());
  return true;
}

bool ServiceLogHandler::IsKnownService(const char* id) { return RegistryHasService(id); }

bool ServiceLogHandler::FillSupervision(const char* id, Json::Value& record) {
  QLIB_SERVICE_SUPERVISION stRecord;
  memset(&stRecord, 0, sizeof(stRecord));
  if (QLIBServiceSupervisionGet(id, &stRecord) < 0) {
    SERVLOG_LOG("%s:%d Service [%s] supervision record failed, [0x%04X %s:%d]", SERVLOG_SRC,
                __LINE__, id, QLIBCErrGet(), QLIBCErrorGetFile(), QLIBCErrorGetLine());
    m_errCode = WEBAPI_SERVICELOG_ERR_READ;
    return false;
  }
  const bool bRunning = stRecord.bRunning != 0;
  // Start time and uptime depend on this one flag, so they are either both known or both null. A
  // stopped service shows neither, even if the record still holds an old start.
  const bool bKnownStart = bRunning && stRecord.nStartedAtMs > 0;
  record["running"] = bRunning;
  record["pid"] = bRunning && stRecord.nPid > 0 ? Json::Value(stRecord.nPid) : Json::Value();
  record["started_at"] = bKnownStart ? Json::Value(IsoTimeUtc(stRecord.nStartedAtMs))
                                     : Json::Value();
  if (bKnownStart) {
    // The wall clock can be set back after the service started, which would give a negative
    // uptime; that is reported as 0. Otherwise the seconds are cut, not rounded: 2999 ms is 2.
    const int64_t nUptimeMs = NowMs() - stRecord.nStartedAtMs;
    record["uptime"] = static_cast<Json::Int64>(nUptimeMs > 0 ? nUptimeMs / 1000 : 0);
  } else {
    record["uptime"] = Json::Value();
  }
  record["restarts"] = stRecord.nRestarts;
  // Exactly one of `exit_status` and `signal` is set. A service ended by signal 9 has a null
  // status and "SIGKILL"; one that ended normally with 0 has the number 0 and a null signal.
  if (stRecord.bHasLastExit) {
    Json::Value jExit(Json::objectValue);
    jExit["time"] = IsoTimeUtc(stRecord.nLastExitMs);
    jExit["exit_status"] = stRecord.nLastExitSignal == 0 ? Json::Value(stRecord.nLastExitStatus)
                                                         : Json::Value();
    jExit["signal"] = stRecord.nLastExitSignal != 0
                          ? Json::Value(SignalText(stRecord.nLastExitSignal))
                          : Json::Value();
    record["last_exit"] = jExit;
  } else {
    record["last_exit"] = Json::Value();
  }
  // Ends both fixed arrays before they are read as C strings, so a field filled to its last byte
  // cannot be read past its end.
  stRecord.szResult[sizeof(stRecord.szResult) - 1] = '\0';
  stRecord.szCondition[sizeof(stRecord.szCondition) - 1] = '\0';
  record["condition"] = stRecord.szCondition[0] != '\0'
                            ? Json::Value(ReplaceInvalidUtf8(stRecord.szCondition))
                            : Json::Value();
  record["result"] = stRecord.szResult[0] != '\0'
                         ? Json::Value(ReplaceInvalidUtf8(stRecord.szResult))
                         : Json::Value();
  return true;
}

int ServiceLogHandler::CountConnections(const char* id, Json::Value& clients) {
  // Stays -1 until the count succeeds, so each early exit reports "not counted".
  int nCount = -1;
  QLIBSZLIST* pPeers = nullptr;
  QIRO_FW_SERVICE* pDefinitions = nullptr;
  QLIBSZLIST* pNames = QLIBCSzListAlloc(8);
  QLIBSZLIST* pPorts = QLIBCSzListAlloc(8);
  if (pNames == nullptr || pPorts == nullptr) {
    SERVLOG_LOG("%s:%d Failed to allocate a list.", SERVLOG_SRC, __LINE__);
    goto exit;
  }
  if (QLIBServicecfgInfoGet(id, QLIB_SERVICECFG_INFO_FW_PORTS, &pNames) < 0) {
    SERVLOG_LOG("%s:%d Service [%s] port names failed, [0x%04X %s:%d]", SERVLOG_SRC, __LINE__,
                id, QLIBCErrGet(), QLIBCErrorGetFile(), QLIBCErrorGetLine());
    goto exit;
  }
  // Without port names the definitions are not enumerated, and the count below is asked with an
  // empty port list.
  if (pNames->nCount > 0) {
    if (QIROFwServiceEnum(&pDefinitions) <= 0) {
      SERVLOG_LOG("%s:%d Failed to enumerate firewall definitions, [0x%04X %s:%d]", SERVLOG_SRC,
                  __LINE__, QLIBCErrGet(), QLIBCErrorGetFile(), QLIBCErrorGetLine());
      goto exit;
    }
    for (int i = 0; i < pNames->nCount; ++i) {
      const QIRO_FW_SERVICE* pDef = QIROFWServiceFind(pDefinitions, QLIBCSzListGet(pNames, i));
      // Only TCP has connections to count.
      if (pDef == nullptr || (pDef->nDstProto & QIRO_FW_PROTO_TCP) == 0 ||
          pDef->pDstPorts == nullptr) {
        continue;
      }
      for (int k = 0; k < pDef->pDstPorts->nCount; ++k) {
        // A port that cannot be added gives up the whole count, since a total over only some of
        // the ports would look complete.
        if (QLIBCSzListPush(&pPorts, QLIBCSzListGet(pDef->pDstPorts, k)) != 0) goto exit;
      }
    }
  }
  if (QIRONetTcpEstablishedCount(pPorts, &nCount) < 0) {
    SERVLOG_LOG("%s:%d Failed to count connections, [0x%04X %s:%d]", SERVLOG_SRC, __LINE__,
                QLIBCErrGet(), QLIBCErrorGetFile(), QLIBCErrorGetLine());
    // The failed call was given the address of `nCount`, so the value is set back here.
    nCount = -1;
    goto exit;
  }
  // The count sizes the list, with at least one slot. Counting and listing are separate calls, so
  // connections may open or close between them and the clients' numbers need not add up to the
  // count.
  pPeers = QLIBCSzListAlloc(nCount > 0 ? nCount : 1);
  // From here on a failure costs only the addresses: `clients` stays null while the count already
  // obtained is still returned.
  if (pPeers == nullptr) {
    SERVLOG_LOG("%s:%d Failed to allocate a list.", SERVLOG_SRC, __LINE__);
  } else if (QIRONetTcpEstablishedPeers(pPorts, &pPeers) < 0) {
    SERVLOG_LOG("%s:%d Failed to list the connections' clients, [0x%04X %s:%d]", SERVLOG_SRC,
                __LINE__, QLIBCErrGet(), QLIBCErrorGetFile(), QLIBCErrorGetLine());
  } else {
    clients = DistinctClients(pPeers);
  }

exit:
  if (pDefinitions != nullptr) QIROFwServiceFree(pDefinitions);
  if (pPeers != nullptr) QLIBCSzListFree(pPeers);
  QLIBCSzListFree(pNames);
  QLIBCSzListFree(pPorts);
  return nCount;
}

bool ServiceLogHandler::FillLogTail(const char* id, int lines, Json::Value& log,
                                    Json::Value& times) {
  // Asking for 0 lines is allowed, but the lists are still allocated with room for one.
  QLIBSZLIST* pLines = QLIBCSzListAlloc(lines > 0 ? lines : 1);
  QLIBSZLIST* pTimes = QLIBCSzListAlloc(lines > 0 ? lines : 1);
  bool bDone = false;
  if (pLines == nullptr || pTimes == nullptr) {
    SERVLOG_LOG("%s:%d Failed to allocate a list.", SERVLOG_SRC, __LINE__);
  } else if (QLIBServiceLogTailTimed(id, lines, &pLines, &pTimes) < 0) {
    SERVLOG_LOG("%s:%d Service [%s] log failed, [0x%04X %s:%d]", SERVLOG_SRC, __LINE__, id,
                QLIBCErrGet(), QLIBCErrorGetFile(), QLIBCErrorGetLine());
  } else {
    for (int i = 0; i < pLines->nCount; ++i) {
      const char* pszLine = QLIBCSzListGet(pLines, i);
      // A null line is added as an empty one, not skipped, so that `log` and `times` keep the same
      // length and index.
      log.append(ReplaceInvalidUtf8(pszLine != nullptr ? pszLine : ""));
      // Digits of ms since the epoch, or "" for a line without a time.
      const char* pszTime = i < pTimes->nCount ? QLIBCSzListGet(pTimes, i) : nullptr;
      char* pEnd = nullptr;
      const long long nMs =
          pszTime != nullptr && *pszTime != '\0' ? strtoll(pszTime, &pEnd, 10) : 0;
      // The time counts only if the whole text was digits above zero: "1500x" stops at the "x" and
      // gives null, and an empty text leaves `pEnd` null.
      times.append(nMs > 0 && pEnd != nullptr && *pEnd == '\0' ? Json::Value(IsoTimeUtc(nMs))
                                                               : Json::Value());
    }
    bDone = true;
  }
  // Lines are appended only after the read succeeded, so on failure `log` and `times` are as the
  // caller passed them.
  if (!bDone) m_errCode = WEBAPI_SERVICELOG_ERR_READ;
  if (pLines != nullptr) QLIBCSzListFree(pLines);
  if (pTimes != nullptr) QLIBCSzListFree(pTimes);
  return bDone;
}
