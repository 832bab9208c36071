// The bus helper against a private dbus-daemon of its own: calls, property
// reads, errors, time limits, signal matches, and connecting again after
// the bus daemon is restarted.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "live/bus.h"
#include "test_support.h"

namespace {

using appliance::live::Bus;
using appliance::live::BusMethod;
using appliance::live::BusResult;
using appliance::live::PropertyMap;
using std::chrono::milliseconds;

// GetId is answered by the bus daemon itself, so calling it needs no other service. The tests also
// use it as a plain round trip, to know that the daemon has handled what was sent before it.
const BusMethod kGetId{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "GetId"};

// Waits up to twenty seconds for `condition` (a loaded machine, a
// sanitizer's build).
template <typename Condition>
bool Eventually(Condition condition) {
  // 2,000 rounds of 10 ms make the twenty seconds; the time the condition itself takes comes on
  // top.
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  // One more look after the last sleep, so a change during those final 10 ms still counts.
  return condition();
}

// Each test has a daemon on a socket in its own temporary folder. The address stays the same when
// a test stops and starts the daemon, which is what lets an open Bus find it again.
class BusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves SetUp here, yet TearDown still runs: daemon_ is then 0 and dir_ empty, so it
    // does nothing.
    if (access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/qiro-bus-test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    socket_ = dir_ + "/bus";
    address_ = "unix:path=" + socket_;
    StartDaemon();
  }
  void TearDown() override {
    StopDaemon();
    if (!dir_.empty()) {
      unlink(socket_.c_str());
      rmdir(dir_.c_str());
    }
  }

  // Starts the daemon and waits until it takes connections: it prints its
  // address once it listens. (Its socket's file is there a moment before,
  // when a connection is still refused.) Its notes about limits it may not
  // raise are no concern here.
  // `config`: a configuration file of the daemon's in place of the session
  // bus's.
  void StartDaemon(const std::string& config = "") {
    unlink(socket_.c_str());
    // With --nofork the process started here is the daemon itself, so the pid kept is the one
    // StopDaemon must signal and reap.
    const testing_support::Started started = testing_support::StartProgram(
        {"/usr/bin/dbus-daemon", config.empty() ? "--session" : "--config-file=" + config,
         "--nofork", "--nopidfile", "--address=" + address_, "--print-address"},
        "/dev/null");
    daemon_ = started.pid;
    ASSERT_GT(daemon_, 0) << "dbus-daemon did not start listening";
  }
  void StopDaemon() {
    // Besides allowing a second call, this keeps kill from getting 0 or -1, which would signal the
    // test's own process group or every process it may signal.
    if (daemon_ <= 0) return;
    kill(daemon_, SIGTERM);
    // Returns once the daemon has ended, so a StartDaemon right after it does not meet the old one
    // on the same socket.
    waitpid(daemon_, nullptr, 0);
    daemon_ = 0;
  }

  std::unique_ptr<Bus> Open() {
    // Short retry delays keep a reconnect well within the time Eventually waits.
    Bus::Options options;
    options.address = address_;
    options.reconnect_first = milliseconds(20);
    options.reconnect_last = milliseconds(100);
    return Bus::Start(options);
  }

  // A second client of the bus, driven by the test itself.
  sd_bus* RawClient() {
    sd_bus* bus = nullptr;
    EXPECT_GE(sd_bus_new(&bus), 0);
    sd_bus_set_address(bus, address_.c_str());
    // Makes sd_bus_start say Hello to the daemon; without that the client gets no unique name and
    // cannot own one. The caller must release the returned client.
    sd_bus_set_bus_client(bus, 1);
    EXPECT_GE(sd_bus_start(bus), 0);
    return bus;
  }

  std::string dir_, socket_, address_;
  pid_t daemon_ = 0;
};

