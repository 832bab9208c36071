// The event hub: numbering, resumption from the ring, bounded queues.
#include "event_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Drops the state that Take returns, so it suits tests that look at the events alone.
std::vector<host::Event> TakeAll(host::Subscription* subscription) {
  std::vector<host::Event> events;
  subscription->Take(&events);
  return events;
}

TEST(EventHubTest, LastEventIdResumesFromTheRingOrAsksForResync) {
  host::EventHub hub(/*ring=*/3, /*max_queue=*/8);
  std::vector<uint64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(hub.Publish("service", "{\"n\":" + std::to_string(i) + "}"));
  // Ids rise by exactly one, which lets a reader notice a gap by comparing neighbours.
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 1] + 1);
  // The ring holds ids[2..4].
  struct Case {
    std::string last;
    std::vector<std::string> types;
    std::vector<uint64_t> ids;
  };
  // What counts is whether the events after the last id are still held, not that event itself:
  // ids[1] has left the ring, yet ids[2] to ids[4] can all be replayed. From ids[0] the event
  // ids[1] is lost, so one resync replaces the replay. It carries the newest id, ids[4], and a
  // client that reconnects with that id is up to date, as the second row shows.
  const Case kCases[] = {
      {"", {}, {}},
      {std::to_string(ids[4]), {}, {}},
      {std::to_string(ids[2]), {"service", "service"}, {ids[3], ids[4]}},
      {std::to_string(ids[1]), {"service", "service", "service"}, {ids[2], ids[3], ids[4]}},
      {std::to_string(ids[0]), {"resync"}, {ids[4]}},        // missed one the ring lost
      {"17", {"resync"}, {ids[4]}},                          // an id of an earlier run
      {std::to_string(ids[4] + 5), {"resync"}, {ids[4]}},    // never given out
      {"12x", {"resync"}, {ids[4]}},
      {"-1", {"resync"}, {ids[4]}},
  };
  for (const Case& c : kCases) {
    auto subscription = hub.Subscribe(c.last);
    const std::vector<host::Event> events = TakeAll(subscription.get());
    ASSERT_EQ(events.size(), c.types.size()) << c.last;
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].type, c.types[i]) << c.last;
      EXPECT_EQ(events[i].id, c.ids[i]) << c.last;
    }
    subscription->Close();
  }
}

TEST(EventHubTest, ResumingFurtherBackThanAQueueHoldsIsAResync) {
  host::EventHub hub(/*ring=*/100, /*max_queue=*/4);
  const uint64_t first = hub.Publish("service", "{}");
  // All nine later events are still in the ring of 100, but a queue of 4 cannot take them, so the
  // limit that decides here is the queue's.
  for (int i = 0; i < 9; ++i) hub.Publish("service", "{}");
  auto subscription = hub.Subscribe(std::to_string(first));
  const std::vector<host::Event> events = TakeAll(subscription.get());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "resync");
}

TEST(EventHubTest, ASubscriberThatDoesNotReadIsDroppedWhileOthersReceiveAll) {
  host::EventHub hub(/*ring=*/16, /*max_queue=*/4);
  auto slow = hub.Subscribe("");
  auto fast = hub.Subscribe("");
  std::atomic<int> slow_wakes{0};
  slow->SetNotify([&slow_wakes] { ++slow_wakes; });
  std::vector<host::Event> received;
  for (int i = 0; i < 20; ++i) {
    hub.Publish("activity", "{}");
    // Taking after each publish keeps this queue at one event at most. Take appends to the vector,
    // which is how received grows to 20.
    EXPECT_EQ(fast->Take(&received), host::Subscription::State::kOpen);
  }
  EXPECT_EQ(received.size(), 20u);
  std::vector<host::Event> none;
  // Being dropped also discards what was queued: the reader gets the state and no partial run of
  // events.
  EXPECT_EQ(slow->Take(&none), host::Subscription::State::kDropped);
  EXPECT_TRUE(none.empty());
  // Woken for its first event and for being dropped, not for each event.
  EXPECT_EQ(slow_wakes.load(), 2);
  EXPECT_EQ(hub.SubscriberCount(), 1u);
  EXPECT_EQ(hub.DroppedCount(), 1u);
}

TEST(EventHubTest, WaitAndTakeWakesForAnEventAndTimesOutWithout) {
  host::EventHub hub;
  auto subscription = hub.Subscribe("");
  std::vector<host::Event> events;
  // A timeout also reports kOpen, so a caller has to look at the events to tell it from a wake-up.
  EXPECT_EQ(subscription->WaitAndTake(30, &events), host::Subscription::State::kOpen);
  EXPECT_TRUE(events.empty());
  std::thread publisher([&hub] {
    // Gives the main thread time to be waiting when the event comes. The 5000 ms below is an upper
    // limit, not the expected wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    hub.Publish("interface", "{\"interface\":\"eth1\"}");
  });
  EXPECT_EQ(subscription->WaitAndTake(5000, &events), host::Subscription::State::kOpen);
  // Joined before the ASSERT, which may return from the test; destroying a thread that is still
  // joinable ends the program.
  publisher.join();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "interface");
  hub.Shutdown();
  EXPECT_EQ(subscription->WaitAndTake(5000, &events), host::Subscription::State::kClosed);
  // Subscribing after the shutdown still yields a subscription that can be used, one that is
  // closed from the start.
  EXPECT_EQ(hub.Subscribe("")->Take(&events), host::Subscription::State::kClosed);
}

TEST(EventHubTest, WireFormatKeepsDataOnOneLine) {
  host::Event event;
  event.id = 42;
  event.type = "service";
  // The line break at the end of the data must go, since a blank line is what ends an event on the
  // wire.
  event.data = "{\"a\":1}\r\n";
  EXPECT_EQ(host::FormatEvent(event), "id: 42\nevent: service\ndata: {\"a\":1}\n\n");
}

}  // namespace

namespace {

TEST(EventHubTest, QueuedBytesAreBoundedToo) {
  host::EventHub hub(/*ring=*/16, /*max_queue=*/100, /*max_bytes=*/10);
  auto subscription = hub.Subscribe("");
  // 12 bytes exceed the limit of 10, but an event that finds the queue empty is accepted, so a
  // single large event does not cost a reader its stream.
  hub.Publish("activity", std::string(12, 'x'));  // alone it is queued
  std::vector<host::Event> events;
  EXPECT_EQ(subscription->Take(&events), host::Subscription::State::kOpen);
  EXPECT_EQ(events.size(), 1u);
  hub.Publish("activity", std::string(6, 'x'));
  // 6 + 6 = 12 bytes pass the limit of 10 while the count, 2 of 100, is far from its own, so the
  // drop is due to the bytes.
  hub.Publish("activity", std::string(6, 'x'));
  EXPECT_EQ(subscription->Take(&events), host::Subscription::State::kDropped);
}

}  // namespace
