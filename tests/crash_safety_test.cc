// Configuration writes survive a crash at any moment: a writer is killed
// with SIGKILL many times, and after each kill the file is well-formed and
// holds every acknowledged key with its last acknowledged value (or the one
// being written when it died).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>

#include "key_value_file.h"
#include "test_support.h"

namespace {

class CrashSafetyTest : public testing_support::RootTest {};

TEST_F(CrashSafetyTest, KilledWriterNeverLeavesABrokenOrStaleFile) {
  std::mt19937 random(12345);
  std::map<std::string, long> acknowledged;  // key -> last acknowledged i
  long next = 0;
  for (int kill_number = 0; kill_number < 200; ++kill_number) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      const std::string start = std::to_string(next);
      execl(QIRO_BINARY_DIR "/bin/kv_writer", "kv_writer", start.c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    // Once the writer is writing (its first acknowledgement, however slow its
    // start), it dies at a random moment.
    std::string acks;
    char buffer[4096];
    ssize_t n;
    while (acks.find('\n') == std::string::npos && (n = read(out[0], buffer, 1)) > 0) {
      acks.append(buffer, n);
    }
    usleep(std::uniform_int_distribution<int>(0, 5000)(random));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // Everything acknowledged before the kill is in the pipe.
    while ((n = read(out[0], buffer, sizeof(buffer))) > 0) acks.append(buffer, n);
    close(out[0]);
    size_t pos = 0;
    while (true) {
      const size_t end = acks.find('\n', pos);
      if (end == std::string::npos) break;
      const long i = std::stol(acks.substr(pos, end - pos));
      acknowledged["k" + std::to_string(i % 16)] = i;
      next = i + 1;
      pos = end + 1;
    }

    const std::string text = Read("etc/qiroinfo.conf");
    ASSERT_TRUE(text.empty() || text.back() == '\n') << "kill " << kill_number;
    std::map<std::string, std::string> values;
    for (const appliance::KeyValueLine& line : appliance::ParseKeyValueText(text)) {
      const bool blank_or_comment = line.raw.empty() || line.raw[0] == '#';
      ASSERT_TRUE(line.is_entry || blank_or_comment) << "kill " << kill_number << ": " << line.raw;
      if (line.is_entry) values[line.key] = line.value;
    }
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

}  // namespace
