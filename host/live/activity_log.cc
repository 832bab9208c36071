#include "activity_log.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "appliance_seam.h"
#include "dispatch.h"
#include "file_util.h"
#include "json_strict.h"
#include "log_format.h"

namespace host {
namespace {

// How much of an unreadable line the report quotes.
constexpr size_t kReportedChars = 120;
// A request's parameters are at most 64; a summary never names more.
constexpr size_t kMaxSummaryNames = 64;
// Generations are read from their end in blocks of this size.
constexpr size_t kReadBlock = 64 * 1024;
// No entry the server writes comes near this; a longer line is skipped.
constexpr size_t kMaxLineBytes = 4 * ActivityLog::kMaxEntryBytes;
// Display names an entry lists as failed (a control names at most a few
// dozen services; the module's detail is not the record's to grow).
constexpr Json::ArrayIndex kMaxFailedNames = 64;

// Returns 0 or an errno value. A short write sets no errno, so it is reported as EIO.
int WriteAll(int fd, const std::string& text) {
  // One write(2): O_APPEND places it at the end as a whole. A short write
  // is a full disk or a signal mid-way; the torn tail is handled by the
  // next append and by readers.
  const ssize_t n = write(fd, text.data(), text.size());
  if (n < 0) return errno;
  return static_cast<size_t>(n) == text.size() ? 0 : EIO;
}

// Gathers the strings of every array directly under `detail`, whatever its key: {"a": ["x", 3],
// "b": "y"} adds only "x". Deeper objects are not searched.
void CollectFailed(const Json::Value& detail, Json::Value* failed) {
  if (!detail.isObject()) return;
  for (const std::string& key : detail.getMemberNames()) {
    const Json::Value& list = detail[key];
    if (!list.isArray()) continue;
    for (const Json::Value& name : list) {
      if (name.isString()) failed->append(name);
    }
  }
}

}  // namespace

ActivityLog::ActivityLog(std::string path, size_t max_bytes)
    : changes_{path, path + ".lock"},
      refusals_{RefusalsPath(path), RefusalsPath(path) + ".lock"},
      max_bytes_(max_bytes) {}

std::string ActivityLog::DefaultPath() {
  return UnderApplianceRoot("/var/log/webapi-activity.jsonl");
}

std::string ActivityLog::RefusalsPath(const std::string& path) {
  const std::string ext = ".jsonl";
  // The name must be longer than the extension to be split: "a.jsonl" gives "a-refused.jsonl",
  // while a name without the extension gets "-refused" at its end.
  if (path.size() > ext.size() && path.compare(path.size() - ext.size(), ext.size(), ext) == 0) {
    return path.substr(0, path.size() - ext.size()) + "-refused" + ext;
  }
  return path + "-refused";
}

// Shifts the generations when `incoming` more bytes would not fit, leaving file.path absent for
// the caller to create. The caller must hold the file's lock, or two processes could shift them
// twice.
int ActivityLog::RotateIfFull(const Generations& file, size_t incoming) {
  struct stat st;
  if (stat(file.path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  // An empty file is not rotated, so a line longer than the limit is still written. With a limit
  // of 1000, a file of 900 bytes takes a line of 100 but is rotated for one of 101.
  if (st.st_size == 0 || static_cast<size_t>(st.st_size) + incoming <= max_bytes_) return 0;
  // Oldest first, so that a crash between the renames loses at most the
  // oldest generation and never leaves two files with the same name.
  for (int generation = kGenerations - 1; generation >= 1; --generation) {
    const std::string to = file.path + "." + std::to_string(generation);
    const std::string from =
        generation == 1 ? file.path : file.path + "." + std::to_string(generation - 1);
    // With three generations this renames .1 over .2 and then the current file to .1; rename
    // replaces its target, which is how the oldest one goes. ENOENT only means that a generation
    // does not exist yet.
    if (rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) return errno;
  }
  return 0;
}

int ActivityLog::Append(const Json::Value& entry) {
  std::string line = EncodeAnswer(entry);
  line.push_back('\n');
  const bool refused = entry.isObject() && entry["outcome"].isString() &&
                       entry["outcome"].asString() == "refused";
  return AppendTo(refused ? refusals_ : changes_, std::move(line));
}

int ActivityLog::AppendTo(const Generations& file, std::string line) {
  qiro::MutexLock lock(&mu_);
  // mu_ orders the threads of this process, the lock file orders processes. Both are held until
  // the return, so size check, rename, open and write act on the same file.
  const qiro::FileLock file_lock(file.lock_path);
  if (file_lock.failure().failed()) return EACCES;
  int code = RotateIfFull(file, line.size());
  if (code != 0) return code;
  // Opened only after the rotation, because a descriptor taken earlier would follow the renamed
  // file into .1. Read access is needed too, for the look at the last byte below.
  const int fd = open(file.path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return errno;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    if (pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
      // The previous writer died mid-line: end its torn line so that ours
      // stays readable.
      line.insert(0, 1, '\n');
    }
  }
  code = WriteAll(fd, line);
  // Zero is returned only once the data is flushed. After a failed flush the line may still be in
  // the file, so a caller that retried could record it twice.
  if (code == 0 && fdatasync(fd) != 0) code = errno;
  close(fd);
  return code;
}

void ActivityLog::ReportUnreadable(const std::string& file, const std::string& line) {
  const auto key = std::make_pair(file, line.substr(0, kReportedChars));
  if (reported_.insert(key).second) {
    fprintf(stderr, "%sqiro-webapi: %s: skipped an unreadable line (torn by a crash?): %s\n",
            StderrMark(LOG_WARNING), file.c_str(), EncodeAnswer(Json::Value(key.second)).c_str());
  }
}

void ActivityLog::NewestLines(const std::string& file, size_t limit,
                              std::vector<Json::Value>* newest) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return;
  }
  // The file is read from its end a block at a time, so that a read of the
  // newest N entries costs those entries, not the generation's megabyte.
  // `line` holds the end of a line whose start is in an earlier block; a
  // line longer than any entry can be is skipped without being kept.
  std::string block(kReadBlock, '\0');
  std::string line;
  bool too_long = false;
  off_t end = st.st_size;
  while (end > 0 && newest->size() < limit) {
    const off_t start = end > static_cast<off_t>(kReadBlock) ? end - kReadBlock : 0;
    const size_t size = static_cast<size_t>(end - start);
    if (pread(fd, &block[0], size, start) != static_cast<ssize_t>(size)) break;
    size_t at = size;
    while (at > 0 && newest->size() < limit) {
      const size_t newline = block.rfind('\n', at - 1);
      const size_t from = newline == std::string::npos ? 0 : newline + 1;
      if (!too_long) {
        line.insert(0, block, from, at - from);
        too_long = line.size() > kMaxLineBytes;
      }
      if (newline == std::string::npos && start > 0) break;  // the line goes on before
      if (too_long) {
        ReportUnreadable(file, "(a line of over " + std::to_string(kMaxLineBytes) + " bytes)");
      } else if (!line.empty()) {
        Json::Value entry;
        if (qiro::ParseJsonStrict(line, &entry) && entry.isObject()) {
          newest->push_back(std::move(entry));
        } else {
          ReportUnreadable(file, line);
        }
      }
      line.clear();
      too_long = false;
      at = newline == std::string::npos ? 0 : newline;
    }
    end = start;
  }
  close(fd);
}

std::vector<Json::Value> ActivityLog::NewestOf(const Generations& file, size_t limit) {
  std::vector<Json::Value> newest;
  qiro::MutexLock lock(&mu_);
  const qiro::FileLock file_lock(file.lock_path);
  for (int generation = 0; generation < kGenerations && newest.size() < limit; ++generation) {
    const std::string name =
        generation == 0 ? file.path : file.path + "." + std::to_string(generation);
    NewestLines(name, limit, &newest);
  }
  return newest;
}

std::vector<Json::Value> ActivityLog::Newest(size_t limit, Kind kind) {
  if (kind == Kind::kRefusals) return NewestOf(refusals_, limit);
  std::vector<Json::Value> changes = NewestOf(changes_, limit);
  if (kind == Kind::kChanges) return changes;
  std::vector<Json::Value> refusals = NewestOf(refusals_, limit);
  if (refusals.empty()) return changes;
  // Both lists are newest first; ISO-8601 UTC times compare as text. At
  // equal times a change comes first.
  const auto time_of = [](const Json::Value& entry) {
    return entry["time"].isString() ? entry["time"].asString() : std::string();
  };
  std::vector<Json::Value> newest;
  newest.reserve(std::min(limit, changes.size() + refusals.size()));
  size_t c = 0, r = 0;
  while (newest.size() < limit && (c < changes.size() || r < refusals.size())) {
    // An entry without a text time compares as the empty string, before any real time. For changes
    // at 10:05 and 10:01 and a refusal at 10:03, the order is change, refusal, change.
    const bool take_change =
        r == refusals.size() ||
        (c < changes.size() && time_of(changes[c]) >= time_of(refusals[r]));
    newest.push_back(std::move(take_change ? changes[c++] : refusals[r++]));
  }
  return newest;
}

size_t ActivityLog::SkippedLines() {
  qiro::MutexLock lock(&mu_);
  return reported_.size();
}

std::string UtcNowMillis() {
  const auto now = std::chrono::system_clock::now();
  const time_t seconds = std::chrono::system_clock::to_time_t(now);
  const long millis = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
      1000);
  // Every log line asks: the date and time of the second are made once per
  // second and thread, the milliseconds added by hand.
  thread_local time_t t_second = -1;
  thread_local std::string t_text;
  if (seconds != t_second) {
    struct tm parts;
    gmtime_r(&seconds, &parts);
    char text[40];
    strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &parts);
    t_text = text;
    t_second = seconds;
  }
  std::string out;
  out.reserve(t_text.size() + 5);
  out += t_text;
  out += '.';
  out += static_cast<char>('0' + millis / 100);
  out += static_cast<char>('0' + millis / 10 % 10);
  out += static_cast<char>('0' + millis % 10);
  out += 'Z';
  return out;
}

