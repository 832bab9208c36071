// The system journal, read for the log tails of units: one journal handle
// for the process, opened at the first read and kept open, its descriptor's
// changes (new and rotated journal files) taken in before each read, so
// that a tail costs the walk of its own lines, not the opening and mapping
// of every journal file. Safe from several threads: reads take turns on
// the handle. A child process after fork opens its own.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace appliance {
namespace live {

struct JournalLine {
  std::string text;      // the message, cut at kJournalLineBytes, newlines as spaces
  int64_t time_ms = 0;   // when it was logged (the entry's realtime), ms since the epoch
};

constexpr size_t kJournalLineBytes = 4096;

// The last `lines` messages (oldest first) of what `unit`'s processes wrote
// (_SYSTEMD_UNIT=unit) or systemd said about it (UNIT=unit, _PID=1).
// 0 or kErrIo, with the note naming the unit and the journal's error.
int JournalTail(const std::string& unit, int lines, std::vector<JournalLine>* out);

// Journal handles opened by this process so far, for the tests and the
// benchmarks: 1 after any number of reads in a steady state.
uint64_t JournalOpens();

}  // namespace live
}  // namespace appliance
