// The exported method table, the entry functions and the handler's frame.
#include "serviceman.h"

extern "C" {

const QIRO_API_TABLE_ENTRY gTable[6] = {
    {"QIRO.Core.Service", 1, "get", doServiceGet_v1},
    {"QIRO.Core.Service", 1, "control", doServiceControl_v1},
    {"QIRO.Core.Service.PortInfo", 1, "load", doPortInfoLoad_v1},
    {"QIRO.Core.Service.Conf", 1, "get", doServiceConfGet_v1},
    {"QIRO.Core.Service.Conf", 1, "set", doServiceConfSet_v1},
    {nullptr, 0, nullptr, nullptr},
};

const QIRO_API_TABLE_ENTRY* GetAPITable(void) { return gTable; }

// The rows above that change nothing; the host lets a viewer call these,
// and by GET. Every row not named here changes state.
const QIRO_API_METHOD_NAME gReadOnlyTable[4] = {
    {"QIRO.Core.Service", 1, "get"},
    {"QIRO.Core.Service.PortInfo", 1, "load"},
    {"QIRO.Core.Service.Conf", 1, "get"},
    {nullptr, 0, nullptr},
};

const QIRO_API_METHOD_NAME* GetAPIReadOnlyTable(void) { return gReadOnlyTable; }

}  // extern "C"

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

ServiceManHandler::ServiceManHandler(QIRO::APIRequest* request, QIRO::APIResponse* response)
    : ServerFormHandler(nullptr),
      m_pRequest(request),
      m_pResponse(response),
      m_errCode(WEBAPI_SERVICE_ERR_UNKNOWN) {}

ServiceManHandler::~ServiceManHandler() {}

void ServiceManHandler::HandleLoadAction() {}

void ServiceManHandler::HandleApplyAction() {}

void ServiceManHandler::Answer(const Json::Value& data, const Json::Value& detail) {
  if (m_errCode == WEBAPI_SERVICE_ERR_NONE) {
    m_pResponse->SetSuccess(data);
  } else {
    m_pResponse->SetError(m_errCode, detail);
  }
}
