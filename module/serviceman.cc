// The exported method table, the special services, the entry functions and
// the handler's frame.
#include "serviceman.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

namespace {

// Identifiers that both the special-service table and the exported lists name.
constexpr char kIscsiTarget[] = "iscsitrg";
constexpr char kGrabboxHttp[] = "QIRO.QWD.Grabbox.Application_http";
constexpr char kGrabboxHttps[] = "QIRO.QWD.Grabbox.Application_https";
constexpr char kVpnPptp[] = "vpn_server_pptp";
constexpr char kVpnOpenVpn[] = "vpn_server_openvpn";
constexpr char kVpnL2tp[] = "vpn_server_l2tp";
constexpr char kVpnIpsec[] = "vpn_server_ipsec";

}  // namespace

extern "C" {

// The bound 6 is five methods and the null row that ends the table. The header repeats it, so a
// new method changes both.
const QIRO_API_TABLE_ENTRY gTable[6] = {
    {"QIRO.Core.Service", 1, "get", doServiceGet_v1},
    {"QIRO.Core.Service", 1, "control", doServiceControl_v1},
    {"QIRO.Core.Service.PortInfo", 1, "load", doPortInfoLoad_v1},
    {"QIRO.Core.Service.Conf", 1, "get", doServiceConfGet_v1},
    {"QIRO.Core.Service.Conf", 1, "set", doServiceConfSet_v1},
    {nullptr, 0, nullptr, nullptr},
};

// No count is returned: the null row marks the end. The table is constant data of the module, so
// it is not to be freed.
const QIRO_API_TABLE_ENTRY* GetAPITable(void) { return gTable; }

// The lists that other programs read; gSpecialServTable decides.
const char* const gszNotSupActServList[1] = {kIscsiTarget};
// The same six identifiers as the WEBAPI_SPECIAL_NO_TC rows of gSpecialServTable. Neither is
// derived from the other, so a change belongs in both. Unlike the method tables, this list has no
// null at its end.
const char* const gszTcExcludeServList[6] = {
    kGrabboxHttp, kGrabboxHttps, kVpnPptp, kVpnOpenVpn, kVpnL2tp, kVpnIpsec,
};

// The rows above that change nothing; the host lets a viewer call these,
// and by GET. Every row not named here changes state.
const QIRO_API_METHOD_NAME gReadOnlyTable[4] = {
    {"QIRO.Core.Service", 1, "get"},
    {"QIRO.Core.Service.PortInfo", 1, "load"},
    {"QIRO.Core.Service.Conf", 1, "get"},
    {nullptr, 0, nullptr},
};

const QIRO_API_METHOD_NAME* GetAPIReadOnlyTable(void) { return gReadOnlyTable; }

// The read-only rows that only read files and state through the libraries,
// a few of them a call: the host may try them on its network threads, where
// nothing may wait. Service get is left out: a listing's work grows with
// the registry (a unit's lookups each), and on a network thread it holds
// every other connection of that thread meanwhile.
const QIRO_API_METHOD_NAME gPlainReadTable[3] = {
    {"QIRO.Core.Service.PortInfo", 1, "load"},
    {"QIRO.Core.Service.Conf", 1, "get"},
    {nullptr, 0, nullptr},
};

const QIRO_API_METHOD_NAME* GetAPIPlainReadTable(void) { return gPlainReadTable; }

}  // extern "C"

// The control method matches its special cases ignoring case, as users type
// identifiers; the listing, the action filter and the traffic-control test
// compare byte for byte.
const WEBAPI_SPECIAL_SERVICE gSpecialServTable[] = {
    {kIscsiTarget, WEBAPI_SPECIAL_NO_ACTION, 0, nullptr, nullptr, nullptr},
    {"pgsql", WEBAPI_SPECIAL_FIXED_RECORD, 0, nullptr, nullptr, "PgSQL"},
    {"ntpd-server", WEBAPI_SPECIAL_NTP_CONFIG, 1, nullptr, nullptr, nullptr},
    {"webdav-httpd-pure", WEBAPI_SPECIAL_DEFAULT_PORT | WEBAPI_SERVICE_FLAG_FW_HUP, 1,
     "WebDavPort", "5005", nullptr},
    {"webdav-httpd-ssl", WEBAPI_SPECIAL_DEFAULT_PORT | WEBAPI_SERVICE_FLAG_FW_HUP, 1,
     "secure_WebDavPort", "5006", nullptr},
    {kGrabboxHttp, WEBAPI_SPECIAL_NO_TC, 0, nullptr, nullptr, nullptr},
    {kGrabboxHttps, WEBAPI_SPECIAL_NO_TC, 0, nullptr, nullptr, nullptr},
    {kVpnPptp, WEBAPI_SPECIAL_NO_TC, 0, nullptr, nullptr, nullptr},
    {kVpnOpenVpn, WEBAPI_SPECIAL_NO_TC, 0, nullptr, nullptr, nullptr},
    {kVpnL2tp, WEBAPI_SPECIAL_NO_TC, 0, nullptr, nullptr, nullptr},
    {kVpnIpsec, WEBAPI_SPECIAL_NO_TC, 0, nullptr, nullptr, nullptr},
    {nullptr, 0, 0, nullptr, nullptr, nullptr},
};

