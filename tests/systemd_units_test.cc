// Registry entries with a unit, against a small systemd of the test's own on
// a private bus daemon: the mirror is filled once and then kept by signals
// (no bus call per lookup), a change systemd signals reaches the change
// feed, jobs are awaited, a failing unit is a failed start with its reason,
// refusals are errors. The container tests check the same against the real
// systemd.
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fake_systemd.h"
#include "live/systemd_units.h"
#include "no_wait.h"
#include "qiro_changes.h"
#include "qlib_core.h"
#include "qlib_service.h"
#include "qlib_supervision.h"
#include "registry.h"
#include "test_support.h"

namespace {

using std::chrono::milliseconds;
using testing_support::FakeSystemd;
using testing_support::FakeUnit;
using testing_support::Running;

// Waits up to `ms` for the change feed to tell of a service change, taking
// in whatever else it tells meanwhile (the root's files have watches too).
bool FeedWithin(int ms) {
  // The deadline is set once, so a stream of notices about other things can't stretch the wait
  // beyond `ms`.
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(
        deadline - std::chrono::steady_clock::now()).count();
    // Checked before poll(), which takes a negative timeout as "wait without limit". `left` is cut
    // to whole milliseconds, so the wait may end a fraction of one early.
    if (left <= 0) return false;
    struct pollfd p = {QiroChangesFd(), POLLIN, 0};
    // The feed is taken from only when poll() found it readable. A notice without the services bit
    // is used up and the loop goes on with the time left, as it does after a timeout or an
    // interrupted poll().
    if (poll(&p, 1, static_cast<int>(left)) == 1 &&
        (QiroChangesTake() & QIRO_CHANGED_SERVICES) != 0) {
      return true;
    }
  }
}

// The bus daemon and the fake's units live for the whole suite, so a state that one test leaves is
// what the next one in the same run finds, until StartBus() makes a new fake. Tests therefore put
// back what others rely on, such as `refuse`, a job's result or a started slow.service.
class SystemdUnitsTest : public testing_support::RootTest {
 protected:
  static void SetUpTestSuite() {
    // A writable array, since mkdtemp() replaces the X's in place.
    char dir[] = "/tmp/qiro-systemd-test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    StartBus();
  }
  // A bus daemon and the fake systemd on it, with the units they start with.
  static void StartBus(bool ssh_failed = false) {
    // Leaves `daemon_` at 0 and `fake_` null, which StopBus() accepts, so the suite's tear-down
    // works without a bus too.
    if (access("/usr/bin/dbus-daemon", X_OK) != 0) return;  // each test is skipped
    const std::string address = "unix:path=" + dir_ + "/bus";
    // A restart within the suite uses the same path, so the socket file of the daemon before is
    // removed first.
    unlink((dir_ + "/bus").c_str());
    // It prints its address once it listens (its socket's file is there a
    // moment before, when a connection is still refused).
    daemon_ = testing_support::StartProgram({"/usr/bin/dbus-daemon", "--session", "--nofork",
                                             "--nopidfile", "--address=" + address,
                                             "--print-address"},
                                            "/dev/null")
                  .pid;
    ASSERT_GT(daemon_, 0) << "dbus-daemon did not start listening";
    // The backend's connection to "the system bus" goes to this daemon.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    fake_ = new FakeSystemd(address);
    // The units are filled in before Claim().
    fake_->Run([](std::map<std::string, FakeUnit>& units) {
      units["ssh.service"] = Running("enabled", 100);
      units["rsync.service"] = FakeUnit{};
      units["fail.service"] = FakeUnit{};
      units["static.service"] = Running("static", 7);
      // A job of 1.5 s leaves room for a second start, a stop or a lost bus to come while it runs;
      // the tests' time limits are chosen around it.
      units["slow.service"].job_ms = 1500;
      units["cond.service"].failed_condition = "ConditionPathExists=/etc/rsyncd.conf";
      units["job.service"] = FakeUnit{};
      units["stale.service"].stale_read = true;
    });
    // No SendChanged() here: the failure is in place before Claim(), so the backend can learn of
    // it only by reading the unit again.
    if (ssh_failed) {
      fake_->Run([](std::map<std::string, FakeUnit>& units) {
        units["ssh.service"].active = "failed";
        units["ssh.service"].sub = "failed";
      });
    }
    fake_->Claim();
  }
  static void StopBus() {
    // The fake goes first, while the daemon it is connected to still runs.
    delete fake_;
    fake_ = nullptr;
    // With no daemon this must be skipped: kill() with pid 0 would signal the test's own process
    // group. Setting `daemon_` back to 0 makes a second StopBus() harmless, as when a test stopped
    // the bus and the tear-down follows.
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      waitpid(daemon_, nullptr, 0);
      daemon_ = 0;
    }
  }
  static void TearDownTestSuite() {
    StopBus();
    // rmdir() removes only an empty directory, so the socket file has to go first.
    unlink((dir_ + "/bus").c_str());
    rmdir(dir_.c_str());
  }
  void SetUp() override {
    // Skipping in SetUp() keeps the test's body from running, where `fake_` would be null.
    if (access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
    RootTest::SetUp();
    // none.service and never.service are in the registry but not among the fake's units, and
    // "plain" has no unit at all. The others each match a unit made in StartBus().
    Write("usr/qiro/services.json",
          R"([{"id":"ssh-shell","unit":"ssh.service"},{"id":"rsyncd","unit":"rsync.service"},
              {"id":"failing","display_name":"Failing","unit":"fail.service"},
              {"id":"fixed","unit":"static.service"},{"id":"absent","unit":"none.service"},
              {"id":"slow","unit":"slow.service"},{"id":"cond","unit":"cond.service"},
              {"id":"jobs","unit":"job.service"},{"id":"stale","unit":"stale.service"},
              {"id":"never-read","unit":"never.service"},{"id":"plain","status":1}])");
  }

  // Static because the suite's set-up and tear-down are static and run once around all its tests.
  static std::string dir_;
  static pid_t daemon_;
  static FakeSystemd* fake_;
};

