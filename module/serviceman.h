// The service-administration module: its exported tables and the
// per-request handler that does all of its work.
//
// A ServiceManHandler lives for one request on the stack of the entry
// function that serves it, and uses the request and response it was given
// only on that thread. Everything a method obtains (JSON values, string
// lists, firewall definitions) is released before it returns, or with the
// handler when the request's records share it (the firewall definitions,
// the port-name list). The exported tables are constant.
#pragma once

#include <json/value.h>
#include <stdint.h>
#include <syslog.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qiro_firewall.h"
#include "qiro_ui.h"
#include "qiro_webapi.h"
#include "qlib_core.h"

#define SERVMAN_EXPORT __attribute__((visibility("default")))

// Copies `text` into `output` as snprintf(output, size, "%s", text) does:
// at most size - 1 bytes and a NUL. Does nothing when size is not positive.
void CopyCut(const char* text, char* output, int size);

// Puts `value` into `slot`, a null member of a copied empty record: only the
// payloads are exchanged (a full assignment also exchanges comments and
// offsets, which neither has).
inline void PutMember(Json::Value& slot, Json::Value value) { slot.swapPayload(value); }

// Calls visit(name, member) for each member of the object `record` in turn,
// `name` being the member name's own pointer: for records whose names are
// the module's constants held by reference, which are told apart by that
// pointer, so that a record's members are found by one walk rather than by
// a search each.
template <typename Visit>
void ForEachMember(Json::Value& record, Visit visit) {
  const auto itEnd = record.end();
  for (auto it = record.begin(); it != itEnd; ++it) {
    const char* pszKeyEnd = nullptr;
    visit(it.memberName(&pszKeyEnd), *it);
  }
}

// Makes the null `record` a copy of `shape`, an empty record whose member
// names are the module's constants, and calls fill(name, member) for each
// of its members (ForEachMember) to fill them in place. The copy goes
// straight into the record, with no temporary to swap in and destroy.
template <typename Fill>
void FillFromShape(Json::Value& record, const Json::Value& shape, Fill fill) {
  record.copyPayload(shape);
  ForEachMember(record, fill);
}

// Every log line of the module starts with "serviceman:LINE ".
#define SERVMAN_SRC "serviceman"

// What a failure report is about; the cause chooses the log priority.
enum _tag_WEBAPI_SERVICE_LOG_CAUSE {
  // A call of the core, service or firewall library failed: error priority;
  // the line ends with the library's "[0xCODE file:line]" and its reason.
  SERVMAN_CAUSE_LIBRARY = 0,
  // Another library failed, or the system holds data the module cannot use:
  // error priority.
  SERVMAN_CAUSE_SYSTEM = 1,
  // The request asked for something the module refuses or cannot do: notice
  // priority, since the appliance itself is fine.
  SERVMAN_CAUSE_REQUEST = 2,
};

