#include "allocator.h"

#include <malloc.h>
#include <stddef.h>

extern "C" {
// Read by jemalloc when the process starts (the server's executable exports
// it; MALLOC_CONF in the environment still overrides it): freed pages go
// back to the system once unused for a second (the default is ten), straight
// back rather than through the "muzzy" state, and at most one thread purges
// in the background once StartReturningFreedMemory has started it.
__attribute__((visibility("default"), used)) const char* malloc_conf =
    "max_background_threads:1,dirty_decay_ms:1000,muzzy_decay_ms:0";

// jemalloc's control call, when jemalloc is the allocator; null otherwise.
int mallctl(const char* name, void* old_value, size_t* old_length, void* new_value,
            size_t new_length) __attribute__((weak));
}

namespace host {

void StartReturningFreedMemory() {
  if (mallctl == nullptr) return;
  bool on = true;
  mallctl("background_thread", nullptr, nullptr, &on, sizeof(on));
}

void ReturnFreedMemory() {
  if (mallctl != nullptr) {
    // This thread's cache of small blocks first, then every arena ("4096"
    // is jemalloc's MALLCTL_ARENAS_ALL).
    mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
    mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    return;
  }
  malloc_trim(0);
}

}  // namespace host
