// The parse cache sees every change made by another process at the next
// request, however it reaches the file, and checks each file once a request.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "parsed_cache.h"
#include "qlib_core.h"
#include "test_support.h"

namespace {

class ParsedCacheTest : public testing_support::RootTest {
 protected:
  // The key's value in the root's `file` as one request sees it.
  std::string Get(const char* file, const char* key = "hostname") {
    appliance::RequestSnapshot request;
    return GetInRequest(file, key);
  }
  std::string GetInRequest(const char* file, const char* key = "hostname") {
    char value[64];
    const int r = QLIBCFileGetKeyValue(file, key, value, sizeof(value), 0);
    if (r < 0) return "<fail>";
    return r == 0 ? "<none>" : value;
  }
  // A change made by another process, as an editor or a shell would.
  void ShellIn(const std::string& command) {
    ASSERT_EQ(testing_support::Shell("cd '" + root_ + "' && " + command), 0);
  }
};

TEST_F(ParsedCacheTest, ChangesByAnotherProcessAreSeenByTheNextRequest) {
  struct Case {
    const char* name;
    const char* setup;  // run before the first read
    const char* file;
    const char* before;
    const char* change;
    const char* after;
    bool root_is_link = false;  // the root is reached through root/current
  };
  const Case kCases[] = {
      // Same size, same inode, the modification time set back: only the
      // change time tells.
      {"rewrite in place, times set back", "touch -d 2020-01-01 etc/qiroinfo.conf",
       "/etc/qiroinfo.conf", "testbox",
       "sed s/testbox/timebox/ etc/qiroinfo.conf > t && cat t > etc/qiroinfo.conf && rm t && "
       "touch -d 2020-01-01 etc/qiroinfo.conf",
       "timebox"},
      {"rename over", "", "/etc/qiroinfo.conf", "testbox",
       "printf 'hostname=\"renamed\"\\n' > etc/t && mv etc/t etc/qiroinfo.conf", "renamed"},
      {"removal", "", "/etc/qiroinfo.conf", "testbox", "rm etc/qiroinfo.conf", "<none>"},
      {"creation", "", "/etc/new.conf", "<none>", "printf 'hostname=\"new\"\\n' > etc/new.conf",
       "new"},
      {"creation in a new folder", "", "/etc/a/b/c.conf", "<none>",
       "mkdir -p etc/a/b && printf 'hostname=\"deep\"\\n' > etc/a/b/c.conf", "deep"},
      {"folder replaced", "", "/etc/qiroinfo.conf", "testbox",
       "mkdir e2 && printf 'hostname=\"moved\"\\n' > e2/qiroinfo.conf && mv etc etc.old && "
       "mv e2 etc",
       "moved"},
      {"the target of a symbolic link written",
       "mkdir elsewhere && mv etc/qiroinfo.conf elsewhere/ && "
       "ln -s ../elsewhere/qiroinfo.conf etc/qiroinfo.conf",
       "/etc/qiroinfo.conf", "testbox",
       "sed s/testbox/vialink/ elsewhere/qiroinfo.conf > t && cat t > elsewhere/qiroinfo.conf",
       "vialink"},
      {"written through a hard link", "mkdir other && ln etc/qiroinfo.conf other/hard",
       "/etc/qiroinfo.conf", "testbox",
       "sed s/testbox/hardlnk/ other/hard > t && cat t > other/hard", "hardlnk"},
      {"a linked folder swapped",
       "mv etc etcA && cp -R etcA etcB && sed -i s/testbox/swapped/ etcB/qiroinfo.conf && "
       "ln -s etcA etc",
       "/etc/qiroinfo.conf", "testbox", "ln -s etcB etc2 && mv -T etc2 etc", "swapped"},
      {"the root swapped",
       "mkdir a b && cp -R etc a/ && cp -R etc b/ && sed -i s/testbox/newroot/ b/etc/qiroinfo.conf "
       "&& ln -s a current",
       "/etc/qiroinfo.conf", "testbox", "ln -s b next && mv -T next current", "newroot", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.setup[0] != '\0') ShellIn(c.setup);
    if (c.root_is_link) setenv("QIRO_ROOT", (root_ + "/current").c_str(), 1);
    // Long enough after the copy that the stamps read now are trusted: the
    // change is seen from the stamp, not because the file was too new.
    usleep(50000);
    EXPECT_EQ(Get(c.file), c.before);
    EXPECT_EQ(Get(c.file), c.before);
    const long parses = appliance::ParseCount();
    EXPECT_EQ(Get(c.file), c.before);
    EXPECT_EQ(appliance::ParseCount(), parses) << "an unchanged file was parsed again";
    ShellIn(c.change);
    EXPECT_EQ(Get(c.file), c.after);
    setenv("QIRO_ROOT", root_.c_str(), 1);
  }
}

TEST(StampTrustTest, AStampWithinOneGranuleOfItsCheckIsNotTrusted) {
  constexpr int64_t kSecond = 1000000000;
  const int64_t now = 1700000000 * kSecond + 500000000;  // a check at .5 s
  struct Case {
    const char* name;
    int64_t mtime, ctime;
    bool trusted;
  };
  const Case kCases[] = {
      {"changed a second before", now - kSecond, now - kSecond, true},
      {"changed a microsecond before", now - kSecond, now - 1000, false},
      {"modification time in the future", now + kSecond, now - kSecond, false},
      // Whole seconds: a file system that keeps no fractions, taken to keep
      // two-second steps.
      {"whole seconds, 1.5 s before", now - kSecond - kSecond / 2, now - kSecond - kSecond / 2,
       false},
      {"whole seconds, 3.5 s before", now - 3 * kSecond - kSecond / 2,
       now - 3 * kSecond - kSecond / 2, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    appliance::FileStamp stamp;
    stamp.mtime_ns = c.mtime;
    stamp.ctime_ns = c.ctime;
    EXPECT_EQ(appliance::StampTrusted(stamp, now), c.trusted);
  }
}

TEST(StampTrustTest, TrustHoldsHoweverFarTheStampingClockLagsTheFineOne) {
  // A check at the fine clock's `check`, when the clock that stamps files
  // lags it by `lag`: the check reads that clock (check - lag), and a change
  // right after the check is stamped with that reading. A trusted stamp must
  // differ from it; the fine reading less a granule would trust the stamp of
  // the tick the check fell in once the lag passes a granule.
  constexpr int64_t kMs = 1000000;
  const int64_t check = 1700000000LL * 1000000000 + 500 * kMs;
  struct Case {
    const char* name;
    int64_t stamp_before_check;  // how long before `check` the file was stamped
    int64_t lag;
    bool trusted;
  };
  const Case kCases[] = {
      {"no lag, stamped 5 ms before", 5 * kMs, 0, true},
      {"no lag, stamped 1 ms before", 1 * kMs, 0, false},
      {"lag 1.9 ms, stamped in the check's tick", 1900000, 1900000, false},
      {"lag 6.55 ms, stamped in the check's tick", 6550000, 6550000, false},
      {"lag 6.55 ms, stamped 8 ms before", 8 * kMs, 6550000, false},
      {"lag 6.55 ms, stamped 20 ms before", 20 * kMs, 6550000, true},
      {"lag 50 ms, stamped 40 ms before", 40 * kMs, 50 * kMs, false},
      {"lag 50 ms, stamped 60 ms before", 60 * kMs, 50 * kMs, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    appliance::FileStamp stamp;
    stamp.mtime_ns = stamp.ctime_ns = check - c.stamp_before_check;
    const int64_t reading = check - c.lag;
    EXPECT_EQ(appliance::StampTrusted(stamp, reading), c.trusted);
  }
}

TEST_F(ParsedCacheTest, AChangeAfterAReadingOfTheStampClockIsStampedNoEarlier) {
  // The clock checks are timed by must be the one the kernel stamps files
  // from: a file changed after a reading is stamped at or after it (the
  // fine real-time clock runs up to several ticks ahead of the stamps).
  const std::string path = Path("f");
  int earlier = 0;
  for (int i = 0; i < 2000; ++i) {
    const int64_t reading = appliance::StampClockNs();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "x", 1), 1);
    close(fd);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    const appliance::FileStamp stamp = appliance::StampOf(st);
    // Stamps of a file system with whole seconds are rounded down to them.
    const int64_t floor =
        stamp.mtime_ns % 1000000000 == 0 ? reading - reading % 1000000000 : reading;
    if (stamp.mtime_ns < floor || stamp.ctime_ns < floor) ++earlier;
  }
  EXPECT_EQ(earlier, 0);
}

TEST_F(ParsedCacheTest, AFileRewrittenRightAfterItsReadWithItsOldTimesIsReadAgain) {
  // Each round rewrites the file in place, to the same size, with the
  // modification time it had, right after a read. Kernels that stamp a file
  // that was looked at with fine-grained times tell the change by its change
  // time; on others that time may be the read's own tick, and only the
  // distrust of recent stamps sees the change.
  const std::string path = Path("etc/qiroinfo.conf");
  std::string previous = "testbox";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    char text[64];
    snprintf(text, sizeof(text), "hostname=\"round%02d\"\n", round);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    EXPECT_EQ(Get("/etc/qiroinfo.conf"), previous);  // read just before the change
    {
      std::ofstream out(path, std::ios::in | std::ios::out);
      out << text;
    }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    previous = std::string(text + 10, 7);
    EXPECT_EQ(Get("/etc/qiroinfo.conf"), previous);
  }
}

