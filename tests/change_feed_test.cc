// The stand-in's change feed wakes the host when a file it has read changes
// (by the part the file belongs to), when a service process it found
// running ends, and tells everything when notices were lost.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "change_feed.h"
#include "qiro_changes.h"
#include "qlib_core.h"
#include "qiro_firewall.h"
#include "qlib_service.h"
#include "request_context.h"
#include "test_support.h"

namespace {

class ChangeFeedTest : public testing_support::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    fd_ = QiroChangesFd();
    ASSERT_GE(fd_, 0);
    Settle();
  }
  // Takes in whatever earlier steps (and other tests) left queued.
  void Settle() {
    for (int i = 0; i < 20 && Wait(50); ++i) QiroChangesTake();
    QiroChangesTake();
  }
  // Whether the feed's descriptor becomes readable within `ms`.
  bool Wait(int ms) {
    struct pollfd pfd = {fd_, POLLIN, 0};
    return poll(&pfd, 1, ms) == 1;
  }
  // The bits of the first notice that names a part, and of those right
  // after it, within two seconds (0 when none came). A notice of a file the
  // stand-in did not read may wake the feed with no bits.
  unsigned NextBits() {
    unsigned bits = 0;
    for (int waited = 0; bits == 0 && waited < 2000; waited += 50) {
      if (Wait(50)) bits |= QiroChangesTake();
    }
    while (Wait(50)) bits |= QiroChangesTake();
    return bits;
  }
  // The bits of every notice within `ms`.
  unsigned BitsWithin(int ms) {
    unsigned bits = 0;
    for (int waited = 0; waited < ms; waited += 50) {
      if (Wait(50)) bits |= QiroChangesTake();
    }
    return bits;
  }
  void ShellIn(const std::string& command) {
    ASSERT_EQ(testing_support::Shell("cd '" + root_ + "' && " + command), 0);
  }
  int fd_ = -1;
};

TEST_F(ChangeFeedTest, AChangeOfAFileReadWakesTheFeedWithItsPart) {
  char value[64];
  struct _tag_qiro_firewall_service_* definitions = nullptr;
  QLIBSZLIST* list = nullptr;
  struct Case {
    const char* name;
    std::function<void()> read;  // through the library, as a request does
    const char* change;
    unsigned bits;
  };
  const Case kCases[] = {
      {"system settings",
       [&] { QLIBCFileGetKeyValue("/etc/qiroinfo.conf", "hostname", value, sizeof(value), 0); },
       "printf 'hostname=\"other\"\\n' > etc/qiroinfo.conf",
       QIRO_CHANGED_FIREWALL | QIRO_CHANGED_SYSTEM},
      {"written through a hard link outside the root",
       [&] { QLIBCFileGetKeyValue("/etc/qiroinfo.conf", "hostname", value, sizeof(value), 0); },
       "ln etc/qiroinfo.conf ../hard-$$ && printf 'hostname=\"hard\"\\n' > ../hard-$$ && "
       "rm ../hard-$$",
       QIRO_CHANGED_FIREWALL | QIRO_CHANGED_SYSTEM},
      {"service registry",
       [&] {
         list = QLIBCSzListAlloc(8);
         QLIBServiceEnum(&list);
         QLIBCSzListFree(list);
       },
       "sed -i 's/SSH/Secure shell/' usr/qiro/services.json", QIRO_CHANGED_SERVICES},
      {"firewall definitions replaced",
       [&] {
         QIROFwServiceEnum(&definitions);
         QIROFwServiceFree(definitions);
       },
       "cp usr/qiro/firewall/services.json t && mv t usr/qiro/firewall/services.json",
       QIRO_CHANGED_FIREWALL},
      {"fault file created",
       [&] { QLIBCFileGetKeyValue("/etc/qiroinfo.conf", "hostname", value, sizeof(value), 0); },
       "echo QIRONtpGet > faults", QIRO_CHANGED_ALL},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      const appliance::ScopedRequestLanguage request("");
      c.read();
    }
    Settle();
    ShellIn(c.change);
    EXPECT_EQ(NextBits(), c.bits);
  }
}