void CopyCut(const char* text, char* output, int size) {
  // With size 0 the subtraction below would wrap to the largest size_t and lift the limit.
  if (size <= 0) return;
  // For size 4 and "abcdef", strnlen stops at 3, "abc" is copied and the NUL goes to output[3].
  // The cut counts bytes, not characters.
  const size_t nCopy = strnlen(text, static_cast<size_t>(size) - 1);
  memcpy(output, text, nCopy);
  output[nCopy] = '\0';
}

void ServManLog(_tag_WEBAPI_SERVICE_LOG_CAUSE cause, int line, const char* format, ...) {
  char szText[2048];
  char szLibrary[1024];
  szLibrary[0] = '\0';
  // For the other causes szLibrary stays empty, so one syslog format serves all three.
  if (cause == SERVMAN_CAUSE_LIBRARY) {
    // Read before anything else can touch the thread's last error.
    const int nCode = QLIBCErrGet();
    const char* pszFile = QLIBCErrorGetFile();
    const int nLine = QLIBCErrorGetLine();
    const char* pszReason = QLIBErrText();
    snprintf(szLibrary, sizeof(szLibrary), "[0x%04X %s:%d]%s%s", nCode, pszFile, nLine,
             pszReason[0] != '\0' ? " " : "", pszReason);
  }
  va_list args;
  va_start(args, format);
  vsnprintf(szText, sizeof(szText), format, args);
  va_end(args);
  // The finished text is an argument, not the format, so a percent sign in a service name is
  // logged as it stands.
  syslog(cause == SERVMAN_CAUSE_REQUEST ? LOG_NOTICE : LOG_ERR, "%s:%d %s%s", SERVMAN_SRC, line,
         szText, szLibrary);
}

// Like the four entry functions below, builds a fresh handler for each call, so no error code,
// cached text or list carries over from one request to the next.
void doServiceGet_v1(QIRO::APIRequest* request, QIRO::APIResponse* response) {
  ServiceManHandler handler(request, response);
  handler.HandleGetAction();
}

void doServiceControl_v1(QIRO::APIRequest* request, QIRO::APIResponse* response) {
  ServiceManHandler handler(request, response);
  handler.HandleControlAction();
}

void doPortInfoLoad_v1(QIRO::APIRequest* request, QIRO::APIResponse* response) {
  ServiceManHandler handler(request, response);
  handler.HandleLoadPortAction();
}

void doServiceConfGet_v1(QIRO::APIRequest* request, QIRO::APIResponse* response) {
  ServiceManHandler handler(request, response);
  handler.HandleConfGetAction();
}

void doServiceConfSet_v1(QIRO::APIRequest* request, QIRO::APIResponse* response) {
  ServiceManHandler handler(request, response);
  handler.HandleConfSetAction();
}

// The error code starts as unknown, not as success: a method that reaches Answer without setting
// WEBAPI_SERVICE_ERR_NONE reports an error. The request and response are borrowed and never
// deleted here.
ServiceManHandler::ServiceManHandler(QIRO::APIRequest* request, QIRO::APIResponse* response)
    : ServerFormHandler(nullptr),
      m_pRequest(request),
      m_pResponse(response),
      m_errCode(WEBAPI_SERVICE_ERR_UNKNOWN) {}

// Frees the two library objects that records of one request share; the JSON and vector members
// release themselves.
ServiceManHandler::~ServiceManHandler() {
  if (m_pFwDefinitions != nullptr) QIROFwServiceFree(m_pFwDefinitions);
  QLIBCSzListFree(m_pPortNames);
}

// The entry functions call the other Handle methods directly, so this override and the next have
// nothing to do.
void ServiceManHandler::HandleLoadAction() {}

void ServiceManHandler::HandleApplyAction() {}

// The success code is 2501, not 0, so m_errCode must be compared with the constant and never
// tested for zero. On an error `data` is dropped, and on success `detail` is ignored.
void ServiceManHandler::Answer(Json::Value data, const Json::Value& detail) {
  if (m_errCode == WEBAPI_SERVICE_ERR_NONE) {
    m_pResponse->SetSuccess(std::move(data));
  } else {
    m_pResponse->SetError(m_errCode, detail);
  }
}

const Json::Value& ServiceManHandler::ParamRef(const char* name) const {
  // Static, so that the reference returned for an absent parameter outlives the call. Being null,
  // it is no array, and JArrayContainStr finds nothing in it.
  static const Json::Value kAbsent;
  const auto& params = m_pRequest->Params();
  const auto it = params.find(name);
  return it == params.end() ? kAbsent : it->second;
}

// Walks the table up to its null row and returns the first match. The result points into the
// constant table, so it stays valid after the handler is gone.
const WEBAPI_SPECIAL_SERVICE* ServiceManHandler::GetSpecialService(const char* id,
                                                                  int32_t special) {
  if (id == nullptr) return nullptr;
  for (const WEBAPI_SPECIAL_SERVICE* pRow = gSpecialServTable; pRow->szId != nullptr; ++pRow) {
    // The WebDAV rows hold 0x10 | 0x02 = 0x12: asking for 0x10 leaves a bit set and goes on to the
    // name, while asking for 0x01 gives 0 and skips the row.
    if ((pRow->nSpecial & special) == 0) continue;
    // "NTPD-Server" finds its row because bIgnoreCase is 1 there, but "PGSQL" does not find
    // "pgsql".
    const int nDiff = pRow->bIgnoreCase ? strcasecmp(pRow->szId, id) : strcmp(pRow->szId, id);
    if (nDiff == 0) return pRow;
  }
  return nullptr;
}
