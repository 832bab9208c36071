// QIRO.Core.Service.Log get: the supervision record, the log tail and the
// connections, over services that really run.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "qlib_service.h"
#include "servicelog.h"
#include "test_support.h"

namespace {

using testing_support::CallEntry;
using testing_support::CallResult;
using State = QIRO::APIResponse::State;

// Calls the log get, log list and start setting entry points through CallEntry and checks their
// JSON answers against services that SetUp registers in services.json. Some of those services run
// real shells or an rsync daemon, so a test starts them through the QLIB calls, waits for the
// state it needs and then reads the record. Get and the two waiting helpers serve that path.
// Failures are provoked by naming a library call in SetFaults, where each new text replaces the
// one before. The last test needs no service and checks the text helpers directly.
class ServiceLogTest : public testing_support::RootTest {
 protected:
  // Two services have a program and two only a recorded status, where 1 reads as running and 2 as
  // stopped. The runner ends in exec, so the sleep keeps the shell's pid and the number in the pid
  // file stays right. The failer writes its pid file 0.2 seconds before it exits, so its start
  // succeeds and the failure comes afterwards.
  void SetUp() override {
    RootTest::SetUp();
    // Each program shows it is up through its pid file.
    Write("usr/qiro/services.json", R"([
      {"id":"runner","display_name":"Runner",
       "exec":["sh","-c","echo $$ > {root}/var/run/runner.pid; echo up; exec sleep 303"]},
      {"id":"failer","display_name":"Failer",
       "exec":["sh","-c","echo $$ > {root}/var/run/failer.pid; sleep 0.2; echo giving up; exit 1"]},
      {"id":"quiet","display_name":"Quiet","status":2},
      {"id":"noisy","display_name":"Noisy","status":1}
    ])");
  }
  // Parameter values are JSON text: the id is wrapped in quotes here, while lines goes in as
  // given, so "3" arrives as a number. An empty lines leaves the parameter out and gets the
  // default, which differs from "0", a request for no lines.
  CallResult Get(const std::string& id, const std::string& lines = "") {
    std::map<std::string, std::string> params = {{"service_id", "\"" + id + "\""}};
    if (!lines.empty()) params["lines"] = lines;
    return CallEntry(doServiceLogGet_v1, params);
  }
  // Checks up to 300 times, 10 ms apart, so about three seconds plus the time the checks take.
  // Running out of time is not reported here; the caller's next expectation has to notice it.
  void WaitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 300 && !done(); ++i) usleep(10000);
  }
  // Both halves are needed: a service that was never started is not running either, and a
  // restarted one has a last exit while it runs.
  bool Ended(const std::string& id) {
    const CallResult r = Get(id);
    return !r.data["running"].asBool() && r.data["last_exit"].isObject();
  }
};

