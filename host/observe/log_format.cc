/*
 * Chooses the form of log lines by comparing the device and inode in JOURNAL_STREAM with those of
 * descriptor 2; the prefix, mark and syslog options all follow that one cached decision.
 */
#include "log_format.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>

#include "activity_log.h"

namespace host {
namespace {

bool DecideJournal() {
  const char *stream = getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0, inode = 0;
  char rest = 0;
  // The %c catches trailing text: "8:123" converts two items, "8:123x" three, which is refused.
  if (sscanf(stream, "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
  struct stat st;
  return fstat(2, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

}  // namespace

bool StderrIsJournal() {
  static const bool journal = DecideJournal();
  return journal;
}

std::string LinePrefix(int priority) {
  if (StderrIsJournal()) return "<" + std::to_string(LOG_PRI(priority)) + ">";
  return UtcNowMillis() + " ";
}

const char *StderrMark(int priority) {
  static const char *const kMarks[] = {"<0>", "<1>", "<2>", "<3>", "<4>", "<5>", "<6>", "<7>"};
  // LOG_PRI strips the facility and leaves 0 to 7, the range of the table.
  return StderrIsJournal() ? kMarks[LOG_PRI(priority)] : "";
}

int SyslogOptions() { return StderrIsJournal() ? 0 : LOG_PERROR; }

}  // namespace host
