#include "parsed_cache.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "file_io.h"

namespace appliance {
namespace {

struct Entry {
  FileStamp stamp;
  ParseResult result;
  bool trusted = false;  // false: the stamp cannot tell a later change apart
};

// File times are kept at a coarse granularity (a clock tick, or a second on
// some file systems), so a same-size rewrite soon after a read can leave the
// stamp unchanged. A parse of a file changed this recently is used once and
// not trusted for later lookups.
constexpr int64_t kRacyWindowNs = 2000000000;

int64_t NowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Test roots come and go, so the cache is bounded; past the bound it starts
// afresh, which only costs parses.
constexpr size_t kMaxEntries = 4096;

std::mutex g_mutex;
std::unordered_map<std::string, Entry> g_entries;
std::atomic<long> g_parse_count{0};

}  // namespace

ParseResult LoadParsedFile(const std::string& path, const char* parser_name,
                           const std::function<ParseResult(const std::string&)>& parse) {
  const std::string key = path + '\0' + parser_name;
  for (int attempt = 0; attempt < 3; ++attempt) {
    FileStamp before;
    int code = StatFile(path, &before);
    if (code != 0) return ParseResult{code, nullptr};
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      const auto it = g_entries.find(key);
      if (it != g_entries.end() && it->second.trusted && it->second.stamp == before) {
        return it->second.result;
      }
    }
    std::string content;
    code = ReadFile(path, &content);
    if (code != 0) return ParseResult{code, nullptr};
    FileStamp after;
    if (StatFile(path, &after) != 0 || !(after == before)) continue;  // changed while read
    ++g_parse_count;
    ParseResult result = parse(content);
    const bool trusted = NowNs() - before.mtime_ns > kRacyWindowNs;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_entries.size() >= kMaxEntries) g_entries.clear();
    g_entries[key] = Entry{before, result, trusted};
    return result;
  }
  // The file keeps changing under us: parse what we can read, uncached.
  std::string content;
  const int code = ReadFile(path, &content);
  if (code != 0) return ParseResult{code, nullptr};
  ++g_parse_count;
  return parse(content);
}

long ParseCount() { return g_parse_count.load(); }

}  // namespace appliance