TEST_F(ServiceLogTest, RecordFollowsWhatTheServiceDid) {
  std::string log;
  for (int i = 1; i <= 8; ++i) log += "line " + std::to_string(i) + "\n";
  struct Case {
    const char* name;
    const char* id;
    std::function<void()> act;
    std::string lines;  // "" for the default
    bool running;
    Json::Value exit_status;  // null: no last exit, or ended by a signal
    Json::Value signal;
    int restarts;
    std::vector<std::string> log;  // expected tail; {"*"} checks only "up" is last
  };
  // The actions run later, in the loop below, and some hold log by reference, so log must outlive
  // this table. The noisy rows write the log file themselves, since that service has no program to
  // do it.
  const std::vector<Case> cases = {
      {"running", "runner", [] { ASSERT_EQ(QLIBServiceStart("runner", 1), 0); },
       "", true, Json::Value(), Json::Value(), 0, {"up"}},
      {"never started", "quiet", [] {}, "", false, Json::Value(), Json::Value(),
       0, {}},
      {"exited 1", "failer",
       [this] {
         ASSERT_EQ(QLIBServiceStart("failer", 1), 0);
         WaitUntil([this] { return Ended("failer"); });
       },
       "", false, 1, Json::Value(), 0, {"giving up"}},
      {"killed by a signal", "runner",
       [this] {
         ASSERT_EQ(QLIBServiceStart("runner", 1), 0);
         const CallResult r = Get("runner");
         // Without this check a missing pid would read as 0, and kill(0, SIGKILL) would end the
         // test's own process group. A failed ASSERT leaves only this lambda; the checks of the
         // row still run.
         ASSERT_TRUE(r.data["pid"].isInt());
         kill(r.data["pid"].asInt(), SIGKILL);
         WaitUntil([this] { return Ended("runner"); });
       },
       "", false, Json::Value(), "SIGKILL", 0, {"up"}},
      {"restarted twice", "runner",
       [] {
         // One start and two restarts run the program three times, which gives restarts 2 and
         // three "up" lines in one log. The last exit is the SIGTERM that ended the second copy.
         ASSERT_EQ(QLIBServiceStart("runner", 1), 0);
         ASSERT_EQ(QLIBServiceRestart("runner"), 0);
         ASSERT_EQ(QLIBServiceRestart("runner"), 0);
       },
       "", true, Json::Value(), "SIGTERM", 2, {"up", "up", "up"}},
      {"log longer than N", "noisy",
       [this, &log] { Write("var/log/services/noisy.log", log); }, "3", true,
       Json::Value(), Json::Value(), 0, {"line 6", "line 7", "line 8"}},
      {"no lines asked", "noisy",
       [this, &log] { Write("var/log/services/noisy.log", log); }, "0", true,
       Json::Value(), Json::Value(), 0, {}},
      {"bytes that are not UTF-8", "noisy",
       [this] { Write("var/log/services/noisy.log", "ok \xC3\xA9\nbad \xFF\xC3\n"); },
       "", true, Json::Value(), Json::Value(), 0, {"ok \xC3\xA9", "bad \xEF\xBF\xBD\xEF\xBF\xBD"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework prepares the fixture once per test, not per row. Several rows use the same
    // service, so without a new root the log, restart count and last exit of one row would show up
    // in the next.
    TearDown();
    SetUp();
    c.act();
    const CallResult r = Get(c.id, c.lines);
    ASSERT_EQ(r.state, State::kSuccess) << r.detail.toStyledString();
    const Json::Value& d = r.data;
    EXPECT_EQ(d["service_id"].asString(), c.id);
    EXPECT_EQ(d["running"].asBool(), c.running);
    // A program that runs has a pid, a start and an uptime; nothing else has.
    const bool has_program_running = c.running && std::string(c.id) == "runner";
    EXPECT_EQ(d["pid"].isInt(), has_program_running);
    EXPECT_EQ(d["started_at"].isString(), has_program_running);
    EXPECT_EQ(d["uptime"].isInt64(), has_program_running);
    if (has_program_running) {
      EXPECT_GE(d["uptime"].asInt64(), 0);
      // 24 characters is the length of a UTC time with milliseconds, as in
      // 1970-01-01T00:00:00.000Z.
      EXPECT_EQ(d["started_at"].asString().size(), 24u) << d["started_at"].toStyledString();
    }
    EXPECT_EQ(d["restarts"].asInt(), c.restarts);
    const bool ended = !c.exit_status.isNull() || !c.signal.isNull();
    ASSERT_EQ(d["last_exit"].isObject(), ended) << d.toStyledString();
    if (ended) {
      // Both fields are compared in each ended row, so the one that does not apply must be null:
      // an exit with 1 has no signal, and a SIGKILL has no exit status.
      EXPECT_EQ(d["last_exit"]["exit_status"], c.exit_status);
      EXPECT_EQ(d["last_exit"]["signal"], c.signal);
      EXPECT_TRUE(d["last_exit"]["time"].isString());
    }
    EXPECT_TRUE(d["connections"].isInt());
    ASSERT_TRUE(d["log"].isArray());
    std::vector<std::string> tail;
    for (const Json::Value& line : d["log"]) tail.push_back(line.asString());
    EXPECT_EQ(tail, c.log);
    // A log file's lines carry no time; a service without a unit no Result.
    ASSERT_TRUE(d["log_time"].isArray());
    EXPECT_EQ(d["log_time"].size(), d["log"].size());
    for (const Json::Value& time : d["log_time"]) EXPECT_TRUE(time.isNull());
    EXPECT_TRUE(d["result"].isNull());
  }
}

// Log list: every service's record as Log get has it, without connections
// or log, in the registry's order; one that cannot be read is left out, a
// registry that cannot be read is a read error.
TEST_F(ServiceLogTest, ListGivesEveryServicesRecordWithoutItsLog) {
  // A running program puts a pid and a start time into one of the records, so the comparison
  // covers those fields too.
  ASSERT_EQ(QLIBServiceStart("runner", 1), 0);
  CallResult r = CallEntry(doServiceLogList_v1, {});
  ASSERT_EQ(r.state, State::kSuccess) << r.detail.toStyledString();
  std::vector<std::string> ids;
  for (const Json::Value& record : r.data["services"]) {
    const std::string id = record["service_id"].asString();
    ids.push_back(id);
    Json::Value full = Get(id, "0").data;
    // Each of these must be absent from the listed record and is then dropped from the full one.
    // What remains is compared whole, so a field added to only one of the two answers fails the
    // test.
    for (const char* only_in_get : {"connections", "clients", "log", "log_time"}) {
      EXPECT_FALSE(record.isMember(only_in_get)) << id << " " << only_in_get;
      full.removeMember(only_in_get);
    }
    full.removeMember("uptime");  // seconds that may tick between the two
    Json::Value listed = record;
    listed.removeMember("uptime");
    EXPECT_EQ(listed, full) << id;
  }
  // Also catches an empty list, over which the loop above would pass without checking anything.
  EXPECT_EQ(ids, (std::vector<std::string>{"runner", "failer", "quiet", "noisy"}));

  // A rule with an id fails the call for that service only; the rule further down without an id
  // fails the call itself.
  SetFaults("QLIBServiceSupervisionGet failer\n");
  r = CallEntry(doServiceLogList_v1, {});
  ASSERT_EQ(r.state, State::kSuccess);
  ids.clear();
  for (const Json::Value& record : r.data["services"]) {
    ids.push_back(record["service_id"].asString());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"runner", "quiet", "noisy"}));

  SetFaults("QLIBServiceEnum\n");
  r = CallEntry(doServiceLogList_v1, {});
  EXPECT_EQ(r.state, State::kError);
  EXPECT_EQ(r.code, 2504);
}

