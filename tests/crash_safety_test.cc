// Writes survive a crash at any moment: a writer is killed with SIGKILL at
// random moments, and after each kill every file it writes is well-formed
// and holds the last acknowledged value (or the one being written when it
// died); the temporaries a kill leaves are gone after the next write.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>

#include "key_value_file.h"
#include "qiro_firewall.h"
#include "qiro_ntp.h"
#include "qlib_service.h"
#include "qlib_core.h"
#include "test_support.h"

namespace {

class CrashSafetyTest : public testing_support::RootTest {
 protected:
  // Starts a writer of `kind` at write `next`, lets it write for a random
  // moment once it has acknowledged its first write, kills it, and returns
  // every write it acknowledged.
  std::vector<long> KilledWriter(const char* kind, long next, std::mt19937* random) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      const std::string start = std::to_string(next);
      execl(QIRO_BINARY_DIR "/bin/kv_writer", "kv_writer", kind, start.c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    std::string acks;
    char buffer[4096];
    ssize_t n;
    while (acks.find('\n') == std::string::npos && (n = read(out[0], buffer, 1)) > 0) {
      acks.append(buffer, n);
    }
    usleep(std::uniform_int_distribution<int>(0, 5000)(*random));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // Everything acknowledged before the kill is in the pipe.
    while ((n = read(out[0], buffer, sizeof(buffer))) > 0) acks.append(buffer, n);
    close(out[0]);
    std::vector<long> acknowledged;
    for (size_t pos = 0, end; (end = acks.find('\n', pos)) != std::string::npos; pos = end + 1) {
      acknowledged.push_back(std::stol(acks.substr(pos, end - pos)));
    }
    return acknowledged;
  }

  // Key-value lines of a file, or false when a line is neither an entry, a
  // blank line nor a comment.
  bool ParseKeyValues(const std::string& relative, std::map<std::string, std::string>* values) {
    const std::string text = Read(relative);
    if (!text.empty() && text.back() != '\n') return false;
    for (const appliance::KeyValueLine& line : appliance::ParseKeyValueText(text)) {
      if (line.is_entry) {
        (*values)[line.key] = line.value;
      } else if (!line.raw.empty() && line.raw[0] != '#') {
        return false;
      }
    }
    return true;
  }

