#include "read_set.h"

#include <string.h>

#include <algorithm>

#include "parsed_cache.h"
#include "root.h"

namespace appliance {
namespace {

// The library calls that only read state the parse cache holds (or probe
// processes): a request made of these alone, and of file reads the cache
// kept, can be checked later. A call missing here is simply never reused.
constexpr const char* kPlainReads[] = {
    "EnumInterfacesStatus",
    "QIROFwServiceEnum",
    "QIRONtpGet",
    "QIROServiceConfServiceStringGet",
    "QIROServiceIsUserControllable",
    "QIROServiceSupportOneClickEnable",
    "QLIBCFileGetKeyValue",
    "QLIBCSzListAlloc",
    "QLIBCSzListPush",
    "QLIBServiceEnum",
    "QLIBServiceIsRunning",
    "QLIBServiceIsSupport",
    "QLIBServiceStatusGet",
    "QLIBServicecfgDisplayNameGet",
    "QLIBServicecfgInfoGet",
    "QLIBServicecfgRunKeyGet",
    "QiroCgiInit",
};

constexpr bool Before(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return static_cast<unsigned char>(*a) < static_cast<unsigned char>(*b);
}

constexpr bool Sorted() {
  for (size_t i = 1; i < sizeof(kPlainReads) / sizeof(kPlainReads[0]); ++i) {
    if (!Before(kPlainReads[i - 1], kPlainReads[i])) return false;
  }
  return true;
}
static_assert(Sorted(), "the plain reads are searched by halves: keep them sorted");

bool IsPlainRead(const char* operation) {
  const auto end = std::end(kPlainReads);
  const auto it = std::lower_bound(std::begin(kPlainReads), end, operation,
                                   [](const char* a, const char* b) { return strcmp(a, b) < 0; });
  return it != end && strcmp(*it, operation) == 0;
}

struct Track {
  bool active = false;     // a request is under way on this thread
  bool unchecked = false;  // it read something no epoch or probe covers
  int accounted = 0;       // AccountedReads held
  uint64_t epoch = 0;
  std::vector<ProcessId> alive;
};

thread_local Track t_track;

}  // namespace

void NoteUncheckedRead() {
  Track& track = t_track;
  if (track.active && track.accounted == 0) track.unchecked = true;
}

void NoteLibraryCall(const char* operation) {
  Track& track = t_track;
  if (!track.active || track.unchecked) return;
  if (operation == nullptr || !IsPlainRead(operation)) track.unchecked = true;
}

void NoteProcessAlive(const ProcessId& process) {
  Track& track = t_track;
  if (!track.active || track.unchecked) return;
  for (const ProcessId& known : track.alive) {
    if (known.pid == process.pid && known.start_time == process.start_time) return;
  }
  track.alive.push_back(process);
}

AccountedReads::AccountedReads() { ++t_track.accounted; }

AccountedReads::~AccountedReads() { --t_track.accounted; }

void BeginReadSet(uint64_t epoch) {
  Track& track = t_track;
  track.active = true;
  track.unchecked = false;
  track.epoch = epoch;
  track.alive.clear();
}

void EndReadSet() { t_track.active = false; }

std::unique_ptr<ReadSet> TakeReadSet() {
  const Track& track = t_track;
  // A change taken in or made while the request ran leaves it unknown which
  // version of a file it read.
  if (!track.active || track.unchecked || EpochNow() != track.epoch) return nullptr;
  auto reads = std::make_unique<ReadSet>();
  reads->epoch = track.epoch;
  reads->root = RootDir();
  reads->alive = track.alive;
  return reads;
}

Holds ReadSetHolds(const ReadSet& reads, bool may_wait) {
  if (!InRequest()) {
    if (may_wait) {
      TakeInChanges();
    } else if (!TryTakeInChanges()) {
      return Holds::kCannotTell;
    }
  }
  if (EpochNow() != reads.epoch || RootDir() != reads.root) return Holds::kNo;
  for (const ProcessId& process : reads.alive) {
    if (!ProcessAlive(process)) return Holds::kNo;
  }
  return Holds::kYes;
}

}  // namespace appliance
