// A restart job of systemd's manager, followed to its JobRemoved signal
// (systemd sends a job's signals to the client that asked for it).
#include "unit_restart.h"

#include <string.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <utility>
#include <vector>

namespace appliance {
namespace live {
namespace {

// Asks systemd, over a bus connection of its own, to restart a unit and blocks until the job's
// result is known. RestartUnit subscribes first, then sends the request, then pumps the
// connection, which is what runs OnJobRemoved. The two share a Wait on RestartUnit's stack, where
// an empty result means that the job is still pending.
const char kSystemd[] = "org.freedesktop.systemd1";
const char kManagerPath[] = "/org/freedesktop/systemd1";
const char kManager[] = "org.freedesktop.systemd1.Manager";
const uint64_t kJobTimeoutUsec = 30ull * 1000 * 1000;

uint64_t NowUsec() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole microseconds, the unit sd_bus_wait takes: 5 s and 250,000,000 ns give 5,250,000.
  return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

struct Wait {
  std::string job;     // the job's object path, once known
  std::string result;  // its result, once removed
  // JobRemoved may come before RestartUnit's reply names the job.
  std::vector<std::pair<std::string, std::string>> early;
};

int OnJobRemoved(sd_bus_message* m, void* data, sd_bus_error*) {
  auto* wait = static_cast<Wait*>(data);
  uint32_t id = 0;
  const char *job = nullptr, *unit = nullptr, *result = nullptr;
  // The strings belong to the message, so Wait keeps copies. A signal that can't be read is
  // skipped and the wait goes on.
  if (sd_bus_message_read(m, "uoss", &id, &job, &unit, &result) < 0) return 0;
  if (!wait->job.empty()) {
    if (wait->job == job) wait->result = result;
  } else {
    wait->early.emplace_back(job, result);
  }
  return 0;
}

}  // namespace

bool RestartUnit(const std::string& unit, std::string* error) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) {
    *error = "cannot connect to the system bus: " + std::string(strerror(-r));
    return false;
  }
  Wait wait;
  sd_bus_error e{};  // SD_BUS_ERROR_NULL, without C's compound literal
  sd_bus_message* reply = nullptr;
  bool ok = false;
  // The match must be in place before the request goes out, or a quick job's signal could be
  // missed. It holds a pointer to wait until the bus is closed below, so no return may come before
  // that.
  r = sd_bus_match_signal(bus, nullptr, kSystemd, kManagerPath, kManager, "JobRemoved",
                          OnJobRemoved, &wait);
  if (r < 0) {
    *error = unit + ": cannot watch systemd's jobs: " + strerror(-r);
  } else if ((r = sd_bus_call_method(bus, kSystemd, kManagerPath, kManager, "RestartUnit", &e,
                                     &reply, "ss", unit.c_str(), "replace")) < 0) {
    *error = unit + ": restart refused: " +
             (e.name != nullptr ? std::string(e.name) + ": " + (e.message ? e.message : "")
                                : std::string(strerror(-r)));
  } else {
    const char* job = nullptr;
    if (sd_bus_message_read(reply, "o", &job) < 0) {
      *error = unit + ": systemd's answer to RestartUnit names no job";
    } else {
      wait.job = job;
      for (const auto& [removed, result] : wait.early) {
        if (removed == wait.job) wait.result = result;  // ended before the reply came
      }
      const uint64_t deadline = NowUsec() + kJobTimeoutUsec;
      // A positive return means something was processed and more may be queued, so the loop goes
      // round without sleeping. An idle bus reaches the wait, which gets the time left: 12 s in,
      // 18,000,000 microseconds. The deadline test before it keeps the unsigned subtraction from
      // wrapping.
      while (wait.result.empty()) {
        r = sd_bus_process(bus, nullptr);
        if (r > 0) continue;
        const uint64_t now = NowUsec();
        if (r < 0 || now >= deadline) break;
        sd_bus_wait(bus, deadline - now);
      }
      if (wait.result.empty()) {
        *error = unit + ": the restart job did not end within 30 s";
      } else if (wait.result != "done") {
        *error = unit + ": the restart job ended \"" + wait.result + "\"";
      } else {
        ok = true;
      }
    }
  }
  sd_bus_error_free(&e);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return ok;
}

}  // namespace live
}  // namespace appliance