TEST_F(ParsedCacheTest, AReaderNeverSeesAnOlderVersionThanTheWriterHasReturnedFrom) {
  // The writer replaces the file as another program would (a new file
  // renamed over the old, not through the stand-in); readers compare what
  // their request saw with the last version whose write had returned before
  // the request began.
  const std::string path = Path("etc/qiroinfo.conf");
  std::atomic<int> written{0};
  std::atomic<bool> done{false};
  std::atomic<int> stale{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const int floor = written.load();
        const std::string seen = Get("/etc/qiroinfo.conf");
        // The fixture's own name is version 0; anything else is no version.
        const int version = seen == "testbox"         ? 0
                            : seen.compare(0, 1, "v") == 0 ? atoi(seen.c_str() + 1)
                                                           : -1;
        if (version < floor) ++stale;
        ++reads;
      }
    });
  }
  for (int v = 1; v <= 300; ++v) {
    char text[64];
    snprintf(text, sizeof(text), "hostname=\"v%05d\"\n", v);
    testing_support::WriteText(path + ".new", text);
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
    written.store(v);
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(stale.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_GT(reads.load(), 0);
}

TEST_F(ParsedCacheTest, AFileIsCheckedAtMostOncePerRequest) {
  // Every call also reads the fault file, missing here. A request of many
  // lookups of two files stats each of them (and the fault file, and the
  // root folder that may answer for it) at most once, however many lookups.
  usleep(50000);  // the root folder's stamp read now is trusted
  EXPECT_EQ(Get("/etc/qiroinfo.conf"), "testbox");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const long stats = appliance::StatCount();
    {
      appliance::RequestSnapshot request;
      for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(GetInRequest("/etc/qiroinfo.conf"), "testbox");
        EXPECT_EQ(GetInRequest("/etc/missing.conf"), "<none>");
      }
    }
    EXPECT_LE(appliance::StatCount() - stats, 4);
  }
  // Outside a request, every lookup checks: at most the file and the fault
  // file (and the root folder) each time.
  const long stats = appliance::StatCount();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(GetInRequest("/etc/qiroinfo.conf"), "testbox");
  EXPECT_GE(appliance::StatCount() - stats, 3);
  EXPECT_LE(appliance::StatCount() - stats, 9);
}