  // Hidden temporaries ("." name ".tmp-" pid) in the root's folder `relative`.
  int Temporaries(const std::string& relative) {
    int count = 0;
    if (DIR* d = opendir(Path(relative).c_str())) {
      while (const struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.' && strstr(e->d_name, ".tmp-") != nullptr) ++count;
      }
      closedir(d);
    }
    return count;
  }
};

TEST_F(CrashSafetyTest, KilledWriterNeverLeavesABrokenOrStaleFile) {
  std::mt19937 random(12345);
  std::map<std::string, long> acknowledged;  // key -> last acknowledged i
  long next = 0;
  for (int kill_number = 0; kill_number < 200; ++kill_number) {
    for (const long i : KilledWriter("conf", next, &random)) {
      acknowledged["k" + std::to_string(i % 16)] = i;
      next = i + 1;
    }
    std::map<std::string, std::string> values;
    ASSERT_TRUE(ParseKeyValues("etc/qiroinfo.conf", &values)) << "kill " << kill_number;
    ASSERT_EQ(values["hostname"], "testbox");
    for (const auto& ack : acknowledged) {
      ASSERT_TRUE(values.count(ack.first)) << ack.first << " lost at kill " << kill_number;
      const long stored = std::stol(values[ack.first]);
      // The writer may have stored value `next` and died before acknowledging it.
      ASSERT_TRUE(stored == ack.second || (stored == next && ack.first == "k" + std::to_string(next % 16)))
          << ack.first << ": stored " << stored << ", acknowledged " << ack.second;
      ASSERT_EQ(values[ack.first], std::to_string(stored) + " \"quoted\" \\ value");
    }
    // The next writer starts again at the write that was in flight, so that a
    // value stored but not acknowledged is written again and acknowledged.
  }
  EXPECT_GT(acknowledged.size(), 0u);
}

// Every other file the stand-in writes, 20 kills each. `check` sees the
// last acknowledged write and the one that may have been in flight.
TEST_F(CrashSafetyTest, EveryWrittenFileHoldsTheLastAcknowledgedWrite) {
  struct Case {
    const char* kind;
    const char* folder;  // where its temporaries would be left
    std::function<void(long last, long in_flight)> check;
    std::function<int()> write_once;  // a write of this kind by this process
  };
  const auto state_of = [this](const char* id, std::string* status) {
    std::map<std::string, std::string> values;
    if (!ParseKeyValues(std::string("var/services/") + id + ".state", &values)) return false;
    *status = values["status"];
    return true;
  };
  const Case kCases[] = {
      {"ntp", "etc",
       [&](long last, long in_flight) {
         std::map<std::string, std::string> values;
         ASSERT_TRUE(ParseKeyValues("etc/ntp.conf", &values));
         const std::string servers = values["servers"];
         EXPECT_TRUE(servers == "t" + std::to_string(last) + ".example" ||
                     servers == "t" + std::to_string(in_flight) + ".example")
             << servers << " after " << last;
         std::string status;
         ASSERT_TRUE(state_of("ntpd-server", &status));
         EXPECT_TRUE(status == "1" || status == "2") << status;
       },
       [] {
         QIRO_NTP_CONFIG config;
         memset(&config, 0, sizeof(config));
         return QIRONtpSet(&config);
       }},
      {"state", "var/services",
       [&](long last, long in_flight) {
         std::string status;
         ASSERT_TRUE(state_of("ftpd", &status));
         const auto expected = [](long i) { return i % 2 == 0 ? "1" : "2"; };
         EXPECT_TRUE(status == expected(last) || status == expected(in_flight))
             << status << " after " << last;
       },
       [] { return QLIBServiceStop("ftpd", 1); }},
      {"hup", "var/log",
       [&](long last, long in_flight) {
         const std::string log = Read("var/log/firewall-reload.log");
         ASSERT_FALSE(log.empty());
         EXPECT_EQ(log.back(), '\n');
         const long lines = std::count(log.begin(), log.end(), '\n');
         EXPECT_TRUE(lines == last + 1 || lines == in_flight + 1) << lines << " after " << last;
         for (size_t pos = 0, end; (end = log.find('\n', pos)) != std::string::npos; pos = end + 1) {
           ASSERT_EQ(log.compare(end - 7, 7, " reload"), 0) << log.substr(pos, end - pos);
         }
       },
       [] { return QIROFwRuleHup(); }},
  };
  std::mt19937 random(54321);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.kind);
    long next = 0;
    int rounds_with_leftovers = 0;
    for (int kill_number = 0; kill_number < 20; ++kill_number) {
      // A write in flight at the kill may have been done; the next writer
      // repeats it, so a hup's extra line is counted as the in-flight one.
      const std::vector<long> acked = KilledWriter(c.kind, next, &random);
      ASSERT_FALSE(acked.empty());
      next = acked.back() + 1;
      c.check(acked.back(), next);
      if (::testing::Test::HasFatalFailure()) return;
      rounds_with_leftovers += Temporaries(c.folder) > 0;
      if (std::string(c.kind) == "hup") {
        // The next writer starts at `next` only when the in-flight line is not there.
        const std::string log = Read("var/log/firewall-reload.log");
        next = std::count(log.begin(), log.end(), '\n');
      }
    }
    // The next write removes whatever the kills left.
    ASSERT_EQ(c.write_once(), 0) << QLIBErrText();
    EXPECT_EQ(Temporaries(c.folder), 0) << rounds_with_leftovers << " rounds left temporaries";
  }
}

// A full file system or a read-only root: a clear error naming the file and
// the reason, and the file as it was. Needs the right to mount (root).
TEST_F(CrashSafetyTest, FullDiskAndReadOnlyRootFailCleanly) {
  struct Case {
    const char* name;
    const char* options;
    const char* reason;
  };
  const Case kCases[] = {
      {"full", "size=16k", "No space left on device"},
      {"read-only", "ro,size=64k", "Read-only file system"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string etc = Path("etc");
    const std::string saved = Read("etc/qiroinfo.conf");
    if (mount("tmpfs", etc.c_str(), "tmpfs", 0, "size=64k") != 0) {
      GTEST_SKIP() << "cannot mount a file system here: " << strerror(errno);
    }
    testing_support::WriteText(etc + "/qiroinfo.conf", saved);
    if (std::string(c.options).rfind("ro", 0) == 0) {
      ASSERT_EQ(mount("tmpfs", etc.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k"), 0);
    } else {
      // Fill what is left, so that the next write finds no space.
      testing_support::Shell("dd if=/dev/zero of='" + etc + "/fill' bs=4k 2>/dev/null");
    }
    const std::string big(8192, 'x');
    EXPECT_LT(QLIBCINFOSetKeyValue("alpha", big.c_str()), 0);
    const std::string text = QLIBErrText();
    EXPECT_NE(text.find("etc/qiroinfo.conf"), std::string::npos) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    EXPECT_EQ(Read("etc/qiroinfo.conf"), saved);
    EXPECT_EQ(Temporaries("etc"), 0);
    ASSERT_EQ(umount(etc.c_str()), 0);
  }
}

}  // namespace
