#include "systemd_units.h"

#include <errno.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "bus.h"
#include "journal.h"
#include "change_feed.h"
#include "last_error.h"
#include "mutex.h"
#include "no_wait.h"
#include "qiro_changes.h"

namespace appliance {
namespace live {
namespace {

// The start-setting hook (OnStartSettingChange); a leaf lock.
std::mutex g_setting_hook_mu;
std::function<void(const std::string&)> g_setting_hook;

void TellStartSettingChange(const std::string& unit) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(g_setting_hook_mu);
    hook = g_setting_hook;
  }
  if (hook) hook(unit);
}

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
// How often a job's waiter looks whether the bus is still connected.
constexpr int kConnectionCheckMs = 200;
// Lines of the journal quoted in the system log when a start fails.
constexpr int kFailureLogLines = 5;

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
  // The conditions that failed at the last check, "ConditionPathExists=/etc/x".
  std::vector<std::string> failed_conditions;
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
  const auto conditions = p.find("Conditions");
  if (conditions != p.end()) {
    const auto* failed = std::get_if<std::vector<std::string>>(&conditions->second);
    s->failed_conditions = failed != nullptr ? *failed : std::vector<std::string>();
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
  sd_bus_error e = {};
  e.name = r.name.empty() ? nullptr : r.name.c_str();
  e.message = r.message.c_str();
  int code = kErrIo;
  if (sd_bus_error_has_names(&e, SD_BUS_ERROR_ACCESS_DENIED,
                             SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED,
                             "org.freedesktop.systemd1.UnitMasked") ||
      r.error == EACCES || r.error == EPERM) {
    code = kErrAccess;
  } else if (sd_bus_error_has_names(&e, "org.freedesktop.systemd1.NoSuchUnit",
                                    "org.freedesktop.systemd1.LoadFailed")) {
    code = kErrNotFound;
  } else if (r.error == ETIMEDOUT) {  // no reply in time, systemd's or the call's own
    code = kErrTimeout;
  }
  const std::string text = "unit " + unit + ": " + what + ": " + r.Text();
  syslog(LOG_ERR, "%s", text.c_str());
  SetNote(code, text);
  return code;
}

int JournalTail(const std::string& unit, int lines, std::vector<std::string>* out);

class Units {
 public:
  static Units& Get() {
    static Units units;
    return units;
  }

  // The mirrored state of `unit`, read from systemd the first time, and
  // read again while its signals' match is not installed (the mirror would
  // not follow it) or after a new connection until it has been. While the
  // bus is away, the mirror answers as it stood when the connection was
  // lost (the reconnect's QIRO_CHANGED_ALL says when to read again); only
  // a unit never read fails then.
  int Read(const std::string& unit, UnitState* out) {
    return Peek(unit, [out](const UnitState& s) {
      *out = s;
      return 0;
    });
  }

  // Read's way, with `use` run on the state where it is (under mu_) rather
  // than on a copy, which a listing's many lookups would each make.
  template <typename Use>
  int Peek(const std::string& unit, Use use) {
    const bool connected = bus_->connected();
    if (NoWait()) return PeekNoWait(unit, use, connected);
    {
      qiro::MutexLock lock(&mu_);
      const auto it = units_.find(unit);
      if (it != units_.end() && it->second.filled) {
        const Entry& entry = it->second;
        const bool followed = entry.followed && entry.followed->load(std::memory_order_relaxed);
        if (!connected || (followed && !entry.stale)) return use(entry.state);
      }
    }
    if (!connected) {
      return NoteBusFailure(unit, "reading its state",
                            BusResult{false, "", "not connected to the system bus", ENOTCONN});
    }
    const int code = Fill(unit);
    if (code != 0) return code;
    qiro::MutexLock lock(&mu_);
    return use(units_[unit].state);
  }

  // Peek in no-wait mode: the mirror's entry answers where a lookup would
  // take it as it stands (read and followed, or the bus away), under the
  // mirror's lock tried once; anything else (a unit never read, one whose
  // signals are not followed yet, the lock held) refuses rather than ask
  // the bus or wait.
  template <typename Use>
  int PeekNoWait(const std::string& unit, Use use, bool connected) {
    if (!mu_.TryLock()) return RefuseWait("unit", unit);
    const auto it = units_.find(unit);
    if (it != units_.end() && it->second.filled) {
      const Entry& entry = it->second;
      const bool followed = entry.followed && entry.followed->load(std::memory_order_relaxed);
      if (!connected || (followed && !entry.stale)) {
        const int code = use(entry.state);
        mu_.Unlock();
        return code;
      }
    }
    mu_.Unlock();
    return RefuseWait("unit", unit);
  }