TEST(FileStampTest, EachFieldOfAFilesStatusTellsTwoVersionsApart) {
  // A stamp that left one field out would take two versions for one: each
  // row changes one field of the status alone.
  struct stat base {};
  base.st_dev = 1;
  base.st_ino = 2;
  base.st_size = 3;
  base.st_mtim = {1700000000, 4};
  base.st_ctim = {1700000000, 5};
  struct Case {
    const char* field;
    void (*change)(struct stat*);
  };
  const Case kCases[] = {
      {"device", [](struct stat* st) { st->st_dev = 9; }},
      {"inode", [](struct stat* st) { st->st_ino = 9; }},
      {"size", [](struct stat* st) { st->st_size = 9; }},
      {"modification time, seconds", [](struct stat* st) { st->st_mtim.tv_sec += 1; }},
      {"modification time, nanoseconds", [](struct stat* st) { st->st_mtim.tv_nsec += 1; }},
      {"change time, seconds", [](struct stat* st) { st->st_ctim.tv_sec += 1; }},
      {"change time, nanoseconds", [](struct stat* st) { st->st_ctim.tv_nsec += 1; }},
  };
  EXPECT_TRUE(appliance::StampOf(base) == appliance::StampOf(base));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.field);
    struct stat changed = base;
    c.change(&changed);
    EXPECT_FALSE(appliance::StampOf(changed) == appliance::StampOf(base));
  }
}

