#include "interface_guard.h"

#include <errno.h>
#include <fcntl.h>
#include <json/reader.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>

#include "call_pipeline.h"
#include "dispatch.h"
#include "file_util.h"
#include "log_format.h"
#include "qiro_firewall.h"
#include "qlib_core.h"

namespace host {
namespace {

constexpr char kConfApi[] = "QIRO.Core.Service.Conf";
constexpr char kConfKey[] = "service_fw_target_interface";
// The bodies are a few short members; anything larger is not one of ours.
constexpr size_t kMaxBody = 4096;

// Wall-clock time, because the deadline is stored in the pending file and must still mean the same
// moment after a restart. A steady clock's reading could not be compared across a reboot.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Used for request bodies and for the pending file alike. Besides broken JSON it refuses text over
// kMaxBody, repeated keys, anything but whitespace after the value, and a value that is not an
// object. `*value` may have been written even when this returns false.
bool ParseObject(const std::string& text, Json::Value* value) {
  if (text.size() > kMaxBody) return false;
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["stackLimit"] = 20;
  builder["rejectDupKeys"] = true;
  builder["failIfExtra"] = true;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), value, &errors) &&
         value->isObject();
}

Json::Value Success(const Json::Value& data) {
  Json::Value answer;
  answer["success"] = true;
  answer["data"] = data;
  return answer;
}

// A missing or non-boolean "success" counts as failure, and the type is checked before asBool so
// that an odd answer is not converted.
bool IsSuccess(const Json::Value& answer) {
  return answer.isObject() && answer["success"].isBool() && answer["success"].asBool();
}

// A null `value` sends no parameter, as "get" needs; for "set" the interface travels under
// kConfKey, the same key under which "get" returns it.
Json::Value ConfCall(const ModuleSet& modules, const char* method, const std::string* value) {
  ApiCall call;
  call.api = kConfApi;
  call.version = 1;
  call.method = method;
  if (value != nullptr) call.params[kConfKey] = *value;
  // The server's own call: through the one pipeline, as the administrator's,
  // told to no observer.
  return CallPipeline(modules).Run(call, Origin());
}