  // Reads every mirrored property of `unit` now and waits for it. The read
  // is the bus thread's (Refresh): its reply is applied there, in the order
  // messages came, so that it can never overwrite a newer signalled value.
  int Fill(const std::string& unit) {
    const std::string path = UnitPath(unit);
    if (path.empty()) {
      return NoteBusFailure(unit, "reading its state",
                            BusResult{false, "", "bad unit name", EINVAL});
    }
    Track(unit, path);
    uint64_t target = 0;
    {
      qiro::MutexLock lock(&mu_);
      const Entry& entry = units_[unit];
      // A read under way may have been asked for before this call; the one
      // after it then is this call's.
      target = entry.refreshes + (entry.refreshing ? 2 : 1);
    }
    bus_->Post([this, unit] { Refresh(unit); });
    const auto deadline = std::chrono::steady_clock::now() + 2 * kCallTimeout + milliseconds(2000);
    BusResult failure;
    {
      qiro::MutexLock lock(&mu_);
      const Entry& entry = units_[unit];
      while (entry.refreshes < target) {
        if (!changed_.WaitUntil(&mu_, deadline) && std::chrono::steady_clock::now() >= deadline) {
          failure = BusResult{false, "", "no reply within " +
                                             std::to_string(2 * kCallTimeout.count()) + " ms"};
          failure.error = ETIMEDOUT;
          break;
        }
      }
      if (failure.ok && entry.last_read.ok) return 0;
      if (failure.ok) failure = entry.last_read;
    }
    return NoteBusFailure(unit, "reading its state", failure);
  }

  // Starts job `method` (StartUnit, StopUnit, RestartUnit) for `unit` in
  // mode "replace" and waits for its end; `*result` is JobRemoved's result
  // ("done", "failed", "timeout", ...).
  int RunJob(const std::string& unit, const char* method, const char* what, std::string* result) {
    // The waiter is registered as the reply is read, on the bus thread,
    // before any later message (its JobRemoved) is dispatched there.
    auto wait = std::make_shared<JobWait>();
    std::string job;
    const BusResult r = bus_->Call(
        BusMethod{kSystemd, kManagerPath, kManager, method},
        [&](sd_bus_message* m) { return sd_bus_message_append(m, "ss", unit.c_str(), "replace"); },
        [&](sd_bus_message* reply) {
          const char* path = nullptr;
          const int e = sd_bus_message_read(reply, "o", &path);
          if (e < 0) return e;
          job = path;
          qiro::MutexLock lock(&mu_);
          waiting_[job].push_back(wait);
          return e;
        },
        kCallTimeout);
    if (!r.ok) {
      if (!job.empty()) Forget(job, wait);
      return NoteBusFailure(unit, what, r);
    }
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(kJobTimeoutMs);
    bool lost = false;
    {
      qiro::MutexLock lock(&mu_);
      // The connection is looked at every so often: its JobRemoved would
      // not come on a connection that is gone.
      while (!wait->done && !lost && std::chrono::steady_clock::now() < deadline) {
        changed_.WaitUntil(&mu_, std::min(deadline, std::chrono::steady_clock::now() +
                                                        milliseconds(kConnectionCheckMs)));
        lost = !wait->done && !bus_->connected();
      }
      if (wait->done) {
        *result = wait->result;
        return 0;
      }
    }
    Forget(job, wait);
    if (lost) {
      const std::string text = "unit " + unit + ": " + what +
                               ": the connection to the system bus was lost before the job ended";
      syslog(LOG_ERR, "%s", text.c_str());
      SetNote(kErrIo, text);
      return kErrIo;
    }
    const std::string text = "unit " + unit + ": " + what + ": the job did not end within " +
                             std::to_string(kJobTimeoutMs / 1000) + " s";
    syslog(LOG_ERR, "%s", text.c_str());
    SetNote(kErrTimeout, text);
    return kErrTimeout;
  }

