/*
 * Answers decoded calls, and runs submitted jobs on threads of their own. CallPipeline::Run finds
 * the method's row, checks access, calls the module and passes the result to Tell, which hands
 * observers the answer without its data. For an inline attempt Tell stores these reports in the
 * attempt instead, and TellHeld delivers them later. LongCalls is separate: a queue under mu_,
 * served by threads that are made on demand.
 */
#include "call_pipeline.h"

#include <algorithm>

#include "json_member.h"
#include "qiro_request.h"

namespace host {

Json::Value Outline(const Json::Value& answer) {
  if (!answer.isObject() || !answer.isMember("data")) return answer;
  Json::Value outline(Json::objectValue);
  for (auto it = answer.begin(); it != answer.end(); ++it) {
    if (it.name() != "data") outline[it.name()] = *it;
  }
  return outline;
}

CallPipeline::CallPipeline(const ModuleSet& modules, std::vector<CallObserver*> observers)
    : modules_(modules), observers_(std::move(observers)) {
  for (const MethodRow& row : modules_.Rows()) {
    // Stored with its quotes so that a search matches whole JSON strings: "set" in quotes is not
    // found inside "reset". A name shared by several rows is kept once.
    const std::string quoted = "\"" + row.method + "\"";
    if (row.changes_state &&
        std::find(long_methods_.begin(), long_methods_.end(), quoted) == long_methods_.end()) {
      long_methods_.push_back(quoted);
    }
  }
}

Json::Value CallPipeline::Run(const ApiCall& call, const Origin& origin, std::string* allow) const {
  const MethodRow* row = nullptr;
  const FindResult found = modules_.Find(call.api, call.version, call.method, &row);
  Json::Value answer;
  if (found != FindResult::kFound) {
    row = nullptr;
    answer = NotFoundError(found);
  } else if (origin.attempt != nullptr && (origin.attempt->given_up || !row->plain_read)) {
    // Only plain reads are tried inline; any other method (a change among
    // them, even one that would only be refused) goes the usual way.
    origin.attempt->given_up = true;
    // Returns before Tell with answer still null; only given_up tells the caller to discard it.
    return answer;
  } else {
    AccessDecision decision;
    if (origin.checked) decision = CheckAccess(*row, origin.role, origin.verb);
    if (decision.code != 0) {
      answer = HostError(decision.code, decision.detail);
      if (allow != nullptr && !decision.allow.empty()) *allow = decision.allow;
    } else {
      answer = CallModule(*row, call);
      // Can be asked only after the module ran. Nonzero means something in it would have waited,
      // so this answer must be neither used nor reported.
      if (origin.attempt != nullptr && QiroNoWaitRefused() != 0) {
        origin.attempt->given_up = true;
        return answer;
      }
    }
  }
  Tell(origin, call, row, answer);
  return answer;
}

bool CallPipeline::MayWaitLong(const ApiCall& call) const {
  const MethodRow* row = nullptr;
  return modules_.Find(call.api, call.version, call.method, &row) == FindResult::kFound &&
         row->changes_state;
}

bool CallPipeline::MayNameLongMethod(const std::string& text) const {
  if (text.find("\\u") != std::string::npos) return true;
  for (const std::string& name : long_methods_) {
    if (text.find(name) != std::string::npos) return true;
  }
  return false;
}

Json::Value CallPipeline::Refuse(Json::Value error, const Origin& origin) const {
  Tell(origin, ApiCall(), nullptr, error);
  return error;
}

void CallPipeline::Tell(const Origin& origin, const ApiCall& call, const MethodRow* row,
                        const Json::Value& answer) const {
  if (observers_.empty()) return;
  // Most answers are {"success":true,"data":...}, whose outline is always
  // {"success":true} (the envelope is the host's own, without comments):
  // that one is made once, not built per call.
  static const Json::Value kSuccessOutline = [] {
    Json::Value outline(Json::objectValue);
    outline["success"] = true;
    return outline;
  }();
  Json::Value built;
  const Json::Value* success = answer.isObject() && answer.size() == 2
                                   ? FindMember(answer, "success")
                                   : nullptr;
  const bool plain_success = success != nullptr && success->isBool() && success->asBool() &&
                             FindMember(answer, "data") != nullptr;
  if (!plain_success) built = Outline(answer);
  const Json::Value& outline = plain_success ? kSuccessOutline : built;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - origin.started).count();
  if (origin.attempt != nullptr) {
    if (origin.attempt->given_up) return;  // the attempt goes; its calls are made again
    // The time is the one taken now, not when TellHeld runs. outline may refer to built, so it
    // must not be read after this move.
    origin.attempt->held.push_back(HeldCall{call, row, plain_success, std::move(built), seconds});
    return;
  }
  const CallEvent event{origin, call, row, outline, seconds};
  for (CallObserver* observer : observers_) observer->OnCall(event);
}

// given_up is not tested here, and held is not emptied when an attempt is given up: three reads
// held before a fourth call gives up are still in it. Call this only for an attempt that stands.
void CallPipeline::TellHeld(const Origin& origin, const InlineAttempt& attempt) const {
  static const Json::Value kSuccessOutline = [] {
    Json::Value outline(Json::objectValue);
    outline["success"] = true;
    return outline;
  }();
  for (const HeldCall& held : attempt.held) {
    const CallEvent event{origin, held.call, held.row,
                          held.plain_success ? kSuccessOutline : held.outline, held.seconds};
    for (CallObserver* observer : observers_) observer->OnCall(event);
  }
}

LongCalls::LongCalls(size_t max_threads, size_t max_queued)
    : max_threads_(std::max<size_t>(1, max_threads)), max_queued_(max_queued) {}

LongCalls::~LongCalls() {
  std::vector<std::thread> threads;
  {
    qiro::MutexLock lock(&mu_);
    stopping_ = true;
    // Taken out under the lock but joined outside it, because Run needs mu_ to finish. stopping_
    // keeps Submit from adding a thread after the swap.
    threads.swap(threads_);
  }
  wake_.SignalAll();
  for (std::thread& t : threads) t.join();
}

bool LongCalls::Submit(std::function<void()> job) {
  qiro::MutexLock lock(&mu_);
  if (stopping_ || queue_.size() >= max_queued_) return false;
  queue_.push_back(std::move(job));
  // queue_ holds the jobs no thread has taken yet. With one idle thread, a first job signals it; a
  // second that comes before it wakes makes 1 < 2 and starts another thread. At the thread limit
  // the signal may reach nobody, and a busy thread takes the job when it loops.
  if (idle_ < queue_.size() && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { Run(); });
  } else {
    wake_.Signal();
  }
  return true;
}

void LongCalls::Run() {
  for (;;) {
    std::function<void()> job;
    {
      qiro::MutexLock lock(&mu_);
      while (queue_.empty() && !stopping_) {
        ++idle_;
        wake_.Wait(&mu_);
        --idle_;
      }
      if (queue_.empty()) return;  // stopping, and nothing left to run
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without mu_, so other threads can take jobs and Submit does not wait for this one.
    job();
  }
}

}  // namespace host