Json::Value MakeActivityEntry(const std::string& client, const std::string& role,
                              const std::string& api, int version, const std::string& method,
                              const Json::Value& request, const Json::Value& answer) {
  Json::Value entry(Json::objectValue);
  entry["time"] = UtcNowMillis();
  entry["client"] = client;
  entry["role"] = role;
  entry["api"] = api;
  entry["version"] = version;
  entry["method"] = method;
  entry["failed"] = Json::Value(Json::arrayValue);
  const Json::Value asked = request.isObject() ? request : Json::Value(Json::objectValue);
  const bool success =
      answer.isObject() && answer["success"].isBool() && answer["success"].asBool();
  if (success) {
    entry["outcome"] = "success";
    entry["code"] = Json::Value();
  } else {
    const Json::Value error = answer.isObject() ? answer["error"] : Json::Value();
    const Json::Value code = error.isObject() ? error["code"] : Json::Value();
    entry["code"] = code.isInt() ? code : Json::Value();
    entry["outcome"] = code.isInt() && code.asInt() == kForbidden ? "refused" : "failure";
    if (error.isObject()) CollectFailed(error["detail"], &entry["failed"]);
  }
  // Whoever was refused says what was tried (the services of a refused
  // control), but only so much of it: past kMaxRefusedRequestBytes the
  // record keeps its summary.
  const bool refused = entry["outcome"].asString() == "refused";
  if (refused && EncodeAnswer(asked).size() > ActivityLog::kMaxRefusedRequestBytes) {
    entry["params"] = ParamSizes(asked);
    entry["request_truncated"] = true;
    return entry;
  }
  entry["request"] = asked;
  if (EncodeAnswer(entry).size() > ActivityLog::kMaxEntryBytes) {
    entry.removeMember("request");
    entry["params"] = ParamSizes(asked);
    entry["request_truncated"] = true;
  }
  if (entry["failed"].size() > kMaxFailedNames) {
    Json::Value kept(Json::arrayValue);
    for (Json::ArrayIndex i = 0; i < kMaxFailedNames; ++i) kept.append(entry["failed"][i]);
    entry["failed"] = kept;
  }
  return entry;
}