TEST_F(ParsedCacheTest, AMissingFolderAnswersForItsFilesAndWhatAppearsInItIsSeenAtTheNextRequest) {
  // Three files of a missing folder (as the services' states are before any
  // start), read in each request; the faults file is missing too.
  usleep(50000);  // the root folder's stamp read now is trusted
  const char* const kFiles[] = {"/var/x/a.conf", "/var/x/b.conf", "/var/x/c.conf"};
  auto request = [&](const char* expected_b) {
    const long before = appliance::StatCount();
    appliance::RequestSnapshot snapshot;
    EXPECT_EQ(GetInRequest(kFiles[0]), "<none>");
    EXPECT_EQ(GetInRequest(kFiles[1]), expected_b);
    EXPECT_EQ(GetInRequest(kFiles[2]), "<none>");
    return appliance::StatCount() - before;
  };
  // Each request stats each of its paths at most once: the three files,
  // their folder, the fault file and the root folder that may answer for it.
  constexpr long kEachOnce = 3 + 1 + 2;
  EXPECT_LE(request("<none>"), kEachOnce);
  // Once the folder is known missing, its files cost no stat of their own:
  // the folder and the fault file at most, fewer than the three files.
  EXPECT_LE(request("<none>"), 2);
  EXPECT_LE(request("<none>"), 2);
  ShellIn("mkdir -p var/x && printf 'hostname=\"made\"\\n' > var/x/b.conf");
  usleep(50000);
  // What appeared in the folder is seen at once.
  EXPECT_LE(request("made"), kEachOnce);
  EXPECT_LE(request("made"), kEachOnce);
  ShellIn("rm -r var/x");
  EXPECT_LE(request("<none>"), kEachOnce);
}

