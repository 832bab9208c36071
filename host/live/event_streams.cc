#include "event_streams.h"

#include <algorithm>
#include <chrono>

namespace host {
namespace {

// Sessions end at human pace (sign-outs, expiries); the window in which a
// stream may still be opening for one is a request's time.
constexpr size_t kRememberedEndedSessions = 256;

}  // namespace

struct EventStreams::Stream {
  std::shared_ptr<Subscription> subscription;
  std::shared_ptr<StreamSink> sink;
  std::string session;
  std::string client;
  // Held from taking events to handing them to the sink, so that two
  // publishers' callbacks cannot reorder what they took.
  qiro::Mutex mu;
};

EventStreams::EventStreams(EventHub* hub, int heartbeat_ms)
    : hub_(hub), heartbeat_ms_(heartbeat_ms), wake_(&mu_), timer_([this] { RunTimer(); }) {}

EventStreams::~EventStreams() {
  {
    qiro::MutexLock lock(&mu_);
    stopping_ = true;
    wake_.SignalAll();
  }
  timer_.join();
  std::vector<std::shared_ptr<Stream>> streams;
  {
    qiro::MutexLock lock(&mu_);
    streams.swap(streams_);
  }
  for (const auto& stream : streams) {
    stream->subscription->Close();
    stream->sink->Close();
  }
}

std::string EventStreams::Opening() { return "retry: 3000\n: connected\n\n"; }

void EventStreams::Drain(Stream* stream) {
  qiro::MutexLock lock(&stream->mu);
  std::vector<Event> events;
  const Subscription::State state = stream->subscription->Take(&events);
  std::string text;
  for (const Event& event : events) text += FormatEvent(event);
  if (!text.empty() && !stream->sink->Write(std::move(text))) return;
  if (state != Subscription::State::kOpen) stream->sink->Close();
}

void EventStreams::Open(const std::string& last_event_id, std::shared_ptr<StreamSink> sink,
                        const std::string& session, const std::string& client) {
  auto stream = std::make_shared<Stream>();
  stream->sink = std::move(sink);
  stream->session = session;
  stream->client = client;
  stream->subscription = hub_->Subscribe(last_event_id);
  std::shared_ptr<Subscription> subscription = stream->subscription;
  // Whichever side ends first ends the other; the timer forgets the stream.
  stream->sink->OnClose([subscription] { subscription->Close(); });
  std::weak_ptr<Stream> weak = stream;
  subscription->SetNotify([weak] {
    if (std::shared_ptr<Stream> s = weak.lock()) Drain(s.get());
  });
  bool admitted = false;
  {
    // The stream counts against the bounds before its opening goes out:
    // a client that has the opening holds a stream that the next one's
    // admission sees. Held from here, no event or heartbeat goes before it.
    qiro::MutexLock stream_lock(&stream->mu);
    {
      qiro::MutexLock lock(&mu_);
      const bool session_ended =
          !stream->session.empty() &&
          std::find(ended_sessions_.begin(), ended_sessions_.end(), stream->session) !=
              ended_sessions_.end();
      // Ended streams are forgotten first, so that they count against no bound.
      streams_.erase(std::remove_if(streams_.begin(), streams_.end(),
                                    [](const auto& s) { return !s->sink->Open(); }),
                     streams_.end());
      admitted = !stopping_ && !session_ended && AdmitLocked(client).empty();
      if (admitted) streams_.push_back(stream);
    }
    if (admitted) stream->sink->Write(Opening());
  }
  if (!admitted) {
    subscription->Close();
    stream->sink->Close();
    return;
  }
  // What was queued before the callback was set: the missed events, or
  // "resync".
  Drain(stream.get());
}

std::string EventStreams::AdmitLocked(const std::string& client) {
  size_t open = 0, mine = 0;
  for (const auto& stream : streams_) {
    if (!stream->sink->Open()) continue;
    ++open;
    mine += stream->client == client;
  }
  if (open >= kMaxStreams) return "too many event streams open; try again later";
  if (mine >= kMaxStreamsPerClient) {
    return "too many event streams open from this address (at most " +
           std::to_string(kMaxStreamsPerClient) + ")";
  }
  return "";
}

std::string EventStreams::Admit(const std::string& client) {
  qiro::MutexLock lock(&mu_);
  return AdmitLocked(client);
}

size_t EventStreams::CloseSession(const std::string& session) {
  if (session.empty()) return 0;
  std::vector<std::shared_ptr<Stream>> ending;
  {
    qiro::MutexLock lock(&mu_);
    for (const auto& stream : streams_) {
      if (stream->session == session) ending.push_back(stream);
    }
    ended_sessions_.push_back(session);
    if (ended_sessions_.size() > kRememberedEndedSessions) ended_sessions_.pop_front();
  }
  // Closed outside the list's lock, as the timer writes: the sink's close
  // callbacks take the subscription's lock.
  for (const auto& stream : ending) {
    stream->subscription->Close();
    stream->sink->Close();
  }
  return ending.size();
}

size_t EventStreams::Count() {
  qiro::MutexLock lock(&mu_);
  return static_cast<size_t>(std::count_if(streams_.begin(), streams_.end(),
                                           [](const auto& s) { return s->sink->Open(); }));
}

bool EventStreams::WaitForTick() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(heartbeat_ms_);
  qiro::MutexLock lock(&mu_);
  while (!stopping_ && wake_.WaitUntil(&mu_, deadline)) {
  }
  return !stopping_;
}

void EventStreams::RunTimer() {
  while (WaitForTick()) {
    std::vector<std::shared_ptr<Stream>> streams;
    {
      qiro::MutexLock lock(&mu_);
      streams_.erase(std::remove_if(streams_.begin(), streams_.end(),
                                    [](const auto& s) { return !s->sink->Open(); }),
                     streams_.end());
      streams = streams_;
    }
    // Written outside the list's lock, so that opening a stream never
    // waits for a round of heartbeats.
    for (const auto& stream : streams) {
      qiro::MutexLock lock(&stream->mu);
      stream->sink->Write(kHeartbeat);
    }
  }
}

}  // namespace host
