// Event streams written from the hub's callbacks into a sink: order under
// racing publishers, the heartbeat, and either side ending the other.
#include "event_streams.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "raw_requests.h"

namespace {

// A sink as the engine's behaves: it takes up to `capacity` bytes, then
// drops its reader (closes) and refuses further writes.
class TestSink : public host::CollectingSink {
 public:
  explicit TestSink(size_t capacity = 1 << 30) : CollectingSink(capacity) {}
  // The ids of the events written, in the order written.
  std::vector<uint64_t> Ids() const {
    std::vector<uint64_t> ids;
    const std::string text = Text();
    for (size_t at = 0; (at = text.find("id: ", at)) != std::string::npos; at += 4) {
      ids.push_back(std::stoull(text.substr(at + 4)));
    }
    return ids;
  }
};

template <class Predicate>
bool Eventually(Predicate done) {
  for (int i = 0; i < 200 && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(EventStreamsTest, EveryStreamGetsEveryEventInOrderWhilePublishersRace) {
  host::EventHub hub;
  host::EventStreams streams(&hub);
  std::vector<std::shared_ptr<TestSink>> sinks;
  for (int i = 0; i < 3; ++i) {
    sinks.push_back(std::make_shared<TestSink>());
    streams.Open("", sinks.back());
  }
  constexpr int kThreads = 4, kEach = 250;
  std::vector<std::thread> publishers;
  for (int t = 0; t < kThreads; ++t) {
    publishers.emplace_back([&hub] {
      for (int i = 0; i < kEach; ++i) hub.Publish("service", "{}");
    });
  }
  for (auto& publisher : publishers) publisher.join();
  uint64_t closed = 0;
  for (const auto& sink : sinks) {
    EXPECT_EQ(sink->Text().rfind("retry: 3000\n", 0), 0u);
    const std::vector<uint64_t> ids = sink->Ids();
    for (size_t i = 1; i < ids.size(); ++i) ASSERT_LT(ids[i - 1], ids[i]) << i;
    // A stream whose queue a burst overran while its callback waited is
    // closed (the client resumes from the ring); any other has every event,
    // none twice.
    if (!sink->Open()) {
      ++closed;
      continue;
    }
    ASSERT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(ids.back() - ids.front() + 1, ids.size());
  }
  EXPECT_EQ(hub.DroppedCount(), closed);
}

TEST(EventStreamsTest, ResumesFromTheRingAndEitherSideEndsTheOther) {
  host::EventHub hub;
  host::EventStreams streams(&hub, /*heartbeat_ms=*/20);
  const uint64_t first = hub.Publish("interface", R"({"interface":"eth0"})");
  hub.Publish("interface", R"({"interface":"eth1"})");

  auto resumed = std::make_shared<TestSink>();
  auto left = std::make_shared<TestSink>();
  auto slow = std::make_shared<TestSink>(/*capacity=*/200);
  streams.Open(std::to_string(first), resumed);
  streams.Open("", left);
  streams.Open("", slow);
  EXPECT_EQ(resumed->Ids(), std::vector<uint64_t>{first + 1});
  EXPECT_EQ(streams.Count(), 3u);

  // The client leaves: its subscription ends with it. A reader that does
  // not take its output is dropped by the sink; the others go on.
  left->Close();
  hub.Publish("activity", "{\"note\":\"" + std::string(300, 'x') + "\"}");
  EXPECT_FALSE(slow->Open());
  EXPECT_EQ(hub.SubscriberCount(), 1u);
  EXPECT_EQ(resumed->Ids().size(), 2u);
  EXPECT_TRUE(Eventually([&] { return resumed->Text().find(host::kHeartbeat) != std::string::npos; }));
  EXPECT_EQ(streams.Count(), 1u);

  // The server stops: the stream still open is closed.
  hub.Shutdown();
  EXPECT_FALSE(resumed->Open());
}

}  // namespace