Json::Value ParamSizes(const Json::Value& request) {
  Json::Value sizes(Json::objectValue);
  if (!request.isObject()) return sizes;
  size_t named = 0;
  for (auto it = request.begin(); it != request.end() && named < kMaxSummaryNames;
       ++it, ++named) {
    // A name is at most 128 bytes when it was decoded; cut in case it was
    // not, so that the summary stays bounded whatever it is given.
    std::string name = it.name();
    if (name.size() > 128) {
      name.resize(128);
      // The cut may fall inside a UTF-8 character. Trailing continuation bytes go first, then the
      // lead byte before them, which also gives up a last multi-byte character that was whole. 127
      // ASCII letters and a two-byte character make 129 bytes: the cut leaves the lead byte as the
      // 128th, and dropping it leaves 127.
      while (!name.empty() && (static_cast<unsigned char>(name.back()) & 0xC0) == 0x80) {
        name.pop_back();
      }
      if (!name.empty() && static_cast<unsigned char>(name.back()) >= 0xC0) name.pop_back();
    }
    sizes[name] = Json::UInt64(EncodeAnswer(*it).size());
  }
  return sizes;
}

void ActivityRecorder::OnCall(const CallEvent& event) {
  if (event.row == nullptr || !event.row->changes_state) return;
  int code = 0;
  if (IsHostError(event.outline, &code) && code == kMethodNotAllowed) return;
  Json::Value request(Json::objectValue);
  for (const auto& param : event.call.params) request[param.first] = param.second;
  Json::Value entry =
      MakeActivityEntry(event.origin.client, RoleName(event.origin.role), event.call.api,
                        event.call.version, event.call.method, request, event.outline);
  // Who asked: the signed-in person, "token" for a token file's token.
  if (!event.origin.user.empty()) entry["user"] = event.origin.user;
  const int error = log_->Append(entry);
  if (error != 0) {
    fprintf(stderr, "%sqiro-webapi: cannot append to the activity log: %s\n", StderrMark(LOG_ERR),
            strerror(error));
    return;
  }
  if (hub_ != nullptr) hub_->Publish("activity", EncodeAnswer(entry));
}

