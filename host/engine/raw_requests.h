// The engine's request handling over bytes instead of a socket, for the
// fuzzer and the tests: never part of the server itself. It parses with the
// engine's limits, decides with the same head policy and answers in the
// same wire form, running handlers on the calling thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "http_engine.h"
#include "http_routes.h"
#include "mutex.h"

namespace host {

// Parses `bytes` as pipelined requests and answers each as the server would
// (stream routes get a sink that only collects), returning the raw answers.
// The peer and local address are "127.0.0.1".
std::vector<std::string> AnswerRawRequests(const RouteTable& routes, const EngineLimits& limits,
                                           const std::vector<std::string>& allowed_hosts,
                                           const std::string& bytes);

// A stream sink that keeps what is written. It takes up to `capacity`
// bytes; past that it ends the stream, as the engine's sink drops a client
// that reads too slowly. Thread-safe.
class CollectingSink : public StreamSink {
 public:
  explicit CollectingSink(size_t capacity = kMaxUnsent) : capacity_(capacity) {}
  bool Write(std::string bytes) override;
  void Close() override;
  bool Open() const override;
  void OnClose(std::function<void()> on_close) override;
  // Everything written so far.
  std::string Text() const;

 private:
  const size_t capacity_;
  mutable qiro::Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
  bool open_ GUARDED_BY(mu_) = true;
  std::vector<std::function<void()>> on_close_ GUARDED_BY(mu_);
};

}  // namespace host