std::string SystemdUnitsTest::dir_;
pid_t SystemdUnitsTest::daemon_ = 0;
FakeSystemd* SystemdUnitsTest::fake_ = nullptr;

TEST_F(SystemdUnitsTest, ListingReadsTheUnitsOnceAndThenOnlyFollowsSignals) {
  struct Case {
    const char* id;
    int supported, controllable, status, run_key;
  };
  // Status 1 is running and 2 stopped; run key 1 is enabled and 2 not. So rsyncd, a unit left at
  // its defaults, is supported and controllable yet 2, 2, while "fixed" runs but may not be
  // controlled. An absent unit still answers its status with success, as stopped.
  const Case kCases[] = {
      {"ssh-shell", 1, 1, 1, 1},
      {"rsyncd", 1, 1, 2, 2},
      {"fixed", 1, 0, 1, 2},   // a static unit file: its start setting is not a user's
      {"absent", 0, 0, 2, 2},  // systemd has no such unit
      {"plain", 1, 1, 1, 2},   // an entry without a unit is the stand-in's
  };
  // The first round may ask systemd, the second may not; both must give the same answers.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : kCases) {
      int status = 0, run_key = 0;
      EXPECT_EQ(QLIBServiceIsSupport(c.id), c.supported) << c.id;
      EXPECT_EQ(QIROServiceIsUserControllable(c.id), c.controllable) << c.id;
      ASSERT_EQ(QLIBServiceStatusGet(c.id, &status), 0) << c.id << ": " << QLIBErrText();
      EXPECT_EQ(status, c.status) << c.id;
      ASSERT_EQ(QLIBServicecfgRunKeyGet(c.id, &run_key), 0) << c.id;
      EXPECT_EQ(run_key, c.run_key) << c.id;
    }
    if (round == 0) {
      // Past the first reads (and the reads the first connection makes on
      // its own), a listing asks systemd nothing.
      std::this_thread::sleep_for(milliseconds(200));
      fake_->property_reads = 0;
    }
  }
  // Only the second round counts here, as the counter was set to 0 after the first.
  EXPECT_EQ(fake_->property_reads, 0);
  EXPECT_TRUE(testing_support::LogHas(".*static.service: not user-controllable: its unit file "
                                      "is static.*"));
}

