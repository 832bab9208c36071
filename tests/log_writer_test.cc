// The buffered log writer loses no line and keeps each thread's order.
#include "log_writer.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// Reads back what the writer put into a temporary file, to check that lines survive both the
// writer's end and an explicit flush. Lines come without their newline; one longer than 255 bytes
// would come back in pieces, which the short lines used here avoid.
std::vector<std::string> LinesOf(FILE* file) {
  rewind(file);
  std::vector<std::string> lines;
  char buffer[256];
  while (fgets(buffer, sizeof(buffer), file) != nullptr) {
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

TEST(LogWriter, WritesEveryLineOfEveryThreadInOrderBeforeItEnds) {
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  constexpr int kThreads = 4, kLines = 5000;
  {
    // The inner scope ends the writer before the file is read. No flush is called, so its
    // destructor must have written all 20000 lines.
    host::LogWriter writer(file);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&writer, t] {
        for (int i = 0; i < kLines; ++i) writer.Write(std::to_string(t) + " " + std::to_string(i));
      });
    }
    // The threads hold a reference to the writer, so they must finish before it is destroyed.
    for (std::thread& thread : threads) thread.join();
  }
  const std::vector<std::string> lines = LinesOf(file);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::map<int, int> next;
  for (const std::string& line : lines) {
    const int t = std::stoi(line.substr(0, line.find(' ')));
    // next[t] starts at 0, so each thread's numbers must run 0, 1, 2 without a gap, however the
    // threads interleave.
    EXPECT_EQ(std::stoi(line.substr(line.find(' ') + 1)), next[t]++) << line;
  }
  fclose(file);
}

TEST(LogWriter, FlushReturnsOnceTheQueuedLinesAreWritten) {
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  host::LogWriter writer(file);
  writer.Write("first");
  writer.Write("second");
  writer.Flush();
  // The writer is still alive here, so the lines must be in the file because of Flush and not the
  // destructor.
  EXPECT_EQ(LinesOf(file), (std::vector<std::string>{"first", "second"}));
  fclose(file);
}

}  // namespace