  // Runs `operation` (a start, stop or restart of `unit`, `kind` naming
  // which, with its persist flag) as this server's one operation on the
  // unit: a request of the same kind that comes while one runs is merged
  // into it and answered with its result; one of another kind waits for it
  // to end. Every waiter gets its own copy of the result and its note.
  int Serialized(const std::string& unit, const std::string& kind,
                 const std::function<int()>& operation) {
    std::shared_ptr<Operation> op;
    bool mine = false;
    {
      qiro::MutexLock lock(&ops_mu_);
      for (;;) {
        std::shared_ptr<Operation>& running = operations_[unit];
        if (!running) {
          running = std::make_shared<Operation>();
          running->kind = kind;
          op = running;
          mine = true;
          break;
        }
        if (running->kind == kind) {
          op = running;
          break;
        }
        ops_changed_.Wait(&ops_mu_);
      }
      if (!mine) {
        ++op->merged;
        while (!op->done) ops_changed_.Wait(&ops_mu_);
        if (op->code != 0) SetNote(op->note_code, op->note);
        return op->code;
      }
    }
    const int code = operation();
    qiro::MutexLock lock(&ops_mu_);
    op->code = code;
    if (code != 0) {
      op->note_code = CurrentNoteCode();
      op->note = CurrentNote();
    }
    op->done = true;
    operations_.erase(unit);
    ops_changed_.SignalAll();
    return code;
  }