TEST_F(BusTest, CallsMethodsAndReadsProperties) {
  auto bus = Open();
  ASSERT_TRUE(bus->connected());
  std::string id;
  BusResult result = bus->Call(
      kGetId, nullptr,
      [&](sd_bus_message* reply) {
        // The text lies in the reply's memory, so it is copied into `id` while the handler still
        // has the message.
        const char* text = nullptr;
        const int r = sd_bus_message_read(reply, "s", &text);
        if (r >= 0) id = text;
        return r;
      },
      milliseconds(2000));
  ASSERT_TRUE(result.ok) << result.Text();
  EXPECT_EQ(id.size(), 32u) << id;

  PropertyMap properties;
  result = bus->GetAll("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       &properties, milliseconds(2000));
  ASSERT_TRUE(result.ok) << result.Text();
  const auto* interfaces = std::get_if<std::vector<std::string>>(&properties["Interfaces"]);
  ASSERT_NE(interfaces, nullptr);
  EXPECT_EQ(appliance::live::PropertyString(properties, "NoSuchProperty", "none"), "none");
  EXPECT_GE(bus->calls_made(), 2u);
}

TEST_F(BusTest, ErrorsAndTimeLimitsAreFailures) {
  auto bus = Open();
  ASSERT_TRUE(bus->connected());
  struct Case {
    const char* what;
    BusMethod method;
    milliseconds timeout;
    const char* error_name;
    int error;  // the errno it stands for: a call that got no reply is a timeout
  };
  // A client that never reads its messages, so never answers.
  sd_bus* silent = RawClient();
  const char* silent_name = nullptr;
  // sd_bus_start only begins the handshake; asking for the name waits until it is done. The string
  // belongs to `silent`, which must therefore outlive the cases that use it.
  ASSERT_GE(sd_bus_get_unique_name(silent, &silent_name), 0);
  // The daemon answers the first two with an error at once. Only the third runs into its limit:
  // 200 ms, so it must end before 1,200 ms.
  const Case cases[] = {
      {"unknown method", {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "NoSuchMethod"}, milliseconds(2000),
       "org.freedesktop.DBus.Error.UnknownMethod", EBADR},
      {"unknown name", {"org.example.NoSuchName", "/", "org.example.X", "Y"}, milliseconds(2000),
       "org.freedesktop.DBus.Error.ServiceUnknown", EHOSTUNREACH},
      {"no answer", {silent_name, "/", "org.example.X", "Y"}, milliseconds(200),
       "org.freedesktop.DBus.Error.NoReply", ETIMEDOUT},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const BusResult result = bus->Call(c.method, nullptr, nullptr, c.timeout);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(result.ok) << c.what;
    EXPECT_EQ(result.name, c.error_name) << c.what << ": " << result.Text();
    EXPECT_EQ(result.error, c.error) << c.what << ": " << result.Text();
    EXPECT_LT(took, c.timeout + milliseconds(1000)) << c.what;
  }
  sd_bus_flush_close_unref(silent);
}

TEST_F(BusTest, MatchesSurviveAReconnect) {
  auto bus = Open();
  ASSERT_TRUE(bus->connected());
  std::atomic<int> seen{0};
  std::atomic<int> connects{0};
  bus->OnConnect([&] { ++connects; });
  // arg0 narrows the match to one name. Otherwise each client that connects or leaves would count
  // too, as its unique name changes owner.
  const int match = bus->AddMatch(
      "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',"
      "arg0='org.example.Watched'",
      [&](sd_bus_message*) { ++seen; });
  // The connection was already up when the handler was registered, yet the handler must still be
  // told of it once; the restart below makes it 2.
  ASSERT_TRUE(Eventually([&] { return connects == 1; }));

  // The match is installed asynchronously; a round trip after it is ordered
  // behind its installation.
  ASSERT_TRUE(bus->Call(kGetId, nullptr, nullptr, milliseconds(2000)).ok);
  sd_bus* owner = RawClient();
  ASSERT_GE(sd_bus_request_name(owner, "org.example.Watched", 0), 0);
  EXPECT_TRUE(Eventually([&] { return seen >= 1; })) << "no NameOwnerChanged";
  sd_bus_flush_close_unref(owner);

  StopDaemon();
  EXPECT_TRUE(Eventually([&] { return !bus->connected(); }));
  EXPECT_FALSE(bus->Call(kGetId, nullptr, nullptr, milliseconds(500)).ok);
  StartDaemon();
  ASSERT_TRUE(Eventually([&] { return bus->connected() && connects == 2; }))
      << "no reconnect";
  EXPECT_EQ(bus->connections(), 2u);
  ASSERT_TRUE(bus->Call(kGetId, nullptr, nullptr, milliseconds(2000)).ok);
  // Closing the first owner gave up the name and may have raised the count as well, so the
  // comparison starts from the value after the reconnect.
  const int before = seen;
  owner = RawClient();
  ASSERT_GE(sd_bus_request_name(owner, "org.example.Watched", 0), 0);
  EXPECT_TRUE(Eventually([&] { return seen > before; })) << "the match was not installed again";

  // Once removed, the handler is not called again.
  bus->RemoveMatch(match);
  // Read while the owner still holds the name. Closing it next changes the owner again, a signal
  // that a match still in place would count; the round trip and the pause give it time to arrive.
  const int removed_at = seen;
  sd_bus_flush_close_unref(owner);
  ASSERT_TRUE(bus->Call(kGetId, nullptr, nullptr, milliseconds(2000)).ok);
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(seen, removed_at);
}

TEST_F(BusTest, ARefusedMatchIsTriedAgainUntilTheDaemonTakesIt) {
  // A daemon that takes two matches from a connection and refuses more.
  StopDaemon();
  const std::string config = dir_ + "/bus.conf";
  FILE* f = fopen(config.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // The daemon refuses what no rule allows, so the policy opens sending, receiving and owning
  // names; the match limit is then the only thing that can refuse.
  fprintf(f,
          "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
          " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
          "<busconfig><type>session</type><listen>%s</listen><auth>EXTERNAL</auth>\n"
          "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
          "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>\n"
          "<limit name=\"max_match_rules_per_connection\">2</limit></busconfig>\n",
          address_.c_str());
  fclose(f);
  StartDaemon(config);
  auto bus = Open();
  ASSERT_TRUE(bus->connected());
  std::atomic<int> seen{0};
  const int first = bus->AddSignalMatch({"", "/org/example", "org.example.I", "One"},
                                        [](sd_bus_message*) {});
  const int second = bus->AddSignalMatch({"", "/org/example", "org.example.I", "Two"},
                                         [](sd_bus_message*) {});
  const int third = bus->AddSignalMatch({"", "/org/example", "org.example.I", "Ping"},
                                        [&](sd_bus_message*) { ++seen; });
  ASSERT_TRUE(Eventually([&] {
    return bus->MatchInstalled(first) && bus->MatchInstalled(second);
  }));
  // Gives the daemon's answer to the third match time to arrive, so that "not installed" below
  // means refused and not merely pending.
  ASSERT_TRUE(bus->Call(kGetId, nullptr, nullptr, milliseconds(2000)).ok);
  EXPECT_FALSE(bus->MatchInstalled(third)) << "the daemon took a third match";
  EXPECT_TRUE(testing_support::LogHas(".*match .*Ping refused.*"));
  // Once there is room, the refused match is tried again and taken.
  bus->RemoveMatch(first);
  ASSERT_TRUE(Eventually([&] { return bus->MatchInstalled(third); })) << "never tried again";
  sd_bus* sender = RawClient();
  // Sent only after the third match is in place, since a signal is not kept for later matches. The
  // flush is needed because nothing else drives this client.
  ASSERT_GE(sd_bus_emit_signal(sender, "/org/example", "org.example.I", "Ping", ""), 0);
  sd_bus_flush(sender);
  EXPECT_TRUE(Eventually([&] { return seen >= 1; }));
  sd_bus_flush_close_unref(sender);
}

TEST_F(BusTest, PendingCallsEndWhenTheBusGoes) {
  sd_bus* silent = RawClient();
  const char* silent_name = nullptr;
  ASSERT_GE(sd_bus_get_unique_name(silent, &silent_name), 0);
  // Declared outside the block, because the handler writes to both while the Bus is being
  // destroyed at its end.
  std::atomic<int> ended{0};
  std::string why;
  {
    auto bus = Open();
    // With a limit of sixty seconds, only the end of the Bus can finish this call so soon.
    bus->CallAsync(BusMethod{silent_name, "/", "org.example.X", "Y"}, nullptr,
                   [&](sd_bus_message* reply, const BusResult& result) {
                     why = result.Text();
                     // A failure without a reply adds 1 and anything else 100, so the total of 1
                     // below proves exactly one proper ending: two failures would give 2, a reply
                     // 100. It is checked without waiting, so the handler must have run before the
                     // Bus was gone.
                     ended += (reply == nullptr && !result.ok) ? 1 : 100;
                   },
                   milliseconds(60000));
  }
  EXPECT_EQ(ended, 1) << why;
  sd_bus_flush_close_unref(silent);
}

}  // namespace
