#include "systemd_units.h"

#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include "bus.h"
#include "journal.h"
#include "change_feed.h"
#include "last_error.h"
#include "mutex.h"
#include "qiro_changes.h"

namespace appliance {
namespace live {
namespace {

using std::chrono::milliseconds;

const char kSystemd[] = "org.freedesktop.systemd1";
const char kManagerPath[] = "/org/freedesktop/systemd1";
const char kManager[] = "org.freedesktop.systemd1.Manager";
const char kUnitInterface[] = "org.freedesktop.systemd1.Unit";
const char kServiceInterface[] = "org.freedesktop.systemd1.Service";
const char kUnitPathPrefix[] = "/org/freedesktop/systemd1/unit";
// A plain call (a property read, a job's start) answers quickly; a Reload
// reads every unit file again.
constexpr milliseconds kCallTimeout{10000};
constexpr milliseconds kReloadTimeout{60000};
// Lines of the journal quoted in the system log when a start fails.
constexpr int kFailureLogLines = 5;
// Finished jobs kept for a caller that has not yet looked for its own.
constexpr size_t kFinishedJobsKept = 256;

// The unit properties the mirror keeps.
struct UnitState {
  std::string load_state, active_state, sub_state, unit_file_state, result, type;
  uint64_t main_pid = 0;
  uint64_t active_enter_us = 0;
  uint64_t n_restarts = 0;
  int64_t exec_main_code = 0;
  int64_t exec_main_status = 0;
  uint64_t exec_main_exit_us = 0;
  uint64_t exec_main_pid = 0;
  bool condition_result = true;  // false: the last start was skipped by a condition
};

void Apply(const PropertyMap& p, UnitState* s) {
  const auto text = [&](const char* name, std::string* field) {
    if (p.count(name) != 0) *field = PropertyString(p, name, *field);
  };
  const auto number = [&](const char* name, uint64_t* field) {
    if (p.count(name) != 0) *field = PropertyUnsigned(p, name, *field);
  };
  const auto signed_number = [&](const char* name, int64_t* field) {
    if (p.count(name) != 0) *field = PropertySigned(p, name, *field);
  };
  text("LoadState", &s->load_state);
  text("ActiveState", &s->active_state);
  text("SubState", &s->sub_state);
  text("UnitFileState", &s->unit_file_state);
  text("Result", &s->result);
  text("Type", &s->type);
  number("MainPID", &s->main_pid);
  number("ActiveEnterTimestamp", &s->active_enter_us);
  number("NRestarts", &s->n_restarts);
  signed_number("ExecMainCode", &s->exec_main_code);
  signed_number("ExecMainStatus", &s->exec_main_status);
  number("ExecMainExitTimestamp", &s->exec_main_exit_us);
  number("ExecMainPID", &s->exec_main_pid);
  if (p.count("ConditionResult") != 0) {
    s->condition_result = PropertyBool(p, "ConditionResult", s->condition_result);
  }
}

std::string UnitPath(const std::string& unit) {
  char* path = nullptr;
  if (sd_bus_path_encode(kUnitPathPrefix, unit.c_str(), &path) < 0) return "";
  std::string out = path;
  free(path);
  return out;
}

// A bus failure as an error code with its note: refusals by polkit or
// systemd are access errors, a unit systemd does not have is not found.
int NoteBusFailure(const std::string& unit, const char* what, const BusResult& r) {
  int code = kErrIo;
  if (r.name == "org.freedesktop.DBus.Error.AccessDenied" ||
      r.name == "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired" ||
      r.name == "org.freedesktop.systemd1.UnitMasked") {
    code = kErrAccess;
  } else if (r.name == "org.freedesktop.systemd1.NoSuchUnit" ||
             r.name == "org.freedesktop.systemd1.LoadFailed") {
    code = kErrNotFound;
  } else if (r.name == "org.freedesktop.DBus.Error.NoReply" ||
             r.name == "org.freedesktop.DBus.Error.Timeout") {
    code = kErrTimeout;
  }
  const std::string text = "unit " + unit + ": " + what + ": " + r.Text();
  syslog(LOG_ERR, "%s", text.c_str());
  SetNote(code, text);
  return code;
}

class Units {
 public:
  static Units& Get() {
    static Units units;
    return units;
  }