TEST_F(SystemdUnitsTest, WithoutWaitingAMirroredUnitAnswersAndAnUnreadOneRefusesWithoutTheBus) {
  int status = 0;
  ASSERT_EQ(QLIBServiceStatusGet("ssh-shell", &status), 0) << QLIBErrText();  // mirrored now
  // Once the registry's stamp is old enough to trust, a lookup caches it so.
  std::this_thread::sleep_for(milliseconds(200));
  ASSERT_EQ(QLIBServiceStatusGet("ssh-shell", &status), 0) << QLIBErrText();
  fake_->property_reads = 0;
  struct Case {
    const char* id;
    bool refused;
  };
  const Case kCases[] = {
      {"ssh-shell", false},   // read and followed: the mirror answers
      {"never-read", true},   // never read: reading it would ask systemd
  };
  // The lookup stands alone between BeginNoWait() and EndNoWait(), so the flag that EndNoWait()
  // returns speaks of this lookup.
  for (const Case& c : kCases) {
    appliance::BeginNoWait();
    // Cleared so that the 1 expected below has to come from this lookup and not from the one
    // before.
    status = 0;
    const int code = QLIBServiceStatusGet(c.id, &status);
    const bool refused = appliance::EndNoWait();
    EXPECT_EQ(refused, c.refused) << c.id;
    // A refusal shows twice: in the flag and as an error code from the lookup itself.
    if (c.refused) {
      EXPECT_NE(code, 0) << c.id;
    } else {
      EXPECT_EQ(code, 0) << c.id << ": " << QLIBErrText();
      EXPECT_EQ(status, 1) << c.id;
    }
  }
  // Checked before the last lookup, which is allowed to wait and would raise the count.
  EXPECT_EQ(fake_->property_reads, 0) << "a lookup without waiting asked systemd";
  // Where waiting is fine the unread unit is read.
  ASSERT_EQ(QLIBServiceStatusGet("never-read", &status), 0) << QLIBErrText();
}