TEST_F(ChangeFeedTest, EveryHopOfALinkChainIsWatched) {
  // The root's file is a link to a link outside the root, which leads to
  // the file: retargeting the middle one changes what the root's name reads.
  const std::string out = root_ + ".hops";
  struct RemovedAfter {
    std::string dir;
    ~RemovedAfter() { testing_support::Shell("rm -rf '" + dir + "'"); }
  } const removed{out};
  ASSERT_EQ(testing_support::Shell(
                "mkdir -p '" + out + "/a' '" + out + "/b' && cd '" + root_ + "' && mv etc/ntp.conf '" +
                out + "/b/one' && cp '" + out + "/b/one' '" + out + "/b/two' && ln -s ../b/one '" +
                out + "/a/mid' && ln -s '" + out + "/a/mid' etc/ntp.conf"),
            0);
  const auto read = [] {
    char value[64];
    const appliance::ScopedRequestLanguage request("");
    QLIBCFileGetKeyValue("/etc/ntp.conf", "server", value, sizeof(value), 0);
  };
  read();
  Settle();
  ASSERT_EQ(testing_support::Shell("cd '" + out + "/a' && ln -s ../b/two mid.new && mv -T mid.new mid"),
            0);
  EXPECT_EQ(NextBits(), unsigned{QIRO_CHANGED_SYSTEM}) << "the middle link retargeted";
  // And the file it leads to now.
  read();
  Settle();
  ASSERT_EQ(testing_support::Shell("echo '# changed' >> '" + out + "/b/two'"), 0);
  EXPECT_EQ(NextBits(), unsigned{QIRO_CHANGED_SYSTEM}) << "the new target written";
}

TEST_F(ChangeFeedTest, AFileNoOneReadWakesNothing) {
  char value[64];
  QLIBCFileGetKeyValue("/etc/qiroinfo.conf", "hostname", value, sizeof(value), 0);
  Settle();
  ShellIn("echo x > etc/unrelated.conf && echo y > etc/unrelated.conf");
  EXPECT_EQ(BitsWithin(300), 0u);
}

TEST_F(ChangeFeedTest, AServiceProcessThatEndsWakesTheFeed) {
  Write("usr/qiro/services.json", R"([{"id":"sleeper","display_name":"Sleeper",
       "exec":["sh","-c","echo $$ > {root}/var/run/sleeper.pid; exec sleep 300"]}])");
  ASSERT_EQ(QLIBServiceStart("sleeper", 0), 0);
  EXPECT_NE(QLIBServiceIsRunning("sleeper"), 0);  // found running: now watched
  const std::string state = Read("var/services/sleeper.state");
  const std::string::size_type at = state.find("pid=\"");
  ASSERT_NE(at, std::string::npos);
  const pid_t pid = static_cast<pid_t>(atol(state.c_str() + at + 5));
  ASSERT_GT(pid, 1);
  Settle();
  // Nothing the stand-in reads changes: the state file still says running.
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_EQ(NextBits() & QIRO_CHANGED_SERVICES, QIRO_CHANGED_SERVICES);
  EXPECT_EQ(QLIBServiceIsRunning("sleeper"), 0);
}

TEST_F(ChangeFeedTest, LostNoticesTellThatEverythingMayHaveChanged) {
  char value[64];
  QLIBCFileGetKeyValue("/etc/qiroinfo.conf", "hostname", value, sizeof(value), 0);
  Settle();
  long queue = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue;
  ASSERT_LT(queue, 200000) << "the notice queue is too long to fill in a test";
  // Distinct names, so that the kernel cannot merge the notices.
  const std::string dir = Path("etc");
  for (long i = 0; i <= queue / 2 + 1; ++i) {
    const std::string name = dir + "/n" + std::to_string(i);
    std::ofstream(name).put('x');
    unlink(name.c_str());
  }
  EXPECT_EQ(NextBits(), QIRO_CHANGED_ALL);
}

// A take is settled only when each of its notices was: a file's change among
// the unit mirror's notices leaves its reader waiting for the file's write.
TEST_F(ChangeFeedTest, ATakeIsSettledOnlyWhenEachOfItsNoticesWas) {
  char value[64];
  QLIBCFileGetKeyValue("/etc/qiroinfo.conf", "hostname", value, sizeof(value), 0);
  Settle();
  appliance::NoteChanged(QIRO_CHANGED_SERVICES | QIRO_CHANGED_SETTLED);
  EXPECT_EQ(QiroChangesTake(), QIRO_CHANGED_SERVICES | QIRO_CHANGED_SETTLED);

  appliance::NoteChanged(QIRO_CHANGED_SERVICES | QIRO_CHANGED_SETTLED);
  // The write's notice is queued by the time the shell has ended.
  ShellIn("printf 'hostname=\"other\"\\n' > etc/qiroinfo.conf");
  EXPECT_EQ(QiroChangesTake(),
            QIRO_CHANGED_SERVICES | QIRO_CHANGED_FIREWALL | QIRO_CHANGED_SYSTEM);

  // The mark alone tells of nothing.
  Settle();
  appliance::NoteChanged(QIRO_CHANGED_SETTLED);
  EXPECT_EQ(QiroChangesTake(), 0u);
}

}  // namespace