  // The mirrored state of `unit`, read from systemd the first time.
  int Read(const std::string& unit, UnitState* out) {
    if (!bus_->connected()) {
      return NoteBusFailure(unit, "reading its state",
                            BusResult{false, "", "not connected to the system bus"});
    }
    {
      qiro::MutexLock lock(&mu_);
      const auto it = units_.find(unit);
      if (it != units_.end() && it->second.filled) {
        *out = it->second.state;
        return 0;
      }
    }
    const int code = Fill(unit);
    if (code != 0) return code;
    qiro::MutexLock lock(&mu_);
    *out = units_[unit].state;
    return 0;
  }

  // Reads every mirrored property of `unit` now and waits for it.
  int Fill(const std::string& unit) {
    const std::string path = UnitPath(unit);
    if (path.empty()) {
      return NoteBusFailure(unit, "reading its state", BusResult{false, "", "bad unit name"});
    }
    Track(unit, path);
    PropertyMap unit_props, service_props;
    BusResult r = bus_->GetAll(kSystemd, path, kUnitInterface, &unit_props, kCallTimeout);
    if (!r.ok) return NoteBusFailure(unit, "reading its state", r);
    // A unit systemd does not have has no service properties to read.
    if (PropertyString(unit_props, "LoadState") != "not-found") {
      r = bus_->GetAll(kSystemd, path, kServiceInterface, &service_props, kCallTimeout);
      if (!r.ok) return NoteBusFailure(unit, "reading its state", r);
    }
    {
      qiro::MutexLock lock(&mu_);
      Entry& entry = units_[unit];
      Apply(unit_props, &entry.state);
      Apply(service_props, &entry.state);
      entry.filled = true;
      changed_.SignalAll();
    }
    NoteChanged(QIRO_CHANGED_SERVICES);
    return 0;
  }

  // Starts job `method` (StartUnit, StopUnit, RestartUnit) for `unit` in
  // mode "replace" and waits for its end; `*result` is JobRemoved's result
  // ("done", "failed", "timeout", ...).
  int RunJob(const std::string& unit, const char* method, const char* what, std::string* result) {
    std::string job;
    const BusResult r = bus_->Call(
        BusMethod{kSystemd, kManagerPath, kManager, method},
        [&](sd_bus_message* m) { return sd_bus_message_append(m, "ss", unit.c_str(), "replace"); },
        [&](sd_bus_message* reply) {
          const char* path = nullptr;
          const int e = sd_bus_message_read(reply, "o", &path);
          if (e >= 0) job = path;
          return e;
        },
        kCallTimeout);
    if (!r.ok) return NoteBusFailure(unit, what, r);
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(kJobTimeoutMs);
    qiro::MutexLock lock(&mu_);
    for (;;) {
      const auto it = finished_.find(job);
      if (it != finished_.end()) {
        *result = it->second;
        finished_.erase(it);
        return 0;
      }
      if (!changed_.WaitUntil(&mu_, deadline) && std::chrono::steady_clock::now() >= deadline) {
        const std::string text = "unit " + unit + ": " + what + ": the job did not end within " +
                                 std::to_string(kJobTimeoutMs / 1000) + " s";
        syslog(LOG_ERR, "%s", text.c_str());
        SetNote(kErrTimeout, text);
        return kErrTimeout;
      }
    }
  }

