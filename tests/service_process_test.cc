// Services that run a program: start, status, death and stop.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "qlib_service.h"
#include "test_support.h"

namespace {

class ServiceProcessTest : public testing_support::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    // The program starts a child in its own group, so a stop must end both;
    // its pid file tells the start that it is up.
    Write("usr/qiro/services.json", R"([
      {"id":"sleeper","display_name":"Sleeper",
       "exec":["sh","-c","sleep 300 & echo started {root}; echo $$ > {root}/var/run/sleeper.pid; exec sleep 301"]},
      {"id":"broken","display_name":"Broken","exec":["/nonexistent/program"]},
      {"id":"quitter","display_name":"Quitter",
       "exec":["sh","-c","echo cannot read the configuration >&2; exit 3"]}
    ])");
  }
  int Status(const char* id) {
    int status = 0;
    EXPECT_EQ(QLIBServiceStatusGet(id, &status), 0);
    return status;
  }
  pid_t RecordedPid(const char* id) {
    const std::string state = Read(std::string("var/services/") + id + ".state");
    const std::string::size_type at = state.find("pid=\"");
    return at == std::string::npos ? 0 : static_cast<pid_t>(atol(state.c_str() + at + 5));
  }
  // Whether any process of group `pgid` is alive (not a zombie).
  bool GroupAlive(pid_t pgid) {
    return testing_support::Shell("ps -e -o pgid=,stat= | awk '$1 == " + std::to_string(pgid) +
                                  " && $2 !~ /^Z/ {found=1} END {exit !found}'") == 0;
  }
  void WaitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 200 && !done(); ++i) usleep(10000);
  }
};

TEST_F(ServiceProcessTest, StartRunsTheProgramAndStopEndsItsGroup) {
  EXPECT_EQ(Status("sleeper"), 2);
  ASSERT_EQ(QLIBServiceStart("sleeper", 1), 0);
  EXPECT_EQ(Status("sleeper"), 1);
  EXPECT_NE(QLIBServiceIsRunning("sleeper"), 0);
  const pid_t pid = RecordedPid("sleeper");
  ASSERT_GT(pid, 1);
  EXPECT_EQ(getpgid(pid), pid);
  int run_key = 0;
  EXPECT_EQ(QLIBServicecfgRunKeyGet("sleeper", &run_key), 0);
  EXPECT_EQ(run_key, 1);

  // A second start starts no second copy.
  ASSERT_EQ(QLIBServiceStart("sleeper", 1), 0);
  EXPECT_EQ(RecordedPid("sleeper"), pid);

  WaitUntil([&] { return Read("var/log/services/sleeper.log").find("started") != std::string::npos; });
  EXPECT_NE(Read("var/log/services/sleeper.log").find("started " + root_), std::string::npos);

  ASSERT_EQ(QLIBServiceStop("sleeper", 1), 0);
  EXPECT_EQ(Status("sleeper"), 2);
  EXPECT_FALSE(GroupAlive(pid));
  EXPECT_EQ(QLIBServicecfgRunKeyGet("sleeper", &run_key), 0);
  EXPECT_EQ(run_key, 2);
}

TEST_F(ServiceProcessTest, ProcessThatDiesWithoutAStopReportsError) {
  ASSERT_EQ(QLIBServiceStart("sleeper", 1), 0);
  const pid_t pid = RecordedPid("sleeper");
  ASSERT_GT(pid, 1);
  kill(pid, SIGKILL);
  WaitUntil([&] { return Status("sleeper") == 4; });
  EXPECT_EQ(Status("sleeper"), 4);
  EXPECT_EQ(QLIBServiceIsRunning("sleeper"), 0);
  // Restart brings it back with a new process.
  ASSERT_EQ(QLIBServiceRestart("sleeper"), 0);
  EXPECT_EQ(Status("sleeper"), 1);
  EXPECT_NE(RecordedPid("sleeper"), pid);
  kill(-pid, SIGKILL);  // the first copy's child
}

TEST_F(ServiceProcessTest, ProgramThatCannotRunFailsTheStart) {
  EXPECT_LT(QLIBServiceStart("broken", 1), 0);
  EXPECT_EQ(QLIBCErrGet(), 0x000A);
  EXPECT_EQ(Status("broken"), 2);
}

