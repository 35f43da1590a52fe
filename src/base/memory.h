// The process's use of glibc malloc, tuned for a long-running daemon.
//
// Under reconnect churn (a router's whole table freed and re-sent, HTTP
// answers of every size) glibc keeps freed memory in its arenas: one arena
// per thread that ever contended, each holding its own free pages, and only
// the top of each heap is given back by itself. RSS then grows with the
// fragmentation while the live heap stays flat. Two remedies, both cheap:
// fewer arenas (set before the threads start), and handing free pages in the
// middle of the heaps back to the kernel now and then (malloc_trim, which
// madvises them away; they cost a page fault when reused).
#pragma once

namespace vizo {

// Caps the number of malloc arenas. Call before any thread is created.
void LimitMallocArenas(int arenas);

// Returns the arenas' free pages to the kernel. Takes each arena's lock in
// turn for about a millisecond per 100 MB of heap; call it now and then
// (the daemon: every 30 s), never on a request's path.
void ReleaseFreeMemory();

}  // namespace vizo
