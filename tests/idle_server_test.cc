// An idle server keeps quiet and its hands off the root: with a firewall
// definition that fails and no interface set, the watcher's checks of what
// would be a minute (the watcher made to check every 20 ms) write no file
// and log the failure once.
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "server_fixture.h"

namespace {

using testing_support::ServerTest;

std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      files[entry.path().string()] = testing_support::ReadText(entry.path().string());
    }
  }
  return files;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(ServerTest, AnIdleServerWithAFailingDefinitionWritesNoFileAndLogsTheFailureOnce) {
  testing_support::WriteText(root_ + "/usr/qiro/firewall/services.json", "not json");
  testing_support::WriteText(root_ + "/etc/qiroinfo.conf", "hostname=\"sample-nas\"\n");
  setenv("QIRO_WEBAPI_CHECK_MS", "20", 1);
  const bool started = Start();
  unsetenv("QIRO_WEBAPI_CHECK_MS");
  ASSERT_TRUE(started) << Log();
  // What the server wrote while starting (its tokens, its boot mark) is the
  // baseline; from here on it is idle.
  const auto before = Files(root_);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // some 75 checks
  EXPECT_EQ(Files(root_), before) << "an idle server wrote a file";
  ASSERT_EQ(Stop(), 0) << Log();
  const std::string log = Log();
  EXPECT_EQ(Count(log, "services.json"), 1u) << log;
  EXPECT_LE(Count(log, "\n"), 3u) << log;
}

}  // namespace
