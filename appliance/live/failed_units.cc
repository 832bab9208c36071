/*
 * Asks systemd which units have failed and appends to the caller's list the failed services that
 * the registry does not name. FailedUnits makes the D-Bus call and gives every failed unit in
 * systemd's order; QLIBServiceFailedUnitsGet loads the registry, then filters and sorts. A failed
 * call leaves a note and an error code, which the outer function records before returning -1. All
 * calls share one bus connection.
 */
#include "live/failed_units.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>

#include "faults.h"
#include "last_error.h"
#include "live/bus.h"
#include "qlib_failed_units.h"
#include "registry.h"
#include "string_list.h"

namespace appliance {
namespace live {
namespace {

constexpr std::chrono::milliseconds kListTimeout{5000};

// The connection, made on the first question; the Bus object is safe to
// share between threads.
Bus& FailedUnitsBus() {
  // Threads that arrive together on the first call wait here until one of them has made the
  // connection.
  static std::once_flag once;
  static std::unique_ptr<Bus> bus;
  std::call_once(once, [] { bus = Bus::Start(Bus::Options{"", "qiro-failed-units"}); });
  return *bus;
}

}  // namespace

int FailedUnits(std::vector<std::string>* names) {
  const BusMethod list{"org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                       "org.freedesktop.systemd1.Manager", "ListUnitsFiltered"};
  std::vector<std::string> found;
  const BusResult result = FailedUnitsBus().Call(
      list,
      [](sd_bus_message* call) {
        // sd-bus finds the end of the array by its null entry. The cast only satisfies the char**
        // parameter.
        const char* states[] = {"failed", nullptr};
        return sd_bus_message_append_strv(call, const_cast<char**>(states));
      },
      [&found](sd_bus_message* reply) {
        int r = sd_bus_message_enter_container(reply, 'a', "(ssssssouso)");
        if (r < 0) return r;
        const char *name, *description, *load, *active, *sub, *following, *job_type, *job_path;
        const char* path;
        uint32_t job_id = 0;
        // Above 0 is one more unit, 0 the end of the array, below 0 an error. The variables must
        // match the signature's ten fields in order. The strings point into the reply, so the name
        // is copied.
        while ((r = sd_bus_message_read(reply, "(ssssssouso)", &name, &description, &load, &active,
                                        &sub, &following, &path, &job_id, &job_type,
                                        &job_path)) > 0) {
          found.emplace_back(name);
        }
        if (r < 0) return r;
        return sd_bus_message_exit_container(reply);
      },
      kListTimeout);
  if (!result.ok) {
    SetNote(kErrService, "ListUnitsFiltered failed: " + result.Text());
    return kErrService;
  }
  *names = std::move(found);
  return 0;
}

}  // namespace live
}  // namespace appliance

int QLIBServiceFailedUnitsGet(QLIBSZLIST** list) {
  if (appliance::FaultHit("QLIBServiceFailedUnitsGet", nullptr, __FILE__, __LINE__)) return -1;
  if (list == nullptr || *list == nullptr) {
    appliance::RecordError(appliance::kErrBadArgument, __FILE__, __LINE__);
    return -1;
  }
  int code = 0;
  const auto registry = appliance::LoadRegistry(&code);
  if (registry == nullptr) {
    appliance::RecordError(code, __FILE__, __LINE__);
    return -1;
  }
  std::set<std::string> known;
  for (const appliance::ServiceDefinition& service : registry->services) {
    // Services without a unit are left out, so that `known` stays empty when no service has one.
    if (!service.unit.empty()) known.insert(service.unit);
  }
  // A root whose services are all the stand-in's own never reaches systemd.
  if (known.empty()) return 0;
  std::vector<std::string> failed;
  code = appliance::live::FailedUnits(&failed);
  if (code != 0) {
    appliance::RecordError(code, __FILE__, __LINE__);
    return -1;
  }
  std::sort(failed.begin(), failed.end());
  const std::string suffix = ".service";
  for (const std::string& unit : failed) {
    // The size test keeps the subtraction from wrapping and turns away a bare ".service". For
    // "cron.service" (12 bytes) the comparison starts at 4; "ssh.socket" is dropped.
    const bool service = unit.size() > suffix.size() &&
                         unit.compare(unit.size() - suffix.size(), suffix.size(), suffix) == 0;
    if (!service || known.count(unit) != 0) continue;
    // Names pushed before a failure stay in the caller's list.
    if (QLIBCSzListPush(list, unit.c_str()) < 0) {
      appliance::RecordError(appliance::kErrNoMemory, __FILE__, __LINE__);
      return -1;
    }
  }
  return 0;
}