  // Waits up to `window` for `unit` to fail; true when it did.
  bool FailsWithin(const std::string& unit, milliseconds window) {
    const auto deadline = std::chrono::steady_clock::now() + window;
    qiro::MutexLock lock(&mu_);
    for (;;) {
      const UnitState& s = units_[unit].state;
      if (s.active_state == "failed" ||
          (s.active_state == "activating" && s.sub_state == "auto-restart")) {
        return true;
      }
      if (!changed_.WaitUntil(&mu_, deadline) && std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
    }
  }

  UnitBusCounters Counters() const { return {bus_->calls_made(), bus_->signals_seen()}; }

  Bus& bus() { return *bus_; }

 private:
  Units() {
    bus_ = Bus::Start(Bus::Options{});
    bus_->AddMatch(std::string("type='signal',sender='") + kSystemd + "',path='" + kManagerPath +
                       "',interface='" + kManager + "',member='JobRemoved'",
                   [this](sd_bus_message* m) { OnJobRemoved(m); });
    bus_->AddMatch(std::string("type='signal',sender='") + kSystemd + "',path='" + kManagerPath +
                       "',interface='" + kManager + "',member='UnitFilesChanged'",
                   [this](sd_bus_message*) { RefreshAll(); });
    bus_->AddMatch(std::string("type='signal',sender='") + kSystemd + "',path='" + kManagerPath +
                       "',interface='" + kManager + "',member='Reloading'",
                   [this](sd_bus_message* m) {
                     int starting = 0;
                     if (sd_bus_message_read(m, "b", &starting) >= 0 && !starting) RefreshAll();
                   });
    // systemd taking its name again (after it re-executed, or after the bus
    // restarted and it connected later than we did) is a fresh start too.
    bus_->AddMatch(std::string("type='signal',sender='org.freedesktop.DBus',"
                               "member='NameOwnerChanged',arg0='") + kSystemd + "'",
                   [this](sd_bus_message* m) {
                     const char* name = nullptr;
                     const char* before = nullptr;
                     const char* after = nullptr;
                     if (sd_bus_message_read(m, "sss", &name, &before, &after) >= 0 &&
                         after != nullptr && after[0] != '\0') {
                       Resync();
                     }
                   });
    bus_->OnConnect([this] { Resync(); });
  }

  // On the bus thread, after a connection or a new systemd: subscribe (without
  // a subscriber systemd sends no unit or job signals) and read every unit
  // again, since whatever happened meanwhile was not signalled to us.
  void Resync() {
    bus_->CallAsync(BusMethod{kSystemd, kManagerPath, kManager, "Subscribe"}, nullptr,
                    [](sd_bus_message*, const BusResult& r) {
                      if (!r.ok) syslog(LOG_ERR, "systemd: Subscribe: %s", r.Text().c_str());
                    },
                    kCallTimeout);
    {
      // What the mirror holds may be stale: a lookup before the refresh
      // below has read a unit reads it itself.
      qiro::MutexLock lock(&mu_);
      for (auto& entry : units_) entry.second.filled = false;
    }
    RefreshAll();
    NoteChanged(QIRO_CHANGED_ALL);
  }

  struct Entry {
    UnitState state;
    bool filled = false;
    bool refreshing = false;  // a refresh is on its way
    bool again = false;       // another one is wanted after it
    int match = 0;
  };

  // Watches the unit's PropertiesChanged from now on (once per unit).
  void Track(const std::string& unit, const std::string& path) {
    {
      qiro::MutexLock lock(&mu_);
      Entry& entry = units_[unit];
      if (entry.match != 0) return;
      entry.match = -1;
    }
    const int id = bus_->AddMatch(
        std::string("type='signal',sender='") + kSystemd + "',path='" + path +
            "',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'",
        [this, unit](sd_bus_message* m) { OnPropertiesChanged(unit, m); });
    qiro::MutexLock lock(&mu_);
    units_[unit].match = id;
  }

  // On the bus thread: the values systemd sent are applied at once; what it
  // only declared changed is read again.
  void OnPropertiesChanged(const std::string& unit, sd_bus_message* m) {
    std::string interface;
    PropertyMap changed;
    std::vector<std::string> invalidated;
    if (ReadPropertiesChanged(m, &interface, &changed, &invalidated) < 0) return;
    {
      qiro::MutexLock lock(&mu_);
      Entry& entry = units_[unit];
      Apply(changed, &entry.state);
      changed_.SignalAll();
    }
    // The start setting is not among the values sent; a change of state may
    // come with one (a unit that was enabled and started), so it is read too.
    Refresh(unit);
    NoteChanged(QIRO_CHANGED_SERVICES);
  }

  void OnJobRemoved(sd_bus_message* m) {
    uint32_t id = 0;
    const char* job = nullptr;
    const char* unit = nullptr;
    const char* result = nullptr;
    if (sd_bus_message_read(m, "uoss", &id, &job, &unit, &result) < 0) return;
    qiro::MutexLock lock(&mu_);
    finished_[job] = result;
    finished_order_.push_back(job);
    while (finished_order_.size() > kFinishedJobsKept) {
      finished_.erase(finished_order_.front());
      finished_order_.pop_front();
    }
    changed_.SignalAll();
  }

  // On the bus thread: reads the unit's properties again without waiting;
  // refreshes asked for while one is under way are folded into one more.
  void Refresh(const std::string& unit) {
    {
      qiro::MutexLock lock(&mu_);
      Entry& entry = units_[unit];
      if (entry.refreshing) {
        entry.again = true;
        return;
      }
      entry.refreshing = true;
    }
    const std::string path = UnitPath(unit);
    auto props = std::make_shared<PropertyMap>();
    auto read = [this, unit, path, props](const char* interface, Bus::Done done) {
      bus_->CallAsync(
          BusMethod{kSystemd, path, "org.freedesktop.DBus.Properties", "GetAll"},
          [interface](sd_bus_message* m) { return sd_bus_message_append(m, "s", interface); },
          std::move(done), kCallTimeout);
    };
    read(kUnitInterface, [this, unit, props, read](sd_bus_message* reply, const BusResult& r) {
      const bool unit_read = r.ok && ReadPropertyMap(reply, props.get()) >= 0;
      read(kServiceInterface, [this, unit, props, unit_read](sd_bus_message* reply,
                                                              const BusResult& r) {
        if (r.ok) ReadPropertyMap(reply, props.get());
        bool again = false;
        {
          qiro::MutexLock lock(&mu_);
          Entry& entry = units_[unit];
          Apply(*props, &entry.state);
          if (unit_read) entry.filled = true;
          entry.refreshing = false;
          again = entry.again;
          entry.again = false;
          changed_.SignalAll();
        }
        NoteChanged(QIRO_CHANGED_SERVICES);
        if (again) Refresh(unit);
      });
    });
  }

  void RefreshAll() {
    std::vector<std::string> names;
    {
      qiro::MutexLock lock(&mu_);
      for (const auto& entry : units_) names.push_back(entry.first);
    }
    for (const std::string& name : names) Refresh(name);
  }

  // Lock order: mu_ is a leaf; the bus's own lock is never taken under it.
  qiro::Mutex mu_;
  qiro::CondVar changed_{&mu_};  // the mirror or the finished jobs changed
  std::unordered_map<std::string, Entry> units_ GUARDED_BY(mu_);
  std::map<std::string, std::string> finished_ GUARDED_BY(mu_);  // job path -> result
  std::deque<std::string> finished_order_ GUARDED_BY(mu_);
  // Last: destroyed first, so that no handler runs on a destroyed mirror.
  std::unique_ptr<Bus> bus_;
};

// The reason of a failed start for the log and the error: the unit's
// Result and how its main process ended.
std::string FailureReason(const std::string& unit, const std::string& job_result) {
  Units& units = Units::Get();
  units.Fill(unit);  // the Result as it is now, not as last signalled
  UnitState s;
  units.Read(unit, &s);
  std::string reason = "unit " + unit + ": job " + job_result + ", Result=" +
                       (s.result.empty() ? "unknown" : s.result);
  if (!s.condition_result) reason += ", a start condition was not met";
  if (s.exec_main_code == 1) {
    reason += ", exit status " + std::to_string(s.exec_main_status);
  } else if (s.exec_main_code == 2 || s.exec_main_code == 3) {
    reason += ", killed by signal " + std::to_string(s.exec_main_status);
  }
  return reason;
}

// A failed start, as the stand-in's supervisor reports a program that
// quits: the reason with the last journal lines in the system log, and the
// reason as the error's text.
int FailedStart(const std::string& service_id, const std::string& unit,
                const std::string& job_result) {
  const std::string reason = FailureReason(unit, job_result);
  std::string line = "service " + service_id + ": start failed: " + reason;
  std::vector<std::string> tail;
  if (UnitLogTail(unit, kFailureLogLines, &tail) == 0 && !tail.empty()) {
    line += "; log:";
    for (const std::string& l : tail) line += " | " + l;
  }
  syslog(LOG_ERR, "%s", line.c_str());
  SetNote(kErrExec, "start of " + unit + " failed: " + reason);
  return kErrExec;
}

// A job of a unit that may not be ready when it ends (the job of a simple
// service ends as soon as its process is made).
bool NeedsReadyWindow(const UnitState& s) {
  return s.type.empty() || s.type == "simple" || s.type == "exec" || s.type == "idle";
}

int StartOrRestart(const std::string& service_id, const std::string& unit, const char* method,
                   const char* what) {
  Units& units = Units::Get();
  std::string result;
  int code = units.RunJob(unit, method, what, &result);
  if (code != 0) return code;
  if (result != "done") return FailedStart(service_id, unit, result);
  // The state after the job, before anyone reads it.
  code = units.Fill(unit);
  if (code != 0) return code;
  UnitState s;
  units.Read(unit, &s);
  if (NeedsReadyWindow(s)) {
    if (units.FailsWithin(unit, milliseconds(kReadyWindowMs))) {
      return FailedStart(service_id, unit, "done");
    }
    units.Read(unit, &s);
  }
  // A start skipped by a condition ends its job "done" and leaves the unit
  // inactive: it did not start.
  if (s.active_state == "failed" || s.active_state == "inactive") {
    return FailedStart(service_id, unit, "done");
  }
  return 0;
}

// The unit file states whose start setting a user may change.
bool SettingChangeable(const UnitState& s) {
  return s.unit_file_state == "enabled" || s.unit_file_state == "disabled";
}

// The units and states already logged as not user-controllable.
qiro::Mutex g_said_mu;
std::set<std::string> g_said GUARDED_BY(g_said_mu);

// With `persist`, the start setting follows a start or stop where it can be
// changed; where it cannot (static, masked, ...), the unit is left as it is.
int Follow(const std::string& unit, int setting) {
  UnitState s;
  const int code = Units::Get().Read(unit, &s);
  if (code != 0) return code;
  if (!SettingChangeable(s)) {
    syslog(LOG_NOTICE, "unit %s: start setting kept: its unit file is %s", unit.c_str(),
           s.unit_file_state.empty() ? "unknown" : s.unit_file_state.c_str());
    return 0;
  }
  return UnitSetStartSetting(unit, setting);
}

}  // namespace

int UnitRead(const std::string& unit, UnitView* out) {
  UnitState s;
  const int code = Units::Get().Read(unit, &s);
  if (code != 0) return code;
  out->load_state = s.load_state;
  out->active_state = s.active_state;
  out->sub_state = s.sub_state;
  out->unit_file_state = s.unit_file_state;
  out->result = s.result;
  return 0;
}

int UnitSupported(const std::string& unit, bool* supported) {
  UnitState s;
  const int code = Units::Get().Read(unit, &s);
  if (code != 0) return code;
  *supported = s.load_state != "not-found" && !s.load_state.empty();
  return 0;
}

int UnitControllable(const std::string& unit, bool* controllable) {
  UnitState s;
  const int code = Units::Get().Read(unit, &s);
  if (code != 0) return code;
  *controllable = SettingChangeable(s);
  if (!*controllable) {
    // Said once per unit and state, not on every listing.
    qiro::MutexLock lock(&g_said_mu);
    if (g_said.insert(unit + "\n" + s.unit_file_state).second) {
      syslog(LOG_NOTICE,
             "unit %s: not user-controllable: its unit file is %s, so its start setting "
             "cannot be changed",
             unit.c_str(), s.unit_file_state.empty() ? "unknown" : s.unit_file_state.c_str());
    }
  }
  return 0;
}

int UnitStatus(const std::string& unit, int* status) {
  UnitState s;
  const int code = Units::Get().Read(unit, &s);
  if (code != 0) return code;
  if (s.active_state == "active" || s.active_state == "reloading") {
    *status = 1;
  } else if (s.active_state == "failed" ||
             (s.active_state == "activating" && s.sub_state == "auto-restart")) {
    *status = 4;
  } else {
    *status = 2;  // inactive, activating, deactivating, maintenance
  }
  return 0;
}

int UnitRunKey(const std::string& unit, int* run_key) {
  UnitState s;
  const int code = Units::Get().Read(unit, &s);
  if (code != 0) return code;
  *run_key = s.unit_file_state == "enabled" || s.unit_file_state == "enabled-runtime" ? 1 : 2;
  return 0;
}

int UnitStart(const std::string& service_id, const std::string& unit, bool persist) {
  const int code = StartOrRestart(service_id, unit, "StartUnit", "start");
  if (code != 0 || !persist) return code;
  return Follow(unit, 1);
}

int UnitStop(const std::string& service_id, const std::string& unit, bool persist) {
  (void)service_id;
  Units& units = Units::Get();
  std::string result;
  int code = units.RunJob(unit, "StopUnit", "stop", &result);
  if (code != 0) return code;
  if (result != "done") {
    const std::string text = "unit " + unit + ": stop: the job ended " + result;
    syslog(LOG_ERR, "%s", text.c_str());
    SetNote(kErrIo, text);
    return kErrIo;
  }
  code = units.Fill(unit);
  if (code != 0 || !persist) return code;
  return Follow(unit, 2);
}

int UnitRestart(const std::string& service_id, const std::string& unit) {
  return StartOrRestart(service_id, unit, "RestartUnit", "restart");
}

int UnitSetStartSetting(const std::string& unit, int setting) {
  if (setting != 1 && setting != 2) {
    SetNote(kErrBadArgument, "unit " + unit + ": start setting " + std::to_string(setting));
    return kErrBadArgument;
  }
  Units& units = Units::Get();
  UnitState s;
  int code = units.Read(unit, &s);
  if (code != 0) return code;
  const bool enable = setting == 1;
  if (!SettingChangeable(s)) {
    const std::string text = "unit " + unit + ": start setting not changed: its unit file is " +
                             (s.unit_file_state.empty() ? "unknown" : s.unit_file_state);
    syslog(LOG_ERR, "%s", text.c_str());
    SetNote(kErrAccess, text);
    return kErrAccess;
  }
  if ((s.unit_file_state == "enabled") == enable) return 0;  // already so
  const char* what = enable ? "enable" : "disable";
  if (geteuid() == 0) {
    const BusResult r = units.bus().Call(
        BusMethod{kSystemd, kManagerPath, kManager,
                  enable ? "EnableUnitFiles" : "DisableUnitFiles"},
        [&](sd_bus_message* m) {
          const char* names[] = {unit.c_str(), nullptr};
          int e = sd_bus_message_append_strv(m, const_cast<char**>(names));
          if (e >= 0) e = enable ? sd_bus_message_append(m, "bb", 0, 0)
                                 : sd_bus_message_append(m, "b", 0);
          return e;
        },
        nullptr, kCallTimeout);
    if (!r.ok) return NoteBusFailure(unit, what, r);
    const BusResult reload = units.bus().Call(BusMethod{kSystemd, kManagerPath, kManager, "Reload"},
                                              nullptr, nullptr, kReloadTimeout);
    if (!reload.ok) return NoteBusFailure(unit, "reload after changing its start setting", reload);
  } else {
    // The service's user may not change unit files; the package's helper
    // unit does it for exactly the units the polkit rule names.
    const std::string helper = std::string(enable ? "qiro-webapi-enable@" : "qiro-webapi-disable@") +
                               unit.substr(0, unit.size() - strlen(".service")) + ".service";
    std::string result;
    code = units.RunJob(helper, "StartUnit", what, &result);
    if (code != 0) {
      // The note names the helper; the unit is what the caller knows.
      SetNote(CurrentNoteCode(), "unit " + unit + ": " + CurrentNote());
      return code;
    }
    if (result != "done") {
      const std::string text = "unit " + unit + ": " + what + " failed: " + helper + " ended " +
                               result;
      syslog(LOG_ERR, "%s", text.c_str());
      SetNote(kErrIo, text);
      return kErrIo;
    }
  }
  return units.Fill(unit);
}

int UnitSupervision(const std::string& unit, Supervision* out) {
  UnitState s;
  const int code = Units::Get().Read(unit, &s);
  if (code != 0) return code;
  Supervision v;
  v.running = s.active_state == "active" || s.active_state == "reloading";
  if (v.running) {
    v.pid = static_cast<pid_t>(s.main_pid);
    v.started_at_ms = static_cast<int64_t>(s.active_enter_us / 1000);
  }
  v.restarts = static_cast<int>(s.n_restarts);
  v.result = s.result;
  // An exit of the process that still runs would be stale; none is.
  v.has_last_exit = s.exec_main_exit_us != 0 && !(v.running && s.exec_main_pid == s.main_pid);
  if (v.has_last_exit) {
    v.last_exit.pid = static_cast<pid_t>(s.exec_main_pid);
    v.last_exit.time_ms = static_cast<int64_t>(s.exec_main_exit_us / 1000);
    if (s.exec_main_code == 1) {  // CLD_EXITED
      v.last_exit.status = static_cast<int>(s.exec_main_status);
      v.last_exit.signal = 0;
    } else {  // CLD_KILLED, CLD_DUMPED
      v.last_exit.status = -1;
      v.last_exit.signal = static_cast<int>(s.exec_main_status);
    }
  }
  *out = v;
  return 0;
}

int UnitLogTail(const std::string& unit, int lines, std::vector<std::string>* out) {
  out->clear();
  std::vector<JournalLine> tail;
  const int code = JournalTail(unit, std::min(lines, kMaxJournalLines), &tail);
  for (JournalLine& line : tail) out->push_back(std::move(line.text));
  return code;
}

UnitBusCounters UnitCounters() { return Units::Get().Counters(); }

}  // namespace live
}  // namespace appliance