// Writes one failure report: "serviceman:LINE ", the formatted text and, for
// SERVMAN_CAUSE_LIBRARY, the library's last error. Call it right after the
// failing call, before any other library call, so that the error is that
// call's. Every failure is reported once, where it happens.
void ServManLog(_tag_WEBAPI_SERVICE_LOG_CAUSE cause, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
#define SERVMAN_LOG(cause, ...) ServManLog((cause), __LINE__, __VA_ARGS__)

// More entries than any list parameter sensibly holds: the appliance has far
// fewer services and firewall definitions. Longer lists are refused before
// any work.
#define WEBAPI_SERVICE_MAX_LIST_ENTRIES 1024

enum {
  WEBAPI_SERVICE_ERR_UNKNOWN = 2500,
  WEBAPI_SERVICE_ERR_NONE = 2501,
  WEBAPI_SERVICE_ERR_BAD_PARAM = 2502,
  WEBAPI_SERVICE_ERR_FW_ENUM = 2503,
  WEBAPI_SERVICE_ERR_ACTION = 2505,
};

// How a service (or a firewall definition) is special; the bits of a row of
// gSpecialServTable. The control method gathers WEBAPI_SERVICE_FLAG_FW_HUP of
// the services whose action succeeded.
//
// Takes no start, stop or restart action here, and is listed only when the
// request asks for "allow_control".
#define WEBAPI_SPECIAL_NO_ACTION 0x01
// The firewall reloads its rules once all entries of a control request are done.
#define WEBAPI_SERVICE_FLAG_FW_HUP 0x02
// Listed without the support tests, with a fixed record (szDisplayName).
#define WEBAPI_SPECIAL_FIXED_RECORD 0x04
// Switched through the NTP configuration, never through the service library.
#define WEBAPI_SPECIAL_NTP_CONFIG 0x08
// Before every action, szPortKey gets szPortDefault when it has no value.
#define WEBAPI_SPECIAL_DEFAULT_PORT 0x10
// A firewall definition never offered for traffic control.
#define WEBAPI_SPECIAL_NO_TC 0x20

struct WEBAPI_SPECIAL_SERVICE {
  const char* szId;
  int32_t nSpecial;           // WEBAPI_SPECIAL_* and WEBAPI_SERVICE_FLAG_* bits
  int32_t bIgnoreCase;        // szId matches ignoring case; otherwise byte for byte
  const char* szPortKey;      // WEBAPI_SPECIAL_DEFAULT_PORT
  const char* szPortDefault;  // WEBAPI_SPECIAL_DEFAULT_PORT
  const char* szDisplayName;  // WEBAPI_SPECIAL_FIXED_RECORD
};

enum _tag_WEBAPI_SERVICE_JSON_TYPE {
  WEBAPI_SERVICE_JSON_STRING = 0,
  WEBAPI_SERVICE_JSON_BOOL = 1,
  WEBAPI_SERVICE_JSON_ARRAY = 2,
};

// The members of "additional" a listing may ask for.
#define WEBAPI_WANT_STATUS 0x01
#define WEBAPI_WANT_ALLOW_CONTROL 0x02
#define WEBAPI_WANT_PORT_INFO 0x04

struct WEBAPI_PROTO_WORD {
  const char* szWord;
  int32_t nValue;
};

extern "C" {
SERVMAN_EXPORT extern const QIRO_API_TABLE_ENTRY gTable[6];
SERVMAN_EXPORT extern const char* const gszNotSupActServList[1];
SERVMAN_EXPORT extern const char* const gszTcExcludeServList[6];
SERVMAN_EXPORT extern const WEBAPI_PROTO_WORD _wordProto[5];
SERVMAN_EXPORT const QIRO_API_TABLE_ENTRY* GetAPITable(void);
SERVMAN_EXPORT extern const QIRO_API_METHOD_NAME gReadOnlyTable[4];
SERVMAN_EXPORT const QIRO_API_METHOD_NAME* GetAPIReadOnlyTable(void);
SERVMAN_EXPORT extern const QIRO_API_METHOD_NAME gPlainReadTable[3];
SERVMAN_EXPORT const QIRO_API_METHOD_NAME* GetAPIPlainReadTable(void);
}

// The one table of the services and firewall definitions with special
// handling, ended by a row whose szId is null. Not exported.
extern const WEBAPI_SPECIAL_SERVICE gSpecialServTable[];

void doServiceGet_v1(QIRO::APIRequest* request, QIRO::APIResponse* response);
void doServiceControl_v1(QIRO::APIRequest* request, QIRO::APIResponse* response);
void doPortInfoLoad_v1(QIRO::APIRequest* request, QIRO::APIResponse* response);
void doServiceConfGet_v1(QIRO::APIRequest* request, QIRO::APIResponse* response);
void doServiceConfSet_v1(QIRO::APIRequest* request, QIRO::APIResponse* response);

class ServiceManHandler : public ServerFormHandler {
 public:
  ServiceManHandler(QIRO::APIRequest* request, QIRO::APIResponse* response);
  void HandleLoadAction() override;
  void HandleApplyAction() override;
  ~ServiceManHandler() override;

  // The five methods of the table; each answers its request exactly once.
  void HandleGetAction();
  void HandleControlAction();
  void HandleLoadPortAction();
  void HandleConfGetAction();
  void HandleConfSetAction();

  // Request and JSON parameter helpers.
  bool CheckReqParam(const char* name, _tag_WEBAPI_SERVICE_JSON_TYPE type);
  bool CheckJsonParam(const Json::Value& object, const char* member,
                      _tag_WEBAPI_SERVICE_JSON_TYPE type);
  bool JArrayContainStr(const char* word, const Json::Value& array);
  bool ConvertJArrayToList(const Json::Value& value, QLIBSZLIST** list);
  bool IsSupportAction(const char* service);
  // Refuses a parameter value that no sensible request holds: a list of more
  // than WEBAPI_SERVICE_MAX_LIST_ENTRIES entries, or a text with a NUL
  // character (a C string would cut it short). On refusal stores
  // WEBAPI_SERVICE_ERR_BAD_PARAM, logs the reason, sets `reason` to it and
  // returns false; the caller answers.
  bool CheckParamBounds(const char* name, const Json::Value& value, Json::Value& reason);

  // The row of gSpecialServTable that gives `id` the special handling
  // `special` (one bit), or null.
  const WEBAPI_SPECIAL_SERVICE* GetSpecialService(const char* id, int32_t special);

  // Service listing and records.
  bool EnumService(QLIBSZLIST** list);
  // 1 when the service passes the listing's support tests (with `one_click`
  // also the one-step test), 0 when it does not, -1 when a test fails (logged).
  int GetServSupport(const char* service, bool one_click);
  bool FillServiceObject(const char* service, Json::Value& record);
  // The empty record of this request's service records: `wanted` is its
  // WantedAdditional(), the same for every record of a request.
  const Json::Value& ServiceShape(int wanted);
  bool FillPgsqlObject(const char* service, Json::Value& record);
  // Writes the status into `status`, the record's member of "additional".
  bool GetServStatus(const char* service, Json::Value& status);
  // Fills `ports`, the record's null "port_info" member of `additional`, or
  // removes it from `additional` when the service has no port definitions.
  bool GetServPort(const char* service, Json::Value& additional, Json::Value& ports);

  // Display names.
  int GetDisplayName(const char* service, char* output, int size);
  int Geti18nName(const char* module, const char* section, const char* key, char* output,
                  int size);

  // Service control.
  bool DoServAction(const Json::Value& entry, int& flags, Json::Value& failures);
  void DoServiceRestart(int flags);
  void SetDefaultValue(const char* key, const char* value);
  bool SetNTPEnabled(bool enable);

  // Port-info records and listing.
  void FillPortInfoObject(const _tag_qiro_firewall_service_* definition, Json::Value& object);
  const char* ProtocolToStr(int32_t protocol);
  // Appends the list's texts, ordered by port, to `array` (null or an array);
  // an empty list leaves it as it is.
  void ConvertListToJArray(QLIBSZLIST* list, Json::Value& array);
  // The empty record to copy for a port-info object with `src_ports` and
  // `dst_ports` port texts: one whose arrays have those lengths when such a
  // record came before in the request, else one with null arrays.
  const Json::Value& PortInfoShape(size_t src_ports, size_t dst_ports);
  bool IsQuerytype(const _tag_qiro_firewall_service_* definition, bool port_forward,
                   bool traffic_control);
  bool IsSupportTc(const char* id);

  int ErrorCode() const { return m_errCode; }

  // The members of "additional" that the request asks for, WEBAPI_WANT_*
  // bits; read from the parameter once per request.
  int WantedAdditional();

 private:
  // The single exit: success with `data` when m_errCode is
  // WEBAPI_SERVICE_ERR_NONE, otherwise the code with `detail`. The data is
  // handed to the response, not copied.
  void Answer(Json::Value data, const Json::Value& detail);
  // The request's parameter `name` without a copy; null when absent.
  const Json::Value& ParamRef(const char* name) const;

  QIRO::APIRequest* m_pRequest;
  QIRO::APIResponse* m_pResponse;
  int m_errCode;
  // The module texts of the request's language, copied once per request.
  Json::Value m_jModuleTexts;
  bool m_bModuleTextsLoaded = false;
  // The texts of the modules' sections looked up in this request (null when
  // they are not an object), the first kMaxI18nSections of them.
  struct I18nSection {
    std::string strModule;
    std::string strSection;
    const Json::Value* pKeys;
  };
  static constexpr size_t kMaxI18nSections = 8;
  std::vector<I18nSection> m_vecI18nSections;
  // The firewall definitions the records of this request share; freed with
  // the handler.
  _tag_qiro_firewall_service_* m_pFwDefinitions = nullptr;
  // The list that holds one record's port names at a time (GetServPort),
  // emptied after each record; freed with the handler.
  QLIBSZLIST* m_pPortNames = nullptr;
  // A port-info record with every member and no values, built at the first
  // record of the request; and, for each pair of port-list lengths that more
  // than one record of the request has, such a record whose arrays hold that
  // many null elements (keyed as PortInfoShape does; null until the second
  // record). A record is a copy of one, filled in place.
  Json::Value m_jPortInfoShape;
  std::vector<std::pair<size_t, Json::Value>> m_vecPortInfoShapes;
  // A service record with no values: the three members every record has
  // and, when the request asks for any, "additional" with the wanted members;
  // built at the first record of the request (ServiceShape).
  Json::Value m_jServiceShape;
  // WEBAPI_WANT_* bits of the request's "additional"; -1 until read.
  int m_nWanted = -1;
  // The string bundles of the sections looked up in this request (the first
  // kMaxI18nSections of them), kept as the module texts are: names of one
  // section share one.
  std::vector<std::pair<std::string, std::unique_ptr<StringBundle>>> m_vecBundles;
};
