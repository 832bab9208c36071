// The web-API host framework as a module sees it: the request, the response,
// the handler base class and the row type of a module's method table.
//
// The host owns every APIRequest and APIResponse; a module borrows them for
// the duration of one entry-function call and must not keep them. Each
// request has its own pair, used from the one thread that calls the entry
// function, so the objects need no locking.
#pragma once

#include <json/value.h>

#include <map>
#include <string>
#include <utility>

#include "qiro_export.h"

namespace QIRO {

// The named parameters of one request, each already decoded as JSON.
class QIRO_PLATFORM_API APIRequest {
 public:
  APIRequest();
  ~APIRequest();

  // Adds or replaces a parameter. Used by the host while decoding a request.
  void SetParam(const std::string& name, const Json::Value& value);

  // True when the request carries a parameter of that name.
  bool HasParam(const std::string& name) const;

  // A copy of the parameter's value, or a copy of `fallback` when absent.
  Json::Value GetParam(const std::string& name, const Json::Value& fallback) const;

  const std::map<std::string, Json::Value>& Params() const { return m_params; }

 private:
  std::map<std::string, Json::Value> m_params;
};

// Records the one answer of a request. A second SetSuccess or SetError is a
// programming error of the module: the first answer is kept and the extra
// call is counted so that the host can report it.
class QIRO_PLATFORM_API APIResponse {
 public:
  enum class State { kNone, kSuccess, kError };

  APIResponse();
  ~APIResponse();

  void SetSuccess(const Json::Value& data);
  // The same, taking the data over instead of copying it.
  void SetSuccess(Json::Value&& data);
  void SetError(int code, const Json::Value& detail);

  State GetState() const { return m_state; }
  const Json::Value& Data() const { return m_data; }
  // For the host once the module has returned: hands the data over without
  // a copy and leaves null in its place.
  Json::Value TakeData() { return std::move(m_data); }
  int ErrorCode() const { return m_code; }
  const Json::Value& ErrorDetail() const { return m_detail; }
  // Number of answers given beyond the first; anything but 0 is a module bug.
  int ExtraAnswers() const { return m_extraAnswers; }

 private:
  State m_state = State::kNone;
  Json::Value m_data;
  int m_code = 0;
  Json::Value m_detail;
  int m_extraAnswers = 0;
};

}  // namespace QIRO

// Base class of a module's per-request handler. The slot order of the
// virtual operations is part of the binary interface between host and
// module and must not change.
class QIRO_PLATFORM_API ServerFormHandler {
 public:
  explicit ServerFormHandler(const char* name);
  virtual int Process();
  virtual void HandleLoadAction();
  virtual void HandleApplyAction();
  virtual ~ServerFormHandler();
  virtual int ExLock();
  virtual int ShLock();
  virtual int Authenticate();

  ServerFormHandler(const ServerFormHandler&) = delete;
  ServerFormHandler& operator=(const ServerFormHandler&) = delete;

 protected:
  const char* m_pszName;
};

// One row of a module's method table; a row of all zeros ends the table.
typedef void (*QIRO_API_ENTRY_FUNC)(QIRO::APIRequest* request, QIRO::APIResponse* response);

struct QIRO_API_TABLE_ENTRY {
  const char* szApi;
  int nVersion;
  const char* szMethod;
  QIRO_API_ENTRY_FUNC pfnEntry;
};

// The one symbol the host looks up in a module.
typedef const QIRO_API_TABLE_ENTRY* (*QIRO_GET_API_TABLE_FUNC)(void);
#define QIRO_GET_API_TABLE_SYMBOL "GetAPITable"

// One method of a module's table named by API, version and method; a row of
// zeros ends a list of them.
struct QIRO_API_METHOD_NAME {
  const char* szApi;
  int nVersion;
  const char* szMethod;
};

// A module's optional second symbol: the methods of its table that change
// nothing. Those may be called by any role and by GET; every method a
// module does not name here (all of them, for a module without the symbol)
// changes state, answers only POST and only an administrator. A name that
// is not in the module's table is a load error.
typedef const QIRO_API_METHOD_NAME* (*QIRO_GET_READ_ONLY_TABLE_FUNC)(void);
#define QIRO_GET_READ_ONLY_TABLE_SYMBOL "GetAPIReadOnlyTable"

// One method of a module's table and the work one call of it costs in the
// host's per-request budget, where one record of a listed entry is 1; a row
// of zeros ends the list.
struct QIRO_API_METHOD_WORK {
  const char* szApi;
  int nVersion;
  const char* szMethod;
  int nWork;  // 1 to 4096
};

// A module's optional third symbol: the methods of its table whose one call
// costs more than one record (a lookup in the kernel's tables, a log read),
// so that a batch of them meets the request's budget as soon as the same
// work asked as list entries would. A method not named costs 1 a call, times
// the lengths of its list parameters. A name that is not in the module's
// table, or work outside 1..4096, is a load error.
typedef const QIRO_API_METHOD_WORK* (*QIRO_GET_WORK_TABLE_FUNC)(void);
#define QIRO_GET_WORK_TABLE_SYMBOL "GetAPIWorkTable"

// A module's optional fourth symbol: the read-only methods of its table
// that only read the system's files and state through the system libraries
// and do no more (no daemon asked, no log or journal read, no work beyond a
// short answer). The host may try these where it must never wait (its
// network threads), under the libraries' no-wait mode (qiro_request.h),
// and makes the call again where waiting is fine when anything would have
// waited. A name that is not in the module's table or not in its read-only
// table is a load error.
typedef const QIRO_API_METHOD_NAME* (*QIRO_GET_PLAIN_READ_TABLE_FUNC)(void);
#define QIRO_GET_PLAIN_READ_TABLE_SYMBOL "GetAPIPlainReadTable"