TEST_F(ServiceLogTest, BadParametersAreRefusedWithAReason) {
  struct Case {
    std::map<std::string, std::string> params;
    const char* reason;
  };
  // Each row breaks one rule. 2.5 is in range but not whole, "5" in quotes is a string, and 1e300
  // has no fraction but is far too large for an int, so it must be refused and not converted.
  const Case cases[] = {
      {{{"service_id", "\"nosuch\""}}, "unknown service: nosuch"},
      {{}, "service_id is required"},
      {{{"service_id", "7"}}, "service_id must be a non-empty string"},
      {{{"service_id", "\"\""}}, "service_id must be a non-empty string"},
      {{{"service_id", "\"runner\""}, {"lines", "501"}}, "lines must be a whole number from 0 to 500"},
      {{{"service_id", "\"runner\""}, {"lines", "-1"}}, "lines must be a whole number from 0 to 500"},
      {{{"service_id", "\"runner\""}, {"lines", "2.5"}}, "lines must be a whole number from 0 to 500"},
      {{{"service_id", "\"runner\""}, {"lines", "\"5\""}}, "lines must be a whole number from 0 to 500"},
      {{{"service_id", "\"runner\""}, {"lines", "1e300"}}, "lines must be a whole number from 0 to 500"},
  };
  for (const Case& c : cases) {
    const CallResult r = CallEntry(doServiceLogGet_v1, c.params);
    EXPECT_EQ(r.state, State::kError) << c.reason;
    EXPECT_EQ(r.code, 2503) << c.reason;
    EXPECT_EQ(r.detail.asString(), c.reason);
    EXPECT_EQ(r.extra_answers, 0);
  }
}

TEST_F(ServiceLogTest, FaultsOfTheRecordOrTheLogAreReadErrors) {
  for (const char* rule : {"QLIBServiceSupervisionGet runner", "QLIBServiceLogTail runner"}) {
    SetFaults(std::string(rule) + "\n");
    const CallResult r = Get("runner");
    EXPECT_EQ(r.state, State::kError) << rule;
    EXPECT_EQ(r.code, 2504) << rule;
    EXPECT_TRUE(testing_support::LogHas(".*servicelog:[0-9]+ Service \\[runner\\].*")) << rule;
  }
  // Connections that cannot be counted or listed are unknown, not none.
  SetFaults("QIRONetTcpEstablishedCount\n");
  CallResult r = Get("runner");
  ASSERT_EQ(r.state, State::kSuccess);
  EXPECT_TRUE(r.data["connections"].isNull());
  EXPECT_TRUE(r.data["clients"].isNull());
  // The count works again here, so connections is a true 0 while clients stays null. When the
  // count itself failed, both were null.
  SetFaults("QIRONetTcpEstablishedPeers\n");
  r = Get("runner");
  ASSERT_EQ(r.state, State::kSuccess);
  EXPECT_EQ(r.data["connections"], 0);
  EXPECT_TRUE(r.data["clients"].isNull());
}