TEST_F(ServiceProcessTest, ConcurrentStartsAndStopsNeverRunTwoCopies) {
  // A program of its own (a duration no other test run uses), so that tests
  // running beside this one, in this tree or another, do not count.
  const std::string duration = "302." + std::to_string(getpid());
  Write("usr/qiro/services.json", R"([{"id":"sleeper",
    "exec":["sh","-c","echo $$ > {root}/var/run/sleeper.pid; exec sleep )" + duration + R"("]}])");
  // Two processes start and stop the same service many times at once.
  std::vector<pid_t> children;
  for (int c = 0; c < 2; ++c) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int failures = 0;
      for (int i = 0; i < 15; ++i) {
        failures += QLIBServiceStart("sleeper", 1) < 0;
        failures += QLIBServiceStop("sleeper", 1) < 0;
        failures += QLIBServiceStart("sleeper", 1) < 0;
      }
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(child);
  }
  // Meanwhile no two copies of the program are ever seen at once.
  int max_copies = 0;
  for (bool done = false; !done;) {
    const int copies = testing_support::Shell(
        "exit $(ps -e -o stat=,args= | awk '$1 !~ /^Z/ && $2 == \"sleep\" && $3 == \"" + duration +
        "\"' | "
        "grep -c . )");
    max_copies = std::max(max_copies, copies);
    done = true;
    for (const pid_t child : children) {
      if (waitpid(child, nullptr, WNOHANG) == 0) done = false;
    }
  }
  EXPECT_LE(max_copies, 1);
  // Each child ended on a start: the service runs, and status says so truthfully.
  EXPECT_EQ(Status("sleeper"), 1);
  const pid_t pid = RecordedPid("sleeper");
  EXPECT_TRUE(GroupAlive(pid));
  ASSERT_EQ(QLIBServiceStop("sleeper", 1), 0);
  EXPECT_FALSE(GroupAlive(pid));
}

TEST_F(ServiceProcessTest, DaemonThatExitsAtOnceFailsStartAndRestart) {
  for (const bool restart : {false, true}) {
    testing_support::ClearLog();
    EXPECT_LT(restart ? QLIBServiceRestart("quitter") : QLIBServiceStart("quitter", 1), 0);
    EXPECT_EQ(QLIBCErrGet(), 0x000A);
    EXPECT_EQ(Status("quitter"), 4) << (restart ? "restart" : "start");
    EXPECT_EQ(QLIBServiceIsRunning("quitter"), 0);
    // The reason and the daemon's last words reach the failure's log line.
    EXPECT_TRUE(testing_support::LogHas(
        ".*quitter.*exited with status 3.*cannot read the configuration.*"));
  }
  // A failed start does not turn the service on.
  int run_key = 0;
  EXPECT_EQ(QLIBServicecfgRunKeyGet("quitter", &run_key), 0);
  EXPECT_EQ(run_key, 2);
}

TEST_F(ServiceProcessTest, DaemonWhosePortIsTakenFailsTheStart) {
  // Our own listener holds a free port; a daemon told to listen there cannot.
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(holder, 4), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  Write("etc/rsyncd.conf", "use chroot = no\n[data]\npath = /tmp\n");
  Write("usr/qiro/services.json", R"([{"id":"rsyncd","exec":["rsync","--daemon","--no-detach",
    "--address=127.0.0.1","--port=)" + port + R"(","--config={root}/etc/rsyncd.conf",
    "--log-file=/dev/stderr"]}])");

  EXPECT_LT(QLIBServiceStart("rsyncd", 1), 0);
  EXPECT_EQ(Status("rsyncd"), 4);
  EXPECT_TRUE(testing_support::LogHas(".*rsyncd.*exited with status [1-9][0-9]*.*"));

  // Once the port is free, the same daemon starts and runs.
  close(holder);
  ASSERT_EQ(QLIBServiceStart("rsyncd", 1), 0);
  EXPECT_EQ(Status("rsyncd"), 1);
  ASSERT_EQ(QLIBServiceStop("rsyncd", 1), 0);
}

}  // namespace