TEST_F(ParsedCacheTest, ARootFolderReplacedUnderItsPathIsSeenByTheNextRequest) {
  // Files are stat'ed from a descriptor of the root held from request to
  // request; a new folder put where the root was must be taken up.
  ShellIn("mkdir r && cp -R etc usr r/");
  setenv("QIRO_ROOT", (root_ + "/r").c_str(), 1);
  usleep(50000);  // the stamps read now are trusted
  EXPECT_EQ(Get("/etc/qiroinfo.conf"), "testbox");
  EXPECT_EQ(Get("/etc/qiroinfo.conf"), "testbox");
  ShellIn("mv r r.old && cp -R r.old r && sed -i s/testbox/replaced/ r/etc/qiroinfo.conf");
  EXPECT_EQ(Get("/etc/qiroinfo.conf"), "replaced");
  // And the one before, put back.
  ShellIn("mv r r.new && mv r.old r");
  EXPECT_EQ(Get("/etc/qiroinfo.conf"), "testbox");
  setenv("QIRO_ROOT", root_.c_str(), 1);
}

TEST_F(ParsedCacheTest, AFileInANewFolderIsSeenAfterItsCreationAndItsChange) {
  EXPECT_EQ(Get("/var/x/y.conf"), "<none>");
  ShellIn("mkdir -p var/x && printf 'hostname=\"one\"\\n' > var/x/y.conf");
  EXPECT_EQ(Get("/var/x/y.conf"), "one");
  // Now a change inside the new folder.
  ShellIn("printf 'hostname=\"two\"\\n' > var/x/y.conf");
  EXPECT_EQ(Get("/var/x/y.conf"), "two");
}

TEST_F(ParsedCacheTest, RequestIsASnapshotButSeesItsOwnWritesAtOnce) {
  appliance::RequestSnapshot request;
  EXPECT_EQ(GetInRequest("/etc/qiroinfo.conf"), "testbox");
  ShellIn("printf 'hostname=\"outside\"\\n' > etc/qiroinfo.conf");
  EXPECT_EQ(GetInRequest("/etc/qiroinfo.conf"), "testbox");  // taken in at the next request
  ASSERT_EQ(QLIBCINFOSetKeyValue("alpha", "mine"), 0);
  EXPECT_EQ(GetInRequest("/etc/qiroinfo.conf", "alpha"), "mine");
  EXPECT_EQ(GetInRequest("/etc/qiroinfo.conf"), "outside");  // the write read the file anew
}

// A parse of a file's content as its number.
appliance::ParseResult ParseNumber(const std::string& content) {
  return appliance::ParseResult{0, std::make_shared<const int>(atoi(content.c_str()))};
}

TEST_F(ParsedCacheTest, LookupsPastTheThreadsBoundOfKeptFilesKeepWhatTheyWorkOn) {
  // A thread keeps what it checked from check to check, and lets it all go
  // once it has seen thousands of files. Outside a request each lookup is a
  // check of its own, and a lookup stats a file's folder through the same
  // table: crossing the bound there must not free the entry the lookup is
  // filling in. A thread of its own starts with an empty table, so the
  // bound is crossed in the middle of one of these lookups.
  constexpr int kFiles = 4300;
  ShellIn("mkdir many && cd many && seq 0 " + std::to_string(kFiles - 1) +
          " | while read i; do echo $i > $i; done");
  int wrong = 0;
  std::thread reader([&] {
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < kFiles; ++i) {
        int error = 0;
        const auto value = appliance::LoadParsed<int>(Path("many/" + std::to_string(i)),
                                                      "number", ParseNumber, &error);
        if (error != 0 || value == nullptr || *value != i) ++wrong;
      }
    }
  });
  reader.join();
  EXPECT_EQ(wrong, 0);
}

TEST_F(ParsedCacheTest, UnchangedFilesAreNotParsedAgain) {
  EXPECT_EQ(Get("/etc/qiroinfo.conf"), "testbox");
  const long parses = appliance::ParseCount();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(Get("/etc/qiroinfo.conf"), "testbox");
  EXPECT_EQ(appliance::ParseCount(), parses);
  ShellIn("touch etc/qiroinfo.conf");  // a change of the file's times counts as a change
  EXPECT_EQ(Get("/etc/qiroinfo.conf"), "testbox");
  EXPECT_EQ(appliance::ParseCount(), parses + 1);
}

}  // namespace