// The start setting changes alone: a running service keeps running, a
// stopped one stays stopped, and the listing's start setting follows.
TEST_F(ServiceLogTest, StartSettingChangesAloneAndIsRefusedWhereItCannot) {
  const auto set = [](const std::string& id, const std::string& at_boot) {
    return CallEntry(doStartSettingSet_v1, {{"service_id", "\"" + id + "\""},
                                            {"start_at_boot", at_boot}});
  };
  // Reads the setting back from the library instead of trusting the answer: 1 means start at boot,
  // 2 means not. A failed read leaves 0, which matches neither.
  const auto run_key = [](const char* id) {
    int key = 0;
    EXPECT_EQ(QLIBServicecfgRunKeyGet(id, &key), 0);
    return key;
  };
  ASSERT_EQ(QLIBServiceStart("runner", 1), 0);
  ASSERT_EQ(run_key("runner"), 1);
  CallResult r = set("runner", "false");
  ASSERT_EQ(r.state, State::kSuccess) << r.detail.toStyledString();
  EXPECT_EQ(r.data["start_at_boot"], false);
  EXPECT_EQ(run_key("runner"), 2);
  EXPECT_EQ(QLIBServiceIsRunning("runner"), 1);
  ASSERT_EQ(set("quiet", "true").state, State::kSuccess);
  EXPECT_EQ(run_key("quiet"), 1);
  EXPECT_EQ(QLIBServiceIsRunning("quiet"), 0);

  // Replaces the registry with services that refuse the change. The setting recorded for quiet
  // above survives this, and the check after the failed write relies on it.
  Write("usr/qiro/services.json", R"([{"id":"hidden","user_controllable":false},
    {"id":"ntpd-server"},{"id":"quiet"}])");
  struct Case {
    std::map<std::string, std::string> params;
    int code;
    const char* reason;
  };
  const Case cases[] = {
      {{{"service_id", "\"nosuch\""}, {"start_at_boot", "true"}}, 2503, "unknown service: nosuch"},
      {{{"start_at_boot", "true"}}, 2503, "service_id is required"},
      {{{"service_id", "\"quiet\""}}, 2503, "start_at_boot is required"},
      {{{"service_id", "\"quiet\""}, {"start_at_boot", "1"}}, 2503, "start_at_boot must be true or false"},
      {{{"service_id", "\"hidden\""}, {"start_at_boot", "true"}}, 2503, "hidden may not be controlled by users"},
      {{{"service_id", "\"ntpd-server\""}, {"start_at_boot", "true"}}, 2503,
       "ntpd-server is switched through the NTP configuration"},
  };
  for (const Case& c : cases) {
    r = CallEntry(doStartSettingSet_v1, c.params);
    EXPECT_EQ(r.state, State::kError) << c.reason;
    EXPECT_EQ(r.code, c.code) << c.reason;
    EXPECT_EQ(r.detail.asString(), c.reason);
  }
  // The library's failure is a write error, logged with the library's reason.
  SetFaults("QLIBServiceStartSettingSet quiet\n");
  r = set("quiet", "false");
  EXPECT_EQ(r.code, 2506);
  EXPECT_EQ(r.detail.asString(), "the start setting of quiet could not be changed");
  EXPECT_TRUE(testing_support::LogHas(
      ".*servicelog:[0-9]+ Service \\[quiet\\] start setting failed, \\[0x[0-9A-F]+ .*"));
  // Still the 1 set earlier: a failed write leaves the old setting in place.
  EXPECT_EQ(run_key("quiet"), 1);
  // The library itself takes only the two settings.
  EXPECT_LT(QLIBServiceStartSettingSet("quiet", 3), 0);
}

