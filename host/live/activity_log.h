// The activity record: one JSON object a line in var/log/webapi-activity.jsonl
// under the root, for every state-changing request the server was asked,
// with who asked, what, and how it ended.
//
// Refused calls go to a file of their own beside it (`-refused` before the
// extension) with its own generations, so that however many refusals a
// client provokes they can never rotate an administrator's change out of
// the record; and a refusal keeps its request only when that is small
// (kMaxRefusedRequestBytes, enough for the service ids of a refused
// control), else only a summary (the names and sizes of its parameters).
// Every entry is capped at kMaxEntryBytes: a larger one keeps the names and
// sizes of its parameters in place of their values.
//
// Each entry is written with a single write(2) on a descriptor opened with
// O_APPEND and flushed with fdatasync before Append returns, so a line is
// either whole or, after a crash in the middle of a write, a torn last line.
// The next append starts on a fresh line, and readers skip a line that is
// not a JSON object and report it once to standard error. A read of the
// newest N entries reads the files from their end and parses those N lines,
// not whole generations. The file is
// rotated by size: at kMaxBytes it becomes .1, .1 becomes .2, and .2 is
// removed, so at most kGenerations files exist. Appends and rotation hold a
// lock file beside the log (`.lock` appended), so several processes may share
// one root. Safe from several threads.
#pragma once

#include <json/value.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "call_pipeline.h"
#include "dispatch.h"
#include "event_hub.h"
#include "module_loader.h"
#include "mutex.h"

namespace host {

class ActivityLog {
 public:
  static constexpr size_t kMaxBytes = 1 << 20;
  static constexpr int kGenerations = 3;
  static constexpr int kMaxReadLimit = 500;
  static constexpr size_t kMaxEntryBytes = 16 * 1024;
  // A refused call keeps its request up to this size of JSON text.
  static constexpr size_t kMaxRefusedRequestBytes = 4 * 1024;

  // `path` is the log of changes; its rotated generations are `path`.1 and
  // .2. Refusals go to RefusalsPath(path) and its generations, each file
  // also bounded by `max_bytes`.
  explicit ActivityLog(std::string path, size_t max_bytes = kMaxBytes);

  // The default file under the current root.
  static std::string DefaultPath();
  // The refusals' file beside `path`: "a.jsonl" → "a-refused.jsonl".
  static std::string RefusalsPath(const std::string& path);

  // Appends `entry` as one line, to the refusals' file when its `outcome`
  // is "refused". 0, or an errno value when it cannot be written (the
  // caller reports it; the request's answer stands).
  int Append(const Json::Value& entry);

  enum class Kind { kAll, kChanges, kRefusals };
  // The newest `limit` entries of both files (or of one, by `kind`), newest
  // first by `time` (two entries of one millisecond from the two files may
  // come in either order), across the generations.
  std::vector<Json::Value> Newest(size_t limit, Kind kind = Kind::kAll);

  const std::string& path() const { return changes_.path; }

  // Lines skipped as unreadable since the start (each counted once).
  size_t SkippedLines();

 private:
  // One file and its generations.
  struct Generations {
    std::string path;
    std::string lock_path;
  };
  int AppendTo(const Generations& file, std::string line);
  std::vector<Json::Value> NewestOf(const Generations& file, size_t limit);
  // Appends the entries of one generation file to `*newest`, the last line
  // first, until `*newest` holds `limit`; unreadable lines are skipped.
  void NewestLines(const std::string& file, size_t limit, std::vector<Json::Value>* newest)
      REQUIRES(mu_);
  // Names an unreadable line on standard error, once per file and text.
  void ReportUnreadable(const std::string& file, const std::string& line) REQUIRES(mu_);
  int RotateIfFull(const Generations& file, size_t incoming) REQUIRES(mu_);

  const Generations changes_;
  const Generations refusals_;
  const size_t max_bytes_;
  qiro::Mutex mu_;
  // (file, text) of the unreadable lines already reported.
  std::set<std::pair<std::string, std::string>> reported_ GUARDED_BY(mu_);
};

// The summary a refused call is recorded as, and what an entry over
// ActivityLog::kMaxEntryBytes keeps of its request: {NAME: BYTES} with the
// size of each parameter's JSON text, at most 64 names.
Json::Value ParamSizes(const Json::Value& request);

// The entry of one call, as the activity log holds it. `outcome` is
// "success", "failure" or "refused"; `code` null on success; `failed` the
// names the answer's detail lists as failed (control), else empty. A
// refused call whose request is over kMaxRefusedRequestBytes, and an entry
// whose request would take it past kMaxEntryBytes, hold `params`
// (ParamSizes) in place of `request`, with `request_truncated` true.
Json::Value MakeActivityEntry(const std::string& client, const std::string& role,
                              const std::string& api, int version, const std::string& method,
                              const Json::Value& request, const Json::Value& answer);

// The activity record's observer of the call pipeline: records every call
// whose method changes state, whatever its outcome, except one answered 405
// (it was asked by the wrong verb and did nothing); each entry is also
// published on `hub` as an "activity" event when `hub` is not null. An entry
// that cannot be written is named on standard error. Borrows `log` and
// `hub`; thread-safe.
class ActivityRecorder : public CallObserver {
 public:
  ActivityRecorder(ActivityLog* log, EventHub* hub) : log_(log), hub_(hub) {}
  void OnCall(const CallEvent& event) override;

 private:
  ActivityLog* const log_;
  EventHub* const hub_;
};

// The same record for a call made with `qiro-webapi call`: `client` null,
// `role` "command-line" and `user` the name of the user who ran it (the
// numeric uid when it has no name). A method that changes nothing is not
// recorded. False when the entry could not be written (the reason went to
// standard error; the call's answer stands).
bool RecordCommandLineCall(ActivityLog* log, const ModuleSet& modules, const ApiCall& call,
                           const Json::Value& answer);

// The time now as ISO-8601 UTC with milliseconds.
std::string UtcNowMillis();

}  // namespace host
