// qiro-unit-setting enable|disable NAME.service: changes a unit's start
// setting over the system bus (EnableUnitFiles or DisableUnitFiles, then
// Reload). Run as root by the package's helper units on behalf of the
// unprivileged server; the polkit rule decides which units that may be.
// Exit status 0 on success, 1 when systemd refuses or fails, 2 for a bad
// command line.
#include <stdio.h>
#include <string.h>

#include <systemd/sd-bus.h>

#include <string>

#include "registry.h"

namespace {

int Fail(const char* unit, const char* step, const sd_bus_error& error, int r) {
  fprintf(stderr, "qiro-unit-setting: %s: %s: %s\n", unit, step,
          error.message != nullptr ? error.message : strerror(-r));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (strcmp(argv[1], "enable") != 0 && strcmp(argv[1], "disable") != 0) ||
      !appliance::ValidUnitName(argv[2])) {
    fprintf(stderr, "usage: qiro-unit-setting enable|disable NAME.service\n");
    return 2;
  }
  const bool enable = strcmp(argv[1], "enable") == 0;
  const char* unit = argv[2];
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) {
    fprintf(stderr, "qiro-unit-setting: cannot reach the system bus: %s\n", strerror(-r));
    return 1;
  }
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, without C's compound literal
  const char* names[] = {unit, nullptr};
  r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.systemd1",
                                     "/org/freedesktop/systemd1",
                                     "org.freedesktop.systemd1.Manager",
                                     enable ? "EnableUnitFiles" : "DisableUnitFiles");
  if (r >= 0) r = sd_bus_message_append_strv(call, const_cast<char**>(names));
  if (r >= 0) r = enable ? sd_bus_message_append(call, "bb", 0, 0) : sd_bus_message_append(call, "b", 0);
  if (r >= 0) r = sd_bus_call(bus, call, 30 * 1000 * 1000, &error, &reply);
  int status = 0;
  if (r < 0) {
    status = Fail(unit, enable ? "enable" : "disable", error, r);
  } else {
    sd_bus_error_free(&error);
    r = sd_bus_call_method(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                           "org.freedesktop.systemd1.Manager", "Reload", &error, nullptr, "");
    if (r < 0) status = Fail(unit, "reload", error, r);
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  if (status == 0) printf("%s: %sd\n", unit, enable ? "enable" : "disable");
  return status;
}
