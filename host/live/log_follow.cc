/*
 * Sends each open stream the tail of a service's log, then the lines added to it, found by
 * comparing successive tails. Open takes a slot under mu_, reads the first tail with the lock
 * released, then sends it and marks the follower ready. From then on the thread in Run reads each
 * followed service once a period and writes each ready follower its own difference. Refused and
 * failed streams go through closing_, which Run empties when it next wakes. Module reads run
 * without mu_, so followers_ can change during one and has to be looked up again afterwards.
 */
#include "log_follow.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "dispatch.h"
#include "qiro_request.h"

namespace host {
namespace {

// The blank line at the end makes the client dispatch the event. The encoded answer has to stay on
// one line, since a line break inside it would end the data field.
std::string Event(const char* type, const Json::Value& data) {
  return std::string("event: ") + type + "\ndata: " + EncodeAnswer(data) + "\n\n";
}

Json::Value LinesData(const std::vector<std::string>& lines) {
  Json::Value data(Json::objectValue);
  // Made an array before the loop, so that no lines encode as an empty list and not as null.
  Json::Value& list = data["lines"] = Json::Value(Json::arrayValue);
  for (const std::string& line : lines) list.append(line);
  return data;
}

}  // namespace

LogFollowers::LogFollowers(const ModuleSet& modules, int period_ms)
    : pipeline_(modules), period_ms_(period_ms) {}

LogFollowers::~LogFollowers() {
  {
    qiro::MutexLock lock(&mu_);
    stopping_ = true;
    wake_.SignalAll();
  }
  // Joined with mu_ released, since Run must take it to see stopping_ and return. The thread is
  // not joinable if no stream ever started it.
  if (thread_.joinable()) thread_.join();
  qiro::MutexLock lock(&mu_);
  for (auto& sink : closing_) sink->Close();
  closing_.clear();
  for (auto& entry : followers_) {
    for (auto& follower : entry.second) follower->sink->Close();
  }
  followers_.clear();
}

std::vector<std::string> LogFollowers::NewLines(const std::vector<std::string>& before,
                                                const std::vector<std::string>& now) {
  // The longest overlap is tried first, so repeated lines count as already seen. With before a, b,
  // c and now b, c, d, m = 3 fails, m = 2 matches b, c, and only d is returned.
  for (size_t m = std::min(before.size(), now.size()); m > 0; --m) {
    if (std::equal(before.end() - static_cast<std::ptrdiff_t>(m), before.end(), now.begin())) {
      return std::vector<std::string>(now.begin() + static_cast<std::ptrdiff_t>(m), now.end());
    }
  }
  return now;
}

bool LogFollowers::ReadTail(const std::string& service_id, std::vector<std::string>* tail,
                            Json::Value* answer) {
  ApiCall call;
  call.api = "QIRO.Core.Service.Log";
  call.version = 1;
  call.method = "get";
  call.params["service_id"] = service_id;
  call.params["lines"] = kLines;
  *answer = pipeline_.Run(call, Origin());
  const Json::Value& log = (*answer)["data"]["log"];
  if (!(*answer)["success"].isBool() || !(*answer)["success"].asBool() || !log.isArray()) {
    return false;
  }
  tail->clear();
  // An entry that is not a string becomes an empty line, so the tail keeps the module's count and
  // order.
  for (const Json::Value& line : log) tail->push_back(line.isString() ? line.asString() : "");
  return true;
}

void LogFollowers::CloseSoonLocked(std::shared_ptr<StreamSink> sink) {
  if (stopping_) {
    sink->Close();
    return;
  }
  closing_.push_back(std::move(sink));
  // A stream can fail before any follower is ready, so the thread is started here too; otherwise
  // the sink would stay open until the destructor.
  if (!started_) {
    started_ = true;
    thread_ = std::thread([this] { Run(); });
  }
}

void LogFollowers::Open(const std::string& service_id, std::shared_ptr<StreamSink> sink,
                        const std::string& client) {
  // Sets the client's reconnection delay to 3 seconds; the line that starts with a colon is a
  // comment that clients ignore.
  sink->Write("retry: 3000\n: following\n\n");
  auto follower = std::make_shared<Follower>();
  follower->sink = sink;
  follower->client = client;
  {
    qiro::MutexLock lock(&mu_);
    // Streams refused before and waiting to be closed hold no slot: they
    // are already bounded by the engine's connections.
    size_t open = 0, mine = 0;
    for (const auto& entry : followers_) {
      for (const auto& other : entry.second) {
        // A closed stream stays listed until Run's next pass, but no longer counts against either
        // bound.
        if (!other->sink->Open()) continue;
        ++open;
        // Streams opened without a client address compare equal here and share one quota.
        mine += other->client == client;
      }
    }
    std::string refusal;
    if (open >= kMaxFollowers) {
      refusal = "too many logs are followed at once";
    } else if (mine >= kMaxFollowersPerClient) {
      refusal = "too many logs are followed from this address (at most " +
                std::to_string(kMaxFollowersPerClient) + ")";
    }
    if (!refusal.empty()) {
      sink->Write(Event("error", HostError(503, refusal)));
      CloseSoonLocked(std::move(sink));
      return;
    }
    // The slot is taken now; the period's reads pass over it until its
    // tail has been read and sent.
    followers_[service_id].push_back(follower);
  }
  std::vector<std::string> tail;
  Json::Value answer;
  const bool read = ReadTail(service_id, &tail, &answer);
  qiro::MutexLock lock(&mu_);
  // Written under the lock, so that no "lines" event can go before the tail.
  sink->Write(read ? Event("tail", LinesData(tail)) : Event("error", answer));
  if (!read || stopping_) {
    // Run may have dropped this follower and its service during the read; the lookup then makes an
    // empty list, which is erased again below.
    auto& list = followers_[service_id];
    list.erase(std::remove(list.begin(), list.end(), follower), list.end());
    if (list.empty()) followers_.erase(service_id);
    CloseSoonLocked(std::move(sink));
    return;
  }
  // Set together with ready under mu_: a ready follower with an empty seen would get the whole
  // tail again as new lines.
  follower->seen = std::move(tail);
  follower->ready = true;
  if (!started_) {
    started_ = true;
    thread_ = std::thread([this] { Run(); });
  }
}

size_t LogFollowers::Count() {
  qiro::MutexLock lock(&mu_);
  size_t open = 0;
  for (const auto& entry : followers_) {
    open += static_cast<size_t>(std::count_if(entry.second.begin(), entry.second.end(),
                                              [](const auto& f) { return f->sink->Open(); }));
  }
  return open;
}

void LogFollowers::Run() {
  for (;;) {
    std::vector<std::string> services;
    {
      qiro::MutexLock lock(&mu_);
      // Fixed before the loop, so a wake without stopping_ waits only for the rest of the period.
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(period_ms_);
      while (!stopping_ && wake_.WaitUntil(&mu_, deadline)) {
      }
      if (stopping_) return;
      for (auto& sink : closing_) sink->Close();
      closing_.clear();
      // Followers that left are dropped; a service nobody follows is not read.
      for (auto it = followers_.begin(); it != followers_.end();) {
        auto& list = it->second;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [](const auto& f) { return !f->sink->Open(); }),
                   list.end());
        if (list.empty()) {
          it = followers_.erase(it);
        } else {
          services.push_back(it->first);
          ++it;
        }
      }
    }
    // One request of the libraries for the period's reads.
    const QiroRequestScope scope("");
    for (const std::string& service : services) {
      std::vector<std::string> tail;
      Json::Value answer;
      // A read that fails is tried again next period.
      if (!ReadTail(service, &tail, &answer)) continue;
      qiro::MutexLock lock(&mu_);
      auto found = followers_.find(service);
      // Open erases the entry if its only follower's first read failed in the meantime.
      if (found == followers_.end()) continue;
      for (auto& follower : found->second) {
        if (!follower->ready) continue;
        // Compared per follower, as each one's seen dates from its own opening or last pass.
        const std::vector<std::string> added = NewLines(follower->seen, tail);
        follower->seen = tail;
        if (!added.empty()) follower->sink->Write(Event("lines", LinesData(added)));
      }
    }
  }
}

}  // namespace host
