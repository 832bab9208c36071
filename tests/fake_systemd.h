// A small systemd of a test's own: org.freedesktop.systemd1 on a bus the
// test made (a private dbus-daemon), as far as the live backend uses it:
// units' properties (GetAll), jobs (StartUnit, StopUnit, RestartUnit, with
// JobRemoved), unit files (EnableUnitFiles, DisableUnitFiles), Subscribe
// and Reload, and the signals systemd sends. Its connection is served on a
// thread of its own; the test changes it through Run(). A unit can be made
// to take a while to start (starts meanwhile merged into its job, as
// systemd merges them), to end its jobs with any result, to fail a start
// condition, or to answer a read older than the signal after it. Used by
// tests/systemd_units_test.cc, tests/state_watcher_units_test.cc and
// bench/fake_systemd_main.cc.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

struct FakeUnit {
  std::string active = "inactive", sub = "dead", file = "disabled", result = "success";
  std::string load = "loaded";
  uint32_t main_pid = 0;
  // How its jobs end (JobRemoved's result) and, when not 0, how long a
  // start's job runs: starts asked for meanwhile are merged into it (the
  // same job path), as systemd merges them.
  std::string job_result = "done";
  int job_ms = 0;
  // A start condition that fails: the job ends done, the unit stays inactive.
  std::string failed_condition;
  // The next Unit GetAll answers an older state than the unit's, which a
  // PropertiesChanged right after it then brings; later reads wait 1 s.
  bool stale_read = false;
  bool delay_reads = false;
  std::string running_job;  // the path of its start's job while it runs
};

inline FakeUnit Running(const char* file, uint32_t pid) {
  FakeUnit u;
  u.active = "active";
  u.sub = "running";
  u.file = file;
  u.main_pid = pid;
  return u;
}

