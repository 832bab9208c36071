/*
 * Counts API calls and HTTP answers as they happen and turns the counts, with figures read at that
 * moment, into Prometheus text. Recording works on atomic counters rather than under mu_, with one
 * slot for each loaded method and a last one for other calls. Render copies those slots, takes the
 * callbacks under mu_, calls them after releasing it, and appends the process's and the services'
 * figures at the end. The two sides may overlap, so a call being recorded can show in the count
 * before its outcome, bucket or sum does.
 */
#include "metrics.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "file_util.h"

#include "qiro_request.h"
#include "qlib_core.h"
#include "qlib_service.h"
#include "qlib_supervision.h"
#include "json_member.h"

namespace host {
namespace {

// The outcomes OutcomeOf gives, in the order the text lists them.
constexpr std::array<const char*, 3> kOutcomeNames = {"failure", "refused", "success"};
// The values index both kOutcomeNames and the outcome counters, so the two orders must match;
// reordering one alone would put counts under the wrong label.
enum Outcome : size_t { kFailure, kRefused, kSuccess };

// A success must be a true boolean. Otherwise IsHostError decides: a code it reports below 500,
// such as 429, is a refusal, while 503 and anything it does not report count as failures.
Outcome OutcomeIndex(const Json::Value& answer) {
  if (answer.isObject()) {
    const Json::Value* success = FindMember(answer, "success");
    if (success != nullptr && success->isBool() && success->asBool()) return kSuccess;
  }
  int code = 0;
  if (IsHostError(answer, &code)) return code < 500 ? kRefused : kFailure;
  return kFailure;
}

// Shortest faithful forms: bucket bounds as written ("0.0005"), times and
// sums to the millisecond and beyond.
std::string Number(double value, int digits = 15) {
  // With 15 digits an epoch time such as 1700000000.123 keeps its milliseconds; the 6 digits %g
  // takes by default would give 1.7e+09.
  char text[64];
  snprintf(text, sizeof(text), "%.*g", digits, value);
  return text;
}

// The text format wants a family's HELP and TYPE lines once, ahead of its samples, and the samples
// in one block. That is why the callers loop over the same methods or services again for each
// family.
void Family(std::string* out, const char* name, const char* type, const char* help) {
  *out += "# HELP ";
  *out += name;
  *out += ' ';
  *out += help;
  *out += "\n# TYPE ";
  *out += name;
  *out += ' ';
  *out += type;
  *out += '\n';
}

void Sample(std::string* out, const std::string& name, const std::string& labels,
            const std::string& value) {
  *out += name;
  // Without labels the braces are left out as well, giving a line like "qiro_http_open_connections
  // 3".
  if (!labels.empty()) *out += "{" + labels + "}";
  *out += ' ' + value + '\n';
}

// Only the value is escaped; the name goes in as it is, which suits the literals the callers pass.
std::string Label(const char* name, const std::string& value) {
  return std::string(name) + "=\"" + EscapeLabelValue(value) + "\"";
}

// A value counts only when its have_ flag is set. The flags are separate because one read can fail
// for a service while the others succeed, and a leftover 0 would pass for a reading.
struct ServiceSample {
  std::string id;
  bool have_status = false;
  int status = 0;
  bool have_run_key = false;
  int run_key = 0;
  bool have_supervision = false;
  QLIB_SERVICE_SUPERVISION supervision{};
};

// Every service of the registry, as the service library tells it now. A
// value that cannot be read is left out rather than reported as 0.
std::vector<ServiceSample> ReadServices() {
  std::vector<ServiceSample> services;
  // One request of the libraries: each file is read once for all services.
  const QiroRequestScope scope("");
  QLIBSZLIST* list = QLIBCSzListAlloc(32);
  if (list == nullptr) return services;
  // The call gets the address of the pointer, so the list read and freed afterwards is whichever
  // one it leaves there. If it fails, the result is empty and the list is still freed.
  if (QLIBServiceEnum(&list) == 0) {
    for (int i = 0; i < list->nCount; ++i) {
      const char* id = QLIBCSzListGet(list, i);
      if (id == nullptr) continue;
      ServiceSample s;
      // Copied into the sample, so nothing refers to the list's text once the list is freed.
      s.id = id;
      s.have_status = QLIBServiceStatusGet(id, &s.status) == 0;
      s.have_run_key = QLIBServicecfgRunKeyGet(id, &s.run_key) == 0;
      s.have_supervision = QLIBServiceSupervisionGet(id, &s.supervision) == 0;
      services.push_back(s);
    }
  }
  QLIBCSzListFree(list);
  return services;
}

// A state set: one sample per state, 1 for the one the service is in. A
// code of no known state shows as 0 in every one.
struct NamedCode {
  int code;
  const char* name;
};
constexpr NamedCode kStates[] = {{1, "running"}, {2, "stopped"}, {4, "error"}, {8, "paused"}};
constexpr NamedCode kStartSettings[] = {{1, "at_boot"}, {2, "manual"}};

// N comes from the array, so a longer table needs no change here. With kStates and code 4, the
// error sample is 1 and running, stopped and paused are 0.
template <size_t N>
void StateSet(std::string* out, const char* family, const char* label, const std::string& id,
              int code, const NamedCode (&states)[N]) {
  for (const NamedCode& state : states) {
    Sample(out, family, Label("service", id) + "," + Label(label, state.name),
           state.code == code ? "1" : "0");
  }
}

// Reads the services once up front, so all the families describe the same reading and agree with
// each other.
void RenderServices(std::string* out) {
  const std::vector<ServiceSample> services = ReadServices();
  Family(out, "qiro_service_up", "gauge", "Whether the service runs (1) or not (0).");
  for (const ServiceSample& s : services) {
    // Only status 1, running, counts as up; a paused service (8) shows 0 here and is told apart by
    // the state family.
    if (s.have_status) Sample(out, "qiro_service_up", Label("service", s.id), s.status == 1 ? "1" : "0");
  }
  Family(out, "qiro_service_state", "gauge",
         "The service's state: 1 for the one it is in (running, stopped, error, paused).");
  for (const ServiceSample& s : services) {
    if (s.have_status) StateSet(out, "qiro_service_state", "state", s.id, s.status, kStates);
  }
  Family(out, "qiro_service_start_setting", "gauge",
         "The service's start setting: 1 for the one it has (at_boot: starts with the system; "
         "manual: does not).");
  for (const ServiceSample& s : services) {
    if (s.have_run_key) {
      StateSet(out, "qiro_service_start_setting", "setting", s.id, s.run_key, kStartSettings);
    }
  }
  Family(out, "qiro_service_restarts_total", "counter",
         "Restarts of the service since the server started.");
  for (const ServiceSample& s : services) {
    if (s.have_supervision) {
      Sample(out, "qiro_service_restarts_total", Label("service", s.id),
             std::to_string(s.supervision.nRestarts));
    }
  }
  Family(out, "qiro_service_last_exit_timestamp_seconds", "gauge",
         "When the service's program last ended, in seconds since the epoch.");
  for (const ServiceSample& s : services) {
    // A service with no recorded exit gets no sample, since a 0 would read as an exit in 1970.
    // Otherwise 1700000000123 ms is written as 1700000000.123.
    if (s.have_supervision && s.supervision.bHasLastExit) {
      Sample(out, "qiro_service_last_exit_timestamp_seconds", Label("service", s.id),
             Number(static_cast<double>(s.supervision.nLastExitMs) / 1000.0));
    }
  }
}

// The HTTP statuses the server sends, each counted on its own; any other
// counts as "other". A status never comes from request text, so the label
// set stays this small.
constexpr int kStatuses[] = {200, 204, 206, 304, 400, 401, 403, 404, 405, 408,
                             411, 413, 414, 415, 421, 429, 431, 500, 503};
// StatusIndex gives 0 to 18 for the listed statuses and 19 for any other, so statuses_ needs 20
// slots. Whoever changes the list must change this number and that array together.
static_assert(sizeof(kStatuses) / sizeof(kStatuses[0]) == 19, "one slot more for other");

// For example 200 gives 0, 503 gives 18, and an unlisted 418 gives 19, the slot of "other".
size_t StatusIndex(int status) {
  for (size_t i = 0; i < sizeof(kStatuses) / sizeof(kStatuses[0]); ++i) {
    if (kStatuses[i] == status) return i;
  }
  return sizeof(kStatuses) / sizeof(kStatuses[0]);
}

// The process's own figures, as Prometheus's client libraries name them,
// from /proc/self. A figure that cannot be read is left out.
void RenderProcess(std::string* out) {
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  std::string stat, system_stat;
  // A figure still at -1 when the table is written is skipped together with its HELP and TYPE
  // lines; a true 0 is written.
  double cpu = -1, start = -1, virtual_bytes = -1, resident_bytes = -1;
  if (!qiro::ReadFile("/proc/self/stat", &stat).failed()) {
    // Fields after the command name, which may hold blanks: the 3rd is the
    // state; utime 14, stime 15, starttime 22, vsize 23, rss 24.
    const std::string::size_type close = stat.rfind(')');
    // The three empty entries stand for the unused index 0, the pid and the name, so that an index
    // equals the field's number. For "7 (my app) S 1", the text after the last ')' gives fields[3]
    // = "S" and fields[4] = "1". The last ')' is the one to split at, because the name may hold
    // one itself.
    std::vector<std::string> fields = {"", "", ""};
    if (close != std::string::npos) {
      const char* p = stat.c_str() + close + 1;
      while (*p != '\0') {
        while (*p == ' ') ++p;
        const char* end = strchr(p, ' ');
        if (end == nullptr) end = p + strlen(p);
        // Trailing blanks leave p at the terminator, where end equals p; the test keeps an empty
        // field from being added.
        if (end > p) fields.emplace_back(p, end);
        p = end;
      }
    }
    // More than 24 entries means that index 24, the highest one used, exists; ticks is a divisor
    // below and must not be 0.
    if (fields.size() > 24 && ticks > 0) {
      // At 100 ticks a second, a utime of 250 and a stime of 50 give 3 seconds.
      cpu = (strtod(fields[14].c_str(), nullptr) + strtod(fields[15].c_str(), nullptr)) / ticks;
      virtual_bytes = strtod(fields[23].c_str(), nullptr);
      resident_bytes = strtod(fields[24].c_str(), nullptr) * page;
      // The start is in ticks since boot; the boot time is in /proc/stat.
      if (!qiro::ReadFile("/proc/stat", &system_stat).failed()) {
        // The leading newline ties the match to the start of a line. The searched text is 7
        // characters long, so the number begins at + 7. Without a match only the start time is
        // left out; the CPU and memory figures stay.
        const std::string::size_type at = system_stat.find("\nbtime ");
        if (at != std::string::npos) {
          start = strtod(system_stat.c_str() + at + 7, nullptr) +
                  strtod(fields[22].c_str(), nullptr) / ticks;
        }
      }
    }
  }
  int open_fds = -1;
  if (DIR* dir = opendir("/proc/self/fd")) {
    open_fds = 0;
    while (const struct dirent* entry = readdir(dir)) {
      // Skips "." and ".."; the other entries are named by descriptor number.
      if (entry->d_name[0] != '.') ++open_fds;
    }
    closedir(dir);
    --open_fds;  // the one this listing holds
  }
  struct rlimit limit;
  // An unlimited setting has no number to show, so it is treated like a failed read and the figure
  // is left out.
  const bool have_limit = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
  struct Figure {
    const char* name;
    const char* type;
    const char* help;
    double value;
  } const figures[] = {
      {"process_cpu_seconds_total", "counter", "User and system CPU time spent, in seconds.", cpu},
      {"process_resident_memory_bytes", "gauge", "Resident memory size, in bytes.",
       resident_bytes},
      {"process_virtual_memory_bytes", "gauge", "Virtual memory size, in bytes.", virtual_bytes},
      {"process_open_fds", "gauge", "Open file descriptors.", static_cast<double>(open_fds)},
      {"process_max_fds", "gauge", "The limit of open file descriptors.",
       have_limit ? static_cast<double>(limit.rlim_cur) : -1},
      {"process_start_time_seconds", "gauge",
       "When the process started, in seconds since the epoch.", start},
  };
  for (const Figure& f : figures) {
    if (f.value < 0) continue;
    Family(out, f.name, f.type, f.help);
    Sample(out, f.name, "", Number(f.value));
  }
}

}  // namespace

// Works character by character, so a backslash it adds is never escaped a second time. A quote or
// newline left as it is would end the label value or the sample line early.
std::string EscapeLabelValue(const std::string& value) {
  std::string out;
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

const char* OutcomeOf(const Json::Value& answer) { return kOutcomeNames[OutcomeIndex(answer)]; }

// The slots are allocated once, one for each row and a last one for calls of no loaded method, so
// the rows must not grow in number afterwards.
Metrics::Metrics(const ModuleSet& modules)
    : modules_(modules), methods_(new LiveStats[modules.Rows().size() + 1]) {}

Metrics::MethodStats Metrics::LiveStats::Read() const {
  MethodStats out;
  // Buckets before the count, which a recording raises first: the buckets
  // read never hold more calls than the count read.
  for (size_t i = 0; i < buckets.size(); ++i) out.buckets[i] = buckets[i].load();
  for (size_t i = 0; i < outcomes.size(); ++i) out.outcomes[i] = outcomes[i].load();
  out.sum = sum.load();
  out.count = count.load();
  return out;
}

void Metrics::RecordCall(const ApiCall& call, const Json::Value& answer, double seconds) {
  const MethodRow* row = nullptr;
  // The row is cleared unless the method was found, so that nothing the lookup may have left in it
  // is counted.
  if (modules_.Find(call.api, call.version, call.method, &row) != FindResult::kFound) row = nullptr;
  RecordCall(row, answer, seconds);
}

void Metrics::RecordCall(const MethodRow* row, const Json::Value& answer, double seconds) {
  const std::vector<MethodRow>& rows = modules_.Rows();
  // The calls of no loaded method (or of another set's row) count last.
  size_t index = rows.size();
  const std::less<const MethodRow*> before;
  // std::less orders pointers into different arrays, which a plain < does not guarantee. The range
  // test comes before the subtraction because that is defined only within one array.
  if (row != nullptr && !before(row, rows.data()) && before(row, rows.data() + rows.size())) {
    index = static_cast<size_t>(row - rows.data());
  }
  // A time equal to a bound stays in that bound's bucket, as "le" means less than or equal. A time
  // past the last bound leaves bucket at size(); it goes into no bucket, only into the count,
  // which Render writes as +Inf.
  size_t bucket = 0;
  while (bucket < kLatencyBuckets.size() && seconds > kLatencyBuckets[bucket]) ++bucket;
  LiveStats& stats = methods_[index];
  // Must stay ahead of the bucket's increment: the other way round, a Render in between could
  // write a +Inf value below the bucket before it.
  ++stats.count;
  ++stats.outcomes[OutcomeIndex(answer)];
  if (bucket < kLatencyBuckets.size()) ++stats.buckets[bucket];
  double sum = stats.sum.load();
  // When another thread has changed the sum, the failed exchange loads the new value into sum, so
  // the next try adds to that and no time is lost.
  while (!stats.sum.compare_exchange_weak(sum, sum + seconds)) {
  }
}

void Metrics::RecordHttpStatus(int status) { ++statuses_[StatusIndex(status)]; }

// Replacing a source does not wait for a Render that has already copied the old one, so whatever
// the old one uses must outlive that call. The same holds for the two setters below.
void Metrics::SetConnectionSource(std::function<int64_t()> source) {
  qiro::MutexLock lock(&mu_);
  connection_source_ = std::move(source);
}

void Metrics::SetEventStreamSource(std::function<int64_t()> source) {
  qiro::MutexLock lock(&mu_);
  event_stream_source_ = std::move(source);
}

void Metrics::SetDroppedStreamSource(std::function<int64_t()> source) {
  qiro::MutexLock lock(&mu_);
  dropped_stream_source_ = std::move(source);
}

std::string Metrics::Render() const {
  std::map<Key, MethodStats> methods;  // in the order of the text
  int64_t open_connections = 0, event_streams = 0, dropped_streams = 0;
  std::function<int64_t()> source, stream_source, dropped_source;
  {
    const std::vector<MethodRow>& rows = modules_.Rows();
    // The bound is inclusive: the pass with i equal to rows.size() reads the slot of unknown
    // calls, which has no row to take a key from.
    for (size_t i = 0; i <= rows.size(); ++i) {
      const MethodStats stats = methods_[i].Read();
      if (stats.count == 0) continue;  // a method is shown once it has been called
      methods[i < rows.size() ? Key(rows[i].api, rows[i].version, rows[i].method)
                              : Key("unknown", 0, "unknown")] = stats;
    }
    qiro::MutexLock lock(&mu_);
    source = connection_source_;
    stream_source = event_stream_source_;
    dropped_source = dropped_stream_source_;
  }
  // Read outside the lock: the sources take their own.
  if (source) open_connections = source();
  // A source that was not set leaves its figure at 0, and the sample is still written.
  if (stream_source) event_streams = stream_source();
  if (dropped_source) dropped_streams = dropped_source();
  std::string out;
  Family(&out, "qiro_api_requests_total", "counter", "API calls answered, by method and outcome.");
  for (const auto& m : methods) {
    const std::string labels = Label("api", std::get<0>(m.first)) + "," +
                               Label("version", std::to_string(std::get<1>(m.first))) + "," +
                               Label("method", std::get<2>(m.first));
    for (size_t i = 0; i < kOutcomeNames.size(); ++i) {
      if (m.second.outcomes[i] == 0) continue;  // an outcome is shown once it has happened
      Sample(&out, "qiro_api_requests_total", labels + "," + Label("outcome", kOutcomeNames[i]),
             std::to_string(m.second.outcomes[i]));
    }
  }
  Family(&out, "qiro_api_request_duration_seconds", "histogram",
         "Time from a decoded call to its answer, by method.");
  for (const auto& m : methods) {
    const std::string labels = Label("api", std::get<0>(m.first)) + "," +
                               Label("version", std::to_string(std::get<1>(m.first))) + "," +
                               Label("method", std::get<2>(m.first));
    uint64_t cumulative = 0;
    for (size_t i = 0; i < kLatencyBuckets.size(); ++i) {
      // The slots hold each bucket's own calls, while the format wants running totals: slots of 2,
      // 3 and 1 are written as 2, 5 and 6.
      cumulative += m.second.buckets[i];
      Sample(&out, "qiro_api_request_duration_seconds_bucket",
             labels + "," + Label("le", Number(kLatencyBuckets[i])), std::to_string(cumulative));
    }
    // Taken from the count rather than from cumulative, so it includes calls slower than the last
    // bound and equals the _count sample below.
    Sample(&out, "qiro_api_request_duration_seconds_bucket", labels + ",le=\"+Inf\"",
           std::to_string(m.second.count));
    Sample(&out, "qiro_api_request_duration_seconds_sum", labels, Number(m.second.sum));
    Sample(&out, "qiro_api_request_duration_seconds_count", labels,
           std::to_string(m.second.count));
  }
  Family(&out, "qiro_http_responses_total", "counter",
         "HTTP answers sent, by status code and class (refusals before any method included).");
  constexpr size_t kKnown = sizeof(kStatuses) / sizeof(kStatuses[0]);
  // Inclusive again, for the slot of statuses outside the list.
  for (size_t i = 0; i <= kKnown; ++i) {
    const uint64_t count = statuses_[i].load();
    if (count == 0) continue;  // a status is shown once it has been sent
    const std::string code = i < kKnown ? std::to_string(kStatuses[i]) : "other";
    // The first digit names the class, so 404 becomes "4xx".
    const std::string code_class = i < kKnown ? code.substr(0, 1) + "xx" : "other";
    Sample(&out, "qiro_http_responses_total",
           Label("code", code) + "," + Label("class", code_class), std::to_string(count));
  }
  Family(&out, "qiro_http_open_connections", "gauge", "Open HTTP connections.");
  Sample(&out, "qiro_http_open_connections", "", std::to_string(open_connections));
  Family(&out, "qiro_http_event_streams", "gauge", "Open event streams.");
  Sample(&out, "qiro_http_event_streams", "", std::to_string(event_streams));
  Family(&out, "qiro_http_event_streams_dropped_total", "counter",
         "Event streams closed because their reader fell too far behind.");
  Sample(&out, "qiro_http_event_streams_dropped_total", "", std::to_string(dropped_streams));
  Family(&out, "qiro_build_info", "gauge", "The running build: always 1, its version a label.");
  Sample(&out, "qiro_build_info", Label("version", QIRO_VERSION), "1");
  RenderProcess(&out);
  // Read afresh for each Render, with nothing kept between calls, so every scrape costs a pass
  // over all the services.
  RenderServices(&out);
  return out;
}

}  // namespace host
