// The service-administration module: its exported tables and the
// per-request handler that does all of its work.
//
// A ServiceManHandler lives for one request on the stack of the entry
// function that serves it, and uses the request and response it was given
// only on that thread. Everything a method obtains (JSON values, string
// lists, firewall definitions) is released before it returns. The exported
// tables are constant.
#pragma once

#include <json/value.h>
#include <stdint.h>
#include <syslog.h>

#include <string>

#include "qiro_firewall.h"
#include "qiro_webapi.h"
#include "qlib_core.h"

#define SERVMAN_EXPORT __attribute__((visibility("default")))

// Every log line of the module starts with "serviceman:LINE ".
#define SERVMAN_SRC "serviceman"
#define SERVMAN_LOG(...) syslog(LOG_ERR, __VA_ARGS__)

enum {
  WEBAPI_SERVICE_ERR_UNKNOWN = 2500,
  WEBAPI_SERVICE_ERR_NONE = 2501,
  WEBAPI_SERVICE_ERR_BAD_PARAM = 2502,
  WEBAPI_SERVICE_ERR_FW_ENUM = 2503,
  WEBAPI_SERVICE_ERR_ACTION = 2505,
};

// The firewall reloads its rules once all entries of a control request are done.
#define WEBAPI_SERVICE_FLAG_FW_HUP 2

enum _tag_WEBAPI_SERVICE_JSON_TYPE {
  WEBAPI_SERVICE_JSON_STRING = 0,
  WEBAPI_SERVICE_JSON_BOOL = 1,
  WEBAPI_SERVICE_JSON_ARRAY = 2,
};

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
}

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

  // Service listing and records.
  bool EnumService(QLIBSZLIST** list);
  bool FillServiceObject(const char* service, Json::Value& record);
  bool FillPgsqlObject(const char* service, Json::Value& record);
  bool GetServStatus(const char* service, Json::Value& additional);
  bool GetServPort(const char* service, Json::Value& additional);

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
  void ConvertListToJArray(QLIBSZLIST* list, Json::Value& array);
  bool IsQuerytype(const _tag_qiro_firewall_service_* definition, bool port_forward,
                   bool traffic_control);
  bool IsSupportTc(const char* id);

  int ErrorCode() const { return m_errCode; }

 private:
  // The single exit: success with `data` when m_errCode is
  // WEBAPI_SERVICE_ERR_NONE, otherwise the code with `detail`.
  void Answer(const Json::Value& data, const Json::Value& detail);

  QIRO::APIRequest* m_pRequest;
  QIRO::APIResponse* m_pResponse;
  int m_errCode;
  // The module texts, copied once per request for the language they are in.
  Json::Value m_jModuleTexts;
  std::string m_strModuleTextsLang;
  bool m_bModuleTextsLoaded = false;
};
