// How the server's allocator hands memory back to the system. With jemalloc
// (the server's allocator, host/CMakeLists.txt), freed pages are returned by
// a background thread within about a second of their last use, whatever the
// number of arenas (one a core by default, each keeping its own freed pages
// otherwise until that arena allocates again: a server that went idle after
// a burst on many cores kept hundreds of MiB); after a large request they
// are returned at once. Short command-line runs start no such thread. Without jemalloc (sanitizer and fuzz trees, tests)
// the C library's malloc_trim does the same. Thread-safe.
#pragma once

namespace host {

// Starts jemalloc's one background thread that returns freed pages to the
// system a second after their last use (without it they wait for their
// arena's next allocation). For the server, once at its start after it has
// blocked its stop signals (the thread blocks every signal in any case, but
// jemalloc makes it with the caller's mask filled for a moment). Does
// nothing when jemalloc is not the allocator.
void StartReturningFreedMemory();

// Hands the memory freed so far back to the system now: every jemalloc
// arena's unused pages, or the C library's when jemalloc is not the
// allocator. Costs a walk of the arenas; call it after a large request, not
// on every one.
void ReturnFreedMemory();

}  // namespace host