TEST_F(SystemdUnitsTest, AChangeSystemdSignalsReachesTheFeedAndTheNextLookup) {
  int status = 0;
  // This first lookup makes sure that the mirror holds the unit before it changes.
  ASSERT_EQ(QLIBServiceStatusGet("ssh-shell", &status), 0) << QLIBErrText();
  // Empties the feed until 50 ms pass without a service change, so that the notice awaited below
  // belongs to the signal sent next.
  while (FeedWithin(50)) {
  }
  fake_->Run([](std::map<std::string, FakeUnit>& units) {
    units["ssh.service"].active = "failed";
    units["ssh.service"].sub = "failed";
    fake_->SendChanged("ssh.service");
  });
  const auto start = std::chrono::steady_clock::now();
  // The wait allows 2 s though the limit is 200 ms, so a late notice and a missing one fail
  // differently.
  EXPECT_TRUE(FeedWithin(2000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(200));
  ASSERT_EQ(QLIBServiceStatusGet("ssh-shell", &status), 0);
  // active "failed" is status 4, and the lookup right after the notice must already give it.
  EXPECT_EQ(status, 4);
  fake_->Run([](std::map<std::string, FakeUnit>& units) {
    units["ssh.service"].active = "active";
    units["ssh.service"].sub = "running";
    fake_->SendChanged("ssh.service");
  });
  // Waits until the return to running has reached the feed too, so that it is not left over for
  // the next test.
  EXPECT_TRUE(FeedWithin(2000));
}

TEST_F(SystemdUnitsTest, ControlsAreJobsAndPersistFollowsTheUnitFile) {
  int status = 0, run_key = 0;
  // The last argument 1 makes the control change the start setting as well: rsync.service goes
  // from 2, 2 to status 1 and run key 1. The status is read with no wait between, so the start
  // must return only once its job has ended and the mirror shows it.
  ASSERT_EQ(QLIBServiceStart("rsyncd", 1), 0) << QLIBErrText();
  ASSERT_EQ(QLIBServiceStatusGet("rsyncd", &status), 0);
  ASSERT_EQ(QLIBServicecfgRunKeyGet("rsyncd", &run_key), 0);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(run_key, 1);
  QLIB_SERVICE_SUPERVISION record;
  ASSERT_EQ(QLIBServiceSupervisionGet("rsyncd", &record), 0);
  EXPECT_EQ(record.bRunning, 1);
  EXPECT_GE(record.nPid, 4242);
  EXPECT_EQ(record.nRestarts, 2);
  EXPECT_EQ(record.nStartedAtMs, 1700000000000);

  ASSERT_EQ(QLIBServiceStop("rsyncd", 1), 0) << QLIBErrText();
  ASSERT_EQ(QLIBServiceStatusGet("rsyncd", &status), 0);
  ASSERT_EQ(QLIBServicecfgRunKeyGet("rsyncd", &run_key), 0);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(run_key, 2);
  // The setting can change without a start: the run key goes from 2 back to 1.
  ASSERT_EQ(QLIBServiceStartSettingSet("rsyncd", 1), 0) << QLIBErrText();
  ASSERT_EQ(QLIBServicecfgRunKeyGet("rsyncd", &run_key), 0);
  EXPECT_EQ(run_key, 1);
  // A static unit's start setting is not changed, and saying so is an error.
  EXPECT_LT(QLIBServiceStartSettingSet("fixed", 2), 0);
  EXPECT_NE(std::string(QLIBErrText()).find("static.service"), std::string::npos) << QLIBErrText();
}

TEST_F(SystemdUnitsTest, AFailingUnitIsAFailedStartWithItsResult) {
  // Without this a line logged by an earlier test could satisfy the check below.
  testing_support::ClearLog();
  EXPECT_LT(QLIBServiceStart("failing", 1), 0);
  const std::string text = QLIBErrText();
  EXPECT_NE(text.find("fail.service"), std::string::npos) << text;
  EXPECT_NE(text.find("Result=exit-code"), std::string::npos) << text;
  // The pattern is a regular expression, hence the escaped brackets.
  EXPECT_TRUE(testing_support::LogHas(
      "service failing: start failed: unit fail.service: job failed \\(the unit failed\\), "
      "Result=exit-code, exit status 3.*"));
  int status = 0;
  ASSERT_EQ(QLIBServiceStatusGet("failing", &status), 0);
  // The failed start also leaves the unit itself failed, 4 rather than 2, and its exit status 3 in
  // the supervision record.
  EXPECT_EQ(status, 4);
  QLIB_SERVICE_SUPERVISION record;
  ASSERT_EQ(QLIBServiceSupervisionGet("failing", &record), 0);
  EXPECT_EQ(record.bHasLastExit, 1);
  EXPECT_EQ(record.nLastExitStatus, 3);
}

TEST_F(SystemdUnitsTest, AfterTheBusComesBackTheUnitsAreReadAgain) {
  int status = 0;
  ASSERT_EQ(QLIBServiceStatusGet("ssh-shell", &status), 0) << QLIBErrText();
  StopBus();
  // While the bus is away, a lookup answers from the mirror as it stood; a
  // unit never read fails and says why.
  bool away = false;
  // The backend notices the loss in its own time, so this tries for up to 2 s (200 times 10 ms).
  for (int i = 0; i < 200 && !away; ++i) {
    away = QLIBServiceStatusGet("never-read", &status) != 0;
    if (!away) std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(away);
  EXPECT_NE(std::string(QLIBErrText()).find("not connected to the system bus"), std::string::npos)
      << QLIBErrText();
  // Cleared so that the 1 below is proved to come from this lookup during the outage.
  status = 0;
  EXPECT_EQ(QLIBServiceStatusGet("ssh-shell", &status), 0) << QLIBErrText();
  EXPECT_EQ(status, 1) << "a listing during the reconnect did not answer from the mirror";
  // Takes in what the loss of the bus itself told, so that the last check sees a notice from after
  // the reconnect.
  while (FeedWithin(10)) {
  }
  // systemd comes back with ssh failed; nobody signals that change.
  StartBus(/*ssh_failed=*/true);
  bool seen = false;
  // Up to 5 s for the reconnect and the new read. Until then the lookup may still answer 1 from
  // the old mirror, so success alone is not enough: the status must be 4.
  for (int i = 0; i < 500 && !seen; ++i) {
    seen = QLIBServiceStatusGet("ssh-shell", &status) == 0 && status == 4;
    if (!seen) std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(seen) << "the mirror was not read again after the reconnect";
  // A difference found by reading again must reach the feed just like one that was signalled.
  EXPECT_TRUE(FeedWithin(100));
}

TEST_F(SystemdUnitsTest, RefusalsAndUnknownUnitsAreErrorsNamingTheUnit) {
  struct Case {
    const char* id;
    bool refuse;
    const char* text;
  };
  // One unit exists but the bus refuses the call, the other does not exist. Both errors must carry
  // the unit, the action and the bus error's name.
  const Case kCases[] = {
      {"ssh-shell", true, "unit ssh.service: restart: "
                          "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired"},
      {"absent", false, "unit none.service: restart: org.freedesktop.systemd1.NoSuchUnit"},
  };
  for (const Case& c : kCases) {
    fake_->refuse = c.refuse;
    testing_support::ClearLog();
    EXPECT_LT(QLIBServiceRestart(c.id), 0) << c.id;
    EXPECT_NE(std::string(QLIBErrText()).find(c.text), std::string::npos) << QLIBErrText();
    EXPECT_TRUE(testing_support::LogHas(std::string(c.text) + ".*")) << c.id;
  }
  // The fake is shared, so later controls would be refused without this.
  fake_->refuse = false;
}

TEST_F(SystemdUnitsTest, TwoStartsOfAUnitWhoseJobRunsBothSucceedWhenItEnds) {
  fake_->start_calls = 0;
  const auto begin = std::chrono::steady_clock::now();
  // -1 so that a call that never stored its result can't pass for a success.
  int codes[2] = {-1, -1};
  std::string texts[2];
  std::thread other([&] {
    codes[1] = QLIBServiceStart("slow", 0);
    // The text is taken in the thread that made the call, right after it.
    texts[1] = QLIBErrText();
  });
  codes[0] = QLIBServiceStart("slow", 0);
  texts[0] = QLIBErrText();
  other.join();
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(codes[0], 0) << texts[0];
  EXPECT_EQ(codes[1], 0) << texts[1];
  // Both ended with the one job (1.5 s), not at the 30 s limit.
  EXPECT_LT(took, milliseconds(5000));
  // The merge happens before the bus here: the second start waits for the first one's job without
  // a StartUnit call of its own.
  EXPECT_EQ(fake_->start_calls, 1) << "the second start was not merged into the first";
  int status = 0;
  ASSERT_EQ(QLIBServiceStatusGet("slow", &status), 0);
  EXPECT_EQ(status, 1);
  // Back to stopped, so that the next start of slow.service has a job to run again.
  ASSERT_EQ(QLIBServiceStop("slow", 0), 0) << QLIBErrText();
}

TEST_F(SystemdUnitsTest, AStopAskedWhileAStartRunsWaitsForItsEnd) {
  int started = -1;
  std::thread starter([&started] { started = QLIBServiceStart("slow", 0); });
  // Gives the start time to get its job under way. About 1300 of its 1500 ms are then left, so the
  // 800 ms asked for below leaves some slack for a busy machine.
  std::this_thread::sleep_for(milliseconds(200));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(QLIBServiceStop("slow", 0), 0) << QLIBErrText();
  EXPECT_GT(std::chrono::steady_clock::now() - begin, milliseconds(800))
      << "the stop did not wait for the start under way";
  // Joined before `started` is read, since the other thread writes it.
  starter.join();
  EXPECT_EQ(started, 0);
  int status = 0;
  ASSERT_EQ(QLIBServiceStatusGet("slow", &status), 0);
  EXPECT_EQ(status, 2) << "the stop ran before the start it waited for";
}

TEST_F(SystemdUnitsTest, AStartMergedIntoAnotherClientsJobEndsWithThatJob) {
  // Another client (systemctl start) made the job; systemd answers ours
  // with the same job, and its JobRemoved ends our wait.
  fake_->Run([](std::map<std::string, FakeUnit>& units) {
    FakeUnit& u = units["slow.service"];
    u.running_job = "/org/freedesktop/systemd1/job/9000";
    u.active = "activating";
    u.sub = "start-pre";
    fake_->SendChanged("slow.service");
    // 800 ms later the unit's new state is signalled before JobRemoved, so the mirror can be up to
    // date when the wait ends. `running_job` is cleared last because SendJobRemoved() still needs
    // its path.
    fake_->After(800, [] {
      FakeUnit& v = fake_->units()["slow.service"];
      v.active = "active";
      v.sub = "running";
      fake_->SendChanged("slow.service");
      fake_->SendJobRemoved(9000, v.running_job, "slow.service", "done");
      v.running_job.clear();
    });
  });
  fake_->start_calls = 0;
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(QLIBServiceStart("slow", 0), 0) << QLIBErrText();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, milliseconds(3000));
  // Unlike two starts from this process, this one has to be sent: only systemd knows of the other
  // client's job.
  EXPECT_EQ(fake_->start_calls, 1);
  ASSERT_EQ(QLIBServiceStop("slow", 0), 0) << QLIBErrText();
}

TEST_F(SystemdUnitsTest, AControlWhoseBusGoesInTheMiddleFailsAtOnceSayingSo) {
  int code = 0;
  std::string text;
  std::thread starter([&] {
    code = QLIBServiceStart("slow", 0);
    text = QLIBErrText();
  });
  std::this_thread::sleep_for(milliseconds(300));
  // Taken before StopBus(), so the time to stop the daemon counts toward the 2 s as well.
  const auto lost_at = std::chrono::steady_clock::now();
  StopBus();
  // After the join `code` and `text` may be read here.
  starter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - lost_at, milliseconds(2000))
      << "the start waited on for a job whose end cannot come";
  EXPECT_LT(code, 0);
  EXPECT_NE(text.find("unit slow.service: start: the connection to the system bus was lost"),
            std::string::npos)
      << text;
  StartBus();
  int status = 0;
  bool back = false;
  for (int i = 0; i < 500 && !back; ++i) {
    // The new fake's slow.service was not started, so a lookup that succeeds must say 2.
    back = QLIBServiceStatusGet("slow", &status) == 0 && status == 2;
    if (!back) std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(back) << "after the reconnect the unit was not read again";
}

TEST_F(SystemdUnitsTest, AReadOlderThanASignalNeverOverwritesIt) {
  // The first read's answer is older than the PropertiesChanged that comes
  // right after it; the next read takes a second. The mirror keeps the
  // signalled state.
  int status = 0;
  ASSERT_EQ(QLIBServiceStatusGet("stale", &status), 0) << QLIBErrText();
  // Long enough for the signal to arrive, yet well within the second that the next read takes, so
  // the lookup below runs while that read is still out.
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_EQ(QLIBServiceStatusGet("stale", &status), 0) << QLIBErrText();
  EXPECT_EQ(status, 1) << "an older read was applied over a newer signal";
}

TEST_F(SystemdUnitsTest, EveryJobResultIsAnErrorOfItsKindNamingIt) {
  struct Case {
    const char* result;
    bool start;
    int code;
    const char* text;
  };
  // Code 0 means success. A failed job is 0x000A for a start but 0x000C for a stop, while a
  // timeout is 0x000B for both. The stop rows also ask for "stop: " in the text, so that the
  // action is named rightly.
  const Case kCases[] = {
      {"done", true, 0, ""},
      {"canceled", true, 0x000C, "job canceled"},
      {"timeout", true, 0x000B, "job timed out"},
      {"failed", true, 0x000A, "job failed"},
      {"dependency", true, 0x000A, "a unit it needs failed"},
      {"skipped", true, 0x000C, "job skipped"},
      {"invalid", true, 0x000C, "job invalid"},
      {"canceled", false, 0x000C, "stop: job canceled"},
      {"timeout", false, 0x000B, "stop: job timed out"},
      {"failed", false, 0x000C, "stop: job failed"},
  };
  for (const Case& c : kCases) {
    fake_->Run([&c](std::map<std::string, FakeUnit>& units) {
      units["job.service"].job_result = c.result;
      // The unit is put in the state opposite to the one asked for, so that the control has
      // something to do.
      units["job.service"].active = c.start ? "inactive" : "active";
      units["job.service"].sub = c.start ? "dead" : "running";
      fake_->SendChanged("job.service");
    });
    // Lets the signal reach the mirror before the control is made.
    std::this_thread::sleep_for(milliseconds(50));
    const int r = c.start ? QLIBServiceStart("jobs", 0) : QLIBServiceStop("jobs", 0);
    const std::string text = QLIBErrText();
    if (c.code == 0) {
      EXPECT_EQ(r, 0) << c.result << ": " << text;
      continue;
    }
    EXPECT_LT(r, 0) << c.result;
    EXPECT_EQ(QLIBCErrGet(), c.code) << c.result << ": " << text;
    EXPECT_NE(text.find(c.text), std::string::npos) << c.result << ": " << text;
    EXPECT_NE(text.find("job.service"), std::string::npos) << text;
  }
  // Back to the result the unit started with, for the tests that share the fake.
  fake_->Run([](std::map<std::string, FakeUnit>& units) {
    units["job.service"].job_result = "done";
  });
}

TEST_F(SystemdUnitsTest, AStartSkippedByAConditionNamesTheCondition) {
  testing_support::ClearLog();
  EXPECT_LT(QLIBServiceStart("cond", 0), 0);
  const std::string text = QLIBErrText();
  EXPECT_EQ(QLIBCErrGet(), 0x000A) << text;
  EXPECT_NE(text.find("a start condition was not met: ConditionPathExists=/etc/rsyncd.conf"),
            std::string::npos)
      << text;
  // The condition that held is not named.
  EXPECT_EQ(text.find("ConditionUser"), std::string::npos) << text;
  EXPECT_TRUE(testing_support::LogHas(
      "service cond: start failed: .*ConditionPathExists=/etc/rsyncd.conf.*"));
  // The service's failure record says it too, as its log's newest line.
  QLIBSZLIST* tail = QLIBCSzListAlloc(8);
  ASSERT_EQ(QLIBServiceLogTail("cond", 5, &tail), 0) << QLIBErrText();
  // An empty list would make the index below -1, so the test stops here then.
  ASSERT_GT(tail->nCount, 0);
  EXPECT_STREQ(QLIBCSzListGet(tail, tail->nCount - 1),
               "qiro-webapi: the last start of cond.service was skipped: a start condition was "
               "not met: ConditionPathExists=/etc/rsyncd.conf");
  // The line added about the skipped start counts toward the 5 asked for.
  EXPECT_LE(tail->nCount, 5);
  QLIBCSzListFree(tail);
}

TEST_F(SystemdUnitsTest, TheEnumerationLeavesOutServicesWhoseUnitIsNotInstalled) {
  QLIBSZLIST* list = QLIBCSzListAlloc(8);
  ASSERT_EQ(QLIBServiceEnum(&list), 0) << QLIBErrText();
  std::vector<std::string> ids;
  // The names are copied, as the list is freed before they are compared.
  for (int i = 0; i < list->nCount; ++i) ids.push_back(QLIBCSzListGet(list, i));
  QLIBCSzListFree(list);
  // In the registry's order: its eleven entries less "absent" and "never-read". "plain" stays,
  // having no unit that could be missing.
  const std::vector<std::string> expected = {"ssh-shell", "rsyncd", "failing", "fixed", "slow",
                                             "cond",      "jobs",   "stale",   "plain"};
  // (never.service is not installed either.)
  EXPECT_EQ(ids, expected) << "none.service is not installed: \"absent\" is not offered";
}

TEST(UnitStatusTest, EachActiveAndSubStateHasItsStatus) {
  struct Case {
    const char* active;
    const char* sub;
    int status;
  };
  // The sub state matters only while activating: waiting for an automatic restart counts as failed
  // (4), any other step of a start as not yet running (2). Unknown or empty states fall to 2.
  const Case kCases[] = {
      {"active", "running", 1},       {"active", "exited", 1},
      {"reloading", "reload", 1},     {"failed", "failed", 4},
      {"activating", "auto-restart", 4},
      {"activating", "start-pre", 2}, {"inactive", "dead", 2},
      {"deactivating", "stop-sigterm", 2},
      {"maintenance", "", 2},         {"", "", 2},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(appliance::live::StatusOf(c.active, c.sub), c.status) << c.active << "/" << c.sub;
  }
}

// Needs a root but no bus, so these tests run where dbus-daemon is not installed.
class UnitRegistryTest : public testing_support::RootTest {};

TEST_F(UnitRegistryTest, AnEntryWithABadUnitMakesTheRegistryMalformed) {
  // A name without its suffix, a value that is not a string, and a unit together with an `exec`.
  const char* kEntries[] = {
      R"({"id":"a","unit":"ssh"})",
      R"({"id":"a","unit":5})",
      R"({"id":"a","unit":"ssh.service","exec":["/bin/true"]})",
  };
  for (const char* entry : kEntries) {
    Write("usr/qiro/services.json", std::string("[") + entry + "]");
    QLIBSZLIST* list = QLIBCSzListAlloc(8);
    // One bad entry fails the whole enumeration with 0x0005; it is not skipped.
    EXPECT_NE(QLIBServiceEnum(&list), 0) << entry;
    EXPECT_EQ(QLIBCErrGet(), 0x0005) << entry;
    QLIBCSzListFree(list);
  }
  // The same entry with a good unit is accepted, so the failures came from the unit, and an
  // earlier malformed registry does not stick.
  Write("usr/qiro/services.json", R"([{"id":"a","unit":"ssh.service"}])");
  QLIBSZLIST* list = QLIBCSzListAlloc(8);
  EXPECT_EQ(QLIBServiceEnum(&list), 0) << QLIBErrText();
  QLIBCSzListFree(list);
}

TEST(UnitNameTest, RegistryAcceptsOnlyServiceUnitNames) {
  struct Case {
    const char* name;
    bool valid;
  };
  // "\\x2d" is a backslash and three characters, as systemd escapes a dash, while "\n" is a real
  // line break. A template without an instance (x@) or without a name before the @ is refused, as
  // is a second @.
  const Case kCases[] = {
      {"ssh.service", true},        {"getty@tty1.service", true},
      {"a-b_c:d.e\\x2d.service", true}, {"ssh", false},
      {".service", false},          {"x@.service", false},
      {"@x.service", false},        {"ssh.socket", false},
      {"a b.service", false},       {"../x.service", false},
      {"a@b@c.service", false},     {"x\n.service", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(appliance::ValidUnitName(c.name), c.valid) << c.name;
  // 250 letters and the 8 of ".service" make 258 characters, over systemd's limit of 255.
  EXPECT_FALSE(appliance::ValidUnitName(std::string(250, 'a') + ".service"));
}

}  // namespace
