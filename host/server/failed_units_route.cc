/*
 * Serves one GET route that asks the service library for failed units and turns its string list
 * into a JSON answer, or into a host error if the list cannot be had.
 */
#include "failed_units_route.h"

#include <chrono>
#include <string>

#include "access_log.h"
#include "dispatch.h"
#include "qlib_core.h"
#include "qiro_request.h"
#include "qlib_failed_units.h"

namespace host {
namespace {

HttpResponse AnswerFailedUnits(const HttpRequest& req) {
  const auto started = std::chrono::steady_clock::now();
  Json::Value answer;
  // The libraries are asked within a request of their own, as every call is.
  const QiroRequestScope scope("");
  // The call below gets this pointer's address and may change it, so reading and freeing use its
  // value after the call.
  QLIBSZLIST* list = QLIBCSzListAlloc(8);
  if (list != nullptr && QLIBServiceFailedUnitsGet(&list) == 0) {
    // Typed as an array so that no failed units encode as [] and not null.
    Json::Value units(Json::arrayValue);
    for (int i = 0; i < list->nCount; ++i) {
      // append copies the text, so the list can be freed before the answer is encoded.
      if (const char* unit = QLIBCSzListGet(list, i)) units.append(unit);
    }
    answer["success"] = true;
    answer["data"]["units"] = units;
  } else {
    answer = HostError(kModuleFailed, "the failed units cannot be listed");
  }
  if (list != nullptr) QLIBCSzListFree(list);
  LogAccess(req, nullptr, AnswerCode(answer), MsSince(started));
  HttpResponse response;
  response.status = HttpStatusOf(answer);
  response.body = EncodeAnswer(answer) + "\n";
  return response;
}

}  // namespace

void AddFailedUnitsRoute(RouteTable* table) {
  Route route;
  route.path = "/host/failed-units";
  route.verbs = {"GET"};
  route.handler = AnswerFailedUnits;
  table->routes.push_back(std::move(route));
}

}  // namespace host
