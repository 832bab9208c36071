// One journal handle for the process's log tails.
#include "journal.h"

#include <string.h>
#include <unistd.h>

#include <systemd/sd-journal.h>

#include <algorithm>
#include <atomic>

#include "last_error.h"
#include "mutex.h"

namespace appliance {
namespace live {
namespace {

class Journal {
 public:
  static Journal& Get() {
    static Journal* journal = new Journal;  // read until the process ends
    return *journal;
  }

  int Tail(const std::string& unit, int lines, std::vector<JournalLine>* out) {
    qiro::MutexLock lock(&mu_);
    int r = Ready();
    if (r < 0) return Failed(unit, r);
    // What changed since the last read: new files, rotated ones. A handle
    // whose files went away reads afresh.
    r = sd_journal_process(j_);
    if (r == SD_JOURNAL_INVALIDATE) {
      Close();
      if ((r = Ready()) < 0) return Failed(unit, r);
    } else if (r < 0) {
      return Failed(unit, r);
    }
    sd_journal_flush_matches(j_);
    const std::string own = "_SYSTEMD_UNIT=" + unit;
    const std::string about = "UNIT=" + unit;
    r = sd_journal_add_match(j_, own.c_str(), 0);
    if (r >= 0) r = sd_journal_add_disjunction(j_);
    if (r >= 0) r = sd_journal_add_match(j_, about.c_str(), 0);
    if (r >= 0) r = sd_journal_add_match(j_, "_PID=1", 0);
    if (r >= 0) r = sd_journal_seek_tail(j_);
    if (r < 0) return Failed(unit, r);
    std::vector<JournalLine> newest_first;
    while (static_cast<int>(newest_first.size()) < lines) {
      r = sd_journal_previous(j_);
      if (r < 0) return Failed(unit, r);
      if (r == 0) break;
      const void* data = nullptr;
      size_t length = 0;
      if (sd_journal_get_data(j_, "MESSAGE", &data, &length) < 0) continue;
      constexpr size_t kPrefix = sizeof("MESSAGE=") - 1;
      if (length < kPrefix) continue;
      JournalLine line;
      line.text.assign(static_cast<const char*>(data) + kPrefix,
                       std::min(length - kPrefix, kJournalLineBytes));
      // A line of the tail is one line.
      std::replace_if(line.text.begin(), line.text.end(),
                      [](char c) { return c == '\n' || c == '\r'; }, ' ');
      uint64_t usec = 0;
      if (sd_journal_get_realtime_usec(j_, &usec) >= 0) {
        line.time_ms = static_cast<int64_t>(usec / 1000);
      }
      newest_first.push_back(std::move(line));
    }
    sd_journal_flush_matches(j_);
    out->assign(std::make_move_iterator(newest_first.rbegin()),
                std::make_move_iterator(newest_first.rend()));
    return 0;
  }

  uint64_t opens() const { return opens_; }

 private:
  // The handle, opened when there is none (or after a fork, where the
  // parent's may not be used).
  int Ready() REQUIRES(mu_) {
    if (j_ != nullptr && pid_ == getpid()) return 0;
    j_ = nullptr;  // a parent's handle after a fork is left to the parent
    int r = sd_journal_open(&j_, SD_JOURNAL_LOCAL_ONLY | SD_JOURNAL_SYSTEM);
    if (r < 0) {
      j_ = nullptr;
      return r;
    }
    ++opens_;
    pid_ = getpid();
    // Takes the journal's folders under watch: sd_journal_process then
    // picks up what changed in them.
    r = sd_journal_get_fd(j_);
    if (r >= 0) r = sd_journal_set_data_threshold(j_, kJournalLineBytes + 8);
    if (r < 0) {
      Close();
      return r;
    }
    return 0;
  }

  void Close() REQUIRES(mu_) {
    if (j_ != nullptr && pid_ == getpid()) sd_journal_close(j_);
    j_ = nullptr;
  }

  static int Failed(const std::string& unit, int r) {
    SetNote(kErrIo, "unit " + unit + ": journal: " + strerror(-r));
    return kErrIo;
  }

  qiro::Mutex mu_;
  sd_journal* j_ GUARDED_BY(mu_) = nullptr;
  pid_t pid_ GUARDED_BY(mu_) = 0;  // the process that opened j_
  std::atomic<uint64_t> opens_{0};
};

}  // namespace

int JournalTail(const std::string& unit, int lines, std::vector<JournalLine>* out) {
  out->clear();
  if (lines <= 0) return 0;
  return Journal::Get().Tail(unit, lines, out);
}

uint64_t JournalOpens() { return Journal::Get().opens(); }

}  // namespace live
}  // namespace appliance
