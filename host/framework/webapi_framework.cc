// The host framework classes that modules see: request, response and the
// handler base class.
#include "qiro_webapi.h"

namespace QIRO {

APIRequest::APIRequest() = default;
APIRequest::~APIRequest() = default;

// A name set twice keeps the last value.
void APIRequest::SetParam(const std::string& name, const Json::Value& value) {
  m_params[name] = value;
}

// Tests for the name, not the value: a parameter set to JSON null is present, and GetParam returns
// that null rather than the fallback.
bool APIRequest::HasParam(const std::string& name) const { return m_params.count(name) != 0; }

Json::Value APIRequest::GetParam(const std::string& name, const Json::Value& fallback) const {
  const auto it = m_params.find(name);
  return it == m_params.end() ? fallback : it->second;
}

APIResponse::APIResponse() = default;
APIResponse::~APIResponse() = default;

// The first answer wins. Once m_state has left kNone, a later success or error changes nothing but
// the count in m_extraAnswers.
void APIResponse::SetSuccess(const Json::Value& data) {
  if (m_state != State::kNone) {
    ++m_extraAnswers;
    return;
  }
  m_state = State::kSuccess;
  m_data = data;
}

// A refused value is not moved from, so the caller still holds it.
void APIResponse::SetSuccess(Json::Value&& data) {
  if (m_state != State::kNone) {
    ++m_extraAnswers;
    return;
  }
  m_state = State::kSuccess;
  m_data = std::move(data);
}

void APIResponse::SetError(int code, const Json::Value& detail) {
  if (m_state != State::kNone) {
    ++m_extraAnswers;
    return;
  }
  m_state = State::kError;
  m_code = code;
  m_detail = detail;
}

}  // namespace QIRO

ServerFormHandler::ServerFormHandler(const char* name) : m_pszName(name) {}
ServerFormHandler::~ServerFormHandler() = default;
// The base versions do no work: those returning int give 0, and the two actions leave everything
// as it was.
int ServerFormHandler::Process() { return 0; }
void ServerFormHandler::HandleLoadAction() {}
void ServerFormHandler::HandleApplyAction() {}
int ServerFormHandler::ExLock() { return 0; }
int ServerFormHandler::ShLock() { return 0; }
int ServerFormHandler::Authenticate() { return 0; }
