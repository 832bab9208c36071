// Pushed log lines: GET /webapi/service-log?service_id=ID streams a
// service's new log lines as Server-Sent Events while a page follows them.
//
// The log is read only through the service-log module's Log get method
// (host::Dispatch), as the page itself would, by one thread of the server
// that asks once a period for each service someone follows, however many
// follow it, and sends each follower the lines that came after the tail it
// last saw. A stream starts with a "tail" event (the last lines, as Log get
// answers them); each "lines" event then holds the lines added since. At
// most kMaxFollowers streams are open at once, kMaxFollowersPerClient from
// one address; a further one is answered with an "error" event (503) and
// closed, as is a stream for a service the module does not know. A slot is
// taken before the first read, so that streams opening at once cannot pass
// the bounds together.
//
// Safe from several threads. The thread starts with the first stream and is
// joined by the destructor, which closes every stream still open.
#pragma once

#include <json/value.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "call_pipeline.h"
#include "http_routes.h"
#include "module_loader.h"
#include "mutex.h"

namespace host {

class LogFollowers {
 public:
  static constexpr size_t kMaxFollowers = 32;
  // One address's share of them, so that one client cannot take them all.
  static constexpr size_t kMaxFollowersPerClient = 8;
  static constexpr int kLines = 500;

  // Borrows `modules`, which must outlive this.
  explicit LogFollowers(const ModuleSet& modules, int period_ms = 1000);
  ~LogFollowers();
  LogFollowers(const LogFollowers&) = delete;
  LogFollowers& operator=(const LogFollowers&) = delete;

  // Serves one follower of `service_id` on `sink` for the client at
  // `client` (its address, for the share above).
  void Open(const std::string& service_id, std::shared_ptr<StreamSink> sink,
            const std::string& client = "");

  // Streams open now.
  size_t Count();

  // The lines of `now` that follow what `before` ends with: the longest end
  // of `before` that `now` starts with is what both hold; all of `now` when
  // they share nothing.
  static std::vector<std::string> NewLines(const std::vector<std::string>& before,
                                           const std::vector<std::string>& now);

 private:
  struct Follower {
    std::shared_ptr<StreamSink> sink;
    std::string client;
    std::vector<std::string> seen;  // the tail as this follower last saw it
    bool ready = false;             // its tail has been sent
  };
  // The log's last lines, or false with the module's answer in `*answer`.
  bool ReadTail(const std::string& service_id, std::vector<std::string>* tail,
                Json::Value* answer);
  void Run();
  // Ends `sink` at the next period, once what was written to it has gone
  // out (closing a sink drops what it has not sent).
  void CloseSoonLocked(std::shared_ptr<StreamSink> sink) REQUIRES(mu_);

  // The server's own reads, as the administrator's, told to no observer.
  const CallPipeline pipeline_;
  const int period_ms_;
  qiro::Mutex mu_;
  qiro::CondVar wake_{&mu_};
  std::map<std::string, std::vector<std::shared_ptr<Follower>>> followers_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<StreamSink>> closing_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace host
