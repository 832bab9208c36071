// The server's metrics in the Prometheus text exposition format (0.0.4):
// per API method the requests by outcome and a latency histogram, every
// HTTP answer by status (refusals before any method, 401 and 421 among
// them, included), the gauges the server sets (open connections, event
// streams), the process's own (memory, CPU, descriptors, start time), the
// build and the machine, what guarded interface changes came to, and per
// service the API lists its state read from the service library at each
// scrape (up, state and start setting as state sets, restarts, last exit).
//
// One Metrics object belongs to one server and is safe to use from all of
// its threads: recording takes no lock (atomic counters per method),
// rendering reads the counters and then the services.
#pragma once

#include <json/value.h>
#include <stdint.h>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "call_pipeline.h"
#include "dispatch.h"
#include "module_loader.h"
#include "mutex.h"
#include "thread_annotations.h"

namespace host {

constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The histogram's upper bounds, in seconds (the +Inf bucket comes on top).
constexpr std::array<double, 13> kLatencyBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                    0.025,  0.05,  0.1,    0.25,  0.5,
                                                    1,      2.5,   10};

// "success" for a success answer, "refused" for a host error below 500
// (not authenticated, not allowed, malformed, unknown method),
// "client_failure" for a module's error that is the caller's mistake (a bad
// parameter, an unknown service; answer_class.h), "system_failure" for the
// other module errors and host errors from 500 on. `api` is the API that
// answered (module codes are per API).
const char* OutcomeOf(const std::string& api, const Json::Value& answer);

class Metrics : public CallObserver {
 public:
  // `modules` must be loaded already: a method is counted by its row.
  explicit Metrics(const ModuleSet& modules);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // One answered call of `row` (null: of no loaded method; those are counted
  // together under api="unknown", so request text never becomes a label).
  void RecordCall(const MethodRow* row, const Json::Value& answer, double seconds);
  // As above, the row looked up, for a call that did not come through a
  // pipeline.
  void RecordCall(const ApiCall& call, const Json::Value& answer, double seconds);
  // The pipeline's observer: RecordCall with the call's own row.
  void OnCall(const CallEvent& event) override {
    RecordCall(event.row, event.outline, event.seconds);
  }

  // One step of the guarded interface change, as the guard's audit record
  // tells it (interface_guard.h): a kept change, or one set back by the
  // client, at its deadline or at the server's start, is counted.
  void RecordInterfaceAudit(const Json::Value& record);

  // One HTTP answer sent with `status`, whatever route or refusal made it.
  void RecordHttpStatus(int status);

  // Where a scrape reads the open connections (0 without a source).
  void SetConnectionSource(std::function<int64_t()> source);
  // Where a scrape reads the open event streams (0 without a source).
  void SetEventStreamSource(std::function<int64_t()> source);
  // Where a scrape reads how many event streams were closed since the start
  // because their reader fell too far behind (0 without a source).
  void SetDroppedStreamSource(std::function<int64_t()> source);

  // The whole exposition text.
  std::string Render() const;

 private:
  using Key = std::tuple<std::string, int, std::string>;  // api, version, method
  struct MethodStats {
    std::array<uint64_t, 4> outcomes{};  // as kOutcomeNames
    std::array<uint64_t, kLatencyBuckets.size()> buckets{};  // not cumulative
    uint64_t count = 0;
    double sum = 0;
  };
  // The same, counted without a lock: every I/O thread and worker records
  // into it at once.
  struct LiveStats {
    std::array<std::atomic<uint64_t>, 4> outcomes{};
    std::array<std::atomic<uint64_t>, kLatencyBuckets.size()> buckets{};
    std::atomic<uint64_t> count{0};
    std::atomic<double> sum{0};
    MethodStats Read() const;
  };

  const ModuleSet& modules_;
  // One per loaded method's row, in the rows' order, and last one for the
  // calls of no loaded method.
  std::unique_ptr<LiveStats[]> methods_;
  // HTTP answers by status: one slot per status the server sends, and a
  // last one for any other.
  std::array<std::atomic<uint64_t>, 20> statuses_{};
  // Guarded interface changes: kept, set_back, expired, restored_at_start.
  std::array<std::atomic<uint64_t>, 4> interface_outcomes_{};
  const std::string host_name_;
  const std::string machine_id_;
  mutable qiro::Mutex mu_;
  std::function<int64_t()> connection_source_ GUARDED_BY(mu_);
  std::function<int64_t()> event_stream_source_ GUARDED_BY(mu_);
  std::function<int64_t()> dropped_stream_source_ GUARDED_BY(mu_);
};

// A label value with \, " and newlines escaped as the text format asks.
std::string EscapeLabelValue(const std::string& value);

}  // namespace host