// Returns 24 lowercase hex digits, two for each of the 12 bytes. Bytes that getrandom did not
// deliver are filled from the clock and process id.
std::string NewChangeId() {
  unsigned char bytes[12];
  size_t have = 0;
  while (have < sizeof(bytes)) {
    const ssize_t n = getrandom(bytes + have, sizeof(bytes) - have, 0);
    // An interrupted call is retried with the bytes gathered so far; any other failure ends the
    // loop and leaves the rest to the fallback.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  // Without the kernel's random source the id still has to differ from the
  // last one; it guards against a stale page, not an attacker (the requests
  // need the admin's token anyway).
  static const char kHex[] = "0123456789abcdef";
  const uint64_t fallback = static_cast<uint64_t>(NowMs()) ^ static_cast<uint64_t>(getpid());
  std::string id;
  for (size_t i = 0; i < sizeof(bytes); ++i) {
    // The fallback has 8 bytes, so the index wraps: byte 9 gives 9 % 8 * 8 = 8, a shift that picks
    // the second lowest byte.
    const unsigned b = i < have ? bytes[i] : static_cast<unsigned>((fallback >> (i % 8 * 8)) & 0xff);
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

std::string ErrnoText(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + strerror(errno);
}

// A failed file operation as the guard's answers and log lines name it.
std::string FailureText(const qiro::FileError& failure) {
  // A `reason`, when there is one, is used in place of the text for the error number.
  return std::string("cannot ") + failure.operation + " " + failure.path + ": " +
         (failure.reason != nullptr ? failure.reason : strerror(failure.error));
}

// The change_id member of a keep or revert body, or a host error.
bool ChangeIdOf(const std::string& body, std::string* id, Json::Value* error) {
  Json::Value object;
  if (const char* malformed = MalformedJsonText(body)) {
    *error = HostError(kBadRequest, malformed);
    return false;
  }
  if (!ParseObject(body, &object)) {
    *error = HostError(kBadRequest, "the body must be a JSON object");
    return false;
  }
  // An absent member reads as null and so fails isString. `*id` is written only once all checks
  // have passed.
  if (!object["change_id"].isString() || object["change_id"].asString().empty()) {
    *error = HostError(kBadRequest, "change_id must be a non-empty string");
    return false;
  }
  *id = object["change_id"].asString();
  return true;
}

}  // namespace

InterfaceGuard::InterfaceGuard(const ModuleSet& modules, std::string pending_path,
                               InterfaceAuditSink audit)
    : modules_(modules), pending_path_(std::move(pending_path)), audit_(std::move(audit)) {}

InterfaceGuard::~InterfaceGuard() {
  // After this returns the library calls no hook of this guard.
  QIROFwFollow(nullptr, nullptr);
  {
    qiro::MutexLock lock(&mu_);
    stopping_ = true;
  }
  wake_.SignalAll();
  if (timer_.joinable()) timer_.join();
}

void InterfaceGuard::Start(const std::string& server_ports) {
  if (QIROFwServerPortsSet(server_ports.c_str()) != 0) {
    fprintf(stderr, "%sqiro-webapi: the firewall cannot be told the server's ports: %s\n",
            StderrMark(LOG_ERR), QLIBErrText());
  }
  std::string text;
  qiro::MutexLock lock(&mu_);
  if (!qiro::ReadFile(pending_path_, &text).failed()) {
    Json::Value object;
    if (ParseObject(text, &object) && object["change_id"].isString() &&
        object["previous"].isString() && object["interface"].isString() &&
        object["deadline"].isInt64()) {
      pending_.change_id = object["change_id"].asString();
      pending_.previous = object["previous"].asString();
      pending_.interface = object["interface"].asString();
      pending_.deadline_ms = object["deadline"].asInt64();
      have_pending_ = true;
      if (pending_.deadline_ms <= NowMs()) RevertLocked("start", "");
    } else {
      fprintf(stderr, "%sqiro-webapi: ignoring %s: not a pending interface change\n",
              StderrMark(LOG_WARNING), pending_path_.c_str());
    }
  }
  // A kill in the middle of an apply, or a start setting changed while the
  // server was down, leaves firewalld apart from the stored settings: it is
  // brought in line before the first request, and from now on follows the
  // start settings that change outside.
  RepairLocked("start");
  QIROFwFollow(
      [](const char* what, const char* reason, int failed, void* context) {
        static_cast<InterfaceGuard*>(context)->Followed(what, reason, failed != 0);
      },
      this);
  if (!timer_.joinable()) timer_ = std::thread([this] { TimerLoop(); });
}

void InterfaceGuard::RepairLocked(const std::string& reason) {
  char what[1024];
  const int repaired = QIROFwRepair(what, sizeof(what));
  if (repaired == 0) return;
  PendingInterfaceChange none;
  if (repaired > 0) {
    Audit("repair", none, reason, "", Success(Json::Value()), what);
  } else {
    const std::string error = QLIBErrText();
    Audit("repair", none, reason, "", HostError(kModuleFailed, error), error);
  }
}

void InterfaceGuard::Followed(const char* what, const char* reason, bool failed) {
  qiro::MutexLock lock(&mu_);
  if (stopping_) return;
  PendingInterfaceChange none;
  Audit("repair", none, reason, "",
        failed ? HostError(kModuleFailed, what) : Success(Json::Value()), what);
}

// Holds mu_ except while waiting, so state is tested afresh after each wake. A finished revert
// clears have_pending_ and leads to the untimed wait; a failed one moves the deadline ahead by
// kRetryMs, so the loop sleeps before trying again.
void InterfaceGuard::TimerLoop() {
  qiro::MutexLock lock(&mu_);
  while (!stopping_) {
    if (!have_pending_) {
      wake_.Wait(&mu_);
      continue;
    }
    const auto deadline = std::chrono::system_clock::time_point(
        std::chrono::milliseconds(pending_.deadline_ms));
    if (std::chrono::system_clock::now() < deadline) {
      wake_.WaitUntil(&mu_, deadline);
      continue;  // woken early: the change may have been kept or replaced
    }
    RevertLocked("deadline", "");
  }
}

Json::Value InterfaceGuard::Change(const std::string& body, const std::string& client) {
  Json::Value object;
  if (const char* malformed = MalformedJsonText(body)) return HostError(kBadRequest, malformed);
  if (!ParseObject(body, &object)) return HostError(kBadRequest, "the body must be a JSON object");
  if (!object["interface"].isString() || object["interface"].asString().empty()) {
    return HostError(kBadRequest, "interface must be a non-empty string");
  }
  int keep_seconds = kDefaultKeepSeconds;
  if (object.isMember("keep_seconds")) {
    const Json::Value& keep = object["keep_seconds"];
    if (!keep.isInt() || keep.asInt() < kMinKeepSeconds || keep.asInt() > kMaxKeepSeconds) {
      return HostError(kBadRequest, "keep_seconds must be a whole number from " +
                                        std::to_string(kMinKeepSeconds) + " to " +
                                        std::to_string(kMaxKeepSeconds));
    }
    keep_seconds = keep.asInt();
  }

  qiro::MutexLock lock(&mu_);
  PendingInterfaceChange change;
  change.interface = object["interface"].asString();
  if (have_pending_) {
    change.previous = pending_.previous;
  } else {
    const Json::Value current = ConfCall(modules_, "get", nullptr);
    if (!IsSuccess(current)) return current;
    if (!current["data"].isObject() || !current["data"][kConfKey].isString()) {
      return HostError(kModuleFailed, "the current interface cannot be read");
    }
    change.previous = current["data"][kConfKey].asString();
  }
  change.change_id = NewChangeId();
  change.deadline_ms = NowMs() + keep_seconds * int64_t{1000};

  // The pending file is written before the interface is set: a crash in
  // between leaves a change whose revert sets what is set already.
  std::string error;
  if (!SavePendingLocked(change, &error)) {
    fprintf(stderr, "%sqiro-webapi: %s\n", StderrMark(LOG_ERR), error.c_str());
    return HostError(kModuleFailed, "the change cannot be recorded: " + error);
  }
  // The firewall's state before the first change of a window is what a
  // set-back puts back; a further change keeps it, as it keeps `previous`.
  if (!have_pending_ && QIROFwSetBackSave() != 0) {
    const std::string why = QLIBErrText();
    unlink(pending_path_.c_str());
    fprintf(stderr, "%sqiro-webapi: %s\n", StderrMark(LOG_ERR), why.c_str());
    return HostError(kModuleFailed, "the firewall's state cannot be recorded: " + why);
  }
  const Json::Value answer = ConfCall(modules_, "set", &change.interface);
  Audit("change", change, "", client, answer);
  if (!IsSuccess(answer)) {
    // Nothing was stored by the module; an earlier change still waiting keeps
    // its own file and deadline.
    if (have_pending_) {
      SavePendingLocked(pending_, &error);
    } else {
      QIROFwSetBackForget();
      unlink(pending_path_.c_str());
    }
    return answer;
  }
  pending_ = change;
  have_pending_ = true;
  wake_.SignalAll();
  Json::Value data;
  data["change_id"] = change.change_id;
  data["previous"] = change.previous;
  data["interface"] = change.interface;
  data["deadline_ms"] = Json::Int64(change.deadline_ms);
  return Success(data);
}

namespace {

// The answer to a keep or revert of a change that is no longer pending.
Json::Value NotWaiting(const std::string& change_id) {
  return HostError(kNotFound, "no interface change " + EncodeAnswer(Json::Value(change_id)) +
                                  " is waiting: it was kept, reverted or replaced");
}

}  // namespace

Json::Value InterfaceGuard::Keep(const std::string& body, const std::string& client) {
  std::string id;
  Json::Value error;
  if (!ChangeIdOf(body, &id, &error)) return error;
  qiro::MutexLock lock(&mu_);
  if (!have_pending_ || pending_.change_id != id) {
    return NotWaiting(id);
  }
  const PendingInterfaceChange kept = pending_;
  ForgetPendingLocked();
  QIROFwSetBackForget();
  Audit("keep", kept, "", client, Success(Json::Value()));
  Json::Value data;
  data["change_id"] = kept.change_id;
  data["interface"] = kept.interface;
  return Success(data);
}

Json::Value InterfaceGuard::Revert(const std::string& body, const std::string& client) {
  std::string id;
  Json::Value error;
  if (!ChangeIdOf(body, &id, &error)) return error;
  qiro::MutexLock lock(&mu_);
  if (!have_pending_ || pending_.change_id != id) {
    return NotWaiting(id);
  }
  const PendingInterfaceChange change = pending_;
  // Clears pending_ on success, hence the copy above. On failure the change stays pending under
  // the same id, so the client can ask again.
  const Json::Value answer = RevertLocked("page", client);
  if (!IsSuccess(answer)) return answer;
  Json::Value data;
  data["change_id"] = change.change_id;
  data["interface"] = change.previous;
  return Success(data);
}

bool InterfaceGuard::Pending(PendingInterfaceChange* change) const {
  qiro::MutexLock lock(&mu_);
  // `*change` is left as it was when nothing is pending.
  if (have_pending_) *change = pending_;
  return have_pending_;
}

Json::Value InterfaceGuard::PendingAnswer() const {
  PendingInterfaceChange change;
  Json::Value data(Json::objectValue);
  // The member is present in either case; null tells the reader that no change is waiting.
  data["pending"] = Json::Value();
  if (Pending(&change)) {
    Json::Value& pending = data["pending"];
    pending["change_id"] = change.change_id;
    pending["previous"] = change.previous;
    pending["interface"] = change.interface;
    pending["deadline_ms"] = static_cast<Json::Int64>(change.deadline_ms);
    // The deadline can pass before the timer gets to act: 500 ms late is reported as 0, not -500.
    const int64_t left = change.deadline_ms - NowMs();
    pending["remaining_ms"] = static_cast<Json::Int64>(left > 0 ? left : 0);
  }
  return Success(data);
}

Json::Value InterfaceGuard::RevertLocked(const std::string& reason, const std::string& client) {
  Json::Value answer = ConfCall(modules_, "set", &pending_.previous);
  // The stored setting is back; the firewall then gets exactly the state
  // recorded before the change, and what firewalld holds afterwards decides
  // the outcome recorded.
  std::string seen;
  if (IsSuccess(answer)) {
    const int restored = QIROFwSetBackRestore();
    if (restored > 0) {
      seen = "the recorded firewall state is back";
    } else if (restored == 0) {
      char what[1024];
      const int repaired = QIROFwRepair(what, sizeof(what));
      // Nothing recorded (a firewall of the root's files, or a kill before
      // the record): checked against the setting; in line says nothing.
      if (repaired > 0) {
        seen = std::string("the firewall was brought in line: ") + what;
      } else if (repaired < 0) {
        seen = QLIBErrText();
        answer = HostError(kModuleFailed, "the firewall after the set-back: " + seen);
      }
    } else {
      seen = QLIBErrText();
      answer = HostError(kModuleFailed, "the firewall's recorded state was not put back: " + seen);
    }
  }
  Audit("revert", pending_, reason, client, answer, seen);
  if (IsSuccess(answer)) {
    ForgetPendingLocked();
  } else {
    // Kept on disk and armed again: the revert is what protects the
    // administrator, so it is not given up.
    pending_.deadline_ms = NowMs() + kRetryMs;
    std::string error;
    if (!SavePendingLocked(pending_, &error))
      fprintf(stderr, "%sqiro-webapi: %s\n", StderrMark(LOG_ERR), error.c_str());
  }
  return answer;
}

// Saves the change it is given rather than pending_, because Change records a new one before
// adopting it. The member names must match those Start reads; the time is "deadline" here but
// "deadline_ms" in the answers.
bool InterfaceGuard::SavePendingLocked(const PendingInterfaceChange& change, std::string* error) {
  Json::Value object;
  object["change_id"] = change.change_id;
  object["previous"] = change.previous;
  object["interface"] = change.interface;
  object["deadline"] = Json::Int64(change.deadline_ms);
  // Replaced atomically, so a crash leaves the old or the new file, never half of one.
  const qiro::FileError failure =
      qiro::ReplaceFile(pending_path_, EncodeAnswer(object) + "\n", 0600);
  if (failure.failed()) *error = FailureText(failure);
  return !failure.failed();
}

void InterfaceGuard::ForgetPendingLocked() {
  have_pending_ = false;
  pending_ = PendingInterfaceChange();
  // A file that is already gone is as good as removed.
  if (unlink(pending_path_.c_str()) != 0 && errno != ENOENT) {
    fprintf(stderr, "%sqiro-webapi: %s\n", StderrMark(LOG_ERR),
            ErrnoText("cannot remove", pending_path_).c_str());
  }
  // Lets the timer drop the old deadline and go back to its untimed wait.
  wake_.SignalAll();
}

void InterfaceGuard::Audit(const char* action, const PendingInterfaceChange& change,
                           const std::string& reason, const std::string& client,
                           const Json::Value& answer, const std::string& firewall) {
  if (!audit_) return;
  Json::Value record;
  if (!firewall.empty()) record["firewall"] = firewall;
  record["action"] = action;
  record["change_id"] = change.change_id;
  record["previous"] = change.previous;
  record["interface"] = change.interface;
  if (!reason.empty()) record["reason"] = reason;
  if (!client.empty()) record["client"] = client;
  const bool ok = IsSuccess(answer);
  record["outcome"] = ok ? "success" : "failure";
  record["code"] = ok || !answer["error"].isObject() ? Json::Value() : answer["error"]["code"];
  audit_(record);
}

}  // namespace host