// org.freedesktop.systemd1 as far as the backend uses it. Its connection is
// served on a thread of its own; the test changes it through Run().
class FakeSystemd {
 public:
  explicit FakeSystemd(const std::string& address) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    if (sd_bus_start(bus_) < 0) return;
    sd_bus_add_object(bus_, nullptr, "/org/freedesktop/systemd1", OnManager, this);
    sd_bus_add_fallback(bus_, nullptr, "/org/freedesktop/systemd1/unit", OnUnit, this);
    thread_ = std::thread([this] {
      while (!stop_) {
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        RunQueued();
        RunDue();
        sd_bus_wait(bus_, 5000);  // microseconds: the timed work is looked at this often
      }
    });
  }
  ~FakeSystemd() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    timed_.clear();  // what it holds of the connection goes before it
    sd_bus_flush_close_unref(bus_);
  }

  // Runs `work` on the fake's thread with the units held, and waits.
  void Run(const std::function<void(std::map<std::string, FakeUnit>&)>& work) {
    std::atomic<bool> done{false};
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back([&] {
        work(units_);
        done = true;
      });
    }
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Takes systemd's name on the bus: from now on it is systemd.
  void Claim() {
    Run([this](std::map<std::string, FakeUnit>&) {
      sd_bus_request_name(bus_, "org.freedesktop.systemd1", 0);
    });
  }

  // Sends PropertiesChanged of the Unit interface with the unit's state.
  void SendChanged(const std::string& name) {
    const FakeUnit& u = units_[name];
    sd_bus_emit_signal(bus_, Path(name).c_str(), "org.freedesktop.DBus.Properties",
                       "PropertiesChanged", "sa{sv}as", "org.freedesktop.systemd1.Unit", 2,
                       "ActiveState", "s", u.active.c_str(), "SubState", "s", u.sub.c_str(), 0);
  }

  std::atomic<int> property_reads{0};
  std::atomic<int> start_calls{0};

  // Runs `work` on the fake's thread `ms` from now.
  void After(int ms, std::function<void()> work) {
    timed_.emplace_back(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms),
                        std::move(work));
  }
  // The fake's thread only (from Run and After).
  std::map<std::string, FakeUnit>& units() { return units_; }
  // Sends what is queued now rather than when the work returns.
  void Flush() { sd_bus_flush(bus_); }
  void SendJobRemoved(int id, const std::string& job, const std::string& unit,
                      const std::string& result) {
    sd_bus_emit_signal(bus_, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                       "JobRemoved", "uoss", static_cast<uint32_t>(id), job.c_str(), unit.c_str(),
                       result.c_str());
  }
  std::atomic<int> jobs{0};
  std::atomic<bool> refuse{false};

 private:
  static std::string Path(const std::string& name) {
    char* path = nullptr;
    sd_bus_path_encode("/org/freedesktop/systemd1/unit", name.c_str(), &path);
    std::string out = path;
    free(path);
    return out;
  }

  void RunDue() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::function<void()>> due;
    for (auto it = timed_.begin(); it != timed_.end();) {
      if (it->first <= now) {
        due.push_back(std::move(it->second));
        it = timed_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& work : due) work();
    if (!due.empty()) sd_bus_flush(bus_);
  }

  void RunQueued() {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard<std::mutex> lock(mu_);
      work.swap(queue_);
    }
    for (auto& w : work) w();
    sd_bus_flush(bus_);
  }

  static int OnUnit(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeSystemd*>(userdata);
    if (!sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "GetAll")) return 0;
    char* name = nullptr;
    sd_bus_path_decode(sd_bus_message_get_path(m), "/org/freedesktop/systemd1/unit", &name);
    const std::string unit = name != nullptr ? name : "";
    free(name);
    const char* interface = nullptr;
    sd_bus_message_read(m, "s", &interface);
    ++self->property_reads;
    FakeUnit u = self->units_.count(unit) != 0 ? self->units_[unit] : FakeUnit{};
    if (self->units_.count(unit) == 0) {
      u.load = "not-found";
      u.file = "";
    }
    const bool unit_interface = strcmp(interface, "org.freedesktop.systemd1.Unit") == 0;
    if (self->units_.count(unit) != 0 && self->units_[unit].stale_read && unit_interface) {
      // Answers as the unit was, then tells of its newer state; whatever
      // is read after waits.
      FakeUnit& real = self->units_[unit];
      real.stale_read = false;
      real.delay_reads = true;
      u.active = "inactive";
      u.sub = "dead";
      real.active = "active";
      real.sub = "running";
      self->ReplyGetAll(m, u, true);
      self->SendChanged(unit);
      return 1;
    }
    if (self->units_.count(unit) != 0 && self->units_[unit].delay_reads) {
      // Held by the work, so that work never run lets go of it too.
      std::shared_ptr<sd_bus_message> held(sd_bus_message_ref(m), sd_bus_message_unref);
      self->After(1000, [self, held, unit, unit_interface] {
        self->ReplyGetAll(held.get(), self->units_[unit], unit_interface);
      });
      return 1;
    }
    self->ReplyGetAll(m, u, unit_interface);
    return 1;
  }

  void ReplyGetAll(sd_bus_message* m, const FakeUnit& u, bool unit_interface) {
    sd_bus_message* reply = nullptr;
    sd_bus_message_new_method_return(m, &reply);
    if (unit_interface) {
      sd_bus_message_open_container(reply, 'a', "{sv}");
      sd_bus_message_append(reply, "{sv}{sv}{sv}{sv}{sv}{sv}", "LoadState", "s", u.load.c_str(),
                            "ActiveState", "s", u.active.c_str(), "SubState", "s",
                            u.sub.c_str(), "UnitFileState", "s", u.file.c_str(),
                            "ActiveEnterTimestamp", "t", uint64_t{1700000000000000},
                            "ConditionResult", "b", u.failed_condition.empty() ? 1 : 0);
      if (!u.failed_condition.empty()) {
        const std::string name = u.failed_condition.substr(0, u.failed_condition.find('='));
        const std::string parameter =
            u.failed_condition.substr(u.failed_condition.find('=') + 1);
        sd_bus_message_append(reply, "{sv}", "Conditions", "a(sbbsi)", 2, "ConditionUser", 0, 0,
                              "root", 1, name.c_str(), 0, 0, parameter.c_str(), -1);
      }
      sd_bus_message_close_container(reply);
    } else {
      sd_bus_message_append(reply, "a{sv}", 7, "Type", "s", "notify", "Result", "s",
                            u.result.c_str(), "MainPID", "u", u.main_pid, "NRestarts", "u", 2u,
                            "ExecMainCode", "i", u.result == "success" ? 0 : 1, "ExecMainStatus",
                            "i", u.result == "success" ? 0 : 3, "ExecMainExitTimestamp", "t",
                            static_cast<uint64_t>(u.result == "success" ? 0 : 1700000001000000));
    }
    sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
  }

  static int OnManager(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* self = static_cast<FakeSystemd*>(userdata);
    const char* member = sd_bus_message_get_member(m);
    if (member == nullptr ||
        !sd_bus_message_is_method_call(m, "org.freedesktop.systemd1.Manager", nullptr)) {
      return 0;
    }
    const std::string call = member;
    if (call == "Subscribe" || call == "Reload") return sd_bus_reply_method_return(m, "");
    if (self->refuse) {
      return sd_bus_error_set(error, "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired",
                              "Interactive authentication required.");
    }
    if (call == "EnableUnitFiles" || call == "DisableUnitFiles") {
      char** names = nullptr;
      sd_bus_message_read_strv(m, &names);
      for (char** n = names; n != nullptr && *n != nullptr; ++n) {
        self->units_[*n].file = call == "EnableUnitFiles" ? "enabled" : "disabled";
        free(*n);
      }
      free(names);
      sd_bus_emit_signal(self->bus_, "/org/freedesktop/systemd1",
                         "org.freedesktop.systemd1.Manager", "UnitFilesChanged", "");
      return call == "EnableUnitFiles" ? sd_bus_reply_method_return(m, "ba(sss)", 1, 0)
                                       : sd_bus_reply_method_return(m, "a(sss)", 0);
    }
    if (call != "StartUnit" && call != "StopUnit" && call != "RestartUnit") return 0;
    const char* name = nullptr;
    const char* mode = nullptr;
    sd_bus_message_read(m, "ss", &name, &mode);
    // The package's helper units change the start setting of the unit they name.
    const std::string helper = name;
    for (const char* verb : {"enable", "disable"}) {
      const std::string prefix = std::string("qiro-webapi-") + verb + "@";
      if (helper.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string target = helper.substr(prefix.size());
      self->units_[target.substr(0, target.size() - 8) + ".service"].file = verb + std::string("d");
      const int id = ++self->jobs;
      const std::string job = "/org/freedesktop/systemd1/job/" + std::to_string(id);
      sd_bus_reply_method_return(m, "o", job.c_str());
      sd_bus_emit_signal(self->bus_, "/org/freedesktop/systemd1",
                         "org.freedesktop.systemd1.Manager", "JobRemoved", "uoss",
                         static_cast<uint32_t>(id), job.c_str(), name, "done");
      return 1;
    }
    if (self->units_.count(name) == 0) {
      return sd_bus_error_setf(error, "org.freedesktop.systemd1.NoSuchUnit",
                               "Unit %s not found.", name);
    }
    FakeUnit& u = self->units_[name];
    std::string result = u.job_result;
    if (call == "StartUnit") ++self->start_calls;
    if (call == "StartUnit" && u.job_ms > 0) {
      // A start that takes a while; a start asked for meanwhile joins it.
      if (!u.running_job.empty()) return sd_bus_reply_method_return(m, "o", u.running_job.c_str());
      const int id = ++self->jobs;
      u.running_job = "/org/freedesktop/systemd1/job/" + std::to_string(id);
      u.active = "activating";
      u.sub = "start-pre";
      sd_bus_reply_method_return(m, "o", u.running_job.c_str());
      self->SendChanged(name);
      const std::string unit = name;
      self->After(u.job_ms, [self, unit, id] {
        FakeUnit& v = self->units_[unit];
        v.active = "active";
        v.sub = "running";
        v.main_pid = 5000;
        self->SendChanged(unit);
        sd_bus_emit_signal(self->bus_, "/org/freedesktop/systemd1",
                           "org.freedesktop.systemd1.Manager", "JobRemoved", "uoss",
                           static_cast<uint32_t>(id), v.running_job.c_str(), unit.c_str(),
                           v.job_result.c_str());
        v.running_job.clear();
      });
      return 1;
    }
    if (call == "StopUnit") {
      u.active = "inactive";
      u.sub = "dead";
      u.main_pid = 0;
    } else if (std::string(name) == "fail.service") {
      u.active = "failed";
      u.sub = "failed";
      u.result = "exit-code";
      result = "failed";
    } else if (!u.failed_condition.empty() || result != "done") {
      // Skipped by its condition, or its job ended otherwise: not started.
    } else {
      u.active = "active";
      u.sub = "running";
      u.main_pid = 4242 + self->jobs;
    }
    const int id = ++self->jobs;
    const std::string job = "/org/freedesktop/systemd1/job/" + std::to_string(id);
    sd_bus_reply_method_return(m, "o", job.c_str());
    self->SendChanged(name);
    sd_bus_emit_signal(self->bus_, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                       "JobRemoved", "uoss", static_cast<uint32_t>(id), job.c_str(), name,
                       result.c_str());
    return 1;
  }

  sd_bus* bus_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  std::map<std::string, FakeUnit> units_;  // the fake's thread only
  // Work due at a time (the fake's thread only).
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> timed_;
};

}  // namespace testing_support