// Asks the kernel which port the socket is bound to, which is the only way to learn it after
// binding to port 0. If the call fails, the zeroed address makes the result 0.
int ListenerPort(int fd) {
  sockaddr_in address = {};
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

TEST_F(ServiceLogTest, ConnectionsToTheServicesPortsAreCounted) {
  // A free port for a real daemon: bound, read, and let go. It is taken
  // below the kernel's range of ports for outgoing connections: one of
  // those could be another test's client's own end, counted here.
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int low = 32768;
  // Only the first number, the lower end of the range, is read. The 32768 above stands if the text
  // is empty.
  std::istringstream(testing_support::ReadText("/proc/sys/net/ipv4/ip_local_port_range")) >> low;
  // With low at 32768 the search covers 22768 to 32767. With low at 5000 it starts at 1024 and
  // span is 3976; with low at 1024 or less, span is not positive and the kernel picks the port.
  const int base = std::max(1024, low - 10000);
  const int span = low - base;
  bool bound = false;
  for (int i = 0; i < 1000 && !bound; ++i) {
    // Where the range leaves no room below it, any free port.
    const int candidate = span > 0 ? base + (getpid() + i * 7919) % span : 0;
    address.sin_port = htons(static_cast<uint16_t>(candidate));
    bound = bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ASSERT_TRUE(bound) << "no free port below " << low;
  const std::string port = std::to_string(ListenerPort(probe));
  // The probe must let go of the port before the daemon starts, or the daemon could not bind it.
  close(probe);
  Write("etc/rsyncd.conf", "use chroot = no\n[data]\npath = /tmp\n");
  Write("usr/qiro/services.json", R"([{"id":"rsyncd","ports":["rsync","other"],
    "exec":["rsync","--daemon","--no-detach","--address=127.0.0.1","--port=)" + port +
                                       R"(","--config={root}/etc/rsyncd.conf","--log-file=/dev/stderr"]}])");
  // One TCP definition with the daemon's port in a range, one UDP one that must not count.
  Write("usr/qiro/firewall/services.json", R"([
    {"id":"rsync","dst_proto":["tcp"],"dst_ports":["1", ")" + port + "-" + port + R"("]},
    {"id":"other","dst_proto":["udp"],"dst_ports":[")" + port + R"("]}])");
  ASSERT_EQ(QLIBServiceStart("rsyncd", 1), 0);
  // The daemon already listens here, so a listening socket alone must not count as a connection.
  EXPECT_EQ(Get("rsyncd").data["connections"], 0);

  const int client = socket(AF_INET, SOCK_STREAM, 0);
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const int second = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 address6 = {};
  address6.sin6_family = AF_INET6;
  address6.sin6_port = address.sin_port;
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &address6.sin6_addr);
  ASSERT_EQ(connect(second, reinterpret_cast<sockaddr*>(&address6), sizeof(address6)), 0);
  CallResult r = Get("rsyncd");
  // Both ends of each connection are on this machine, yet the answer is 2 and not 4: the clients'
  // own ends have other local ports.
  EXPECT_EQ(r.data["connections"], 2);
  // Both reach the daemon from 127.0.0.1, one of them through a mapped address.
  Json::Value clients(Json::arrayValue);
  clients[0]["address"] = "127.0.0.1";
  clients[0]["connections"] = 2;
  EXPECT_EQ(r.data["clients"], clients) << r.data.toStyledString();
  close(client);
  close(second);
  ASSERT_EQ(QLIBServiceStop("rsyncd", 1), 0);
  r = Get("rsyncd");
  // A stopped service has a known count of 0 and an empty list, not the null that stands for
  // unknown.
  EXPECT_EQ(r.data["connections"], 0);
  EXPECT_EQ(r.data["clients"], Json::Value(Json::arrayValue));
}

TEST(ServiceLogTextTest, TimesAndSignalsReadAsOperatorsExpect) {
  EXPECT_EQ(IsoTimeUtc(0), "1970-01-01T00:00:00.000Z");
  // The argument is in milliseconds, and the remainder of 20 must be padded to .020.
  EXPECT_EQ(IsoTimeUtc(1798077007020LL), "2026-12-24T01:50:07.020Z");
  EXPECT_EQ(SignalText(SIGKILL), "SIGKILL");
  EXPECT_EQ(SignalText(SIGTERM), "SIGTERM");
  // Each bad byte becomes its own replacement character. The whole three-byte character stays, the
  // two bytes of a cut-off one give two, and the encoded surrogate, which UTF-8 forbids, gives
  // three.
  EXPECT_EQ(ReplaceInvalidUtf8("\xE2\x82\xAC \xE2\x82 \xED\xA0\x80"),
            "\xE2\x82\xAC \xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
