/*
 * Takes a byte string through parsing, the head decision, the handler and the wire form, with no
 * socket. AnswerRawRequests cuts each request off the front of one shrinking string and stops
 * where a connection would end. A stream route writes into a CollectingSink, whose text is read
 * back once the sink is closed.
 */
#include "raw_requests.h"

#include <limits>

#include <boost/asio/buffer.hpp>

#include "request_head.h"
#include "wire.h"

namespace host {
namespace {

namespace http = boost::beast::http;

std::string Joined(WireAnswer wire) { return wire.head + wire.body; }

}  // namespace

bool CollectingSink::Write(std::string bytes) {
  {
    // This scope gives mu_ back before Close() below, which takes it again and then runs
    // callbacks.
    qiro::MutexLock lock(&mu_);
    if (!open_) return false;
    // A write that does not fit is dropped whole: with a capacity of 10 and 8 bytes held, 2 more
    // are taken, while 3 more close the sink and leave the 8.
    if (text_.size() + bytes.size() <= capacity_) {
      text_ += bytes;
      return true;
    }
  }
  Close();
  return false;
}

void CollectingSink::Close() {
  std::vector<std::function<void()>> callbacks;
  {
    qiro::MutexLock lock(&mu_);
    open_ = false;
    // Swapped out under the lock, so a second Close() finds no callbacks to repeat, and they run
    // without mu_ and may use the sink.
    callbacks.swap(on_close_);
  }
  for (const auto& callback : callbacks) callback();
}

bool CollectingSink::Open() const {
  qiro::MutexLock lock(&mu_);
  return open_;
}

void CollectingSink::OnClose(std::function<void()> on_close) {
  {
    qiro::MutexLock lock(&mu_);
    // Tested and added under one lock, so no callback can join the list after Close() has emptied
    // it; a late one runs at once.
    if (open_) {
      on_close_.push_back(std::move(on_close));
      return;
    }
  }
  on_close();
}

std::string CollectingSink::Text() const {
  qiro::MutexLock lock(&mu_);
  return text_;
}

std::vector<std::string> AnswerRawRequests(const RouteTable& routes, const EngineLimits& limits,
                                           const std::vector<std::string>& allowed_hosts,
                                           const std::string& bytes) {
  const HeadPolicy policy{routes, limits.max_body, allowed_hosts};
  std::vector<std::string> answers;
  std::string rest = bytes;
  while (!rest.empty() && answers.size() < 16) {
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.max_head));
    // No limit while the head is read, so that a large declared length reaches DecideHead instead
    // of failing in the parser.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // Not eager, the parser stops after the head and leaves the body's bytes in `rest`.
    parser.eager(false);
    boost::beast::error_code ec;
    size_t used = parser.put(boost::asio::buffer(rest), ec);
    if (ec == http::error::need_more) break;  // the server would wait for more
    if (ec) {
      const int status = ec == http::error::header_limit ? 431 : 400;
      answers.push_back(Joined(ToWire(JsonError(status, "malformed request"), false, false, 11)));
      break;
    }
    rest.erase(0, used);
    const auto& msg = parser.get();
    const unsigned version = msg.version();
    const bool head = msg.method() == http::verb::head;
    const bool keep_alive = msg.keep_alive();
    HttpRequest request;
    const BodyFraming framing = TakeHead(parser, "127.0.0.1", &request);
    Decision d = DecideHead(policy, framing, "127.0.0.1", &request);
    if (d.answer_now) {
      answers.push_back(Joined(ToWire(std::move(d.answer), head, !d.close && keep_alive, version)));
      if (d.close) break;
      continue;
    }
    if (d.has_body) {
      // A chunked body's size is not in its head, so it can only be checked while it is read.
      parser.body_limit(limits.max_body);
      parser.eager(true);
      while (!parser.is_done()) {
        used = parser.put(boost::asio::buffer(rest), ec);
        if (ec) break;
        rest.erase(0, used);
        // Without progress the loop would feed the same bytes forever.
        if (used == 0) break;
      }
      if (ec == http::error::body_limit) {
        answers.push_back(Joined(ToWire(JsonError(413, "request too large"), head, false, version)));
        break;
      }
      if (!parser.is_done()) break;  // an incomplete or malformed body ends the connection
      request.body = std::move(parser.get().body());
    }
    if (d.route->stream) {
      auto sink = std::make_shared<CollectingSink>();
      d.route->stream(request, sink);
      sink->Close();
      answers.push_back(StreamHead(*d.route, version) + sink->Text());
      break;
    }
    answers.push_back(Joined(ToWire(RunHandler(*d.route, request), head, keep_alive, version)));
    if (!keep_alive) break;
  }
  return answers;
}

}  // namespace host