bool RecordCommandLineCall(ActivityLog* log, const ModuleSet& modules, const ApiCall& call,
                           const Json::Value& answer) {
  const MethodRow* row = nullptr;
  if (call.api.empty() ||
      modules.Find(call.api, call.version, call.method, &row) != FindResult::kFound ||
      !row->changes_state) {
    return true;
  }
  Json::Value request(Json::objectValue);
  for (const auto& param : call.params) request[param.first] = param.second;
  Json::Value entry =
      MakeActivityEntry("", "command-line", call.api, call.version, call.method, request, answer);
  entry["client"] = Json::Value();
  const uid_t uid = getuid();
  struct passwd pw;
  struct passwd* found = nullptr;
  char buffer[1024];
  // A failed lookup, which includes a user record too large for the buffer, falls back to the uid
  // in digits, so `user` is filled either way.
  entry["user"] = getpwuid_r(uid, &pw, buffer, sizeof(buffer), &found) == 0 && found != nullptr
                      ? std::string(pw.pw_name)
                      : std::to_string(uid);
  // A root the server never ran on may have no log folder yet.
  const std::string& path = log->path();
  const std::string::size_type slash = path.rfind('/');
  // Skips a name without a folder and a file directly under /; "/var/log/a.jsonl" creates
  // "/var/log". If the folder still does not exist, Append fails and that is reported below.
  if (slash != std::string::npos && slash > 0) qiro::MakeDirs(path.substr(0, slash));
  const int error = log->Append(entry);
  if (error != 0) {
    fprintf(stderr, "qiro-webapi: cannot append to the activity log: %s\n", strerror(error));
    return false;
  }
  return true;
}

}  // namespace host