  // Waits up to `window` for `unit` to fail; true when it did.
  bool FailsWithin(const std::string& unit, milliseconds window) {
    const auto deadline = std::chrono::steady_clock::now() + window;
    qiro::MutexLock lock(&mu_);
    for (;;) {
      const UnitState& s = units_[unit].state;
      if (StatusOf(s.active_state, s.sub_state) == 4) return true;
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
    bus_->AddSignalMatch({kSystemd, kManagerPath, kManager, "JobRemoved"},
                         [this](sd_bus_message* m) { OnJobRemoved(m); });
    bus_->AddSignalMatch({kSystemd, kManagerPath, kManager, "UnitFilesChanged"},
                         [this](sd_bus_message*) { RefreshAll(); });
    bus_->AddSignalMatch({kSystemd, kManagerPath, kManager, "Reloading"},
                         [this](sd_bus_message* m) {
                           int starting = 0;
                           if (sd_bus_message_read(m, "b", &starting) >= 0 && !starting) {
                             RefreshAll();
                           }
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
      for (auto& entry : units_) entry.second.stale = true;
    }
    RefreshAll();
    NoteChanged(QIRO_CHANGED_ALL);
  }

  struct Entry {
    UnitState state;
    bool filled = false;
    bool stale = false;       // read before the current connection, not since
    bool refreshing = false;  // a refresh is on its way
    bool again = false;       // another one is wanted after it
    uint64_t refreshes = 0;   // refreshes ended so far
    BusResult last_read;      // how the last one ended
    int match = 0;
    std::shared_ptr<const std::atomic<bool>> followed;  // its match is taken
  };

  // One waiter of one job: its result is its own.
  struct JobWait {
    bool done = false;
    std::string result;
  };

  // This server's operation on a unit, with the requests merged into it.
  struct Operation {
    std::string kind;
    bool done = false;
    int code = 0;
    int note_code = 0;
    std::string note;
    int merged = 0;
  };

  // Drops a waiter that stopped waiting.
  void Forget(const std::string& job, const std::shared_ptr<JobWait>& wait) {
    qiro::MutexLock lock(&mu_);
    const auto it = waiting_.find(job);
    if (it == waiting_.end()) return;
    auto& waiters = it->second;
    waiters.erase(std::remove(waiters.begin(), waiters.end(), wait), waiters.end());
    if (waiters.empty()) waiting_.erase(it);
  }

  // Watches the unit's PropertiesChanged from now on (once per unit).
  void Track(const std::string& unit, const std::string& path) {
    {
      qiro::MutexLock lock(&mu_);
      Entry& entry = units_[unit];
      if (entry.match != 0) return;
      entry.match = -1;
    }
    std::shared_ptr<const std::atomic<bool>> taken;
    const int id = bus_->AddSignalMatch(
        {kSystemd, path, "org.freedesktop.DBus.Properties", "PropertiesChanged"},
        [this, unit](sd_bus_message* m) { OnPropertiesChanged(unit, m); }, &taken);
    qiro::MutexLock lock(&mu_);
    units_[unit].match = id;
    units_[unit].followed = std::move(taken);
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
    // Applied whole, under mu_, before the notice: a reader woken by it
    // sees the values sent and need not wait for more.
    NoteChanged(QIRO_CHANGED_SERVICES | QIRO_CHANGED_SETTLED);
  }

  // A job's end ends every waiter of it: two requests that systemd merged
  // into one job both wait on its path.
  void OnJobRemoved(sd_bus_message* m) {
    uint32_t id = 0;
    const char* job = nullptr;
    const char* unit = nullptr;
    const char* result = nullptr;
    if (sd_bus_message_read(m, "uoss", &id, &job, &unit, &result) < 0) return;
    qiro::MutexLock lock(&mu_);
    const auto it = waiting_.find(job);
    if (it == waiting_.end()) return;
    for (const auto& wait : it->second) {
      wait->done = true;
      wait->result = result;
    }
    waiting_.erase(it);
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
    auto read = [this, path](const char* interface, Bus::Done done) {
      bus_->CallAsync(
          BusMethod{kSystemd, path, "org.freedesktop.DBus.Properties", "GetAll"},
          [interface](sd_bus_message* m) { return sd_bus_message_append(m, "s", interface); },
          std::move(done), kCallTimeout);
    };
    // Each reply is applied as it comes, on the bus thread, where the
    // signals are applied too: a reply is never older than a signal before
    // it, and a later signal is applied over it.
    const auto apply = [this, unit](sd_bus_message* reply, const BusResult& r) {
      BusResult outcome = r;
      PropertyMap props;
      if (r.ok) {
        const int e = ReadPropertyMap(reply, &props);
        if (e < 0) {
          outcome = BusResult{false, "", std::string("malformed reply: ") + strerror(-e), -e};
        }
      }
      // A start setting changed by anyone (systemctl enable, a helper unit)
      // is told to the start-setting hook once the mirror holds it.
      bool setting_changed = false;
      if (outcome.ok) {
        qiro::MutexLock lock(&mu_);
        Entry& entry = units_[unit];
        const std::string before = entry.state.unit_file_state;
        Apply(props, &entry.state);
        setting_changed = entry.filled && before != entry.state.unit_file_state;
      }
      if (setting_changed) TellStartSettingChange(unit);
      return std::make_pair(outcome, PropertyString(props, "LoadState"));
    };
    const auto finish = [this, unit](const BusResult& unit_read) {
      bool again = false;
      {
        qiro::MutexLock lock(&mu_);
        Entry& entry = units_[unit];
        if (unit_read.ok) {
          entry.filled = true;
          entry.stale = false;
        }
        entry.last_read = unit_read;
        ++entry.refreshes;
        entry.refreshing = false;
        again = entry.again;
        entry.again = false;
        changed_.SignalAll();
      }
      if (unit_read.ok) NoteChanged(QIRO_CHANGED_SERVICES | QIRO_CHANGED_SETTLED);
      if (again) Refresh(unit);
    };
    read(kUnitInterface, [read, apply, finish](sd_bus_message* reply, const BusResult& r) {
      const auto unit_read = apply(reply, r);
      // A unit systemd does not have has no service properties to read.
      if (!unit_read.first.ok || unit_read.second == "not-found") return finish(unit_read.first);
      read(kServiceInterface, [apply, finish, unit_read](sd_bus_message* reply,
                                                           const BusResult& r) {
        apply(reply, r);
        finish(unit_read.first);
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
  // The waiters of each job still running, by its path.
  std::map<std::string, std::vector<std::shared_ptr<JobWait>>> waiting_ GUARDED_BY(mu_);
  // Lock order: ops_mu_ before mu_ (an operation runs holding neither).
  qiro::Mutex ops_mu_;
  qiro::CondVar ops_changed_{&ops_mu_};
  std::map<std::string, std::shared_ptr<Operation>> operations_ GUARDED_BY(ops_mu_);
  // Last: destroyed first, so that no handler runs on a destroyed mirror.
  std::unique_ptr<Bus> bus_;
};

}  // namespace

JobAnswer AnswerOfJob(const std::string& result, bool start) {
  struct Row {
    const char* result;
    int start_code;
    int stop_code;
    const char* meaning;
  };
  static const Row kRows[] = {
      {"done", kErrNone, kErrNone, "done"},
      {"canceled", kErrService, kErrService, "canceled before it ended (another job replaced it)"},
      {"timeout", kErrTimeout, kErrTimeout, "timed out (systemd's own time limit for it passed)"},
      {"failed", kErrExec, kErrService, "failed (the unit failed)"},
      {"dependency", kErrExec, kErrService, "failed: a unit it needs failed"},
      {"skipped", kErrService, kErrService, "skipped: it does not apply in the unit's state"},
      {"invalid", kErrService, kErrService, "invalid for the unit"},
  };
  for (const Row& row : kRows) {
    if (result == row.result) {
      return JobAnswer{start ? row.start_code : row.stop_code, std::string("job ") + row.meaning};
    }
  }
  return JobAnswer{kErrService, "job ended " + result};
}

namespace {

// The reason of a failed start for the log and the error: what the job's
// end means, the unit's Result, the conditions that failed and how its main
// process ended.
std::string FailureReason(const std::string& unit, const std::string& job_result) {
  Units& units = Units::Get();
  units.Fill(unit);  // the Result as it is now, not as last signalled
  UnitState s;
  units.Read(unit, &s);
  std::string reason = "unit " + unit + ": " + AnswerOfJob(job_result, true).text + ", Result=" +
                       (s.result.empty() ? "unknown" : s.result);
  if (!s.condition_result) {
    reason += ", a start condition was not met";
    for (const std::string& condition : s.failed_conditions) reason += ": " + condition;
  }
  if (s.exec_main_code == 1) {
    reason += ", exit status " + std::to_string(s.exec_main_status);
  } else if (s.exec_main_code == 2 || s.exec_main_code == 3) {
    reason += ", killed by signal " + std::to_string(s.exec_main_status);
  }
  return reason;
}

// A failed start, as the stand-in's supervisor reports a program that
// quits: the reason with the last journal lines in the system log, and the
// reason as the error's text. The code is the job result's (kErrExec when
// the job was done but the unit did not come up).
int FailedStart(const std::string& service_id, const std::string& unit,
                const std::string& job_result) {
  const std::string reason = FailureReason(unit, job_result);
  std::string line = "service " + service_id + ": start failed: " + reason;
  std::vector<std::string> tail;
  if (JournalTail(unit, kFailureLogLines, &tail) == 0 && !tail.empty()) {
    line += "; log:";
    for (const std::string& l : tail) line += " | " + l;
  }
  syslog(LOG_ERR, "%s", line.c_str());
  const int code = job_result == "done" ? kErrExec : AnswerOfJob(job_result, true).code;
  SetNote(code, "start of " + unit + " failed: " + reason);
  return code;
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

// Runs `use` on the mirrored state of `unit` and returns its code, or the
// read's error code when the state cannot be read. `use` may run under the
// mirror's lock: it must not call the bus or the mirror.
template <typename Use>
int WithState(const std::string& unit, Use use) {
  return Units::Get().Peek(unit, use);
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
  UnitState s;  // a copy: the setting's change below calls the bus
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
  return WithState(unit, [&](const UnitState& s) {
    out->load_state = s.load_state;
    out->active_state = s.active_state;
    out->sub_state = s.sub_state;
    out->unit_file_state = s.unit_file_state;
    out->result = s.result;
    return 0;
  });
}

int UnitSupported(const std::string& unit, bool* supported) {
  return WithState(unit, [&](const UnitState& s) {
    *supported = s.load_state != "not-found" && !s.load_state.empty();
    return 0;
  });
}

int UnitControllable(const std::string& unit, bool* controllable) {
  return WithState(unit, [&](const UnitState& s) {
    *controllable = SettingChangeable(s);
    if (!*controllable) {
      // Saying so writes to the log's socket, which may wait.
      if (NoWait()) return RefuseWait("unit", unit);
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
  });
}

int StatusOf(const std::string& active_state, const std::string& sub_state) {
  if (active_state == "active" || active_state == "reloading") return 1;
  if (active_state == "failed" || (active_state == "activating" && sub_state == "auto-restart")) {
    return 4;
  }
  return 2;  // inactive, activating, deactivating, maintenance
}

int UnitStatus(const std::string& unit, int* status) {
  return WithState(unit, [&](const UnitState& s) {
    *status = StatusOf(s.active_state, s.sub_state);
    return 0;
  });
}

int UnitRunKey(const std::string& unit, int* run_key) {
  return WithState(unit, [&](const UnitState& s) {
    *run_key = s.unit_file_state == "enabled" || s.unit_file_state == "enabled-runtime" ? 1 : 2;
    return 0;
  });
}

int UnitStart(const std::string& service_id, const std::string& unit, bool persist) {
  return Units::Get().Serialized(unit, persist ? "start, persist" : "start", [&] {
    const int code = StartOrRestart(service_id, unit, "StartUnit", "start");
    if (code != 0 || !persist) return code;
    return Follow(unit, 1);
  });
}

int UnitStop(const std::string& service_id, const std::string& unit, bool persist) {
  (void)service_id;
  return Units::Get().Serialized(unit, persist ? "stop, persist" : "stop", [&] {
    Units& units = Units::Get();
    std::string result;
    int code = units.RunJob(unit, "StopUnit", "stop", &result);
    if (code != 0) return code;
    if (result != "done") {
      const JobAnswer answer = AnswerOfJob(result, false);
      const std::string text = "unit " + unit + ": stop: " + answer.text;
      syslog(LOG_ERR, "%s", text.c_str());
      SetNote(answer.code, text);
      return answer.code;
    }
    code = units.Fill(unit);
    if (code != 0 || !persist) return code;
    return Follow(unit, 2);
  });
}

int UnitRestart(const std::string& service_id, const std::string& unit) {
  return Units::Get().Serialized(unit, "restart", [&] {
    return StartOrRestart(service_id, unit, "RestartUnit", "restart");
  });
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
  return WithState(unit, [&](const UnitState& s) {
    Supervision v;
    v.running = StatusOf(s.active_state, s.sub_state) == 1;
    if (v.running) {
      v.pid = static_cast<pid_t>(s.main_pid);
      v.started_at_ms = static_cast<int64_t>(s.active_enter_us / 1000);
    }
    v.restarts = static_cast<int>(s.n_restarts);
    v.result = s.result;
    if (!s.condition_result) {
      for (const std::string& c : s.failed_conditions) {
        v.condition += (v.condition.empty() ? "" : " ") + c;
      }
    }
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
  });
}

namespace {

// The journal's last `lines` lines about `unit`, oldest first, through the
// process's one journal handle (journal.h).
int JournalTail(const std::string& unit, int lines, std::vector<std::string>* out) {
  out->clear();
  std::vector<JournalLine> tail;
  const int code = live::JournalTail(unit, std::min(lines, kMaxJournalLines), &tail);
  for (JournalLine& line : tail) out->push_back(std::move(line.text));
  return code;
}

}  // namespace

int UnitLogTailTimed(const std::string& unit, int lines, std::vector<JournalLine>* out) {
  out->clear();
  if (lines <= 0) return 0;
  const int code = live::JournalTail(unit, std::min(lines, kMaxJournalLines), out);
  if (code != 0) return code;
  // The service's failure record beside the journal's lines: a start that a
  // condition stopped says which, as the newest line (the journal of the
  // unit may say only that it was skipped).
  UnitState s;
  if (Units::Get().Read(unit, &s) != 0 || s.condition_result || s.failed_conditions.empty()) {
    return 0;
  }
  std::string record = "qiro-webapi: the last start of " + unit +
                       " was skipped: a start condition was not met:";
  for (const std::string& condition : s.failed_conditions) record += " " + condition;
  if (static_cast<int>(out->size()) >= std::min(lines, kMaxJournalLines)) out->erase(out->begin());
  JournalLine line;
  line.text = record;  // the record's, not the journal's: no time
  out->push_back(std::move(line));
  return 0;
}

int UnitLogTail(const std::string& unit, int lines, std::vector<std::string>* out) {
  std::vector<JournalLine> tail;
  const int code = UnitLogTailTimed(unit, lines, &tail);
  out->clear();
  for (JournalLine& line : tail) out->push_back(std::move(line.text));
  return code;
}

int UnitRunHelper(const std::string& helper, std::string* result) {
  return Units::Get().RunJob(helper, "StartUnit", "start", result);
}

void OnStartSettingChange(std::function<void(const std::string& unit)> hook) {
  std::lock_guard<std::mutex> lock(g_setting_hook_mu);
  g_setting_hook = std::move(hook);
}

UnitBusCounters UnitCounters() { return Units::Get().Counters(); }

}  // namespace live
}  // namespace appliance
